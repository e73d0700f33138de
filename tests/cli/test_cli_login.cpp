// The get command logging in: -u NAME or the URL's user, the password from TELWIRE_PASSWORD,
// never the command line; Basic kept off plain http unless --plain-auth; against nginx.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cli.h"
#include "RealServer.h"
#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

TEST(CliLogin, RefusesAPasswordOnTheCommandLine) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"get", "-u", "me:hunter2", "http://127.0.0.1/"},
        std::vector<std::string>{"get", "http://me:hunter2@127.0.0.1/"}}) {
    const ProgramResult r = Telwire(words);
    EXPECT_EQ(r.status, 2) << Explained(r);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TELWIRE_PASSWORD"), std::string::npos) << r.err;
  }
}

TEST(CliLogin, LogsInToNginxWithBasicOverHttpsAndOverHttpOnlyWhenAllowed) {
  const std::string host = TestAddress();
  ScratchDirectory root, scratch;
  WriteFile(root.path() / "private.txt", "behind a login");
  // "me" with the password "pw".
  WriteFile(scratch.path() / "users", "me:$apr1$zhSGGhc1$yvr4F8drJ73/driX.LE5C1\n");
  const TestCertificates certificates({host});
  RealServer nginx("nginx", host, 8080,
                   {"--root", root.path().string(), "--port", "8080", "--secure-port", "8443",
                    "--cert", certificates.File("chain.pem"), "--key", certificates.File("key.pem"),
                    "--basic-auth", (scratch.path() / "users").string()});
  const Environment withPassword = {{"TELWIRE_PASSWORD", "pw"}};
  const std::string secure = "https://" + host + ":8443/private.txt";
  const std::string plain = "http://" + host + ":8080/private.txt";
  const struct {
    std::vector<std::string> words;
    int status;
    const char* out;
  } rows[] = {
      {{"get", "-f", "--cacert", certificates.File("ca.pem"), secure}, 5, ""},
      {{"get", "-u", "me", "--cacert", certificates.File("ca.pem"), secure}, 0, "behind a login"},
      {{"get", "--cacert", certificates.File("ca.pem"), "https://me@" + host + ":8443/private.txt"},
       0,
       "behind a login"},
      {{"get", "-u", "me", plain}, 6, ""},
      {{"get", "-u", "me", "--plain-auth", plain}, 0, "behind a login"},
  };
  for (const auto& row : rows) {
    const ProgramResult r = Telwire(row.words, "", withPassword);
    EXPECT_EQ(r.status, row.status) << Explained(r);
    EXPECT_EQ(r.out, row.out) << Explained(r);
  }
  const ProgramResult traced = Telwire(
      {"get", "-v", "-u", "me", "--cacert", certificates.File("ca.pem"), secure}, "", withPassword);
  ASSERT_EQ(traced.status, 0) << Explained(traced);
  // "me:pw" in base64.
  EXPECT_EQ(traced.err.find("bWU6cHc="), std::string::npos) << traced.err;
  EXPECT_NE(traced.err.find("Authorization: Basic ****"), std::string::npos) << traced.err;
}

TEST(CliLogin, ShowsAClientCertificateAndChecksPinnedKeys) {
  const std::string host = TestAddress();
  ScratchDirectory root;
  WriteFile(root.path() / "page.txt", "for known clients");
  const TestCertificates certificates({host});
  RealServer nginx("nginx", host, 8080,
                   {"--root", root.path().string(), "--port", "8080", "--secure-port", "8443",
                    "--cert", certificates.File("chain.pem"), "--key", certificates.File("key.pem"),
                    "--client-ca", certificates.File("ca.pem")});
  const std::string pin = ReadFile(certificates.File("key.pin"));
  const std::vector<std::string> get = {"get",
                                        "-f",
                                        "--cacert",
                                        certificates.File("ca.pem"),
                                        "--cert",
                                        certificates.File("client.pem"),
                                        "--key",
                                        certificates.File("client-encrypted.key"),
                                        "https://" + host + ":8443/page.txt"};
  const Environment phrase = {{"TELWIRE_KEY_PASSWORD", "phrase"}};
  const struct {
    std::vector<std::string> more;
    Environment environment;
    int status;
  } rows[] = {
      {{}, phrase, 0},
      {{"--pinnedpubkey", pin.substr(0, pin.find('\n'))}, phrase, 0},
      {{"--pinnedpubkey", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, phrase, 6},
      {{"--pinnedpubkey", "md5//AAAA"}, phrase, 2},
      {{}, {{"TELWIRE_KEY_PASSWORD", "wrong"}}, 6},
  };
  for (const auto& row : rows) {
    std::vector<std::string> words = get;
    words.insert(words.end(), row.more.begin(), row.more.end());
    const ProgramResult r = Telwire(words, "", row.environment);
    EXPECT_EQ(r.status, row.status) << Explained(r);
    if (row.status == 0) {
      EXPECT_EQ(r.out, "for known clients");
    }
  }
}

TEST_F(CliFtp, TakesTheLoginFromMinusUAsFromTheUrl) {
  WriteFile(local.path() / "up.bin", "bytes");
  const std::string plain = "ftp://" + host + "/up.bin";
  ProgramResult r = Telwire({"put", (local.path() / "up.bin").string(), plain, "-u", kUser});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(ReadFile(home.path() / "up.bin"), "bytes");
  r = Telwire({"fetch", "-u", kUser, plain});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "bytes");
  r = Telwire({"fetch", "-u", "someone", Url("up.bin")});
  EXPECT_EQ(r.status, 2) << Explained(r);
}

TEST(CliLogin, ReadsTheMailboxOfMinusU) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nfirst\r\n");
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const ProgramResult r = Telwire({"mailbox", "-u", kUser, "pop3://" + host});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "1\n");
}

}  // namespace
}  // namespace telwire::test
