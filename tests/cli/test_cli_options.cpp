// Each option of the program once, and byte-exact round trips of random bytes, as a curl, swaks
// or lftp user would try them: against the real servers (nginx, aiosmtpd, pyftpdlib, dovecot)
// and scripted peers on ports of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Cli.h"
#include "KeepAliveSite.h"
#include "SilentAddress.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;
using test::KeepAliveSite;
using test::OkWith;
using test::SiteAnswer;

// Counts occurrences that don't overlap, since the search goes on behind the last hit: "aa" is in
// "aaa" once. The part must not be empty, or the position would not move on.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
    ++count;
  return count;
}

constexpr char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Seen: yes\r\n\r\nbody";
// The same bytes as kResponse without its four body bytes. It serves as the answer to HEAD, which
// has no body, and as the header that -i and -D are expected to write, so the two constants have
// to change together.
constexpr char kHeader[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Seen: yes\r\n\r\n";

// One request to a scripted server on a port of its own (8080): what it sent, what came out.
struct Exchanged {
  ProgramResult result;
  std::string request;
};
// Runs "get", then the options, then the URL, so a case lists just what it tests. The options are
// taken by value because those words are added to them. The directory is where the program runs,
// and so where -O puts its file.
Exchanged GetFromScripted(std::vector<std::string> options, const std::string& response,
                          const std::string& directory = "") {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 8080);
  server.ExpectLinesUntil("").Send(response).Close();
  server.Start();
  options.insert(options.begin(), "get");
  options.push_back("http://" + host + ":8080/p");
  Exchanged exchanged;
  exchanged.result = RunProgram(kProgram, options, "", kWithPassword, directory);
  exchanged.request = server.Received();
  return exchanged;
}

TEST(CliGetOptions, EachOptionShapesTheRequestOrTheOutput) {
  ScratchDirectory local;
  const std::string posted = RandomBytes(5000, 1);
  WriteFile(local.path() / "posted.bin", posted);
  const std::string dumped = (local.path() / "header.txt").string();
  // A field given with -H takes the place of the program's own, and one with nothing after the
  // colon ("User-Agent:") takes it out. -d makes the request a POST of the form type with the
  // length of its data (7 for a=1&b=2), -T makes it a PUT without a type, and -X changes the
  // method of either. The response stands last so that a case can leave it out and get kResponse.
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> sent, notSent;  // in the request, and never in it
    std::string out;
    std::string response = kResponse;
  } cases[] = {
      {{}, {"GET /p HTTP/1.1\r\n", "\r\nUser-Agent: telwire/"}, {"Accept-Language"}, "body"},
      {{"-H", "X-A: 1", "-H", "X-B: 2"}, {"\r\nX-A: 1\r\n", "\r\nX-B: 2\r\n"}, {}, "body"},
      {{"-H", "Host: other.example"}, {"\r\nHost: other.example\r\n"}, {"Host: 127."}, "body"},
      {{"-H", "User-Agent:"}, {}, {"User-Agent"}, "body"},
      {{"-A", "mine/1.0"}, {"\r\nUser-Agent: mine/1.0\r\n"}, {"telwire/"}, "body"},
      {{"-d", "a=1&b=2"},
       {"POST /p HTTP/1.1\r\n", "\r\nContent-Length: 7\r\n",
        "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "\r\n\r\na=1&b=2"},
       {},
       "body"},
      {{"-d", "@" + (local.path() / "posted.bin").string(), "-H", "Content-Type: x/y"},
       {"\r\nContent-Length: 5000\r\n", "\r\nContent-Type: x/y\r\n", "\r\n\r\n" + posted},
       {"urlencoded"},
       "body"},
      {{"-X", "DELETE"}, {"DELETE /p HTTP/1.1\r\n"}, {"Content-Length"}, "body"},
      {{"-X", "PATCH", "-d", "x=1"},
       {"PATCH /p HTTP/1.1\r\n", "\r\nContent-Length: 3\r\n", "\r\n\r\nx=1"},
       {},
       "body"},
      {{"-T", (local.path() / "posted.bin").string()},
       {"PUT /p HTTP/1.1\r\n", "\r\nContent-Length: 5000\r\n", "\r\n\r\n" + posted},
       {"Content-Type"},
       "body"},
      {{"-T", (local.path() / "posted.bin").string(), "-X", "POST"},
       {"POST /p HTTP/1.1\r\n", "\r\n\r\n" + posted},
       {},
       "body"},
      // curl waits for a body that never comes: here it is -I.
      {{"-X", "HEAD"}, {"HEAD /p HTTP/1.1\r\n"}, {}, kHeader, kHeader},
      {{"-I"}, {"HEAD /p HTTP/1.1\r\n"}, {}, kHeader, kHeader},
      {{"-i"}, {}, {}, std::string(kHeader) + "body"},
      {{"-D", dumped}, {}, {}, "body"},
      {{"-sS", "-o", "-"}, {}, {}, "body"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.options) line += w.substr(0, 40) + " ";
    const Exchanged e = GetFromScripted(c.options, c.response);
    EXPECT_EQ(e.result.status, 0) << line << "\n" << Explained(e.result);
    EXPECT_TRUE(e.result.out == c.out) << line << "\n" << e.result.out;
    // A program that added the Host of -H behind its own would still pass the search for it below,
    // but fail here.
    EXPECT_EQ(Count(e.request, "\r\nHost: "), 1u) << line << "\n" << e.request;
    for (const std::string& part : c.sent)
      EXPECT_NE(e.request.find(part), std::string::npos) << line << "\n" << e.request;
    for (const std::string& part : c.notSent)
      EXPECT_EQ(e.request.find(part), std::string::npos) << line << "\n" << e.request;
  }
  EXPECT_EQ(ReadFile(dumped), kHeader);
}

