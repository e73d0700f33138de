#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryNames.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/Exception.h"
#include "telwire/InOutResult.h"
#include "telwire/UntypedFile.h"

namespace telwire {
namespace {

using test::NamesIn;
using test::ReadFile;
using test::ScratchDirectory;
using test::WriteFile;

// Runs the step and gives the code and message it raised; code 0 when it raised nothing.
std::pair<int, std::string> Raised(const std::function<void()>& step) {
  // Only EInOutError is turned into a result; an exception of another type passes through and
  // fails the calling test.
  try {
    step();
  } catch (const EInOutError& e) {
    return {e.Code(), e.what()};
  }
  return {0, ""};
}

// 7 and 256 share no factor, so each run of 256 bytes holds every value once: index 36 gives 252,
// and index 37 gives 259 % 256 = 3.
std::string EveryByteValue(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

TEST(SetFileError, MapsLinuxNumbersOntoTheFileMessages) {
  // The code alone does not settle the message: ENOTDIR becomes 3 with "Invalid filename", while
  // ESRCH, which is 3 on Linux, stays "I/O error 3".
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
    // SetFileError only records the failure; InOutCheck raises it and clears it, so each row
    // starts with nothing pending.
    const auto [code, message] = Raised([&] {
      SetFileError(c.linuxError);
      InOutCheck();
    });
    EXPECT_EQ(code, c.code) << "errno " << c.linuxError;
    EXPECT_EQ(message, c.message) << "errno " << c.linuxError;
  }
  // The plain message of one failure does not stick to the next code set.
  SetInOutResult(2);
  // The last row left a plain "I/O error 26" behind it, so this shows that a code set by
  // SetInOutResult gets its file message again.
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
  // The second write must go on where the first ended: 1000 bytes, then the other 69005 of the
  // 70005.
  BlockWrite(out, bytes.data() + 1000, static_cast<std::int64_t>(bytes.size()) - 1000);
  CloseFile(out);
  EXPECT_EQ(ReadFile(path), bytes);

  UntypedFile in;
  AssignFile(in, path);
  OpenExisting(in);
  ASSERT_EQ(FileSize(in), static_cast<std::int64_t>(bytes.size()));
  std::string back(bytes.size(), '\0');
  // BlockRead has no count to return here: it fills the whole buffer or raises, as the read beyond
  // the end does in the next test.
  BlockRead(in, back.data(), static_cast<std::int64_t>(back.size()));
  CloseFile(in);
  EXPECT_EQ(back, bytes);
}

// Small writes to an ordinary file are gathered: every byte is there, in order, for the size
// asked before the close, after the close, and after a record that went unclosed; a write
// larger than the buffer goes between them in its place.
TEST(UntypedFile, GatheredWritesReachTheFileWholeAndInOrder) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "gathered").string();
  std::string expected;
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "left unclosed");
    expected.clear();
    {
      UntypedFile file;
      AssignFile(file, path);
      CreateOrReplace(file);
      for (int i = 0; i < 3000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        BlockWrite(file, piece.data(), static_cast<std::int64_t>(piece.size()));
        expected += piece;
        if (i == 1500) {
          const std::string large(100 * 1024, 'L');
          BlockWrite(file, large.data(), static_cast<std::int64_t>(large.size()));
          expected += large;
        }
      }
      EXPECT_EQ(FileSize(file), static_cast<std::int64_t>(expected.size()));
      BlockWrite(file, "end", 3);
      expected += "end";
      if (closed) CloseFile(file);
    }
    EXPECT_EQ(ReadFile(path), expected);
  }
}

