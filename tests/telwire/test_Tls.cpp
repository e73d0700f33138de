// TLS attached to a socket of the layer: what is verified, where the trust comes from, and that
// the layer's own calls go through the session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::RealServer;
using test::ScriptedPeer;
using test::TestAddress;
using test::TestCertificates;

// A TLS server on the test's address, its certificate for that address and for localhost,
// answering a request with the name the client sent for SNI.
class TlsSessionTest : public ::testing::Test {
 protected:
  const std::string host = TestAddress();
  TestCertificates certificates{{host, "localhost"}};
  RealServer peer{"tlspeer", host, 443, Options()};
  const TlsOptions trust{certificates.File("ca.pem")};

  std::vector<std::string> Options() const {
    std::vector<std::string> options = {"--port", "443", "--mode", "page"};
    for (const std::string& option : certificates.ServerOptions()) options.push_back(option);
    return options;
  }
  // The page the server answers with, through the text channel over the session.
  static std::string Page(SocketHandle socket) {
    SocketTextStream input, output;
    AttachTextChannel(socket, input, output);
    TransmitLine(output, "GET / HTTP/1.0");
    TransmitLine(output, "");
    while (!ReceiveLine(input).empty()) {
    }
    return ReceiveLine(input);
  }
};

TEST_F(TlsSessionTest, ChecksTheNameAskedForAndSendsItAsServerName) {
  const struct {
    std::string name;
    bool accepted;
    std::string result;  // the page, or the failure
  } cases[] = {
      {"localhost", true, "sni=localhost"},
      {host, true, "sni="},  // an address is checked, but never sent as a name (RFC 6066 3)
      // A trailing dot names the same host; SNI carries the name without it (RFC 6066 3).
      {"localhost.", true, "sni=localhost"},
      {host + ".", true, "sni="},
      {"localhost..", false, "The server's certificate was refused: hostname mismatch"},
      {".", false, "The server's certificate was refused: hostname mismatch"},
      {"elsewhere.invalid", false, "The server's certificate was refused: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketHandle socket = OpenTcpConnection(host, 443);
    ASSERT_GT(socket, 0);
    ASSERT_EQ(StartTls(socket, c.name, trust), c.accepted) << TlsFailure(socket);
    EXPECT_EQ(IsSecure(socket), c.accepted);
    EXPECT_EQ(c.accepted ? Page(socket) : TlsFailure(socket), c.result);
    GracefulClose(socket);
  }
}

TEST_F(TlsSessionTest, TrustsTheDefaultStoreWhichSslCertFileNames) {
  const SocketHandle untrusted = OpenTcpConnection(host, 443);
  EXPECT_FALSE(StartTls(untrusted, host));
  EXPECT_NE(TlsFailure(untrusted).find("self-signed certificate in certificate chain"),
            std::string::npos)
      << TlsFailure(untrusted);
  GracefulClose(untrusted);

  ::setenv("SSL_CERT_FILE", certificates.File("ca.pem").c_str(), 1);
  const SocketHandle trusted = OpenTcpConnection(host, 443);
  EXPECT_TRUE(StartTls(trusted, host)) << TlsFailure(trusted);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(Page(trusted), "sni=");
  GracefulClose(trusted);
}

TEST_F(TlsSessionTest, ReadinessAndTheEndGoThroughTheSession) {
  const SocketHandle socket = OpenTcpConnection(host, 443);
  ASSERT_TRUE(StartTls(socket, "localhost", trust)) << TlsFailure(socket);
  EXPECT_EQ(PendingBytes(socket), 0);  // the server's session tickets carry no data
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(telwire::send(socket, request.data(), static_cast<int>(request.size()), 0),
            static_cast<int>(request.size()));
  ASSERT_TRUE(WaitReadable(socket, SocketTimeLimits().wait));
  std::string response;
  char block[7];
  for (int n; (n = telwire::recv(socket, block, sizeof block, 0)) > 0;) response.append(block, n);
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "sni=localhost");
  // The server's close_notify: the end of the data, no failure.
  EXPECT_EQ(PendingBytes(socket), -1);
  EXPECT_EQ(telwire::recv(socket, block, sizeof block, 0), 0);
  EXPECT_EQ(TlsFailure(socket), "");
  GracefulClose(socket);
}

// A large receive takes the records read ahead with the first; a close_notify among them is
// still there for the next call, as readiness and as the end. The server holds the connection
// open meanwhile, waiting for the client's own close_notify, as vsftpd's data connections do.
TEST_F(TlsSessionTest, AnEndReadAheadWithTheDataIsStillReadable) {
  const SocketHandle socket = OpenTcpConnection(host, 443);
  ASSERT_TRUE(StartTls(socket, "localhost", trust)) << TlsFailure(socket);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(telwire::send(socket, request.data(), static_cast<int>(request.size()), 0),
            static_cast<int>(request.size()));
  ASSERT_TRUE(WaitReadable(socket, SocketTimeLimits().wait));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close_notify arrives too
  std::string block(64 * 1024, '\0');
  const int n = telwire::recv(socket, block.data(), static_cast<int>(block.size()), 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(block.substr(0, static_cast<std::size_t>(n)).ends_with("\r\n\r\nsni=localhost"));
  EXPECT_TRUE(WaitReadable(socket, std::chrono::milliseconds(1000)));
  EXPECT_EQ(telwire::recv(socket, block.data(), static_cast<int>(block.size()), 0), 0);
  EXPECT_EQ(TlsFailure(socket), "");
  GracefulClose(socket);
}

TEST(TlsSession, AfterAFailedHandshakeNothingMoreIsSent) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 443);
  peer.Send("220 plain text\r\n").Close();
  peer.Start();
  const SocketHandle socket = OpenTcpConnection(host, 443);
  EXPECT_FALSE(StartTls(socket, host));
  EXPECT_EQ(TlsFailure(socket).rfind("The TLS handshake failed: ", 0), 0u) << TlsFailure(socket);
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  TransmitLine(output, "PASS secret");
  EXPECT_EQ(telwire::send(socket, "x", 1, 0), -1);
  EXPECT_TRUE(InputExhausted(input));
  CloseStream(output);
  EXPECT_EQ(peer.Received().find("secret"), std::string::npos);
}

// A key or a signature of less than 112 bits of security is refused, even where the system's
// OpenSSL configuration allows it: the test also runs on one at security level 1.
TEST(TlsSecurityLevel, RefusesAWeakKeyAndASha1SignatureWhateverTheSystemAllows) {
  const struct {
    const char* certificate;
    const char* key;
    const char* reason;
  } cases[] = {
      {"weak-key.pem", "weak-key.key",
       "The server's certificate was refused: EE certificate key too weak"},
      {"sha1.pem", "key.pem",
       "The server's certificate was refused: CA signature digest algorithm too weak"},
  };
  // The run on a system at level 1 goes side by side with the plain one: other addresses.
  const int first = std::getenv("OPENSSL_CONF") != nullptr ? 2 : 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    const std::string host = TestAddress(first + static_cast<int>(&c - cases));
    const TestCertificates certificates({host});
    // The server itself runs at level 0, so that it presents what it is given.
    RealServer peer("tlspeer", host, 443,
                    {"--port", "443", "--mode", "page", "--level", "0", "--cert",
                     certificates.File(c.certificate), "--key", certificates.File(c.key)});
    const SocketHandle socket = OpenTcpConnection(host, 443);
    EXPECT_FALSE(StartTls(socket, host, {certificates.File("ca.pem")}));
    EXPECT_EQ(TlsFailure(socket), c.reason);
    GracefulClose(socket);
  }
}

}  // namespace
}  // namespace telwire
