#pragma once
// A scripted HTTP/1.1 server that keeps its connections: each connection is served on a thread
// of its own, every request on it (its head and the body its Content-Length announces) gets
// the answer the script gives, and the server counts the connections it accepted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telwire::test {

/// What the server does with one request.
struct SiteAnswer {
  enum After {
    Keep,        ///< sends the bytes and waits for the next request
    Close,       ///< sends the bytes and closes
    CloseLater,  ///< sends the bytes, waits a moment (idleClose) and closes, unasked
    Unanswered,  ///< closes without a byte, as a server closing an idle connection just then
  };
  std::string bytes;
  After after = Keep;
};

/// The answer to the request (whole, as it came) that is the connection's number request (from
/// 0) on the server's number connection (from 0).
using SiteScript =
    std::function<SiteAnswer(int connection, int request, const std::string& received)>;

/// "HTTP/1.1 200 OK" with the body and its Content-Length, and any more header lines.
std::string OkWith(const std::string& body, const std::string& more = "");

class KeepAliveSite {
 public:
  /// Listens on address:port at once (port 0: any free one) and serves until destroyed.
  KeepAliveSite(const std::string& address, std::uint16_t port, SiteScript script);
  ~KeepAliveSite();
  KeepAliveSite(const KeepAliveSite&) = delete;
  KeepAliveSite& operator=(const KeepAliveSite&) = delete;

  std::uint16_t port() const { return port_; }
  /// The connections accepted so far.
  int Connections() const { return connections_.load(); }
  /// Every request received so far, whole, in the order they came.
  std::vector<std::string> Requests() const;

  /// How long CloseLater waits before it closes.
  static constexpr std::chrono::milliseconds idleClose{50};

 private:
  void Accept();
  void Serve(int socket, int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  SiteScript script_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace telwire::test
