// What the program does to the user's files: the name -O takes, a symbolic link given as the
// output, the part file a download leaves and --continue resumes, and what put uploads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Cli.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A time of last change in whole seconds, as Last-Modified carries it.
constexpr std::time_t kServersTime = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::time_t kOtherTime = 1700000000;

std::string HttpDate(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

void SetModified(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t Modified(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtim.tv_sec;
}

// One answer from a scripted HTTP server on port 8080 to a get with the options given (the URL
// last); what it was asked.
struct Exchange {
  ProgramResult result;
  std::string request;
};
Exchange GetOnce(std::vector<std::string> words, const std::string& path,
                 const std::string& response, const std::string& directory = "") {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 8080);
  server.ExpectLinesUntil("").Send(response).Close();
  server.Start();
  words.insert(words.begin(), "get");
  words.push_back("http://" + host + ":8080" + path);
  Exchange exchange;
  exchange.result = RunProgram(kProgram, words, "", kWithPassword, directory);
  exchange.request = server.Received();
  return exchange;
}

std::string Ok(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
         "\r\n" + body;
}

// -O names a file of the current folder with the URL's last segment as it stands; a segment
// that would leave the folder, name a folder or a hidden file, is refused before connecting.
TEST(CliRemoteName, IsTheLastSegmentAsItStandsAndNeverLeavesTheFolder) {
  const struct {
    std::string path;
    std::string name;  // the file written; "" when -O is refused
  } cases[] = {
      {"/..%2Fhome%2F.profile", ""},
      {"/%2e%2e%2Fup", "%2e%2e%2Fup"},
      {"/@SCRATCH@%2Fowned", "@SCRATCH@%2Fowned"},  // an absolute path, never decoded
      {"/d/na%C3%AFve.txt?x=1", "na%C3%AFve.txt"},
      {"/dir/", ""},
      {"/.hidden", ""},
      {"/a/.", ""},
      {"/a/..", ""},
  };
  for (const auto& row : cases) {
    ScratchDirectory scratch;
    const fs::path here = scratch.path() / "here";
    // The scratch folder's path with each "/" escaped.
    std::string escaped;
    for (const char c : scratch.path().string())
      escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    auto c = row;
    for (std::string* text : {&c.path, &c.name})
      if (const auto at = text->find("@SCRATCH@"); at != std::string::npos)
        text->replace(at, 9, escaped);
    fs::create_directory(here);
    if (c.name.empty()) {
      const ProgramResult r = RunProgram(
          kProgram, {"get", "-O", "http://" + TestAddress(1) + c.path}, "", {}, here.string());
      EXPECT_EQ(r.status, 2) << c.path << "\n" << Explained(r);
      EXPECT_NE(r.err.find("-O: the URL's"), std::string::npos) << c.path << "\n" << r.err;
    } else {
      const Exchange e = GetOnce({"-O"}, c.path, Ok("body"), here.string());
      EXPECT_EQ(e.result.status, 0) << c.path << "\n" << Explained(e.result);
      EXPECT_EQ(FilesIn(here), std::vector<std::string>{c.name}) << c.path;
      if (fs::exists(here / c.name)) {
        EXPECT_EQ(ReadFile(here / c.name), "body") << c.path;
      }
    }
    EXPECT_EQ(FilesIn(scratch.path()), std::vector<std::string>{"here"}) << c.path;
  }
}

// A symbolic link as -o or -D: nothing is truncated before the transfer, the file the link
// leads to is replaced only by a whole transfer, and the link stays a link.
TEST(CliFiles, ALinkIsFollowedAndItsFileReplacedOnlyWhenWhole) {
  ScratchDirectory scratch;
  const fs::path real = scratch.path() / "real.txt", link = scratch.path() / "link";
  const std::string precious = "precious\n";
  fs::create_symlink("real.txt", link);
  const std::string nobody = TestAddress(1);
  for (const auto& words : {
           std::vector<std::string>{"get", "http://" + nobody + "/f", "-o", link.string()},
           std::vector<std::string>{"get", "http://" + nobody + "/f", "-D", link.string()},
           std::vector<std::string>{"fetch", "ftp://" + nobody + "/f", "-o", link.string()},
           std::vector<std::string>{"mailbox", "pop3://u@" + nobody, "-o", link.string()},
       }) {
    WriteFile(real, precious);
    const ProgramResult r = Telwire(words);
    EXPECT_EQ(r.status, 4) << words[0] << " " << words[2] << "\n" << Explained(r);
    EXPECT_EQ(ReadFile(real), precious) << words[0] << " " << words[2];
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(FilesIn(scratch.path()), (std::vector<std::string>{"link", "real.txt"}));
  }

  // A cut body keeps what came beside the file the link leads to; the file stays.
  const Exchange cut =
      GetOnce({"-o", link.string()}, "/f", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nbody");
  EXPECT_EQ(cut.result.status, 7) << Explained(cut.result);
  EXPECT_EQ(ReadFile(real), precious);
  EXPECT_EQ(ReadFile(scratch.path() / "real.txt.part"), "body");
  fs::remove(scratch.path() / "real.txt.part");

  // A whole one lands where the link leads, in the folder of its file.
  fs::create_directory(scratch.path() / "sub");
  WriteFile(scratch.path() / "sub" / "deep.txt", precious);
  fs::create_symlink("sub/deep.txt", scratch.path() / "deep");
  const Exchange whole =
      GetOnce({"-o", (scratch.path() / "deep").string(), "-D", link.string()}, "/f", Ok("body"));
  ASSERT_EQ(whole.result.status, 0) << Explained(whole.result);
  EXPECT_EQ(ReadFile(scratch.path() / "sub" / "deep.txt"), "body");
  EXPECT_EQ(ReadFile(real).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ReadFile(real);
  EXPECT_TRUE(fs::is_symlink(scratch.path() / "deep"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(FilesIn(scratch.path()), (std::vector<std::string>{"deep", "link", "real.txt", "sub"}));
  EXPECT_EQ(FilesIn(scratch.path() / "sub"), std::vector<std::string>{"deep.txt"});
}

// get --continue against nginx, from what the local files hold: the rest of the same file is
// added; a changed or unrelated file comes whole again; a whole part stays; a longer one is
// refused. nginx's Last-Modified is its file's time.
TEST(CliResume, GetContinueAddsOnlyTheRestOfTheSameFile) {
  const std::string host = TestAddress();
  ScratchDirectory site, local;
  const std::string bytes = RandomBytes(300 * 1024, 7);
  WriteFile(site.path() / "r.bin", bytes);
  SetModified(site.path() / "r.bin", kServersTime);
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  const fs::path target = local.path() / "r.bin", part = local.path() / "r.bin.part";
  const std::string unrelated = RandomBytes(100 * 1024, 8);

  // The program's own download, cut after a part: the part keeps the server's time.
  {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                             "\r\nLast-Modified: " + HttpDate(kServersTime) + "\r\n\r\n";
    const Exchange e =
        GetOnce({"-o", target.string()}, "/r.bin", head + bytes.substr(0, 100 * 1024));
    EXPECT_EQ(e.result.status, 7) << Explained(e.result);
    EXPECT_NE(e.result.err.find("kept in " + part.string()), std::string::npos) << e.result.err;
    EXPECT_TRUE(ReadFile(part) == bytes.substr(0, 100 * 1024));
    EXPECT_EQ(Modified(part), kServersTime);
    const ProgramResult r =
        Telwire({"get", "--continue", "http://" + host + "/r.bin", "-o", target.string()});
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_TRUE(ReadFile(target) == bytes);
    EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"r.bin"});
    fs::remove(target);

    // Ctrl-C in mid-transfer: the part keeps the server's time as well, for --continue.
    ScriptedPeer server(host, 8080);
    server.ExpectLinesUntil("").Send(head + bytes.substr(0, 100 * 1024)).Stall(2s);
    server.Start();
    const ProgramResult interrupted =
        RunAndInterrupt(kProgram, {"get", "-o", target.string(), "http://" + host + ":8080/r.bin"},
                        kWithPassword, [&](const ProgramResult&) {
                          return fs::exists(part) && fs::file_size(part) == 100 * 1024;
                        });
    EXPECT_EQ(interrupted.status, -1) << "ended by the signal\n" << Explained(interrupted);
    EXPECT_EQ(Modified(part), kServersTime);
    fs::remove(part);
  }

  const struct {
    std::string what;
    fs::path file;  // what holds the bytes before
    std::string before;
    std::time_t modified;
    int status;
  } cases[] = {
      {"a part of the same file", part, bytes.substr(0, 1000), kServersTime, 0},
      {"a partial another tool kept the time of", target, bytes.substr(0, 1000), kServersTime, 0},
      {"a part of an older file", part, unrelated, kOtherTime, 0},
      {"an unrelated file at the target", target, unrelated, kOtherTime, 0},
      {"a whole part", part, bytes, kServersTime, 0},
      {"a part longer than the file", part, bytes + "more", kServersTime, 3},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(local.path())) fs::remove(entry.path());
    WriteFile(c.file, c.before);
    SetModified(c.file, c.modified);
    const ProgramResult r =
        Telwire({"get", "-C", "-", "http://" + host + "/r.bin", "-o", target.string()});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << Explained(r);
    if (c.status == 0) {
      EXPECT_TRUE(ReadFile(target) == bytes) << c.what;
      EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"r.bin"}) << c.what;
    } else {
      EXPECT_TRUE(ReadFile(c.file) == c.before) << c.what;
      EXPECT_FALSE(fs::exists(target)) << c.what;
    }
  }
}

