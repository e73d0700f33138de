// The installed telwire program against real servers (nginx, aiosmtpd, pyftpdlib, dovecot) and
// scripted peers, inside the private network namespace: one success per command, every
// failure class with its status and its one line, and the progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "RealServer.h"
#include "RunProgram.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

// Bytes a text-mode transfer or a line reader would change: line ends of every kind, NUL, the
// 0x1A end mark, dots at line starts.
std::string BinaryContent(std::size_t size) {
  // The explicit length of 7 keeps the NUL and the 0x1A after it; without it the string would stop
  // after five bytes.
  std::string bytes = std::string("\r\n.\n\r\0\x1A", 7);
  // The filler is the same on each run, so a failure can be repeated. The factor 131 is odd, so
  // the low byte takes all 256 values, and the shifted term alters the pattern every 128 bytes: i
  // = 128 gives 16768 ^ 1, stored as 0x81. A size below 7 still returns the seven leading bytes.
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes += static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}

// Fetches one page in three ways: the body alone, the header with the body, and the body into a
// file. Each run must leave standard output holding exactly what was asked for.
TEST(CliGet, WritesTheBodyAsSentTheHeaderWithIOrSavesTheBody) {
  const std::string host = TestAddress();
  ScratchDirectory site, local;
  WriteFile(site.path() / "page.html", "<html><body>a page</body></html>");
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});

  const ProgramResult body = Telwire({"get", "http://" + host + "/page.html"});
  ASSERT_EQ(body.status, 0) << Explained(body);
  EXPECT_EQ(body.out, "<html><body>a page</body></html>");
  EXPECT_EQ(body.err, "");

  const ProgramResult shown = Telwire({"get", "-i", "http://" + host + "/page.html"});
  ASSERT_EQ(shown.status, 0) << Explained(shown);
  // rfind with position 0 can match only at the start, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(shown.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << shown.out;
  // The page written above is 32 bytes long. The line ends on both sides make this match a whole
  // header line.
  EXPECT_NE(shown.out.find("\r\nContent-Length: 32\r\n"), std::string::npos) << shown.out;
  // The empty line that ends the header must be followed by the body and nothing more.
  EXPECT_TRUE(shown.out.ends_with("\r\n\r\n<html><body>a page</body></html>")) << shown.out;

  const auto saved = local.path() / "body";
  const ProgramResult kept =
      Telwire({"get", "-o", saved.string(), "http://" + host + "/page.html"});
  ASSERT_EQ(kept.status, 0) << Explained(kept);
  EXPECT_EQ(ReadFile(saved), "<html><body>a page</body></html>");
  EXPECT_EQ(kept.out, "") << "the body went to the file only";
}

