// The program as a shell user meets it: its help, manual and completion as installed; its
// files, which a failure or Ctrl-C never destroys; its terminal and its secrets; listen's
// readiness and its busy port.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;

const fs::path kPrefix = fs::path(kProgram).parent_path().parent_path();
const std::vector<std::string> kCommands = {"get",       "mail",   "put",       "fetch",
                                            "ftp-rm",    "ftp-mv", "ftp-mkdir", "mailbox",
                                            "broadcast", "listen"};

// The long options a command's help lists, from its rows ("  -o, --output FILE  ...").
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  const std::regex row(R"(^  (?:-., |    )--([a-z-]+))");
  std::size_t start = 0;
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch match;
    const std::string line = help.substr(start, end - start);
    if (std::regex_search(line, match, row)) options.insert(match[1]);
  }
  return options;
}

TEST(CliHelp, HelpCommandIsTheCommandsHelpAndTheManualListsEveryOption) {
  const std::string manual = ReadFile(kPrefix / "share" / "man" / "man1" / "telwire.1");
  for (const std::string& command : kCommands) {
    const ProgramResult asked = Telwire({"help", command});
    ASSERT_EQ(asked.status, 0) << command;
    EXPECT_EQ(asked.out, Telwire({command, "--help"}).out) << command;
    const std::set<std::string> options = HelpOptions(asked.out);
    EXPECT_TRUE(options.count("help")) << asked.out;
    for (const std::string& option : options) {
      std::string escaped;
      for (const char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(manual.find("\\-\\-" + escaped), std::string::npos)
          << "the manual lacks --" << option << " of " << command;
    }
    EXPECT_NE(manual.find(".B " + command), std::string::npos) << command;
  }
  // The manual's exit statuses are the help's.
  const std::string general = Telwire({"--help"}).out;
  const std::regex status(R"(\n  (\d+)  )");
  int statuses = 0;
  for (auto it = std::sregex_iterator(general.begin(), general.end(), status);
       it != std::sregex_iterator(); ++it, ++statuses)
    EXPECT_NE(manual.find(".B " + (*it)[1].str() + "\n"), std::string::npos)
        << "the manual lacks status " << (*it)[1];
  EXPECT_GE(statuses, 10) << general;
  const ProgramResult unknown = Telwire({"help", "frob"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no command \"frob\""), std::string::npos) << unknown.err;
}

TEST(CliHelp, TheInstalledCompletionOffersCommandsAndEachCommandsOptions) {
  const fs::path completion = kPrefix / "share" / "bash-completion" / "completions" / "telwire";
  ASSERT_TRUE(fs::exists(completion));
  const auto complete = [&](const std::string& words, int current) {
    const std::string script = "source '" + completion.string() + "'; COMP_WORDS=(" + words +
                               "); COMP_CWORD=" + std::to_string(current) +
                               "; _telwire; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return RunProgram("/bin/bash", {"-c", script}).out;
  };
  EXPECT_EQ(complete("'" + kProgram + "' ma", 1), "mail\nmailbox\n");
  const std::string options = complete("'" + kProgram + "' fetch --", 2);
  for (const std::string option : {"--output", "--trace", "--cacert", "--silent", "--help"})
    EXPECT_NE(options.find(option + "\n"), std::string::npos) << options;
  // A value that is a file is completed as a file name; another is not.
  EXPECT_EQ(complete("telwire get -o /et", 3), "/etc\n");
  EXPECT_EQ(complete("telwire get -H /et", 3), "\n");
}

// fish and zsh have the same commands and options, from the same table: fish completes as it
// would at the prompt; zsh's _arguments is stood in for, to see the descriptions it would be given.
TEST(CliHelp, TheFishAndZshCompletionsOfferTheSameOptions) {
  const fs::path share = kPrefix / "share";
  const fs::path fish = share / "fish" / "vendor_completions.d" / "telwire.fish";
  const fs::path zsh = share / "zsh" / "vendor-completions" / "_telwire";
  ASSERT_TRUE(fs::exists(fish) && fs::exists(zsh));
  const auto fishCompletes = [&](const std::string& line) {
    const ProgramResult r = RunProgram(
        "/usr/bin/fish",
        {"--no-config", "-c", "source '" + fish.string() + "'; complete -C '" + line + "'"});
    EXPECT_EQ(r.status, 0) << Explained(r);
    return r.out;
  };
  EXPECT_EQ(fishCompletes("telwire ma"),
            "mail\tmail smtp[s]://host[:port] --from A --to B\n"
            "mailbox\tmailbox pop3[s]://user@host[:port][/N]\n");
  const std::string fishOptions = fishCompletes("telwire fetch --");
  for (const std::string option : {"--output\t", "--continue\t", "--trace\t", "--help\t"})
    EXPECT_NE(fishOptions.find(option), std::string::npos) << fishOptions;
  EXPECT_EQ(fishOptions.find("--location"), std::string::npos) << fishOptions;
  EXPECT_NE(fishCompletes("telwire get -o /et").find("/etc/"), std::string::npos);
  EXPECT_EQ(fishCompletes("telwire mail --subject /et"), "");

  const ProgramResult syntax = RunProgram("/usr/bin/zsh", {"-n", zsh.string()});
  EXPECT_EQ(syntax.status, 0) << Explained(syntax);
  const ProgramResult descriptions = RunProgram(
      "/usr/bin/zsh", {"-f", "-c",
                       "words=(telwire get -); CURRENT=3; _arguments() { print -rl -- \"$@\" };"
                       " source '" +
                           zsh.string() + "'"});
  ASSERT_EQ(descriptions.status, 0) << Explained(descriptions);
  // -o and -O may be given again (one for each URL), as -H may; -o's value is a file; -C
  // excludes its own long form.
  for (const std::string description :
       {"\n*-o+[write the body to FILE", "]:FILE:_files\n", "\n*-O[", "\n*-H+[send the field",
        "\n*--header=[", "\n(-C --continue-at)-C+[",
        "\n(-h --help)--help[show the command's help]\n"})
    EXPECT_NE(descriptions.out.find(description), std::string::npos) << description << "\n"
                                                                     << descriptions.out;
}

// Ctrl-C, a refusal or a broken transfer: the file that was there stays as it was, and what
// arrived is kept beside it in NAME.part, named on standard error, for --continue.
TEST(CliFiles, AFailureOrCtrlCLeavesTheExistingTargetIntactAndKeepsThePart) {
  ScratchDirectory local;
  const fs::path target = local.path() / "kept.bin", part = local.path() / "kept.bin.part";
  const std::string before = "the file that was there\n";
  const auto keptIsAPrefix = [&] {
    const std::string kept = ReadFile(part);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, std::string(kept.size(), 'x'));
  };
  {
    WriteFile(target, before);
    ScriptedDownload server;
    const ProgramResult r = RunAndInterrupt(kProgram, server.Fetch(target.string()), kWithPassword,
                                            [&](const ProgramResult&) {
                                              // Interrupted once the transfer is under way: some
                                              // bytes have landed beside it.
                                              return fs::exists(part) && fs::file_size(part) > 0;
                                            });
    EXPECT_EQ(r.status, -1) << "ended by the signal\n" << Explained(r);
    EXPECT_EQ(ReadFile(target), before);
    EXPECT_EQ(FilesIn(local.path()), (std::vector<std::string>{"kept.bin", "kept.bin.part"}));
    EXPECT_NE(r.err.find("what arrived is kept in " + part.string() + "\n"), std::string::npos)
        << r.err;
    keptIsAPrefix();
  }
  {
    ScriptedDownload server(ScriptedDownload::End::ResetAfterOne);
    const ProgramResult r = Telwire(server.Fetch(target.string()));
    EXPECT_EQ(r.status, 7) << Explained(r);
    EXPECT_EQ(ReadFile(target), before);
    EXPECT_EQ(FilesIn(local.path()), (std::vector<std::string>{"kept.bin", "kept.bin.part"}));
    keptIsAPrefix();
  }
}