// -w's times: the connect, the TLS handshake (none in the clear), the header, the end, in
// that order.
TEST(CliGetOptions, WriteOutTellsTheTimesInTheirOrder) {
  const std::string host = TestAddress();
  ScratchDirectory site;
  WriteFile(site.path() / "p", "body");
  const TestCertificates certificates({host});
  RealServer nginx("nginx", host, 8080,
                   With({"--root", site.path().string(), "--port", "8080", "--secure-port", "8443"},
                        certificates.ServerOptions()));
  for (const std::string& url : {"http://" + host + ":8080/p", "https://" + host + ":8443/p"}) {
    const ProgramResult r =
        Telwire({"get", "-s", "--cacert", certificates.File("ca.pem"), "-w",
                 "%{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}", url});
    ASSERT_EQ(r.status, 0) << Explained(r);
    // The -w text follows the body without a line end, so sscanf starts 4 characters in, past
    // "body".
    ASSERT_EQ(r.out.rfind("body", 0), 0u) << r.out;
    double connect = -1, secure = -1, header = -1, total = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str() + 4, "%lf %lf %lf %lf", &connect, &secure, &header, &total),
              4)
        << r.out;
    EXPECT_GT(connect, 0) << r.out;
    // In the clear there is no handshake and its time is printed as 0. This is why the next check
    // takes the larger of the two times: over http that is the connect, over https the handshake.
    if (url.rfind("https", 0) == 0)
      EXPECT_GT(secure, connect) << r.out;
    else
      EXPECT_EQ(secure, 0) << r.out;
    EXPECT_GE(header, std::max(connect, secure)) << r.out;
    EXPECT_GE(total, header) << r.out;
  }
}

TEST(CliGetOptions, RemoteNameWritesTheFileTheUrlNames) {
  ScratchDirectory here;
  // The URL ends in /p, so -O writes the file "p" into the directory the program runs in, here the
  // scratch one.
  const Exchanged e = GetFromScripted({"-O"}, kResponse, here.path().string());
  ASSERT_EQ(e.result.status, 0) << Explained(e.result);
  EXPECT_EQ(ReadFile(here.path() / "p"), "body");
  EXPECT_EQ(e.result.out, "");
}

// -w after the body, whether the transfer failed or not, to standard output or error.
TEST(CliGetOptions, WriteOutTellsTheTransfersFacts) {
  ScratchDirectory local;
  const std::string formatFile = (local.path() / "format").string();
  // The file holds a backslash and an n, not a line end: the program turns the escape into one
  // itself, as it does for a format given on the command line.
  WriteFile(formatFile, "%{http_code}\\n");
  const std::string typed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody";
  const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
  // In the first case "body" makes size_download 4 and "abc" makes size_upload 3; errormsg has no
  // text on success, which leaves two bars side by side. With -f the page "gone" is held back but
  // the -w text still comes, and its exitcode is the 5 the program ends with. %{stderr} and
  // %{stdout} switch the stream for what follows them, so one format can write to both, and %%
  // gives one percent sign.
  const struct {
    std::vector<std::string> options;
    std::string response;
    int status;
    std::string out, err;  // err: a part of it
  } cases[] = {
      {{"-d", "abc", "-w",
        "|%{http_code}|%{size_download}|%{size_upload}|%{content_type}|%{exitcode}|%{errormsg}|"
        "%{num_redirects}\\n"},
       typed,
       0,
       "body|200|4|3|text/plain|0||0\n",
       ""},
      {{"-f", "-w", "%{http_code} %{exitcode} %{errormsg}"},
       missing,
       5,
       "404 5 the server answered \"HTTP/1.1 404 Not Found\"",
       "telwire get: the server answered"},
      {{"-w", "%{stderr}%{url_effective}\\t100%%%{stdout}\\n"},
       kResponse,
       0,
       "body\n",
       ":8080/p\t100%"},
      {{"-w", "@" + formatFile}, kResponse, 0, "body200\n", ""},
      // Each name once in lower case, in the order first sent, its values in a list; quotes,
      // backslashes and control characters escaped.
      {{"-w", "%{header_json}"},
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Odd: say \"hi\" \\ a\tb\r\nset-cookie:b=2 "
       "\r\nContent-Length: 4\r\n\r\nbody",
       0,
       "body{\"set-cookie\":[\"a=1\",\"b=2\"],\n\"x-odd\":[\"say \\\"hi\\\" \\\\ "
       "a\\tb\"],\n\"content-length\":[\"4\"]\n}",
       ""},
  };
  for (const auto& c : cases) {
    const Exchanged e = GetFromScripted(c.options, c.response);
    EXPECT_EQ(e.result.status, c.status) << c.options.back() << "\n" << Explained(e.result);
    EXPECT_EQ(e.result.out, c.out) << c.options.back();
    EXPECT_NE(e.result.err.find(c.err), std::string::npos) << e.result.err;
  }
  // A time differs from run to run, so its form is checked: seconds with six decimals right behind
  // the body, as in body0.001234. regex_match wants the whole output to fit, not a part of it.
  const Exchanged timed = GetFromScripted({"-w", "%{time_total}"}, kResponse);
  EXPECT_TRUE(std::regex_match(timed.result.out, std::regex("body[0-9]+\\.[0-9]{6}")))
      << timed.result.out;
}

