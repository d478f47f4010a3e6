// SPDX-License-Identifier: MIT
// The tools every module shares: the ASCII case fold, the bounded length,
// and the owners of memory blocks and handles.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base.h"
#include "os2_descriptor.h"
#include "os2test.h"
#include "test_files.h"

using namespace denlo;
using namespace denlo::os2;

namespace {

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

TEST(AsciiCase, FoldsTheAsciiLettersAndNoOtherByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = char(byte);
    const bool upper = byte >= 'A' && byte <= 'Z';
    const bool lower = byte >= 'a' && byte <= 'z';
    SCOPED_TRACE(byte);
    EXPECT_EQ(base::FoldAscii(c), lower ? char(byte - 32) : c);
    EXPECT_EQ(base::LowerAscii(c), upper ? char(byte + 32) : c);
    EXPECT_EQ(base::IsAsciiLetter(c), upper || lower);
  }
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"DosCalls", "DOSCALLS", true}, {"veltraks_pstat", "VELTRAKS_PSTAT", true},
      {"", "", true},                 {"abc", "abd", false},
      {"abc", "ab", false},           {"ab", "abc", false},
      {"[", "{", false},              {"@", "`", false},  // one bit apart, no letters
      {"\xe4", "\xc4", false},        {"\xe4", "\xe4", true},  // bytes from 0x80 up as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::SameIgnoringAsciiCase(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

// The texts lie at the very end of blocks of their own size: a read past
// the limit is a read past the block, which the sanitizer build reports.
TEST(BoundedLength, CountsUpToTheLimitAndReadsNothingPastIt) {
  const struct {
    std::string bytes;  // the whole block
    size_t limit;
    size_t length;
  } cases[] = {
      {"abcd", 4, 4}, {std::string("ab\0d", 4), 4, 2}, {std::string("\0", 1), 1, 0},
      {"abcd", 2, 2}, {"", 0, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> block(new char[c.bytes.size()]);
    c.bytes.copy(block.get(), c.bytes.size());
    EXPECT_EQ(base::BoundedLength(block.get(), c.limit), c.length) << c.limit;
  }
  EXPECT_EQ(base::BoundedLength(nullptr, 0), 0u) << "a limit of 0 reads nothing";
}

// Growth that finds no memory answers false and leaves the block held as
// it was, elements included.
TEST(OwnedArray, GrowsKeepingItsElementsOrAnswersFalseAndKeepsThem) {
  base::Array<uint32_t> array;
  ASSERT_TRUE(array.Allocate(4));
  for (uint32_t i = 0; i < 4; ++i) array[i] = 100 + i;
  ASSERT_TRUE(array.Grow(8, 4));
  EXPECT_EQ(array.size(), 8u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(array[i], 100 + i);
  const uint32_t* held = array.get();
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "Grow" : "Allocate");
    Os2TestFailAllocation(1);
    EXPECT_FALSE(grow ? array.Grow(16, 8) : array.Allocate(16));
    Os2TestFailAllocation(0);
    EXPECT_EQ(array.get(), held);
    EXPECT_EQ(array.size(), 8u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(array[i], 100 + i);
  }
  const unsigned long before = Os2TestAllocationCount();
  EXPECT_FALSE(array.Grow(SIZE_MAX / 2, 0)) << "a size past size_t";
  EXPECT_EQ(Os2TestAllocationCount(), before) << "is refused without asking";
  EXPECT_EQ(array.get(), held);
}

// A block has one owner at a time; the sanitizer build reports a block
// given back twice or never.
TEST(OwnedArray, MovesAndHandsOnItsBlock) {
  base::Array<char> first;
  ASSERT_TRUE(first.Allocate(3));
  char* block = first.get();
  base::Array<char> second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.get(), block);
  base::Array<char> third;
  ASSERT_TRUE(third.Allocate(5));
  third = std::move(second);  // the five bytes are given back
  EXPECT_EQ(third.get(), block);
  EXPECT_EQ(third.size(), 3u);
  char* released = third.Release();
  EXPECT_EQ(released, block);
  EXPECT_EQ(third.get(), nullptr);
  third.Adopt(released, 3);
  EXPECT_EQ(third.get(), block);
  third.Reset();
  EXPECT_EQ(third.get(), nullptr);
}

TEST(BlockLayout, PlacesEachArrayAlignedBehindTheOneBefore) {
  base::Layout layout;
  EXPECT_EQ(layout.Place<char>(3), 0u);
  EXPECT_EQ(layout.Place<uint32_t>(2), 4u);
  EXPECT_EQ(layout.Place<uint64_t>(1), 16u);
  EXPECT_EQ(layout.Place<char>(0), 24u);
  EXPECT_EQ(layout.size(), 24u);
  base::Block block;
  ASSERT_TRUE(block.Allocate(layout));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.At<uint64_t>(16)) % alignof(uint64_t), 0u);

  base::Layout huge;
  huge.Place<uint64_t>(SIZE_MAX / 4);
  EXPECT_EQ(huge.size(), SIZE_MAX) << "a size that wraps is no size";
  huge.Place<char>(1);
  EXPECT_EQ(huge.size(), SIZE_MAX);
  base::Block none;
  EXPECT_FALSE(none.Allocate(huge));
  EXPECT_FALSE(none.IsHeld());
}

// A handle is closed once: when its owner goes, or when it is closed
// earlier, with what the close answered.
TEST(OwnedHandle, ClosesOnceAndAnswersWhatTheCloseAnswered) {
  testfiles::TempDir dir;
  const std::string path = dir.File("f");
  const auto open = [&] {
    HFILE file = 0;
    ULONG action = 0;
    const APIRET rc = DosOpen(path.c_str(), &file, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                              OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
    EXPECT_EQ(rc, NO_ERROR);
    return file;
  };
  HFILE raw = open();
  {
    base::File file(raw);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  }
  EXPECT_FALSE(IsOpenDescriptor(int(raw))) << "closed when the owner went";

  base::File file(open());
  raw = file.get();
  base::File moved(std::move(file));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Close(), NO_ERROR) << "nothing to close";
  EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(moved.Close(), NO_ERROR);
  EXPECT_FALSE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(moved.Close(), NO_ERROR) << "closed once";

  base::File kept(open());
  raw = kept.Release();
  EXPECT_FALSE(kept.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(base::File(raw).Close(), NO_ERROR);

  const int unused = dup(0);  // a number that is free once closed again
  ASSERT_GE(unused, 0);
  close(unused);
  EXPECT_EQ(base::File(HFILE(unused)).Close(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Descriptor(unused).Close(), EBADF);
  const int fd = dup(0);
  ASSERT_GE(fd, 0);
  {
    Descriptor descriptor(fd);
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

}  // namespace
