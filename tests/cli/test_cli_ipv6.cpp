// The installed telwire program with an IPv6 address in brackets in its URLs: how each form is
// read, and a page and a file crossing with real servers on ::1. The servers' ports are fixed
// and ::1 is the one IPv6 loopback address, so these tests hold the lab's lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cli.h"
#include "RealServer.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

const std::string kIPv6 = "::1";

// The request a get of the URL sends to a scripted server on ::1.
std::string RequestOf(const std::string& url) {
  ScriptedPeer server(kIPv6, 80);
  server.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n\r\nbody\r\n").Close();
  server.Start();
  const ProgramResult r = Telwire({"get", url});
  EXPECT_EQ(r.status, 0) << url << "\n" << Explained(r);
  return server.Received();
}

TEST(CliIPv6Url, TheBracketedHostIsReadAsTheRfcWritesIt) {
  // Accepted: the request line and the Host line, which names the address within brackets.
  const struct {
    std::string url, requestLine, hostLine;
  } accepted[] = {
      {"http://[::1]/", "GET / HTTP/1.1", "Host: [::1]"},
      {"http://[::1]:80/a?b=c#part", "GET /a?b=c HTTP/1.1", "Host: [::1]"},
      {"HTTP://[0:0:0:0:0:0:0:1]", "GET / HTTP/1.1", "Host: [0:0:0:0:0:0:0:1]"},
  };
  for (const auto& c : accepted) {
    const std::string request = RequestOf(c.url);
    EXPECT_EQ(request.rfind(c.requestLine + "\r\n", 0), 0u) << c.url << "\n" << request;
    EXPECT_NE(request.find("\r\n" + c.hostLine + "\r\n"), std::string::npos) << c.url << "\n"
                                                                             << request;
  }

  // Refused before any connection, with status 2 and the usage line.
  const struct {
    std::vector<std::string> words;
    std::string says;
  } refused[] = {
      {{"get", "http://[::1/"}, "opens a bracket around its host and does not close it"},
      {{"get", "http://[zz]/"}, "has no IPv6 address within its brackets"},
      {{"get", "http://[]/"}, "has no IPv6 address within its brackets"},
      {{"get", "http://[127.0.0.1]/"}, "has no IPv6 address within its brackets"},
      {{"get", "http://[v1.x]/"}, "names a host in an address form other than IPv4 and IPv6"},
      {{"get", "http://[::1]x/"}, "has characters after its bracketed host"},
      {{"get", "http://[::1]]/"}, "has characters after its bracketed host"},
      {{"get", "http://::1/"}, "no host"},
      {{"fetch", "ftp://" + kUser + "@[::1]:0/f"},
       "has a port that is not a number from 1 to 65535"},
      {{"fetch", "ftp://" + kUser + "@[::1%25lo]/f"}, "names an IPv6 address with a zone"},
      {{"mail", "smtp://[::1", "--from", "a@localhost", "--to", "b@localhost", "--subject", "s"},
       "opens a bracket around its host and does not close it"},
      {{"mailbox", "pop3://" + kUser + "@[zz]"}, "has no IPv6 address within its brackets"},
  };
  for (const auto& c : refused) {
    const ProgramResult r = Telwire(c.words);
    EXPECT_EQ(r.status, 2) << c.words[1] << "\n" << Explained(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.words[1] << "\n" << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST(CliIPv6Url, AFailedConnectNamesTheAddressWithinBrackets) {
  // Nobody listens on ::1 while the lock is held.
  const ProgramResult r = Telwire({"fetch", "ftp://" + kUser + "@[::1]/f"});
  EXPECT_EQ(r.status, 4) << Explained(r);
  EXPECT_NE(r.err.find("cannot connect to [::1]:21"), std::string::npos) << r.err;
}

// nginx answers 400 to a Host line naming ::1 without its brackets.
TEST(CliIPv6, GetsThePageOverHttpAndHttps) {
  ScratchDirectory site;
  WriteFile(site.path() / "p.html", "<p>over IPv6</p>");
  const TestCertificates certificates{{kIPv6}};
  // One nginx serves both: on port 80, and over TLS on 443.
  const std::vector<std::string> options =
      With({"--root", site.path().string()}, certificates.ServerOptions());
  RealServer nginx("nginx", kIPv6, 443, options);

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"get", "http://[::1]/p.html"},
        std::vector<std::string>{"get", "https://[::1]/p.html", "--cacert",
                                 certificates.File("ca.pem")}}) {
    const ProgramResult r = Telwire(words);
    ASSERT_EQ(r.status, 0) << words[1] << "\n" << Explained(r);
    EXPECT_EQ(r.out, "<p>over IPv6</p>");
  }
}

// Over IPv6 the data connections come by EPSV alone (RFC 2428).
TEST(CliIPv6, PutsAndFetchesAFileOverFtp) {
  ScratchDirectory home, local;
  RealServer ftp("ftp", kIPv6, 21,
                 {"--home", home.path().string(), "--user", kUser, "--password", kPassword});
  const std::string bytes = std::string("over \r\n\x1A IPv6\0", 15);
  WriteFile(local.path() / "up.bin", bytes);
  const std::string url = "ftp://" + kUser + "@[::1]/";

  const ProgramResult put = Telwire({"put", (local.path() / "up.bin").string(), url});
  ASSERT_EQ(put.status, 0) << Explained(put) << "\n" << ftp.Log();
  EXPECT_TRUE(ReadFile(home.path() / "up.bin") == bytes);

  const ProgramResult fetched = Telwire({"fetch", url + "up.bin", "--trace"});
  ASSERT_EQ(fetched.status, 0) << Explained(fetched) << "\n" << ftp.Log();
  EXPECT_TRUE(fetched.out == bytes);
  EXPECT_NE(fetched.err.find("C: EPSV"), std::string::npos) << fetched.err;
  EXPECT_EQ(fetched.err.find("C: PASV"), std::string::npos) << fetched.err;

  // Active mode over IPv6 is EPRT alone, naming ::1.
  const ProgramResult active = Telwire({"fetch", "--active", url + "up.bin", "--trace"});
  ASSERT_EQ(active.status, 0) << Explained(active) << "\n" << ftp.Log();
  EXPECT_TRUE(active.out == bytes);
  EXPECT_NE(active.err.find("C: EPRT |2|::1|"), std::string::npos) << active.err;
  EXPECT_EQ(active.err.find("C: PORT"), std::string::npos) << active.err;
}

}  // namespace
}  // namespace telwire::test
