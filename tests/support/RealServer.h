#pragma once
// A real server (nginx, aiosmtpd, pyftpdlib, dovecot, and the unpacked pure-ftpd, proftpd and
// OpenSMTPD) started for one test by the launcher in tests/servers, inside the test's network
// namespace, and stopped when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace telwire::test {

class RealServer {
 public:
  /// Starts `serve <server> --address <address> --state <fresh dir> <arguments...>` and waits
  /// until address:port accepts connections. The address may list several, "127.0.0.1,::1"
  /// (where the server can listen on more than one), and each must accept. Throws when it
  /// does not come up.
  RealServer(const std::string& server, const std::string& address, std::uint16_t port,
             std::vector<std::string> arguments = {});
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  /// The server's state directory (its configuration, logs and stored data).
  const std::filesystem::path& state() const { return state_; }
  /// The server's log, for failure messages.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path state_;
};

/// A fresh, empty directory under the temporary directory, removed by its owner.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A private CA and server certificates made for one test by tests/servers/make-certs into a
/// fresh directory (see that script for the files), for the given host names and addresses.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& names);
  /// The path of one of the files, "ca.pem" say.
  std::string File(const std::string& name) const { return (directory_.path() / name).string(); }
  /// The server options of a real server presenting the certificate file, with its key.
  std::vector<std::string> ServerOptions(const std::string& certificate = "chain.pem") const {
    return {"--cert", File(certificate), "--key", File("key.pem")};
  }

 private:
  ScratchDirectory directory_;
};

/// The words with more after them: a server's own options and its certificate's, say.
std::vector<std::string> With(std::vector<std::string> words, const std::vector<std::string>& more);

/// The mails an SMTP server of tests/servers has stored, a file each, in no particular order.
std::vector<std::filesystem::path> StoredMails(const RealServer& smtp);

/// True when this process may take on any user's identity: real root, not the root of a user
/// namespace that maps one user alone. Servers that switch users (dovecot) need it.
bool CanSwitchUsers();

/// Where scripts/fetch-servers unpacks the servers that are not installed (pure-ftpd, proftpd,
/// OpenSMTPD), their files laid out as their packages lay them out.
std::filesystem::path UnpackedServers();
/// Why the unpacked program ("usr/sbin/proftpd", say) cannot serve a test here, or "" when it
/// can: it was not unpacked, or this process is not real root, which these servers need to
/// switch to their own users.
std::string WhyUnpackedServerCannotRun(const std::string& program);

/// Writes bytes to a file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
/// The whole content of a file.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace telwire::test