TEST(CliGet, SendsAnHttp11RequestWithTheExtraField) {
  const std::string host = TestAddress();
  ScriptedPeer server(host, 80);
  // The answer carries no Content-Length, so the close is what ends the body; its final line end
  // belongs to the content and must be printed.
  server.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n\r\nbody\r\n").Close();
  server.Start();
  const ProgramResult r = Telwire({"get", "-H", "X-Probe: 1", "http://" + host + "/a?b=c#part"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "body\r\n");
  const std::string request = server.Received();
  // The query is sent, but the fragment #part is not: it has meaning for the client alone.
  EXPECT_EQ(request.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << request;
  // The two line ends after the field show that it is the last one before the empty line ending
  // the header.
  EXPECT_NE(request.find("\r\nX-Probe: 1\r\n\r\n"), std::string::npos) << request;
}

TEST(CliMail, StoresTheMailWithTheBodyFromInputOrFile) {
  const std::string host = TestAddress();
  RealServer smtp("smtp", host, 25);
  ScratchDirectory local;
  WriteFile(local.path() / "body.txt", "from a file\n");
  // These words name no body, so a run with them takes it from standard input; the second run
  // copies them and adds --body.
  const std::vector<std::string> mail = {"mail", "smtp://" + host, "--from",    "Me <me@localhost>",
                                         "--to", "you@localhost",  "--subject", "Hi"};

  const ProgramResult piped = Telwire(mail, "first line\n.a dotted line\n");
  ASSERT_EQ(piped.status, 0) << Explained(piped);
  const std::string stored = OnlyMailIn(smtp);
  EXPECT_NE(stored.find("X-MailFrom: me@localhost"), std::string::npos) << stored;
  EXPECT_NE(stored.find("X-RcptTo: you@localhost"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Subject: Hi"), std::string::npos) << stored;
  // SMTP ends a mail with a line holding a single dot, so a sender doubles a dot at the start of a
  // line and the receiver removes one. The dotted line must come out with just one.
  EXPECT_NE(stored.find("first line\n.a dotted line\n"), std::string::npos) << stored;

  // Clears what the first run stored, so that the check below cannot be met by the earlier mail.
  // The loop variable hides the word list mail for this statement only; the next line copies the
  // list again.
  for (const std::filesystem::path& mail : StoredMails(smtp)) std::filesystem::remove(mail);
  std::vector<std::string> fromFile = mail;
  fromFile.insert(fromFile.end(), {"--body", (local.path() / "body.txt").string()});
  const ProgramResult filed = Telwire(fromFile);
  ASSERT_EQ(filed.status, 0) << Explained(filed);
  EXPECT_NE(OnlyMailIn(smtp).find("from a file\n"), std::string::npos);
}

// The leaf parts of a stored mail as a mail reader decodes them (tests/servers/mime-parts):
// one line each (type, transfer encoding, file name), and the bytes.
std::vector<std::pair<std::string, std::string>> MailParts(const std::filesystem::path& mail) {
  ScratchDirectory out;
  const std::string command = TELWIRE_SERVERS_DIR "/mime-parts '" + mail.string() + "' '" +
                              out.path().string() + "' >'" + (out.path() / "list").string() + "'";
  std::vector<std::pair<std::string, std::string>> parts;
  if (std::system(command.c_str()) != 0) return parts;
  const std::string listing = ReadFile(out.path() / "list");
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos;
       start = end + 1)
    parts.emplace_back(listing.substr(start, end - start),
                       ReadFile(out.path() / std::to_string(parts.size() + 1)));
  return parts;
}

TEST(CliMail, SendsAttachmentsBesideTheTextAndItsHtmlFormOrAPreparedMessage) {
  const std::string host = TestAddress();
  RealServer smtp("smtp", host, 25, {"--raw"});
  ScratchDirectory local;
  const std::string text = "caf\xc3\xa9\r\n.dot\r\n", html = "<p>caf\xc3\xa9</p>\r\n";
  std::string binary = BinaryContent(300 * 1024);
  binary += std::string("\0\r\x1A\n.\r\n", 7);
  WriteFile(local.path() / "body.txt", text);
  WriteFile(local.path() / "body.html", html);
  WriteFile(local.path() / "data.bin", binary);
  WriteFile(local.path() / "r\xc3\xa9sum\xc3\xa9.pdf", binary.substr(0, 1000));
  const std::vector<std::string> mail = {
      "mail", "smtp://" + host, "--from", "me@localhost",
      "--to", "you@localhost",  "--body", (local.path() / "body.txt").string()};
  std::vector<std::string> parts = mail;
  parts.insert(parts.end(), {"--html", (local.path() / "body.html").string(), "--attach",
                             (local.path() / "data.bin").string(), "--attach",
                             (local.path() / "r\xc3\xa9sum\xc3\xa9.pdf").string()});
  const ProgramResult sent = Telwire(parts);
  ASSERT_EQ(sent.status, 0) << Explained(sent);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"text/plain\t8bit\t", text},
      {"text/html\t8bit\t", html},
      {"application/octet-stream\tbase64\tdata.bin", binary},
      {"application/pdf\tbase64\tr\xc3\xa9sum\xc3\xa9.pdf", binary.substr(0, 1000)}};
  const auto read = MailParts(smtp.state() / "raw" / "1");
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].first, expected[i].first);
    EXPECT_TRUE(read[i].second == expected[i].second) << "part " << i + 1 << " differs";
  }

  // A prepared message goes as it stands: only its line ends and dots are the data's.
  const std::string prepared = "Subject: ready\r\nX-Mine: 1\r\n\r\n.line\r\n" + text;
  WriteFile(local.path() / "prepared.eml", prepared);
  const ProgramResult whole =
      Telwire({"mail", "smtp://" + host, "--from", "me@localhost", "--to", "you@localhost",
               "--message", (local.path() / "prepared.eml").string()});
  ASSERT_EQ(whole.status, 0) << Explained(whole);
  EXPECT_TRUE(ReadFile(smtp.state() / "raw" / "2") == prepared);

  std::vector<std::string> both = mail;
  both.insert(both.end(), {"--message", (local.path() / "prepared.eml").string()});
  const ProgramResult refused = Telwire(both);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--message"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(smtp.state() / "raw" / "3"));
}

TEST_F(CliFtp, PutAndFetchCrossBinaryBytesWhole) {
  // 3 << 20 is 3145728 bytes, 3 MiB, so the content cannot cross in a single small block.
  const std::string bytes = BinaryContent(3 << 20);
  WriteFile(local.path() / "up.bin", bytes);

  // A URL ending in "/" stores the file under its own name.
  const ProgramResult put = Telwire({"put", (local.path() / "up.bin").string(), Url("")});
  ASSERT_EQ(put.status, 0) << Explained(put);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary contents on a mismatch.
  EXPECT_TRUE(ReadFile(home.path() / "up.bin") == bytes);

  const ProgramResult saved =
      Telwire({"fetch", Url("up.bin"), "-o", (local.path() / "down.bin").string()});
  ASSERT_EQ(saved.status, 0) << Explained(saved);
  EXPECT_TRUE(ReadFile(local.path() / "down.bin") == bytes);

  // Without -o the file goes to standard output, which must carry the same bytes. %2E stands for
  // the dot in the name.
  const ProgramResult shown = Telwire({"fetch", Url("up%2Ebin")});  // percent-decoded, as curl does
  ASSERT_EQ(shown.status, 0) << Explained(shown);
  EXPECT_TRUE(shown.out == bytes);
  EXPECT_EQ(shown.err, "") << "no progress line into a pipe";
}