// The answer to a resumed get, from a scripted server: only a 206 whose Content-Range starts
// where the part ends and reaches the file's end adds to it; a 200 starts it again; a 416 for
// the part's own size leaves it whole; anything else leaves the part as it was.
TEST(CliResume, GetContinueJudgesTheAnswerToItsRange) {
  const auto partial = [](const std::string& range, const std::string& body) {
    return "HTTP/1.1 206 Partial Content\r\n" + range +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    std::string response;
    int status;
    std::string after;  // the target's bytes after a success, the part's after a failure
  } cases[] = {
      {partial("Content-Range: bytes 4-7/8\r\n", "efgh"), 0, "abcdefgh"},
      {partial("Content-Range: bytes 4-7/*\r\n", "efgh"), 0, "abcdefgh"},
      {Ok("ABCDEFGH"), 0, "ABCDEFGH"},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */4\r\nContent-Length: "
       "4\r\n\r\nnope",
       0, "abcd"},
      {partial("Content-Range: bytes 0-7/8\r\n", "abcdefgh"), 5, "abcd"},
      {partial("", "efgh"), 5, "abcd"},
      {partial("Content-Range: bytes 4-5/8\r\n", "ef"), 5, "abcd"},
      {partial("Content-Range: bytes 4-7/8\r\n", "ef"), 5, "abcdef"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-7/8\r\nContent-Length: "
       "4\r\n\r\nef",
       7, "abcdef"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 5, "abcd"},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */2\r\nContent-Length: "
       "0\r\n\r\n",
       3, "abcd"},
  };
  for (const auto& c : cases) {
    ScratchDirectory local;
    const fs::path target = local.path() / "f", part = local.path() / "f.part";
    WriteFile(part, "abcd");
    SetModified(part, kServersTime);
    const Exchange e = GetOnce({"--continue", "-o", target.string()}, "/f", c.response);
    const std::string line = c.response.substr(0, c.response.find("\r\n\r\n"));
    EXPECT_EQ(e.result.status, c.status) << line << "\n" << Explained(e.result);
    EXPECT_NE(e.request.find("\r\nRange: bytes=4-\r\n"), std::string::npos) << e.request;
    EXPECT_NE(e.request.find("\r\nIf-Range: " + HttpDate(kServersTime) + "\r\n"), std::string::npos)
        << e.request;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(target), c.after) << line;
      EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"f"}) << line;
    } else {
      EXPECT_EQ(ReadFile(part), c.after) << line;
      EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"f.part"}) << line;
    }
  }
}

