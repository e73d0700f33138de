// get's bodies as curl makes them (several -d, --data-urlencode, --json, -F forms read back by a
// server's form reader) and its ranges (-r): what a scripted server receives and how the
// program takes its answers; and the WebDAV round trip (-T, -r, -X DELETE) against apache2.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Cli.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;

// What a scripted server on port 8080 received for a get with these options (the URL last),
// the body included, and the program's result.
struct Exchange {
  ProgramResult result;
  std::string head, body;
};
Exchange Posted(std::vector<std::string> words,
                const std::string& response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 8080);
  server.ExpectLinesUntil("").Send(response).Close();
  server.Start();
  words.insert(words.begin(), "get");
  words.push_back("http://" + host + ":8080/form");
  Exchange exchange;
  exchange.result = Telwire(words);
  const std::string received = server.Received();
  const std::size_t end = received.find("\r\n\r\n");
  exchange.head = received.substr(0, end + 4);
  exchange.body = end == std::string::npos ? "" : received.substr(end + 4);
  return exchange;
}

std::string FieldOf(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(CliBodies, JoinsAndEncodesTheDataAsCurlDoes) {
  const ScratchDirectory scratch;
  WriteFile(scratch.path() / "value", "a b&\n");
  const std::string file = (scratch.path() / "value").string();
  struct Row {
    std::vector<std::string> options;
    std::string body, type;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<Row> rows = {
      {{"-d", "a", "-d", "b=c"}, "a&b=c", form},
      {{"-d", "", "-d", "x"}, "&x", form},
      {{"-d", "a", "--data-urlencode", "n=a b&c/\xc3\xa9~"}, "a&n=a%20b%26c%2F%C3%A9~", form},
      {{"--data-urlencode", "=x=y"}, "x%3Dy", form},
      {{"--data-urlencode", "plain text"}, "plain%20text", form},
      {{"--data-urlencode", "n@" + file, "-d", "z"}, "n=a%20b%26%0A&z", form},
      {{"--data-urlencode", "@" + file}, "a%20b%26%0A", form},
      {{"--json", "{\"a\":1}", "--json", "[2]"}, "{\"a\":1}[2]", "application/json"},
      {{"-d", "x", "-H", "Content-Type: text/plain"}, "x", "text/plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options[1]);
    const Exchange exchange = Posted(row.options);
    ASSERT_EQ(exchange.result.status, 0) << Explained(exchange.result);
    EXPECT_EQ(exchange.head.rfind("POST /form HTTP/1.1\r\n", 0), 0u) << exchange.head;
    EXPECT_EQ(exchange.body, row.body);
    EXPECT_EQ(FieldOf(exchange.head, "Content-Type"), row.type);
    EXPECT_EQ(FieldOf(exchange.head, "Content-Length"), std::to_string(row.body.size()));
  }
  EXPECT_EQ(FieldOf(Posted({"--json", "1"}).head, "Accept"), "application/json");
  EXPECT_EQ(Telwire({"get", "--json", "1", "-d", "2", "http://x/"}).status, 2);
}

// The form's fields as tests/servers/form-parts reads them: "name\tfile name\ttype" lines, and
// each value.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& type,
                                                            const std::string& body) {
  const ScratchDirectory scratch;
  WriteFile(scratch.path() / "body", body);
  const std::string command = TELWIRE_SERVERS_DIR "/form-parts '" + type + "' '" +
                              (scratch.path() / "body").string() + "' '" + scratch.path().string() +
                              "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    ::pclose(pipe);
  }
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    fields.emplace_back(line, ReadFile(scratch.path() / std::to_string(fields.size() + 1)));
  return fields;
}

TEST(CliForms, SendsFieldsAndFilesThatAFormReaderReadsBack) {
  const ScratchDirectory scratch;
  const std::string bytes = "\r\n--" + RandomBytes(200'000, 5);
  WriteFile(scratch.path() / "data.bin", bytes);
  WriteFile(scratch.path() / "note.txt", "from a file");
  const Exchange exchange =
      Posted({"-F", "text=hello", "-F",
              "file=@" + (scratch.path() / "data.bin").string() + ";type=application/x-bin", "-F",
              "named=@" + (scratch.path() / "note.txt").string() + ";filename=\"a;b.txt\"", "-F",
              "note=<" + (scratch.path() / "note.txt").string(), "--form-string",
              "raw=@not a file;type=x", "-F", "quoted=\"x;y\""});
  ASSERT_EQ(exchange.result.status, 0) << Explained(exchange.result);
  const std::string type = FieldOf(exchange.head, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << exchange.head;
  EXPECT_EQ(FieldOf(exchange.head, "Content-Length"), std::to_string(exchange.body.size()));
  const auto fields = FormFields(type, exchange.body);
  ASSERT_EQ(fields.size(), 6u) << exchange.body.substr(0, 400);
  EXPECT_EQ(fields[0], std::make_pair(std::string("text\t-\ttext/plain"), std::string("hello")));
  EXPECT_EQ(fields[1].first, "file\tdata.bin\tapplication/x-bin");
  EXPECT_TRUE(fields[1].second == bytes) << fields[1].second.size() << " bytes came back";
  EXPECT_EQ(fields[2],
            std::make_pair(std::string("named\ta;b.txt\ttext/plain"), std::string("from a file")));
  EXPECT_EQ(fields[3].second, "from a file");
  EXPECT_EQ(fields[4].second, "@not a file;type=x");
  EXPECT_EQ(fields[5].second, "x;y");
  // A file that is not there ends the command before anything is sent.
  const ProgramResult missing = Telwire({"get", "-F", "f=@" + (scratch.path() / "none").string(),
                                         "http://" + TestAddress() + ":8080/"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("none"), std::string::npos) << missing.err;
}

TEST(CliRanges, AsksForTheRangesAndJudgesTheAnswer) {
  const Exchange part = Posted(
      {"-r", "0-4,10-"},
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/20\r\nContent-Length: 5\r\n\r\n"
      "12345");
  EXPECT_EQ(part.result.status, 0) << Explained(part.result);
  EXPECT_EQ(part.result.out, "12345");
  EXPECT_NE(part.head.find("\r\nRange: bytes=0-4,10-\r\n"), std::string::npos) << part.head;

  const Exchange wrong = Posted(
      {"-r", "-5"},
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/20\r\nContent-Length: 5\r\n\r\n"
      "12345");
  EXPECT_EQ(wrong.result.status, 5) << Explained(wrong.result);
  EXPECT_NE(wrong.result.err.find("bytes 0-4/20, which is not the range asked for"),
            std::string::npos)
      << wrong.result.err;
  EXPECT_EQ(wrong.result.out, "");

  // A 200 is the whole page: written, as curl writes it, and said so.
  const Exchange whole =
      Posted({"-r", "0-1"}, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nwhole!");
  EXPECT_EQ(whole.result.status, 0) << Explained(whole.result);
  EXPECT_EQ(whole.result.out, "whole!");
  EXPECT_NE(whole.result.err.find("ignored -r"), std::string::npos) << whole.result.err;

  EXPECT_EQ(Telwire({"get", "-r", "0-1", "--continue", "-o", "x", "http://x/"}).status, 2);
  for (const char* range : {"5", "5-4", "-0", "a-b", "1-2,"})
    EXPECT_EQ(Telwire({"get", "-r", range, "http://x/"}).status, 2) << range;
}

TEST(CliWebDav, PutsReadsARangeAndDeletesOnApache) {
  const std::string host = TestAddress();
  const ScratchDirectory root, scratch;
  RealServer apache("apache2dav", host, 8080, {"--root", root.path().string(), "--port", "8080"});
  const std::string bytes = RandomBytes(50'000, 9);
  WriteFile(scratch.path() / "up.bin", bytes);
  const std::string folder = "http://" + host + ":8080/dav/";
  const ProgramResult put =
      Telwire({"get", "-sS", "-T", (scratch.path() / "up.bin").string(), folder});
  ASSERT_EQ(put.status, 0) << Explained(put) << apache.Log();
  EXPECT_TRUE(ReadFile(root.path() / "up.bin") == bytes);
  const ProgramResult range = Telwire({"get", "-sS", "-r", "100-199", folder + "up.bin"});
  EXPECT_EQ(range.status, 0) << Explained(range);
  EXPECT_TRUE(range.out == bytes.substr(100, 100));
  const ProgramResult removed = Telwire({"get", "-sS", "-X", "DELETE", folder + "up.bin"});
  EXPECT_EQ(removed.status, 0) << Explained(removed);
  EXPECT_FALSE(fs::exists(root.path() / "up.bin"));
}

}  // namespace
}  // namespace telwire::test
