// The secure clients against real servers over TLS, each verified against a CA made for the
// test, and against servers that break TLS in every way a client must notice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FtpTransfers.h"
#include "PageOfLines.h"
#include "PlatformCalls.h"
#include "PrivateResolver.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/CommandDialogue.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/HttpTransfer.h"
#include "telwire/MailSubmission.h"
#include "telwire/MailboxReading.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Tls.h"

namespace telwire {
namespace {

using test::BinaryContent;
using test::PageOfLinesOf;
using test::ReadFile;
using test::RealServer;
using test::ReceiveAll;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::SendAll;
using test::TestAddress;
using test::TestCertificates;
using test::WriteFile;

TEST(EhloOffers, FindsAKeywordAndItsParameterInAnyCaseButNotInTheGreeting) {
  // The first line of an EHLO reply is the greeting, so the STARTTLS there offers nothing, and
  // STARTTLSX is a different word. The AUTH line mixes case and has a double blank before its
  // second parameter; both must still match.
  const std::vector<std::string> reply = {"250-mail.test STARTTLS", "250-8BITMIME",
                                          "250-auth login  Plain", "250 STARTTLSX"};
  const struct {
    // An empty parameter asks for the keyword alone. LOGIN is not offered when asked for as a
    // keyword, because it appears only as a parameter of AUTH.
    const char* keyword;
    const char* parameter;
    bool offered;
  } cases[] = {
      {"AUTH", "PLAIN", true}, {"auth", "login", true}, {"AUTH", "CRAM-MD5", false},
      {"AUTH", "", true},      {"STARTTLS", "", false},  // only the greeting and STARTTLSX say it
      {"8BITMIME", "", true},  {"LOGIN", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EhloOffers(reply, c.keyword, c.parameter), c.offered)
        << c.keyword << " " << c.parameter;
  // A reply of a single line is all greeting, so it offers nothing.
  EXPECT_FALSE(EhloOffers({"250 STARTTLS"}, "STARTTLS"));
}

// A server address of the test's own, with certificates for it and the options trusting them.
class SecureInterop : public ::testing::Test {
 protected:
  // The order of these three members matters: the certificates are made for host, and tls takes
  // its CA file from certificates. Members are initialised in the order of their declaration.
  const std::string host = TestAddress();
  TestCertificates certificates{{host}};
  const TlsOptions tls{certificates.File("ca.pem")};
};

TEST_F(SecureInterop, FetchesAPageByteForByteOverHttps) {
  ScratchDirectory site;
  // The server gets page, but the fetched body is compared with joined, the form in which the
  // fetch is expected to hand over those lines.
  const auto [page, joined] = PageOfLinesOf(1 << 20);
  WriteFile(site.path() / "index.html", page);
  std::vector<std::string> options = {"--root", site.path().string()};
  for (const std::string& option : certificates.ServerOptions()) options.push_back(option);
  // FetchSecurePage takes no port, so the server has to be on 443.
  RealServer nginx("nginx", host, 443, options);

  std::string header, body;
  ASSERT_TRUE(FetchSecurePage(host, "/", header, body, tls)) << HttpLastFailure();
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK", 0), 0u) << header;
  // Compared inside EXPECT_TRUE so that a failure reports a size and does not print a megabyte of
  // text.
  EXPECT_TRUE(body == joined) << "body of " << body.size() << " bytes differs";
  EXPECT_EQ(HttpLastFailure(), "");
}

// The server options with the certificate options behind them.
std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  // options is a copy, so a list the caller passes in stays as it was.
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// The one message stored in the maildir.
std::string StoredMessage(const RealServer& server) {
  std::vector<std::filesystem::path> stored;
  // A maildir keeps newly delivered messages in "new", one file each.
  for (const auto& entry : std::filesystem::directory_iterator(server.state() / "maildir/new"))
    stored.push_back(entry.path());
  // A check that does not return, since the function has to give back a string. With no file found
  // the result is "", and the caller's own comparisons fail next.
  EXPECT_EQ(stored.size(), 1u) << server.Log();
  return stored.empty() ? "" : ReadFile(stored[0]);
}

TEST_F(SecureInterop, SubmitsAMailWithAuthOverStartTlsAndOverImplicitTls) {
  const struct {
    SmtpSecurity security;
    Port port;
    const char* mode;
  } forms[] = {{SmtpSecurity::kStartTls, 587, "--starttls"},
               {SmtpSecurity::kImplicitTls, 465, "--implicit-tls"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.mode);
    // A new server for each form starts with its own state, which is why StoredMessage can insist
    // on exactly one message after the second session.
    RealServer aiosmtpd(
        "smtp", host, form.port,
        With({"--port", std::to_string(form.port), form.mode, "--auth", "ann:s3cret"},
             certificates.ServerOptions()));
    // Without AUTH the server takes no mail; with a wrong password it refuses the AUTH.
    ASSERT_GT(SmtpConnectSecure(host, form.security, tls), 0) << SmtpLastReply() << aiosmtpd.Log();
    // The session goes on after the refused AUTH, so the refusal of MAIL that follows is seen on
    // the same connection. It is then closed without having delivered anything.
    EXPECT_FALSE(SmtpAuthenticate("ann", "wrong"));
    EXPECT_EQ(SmtpLastReply().rfind("535", 0), 0u) << "[" << SmtpLastReply() << "]";
    EXPECT_FALSE(SmtpMailFrom("ann@localhost"));
    SmtpClose();

    // The middle line is a lone dot, which would end the message early if the client did not
    // double it. The last line has no line end, and the 8-bit bytes are not valid UTF-8.
    const std::string body = "line one\r\n.\r\ncaf\xe9 \x80\xff end";
    ASSERT_GT(SmtpConnectSecure(host, form.security, tls), 0) << SmtpLastReply();
    ASSERT_TRUE(SmtpAuthenticate("ann", "s3cret")) << SmtpLastReply();
    ASSERT_TRUE(SmtpMailFrom("Ann <ann@localhost>")) << SmtpLastReply();
    ASSERT_TRUE(SmtpRcptTo("bob@localhost")) << SmtpLastReply();
    ASSERT_TRUE(SmtpSendMessage("Ann <ann@localhost>", "bob@localhost", "secure", body))
        << SmtpLastReply();
    SmtpClose();
    const std::string message = StoredMessage(aiosmtpd);
    EXPECT_NE(message.find("\nSubject: secure\n"), std::string::npos) << message;
    // The stored file has LF line ends. The text is taken from behind the first empty line and
    // still begins with "\n", so a second empty line stands before the body. The dot is single
    // again, and the last line has gained its line end.
    EXPECT_EQ(message.substr(message.find("\n\n") + 2), "\nline one\n.\ncaf\xe9 \x80\xff end\n");
  }
}

TEST_F(SecureInterop, ReadsAMessageOverPop3sAndStls) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  ScratchDirectory messages;
  const std::string stored = "Subject: one\r\n\r\n..dots\r\ncaf\xe9\r\n";
  WriteFile(messages.path() / "1", stored);
  // One dovecot serves both rounds, the implicit one as well as STLS on 110. The second round
  // finds the message still there, so the first did not delete it.
  RealServer dovecot(
      "pop3", host, 110,
      With({"--user", "demo", "--password", "secret", "--messages", messages.path().string()},
           certificates.ServerOptions()));
  for (const PopSecurity security : {PopSecurity::kImplicitTls, PopSecurity::kStls}) {
    SCOPED_TRACE(security == PopSecurity::kStls ? "STLS" : "POP3S");
    ASSERT_GT(PopConnectSecure(host, "demo", "secret", security, tls), 0)
        << PopLastReply() << dovecot.Log();
    EXPECT_EQ(PopMessageCount(), 1);
    EXPECT_EQ(PopRetrieve(1), stored);
    PopQuit();
  }
}

// A login to the FTPS server; every file moved both ways and compared byte for byte.
void MoveFilesBothWays(const std::string& host, const TlsOptions& tls, const std::string& user,
                       const std::string& password, const std::filesystem::path& home,
                       const std::string& uploads) {
  // Nothing at all, 1 MiB and 100 MiB. The empty file checks that a data connection closed without
  // a byte still counts as a complete transfer in both directions.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1} << 20, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = BinaryContent(size);
    // Each size has a login of its own. A failed ASSERT leaves only this helper; the test that
    // called it goes on.
    ASSERT_GT(FtpConnectSecure(host, user, password, tls), 0) << FtpLastReply();
    const SocketHandle store = FtpStartStore(uploads + "up.bin");
    ASSERT_GT(store, 0) << FtpLastReply();
    // The control connection being secure does not make the data connection so, hence the check on
    // the data socket itself.
    EXPECT_TRUE(IsSecure(store));
    SendAll(store, bytes);
    // The stored file is read only after this call has confirmed the transfer. Before that the
    // server might still be writing.
    EXPECT_TRUE(FtpFinishTransfer(store)) << FtpLastReply();
    // With an empty uploads the path is simply home / "up.bin". The comparison goes into a bool so
    // that a failure does not print up to 100 MiB.
    const bool stored = ReadFile(home / uploads / "up.bin") == bytes;
    EXPECT_TRUE(stored) << "stored bytes differ";

    // Put straight into the server's directory, so the download is tested without relying on the
    // upload.
    WriteFile(home / "down.bin", bytes);
    const SocketHandle retrieve = FtpStartRetrieve("down.bin");
    ASSERT_GT(retrieve, 0) << FtpLastReply();
    const bool retrieved = ReceiveAll(retrieve) == bytes;
    EXPECT_TRUE(retrieved) << "retrieved bytes differ";
    EXPECT_TRUE(FtpFinishTransfer(retrieve)) << FtpLastReply();
    FtpQuit();
  }
}

TEST_F(SecureInterop, MovesFilesOverExplicitFtps) {
  ScratchDirectory home;
  RealServer pyftpdlib("ftp", host, 21,
                       With({"--home", home.path().string(), "--user", "telwire", "--password",
                             "secret", "--tls-required"},
                            certificates.ServerOptions()));
  MoveFilesBothWays(host, tls, "telwire", "secret", home.path(), "");
  // The server takes no login in the clear.
  EXPECT_EQ(FtpConnect(host, "telwire", "secret"), -3);
}

TEST_F(SecureInterop, MovesFilesOverFtpsToAServerThatInsistsOnSessionReuse) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "vsftpd needs real root";
  RealServer vsftpd("vsftpd", host, 21, certificates.ServerOptions());
  // Session reuse means that a data connection resumes the TLS session of the control connection;
  // where a server demands it, a full new handshake there fails the transfer. Uploads go into a
  // subdirectory here, while downloads come from the root.
  MoveFilesBothWays(host, tls, "anonymous", "guest", vsftpd.state() / "root", "upload/");
}

