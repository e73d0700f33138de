#include "DatagramCommands.h"

#include <telwire/Transcript.h>
#include <telwire/telwire.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "Failure.h"
#include "OutputFile.h"

namespace telwire::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Any free local port sends the broadcast.
constexpr Port kAnyPort = 0;
// Without --seconds the listener wakes this often, only to wait again.
constexpr std::chrono::milliseconds kLongWait = std::chrono::hours(1);

class DatagramSocket {
 public:
  explicit DatagramSocket(Port port) : socket_(OpenDatagramSocket(port)) {}
  ~DatagramSocket() {
    if (socket_ > 0) closesocket(socket_);
  }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  SocketHandle socket() const { return socket_; }

 private:
  SocketHandle socket_;
};

void RunBroadcast(const Arguments& arguments) {
  arguments.ExpectPositional(2, "PORT and TEXT");
  const Port port = ParsePort(arguments.Positional()[0]);
  const std::string& text = arguments.Positional()[1];
  // Refused before anything is sent: no datagram carries more, whatever the network.
  if (text.size() > kLargestDatagram)
    throw UsageError("TEXT is " + std::to_string(text.size()) +
                     " bytes; one datagram carries at most " + std::to_string(kLargestDatagram));
  const DatagramSocket sender(kAnyPort);
  if (sender.socket() < 0)
    throw Failure(ExitStatus::CannotConnect, "cannot open a datagram socket");
  errno = 0;
  if (BroadcastDatagram(sender.socket(), port, text) < 0) {
    const int reason = errno;
    // EMSGSIZE: too large for the way out; anything else: no way out at all.
    throw Failure(reason == EMSGSIZE ? ExitStatus::Usage : ExitStatus::CannotConnect,
                  "cannot broadcast " + std::to_string(text.size()) + " bytes to port " +
                      std::to_string(port) +
                      (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()));
  }
}

void RunListen(const Arguments& arguments) {
  arguments.ExpectPositional(1, "PORT");
  const Port port = ParsePort(arguments.Positional()[0]);
  const auto countText = arguments.Value("count");
  const auto secondsText = arguments.Value("seconds");
  const std::int64_t count = countText ? ParseNumber(*countText, "--count", 1, INT32_MAX) : -1;
  const auto limit =
      secondsText ? std::chrono::seconds(ParseNumber(*secondsText, "--seconds", 1, INT32_MAX))
                  : std::chrono::seconds(-1);

  errno = 0;
  const DatagramSocket listener(port);
  // The bind's reason is left in errno: a port in use, or one below 1024 without the right.
  if (listener.socket() < 0)
    throw Failure(ExitStatus::LocalFile,
                  "cannot listen on port " + std::to_string(port) +
                      (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  // Told once the socket is bound, so that a script (or a person) broadcasts only after it.
  std::cerr << "telwire listen: listening on port " << port << std::endl;
  OutputFile out("-");
  const Clock::time_point end = Clock::now() + limit;
  for (std::int64_t heard = 0; count < 0 || heard < count;) {
    auto wait = kLongWait;
    if (limit.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      wait = std::min(wait, left);
    }
    if (!WaitReadable(listener.socket(), wait)) continue;
    // A buffer for the largest datagram of all: every one is shown whole.
    std::string text;
    ReceiveDatagramUpTo(listener.socket(), text, kLargestDatagram);
    // One line each, written at once for a reader down a pipe; its control bytes (line ends,
    // escapes) shown, never acted on by the terminal.
    out.Write(VisibleBytes(text) + "\n");
    ++heard;
  }
}

}  // namespace

Command BroadcastCommand() {
  return {"broadcast",
          "broadcast PORT TEXT",
          "Sends TEXT (at most 65507 bytes) as one UDP datagram to the limited broadcast\n"
          "address 255.255.255.255 on PORT.\n",
          {},
          RunBroadcast};
}

Command ListenCommand() {
  return {
      "listen",
      "listen PORT",
      "Listens for UDP datagrams on PORT (all local addresses) and prints each one's text\n"
      "on a line of its own, whole (up to 65507 bytes), its control characters made visible\n"
      "(\"\\n\", \"\\x1B\"). Once it listens, it says so on standard error (\"telwire\n"
      "listen: listening on port PORT\"): broadcast after that line.\n",
      {{"count", 0, "N", "stop after N datagrams"}, {"seconds", 0, "S", "stop after S seconds"}},
      RunListen};
}

}  // namespace telwire::cli
