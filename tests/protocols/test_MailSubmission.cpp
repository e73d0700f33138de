// The mail submission of the face against aiosmtpd, which keeps each mail's data as it took
// it, on its usual port and others, in the clear and over TLS, and against scripted servers
// for the refusals a real one will not make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/MailSubmission.h"

namespace telwire {
namespace {

using test::ReadFile;
using test::RealServer;
using test::ScriptedPeer;
using test::TestAddress;
using test::TestCertificates;

// Text lines of random bytes (NUL, 0x1A and 8-bit bytes among them; no line over 900 bytes,
// which SMTP's line limit allows), ended by CR LF, a lone LF or a lone CR, many beginning
// with ".", the last one without a line end.
std::string RandomLines(std::size_t size, unsigned seed) {
  // The standard fixes what mt19937 gives for a seed, and the plain % is used in place of a
  // distribution, whose results vary between libraries. So one size and seed make the same bytes
  // on every run, and a failure can be repeated.
  std::mt19937 random(seed);
  std::string text;
  // CR LF stands here twice, so half the lines end with it and a quarter each with the lone LF and
  // the lone CR.
  const std::string ends[] = {"\r\n", "\r\n", "\n", "\r"};
  while (text.size() < size) {
    if (random() % 3 == 0) text += random() % 2 ? "." : "..";
    for (std::size_t n = random() % 900; n > 0; --n) {
      char c = static_cast<char>(random() % 256);
      // A drawn CR or LF becomes NUL, so line ends come from the table alone.
      if (c == '\r' || c == '\n') c = '\0';
      text += c;
    }
    // The 0x1A before each line end keeps a lone CR from being followed by an LF at once. Such a
    // pair would read as one CR LF instead of two ends.
    text += "\x1A" + ends[random() % 4];
  }
  // The cut to the exact size can fall right after a line end or inside a CR LF, so a CR or LF
  // left last is overwritten with 'x'. A size of 0 gives an empty text, where back() must not be
  // called.
  text.resize(size);
  if (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.back() = 'x';
  return text;
}

// What the server takes of the message: every line end CR LF, the data ended by one.
std::string AsDataLines(const std::string& message) {
  // This works out the expected bytes apart from the code under test. "a\r\nb\rc\nd" becomes
  // "a\r\nb\r\nc\r\nd\r\n".
  std::string lines;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' || message[i] == '\n') {
      lines += "\r\n";
      // The LF of a CR LF is stepped over here. Without this the pair would count as two line ends
      // and an empty line would appear.
      if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else {
      lines += message[i];
    }
  }
  // An empty message stays empty and gets no line end. The size check comes before compare()
  // because size() - 2 would wrap for a single byte and compare() would throw: "x" has to come out
  // as "x\r\n".
  if (!lines.empty() && (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0))
    lines += "\r\n";
  return lines;
}

// A source giving the message in pieces of 1 to 7 bytes, so that every line end, stuffed dot
// and CR LF falls across the pieces' edges somewhere.
ByteSource InSmallPieces(const std::string& message, std::size_t& at) {
  // The position lives with the caller and is captured by reference, as is the message, so both
  // must outlive the source and the position must be 0 for each new message. Once all is given,
  // the remainder is 0 and so is the returned count, which ends the message.
  return [&message, &at](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    // The length depends on the position alone as long as the buffer is large enough: from 0 the
    // pieces are 1, 2 and 4 bytes long, reaching 1, 3 and 7, and then the pattern starts again.
    const std::size_t n = std::min({capacity, message.size() - at, 1 + at % 7});
    std::copy_n(message.data() + at, n, buffer);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// Names with an address in angle brackets are mixed with bare addresses on purpose: the commands
// on the wire must carry the bare address, while a refusal is reported in the form given here.
const MailEnvelope kEnvelope = {"Ann <ann@localhost>",
                                {"bob@localhost", "Cy <cy@localhost>", "dee@localhost"}};

// The stored data and recipients are compared with what went in, so the stuffing of dots and the
// mending of line ends are checked from end to end by a server that is not ours.
TEST(SubmitMail, DeliversRandomMessagesToEveryRecipientOnAnyPort) {
  for (const Port port : {Port{25}, Port{2525}}) {
    SCOPED_TRACE(port);
    const std::string host = TestAddress(port);
    RealServer aiosmtpd("smtp", host, port, {"--port", std::to_string(port), "--raw"});
    // Only the odd size, 1, goes through the overload taking a string. The even ones, 0 among
    // them, go through the piecewise source, so an empty message is one whose source returns 0 on
    // its first call.
    const std::size_t sizes[] = {0, 1, 4000, 300 * 1024};
    int stored = 0;
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(size);
      // The size serves as the seed too, so the trace of a failure names all that is needed to
      // make its message again.
      const std::string message = RandomLines(size, static_cast<unsigned>(size));
      std::size_t at = 0;
      const Submission sent = size % 2
                                  ? SubmitMail({host, port}, kEnvelope, message)
                                  : SubmitMail({host, port}, kEnvelope, InSmallPieces(message, at));
      ASSERT_TRUE(sent.outcome) << sent.outcome.message << aiosmtpd.Log();
      EXPECT_EQ(sent.outcome.replyCode, 250);
      EXPECT_EQ(sent.accepted, 3u);
      EXPECT_TRUE(sent.refused.empty());
      // The server numbers the stored messages from 1 in the order it took them, so the counter
      // must rise once for each delivery, and it starts anew with each server.
      const std::string raw = (aiosmtpd.state() / "raw" / std::to_string(++stored)).string();
      // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print up to 300 KB of
      // random bytes on a failure.
      EXPECT_TRUE(ReadFile(raw) == AsDataLines(message)) << "the data differs";
      EXPECT_EQ(ReadFile(raw + ".rcpt"), "bob@localhost\ncy@localhost\ndee@localhost\n");
    }
  }
}

// Each form of TLS first meets a wrong password and then the right one, on the same server. The
// second submission is therefore the first mail stored.
TEST(SubmitMail, SubmitsWithAuthOverStartTlsAndImplicitTlsOnAnyPort) {
  const std::string host = TestAddress();
  TestCertificates certificates{{host}};
  const struct {
    Security security;
    Port port;
    const char* mode;
  } forms[] = {{Security::Upgrade, 2587, "--starttls"},
               {Security::Implicit, 2465, "--implicit-tls"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.mode);
    std::vector<std::string> options = {
        "--port", std::to_string(form.port), form.mode, "--auth", "ann:s3cret", "--raw"};
    for (const std::string& option : certificates.ServerOptions()) options.push_back(option);
    RealServer aiosmtpd("smtp", host, form.port, options);
    SubmissionSettings settings;
    // The server's certificate is made for this test, so the client has to be given the authority
    // that signed it or the handshake would fail before AUTH.
    settings.tls.caFile = certificates.File("ca.pem");
    settings.user = "ann";
    settings.password = "wrong";
    const ServerAddress address{host, form.port, form.security};
    // The refusal has to come from the server itself, as its 535 reply to AUTH, and not from the
    // TLS layer.
    const Submission refused = SubmitMail(address, kEnvelope, "x\r\n", settings);
    EXPECT_EQ(refused.outcome.kind, OutcomeKind::RefusedByServer);
    EXPECT_EQ(refused.outcome.replyCode, 535);

    settings.password = "s3cret";
    // The caller is told as soon as AUTH is done with the password, before the mail goes,
    // and may clear it then.
    int told = 0;
    bool storedWhenTold = false;
    // The callback is set only after the wrong attempt, so the count below covers the one good
    // login. It runs while SubmitMail is still at work and overwrites the caller's own settings
    // with as many NULs as the password had characters; the mail must go through all the same.
    settings.credentialsUsed = [&] {
      ++told;
      // Looking for the file at this moment, and not afterwards, is what shows the order: had the
      // mail gone before the callback, the file could already be there.
      storedWhenTold = std::filesystem::exists(aiosmtpd.state() / "raw" / "1");
      settings.password.assign(settings.password.size(), '\0');
    };
    // The lines end in CR LF already, so the stored file must equal the message byte for byte.
    // ".line" would lose its dot at the server if the client did not double it.
    const std::string message = "Subject: secure\r\n\r\n.line\r\ncaf\xc3\xa9\r\n";
    const Submission sent = SubmitMail(address, kEnvelope, message, settings);
    ASSERT_TRUE(sent.outcome) << sent.outcome.message << aiosmtpd.Log();
    EXPECT_TRUE(ReadFile(aiosmtpd.state() / "raw" / "1") == message);
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(storedWhenTold);
  }
}

// Each way of logging in against a scripted server behind TLS: what the client sends, and
// that a way the server does not offer is never tried.
TEST(SubmitMail, LogsInByTheWayNamedOrTheStrongestOffered) {
  const std::string host = TestAddress();
  TestCertificates certificates{{host}};
  const std::string token = "ya29.t0ken";
  // Strongest takes PLAIN before LOGIN, and LOGIN where XOAUTH2 is the other choice, so it stays
  // with the password. XOAUTH2 is used when named. In its refused case the server first answers
  // 334, and the client must send an empty line to be given the 535. The last case names a way
  // that is not offered: it has no steps, as no AUTH may go out, and a reply code of 0, as no
  // reply decided it.
  const struct {
    SmtpLogin login;
    std::string offered;
    std::vector<std::pair<std::string, std::string>> steps;  // line expected, reply
    int replyCode;  // of the outcome; 250 when the mail went
  } cases[] = {
      {SmtpLogin::Strongest, "PLAIN LOGIN", {{"AUTH PLAIN AGFubgBzM2NyZXQ=", "235 in"}}, 250},
      {SmtpLogin::Strongest,
       "LOGIN XOAUTH2",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"YW5u", "334 UGFzc3dvcmQ6"}, {"czNjcmV0", "235 in"}},
       250},
      {SmtpLogin::XOAuth2,
       "PLAIN XOAUTH2",
       {{"AUTH XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgeWEyOS50MGtlbgEB", "235 in"}},
       250},
      {SmtpLogin::XOAuth2,
       "XOAUTH2",
       {{"AUTH XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgeWEyOS50MGtlbgEB",
         "334 eyJzdGF0dXMiOiI0MDEifQ=="},
        {"", "535 5.7.8 token refused"}},
       535},
      {SmtpLogin::Login, "PLAIN", {}, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.offered);
    // The peer speaks plain text on a port of the system's choosing, and the TLS front passes the
    // decrypted lines on to it. It is built first because the front needs its port number.
    ScriptedPeer peer(host, 0);
    RealServer front("tlsproxy", host, 2465,
                     test::With({"--port", "2465", "--upstream", std::to_string(peer.port())},
                                certificates.ServerOptions()));
    peer.Send("220 ready\r\n").ExpectLine().Send("250-hi\r\n250 AUTH " + each.offered + "\r\n");
    // What the client should send is put together alongside the script, so each ExpectLine() below
    // has its line added here.
    std::string expected = "EHLO localhost\r\n";
    for (const auto& [line, reply] : each.steps) {
      peer.ExpectLine().Send(reply + "\r\n");
      expected += line + "\r\n";
    }
    // The script goes on to the envelope and the data only where the login succeeds. Elsewhere the
    // next line from the client must be QUIT.
    if (each.replyCode == 250) {
      peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n");
      peer.ExpectLine().Send("354 go\r\n").ExpectLinesUntil(".").Send("250 taken\r\n");
      expected += "MAIL FROM:<ann@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\nx\r\n.\r\n";
    }
    // QUIT is expected in each case, after a refused login and after one never tried as well.
    peer.ExpectLine().Send("221 bye\r\n").Close();
    expected += "QUIT\r\n";
    // The peer is started only when its whole script has been laid down.
    peer.Start();
    SubmissionSettings settings;
    settings.tls.caFile = certificates.File("ca.pem");
    settings.user = "ann";
    // For XOAUTH2 the access token travels in the password field.
    settings.password = each.login == SmtpLogin::XOAuth2 ? token : "s3cret";
    settings.login = each.login;
    const Submission sent = SubmitMail({host, 2465, Security::Implicit},
                                       {"ann@localhost", {"bob@localhost"}}, "x\r\n", settings);
    EXPECT_EQ(sent.outcome.replyCode, each.replyCode) << sent.outcome.message;
    // Here the client decides from the EHLO reply. The kind is still RefusedByServer, so the
    // message and the code of 0 are what tell this case from a refused password.
    if (each.replyCode == 0) {
      EXPECT_EQ(sent.outcome.kind, OutcomeKind::RefusedByServer);
      EXPECT_EQ(sent.outcome.message, "The server does not offer AUTH LOGIN");
    }
    // The comparison covers the whole session, so an extra attempt by another mechanism would show
    // up too.
    EXPECT_EQ(peer.Received(), expected);
  }
}

// The server runs without TLS options. Two requests that need TLS are made, one for STARTTLS and
// one with a password in the clear, and both must end without a mail being taken.
TEST(SubmitMail, NeverSendsCredentialsOrMailInTheClearWhenAskedForTls) {
  const std::string host = TestAddress();
  RealServer aiosmtpd("smtp", host, 25, {"--raw"});
  // A server that lacks STARTTLS ends the submission. Going on in the clear would undo what the
  // caller asked for.
  const Submission sent = SubmitMail({host, 25, Security::Upgrade}, kEnvelope, "x\r\n");
  EXPECT_EQ(sent.outcome.kind, OutcomeKind::UpgradeRefused);
  EXPECT_EQ(sent.outcome.message, "The server does not offer STARTTLS");
  SubmissionSettings settings;
  settings.user = "ann";
  settings.password = "secret";
  // No security is asked for here, yet a user and password are set, and that alone is enough for
  // the client to stop.
  EXPECT_EQ(SubmitMail({host, 25}, kEnvelope, "x\r\n", settings).outcome.kind,
            OutcomeKind::NoSecureConnection);
  // The first mail stored would be number 1, so this one check covers both attempts.
  EXPECT_FALSE(std::filesystem::exists(aiosmtpd.state() / "raw" / "1"));
}

// A scripted server taking EHLO and the sender, answering each recipient as given.
void ServeEnvelope(ScriptedPeer& peer, const std::vector<std::string>& recipientReplies) {
  // The reply to EHLO offers no AUTH, so this suits submissions without a login. One reply must be
  // given for each recipient of the envelope, in its order, or the script and the client fall out
  // of step. The caller adds what follows, DATA or QUIT, and then starts the peer.
  peer.Send("220 ready\r\n").ExpectLine().Send("250-hello\r\n250 8BITMIME\r\n");
  peer.ExpectLine().Send("250 sender ok\r\n");
  for (const std::string& reply : recipientReplies) peer.ExpectLine().Send(reply + "\r\n");
}

TEST(SubmitMail, ReportsTheRefusedRecipientsByAddressAndSendsToTheOthers) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 2525);
  // The replies match the recipients by position, so the 550 falls on Cy, the second.
  ServeEnvelope(peer, {"250 ok", "550 5.1.1 no such user", "250 ok"});
  peer.ExpectLine().Send("354 go ahead\r\n").ExpectLinesUntil(".").Send("250 queued\r\n");
  peer.ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  const Submission sent = SubmitMail({host, 2525}, kEnvelope, "hi\r\n");
  // A mail that reached only some recipients is not Ok, though it was sent: the outcome carries
  // the refusal, while accepted says how many will get it. A caller that sends the whole mail
  // again on a failure would deliver it twice to Bob and Dee.
  EXPECT_EQ(sent.outcome.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(sent.outcome.serverReply, "550 5.1.1 no such user");
  EXPECT_EQ(sent.accepted, 2u);
  ASSERT_EQ(sent.refused.size(), 1u);
  // The recipient is given as the caller wrote it, name included, so it can be matched with the
  // envelope. RCPT below carries the address alone.
  EXPECT_EQ(sent.refused[0].recipient, "Cy <cy@localhost>");
  EXPECT_EQ(sent.refused[0].replyCode, 550);
  EXPECT_EQ(peer.Received(),
            "EHLO localhost\r\nMAIL FROM:<ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n"
            "RCPT TO:<cy@localhost>\r\nRCPT TO:<dee@localhost>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n");
}