// A scripted server, in the clear on its port or behind a TLS front there (implicit TLS).
class MaybeBehindTls {
 public:
  MaybeBehindTls(bool secure, const std::string& host, Port port,
                 const TestCertificates& certificates)
      : peer(host, secure ? 0 : port) {
    // Behind TLS the front needs the well-known port, so the scripted peer asks for port 0, lets
    // the system pick a free one, and the front is told which through peer.port(). In the clear
    // the peer holds the port itself and front_ stays null.
    if (secure)
      front_ = std::make_unique<RealServer>(
          "tlsproxy", host, port,
          With({"--port", std::to_string(port), "--upstream", std::to_string(peer.port())},
               certificates.ServerOptions()));
  }
  // Declared before front_, so it exists when the constructor asks for its port, and it is
  // destroyed after the front that forwards to it.
  ScriptedPeer peer;

 private:
  std::unique_ptr<RealServer> front_;
};

// 0x1A is a byte like any other in replies and messages: no end of input, in the clear or
// over TLS, and the dialogue stays in step after it.
TEST_F(SecureInterop, TakesCtrlZAsDataInPlainAndSecureDialoguesAlike) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "over TLS" : "in the clear");
    {
      MaybeBehindTls server(secure, host, secure ? 995 : 110, certificates);
      // The answers are scripted in the order of the client's lines: USER, PASS, RETR, STAT, QUIT.
      // If the reader stopped at an 0x1A, the rest of that line would be taken as the reply to the
      // next command and the count below would be wrong.
      server.peer.Send("+OK hi \x1A there\r\n").ExpectLine().Send("+OK\r\n");
      server.peer.ExpectLine().Send("+OK in\r\n").ExpectLine();
      server.peer.Send("+OK\r\nSubject: x\r\n\r\n\x1Azap\r\n\x1A\r\n.\r\n");
      server.peer.ExpectLine().Send("+OK 1 30\r\n").ExpectLine().Send("+OK bye\r\n");
      server.peer.Start();
      const SocketHandle socket =
          secure ? PopConnectSecure(host, "u", "p", PopSecurity::kImplicitTls, tls)
                 : PopConnect(host, "u", "p");
      ASSERT_GT(socket, 0) << PopLastReply();
      EXPECT_EQ(PopRetrieve(1), "Subject: x\r\n\r\n\x1Azap\r\n\x1A\r\n") << PopLastReply();
      EXPECT_EQ(PopMessageCount(), 1) << PopLastReply();
      PopQuit();
      server.peer.Received();
    }
    {
      MaybeBehindTls server(secure, host, secure ? 465 : 25, certificates);
      // The byte stands in a last line and inside a continuation line, in both the greeting and
      // the EHLO reply. MAIL FROM then succeeds only if both replies were read to their end.
      server.peer.Send("220-hi\r\n220 \x1A ready\r\n").ExpectLine();
      server.peer.Send("250-x\x1Ay\r\n250 \x1A ok\r\n").ExpectLine().Send("250 sender\r\n");
      server.peer.ExpectLine();
      server.peer.Start();
      const SocketHandle socket =
          secure ? SmtpConnectSecure(host, SmtpSecurity::kImplicitTls, tls) : SmtpConnect(host);
      ASSERT_GT(socket, 0) << SmtpLastReply();
      // After a reply of several lines, the last reply is its final line.
      EXPECT_EQ(SmtpLastReply(), "250 \x1A ok");
      EXPECT_TRUE(SmtpMailFrom("a@b")) << SmtpLastReply();
      SmtpClose();
      server.peer.Received();
    }
    {
      // The byte comes in the server's reply to the login. If part of that reply were left unread,
      // QUIT would not be seen to answer 221 below.
      std::vector<std::string> options = {"--login-message", "in \x1A as ever"};
      if (secure) options = With(options, certificates.ServerOptions());
      RealServer pyftpdlib("ftp", host, 21, options);
      const SocketHandle socket = secure ? FtpConnectSecure(host, "telwire", "secret", tls)
                                         : FtpConnect(host, "telwire", "secret");
      ASSERT_GT(socket, 0) << FtpLastReply() << pyftpdlib.Log();
      FtpQuit();
      EXPECT_EQ(FtpLastReply().rfind("221", 0), 0u) << FtpLastReply();
    }
  }
}

