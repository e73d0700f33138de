// The secure forms of the telwire program against the real servers with a private CA of the
// test's own: each form once, an untrusted certificate, and the trace of a STARTTLS mail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Cli.h"
#include "PrivateResolver.h"
#include "RealServer.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

// How often the text stands in the process's writable memory; -1 when it cannot be read. The
// sanitizers' shadow (mappings of terabytes, never holding data) is left out.
int CopiesInMemory(pid_t pid, const std::string& text) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
  constexpr std::size_t kChunk = 1 << 20;
  if (pid <= 0) return -1;
  const std::optional<std::string> mapped = ProcessFile(pid, "maps");
  if (!mapped) return -1;
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (memory < 0) return -1;
  std::istringstream maps(*mapped);
  int copies = 0;
  bool readAny = false;
  std::string bytes;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > kLargest) continue;
    // Chunks that overlap by the text's length less one, so that no copy falls between two.
    for (std::uint64_t at = start; at < end; at += kChunk) {
      bytes.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kChunk + text.size() - 1)));
      const ssize_t n = ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n <= 0) break;
      readAny = true;
      bytes.resize(static_cast<std::size_t>(n));
      for (std::size_t found = 0; (found = bytes.find(text, found)) != std::string::npos; ++found)
        if (found < kChunk) ++copies;
    }
  }
  ::close(memory);
  return readAny ? copies : -1;
}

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