TEST(SubmitMail, SendsNoDataWhenEveryRecipientIsRefused) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 25);
  // A passing refusal (450) counts like a lasting one: all three end up in refused.
  ServeEnvelope(peer, {"550 no", "450 later", "551 elsewhere"});
  peer.ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  const Submission sent = SubmitMail({host, 25}, kEnvelope, "hi\r\n");
  EXPECT_EQ(sent.outcome.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(sent.outcome.message, "The server refused every recipient");
  EXPECT_EQ(sent.refused.size(), 3u);
  EXPECT_EQ(sent.accepted, 0u);
  const std::string received = peer.Received();
  // From the last RCPT on, only QUIT may follow. A DATA in between would appear in this tail.
  EXPECT_EQ(received.substr(received.rfind("RCPT")), "RCPT TO:<dee@localhost>\r\nQUIT\r\n");
}

TEST(SubmitMail, AMessageWhoseSourceFailsIsNeverEndedWithTheDot) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 25);
  ServeEnvelope(peer, {"250 ok"});
  peer.ExpectLine().Send("354 go ahead\r\n").Close();
  peer.Start();
  int calls = 0;
  // The first call gives six bytes and the second returns -1, a failure, where 0 would have meant
  // the end. Ending the data with the dot now would have the server deliver half a message as a
  // whole one.
  const ByteSource failing = [&](char* buffer, std::size_t) -> std::ptrdiff_t {
    if (++calls > 1) return -1;
    std::copy_n("line\r\n", 6, buffer);
    return 6;
  };
  const Submission sent = SubmitMail({host, 25}, {"a@b", {"c@d"}}, failing);
  // The failure of the source is what gets reported, although the peer closes the connection as
  // well.
  EXPECT_EQ(sent.outcome.kind, OutcomeKind::LocalFile);
  const std::string received = peer.Received();
  EXPECT_EQ(received.substr(received.find("DATA")), "DATA\r\n") << "nothing after DATA";
}

