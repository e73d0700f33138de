// Ranges of a page: the Range field a request sends, and each 206's parts checked against what
// was asked for, a single part by its Content-Range and a multipart/byteranges body as it
// streams (the sink still gets it as it was sent); against scripted servers for the faults
// and apache2 for a real server's answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpTransfer.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::RealServer;
using test::ScriptedPeer;
using test::TestAddress;

// With no last position the range runs to the end of the page: From(1000) is sent as "1000-".
HttpByteRange From(std::uint64_t first) { return {first, std::nullopt}; }
// Both ends are inclusive, so Span(0, 499) asks for 500 bytes.
HttpByteRange Span(std::uint64_t first, std::uint64_t last) { return {first, last}; }
// With no first position the second number is a length and not a position: Last(500) is sent as
// "-500", the final 500 bytes.
HttpByteRange Last(std::uint64_t count) { return {std::nullopt, count}; }

class HttpRangesTest : public ::testing::Test {
 protected:
  void SetUp() override { SocketTimeLimits().wait = 2s; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }

  // The answer to a request for the ranges, from a server that sends the response as it is.
  Outcome Answered(const std::vector<HttpByteRange>& ranges, const std::string& answer,
                   HttpResponse& response, std::string& body, std::string* sent = nullptr) {
    ScriptedPeer peer(host, 8080);
    // The peer reads up to the empty line that ends the request's header, sends the answer byte
    // for byte and closes, so an answer may be as broken as a test needs.
    peer.ExpectLinesUntil("").Send(answer).Close();
    // The script is complete before the peer starts to play it.
    peer.Start();
    HttpRequest request;
    request.url = "http://" + host + ":8080/page";
    request.ranges = ranges;
    request.fields = {{"Range", "bytes=9-9"}};  // the ranges take its place
    body.clear();
    const Outcome outcome = TransferPage(request, response, [&](std::string_view bytes) {
      body.append(bytes);
      return true;
    });
    // Read after the transfer is over, when the whole request has arrived.
    const std::string received = peer.Received();
    if (sent) *sent = received;
    return outcome;
  }

  const std::string host = TestAddress();
};

// The length is taken from the data and not from the range, so a test can send a Content-Range
// that disagrees with the five bytes that follow.
std::string Partial(const std::string& contentRange, const std::string& data) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange +
         "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
}