// Each way TLS fails ends with a status of its own, as curl's 60, 35 and 64: a certificate
// that does not verify 6, a handshake that fails 10, an upgrade the server refuses 11.
TEST_F(CliSecure, ACertificateAHandshakeAndARefusedUpgradeEachHaveTheirStatus) {
  const auto get = [&](const std::string& certificate, const std::string& mode) {
    RealServer peer(
        "tlspeer", host, 443,
        With({"--port", "443", "--mode", mode}, certificates.ServerOptions(certificate)));
    return Telwire(Trusting({"get", "https://" + host + "/"}), "", untrusting);
  };
  const auto refusing = [&](std::uint16_t port, const std::string& script,
                            std::vector<std::string> words) {
    ScriptedPeer peer(host, port);
    // The greeting, then each line the client sends answered by the script's next reply.
    std::size_t start = 0;
    for (std::size_t end; (end = script.find('|', start)) != std::string::npos; start = end + 1)
      peer.Send(script.substr(start, end - start)).ExpectLine();
    peer.Send(script.substr(start)).Close();
    peer.Start();
    return Telwire(Trusting(std::move(words)), "x\n", untrusting);
  };
  const std::vector<std::string> mail = {"mail",        "smtp://" + host, "--starttls", "--from",
                                         "a@localhost", "--to",           "b@localhost"};
  const struct {
    const char* what;
    std::function<ProgramResult()> run;
    int status;
    const char* says;
  } rows[] = {
      {"a self-signed certificate", [&] { return get("self-signed.pem", "page"); }, 6,
       "no secure connection: The server's certificate was refused: self-signed certificate"},
      {"a server of TLS 1.0 alone", [&] { return get("chain.pem", "tls1.0"); }, 10,
       "no secure connection: The TLS handshake failed: "},
      {"STARTTLS answered 454",
       [&] {
         return refusing(587, "220 hi\r\n|250-hello\r\n250 STARTTLS\r\n|454 not now\r\n", mail);
       },
       11, "no secure connection: The server refused STARTTLS"},
      {"STARTTLS not offered", [&] { return refusing(587, "220 hi\r\n|250 hello\r\n", mail); }, 11,
       "no secure connection: The server does not offer STARTTLS"},
      {"STLS answered -ERR",
       [&] {
         return refusing(110, "+OK hi\r\n|-ERR no\r\n",
                         {"mailbox", "pop3://ann@" + host, "--stls"});
       },
       11, "no secure connection: The server refused STLS"},
      {"AUTH TLS answered 534",
       [&] {
         return refusing(21, "220 hi\r\n|534 no TLS\r\n", {"fetch", "ftps://ann@" + host + "/f"});
       },
       11, "no secure connection: The server refused AUTH TLS"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ProgramResult r = row.run();
    EXPECT_EQ(r.status, row.status) << Explained(r);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A --cacert file that trusts nothing is the user's local file failing: status 3, before the
// program connects, for every secure form.
TEST_F(CliSecure, ACaFileWithoutACertificateFailsBeforeConnecting) {
  ScratchDirectory files;
  WriteFile(files.path() / "empty.pem", "");
  WriteFile(files.path() / "notes.pem", "not a certificate\n");
  const struct {
    std::string file;
    std::string said;
  } files_[] = {
      {(files.path() / "empty.pem").string(), "could not be read"},
      {(files.path() / "notes.pem").string(), "could not be read"},
      {certificates.File("key.pem"), "could not be read"},
      {"/nonexistent/ca.pem", "cannot read /nonexistent/ca.pem"},
  };
  const Listener server(host, 443);
  for (const auto& f : files_) {
    SCOPED_TRACE(f.file);
    const ProgramResult r = Telwire({"get", "https://" + host + "/", "--cacert", f.file});
    EXPECT_EQ(r.status, 3) << Explained(r);
    EXPECT_NE(r.err.find(f.said), std::string::npos) << r.err;
    EXPECT_FALSE(server.Reached()) << "it connected before it read the file";
  }
}

// A name with a trailing dot names the same host: its certificate passes the name check, and
// SNI carries the name without the dot.
TEST(CliSecureName, ANameWithATrailingDotPassesTheNameCheck) {
  const std::string why = PrivateResolver::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string host = TestAddress();
  const PrivateResolver resolver({host + " localhost."}, FirstFamily::IPv4);
  const TestCertificates certificates({"localhost"});
  RealServer peer("tlspeer", host, 443,
                  With({"--port", "443", "--mode", "page"}, certificates.ServerOptions()));
  const ProgramResult r =
      Telwire({"get", "https://localhost./", "--cacert", certificates.File("ca.pem")});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "sni=localhost");
}

// One way to name the login: the URL's user or -u, as in every command.
TEST_F(CliSecure, TakesTheMailLoginFromTheUrlOrMinusU) {
  for (const std::vector<std::string>& login :
       {std::vector<std::string>{"smtps://ann@" + host}, {"smtps://" + host, "-u", "ann"}}) {
    RealServer smtp("smtp", host, 465,
                    With({"--port", "465", "--implicit-tls", "--auth", "ann:" + kPassword},
                         certificates.ServerOptions()));
    const ProgramResult r =
        Telwire(Trusting(With({"mail", "--from", "ann@localhost", "--to", "bob@localhost"}, login)),
                "hi\n", untrusting);
    ASSERT_EQ(r.status, 0) << Explained(r) << smtp.Log();
    EXPECT_NE(OnlyMailIn(smtp).find("\nhi\n"), std::string::npos);
  }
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

// The sanitizers' runtime keeps a copy of the environment the program started with, the
// password in it: the program's own copies are what count.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRuntimeCopies = 1;
#else
constexpr int kRuntimeCopies = 0;
#endif

// Once AUTH is done the program keeps no copy of the password: while the mail's data waits
// for its reply, the server (a scripted one behind TLS) finds it nowhere in the program's
// memory.
TEST_F(CliSecure, HoldsNoPasswordOnceAuthIsDone) {
  const std::string secret = "pw-held-by-no-one-4d1c9e";
  ScriptedPeer peer(host, 0);
  RealServer front("tlsproxy", host, 465,
                   With({"--port", "465", "--upstream", std::to_string(peer.port())},
                        certificates.ServerOptions()));
  int copies = -2;
  peer.Send("220 ready\r\n").ExpectLine().Send("250-hi\r\n250 AUTH PLAIN\r\n");
  peer.ExpectLine().Send("235 in\r\n").ExpectLine().Send("250 ok\r\n");
  peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n").ExpectLinesUntil(".");
  peer.Do(
      [&](int) { copies = CopiesInMemory(ProgramNaming(kProgram, "smtps://" + host), secret); });
  peer.Send("250 queued\r\n").ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  const ProgramResult sent = Telwire(Trusting({"mail", "smtps://" + host, "--user", "ann", "--from",
                                               "a@localhost", "--to", "b@localhost"}),
                                     "body\n", {{"TELWIRE_PASSWORD", secret}});
  ASSERT_EQ(sent.status, 0) << Explained(sent);
  if (copies == -1) GTEST_SKIP() << "the program's memory cannot be read here";
  EXPECT_EQ(copies, kRuntimeCopies);
}

// AUTH LOGIN when named, against aiosmtpd, and XOAUTH2 with the token from a file, against a
// scripted server: the trace shows neither the secrets nor their base64 forms.
TEST_F(CliSecure, LogsInByTheWayNamedWithTheSecretsMaskedInTheTrace) {
  const std::vector<std::string> mail = {"mail",        "--trace", "smtps://" + host,
                                         "--user",      "ann",     "--from",
                                         "a@localhost", "--to",    "b@localhost"};
  {
    RealServer smtp("smtp", host, 465,
                    With({"--port", "465", "--implicit-tls", "--auth", "ann:" + kPassword},
                         certificates.ServerOptions()));
    const ProgramResult login =
        Telwire(Trusting(With(mail, {"--auth", "login"})), "hi\n", kWithPassword);
    ASSERT_EQ(login.status, 0) << Explained(login);
    EXPECT_NE(login.err.find("C: AUTH LOGIN"), std::string::npos) << login.err;
    EXPECT_EQ(login.err.find(kPassword), std::string::npos);
    EXPECT_EQ(login.err.find("c2VjcmV0"), std::string::npos) << "the password's answer is masked";
    EXPECT_EQ(login.err.find("YW5u"), std::string::npos) << "the user's answer is masked too";
    const ProgramResult unoffered =
        Telwire(Trusting(With(mail, {"--auth", "XOAUTH2"})), "hi\n", kWithPassword);
    EXPECT_NE(unoffered.err.find("does not offer AUTH XOAUTH2"), std::string::npos)
        << Explained(unoffered);
  }

  const std::string token = "ya29.a-token-of-the-test";
  ScratchDirectory local;
  WriteFile(local.path() / "token", token + "\n");
  ScriptedPeer peer(host, 0);
  RealServer front("tlsproxy", host, 465,
                   With({"--port", "465", "--upstream", std::to_string(peer.port())},
                        certificates.ServerOptions()));
  peer.Send("220 ready\r\n").ExpectLine().Send("250-hi\r\n250 AUTH PLAIN XOAUTH2\r\n");
  peer.ExpectLine().Send("235 in\r\n").ExpectLine().Send("250 ok\r\n");
  peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n").ExpectLinesUntil(".");
  peer.Send("250 queued\r\n").ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  const ProgramResult xoauth2 = Telwire(
      Trusting(With(mail, {"--oauth2-token-file", (local.path() / "token").string()})), "hi\n");
  ASSERT_EQ(xoauth2.status, 0) << Explained(xoauth2);
  // base64 of "user=ann\x01auth=Bearer ya29.a-token-of-the-test\x01\x01"
  const std::string response = "dXNlcj1hbm4BYXV0aD1CZWFyZXIgeWEyOS5hLXRva2VuLW9mLXRoZS10ZXN0AQE=";
  EXPECT_NE(peer.Received().find("AUTH XOAUTH2 " + response + "\r\n"), std::string::npos);
  EXPECT_NE(xoauth2.err.find("C: AUTH XOAUTH2 ****"), std::string::npos) << xoauth2.err;
  EXPECT_EQ(xoauth2.err.find(token), std::string::npos);
  EXPECT_EQ(xoauth2.err.find(response.substr(0, 16)), std::string::npos);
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
