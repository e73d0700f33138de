#pragma once
// A fast HTTP sink for the upload benchmarks: one thread that takes one connection at a time,
// reads a request's head, answers "Expect: 100-continue" at once, reads the body its
// Content-Length gives in large blocks, dropping it, and answers 200; so that the client's own
// cost shows rather than the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "telwire/AsciiText.h"

namespace telwire::bench {

class HttpSink {
 public:
  HttpSink(const std::string& address, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_, 16) != 0)
      std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpSink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  /// The body bytes of the last request taken.
  std::uint64_t LastBody() const { return last_; }

 private:
  void Serve() {
    for (;;) {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      Session(peer);
      ::close(peer);
    }
  }
  static void Say(int peer, const char* text) {
    ::send(peer, text, std::strlen(text), MSG_NOSIGNAL);
  }
  void Session(int peer) {
    std::string buffer(1 << 20, '\0');
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string lower = LowerCased(std::string_view(head).substr(0, end));
    const std::size_t length = lower.find("\r\ncontent-length:");
    std::uint64_t left =
        length == std::string::npos ? 0 : std::strtoull(lower.c_str() + length + 17, nullptr, 10);
    const std::uint64_t body = left;
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos)
      Say(peer, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::size_t early = head.size() - end - 4;
    left -= std::min<std::uint64_t>(left, early);
    while (left > 0) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
    }
    last_ = body;
    Say(peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<std::uint64_t> last_{0};
};

}  // namespace telwire::bench
