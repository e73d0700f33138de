// Mails composed from a text, its HTML form and attachments as SubmitMail sends them: read
// back by Python's email package from what aiosmtpd stored, every part whole; and the
// encodings and MAIL parameters chosen by what a scripted server offers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;

// Random bytes of every value, NUL, lone CR and LF, CR LF and 0x1A among them.
std::string RandomBytes(std::size_t size, unsigned seed) {
  // A fixed seed makes a failing run repeatable: the standard lays down the output of mt19937, and
  // taking it modulo 256 avoids the distributions, whose results differ between libraries.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 256);
  // The tail makes sure of the awkward bytes whatever the generator gave, so the result is seven
  // bytes longer than size. Its length has to be spelled out, as the literal starts with NUL and
  // would otherwise count as empty.
  return bytes + std::string("\0\r\x1A\n.\r\n", 7);
}

// One leaf part; line holds its three fields with a tab between them, the last empty for a part
// without a file name.
struct PartRead {
  std::string line;  // content type, transfer encoding, file name
  std::string bytes;
};

// The message's leaf parts as a reader decodes them (tests/servers/mime-parts).
std::vector<PartRead> PartsAsRead(const std::string& file) {
  ScratchDirectory out;
  // Both paths stand in single quotes for the shell, so they may hold blanks but no single quote.
  const std::string command =
      TELWIRE_SERVERS_DIR "/mime-parts '" + file + "' '" + out.path().string() + "'";
  std::string listing;
  // If the command can't be started the listing stays empty, no parts come back, and the caller's
  // check of the part count fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[4096];
    for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) listing.append(block, n);
    pclose(pipe);
  }
  std::vector<PartRead> parts;
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = listing.substr(start, end - start);
    // Decoded bytes lie in files numbered from 1 in listing order, so the count so far plus one
    // names the file. A line starting with "defect" has no bytes to read but still becomes an
    // entry, which makes the list differ from what the test expects.
    parts.push_back({line, line.rfind("defect", 0) == 0
                               ? ""
                               : ReadFile(out.path() / std::to_string(parts.size() + 1))});
  }
  return parts;
}

// Texts of CR LF lines, the way a reader gets a text part back.
const std::string kText =
    "Gr\xc3\xbc\xc3\x9f"
    "e\r\n.a line with a dot\r\n--=_ not a boundary\r\nend";
// A line of 1501 characters is over the 998 that mail allows, and blanks before a line end may get
// lost on the way, so this text has to be encoded although its letters are ASCII.
const std::string kLongText = std::string(1500, 'x') + " \r\ntrailing blank \r\nNUL\0!\r\n";
const std::string kHtml = "<p>caf\xc3\xa9</p>\r\n<p>.</p>\r\n";

