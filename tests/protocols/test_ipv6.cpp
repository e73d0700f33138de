// Every client against a real server that listens on ::1 alone, and by "localhost" against a
// server of one family when the resolver gives the other first. The clients' ports are fixed
// and ::1 is the one IPv6 loopback address, so these tests hold the lab's lock (the lab
// listens on 127.0.0.1 and ::1 as well).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FtpTransfers.h"
#include "PrivateResolver.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Tls.h"

namespace telwire {
namespace {

using test::CrossBothWays;
using test::FirstFamily;
using test::ReadFile;
using test::RealServer;
using test::ReceiveAll;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::SendAll;
using test::WriteFile;

const std::string kIPv6 = "::1";

std::string BinaryContent(std::size_t size) {
  std::string bytes = "\r\n\n\x1A\r";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

std::unique_ptr<RealServer> Nginx(const std::string& address, const ScratchDirectory& site) {
  return std::make_unique<RealServer>("nginx", address, 80,
                                      std::vector<std::string>{"--root", site.path().string()});
}

std::unique_ptr<RealServer> Pyftpdlib(const std::string& address, const ScratchDirectory& home) {
  return std::make_unique<RealServer>(
      "ftp", address, 21,
      std::vector<std::string>{"--home", home.path().string(), "--user", "telwire", "--password",
                               "secret"});
}

TEST(IPv6Only, NginxServesThePageToTheLiteralWithAndWithoutBrackets) {
  ScratchDirectory site;
  WriteFile(site.path() / "index.html", "<p>over IPv6</p>\n");
  const auto nginx = Nginx(kIPv6, site);
  // nginx answers 400 to a Host line naming ::1 without its brackets.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::string header, body;
    FetchPage(host, "/", header, body);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK", 0), 0u) << header;
    EXPECT_EQ(body, "<p>over IPv6</p>");
  }
}

TEST(IPv6Only, AiosmtpdStoresTheMail) {
  RealServer aiosmtpd("smtp", kIPv6, 25);
  ASSERT_GT(SmtpConnect(kIPv6), 0) << SmtpLastReply();
  ASSERT_TRUE(SmtpMailFrom("ann@localhost")) << SmtpLastReply();
  ASSERT_TRUE(SmtpRcptTo("bob@localhost")) << SmtpLastReply();
  ASSERT_TRUE(SmtpSendMessage("ann@localhost", "bob@localhost", "six", "over IPv6"))
      << SmtpLastReply();
  SmtpClose();
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(aiosmtpd.state() / "maildir/new"))
    stored.push_back(ReadFile(entry.path()));
  ASSERT_EQ(stored.size(), 1u) << aiosmtpd.Log();
  EXPECT_NE(stored[0].find("X-Peer: ('::1'"), std::string::npos) << stored[0];
  EXPECT_NE(stored[0].find("\n\nover IPv6\n"), std::string::npos) << stored[0];
}

TEST(IPv6Only, PyftpdlibCrossesFilesOverExtendedPassiveMode) {
  ScratchDirectory home;
  const auto server = Pyftpdlib(kIPv6, home);
  CrossBothWays(kIPv6, home.path(), BinaryContent(300 * 1024));
  if (HasFailure()) ADD_FAILURE() << server->Log();
}

// proftpd with PASV refused ("<Limit PASV> DenyAll") serves EPSV alone.
TEST(IPv6Only, ProftpdRefusingPasvCrossesFilesOverExtendedPassiveMode) {
  const std::string why = test::WhyUnpackedServerCannotRun("usr/sbin/proftpd");
  if (!why.empty()) GTEST_SKIP() << why;
  ScratchDirectory home;
  RealServer server{"proftpd",
                    kIPv6,
                    21,
                    {"--packages", test::UnpackedServers().string(), "--home", home.path().string(),
                     "--refuse-pasv"}};
  CrossBothWays(kIPv6, home.path(), BinaryContent(300 * 1024));
  if (HasFailure()) ADD_FAILURE() << server.Log();
}

TEST(IPv6Only, DovecotGivesTheMessage) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  ScratchDirectory messages;
  const std::string message = "Subject: six\r\n\r\nover IPv6\r\n.dot\r\n";
  WriteFile(messages.path() / "1", message);
  RealServer dovecot(
      "pop3", kIPv6, 110,
      {"--user", "demo", "--password", "secret", "--messages", messages.path().string()});
  ASSERT_GT(PopConnect(kIPv6, "demo", "secret"), 0) << PopLastReply() << dovecot.Log();
  EXPECT_EQ(PopMessageCount(), 1);
  EXPECT_EQ(PopRetrieve(1), message);
  PopQuit();
}

// The secure forms over IPv6: the certificate names ::1 as an address, which the verification
// checks (and never sends as SNI); the FTPS data connection resumes the control connection's
// session on the same server.
TEST(IPv6Only, HttpsAndFtpsReachServersOnTheLiteral) {
  const test::TestCertificates certificates{{kIPv6}};
  const TlsOptions tls{certificates.File("ca.pem")};
  ScratchDirectory site, home;
  WriteFile(site.path() / "index.html", "<p>secure over IPv6</p>\n");
  std::vector<std::string> web = {"--root", site.path().string()};
  std::vector<std::string> ftp = {"--home", home.path().string(), "--user", "telwire", "--password",
                                  "secret", "--tls-required"};
  for (const std::string& option : certificates.ServerOptions()) {
    web.push_back(option);
    ftp.push_back(option);
  }
  RealServer nginx("nginx", kIPv6, 443, web);
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    std::string header, body;
    EXPECT_TRUE(FetchSecurePage(host, "/", header, body, tls)) << HttpLastFailure();
    EXPECT_EQ(body, "<p>secure over IPv6</p>");
  }

  RealServer pyftpdlib("ftp", kIPv6, 21, ftp);
  ASSERT_GT(FtpConnectSecure(kIPv6, "telwire", "secret", tls), 0) << FtpLastReply();
  const SocketHandle store = FtpStartStore("up.bin");
  ASSERT_GT(store, 0) << FtpLastReply();
  SendAll(store, "secure bytes");
  EXPECT_TRUE(FtpFinishTransfer(store)) << FtpLastReply();
  FtpQuit();
  EXPECT_EQ(ReadFile(home.path() / "up.bin"), "secure bytes");
}