// A server that breaks the connection while the body goes out: the outcome says what was under
// way, and no "." follows.
TEST(SubmitMail, ABodyCutOffSaysItWasBeingSent) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 25);
  ServeEnvelope(peer, {"250 ok"});
  peer.ExpectLine().Send("354 go ahead\r\n").Reset();
  peer.Start();
  // The 32 MiB are far more than socket buffers hold, so the client is still writing when the
  // reset arrives. A short body could be handed over whole, and the break would then show only
  // while waiting for the reply.
  const std::string message(32 << 20, 'x');
  const Submission sent = SubmitMail({host, 25}, {"a@b", {"c@d"}}, message);
  EXPECT_EQ(sent.outcome.kind, OutcomeKind::BrokeOff);
  EXPECT_EQ(sent.outcome.message, "The connection broke off while sending the message");
}

// The HELO reply ends with the code alone, as RFC 5321 4.2 allows.
TEST(SubmitMail, FallsBackToHeloWhenEhloIsRefused) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 25);
  // The 500 answers EHLO, and the last ExpectLine() takes the HELO that must follow on the same
  // connection.
  peer.Send("220 old\r\n").ExpectLine().Send("500 what?\r\n").ExpectLine();
  peer.Send("250-hi\r\n250\r\n");
  peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n");
  peer.ExpectLine().Send("354 go\r\n").ExpectLinesUntil(".").Send("250 ok\r\n");
  peer.ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  // Two edge cases ride along: an empty sender becomes MAIL FROM:<>, and the body "x", which has
  // no line end, gets one before the final dot.
  EXPECT_TRUE(SubmitMail({host, 25}, {"", {"c@d"}}, "x").outcome);
  EXPECT_EQ(peer.Received(),
            "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\n"
            ".\r\nQUIT\r\n");
}

