#pragma once
// What the tests of the telwire program share: running it, explaining a result, random bytes,
// the one mail a server stored, the FTP server fixture, a scripted download.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "RealServer.h"
#include "RunProgram.h"
#include "ScriptedPeer.h"

namespace telwire::test {

inline const std::string kProgram = TELWIRE_CLI_PROGRAM;
inline const std::string kUser = "telwire";
inline const std::string kPassword = "secret";
inline const Environment kWithPassword = {{"TELWIRE_PASSWORD", kPassword}};

inline ProgramResult Telwire(const std::vector<std::string>& arguments,
                             const std::string& input = "",
                             const Environment& environment = kWithPassword) {
  return RunProgram(kProgram, arguments, input, environment);
}

inline std::string Explained(const ProgramResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

/// The names in the directory, in order.
inline std::vector<std::string> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

/// The one mail the SMTP server stored; a failure, and "", when it stored none or several.
inline std::string OnlyMailIn(const RealServer& smtp) {
  const std::vector<std::filesystem::path> stored = StoredMails(smtp);
  EXPECT_EQ(stored.size(), 1u) << smtp.Log();
  return stored.size() == 1 ? ReadFile(stored[0]) : "";
}

// pyftpdlib on the test's own address, serving a scratch home to kUser.
class CliFtp : public ::testing::Test {
 protected:
  const std::string host = TestAddress();
  ScratchDirectory home, local;
  // One passive port, so that a transcript names it.
  RealServer ftp{"ftp",
                 host,
                 21,
                 {"--home", home.path().string(), "--user", kUser, "--password", kPassword,
                  "--passive-ports", "30000-30000"}};
  std::string Url(const std::string& name) { return "ftp://" + kUser + "@" + host + "/" + name; }
};

// A scripted FTP download of ten 64 KiB blocks a tenth of a second apart, its size announced
// in the 150 reply the way many servers put it; the data connection closes after them, or is
// reset after the first.
class ScriptedDownload {
 public:
  enum class End { Close, ResetAfterOne };
  static constexpr int kBlocks = 10;
  static constexpr std::size_t kBlockSize = 64 * 1024;
  const std::string host = TestAddress();
  ScriptedPeer control;
  ScriptedPeer data{host, 0};

  explicit ScriptedDownload(End end = End::Close, std::uint16_t controlPort = 21)
      : control(host, controlPort) {
    for (int i = 0; i < (end == End::Close ? kBlocks : 1); ++i)
      data.Send(std::string(kBlockSize, 'x')).Stall(std::chrono::milliseconds(100));
    if (end == End::Close)
      data.Close();
    else
      data.Reset();
    const std::string port =
        std::to_string(data.port() / 256) + "," + std::to_string(data.port() % 256);
    control.Send("220 ready\r\n")
        .ExpectLine()
        .Send("331 password?\r\n")
        .ExpectLine()
        .Send("230 in\r\n");
    control.ExpectLine().Send("200 binary\r\n");
    control.ExpectLine().Send("213 " + std::to_string(kBlocks * kBlockSize) + "\r\n");
    control.ExpectLine().Send("227 Entering Passive Mode (1,2,3,4," + port + ").\r\n");
    control.ExpectLine().Send(
        "150 Opening BINARY mode data connection for f (655360 bytes).\r\n226 done\r\n");
    control.ExpectLine().Send("221 bye\r\n").Close();
    data.Start();
    control.Start();
  }
  std::vector<std::string> Fetch(const std::string& to, std::uint16_t port = 21) {
    return {"fetch", "ftp://" + kUser + "@" + host + ":" + std::to_string(port) + "/f", "-o", to};
  }
};

}  // namespace telwire::test
