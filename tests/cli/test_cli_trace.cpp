// --trace of the telwire program: every line of one dialogue of each protocol, with its
// explanation, against the real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Cli.h"
#include "RealServer.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

// --trace: every line of one dialogue of each protocol, with its explanation. A wire text
// ending in "*" matches every line it begins (dates, versions, host names).
struct TranscriptRow {
  std::string wire;
  // Compared whole, even where the wire text is a prefix; empty for lines that carry no "  # ".
  std::string why;
};

// A line counts only once its '\n' is found, so text after the last one is not returned and an
// empty text gives no lines. A '\r' stays in its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The condition both finds the next newline and stores it in end. "a\n\nb\n" gives "a" (0 to 1),
  // "" (2 to 2) and "b" (3 to 4).
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A line of the transcript cut into what crossed (its blanks at the end dropped) and the
// explanation after "  # ".
TranscriptRow Cut(const std::string& line) {
  const std::size_t mark = line.find("  # ");
  std::string wire = line.substr(0, mark);
  wire.erase(wire.find_last_not_of(' ') + 1);
  return {wire, mark == std::string::npos ? "" : line.substr(mark + 4)};
}

bool WireMatches(const TranscriptRow& row, const std::string& wire) {
  if (row.wire.ends_with("*")) return wire.rfind(row.wire.substr(0, row.wire.size() - 1), 0) == 0;
  return wire == row.wire;
}

void ExpectTranscript(const std::string& trace, const std::vector<TranscriptRow>& rows) {
  const std::vector<std::string> lines = SplitLines(trace);
  for (std::size_t i = 0; i < std::max(lines.size(), rows.size()); ++i) {
    const std::string line = i < lines.size() ? lines[i] : "(none)";
    if (i >= rows.size()) {
      ADD_FAILURE() << "line " << i << " more than expected: " << line;
      continue;
    }
    const TranscriptRow shown = Cut(line);
    const TranscriptRow& row = rows[i];
    if (row.wire.ends_with("*"))
      EXPECT_TRUE(WireMatches(row, shown.wire)) << "line " << i << ": " << line;
    else
      EXPECT_EQ(shown.wire, row.wire) << "line " << i;
    EXPECT_EQ(shown.why, row.why) << "line " << i << ": " << line;
  }
}

// The rows in order, with other lines allowed between them: for the dialogues whose data (a
// response, a mail's lines, a message) the library's face does not tell the trace line by line.
void ExpectTranscriptHolds(const std::string& trace, const std::vector<TranscriptRow>& rows) {
  const std::vector<std::string> lines = SplitLines(trace);
  std::size_t next = 0;
  for (const TranscriptRow& row : rows) {
    bool found = false;
    for (; next < lines.size() && !found; ++next) {
      const TranscriptRow shown = Cut(lines[next]);
      found = WireMatches(row, shown.wire) && shown.why == row.why;
    }
    EXPECT_TRUE(found) << "no line \"" << row.wire << "  # " << row.why << "\" in order in\n"
                       << trace;
  }
}