// A folder's listing as names alone, one line per entry or the bytes as sent, a name's
// control bytes shown, never sent to the terminal; then a folder made, a file renamed into it
// and removed, each on its own login.
TEST_F(CliFtp, ListsInEachShapeAndMakesRenamesAndRemoves) {
  WriteFile(home.path() / "a.bin", "12345");
  WriteFile(home.path() / "esc\x1b[2Jname", "");
  std::filesystem::create_directory(home.path() / "sub");
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> lines;  // each found in the output
    const char* absent;              // never in it
  } cases[] = {
      {{"-l"}, {"a.bin\n", "esc\\x1B[2Jname\n", "sub\n"}, "\x1b"},
      {{"--long"},
       {"file            5 ", " a.bin\n", "dir ", " sub\n", " esc\\x1B[2Jname\n"},
       "\x1b"},
      {{"--raw"}, {"type=file;", "esc\x1b[2Jname\r\n"}, "\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> words = {"fetch", Url("")};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ProgramResult listed = Telwire(words);
    ASSERT_EQ(listed.status, 0) << Explained(listed);
    for (const std::string& line : c.lines)
      EXPECT_NE(listed.out.find(line), std::string::npos) << line << "\n" << listed.out;
    EXPECT_EQ(listed.out.find(c.absent), std::string::npos) << listed.out;
  }
  const ProgramResult both = Telwire({"fetch", Url(""), "-l", "--long"});
  EXPECT_EQ(both.status, 2) << Explained(both);

  for (const auto& words : {std::vector<std::string>{"ftp-mkdir", Url("made")},
                            std::vector<std::string>{"ftp-mv", Url("a.bin"), "made/b.bin"}}) {
    const ProgramResult r = Telwire(words);
    ASSERT_EQ(r.status, 0) << words[0] << "\n" << Explained(r);
  }
  EXPECT_EQ(ReadFile(home.path() / "made" / "b.bin"), "12345");
  const ProgramResult removed = Telwire({"ftp-rm", Url("made/b.bin")});
  ASSERT_EQ(removed.status, 0) << Explained(removed);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "made" / "b.bin"));
  const ProgramResult again = Telwire({"ftp-rm", Url("made/b.bin")});
  EXPECT_EQ(again.status, 5) << Explained(again);
  EXPECT_NE(again.err.find("the removal of made/b.bin: the server answered \"550 "),
            std::string::npos)
      << again.err;
  const ProgramResult broken = Telwire({"ftp-mv", Url("made"), "x\r\nDELE y"});
  EXPECT_EQ(broken.status, 2) << Explained(broken);
}

// Several URLs of one server go over one login, each to the -o in its place; one that is
// refused is told and the others still come whole, the status the refusal's.
TEST_F(CliFtp, FetchesSeveralNamesOverOneLogin) {
  const std::string a = BinaryContent(70000), b = BinaryContent(3) + "\r\x1a";
  WriteFile(home.path() / "a.bin", a);
  WriteFile(home.path() / "b.bin", b);
  const auto to = [&](const char* name) { return (local.path() / name).string(); };
  const ProgramResult r = Telwire({"fetch", "--trace", Url("a.bin"), Url("missing"), Url("b.bin"),
                                   Url(""), "-o", to("a"), "-o", to("m"), "-o", to("b")});
  EXPECT_EQ(r.status, 5) << Explained(r);
  EXPECT_TRUE(ReadFile(local.path() / "a") == a);
  EXPECT_TRUE(ReadFile(local.path() / "b") == b);
  EXPECT_FALSE(std::filesystem::exists(local.path() / "m"));
  EXPECT_NE(r.out.find("a.bin"), std::string::npos) << "the listing to standard output";
  std::size_t logins = 0;
  for (std::size_t at = r.err.find("C: USER"); at != std::string::npos;
       at = r.err.find("C: USER", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << r.err;
  EXPECT_NE(r.err.find("1 of 4 URLs failed"), std::string::npos) << r.err;
  const ProgramResult extra = Telwire({"fetch", Url("a.bin"), "-o", to("x"), "-o", to("y")});
  EXPECT_EQ(extra.status, 2) << Explained(extra);
}

// --active: pyftpdlib connects back for the data, both ways, byte for byte.
TEST_F(CliFtp, PutsAndFetchesInActiveMode) {
  const std::string bytes = BinaryContent(200000);
  WriteFile(local.path() / "up.bin", bytes);
  const ProgramResult put =
      Telwire({"put", "--active", "--trace", (local.path() / "up.bin").string(), Url("")});
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_NE(put.err.find("C: PORT "), std::string::npos) << put.err;
  EXPECT_TRUE(ReadFile(home.path() / "up.bin") == bytes);
  const ProgramResult fetched = Telwire({"fetch", "--active", Url("up.bin")});
  ASSERT_EQ(fetched.status, 0) << Explained(fetched);
  EXPECT_TRUE(fetched.out == bytes);
}

// Every file of a tree, by its path below the root, with its bytes.
std::map<std::string, std::string> TreeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] = ReadFile(entry.path());
  return files;
}

