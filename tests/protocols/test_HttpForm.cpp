// Forms as multipart/form-data: the body a request carries, read back by a server's form reader
// (tests/servers/form-parts) byte for byte, with binary files that hold line ends and dashes,
// names that would break the header if sent as they are, and sources that do not keep to the
// length they were given.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpForm.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::TestAddress;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::string bytes = std::string("\r\n--\r\n\0\r", 8).substr(0, size);
  std::mt19937 random(seed);
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// What the peer received: the head, and the body its Content-Length gave.
struct Received {
  std::string head, body;
};

std::string FieldOf(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A form field as the reader gave it back.
struct Field {
  std::string line;  // name, file name ("-": none) and type, tab-separated
  std::string value;
};

std::vector<Field> ReadBack(const std::string& contentType, const std::string& body) {
  const test::ScratchDirectory scratch;
  test::WriteFile(scratch.path() / "body", body);
  const std::string command = TELWIRE_SERVERS_DIR "/form-parts '" + contentType + "' '" +
                              (scratch.path() / "body").string() + "' '" + scratch.path().string() +
                              "'";
  std::vector<Field> fields;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return fields;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ::pclose(pipe);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    fields.push_back({line, test::ReadFile(scratch.path() / std::to_string(fields.size() + 1))});
  return fields;
}

class HttpFormTest : public ::testing::Test {
 protected:
  void SetUp() override { SocketTimeLimits().wait = 2s; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }

  // Sends the request to a peer that reads the whole head and body; what it received.
  Outcome Sent(const HttpRequest& request, Received& received) {
    std::string body;
    ScriptedPeer peer(host, 8080);
    peer.ExpectLinesUntil("")
        .Do([&request, &body](int socket) {
          char buffer[65536];
          while (body.size() < request.bodyLength) {
            const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            body.append(buffer, static_cast<std::size_t>(n));
          }
        })
        .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        .Close();
    peer.Start();
    HttpResponse response;
    const Outcome outcome = TransferPage(request, response, {});
    received.head = peer.Received();
    received.body = body;
    return outcome;
  }

  HttpRequest To(const std::string& path) {
    HttpRequest request;
    request.url = "http://" + host + ":8080" + path;
    request.fields = {{"Content-Type", "text/plain"}};  // the form's takes its place
    return request;
  }

  const std::string host = TestAddress();
};

HttpFormPart Text(std::string name, std::string value) {
  HttpFormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

HttpFormPart File(std::string name, std::string fileName, const std::string& bytes,
                  std::string type = "") {
  HttpFormPart part;
  part.name = std::move(name);
  part.fileName = std::move(fileName);
  part.bytes = BodyFromBytes(bytes);
  part.length = bytes.size();
  part.type = std::move(type);
  return part;
}

TEST_F(HttpFormTest, SendsAFormThatAFormReaderReadsBackByteForByte) {
  const std::string big = RandomBytes(300'000, 1), small = RandomBytes(7, 2);
  HttpRequest request = To("/form");
  const std::vector<HttpFormPart> parts = {
      Text("title", "a; b=\"c\"\r\n--"),       File("big", "big.bin", big, "application/x-test"),
      File("empty", "nothing.txt", ""),        Text("", ""),
      File("small", "sm\"all\r\n.png", small),
  };
  ASSERT_TRUE(AttachForm(request, parts));
  EXPECT_EQ(request.method, HttpMethod::Post);
  Received received;
  const Outcome outcome = Sent(request, received);
  ASSERT_TRUE(outcome) << outcome.message;
  const std::string type = FieldOf(received.head, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << received.head;
  EXPECT_EQ(received.head.find("text/plain"), std::string::npos);
  EXPECT_EQ(FieldOf(received.head, "Content-Length"), std::to_string(received.body.size()));

  const std::vector<Field> fields = ReadBack(type, received.body);
  ASSERT_EQ(fields.size(), parts.size());
  EXPECT_EQ(fields[0].line, "title\t-\ttext/plain");
  EXPECT_EQ(fields[0].value, parts[0].value);
  EXPECT_EQ(fields[1].line, "big\tbig.bin\tapplication/x-test");
  EXPECT_TRUE(fields[1].value == big) << fields[1].value.size() << " bytes came back";
  // A file's type, when not given, is the one its name's extension names.
  EXPECT_EQ(fields[2].line, "empty\tnothing.txt\ttext/plain");
  EXPECT_EQ(fields[2].value, "");
  EXPECT_EQ(fields[3].line, "\t-\ttext/plain");
  // A quote, CR and LF in a file name go escaped, as browsers send them.
  EXPECT_EQ(fields[4].line, "small\tsm%22all%0D%0A.png\timage/png");
  EXPECT_TRUE(fields[4].value == small);
}

TEST_F(HttpFormTest, ChoosesANewBoundaryEachTimeThatNoTextOfTheFormHolds) {
  std::vector<std::string> boundaries;
  for (int i = 0; i < 3; ++i) {
    HttpRequest request = To("/");
    ASSERT_TRUE(AttachForm(request, {Text("a", "b")}));
    const std::string type = request.fields.back().value;
    boundaries.push_back(type.substr(type.find('=') + 1));
    EXPECT_LE(boundaries.back().size(), 70u);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_NE(boundaries[1], boundaries[2]);
}

// A file that changed between the form's making and its sending must not go with a wrong
// length: the transfer fails before the body's end.
TEST_F(HttpFormTest, FailsAsALocalFileWhenAFilesSourceDoesNotKeepToItsLength) {
  for (const std::size_t given : {std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(given);
    HttpRequest request = To("/form");
    HttpFormPart part = File("f", "f.bin", "abcd");
    part.length = given;  // the source gives 4 bytes
    ASSERT_TRUE(AttachForm(request, {part, Text("after", "x")}));
    ScriptedPeer peer(host, 8080);
    peer.ExpectLinesUntil("").Stall(200ms).Close();
    peer.Start();
    HttpResponse response;
    EXPECT_EQ(TransferPage(request, response, {}).kind, OutcomeKind::LocalFile);
  }
}

TEST_F(HttpFormTest, RefusesAFormOnAHeadAndATypeThatWouldAddALine) {
  HttpRequest head = To("/");
  head.method = HttpMethod::Head;
  EXPECT_EQ(AttachForm(head, {Text("a", "b")}).kind, OutcomeKind::BadInput);
  HttpRequest request = To("/");
  HttpFormPart part = Text("a", "b");
  part.type = "text/plain\r\nX-Evil: 1";
  EXPECT_EQ(AttachForm(request, {part}).kind, OutcomeKind::BadInput);
  // A custom method keeps its name.
  HttpRequest put = To("/");
  put.method = HttpMethod::Custom;
  put.methodName = "PUT";
  ASSERT_TRUE(AttachForm(put, {Text("a", "b")}));
  EXPECT_EQ(put.method, HttpMethod::Custom);
}

}  // namespace
}  // namespace telwire