// --- hostile servers ---------------------------------------------------------------------------

// The page fetch against a TLS server presenting the certificate file, in the mode given.
std::string FetchFromTlsPeer(const std::string& host, const TestCertificates& certificates,
                             const std::string& certificate, const std::string& mode) {
  // The client trusts ca.pem in all cases; only the certificate and the mode vary. The server is
  // gone when this returns, so it does not disturb the descriptor count taken by the caller.
  RealServer peer("tlspeer", host, 443,
                  With({"--port", "443", "--mode", mode}, certificates.ServerOptions(certificate)));
  std::string header, body;
  const TlsOptions tls{certificates.File("ca.pem")};
  EXPECT_FALSE(FetchSecurePage(host, "/", header, body, tls)) << body;
  return HttpLastFailure();
}

// A client run against a scripted server: its failure reason. What the client sent must be
// exactly the expected lines, so no credential went out.
std::string AgainstScript(ScriptedPeer& peer, const std::function<SocketHandle()>& connect,
                          const std::function<std::string()>& lastReply,
                          const std::string& expectedSent) {
  // The script has to be complete by now. Comparing all that was received, and not just searching
  // it for a password, also catches a client that sends one command too many before it gives up.
  peer.Start();
  EXPECT_EQ(connect(), kTlsRefused);
  EXPECT_EQ(peer.Received(), expectedSent);
  return lastReply();
}