// Nobody listens at the address: a status 3 shows the output was refused before connecting.
TEST(CliFiles, AnOutputThatCannotBeWrittenIsRefusedBeforeConnecting) {
  const std::string nobody = TestAddress(1);
  ScratchDirectory local;
  fs::create_directory(local.path() / "sub");
  for (const std::string& output :
       {(local.path() / "sub").string() + "/", (local.path() / "missing" / "f").string(),
        (local.path() / "sub").string()}) {
    for (const auto& words :
         {std::vector<std::string>{"fetch", "ftp://" + nobody + "/f", "-o", output},
          std::vector<std::string>{"get", "http://" + nobody + "/f", "-o", output}}) {
      const ProgramResult r = Telwire(words);
      EXPECT_EQ(r.status, 3) << output << "\n" << Explained(r);
      EXPECT_NE(r.err.find("cannot create " + output), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(FilesIn(local.path()), std::vector<std::string>{"sub"});
}

TEST_F(CliFtp, PutFromStandardInputAndFetchToStandardOutputCrossRandomBytesWhole) {
  const std::string bytes = RandomBytes(3 << 20, 24);
  const ProgramResult put = Telwire({"put", "-", Url("piped.bin")}, bytes);
  ASSERT_EQ(put.status, 0) << Explained(put);
  EXPECT_TRUE(ReadFile(home.path() / "piped.bin") == bytes);

  const ProgramResult shown = Telwire({"fetch", "-s", Url("piped.bin"), "-o", "-"});
  ASSERT_EQ(shown.status, 0) << Explained(shown);
  EXPECT_TRUE(shown.out == bytes);
  EXPECT_TRUE(FilesIn(local.path()).empty()) << "\"-\" is no file";

  const ProgramResult nameless = Telwire({"put", "-", Url("")}, "x");
  EXPECT_EQ(nameless.status, 2) << Explained(nameless);
  EXPECT_NE(nameless.err.find("standard input has no name"), std::string::npos) << nameless.err;
}

TEST(CliProgress, SilentDrawsNoProgressLineOnATerminal) {
  ScratchDirectory local;
  ScriptedDownload server;
  std::vector<std::string> words = server.Fetch((local.path() / "f").string());
  words.push_back("-s");
  const ProgramResult r = RunOnTerminal(kProgram, words, kWithPassword);
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.err, "");
}

TEST(CliSecrets, EchoComesBackWhenCtrlCEndsThePasswordPrompt) {
  const std::string host = TestAddress();
  const TerminalRun run =
      InterruptAtPrompt(kProgram, {"fetch", "ftp://" + kUser + "@" + host + "/f"},
                        {{"TELWIRE_PASSWORD", std::nullopt}}, "Password for ");
  EXPECT_NE(run.result.err.find("Password for telwire@" + host + ": "), std::string::npos)
      << run.result.err;
  EXPECT_FALSE(run.echoWhileAsking) << "echo is off while the password is typed";
  EXPECT_EQ(run.result.status, -1) << "ended by the signal";
  EXPECT_TRUE(run.echoAfter) << "echo is back";
}

// While a transfer stalls, the password is nowhere in what the process shows of its
// environment (and the process is not dumpable, so another may not even read it).
TEST(CliSecrets, ThePasswordLeavesTheEnvironmentOnceRead) {
  const TestCertificates certificates({TestAddress()});
  // The login's password, an encrypted client key's pass phrase (read even for ftp://), and
  // a proxy's password (a get through a proxy that names a user).
  const struct {
    std::string variable;
    std::vector<std::string> more;
    std::string value;
    bool throughProxy = false;
  } rows[] = {
      {"TELWIRE_PASSWORD", {}, "a-password-of-its-own"},
      {"TELWIRE_KEY_PASSWORD",
       {"--cert", certificates.File("client.pem"), "--key",
        certificates.File("client-encrypted.key")},
       "phrase"},
      {"TELWIRE_PROXY_PASSWORD", {}, "a-proxy-password", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    ScratchDirectory local;
    std::optional<ScriptedDownload> server;
    std::optional<ScriptedPeer> proxy;
    const std::string& marker = row.value;
    std::string environment;
    bool read = false;
    std::vector<std::string> words;
    if (row.throughProxy) {
      // The proxy's answer stalls once part of the body is in.
      proxy.emplace(TestAddress(), 0);
      proxy->ExpectLinesUntil("")
          .Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'))
          .Stall(std::chrono::seconds(3));
      proxy->Start();
      words = {"get",
               "-s",
               "-x",
               "http://lab@" + TestAddress() + ":" + std::to_string(proxy->port()),
               "http://" + TestAddress(1) + "/f",
               "-o",
               (local.path() / "f").string()};
    } else {
      server.emplace();
      words = server->Fetch((local.path() / "f").string());
    }
    words.insert(words.end(), row.more.begin(), row.more.end());
    Environment given = {{row.variable, marker}};
    if (row.variable != "TELWIRE_PASSWORD") given["TELWIRE_PASSWORD"] = "a-password-of-its-own";
    const ProgramResult r = RunAndInterrupt(kProgram, words, given, [&](const ProgramResult&) {
      for (const auto& entry : fs::directory_iterator(local.path())) {
        std::error_code renamed;  // the partial file may be renamed into place meanwhile
        if (fs::file_size(entry.path(), renamed) == 0 || renamed) continue;
        // The download is under way: the login is done. The program is this run's by its
        // output directory, not another test's running at the same time.
        if (const std::optional<std::string> shown =
                ProcessFile(ProgramNaming(kProgram, local.path().string()), "environ")) {
          environment = *shown;
          read = true;
        }
        return true;
      }
      return false;
    });
    EXPECT_TRUE(read) << Explained(r);
    EXPECT_EQ(environment.find(marker), std::string::npos);
    // The variable's name may stay in the process's first environment block, its value cleared.
    EXPECT_EQ(environment.find(row.variable + "=" + marker.substr(0, 1)), std::string::npos);
  }
}

TEST(CliSecrets, AMalformedUrlIsNeverShownWithItsPassword) {
  for (const std::string url : {"ftp://ann:hunter2@host/a b", "http//ann:hunter2@host/",
                                "ftp://ann:hunter2@host/%zz", "ftp://ann:hunter2@[zz]/"}) {
    const ProgramResult r = Telwire({"fetch", url});
    EXPECT_EQ(r.status, 2) << Explained(r);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
  const ProgramResult extra = Telwire({"fetch", "ftp://host/a", "ftp://ann:hunter2@host/b"});
  EXPECT_EQ(extra.err.find("hunter2"), std::string::npos) << extra.err;
}

TEST(CliDatagram, ListenSaysWhenItListensAndWhyItCannot) {
  const std::string port = std::to_string(TestPort());
  ProgramResult first;
  std::thread listener([&] { first = Telwire({"listen", port, "--seconds", "2"}); });
  // The second listener is started only once the first is surely bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProgramResult second = Telwire({"listen", port, "--seconds", "1"});
  listener.join();
  EXPECT_EQ(first.status, 0) << Explained(first);
  EXPECT_EQ(first.err, "telwire listen: listening on port " + port + "\n");
  EXPECT_EQ(second.status, 3) << Explained(second);
  EXPECT_EQ(second.err,
            "telwire listen: cannot listen on port " + port + ": Address already in use\n");
}

}  // namespace
}  // namespace telwire::test
