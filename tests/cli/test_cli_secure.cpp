// The secure forms of the telwire program against the real servers with a private CA of the
// test's own: each form once, an untrusted certificate, and the trace of a STARTTLS mail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Cli.h"
#include "RealServer.h"

namespace telwire::test {
namespace {

// The test's own address with certificates for it; the program trusts them through --cacert.
class CliSecure : public ::testing::Test {
 protected:
  const std::string host = TestAddress();
  TestCertificates certificates{{host}};
  std::vector<std::string> Trusting(std::vector<std::string> words) {
    return With(std::move(words), {"--cacert", certificates.File("ca.pem")});
  }
  // Neither the environment nor the system trusts the private CA.
  const Environment untrusting = {{"TELWIRE_PASSWORD", kPassword},
                                  {"SSL_CERT_FILE", std::nullopt},
                                  {"SSL_CERT_DIR", std::nullopt}};
};

TEST_F(CliSecure, GetsAPageOverHttpsAndRefusesAnUntrustedCertificate) {
  ScratchDirectory site;
  WriteFile(site.path() / "p.html", "<p>secure</p>");
  RealServer nginx("nginx", host, 443,
                   With({"--root", site.path().string()}, certificates.ServerOptions()));
  const std::string url = "https://" + host + "/p.html";

  const ProgramResult trusted = Telwire(Trusting({"get", url}), "", untrusting);
  ASSERT_EQ(trusted.status, 0) << Explained(trusted);
  EXPECT_EQ(trusted.out, "<p>secure</p>");

  const ProgramResult refused = Telwire({"get", url}, "", untrusting);
  EXPECT_EQ(refused.status, 6) << Explained(refused);
  EXPECT_EQ(refused.err.rfind(
                "telwire get: no secure connection: The server's certificate was refused", 0),
            0u)
      << refused.err;
  EXPECT_EQ(refused.out, "") << "nothing of the page without verified TLS";

  const ProgramResult missing = Telwire({"get", url, "--cacert", "/nonexistent/ca.pem"});
  EXPECT_EQ(missing.status, 3) << Explained(missing);
  EXPECT_NE(missing.err.find("cannot read /nonexistent/ca.pem"), std::string::npos) << missing.err;
}

TEST_F(CliSecure, SubmitsWithAuthOverImplicitTlsAndStartTls) {
  const struct {
    int port;
    const char* mode;
    std::string url;
    std::vector<std::string> extra;
  } forms[] = {{465, "--implicit-tls", "smtps://" + host, {}},
               {587, "--starttls", "smtp://" + host, {"--starttls"}}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.mode);
    RealServer smtp(
        "smtp", host, static_cast<std::uint16_t>(form.port),
        With({"--port", std::to_string(form.port), form.mode, "--auth", "ann:" + kPassword},
             certificates.ServerOptions()));
    const ProgramResult r =
        Telwire(Trusting(With({"mail", form.url, "--user", "ann", "--from", "ann@localhost", "--to",
                               "bob@localhost", "--subject", "secure"},
                              form.extra)),
                ".dotted\n", untrusting);
    ASSERT_EQ(r.status, 0) << Explained(r) << smtp.Log();
    const std::string message = OnlyMailIn(smtp);
    EXPECT_NE(message.find("\nSubject: secure\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\n.dotted\n"), std::string::npos) << message;
  }
  const ProgramResult clear = Telwire(
      {"mail", "smtp://" + host, "--user", "ann", "--from", "a", "--to", "b", "--subject", "s"});
  EXPECT_EQ(clear.status, 2) << Explained(clear);
  EXPECT_NE(clear.err.find("--user needs smtps:// or --starttls"), std::string::npos) << clear.err;
}

TEST_F(CliSecure, MovesAFileBothWaysOverExplicitFtps) {
  ScratchDirectory home, local;
  RealServer ftp("ftp", host, 21,
                 With({"--home", home.path().string(), "--user", kUser, "--password", kPassword,
                       "--tls-required"},
                      certificates.ServerOptions()));
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 ^ (i >> 9));
  WriteFile(local.path() / "up.bin", bytes);
  const std::string url = "ftps://" + kUser + "@" + host + "/";

  const ProgramResult put =
      Telwire(Trusting({"put", (local.path() / "up.bin").string(), url}), "", untrusting);
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_TRUE(ReadFile(home.path() / "up.bin") == bytes);
  const ProgramResult fetched = Telwire(Trusting({"fetch", url + "up.bin"}), "", untrusting);
  ASSERT_EQ(fetched.status, 0) << Explained(fetched);
  EXPECT_TRUE(fetched.out == bytes);
  // The server takes no login in the clear.
  const ProgramResult clear = Telwire({"fetch", "ftp://" + kUser + "@" + host + "/up.bin"});
  EXPECT_EQ(clear.status, 5) << Explained(clear);
}

// Over FTPS a refusal is told at once with the server's reply and status 5, as in the clear:
// the data connection's handshake waits for the server's go-ahead. A listing of a missing
// folder is refused too.
TEST_F(CliSecure, FtpsRefusalsEndWithTheServersReply) {
  ScratchDirectory home, local;
  RealServer ftp("ftp", host, 21,
                 With({"--home", home.path().string(), "--user", kUser, "--password", kPassword,
                       "--tls-required"},
                      certificates.ServerOptions()));
  WriteFile(local.path() / "up.bin", "abc");
  const std::string url = "ftps://" + kUser + "@" + host + "/";
  const struct {
    std::vector<std::string> words;
    std::string says;
  } cases[] = {
      {{"fetch", url + "missing.bin"}, "the retrieval of missing.bin: the server answered \"550 "},
      {{"put", (local.path() / "up.bin").string(), url + "nodir/up.bin"},
       "the store of nodir/up.bin: the server answered \"550 "},
      {{"fetch", url + "nodir/"}, "the listing of nodir/: the server answered \"501 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1]);
    const ProgramResult r = Telwire(Trusting(c.words), "", untrusting);
    EXPECT_EQ(r.status, 5) << Explained(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(CliSecure, ReadsTheMailboxOverPop3sAndStls) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\n..dots\r\n");
  RealServer pop3(
      "pop3", host, 110,
      With({"--user", kUser, "--password", kPassword, "--messages", messages.path().string()},
           certificates.ServerOptions()));
  for (const auto& words :
       {std::vector<std::string>{"mailbox", "pop3s://" + kUser + "@" + host + "/1"},
        std::vector<std::string>{"mailbox", "pop3://" + kUser + "@" + host + "/1", "--stls"}}) {
    const ProgramResult r = Telwire(Trusting(words), "", untrusting);
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.out, "Subject: one\r\n\r\n..dots\r\n") << "as stored";
  }
}

}  // namespace
}  // namespace telwire::test