struct HostileCase {
  const char* what;
  // Sets up its own server, runs one client against it and returns that client's failure text.
  // Checks that belong to one case alone are made inside.
  std::function<std::string(const std::string& host, const TestCertificates&)> run;
  const char* reason;  // what the failure says
};

// The reasons are compared as prefixes. "The TLS handshake failed: " is followed by detail that
// the table does not pin down.
const HostileCase kHostileCases[] = {
    {"a CA nobody trusts",
     [](const std::string& host, const TestCertificates& c) {
       // The chain presented brings its own root along, so the refusal speaks of a self-signed
       // certificate in the chain. In the next row the server's certificate is itself the
       // self-signed one, and the wording is shorter.
       return FetchFromTlsPeer(host, c, "other-ca-chain.pem", "page");
     },
     "The server's certificate was refused: self-signed certificate in certificate chain"},
    {"a self-signed certificate",
     [](const std::string& host, const TestCertificates& c) {
       return FetchFromTlsPeer(host, c, "self-signed.pem", "page");
     },
     "The server's certificate was refused: self-signed certificate"},
    {"a certificate for another host",
     [](const std::string& host, const TestCertificates& c) {
       // The host is given as an address, so the mismatch reported is one of IP address and not of
       // host name.
       return FetchFromTlsPeer(host, c, "wrong-host.pem", "page");
     },
     "The server's certificate was refused: IP address mismatch"},
    {"an expired certificate after STARTTLS",
     [](const std::string& host, const TestCertificates& c) {
       // Shows that a connection upgraded in mid-dialogue gets the same certificate check as one
       // that starts with TLS. Trust in the CA does not excuse the date.
       RealServer aiosmtpd("smtp", host, 587,
                           With({"--port", "587", "--starttls", "--auth", "ann:s3cret"},
                                c.ServerOptions("expired.pem")));
       EXPECT_EQ(SmtpConnectSecure(host, SmtpSecurity::kStartTls, {c.File("ca.pem")}), kTlsRefused);
       return SmtpLastReply();
     },
     "The server's certificate was refused: certificate has expired"},
    {"a server offering TLS 1.0 only",
     [](const std::string& host, const TestCertificates& c) {
       return FetchFromTlsPeer(host, c, "chain.pem", "tls1.0");
     },
     "The TLS handshake failed: "},
    {"STARTTLS missing from EHLO",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 587);
       // The server does offer AUTH, which must not tempt the client to log in unencrypted: EHLO
       // is the only line it may send.
       peer.Send("220 hi\r\n").ExpectLine().Send("250-hi\r\n250 AUTH PLAIN LOGIN\r\n").Close();
       return AgainstScript(
           peer,
           [&] { return SmtpConnectSecure(host, SmtpSecurity::kStartTls, {c.File("ca.pem")}); },
           SmtpLastReply, "EHLO localhost\r\n");
     },
     "The server does not offer STARTTLS"},
    {"bytes injected after the STARTTLS go-ahead",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 587);
       peer.Send("220 hi\r\n").ExpectLine().Send("250-hi\r\n250 STARTTLS\r\n").ExpectLine();
       // The extra lines go out in one Send with the go-ahead, so they can sit in the client's
       // buffer before the handshake. If they were kept, they would pass for the encrypted reply
       // to the next EHLO although they came in the clear.
       peer.Send("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n").Close();
       return AgainstScript(
           peer,
           [&] { return SmtpConnectSecure(host, SmtpSecurity::kStartTls, {c.File("ca.pem")}); },
           SmtpLastReply, "EHLO localhost\r\nSTARTTLS\r\n");
     },
     "The server sent data before the TLS handshake"},
    {"bytes injected after the STLS go-ahead",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 110);
       // STLS is sent before USER, so at this point no name or password has left the client.
       peer.Send("+OK hi\r\n").ExpectLine().Send("+OK begin\r\n+OK injected\r\n").Close();
       return AgainstScript(
           peer,
           [&] {
             return PopConnectSecure(host, "ann", "s3cret", PopSecurity::kStls, {c.File("ca.pem")});
           },
           PopLastReply, "STLS\r\n");
     },
     "The server sent data before the TLS handshake"},
    {"bytes injected after the AUTH TLS go-ahead",
     [](const std::string& host, const TestCertificates& c) {
       // The reply literal below is split after \x1A because a hex escape takes in all the hex
       // digits that follow, and the "3" of 331 would become part of it.
       ScriptedPeer peer(host, 21);
       // An injection may begin with 0x1A, which a reader might take for the end of the input.
       peer.Send("220 hi\r\n")
           .ExpectLine()
           .Send(
               "234 go\r\n\x1A"
               "331 injected\r\n")
           .Close();
       return AgainstScript(
           peer, [&] { return FtpConnectSecure(host, "ann", "s3cret", {c.File("ca.pem")}); },
           FtpLastReply, "AUTH TLS\r\n");
     },
     "The server sent data before the TLS handshake"},
    {"garbage instead of a handshake",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 995);
       // With implicit TLS the client begins the handshake without reading a greeting, so this
       // text arrives where a TLS record is expected.
       peer.Send("+OK plain text where TLS should be\r\n").Close();
       peer.Start();
       EXPECT_EQ(
           PopConnectSecure(host, "ann", "s3cret", PopSecurity::kImplicitTls, {c.File("ca.pem")}),
           kTlsRefused);
       // The peer has received handshake bytes that differ from run to run, so the check is for
       // the absence of USER and not for an exact text.
       EXPECT_EQ(peer.Received().find("USER"), std::string::npos);  // a ClientHello only
       return PopLastReply();
     },
     "The TLS handshake failed: "},
    {"a handshake that stalls",
     [](const std::string& host, const TestCertificates& c) {
       // A short wait limit, and a server silent for well beyond it, however slow the build.
       const TimeLimits limits = SocketTimeLimits();
       // SocketTimeLimits gives a reference to shared settings. One second against a stall of five
       // leaves a wide margin, and the old limits must be put back or the later rows would run
       // with this one.
       SocketTimeLimits().wait = std::chrono::seconds(1);
       ScriptedPeer peer(host, 465);
       peer.Stall(std::chrono::seconds(5)).Close();
       peer.Start();
       EXPECT_EQ(SmtpConnectSecure(host, SmtpSecurity::kImplicitTls, {c.File("ca.pem")}),
                 kTlsRefused);
       SocketTimeLimits() = limits;
       const std::string sent = peer.Received();
       EXPECT_EQ(sent.find("EHLO"), std::string::npos);
       return SmtpLastReply();
     },
     "The TLS handshake timed out"},
    {"a cut without close_notify before the announced length",
     [](const std::string& host, const TestCertificates& c) {
       // The peer breaks off before the length it announced, so the client could tell from the
       // count alone that something is missing. The reason must still name the missing
       // close_notify.
       return FetchFromTlsPeer(host, c, "chain.pem", "cut");
     },
     "The TLS connection was cut: it ended without close_notify"},
    {"a cut without close_notify where the page ends at the close",
     [](const std::string& host, const TestCertificates& c) {
       // Here the end of the connection is the only mark of the end of the page. A cut then looks
       // like a complete page unless the client insists on close_notify.
       return FetchFromTlsPeer(host, c, "chain.pem", "cut-open");
     },
     "The TLS connection was cut: it ended without close_notify"},
    {"a message cut without close_notify before its final dot",
     [](const std::string& host, const TestCertificates& c) {
       RealServer peer("tlspeer", host, 995,
                       With({"--port", "995", "--mode", "pop3-cut"}, c.ServerOptions()));
       EXPECT_GT(
           PopConnectSecure(host, "ann", "s3cret", PopSecurity::kImplicitTls, {c.File("ca.pem")}),
           0)
           << PopLastReply();
       // The login itself succeeds, so the cut hits the retrieval. Over TLS the outcome expected
       // is an empty text and a stated reason.
       EXPECT_EQ(PopRetrieve(1), "");
       // Copied before PopQuit, which can replace the last reply with one of its own.
       const std::string reason = PopLastReply();
       PopQuit();
       return reason;
     },
     "The TLS connection was cut: it ended without close_notify"},
};

