#include "PrivateResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace telwire::test {
namespace {

constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kAddressOrder = "/etc/gai.conf";

// Moves the calling thread into a mount namespace of its own, once; "" or why it could not.
std::string EnterPrivateMounts() {
  static thread_local std::string why = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return "no private mount namespace: " + std::string(std::strerror(errno));
    // Mounts made from now on stay in this namespace. The kernel ignores the source and type
    // here; naming them keeps memory checkers from flagging null pointers.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
      return "mounts cannot be made private: " + std::string(std::strerror(errno));
    return std::string();
  }();
  return why;
}

// Writes the file and gives it a modification time of its own: the resolver reads
// /etc/gai.conf again only when that time changed.
void WriteFileOfItsOwn(const std::filesystem::path& path, const std::string& bytes) {
  static long files = 0;
  WriteFile(path, bytes);
  const timespec times[2] = {{1'000'000'000 + ++files, 0}, {1'000'000'000 + files, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void BindOver(const std::filesystem::path& file, const char* target) {
  if (::mount(file.c_str(), target, "none", MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind " + file.string() + " over " + target + ": " +
                             std::strerror(errno));
}

}  // namespace

std::string PrivateResolver::WhyUnavailable() {
  if (!std::filesystem::exists(kAddressOrder)) return std::string(kAddressOrder) + " is missing";
  return EnterPrivateMounts();
}

PrivateResolver::PrivateResolver(const std::vector<std::string>& hosts, FirstFamily first) {
  const std::string why = WhyUnavailable();
  if (!why.empty()) throw std::runtime_error(why);
  std::string lines;
  for (const std::string& line : hosts) lines += line + "\n";
  WriteFileOfItsOwn(files_.path() / "hosts", lines + ReadFile(kHosts));
  // With a precedence line of its own the table holds only it: IPv4 (as ::ffff:0:0/96) above
  // every other address. Without one the defaults of RFC 6724 2.1 put ::1 first. The resolver
  // reads the file once per process, and again on a change only when it says "reload yes".
  WriteFileOfItsOwn(files_.path() / "gai.conf",
                    std::string("reload yes\n") +
                        (first == FirstFamily::IPv4 ? "precedence ::ffff:0:0/96 100\n" : ""));
  BindOver(files_.path() / "hosts", kHosts);
  try {
    BindOver(files_.path() / "gai.conf", kAddressOrder);
  } catch (...) {
    ::umount2(kHosts, MNT_DETACH);
    throw;
  }
}

PrivateResolver::~PrivateResolver() {
  ::umount2(kAddressOrder, MNT_DETACH);
  ::umount2(kHosts, MNT_DETACH);
}

std::vector<std::string> LookedUpAddresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        entry->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr);
    ::inet_ntop(entry->ai_family, address, text, sizeof text);
    addresses.push_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace telwire::test
