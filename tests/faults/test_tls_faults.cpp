// The page fetch, the mail and the mailbox read over TLS, their dialogues broken at every step
// in every way behind a TLS front (tests/servers/tlsproxy.py): a server's close reaches the
// client as close_notify, a reset as a reset without it. The operation ends, reports failure
// where the break comes before its last judged reply, raises nothing, leaves no descriptor.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "FaultInjection.h"
#include "RealServer.h"
#include "telwire/HttpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire::test {
namespace {

struct SecureOperation {
  std::uint16_t port;  // where the TLS front listens
  std::function<bool(const std::string& host, const TlsOptions& tls)> run;
};

// Each sequence's whole operation through its secure client, over implicit TLS.
const std::map<Sequence, SecureOperation>& SecureOperations() {
  static const std::map<Sequence, SecureOperation> operations = {
      {Sequence::kHttp,
       {443,
        [](const std::string& host, const TlsOptions& tls) {
          std::string header, body;
          return FetchSecurePage(host, "/", header, body, tls) && header == kPageHeader &&
                 body == kPageBody;
        }}},
      {Sequence::kPop3,
       {995,
        [](const std::string& host, const TlsOptions& tls) {
          if (PopConnectSecure(host, "u", "p", PopSecurity::kImplicitTls, tls) <= 0) return false;
          const bool read = PopMessageCount() == 1 && PopRetrieve(1) == kMessage;
          PopQuit();
          return read;
        }}},
      {Sequence::kSmtp,
       {465,
        [](const std::string& host, const TlsOptions& tls) {
          if (SmtpConnectSecure(host, SmtpSecurity::kImplicitTls, tls) <= 0) return false;
          const bool sent = SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient) &&
                            SmtpSendMessage(kSender, kRecipient, "s", kBody);
          SmtpClose();
          return sent;
        }}},
  };
  return operations;
}

std::vector<FaultCase> SecureFaultCases() {
  std::vector<FaultCase> cases;
  for (const auto& [name, operation] : SecureOperations()) {
    auto more = FaultCasesOf(name, Dialogues().at(name).transcript);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

// The scripted server behind a TLS front on the operation's port, with certificates made for
// the test's address.
class BehindTls {
 public:
  BehindTls(const std::string& host, std::uint16_t port, ScriptedPeer& peer)
      : certificates_({host}),
        front_("tlsproxy", host, port,
               {"--port", std::to_string(port), "--upstream", std::to_string(peer.port()), "--cert",
                certificates_.File("chain.pem"), "--key", certificates_.File("key.pem")}) {}
  TlsOptions Trust() const { return {certificates_.File("ca.pem")}; }

 private:
  TestCertificates certificates_;
  RealServer front_;
};

class BrokenSecureServer : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { SocketTimeLimits().wait = kWaitLimit; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
};

TEST_P(BrokenSecureServer, EndsAndReportsFailureWithoutLeaks) {
  const FaultCase& c = GetParam();
  const Dialogue& dialogue = Dialogues().at(c.dialogue);
  const SecureOperation& operation = SecureOperations().at(c.dialogue);
  const std::string host = TestAddress();
  bool succeeded = false;
  const int before = OpenDescriptorCount();
  {
    ScriptedPeer peer(host, 0);
    BehindTls front(host, operation.port, peer);
    ScriptBrokenTranscript(peer, dialogue.transcript, c, kStall);
    peer.Start();
    EXPECT_NO_THROW(succeeded = operation.run(host, front.Trust()));
    peer.Received();
  }
  EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor was left open";
  if (dialogue.Judges(c.step)) {
    EXPECT_FALSE(succeeded) << "a broken dialogue succeeded";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, BrokenSecureServer, ::testing::ValuesIn(SecureFaultCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST(GoodSecureServer, EveryTranscriptSucceedsUnbroken) {
  for (const auto& [name, operation] : SecureOperations()) {
    const std::string host = TestAddress();
    ScriptedPeer peer(host, 0);
    BehindTls front(host, operation.port, peer);
    ScriptTranscript(peer, Dialogues().at(name).transcript);
    peer.Start();
    EXPECT_TRUE(operation.run(host, front.Trust())) << NameOf(name);
    peer.Received();
  }
}

}  // namespace
}  // namespace telwire::test