// put -r and fetch -r: a tree of 1,000 files in nested folders (binary bytes, empty files
// among them) up to pyftpdlib and down again, byte for byte.
TEST_F(CliFtp, PutsAndFetchesAWholeTreeByteForByte) {
  const std::filesystem::path tree = local.path() / "tree";
  for (int i = 0; i < 1000; ++i) {
    const std::filesystem::path folder =
        tree / ("d" + std::to_string(i % 10)) / (i % 3 == 0 ? "deeper" : "");
    std::filesystem::create_directories(folder);
    WriteFile(folder / ("f" + std::to_string(i) + ".bin"), RandomBytes(i % 7 == 0 ? 0 : i, i));
  }
  std::filesystem::create_directories(tree / "empty");
  const auto sent = TreeOf(tree);
  ASSERT_EQ(sent.size(), 1000u);
  const ProgramResult put = Telwire({"put", "-r", tree.string(), Url("up/")});
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_EQ(TreeOf(home.path() / "up"), sent);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "up" / "empty"));

  const std::filesystem::path back = local.path() / "back";
  const ProgramResult fetched = Telwire({"fetch", "-r", Url("up/"), "-o", back.string()});
  ASSERT_EQ(fetched.status, 0) << Explained(fetched);
  EXPECT_EQ(TreeOf(back), sent);
  EXPECT_TRUE(std::filesystem::is_directory(back / "empty"));
}

// proftpd and pure-ftpd: a tree up and down byte for byte, in active mode as well, and its
// top folder's listing in each shape.
TEST(CliFtpServers, MoveATreeAndListItWithProftpdAndPureFtpd) {
  const std::string host = TestAddress();
  const std::string packages = UnpackedServers().string();
  ScratchDirectory local;
  const std::filesystem::path tree = local.path() / "tree";
  for (int i = 0; i < 60; ++i) {
    const std::filesystem::path folder = tree / ("d" + std::to_string(i % 4)) / (i % 2 ? "e" : "");
    std::filesystem::create_directories(folder);
    WriteFile(folder / ("f" + std::to_string(i)), RandomBytes(i * 37, i));
  }
  const auto sent = TreeOf(tree);
  for (const std::string server : {"proftpd", "pureftpd"}) {
    const std::string program = server == "proftpd" ? "usr/sbin/proftpd" : "usr/sbin/pure-ftpd";
    if (!WhyUnpackedServerCannotRun(program).empty()) continue;
    for (const bool active : {false, true}) {
      SCOPED_TRACE(server + (active ? " active" : ""));
      ScratchDirectory home;
      RealServer ftp(server, host, 21, {"--packages", packages, "--home", home.path().string()});
      const std::string url = "ftp://" + kUser + "@" + host + "/up/";
      std::vector<std::string> put = {"put", "-r", tree.string(), url};
      const std::filesystem::path back = local.path() / (server + (active ? "-active" : ""));
      std::vector<std::string> fetch = {"fetch", "-r", url, "-o", back.string()};
      if (active) {
        put.push_back("--active");
        fetch.push_back("--active");
      }
      const ProgramResult stored = Telwire(put);
      ASSERT_EQ(stored.status, 0) << Explained(stored) << ftp.Log();
      EXPECT_EQ(TreeOf(home.path() / "up"), sent);
      const ProgramResult fetched = Telwire(fetch);
      ASSERT_EQ(fetched.status, 0) << Explained(fetched) << ftp.Log();
      EXPECT_EQ(TreeOf(back), sent);
      const ProgramResult names = Telwire({"fetch", "-l", url});
      EXPECT_EQ(names.status, 0) << Explained(names);
      EXPECT_NE(names.out.find("d0"), std::string::npos) << names.out;
      const ProgramResult entries = Telwire({"fetch", "--long", url + "d0/"});
      EXPECT_EQ(entries.status, 0) << Explained(entries);
      EXPECT_NE(entries.out.find("file            0 "), std::string::npos) << entries.out;
      EXPECT_NE(entries.out.find(" f0\n"), std::string::npos) << entries.out;
    }
  }
}

