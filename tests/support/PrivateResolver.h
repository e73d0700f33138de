#pragma once
// The name lookup of this thread pointed at hosts and address-order files of a test's own, so
// that a name can resolve to chosen addresses in a chosen order. They are bind-mounted over
// /etc/hosts and /etc/gai.conf in a private mount namespace of the calling thread (the threads
// the test started before, and the rest of the machine, keep the real files). The resolver
// reads the address order once per process: a test process must take a PrivateResolver before
// its first lookup of a name with several addresses.

#include <string>
#include <vector>

#include "RealServer.h"

namespace telwire::test {

/// Which family the resolver gives first for a name of both (RFC 6724 6, rule 6): IPv6 first is
/// the resolver's default for loopback addresses.
enum class FirstFamily { IPv6, IPv4 };

class PrivateResolver {
 public:
  /// Why the lookup cannot be pointed at files of the test's own here ("" when it can): a
  /// private mount namespace needs the root of the network namespace scripts/netns makes.
  static std::string WhyUnavailable();

  /// Serves the hosts lines ("::1 name", ...) before those of the real /etc/hosts, with the
  /// family given first. Throws when WhyUnavailable() is not empty.
  PrivateResolver(const std::vector<std::string>& hosts, FirstFamily first);
  ~PrivateResolver();
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;

 private:
  ScratchDirectory files_;
};

/// The addresses the name lookup gives for the name, of both families, in its order.
std::vector<std::string> LookedUpAddresses(const std::string& name);

}  // namespace telwire::test