// fetch --continue against pyftpdlib, judged by the server's SIZE: a part is resumed, a file as
// long is whole already, a longer one is refused and left as it was.
TEST_F(CliFtp, FetchContinueIsJudgedAgainstTheServersSize) {
  const std::string bytes = RandomBytes(200 * 1024, 9);
  WriteFile(home.path() / "r.bin", bytes);
  const fs::path target = local.path() / "r.bin", part = local.path() / "r.bin.part";
  const struct {
    fs::path file;
    std::string before;
    int status;
  } cases[] = {
      {part, bytes.substr(0, 5000), 0}, {target, bytes, 0},        {part, bytes, 0},
      {target, bytes + "more", 3},      {part, bytes + "more", 3},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(local.path())) fs::remove(entry.path());
    WriteFile(c.file, c.before);
    const ProgramResult r = Telwire({"fetch", "--continue", Url("r.bin"), "-o", target.string()});
    const std::string what = c.file.filename().string() + " of " + std::to_string(c.before.size());
    EXPECT_EQ(r.status, c.status) << what << "\n" << Explained(r);
    if (c.status == 0) {
      EXPECT_TRUE(ReadFile(target) == bytes) << what;
      EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"r.bin"}) << what;
    } else {
      EXPECT_NE(r.err.find("more than the " + std::to_string(bytes.size())), std::string::npos)
          << r.err;
      EXPECT_TRUE(ReadFile(c.file) == c.before) << what;
    }
  }
}

