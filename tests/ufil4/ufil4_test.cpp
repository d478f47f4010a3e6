// SPDX-License-Identifier: MIT
// File utilities and text helpers over the layer, on real files in a
// temporary directory mapped as drives C: and D:.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "mapped_drive.h"
#include "small_fs.h"
#include "test_files.h"
#include "os2test.h"
#include "ufil4.h"

using namespace denlo::os2;
using namespace denlo::ufil4;

namespace {

using namespace testfiles;

// Follows links and answers 0 where stat fails. The move tests take the inode before and after:
// the same number means the file was renamed, a new one that it was copied. Two missing files
// would both give 0, so those tests also check what exists or what it contains.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Planters of a name: a symbolic or a hard link to `to`.
std::function<void(const std::string&)> SymlinkTo(const std::string& to) {
  // The lambda holds its own copy of `to`, so the planter can be kept in a table after the
  // argument is gone. A failed ASSERT leaves just the lambda; the calling test goes on and is
  // reported as failed.
  return [to](const std::string& p) { ASSERT_EQ(symlink(to.c_str(), p.c_str()), 0); };
}
std::function<void(const std::string&)> HardLinkTo(const std::string& to) {
  // A hard link raises the link count of the file at `to`. A test that replaces the planted name
  // can therefore see from a count back at 1 that the other name was given up and not written
  // through.
  return [to](const std::string& p) { ASSERT_EQ(link(to.c_str(), p.c_str()), 0); };
}

// `count` records of `size` bytes, record i filled with the letter 'a' + i % 26.
std::string Records(size_t count, size_t size = 552) {
  // Neighbouring records differ, so a record that is lost, shifted or swapped shows up in a
  // comparison. Records(3) is 552 times 'a', then 'b', then 'c', 1656 bytes in all; the letters
  // repeat from record 26 on.
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes.append(size, char('a' + i % 26));
  return bytes;
}

// The size of the pieces in which WriteNewFileRecords writes whole records.
constexpr ULONG kWritePiece = 1024 * 1024;

// A file replaced by records in both steps, as DUMP replaces its file.
APIRET ReplaceFileRecords(PCSZ path, const void* records, ULONG count, ULONG recordSize,
                          PULONG failed) {
  // The first step fills `fresh` with the name it gave the new file and the second step moves that
  // name over `path`. The second runs only after a success, because a failed first step leaves no
  // file to place.
  char fresh[CCHMAXPATH];
  APIRET rc = WriteNewFileRecords(path, records, count, recordSize, fresh, failed);
  if (rc == NO_ERROR) rc = PutNewFileInPlace(fresh, path);
  return rc;
}

// Gives each test two mapped directories. A file has two names here: "D:\\x" goes to the functions
// under test, while D("x") is the host path of the same file, with which the test prepares and
// inspects it by plain system calls.
class FileUtilities : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a drive that
    // is not mapped.
    ASSERT_TRUE(driveC_.ready());
    ASSERT_TRUE(driveD_.ready());
  }
  std::string C(const char* name) const { return c_ + "/" + name; }
  std::string D(const char* name) const { return d_ + "/" + name; }
  // A name in drive D's directory whose full path has `length` characters.
  std::string NativeOfLength(size_t length) const {
    // The directory, one slash and the fill add up to `length`: with a directory of 20 characters
    // and a length of 259 there are 238 letters. `length` must exceed the directory's size, as the
    // unsigned subtraction would wrap otherwise.
    return d_ + "/" + std::string(length - d_.size() - 1, 'L');
  }

  // The drives must stay declared before the two references below, since members are initialized
  // in the order of declaration and the references are bound to what path() returns.
  testfiles::MappedDrive driveC_{'C'};
  testfiles::MappedDrive driveD_{'D'};
  const std::string& c_ = driveC_.path();
  const std::string& d_ = driveD_.path();
};

TEST(BootDrive, QuestionMarkColonBecomesTheBootDriveAndNothingElseChanges) {
  EXPECT_EQ(QueryBootDrive(), 'C');
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{"?:\\X\\Y", "C:\\X\\Y"}, {"?:", "C:"},   {"c?:\\X", "c?:\\X"},
               {"?\\X", "?\\X"},         {"??:", "??:"}, {"", ""},
               {"?", "?"}};
  for (const Case& c : cases) {
    char buffer[16];
    std::strcpy(buffer, c.before);
    ResolveBootDrive(buffer);
    EXPECT_STREQ(buffer, c.after) << c.before;
  }
  // There is nothing to compare for a null; the test passes if the call returns.
  ResolveBootDrive(nullptr);
}

