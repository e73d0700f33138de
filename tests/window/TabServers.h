#pragma once
// The real servers behind the window's tabs, for a test that uses every tab: nginx serving a
// site on port 80, the SMTP server on 25, the FTP server on 21 with a home for telwire and
// "secret", and dovecot on 110 with the messages of demo and "secret" where this process may
// switch users (none where it may not).

#include <filesystem>
#include <memory>
#include <string>

#include "RealServer.h"

namespace telwire::test {

struct TabServers {
  /// On the address, or on each of a list ("127.0.0.1,::1").
  TabServers(const std::string& address, const std::filesystem::path& site,
             const std::filesystem::path& home, const std::filesystem::path& messages);

  RealServer nginx;
  RealServer smtp;
  RealServer ftp;
  std::unique_ptr<RealServer> dovecot;
};

}  // namespace telwire::test
