/*
 * Checks the text a Transcript writes about FTP, POP3, SMTP and HTTP sessions: what it shows of
 * the bytes on the wire, what it masks and how it explains them. Every test but the last builds a
 * list of Steps, feeds it through Lines to a fresh Transcript and picks results by index, with
 * Wire and Why cutting a line at its "  # " mark. The order of the steps matters, because a line
 * is read in the light of those before it. The last test works from the other end: it runs the
 * real clients against scripted peers and records the notes they tell through the trace sink.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "telwire/CommandDialogue.h"
#include "telwire/FtpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Transcript.h"

namespace telwire {
namespace {

// One trace event in short form. Kind and text come first so that most rows can stop after two
// values; Lines puts the fields into the order Explain takes. In the FTP tests the default socket
// 5 is the control connection and 6 the data connection, and for a Connected step the number is
// the port.
struct Step {
  TraceKind kind;
  std::string text;
  SocketHandle socket = 5;
  std::int64_t number = 0;
  TraceNote note = TraceNote::None;
};

// Every line the transcript gives for the steps, in order.
std::vector<std::string> Lines(TranscriptProtocol protocol, const std::vector<Step>& steps) {
  // One Transcript serves the whole list, since it carries state from step to step: the command a
  // reply answers, whether mail data is running, whether a secret is due. A new one per step would
  // lose all of that.
  Transcript transcript(protocol);
  std::vector<std::string> all;
  // A step may give no line, one or several, so an index into the result is not always an index
  // into the steps. A Masked note gives none, while the SMTP text "plain\r\n..dotted\r\n" gives
  // three.
  for (const Step& s : steps)
    for (std::string& line : transcript.Explain({s.kind, s.socket, s.text, s.number, s.note}))
      all.push_back(std::move(line));
  return all;
}

// The wire part of a line, without the padding and explanation.
std::string Wire(const std::string& line) {
  // Without a mark, find returns npos and substr keeps the whole line.
  std::string wire = line.substr(0, line.find("  # "));
  // For a line of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0, which
  // gives an empty string instead of an error. Cutting the padding also means that an empty line
  // on the wire compares as "C:" or "S:", with no blank behind it.
  return wire.substr(0, wire.find_last_not_of(' ') + 1);
}

// The explanation alone, after the four characters of the mark. A line without one gives "", so a
// test can also require that nothing is explained.
std::string Why(const std::string& line) {
  const std::size_t mark = line.find("  # ");
  return mark == std::string::npos ? "" : line.substr(mark + 4);
}

// The Transcript masks here by what it sees on the wire, as none of these lists holds a note from
// a client.
TEST(Transcript, ShowsControlBytesAndMasksPasswords) {
  // The length 11 is given because the text holds a zero byte, at which a plain C string would
  // end. Control bytes become escapes, and so does 0x9B, but 0xE9 passes through unchanged. The
  // blank after \xE9 is needed too: a hex escape takes every hex digit that follows, so a "b"
  // directly behind it would become part of the number.
  EXPECT_EQ(VisibleBytes(std::string("a\r\n\t\x1A\0\x7F\x9B\xE9 b", 11)),
            "a\\r\\n\\t\\x1A\\x00\\x7F\\x9B\xE9 b");
  const auto ftp = Lines(TranscriptProtocol::Ftp, {{TraceKind::Connected, "127.0.0.1", 5, 21},
                                                   {TraceKind::Received, "220 hi"},
                                                   {TraceKind::Sent, "USER demo"},
                                                   {TraceKind::Received, "331 pw?"},
                                                   {TraceKind::Sent, "PASS s3cret"}});
  EXPECT_EQ(Wire(ftp[4]), "C: PASS ****");
  const auto pop = Lines(TranscriptProtocol::Pop3, {{TraceKind::Sent, "PASS s3cret"}});
  EXPECT_EQ(Wire(pop[0]), "C: PASS ****");
  // Three AUTH exchanges in one session. PLAIN carries its secret on the command line, LOGIN sends
  // two bare lines, each after a 334, and XOAUTH2 has its secret on the command line and then
  // answers a 334 with an empty line. The bare lines hold no word that marks them as secret, so
  // only the state left by AUTH and 334 can get them masked. A 235 or 535 must end that state, or
  // the commands after it would be masked as well.
  const auto smtp =
      Lines(TranscriptProtocol::Smtp, {{TraceKind::Received, "220 hi"},
                                       {TraceKind::Sent, "AUTH PLAIN AGRlbW8Ac2VjcmV0"},
                                       {TraceKind::Received, "235 ok"},
                                       {TraceKind::Sent, "AUTH LOGIN"},
                                       {TraceKind::Received, "334 VXNlcm5hbWU6"},
                                       {TraceKind::Sent, "ZGVtbw=="},
                                       {TraceKind::Received, "334 UGFzc3dvcmQ6"},
                                       {TraceKind::Sent, "c2VjcmV0"},
                                       {TraceKind::Received, "235 ok"},
                                       {TraceKind::Sent, "MAIL FROM: <a@b>"},
                                       {TraceKind::Sent, "AUTH XOAUTH2 dXNlcj1hAWF1dGg9QmVhcmVy"},
                                       {TraceKind::Received, "334 eyJzdGF0dXMiOiI0MDEifQ=="},
                                       {TraceKind::Sent, ""},
                                       {TraceKind::Received, "535 no"},
                                       {TraceKind::Sent, "QUIT"}});
  // Searches whole lines, not just their wire part, so a secret that slipped into an explanation
  // would fail here too.
  for (const std::string& line : smtp) {
    EXPECT_EQ(line.find("AGRlbW8"), std::string::npos) << line;
    EXPECT_EQ(line.find("ZGVtbw"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    EXPECT_EQ(line.find("dXNlcj1h"), std::string::npos) << line;
  }
  // The mechanism's name stays readable; only what follows it is masked.
  EXPECT_EQ(Wire(smtp[10]), "C: AUTH XOAUTH2 ****");
  EXPECT_EQ(Wire(smtp[14]), "C: QUIT") << "the masking ends with the refusal";
  EXPECT_EQ(Wire(smtp[1]), "C: AUTH PLAIN ****");
  EXPECT_EQ(Wire(smtp[5]), "C: ****");
  EXPECT_EQ(Wire(smtp[9]), "C: MAIL FROM: <a@b>") << "the masking ends with the AUTH";
}

// HTTP fields that carry the user's secrets show with their values masked, whatever the case
// of their names; other fields, and a body line that looks like one, show as they are.
TEST(Transcript, MasksTheSecretsOfHttpFields) {
  // The rows run as one exchange, so their order counts. In an Authorization value the scheme
  // stays and the rest is masked; a value of one word is masked whole. Cookies are cut at the
  // first "=", so "b=2=3" shows as "b=****", and a piece without "=" is masked entirely.
  // Set-Cookie loses only the value of its first pair, while Path and Secure stay. The empty
  // received line ends the header, which is why the "Cookie:" line after it is shown as body text.
  const struct {
    TraceKind kind;
    std::string line;
    std::string shown;
  } rows[] = {
      {TraceKind::Sent, "Authorization: Basic dXNlcjpwYXNz", "C: Authorization: Basic ****"},
      {TraceKind::Sent, "authorization:Bearer abc.def", "C: authorization:Bearer ****"},
      {TraceKind::Sent, "Authorization: token", "C: Authorization: ****"},
      {TraceKind::Sent,
       "Proxy-Authorization: Basic cHJveHk=", "C: Proxy-Authorization: Basic ****"},
      {TraceKind::Sent, "COOKIE: a=1; b=2=3; flag", "C: COOKIE: a=****; b=****; ****"},
      {TraceKind::Sent, "Accept: */*", "C: Accept: */*"},
      {TraceKind::Received, "HTTP/1.1 200 OK", "S: HTTP/1.1 200 OK"},
      {TraceKind::Received, "Set-Cookie: sid=abc; Path=/; Secure",
       "S: Set-Cookie: sid=****; Path=/; Secure"},
      {TraceKind::Received, "WWW-Authenticate: Basic realm=x",
       "S: WWW-Authenticate: Basic realm=x"},
      {TraceKind::Received, "", "S:"},
      {TraceKind::Received, "Cookie: in the body", "S: Cookie: in the body"},
  };
  std::vector<Step> steps;
  for (const auto& row : rows) steps.push_back({row.kind, row.line});
  const auto lines = Lines(TranscriptProtocol::Http, steps);
  // One line per row is what allows the loop below to use the same index for both lists. ASSERT
  // leaves the test on a mismatch, before an index could run past the end.
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Wire(lines[i]), rows[i].shown);
}

// A store whose source failed is aborted before the data connection closes: that close no
// longer says the file is whole, and the server's 426 says it is partial.
TEST(Transcript, AnAbortedStoreIsNotToldAsAWholeFile) {
  // Socket 6 opens after STOR and closes after ABOR. The Closed step carries the same socket
  // number as the second Connected step, which tells the Transcript that the data connection went
  // and not the control connection.
  const auto lines = Lines(TranscriptProtocol::Ftp, {{TraceKind::Connected, "127.0.0.1", 5, 21},
                                                     {TraceKind::Received, "220 hi"},
                                                     {TraceKind::Sent, "STOR f"},
                                                     {TraceKind::Connected, "127.0.0.1", 6, 30000},
                                                     {TraceKind::Received, "150 go"},
                                                     {TraceKind::Sent, "ABOR"},
                                                     {TraceKind::Closed, "", 6},
                                                     {TraceKind::Received, "426 aborted"},
                                                     {TraceKind::Received, "226 ABOR done"}});
  EXPECT_NE(Why(lines[5]).find("aborted before the data connection closes"), std::string::npos)
      << lines[5];
  // Compared as a whole, so no remark about a complete file can be hidden in the rest of the line.
  EXPECT_EQ(lines[6], "* data connection closed; the completion reply comes next");
  EXPECT_NE(Why(lines[7]).find("the file is partial"), std::string::npos) << lines[7];
}

// The passive reply names the port; the host it names is not the one the client connects to.
TEST(Transcript, PassiveReplyNamesTheAddressTheClientReallyUses) {
  const auto lines = Lines(TranscriptProtocol::Ftp,
                           {{TraceKind::Connected, "127.0.0.1", 5, 21},
                            {TraceKind::Received, "220 hi"},
                            {TraceKind::Sent, "PASV"},
                            {TraceKind::Received, "227 Entering Passive Mode (10,1,2,3,117,48)."},
                            {TraceKind::Sent, "RETR f"},
                            {TraceKind::Connected, "127.0.0.1", 6, 30000},
                            {TraceKind::Received, "150 Opening data connection for f (42 bytes)."},
                            {TraceKind::Closed, "", 6},
                            {TraceKind::Received, "226 done"}});
  EXPECT_NE(Why(lines[3]).find("p1 * 256 + p2 = 30000; the client connects to 127.0.0.1:30000"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(Why(lines[3]).find("the host in the reply is ignored (RFC 2577"), std::string::npos);
  EXPECT_EQ(lines[5], "* data connection to 127.0.0.1:30000, the control connection's server");
  // The size is taken out of the free text of the 150 reply, "(42 bytes)".
  EXPECT_NE(Why(lines[6]).find("announces 42 bytes"), std::string::npos) << lines[6];
  EXPECT_NE(lines[7].find("data connection closed"), std::string::npos) << lines[7];
  EXPECT_NE(Why(lines[8]).find("complete"), std::string::npos) << lines[8];
  // "220-welcome" opens a reply of several lines, so the line without a code belongs to it, and
  // only "220 ready" completes the greeting. After the refused PASV the port comes from the 229
  // reply, which gives it directly, with no sum to work out.
  const auto extended =
      Lines(TranscriptProtocol::Ftp, {{TraceKind::Connected, "127.0.0.1", 5, 21},
                                      {TraceKind::Received, "220-welcome"},
                                      {TraceKind::Received, "free text of the welcome"},
                                      {TraceKind::Received, "220 ready"},
                                      {TraceKind::Sent, "PASV"},
                                      {TraceKind::Received, "500 no"},
                                      {TraceKind::Sent, "EPSV"},
                                      {TraceKind::Received, "229 Extended (|||30001|)"}});
  EXPECT_NE(Why(extended[2]).find("the reply goes on"), std::string::npos) << extended[2];
  EXPECT_NE(Why(extended[3]).find("the greeting"), std::string::npos) << extended[3];
  EXPECT_NE(Why(extended[5]).find("asks for EPSV instead"), std::string::npos) << extended[5];
  EXPECT_NE(Why(extended[7]).find("the client connects to 127.0.0.1:30001"), std::string::npos)
      << extended[7];
  // The "x" stands in the place of p1. A malformed reply must still give a line, with the
  // conversion error as its explanation, rather than break off the transcript.
  const auto broken = Lines(TranscriptProtocol::Ftp, {{TraceKind::Received, "220 hi"},
                                                      {TraceKind::Sent, "PASV"},
                                                      {TraceKind::Received, "227 (1,2,3,4,x,1)."}});
  EXPECT_NE(Why(broken[2]).find("'x' is not a valid integer value"), std::string::npos)
      << broken[2];
}

// A mail's body goes out as one text: each of its lines is shown, the stuffed ones explained.
TEST(Transcript, SmtpDataLinesAndTheirDotStuffing) {
  const auto lines =
      Lines(TranscriptProtocol::Smtp, {{TraceKind::Received, "220-first"},
                                       {TraceKind::Received, "220 ready"},
                                       {TraceKind::Sent, "DATA"},
                                       {TraceKind::Received, "354 go"},
                                       {TraceKind::Sent, "Subject: s"},
                                       {TraceKind::Sent, "Content-Transfer-Encoding: 8bit\r\n"},
                                       {TraceKind::Sent, ""},
                                       {TraceKind::Sent, "plain\r\n..dotted\r\n"},
                                       {TraceKind::Sent, "."},
                                       {TraceKind::Received, "250 queued"}});
  const std::vector<std::string> wires = {"S: 220-first",
                                          "S: 220 ready",
                                          "C: DATA",
                                          "S: 354 go",
                                          "C: Subject: s",
                                          "C: Content-Transfer-Encoding: 8bit",
                                          "C:",
                                          "C:",
                                          "C: plain",
                                          "C: ..dotted",
                                          "C:",
                                          "C: .",
                                          "S: 250 queued"};
  // Guards the indexes below; a change in how texts are split into lines shows up here first.
  ASSERT_EQ(lines.size(), wires.size());
  for (std::size_t i = 0; i < wires.size(); ++i) EXPECT_EQ(Wire(lines[i]), wires[i]) << i;
  EXPECT_NE(Why(lines[0]).find("goes on"), std::string::npos);
  EXPECT_NE(Why(lines[6]).find("ends the header"), std::string::npos) << lines[6];
  // An ordinary body line gets no explanation; in this body only the stuffed line does.
  EXPECT_EQ(Why(lines[8]), "");
  EXPECT_NE(Why(lines[9]).find("dot-stuffed"), std::string::npos) << lines[9];
  EXPECT_NE(Why(lines[9]).find("RFC 5321 4.5.2"), std::string::npos);
  EXPECT_NE(Why(lines[11]).find("ends the mail data"), std::string::npos);
  EXPECT_NE(Why(lines[12]).find("accepted"), std::string::npos);
}

// No notes are given here, so the "+OK" to RETR is itself the start of the message, and the lone
// "." its end. The second RETR proves that end: "-ERR no such" is read as a reply again and not as
// another line of text. STAT's two numbers are told as messages and octets.
TEST(Transcript, PopMessageLinesAndTheirUnstuffing) {
  const auto lines = Lines(TranscriptProtocol::Pop3, {{TraceKind::Received, "+OK ready"},
                                                      {TraceKind::Sent, "STAT"},
                                                      {TraceKind::Received, "+OK 2 320"},
                                                      {TraceKind::Sent, "RETR 2"},
                                                      {TraceKind::Received, "+OK"},
                                                      {TraceKind::Received, "Subject: x"},
                                                      {TraceKind::Received, "..two"},
                                                      {TraceKind::Received, "."},
                                                      {TraceKind::Sent, "RETR 9"},
                                                      {TraceKind::Received, "-ERR no such"}});
  EXPECT_NE(Why(lines[2]).find("2 messages, 320 octets"), std::string::npos) << lines[2];
  EXPECT_NE(Why(lines[6]).find("the first \".\" is taken off"), std::string::npos) << lines[6];
  EXPECT_NE(Why(lines[7]).find("ends the message"), std::string::npos) << lines[7];
  EXPECT_NE(Why(lines[9]).find("refused"), std::string::npos) << lines[9];
}

// The InputLimited step, with 9 as its number, gives a line of its own although nothing crossed
// the wire at that point. It has to follow the empty line that ends the header, because what is
// received from then on is body.
TEST(Transcript, HttpBodyEndsAtItsContentLength) {
  const auto lines = Lines(TranscriptProtocol::Http, {{TraceKind::Sent, "GET / HTTP/1.0"},
                                                      {TraceKind::Received, "HTTP/1.1 200 OK"},
                                                      {TraceKind::Received, "Content-Length: 9"},
                                                      {TraceKind::Received, ""},
                                                      {TraceKind::InputLimited, "", 5, 9},
                                                      {TraceKind::Received, "<p>a</p>"},
                                                      {TraceKind::Received, "b"}});
  EXPECT_NE(Why(lines[1]).find("status line"), std::string::npos);
  EXPECT_NE(Why(lines[3]).find("ends the header"), std::string::npos);
  EXPECT_NE(lines[4].find("the body ends after 9 bytes, its Content-Length"), std::string::npos);
  EXPECT_NE(Why(lines[5]).find("the body"), std::string::npos);
  // The whole line is compared: only the first line of the body is explained, the later ones are
  // shown bare.
  EXPECT_EQ(lines[6], "S: b");
}

// A trace the clients tell: the transcript follows their notes for what they decided, and
// shows what no line on the wire says.
TEST(Transcript, FollowsTheNotesOfTheClients) {
  // Builds a Note step on socket 5. The arguments are ordered by how often they are needed, so a
  // note without text or number is just its kind.
  const auto note = [](TraceNote what, std::string text = "", std::int64_t number = 0) {
    return Step{TraceKind::Note, std::move(text), 5, number, what};
  };
  // In expected, an explanation is checked only if it is given. A "*" at the end of a wire or
  // explanation means "starts with this"; inside an explanation it means "starts with the part
  // before and contains the part after". In the data port case the reply works out to 117 * 256 +
  // 48 = 30000 while the note says 30001, so the expected 30001 proves that the note wins. That
  // number arrives one step after the reply, so the 227 line cannot be finished before the note
  // has come.
  const struct {
    const char* name;
    TranscriptProtocol protocol;
    std::vector<Step> steps;
    std::vector<std::string> expected;  // "wire" or "wire  # part of the explanation"
  } cases[] = {
      {"a secret the client names is masked, whatever its verb",
       TranscriptProtocol::Ftp,
       {{TraceKind::Received, "220 hi"},
        note(TraceNote::Masked, "ACCT ****"),
        {TraceKind::Sent, "ACCT s3cret"},
        {TraceKind::Sent, "NOOP"}},
       {"S: 220 hi", "C: ACCT ****", "C: NOOP"}},
      {"the greeting is followed by the client's next step: AUTH TLS first for FTPS",
       TranscriptProtocol::Ftp,
       {{TraceKind::Received, "220 hi"},
        {TraceKind::Sent, "AUTH TLS"},
        {TraceKind::Received, "234 go"},
        {TraceKind::TlsHandshake, "TLSv1.3"},
        {TraceKind::Sent, "USER u"}},
       {"S: 220 hi  # the greeting: the server is ready; next AUTH TLS*", "C: AUTH TLS",
        "S: 234 go", "* TLS: TLSv1.3", "C: USER u"}},
      {"the data port is the one the client's note gives",
       TranscriptProtocol::Ftp,
       {{TraceKind::Received, "220 hi"},
        note(TraceNote::Masked, "PASS ****"),
        {TraceKind::Sent, "PASS x"},
        {TraceKind::Received, "230 in"},
        {TraceKind::Sent, "PASV"},
        {TraceKind::Received, "227 Entering Passive Mode (1,2,3,4,117,48)."},
        note(TraceNote::PassivePort, "PASV", 30001),
        {TraceKind::Sent, "EPSV"},
        {TraceKind::Received, "229 Extended (|||30002|)"},
        note(TraceNote::NoPassivePort, "EPSV")},
       {"S: 220 hi", "C: PASS ****", "S: 230 in", "C: PASV",
        "S: 227 Entering Passive Mode (1,2,3,4,117,48).  # the data port is p1 * 256 + p2 = "
        "30001;*",
        "C: EPSV", "S: 229 Extended (|||30002|)  # no port in the reply: the transfer fails"}},
      {"the fall-back to EPSV is the client's",
       TranscriptProtocol::Ftp,
       {{TraceKind::Received, "220 hi"},
        note(TraceNote::Masked, "PASS ****"),
        {TraceKind::Sent, "PASS x"},
        {TraceKind::Received, "230 in"},
        {TraceKind::Sent, "PASV"},
        {TraceKind::Received, "502 no"},
        note(TraceNote::PassiveFallback),
        {TraceKind::Sent, "EPSV"}},
       {"S: 220 hi", "C: PASS ****", "S: 230 in", "C: PASV", "S: 502 no  # refused for good*",
        "* PASV refused for good: the client asks for EPSV instead (RFC 2428 3)", "C: EPSV"}},
      {"a retrieval cut short",
       TranscriptProtocol::Ftp,
       {{TraceKind::Received, "220 hi"}, note(TraceNote::RetrievalEnded, "cut", -1)},
       {"S: 220 hi", "* the file came cut short: the transfer fails*"}},
      {"the message is where the client says it begins and ends",
       TranscriptProtocol::Pop3,
       {{TraceKind::Received, "+OK ready"},
        {TraceKind::Sent, "RETR 1"},
        {TraceKind::Received, "+OK 20 octets"},
        note(TraceNote::RetrievalStarted, "", 20),
        {TraceKind::Received, "..dot"},
        note(TraceNote::RetrievalEnded, "cut", 5),
        {TraceKind::Sent, "STAT"},
        {TraceKind::Received, "+OK 1 20"}},
       {"S: +OK ready", "C: RETR 1", "S: +OK 20 octets  # the message follows*20 octets announced",
        "S: ..dot  # byte-stuffed*", "* the message ended before its final \".\" (RFC 1939 3)",
        "C: STAT", "S: +OK 1 20  # 1 messages, 20 octets in all (RFC 1939 5)"}},
      {"no message without the client's word",
       TranscriptProtocol::Pop3,
       {{TraceKind::Received, "+OK ready"},
        note(TraceNote::Masked, "PASS ****"),
        {TraceKind::Sent, "PASS x"},
        {TraceKind::Received, "+OK"},
        {TraceKind::Sent, "RETR 1"},
        {TraceKind::Received, "+OK"},
        {TraceKind::Received, "-ERR bye"}},
       {"S: +OK ready", "C: PASS ****", "S: +OK", "C: RETR 1", "S: +OK",
        "S: -ERR bye  # refused*"}},
      {"the mail data is where the client says it begins",
       TranscriptProtocol::Smtp,
       {{TraceKind::Received, "220-hello"},
        {TraceKind::Received, "220"},
        note(TraceNote::ReplyEnded, "220", static_cast<std::int64_t>(ReplyRule::Smtp)),
        {TraceKind::Sent, "DATA"},
        {TraceKind::Received, "354 go"},
        note(TraceNote::DataStarted),
        {TraceKind::Sent, "Subject: s\r\n"},
        note(TraceNote::DataEnded),
        {TraceKind::Sent, "."},
        {TraceKind::Received, "250 queued"}},
       {"S: 220-hello  # one line of several*", "S: 220  # the greeting*", "C: DATA",
        "S: 354 go  # go ahead*", "C: Subject: s  # header: the subject*",
        "C:  # an empty line ends the header*", "C: .  # a lone \".\" ends the mail data*",
        "S: 250 queued  # the mail is accepted*"}},
      {"a mail sent untraced ends at the server's verdict",
       TranscriptProtocol::Smtp,
       {{TraceKind::Received, "220 hi"},
        {TraceKind::Sent, "DATA"},
        {TraceKind::Received, "354 go"},
        note(TraceNote::DataStarted),
        note(TraceNote::DataEnded),
        {TraceKind::Received, "250 queued"},
        {TraceKind::Sent, "QUIT"}},
       {"S: 220 hi", "C: DATA", "S: 354 go  # go ahead*", "S: 250 queued",
        "C: QUIT  # ends the session*"}},
      {"and so does one whose data is taken by its shape",
       TranscriptProtocol::Smtp,
       {{TraceKind::Received, "220 hi"},
        {TraceKind::Sent, "DATA"},
        {TraceKind::Received, "354 go"},
        {TraceKind::Received, "250 queued"},
        {TraceKind::Sent, "QUIT"}},
       {"S: 220 hi", "C: DATA", "S: 354 go  # go ahead*", "S: 250 queued",
        "C: QUIT  # ends the session*"}},
  };
  // Some cases are the counterpart of a test above that has no notes. After a Masked note, "+OK"
  // to RETR no longer opens a message by itself, so "-ERR bye" is a refusal. The last two cases
  // end mail data without a "."; QUIT must then be read as a command and not as text of the mail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = Lines(c.protocol, c.steps);
    // The count is a check in itself: a Masked note must not appear as a line. The ACCT case has
    // four steps and three lines, and the NOOP in it shows that one such note hides one line only.
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& expected = c.expected[i];
      const std::size_t mark = expected.find("  # ");
      const std::string wire = expected.substr(0, mark);
      // Only a "*" at the end counts here. The one that opens lines such as "* TLS: TLSv1.3" is
      // part of the text.
      if (wire.ends_with("*")) {
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(lines[i].rfind(wire.substr(0, wire.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(Wire(lines[i]), wire) << i;
      }
      if (mark == std::string::npos) continue;
      std::string why = expected.substr(mark + 4);
      const bool prefix = why.ends_with("*");
      // The end mark goes first, so that the search below finds only a "*" within the text.
      if (prefix) why.pop_back();
      // The multiplication sign in "p1 * 256 + p2 = 30001;" is found here as well. That
      // explanation is therefore checked in two parts, "the data port is p1 " at the start and "
      // 256 + p2 = 30001;" anywhere, which the real text satisfies.
      const std::size_t star = why.find('*');
      if (star != std::string::npos) {
        EXPECT_EQ(Why(lines[i]).rfind(why.substr(0, star), 0), 0u) << lines[i];
        EXPECT_NE(Why(lines[i]).find(why.substr(star + 1)), std::string::npos) << lines[i];
      } else if (prefix) {
        EXPECT_EQ(Why(lines[i]).rfind(why, 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(Why(lines[i]), why) << lines[i];
      }
    }
  }
}

// The notes the clients tell in one session each, in order: "NOTE text number".
TEST(Transcript, TheClientsTellWhatTheyDecided) {
  using test::ScriptedPeer;
  const std::string host = test::TestAddress();
  // Each case has a script for the peers, a run of the client and the notes expected from it. A
  // note with an empty text shows two blanks in a row, as in "PassiveFallback  0".
  const struct {
    const char* name;
    std::function<void(ScriptedPeer& control, ScriptedPeer& data)> script;
    std::function<void()> run;
    std::vector<std::string> notes;
  } cases[] = {
      {"FTP",
       [](ScriptedPeer& control, ScriptedPeer& data) {
         // Replies are matched to commands by count: each ExpectLine takes one line from the
         // client, whatever it says. A client that sends one command more or less gets the wrong
         // replies from there on.
         control.Send("220 hi\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine();
         control.Send("230 in\r\n").ExpectLine().Send("200 binary\r\n").ExpectLine();
         // Refuses PASV, which makes the client tell PassiveFallback and ask for EPSV.
         control.Send("502 no\r\n").ExpectLine();
         // The data peer's port is already known before that peer starts, so it can be written
         // into the script.
         control.Send("229 Extended (|||" + std::to_string(data.port()) + "|)\r\n").ExpectLine();
         // The "(5 bytes)" is where the 5 of RetrievalStarted comes from. The 226 goes out
         // together with the 150, so the completion reply may be waiting long before
         // FtpFinishTransfer asks for it.
         control.Send("150 Opening (5 bytes)\r\n226 done\r\n").ExpectLine().Send("221 bye\r\n");
         data.Send("bytes").Close();
         data.Start();
       },
       [&host] {
         // A failing ASSERT returns from this lambda only. The loop below still goes on, takes the
         // sink away and compares the notes.
         ASSERT_GT(FtpConnect(host, "u", "p"), 0) << FtpLastReply();
         const SocketHandle data = FtpStartRetrieve("f");
         ASSERT_GT(data, 0) << FtpLastReply();
         EXPECT_TRUE(FtpFinishTransfer(data)) << FtpLastReply();
         FtpQuit();
       },
       {"Masked PASS **** 0", "PassiveFallback  0", "PassivePort EPSV data", "RetrievalStarted  5",
        "RetrievalEnded  -1"}},
      {"POP3",
       [](ScriptedPeer& control, ScriptedPeer&) {
         control.Send("+OK hi\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
         // The server announces 3 octets but sends "abc" with its CR LF, which is 5.
         // RetrievalStarted repeats the announced 3, RetrievalEnded gives the 5 that PopRetrieve
         // returns.
         control.ExpectLine().Send("+OK 3 octets\r\nabc\r\n.\r\n").ExpectLine().Send("+OK\r\n");
       },
       [&host] {
         ASSERT_GT(PopConnect(host, "u", "p"), 0) << PopLastReply();
         EXPECT_EQ(PopRetrieve(1), "abc\r\n");
         PopQuit();
       },
       {"Masked PASS **** 0", "RetrievalStarted  3", "RetrievalEnded  5"}},
      {"SMTP",
       [](ScriptedPeer& control, ScriptedPeer&) {
         // The greeting ends with a bare "220", and this is what brings the ReplyEnded note. The
         // replies after it are single lines with text and bring none.
         control.Send("220-hello\r\n220\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine();
         control.Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine();
         control.Send("354 go\r\n").ExpectLinesUntil(".").Send("250 queued\r\n").ExpectLine();
       },
       [&host] {
         ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply();
         EXPECT_TRUE(SmtpMailFrom("a@b") && SmtpRcptTo("c@d") &&
                     SmtpSendMessage("a@b", "c@d", "s", "x"))
             << SmtpLastReply();
         // The connection is already closed after the lone dot, so this changes nothing when the
         // mail went out; it matters if an earlier step failed.
         SmtpClose();
       },
       {"ReplyEnded 220 " + std::to_string(static_cast<int>(ReplyRule::Smtp)), "DataStarted  0",
        "DataEnded  0"}},
  };
  // In the order of the cases, since the loop takes the port by the position of the case. A new
  // case needs its port at the same place.
  const Port ports[] = {21, 110, 25};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer control(host, ports[&c - cases]);
    // Port 0 lets the system pick a free port. Only the FTP script starts this peer.
    ScriptedPeer data(host, 0);
    c.script(control, data);
    control.Start();
    std::vector<std::string> notes;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new TraceNote that lacks a name here.
    const auto name = [](TraceNote note) {
      switch (note) {
        case TraceNote::ReplyEnded: return "ReplyEnded";
        case TraceNote::Masked: return "Masked";
        case TraceNote::PassivePort: return "PassivePort";
        case TraceNote::NoPassivePort: return "NoPassivePort";
        case TraceNote::PassiveFallback: return "PassiveFallback";
        case TraceNote::DataStarted: return "DataStarted";
        case TraceNote::DataEnded: return "DataEnded";
        case TraceNote::RetrievalStarted: return "RetrievalStarted";
        case TraceNote::RetrievalEnded: return "RetrievalEnded";
        case TraceNote::HttpRequest: return "HttpRequest";
        case TraceNote::HttpInterim: return "HttpInterim";
        case TraceNote::HttpBody: return "HttpBody";
        case TraceNote::None: break;
      }
      return "None";
    };
    // The sink holds notes, name and data by reference, so it must be gone before this round of
    // the loop ends.
    SetTraceSink([&](const TraceEvent& event) {
      if (event.kind != TraceKind::Note) return;
      // The data port differs from run to run, so a matching number is written as "data". Any
      // other port stays a number and fails the comparison.
      const bool port = event.note == TraceNote::PassivePort && event.number == data.port();
      notes.push_back(std::string(name(event.note)) + " " + std::string(event.text) + " " +
                      (port ? "data" : std::to_string(event.number)));
    });
    c.run();
    // Comes straight after the run, before anything the sink refers to goes out of scope.
    SetTraceSink({});
    EXPECT_EQ(notes, c.notes);
    control.Received();
    data.Received();
  }
}

}  // namespace
}  // namespace telwire