// fetch -r from a server whose listing names a way out of the folder: the listing fails with
// the refusal's status and nothing of it is written, inside the folder or out of it.
TEST(CliFtpTree, AListingWhoseNamesClimbOutIsRefusedBeforeAnythingIsWritten) {
  ScratchDirectory scratch;
  const std::filesystem::path target = scratch.path() / "inside" / "target";
  std::filesystem::create_directory(scratch.path() / "inside");
  for (const std::string& name : {std::string("../evil"), (scratch.path() / "evil").string(),
                                  std::string("a/../../evil"), std::string("..")}) {
    SCOPED_TRACE(name);
    const std::string host = TestAddress();
    ScriptedPeer data(host, 0);
    data.Send("type=file;size=2; ok\r\ntype=file;size=4; " + name + "\r\n").Close();
    data.Start();
    ScriptedPeer control(host, 0);
    control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n");
    control.ExpectLine().Send("230 in\r\n");
    control.ExpectLine().Send("211-Features:\r\n MLST type*;size*;\r\n211 End\r\n");
    control.ExpectLine().Send("227 Entering Passive Mode (1,2,3,4," +
                              std::to_string(data.port() / 256) + "," +
                              std::to_string(data.port() % 256) + ").\r\n");
    control.ExpectLine().Send("150 listing\r\n").Stall(std::chrono::milliseconds(50));
    control.Send("226 done\r\n").ExpectLine().Send("221 bye\r\n");
    control.Start();
    const ProgramResult r = RunProgram(
        kProgram, {"fetch", "-r", "ftp://" + host + ":" + std::to_string(control.port()) + "/d/",
                   "-o", target.string()});
    EXPECT_EQ(r.status, 5) << Explained(r);
    EXPECT_NE(r.err.find("which is not a name inside the folder"), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(scratch.path()), std::vector<std::string>{"inside"});
    EXPECT_TRUE(FilesIn(scratch.path() / "inside").empty());
    EXPECT_NE(control.Received().find("MLSD d/\r\n"), std::string::npos) << control.Received();
  }
}

// ;type=a as RFC 1738 writes it: TYPE A, the lines ending in LF here and CR LF on the wire, so
// pyftpdlib keeps its own LF; ;type=d lists the names. Binary stays byte for byte beside it.
TEST_F(CliFtp, MovesTextInAsciiWhereTheUrlAsksForIt) {
  const std::string text = "one\ntwo\r\nlone\rcr\n\nlast";
  WriteFile(local.path() / "t.txt", text);
  const ProgramResult put =
      Telwire({"put", "--trace", (local.path() / "t.txt").string(), Url("t.txt;type=a")});
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_NE(put.err.find("C: TYPE A"), std::string::npos) << put.err;
  EXPECT_EQ(ReadFile(home.path() / "t.txt"), "one\ntwo\nlone\rcr\n\nlast");
  WriteFile(home.path() / "u.txt", "a\nb\r\nc\n");
  const ProgramResult fetched = Telwire({"fetch", Url("u.txt;TYPE=A")});
  ASSERT_EQ(fetched.status, 0) << Explained(fetched);
  EXPECT_EQ(fetched.out, "a\nb\nc\n");
  const ProgramResult binary = Telwire({"fetch", Url("u.txt;type=i")});
  ASSERT_EQ(binary.status, 0) << Explained(binary);
  EXPECT_EQ(binary.out, "a\nb\r\nc\n");
  const ProgramResult names = Telwire({"fetch", Url(";type=d")});
  ASSERT_EQ(names.status, 0) << Explained(names);
  EXPECT_NE(names.out.find("u.txt\n"), std::string::npos) << names.out;
  EXPECT_EQ(Telwire({"fetch", Url("u.txt;type=x")}).status, 2);
}

TEST(CliMailbox, CountsAndRetrievesUnstuffed) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nfirst\r\n");
  // POP3 doubles a dot at the start of a line in transit: .leading dot travels as ..leading dot,
  // and ..two dots with three. The client must take off exactly one.
  WriteFile(messages.path() / "2", "Subject: two\r\n\r\n.leading dot\r\n..two dots\r\n");
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const std::string url = "pop3://" + kUser + "@" + host;

  const ProgramResult count = Telwire({"mailbox", url});
  ASSERT_EQ(count.status, 0) << Explained(count);
  EXPECT_EQ(count.out, "2\n");
  // The message can be chosen by option or by the path of the URL; both forms must print the same
  // bytes, CR LF line ends included.
  for (const auto& arguments : {std::vector<std::string>{"mailbox", url, "--retrieve", "2"},
                                std::vector<std::string>{"mailbox", url + "/2"}}) {
    const ProgramResult message = Telwire(arguments);
    ASSERT_EQ(message.status, 0) << Explained(message);
    EXPECT_EQ(message.out, "Subject: two\r\n\r\n.leading dot\r\n..two dots\r\n");
  }
}