// vsftpd listening on ::1 alone, with TLS required and every data connection resuming the
// control connection's session.
TEST(IPv6Only, VsftpdCrossesAFileOverFtps) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "vsftpd needs real root";
  const test::TestCertificates certificates{{kIPv6}};
  RealServer vsftpd("vsftpd", kIPv6, 21, certificates.ServerOptions());
  ASSERT_GT(FtpConnectSecure(kIPv6, "anonymous", "guest", {certificates.File("ca.pem")}), 0)
      << FtpLastReply() << vsftpd.Log();
  const SocketHandle store = FtpStartStore("upload/up.bin");
  ASSERT_GT(store, 0) << FtpLastReply() << vsftpd.Log();
  SendAll(store, BinaryContent(100 * 1024));
  EXPECT_TRUE(FtpFinishTransfer(store)) << FtpLastReply();
  FtpQuit();
  EXPECT_TRUE(ReadFile(vsftpd.state() / "root/upload/up.bin") == BinaryContent(100 * 1024));
}

// On an IPv6 control connection EPSV is the one passive command, and the data connection goes
// to the control connection's server; a refused EPSV ends the start, with no PASV after it.
TEST(IPv6Only, TheFtpClientAsksEpsvAloneAndConnectsToTheControlServer) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "EPSV served" : "EPSV refused");
    ScriptedPeer data(kIPv6, 0);
    if (served) data.Send("file").Close().Start();
    ScriptedPeer control(kIPv6, 21);
    control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n");
    control.ExpectLine().Send("230 logged in\r\n").ExpectLine().Send("200 binary\r\n");
    if (served) {
      control.ExpectLine().Send("229 Entering Extended Passive Mode (|||" +
                                std::to_string(data.port()) + "|)\r\n");
      control.ExpectLine().Send("150 sending\r\n226 sent\r\n");
    } else {
      control.ExpectLine().Send("500 EPSV not understood\r\n");
    }
    control.ExpectLine().Send("221 bye\r\n");
    control.Start();
    ASSERT_GT(FtpConnect(kIPv6, "u", "p"), 0) << FtpLastReply();
    const SocketHandle socket = FtpStartRetrieve("f");
    if (served) {
      ASSERT_GT(socket, 0) << FtpLastReply();
      EXPECT_EQ(ReceiveAll(socket), "file");
      EXPECT_TRUE(FtpFinishTransfer(socket)) << FtpLastReply();
    } else {
      EXPECT_EQ(socket, -1);
      EXPECT_EQ(FtpLastReply(), "500 EPSV not understood");
    }
    FtpQuit();
    EXPECT_EQ(control.Received(), std::string("USER u\r\nPASS p\r\nTYPE I\r\nEPSV\r\n") +
                                      (served ? "RETR f\r\n" : "") + "QUIT\r\n");
  }
}

// "localhost" resolves to ::1 and 127.0.0.1; the server listens on the one the resolver gives
// second, so the first refuses and the client goes on to the next.
struct OneFamily {
  std::string address;  // where the server listens
  FirstFamily first;    // the other family
};
const OneFamily kSecondFamily[] = {{"127.0.0.1", FirstFamily::IPv6}, {kIPv6, FirstFamily::IPv4}};

class Localhost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::PrivateResolver::WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  static std::unique_ptr<test::PrivateResolver> Resolver(FirstFamily first) {
    return std::make_unique<test::PrivateResolver>(
        std::vector<std::string>{"::1 localhost", "127.0.0.1 localhost"}, first);
  }
};

TEST_F(Localhost, ThePageComesFromAServerOfTheFamilyGivenSecond) {
  ScratchDirectory site;
  WriteFile(site.path() / "index.html", "<p>by name</p>\n");
  for (const OneFamily& c : kSecondFamily) {
    SCOPED_TRACE("nginx on " + c.address);
    const auto resolver = Resolver(c.first);
    const auto nginx = Nginx(c.address, site);
    std::string header, body;
    FetchPage("localhost", "/", header, body);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK", 0), 0u) << header;
    EXPECT_EQ(body, "<p>by name</p>");
  }
}

// Over IPv4 the client asks PASV, over IPv6 EPSV: either way the files cross.
TEST_F(Localhost, FilesCrossWithAServerOfTheFamilyGivenSecond) {
  for (const OneFamily& c : kSecondFamily) {
    SCOPED_TRACE("pyftpdlib on " + c.address);
    const auto resolver = Resolver(c.first);
    ScratchDirectory home;
    const auto server = Pyftpdlib(c.address, home);
    CrossBothWays("localhost", home.path(), BinaryContent(300 * 1024));
    if (HasFailure()) ADD_FAILURE() << server->Log();
  }
}

}  // namespace
}  // namespace telwire
