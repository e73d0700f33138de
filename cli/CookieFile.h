#pragma once
// The cookies of get's -b, -c and -j: the Netscape cookie files curl reads and writes, and a
// literal "name=value; name2=value2" sent as it is given.

#include <telwire/CookieJar.h>

#include <memory>
#include <optional>
#include <string>

#include "Arguments.h"

namespace telwire::cli {

/// What -b, -c and -j ask for.
struct CookieChoice {
  /// The jar the transfers keep cookies in: with -b FILE or -c; null otherwise.
  std::shared_ptr<CookieJar> jar;
  /// -b's literal cookies ("n=v; n2=v2"), for a Cookie field; empty when none was given.
  std::string literal;
  /// -c's file ("-": standard output).
  std::optional<std::string> jarFile;
};

/// Reads each -b: a value holding "=" is a literal, any other a cookie file ("-": standard
/// input), which must be readable (a local-file Failure otherwise). With -j the session
/// cookies read are dropped.
CookieChoice CookiesFor(const Arguments& arguments);

/// Writes the jar in the Netscape format to path: to a new file beside it, then renamed into
/// its place, so that a reader never sees half a file; a path that is a symbolic link is
/// refused, never written through. The file is the user's alone (mode 0600). "-" writes to
/// standard output. A local-file Failure when it cannot be written.
void WriteCookieFile(const CookieJar& jar, const std::string& path);

/// Writes the -c file once the transfers are over, whether they failed or not: Save() when
/// they ended normally (a failure to write is the command's), the destructor when a failure
/// is on its way out (a failure to write is only told on standard error).
class CookieFileSaver {
 public:
  explicit CookieFileSaver(const CookieChoice& choice) : choice_(choice) {}
  ~CookieFileSaver();
  CookieFileSaver(const CookieFileSaver&) = delete;
  CookieFileSaver& operator=(const CookieFileSaver&) = delete;
  void Save();

 private:
  const CookieChoice& choice_;
  bool saved_ = false;
};

}  // namespace telwire::cli
