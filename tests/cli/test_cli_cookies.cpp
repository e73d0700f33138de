// get's cookies: -b with a Netscape cookie file written by hand as curl writes one, or with
// literal cookies; -c writing the jar after the transfer, across a redirect; -j; the files it
// refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Cli.h"
#include "KeepAliveSite.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;

// The Cookie line of each request, "(none)" for one without.
std::vector<std::string> CookieLines(const std::vector<std::string>& requests) {
  std::vector<std::string> lines;
  for (const std::string& request : requests) {
    std::string line = "(none)";
    if (const std::size_t at = request.find("\r\nCookie: "); at != std::string::npos)
      line = request.substr(at + 10, request.find("\r\n", at + 2) - at - 10);
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

std::string SettingRedirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nSet-Cookie: new=3; Max-Age=3600\r\nContent-Length: 0\r\n\r\n";
}

// /first sets a cookie and redirects to /second, which deletes the file's session cookie;
// /fail sets one and redirects to a port where nobody listens.
class CliCookies : public ::testing::Test {
 protected:
  const std::string host = TestAddress();
  KeepAliveSite site{host, 0, [](int, int, const std::string& received) {
                       if (received.rfind("GET /first ", 0) == 0)
                         return SiteAnswer{SettingRedirect("/second")};
                       if (received.rfind("GET /fail ", 0) == 0)
                         return SiteAnswer{SettingRedirect("http://" + TestAddress(1) + ":9/")};
                       return SiteAnswer{OkWith("done", "Set-Cookie: session=; Max-Age=0\r\n")};
                     }};
  ScratchDirectory scratch;
  const fs::path file = scratch.path() / "cookies.txt";
  const fs::path jar = scratch.path() / "jar.txt";
  std::string Url(const std::string& path) const {
    return "http://" + host + ":" + std::to_string(site.port()) + path;
  }
  void WriteCookieFile() const {
    WriteFile(file,
              "# Netscape HTTP Cookie File\n"
              "# https://curl.se/docs/http-cookies.html\n\n" +
                  host + "\tFALSE\t/\tFALSE\t0\tsession\t1\n" + "#HttpOnly_" + host +
                  "\tFALSE\t/\tFALSE\t4102444800\tkept\t2\n" + host +
                  "\tFALSE\t/elsewhere\tFALSE\t0\tother\t9\n");
  }
};

TEST_F(CliCookies, SendsTheFilesCookiesAndWritesTheJarAfterTheRedirects) {
  WriteCookieFile();
  const ProgramResult r =
      Telwire({"get", "-L", "-b", file.string(), "-c", jar.string(), Url("/first")});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(CookieLines(site.Requests()), (Lines{"session=1; kept=2", "session=1; kept=2; new=3"}));
  const std::string written = ReadFile(jar);
  EXPECT_EQ(written.rfind("# Netscape HTTP Cookie File\n", 0), 0u) << written;
  EXPECT_NE(written.find("#HttpOnly_" + host + "\tFALSE\t/\tFALSE\t4102444800\tkept\t2\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(host + "\tFALSE\t/\tFALSE\t"), std::string::npos) << written;
  EXPECT_NE(written.find("\tnew\t3\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\tother\t9\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("session"), std::string::npos) << written;
  struct stat status {};
  ASSERT_EQ(stat(jar.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(FilesIn(scratch.path()), (Lines{"cookies.txt", "jar.txt"}));

  // The jar written is a cookie file to read the next time; -j drops its session cookie.
  const ProgramResult again =
      Telwire({"get", "-j", "-b", jar.string(), "-b", file.string(), "-c", "-", Url("/third")});
  ASSERT_EQ(again.status, 0) << Explained(again);
  EXPECT_EQ(CookieLines(site.Requests()).back(), "kept=2; new=3");
  EXPECT_EQ(again.out.rfind("done# Netscape HTTP Cookie File\n", 0), 0u) << again.out;
}

TEST_F(CliCookies, SendsLiteralCookiesAsGivenAndStoresNothing) {
  const ProgramResult r = Telwire({"get", "-L", "-b", "a=1; b=2", Url("/first")});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_EQ(CookieLines(site.Requests()), (Lines{"a=1; b=2", "a=1; b=2"}));
  // With a jar, the jar's cookies first, in the one line.
  WriteCookieFile();
  const ProgramResult both = Telwire({"get", "-b", "lit=0", "-b", file.string(), Url("/x")});
  ASSERT_EQ(both.status, 0) << Explained(both);
  EXPECT_EQ(CookieLines(site.Requests()).back(), "session=1; kept=2; lit=0");
  const ProgramResult broken = Telwire({"get", "-b", "a=1\r\nX: y", Url("/x")});
  EXPECT_EQ(broken.status, 2) << Explained(broken);
}

TEST_F(CliCookies, RefusesACookieFileItCannotReadAndAJarThatIsALink) {
  const ProgramResult missing =
      Telwire({"get", "-b", (scratch.path() / "none").string(), Url("/x")});
  EXPECT_EQ(missing.status, 3) << Explained(missing);
  EXPECT_NE(missing.err.find("none"), std::string::npos) << missing.err;
  const ProgramResult folder = Telwire({"get", "-b", scratch.path().string(), Url("/x")});
  EXPECT_EQ(folder.status, 3) << Explained(folder);

  WriteFile(scratch.path() / "precious", "precious\n");
  fs::create_symlink("precious", jar);
  const ProgramResult linked = Telwire({"get", "-c", jar.string(), Url("/first")});
  EXPECT_EQ(linked.status, 3) << Explained(linked);
  EXPECT_NE(linked.err.find("symbolic link"), std::string::npos) << linked.err;
  EXPECT_TRUE(fs::is_symlink(jar));
  EXPECT_EQ(ReadFile(scratch.path() / "precious"), "precious\n");
  EXPECT_TRUE(site.Requests().empty()) << "refused before anything was sent";
}

// A transfer that fails still writes the cookies it was given, as curl does.
TEST_F(CliCookies, WritesTheJarWhenTheTransferFails) {
  const ProgramResult r = Telwire({"get", "-L", "-c", jar.string(), Url("/fail")});
  EXPECT_EQ(r.status, 4) << Explained(r);
  EXPECT_NE(ReadFile(jar).find("\tnew\t3\n"), std::string::npos) << ReadFile(jar);
}

}  // namespace
}  // namespace telwire::test
