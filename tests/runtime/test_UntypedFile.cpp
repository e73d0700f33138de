#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/Exception.h"
#include "telwire/InOutResult.h"
#include "telwire/UntypedFile.h"

namespace telwire {
namespace {

using test::ReadFile;
using test::ScratchDirectory;
using test::WriteFile;

// Runs the step and gives the code and message it raised; code 0 when it raised nothing.
std::pair<int, std::string> Raised(const std::function<void()>& step) {
  try {
    step();
  } catch (const EInOutError& e) {
    return {e.Code(), e.what()};
  }
  return {0, ""};
}

std::string EveryByteValue(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

TEST(SetFileError, MapsLinuxNumbersOntoTheFileMessages) {
  const struct {
    int linuxError;
    int code;
    const char* message;
  } cases[] = {
      {ENOENT, 2, "File not found"},
      {ENAMETOOLONG, 3, "Invalid filename"},
      {ENOTDIR, 3, "Invalid filename"},
      {EMFILE, 4, "Too many open files"},
      {EACCES, 5, "File access denied"},
      {EPERM, 5, "File access denied"},
      {EISDIR, 5, "File access denied"},
      {EROFS, 5, "File access denied"},
      {ENOSPC, 101, "Disk full"},
      // Numbers of other meanings keep their plain message, also where they equal a file code.
      {ESRCH, 3, "I/O error 3"},
      {EINTR, 4, "I/O error 4"},
      {EIO, 5, "I/O error 5"},
      {ENETDOWN, 100, "I/O error 100"},
      {ENETUNREACH, 101, "I/O error 101"},
      {EISCONN, 106, "I/O error 106"},
      {ETXTBSY, ETXTBSY, "I/O error 26"},
  };
  for (const auto& c : cases) {
    const auto [code, message] = Raised([&] {
      SetFileError(c.linuxError);
      InOutCheck();
    });
    EXPECT_EQ(code, c.code) << "errno " << c.linuxError;
    EXPECT_EQ(message, c.message) << "errno " << c.linuxError;
  }
  // The plain message of one failure does not stick to the next code set.
  SetInOutResult(2);
  EXPECT_EQ(Raised(InOutCheck).second, "File not found");
}

TEST(UntypedFile, WritesAndReadsBackEveryByte) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "f").string();
  WriteFile(path, "an older and longer content that must go");
  const std::string bytes = EveryByteValue(70'000) + "\r\n\n\r\x1A";

  UntypedFile out;
  AssignFile(out, path);
  CreateOrReplace(out);
  BlockWrite(out, bytes.data(), 1000);
  BlockWrite(out, bytes.data() + 1000, static_cast<std::int64_t>(bytes.size()) - 1000);
  CloseFile(out);
  EXPECT_EQ(ReadFile(path), bytes);

  UntypedFile in;
  AssignFile(in, path);
  OpenExisting(in);
  ASSERT_EQ(FileSize(in), static_cast<std::int64_t>(bytes.size()));
  std::string back(bytes.size(), '\0');
  BlockRead(in, back.data(), static_cast<std::int64_t>(back.size()));
  CloseFile(in);
  EXPECT_EQ(back, bytes);
}

TEST(UntypedFile, ReportsEachFailureWithItsMessage) {
  ScratchDirectory dir;
  const std::string present = (dir.path() / "present").string();
  WriteFile(present, "abc");
  const struct {
    const char* name;
    std::function<void(UntypedFile&)> steps;
    int code;
    const char* message;
  } cases[] = {
      {"a missing file",
       [&](UntypedFile& f) {
         AssignFile(f, (dir.path() / "missing").string());
         OpenExisting(f);
       },
       2, "File not found"},
      {"an empty name",
       [](UntypedFile& f) {
         AssignFile(f, "");
         OpenExisting(f);
       },
       2, "File not found"},
      {"a NUL in the name",
       [&](UntypedFile& f) {
         AssignFile(f, present + std::string(1, '\0') + "x");
         OpenExisting(f);
       },
       3, "Invalid filename"},
      {"a file taken for a directory",
       [&](UntypedFile& f) {
         AssignFile(f, present + "/x");
         CreateOrReplace(f);
       },
       3, "Invalid filename"},
      {"a name too long",
       [&](UntypedFile& f) {
         AssignFile(f, (dir.path() / std::string(300, 'n')).string());
         CreateOrReplace(f);
       },
       3, "Invalid filename"},
      {"a directory created over",
       [&](UntypedFile& f) {
         AssignFile(f, dir.path().string());
         CreateOrReplace(f);
       },
       5, "File access denied"},
      {"a directory read",
       [&](UntypedFile& f) {
         AssignFile(f, dir.path().string());
         OpenExisting(f);
         char b;
         BlockRead(f, &b, 1);
       },
       5, "File access denied"},
      {"a read beyond the end",
       [&](UntypedFile& f) {
         AssignFile(f, present);
         OpenExisting(f);
         char b[4];
         BlockRead(f, b, 4);
       },
       100, "Read beyond end of file"},
      {"a full disk",
       [](UntypedFile& f) {
         AssignFile(f, "/dev/full");
         CreateOrReplace(f);
         BlockWrite(f, "x", 1);
       },
       101, "Disk full"},
      {"a write to a file opened for reading",
       [&](UntypedFile& f) {
         AssignFile(f, present);
         OpenExisting(f);
         BlockWrite(f, "x", 1);
       },
       EBADF, "I/O error 9"},
      {"a size of a file never opened", [](UntypedFile& f) { FileSize(f); }, 103, "I/O error 103"},
      {"a close of a file never opened", [](UntypedFile& f) { CloseFile(f); }, 103,
       "I/O error 103"},
  };
  for (const auto& c : cases) {
    UntypedFile file;
    const auto [code, message] = Raised([&] { c.steps(file); });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  EXPECT_EQ(ReadFile(present), "abc");
}

TEST(UntypedFile, TooManyOpenFilesIsReported) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "f").string();
  WriteFile(path, "");
  // Raised once beforehand, so that nothing the error's first raising needs (a sanitizer's
  // look at the memory map, say) has to open a descriptor while none is to be had.
  Raised([] {
    SetInOutResult(4);
    InOutCheck();
  });
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor is at most this count, so a limit of it leaves none free.
  const int open = ::open("/dev/null", O_RDONLY);
  ::close(open);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  UntypedFile file;
  AssignFile(file, path);
  const auto [code, message] = Raised([&] { OpenExisting(file); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(message, "Too many open files");
}

TEST(UntypedFile, SizesBeyondTwoGibibytesAreWhole) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "sparse").string();
  const std::int64_t size = (std::int64_t{3} << 30) + 5;
  WriteFile(path, "");
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
  UntypedFile file;
  AssignFile(file, path);
  OpenExisting(file);
  EXPECT_EQ(FileSize(file), size);
  CloseFile(file);
}

TEST(UntypedFile, TheDescriptorIsReleasedOnEveryPath) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "f").string();
  WriteFile(path, "ab");
  const int before = test::OpenDescriptorCount();
  {
    UntypedFile file;
    AssignFile(file, path);
    OpenExisting(file);
    char b[3];
    EXPECT_THROW(BlockRead(file, b, 3), EInOutError);
  }
  {
    UntypedFile file;
    AssignFile(file, path);
    OpenExisting(file);
    OpenExisting(file);  // opened again: the first descriptor goes
    CloseFile(file);
    EXPECT_THROW(CloseFile(file), EInOutError);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace telwire