// -m ends a transfer whose body trickles past it; --connect-timeout one that cannot connect.
TEST(CliGetOptions, MaxTimeAndConnectTimeoutEndTheTransferInTime) {
  using Clock = std::chrono::steady_clock;
  const std::string host = TestAddress();
  {
    ScriptedPeer server(host, 8080);
    // Of the 10 bytes promised 2 come at once, the rest after 1.5 s. The limit of 0.4 s falls into
    // that pause, and the 1.2 s allowed below are shorter than it, so a program that sat the pause
    // out would be too late.
    server.ExpectLinesUntil("")
        .Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")
        .Stall(std::chrono::milliseconds(1500))
        .Send("cdefghij");
    server.Start();
    const auto start = Clock::now();
    const ProgramResult r = Telwire({"get", "-m", "0.4", "http://" + host + ":8080/p"});
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(r.status, 7) << Explained(r);
    EXPECT_NE(r.err.find("the transfer took more than the 0.4 s of -m"), std::string::npos)
        << r.err;
  }
  const std::string silent = TestAddress(1);
  const SilentAddress nobody(silent, 8080);
  // Here no connection comes about at all: the status is 9, not the 7 of a transfer stopped in its
  // body. The 1.5 s allowed leave room for starting the program beyond the 0.3 s of the option.
  const auto start = Clock::now();
  const ProgramResult r =
      Telwire({"get", "--connect-timeout", "0.3", "http://" + silent + ":8080/"});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 9) << Explained(r);
}