TEST_F(HttpRangesTest, SendsTheRangesInPlaceOfTheCallersRangeField) {
  HttpResponse response;
  std::string body, sent;
  ASSERT_TRUE(Answered({Span(0, 499), From(1000), Last(500)},
                       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhole", response, body, &sent));
  // The line ends on both sides pin the whole field: the three ranges in the order given, and
  // nothing else.
  EXPECT_NE(sent.find("\r\nRange: bytes=0-499,1000-,-500\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("bytes=9-9"), std::string::npos) << sent;
  // A 200 is the whole page: no part of it is a range.
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.ranges.empty());
}

TEST_F(HttpRangesTest, RefusesRangesThatHoldNoBytes) {
  // The first ends before it begins, the second asks for the last zero bytes, and the third has
  // neither end.
  for (const HttpByteRange& range : {Span(5, 4), Last(0), HttpByteRange{}}) {
    HttpRequest request;
    request.url = "http://" + host + ":8080/page";
    request.ranges = {range};
    HttpResponse response;
    // No peer runs and no sink is given: the ranges must be refused before either is needed.
    EXPECT_EQ(TransferPage(request, response, {}).kind, OutcomeKind::BadInput);
  }
}

// One part: it must begin where a range asked for begins and end where one ends, within the
// page (a server may clip a range to the page, or join ranges that lie close).
TEST_F(HttpRangesTest, ChecksASinglePartsContentRangeAgainstTheRangesAsked) {
  // The ranges asked for, the Content-Range of the answer, and whether the client is to accept it.
  struct Row {
    std::vector<HttpByteRange> asked;
    std::string contentRange;
    bool taken;
  };
  // Last(5) of a page of 1000 bytes is 995-999, and From(995) must reach 999, so 995-998 falls
  // short. The joined row starts where the first range starts and ends where the second ends,
  // though bytes 2 alone was not asked for. With "*" for the size there is no page end to check
  // against.
  const std::vector<Row> rows = {
      {{Span(0, 4)}, "bytes 0-4/1000", true},
      {{Span(0, 499)}, "bytes 0-4/5", true},  // clipped to a page of 5 bytes
      {{Span(0, 4)}, "bytes 1-4/1000", false},
      {{Span(0, 4)}, "bytes 0-5/1000", false},
      {{Span(0, 4)}, "bytes 0-4/3", false},  // beyond the page it names
      {{Last(5)}, "bytes 995-999/1000", true},
      {{Last(5)}, "bytes 0-4/1000", false},
      {{From(995)}, "bytes 995-999/1000", true},
      {{From(995)}, "bytes 995-998/1000", false},
      {{Span(0, 1), Span(3, 4)}, "bytes 0-4/1000", true},  // joined
      {{Span(0, 4)}, "bytes 0-4/*", true},
      {{Span(0, 4)}, "bytes 4-0/1000", false},
      {{Span(0, 4)}, "bytes */1000", false},
      {{Span(0, 4)}, "items 0-4/1000", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentRange);
    HttpResponse response;
    std::string body;
    const Outcome outcome = Answered(row.asked, Partial(row.contentRange, "12345"), response, body);
    if (row.taken) {
      ASSERT_TRUE(outcome) << outcome.message;
      EXPECT_EQ(body, "12345");
      ASSERT_EQ(response.ranges.size(), 1u);
    } else {
      // The reply code stays 206 although the answer is rejected: the fault is in the field, not
      // the status.
      EXPECT_EQ(outcome.kind, OutcomeKind::BadReply);
      EXPECT_EQ(outcome.replyCode, 206);
      // The check must come before the first byte is handed on, so that a caller never writes
      // bytes from the wrong place.
      EXPECT_TRUE(body.empty()) << "the part went to the sink";
    }
  }
  HttpResponse response;
  std::string body;
  // A 206 that does not say which bytes it holds cannot be checked, so it is rejected even though
  // its length fits.
  const Outcome missing =
      Answered({Span(0, 4)}, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n12345",
               response, body);
  EXPECT_EQ(missing.kind, OutcomeKind::BadReply);
  EXPECT_EQ(missing.message, "The server's 206 has no Content-Range");
}

// The Content-Length covers all the multipart text, with its delimiters and any text around the
// parts. The boundary is quoted in the field and stands bare in the delimiters.
std::string Multipart(const std::string& parts) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
         "boundary=\"B0UND\"\r\nContent-Length: " +
         std::to_string(parts.size()) + "\r\n\r\n" + parts;
}

// The line end after the data belongs to the delimiter that follows, so it does not count towards
// the range's length.
std::string Part(const std::string& range, const std::string& data) {
  return "--B0UND\r\nContent-Type: text/plain\r\nContent-Range: bytes " + range + "\r\n\r\n" +
         data + "\r\n";
}

TEST_F(HttpRangesTest, ReadsAMultipartAnswerByItsPartsAndHandsItOverAsSent) {
  // The data holds the delimiter itself: the parts are read by their lengths.
  const std::string first = "ab\r\n--B0UND\r\n", second = "\x00\xff\r";
  // Text may stand before the first delimiter and after the closing one, and blanks may follow the
  // closing one; none of it is a part. The first part holds "ab", a line end, the 7 characters of
  // the delimiter and a line end: 4 + 7 + 2 = 13 bytes, which is 0-12.
  const std::string parts = "preamble\r\n" + Part("0-12/100", first) +
                            Part("90-92/100", std::string(second.data(), 3)) +
                            "--B0UND--  \r\nepilogue";
  HttpResponse response;
  std::string body;
  const Outcome outcome = Answered({Span(0, 12), Span(90, 92)}, Multipart(parts), response, body);
  ASSERT_TRUE(outcome) << outcome.message;
  // The sink gets the delimiters, part headers and surrounding text too; a caller finds the data
  // by parsing them.
  EXPECT_TRUE(body == parts);
  ASSERT_EQ(response.ranges.size(), 2u);
  // The parts are listed in the order they arrived.
  EXPECT_EQ(response.ranges[1].first, 90u);
  EXPECT_EQ(response.ranges[1].last, 92u);
  EXPECT_EQ(response.ranges[1].total, 100);
}

// Each row breaks one rule while the Content-Length stays right, so the fault must be found in the
// parts themselves.
TEST_F(HttpRangesTest, StopsAMultipartAnswerAtItsFirstFault) {
  const std::vector<HttpByteRange> asked = {Span(0, 2), Span(10, 12)};
  struct Row {
    std::string parts;
    std::string fault;
  };
  // In the first row 0-2 promises 3 bytes and "abcd" has 4, so "d" stands where the line end
  // should be. The fourth row repeats a range that was asked for, yet it is a third part for two
  // ranges. In the last, "x" follows the boundary where a line end or "--" may.
  const std::vector<Row> rows = {
      {Part("0-2/100", "abcd") + "--B0UND--\r\n", "has a part longer than its Content-Range"},
      {Part("3-5/100", "abc") + "--B0UND--\r\n", "sends bytes 3-5/100, which is not a range"},
      {"--B0UND\r\nContent-Type: text/plain\r\n\r\nabc\r\n--B0UND--\r\n",
       "has a part with no Content-Range"},
      {Part("0-2/100", "abc") + Part("10-12/100", "abc") + Part("0-2/100", "abc") + "--B0UND--\r\n",
       "sends more parts than the 2 ranges asked for"},
      {Part("0-2/100", "abc"), "ended before the closing delimiter"},
      {Part("0-2/100", "abc") + "--B0UNDx\r\n", "has a broken delimiter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    HttpResponse response;
    std::string body;
    const Outcome outcome = Answered(asked, Multipart(row.parts), response, body);
    EXPECT_EQ(outcome.kind, OutcomeKind::BadReply);
    // The expected text is a piece of the message, which says more around it.
    EXPECT_NE(outcome.message.find(row.fault), std::string::npos) << outcome.message;
  }
}

// --- apache2 ---------------------------------------------------------------------------------

std::string RandomBytes(std::size_t size) {
  // The fixed seed gives the same page in each run, so a failure can be repeated.
  std::mt19937 random(33);
  std::string bytes;
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// apache2 with mod_dav: a page put, read back by ranges (one, several, a suffix) and deleted.
TEST_F(HttpRangesTest, PutsReadsByRangesAndDeletesAPageOnApacheWithWebDav) {
  test::ScratchDirectory root;
  RealServer apache("apache2dav", host, 8080, {"--root", root.path().string(), "--port", "8080"});
  const std::string page = RandomBytes(100'000);
  const std::string url = "http://" + host + ":8080/dav/page.bin";
  // Takes the request by value and gives back the response, while the body goes out through the
  // reference. It uses EXPECT because ASSERT returns without a value and cannot stand in a lambda
  // that returns one.
  const auto send = [&](HttpRequest request, std::string& body) {
    HttpResponse response;
    body.clear();
    const Outcome outcome = TransferPage(request, response, [&](std::string_view bytes) {
      body.append(bytes);
      return true;
    });
    EXPECT_TRUE(outcome) << outcome.message << apache.Log();
    return response;
  };
  HttpRequest put;
  put.url = url;
  // Methods without an enumerator of their own go by name, here and for the DELETE below.
  put.method = HttpMethod::Custom;
  put.methodName = "PUT";
  put.body = BodyFromBytes(page);
  put.bodyLength = page.size();
  std::string body;
  // 201 says the page was created: the directory was empty before.
  EXPECT_EQ(send(put, body).status, 201);

  HttpRequest get;
  get.url = url;
  get.ranges = {Span(10, 19)};
  HttpResponse response = send(get, body);
  EXPECT_EQ(response.status, 206);
  EXPECT_TRUE(body == page.substr(10, 10));
  // The page has 100,000 bytes, so these are 99,993 to 99,999.
  get.ranges = {Last(7)};
  send(get, body);
  EXPECT_TRUE(body == page.substr(page.size() - 7));
  // The open range holds the last ten bytes. It lies far from the first hundred, so the two come
  // back as separate parts.
  get.ranges = {Span(0, 99), From(99'990)};
  response = send(get, body);
  ASSERT_EQ(response.ranges.size(), 2u);
  EXPECT_EQ(response.ranges[1].first, 99'990u);
  EXPECT_EQ(response.ranges[1].total, 100'000);
  // The body is the multipart text as sent, so the data is searched for within it and not compared
  // whole.
  EXPECT_NE(body.find(page.substr(99'990)), std::string::npos);
  EXPECT_EQ(FieldValue(response, "Content-Type").value_or("").rfind("multipart/byteranges", 0), 0u);

  HttpRequest remove;
  remove.url = url;
  remove.method = HttpMethod::Custom;
  remove.methodName = "DELETE";
  EXPECT_EQ(send(remove, body).status, 204);
  // Looks at the disk as well as the status; /dav/ leads to the root directory.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "page.bin"));
}

}  // namespace
}  // namespace telwire
