// get --limit-rate: curl's rates taken, anything else refused before a byte is sent, and the
// paced bytes whole both ways. That the rate holds is bench_compressed's to show.
#include "Cli.h"

namespace telwire::test {
namespace {

TEST(CliLimitRate, RefusesWhatIsNoRate) {
  for (const char* rate : {"", "k", "1x", "1.2.3", "0", "0.5", "-5", "1kb", "9e30"}) {
    SCOPED_TRACE(rate);
    const ProgramResult r = Telwire({"get", "--limit-rate", rate, "http://127.0.0.1:9/"});
    EXPECT_EQ(r.status, 2) << Explained(r);
    EXPECT_NE(r.err.find("is not a rate"), std::string::npos) << r.err;
  }
}

TEST(CliLimitRate, PacedBytesCrossWholeBothWays) {
  const std::string host = TestAddress();
  ScratchDirectory local;
  const std::string bytes = RandomBytes(300'000, 4);
  const std::string file = (local.path() / "up.bin").string();
  WriteFile(file, bytes);
  for (const char* rate : {"8m", "3.5M", "4000k", "1g"}) {
    SCOPED_TRACE(rate);
    {
      ScriptedPeer server(host, 8080);
      server.ExpectLinesUntil("").Send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n").Close();
      server.Start();
      const ProgramResult r =
          Telwire({"get", "-T", file, "--limit-rate", rate, "http://" + host + ":8080/up"});
      EXPECT_EQ(r.status, 0) << Explained(r);
      EXPECT_NE(server.Received().find("\r\n\r\n" + bytes), std::string::npos);
    }
    ScriptedPeer server(host, 8080);
    server.ExpectLinesUntil("")
        .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
              bytes)
        .Close();
    server.Start();
    const ProgramResult r = Telwire({"get", "--limit-rate", rate, "http://" + host + ":8080/down"});
    EXPECT_EQ(r.status, 0) << Explained(r);
    EXPECT_TRUE(r.out == bytes) << r.out.size() << " bytes came";
  }
}

}  // namespace
}  // namespace telwire::test
