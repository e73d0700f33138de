#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telwire/Transcript.h"

namespace telwire {
namespace {

struct Step {
  TraceKind kind;
  std::string text;
  SocketHandle socket = 5;
  std::int64_t number = 0;
};

// Every line the transcript gives for the steps, in order.
std::vector<std::string> Lines(TranscriptProtocol protocol, const std::vector<Step>& steps) {
  Transcript transcript(protocol);
  std::vector<std::string> all;
  for (const Step& s : steps)
    for (std::string& line : transcript.Explain({s.kind, s.socket, s.text, s.number}))
      all.push_back(std::move(line));
  return all;
}

// The wire part of a line, without the padding and explanation.
std::string Wire(const std::string& line) {
  std::string wire = line.substr(0, line.find("  # "));
  return wire.substr(0, wire.find_last_not_of(' ') + 1);
}

std::string Why(const std::string& line) {
  const std::size_t mark = line.find("  # ");
  return mark == std::string::npos ? "" : line.substr(mark + 4);
}

TEST(Transcript, ShowsControlBytesAndMasksPasswords) {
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
                                       {TraceKind::Sent, "MAIL FROM: <a@b>"}});
  for (const std::string& line : smtp) {
    EXPECT_EQ(line.find("AGRlbW8"), std::string::npos) << line;
    EXPECT_EQ(line.find("ZGVtbw"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
  }
  EXPECT_EQ(Wire(smtp[1]), "C: AUTH PLAIN ****");
  EXPECT_EQ(Wire(smtp[5]), "C: ****");
  EXPECT_EQ(Wire(smtp[9]), "C: MAIL FROM: <a@b>") << "the masking ends with the AUTH";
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
  EXPECT_NE(Why(lines[6]).find("announces 42 bytes"), std::string::npos) << lines[6];
  EXPECT_NE(lines[7].find("data connection closed"), std::string::npos) << lines[7];
  EXPECT_NE(Why(lines[8]).find("complete"), std::string::npos) << lines[8];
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
  ASSERT_EQ(lines.size(), wires.size());
  for (std::size_t i = 0; i < wires.size(); ++i) EXPECT_EQ(Wire(lines[i]), wires[i]) << i;
  EXPECT_NE(Why(lines[0]).find("goes on"), std::string::npos);
  EXPECT_NE(Why(lines[6]).find("ends the header"), std::string::npos) << lines[6];
  EXPECT_EQ(Why(lines[8]), "");
  EXPECT_NE(Why(lines[9]).find("dot-stuffed"), std::string::npos) << lines[9];
  EXPECT_NE(Why(lines[9]).find("RFC 5321 4.5.2"), std::string::npos);
  EXPECT_NE(Why(lines[11]).find("ends the mail data"), std::string::npos);
  EXPECT_NE(Why(lines[12]).find("accepted"), std::string::npos);
}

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
  EXPECT_EQ(lines[6], "S: b");
}

}  // namespace
}  // namespace telwire