// An address that would carry more than one path (parameters of MAIL or RCPT of its own) is
// refused as well as a line break.
TEST(SubmitMail, RefusesLineBreaksAndAnEmptyEnvelopeBeforeConnecting) {
  const std::string host = TestAddress();
  // The listener holds the very port the submissions name, so a connection made before the check
  // would be noticed.
  test::Listener listener(host, 25);
  // In order: no recipient; line breaks and a NUL; parameters after or inside the path; a bare
  // space; a recipient with an empty path, which only a sender may have; a tab; bytes that are not
  // UTF-8; and a quote left open. A good recipient stands before several bad ones to show that the
  // check goes past the first. The NUL needs the explicit length 3, or the string would end at
  // "a".
  const MailEnvelope envelopes[] = {{"a@b", {}},
                                    {"a@b\r\nRSET", {"c@d"}},
                                    {"a@b", {"c@d", "e@f\nDATA"}},
                                    {std::string("a\0b", 3), {"c@d"}},
                                    {"<> AUTH=<boss@corp>", {"c@d"}},
                                    {"<a@b> SIZE=1", {"c@d"}},
                                    {"Ann <a@b RET=FULL>", {"c@d"}},
                                    {"a b@c", {"c@d"}},
                                    {"a@b", {"<c@d> NOTIFY=NEVER"}},
                                    {"a@b", {"c@d", "Cy <>"}},
                                    {"a@b", {"c@d\t"}},
                                    {"a@b", {"caf\xe9@d"}},
                                    {"a@b", {"caf\xc3@d"}},
                                    {"a@b", {"\"c d@e"}}};
  for (const MailEnvelope& envelope : envelopes)
    EXPECT_EQ(SubmitMail({host, 25}, envelope, "x").outcome.kind, OutcomeKind::BadInput);
  EXPECT_FALSE(listener.Reached());
}