TEST_F(FileUtilities, OperationsResolveTheBootDriveOnTheirOwnCopy) {
  // A writable array and not a literal, so that an operation that resolved the drive in the
  // caller's text would be seen in the last check instead of crashing.
  char path[] = "?:\\boot.txt";
  EXPECT_EQ(WriteFileData(path, "boot", 4, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(C("boot.txt")), "boot");
  EXPECT_EQ(QueryFileSize(path), 4u);
  char* block = nullptr;
  ULONG size = 0;
  ASSERT_EQ(ReadFileData(path, &block, &size), NO_ERROR);
  EXPECT_STREQ(block, "boot");
  // The block belongs to the caller, who releases it with free after each successful read.
  free(block);
  EXPECT_EQ(DeleteFileForced(path), NO_ERROR);
  EXPECT_FALSE(Exists(C("boot.txt")));
  EXPECT_STREQ(path, "?:\\boot.txt");
}

TEST_F(FileUtilities, FileSizes) {
  WriteFile(D("empty"), "");
  WriteFile(D("thousand"), std::string(1000, 'k'));
  // A null, a missing file and an empty file all measure 0, so a caller cannot tell them apart by
  // the size alone.
  EXPECT_EQ(QueryFileSize(nullptr), 0u);
  EXPECT_EQ(QueryFileSize("D:\\missing"), 0u);
  EXPECT_EQ(QueryFileSize("D:\\empty"), 0u);
  EXPECT_EQ(QueryFileSize("D:\\thousand"), 1000u);
  EXPECT_EQ(QueryFileSize(D("thousand").c_str()), 1000u);
}

TEST_F(FileUtilities, ReadFileRangeReadsFromTheOffset) {
  WriteFile(D("r"), "0123456789");
  // Reads put no terminator behind the bytes. The buffer is zeroed and at most 7 of its 8 bytes
  // are asked for, so it can be compared as a string.
  char buffer[8] = {};
  EXPECT_EQ(ReadFileRange("D:\\r", 0, buffer, 3), NO_ERROR);
  EXPECT_STREQ(buffer, "012");
  std::memset(buffer, 0, sizeof buffer);
  // From offset 6 the ten bytes leave four, though seven are asked for. The short read is a
  // success and its length is not reported, so the caller learns nothing of the shortfall from the
  // code.
  EXPECT_EQ(ReadFileRange("D:\\r", 6, buffer, 7), NO_ERROR);  // beyond the end still 0
  EXPECT_STREQ(buffer, "6789");
  EXPECT_EQ(ReadFileRange("D:\\r", -1, buffer, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFileRange("D:\\missing", 0, buffer, 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFileRange("D:\\nodir\\x", 0, buffer, 1), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadFileRange(nullptr, 0, buffer, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFileRange("D:\\r", 0, nullptr, 1), ERROR_INVALID_PARAMETER);
}

TEST_F(FileUtilities, ReadFileDataGivesATerminatedBlockOrNothing) {
  WriteFile(D("empty"), "");
  WriteFile(D("text"), std::string(1000, 't'));
  // Neither 1 nor 777 is a value the call would produce, so the checks can tell an output that was
  // set from one that was left alone.
  char* block = reinterpret_cast<char*>(1);
  ULONG size = 777;
  ASSERT_EQ(ReadFileData("D:\\empty", &block, &size), NO_ERROR);
  // An empty file still gives a block, as room is needed for the terminator. A null block
  // therefore means failure and never an empty file.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block[0], '\0');
  free(block);

  ASSERT_EQ(ReadFileData("D:\\text", &block, &size), NO_ERROR);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(std::string(block), std::string(1000, 't'));
  free(block);

  // Once the arguments are accepted, a failure sets the block to null but leaves the size as it
  // was. The size may be used only after NO_ERROR.
  size = 777;
  EXPECT_EQ(ReadFileData("D:\\missing", &block, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 777u);

  // A null path is refused before either output is touched, so here the block keeps its old value;
  // it is not cleared as it is for a missing file.
  block = reinterpret_cast<char*>(1);
  EXPECT_EQ(ReadFileData(nullptr, &block, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(block, reinterpret_cast<char*>(1));
  EXPECT_EQ(size, 777u);
  EXPECT_EQ(ReadFileData("D:\\text", nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFileData("D:\\text", &block, nullptr), ERROR_INVALID_PARAMETER);

  // The file can be opened and measured here, so the injected failure of the allocation decides
  // the answer. The outputs follow the same rule as for a missing file.
  Os2TestFailAllocation(1);
  EXPECT_EQ(ReadFileData("D:\\text", &block, &size), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 777u);
}

// A file that holds less than its size when it is read (it shrank since the
// size was taken, or a sysfs attribute that reports a page): the size is
// what the read delivered, and the byte behind it is 0.
TEST_F(FileUtilities, ReadFileDataTellsTheBytesTheReadDelivered) {
  WriteFile(D("shrinks"), std::string(1000, 's'));
  char* block = nullptr;
  ULONG size = 0;
  Os2TestLimitReads(600);
  const APIRET rc = ReadFileData("D:\\shrinks", &block, &size);
  // The limit is lifted before the assertion below. A failed ASSERT returns from the test, and the
  // limit would otherwise stay in force for the tests that run after it.
  Os2TestLimitReads(ULONG(-1));
  ASSERT_EQ(rc, NO_ERROR);
  EXPECT_EQ(size, 600u);
  EXPECT_EQ(std::string(block, 600), std::string(600, 's'));
  EXPECT_EQ(block[600], '\0');
  free(block);


  // Which of these attributes exist depends on the kernel, so the loop checks those it finds and
  // passes when it finds none.
  const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled",
                              "/sys/kernel/profiling", "/sys/power/state"};
  for (const char* candidate : candidates) {
    struct stat st;
    const std::string content = ReadFile(candidate);
    // Keeps a candidate only if its reported size is above 64 and its content is below 64 bytes.
    // The two then surely differ, and a block measured by stat's size would be told from one
    // measured by the read. Empty content proves nothing, as it may also mean that the file could
    // not be read.
    if (stat(candidate, &st) != 0 || st.st_size <= 64 || content.empty() || content.size() >= 64) {
      continue;
    }
    ASSERT_EQ(ReadFileData(candidate, &block, &size), NO_ERROR) << candidate;
    EXPECT_EQ(std::string(block, size), content) << candidate;
    EXPECT_EQ(block[size], '\0');
    free(block);
  }
}

// What is not a regular file is never read, and nothing waits for it: a
// FIFO without a writer (whose plain open waits for one), a FIFO with bytes
// waiting in it, and a device all answer 2, as no file. Run in a fork that
// an alarm ends, so that a read that waits fails the test.
TEST_F(FileUtilities, ReadsTakeRegularFilesOnlyAndNeverWait) {
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(D("fed").c_str(), 0644), 0);
  // Opened for reading and writing, the FIFO has both ends at once, so the open does not wait on
  // Linux. The descriptor must stay open until the fork has ended: the bytes in a FIFO are dropped
  // when its last end is closed.
  const int writer = open(D("fed").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "bytes", 5), 5);
  ASSERT_EQ(symlink("/dev/null", D("device").c_str()), 0);
  const char* const paths[] = {"D:\\fifo", "D:\\fed", "D:\\device"};
  const testrun::Outcome o = testrun::RunInFork([&] {
    // The alarm's signal ends the child if a read hangs; the parent then finds a signal in the
    // outcome instead of an exit code.
    alarm(10);
    // The mask becomes the exit code, so one run tells which paths went wrong: a code of 5 is bits
    // 0 and 2, the silent FIFO and the device.
    int failed = 0;  // bit i: path i was read
    for (size_t i = 0; i < std::size(paths); ++i) {
      char* block = nullptr;
      ULONG size = 0;
      char buffer[8];
      if (ReadFileData(paths[i], &block, &size) != ERROR_FILE_NOT_FOUND || block != nullptr ||
          ReadFileRange(paths[i], 0, buffer, sizeof buffer) != ERROR_FILE_NOT_FOUND) {
        failed |= 1 << i;
      }
    }
    return failed;
  });
  // Closed ahead of the assertions, which could return early and leave the descriptor open.
  close(writer);
  ASSERT_EQ(o.signal, 0) << "a read waited";
  EXPECT_EQ(o.code, 0) << "bit i: paths[i] was read or answered another code; "
                       << testrun::Describe(o);
}

// Sizes from 4 GiB up do not fit 32 bits: measured whole in 64, never read
// (nor a block allocated for them).
TEST_F(FileUtilities, FilesOf4GiBAndMoreAreMeasuredWholeAndNotRead) {
  // Both sizes would look harmless if cut to 32 bits: 4 GiB would become 0 and 5 GiB would become
  // 1 GiB. That is why the 32-bit query is expected to answer its highest value for them.
  const struct {
    const char* name;
    off_t size;
  } cases[] = {{"exactly4", off_t(1) << 32}, {"five", off_t(5) << 30}};
  for (const auto& c : cases) {
    int fd = open(D(c.name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);  // sparse
    close(fd);
    const std::string os2 = std::string("D:\\") + c.name;
    EXPECT_EQ(QueryFileSizeLong(os2.c_str()), ULONGLONG(c.size)) << c.name;
    EXPECT_EQ(QueryFileSize(os2.c_str()), 0xFFFFFFFFu) << c.name;
    char* block = reinterpret_cast<char*>(1);
    ULONG size = 777;
    // An unchanged count shows that the size is refused before memory is asked for, and not after
    // a huge allocation failed.
    const unsigned long before = Os2TestAllocationCount();
    EXPECT_EQ(ReadFileData(os2.c_str(), &block, &size), ERROR_BUFFER_OVERFLOW) << c.name;
    EXPECT_EQ(Os2TestAllocationCount(), before);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 777u);
  }
  WriteFile(D("small"), "12345");
  EXPECT_EQ(QueryFileSizeLong("D:\\small"), 5u);
  EXPECT_EQ(QueryFileSizeLong("D:\\missing"), 0u);
  EXPECT_EQ(QueryFileSizeLong(nullptr), 0u);
}

TEST_F(FileUtilities, WriteReplacesOrAppends) {
  // The old content is longer than the new, so a write that did not cut the file would leave a
  // tail behind "new".
  WriteFile(D("longer"), "a much longer old content");
  EXPECT_EQ(WriteFileData("D:\\longer", "new", 3, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(D("longer")), "new");
  EXPECT_EQ(WriteFileData("D:\\longer", "", 0, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(D("longer")), "");
  // Appending to a missing file creates it, so the first piece needs no other call than the
  // second.
  EXPECT_EQ(WriteFileData("D:\\appended", "one,", 4, 1), NO_ERROR);
  EXPECT_EQ(WriteFileData("D:\\appended", "two", 3, 1), NO_ERROR);
  EXPECT_EQ(ReadFile(D("appended")), "one,two");
  EXPECT_EQ(WriteFileData(nullptr, "x", 1, 0), ERROR_INVALID_PARAMETER);
  // Null data is refused even for a length of 0, whereas "" with 0 empties the file. The refusal
  // comes before the open, so no file is created.
  EXPECT_EQ(WriteFileData("D:\\null", nullptr, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(D("null")));
  EXPECT_EQ(WriteFileData("D:\\nodir\\x", "x", 1, 0), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileUtilities, AnOpenWriterMakesOthersAnswer32AndKeepsItsFile) {
  WriteFile(D("busy"), "busy content");
  HFILE writer = 0;
  ULONG action = 0;
  // The writer holds the file and denies writing to others. Replacing and appending must both be
  // refused before the file is cut, which the content check at the end confirms.
  ASSERT_EQ(DosOpen("D:\\busy", &writer, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY, nullptr),
            NO_ERROR);
  char* block = nullptr;
  ULONG size = 0;
  EXPECT_EQ(ReadFileData("D:\\busy", &block, &size), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(WriteFileData("D:\\busy", "x", 1, 0), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(WriteFileData("D:\\busy", "x", 1, 1), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(IsFileBlank("D:\\busy"), 0u) << "a file that cannot be read is not blank";
  EXPECT_EQ(DosClose(writer), NO_ERROR);
  EXPECT_EQ(ReadFile(D("busy")), "busy content");
}

TEST_F(FileUtilities, ForcedDeleteRemovesReadOnlyAndHiddenFiles) {
  WriteFile(D("readonly"), "r");
  // Without write permission the file counts as read-only in the layer, as the refused plain
  // delete below shows.
  ASSERT_EQ(chmod(D("readonly").c_str(), 0444), 0);
  WriteFile(D(".hidden"), "h");
  ASSERT_EQ(DosDelete("D:\\readonly"), ERROR_ACCESS_DENIED);  // the plain delete refuses
  EXPECT_EQ(DeleteFileForced("D:\\readonly"), NO_ERROR);
  EXPECT_EQ(DeleteFileForced("D:\\.hidden"), NO_ERROR);
  EXPECT_FALSE(Exists(D("readonly")));
  EXPECT_FALSE(Exists(D(".hidden")));
  WriteFile(D("keep"), "k");
  EXPECT_EQ(DeleteFileForced("D:\\missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteFileForced(""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DeleteFileForced(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(D("keep")), "k");
}

// A link goes itself, whatever it points to; its target is left alone.
TEST_F(FileUtilities, ForcedDeleteOfALinkLeavesItsTargetAlone) {
  WriteFile(D("target"), "target");
  ASSERT_EQ(chmod(D("target").c_str(), 0444), 0);
  // "loop" points to itself and "dangling" to nothing, so a delete that followed the link would
  // fail on both. "link" points to a read-only file, whose mode would change if the attribute were
  // cleared through the link.
  const struct {
    const char* link;
    std::string to;
  } links[] = {{"link", D("target")}, {"dangling", D("nowhere")}, {"loop", D("loop")}};
  for (const auto& l : links) {
    ASSERT_EQ(symlink(l.to.c_str(), D(l.link).c_str()), 0);
    EXPECT_EQ(DeleteFileForced(D(l.link).c_str()), NO_ERROR) << l.link;
    EXPECT_FALSE(Exists(D(l.link))) << l.link;
  }
  EXPECT_FALSE(Exists(D("nowhere")));
  EXPECT_EQ(ReadFile(D("target")), "target");
  struct stat st;
  ASSERT_EQ(stat(D("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // A directory is refused and keeps its attributes.
  ASSERT_EQ(mkdir(D("dir").c_str(), 0555), 0);
  EXPECT_EQ(DeleteFileForced("D:\\dir"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(stat(D("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

// Whatever stands at the path loses its name to a new file, written whole;
// nothing else is opened for writing or changed.
TEST_F(FileUtilities, ReplaceFileRecordsPutsANewFileInPlaceWhole) {
  // The two planted links lead to this file. Its content, its mode and its link count are checked
  // after each round, so a write through either link would be noticed.
  WriteFile(D("precious"), "precious");
  ASSERT_EQ(chmod(D("precious").c_str(), 0444), 0);
  const std::string precious = D("precious");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } targets[] = {
      {"nothing", [](const std::string&) {}},
      {"a longer file", [](const std::string& p) { WriteFile(p, Records(5)); }},
      {"a read-only file", [](const std::string& p) { WriteFile(p, "x"), chmod(p.c_str(), 0444); }},
      {"a hard link", HardLinkTo(precious)},
      {"a link", SymlinkTo(precious)},
      {"a dangling link", SymlinkTo(D("planted"))},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  const std::string records = Records(3);
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    // Takes away what the last round left, so that each planter finds the name free. In the first
    // round there is nothing to remove and the result is ignored.
    unlink(D("dump").c_str());
    t.plant(D("dump"));
    ULONG failed = 99;
    EXPECT_EQ(ReplaceFileRecords("D:\\dump", records.data(), 3, 552, &failed), NO_ERROR);
    // Records are counted from 0, so a value equal to the count names no record. The start value
    // of 99 shows that the call did set it.
    EXPECT_EQ(failed, 3u);
    struct stat st;
    // lstat looks at the name itself; with stat, a link left in place would pass as the regular
    // file behind it.
    ASSERT_EQ(lstat(D("dump").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // a FIFO left in place would block the read below
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(D("dump")), records);
    // The exact set of names rules out both a left-over new file and the file "planted", which
    // writing through the dangling link would have created.
    EXPECT_EQ(testfiles::Names(d_), (std::set<std::string>{"dump", "precious"}));
    ASSERT_EQ(stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(precious), "precious");
  }
  ULONG failed = 99;
  EXPECT_EQ(ReplaceFileRecords("D:\\dump", "", 0, 552, &failed), NO_ERROR);
  EXPECT_EQ(ReadFile(D("dump")), "");
  EXPECT_EQ(failed, 0u);
}

// Where the new file cannot be made or put in place, the old one stays and
// the new one is gone; the failure is no record's.
TEST_F(FileUtilities, ReplaceFileRecordsThatCannotPlaceTheFileChangesNothing) {
  ASSERT_EQ(mkdir(D("dir").c_str(), 0755), 0);
  WriteFile(D("dir/inside"), "inside");
  const std::string records = Records(2);
  // The cases fail at different steps: a missing directory and an unmapped drive leave no place
  // for the new file, while for "D:\\dir" the new file cannot take the name of a directory.
  const struct {
    const char* path;
    APIRET rc;
  } cases[] = {{"D:\\nodir\\dump", ERROR_PATH_NOT_FOUND},
               {"D:\\dir", ERROR_ACCESS_DENIED},
               {"Q:\\dump", ERROR_INVALID_DRIVE}};
  for (const auto& c : cases) {
    ULONG failed = 99;
    EXPECT_EQ(ReplaceFileRecords(c.path, records.data(), 2, 552, &failed), c.rc) << c.path;
    EXPECT_EQ(failed, 2u) << c.path;
  }
  EXPECT_EQ(testfiles::Names(d_), std::set<std::string>{"dir"});
  EXPECT_EQ(testfiles::Names(D("dir")), std::set<std::string>{"inside"});
  ULONG failed = 0;
  EXPECT_EQ(ReplaceFileRecords(nullptr, "x", 1, 1, &failed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceFileRecords("D:\\d", nullptr, 1, 1, &failed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceFileRecords("D:\\d", "x", 1, 0, &failed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceFileRecords("D:\\d", "x", 1, 1, nullptr), ERROR_INVALID_PARAMETER);
  // Starts with a name in it, so that the check for an empty one below proves that the failed call
  // cleared it.
  char fresh[CCHMAXPATH] = "D:\\d.abcdef";
  EXPECT_EQ(WriteNewFileRecords("D:\\d", "x", 1, 1, nullptr, &failed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WriteNewFileRecords("Q:\\d", "x", 1, 1, fresh, &failed), ERROR_INVALID_DRIVE);
  EXPECT_STREQ(fresh, "") << "no new file, so no name";
  EXPECT_EQ(PutNewFileInPlace("", "D:\\d"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(PutNewFileInPlace("D:\\none", "D:\\d"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(testfiles::Names(d_), std::set<std::string>{"dir"});
}

// Records of a piece or more are written one to a piece, each whole and in
// its place.
TEST_F(FileUtilities, ReplaceFileRecordsWritesRecordsOfAPieceOrMoreWhole) {
  // The sizes lie just below, at and above one piece and above two, where a count of records per
  // piece falls to 1 or would come out as 0.
  for (const ULONG size : {kWritePiece - 1, kWritePiece, kWritePiece + 1, 2 * kWritePiece + 3}) {
    SCOPED_TRACE("records of " + std::to_string(size) + " bytes");
    const std::string records = Records(3, size);
    ULONG failed = 99;
    EXPECT_EQ(ReplaceFileRecords("D:\\dump", records.data(), 3, size, &failed), NO_ERROR);
    EXPECT_EQ(failed, 3u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of records on a failure.
    EXPECT_TRUE(ReadFile(D("dump")) == records) << "not the records, whole and in order";
    EXPECT_EQ(testfiles::Names(d_), std::set<std::string>{"dump"});
  }
}

// The file system holds the old file's page and the pages that the new
// file gets before it is full; the record that crosses that end is named.
TEST_F(FileUtilities, ARecordThatDoesNotFitTheDiskIsNamedAndTheOldFileStays) {
  ASSERT_EQ(mkdir(D("small").c_str(), 0755), 0);
  const std::string dir = D("small");
  const std::string old = Records(2);
  // The old file takes one page of 4096 bytes. Of 8192 bytes that leaves 4096, and 4096 / 552 is
  // 7: records 0 to 6 end at 3864 and record 7 would end at 4416. Of three pieces it leaves one
  // page less than three, so two large records fit and record 2 does not.
  const struct {
    ULONG size;
    ULONG count;
    size_t disk;
    ULONG failed;
  } cases[] = {
      {552, 20, 8192, 4096 / 552},
      {kWritePiece, 4, 3 * kWritePiece, 2},  // one record to a piece
      {kWritePiece + 1, 4, 3 * kWritePiece, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("records of " + std::to_string(c.size) + " bytes");
    const std::string records = Records(c.count, c.size);
    std::string skip;
    const int code = InSmallFileSystem(dir, c.disk, [&] {
      // The body answers with a code of its own for each check that fails, and the message below
      // the call explains them.
      if (!WriteFile(dir + "/dump", old)) return 10;
      ULONG failed = 99;
      const APIRET rc =
          ReplaceFileRecords((dir + "/dump").c_str(), records.data(), c.count, c.size, &failed);
      if (rc != ERROR_DISK_FULL) return 11;
      if (failed != c.failed) return 12;
      if (ReadFile(dir + "/dump") != old) return 13;
      if (testfiles::Names(dir) != std::set<std::string>{"dump"}) return 14;
      return 0;
    }, &skip);
    // Where the small file system cannot be had, the test is skipped and not failed.
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(code, 0) << "10 set-up, 11 code, 12 failed record, 13 old file, 14 left-overs";
  }
}

// A new file that cannot be written through or closed is not put in place:
// the call answers the code, the new file is gone and the old one stays.
TEST_F(FileUtilities, ReplaceFileRecordsWhoseFlushOrCloseFailsKeepsTheOldFile) {
  const struct {
    const char* name;
    // Each case arms one failure with the code that the replacement is then expected to pass on
    // unchanged.
    void (*plant)(APIRET);
    APIRET code;
  } cases[] = {
      {"flush, disk full", Os2TestFailNextFlush, ERROR_DISK_FULL},
      {"flush, general failure", Os2TestFailNextFlush, ERROR_GEN_FAILURE},
      {"close, disk full", Os2TestFailNextClose, ERROR_DISK_FULL},
      {"close, access denied", Os2TestFailNextClose, ERROR_ACCESS_DENIED},
  };
  const std::string records = Records(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(D("dump"), "old");
    c.plant(c.code);
    ULONG failed = 99;
    EXPECT_EQ(ReplaceFileRecords("D:\\dump", records.data(), 3, 552, &failed), c.code);
    // Disarms the failure in case it was not used up, so that it cannot hit the next case.
    c.plant(NO_ERROR);
    // All records had been written when the flush or the close failed, so the value is the count,
    // as after a success.
    EXPECT_EQ(failed, 3u) << "the failure is no record's";
    const std::string kept = ReadFile(D("dump"));
    EXPECT_TRUE(kept == "old") << "the old file was replaced by " << kept.size() << " bytes";
    EXPECT_EQ(testfiles::Names(d_), std::set<std::string>{"dump"});
  }
}

TEST_F(FileUtilities, BlankFiles) {
  // Characters up to the space count as blank, a zero byte ends the text, and the first 1024 bytes
  // decide. So an 'x' at offset 1023 is seen, while one at offset 1024 is not and the file passes
  // as blank. "afterzero" needs its explicit length, as a std::string made from the bare literal
  // would stop at the zero.
  struct Case {
    const char* name;
    std::string content;
    ULONG blank;
  } cases[] = {
      {"whitespace", " \t\r\n  \r\n", 1},
      {"letter", "   a   ", 0},
      {"afterzero", std::string(" \0 x", 4), 1},
      {"nbsp", "\xA0", 0},
      {"control", "\x01\x1F ", 1},
      {"exact1024", std::string(1024, ' '), 1},
      {"exact1024letter", std::string(1023, ' ') + "x", 0},  // still read
      {"over1024", std::string(1024, ' ') + "x", 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) {
    WriteFile(D(c.name), c.content);
    EXPECT_EQ(IsFileBlank(D(c.name).c_str()), c.blank) << c.name;
  }
  // No file counts as blank, unlike a file that exists but is held by a writer, which answers 0.
  EXPECT_EQ(IsFileBlank("D:\\missing"), 1u);
  EXPECT_EQ(IsFileBlank(""), 1u);
  EXPECT_EQ(IsFileBlank(nullptr), 1u);
}

TEST_F(FileUtilities, MoveOnOneDriveRenames) {
  WriteFile(C("A"), "moved");
  ino_t inode = InodeOf(C("A"));
  // The drive letters differ in case and still name one drive. The kept inode shows that the file
  // was renamed and not copied.
  EXPECT_EQ(MoveFileAnyDrive("C:\\A", "c:\\B"), NO_ERROR);
  EXPECT_FALSE(Exists(C("A")));
  EXPECT_EQ(ReadFile(C("B")), "moved");
  EXPECT_EQ(InodeOf(C("B")), inode);
}

TEST_F(FileUtilities, MoveAcrossDrivesCopiesOverTheTargetThenDeletes) {
  WriteFile(C("A"), "source");
  // Longer than the source, so a copy that did not cut the target would leave a tail.
  WriteFile(D("B"), "an existing, longer target");
  EXPECT_EQ(MoveFileAnyDrive("C:\\A", "D:\\B"), NO_ERROR);
  EXPECT_FALSE(Exists(C("A")));
  EXPECT_EQ(ReadFile(D("B")), "source");
  // A missing source must be noticed before the target is opened for replacement, or the target
  // would be lost for nothing.
  EXPECT_EQ(MoveFileAnyDrive("C:\\missing", "D:\\B"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(D("B")), "source");
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", "Q:\\B"), ERROR_INVALID_DRIVE);
  EXPECT_EQ(MoveFileAnyDrive("", "D:\\B"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(D("B")), "source");
  // A read-only target is not replaced, whoever moves; the source stays.
  WriteFile(C("A"), "another source");
  ASSERT_EQ(chmod(D("B").c_str(), 0444), 0);
  // The source may be deleted only after a copy that succeeded; here the copy is refused, so both
  // files keep their content.
  EXPECT_EQ(MoveFileAnyDrive("C:\\A", "D:\\B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(C("A")), "another source");
  EXPECT_EQ(ReadFile(D("B")), "source");
}

// A native name means what the kernel makes of it: ".." behind a link is the
// link target's parent, for a move as for a read.
TEST_F(FileUtilities, NativeNamesThroughALinkAreMovedWhereTheyAreRead) {
  ASSERT_EQ(mkdir(D("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(D("real/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(D("real/sub").c_str(), D("lnk").c_str()), 0);
  WriteFile(D("real/f"), "under real");
  WriteFile(D("f"), "beside the link");
  // Cutting "lnk/.." out of the text would give the file beside the link. The kernel follows the
  // link to real/sub first and then goes up, which gives real/f. The two files differ in content,
  // so the test sees which one was taken.
  const std::string through = D("lnk/../f");
  char* block = nullptr;
  ULONG size = 0;
  ASSERT_EQ(ReadFileData(through.c_str(), &block, &size), NO_ERROR);
  EXPECT_EQ(std::string(block, size), "under real");
  free(block);
  EXPECT_EQ(MoveFileAnyDrive(through.c_str(), D("lnk/../moved").c_str()), NO_ERROR);
  EXPECT_EQ(ReadFile(D("real/moved")), "under real");
  EXPECT_FALSE(Exists(D("real/f")));
  EXPECT_EQ(ReadFile(D("f")), "beside the link");
  EXPECT_FALSE(Exists(D("moved")));
}

// One file system stands for one drive: a rename, whatever colons the
// native names hold; across two, the copy replaces the target as between
// two drives, and a source that cannot be deleted stays beside its copy.
TEST_F(FileUtilities, NativeMoveRenamesOnOneFileSystemAndCopiesAcross) {
  WriteFile(D("native"), "native");
  ino_t inode = InodeOf(D("native"));
  EXPECT_EQ(MoveFileAnyDrive(D("native").c_str(), C("renamed").c_str()), NO_ERROR);
  EXPECT_EQ(InodeOf(C("renamed")), inode);
  EXPECT_FALSE(Exists(D("native")));
  // The colon is part of a native name here and must not be taken for a drive letter's.
  WriteFile(D("with:colon"), "colon");
  inode = InodeOf(D("with:colon"));
  EXPECT_EQ(MoveFileAnyDrive(D("with:colon").c_str(), C("plain").c_str()), NO_ERROR);
  EXPECT_EQ(InodeOf(C("plain")), inode);
  // On one file system an existing target is refused, whereas the copy across two file systems
  // below replaces it.
  EXPECT_EQ(MoveFileAnyDrive(C("plain").c_str(), C("renamed").c_str()), ERROR_FILE_EXISTS);

  const TempDir far("/dev/shm");
  const std::string& other = far.path();
  struct stat here;
  struct stat there;
  // Different device numbers prove that there are two file systems. Without them the move would be
  // a rename and the copying could not be tested; the renames above have been checked by then.
  if (other.empty() || stat(other.c_str(), &there) != 0 || stat(c_.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  WriteFile(other + "/far", "an existing, longer target");
  EXPECT_EQ(MoveFileAnyDrive(C("renamed").c_str(), (other + "/far").c_str()), NO_ERROR);
  EXPECT_FALSE(Exists(C("renamed")));
  EXPECT_EQ(ReadFile(other + "/far"), "native");
  // The read-only source can be copied but not deleted. The move answers the failure of the delete
  // and leaves both files, so after this code a caller must expect a complete copy at the target.
  ASSERT_EQ(chmod(C("plain").c_str(), 0444), 0);
  EXPECT_EQ(MoveFileAnyDrive(C("plain").c_str(), (other + "/ro").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(C("plain")), "colon");
  EXPECT_EQ(ReadFile(other + "/ro"), "colon");
}

TEST_F(FileUtilities, PathsOf260CharactersAnswer206AndTouchNothing) {
  // CCHMAXPATH is 260 and counts the terminator, so 259 characters are the longest path that fits.
  // Both names are filled with the same letter: `tooLong` cut to 259 characters would be exactly
  // `fits`, and the last check would show the damage.
  const std::string fits = NativeOfLength(CCHMAXPATH - 1);
  const std::string tooLong = NativeOfLength(CCHMAXPATH);
  EXPECT_EQ(WriteFileData(fits.c_str(), "x", 1, 0), NO_ERROR);
  EXPECT_EQ(QueryFileSize(fits.c_str()), 1u);
  EXPECT_EQ(WriteFileData(tooLong.c_str(), "x", 1, 0), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(WriteFileData(tooLong.c_str(), "x", 1, 1), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(Exists(tooLong));
  EXPECT_FALSE(Exists(tooLong.substr(0, CCHMAXPATH - 1) + "?"));
  // Made by the test's own helper, so the file does exist and the codes below come from its length
  // and not from its absence.
  WriteFile(tooLong, "long");
  char* block = nullptr;
  ULONG size = 0;
  char buffer[4];
  EXPECT_EQ(ReadFileData(tooLong.c_str(), &block, &size), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(ReadFileRange(tooLong.c_str(), 0, buffer, 4), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(QueryFileSize(tooLong.c_str()), 0u);
  EXPECT_EQ(DeleteFileForced(tooLong.c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MoveFileAnyDrive(tooLong.c_str(), D("short").c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MoveFileAnyDrive(fits.c_str(), tooLong.c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ReadFile(tooLong), "long");
  EXPECT_EQ(ReadFile(fits), "x");
}

TEST(TextHelpers, CompareTail) {
  // As many characters as the second text has are compared at the end of the first, and the result
  // is the first difference, second minus first: 'X' - 'A' is 23. Case counts, bytes are unsigned
  // (1 - 255 is -254), and a match may start inside a name, as "XCMD.EXE" shows. An empty text on
  // either side gives 0.
  struct Case {
    const char* first;
    const char* second;
    LONG result;
  } cases[] = {
      {"C:\\OS2\\CMD.EXE", "CMD.EXE", 0},
      {"C:\\OS2\\CMD.EXE", "cmd.exe", 'e' - 'E'},
      {"C:\\OS2\\XCMD.EXE", "CMD.EXE", 0},
      {"ABC", "XBC", 'X' - 'A'},
      {"XBC", "ABC", 'A' - 'X'},
      {"", "", 0},
      {"", "ABC", 0},
      {"ABC", "", 0},
      {"\xFF", "\x01", 1 - 255},
      {nullptr, nullptr, 0},
      {nullptr, "A", 0},
      {"A", nullptr, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareTail(c.first, c.second), c.result)
        << (c.first ? c.first : "(null)") << " / " << (c.second ? c.second : "(null)");
  }
}

TEST(TextHelpers, StripCharAndStripSpaces) {
  // All copies of the character go at both ends and those between stay: "xaxbx" becomes "axb". A
  // text of nothing else becomes empty, stripping '\0' changes nothing, and a tab is not a space.
  struct Case {
    const char* before;
    char c;
    const char* after;
  } cases[] = {
      {"xxaxx", 'x', "a"}, {"xxax", 'x', "a"},       {"xax", 'x', "a"},
      {"xxxx", 'x', ""},   {"abc", 'x', "abc"},      {"abc", '\0', "abc"},
      {"", 'x', ""},       {"xaxbx", 'x', "axb"},    {"\tab\t", ' ', "\tab\t"},
      {"  a b  ", ' ', "a b"}, {"", '\0', ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, 'y', sizeof buffer - 1);  // no terminator to find behind the text
    buffer[sizeof buffer - 1] = '\0';
    std::strcpy(buffer, c.before);
    char* result = c.c == ' ' ? StripSpaces(buffer) : StripChar(buffer, c.c);
    // The text is moved within the caller's buffer, so the result is the start of the buffer and
    // not a pointer past the stripped characters.
    EXPECT_EQ(result, buffer);
    EXPECT_STREQ(buffer, c.after) << c.before;
  }
  EXPECT_EQ(StripChar(nullptr, 'x'), nullptr);
  EXPECT_EQ(StripSpaces(nullptr), nullptr);
}

TEST(TextHelpers, SkipWhitespace) {
  struct Case {
    const char* text;
    size_t offset;
  } cases[] = {{" \t\r\nX", 4}, {"   ", 3}, {"\xA0 x", 0}, {"", 0}, {"a ", 0}};
  for (const Case& c : cases) {
    // Compares addresses and not text: the result points into the caller's string, at its
    // terminator if all of it is blank. The byte 0xA0 is no whitespace, so the skip stops there at
    // offset 0.
    EXPECT_EQ(SkipWhitespace(c.text), c.text + c.offset) << c.text;
  }
  EXPECT_EQ(SkipWhitespace(nullptr), nullptr);
}

}  // namespace
