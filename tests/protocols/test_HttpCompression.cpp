// Compressed bodies: Accept-Encoding only when asked, each coding and several in a row decoded
// byte for byte as the body streams, bodies passed as they came when they cannot or should not
// be decoded, and bombs, broken and cut codings told by their own outcomes; against nginx's
// gzip and brotli filters and scripted servers for the rest.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "SocketAddress.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpTransfer.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;
using test::WriteFile;

// Compresses known bytes with zlib, brotli and zstd directly, has a server send them, and compares
// what the transfer hands on with the plain bytes. One list of codings drives both sides: Applied
// turns it into the body and FieldOf into the matching header value. Answered runs a single
// exchange with a ScriptedPeer and gathers both ends of it in a Result, and WithLength wraps it
// for bodies framed by Content-Length. The fixture changes the shared socket time limits before
// each test and puts the defaults back after it. The last test goes through an HttpSession to
// nginx instead, because it also checks that the connection is kept.
std::string RandomBytes(std::size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on each run and a
  // failure can be repeated.
  std::mt19937 random(seed);
  std::string bytes;
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// Bytes that compress well but not to nothing: words with random bytes among them.
std::string Compressible(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes;
  // A phrase adds 16 bytes and may overshoot: for size 20, two phrases make 32 bytes and the
  // resize cuts them back to 20.
  while (bytes.size() < size)
    bytes += random() % 5 == 0 ? std::string(1, static_cast<char>(random() & 0xFF))
                               : std::string("line of text \r\n\x1A");
  bytes.resize(size);
  return bytes;
}

// windowBits: 16 + 15 for gzip, 15 for zlib's wrapping, -15 for raw deflate.
std::string Deflated(const std::string& bytes, int windowBits, int level = 6) {
  // Zeroed allocator fields make zlib use its own default allocation, so they must be null before
  // deflateInit2.
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the level and wrapping just set, so it comes after the init. The room
  // lets a single deflate call finish the stream.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, Z_STREAM_END comes only when the whole input and the trailer fitted into the
  // output; another result would mean a cut stream.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The spare room must go, or its zero bytes would follow the stream's end in the body, which the
  // decoder is expected to refuse for deflate.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // Goes in as the room available and comes back as the length written, hence the resize after the
  // call.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string Zstd(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // The result is either a length or an error code in the same type, and only ZSTD_isError tells
  // them apart.
  const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// The names are this test's own, so "raw deflate" can be told from zlib-wrapped "deflate". An
// unknown name fails the test and leaves the bytes unencoded.
std::string Encoded(const std::string& coding, const std::string& bytes) {
  if (coding == "gzip" || coding == "x-gzip") return Deflated(bytes, 16 + 15);
  if (coding == "deflate") return Deflated(bytes, 15);
  if (coding == "raw deflate") return Deflated(bytes, -15);
  if (coding == "br") return Brotli(bytes);
  if (coding == "zstd") return Zstd(bytes);
  ADD_FAILURE() << "no encoder for " << coding;
  return bytes;
}

// The bytes with the codings applied in the order listed; "raw deflate" is named "deflate" on
// the wire.
std::string Applied(const std::vector<std::string>& codings, std::string bytes) {
  // The last coding listed ends up outermost: {"gzip", "br"} gives brotli around gzip, so a reader
  // must undo br first. Content-Encoding lists codings in this same order.
  for (const std::string& coding : codings) bytes = Encoded(coding, bytes);
  return bytes;
}

// {"zstd", "raw deflate", "gzip"} becomes "zstd, deflate, gzip", so the receiver has to find out
// from the data which form of deflate it got.
std::string FieldOf(const std::vector<std::string>& codings) {
  std::string list;
  for (const std::string& coding : codings)
    list += (list.empty() ? "" : ", ") + (coding == "raw deflate" ? "deflate" : coding);
  return list;
}

std::string Chunked(const std::string& body) {
  std::string coded;
  // Sizes grow 1, 4, 13, 40 and so on, and the last is cut to what is left: a 10-byte body goes as
  // chunks of 1, 4 and 5. An empty body skips the loop, since a chunk of size zero would end the
  // body.
  for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 + 1) {
    n = std::min(n, body.size() - at);
    // Sixteen hex digits, CR, LF and the closing null take 19 bytes, so the largest 64-bit size
    // fits.
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    coded += line + body.substr(at, n) + "\r\n";
  }
  return coded + "0\r\n\r\n";
}

HttpRequest Compressed(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.compressed = true;
  return request;
}

struct Result {
  Outcome outcome;
  HttpResponse response;
  std::string body;
  std::string received;  // what the server was sent
};

// The request answered by the scripted server with the status line and head, then the rest in
// blocks, then its close.
Result Answered(const HttpRequest& request, const std::string& head,
                std::vector<std::string> blocks) {
  // The script is complete before Start: the peer reads the request up to its blank line, and only
  // then sends the head and the blocks.
  ScriptedPeer peer(TestAddress(), 80);
  peer.ExpectLinesUntil("").Send(head).SendBlocks(std::move(blocks)).Close();
  peer.Start();
  Result result;
  // The body may arrive in many pieces, so each is appended; the view is copied here rather than
  // kept.
  result.outcome = TransferPage(request, result.response, [&result](std::string_view piece) {
    result.body.append(piece);
    return true;
  });
  result.received = peer.Received();
  return result;
}

// Each line in fields must bring its own CRLF, because Content-Length follows directly. The length
// is that of the body as sent, so a coding cut short still arrives in a complete HTTP message.
Result WithLength(const HttpRequest& request, const std::string& fields, const std::string& body,
                  int status = 200) {
  return Answered(request,
                  "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                  {body});
}

class HttpCompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short limits make a transfer that hangs fail in seconds. They are shared state, which is why
    // TearDown resets them.
    SocketTimeLimits().wait = 2s;
    SocketTimeLimits().lowSpeedTime = 2s;
  }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  const std::string url = "http://" + TestAddress() + "/f";
};