TEST(ComposeMessage, WritesDateAndIdAndSaysUtf8OnlyForABodyBeyondAscii) {
  EXPECT_EQ(MessageDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(MessageDate(1797937731), "Tue, 22 Dec 2026 11:08:51 +0000");
  const MessageFields fields = {"Ann <ann@localhost>", {"bob@localhost", "cy@localhost"}, "Hi"};
  std::string ascii, utf8, again;
  ASSERT_TRUE(ComposeMessage(fields, "plain\r\n", ascii));
  ASSERT_TRUE(ComposeMessage(fields, "caf\xc3\xa9\r\n", utf8));
  // The same input is composed a second time only to compare the two Message-IDs.
  ASSERT_TRUE(ComposeMessage(fields, "plain\r\n", again));
  // rfind() with position 0 looks at the start alone, so this is a test for a prefix and fixes the
  // order of the first fields.
  EXPECT_EQ(ascii.rfind("From: Ann <ann@localhost>\r\nTo: bob@localhost, cy@localhost\r\n"
                        "Subject: Hi\r\nDate: ",
                        0),
            0u)
      << ascii;
  const std::size_t id = ascii.find("\r\nMessage-ID: <");
  ASSERT_NE(id, std::string::npos);
  // The search starts at the id, and the blank line comes right after it: no further field may
  // follow in a plain ASCII message.
  EXPECT_NE(ascii.find("@localhost>\r\n\r\nplain\r\n", id), std::string::npos) << ascii;
  // The offset found in the first text holds for the other too, since the fields before the id
  // have equal lengths, the date included. The 40 characters take in 15 of the field's start and
  // then the id.
  EXPECT_NE(ascii.substr(id, 40), again.substr(id, 40)) << "each message has an id of its own";
  EXPECT_EQ(ascii.find("MIME-Version"), std::string::npos);
  EXPECT_NE(utf8.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xc3\xa9\r\n"),
            std::string::npos)
      << utf8;
  MessageFields bad = fields;
  // Put into the header as it stands, this subject would add a Bcc field of its own.
  bad.subject = "Hi\r\nBcc: eve@localhost";
  EXPECT_EQ(ComposeMessage(bad, "", ascii).kind, OutcomeKind::BadInput);
}

// The header fields of a stored message as a mail reader shows them: unfolded, encoded
// words decoded (tests/servers/header-fields, Python's email package).
std::vector<std::string> FieldsAsRead(const std::string& file,
                                      const std::vector<std::string>& names) {
  // TELWIRE_SERVERS_DIR must be a string literal given by the build, since it is joined to the
  // literal after it.
  std::string command = TELWIRE_SERVERS_DIR "/header-fields '" + file + "'";
  for (const std::string& name : names) command += " " + name;
  std::string out;
  // If the reader cannot be run, the output stays empty and so does the list, and the caller's
  // comparison fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[4096];
    for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    pclose(pipe);
  }
  std::vector<std::string> values;
  // Each value is taken up to its LF, so the reader has to end the last one with an LF as well. An
  // empty value still counts as an entry.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1)
    values.push_back(out.substr(start, end - start));
  return values;
}

