#pragma once
// A fast SMTP sink for the benchmarks: one thread that takes one session at a time, answers
// every command with success and reads the data in large blocks, dropping it, so that the
// client's own cost shows rather than the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace telwire::bench {

class SmtpSink {
 public:
  SmtpSink(const std::string& address, int port) {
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
  ~SmtpSink() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

 private:
  void Serve() {
    while (!stop_) {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      Session(peer);
      ::close(peer);
    }
  }
  static void Say(int peer, const char* text) {
    ::send(peer, text, std::strlen(text), MSG_NOSIGNAL);
  }
  // Where in the block the data ends (just after CR LF "." CR LF), the bytes before it in
  // tail; npos when it does not end there.
  static std::size_t DataEnd(const std::string& tail, std::string_view block) {
    const std::string joined = tail + std::string(block.substr(0, 4));
    if (const std::size_t end = joined.find("\r\n.\r\n"); end != std::string::npos)
      return end + 5 - tail.size();
    const std::size_t end = block.find("\r\n.\r\n");
    return end == std::string_view::npos ? end : end + 5;
  }
  // Commands line by line; after DATA, everything up to CR LF "." CR LF.
  static void Session(int peer) {
    Say(peer, "220 sink\r\n");
    std::string buffer(1 << 20, '\0');
    std::string line;
    bool inData = false;
    std::string tail;  // the data's last bytes, for an end that straddles two blocks
    for (;;) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      std::size_t i = 0;
      while (i < static_cast<std::size_t>(n)) {
        if (inData) {
          const std::string_view block(buffer.data() + i, static_cast<std::size_t>(n) - i);
          const std::size_t after = DataEnd(tail, block);
          if (after == std::string_view::npos) {
            tail = (tail + std::string(block.substr(block.size() > 4 ? block.size() - 4 : 0)));
            tail.erase(0, tail.size() > 4 ? tail.size() - 4 : 0);
            break;
          }
          inData = false;
          Say(peer, "250 taken\r\n");
          i += after;
          continue;
        }
        const char c = buffer[i++];
        if (c != '\n') {
          line += c;
          continue;
        }
        const std::string verb = line.substr(0, 4);
        line.clear();
        if (verb == "EHLO") {
          Say(peer, "250-sink\r\n250-8BITMIME\r\n250 PIPELINING\r\n");
        } else if (verb == "DATA") {
          Say(peer, "354 go on\r\n");
          inData = true;
          tail = "\r\n";  // the data may end at once
        } else if (verb == "QUIT") {
          Say(peer, "221 bye\r\n");
          return;
        } else {
          Say(peer, "250 ok\r\n");
        }
      }
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace telwire::bench
