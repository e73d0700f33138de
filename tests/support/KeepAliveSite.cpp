/*
 * One thread accepts connections and gives each a thread of its own, which reads a request,
 * records it, asks the script and sends the answer, until the client or the script ends the
 * exchange. The request and socket lists are shared under one mutex. Destruction wakes and joins
 * the acceptor first, then shuts the sockets down to release the serving threads, and closes the
 * descriptors last.
 */
#include "KeepAliveSite.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ScriptedPeer.h"

namespace telwire::test {
namespace {

// Reads one request: its head, and the body its Content-Length announces; empty at the close.
std::string ReadRequest(int socket) {
  std::string request;
  char c;
  // One byte at a time, so that reading stops exactly at the blank line and leaves the body in the
  // socket.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (::recv(socket, &c, 1, 0) != 1) return {};
    request += c;
  }
  const std::size_t field = request.find("\r\nContent-Length: ");
  if (field == std::string::npos) return request;
  // 18 is the length of the text searched for: 2 for CR LF and 16 for "Content-Length: ".
  std::size_t length = std::stoul(request.substr(field + 18));
  char buffer[65536];
  while (length > 0) {
    const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, length), 0);
    if (n <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(n));
    length -= static_cast<std::size_t>(n);
  }
  return request;
}

}  // namespace

std::string OkWith(const std::string& body, const std::string& more) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more +
         "\r\n" + body;
}

KeepAliveSite::KeepAliveSite(const std::string& address, std::uint16_t port, SiteScript script)
    : listener_(ListenOn(address, port, 64)), script_(std::move(script)) {
  EXPECT_GE(listener_, 0) << "cannot listen on " << address << " port " << port;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

KeepAliveSite::~KeepAliveSite() {
  // Set before the shutdown that wakes accept, so that a connection accepted from here on is
  // closed, not served.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    const std::lock_guard lock(mutex_);
    for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  // Joined without the mutex, which a serving thread may still need to record a request; with the
  // acceptor gone the list no longer grows.
  for (std::thread& thread : threads_) thread.join();
  for (const int socket : sockets_) ::close(socket);
  ::close(listener_);
}

std::vector<std::string> KeepAliveSite::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void KeepAliveSite::Accept() {
  for (;;) {
    const int socket = ::accept(listener_, nullptr, nullptr);
    if (socket < 0 || stopping_) {
      if (socket >= 0) ::close(socket);
      return;
    }
    const int connection = connections_++;
    const std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket, connection] { Serve(socket, connection); });
  }
}

void KeepAliveSite::Serve(int socket, int connection) {
  for (int request = 0;; ++request) {
    const std::string received = ReadRequest(socket);
    if (received.empty()) break;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(received);
    }
    // Called outside the mutex, so the script may call Requests(), but calls for different
    // connections can overlap.
    const SiteAnswer answer = script_(connection, request, received);
    if (answer.after == SiteAnswer::Unanswered) break;
    ::send(socket, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    if (answer.after == SiteAnswer::CloseLater) std::this_thread::sleep_for(idleClose);
    if (answer.after != SiteAnswer::Keep) break;
  }
  // The descriptor stays open (shut down) until the site goes, so that its number is never
  // shut down again once another socket has it.
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace telwire::test
