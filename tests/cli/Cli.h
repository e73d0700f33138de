#pragma once
// What the tests of the telwire program share: running it, explaining a result, the FTP
// server fixture.

#include <gtest/gtest.h>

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

}  // namespace telwire::test