// Long recipient lists and subjects are folded, names and subjects beyond ASCII go as encoded
// words: the server takes the mail (no line passes 998), no header line passes 78, and a
// reader gets every field back as it was given.
TEST(ComposeMessage, FoldsAndEncodesFieldsThatAReaderGetsBackWhole) {
  // Sixty named recipients make a To field of well over 998 bytes, which could not go out as one
  // line.
  std::vector<std::string> sixty;
  for (int i = 1; i <= 60; ++i)
    sixty.push_back("User " + std::to_string(i) + " <user" + std::to_string(i) + "@localhost>");
  std::string words, utf8;
  while (words.size() < 1200) words += "word" + std::to_string(words.size()) + " ";
  // Each word carries its own offset ("word0 word6 word12 ..."), so a lost or doubled piece shows.
  // The cut falls four bytes into "word1196", so the subject ends in "word" and not in a space.
  words.resize(1200);
  // The text mixes characters of two, three and four bytes, so a split made without regard to them
  // would break one. The literal is parted before "e" because \x9f would otherwise take the "e" as
  // a further hex digit. The 23 bytes are repeated 87 times, to 2001, and a space comes last,
  // which must survive too.
  while (utf8.size() < 2000)
    utf8 +=
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x98\x80 caf\xc3\xa9 ";
  // Besides the long lists and the text beyond ASCII, there are 1100 characters with no space to
  // fold at, and a plain subject that looks like an encoded word and must come back as typed, not
  // decoded.
  const MessageFields cases[] = {
      {"Ann <ann@localhost>", sixty, words},
      {"Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m <zoe@localhost>",
       {"\xc5\x81ukasz \xc5\xbb\xc3\xb3\xc5\x82\xc4\x87 <lukasz@localhost>", "bob@localhost"},
       utf8},
      {"ann@localhost", {"bob@localhost"}, std::string(1100, 'x')},
      {"ann@localhost", {"bob@localhost"}, "=?UTF-8?B?eA==?= is not a word of mine"},
  };
  const std::string host = TestAddress();
  RealServer aiosmtpd("smtp", host, 25, {"--raw"});
  int stored = 0;
  for (const MessageFields& fields : cases) {
    SCOPED_TRACE(fields.subject.substr(0, 20));
    std::string message;
    ASSERT_TRUE(ComposeMessage(fields, "body\r\n", message));
    const Submission sent = SubmitMail({host, 25}, {fields.from, fields.to}, message);
    ASSERT_TRUE(sent.outcome) << sent.outcome.message << aiosmtpd.Log();
    // The + 2 keeps the CR LF of the last field, so the loop below measures that line as well.
    const std::string header = message.substr(0, message.find("\r\n\r\n") + 2);
    // The length is counted without the CR LF.
    for (std::size_t start = 0, end; (end = header.find("\r\n", start)) != std::string::npos;
         start = end + 2)
      EXPECT_LE(end - start, 78u) << header.substr(start, end - start);
    std::string to;
    for (const std::string& recipient : fields.to) to += (to.empty() ? "" : ", ") + recipient;
    const std::string raw = (aiosmtpd.state() / "raw" / std::to_string(++stored)).string();
    // The values are read from what the server stored, not from the composed text, so folding,
    // encoding and transport are checked together.
    EXPECT_EQ(FieldsAsRead(raw, {"From", "To", "Subject"}),
              (std::vector<std::string>{fields.from, to, fields.subject}));
  }
}

}  // namespace
}  // namespace telwire