TEST(CliTrace, HttpPage) {
  const std::string host = TestAddress();
  ScratchDirectory site;
  WriteFile(site.path() / "t.html", "<p>one</p>\r\n<p>two</p>\n");
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  const ProgramResult r = Telwire({"get", "--trace", "http://" + host + "/t.html"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  const std::string aHeader = "a header field (RFC 9110 5)";
  ExpectTranscript(
      r.err,
      {{"* connected to " + host + ":80", ""},
       {"C: GET /t.html HTTP/1.1", "request line: method, target, version (RFC 9112 3)"},
       {"C: Host: " + host, "the server's name, for servers that host several (RFC 9112 3.2)"},
       {"C: User-Agent: telwire/*", "the client's name"},
       {"C: Accept: */*", "any media type will do"},
       {"C: Connection: close",
        "asks the server to close the connection after its answer (RFC 9112 9.6)"},
       {"C:", "an empty line ends the request's header (RFC 9112 2.1); the answer follows"},
       {"S: HTTP/1.1 200 OK", "status line: version, code, reason (RFC 9112 4)"},
       {"S: Server: nginx*", aHeader},
       {"S: Date: *", aHeader},
       {"S: Content-Type: text/html", aHeader},
       {"S: Content-Length: 23", "the body's size in bytes (RFC 9110 8.6)"},
       {"S: Last-Modified: *", aHeader},
       {"S: Connection: close", "whether the server keeps the connection open"},
       {"S: ETag: *", aHeader},
       {"S: Accept-Ranges: bytes", aHeader},
       {"S:", "an empty line ends the header (RFC 9112 2.1)"},
       {"* the body ends after 23 bytes, its Content-Length (RFC 9112 6.3)", ""},
       {"* connection closed", ""}});
  EXPECT_EQ(r.err.find("Accept-Language"), std::string::npos) << r.err;
}

// The user's credentials and cookies, sent and set, show masked: never their values.
TEST(CliTrace, HttpSecretsAreMasked) {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 80);
  server.ExpectLinesUntil("").Send(
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=setsecret; Path=/; HttpOnly\r\nContent-Length: "
      "0\r\n\r\n");
  server.Start();
  const ProgramResult r = Telwire(
      {"get", "--trace", "http://" + host + "/", "-H", "Authorization: Basic dXNlcjpwYXNz", "-H",
       "Proxy-Authorization: Bearer proxysecret", "-H", "Cookie: sid=cookiesecret; lang=en"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  ExpectTranscriptHolds(
      r.err,
      {{"C: Authorization: Basic ****", "credentials, masked here (RFC 9110 11.6.2)"},
       {"C: Proxy-Authorization: Bearer ****",
        "credentials for the proxy, masked here (RFC 9110 11.7.2)"},
       {"C: Cookie: sid=****; lang=****", "the cookies, their values masked here (RFC 6265 5.4)"},
       {"S: Set-Cookie: sid=****; Path=/; HttpOnly",
        "a cookie the server sets, its value masked here (RFC 6265 4.1)"}});
  for (const char* secret : {"dXNlcjpwYXNz", "proxysecret", "cookiesecret", "setsecret"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " shows in\n" << r.err;
  server.Received();
}

TEST(CliTrace, SmtpMailWithADottedLine) {
  const std::string host = TestAddress();
  RealServer smtp("smtp", host, 25);
  // The second body line begins with a dot but is not a lone dot, so it must not end the mail.
  const ProgramResult r = Telwire({"mail", "--trace", "smtp://" + host, "--from",
                                   "Me <me@localhost>", "--to", "you@localhost", "--subject", "Hi"},
                                  "one\r\n.two\n");
  ASSERT_EQ(r.status, 0) << Explained(r);
  // The reply to EHLO and the mail's own lines have no rows, so they may appear or not. "S: 250
  // OK" comes three times, each with its own explanation, and the order ties each to its command.
  ExpectTranscriptHolds(
      r.err, {{"* connected to " + host + ":25", ""},
              {"S: 220 *", "the greeting: the server is ready (RFC 5321 4.2)"},
              {"C: EHLO localhost",
               "the client names itself and asks for the extensions (RFC 5321 4.1.1.1)"},
              {"C: MAIL FROM:<me@localhost>", "the sender, the reverse-path (RFC 5321 4.1.1.2)"},
              {"S: 250 OK", "the sender is accepted; next the recipient"},
              {"C: RCPT TO:<you@localhost>", "the recipient, the forward-path (RFC 5321 4.1.1.3)"},
              {"S: 250 OK", "the recipient is accepted; next DATA"},
              {"C: DATA", "the mail comes next (RFC 5321 4.1.1.4)"},
              {"S: 354 End data with <CR><LF>.<CR><LF>",
               "go ahead: the header and body follow, a lone \".\" ends them (RFC 5321 4.1.1.4)"},
              {"S: 250 OK", "done (RFC 5321 4.2.1)"},
              {"C: QUIT", "ends the session (RFC 5321 4.1.1.10)"},
              {"S: 221 Bye", "done (RFC 5321 4.2.1)"},
              {"* connection closed", ""}});
}

TEST_F(CliFtp, TraceOfAFetch) {
  WriteFile(home.path() / "f.bin", "bytes");
  const ProgramResult r = Telwire({"fetch", "--trace", Url("f.bin")});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "bytes");
  std::string numbers = host;
  std::replace(numbers.begin(), numbers.end(), '.', ',');
  ExpectTranscript(
      r.err, {{"* connected to " + host + ":21", ""},
              {"S: 220 pyftpdlib *", "the greeting: the server is ready; next USER"},
              {"C: USER telwire", "the user name (RFC 959 4.1.1)"},
              {"S: 331 Username ok, send password.", "the user is known; next the password"},
              {"C: PASS ****", "the password, masked here (RFC 959 4.1.1)"},
              {"S: 230 Login successful.", "logged in"},
              {"C: TYPE I", "binary: the file crosses byte for byte (RFC 959 3.1.1.3)"},
              {"S: 200 Type set to: Binary.", "binary from now on"},
              {"C: SIZE f.bin",
               "the file's size, against which the bytes that arrive are counted (RFC 3659 4)"},
              {"S: 213 5", "the size: fewer bytes are a transfer cut short"},
              {"C: PASV", "the server is to listen for the data connection (RFC 959 4.1.2)"},
              {"S: 227 Entering passive mode (" + numbers + ",117,48).",
               "the data port is p1 * 256 + p2 = 30000; the client connects to " + host +
                   ":30000, the control connection's server: the host in the reply is ignored (RFC "
                   "2577 3)"},
              {"C: RETR f.bin",
               "retrieves the file named (RFC 959 4.1.3); its bytes cross the data connection"},
              {"* data connection to " + host + ":30000, the control connection's server", ""},
              {"S: 150 File status okay. About to open data connection.",
               "the server sends the file over the data connection"},
              {"* data connection closed; the completion reply comes next", ""},
              {"S: 226 Transfer complete.", "the transfer is complete (RFC 959 4.2)"},
              {"C: QUIT", "logs out (RFC 959 4.1.1); its reply is not judged"},
              {"S: 221 Goodbye.", "goodbye; the client closes"},
              {"* connection closed", ""}});
}

TEST(CliTrace, Pop3RetrieveUnstuffed) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: s\r\n\r\n.dot\r\n");
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const ProgramResult r = Telwire({"mailbox", "--trace", "pop3://" + kUser + "@" + host + "/1"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "Subject: s\r\n\r\n.dot\r\n");
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "the password never shows";
  EXPECT_EQ(r.err.find("AHRlbHdpcmUAc2VjcmV0"), std::string::npos) << "nor its encoding";
  // The message's lines go to the output, not the transcript; the lone "." that ends it is told.
  ExpectTranscript(
      r.err,
      {{"* connected to " + host + ":110", ""},
       {"S: +OK Dovecot (Debian) ready.",
        "the greeting: the server is ready (RFC 1939 4); next USER"},
       {"C: CAPA", "asks what the server can do (RFC 2449 5)"},
       {"S: +OK", "the capabilities follow, up to a lone \".\" (RFC 2449 5)"},
       {"S: CAPA", "a capability (RFC 2449 6)"},
       {"S: TOP", "a capability (RFC 2449 6)"},
       {"S: UIDL", "a capability (RFC 2449 6)"},
       {"S: RESP-CODES", "a capability (RFC 2449 6)"},
       {"S: PIPELINING", "a capability (RFC 2449 6)"},
       {"S: AUTH-RESP-CODE", "a capability (RFC 2449 6)"},
       {"S: USER", "a capability (RFC 2449 6)"},
       {"S: SASL PLAIN", "the SASL mechanisms AUTH takes (RFC 5034 6)"},
       {"S: .", "the end of the capabilities (RFC 2449 5)"},
       // The server offers SASL PLAIN: the credentials go in AUTH's initial response.
       {"C: AUTH PLAIN ****", "logs in by SASL (RFC 5034 4); the credentials are masked here"},
       {"S: +OK Logged in.", "logged in: the mailbox is this session's (RFC 5034 4)"},
       {"C: RETR 1", "asks for the message whole (RFC 1939 5)"},
       {"S: +OK 20 octets",
        "the message follows, up to a line holding a lone \".\" (RFC 1939 3); 20 octets announced"},
       {"S: .", "a lone \".\" ends the message (RFC 1939 3)"},
       {"C: QUIT", "logs out; nothing was marked deleted (RFC 1939 6)"},
       {"S: +OK Logging out.", "goodbye; the client closes"},
       {"* connection closed", ""}});
}

// The upgrade of a mail to TLS: the handshake's certificate and verification, the EHLO again,
// AUTH masked.
TEST(CliTrace, SmtpStartTlsWithAuth) {
  const std::string host = TestAddress();
  const TestCertificates certificates({host});
  const std::vector<std::string> options = With(
      {"--port", "587", "--starttls", "--auth", "ann:" + kPassword}, certificates.ServerOptions());
  RealServer smtp("smtp", host, 587, options);
  const ProgramResult r = Telwire({"mail", "--trace", "smtp://" + host, "--starttls", "--user",
                                   "ann", "--cacert", certificates.File("ca.pem"), "--from",
                                   "a@localhost", "--to", "b@localhost", "--subject", "s"},
                                  "hi\n");
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "the password never shows";
  const std::string names =
      "the server names itself; the extensions it offers follow (RFC 5321 4.1.1.1)";
  const std::string greets = "the server greets back, its extensions above (RFC 5321 4.1.1.1)";
  const std::string ehlo = "the client names itself and asks for the extensions (RFC 5321 4.1.1.1)";
  ExpectTranscriptHolds(
      r.err,
      {{"* connected to " + host + ":587", ""},
       {"S: 220 *", "the greeting: the server is ready (RFC 5321 4.2)"},
       {"C: EHLO localhost", ehlo},
       {"S: 250-*", names},
       {"S: 250-8BITMIME", "the server takes 8-bit bodies (RFC 6152)"},
       {"S: 250-STARTTLS", "the server offers TLS (RFC 3207 4)"},
       {"S: 250 HELP", greets},
       {"C: STARTTLS", "asks to go over to TLS (RFC 3207 4)"},
       {"S: 220 Ready to start TLS", "go ahead: TLS starts now (RFC 3207 4)"},
       {"* TLS: TLSv1.3, the certificate of CN=Telwire test server issued by CN=Telwire private "
        "CA: "
        "verified, the chain against the trust store and the name against the certificate (RFC "
        "9525 6.3)",
        ""},
       {"C: EHLO localhost", ehlo},
       {"S: 250-*", names},
       {"S: 250-8BITMIME", "the server takes 8-bit bodies (RFC 6152)"},
       {"S: 250-AUTH LOGIN PLAIN", "the ways of logging in that the server takes (RFC 4954 3)"},
       {"S: 250 HELP", greets},
       {"C: AUTH PLAIN ****", "logs in (RFC 4954 4); the credentials are masked here"},
       {"S: 235 2.7.0 Authentication successful", "logged in (RFC 4954 4)"},
       {"C: MAIL FROM:<a@localhost>", "the sender, the reverse-path (RFC 5321 4.1.1.2)"},
       {"S: 250 OK", "the sender is accepted; next the recipient"},
       {"C: RCPT TO:<b@localhost>", "the recipient, the forward-path (RFC 5321 4.1.1.3)"},
       {"S: 250 OK", "the recipient is accepted; next DATA"},
       {"C: DATA", "the mail comes next (RFC 5321 4.1.1.4)"},
       {"S: 354 End data with <CR><LF>.<CR><LF>",
        "go ahead: the header and body follow, a lone \".\" ends them (RFC 5321 4.1.1.4)"},
       {"S: 250 OK", "done (RFC 5321 4.2.1)"}});
}

}  // namespace
}  // namespace telwire::test