TEST(HostileSecureServer, EachEndsWithAClearReasonAndLeavesNoDescriptor) {
  int index = 0;
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.what);
    // Rows share ports such as 443 and 587, so each gets an address of its own and does not meet
    // the remains of the row before.
    const std::string host = TestAddress(index++);
    const TestCertificates certificates({host});
    // Counted after the certificates are made and again when run has returned and its servers are
    // gone, so a difference is something the client left open.
    const int before = test::OpenDescriptorCount();
    const std::string reason = c.run(host, certificates);
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    // The reason has to be fit for showing as a single line, also where it carries detail from the
    // TLS library.
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(test::OpenDescriptorCount(), before);
  }
}

// --- what failed in TLS, told apart through the clients of the face ------------------------------

// The face's page transfer from a TLS server presenting the certificate file, in the mode given.
Outcome TransferFromTlsPeer(const std::string& host, const TestCertificates& certificates,
                            const std::string& certificate, const std::string& mode) {
  // The same server as in FetchFromTlsPeer, but reached through TransferPage, whose Outcome
  // carries a kind besides the message.
  RealServer peer("tlspeer", host, 443,
                  With({"--port", "443", "--mode", mode}, certificates.ServerOptions(certificate)));
  HttpRequest request;
  request.url = "https://" + host + "/";
  request.tls = {certificates.File("ca.pem")};
  HttpResponse response;
  return TransferPage(request, response, {});
}

Outcome SubmitTo(ScriptedPeer& peer, const ServerAddress& address, const TestCertificates& c) {
  // Starts the peer itself, so the caller hands over a finished script that has not been started.
  peer.Start();
  SubmissionSettings settings;
  settings.tls = {c.File("ca.pem")};
  return SubmitMail(address, {"a@b", {"c@d"}}, "x\r\n", settings).outcome;
}

// An SMTP server offering STARTTLS that answers it as given.
Outcome StartTlsAnswered(const std::string& host, const TestCertificates& c,
                         const std::string& answer) {
  ScriptedPeer peer(host, 25);
  peer.Send("220 hi\r\n").ExpectLine().Send("250-hello\r\n250 STARTTLS\r\n");
  // The script stops after the answer and closes. A 220 therefore leads the client into a
  // handshake that nobody takes up, while a refusal ends the upgrade before any handshake.
  peer.ExpectLine().Send(answer).Close();
  return SubmitTo(peer, {host, 25, Security::Upgrade}, c);
}

struct TlsFailureRow {
  const char* what;
  // The kind is what a program can act on: a certificate refused, a handshake that failed, a
  // handshake that ran out of time, or an upgrade the server would not make.
  OutcomeKind kind;
  const char* message;  // what the outcome's message begins with
  std::function<Outcome(const std::string& host, const TestCertificates&)> run;
};

