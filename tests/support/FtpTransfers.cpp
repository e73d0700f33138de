/*
 * Makes test bytes and moves them through the client's FTP calls in both directions against a
 * server that shares the local disk. CrossBothWays ties the helpers together: it compares the
 * stored file on disk after an upload, then places a file there and compares what a download
 * brings.
 */
#include "FtpTransfers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "RealServer.h"
#include "telwire/Tls.h"

namespace telwire::test {

std::string BinaryContent(std::size_t size) {
  // The literal is split because "\x1A" followed directly by "a" would be read as one longer hex
  // escape.
  std::string bytes =
      "\n\r\n\r\x1A"
      "a\nb\r";
  // Each run of 256 bytes holds every value once, in an order that differs from its neighbours':
  // byte 256 is 0 ^ 1 = 1, byte 257 is 1 ^ 1 = 0. A lost or swapped block therefore shows.
  for (int i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(i % 256 ^ (i / 256 % 7));
  bytes.resize(size);
  return bytes;
}

void SendAll(SocketHandle data, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n =
        telwire::send(data, bytes.data() + sent,
                      static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)), 0);
    // Asked only after a send that moved nothing, so that the message can carry a TLS reason.
    const std::string failure = n > 0 ? "" : TlsFailure(data);
    ASSERT_GT(n, 0) << "after " << sent << " bytes" << (failure.empty() ? "" : ": ") << failure;
    sent += static_cast<std::size_t>(n);
  }
}

std::string ReceiveAll(SocketHandle data) {
  std::string bytes;
  char block[16384];
  // A close and an error both end the loop; the caller's comparison shows whether bytes are
  // missing.
  for (int n; (n = telwire::recv(data, block, sizeof block, 0)) > 0;) bytes.append(block, n);
  return bytes;
}

void CrossBothWays(const std::string& host, const std::filesystem::path& home,
                   const std::string& bytes) {
  ASSERT_GT(FtpConnect(host, "telwire", "secret"), 0) << FtpLastReply();
  const SocketHandle store = FtpStartStore("up.bin");
  ASSERT_GT(store, 0) << FtpLastReply();
  SendAll(store, bytes);
  EXPECT_TRUE(FtpFinishTransfer(store)) << FtpLastReply();
  FtpQuit();
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary content.
  EXPECT_TRUE(ReadFile(home / "up.bin") == bytes) << "stored bytes differ";

  WriteFile(home / "down.bin", bytes);
  ASSERT_GT(FtpConnect(host, "telwire", "secret"), 0) << FtpLastReply();
  const SocketHandle retrieve = FtpStartRetrieve("down.bin");
  ASSERT_GT(retrieve, 0) << FtpLastReply();
  EXPECT_TRUE(ReceiveAll(retrieve) == bytes) << "retrieved bytes differ";
  EXPECT_TRUE(FtpFinishTransfer(retrieve)) << FtpLastReply();
  FtpQuit();
}

}  // namespace telwire::test