TEST(SubmitMailContent, AReaderGetsEveryPartBackWhole) {
  const std::string host = TestAddress();
  RealServer aiosmtpd("smtp", host, 25, {"--raw"});
  // With the seven added bytes these are 204807 and 10 long. The first divides by three and needs
  // no base64 padding; the second leaves one byte over and ends in two padding signs.
  const std::string first = RandomBytes(200 * 1024, 1), second = RandomBytes(3, 2);
  const struct {
    std::string text;
    bool html;
    std::string encoding;                          // of the text part
  } cases[] = {{kText, true, "quoted-printable"},  // a line like a boundary
               {"plain\r\ntext\r\n", true, "7bit"},
               {kLongText, false, "quoted-printable"},
               {"caf\xc3\xa9\r\n", false, "8bit"}};
  int stored = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.text.substr(0, 20));
    MailContent content;
    content.fields = {"Ann <ann@localhost>", {"bob@localhost"}, "Parts"};
    content.text = PartFromBytes(each.text);
    if (each.html) content.html = PartFromBytes(kHtml);
    // The names test the headers: a folder that must not be sent, letters outside ASCII, an ending
    // in capitals, and thirty quotes that each need escaping, so that the name outgrows its 34
    // characters and strains the line limit.
    content.attachments = {{"/some/folder/donn\xc3\xa9"
                            "es du mois d'ao\xc3\xbbt 2026.bin",
                            PartFromBytes(first), ""},
                           {"Picture \"1\".PNG", PartFromBytes(second), ""},
                           {std::string(30, '"') + ".gif", PartFromBytes("GIF89a"), ""}};
    const Submission sent = SubmitMail({host, 25}, {"ann@localhost", {"bob@localhost"}}, content);
    ASSERT_TRUE(sent.outcome) << sent.outcome.message << aiosmtpd.Log();
    // One server takes the mails of all the cases and numbers them from 1, so the count runs on
    // across the loop.
    const std::string raw = (aiosmtpd.state() / "raw" / std::to_string(++stored)).string();
    // Every line within 78 characters: headers folded, encoded lines of 76 (RFC 2045 6.7, 6.8),
    // the long text encoded.
    const std::string mail = ReadFile(raw);
    for (std::size_t start = 0, end; (end = mail.find("\r\n", start)) != std::string::npos;
         start = end + 2)
      ASSERT_LE(end - start, 78u) << mail.substr(start, 100);
    const std::vector<PartRead> parts = PartsAsRead(raw);
    // Parts are expected in the order text, HTML, attachments. Only leaves are listed, so a mail
    // with HTML gives five entries and one without gives four.
    std::vector<PartRead> expected = {{"text/plain\t" + each.encoding + "\t", each.text}};
    if (each.html) expected.push_back({"text/html\t8bit\t", kHtml});
    expected.push_back(
        {"application/octet-stream\tbase64\tdonn\xc3\xa9"
         "es du mois d'ao\xc3\xbbt 2026.bin",
         first});
    expected.push_back({"image/png\tbase64\tPicture \"1\".PNG", second});
    expected.push_back({"image/gif\tbase64\t" + std::string(30, '"') + ".gif", "GIF89a"});
    ASSERT_EQ(parts.size(), expected.size()) << (parts.empty() ? "" : parts[0].line);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].line, expected[i].line);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200 KB; the message shows the
      // first 80 bytes instead.
      EXPECT_TRUE(parts[i].bytes == expected[i].bytes)
          << "part " << i + 1
          << " differs: " << testing::PrintToString(parts[i].bytes.substr(0, 80));
    }
  }
}

// A server offering what the extensions say, taking one mail; what the client sent.
std::string ServeOneMail(const std::string& host, const std::string& extensions,
                         const MailEnvelope& envelope, const MailContent& content,
                         Submission& sent) {
  ScriptedPeer peer(host, 25);
  // Each line in extensions must start with "250-" and end in CR LF, because the "250 HELP" line
  // after them closes the reply. The whole script is laid down before Start, and replies go by
  // position, not by command.
  peer.Send("220 ready\r\n").ExpectLine().Send("250-hello\r\n" + extensions + "250 HELP\r\n");
  peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n");
  peer.ExpectLine().Send("354 go\r\n").ExpectLinesUntil(".").Send("250 taken\r\n");
  peer.ExpectLine().Send("221 bye\r\n").Close();
  peer.Start();
  sent = SubmitMail({host, 25}, envelope, content);
  return peer.Received();
}

TEST(SubmitMailContent, DeclaresEightBitDataAndUtf8AddressesOnlyWhereOffered) {
  const std::string host = TestAddress();
  MailContent eightBit;
  eightBit.fields = {"a@b", {"c@d"}, ""};
  eightBit.text = PartFromBytes("caf\xc3\xa9\r\n");
  // The fields always name c@d, so only the envelope's recipient can call for SMTPUTF8. Without
  // 8BITMIME the two bytes of the accented letter must travel encoded, as =C3=A9.
  const struct {
    std::string extensions;
    std::string recipient;
    std::string mailLine;  // empty: refused before MAIL
    std::string encoding;
  } cases[] = {
      {"250-8BITMIME\r\n", "c@d", "MAIL FROM:<a@b> BODY=8BITMIME\r\n", "8bit"},
      {"", "c@d", "MAIL FROM:<a@b>\r\n", "quoted-printable"},
      {"250-8BITMIME\r\n250-SMTPUTF8\r\n", "j\xc3\xb8rn@d",
       "MAIL FROM:<a@b> SMTPUTF8 BODY=8BITMIME\r\n", "8bit"},
      {"250-8BITMIME\r\n", "j\xc3\xb8rn@d", "", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.extensions + each.recipient);
    Submission sent;
    const std::string received =
        ServeOneMail(host, each.extensions, {"a@b", {each.recipient}}, eightBit, sent);
    // The client learns what is offered only from the EHLO reply, so a refusal still shows that
    // one command, then QUIT and no MAIL.
    if (each.mailLine.empty()) {
      EXPECT_EQ(sent.outcome.kind, OutcomeKind::BadInput);
      EXPECT_NE(sent.outcome.message.find("SMTPUTF8"), std::string::npos);
      EXPECT_EQ(received, "EHLO localhost\r\nQUIT\r\n");
      continue;
    }
    ASSERT_TRUE(sent.outcome) << sent.outcome.message;
    // The line ends on both sides pin the whole command; otherwise "MAIL FROM:<a@b>" would also
    // match a line with parameters after it.
    EXPECT_NE(received.find("\r\n" + each.mailLine), std::string::npos) << received;
    EXPECT_NE(received.find("Content-Transfer-Encoding: " + each.encoding + "\r\n"),
              std::string::npos);
    // Comparing two truth values checks both ways: the raw bytes must be there with 8bit and
    // absent with quoted-printable.
    EXPECT_EQ(received.find("caf\xc3\xa9") != std::string::npos, each.encoding == "8bit");
  }
}