// A gathered write that fails is still reported: at a later write or at the close, with its
// message; a record that goes unclosed leaves no pending code for another step to raise. The
// file size limit makes writes past 64 KiB fail with EFBIG (27).
TEST(UntypedFile, AFailedGatheredWriteIsReportedByTheNextWriteOrTheClose) {
  ScratchDirectory dir;
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string piece(1000, 'x');
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "left unclosed");
    std::string raised;
    {
      UntypedFile file;
      AssignFile(file, (dir.path() / (closed ? "closed" : "unclosed")).string());
      CreateOrReplace(file);
      try {
        // Closed: the close writes the last gathered bytes; unclosed: the second 64 KiB fails.
        for (int i = 0; i < (closed ? 100 : 200); ++i) BlockWrite(file, piece.data(), 1000);
        if (closed) CloseFile(file);
      } catch (const EInOutError& error) {
        raised = error.Message();
      }
      if (!closed) {
        EXPECT_EQ(raised, "I/O error 27");
      }
      if (!closed) BlockWrite(file, piece.data(), 10);  // gathered again, failing at the end
    }
    if (closed) {
      EXPECT_EQ(raised, "I/O error 27");
    }
    EXPECT_EQ(InOutResult(), 0);
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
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
         // Taken as a C string, this name would end at the NUL and open the file that is present,
         // so it has to be refused as a whole.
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
         // Linux file systems commonly limit one name to 255 bytes, so 300 gives ENAMETOOLONG.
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
         // Linux lets a directory be opened for reading; it is the read that fails, with EISDIR.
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
         // Writes to /dev/full fail with ENOSPC. No CloseFile follows, so the error must come from
         // the write itself and not wait for the close.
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
    // Each row gets a fresh file, declared outside the lambda so that it outlives the raise; its
    // destructor then releases whatever descriptor the steps left open.
    UntypedFile file;
    const auto [code, message] = Raised([&] { c.steps(file); });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  // Neither the name with the NUL nor the refused write may have touched the file.
  EXPECT_EQ(ReadFile(present), "abc");
}

TEST(UntypedFile, TooManyOpenFilesIsReported) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "f").string();
  // The file has to be made now, since writing it takes a descriptor too.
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
  // If the probe got descriptor 5, then 0 to 4 are taken and a limit of 5 permits no more. Only
  // the soft limit drops; the hard one stays, so the old value can be set again without privilege.
  tight.rlim_cur = static_cast<rlim_t>(open);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  UntypedFile file;
  AssignFile(file, path);
  // The outcome is only kept here and judged once the limit is restored, because reporting a
  // mismatch may itself need a descriptor.
  const auto [code, message] = Raised([&] { OpenExisting(file); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(message, "Too many open files");
}

TEST(UntypedFile, SizesBeyondTwoGibibytesAreWhole) {
  ScratchDirectory dir;
  const std::string path = (dir.path() / "sparse").string();
  // This is 3221225477, which cut to a signed 32-bit number would be -1073741819. The shift is
  // done in 64 bits, as an int would overflow.
  const std::int64_t size = (std::int64_t{3} << 30) + 5;
  WriteFile(path, "");
  // Growing the file this way writes no data, so on a file system with sparse files it takes
  // hardly any disk space.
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
    // Three bytes are asked of a file of two. The raise leaves the file open, so the descriptor is
    // released only when the object leaves this block.
    EXPECT_THROW(BlockRead(file, b, 3), EInOutError);
  }
  {
    UntypedFile file;
    AssignFile(file, path);
    OpenExisting(file);
    OpenExisting(file);  // opened again: the first descriptor goes
    CloseFile(file);
    // The first close has already marked the file as not open, so a second one raises and cannot
    // close a descriptor number that has since been reused.
    EXPECT_THROW(CloseFile(file), EInOutError);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
}

TEST(UntypedFile, OnlyAnOrdinaryFileOnDiskIsRegularAndNoOpenWaits) {
  ScratchDirectory dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir.path() / "plain", "abc");
  WriteFile(dir.path() / "empty", "");
  const std::pair<std::string, bool> cases[] = {
      {(dir.path() / "plain").string(), true},
      {(dir.path() / "empty").string(), true},
      {fifo, false},  // no writer: an open that waited would never come back
      {"/dev/null", false},
      {"/proc/self/status", false},  // its size is 0, whatever it holds
      {"/sys/kernel/mm/transparent_hugepage/enabled", false},
      {dir.path().string(), false},
  };
  for (const auto& [name, regular] : cases) {
    // The kernel's files depend on the system the test runs on; a name that is absent is passed
    // over.
    if (!std::filesystem::exists(name)) continue;
    UntypedFile file;
    AssignFile(file, name);
    OpenExisting(file);
    EXPECT_EQ(IsRegularFile(file), regular) << name;
  }
  // The question is put to an open file, so one never opened gives 103, as FileSize and CloseFile
  // do.
  UntypedFile closed;
  EXPECT_EQ(Raised([&] { IsRegularFile(closed); }).first, 103);
}