// The kinds must not depend on the protocol, so the rows spread them over HTTP, POP3, SMTP and
// FTP.
const TlsFailureRow kTlsFailureRows[] = {
    {"a self-signed certificate", OutcomeKind::NoSecureConnection,
     "The server's certificate was refused: self-signed certificate",
     [](const std::string& host, const TestCertificates& c) {
       return TransferFromTlsPeer(host, c, "self-signed.pem", "page");
     }},
    {"a certificate for another address", OutcomeKind::NoSecureConnection,
     "The server's certificate was refused: IP address mismatch",
     [](const std::string& host, const TestCertificates& c) {
       // This certificate has no alternative names. The address it is asked for is therefore not
       // found in it, although its chain is trusted.
       return TransferFromTlsPeer(host, c, "no-san.pem", "page");
     }},
    {"a server of TLS 1.0 alone", OutcomeKind::HandshakeFailed, "The TLS handshake failed: ",
     [](const std::string& host, const TestCertificates& c) {
       return TransferFromTlsPeer(host, c, "chain.pem", "tls1.0");
     }},
    {"plain text where the handshake should be", OutcomeKind::HandshakeFailed,
     "The TLS handshake failed: ",
     [](const std::string& host, const TestCertificates& c) {
       // The same plain text as in the hostile cases, now through OpenMailbox: the failure is one
       // of handshake, not of certificate, since none was ever presented.
       ScriptedPeer peer(host, 995);
       peer.Send("+OK plain text where TLS should be\r\n").Close();
       peer.Start();
       MailboxSession session;
       return OpenMailbox(session, {host, 995, Security::Implicit}, "u", "p", {c.File("ca.pem")});
     }},
    {"a handshake that stalls", OutcomeKind::TimedOut, "The TLS handshake timed out",
     [](const std::string& host, const TestCertificates& c) {
       // A short wait limit, and a server silent for well beyond it, however slow the build.
       const TimeLimits limits = SocketTimeLimits();
       // Silence has to be reported as TimedOut and not as HandshakeFailed. The limits are
       // restored after the client has returned and before the outcome is handed on.
       SocketTimeLimits().wait = std::chrono::seconds(1);
       ScriptedPeer peer(host, 465);
       peer.Stall(std::chrono::seconds(5)).Close();
       const Outcome outcome = SubmitTo(peer, {host, 465, Security::Implicit}, c);
       SocketTimeLimits() = limits;
       return outcome;
     }},
    {"plain text after the STARTTLS go-ahead", OutcomeKind::HandshakeFailed,
     "The TLS handshake failed: ",
     [](const std::string& host, const TestCertificates& c) {
       return StartTlsAnswered(host, c, "220 go ahead\r\n");
     }},
    {"STARTTLS not offered", OutcomeKind::UpgradeRefused, "The server does not offer STARTTLS",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 25);
       // The EHLO succeeds but lists nothing. Security::Upgrade makes TLS a condition, so the
       // client has to stop and must not go on in the clear.
       peer.Send("220 hi\r\n").ExpectLine().Send("250 hello\r\n").Close();
       return SubmitTo(peer, {host, 25, Security::Upgrade}, c);
     }},
    {"STARTTLS answered 454", OutcomeKind::UpgradeRefused, "The server refused STARTTLS",
     [](const std::string& host, const TestCertificates& c) {
       // Here the upgrade is offered and then refused. The kind is the same as when it is not
       // offered, and only the message tells the two apart.
       return StartTlsAnswered(host, c, "454 TLS not available now\r\n");
     }},
    {"STLS answered -ERR", OutcomeKind::UpgradeRefused, "The server refused STLS",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 110);
       peer.Send("+OK hi\r\n").ExpectLine().Send("-ERR not here\r\n").Close();
       peer.Start();
       MailboxSession session;
       return OpenMailbox(session, {host, 110, Security::Upgrade}, "u", "p", {c.File("ca.pem")});
     }},
    {"AUTH TLS answered 534", OutcomeKind::UpgradeRefused, "The server refused AUTH TLS",
     [](const std::string& host, const TestCertificates& c) {
       ScriptedPeer peer(host, 21);
       // AUTH TLS is the first command after the greeting, so the refusal comes before the user
       // name is sent.
       peer.Send("220 hi\r\n").ExpectLine().Send("534 policy denies TLS\r\n").Close();
       peer.Start();
       FileTransferSession session;
       return OpenFileTransfer(session, {host, 21, Security::Upgrade}, "u", "p",
                               {c.File("ca.pem")});
     }},
    {"a data connection's self-signed certificate", OutcomeKind::NoSecureConnection,
     "The server's certificate was refused: self-signed certificate",
     [](const std::string& host, const TestCertificates& c) {
       // The control connection presents a chain that the client trusts and only the data
       // connection presents the self-signed certificate, so the login passes and the refusal has
       // to come from the second check.
       RealServer peer(
           "tlspeer", host, 21,
           With({"--port", "21", "--mode", "ftps", "--data-cert", c.File("self-signed.pem")},
                c.ServerOptions()));
       FileTransferSession session;
       Outcome outcome =
           OpenFileTransfer(session, {host, 21, Security::Upgrade}, "u", "p", {c.File("ca.pem")});
       // The transfer is tried only after a good login. Otherwise the login's own failure is
       // returned and shows up in the comparison of kind and message.
       if (outcome) outcome = RetrieveFile(session, "f", {});
       return outcome;
     }},
};

