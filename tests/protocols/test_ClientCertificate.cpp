// Mutual TLS and pinned keys: a client certificate (its key plain or under a pass phrase) shown
// to nginx with ssl_verify_client on, and the server's key checked against pins besides the
// chain; kept TLS sessions and connections never shared across identities.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpTransfer.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::RealServer;
using test::TestAddress;
using test::TestCertificates;

class ClientCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketTimeLimits().wait = 2s;
    test::WriteFile(root.path() / "page.txt", "for known clients");
  }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  Outcome Fetch(HttpSession& session, const TlsOptions& tls, std::string& body) {
    HttpRequest request;
    request.url = "https://" + host + ":8443/page.txt";
    request.tls = tls;
    request.tls.caFile = certificates.File("ca.pem");
    HttpResponse response;
    body.clear();
    return session.Transfer(request, response, [&](std::string_view bytes) {
      body.append(bytes);
      return true;
    });
  }
  const std::string host = TestAddress();
  test::ScratchDirectory root;
  TestCertificates certificates{{TestAddress()}};
  RealServer nginx{"nginx",
                   host,
                   8080,
                   {"--root", root.path().string(), "--port", "8080", "--secure-port", "8443",
                    "--cert", certificates.File("chain.pem"), "--key", certificates.File("key.pem"),
                    "--client-ca", certificates.File("ca.pem")}};
};

TEST_F(ClientCertificateTest, ShowsTheCertificateToAServerThatDemandsOne) {
  const struct {
    const char* name;
    TlsOptions tls;
    int status;  // 0: the outcome fails before any status
  } rows[] = {
      {"none", {}, 400},
      {"plain key", {"", certificates.File("client.pem"), certificates.File("client.key")}, 200},
      {"encrypted key",
       {"", certificates.File("client.pem"), certificates.File("client-encrypted.key"), "phrase"},
       200},
      {"wrong pass phrase",
       {"", certificates.File("client.pem"), certificates.File("client-encrypted.key"), "wrong"},
       0},
      {"key of another certificate",
       {"", certificates.File("client.pem"), certificates.File("key.pem")},
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A session of its own: a kept connection would carry the identity shown before.
    HttpSession session;
    std::string body;
    const Outcome outcome = Fetch(session, row.tls, body);
    EXPECT_EQ(outcome.replyCode, row.status) << outcome.message << nginx.Log();
    if (row.status == 200) {
      EXPECT_EQ(body, "for known clients");
    }
    if (row.status == 0) {
      EXPECT_EQ(outcome.kind, OutcomeKind::NoSecureConnection);
    }
  }
}

TEST_F(ClientCertificateTest, ChecksPinnedKeysBesidesTheChain) {
  const std::string pin = test::ReadFile(certificates.File("key.pin"));
  const std::string matching = pin.substr(0, pin.find('\n'));
  const std::string other = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  TlsOptions tls{"", certificates.File("client.pem"), certificates.File("client.key")};
  HttpSession session;
  std::string body;
  for (const std::string& pins : {matching, other + ";" + matching}) {
    tls.pinnedKeys = pins;
    const Outcome outcome = Fetch(session, tls, body);
    EXPECT_TRUE(outcome) << pins << ": " << outcome.message;
  }
  // A kept connection or TLS session of a matching pin must not carry a request that pins
  // another key.
  tls.pinnedKeys = other;
  const Outcome refused = Fetch(session, tls, body);
  EXPECT_EQ(refused.kind, OutcomeKind::NoSecureConnection);
  EXPECT_NE(refused.message.find("none of the pinned keys"), std::string::npos) << refused.message;
}

}  // namespace
}  // namespace telwire
