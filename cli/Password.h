#pragma once
// The password of a login: never from the command line, but from the environment variable
// TELWIRE_PASSWORD (removed from the environment once read, so no program started later sees
// it) or, without it, typed at a prompt on the terminal with echo off (echo comes back however
// the prompt ends, a signal included). While the program holds a password it cannot be
// dumped or traced by another process of the user (PR_SET_DUMPABLE), and its bytes are
// cleared once the login is done with them.

#include <cstddef>
#include <string>

namespace telwire::cli {

/// A password, cleared from memory when it goes.
class Secret {
 public:
  Secret();
  Secret(const char* data, std::size_t length);
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  const std::string& text() const { return text_; }

 private:
  void Clear();

  std::string text_;
};

/// The password for user at host. Throws a usage Failure when TELWIRE_PASSWORD (or the other
/// variable named: a proxy's password is TELWIRE_PROXY_PASSWORD) is not set and there is no
/// terminal to ask on, and when the password holds a line break.
Secret LoginPassword(const std::string& user, const std::string& host,
                     const char* variable = "TELWIRE_PASSWORD");
/// The pass phrase of an encrypted private key: TELWIRE_KEY_PASSWORD, else the prompt.
Secret KeyPassPhrase(const std::string& file);
/// The secret of the variable (removed once read), else typed at the prompt; missing says
/// what is missing when neither can give it.
Secret AskedSecret(const char* variable, const std::string& prompt, const std::string& missing);

}  // namespace telwire::cli