TEST(TlsFailureKinds, ACertificateAHandshakeAndAnUpgradeFailEachAsItsOwnKind) {
  int index = 0;
  for (const TlsFailureRow& row : kTlsFailureRows) {
    SCOPED_TRACE(row.what);
    const std::string host = TestAddress(index++);
    const TestCertificates certificates({host});
    const int before = test::OpenDescriptorCount();
    const Outcome outcome = row.run(host, certificates);
    EXPECT_EQ(outcome.kind, row.kind) << OutcomeKindName(outcome.kind) << ": " << outcome.message;
    EXPECT_EQ(outcome.message.rfind(row.message, 0), 0u) << outcome.message;
    EXPECT_EQ(test::OpenDescriptorCount(), before);
  }
}

// --- what a certificate must name, and what anchors a chain, through every secure client -------

// The host name the rows ask for; the test's own resolver gives it the test's address.
constexpr const char* kName = "tls.telwire.test";

// One run of a client: the host it is given, what it trusts, and the certificate the server
// presents (a file of TestCertificates). An FTPS data connection's control connection presents
// `control`, which the trust accepts, so that the data connection's own check is the one seen.
struct TrustRun {
  // The name the client is given, which may differ from the address where the server listens. The
  // clients below take that address separately.
  std::string host;
  TlsOptions tls;
  std::string certificate;
  std::string control;
};

struct TrustRow {
  const char* what;
  const char* host;  // "" for none: the empty host connects to this machine
  const char* caFile;
  const char* systemStore;  // SSL_CERT_FILE for the row, a file of the certificates; or null
  const char* certificate;
  const char* control;
  const char* reason;  // what the failure says; "" when the server is accepted
};

// The first three rows are about names: without a host there is nothing to check, and a common
// name does not stand in for an alternative name. The last three are about anchors: an
// intermediate in the caller's own file is enough to anchor a chain, while one from the system
// store may only link the certificate to a root that the caller trusts. Each control certificate
// is picked to satisfy that row's caFile, for example other-ca-chain.pem with other-ca.pem.
const TrustRow kTrustRows[] = {
    {"no host, a trusted certificate for another name", "", "ca.pem", nullptr, "other-example.pem",
     "chain.pem", "No host name to verify the server's certificate against"},
    {"no alternative name, the host as the subject's common name", kName, "ca.pem", nullptr,
     "no-san.pem", "chain.pem", "The server's certificate was refused: hostname mismatch"},
    {"addresses alone as alternative names, the host as the common name", kName, "ca.pem", nullptr,
     "ip-only.pem", "chain.pem", "The server's certificate was refused: hostname mismatch"},
    {"the caller's CA file holds only the intermediate that issued the certificate", kName,
     "intermediate.pem", nullptr, "via-intermediate.pem", "via-intermediate.pem", ""},
    {"an intermediate that only the system store holds anchors nothing", kName, "other-ca.pem",
     "intermediate.pem", "via-intermediate.pem", "other-ca-chain.pem",
     "The server's certificate was refused: unable to get local issuer certificate"},
    {"an intermediate of the system store links the certificate to the caller's root", kName,
     "ca.pem", "intermediate.pem", "via-intermediate.pem", "chain.pem", ""},
};

// The address the empty host stands for while a row runs: this machine's host name, as the
// layer asks the platform for it, is the test's address.
std::string thisMachine;
int TestMachineName(char* name, std::size_t length) {
  // The terminating zero needs room too: a name of 9 characters fits only if length is at least
  // 10. Otherwise it fails with -1, as gethostname does.
  if (thisMachine.size() + 1 > length) return -1;
  std::copy(thisMachine.c_str(), thisMachine.c_str() + thisMachine.size() + 1, name);
  return 0;
}

// A secure client against a real server of its kind presenting the run's certificate: "" when
// the client accepted the server, else its failure.
struct TrustedClient {
  // Becomes part of the test's name, where GoogleTest allows only letters, digits and underscores.
  const char* name;
  bool needsRoot;  // dovecot switches users
  // A plain function pointer, so the lambdas in the table below cannot capture anything and get
  // all they need as arguments.
  std::string (*run)(const std::string& address, const TestCertificates& certificates,
                     const TrustRun& run);
};

std::string HttpsClient(const std::string& address, const TestCertificates& c,
                        const TrustRun& run) {
  // The server listens on address while the client is given run.host, so the client has to get
  // there by resolving the name, or through the machine's own name when the host is empty.
  RealServer peer("tlspeer", address, 443,
                  With({"--port", "443", "--mode", "page"}, c.ServerOptions(run.certificate)));
  std::string header, body;
  return FetchSecurePage(run.host, "/", header, body, run.tls) ? "" : HttpLastFailure();
}

std::string SmtpClient(const std::string& address, const TestCertificates& c, const TrustRun& run,
                       SmtpSecurity security) {
  const bool implicit = security == SmtpSecurity::kImplicitTls;
  const std::string port = implicit ? "465" : "587";
  RealServer aiosmtpd(
      "smtp", address, implicit ? 465 : 587,
      With({"--port", port, implicit ? "--implicit-tls" : "--starttls", "--auth", "ann:s3cret"},
           c.ServerOptions(run.certificate)));
  if (SmtpConnectSecure(run.host, security, run.tls) <= 0) return SmtpLastReply();
  // The login shows that the accepted connection really carries a dialogue. If it fails, the fixed
  // text returned matches no row's reason, so the row fails visibly.
  const bool in = SmtpAuthenticate("ann", "s3cret");
  SmtpClose();
  return in ? "" : "AUTH failed after an accepted handshake";
}