// aiosmtpd with and without SMTPUTF8: a UTF-8 recipient reaches only the server that offers it.
TEST(SubmitMailContent, SendsAUtf8AddressOnlyToAServerOfferingSmtpUtf8) {
  const std::string host = TestAddress();
  const std::string recipient = "j\xc3\xb8rn@localhost";
  MailContent content;
  content.fields = {"ann@localhost", {recipient}, "UTF-8"};
  content.text = PartFromBytes("hej\r\n");
  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    std::vector<std::string> options = {"--raw"};
    if (offered) options.push_back("--smtputf8");
    // Each round has its own server, so the mail it stores is number 1.
    RealServer aiosmtpd("smtp", host, 25, options);
    const Submission sent = SubmitMail({host, 25}, {"ann@localhost", {recipient}}, content);
    const std::string raw = (aiosmtpd.state() / "raw" / "1").string();
    if (!offered) {
      EXPECT_EQ(sent.outcome.kind, OutcomeKind::BadInput);
      EXPECT_NE(sent.outcome.message.find("SMTPUTF8"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(raw));
      continue;
    }
    ASSERT_TRUE(sent.outcome) << sent.outcome.message << aiosmtpd.Log();
    EXPECT_EQ(ReadFile(raw + ".rcpt"), recipient + "\n");
  }
}

TEST(SubmitMailContent, APartThatCannotBeReadNeverEndsTheMail) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 25);
  peer.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
  peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n");
  peer.ExpectLine().Send("354 go\r\n").Close();
  peer.Start();
  MailContent content;
  content.fields = {"a@b", {"c@d"}, ""};
  content.text = PartFromBytes("text\r\n");
  // The source answers its first read with -1, a failure that must come back as LocalFile. The
  // text part before it is readable.
  content.attachments.push_back(
      {"x.bin", [] { return ByteSource([](char*, std::size_t) { return -1; }); }, ""});
  EXPECT_EQ(SubmitMail({host, 25}, {"a@b", {"c@d"}}, content).outcome.kind, OutcomeKind::LocalFile);
  const std::string received = peer.Received();
  // A dot alone on a line tells the server that the mail is complete, and it would then accept a
  // truncated one. The text has no such line, so a match could only be the end mark.
  EXPECT_EQ(received.find("\r\n.\r\n"), std::string::npos) << received;
}

TEST(ContentTypeOf, TakesTheTypeFromTheExtensionInAnyCase) {
  // Only the last extension counts, so x.tar.gz is gzip. A name that merely starts with a dot has
  // none, and like an unknown extension it falls back to application/octet-stream.
  const std::pair<const char*, const char*> rows[] = {{"a/report.PDF", "application/pdf"},
                                                      {"x.tar.gz", "application/gzip"},
                                                      {"photo.jpeg", "image/jpeg"},
                                                      {"notes.txt", "text/plain"},
                                                      {"Makefile", "application/octet-stream"},
                                                      {".png", "application/octet-stream"},
                                                      {"data.unknown", "application/octet-stream"}};
  for (const auto& [name, type] : rows) EXPECT_EQ(ContentTypeOf(name), type) << name;
}

}  // namespace
}  // namespace telwire
