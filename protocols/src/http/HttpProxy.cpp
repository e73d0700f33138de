/*
 * Decides whether a host is reached without the proxy, by testing it against a comma-separated
 * list of exceptions. The host is parsed once as an IPv4 or IPv6 address, and the result picks the
 * test: an address is compared with the entries by prefix bits, a name by domain suffix. The first
 * matching entry ends the search, and a malformed one matches nothing.
 */
#include "telwire/HttpProxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "http/HttpText.h"

namespace telwire {
namespace {

// An address in network order: 4 bytes for IPv4, 16 for IPv6; size 0 when the text is none.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

Address AddressOf(std::string_view text) {
  Address address;
  const std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
  } else if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
  }
  return address;
}

// The first bits of both addresses agree.
bool SamePrefix(const Address& a, const Address& b, std::size_t bits) {
  for (std::size_t i = 0; i < a.size && bits > 0; ++i) {
    const std::size_t here = bits < 8 ? bits : 8;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - here));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= here;
  }
  return true;
}

// "10.0.0.0/8", "fd00::/8", or a bare address (all its bits).
bool InRange(std::string_view entry, const Address& host) {
  const std::size_t slash = entry.find('/');
  const Address base = AddressOf(entry.substr(0, slash));
  // IPv4 and IPv6 never match each other; SamePrefix relies on the equal sizes.
  if (base.size == 0 || base.size != host.size) return false;
  std::size_t bits = base.size * 8;
  if (slash != std::string_view::npos) {
    const std::string_view length = entry.substr(slash + 1);
    // Three digits at most, so that stoul can neither throw nor overflow.
    if (length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    bits = std::stoul(std::string(length));
    if (bits > base.size * 8) return false;
  }
  return SamePrefix(base, host, bits);
}

// The name is the entry's domain or one of its subdomains.
bool InDomain(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (EqualNoCase(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualNoCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool BypassesProxy(std::string_view noProxy, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const Address address = AddressOf(host);
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string_view entry = WithoutSpaces(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.find(']') != std::string_view::npos) {
      const std::size_t close = entry.find(']');
      // "[fd00::]/8" becomes "fd00::/8", the form InRange reads.
      std::string unbracketed(entry.substr(1, close - 1));
      unbracketed += entry.substr(close + 1);
      if (address.size != 0 && InRange(unbracketed, address)) return true;
      continue;
    }
    if (address.size != 0 ? InRange(entry, address) : InDomain(entry, host)) return true;
  }
  return false;
}

}  // namespace telwire