std::string PopClient(const std::string& address, const TestCertificates& c, const TrustRun& run,
                      PopSecurity security) {
  RealServer dovecot(
      "pop3", address, security == PopSecurity::kStls ? 110 : 995,
      With({"--user", "demo", "--password", "secret"}, c.ServerOptions(run.certificate)));
  // A positive result already covers the handshake and the login, so no message is needed in the
  // mailbox.
  if (PopConnectSecure(run.host, "demo", "secret", security, run.tls) <= 0) return PopLastReply();
  PopQuit();
  return "";
}

std::string FtpsControlClient(const std::string& address, const TestCertificates& c,
                              const TrustRun& run) {
  ScratchDirectory home;
  RealServer pyftpdlib(
      "ftp", address, 21,
      With({"--home", home.path().string(), "--tls-required"}, c.ServerOptions(run.certificate)));
  // Only the control connection is tried here. FtpsDataClient has the data connection's check for
  // itself.
  if (FtpConnectSecure(run.host, "telwire", "secret", run.tls) <= 0) return FtpLastReply();
  FtpQuit();
  return "";
}

std::string FtpsDataClient(const std::string& address, const TestCertificates& c,
                           const TrustRun& run) {
  // The run's certificate goes to the data connection and run.control to the control connection.
  // With an empty host the control connection is refused already, and its reason is returned.
  RealServer peer("tlspeer", address, 21,
                  With({"--port", "21", "--mode", "ftps", "--data-cert", c.File(run.certificate)},
                       c.ServerOptions(run.control)));
  if (FtpConnectSecure(run.host, "u", "p", run.tls) <= 0) return FtpLastReply();
  const SocketHandle data = FtpStartRetrieve("f");
  // Read before FtpQuit, which can change the last reply. It stands as the reason if no data
  // connection came about.
  std::string reason = FtpLastReply();
  if (data > 0) {
    // FtpFinishTransfer is called only when the bytes were right. The reason is cleared only if
    // both succeed, so an accepted certificate with a broken transfer still counts as a failure.
    reason = ReceiveAll(data) == "data" && FtpFinishTransfer(data) ? "" : FtpLastReply();
  }
  FtpQuit();
  return reason;
}

const TrustedClient kTrustedClients[] = {
    {"https", false, HttpsClient},
    {"smtp_starttls", false,
     [](const std::string& a, const TestCertificates& c, const TrustRun& r) {
       return SmtpClient(a, c, r, SmtpSecurity::kStartTls);
     }},
    {"smtp_implicit_tls", false,
     [](const std::string& a, const TestCertificates& c, const TrustRun& r) {
       return SmtpClient(a, c, r, SmtpSecurity::kImplicitTls);
     }},
    {"pop3s", true,
     [](const std::string& a, const TestCertificates& c, const TrustRun& r) {
       return PopClient(a, c, r, PopSecurity::kImplicitTls);
     }},
    {"pop3_stls", true,
     [](const std::string& a, const TestCertificates& c, const TrustRun& r) {
       return PopClient(a, c, r, PopSecurity::kStls);
     }},
    {"ftps_control", false, FtpsControlClient},
    {"ftps_data", false, FtpsDataClient},
};

class TrustThroughEveryClient : public ::testing::TestWithParam<TrustedClient> {
 protected:
  // Runs after a skipped or failed test as well, so neither the replaced host name function nor
  // the variable leaks into the tests that follow.
  void TearDown() override {
    Platform().gethostname = RealPlatform().gethostname;
    ::unsetenv("SSL_CERT_FILE");
  }
};

TEST_P(TrustThroughEveryClient, AcceptsOnlyACertificateNamingTheHostAndAnchoredWhereTrusted) {
  const TrustedClient& client = GetParam();
  if (client.needsRoot && !test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  // The reason for the skip is the resolver's own explanation; an empty string means that it can
  // be used.
  const std::string why = test::PrivateResolver::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string address = TestAddress();
  // Maps kName to the test's address for as long as this object lives, so it has to outlast the
  // loop. The .test domain is reserved, so no public name can be meant by it.
  const test::PrivateResolver resolver({address + " " + kName}, test::FirstFamily::IPv4);
  // The certificates are made once for both the name and the address, and all rows pick their
  // files from this set.
  const TestCertificates certificates({kName, address});
  // Set before the function that reads it is put in place. TestMachineName is a plain function and
  // can reach the address only through this variable.
  thisMachine = address;
  Platform().gethostname = TestMachineName;
  for (const TrustRow& row : kTrustRows) {
    SCOPED_TRACE(row.what);
    // OpenSSL takes the location of its default CA file from SSL_CERT_FILE. It is set before the
    // client runs and removed after the row, so a row without a system store does not inherit the
    // one before.
    if (row.systemStore != nullptr) {
      ::setenv("SSL_CERT_FILE", certificates.File(row.systemStore).c_str(), 1);
    }
    const TrustRun run{row.host, {certificates.File(row.caFile)}, row.certificate, row.control};
    const int before = test::OpenDescriptorCount();
    // Compared whole and not as a prefix, because "" stands for acceptance and would be a prefix
    // of any failure.
    EXPECT_EQ(client.run(address, certificates, run), row.reason);
    EXPECT_EQ(test::OpenDescriptorCount(), before);
    ::unsetenv("SSL_CERT_FILE");
  }
}

// Makes one test for each client, named after its entry in the table, so a failure or a skip names
// the protocol at once.
INSTANTIATE_TEST_SUITE_P(Clients, TrustThroughEveryClient, ::testing::ValuesIn(kTrustedClients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telwire
