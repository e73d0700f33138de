#pragma once
// A scripted server for one TCP connection: it plays a script of steps (send bytes, expect a
// line, pause, close, reset) on its own thread and records every byte the client sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace telwire::test {

/// A loopback address of this test alone (127.x.y.z, never 127.0.0.1), so tests running in
/// parallel never share an address, and fixed ports such as 25 or 80 stay usable.
std::string TestAddress(int index = 0);

/// A UDP port of this test alone (20000 to 39999), for datagram tests: broadcasts reach every
/// socket of the namespace bound to their port, whatever its address.
std::uint16_t TestPort(int index = 0);

/// A listening TCP socket on address:port (SO_REUSEADDR); -1 when it cannot listen there. The
/// address is IPv4, or IPv6 ("::1") when it holds a ":".
int ListenOn(const std::string& address, std::uint16_t port, int backlog = 4);

/// A listening socket nobody serves: tells whether a client tried to reach it.
class Listener {
 public:
  Listener(const std::string& address, std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  /// True when a connection waits to be accepted.
  bool Reached() const;

 private:
  int fd_;
};

class ScriptedPeer {
 public:
  /// Listens on address:port at once; the script starts with the first connection.
  ScriptedPeer(const std::string& address, std::uint16_t port);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  /// Sends the bytes as one block (TCP_NODELAY; a pause before the next step keeps blocks apart).
  ScriptedPeer& Send(std::string bytes);
  /// Sends each block on its own, pausing between them so the client receives them apart.
  ScriptedPeer& SendBlocks(std::vector<std::string> blocks);
  /// Reads (and records) one line from the client, up to and including its LF.
  ScriptedPeer& ExpectLine();
  /// Reads lines until one equals the given text without its line end (an SMTP "." say).
  ScriptedPeer& ExpectLinesUntil(std::string line);
  /// Pauses for the given time.
  ScriptedPeer& Stall(std::chrono::milliseconds time);
  /// Shuts the send side, records all the client still sends until it closes, then closes.
  ScriptedPeer& Close();
  /// Closes with SO_LINGER 0, so the client sees a reset.
  ScriptedPeer& Reset();
  /// Runs a step of the test's own on the connected socket.
  ScriptedPeer& Do(std::function<void(int socket)> step);

  /// Starts serving one connection on a thread of its own; the connection is awaited for as
  /// long as the test runs, until Received().
  void Start();
  /// Waits for the script to end (closing the connection if the script did not) and gives
  /// every byte the client sent. A client that has not connected yet gets 15 s more.
  std::string Received();
  /// Whether a client connected at all.
  bool Connected() const { return connected_; }
  std::uint16_t port() const { return port_; }

 private:
  bool WaitForClient();
  void Serve();
  void ReadLine();
  void DrainAndClose();

  int listener_ = -1;
  int collect_[2] = {-1, -1};  ///< a byte in it: the test collects, the client gets 15 s more
  int socket_ = -1;
  std::uint16_t port_ = 0;
  bool connected_ = false;
  bool finished_ = false;
  std::string received_;
  std::vector<std::function<void()>> steps_;
  std::thread thread_;
};

/// True when this process's network has no interface but loopback (scripts/netns), so a
/// broadcast cannot leave the machine. Tests that broadcast refuse to run otherwise.
bool InPrivateNamespace();

/// The number of open descriptors of this process.
int OpenDescriptorCount();

}  // namespace telwire::test
