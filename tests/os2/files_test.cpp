// SPDX-License-Identifier: MIT
// The layer's files, drives, heap and system values, on real files in a
// temporary directory.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "mapped_drive.h"
#include "test_files.h"
#include "os2.h"
#include "os2_internal.h"
#include "os2test.h"

using namespace denlo::os2;

namespace {

using namespace testfiles;

// Planters of a name: a symbolic or a hard link to `to`.
std::function<void(const std::string&)> SymlinkTo(const std::string& to) {
  // The name is captured by value because the planter runs after this function has returned.
  // symlink does not ask whether its target exists, so the same planter makes dangling links too.
  return [to](const std::string& p) { ASSERT_EQ(symlink(to.c_str(), p.c_str()), 0); };
}
std::function<void(const std::string&)> HardLinkTo(const std::string& to) {
  // The file linked to must exist when the planter runs. Both names then share one file, so a
  // write in place through the planted name would show up in the original.
  return [to](const std::string& p) { ASSERT_EQ(link(to.c_str(), p.c_str()), 0); };
}

// A share mode belongs in each open: the access mode alone is answered with 87, as one row of the
// code table below shows.
constexpr ULONG kRead = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;
constexpr ULONG kWrite = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;
constexpr ULONG kOpenExisting = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kCreateOrOpen = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
// Replacing empties the file, so it goes with an access mode that can write; together with kRead
// it is answered with 87.
constexpr ULONG kCreateOrReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;

// Follows links, so for a link this is the mode of what it names. A path that cannot be read gives
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 lets mktime find out whether daylight saving time held on that date. The layer's records
  // are in local time, and a fixed value here would shift the expected times by an hour for part
  // of the year.
  parts.tm_isdst = -1;
  return mktime(&parts);
}

// Access time comes first, modification time second. NOFOLLOW stamps a link itself and not its
// target. The call also sets the file's change time to now, which the test of the standard
// information relies on.
void SetTimes(const std::string& path, time_t atime, long ansec, time_t mtime, long mnsec) {
  struct timespec times[2] = {{atime, ansec}, {mtime, mnsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A temporary directory mapped as drive D:, and an empty one as the boot
// drive C:, so no test depends on the machine's own root.
class LayerFiles : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on a drive that was
  // not mapped.
  void SetUp() override {
    ASSERT_TRUE(driveD_.ready());
    ASSERT_TRUE(driveC_.ready());
  }
  std::string At(const char* name) const { return dir_ + "/" + name; }

  // Opens with an initial size of 0 and normal attributes; tests that need another size or
  // attribute call DosOpen themselves. A caller that does not care for the action still has a real
  // variable passed for it.
  APIRET Open(const std::string& path, ULONG flags, ULONG mode, HFILE* file,
              ULONG* action = nullptr) {
    ULONG ignored = 0;
    return DosOpen(path.c_str(), file, action != nullptr ? action : &ignored, 0, FILE_NORMAL,
                   flags, mode, nullptr);
  }

  testfiles::MappedDrive driveD_{'D'};
  testfiles::MappedDrive driveC_{'C'};
  // These references point into the two drives, and members are initialised in the order they are
  // declared, so they have to stay below the drives.
  const std::string& dir_ = driveD_.path();
  const std::string& boot_ = driveC_.path();
};

TEST(LayerErrno, EveryRowOfTheTableGivesItsCode) {
  struct Row {
    int err;
    bool missingDirectory;
    APIRET code;
  };
  // The kernel reports a missing file and a missing directory with the same ENOENT; the flag tells
  // them apart, giving 2 without it and 3 with it.
  const Row rows[] = {
      {ENOENT, false, 2},  {ENOENT, true, 3},    {ENOTDIR, false, 3}, {EMFILE, false, 4},
      {ENFILE, false, 4},  {EACCES, false, 5},   {EPERM, false, 5},   {EISDIR, false, 5},
      {EROFS, false, 5},   {EBADF, false, 6},    {ENOMEM, false, 8},  {EXDEV, false, 17},
      {EBUSY, false, 32},  {ETXTBSY, false, 32}, {EEXIST, false, 80}, {EINVAL, false, 87},
      {ENOSPC, false, 112}, {EDQUOT, false, 112}, {ENAMETOOLONG, false, 206}, {EIO, false, 31},
      {EAGAIN, false, 31},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Os2MapErrno(row.err, row.missingDirectory), row.code) << strerror(row.err);
  }
}

TEST_F(LayerFiles, RealCallsAnswerTheCodesCallersSee) {
  WriteFile(At("file"), "x");
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(At("file").c_str(), At("link").c_str()), 0);
  // One component Linux could create, in a path of 260 characters.
  const std::string longName = dir_ + "/" + std::string(CCHMAXPATH - dir_.size() - 1, 'n');
  // The parent of a name directly under the root is the root, not nothing.
  const std::string underRoot = "/denlo-missing-" + std::to_string(getpid());
  ASSERT_FALSE(Exists(underRoot));
  // The rows tell a missing last part (2) from a missing or unusable directory before it (3):
  // "file/below" gives 3 because a file stands where a directory is needed. Flags and modes that
  // do not fit together give 87, even for a file that exists.
  struct Case {
    std::string path;
    ULONG flags;
    ULONG mode;
    APIRET code;
  } cases[] = {
      {At("missing"), kOpenExisting, kRead, 2},
      {At("nodir/missing"), kOpenExisting, kRead, 3},
      {underRoot, kOpenExisting, kRead, 2},
      {At("file/below"), kOpenExisting, kRead, 3},
      {At("sub"), kOpenExisting, kRead, 5},
      {At("sub"), kCreateOrOpen, kWrite, 5},
      {At("link"), kCreateOrReplace, kWrite, 5},
      {At("file"), OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, kWrite, 80},
      {At("file"), 0x0003, kRead, 87},
      {At("new"), OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, kWrite, 87},
      {At("file"), OPEN_ACTION_OPEN_IF_EXISTS | 0x0020, kRead, 87},
      {At("missing/"), kOpenExisting, kRead, 2},
      {At("file"), kOpenExisting, OPEN_ACCESS_READONLY, 87},
      {At("file"), kCreateOrReplace, kRead, 87},
      {longName, kCreateOrOpen, kWrite, 206},
      {"Q:\\x", kOpenExisting, kRead, 15},
      {"D:\\nodir\\x", kOpenExisting, kRead, 3},
  };
  for (const Case& c : cases) {
    HFILE file = 0;
    APIRET rc = Open(c.path, c.flags, c.mode, &file);
    EXPECT_EQ(rc, c.code) << c.path;
    // No row expects success, but a file opened by surprise is closed again, so that its share
    // lock cannot change the answers of the rows that follow.
    if (rc == NO_ERROR) {
      EXPECT_EQ(DosClose(file), NO_ERROR);
    }
  }
  // The text also shows that the replacing open with read access was refused before anything was
  // emptied.
  EXPECT_EQ(ReadFile(At("file")), "x");  // the link was not followed for writing
  EXPECT_FALSE(Exists(longName));
  EXPECT_FALSE(Exists(At("new")));
}

