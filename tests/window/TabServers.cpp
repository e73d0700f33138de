/*
 * Puts one server for each protocol on the same address, the mailbox one only after the other
 * three are constructed and only if the process can switch users.
 */
#include "TabServers.h"

#include <vector>

namespace telwire::test {

TabServers::TabServers(const std::string& address, const std::filesystem::path& site,
                       const std::filesystem::path& home, const std::filesystem::path& messages)
    : nginx("nginx", address, 80, {"--root", site.string()}),
      smtp("smtp", address, 25),
      ftp("ftp", address, 21,
          {"--home", home.string(), "--user", "telwire", "--password", "secret"}) {
  // Otherwise the pointer stays null, so test it before use.
  if (CanSwitchUsers())
    dovecot = std::make_unique<RealServer>(
        "pop3", address, 110,
        std::vector<std::string>{"--user", "demo", "--password", "secret", "--messages",
                                 messages.string()});
}

}  // namespace telwire::test
