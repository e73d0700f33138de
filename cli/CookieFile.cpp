#include "CookieFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

Failure CookieFileError(const std::string& path, const std::string& why) {
  return Failure(ExitStatus::LocalFile, "cookie file " + path + ": " + why);
}

void ReadCookieFile(CookieJar& jar, const std::string& path) {
  const std::string text =
      path == "-" ? LocalFile::StandardInput().ReadAll() : LocalFile::OpenOrdinary(path).ReadAll();
  std::size_t count = 0;
  if (const Outcome read = jar.ReadNetscape(text, count); !read)
    throw CookieFileError(path, read.message);
}

void WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The jar's file is never written through a link: one is refused as it stands.
void RefuseLink(const std::string& path) {
  struct stat status {};
  if (path == "-" || ::lstat(path.c_str(), &status) != 0) return;
  if (S_ISLNK(status.st_mode))
    throw CookieFileError(path, "a symbolic link, which the jar is not written through");
  if (!S_ISREG(status.st_mode)) throw CookieFileError(path, "not a regular file");
}

}  // namespace

CookieChoice CookiesFor(const Arguments& arguments) {
  CookieChoice choice;
  choice.jarFile = arguments.Value("cookie-jar");
  if (choice.jarFile) {
    // Told before anything is sent, and again as the file is written.
    RefuseLink(*choice.jarFile);
    choice.jar = std::make_shared<CookieJar>();
  }
  for (const std::string& value : arguments.Values("cookie")) {
    // As curl tells them apart: a literal holds "=", a file's name not.
    if (value.find('=') != std::string::npos) {
      RefuseLineBreaks(value, "-b");
      if (value.find('\0') != std::string::npos) throw UsageError("-b: a NUL in the cookies");
      choice.literal += (choice.literal.empty() ? "" : "; ") + value;
      continue;
    }
    if (!choice.jar) choice.jar = std::make_shared<CookieJar>();
    // "" starts the jar without reading a file, as curl's -b "".
    if (!value.empty()) ReadCookieFile(*choice.jar, value);
  }
  if (arguments.Has("junk-session-cookies") && choice.jar) choice.jar->DropSessionCookies();
  return choice;
}

void WriteCookieFile(const CookieJar& jar, const std::string& path) {
  const std::string text = jar.NetscapeText();
  if (path == "-") {
    std::cout << text << std::flush;
    if (!std::cout) throw CookieFileError(path, "standard output cannot be written");
    return;
  }
  RefuseLink(path);
  std::string part = FolderOf(path) + "/.telwire-cookies-XXXXXX";
  const int descriptor = ::mkstemp(part.data());  // O_EXCL, mode 0600
  if (descriptor < 0) throw CookieFileError(path, std::strerror(errno));
  try {
    WriteAll(descriptor, text);
    if (::fsync(descriptor) != 0) throw std::system_error(errno, std::generic_category());
    if (::close(descriptor) != 0) {
      ::unlink(part.c_str());
      throw CookieFileError(path, std::strerror(errno));
    }
  } catch (const std::system_error& error) {
    ::close(descriptor);
    ::unlink(part.c_str());
    throw CookieFileError(path, std::strerror(error.code().value()));
  }
  // rename(2) replaces the name itself: a link made meanwhile is replaced, not followed.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(part.c_str());
    throw CookieFileError(path, std::strerror(error));
  }
}

CookieFileSaver::~CookieFileSaver() {
  if (saved_ || !choice_.jarFile) return;
  try {
    WriteCookieFile(*choice_.jar, *choice_.jarFile);
  } catch (const Failure& failure) {
    std::cerr << "telwire: " << failure.what() << "\n";
  }
}

void CookieFileSaver::Save() {
  saved_ = true;
  if (choice_.jarFile) WriteCookieFile(*choice_.jar, *choice_.jarFile);
}

}  // namespace telwire::cli