// --retry asks again after a transient answer, as its Retry-After says, without writing its
// page; a POST whose body went is not sent again; a refused connect is tried again 1 s later.
TEST(CliGetOptions, RetryAsksAgainAfterATransientFailure) {
  const std::string host = TestAddress();
  // The site closes after each answer, so connections is also the number of times the request was
  // sent. With -d alone the method is POST, so the 503 page itself is the result, with status 0
  // because -f is not given. A PUT can be repeated without changing the outcome and is sent again;
  // --retry-all-errors allows it for the POST too.
  const struct {
    std::vector<std::string> options;
    int connections, status;
    std::string out, err;  // err: a part of it
  } cases[] = {
      {{"--retry", "2"},
       2,
       0,
       "body",
       "\"HTTP/1.1 503 Service Unavailable\"; again in 0 s (2 more)"},
      {{"--retry", "2", "-d", "x"}, 1, 0, "busy", ""},
      {{"--retry", "2", "-X", "PUT", "-d", "x"}, 2, 0, "body", "again in 0 s"},
      {{"--retry", "2", "--retry-all-errors", "-d", "x"}, 2, 0, "body", "again in 0 s"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free one, read back with port(). The first connection gets the
    // 503 and later ones the 200, so one retry is enough, and Retry-After: 0 keeps the test from
    // waiting.
    KeepAliveSite site(host, 0, [](int connection, int, const std::string&) {
      if (connection > 0) return SiteAnswer{OkWith("body"), SiteAnswer::Close};
      return SiteAnswer{
          "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\n"
          "Content-Length: 4\r\n\r\nbusy",
          SiteAnswer::Close};
    });
    std::vector<std::string> words = {"get"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    words.push_back("http://" + host + ":" + std::to_string(site.port()) + "/p");
    const ProgramResult r = Telwire(words);
    EXPECT_EQ(r.status, c.status) << c.options.back() << "\n" << Explained(r);
    EXPECT_EQ(r.out, c.out) << c.options.back();
    EXPECT_EQ(site.Connections(), c.connections) << c.options.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing listens on 8089, so both attempts are refused and the run ends with 4. The pause
  // between them makes this take at least a second.
  const ProgramResult refused = Telwire({"get", "--retry", "1", "http://" + host + ":8089/"});
  EXPECT_EQ(refused.status, 4) << Explained(refused);
  EXPECT_NE(refused.err.find("connection refused; again in 1 s (1 more)\n"), std::string::npos)
      << refused.err;
}

// -T from standard input, and to a URL ending in "/", which gets the file's name.
TEST(CliGetOptions, UploadFileTakesStandardInputAndNamesTheFileUnderAFolder) {
  ScratchDirectory local;
  const std::string bytes = RandomBytes(3000, 2);
  const std::string file = (local.path() / "up.bin").string();
  WriteFile(file, bytes);
  const std::string host = TestAddress();
  // Standard input has no name to add, so /dir/ stays as it is. For a file the URL has to end in
  // "/": /dir/ becomes /dir/up.bin, while /dir/?q ends in its query and is left alone.
  const struct {
    std::string upload, input, path, requestLine;
  } cases[] = {
      {"-", bytes, "/dir/", "PUT /dir/ HTTP/1.1\r\n"},
      {file, "", "/dir/", "PUT /dir/up.bin HTTP/1.1\r\n"},
      {file, "", "/dir/?q", "PUT /dir/?q HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    // Each case has a new server on the same port; the one before is destroyed at the end of its
    // round, which frees 8080.
    ScriptedPeer server(host, 8080);
    server.ExpectLinesUntil("").Send(kResponse).Close();
    server.Start();
    const ProgramResult r =
        Telwire({"get", "-T", c.upload, "http://" + host + ":8080" + c.path}, c.input);
    EXPECT_EQ(r.status, 0) << c.path << "\n" << Explained(r);
    const std::string request = server.Received();
    EXPECT_EQ(request.rfind(c.requestLine, 0), 0u) << request.substr(0, 200);
    // The length stands in the header, ahead of the body, so standard input has to be read to its
    // end before the request can begin.
    EXPECT_NE(request.find("\r\nContent-Length: 3000\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\n\r\n" + bytes), std::string::npos);
  }
}

// "telwire URL" is get; a word that is no command but looks like an option or a URL is told
// with the command it was likely meant for.
TEST(CliGetOptions, AUrlAloneIsAGetAndAStrayWordIsToldWhatItMeant) {
  const std::string host = TestAddress();
  {
    ScriptedPeer server(host, 8080);
    server.ExpectLinesUntil("").Send(kResponse).Close();
    server.Start();
    // The option stands behind the URL here, so a URL in the command's place must be recognised
    // and the rest still read as options of get.
    const ProgramResult r = Telwire({"http://" + host + ":8080/p", "-i"});
    EXPECT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.out, std::string(kHeader) + "body");
    EXPECT_EQ(server.Received().rfind("GET /p HTTP/1.1\r\n", 0), 0u);
  }
  // The hint names the command that fits: get for an option, fetch for ftp, mailbox for pop3.
  // "http//" lacks its colon and "frob" has no form of a URL or an option, so neither gets a hint.
  const struct {
    std::string word, meant;
  } cases[] = {
      {"-o", "Did you mean 'telwire get -o ... URL'?"},
      {"ftp://" + host + "/f", "Did you mean 'telwire fetch URL'?"},
      {"pop3://u@" + host, "Did you mean 'telwire mailbox URL'?"},
      {"http//" + host + "/", ""},
      {"frob", ""},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Telwire({c.word});
    EXPECT_EQ(r.status, 2) << c.word << "\n" << Explained(r);
    // The whole of standard error is compared, so the hint has to stand on a line between the
    // complaint and the pointer to --help.
    std::string expected = "telwire: unknown command \"" + c.word + "\"\n";
    if (!c.meant.empty()) expected += c.meant + "\n";
    EXPECT_EQ(r.err, expected + "Try 'telwire --help'.\n") << c.word;
  }
}

TEST(CliGetOptions, LocationFollowsARedirectToAnotherHost) {
  // Two addresses, so that the redirect leaves the first host and not merely its port.
  const std::string first = TestAddress(), second = TestAddress(1);
  const std::string moved = "HTTP/1.1 302 Found\r\nLocation: http://" + second +
                            ":8080/there\r\nContent-Length: 5\r\n\r\nmoved";
  {
    ScriptedPeer origin(first, 80), target(second, 8080);
    origin.ExpectLinesUntil("").Send(moved).Close();
    target.ExpectLinesUntil("").Send(kResponse).Close();
    origin.Start();
    target.Start();
    // The cookie was given along with the first host's URL; sending it on would hand it to a
    // server that the command line does not name.
    const ProgramResult r = Telwire({"get", "-L", "-H", "Cookie: c=1", "http://" + first + "/"});
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.out, "body");
    const std::string request = target.Received();
    EXPECT_EQ(request.rfind("GET /there HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request.find("Cookie"), std::string::npos) << "dropped for another host";
  }
  {
    // A failure to reach the redirect's server names that server, not the first one.
    const std::string nowhere = "HTTP/1.1 301 Moved\r\nLocation: http://" + second +
                                ":8081/gone\r\nContent-Length: 0\r\n\r\n";
    // This part starts the first server alone. Nobody listens on 8081 of the second address, so
    // the redirect is followed into a failed connect.
    ScriptedPeer origin(first, 80);
    origin.ExpectLinesUntil("").Send(nowhere).Close();
    origin.Start();
    const ProgramResult r = Telwire({"get", "-L", "http://" + first + "/"});
    EXPECT_EQ(r.status, 4) << Explained(r);
    EXPECT_NE(r.err.find("cannot connect to " + second + ":8081: "), std::string::npos) << r.err;
  }
  {
    // -i and -D write every response's header, the redirect's first, as curl's do.
    ScratchDirectory local;
    const std::string dumped = (local.path() / "header").string();
    ScriptedPeer origin(first, 80), target(second, 8080);
    origin.ExpectLinesUntil("").Send(moved).Close();
    target.ExpectLinesUntil("").Send(kResponse).Close();
    origin.Start();
    target.Start();
    const ProgramResult r = Telwire({"get", "-i", "-L", "-D", dumped, "http://" + first + "/"});
    ASSERT_EQ(r.status, 0) << Explained(r);
    // Cutting the 5 bytes of the body "moved" leaves the redirect's header with its empty line.
    // That body is dropped when the redirect is followed, so the output is both headers and then
    // the last body.
    const std::string heads = moved.substr(0, moved.size() - 5) + kHeader;
    EXPECT_EQ(r.out, heads + "body");
    EXPECT_EQ(ReadFile(dumped), heads);
  }
  {
    // Without -L, the redirect is the answer.
    ScriptedPeer origin(first, 80);
    origin.ExpectLinesUntil("").Send(moved).Close();
    origin.Start();
    const ProgramResult r = Telwire({"get", "http://" + first + "/"});
    EXPECT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.out, "moved");
  }
}

// A site that keeps its connections and answers each GET with its path.
class PathSite {
 public:
  // The answer's body is the second word of the request line. In "GET /one HTTP/1.1" the first
  // space is at 3, so start is 4; the next is at 8, and the 4 characters between are /one. An
  // output thus tells which URL it came from.
  PathSite()
      : site_(TestAddress(), 0, [](int, int, const std::string& request) {
          const std::size_t start = request.find(' ') + 1;
          return SiteAnswer{OkWith(request.substr(start, request.find(' ', start) - start))};
        }) {}
  // Asks TestAddress() again instead of keeping the host, so that call has to give the same
  // address here as in the constructor.
  std::string Url(const std::string& path) const {
    return "http://" + TestAddress() + ":" + std::to_string(site_.port()) + path;
  }
  int Connections() const { return site_.Connections(); }
  std::vector<std::string> Requests() const { return site_.Requests(); }

 private:
  KeepAliveSite site_;
};

TEST(CliGetOptions, SeveralUrlsGoOverOneConnectionEachToItsOwnOutput) {
  PathSite site;
  ScratchDirectory here;
  // As curl pairs them: the first -o or -O with the first URL, the next with the next.
  const ProgramResult r = RunProgram(kProgram,
                                     {"get", "-o", "a", site.Url("/one"), site.Url("/dir/two"),
                                      "-O", site.Url("/three"), "-o", "c"},
                                     "", kWithPassword, here.path().string());
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(ReadFile(here.path() / "a"), "/one");
  // -O names the file after the last part of the path, "two", while the body is the full path the
  // site was asked for.
  EXPECT_EQ(ReadFile(here.path() / "two"), "/dir/two");
  EXPECT_EQ(ReadFile(here.path() / "c"), "/three");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(site.Connections(), 1);

  // A body from standard input goes to each of them.
  const ProgramResult posted = Telwire({"get", "-d", "@-", site.Url("/p"), site.Url("/q")}, "data");
  ASSERT_EQ(posted.status, 0) << Explained(posted);
  const std::vector<std::string> requests = site.Requests();
  // The site counts over all runs: 3 GETs from before and these 2, which puts the posts at 3 and
  // 4. Their last 8 bytes are the 4 that end the header and the 4 of "data".
  ASSERT_EQ(requests.size(), 5u);
  for (const std::size_t i : {3u, 4u})
    EXPECT_EQ(requests[i].substr(requests[i].size() - 8), "\r\n\r\ndata");

  // Those without an output go to standard output, in their order.
  const ProgramResult both = Telwire({"get", site.Url("/x"), site.Url("/y")});
  ASSERT_EQ(both.status, 0) << Explained(both);
  EXPECT_EQ(both.out, "/x/y");
  // One connection for each of the three runs, since the URLs within a run share theirs.
  EXPECT_EQ(site.Connections(), 3);
}

TEST(CliGetOptions, AUrlThatFailsIsToldAndTheOthersGoOn) {
  PathSite site;
  const std::string nowhere = "http://" + TestAddress(1) + ":8081/none";
  // The URL that can't be reached stands in the middle, so "/a/b" proves that the run went on
  // after it. The failure still decides the status: 4, as for a single URL that can't connect.
  const ProgramResult r = Telwire({"get", site.Url("/a"), nowhere, site.Url("/b")});
  EXPECT_EQ(r.status, 4) << Explained(r);
  EXPECT_EQ(r.out, "/a/b");
  EXPECT_NE(r.err.find("telwire get: " + nowhere + ": cannot connect to "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("telwire get: 1 of 3 URLs failed"), std::string::npos) << r.err;
}

TEST(CliGetOptions, ParallelRunsTheUrlsSideBySideAtMostParallelMaxAtOnce) {
  PathSite site;
  ScratchDirectory here;
  // Eight URLs with an -O for each, so the files 0 to 7 hold /0 to /7 in whatever order the
  // transfers end.
  std::vector<std::string> words = {"get", "-Z", "--parallel-max", "2"};
  for (int i = 0; i < 8; ++i) {
    words.push_back(site.Url("/" + std::to_string(i)));
    words.push_back("-O");
  }
  const ProgramResult r = RunProgram(kProgram, words, "", kWithPassword, here.path().string());
  ASSERT_EQ(r.status, 0) << Explained(r);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(ReadFile(here.path() / std::to_string(i)), "/" + std::to_string(i));
  // Eight requests over at most two connections: this shows the limit and also that a connection
  // is used again for a later URL.
  EXPECT_LE(site.Connections(), 2);

  // Side by side, two bodies without files of their own can't be kept in order, so what works
  // without -Z ends as a usage error here.
  const ProgramResult mixed = Telwire({"get", "-Z", site.Url("/x"), site.Url("/y")});
  EXPECT_EQ(mixed.status, 2) << Explained(mixed);
  EXPECT_NE(mixed.err.find("-Z: the bodies would mix on standard output"), std::string::npos)
      << mixed.err;
}

TEST(CliGetOptions, ParallelTransfersShareOneProgressLine) {
  ScratchDirectory here;
  const std::string host = TestAddress();
  // 64 KiB ten times is 655360, the Content-Length announced below. The 80 ms pause after each
  // block stretches a transfer to about 0.8 s, so that both are under way together and there is
  // progress to show.
  const std::string block(64 * 1024, 'x');
  ScriptedPeer first(host, 8081), second(host, 8082);
  for (ScriptedPeer* peer : {&first, &second}) {
    peer->ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nContent-Length: 655360\r\n\r\n");
    for (int i = 0; i < 10; ++i) peer->Send(block).Stall(std::chrono::milliseconds(80));
    peer->Close();
    peer->Start();
  }
  const ProgramResult r =
      RunOnTerminal(kProgram,
                    {"get", "-Z", "http://" + host + ":8081/a", "-o", (here.path() / "a").string(),
                     "http://" + host + ":8082/b", "-o", (here.path() / "b").string()},
                    kWithPassword);
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(ReadFile(here.path() / "a").size(), 655360u);
  EXPECT_EQ(ReadFile(here.path() / "b").size(), 655360u);
  // ESC [ K clears the rest of a line, which lets the program draw its progress over the old one.
  // That is how many updates fit with the single line end counted below.
  EXPECT_NE(r.err.find("\x1b[K"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/s"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line for both: " << r.err;
}

// What the server's own faults end with: too much (a header over its cap), an answer that is no
// HTTP (HTTP/0.9), a body cut short of its Content-Length.
TEST(CliGetOptions, TheServersFaultsHaveTheirStatuses) {
  // 2 << 20 is 2 MiB, twice the cap of 1048576. The first two are answers the program can't accept
  // and give 5; the third begins properly but stops after 5 of its 10 bytes, which gives 7.
  const struct {
    std::string response;
    int status;
    std::string says;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 5,
       "The server sent more than 1048576 bytes of the response's header"},
      {"<html>no status line</html>\r\n", 5, "no HTTP/1.x status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 7, ""},
  };
  for (const auto& c : cases) {
    const Exchanged e = GetFromScripted({}, c.response);
    EXPECT_EQ(e.result.status, c.status) << c.response.substr(0, 40) << "\n" << Explained(e.result);
    EXPECT_NE(e.result.err.find(c.says), std::string::npos) << e.result.err;
    // One line of complaint for each fault, so a failure told twice on the way out would show
    // here.
    EXPECT_EQ(std::count(e.result.err.begin(), e.result.err.end(), '\n'), 1) << e.result.err;
  }
}

// An answer of 400 or more is a page unless -f: then nothing is written, and status 5.
TEST(CliGetOptions, FailKeepsAnErrorPageOutOfTheFile) {
  const std::string host = TestAddress();
  ScratchDirectory site, local;
  RealServer nginx("nginx", host, 8080, {"--root", site.path().string(), "--port", "8080"});
  const fs::path target = local.path() / "page";
  // The old contents show whether the file is opened too early: emptying it before the status is
  // known would lose "kept".
  WriteFile(target, "kept");
  const std::string url = "http://" + host + ":8080/missing";
  const ProgramResult failed = Telwire({"get", "-f", "-o", target.string(), url});
  EXPECT_EQ(failed.status, 5) << Explained(failed);
  EXPECT_EQ(failed.err, "telwire get: the server answered \"HTTP/1.1 404 Not Found\"\n");
  EXPECT_EQ(ReadFile(target), "kept");
  const ProgramResult page = Telwire({"get", "-o", target.string(), url});
  EXPECT_EQ(page.status, 0) << Explained(page);
  EXPECT_NE(ReadFile(target).find("404 Not Found"), std::string::npos);
}

TEST(CliRoundTrip, GetGivesRandomBytesAsServedOverHttpAndHttps) {
  const std::string host = TestAddress();
  ScratchDirectory site, local;
  const TestCertificates certificates({host});
  const std::vector<std::string> options =
      With({"--root", site.path().string()}, certificates.ServerOptions());
  RealServer nginx("nginx", host, 443, options);
  // No bytes, one byte, one more than 64 KiB, and 3 MiB: an empty body, the smallest one, one just
  // past a round size, and one too large for a single read. The size is also the seed, so a
  // failing case comes back with the same bytes.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65537}, std::size_t{3} << 20}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const std::string name = std::to_string(size) + ".bin";
    WriteFile(site.path() / name, bytes);
    for (const std::string scheme : {"http", "https"}) {
      const std::string url = scheme + "://" + host + "/" + name;
      // Standard output and -o are two ways out, and both have to keep the bytes. --cacert names
      // the authority of the test's certificates, without which the https one would not verify.
      const ProgramResult shown = Telwire({"get", "--cacert", certificates.File("ca.pem"), url});
      ASSERT_EQ(shown.status, 0) << url << "\n" << Explained(shown);
      EXPECT_TRUE(shown.out == bytes) << url << ": " << shown.out.size() << " bytes";
      const fs::path saved = local.path() / (scheme + name);
      const ProgramResult kept =
          Telwire({"get", "--cacert", certificates.File("ca.pem"), "-o", saved.string(), url});
      ASSERT_EQ(kept.status, 0) << url << "\n" << Explained(kept);
      EXPECT_TRUE(ReadFile(saved) == bytes) << url;
    }
  }
}

TEST_F(CliFtp, PutAndFetchRandomBytesListADirectoryAndResume) {
  // 17 bytes over 2 MiB, so a last short block has to get through as well. Half of it, 1048584, is
  // where the first resume below starts.
  const std::string bytes = RandomBytes((2 << 20) + 17, 7);
  WriteFile(local.path() / "r.bin", bytes);
  const ProgramResult put = Telwire({"put", (local.path() / "r.bin").string(), Url("r.bin")});
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_TRUE(ReadFile(home.path() / "r.bin") == bytes);

  const ProgramResult listed = Telwire({"fetch", Url("")});
  ASSERT_EQ(listed.status, 0) << Explained(listed);
  // Facts before the name, such as type=file; and size=2097169;, are the form of FTP's
  // machine-readable listing, whose lines end in CR LF.
  EXPECT_NE(listed.out.find("type=file;"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("size=" + std::to_string(bytes.size()) + ";"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" r.bin\r\n"), std::string::npos) << listed.out;

  // Half the file is there already: --continue asks for the rest alone and adds it.
  const fs::path partial = local.path() / "partial.bin";
  WriteFile(partial, bytes.substr(0, bytes.size() / 2));
  const ProgramResult resumed =
      Telwire({"fetch", "--continue", "-v", Url("r.bin"), "-o", partial.string()});
  ASSERT_EQ(resumed.status, 0) << Explained(resumed);
  EXPECT_TRUE(ReadFile(partial) == bytes);
  // REST gives the server the offset to start from. Seeing it with the partial file's size proves
  // that the first half was not fetched again, which equal contents alone would not show.
  EXPECT_NE(resumed.err.find("C: REST " + std::to_string(bytes.size() / 2)), std::string::npos)
      << resumed.err;
  // The file is whole after the first resume, so it is cut down to 1000 bytes to give the curl
  // spelling, -C -, something to add.
  WriteFile(partial, bytes.substr(0, 1000));
  const ProgramResult curlForm =
      Telwire({"fetch", "-C", "-", Url("r.bin"), "-o", partial.string()});
  ASSERT_EQ(curlForm.status, 0) << Explained(curlForm);
  EXPECT_TRUE(ReadFile(partial) == bytes);
}

TEST(CliFtpPort, FetchesFromAServerOnAPortOfItsOwn) {
  ScratchDirectory local;
  // The port goes to the server here and again to Fetch below, and the two must agree.
  ScriptedDownload server(ScriptedDownload::End::Close, 2121);
  const ProgramResult r = Telwire(server.Fetch((local.path() / "f").string(), 2121));
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(ReadFile(local.path() / "f"), std::string(655360, 'x'));
}

TEST(CliMailOptions, ManyRecipientsNoSubjectDateMessageIdAndUtf8) {
  const std::string host = TestAddress();
  RealServer smtp("smtp", host, 25);
  // The recipients come from two --to options, the second a list with a space after its comma; the
  // server has to see three separate addresses.
  const ProgramResult r =
      Telwire({"mail", "smtp://" + host, "--from", "me@localhost", "--to", "a@localhost", "--to",
               "b@localhost, c@localhost", "--body", "-"},
              "h\xC3\xA9llo\n");
  ASSERT_EQ(r.status, 0) << Explained(r);
  const std::string stored = OnlyMailIn(smtp);
  EXPECT_NE(stored.find("X-RcptTo: a@localhost, b@localhost, c@localhost"), std::string::npos)
      << stored;
  // The leading line end ties a name to the start of a line, so the same words inside another
  // field don't count.
  for (const std::string field : {"\nDate: ", "\nMessage-ID: <", "\nMIME-Version: 1.0",
                                  "\nContent-Type: text/plain; charset=UTF-8"})
    EXPECT_NE(stored.find(field), std::string::npos) << field << "\n" << stored;
  EXPECT_NE(stored.find("\nSubject: \n"), std::string::npos) << "an empty subject\n" << stored;
  EXPECT_NE(stored.find("h\xC3\xA9llo\n"), std::string::npos) << stored;
}

TEST(CliMailOptions, StartTlsOnAPortOfItsOwn) {
  const std::string host = TestAddress();
  const TestCertificates certificates({host});
  const std::vector<std::string> options =
      With({"--port", "2525", "--starttls"}, certificates.ServerOptions());
  RealServer smtp("smtp", host, 2525, options);
  // The session starts in the clear on 2525 and turns to TLS with STARTTLS. The certificate is
  // made out to this address, and --cacert gives the authority to check it against.
  const ProgramResult r =
      Telwire({"mail", "smtp://" + host + ":2525", "--starttls", "--cacert",
               certificates.File("ca.pem"), "--from", "a@localhost", "--to", "b@localhost"},
              "over TLS\n");
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_NE(OnlyMailIn(smtp).find("over TLS"), std::string::npos);
}

TEST(CliMailOptions, ARefusedRecipientIsNamed) {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 25);
  // SMTP goes in turns, one reply to a command: EHLO, MAIL FROM, two RCPT TO, DATA. The second
  // recipient gets a 550, yet the server goes on to take the mail, since one accepted recipient is
  // enough for DATA.
  server.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
  server.ExpectLine().Send("250 sender ok\r\n");
  server.ExpectLine().Send("250 ok\r\n");
  server.ExpectLine().Send("550 5.1.1 no such user\r\n");
  server.ExpectLine().Send("354 go ahead\r\n").ExpectLinesUntil(".").Send("250 taken\r\n");
  server.ExpectLine().Send("221 bye\r\n").Close();
  server.Start();
  const ProgramResult r = Telwire(
      {"mail", "smtp://" + host, "--from", "a@localhost", "--to", "b@localhost,nobody@localhost"},
      "hi\n");
  // The mail went out, but not to all, so the run still fails with 5 and names who was left out.
  EXPECT_EQ(r.status, 5) << Explained(r);
  EXPECT_EQ(r.err,
            "telwire mail: the server refused the recipient nobody@localhost (\"550 5.1.1 no such "
            "user\"); the mail went to the 1 other\n");
  const std::string sent = server.Received();
  EXPECT_NE(sent.find("RCPT TO:<b@localhost>\r\nRCPT TO:<nobody@localhost>\r\n"), std::string::npos)
      << sent;
  EXPECT_TRUE(sent.ends_with("QUIT\r\n")) << sent;
}

TEST(CliMailboxOptions, ListsRetrievesAsStoredAndDeletesOnlyWhenAsked) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages, local;
  // Random bytes in lines ending CR LF, some beginning with ".", none holding CR, LF or NUL.
  std::string stored = "Subject: random\r\n\r\n";
  std::mt19937 random(3);
  for (int line = 0; line < 2000; ++line) {
    stored += line % 7 == 0 ? "." : "";
    for (int i = 0; i < 60; ++i) {
      char c;
      // Draws again until the byte fits instead of dropping it, so a line has its full 60 bytes.
      do c = static_cast<char>(random());
      while (c == '\r' || c == '\n' || c == '\0');
      stored += c;
    }
    stored += "\r\n";
  }
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nfirst\r\n");
  WriteFile(messages.path() / "2", stored);
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const std::string url = "pop3://" + kUser + "@" + host;

  const ProgramResult listed = Telwire({"mailbox", url, "--list"});
  ASSERT_EQ(listed.status, 0) << Explained(listed);
  EXPECT_EQ(listed.out.rfind("1 23 ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\n2 " + std::to_string(stored.size()) + " "), std::string::npos)
      << listed.out;
  EXPECT_EQ(Count(listed.out, "\n"), 2u) << listed.out;

  const fs::path saved = local.path() / "2.eml";
  // The number after the slash picks the message. It is saved as stored, without the From_ line
  // and the added ">" of the mbox form.
  const ProgramResult retrieved = Telwire({"mailbox", url + "/2", "-o", saved.string()});
  ASSERT_EQ(retrieved.status, 0) << Explained(retrieved);
  EXPECT_TRUE(ReadFile(saved) == stored);

  EXPECT_EQ(Telwire({"mailbox", url}).out, "2\n") << "nothing deleted unasked";
  const ProgramResult deleted = Telwire({"mailbox", url, "--delete", "1"});
  ASSERT_EQ(deleted.status, 0) << Explained(deleted);
  // POP3 carries out a deletion when the session ends with QUIT, so the count is asked for in a
  // session of its own.
  EXPECT_EQ(Telwire({"mailbox", url}).out, "1\n");
}

}  // namespace
}  // namespace telwire::test
