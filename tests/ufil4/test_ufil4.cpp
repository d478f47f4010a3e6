// SPDX-License-Identifier: MIT
// File utilities and text helpers over the layer, on real files in a
// temporary directory mapped as drives C: and D:.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mapped_drive.h"
#include "test_files.h"
#include "os2test.h"
#include "ufil4.h"

using namespace denlo::os2;
using namespace denlo::ufil4;

namespace {

using namespace testfiles;

// Gives 0 when nothing can be queried at `path`. Equal numbers before and after a move mean the
// directory entry was renamed, while a copy would be a new file with a number of its own. stat
// follows links, so a link gives the number of its target.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test reaches the same file by two routes: C() and D() give the native path, which the
// testfiles helpers use to set up and check, while the functions under test mostly get the drive
// form, such as "D:\\r". A result is thus checked without relying on the code that produced it.
class FileUtilities : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. With an empty directory name, C("A")
    // would be "/A", a file at the root.
    ASSERT_FALSE(c_.empty());
    ASSERT_FALSE(d_.empty());
  }
  std::string C(const char* name) const { return c_ + "/" + name; }
  std::string D(const char* name) const { return d_ + "/" + name; }
  // A name in drive D's directory whose full path has `length` characters.
  std::string NativeOfLength(size_t length) const {
    // The 1 is the slash: with a directory name of 20 characters, a length of 259 takes 238
    // letters. `length` must be greater than the directory name plus the slash, or the unsigned
    // subtraction wraps. The letters form a single path component, so the file system's limit on
    // one name applies to them too.
    return d_ + "/" + std::string(length - d_.size() - 1, 'L');
  }

  // The drives must be declared before the references below, because members are initialised in
  // declaration order and c_ and d_ bind to what path() returns.
  testfiles::MappedDrive driveC_{'C'};
  testfiles::MappedDrive driveD_{'D'};
  const std::string& c_ = driveC_.path();
  const std::string& d_ = driveD_.path();
};

TEST(BootDrive, QuestionMarkColonBecomesTheBootDriveAndNothingElseChanges) {
  EXPECT_EQ(QueryBootDrive(), 'C');
  // Only a "?:" at the very start counts. A question mark later on, without its colon, or followed
  // by another one stays as it is. One letter replaces one character, so the text keeps its length
  // and can be changed in place.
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
  ResolveBootDrive(nullptr);
}