TEST_F(LayerFiles, OpenReportsTheActionTaken) {
  // The second and third step start from the same "abc" and differ only in the flags: opening
  // keeps the text, replacing leaves nothing.
  struct Step {
    ULONG flags;
    ULONG action;
    const char* contentAfter;
  } steps[] = {
      {kCreateOrOpen, FILE_CREATED, ""},
      {kCreateOrOpen, FILE_EXISTED, "abc"},
      {kCreateOrReplace, FILE_TRUNCATED, ""},
  };
  for (const Step& step : steps) {
    WriteFile(At("f"), step.action == FILE_CREATED ? "" : "abc");
    // The first step needs the name to be free, so the file just written is removed again.
    if (step.action == FILE_CREATED) unlink(At("f").c_str());
    HFILE file = 0;
    ULONG action = 0;
    ASSERT_EQ(Open(At("f"), step.flags, kWrite, &file, &action), NO_ERROR);
    EXPECT_EQ(action, step.action);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    EXPECT_EQ(ReadFile(At("f")), step.contentAfter);
  }
  HFILE file = 0;
  ULONG action = 0;
  // Called directly, since the helper passes an initial size of 0. The five bytes are there
  // without a write, and they read as zeroes.
  ASSERT_EQ(DosOpen(At("sized").c_str(), &file, &action, 5, FILE_NORMAL, kCreateOrReplace, kWrite,
                    nullptr),
            NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(ReadFile(At("sized")), std::string(5, '\0')) << "a new file gets its initial size";
}

TEST_F(LayerFiles, DenyWriteSharingConflictsAnswer32AndNeverEmptyTheFile) {
  WriteFile(At("shared"), "keep me");
  HFILE reader = 0;
  ASSERT_EQ(Open(At("shared"), kOpenExisting, kRead, &reader), NO_ERROR);
  HFILE second = 0;
  EXPECT_EQ(Open(At("shared"), kOpenExisting, kRead, &second), NO_ERROR);  // readers share
  EXPECT_EQ(DosClose(second), NO_ERROR);
  HFILE writer = 0;
  // The lock has to be tested before the file is emptied. An open that truncated first would
  // answer the same code and yet destroy the text, which is why the content is read back.
  EXPECT_EQ(Open(At("shared"), kCreateOrReplace, kWrite, &writer), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFile(At("shared")), "keep me");
  EXPECT_EQ(DosClose(reader), NO_ERROR);

  ASSERT_EQ(Open(At("shared"), kCreateOrOpen, kWrite, &writer), NO_ERROR);
  // The writer itself lets readers in; the conflict comes from this reader, which asks that nobody
  // writes while somebody already does. The next open asks for no such thing and succeeds.
  EXPECT_EQ(Open(At("shared"), kOpenExisting, kRead, &reader), ERROR_SHARING_VIOLATION);
  const ULONG denyNone = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
  EXPECT_EQ(Open(At("shared"), kOpenExisting, denyNone, &reader), NO_ERROR);
  EXPECT_EQ(DosClose(reader), NO_ERROR);
  EXPECT_EQ(DosClose(writer), NO_ERROR);
  EXPECT_EQ(Open(At("shared"), kOpenExisting, kRead, &reader), NO_ERROR);  // lock released
  EXPECT_EQ(DosClose(reader), NO_ERROR);
  // A reader that denies reading keeps every other reader out.
  for (ULONG deny : {ULONG(OPEN_SHARE_DENYREAD), ULONG(OPEN_SHARE_DENYREADWRITE)}) {
    ASSERT_EQ(Open(At("shared"), kOpenExisting, deny | OPEN_ACCESS_READONLY, &reader), NO_ERROR);
    EXPECT_EQ(Open(At("shared"), kOpenExisting, kRead, &second), ERROR_SHARING_VIOLATION) << deny;
    EXPECT_EQ(DosClose(reader), NO_ERROR);
  }
}

TEST_F(LayerFiles, ReadWriteAndFilePointer) {
  HFILE file = 0;
  // One handle both writes and reads, so its single file pointer can be followed: after the ten
  // bytes it stands at 10.
  ASSERT_EQ(Open(At("rw"), kCreateOrReplace, OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, &file),
            NO_ERROR);
  ULONG count = 0;
  ASSERT_EQ(DosWrite(file, "0123456789", 10, &count), NO_ERROR);
  EXPECT_EQ(count, 10u);
  ULONG position = 99;
  ASSERT_EQ(DosSetFilePtr(file, 4, FILE_BEGIN, &position), NO_ERROR);
  EXPECT_EQ(position, 4u);
  char buffer[16] = {};
  ASSERT_EQ(DosRead(file, buffer, sizeof buffer, &count), NO_ERROR);
  // Sixteen bytes are asked for and six are left from position 4 to the end. A short read is a
  // success that the count reports, and the zeroed buffer ends the string.
  EXPECT_EQ(count, 6u);
  EXPECT_STREQ(buffer, "456789");
  EXPECT_EQ(DosSetFilePtr(file, -3, FILE_END, &position), NO_ERROR);
  EXPECT_EQ(position, 7u);
  // The pointer stands at 7, so -8 would lead to -1. Positions before the start are refused.
  EXPECT_EQ(DosSetFilePtr(file, -8, FILE_CURRENT, &position), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSetFilePtr(file, 0, 3, &position), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosRead(file, buffer, sizeof buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosRead(file, nullptr, 1, &count), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosWrite(file, nullptr, 1, &count), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  // The number is used again at once with no open in between, so it cannot have been given to
  // another file.
  EXPECT_EQ(DosClose(file), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosRead(file, buffer, 1, &count), ERROR_INVALID_HANDLE);
}

TEST_F(LayerFiles, HandleTypes) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int null = open("/dev/null", O_RDONLY);
  WriteFile(At("plain"), "");
  int plain = open(At("plain").c_str(), O_RDONLY);
  // A pseudo-terminal provides a real terminal even where the tests run without one. Its other end
  // can be opened only after the grant and the unlock, and O_NOCTTY keeps it from becoming the
  // process's controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  close(sockets[1]);
  // Only a terminal is the console; the null device is a device like it.
  const ULONG console = DAW_STDIN | DAW_STDOUT;
  struct {
    int fd;
    ULONG type;
    ULONG attribute;
  } cases[] = {{pipeEnds[0], HANDTYPE_PIPE, 0}, {pipeEnds[1], HANDTYPE_PIPE, 0},
               {sockets[0], HANDTYPE_PIPE, 0},  {null, HANDTYPE_DEVICE, 0},
               {terminal, HANDTYPE_DEVICE, console}, {plain, HANDTYPE_FILE, 0}};
  for (const auto& c : cases) {
    // Both results start at a value that is none of the expected ones, so an answer that was not
    // written fails the comparison.
    ULONG type = 99;
    ULONG attribute = 99;
    // A handle of the layer is here the descriptor's own number, so descriptors opened by the
    // system can be passed straight in.
    EXPECT_EQ(DosQueryHType(HFILE(c.fd), &type, &attribute), NO_ERROR);
    EXPECT_EQ(type, c.type) << c.fd;
    EXPECT_EQ(attribute, c.attribute) << c.fd;
    close(c.fd);
  }
  // The master stays open until the loop is through, since the terminal needs its other end while
  // it is being asked about.
  close(master);
  ULONG type = 0;
  ULONG attribute = 0;
  EXPECT_EQ(DosQueryHType(HFILE(plain), &type, &attribute), ERROR_INVALID_HANDLE);
}

TEST_F(LayerFiles, NativePathsOfDrivesAndNativeNames) {
  // The limit less the terminator and the three characters of "D:\" gives the longest name that
  // fits. The native path is longer than that by the mapped directory: the limit counts the OS/2
  // name, not what it becomes.
  const std::string max(CCHMAXPATH - 1 - 3, 'm');
  struct Case {
    std::string path;
    APIRET code;
    std::string native;
    bool os2;
    char drive;
  } cases[] = {
      {"d:\\A\\b.txt", 0, dir_ + "/A/b.txt", true, 'D'},
      {"D:/A/b", 0, dir_ + "/A/b", true, 'D'},
      {"D:", 0, dir_ + "/", true, 'D'},
      {"D:rel", 0, dir_ + "/rel", true, 'D'},
      {"D:\\..\\..\\x\\.\\y\\..\\z", 0, dir_ + "/x/z", true, 'D'},
      {"Q:\\x", ERROR_INVALID_DRIVE, "", true, 'Q'},
      {"z:\\x", ERROR_INVALID_DRIVE, "", true, 'Z'},  // both ends of the alphabet
      {"A:\\x", ERROR_INVALID_DRIVE, "", true, 'A'},
      {"?:\\x", 0, "?:\\x", false, 0},
      {"rel\\name", 0, "rel\\name", false, 0},
      {"/abs/x", 0, "/abs/x", false, 0},
      {"D:\\" + max, 0, dir_ + "/" + max, true, 'D'},
      {"D:\\" + max + "x", ERROR_FILENAME_EXCED_RANGE, "", false, 0},
  };
  for (const Case& c : cases) {
    char out[4096] = {};
    // Both outputs start at values the row does not expect, so a call that left them alone would
    // fail the comparison.
    bool os2 = !c.os2;
    char drive = 'z';
    APIRET rc = Os2NativePath(c.path.c_str(), out, sizeof out, &os2, &drive);
    EXPECT_EQ(rc, c.code) << c.path;
    // An unknown drive still reports that the name was an OS/2 name and its letter, in upper case.
    // After other errors the two outputs are not looked at.
    if (rc != NO_ERROR && rc != ERROR_INVALID_DRIVE) continue;
    EXPECT_EQ(os2, c.os2) << c.path;
    EXPECT_EQ(drive, c.drive) << c.path;
    if (rc == NO_ERROR) {
      EXPECT_EQ(std::string(out), c.native) << c.path;
    }
  }
  // A null directory puts the drive at the real root, so the native name has no prefix. The last
  // two outputs may be null, and the case of the name is kept.
  Os2TestMapDrive('C', nullptr);
  char out[64];
  ASSERT_EQ(Os2NativePath("c:\\OS2\\X", out, sizeof out, nullptr, nullptr), NO_ERROR);
  EXPECT_STREQ(out, "/OS2/X");
}

// OS/2 names are normalised as OS/2 does; a native name stands as it is, so
// that the kernel resolves ".." behind a link as every other call does.
TEST_F(LayerFiles, FullyQualifiedNames) {
  char cwd[4096];
  // Relative native names are completed with the current directory, which the expected values need
  // to know.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string path;
    std::string full;
  } cases[] = {
      {"d:\\a\\.\\b\\..\\c", "D:\\a\\c"},
      {"D:/x//y/", "D:\\x\\y"},
      {"D:\\..\\..", "D:\\"},
      {"c:", "C:\\"},
      {"/tmp//a/./b/../c", "/tmp//a/./b/../c"},
      {"x\\y", std::string(cwd) + "/x\\y"},
      {"lnk/../f", std::string(cwd) + "/lnk/../f"},
  };
  for (const Case& c : cases) {
    char buffer[CCHMAXPATH];
    // Input and output are the same buffer, so the layer must have finished reading the name
    // before it writes the first character of the result.
    std::strcpy(buffer, c.path.c_str());  // written over the input, as callers do
    ASSERT_EQ(DosQueryPathInfo(buffer, FIL_QUERYFULLNAME, buffer, sizeof buffer), NO_ERROR);
    EXPECT_EQ(std::string(buffer), c.full) << c.path;
  }
  // "D:\ab" is five characters and fills these six bytes with its terminator; "D:\abc" needs
  // seven.
  char small[6];
  EXPECT_EQ(DosQueryPathInfo("D:\\abc", FIL_QUERYFULLNAME, small, sizeof small),
            ERROR_BUFFER_OVERFLOW) << "six characters and the terminator";
  ASSERT_EQ(DosQueryPathInfo("D:\\ab", FIL_QUERYFULLNAME, small, sizeof small), NO_ERROR);
  EXPECT_STREQ(small, "D:\\ab");
  char buffer[CCHMAXPATH];
  // The slash and CCHMAXPATH - 1 letters make CCHMAXPATH characters, one more than a name may
  // have. A native name is held to the limit although it is not normalised.
  EXPECT_EQ(DosQueryPathInfo(("/" + std::string(CCHMAXPATH - 1, 'n')).c_str(), FIL_QUERYFULLNAME,
                             buffer, sizeof buffer),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(DosQueryPathInfo("Q:\\x", FIL_QUERYFULLNAME, small, sizeof small),
            ERROR_INVALID_DRIVE);
}

TEST_F(LayerFiles, StandardInformation) {
  WriteFile(At("data"), std::string(1000, 'd'));
  WriteFile(At(".hidden"), "");
  WriteFile(At("locked"), "");
  ASSERT_EQ(chmod(At("locked").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At(".hdir").c_str(), 0755), 0);
  // Access and modification time differ in every part, so fields mixed up between the two would be
  // noticed.
  SetTimes(At("data"), LocalTime(2001, 2, 3, 4, 5, 6), 0, LocalTime(2024, 12, 31, 23, 59, 59), 0);
  struct Case {
    const char* name;
    ULONG size;
    ULONG attributes;
  } cases[] = {{"data", 1000, FILE_NORMAL},
               {".hidden", 0, FILE_HIDDEN},
               {"locked", 0, FILE_READONLY},
               {"dir", 0, FILE_DIRECTORY},
               {".hdir/", 0, FILE_HIDDEN | FILE_DIRECTORY},
               {".", 0, FILE_DIRECTORY}};  // "." and ".." are no hidden names
  for (const Case& c : cases) {
    FILESTATUS3 status;
    ASSERT_EQ(DosQueryPathInfo(At(c.name).c_str(), FIL_STANDARD, &status, sizeof status),
              NO_ERROR);
    EXPECT_EQ(status.cbFile, c.size) << c.name;
    EXPECT_EQ(status.attrFile, c.attributes) << c.name;
  }
  FILESTATUS3 status;
  ASSERT_EQ(DosQueryPathInfo("D:\\data", FIL_STANDARD, &status, sizeof status), NO_ERROR);
  // A date is packed as years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
  // the low five: 2001 is stored as 21.
  EXPECT_EQ(status.fdateLastAccess, (2001 - 1980) << 9 | 2 << 5 | 3);
  // Seconds are stored halved in five bits: 6 becomes 3, and 59 becomes 29, which reads back as
  // 58.
  EXPECT_EQ(status.ftimeLastAccess, 4 << 11 | 5 << 5 | 3);
  EXPECT_EQ(status.fdateLastWrite, (2024 - 1980) << 9 | 12 << 5 | 31);
  EXPECT_EQ(status.ftimeLastWrite, 23 << 11 | 59 << 5 | 29);
  struct stat st;
  ASSERT_EQ(stat(At("data").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the file system's own block size is.
  EXPECT_EQ(status.cbFileAlloc, ULONG(st.st_blocks * 512));
  struct tm changed;
  ASSERT_NE(localtime_r(&st.st_ctime, &changed), nullptr);  // set by SetTimes: now
  EXPECT_EQ(status.fdateCreation, (changed.tm_year + 1900 - 1980) << 9 | (changed.tm_mon + 1) << 5 |
                                      changed.tm_mday);
  EXPECT_EQ(status.ftimeCreation, changed.tm_hour << 11 | changed.tm_min << 5 | changed.tm_sec / 2);
  // A buffer one byte short is refused whole, not filled as far as it goes.
  EXPECT_EQ(DosQueryPathInfo("D:\\data", FIL_STANDARD, &status, sizeof status - 1),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQueryPathInfo("D:\\none", FIL_STANDARD, &status, sizeof status),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(LayerFiles, SizesOf4GiBAndMoreSaturateAndTheLongLevelGivesThemWhole) {
  int fd = open(At("huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Five GiB are more than 32 bits can count, and a sparse file has that size without needing the
  // disk space.
  ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0);  // sparse
  close(fd);
  SetTimes(At("huge"), LocalTime(2001, 2, 3, 4, 5, 6), 0, LocalTime(2024, 12, 31, 23, 59, 59), 0);
  FILESTATUS3 status;
  ASSERT_EQ(DosQueryPathInfo(At("huge").c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
  // The size stops at the highest 32-bit value. Cut to its low 32 bits, 5 GiB would read as a
  // believable 1 GiB.
  EXPECT_EQ(status.cbFile, 0xFFFFFFFFu);
  HFILE file = 0;
  ASSERT_EQ(Open(At("huge"), kOpenExisting, kRead, &file), NO_ERROR);
  ULONG position = 0;
  EXPECT_EQ(DosSetFilePtr(file, 0, FILE_END, &position), NO_ERROR);
  EXPECT_EQ(position, 0xFFFFFFFFu);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  FILESTATUS3L wide;
  // The filling makes a field the call leaves untouched stand out; zeroes could pass for an
  // answer.
  std::memset(&wide, 0xAB, sizeof wide);
  ASSERT_EQ(DosQueryPathInfo("D:\\huge", FIL_STANDARDL, &wide, sizeof wide), NO_ERROR);
  EXPECT_EQ(QwordValue(wide.cbFile), ULONGLONG(5) << 30);
  EXPECT_LT(QwordValue(wide.cbFileAlloc), ULONGLONG(1) << 30) << "sparse: little allocated";
  EXPECT_EQ(wide.attrFile, FILE_NORMAL);
  EXPECT_EQ(wide.fdateLastWrite, status.fdateLastWrite);
  EXPECT_EQ(wide.ftimeLastWrite, (23 << 11 | 59 << 5 | 29));
  EXPECT_EQ(wide.fdateLastAccess, (2001 - 1980) << 9 | 2 << 5 | 3);
  EXPECT_EQ(DosQueryPathInfo("D:\\huge", FIL_STANDARDL, &wide, sizeof wide - 1),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQueryPathInfo("D:\\none", FIL_STANDARDL, &wide, sizeof wide), ERROR_FILE_NOT_FOUND);

  // The open file's own record, whatever its name names meanwhile.
  ASSERT_EQ(Open(At("huge"), kOpenExisting, OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, &file),
            NO_ERROR);
  WriteFile(At("small"), "small");
  // The name "huge" now belongs to a file of five bytes, while the handle still refers to the old
  // one. A query that went back to the name would report 5.
  ASSERT_EQ(rename(At("small").c_str(), At("huge").c_str()), 0);
  std::memset(&wide, 0xAB, sizeof wide);
  ASSERT_EQ(DosQueryFileInfo(file, FIL_STANDARDL, &wide, sizeof wide), NO_ERROR);
  EXPECT_EQ(QwordValue(wide.cbFile), ULONGLONG(5) << 30);
  EXPECT_EQ(wide.ftimeLastWrite, (23 << 11 | 59 << 5 | 29));
  ASSERT_EQ(DosQueryFileInfo(file, FIL_STANDARD, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.cbFile, 0xFFFFFFFFu);
  EXPECT_EQ(DosQueryFileInfo(file, FIL_STANDARDL, &wide, sizeof wide - 1), ERROR_BUFFER_OVERFLOW);
  // This level asks for a name and is refused for a handle, though the same level is valid for a
  // path.
  EXPECT_EQ(DosQueryFileInfo(file, FIL_QUERYFULLNAME, &wide, sizeof wide), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(DosQueryFileInfo(file, FIL_STANDARDL, &wide, sizeof wide), ERROR_INVALID_HANDLE);
}

TEST_F(LayerFiles, RecordWrittenBackUnchangedKeepsTheTimes) {
  WriteFile(At("t"), "t");
  // These times cannot be held by a record: it has no nanoseconds, and the odd second 9 is stored
  // as 4 and would come back as 8. They survive only if the layer notices that the record's fields
  // still match the file.
  SetTimes(At("t"), LocalTime(2010, 5, 6, 7, 8, 9), 123456789, LocalTime(2011, 1, 1, 0, 0, 1),
           987654321);
  struct stat before;
  ASSERT_EQ(stat(At("t").c_str(), &before), 0);
  FILESTATUS3 status;
  ASSERT_EQ(DosQueryPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
  ASSERT_EQ(DosSetPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status, 0), NO_ERROR);
  struct stat after;
  ASSERT_EQ(stat(At("t").c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // 15 June 2020, 12:30:20, the seconds stored as 10. Only the write fields change, so the access
  // time must keep its nanoseconds as well.
  status.fdateLastWrite = USHORT((2020 - 1980) << 9 | 6 << 5 | 15);
  status.ftimeLastWrite = USHORT(12 << 11 | 30 << 5 | 10);
  ASSERT_EQ(DosSetPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status, 0), NO_ERROR);
  ASSERT_EQ(stat(At("t").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, LocalTime(2020, 6, 15, 12, 30, 20));
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  status.fdateLastWrite = USHORT(40 << 9 | 13 << 5 | 1);  // month 13
  EXPECT_EQ(DosSetPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status, 0),
            ERROR_INVALID_PARAMETER);

  // The last moment of a year is a valid time, a day 0 is none; a pair of
  // zeros leaves the time alone; a new time on the file's own date is written.
  const time_t kept = LocalTime(2019, 3, 4, 5, 6, 8);
  const struct {
    USHORT date;
    USHORT time;
    APIRET code;
    time_t mtime;
  } writes[] = {
      {(2020 - 1980) << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29, NO_ERROR,
       LocalTime(2020, 12, 31, 23, 59, 58)},
      {(2019 - 1980) << 9 | 3 << 5 | 4, 5 << 11 | 6 << 5 | 4, NO_ERROR, kept},
      {(2019 - 1980) << 9 | 3 << 5 | 0, 5 << 11 | 6 << 5 | 4, ERROR_INVALID_PARAMETER, kept},
      {0, 0, NO_ERROR, kept},
      {(2019 - 1980) << 9 | 3 << 5 | 4, 1 << 11, NO_ERROR, LocalTime(2019, 3, 4, 1, 0, 0)},
  };
  // The rows build on one another: each starts with the time the row before it left. The refused
  // day 0 and the pair of zeros are therefore checked against a time that was really written.
  for (const auto& w : writes) {
    status.fdateLastWrite = w.date;
    status.ftimeLastWrite = w.time;
    EXPECT_EQ(DosSetPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status, 0), w.code)
        << w.date << " " << w.time;
    ASSERT_EQ(stat(At("t").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, w.mtime) << w.date << " " << w.time;
  }
}

TEST_F(LayerFiles, TimesOutsideTheYears1980To2107AreClamped) {
  WriteFile(At("t"), "t");
  const struct {
    time_t mtime;
    USHORT date;
    USHORT time;
  } cases[] = {
      {LocalTime(1975, 6, 15, 12, 0, 0), 1 << 5 | 1, 0},
      {LocalTime(1980, 6, 15, 12, 0, 0), 6 << 5 | 15, 12 << 11},
      {LocalTime(2107, 6, 15, 12, 0, 0), 127 << 9 | 6 << 5 | 15, 12 << 11},
      {LocalTime(2110, 1, 1, 0, 0, 0), 127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29},
  };
  for (const auto& c : cases) {
    // The year has seven bits, so 1980 + 127 = 2107 is the last. 1975 becomes the first moment of
    // 1980, date 1 << 5 | 1 and time 0; 2110 becomes the last storable moment, 31 December 2107,
    // 23:59:58. The two middle rows show that the end years themselves pass unchanged.
    SetTimes(At("t"), c.mtime, 0, c.mtime, 0);
    FILESTATUS3 status;
    ASSERT_EQ(DosQueryPathInfo(At("t").c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(status.fdateLastWrite, c.date) << c.mtime;
    EXPECT_EQ(status.ftimeLastWrite, c.time) << c.mtime;
  }
}

TEST_F(LayerFiles, AttributesSetAndClearOwnerWriteButNeverThroughALink) {
  WriteFile(At("target"), "t");
  ASSERT_EQ(chmod(At("target").c_str(), 0444), 0);
  ASSERT_EQ(symlink(At("target").c_str(), At("link").c_str()), 0);
  FILESTATUS3 status;
  ASSERT_EQ(DosQueryPathInfo(At("link").c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.attrFile, FILE_READONLY);  // a query reads through the link
  status.attrFile = FILE_NORMAL;
  // Clearing the attribute through the link is answered as a success but leaves the target's mode
  // alone. Setting it through the link, further down, is denied.
  EXPECT_EQ(DosSetPathInfo(At("link").c_str(), FIL_STANDARD, &status, sizeof status, 0), NO_ERROR);
  EXPECT_EQ(ModeOf(At("target")), 0444u);

  ASSERT_EQ(DosSetPathInfo(At("target").c_str(), FIL_STANDARD, &status, sizeof status, 0),
            NO_ERROR);
  // Clearing read-only gives back the owner's write permission alone: 0444 becomes 0644, not 0666.
  EXPECT_EQ(ModeOf(At("target")), 0644u);
  status.attrFile = FILE_READONLY;
  ASSERT_EQ(DosSetPathInfo(At("target").c_str(), FIL_STANDARD, &status, sizeof status, 0),
            NO_ERROR);
  EXPECT_EQ(ModeOf(At("target")), 0444u);
  EXPECT_EQ(DosSetPathInfo(At("link").c_str(), FIL_STANDARD, &status, sizeof status, 0),
            ERROR_ACCESS_DENIED);
  WriteFile(At("shared"), "s");
  ASSERT_EQ(chmod(At("shared").c_str(), 0666), 0);
  ASSERT_EQ(DosSetPathInfo(At("shared").c_str(), FIL_STANDARD, &status, sizeof status, 0),
            NO_ERROR);
  EXPECT_EQ(ModeOf(At("shared")), 0444u) << "read-only for everyone";
  EXPECT_EQ(DosSetPathInfo(At("shared").c_str(), FIL_STANDARD, &status, sizeof status - 1, 0),
            ERROR_BUFFER_OVERFLOW);
  // The level is tested as well as the size: a full name can be queried but not set.
  EXPECT_EQ(DosSetPathInfo(At("shared").c_str(), FIL_QUERYFULLNAME, &status, sizeof status, 0),
            ERROR_INVALID_PARAMETER);
}

TEST_F(LayerFiles, DeleteRemovesFilesAndLinksButNotReadOnlyFilesOrDirectories) {
  WriteFile(At("plain"), "p");
  WriteFile(At("target"), "t");
  WriteFile(At("ro"), "r");
  ASSERT_EQ(chmod(At("ro").c_str(), 0444), 0);
  // The link's target is read-only, yet the link can be deleted: what counts is the name being
  // removed, not the file behind it.
  ASSERT_EQ(chmod(At("target").c_str(), 0444), 0);
  ASSERT_EQ(symlink(At("target").c_str(), At("link").c_str()), 0);
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    APIRET code;
    // Tells whether the name is absent afterwards, which also holds for the rows that had nothing
    // to delete.
    bool gone;
  } cases[] = {{"plain", 0, true},
               {"link", 0, true},
               {"ro", ERROR_ACCESS_DENIED, false},
               {"dir", ERROR_ACCESS_DENIED, false},
               {"missing", ERROR_FILE_NOT_FOUND, true},
               {"nodir/x", ERROR_PATH_NOT_FOUND, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(DosDelete(At(c.name).c_str()), c.code) << c.name;
    EXPECT_EQ(!Exists(At(c.name)), c.gone) << c.name;
  }
  EXPECT_EQ(ReadFile(At("target")), "t");
  EXPECT_EQ(ModeOf(At("target")), 0444u);
}

// A source that is no regular file is never opened to wait for a writer:
// a FIFO without one, and a device, answer 2 at once, as no file, and no
// target is made. In a fork that an alarm would end.
TEST_F(LayerFiles, CopyOfAFifoOrADeviceAnswers2AndNeverWaits) {
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  // Reading this device would not end, so a copy that opened it like a file would run until the
  // alarm.
  ASSERT_EQ(symlink("/dev/zero", At("device").c_str()), 0);
  const testrun::Outcome o = testrun::RunInFork([] {
    alarm(10);
    const bool fifo = DosCopy("D:\\fifo", "D:\\x", DCPY_EXISTING) == ERROR_FILE_NOT_FOUND;
    const bool device = DosCopy("D:\\device", "D:\\y", DCPY_EXISTING) == ERROR_FILE_NOT_FOUND;
    // Each failure has a bit of its own, so one exit code can report both: 3 would mean that
    // neither call answered as expected.
    return (fifo ? 0 : 1) | (device ? 0 : 2);
  });
  // A child still waiting is ended by the alarm, and that shows as a signal instead of an exit
  // code.
  ASSERT_EQ(o.signal, 0) << "the copy waited";
  EXPECT_EQ(o.code, 0) << "1: the FIFO, 2: the device answered another code; "
                       << testrun::Describe(o);
  EXPECT_FALSE(Exists(At("x")));
  EXPECT_FALSE(Exists(At("y")));
}

TEST_F(LayerFiles, CopyReplacesOnlyWhenAskedAndNeverOntoItself) {
  WriteFile(At("src"), "new content");
  // The old text is longer than the new one, so a copy that overwrote without cutting the file
  // would leave a tail behind.
  WriteFile(At("dst"), "old content that is longer");
  EXPECT_EQ(DosCopy("D:\\src", "D:\\dst", 0), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(At("dst")), "old content that is longer");
  EXPECT_EQ(DosCopy("D:\\src", "D:\\dst", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(ReadFile(At("dst")), "new content");
  EXPECT_EQ(DosCopy("D:\\src", "D:\\fresh", 0), NO_ERROR);
  EXPECT_EQ(ReadFile(At("fresh")), "new content");
  // Emptying the target would empty the source before it was read, so the same file on both sides
  // is refused first.
  EXPECT_EQ(DosCopy("D:\\src", "D:\\src", DCPY_EXISTING), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFile(At("src")), "new content");
  EXPECT_EQ(DosCopy("D:\\none", "D:\\x", DCPY_EXISTING), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  EXPECT_EQ(DosCopy("D:\\sub", "D:\\x", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  // An unknown option bit is refused, and the check below confirms that no target was made.
  EXPECT_EQ(DosCopy("D:\\src", "D:\\x", 2), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(At("x")));
  // Read-only for every user, root included: neither emptied nor written.
  WriteFile(At("ro"), "read-only target");
  ASSERT_EQ(chmod(At("ro").c_str(), 0444), 0);
  // Root may write whatever the mode says, so the refusal has to come from looking at the mode and
  // not from a failing open.
  EXPECT_EQ(DosCopy("D:\\src", "D:\\ro", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(At("ro")), "read-only target");
  EXPECT_EQ(ModeOf(At("ro")), 0444u);
  // The copy takes the source's permissions and times, also over a target.
  ASSERT_EQ(chmod(At("src").c_str(), 0600), 0);
  SetTimes(At("src"), LocalTime(2001, 2, 3, 4, 5, 6), 0, LocalTime(2002, 3, 4, 5, 6, 7), 0);
  EXPECT_EQ(DosCopy("D:\\src", "D:\\dst", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(ModeOf(At("dst")), 0600u);
  struct stat st;
  // The time is compared in whole seconds, which is how it was set.
  ASSERT_EQ(stat(At("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, LocalTime(2002, 3, 4, 5, 6, 7));
}

// A link at the target is never written through, nor replaced: the copy is
// refused, and the link and whatever it names stay as they were.
TEST_F(LayerFiles, ACopyOntoALinkIsRefusedAndChangesNeitherItNorWhatItNames) {
  WriteFile(At("src"), "new content");
  WriteFile(At("precious"), "precious");
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  // With DCPY_EXISTING a link at the target gives 5, without it 80, the same as for any name that
  // is taken. The answer does not depend on whether the link names a file, nothing, the source or
  // a directory.
  const struct {
    const char* name;
    std::string to;  // what the link names
    ULONG option;
    APIRET code;
  } cases[] = {
      {"a file, replacing", At("precious"), DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"a file", At("precious"), 0, ERROR_FILE_EXISTS},
      {"nothing, replacing", At("nowhere"), DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"nothing", At("nowhere"), 0, ERROR_FILE_EXISTS},
      {"the source, replacing", At("src"), DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"a directory, replacing", At("dir"), DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"a file by a relative name, replacing", "precious", DCPY_EXISTING, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link of the row before is removed first, as symlink refuses a name that exists. In the
    // first row there is nothing to remove, and the result is not looked at.
    unlink(At("link").c_str());
    ASSERT_EQ(symlink(c.to.c_str(), At("link").c_str()), 0);
    EXPECT_EQ(DosCopy("D:\\src", "D:\\link", c.option), c.code);
    char target[CCHMAXPATH] = {};
    // readlink writes no terminator, so the buffer is zeroed and its last byte held back. The
    // length is compared too.
    EXPECT_EQ(readlink(At("link").c_str(), target, sizeof target - 1), ssize_t(c.to.size()));
    EXPECT_EQ(target, c.to) << "the link itself was replaced";
    EXPECT_EQ(ReadFile(At("precious")), "precious");
    EXPECT_EQ(ReadFile(At("src")), "new content");
    // Creating the target through a dangling link would make this file; a copy into the linked
    // directory would show in the listing below.
    EXPECT_FALSE(Exists(At("nowhere")));
    EXPECT_EQ(testfiles::Names(At("dir")), std::set<std::string>{});
  }
}

TEST_F(LayerFiles, MoveRenamesOnOneDriveAndRefusesAnother) {
  WriteFile(At("a"), "A");
  WriteFile(At("taken"), "T");
  // The same drive is written in both cases, which must not make it two drives.
  EXPECT_EQ(DosMove("D:\\a", "d:\\b"), NO_ERROR);
  EXPECT_FALSE(Exists(At("a")));
  EXPECT_EQ(ReadFile(At("b")), "A");
  EXPECT_EQ(DosMove("D:\\b", "C:\\b"), ERROR_NOT_SAME_DEVICE);
  // The kernel's plain rename replaces an existing file without a word, so the move has to refuse
  // a taken name, and both texts are compared afterwards.
  EXPECT_EQ(DosMove("D:\\b", "D:\\taken"), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(At("taken")), "T");
  EXPECT_EQ(DosMove("D:\\none", "D:\\c"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosMove("D:\\b", "D:\\nodir\\c"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadFile(At("b")), "A");
}

// Native paths on two file systems answer 17 and change nothing; under one
// drive letter the same move is made by copy and delete.
TEST_F(LayerFiles, MovesAcrossFileSystemsAnswer17NativeAndCopyUnderOneDrive) {
  // /dev/shm is usually a file system in memory and so apart from the temporary directory. Where
  // it is missing or is the same device, the test is skipped, since the kernel would then simply
  // rename.
  const TempDir far("/dev/shm");
  const std::string& other = far.path();
  struct stat here;
  struct stat there;
  if (other.empty() || stat(other.c_str(), &there) != 0 || stat(dir_.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  WriteFile(At("moved"), "across");
  // An unusual mode, so that the copy made later can be seen to have taken it over.
  ASSERT_EQ(chmod(At("moved").c_str(), 0640), 0);
  EXPECT_EQ(DosMove(At("moved").c_str(), (other + "/moved").c_str()), ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(ReadFile(At("moved")), "across");
  EXPECT_FALSE(Exists(other + "/moved"));

  // C: at "/" holds both directories.
  Os2TestMapDrive('C', nullptr);
  // With C: at the root, the letter in front of a native path names the same file. Source and
  // target now share a drive, although they lie on two devices.
  const std::string from = "C:" + At("moved");
  const std::string to = "C:" + other + "/moved";
  EXPECT_EQ(DosMove(from.c_str(), to.c_str()), NO_ERROR);
  EXPECT_FALSE(Exists(At("moved")));
  EXPECT_EQ(ReadFile(other + "/moved"), "across");
  EXPECT_EQ(ModeOf(other + "/moved"), 0640u);
  WriteFile(At("second"), "2");
  const std::string second = "C:" + At("second");
  // The target is there from the move before. The refusal must come before any copying or
  // deleting, so both files keep their text.
  EXPECT_EQ(DosMove(second.c_str(), to.c_str()), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(At("second")), "2");
  EXPECT_EQ(ReadFile(other + "/moved"), "across");
  // Puts the drive back on its temporary boot directory, away from the machine's own root.
  Os2TestMapDrive('C', boot_.c_str());
}

// Unique files are new regular files beside the path, each of its own.
TEST_F(LayerFiles, UniqueFilesAreNewFilesBesideThePathNamedInItsForm) {
  WriteFile(At("dump"), "old");
  // The same file in both notations; the new name must come back in the notation the caller used.
  const std::string paths[] = {"D:\\dump", At("dump")};
  for (const std::string& path : paths) {
    char first[CCHMAXPATH] = {};
    char second[CCHMAXPATH] = {};
    HFILE a = 0;
    HFILE b = 0;
    ASSERT_EQ(Os2CreateUniqueFile(path.c_str(), first, sizeof first, &a), NO_ERROR) << path;
    ASSERT_EQ(Os2CreateUniqueFile(path.c_str(), second, sizeof second, &b), NO_ERROR) << path;
    EXPECT_STRNE(first, second);
    const std::string name(first);
    // The addition is a dot and six characters, seven in all, drawn from small letters and digits.
    ASSERT_EQ(name.size(), path.size() + 7) << name;
    EXPECT_EQ(name.substr(0, path.size() + 1), path + ".");
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", path.size() + 1),
              std::string::npos)
        << name;
    ULONG written = 0;
    EXPECT_EQ(DosWrite(a, "new", 3, &written), NO_ERROR);
    EXPECT_EQ(DosResetBuffer(a), NO_ERROR);
    HFILE reader = 0;
    EXPECT_EQ(Open(name, kOpenExisting, kRead, &reader), ERROR_SHARING_VIOLATION) << "deny-write";
    EXPECT_EQ(DosClose(a), NO_ERROR);
    EXPECT_EQ(DosClose(b), NO_ERROR);
    // The last part is taken after whichever separator stands last, so the line serves both
    // notations.
    const std::string native = dir_ + "/" + name.substr(name.find_last_of("\\/") + 1);
    struct stat st;
    // lstat does not follow a link, so a link made in place of a file would be noticed.
    ASSERT_EQ(lstat(native.c_str(), &st), 0) << native;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(native), "new");
    EXPECT_EQ(DosDelete(first), NO_ERROR);
    EXPECT_EQ(DosDelete(second), NO_ERROR);
  }
  EXPECT_EQ(ReadFile(At("dump")), "old");
  char name[CCHMAXPATH];
  HFILE file = 0;
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);  // a name of 250 bytes is one Linux takes
  // The 7 characters of "D:\sub\", 245 letters and the 7 that are added make 259, the longest path
  // that leaves room for the terminator. Directly under "D:\" the last part would come to 256
  // bytes, more than the 255 Linux allows.
  const std::string longest = "D:\\sub\\" + std::string(CCHMAXPATH - 1 - 7 - 7, 'u');
  EXPECT_EQ(Os2CreateUniqueFile(longest.c_str(), name, sizeof name, &file), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(Os2CreateUniqueFile((longest + "u").c_str(), name, sizeof name, &file),
            ERROR_FILENAME_EXCED_RANGE);
  // The full name has 7 + 7 characters and a terminator, 15 bytes, so 13 are too few.
  EXPECT_EQ(Os2CreateUniqueFile("D:\\dump", name, 13, &file), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(Os2CreateUniqueFile("D:\\nodir\\dump", name, sizeof name, &file),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Os2CreateUniqueFile("Q:\\dump", name, sizeof name, &file), ERROR_INVALID_DRIVE);
  EXPECT_EQ(Os2CreateUniqueFile(nullptr, name, sizeof name, &file), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosResetBuffer(HFILE(-1)), ERROR_INVALID_HANDLE);
}

// A name that is taken, by whatever, is passed over and left as it is.
TEST_F(LayerFiles, UniqueFilesNeverOpenWhatStandsAtTheirName) {
  WriteFile(At("precious"), "precious");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } taken[] = {
      {"a file", [](const std::string& p) { WriteFile(p, "taken"); }},
      {"a link", SymlinkTo(At("precious"))},
      {"a dangling link", SymlinkTo(At("nowhere"))},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& t : taken) {
    SCOPED_TRACE(t.name);
    const std::string planted = At("dump.placed");
    unlink(planted.c_str());
    t.plant(planted);
    // Gives the layer the very letters of the planted name, so that it has to deal with a name
    // that is taken and find another.
    Os2TestSetUniqueLetters("placed");
    char name[CCHMAXPATH];
    HFILE file = 0;
    ASSERT_EQ(Os2CreateUniqueFile("D:\\dump", name, sizeof name, &file), NO_ERROR);
    ULONG written = 0;
    EXPECT_EQ(DosWrite(file, "new", 3, &written), NO_ERROR);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    EXPECT_STRNE(name, "D:\\dump.placed");
    EXPECT_EQ(DosDelete(name), NO_ERROR);
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    // Only a regular file is read back here: opening the FIFO would wait for a writer. What the
    // links name is compared after the loop.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadFile(planted), "taken");
    }
  }
  EXPECT_EQ(ReadFile(At("precious")), "precious");
  // An open that created the file without insisting on a new name would follow the dangling link
  // and make this one.
  EXPECT_FALSE(Exists(At("nowhere")));
}

// Whatever stands at the target loses its name and nothing else.
TEST_F(LayerFiles, MoveReplaceTakesTheTargetsNameInOneStep) {
  WriteFile(At("precious"), "precious");
  // The file the links name is read-only with a known text, so a write in place or a changed mode
  // would both be found.
  ASSERT_EQ(chmod(At("precious").c_str(), 0444), 0);
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } targets[] = {
      {"missing", [](const std::string&) {}},
      {"plain", [](const std::string& p) { WriteFile(p, "old"); }},
      {"read-only", [](const std::string& p) { WriteFile(p, "old"), chmod(p.c_str(), 0444); }},
      {"hard link", HardLinkTo(At("precious"))},
      {"link", SymlinkTo(At("precious"))},
      {"dangling link", SymlinkTo(At("nowhere"))},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    unlink(At("target").c_str());
    t.plant(At("target"));
    // Each successful move uses the source up, so it is written anew for every row.
    WriteFile(At("new"), "new");
    // The read-only target is replaced here, though DosCopy refuses one: a move changes the
    // directory's entry and does not write to the old file.
    EXPECT_EQ(Os2MoveReplace("D:\\new", "D:\\target"), NO_ERROR);
    struct stat st;
    ASSERT_EQ(lstat(At("target").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // a FIFO left in place would block the read below
    EXPECT_EQ(ReadFile(At("target")), "new");
    EXPECT_FALSE(Exists(At("new")));
  }
  EXPECT_EQ(ReadFile(At("precious")), "precious");
  EXPECT_EQ(ModeOf(At("precious")), 0444u);
  EXPECT_FALSE(Exists(At("nowhere")));
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  // A directory cannot give up its name to a file, and the source keeps its own; the text is read
  // once more at the end.
  EXPECT_EQ(Os2MoveReplace("D:\\target", "D:\\dir"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Os2MoveReplace("D:\\none", "D:\\target"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Os2MoveReplace("D:\\target", "C:\\target"), ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(ReadFile(At("target")), "new");
}

// A replacing move whose directory went away answers 3 (path not found),
// not 2: nothing is missing but the directory. Also where the directory is
// the current one, which a removed directory still is.
TEST_F(LayerFiles, AReplacingMoveWhoseDirectoryVanishedAnswers3) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    const char* name;
    const char* source;  // under At("gone"), which is removed before the move
    const char* target;
    // These names are relative, so the missing directory does not appear in them at all; the
    // answer has to come from the state of the current directory.
    bool enter;  // the names are taken in At("gone") as the current directory
    APIRET code;
  } cases[] = {
      {"both in it", "D:\\gone\\new", "D:\\gone\\dump", false, ERROR_PATH_NOT_FOUND},
      {"the source in it", "D:\\gone\\new", "D:\\dump", false, ERROR_PATH_NOT_FOUND},
      {"the target in it", "D:\\here", "D:\\gone\\dump", false, ERROR_PATH_NOT_FOUND},
      {"both in it, the current directory", "new", "dump", true, ERROR_PATH_NOT_FOUND},
      {"the directory there, the source not", "D:\\missing", "D:\\dump", false,
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(At("here"), "here");
    ASSERT_EQ(mkdir(At("gone").c_str(), 0755), 0);
    WriteFile(At("gone/new"), "new");
    // The directory is entered before it is removed, because afterwards its name no longer leads
    // anywhere. The process then stands in a directory that has no entry.
    ASSERT_EQ(chdir(c.enter ? At("gone").c_str() : cwd), 0);
    RemoveTree(At("gone"));
    ASSERT_FALSE(Exists(At("gone")));
    // The kernel gives the same ENOENT for each row, so the layer has to look for itself whether a
    // directory or just the source is missing. In the last row neither name lies in the removed
    // directory, and 2 is right.
    EXPECT_EQ(Os2MoveReplace(c.source, c.target), c.code);
    // Returns before the next row makes its directory, so that each row starts from the same
    // place.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ReadFile(At("here")), "here");
    EXPECT_FALSE(Exists(At("dump")));
  }
}

// Read-only as the layer reports it, for every user: root included.
TEST_F(LayerFiles, AReadOnlyFileIsNotOpenedForWriting) {
  WriteFile(At("ro"), "keep");
  ASSERT_EQ(chmod(At("ro").c_str(), 0444), 0);
  HFILE file = 0;
  // Replacing is refused before the file is emptied, and opening without replacing is refused as
  // well, so the text below is still whole.
  EXPECT_EQ(Open(At("ro"), kCreateOrReplace, kWrite, &file), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(At("ro"), kCreateOrOpen, kWrite, &file), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(At("ro")), "keep");
  ASSERT_EQ(Open(At("ro"), kOpenExisting, kRead, &file), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  // A file created read-only may still be filled through that open.
  ULONG action = 0;
  // Called directly to pass the attribute. The file's mode is asked when it is opened, not at each
  // write, so the handle that created it can still fill it.
  ASSERT_EQ(DosOpen(At("new-ro").c_str(), &file, &action, 0, FILE_READONLY, kCreateOrReplace,
                    kWrite, nullptr),
            NO_ERROR);
  ULONG written = 0;
  EXPECT_EQ(DosWrite(file, "abc", 3, &written), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(ReadFile(At("new-ro")), "abc");
  EXPECT_EQ(ModeOf(At("new-ro")) & 0222, 0u) << "and is read-only once closed";
}

TEST_F(LayerFiles, VirtualSystemLevelFileCarriesTheLocaleMark) {
  const char* saved = getenv("LC_ALL");
  // The text is copied at once: the setenv below may make the pointer from getenv useless. The
  // pointer serves afterwards only to tell an unset variable from one that was set.
  std::string keep = saved != nullptr ? saved : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The boot directory is empty, so both spellings can be answered only by the file the layer
  // makes up.
  const char* names[] = {"C:\\OS2\\INSTALL\\SYSLEVEL.OS2", "c:/os2/install/syslevel.os2"};
  for (const char* name : names) {
    HFILE file = 0;
    ASSERT_EQ(Open(name, kOpenExisting, OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, &file),
              NO_ERROR);
    char bytes[64] = {};
    ULONG count = 0;
    ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &count), NO_ERROR);
    // One byte more than the mark's offset: the mark at 46 is the last byte.
    EXPECT_EQ(count, 47u);
    EXPECT_EQ(bytes[46], 'G');
    ULONG position = 0;
    ASSERT_EQ(DosSetFilePtr(file, 46, FILE_BEGIN, &position), NO_ERROR);
    EXPECT_NE(DosWrite(file, "X", 1, &count), NO_ERROR);  // read-only
    EXPECT_EQ(DosClose(file), NO_ERROR);
  }
  const struct {
    const char* locale;
    char mark;
  } marks[] = {{"pl_PL", 'O'}, {"C", '0'}};  // the letter O, the digit zero
  for (const auto& m : marks) {
    // The locale is changed between opens, so the mark must follow the setting at the time of each
    // open and may not be kept from the first.
    setenv("LC_ALL", m.locale, 1);
    HFILE file = 0;
    ASSERT_EQ(Open(names[0], kOpenExisting, kRead, &file), NO_ERROR);
    char bytes[64] = {};
    ULONG count = 0;
    ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &count), NO_ERROR);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    EXPECT_EQ(bytes[46], m.mark) << m.locale;
  }
  // Only that one name, on the boot drive, whole: the rest are ordinary paths.
  for (const char* other : {"C:\\OS2\\INSTALL\\OTHER.OS2", "C:\\OS2\\INSTALL",
                            "C:\\OS2\\INSTALL\\SYSLEVEL.OS2\\X", "C:\\OS\\INSTALL\\SYSLEVEL.OS2",
                            "D:\\OS2\\INSTALL\\SYSLEVEL.OS2"}) {
    HFILE file = 0;
    // Both drives are empty directories, so these names already fail at their first part and give
    // 3 rather than 2.
    EXPECT_EQ(Open(other, kOpenExisting, kRead, &file), ERROR_PATH_NOT_FOUND) << other;
  }
  if (saved != nullptr) {
    setenv("LC_ALL", keep.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// The layer serves that file itself: each open a position of its own, and
// a handle no descriptor has.
TEST_F(LayerFiles, VirtualSystemLevelHandlesSeekReadAndCloseLikeFiles) {
  const char* saved = getenv("LC_ALL");
  std::string keep = saved != nullptr ? saved : "";
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  const char* name = "C:\\OS2\\INSTALL\\SYSLEVEL.OS2";
  HFILE a = 0;
  HFILE b = 0;
  ASSERT_EQ(Open(name, kOpenExisting, kRead, &a), NO_ERROR);
  ASSERT_EQ(Open(name, kOpenExisting, kRead, &b), NO_ERROR);
  // Two opens of the same name need two handles, since each keeps its own position.
  EXPECT_NE(a, b);
  ULONG position = 0;
  // One byte before the end of 47 is position 46, so the read that follows gets the mark alone.
  ASSERT_EQ(DosSetFilePtr(a, -1, FILE_END, &position), NO_ERROR);
  EXPECT_EQ(position, 46u);
  char bytes[8] = {};
  ULONG count = 0;
  ASSERT_EQ(DosRead(a, bytes, sizeof bytes, &count), NO_ERROR);
  EXPECT_EQ(std::string(bytes, count), "W");
  // At the end a read succeeds with a count of 0; the end of the file is no error.
  ASSERT_EQ(DosRead(a, bytes, sizeof bytes, &count), NO_ERROR);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(DosRead(b, bytes, 4, &count), NO_ERROR);  // b is still at its start
  EXPECT_EQ(std::string(bytes, count), std::string(4, '\0'));
  // The read of four bytes moved b to 4, and two more make 6. From there -7 would lead to -1 and
  // is refused, as for a real file.
  ASSERT_EQ(DosSetFilePtr(b, 2, FILE_CURRENT, &position), NO_ERROR);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(DosSetFilePtr(b, -7, FILE_CURRENT, &position), ERROR_INVALID_PARAMETER);
  ULONG type = 9;
  ULONG attribute = 9;
  ASSERT_EQ(DosQueryHType(a, &type, &attribute), NO_ERROR);
  EXPECT_EQ(type, ULONG(HANDTYPE_FILE));
  EXPECT_EQ(DosWrite(a, "X", 1, &count), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosClose(a), NO_ERROR);
  EXPECT_EQ(DosRead(a, bytes, 1, &count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(b), NO_ERROR);
  // Opens are bounded; one that finds every handle in use answers 4.
  std::vector<HFILE> open;
  // The bound of 1000 ends the loop even if the layer were to hand out handles without limit.
  for (HFILE h = 0; Open(name, kOpenExisting, kRead, &h) == NO_ERROR && open.size() < 1000;) {
    open.push_back(h);
  }
  // The full 64 are free again only because a and b were closed above; a handle that was not given
  // back would make the number smaller.
  EXPECT_EQ(open.size(), 64u);
  EXPECT_EQ(Open(name, kOpenExisting, kRead, &a), ERROR_TOO_MANY_OPEN_FILES);
  for (HFILE h : open) EXPECT_EQ(DosClose(h), NO_ERROR);
  if (saved != nullptr) {
    setenv("LC_ALL", keep.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// Every handle of the full table works, the one opened last included; the
// numbers just past the table, and those of closed handles, answer 6; a
// handle closed at either end of the table is given out again.
TEST_F(LayerFiles, VirtualSystemLevelHandlesAtTheEdgeOfTheirTable) {
  const char* saved = getenv("LC_ALL");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  const char* name = "C:\\OS2\\INSTALL\\SYSLEVEL.OS2";
  // Goes back to the start first, so the same handle can be tried again later in the test whatever
  // position it had.
  const auto readsTheFile = [](HFILE h) {
    char bytes[64] = {};
    ULONG count = 0;
    ULONG position = 0;
    return DosSetFilePtr(h, 0, FILE_BEGIN, &position) == NO_ERROR &&
           DosRead(h, bytes, sizeof bytes, &count) == NO_ERROR && count == 47 && bytes[46] == 'W';
  };
  // All three calls must refuse the handle. The close stands last and is expected to fail too, so
  // trying a dead handle changes nothing.
  const auto refuses = [](HFILE h) {
    char bytes[8];
    ULONG count = 0;
    ULONG position = 0;
    return DosRead(h, bytes, sizeof bytes, &count) == ERROR_INVALID_HANDLE &&
           DosSetFilePtr(h, 0, FILE_BEGIN, &position) == ERROR_INVALID_HANDLE &&
           DosClose(h) == ERROR_INVALID_HANDLE;
  };
  std::vector<HFILE> open;
  for (HFILE h = 0; open.size() < 1000 && Open(name, kOpenExisting, kRead, &h) == NO_ERROR;) {
    open.push_back(h);
  }
  ASSERT_EQ(open.size(), 64u);
  HFILE extra = 0;
  EXPECT_EQ(Open(name, kOpenExisting, kRead, &extra), ERROR_TOO_MANY_OPEN_FILES);
  // The lowest and highest number are searched for, since the order in which handles are given out
  // is not taken for granted.
  const HFILE lowest = *std::min_element(open.begin(), open.end());
  const HFILE highest = *std::max_element(open.begin(), open.end());
  for (HFILE h : open) EXPECT_TRUE(readsTheFile(h)) << "handle " << h;
  // The first two are the numbers right behind the last valid one, where an index check that is
  // off by one would let them in. The third is -1 seen as unsigned.
  for (HFILE h : {highest + 1, highest + 2, HFILE(0xFFFFFFFF)}) {
    EXPECT_TRUE(refuses(h)) << "handle " << h << " past the table";
  }
  for (HFILE end : {lowest, highest}) {
    SCOPED_TRACE("handle " + std::to_string(end) + " closed");
    EXPECT_EQ(DosClose(end), NO_ERROR);
    EXPECT_TRUE(refuses(end));
    HFILE again = 0;
    ASSERT_EQ(Open(name, kOpenExisting, kRead, &again), NO_ERROR);
    // The table was full but for the handle just closed, so the new open can only get that number.
    // The list therefore still names 64 live handles, and the loop at the end can close them all.
    EXPECT_EQ(again, end);
    EXPECT_TRUE(readsTheFile(again));
    EXPECT_EQ(Open(name, kOpenExisting, kRead, &extra), ERROR_TOO_MANY_OPEN_FILES);
  }
  for (HFILE h : open) EXPECT_EQ(DosClose(h), NO_ERROR);
  if (saved != nullptr) {
    setenv("LC_ALL", keep.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(LayerFiles, RealSystemLevelFileWinsWhateverItsCase) {
  // The directories are spelled unlike the name that is asked for, so a plain open of the
  // upper-case path would not find them on a case-sensitive file system.
  ASSERT_EQ(mkdir((boot_ + "/os2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((boot_ + "/os2/Install").c_str(), 0755), 0);
  // A directory of that name is no system level file.
  ASSERT_EQ(mkdir((boot_ + "/os2/Install/SysLevel.os2").c_str(), 0755), 0);
  HFILE file = 0;
  ASSERT_EQ(Open("C:\\OS2\\INSTALL\\SYSLEVEL.OS2", kOpenExisting, kRead, &file), NO_ERROR);
  ULONG count = 0;
  char bytes[64] = {};
  ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &count), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  // 47 bytes are the layer's own file: the directory in its place was passed over.
  EXPECT_EQ(count, 47u);
  // The directory has to go before a file can take the same name.
  ASSERT_EQ(rmdir((boot_ + "/os2/Install/SysLevel.os2").c_str()), 0);
  WriteFile(boot_ + "/os2/Install/SysLevel.os2", "real");
  ASSERT_EQ(Open("C:\\OS2\\INSTALL\\SYSLEVEL.OS2", kOpenExisting, kRead, &file), NO_ERROR);
  // Clears the 47 bytes of the first read, which would otherwise stay behind the four that follow.
  std::memset(bytes, 0, sizeof bytes);
  ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &count), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(std::string(bytes, count), "real");
}

// Each part is looked for in upper case first, and the man page says so:
// where several spellings stand, /OS2/INSTALL/SYSLEVEL.OS2 is the one read,
// whatever order the directories list them in (the upper-case one is made
// first, so that a directory listing newest first puts it last).
TEST_F(LayerFiles, TheUpperCaseSpellingOfTheSystemLevelFileCountsFirst) {
  for (const char* spelling : {"/OS2/INSTALL/SYSLEVEL.OS2", "/os2/install/syslevel.os2",
                               "/Os2/Install/SysLevel.os2"}) {
    const std::string path = boot_ + spelling;
    // Cuts the path at its last two slashes: the first mkdir makes the upper directory, the second
    // the one inside it. Three spellings side by side need a case-sensitive file system.
    const size_t file = path.rfind('/');
    ASSERT_EQ(mkdir(path.substr(0, path.rfind('/', file - 1)).c_str(), 0755), 0) << spelling;
    ASSERT_EQ(mkdir(path.substr(0, file).c_str(), 0755), 0) << spelling;
    // Each file holds its own spelling, so the text that is read tells which of the three was
    // opened.
    WriteFile(path, spelling);
  }
  for (const char* name : {"C:\\os2\\install\\syslevel.os2", "C:\\OS2\\INSTALL\\SYSLEVEL.OS2"}) {
    HFILE file = 0;
    ASSERT_EQ(Open(name, kOpenExisting, kRead, &file), NO_ERROR) << name;
    char bytes[64] = {};
    ULONG count = 0;
    ASSERT_EQ(DosRead(file, bytes, sizeof bytes, &count), NO_ERROR);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    EXPECT_EQ(std::string(bytes, count), "/OS2/INSTALL/SYSLEVEL.OS2") << name;
  }
}

// In a fork, so that the test's own standard handles stay as they are.
// A view reads the file's bytes in place, stays when the handle is closed
// and holds the file's share lock while it lasts; its calls answer for
// what is no view or no regular file, and past its end.
TEST_F(LayerFiles, ViewsReadFilesInPlaceAndRefuseWhatTheyCannotMap) {
  const std::string bytes = "0123456789abcdef";
  WriteFile(At("file"), bytes);
  HFILE file = 0;
  ASSERT_EQ(Open(At("file"), kOpenExisting, kRead, &file), NO_ERROR);
  const void* view = nullptr;
  // An empty view and a missing place for the result are both refused while the handle itself is
  // good.
  EXPECT_EQ(Os2MapView(file, 0, &view), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Os2MapView(file, 16, nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Os2MapView(file, 16, &view), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  // Read after the close, so the mapping does not depend on the handle that made it.
  EXPECT_EQ(std::string(static_cast<const char*>(view), 16), bytes);
  char copy[8] = {};
  // From 10, six bytes end exactly at 16, the view's length; from 11 they would reach 17, and the
  // call refuses instead of reading a part.
  EXPECT_EQ(Os2ReadView(view, 10, copy, 6), NO_ERROR);
  EXPECT_EQ(std::string(copy, 6), "abcdef");
  EXPECT_EQ(Os2ReadView(view, 11, copy, 6), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Os2ReadView(view, 0, nullptr, 1), ERROR_INVALID_PARAMETER);
  // A view is known by its start address. One byte further lies inside the mapping but names no
  // view.
  EXPECT_EQ(Os2ReadView(static_cast<const char*>(view) + 1, 0, copy, 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Os2QueryView(view), NO_ERROR);
  HFILE writer = 0;
  // The reader's handle is closed by now, so it is the view that still denies writing.
  EXPECT_EQ(Open(At("file"), kOpenExisting, kWrite, &writer), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Os2UnmapView(view), NO_ERROR);
  EXPECT_EQ(Os2UnmapView(view), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Os2QueryView(view), ERROR_INVALID_HANDLE);
  ASSERT_EQ(Open(At("file"), kOpenExisting, kWrite, &writer), NO_ERROR)
      << "the lock went with the view";
  EXPECT_EQ(DosClose(writer), NO_ERROR);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is an open descriptor but no regular file, and gets the code of a handle that does not
  // fit.
  EXPECT_EQ(Os2MapView(HFILE(fds[0]), 16, &view), ERROR_INVALID_HANDLE);
  close(fds[0]);
  close(fds[1]);
  Os2TestFailNextMap(ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(Open(At("file"), kOpenExisting, kRead, &file), NO_ERROR);
  EXPECT_EQ(Os2MapView(file, 16, &view), ERROR_NOT_ENOUGH_MEMORY);
  // A failed call hands back null, so no address of an earlier view is left in the variable.
  EXPECT_EQ(view, nullptr);
  // Eight at once, then no more until one goes.
  const void* views[9] = {};
  // The number fits only because the view from the start of the test was released; one left over
  // would use up a place.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Os2MapView(file, 16, &views[i]), NO_ERROR) << i;
  EXPECT_EQ(Os2MapView(file, 16, &views[8]), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(Os2UnmapView(views[3]), NO_ERROR);
  // The released place is used again, and the slot in the array holds a live view for the loop
  // that releases all eight.
  EXPECT_EQ(Os2MapView(file, 16, &views[3]), NO_ERROR);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Os2UnmapView(views[i]), NO_ERROR) << i;
  EXPECT_EQ(DosClose(file), NO_ERROR);
}

// A file cut beneath its view: past whole pages the read faults and the
// layer maps zeroes over the whole view; within the last page the bytes
// past the new end read as zeroes without a fault, and the file's size
// tells. Either way the view answers 13 from then on, and nothing crashes.
TEST_F(LayerFiles, AViewOfAFileCutBeneathItReadsZeroesAndAnswers13) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // With pages of 4096 the file has 12298 bytes, ten of them on its fourth page. Cuts to 0, 100
  // and 8197 leave nothing of that page, so reading it faults. The cut to 12293 leaves five bytes
  // there, and no fault gives it away.
  for (const size_t cut : {size_t(0), size_t(100), 2 * page + 5, 3 * page + 5}) {
    SCOPED_TRACE(cut);
    const size_t kept = cut > 3 * page ? cut - 3 * page : 0;  // of the last page's bytes
    WriteFile(At("big"), std::string(3 * page + 10, 'x'));
    HFILE file = 0;
    ASSERT_EQ(Open(At("big"), kOpenExisting, kRead, &file), NO_ERROR);
    const void* view = nullptr;
    ASSERT_EQ(Os2MapView(file, ULONG(3 * page + 10), &view), NO_ERROR);
    EXPECT_EQ(DosClose(file), NO_ERROR);
    // Done by name after the handle was closed, so the view is the only thing left that can tell
    // that the file has shrunk.
    ASSERT_EQ(truncate(At("big").c_str(), off_t(cut)), 0);
    char copy[16] = {};
    const ULONG last = ULONG(3 * page);
    EXPECT_EQ(Os2ReadView(view, last, copy, 10), ERROR_INVALID_DATA);
    // The copy is filled even though the call reports 13: first the bytes that survived, then
    // zeroes, five of each for the last cut.
    EXPECT_EQ(std::string(copy, 10), std::string(kept, 'x') + std::string(10 - kept, '\0'));
    // The answer stays with the view: asking about it without reading gives the same code.
    EXPECT_EQ(Os2QueryView(view), ERROR_INVALID_DATA);
    EXPECT_EQ(Os2UnmapView(view), NO_ERROR);
  }
}

// A file system that cannot map the file (sysfs) gets a private copy,
// short when the file gives less than its size.
TEST(LayerViews, AFileThatCannotBeMappedIsCopied) {
  HFILE file = 0;
  ULONG action = 0;
  if (DosOpen("/sys/kernel/mm/transparent_hugepage/enabled", &file, &action, 0, FILE_NORMAL,
              kOpenExisting, kRead, nullptr) != NO_ERROR) {
    GTEST_SKIP() << "no sysfs file of transparent huge pages";
  }
  const void* view = nullptr;
  ASSERT_EQ(Os2MapView(file, 4096, &view), NO_ERROR);
  // Only the first character is compared, because which of the file's words stands in brackets
  // depends on the machine's setting.
  EXPECT_EQ(std::string(static_cast<const char*>(view), 1).find_first_of("an["), 0u);
  EXPECT_EQ(Os2QueryView(view), ERROR_INVALID_DATA) << "the file gave less than its size";
  EXPECT_EQ(Os2UnmapView(view), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
}

// Only faults in a view are the layer's: any other SIGBUS still ends the
// process as it would have, by the signal, or through a sanitizer's report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The exit code is the sanitizer's own setting.
bool EndedThroughItsReport(int status) {
  // 90 and 91 are the exit codes of the child's own failures and 0 is a normal end, so any other
  // exit code must be the sanitizer's.
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 90 &&
         WEXITSTATUS(status) != 91;
}
const auto kBusErrorEnds = EndedThroughItsReport;
const char kBusErrorSays[] = "BUS";
#else
// Without a sanitizer the process must end by the signal itself; an exit with any code does not
// count.
const auto kBusErrorEnds = ::testing::KilledBySignal(SIGBUS);
const char kBusErrorSays[] = "";
#endif

TEST_F(LayerFiles, ABusErrorOutsideTheViewsStillEndsTheProcess) {
  WriteFile(At("one"), std::string(16, 'x'));
  // Three pages, so that the byte read in the child lies well beyond the end once the file has
  // been cut to nothing.
  WriteFile(At("other"), std::string(3 * size_t(sysconf(_SC_PAGESIZE)), 'y'));
  HFILE file = 0;
  ASSERT_EQ(Open(At("one"), kOpenExisting, kRead, &file), NO_ERROR);
  const void* view = nullptr;
  ASSERT_EQ(Os2MapView(file, 16, &view), NO_ERROR);  // the handler is in place from now on
  // The child maps the second file on its own, so the layer knows of no view at the faulting
  // address. 90 means that the file could not be cut, 91 that the read came back without a fault.
  // The variable is volatile so that the read is really made.
  EXPECT_EXIT(
      {
        const int fd = open(At("other").c_str(), O_RDONLY);
        const char* mapped = static_cast<const char*>(
            mmap(nullptr, 3 * size_t(sysconf(_SC_PAGESIZE)), PROT_READ, MAP_PRIVATE, fd, 0));
        if (truncate(At("other").c_str(), 0) != 0) std::exit(90);
        volatile char c = mapped[2 * sysconf(_SC_PAGESIZE)];
        (void)c;
        std::exit(91);
      },
      kBusErrorEnds, kBusErrorSays);
  // The fault ended the child alone; the view in this process is still there and is released as
  // usual.
  EXPECT_EQ(Os2UnmapView(view), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
}

TEST(LayerSystem, ClosedStandardHandlesAreHeldByTheNullDevice) {
  // Input and error output are closed and standard output is left open, so the call has to fill a
  // gap on each side of a handle in use.
  testrun::Options closed02;
  closed02.in = testrun::kClosed;
  closed02.err = testrun::kClosed;
  const testrun::Outcome o = testrun::RunInFork([] {
    ULONG closed = 0;
    // Each closed handle is one bit: 1 << 0 for handle 0 and 1 << 2 for handle 2 make 5. The
    // return codes 1 to 5 tell which step failed.
    if (Os2HoldStandardHandles(&closed) != NO_ERROR || closed != 0x5) return 1;
    struct stat in;
    struct stat null;
    // The device number is compared, since that identifies the null device whatever path it was
    // opened by.
    if (fstat(0, &in) != 0 || stat("/dev/null", &null) != 0 || in.st_rdev != null.st_rdev) return 2;
    if (fcntl(2, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0) return 3;
    // The system gives out the lowest free number, so anything above 2 proves that all three
    // standard handles are taken.
    const int later = open("/dev/null", O_RDONLY);  // the lowest free number
    if (later <= 2) return 4;
    // A second call finds nothing closed and must also reset the result, which still holds 5.
    if (Os2HoldStandardHandles(&closed) != NO_ERROR || closed != 0) return 5;
    return 0;
  }, closed02);
  EXPECT_EQ(o.code, 0) << testrun::Describe(o);
}

TEST(LayerSystem, BootDriveIsC) {
  ULONG drive = 0;
  EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &drive, sizeof drive), NO_ERROR);
  // Drives are counted from 1 for A:, so 3 is C:.
  EXPECT_EQ(drive, 3u);
  EXPECT_EQ(DosQuerySysInfo(1, 1, &drive, sizeof drive), ERROR_INVALID_PARAMETER);
  // The range may hold just the one value that is known; one more at its end makes the whole call
  // fail.
  EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE + 1, &drive, sizeof drive),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &drive, 2), ERROR_BUFFER_OVERFLOW);
}

TEST(LayerSystem, EnvironmentNamesMatchWithoutCaseFirstWins) {
  // To the C library the two spellings are separate variables, so both stand in the environment,
  // this one set first. A search without regard to case has to settle on one of them.
  ASSERT_EQ(setenv("dEnLo_Scan", "first", 1), 0);
  ASSERT_EQ(setenv("DENLO_SCAN", "second", 1), 0);
  ASSERT_EQ(setenv("DENLO_SCANX", "longer", 1), 0);
  ASSERT_EQ(setenv("denlo_az", "both ends", 1), 0);
  PCSZ value = nullptr;
  ASSERT_EQ(DosScanEnv("denlo_scan", &value), NO_ERROR);
  EXPECT_STREQ(value, "first");
  ASSERT_EQ(DosScanEnv("DENLO_SCANX", &value), NO_ERROR);
  EXPECT_STREQ(value, "longer");
  ASSERT_EQ(DosScanEnv("DENLO_AZ", &value), NO_ERROR) << "the fold covers the whole alphabet";
  EXPECT_STREQ(value, "both ends");
  // A name must match up to its equals sign; the beginning of a longer name is not enough.
  EXPECT_EQ(DosScanEnv("DENLO_SCA", &value), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(DosScanEnv("", &value), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(DosScanEnv(nullptr, &value), ERROR_INVALID_PARAMETER);
}

TEST(LayerHeap, TheNthAllocationFailsAndEmptyRequestsGetBlocks) {
  void* a = MemAlloc(0);
  void* b = MemAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both blocks are held at the same time, so they cannot share an address. A request for nothing
  // gives a block that can be freed, which keeps null free to mean failure.
  EXPECT_NE(a, b);
  MemFree(a);
  MemFree(b);
  unsigned long before = Os2TestAllocationCount();
  // The count starts with the next request: the second from here fails, and the third works again.
  Os2TestFailAllocation(2);
  void* first = MemAlloc(8);
  void* second = MemAlloc(8);
  void* third = MemAlloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The failed request is counted as well, so all three appear in the difference.
  EXPECT_EQ(Os2TestAllocationCount(), before + 3);
  MemFree(first);
  MemFree(third);
}

// How a fork of this test that runs `body` ends: "exit N" or "signal N".
std::string EndOfFork(const std::function<int()>& body) {
  const testrun::Outcome o = testrun::RunInFork([&] {
    // A child inherits ignored signals. Were this one ignored, it would not end the process, and
    // the tests below would see an exit instead of a signal.
    signal(SIGUSR1, SIG_DFL);
    return body();
  });
  // This comes first, because a child that did not start has neither a code nor a signal to
  // report.
  if (!o.unstarted.empty()) return "not started: " + o.unstarted;
  if (o.signal != 0) return "signal " + std::to_string(o.signal);
  return "exit " + std::to_string(o.code);
}

// Must-complete sections nest: a signal that would end the process waits
// until the outermost one ends and then ends it; one still held when the
// process ends is dropped, and the process's own code stands.
TEST(LayerSignals, MustCompleteSectionsHoldEndingSignalsUntilTheOutermostEnds) {
  ULONG depth = 9;
  EXPECT_EQ(DosExitMustComplete(&depth), ERROR_INVALID_PARAMETER) << "outside any section";
  EXPECT_EQ(DosEnterMustComplete(nullptr), ERROR_INVALID_PARAMETER);
  const std::string nested = EndOfFork([] {
    ULONG n = 0;
    if (DosEnterMustComplete(&n) != NO_ERROR || n != 1) return 1;
    if (DosEnterMustComplete(&n) != NO_ERROR || n != 2) return 2;
    // The signal is sent at depth 2. It must outlast the first exit, which reports depth 1, and
    // act when the second one brings the depth to 0. The codes 1 to 5 would name the step that
    // went wrong.
    kill(getpid(), SIGUSR1);
    if (DosExitMustComplete(&n) != NO_ERROR || n != 1) return 3;
    if (DosExitMustComplete(&n) != NO_ERROR || n != 0) return 4;
    return 5;  // past the end of the outermost section: the signal has acted
  });
  EXPECT_EQ(nested, "signal " + std::to_string(SIGUSR1));
  const std::string dropped = EndOfFork([] {
    ULONG n = 0;
    if (DosEnterMustComplete(&n) != NO_ERROR) return 1;
    // The section is not left before the function returns, so the signal is still held when the
    // process ends and the code 7 comes through.
    kill(getpid(), SIGUSR1);
    return 7;
  });
  EXPECT_EQ(dropped, "exit 7");
}

}  // namespace