// --list shows "-" for the ids only when the server has no UIDL: a UIDL that breaks off or
// holds what is not an id (a terminal's escape) fails the listing with its status.
TEST(CliMailbox, ListsIdsOnlyFromAWholeUidl) {
  const struct {
    const char* name;
    std::string uidl;
    int status;
    std::string out;
    std::string says;
  } cases[] = {
      {"ids", "+OK\r\n1 abc\r\n2 d:e\r\n.\r\n", 0, "1 10 abc\n2 20 d:e\n", ""},
      {"no UIDL", "-ERR unknown command\r\n", 0, "1 10 -\n2 20 -\n", ""},
      {"an escape in an id", "+OK\r\n1 \x1b]0;owned\x07\r\n2 x\r\n.\r\n", 5, "",
       "UIDL: The server's UIDL holds a line of another form"},
      {"cut", "+OK\r\n1 abc\r\n", 7, "", "waiting for the reply to UIDL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(static_cast<int>(&c - cases) + 1);
    ScriptedPeer server(host, 110);
    // A server without CAPA: the program logs in with USER and PASS.
    server.Send("+OK\r\n").ExpectLine().Send("-ERR\r\n");
    server.ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
    server.ExpectLine().Send("+OK\r\n1 10\r\n2 20\r\n.\r\n").ExpectLine().Send(c.uidl);
    if (c.status != 7) server.ExpectLine().Send("+OK bye\r\n");
    server.Close();
    server.Start();
    const ProgramResult listed = Telwire({"mailbox", "pop3://u@" + host, "--list"});
    EXPECT_EQ(listed.status, c.status) << Explained(listed);
    EXPECT_EQ(listed.out, c.out);
    EXPECT_NE(listed.err.find(c.says), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find('\x1b'), std::string::npos);
  }
}

// What `listen` prints of two datagrams of the text, broadcast until it has heard both.
ProgramResult HeardTwice(const std::string& text) {
  const std::string port = std::to_string(TestPort());
  ProgramResult heard;
  std::thread listener([&] {
    heard = Telwire({"listen", port, "--count", "2", "--seconds", "20"});
  });
  // The listener binds when it has started: broadcast until it has heard two and ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const ProgramResult sent = Telwire({"broadcast", port, text});
    EXPECT_EQ(sent.status, 0) << Explained(sent);
    if (sent.status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = heard.status == 0;
  }
  listener.join();
  return heard;
}

TEST(CliDatagram, ListenPrintsWhatIsBroadcast) {
  const ProgramResult heard = HeardTwice("hello \x01 there");
  ASSERT_EQ(heard.status, 0) << Explained(heard);
  // Control bytes made visible: a datagram cannot drive the terminal.
  EXPECT_EQ(heard.out, "hello \\x01 there\nhello \\x01 there\n");
}

// A datagram longer than the library's 1024-byte receive is shown whole, up to the largest.
TEST(CliDatagram, ListenPrintsALongDatagramWhole) {
  for (const std::size_t size : {std::size_t{1025}, std::size_t{65507}}) {
    const std::string text(size, 'x');
    const ProgramResult heard = HeardTwice(text);
    ASSERT_EQ(heard.status, 0) << Explained(heard);
    EXPECT_EQ(heard.out, text + "\n" + text + "\n") << size;
  }
}

TEST(CliHelp, EveryCommandHasHelpAndEndsWell) {
  for (const std::string name : {"get", "mail", "put", "fetch", "mailbox", "broadcast", "listen"}) {
    const ProgramResult r = Telwire({name, "--help"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.rfind("Usage: telwire " + name + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos) << name;
    // The statuses' table is the general help's, not repeated in each command's.
    EXPECT_EQ(r.out.find("\n  5  refused"), std::string::npos) << r.out;
  }
  const ProgramResult general = Telwire({"--help"});
  EXPECT_EQ(general.status, 0);
  EXPECT_NE(general.out.find("telwire listen PORT"), std::string::npos) << general.out;
  EXPECT_NE(general.out.find("\n  5  refused"), std::string::npos) << general.out;
}

// Every failure class: its status and one line on standard error naming the cause (a usage
// failure adds where to find help).
TEST(CliFailures, EachClassHasItsStatusAndItsLine) {
  const std::string host = TestAddress(), nobody = TestAddress(1), closing = TestAddress(2);
  ScratchDirectory site, home, local;
  WriteFile(home.path() / "there.bin", "x");
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  RealServer ftp("ftp", host, 21,
                 {"--home", home.path().string(), "--user", kUser, "--password", kPassword});
  RealServer smtp("smtp", host, 25);
  // A server that closes the connection instead of answering HELO.
  ScriptedPeer hangUp(closing, 25);
  hangUp.Send("220 ready\r\n").ExpectLine().Close();
  hangUp.Start();

  const std::string ftpUrl = "ftp://" + kUser + "@" + host + "/";
  const std::vector<std::string> mailTo = {"--from",      "a@localhost", "--to",
                                           "b@localhost", "--subject",   "s"};
  const auto mail = [&](const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"mail", url};
    words.insert(words.end(), mailTo.begin(), mailTo.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  const Environment noPassword = {{"TELWIRE_PASSWORD", std::nullopt}};
  const Environment wrongPassword = {{"TELWIRE_PASSWORD", "wrong"}};
  const struct {
    std::vector<std::string> words;
    int status;
    std::string says;
    Environment environment = kWithPassword;
  } cases[] = {
      {{"frob"}, 2, "unknown command \"frob\""},
      {{"get", "http//" + host + "/"}, 2, "malformed URL \"http//" + host + "/\": has no scheme"},
      {{"get", "http://" + host + "/a b"}, 2, "holds the character 0x20 where it may not stand"},
      {{"get", "gopher://" + host + "/"},
       2,
       "unknown scheme \"gopher://\": use http:// or https://"},
      {{"get", "http://" + host + ":65536/"}, 2, "has a port that is not a number from 1 to 65535"},
      {{"get", "http://" + host + ":8080/"},
       4,
       "cannot connect to " + host + ":8080: connection refused"},
      {{"get", "-Y", "http://" + host + "/"}, 2, "unknown option -Y"},
      {{"get", "-O", "-o", "x", "http://" + host + "/x"}, 2, "-o and -O: one name for the output"},
      {{"get", "-I", "-d", "x", "http://" + host + "/"}, 2, "-I and -d: a HEAD sends no body"},
      {{"get", "-X", "GET /x", "http://" + host + "/"}, 2, "-X: \"GET /x\" is not a method's"},
      {{"get", "-T", "/nonexistent", "http://" + host + "/"}, 3, "cannot read /nonexistent"},
      {{"get", "-w", "%{nope}", "http://" + host + "/"}, 2, "-w: no variable \"nope\""},
      {{"get", "-m", "1s", "http://" + host + "/"}, 2, "-m \"1s\" is not a number of seconds"},
      {{"get", "--connect-timeout", "0", "http://" + host + "/"}, 2, "is no time at all"},
      {{"get", "-T", "-", "-d", "x", "http://" + host + "/"},
       2,
       "-T and -d: one body for the request"},
      {{"get", "http://" + host + "/", "-H", "a\r\nb: c"}, 2, "the -H line holds a line break"},
      {{"fetch", "ftp://u:pw@" + host + "/f"}, 2, "a password never goes on the command line"},
      {{"fetch", ftpUrl + "f"}, 2, "no password for telwire: set TELWIRE_PASSWORD", noPassword},
      {{"fetch", ftpUrl + "%0D%0ADELE%20x"}, 2, "holds an escaped CR, LF or NUL"},
      {{"mail", "smtp://" + host, "--to", "b", "--subject", "s"}, 2, "missing --from"},
      {mail("smtp://" + host, {"--subject", "again"}), 2, "--subject given twice"},
      {{"mail", "smtp://" + host, "--from", "a@localhost", "--to", "b@localhost", "--subject",
        "x\nBcc: c"},
       2,
       "--subject holds a line break"},
      {{"mail", "smtp://" + host, "--from", "<> AUTH=<boss@corp>", "--to", "b@localhost"},
       2,
       "the mail: The sender is not one mailbox address"},
      {{"mailbox", "pop3://" + host}, 2, "the URL names no user"},
      {{"mailbox", "pop3://u@" + host, "--retrieve", "0"}, 2, "--retrieve \"0\" is not a number"},
      {{"listen", "0"}, 2, "port \"0\" is not a number from 1 to 65535"},
      {{"broadcast", "65536", "x"}, 2, "port \"65536\""},
      // No datagram carries more: refused before anything is sent.
      {{"broadcast", "9", std::string(65508, 'x')},
       2,
       "TEXT is 65508 bytes; one datagram carries at most 65507"},
      {{"put", "only-one-argument"}, 2, "missing FILE and URL"},
      {{"put", "/nonexistent/up.bin", ftpUrl},
       3,
       "cannot read /nonexistent/up.bin: No such file or directory"},
      {mail("smtp://" + host, {"--body", "/nonexistent"}), 3, "cannot read /nonexistent"},
      {{"fetch", ftpUrl + "there.bin", "-o", "/nonexistent/x"}, 3, "cannot create /nonexistent/x"},
      {{"get", "http://" + nobody + "/"},
       4,
       "cannot connect to " + nobody + ":80: connection refused"},
      {{"get", "http://nowhere.invalid/"},
       8,
       "cannot connect to nowhere.invalid:80: host not found"},
      {{"fetch", "ftp://" + nobody + "/f"}, 4, "cannot connect to " + nobody + ":21"},
      {mail("smtp://" + nobody), 4, "cannot connect to " + nobody + ":25: connection refused"},
      {{"fetch", "ftp://nowhere.invalid/f"},
       8,
       "cannot connect to nowhere.invalid:21: host not found"},
      {mail("smtp://nowhere.invalid"), 8, "cannot connect to nowhere.invalid:25: host not found"},
      {{"mailbox", "pop3://u@nowhere.invalid"}, 8, "nowhere.invalid:110: host not found"},
      {{"mailbox", "pop3://u@" + nobody}, 4, "cannot connect to " + nobody + ":110"},
      {{"get", "-f", "http://" + host + "/missing"},
       5,
       "the server answered \"HTTP/1.1 404 Not Found\""},
      {{"fetch", ftpUrl + "missing"}, 5, "the retrieval of missing: the server answered \"550 "},
      {{"fetch", ftpUrl + "there.bin"}, 5, "the login: the server answered \"530 ", wrongPassword},
      {{"fetch", "ftp://" + host + "/there.bin"},
       5,
       "the login: the server answered \"530 Anonymous"},
      {mail("smtp://" + closing), 7,
       "the mail: The connection broke off while waiting for the reply to EHLO"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    const ProgramResult r = Telwire(c.words, "", c.environment);
    EXPECT_EQ(r.status, c.status) << line << "\n" << Explained(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
    const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
    EXPECT_EQ(lines, c.status == 2 ? 2 : 1) << line << "\n" << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << line;
  }
}

// An argument of 130 KB echoed in a message gives a short line that still says what and why.
TEST(CliFailures, AnOversizedArgumentIsCutInItsMessage) {
  const std::string huge(130000, '9'), host = TestAddress();
  const struct {
    std::vector<std::string> words;
    std::string start, end;
  } cases[] = {
      {{huge}, "telwire: unknown command \"999", "999\"\n"},
      {{"help", huge}, "telwire help: no command \"999", "999\"\n"},
      {{"listen", huge}, "telwire listen: port \"999", "\" is not a number from 1 to 65535\n"},
      {{"get", "http://" + host + "/" + huge + "\x01"},
       "telwire get: malformed URL \"http://" + host + "/999",
       "where it may not stand\n"},
      {{"put", huge, "ftp://" + host + "/x"},
       "telwire put: cannot read 999",
       "File name too long\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Telwire(c.words);
    EXPECT_EQ(r.status, 2 + (c.words[0] == "put")) << c.start;
    const std::string line = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_LT(line.size(), 600u) << c.start;
    EXPECT_EQ(line.rfind(c.start, 0), 0u) << line;
    EXPECT_NE(line.find(" bytes not shown) "), std::string::npos) << line;
    EXPECT_EQ(line.size() - line.rfind(c.end), c.end.size()) << line;
  }
}

TEST(CliFailures, ADataConnectionCutMidwayHasItsOwnStatus) {
  ScratchDirectory local;
  ScriptedDownload server(ScriptedDownload::End::ResetAfterOne);
  const ProgramResult r = Telwire(server.Fetch((local.path() / "f").string()));
  EXPECT_EQ(r.status, 7) << Explained(r);
  EXPECT_EQ(r.err,
            "telwire fetch: the retrieval of f: The connection broke off while receiving the "
            "data; what arrived is kept in " +
                (local.path() / "f.part").string() + "\n");
}

TEST(CliProgress, DrawnInPlaceOnATerminalNeverIntoAPipe) {
  ScratchDirectory local;
  const auto saved = (local.path() / "f").string();
  {
    ScriptedDownload server;
    // The terminal receives standard error only, and everything drawn there comes back in r.err.
    const ProgramResult r = RunOnTerminal(kProgram, server.Fetch(saved), kWithPassword);
    ASSERT_EQ(r.status, 0) << Explained(r);
    // 655360 bytes are 640 times 1024, which is the 640.0 KiB looked for below.
    EXPECT_EQ(ReadFile(saved).size(), 655360u);
    // Redrawn in place: a carriage return and "erase to the end of the line" before each.
    EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\r'), 2) << r.err;
    EXPECT_NE(r.err.find("\x1b[K"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("KiB/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("640.0 KiB"), std::string::npos) << r.err;
    // r.err keeps the raw bytes of every redraw, not the final look of the line, so these texts
    // may come from different moments of the transfer.
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
  }
  {
    // The block above has ended, so its server is already destroyed when this one starts. The same
    // download now runs with standard error on a pipe, where nothing may be drawn.
    ScriptedDownload server;
    const ProgramResult r = Telwire(server.Fetch(saved));
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace telwire::test