// The path is a writable array so that a change made in place would show: after a write, a size
// query, a read and a delete it must still begin with the question mark.
TEST_F(FileUtilities, OperationsResolveTheBootDriveOnTheirOwnCopy) {
  char path[] = "?:\\boot.txt";
  EXPECT_EQ(WriteFileData(path, "boot", 4, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(C("boot.txt")), "boot");
  EXPECT_EQ(QueryFileSize(path), 4u);
  char* block = nullptr;
  ULONG size = 0;
  ASSERT_EQ(ReadFileData(path, &block, &size), NO_ERROR);
  EXPECT_STREQ(block, "boot");
  // The block belongs to the caller, who releases it with free().
  free(block);
  EXPECT_EQ(DeleteFileForced(path), NO_ERROR);
  EXPECT_FALSE(Exists(C("boot.txt")));
  EXPECT_STREQ(path, "?:\\boot.txt");
}

TEST_F(FileUtilities, FileSizes) {
  WriteFile(D("empty"), "");
  WriteFile(D("thousand"), std::string(1000, 'k'));
  // The answer 0 is the same for a null name, a missing file and an empty one, so a caller cannot
  // tell them apart by the size.
  EXPECT_EQ(QueryFileSize(nullptr), 0u);
  EXPECT_EQ(QueryFileSize("D:\\missing"), 0u);
  EXPECT_EQ(QueryFileSize("D:\\empty"), 0u);
  EXPECT_EQ(QueryFileSize("D:\\thousand"), 1000u);
  EXPECT_EQ(QueryFileSize(D("thousand").c_str()), 1000u);
}

TEST_F(FileUtilities, ReadFileRangeReadsFromTheOffset) {
  WriteFile(D("r"), "0123456789");
  char buffer[8] = {};
  EXPECT_EQ(ReadFileRange("D:\\r", 0, buffer, 3), NO_ERROR);
  EXPECT_STREQ(buffer, "012");
  std::memset(buffer, 0, sizeof buffer);
  // Four bytes are left from offset 6 and seven are asked for. The short read is no error, and no
  // count comes back. The cleared eighth byte of the buffer ends the string in any case.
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
  // An impossible pointer and an odd size are put in first, so that the checks can tell an output
  // that was written from one left alone.
  char* block = reinterpret_cast<char*>(1);
  ULONG size = 777;
  ASSERT_EQ(ReadFileData("D:\\empty", &block, &size), NO_ERROR);
  // An empty file still gives a block, which holds just the terminator and has to be freed like
  // any other.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block[0], '\0');
  free(block);

  ASSERT_EQ(ReadFileData("D:\\text", &block, &size), NO_ERROR);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(std::string(block), std::string(1000, 't'));
  free(block);

  // Once the arguments are accepted, a failure sets the block to null but leaves the size as it
  // was. A caller must go by the return code or the block, not by the size.
  size = 777;
  EXPECT_EQ(ReadFileData("D:\\missing", &block, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 777u);

  // A null file name is refused before either output is touched, unlike the missing file above,
  // which clears the block.
  block = reinterpret_cast<char*>(1);
  EXPECT_EQ(ReadFileData(nullptr, &block, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(block, reinterpret_cast<char*>(1));
  EXPECT_EQ(size, 777u);
  EXPECT_EQ(ReadFileData("D:\\text", nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFileData("D:\\text", &block, nullptr), ERROR_INVALID_PARAMETER);

  // A failed allocation ends like a failed open, with a null block and an unchanged size.
  Os2TestFailAllocation(1);
  EXPECT_EQ(ReadFileData("D:\\text", &block, &size), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 777u);
}

// A sysfs attribute reports a size of a page but holds only a line: the file
// is "shorter" than its size, as a file that shrank after the size query.
TEST_F(FileUtilities, ReadFileDataZeroFillsWhatAFileNoLongerHolds) {
  const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled",
                              "/sys/kernel/profiling", "/sys/power/state"};
  const char* path = nullptr;
  for (const char* candidate : candidates) {
    struct stat st;
    std::string content = ReadFile(candidate);
    // The first candidate that fits is kept. It must report more than 64 bytes and hold fewer than
    // 64, so there is a real gap between the size and the content.
    if (stat(candidate, &st) == 0 && st.st_size > 64 && !content.empty() &&
        content.size() < 64 && path == nullptr) {
      path = candidate;
    }
  }
  if (path == nullptr) GTEST_SKIP() << "no file shorter than its size";
  const size_t kDirty = 100000;  // stale bytes at the heap's top, where the block lands
  void* dirty = malloc(kDirty);
  std::memset(dirty, 0xAB, kDirty);
  free(dirty);
  char* block = nullptr;
  ULONG size = 0;
  ASSERT_EQ(ReadFileData(path, &block, &size), NO_ERROR);
  std::string content = ReadFile(path);
  // The size handed back is the one the file reported, not the number of bytes that could be read.
  ASSERT_GT(size, content.size());
  EXPECT_EQ(std::string(block, content.size()), content);
  // The loop includes block[size], the terminator behind the reported size, so the block is at
  // least size + 1 bytes long.
  for (ULONG i = ULONG(content.size()); i <= size; ++i) {
    ASSERT_EQ(block[i], '\0') << "byte " << i;
  }
  free(block);
}

TEST_F(FileUtilities, WriteReplacesOrAppends) {
  WriteFile(D("longer"), "a much longer old content");
  // The last argument chooses the mode: 0 replaces the content, 1 appends to it. The new text is
  // shorter than the old, so a file that was not truncated would show a leftover tail.
  EXPECT_EQ(WriteFileData("D:\\longer", "new", 3, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(D("longer")), "new");
  EXPECT_EQ(WriteFileData("D:\\longer", "", 0, 0), NO_ERROR);
  EXPECT_EQ(ReadFile(D("longer")), "");
  // Appending to a file that does not exist creates it.
  EXPECT_EQ(WriteFileData("D:\\appended", "one,", 4, 1), NO_ERROR);
  EXPECT_EQ(WriteFileData("D:\\appended", "two", 3, 1), NO_ERROR);
  EXPECT_EQ(ReadFile(D("appended")), "one,two");
  EXPECT_EQ(WriteFileData(nullptr, "x", 1, 0), ERROR_INVALID_PARAMETER);
  // Null data is refused even with a length of 0, and before the file is created. An empty but
  // non-null text, as above, is the way to empty a file.
  EXPECT_EQ(WriteFileData("D:\\null", nullptr, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(D("null")));
  EXPECT_EQ(WriteFileData("D:\\nodir\\x", "x", 1, 0), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileUtilities, AnOpenWriterMakesOthersAnswer32AndKeepsItsFile) {
  WriteFile(D("busy"), "busy content");
  HFILE writer = 0;
  ULONG action = 0;
  // This handle denies others only writing, yet the read below is refused as well as both kinds of
  // write.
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
  DosClose(writer);
  // The refused replacement must not have truncated the file on its way to the error.
  EXPECT_EQ(ReadFile(D("busy")), "busy content");
}

TEST_F(FileUtilities, ForcedDeleteRemovesReadOnlyAndHiddenFiles) {
  WriteFile(D("readonly"), "r");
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

TEST_F(FileUtilities, ForcedDeleteOfALinkLeavesItsTargetAlone) {
  WriteFile(D("target"), "target");
  // The target is read-only so that a forced delete which cleared that attribute through the link
  // would be caught by the mode check at the end.
  ASSERT_EQ(chmod(D("target").c_str(), 0444), 0);
  ASSERT_EQ(symlink(D("target").c_str(), D("link").c_str()), 0);
  EXPECT_EQ(DeleteFileForced("D:\\link"), NO_ERROR);
  EXPECT_FALSE(Exists(D("link")));
  EXPECT_EQ(ReadFile(D("target")), "target");
  struct stat st;
  ASSERT_EQ(stat(D("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(FileUtilities, BlankFiles) {
  // A file is blank when nothing above the space character comes before the first zero byte within
  // its first 1024 bytes. In "afterzero" the x stands behind the zero and is not seen; the
  // explicit length 4 keeps that zero in the string. An x at offset 1023 is still found, one at
  // offset 1024 is not. The byte 0xA0 counts as text.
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
  // A name with no file behind it counts as blank, whereas a file that exists but is held by a
  // writer does not.
  EXPECT_EQ(IsFileBlank("D:\\missing"), 1u);
  EXPECT_EQ(IsFileBlank(""), 1u);
  EXPECT_EQ(IsFileBlank(nullptr), 1u);
}

TEST_F(FileUtilities, MoveOnOneDriveRenames) {
  WriteFile(C("A"), "moved");
  ino_t inode = InodeOf(C("A"));
  // The drive letters differ in case but name the same drive. The unchanged inode shows that the
  // file was renamed, not copied.
  EXPECT_EQ(MoveFileAnyDrive("C:\\A", "c:\\B"), NO_ERROR);
  EXPECT_FALSE(Exists(C("A")));
  EXPECT_EQ(ReadFile(C("B")), "moved");
  EXPECT_EQ(InodeOf(C("B")), inode);
}

TEST_F(FileUtilities, MoveAcrossDrivesCopiesOverTheTargetThenDeletes) {
  WriteFile(C("A"), "source");
  WriteFile(D("B"), "an existing, longer target");
  // The old target is longer than the source, so bytes left over from it would show in the
  // comparison.
  EXPECT_EQ(MoveFileAnyDrive("C:\\A", "D:\\B"), NO_ERROR);
  EXPECT_FALSE(Exists(C("A")));
  EXPECT_EQ(ReadFile(D("B")), "source");
  // The source has to be opened before the target is truncated, or a missing source would cost the
  // target its content.
  EXPECT_EQ(MoveFileAnyDrive("C:\\missing", "D:\\B"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(D("B")), "source");
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", "Q:\\B"), ERROR_INVALID_DRIVE);
  EXPECT_EQ(MoveFileAnyDrive("", "D:\\B"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MoveFileAnyDrive("D:\\B", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(D("B")), "source");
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
  WriteFile(D("with:colon"), "colon");
  inode = InodeOf(D("with:colon"));
  EXPECT_EQ(MoveFileAnyDrive(D("with:colon").c_str(), C("plain").c_str()), NO_ERROR);
  EXPECT_EQ(InodeOf(C("plain")), inode);
  // Within one file system an existing target is an error, whereas a move between drives or file
  // systems overwrites it.
  EXPECT_EQ(MoveFileAnyDrive(C("plain").c_str(), C("renamed").c_str()), ERROR_FILE_EXISTS);

  std::string other = MakeTempDir("/dev/shm");
  struct stat here;
  struct stat there;
  // Differing device numbers prove that a rename cannot do the job. Without them the copying half
  // is skipped, after the renaming half has already been checked.
  if (other.empty() || stat(other.c_str(), &there) != 0 || stat(c_.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    RemoveTree(other);
    GTEST_SKIP() << "no second file system";
  }
  WriteFile(other + "/far", "an existing, longer target");
  EXPECT_EQ(MoveFileAnyDrive(C("renamed").c_str(), (other + "/far").c_str()), NO_ERROR);
  EXPECT_FALSE(Exists(C("renamed")));
  EXPECT_EQ(ReadFile(other + "/far"), "native");
  ASSERT_EQ(chmod(C("plain").c_str(), 0444), 0);
  // The copy succeeds and the delete of the read-only source is refused, so the move reports an
  // error although the target is complete. A caller must not take an error to mean that the target
  // was left alone.
  EXPECT_EQ(MoveFileAnyDrive(C("plain").c_str(), (other + "/ro").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(C("plain")), "colon");
  EXPECT_EQ(ReadFile(other + "/ro"), "colon");
  RemoveTree(other);
}

TEST_F(FileUtilities, PathsOf260CharactersAnswer206AndTouchNothing) {
  // With the terminator, 259 characters just fill a buffer of CCHMAXPATH, and one more does not
  // fit.
  const std::string fits = NativeOfLength(CCHMAXPATH - 1);
  const std::string tooLong = NativeOfLength(CCHMAXPATH);
  EXPECT_EQ(WriteFileData(fits.c_str(), "x", 1, 0), NO_ERROR);
  EXPECT_EQ(QueryFileSize(fits.c_str()), 1u);
  EXPECT_EQ(WriteFileData(tooLong.c_str(), "x", 1, 0), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(WriteFileData(tooLong.c_str(), "x", 1, 1), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(Exists(tooLong));
  EXPECT_FALSE(Exists(tooLong.substr(0, CCHMAXPATH - 1) + "?"));
  // The test's own helper goes straight to the system and is not bound by the limit. Now that the
  // file exists, the refusals below come from the length of the name, not from a missing file.
  WriteFile(tooLong, "long");
  char* block = nullptr;
  ULONG size = 0;
  char buffer[4];
  EXPECT_EQ(ReadFileData(tooLong.c_str(), &block, &size), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(ReadFileRange(tooLong.c_str(), 0, buffer, 4), ERROR_FILENAME_EXCED_RANGE);
  // The size query has no error code to give, so the refusal shows as 0 although the file holds
  // four bytes.
  EXPECT_EQ(QueryFileSize(tooLong.c_str()), 0u);
  EXPECT_EQ(DeleteFileForced(tooLong.c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MoveFileAnyDrive(tooLong.c_str(), D("short").c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MoveFileAnyDrive(fits.c_str(), tooLong.c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ReadFile(tooLong), "long");
  EXPECT_EQ(ReadFile(fits), "x");
}

TEST(TextHelpers, CompareTail) {
  // The end of the first text is compared with the second, and a mismatch gives the second's
  // character minus the first's: "ABC" with "XBC" gives 'X' - 'A', which is 23. Bytes count as
  // unsigned: 0xFF with 0x01 gives 1 - 255, or -254, where signed ones would give 2. An empty text
  // on either side compares equal, but a null second text beside a non-empty first one gives 1.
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
    // Null texts are replaced in the message, because streaming a null char pointer is undefined.
    EXPECT_EQ(CompareTail(c.first, c.second), c.result)
        << (c.first ? c.first : "(null)") << " / " << (c.second ? c.second : "(null)");
  }
}

TEST(TextHelpers, StripCharAndStripSpaces) {
  // The whole run of the character goes at both ends, and those in between stay, so "xaxbx"
  // becomes "axb". A zero character strips nothing, and StripSpaces leaves tabs alone.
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
    // The rows with a space go through StripSpaces, the others through StripChar.
    char* result = c.c == ' ' ? StripSpaces(buffer) : StripChar(buffer, c.c);
    // The remaining text is moved to the front of the buffer, so the caller's pointer stays valid
    // and is also the one to free.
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
    // These are char pointers, so the check compares addresses, not text. For a text of three
    // spaces the result points at the terminator, never past it.
    EXPECT_EQ(SkipWhitespace(c.text), c.text + c.offset) << c.text;
  }
  EXPECT_EQ(SkipWhitespace(nullptr), nullptr);
}

}  // namespace