// The file that replaces another: written beside it, put in place by a rename, or erased.
class Replacement : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir.path() / name).string(); }
  // Creates the replacement of target, writes the bytes and closes it.
  bool Write(UntypedFile& file, const std::string& target, const std::string& bytes) {
    // True means that file.name is now a new file in the target's directory; false means that the
    // target itself was opened. The bytes go to whichever it is.
    const bool beside = CreateReplacement(file, target);
    BlockWrite(file, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    CloseFile(file);
    return beside;
  }
  // The test framework builds a new fixture for each test, so every test starts with an empty
  // directory.
  ScratchDirectory dir;
};

TEST_F(Replacement, AnExistingFileChangesOnlyAtTheRenameAndKeepsItsPermissions) {
  const std::string target = Path("down.bin");
  WriteFile(target, "old content");
  // The mode belongs to the old file alone, so finding 0640 after the rename shows that it was
  // carried over to the new one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  UntypedFile file;
  ASSERT_TRUE(Write(file, target, "new"));
  EXPECT_NE(file.name, target);
  // A rename works only within one file system, which the target's own directory ensures.
  EXPECT_EQ(std::filesystem::path(file.name).parent_path(), dir.path()) << "beside the target";
  EXPECT_EQ(ReadFile(target), "old content");
  RenameFile(file, target);
  EXPECT_EQ(file.name, target);
  EXPECT_EQ(ReadFile(target), "new");
  struct stat status;
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"down.bin"});
}

TEST_F(Replacement, AnErasedOneLeavesTheOldFileAndNothingElse) {
  for (const bool existed : {true, false}) {
    const std::string target = Path("kept.bin");
    // The first round leaves its old file in place; without this the second would not start from a
    // missing target.
    std::filesystem::remove(target);
    if (existed) WriteFile(target, "keep me");
    UntypedFile file;
    ASSERT_TRUE(Write(file, target, "half"));
    EraseFile(file);
    EXPECT_EQ(NamesIn(dir.path()),
              existed ? std::vector<std::string>{"kept.bin"} : std::vector<std::string>{});
    if (existed) {
      EXPECT_EQ(ReadFile(target), "keep me");
    }
    // The name still points at the erased file and not at the target, so erasing again finds
    // nothing and spares the old content.
    EXPECT_EQ(Raised([&] { EraseFile(file); }), std::make_pair(2, std::string("File not found")));
  }
}

TEST_F(Replacement, WhatARenameCannotReplaceIsOpenedInPlaceAsBefore) {
  // A symbolic link is written through, as an open writes through it.
  WriteFile(Path("real"), "old");
  std::filesystem::create_symlink(Path("real"), Path("link"));
  UntypedFile file;
  // A rename onto the link would replace the link and leave "real" with its old content, so the
  // target is opened directly and false returned.
  EXPECT_FALSE(Write(file, Path("link"), "through"));
  EXPECT_EQ(file.name, Path("link"));
  EXPECT_EQ(ReadFile(Path("real")), "through");
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  UntypedFile device;
  // A rename here could put an ordinary file in the place of the device.
  EXPECT_FALSE(Write(device, "/dev/null", "gone"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  const struct {
    std::string target;
    int code;
  } failures[] = {
      {dir.path().string(), 5},                        // a directory
      {Path("missing") + "/x", 2},                     // a directory that is not there
      {Path("real") + "/x", 3},                        // a file taken for a directory
      {Path("real") + std::string(1, '\0') + "x", 3},  // no Linux name
  };
  for (const auto& c : failures) {
    UntypedFile failed;
    EXPECT_EQ(Raised([&] { CreateReplacement(failed, c.target); }).first, c.code) << c.target;
  }
  // The refused attempts leave no half-made file in this directory.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "real"}));
}

}  // namespace
}  // namespace telwire