TEST_F(HttpCompressionTest, AsksForTheCodingsOnlyWhenToldAndLetsAFieldReplaceTheOffer) {
  const struct {
    const char* what;
    bool compressed;
    std::vector<HttpField> fields;
    const char* expected;  // the Accept-Encoding line sent, or "" for none
  } cases[] = {
      {"not asked", false, {}, ""},
      {"asked", true, {}, "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
      {"the caller's offer", true, {{"accept-encoding", "br"}}, "accept-encoding: br\r\n"},
      {"the offer removed", true, {{"Accept-Encoding", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = Compressed(url);
    request.compressed = c.compressed;
    request.fields = c.fields;
    const Result result = WithLength(request, "", "ab");
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    // Both spellings the rows use are looked for, so a row that expects no line cannot pass just
    // because the name went out in the other case.
    const std::size_t at = result.received.find("ccept-Encoding");
    const std::size_t folded = result.received.find("ccept-encoding");
    if (*c.expected == '\0') {
      EXPECT_EQ(at, std::string::npos) << result.received;
      EXPECT_EQ(folded, std::string::npos) << result.received;
    } else {
      // The CRLF before and the one ending the expected text pin the whole line: "br" does not
      // match a longer offer that merely starts with it.
      EXPECT_NE(result.received.find(std::string("\r\n") + c.expected), std::string::npos)
          << result.received;
    }
  }
}

TEST_F(HttpCompressionTest, DecodesEachCodingAndSeveralInARowByteForByteInEveryFraming) {
  // The first 300,000 bytes hardly compress and the next 700,000 do so well, so one body takes a
  // decoder through both low and high expansion.
  const std::string plain = RandomBytes(300'000, 3) + Compressible(700'000);
  const std::vector<std::vector<std::string>> chains = {
      {"gzip"}, {"x-gzip"}, {"deflate"},    {"raw deflate"},
      {"br"},   {"zstd"},   {"gzip", "br"}, {"zstd", "raw deflate", "gzip"},
  };
  for (const auto& chain : chains) {
    // Encoded once for each chain and reused, so the three framings carry identical bytes and a
    // difference between them points at the framing.
    const std::string encoded = Applied(chain, plain);
    const std::string field = "Content-Encoding: " + FieldOf(chain) + "\r\n";
    const struct {
      const char* framing;
      std::string head;
      std::vector<std::string> blocks;
    } framings[] = {
        {"Content-Length",
         "HTTP/1.1 200 OK\r\n" + field + "Content-Length: " + std::to_string(encoded.size()) +
             "\r\n\r\n",
         {encoded}},
        // One byte at a time at first: a deflate header split between two receives.
        {"chunked",
         "HTTP/1.1 200 OK\r\n" + field + "Transfer-Encoding: chunked\r\n\r\n",
         {Chunked(encoded)}},
        {"the close, in small blocks",
         "HTTP/1.1 200 OK\r\n" + field + "\r\n",
         {encoded.substr(0, 1), encoded.substr(1, 1), encoded.substr(2, 5), encoded.substr(7)}},
    };
    for (const auto& f : framings) {
      // The field shows "deflate" for both forms, so the trace adds the test's own name, as in
      // "deflate (raw deflate)".
      SCOPED_TRACE(FieldOf(chain) + " (" + chain.back() + "), " + f.framing);
      const Result result = Answered(Compressed(url), f.head, f.blocks);
      ASSERT_TRUE(result.outcome) << result.outcome.message;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print a megabyte of binary data on a
      // failure.
      EXPECT_TRUE(result.body == plain) << result.body.size() << " bytes differ";
      // Counts the body before decoding and without the chunk framing, so the same number holds
      // for all three framings.
      EXPECT_EQ(result.response.bodyBytes, encoded.size()) << "the bytes that crossed";
      // Empty once everything is decoded; a name here would tell the caller that the body is still
      // encoded.
      EXPECT_EQ(result.response.contentCoding, "");
    }
  }
}

TEST_F(HttpCompressionTest, PassesTheBodyAsItCameWhereItIsNotToBeDecodedAndNamesTheCoding) {
  const std::string plain = Compressible(50'000);
  const std::string gzip = Encoded("gzip", plain);
  const struct {
    const char* what;
    bool keepEncoded;
    int status;
    std::string fields;
    std::string body;
    const char* coding;
  } cases[] = {
      {"the caller asked for it raw", true, 200, "Content-Encoding: gzip\r\n", gzip, "gzip"},
      {"an unknown coding", false, 200, "Content-Encoding: compress\r\n", "\x1f\x9d" + plain,
       "compress"},
      {"an unknown coding under a known one", false, 200,
       "Content-Encoding: compress\r\nContent-Encoding: GZIP\r\n", gzip, "compress, GZIP"},
      {"a part of the encoded bytes", false, 206,
       "Content-Range: bytes 10-99/" + std::to_string(gzip.size()) +
           "\r\nContent-Encoding: gzip\r\n",
       gzip.substr(10, 90), "gzip"},
      {"identity alone", false, 200, "Content-Encoding: identity\r\n", plain, ""},
      {"no coding", false, 200, "", plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = Compressed(url);
    request.keepEncoded = c.keepEncoded;
    // The 206 row sends bytes 10 to 99, which is 90 bytes from inside the gzip stream; without the
    // stream's start they cannot be decoded, only passed on.
    const Result result = WithLength(request, c.fields, c.body, c.status);
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    EXPECT_TRUE(result.body == c.body) << result.body.size() << " bytes came";
    // Two field lines are joined in order with the server's spelling kept, giving "compress,
    // GZIP". The outer gzip is not taken off alone: either all codings are undone or none.
    EXPECT_EQ(result.response.contentCoding, c.coding);
  }
  // Without asking, a server's gzip is the caller's to read.
  HttpRequest request = Compressed(url);
  request.compressed = false;
  const Result raw = WithLength(request, "Content-Encoding: gzip\r\n", gzip);
  ASSERT_TRUE(raw.outcome);
  EXPECT_TRUE(raw.body == gzip);
}

TEST_F(HttpCompressionTest, GivesNothingToDecodeForHeadTheBodylessStatusesAndAnEmptyBody) {
  const struct {
    const char* what;
    HttpMethod method;
    std::string response;
  } cases[] = {
      {"HEAD", HttpMethod::Head,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n"},
      {"204", HttpMethod::Get, "HTTP/1.1 204 No Content\r\nContent-Encoding: br\r\n\r\n"},
      {"304", HttpMethod::Get,
       "HTTP/1.1 304 Not Modified\r\nContent-Encoding: zstd\r\nContent-Length: 50\r\n\r\n"},
      {"an empty body", HttpMethod::Get,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = Compressed(url);
    request.method = c.method;
    // No block follows the head, although HEAD and 304 announce a length. No bytes at all must
    // count as success here, not as a coding cut short.
    const Result result = Answered(request, c.response, {});
    ASSERT_TRUE(result.outcome) << result.outcome.message;
    EXPECT_EQ(result.body, "");
  }
}

TEST_F(HttpCompressionTest, TellsBombsBrokenAndCutCodingsApart) {
  const std::string plain = Compressible(200'000);
  const std::string gzip = Encoded("gzip", plain);
  std::string corrupt = gzip;
  // The middle byte lies in the compressed data, well away from header and trailer. XOR with a
  // value other than zero is certain to change it.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string wrongCheck = gzip;
  // The trailer's 8 bytes are the CRC-32 and then the length, so size - 6 is the third byte of the
  // CRC. The data still inflates in full and only the final check fails.
  wrongCheck[wrongCheck.size() - 6] ^= 1;  // the CRC-32 of the trailer
  // 16,777,216 zeros, sixteen times the limit of 1,048,576 that the bomb rows set.
  const std::string zeros(16 << 20, '\0');
  const struct {
    const char* what;
    std::string fields;
    std::string body;
    // Zero sets no cap, as the row with two gzip members shows by decoding with it. A body of
    // exactly the limit is still accepted.
    std::uint64_t decodedLimit;
    OutcomeKind kind;
    const char* says;
  } cases[] = {
      {"a bomb", "Content-Encoding: gzip\r\n", Encoded("gzip", zeros), 1 << 20,
       OutcomeKind::TooMuch, "decompression bomb"},
      {"a bomb in two layers", "Content-Encoding: gzip, gzip\r\n", Applied({"gzip", "gzip"}, zeros),
       1 << 20, OutcomeKind::TooMuch, "decompression bomb"},
      {"a zstd bomb", "Content-Encoding: zstd\r\n", Encoded("zstd", zeros), 1 << 20,
       OutcomeKind::TooMuch, "decompression bomb"},
      {"just at the limit", "Content-Encoding: br\r\n", Encoded("br", plain), plain.size(),
       OutcomeKind::Ok, ""},
      {"broken data", "Content-Encoding: gzip\r\n", corrupt, 0, OutcomeKind::BadEncoding,
       "gzip coding is broken"},
      {"a wrong check", "Content-Encoding: gzip\r\n", wrongCheck, 0, OutcomeKind::BadEncoding,
       "gzip coding is broken"},
      {"not gzip at all", "Content-Encoding: gzip\r\n", plain, 0, OutcomeKind::BadEncoding,
       "gzip coding is broken"},
      {"cut gzip", "Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() / 2), 0,
       OutcomeKind::BadEncoding, "ends before its stream does"},
      {"cut trailer", "Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 3), 0,
       OutcomeKind::BadEncoding, "ends before its stream does"},
      {"cut br", "Content-Encoding: br\r\n", Encoded("br", plain).substr(0, 500), 0,
       OutcomeKind::BadEncoding, "br coding is broken: the body ends"},
      {"cut zstd", "Content-Encoding: zstd\r\n", Encoded("zstd", plain).substr(0, 500), 0,
       OutcomeKind::BadEncoding, "zstd coding is broken: the body ends"},
      {"cut deflate header", "Content-Encoding: deflate\r\n", "x", 0, OutcomeKind::BadEncoding,
       "deflate coding is broken: the body ends"},
      {"the inner coding cut", "Content-Encoding: gzip, zstd\r\n",
       Encoded("zstd", gzip.substr(0, 900)), 0, OutcomeKind::BadEncoding, "gzip coding"},
      {"bytes after the end", "Content-Encoding: deflate\r\n", Encoded("deflate", plain) + "xx", 0,
       OutcomeKind::BadEncoding, "follow the end"},
      {"garbage after a gzip member", "Content-Encoding: gzip\r\n", gzip + "garbage", 0,
       OutcomeKind::BadEncoding, "gzip coding is broken"},
      {"two gzip members", "Content-Encoding: gzip\r\n", gzip + Encoded("gzip", "more"), 0,
       OutcomeKind::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = Compressed(url);
    request.decodedLimit = c.decodedLimit;
    const Result result = WithLength(request, c.fields, c.body);
    EXPECT_EQ(result.outcome.kind, c.kind) << result.outcome.message;
    // The text must name the layer that failed: with "gzip, zstd" the outer zstd stream is whole
    // and the gzip inside it is cut, so gzip is named.
    EXPECT_NE(result.outcome.message.find(c.says), std::string::npos) << result.outcome.message;
    if (c.kind != OutcomeKind::Ok) {
      // The head had already arrived, so its status stays in the outcome although the body failed.
      EXPECT_EQ(result.outcome.replyCode, 200);
    }
    if (c.kind == OutcomeKind::TooMuch) {
      // The sink must not have been given more than the limit by the time the transfer fails.
      EXPECT_LE(result.body.size(), c.decodedLimit);
    }
  }
  // A body cut short of its framing is the connection's failure, not the coding's.
  HttpRequest request = Compressed(url);
  // The head promises the full gzip size but only 1000 bytes come before the close. In the "cut
  // gzip" row the length matches the shortened body, so there the coding is to blame.
  const Result cut = Answered(request,
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                  std::to_string(gzip.size()) + "\r\n\r\n",
                              {gzip.substr(0, 1000)});
  EXPECT_EQ(cut.outcome.kind, OutcomeKind::BrokeOff) << cut.outcome.message;
}

// nginx compresses on the fly with its gzip and brotli filters; the session keeps the
// connection after a decoded body as after any other.
TEST_F(HttpCompressionTest, DecodesNginxsGzipAndBrotliAndKeepsTheConnection) {
  // Declared before the server, so it is destroyed after it and nginx has its files for as long as
  // it runs.
  ScratchDirectory site;
  const std::string page = Compressible(3'000'000);
  WriteFile(site.path() / "page.txt", page);
  const std::string host = TestAddress(2);
  RealServer nginx("nginx", host, 80, {"--root", site.path().string(), "--compress"});
  HttpSession session;
  for (const char* offer : {"gzip", "br", "gzip, deflate, br, zstd"}) {
    SCOPED_TRACE(offer);
    HttpRequest request = Compressed("http://" + host + "/page.txt");
    request.fields = {{"Accept-Encoding", offer}};
    HttpResponse response;
    std::string body;
    const Outcome outcome = session.Transfer(request, response, [&body](std::string_view piece) {
      body.append(piece);
      return true;
    });
    ASSERT_TRUE(outcome) << outcome.message << nginx.Log();
    // Where gzip and br are both offered, nginx's answer is expected in br; only the first round,
    // which offers gzip alone, gets gzip.
    const std::string expected = std::string(offer) == "gzip" ? "gzip" : "br";
    // Decoding leaves the header field as the server sent it.
    EXPECT_EQ(FieldValue(response, "Content-Encoding"), expected);
    EXPECT_TRUE(body == page) << body.size() << " bytes came";
    // Fewer than 1,000,000 of the 3,000,000 bytes may cross, which shows the page really travelled
    // compressed.
    EXPECT_LT(response.bodyBytes, page.size() / 3);
    // One after every round: none would mean the connection was dropped after decoding, and more
    // would mean a later request opened its own.
    EXPECT_EQ(session.IdleConnections(), 1u);
  }
}

}  // namespace
}  // namespace telwire