// An FTP server answering each command by its verb, in whatever order the client sends them;
// RETR sends 150 (naming no size, as pyftpdlib does) and 226 at once.
void AnswerByVerb(int socket, const std::map<std::string, std::string>& replies) {
  const auto send = [&](const std::string& text) { ::send(socket, text.data(), text.size(), 0); };
  send("220 ready\r\n");
  std::string line;
  char c;
  while (::recv(socket, &c, 1, 0) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const std::string verb = line.substr(0, line.find_first_of(" \r"));
    line.clear();
    const auto reply = replies.find(verb);
    send(reply == replies.end() ? "502 not here\r\n" : reply->second);
    if (verb == "QUIT") return;
  }
}

// A rest cut short is no whole file however the server ends it: the SIZE it gave judges it.
TEST(CliResume, FetchContinueFailsARestCutShortOfTheServersSize) {
  ScratchDirectory local;
  const fs::path target = local.path() / "f", part = local.path() / "f.part";
  WriteFile(part, std::string(400, 'a'));
  const std::string host = TestAddress();
  ScriptedPeer control(host, 21), data(host, 0);
  data.Send(std::string(300, 'b')).Close();
  const std::string port =
      std::to_string(data.port() / 256) + "," + std::to_string(data.port() % 256);
  const std::map<std::string, std::string> replies = {
      {"USER", "331 password?\r\n"},
      {"PASS", "230 in\r\n"},
      {"TYPE", "200 binary\r\n"},
      {"SIZE", "213 1000\r\n"},
      {"REST", "350 restarting\r\n"},
      {"PASV", "227 Entering Passive Mode (1,2,3,4," + port + ").\r\n"},
      {"RETR", "150 Opening BINARY mode data connection.\r\n226 done\r\n"},
      {"QUIT", "221 bye\r\n"},
  };
  control.Do([&](int socket) { AnswerByVerb(socket, replies); });
  data.Start();
  control.Start();
  const ProgramResult r =
      Telwire({"fetch", "--continue", "ftp://" + kUser + "@" + host + "/f", "-o", target.string()});
  EXPECT_EQ(r.status, 7) << Explained(r);
  EXPECT_NE(r.err.find("kept in " + part.string()), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(part), std::string(400, 'a') + std::string(300, 'b'));
  EXPECT_FALSE(fs::exists(target));
}

// Only an ordinary file is uploaded: a device, a FIFO or a kernel's file is refused before
// connecting (nobody listens at the address), and may never end.
TEST(CliPut, OnlyAnOrdinaryFileIsUploaded) {
  ScratchDirectory local;
  const fs::path fifo = local.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {std::string("/dev/zero"), fifo.string(), std::string("/proc/self/status")}) {
    const ProgramResult r = Telwire({"put", path, "ftp://" + TestAddress(1) + "/x"});
    EXPECT_EQ(r.status, 3) << path << "\n" << Explained(r);
    EXPECT_NE(r.err.find("only an ordinary file on disk can be uploaded"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace telwire::test
