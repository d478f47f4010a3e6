// SPDX-License-Identifier: MIT
// The owners of the layer's memory blocks and handles.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "os2_descriptor.h"
#include "os2test.h"
#include "owners.h"
#include "test_files.h"

using namespace denlo;
using namespace denlo::os2;

namespace {

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// Growth that finds no memory answers false and leaves the block held as
// it was, elements included.
TEST(OwnedArray, GrowsKeepingItsElementsOrAnswersFalseAndKeepsThem) {
  os2::Array<uint32_t> array;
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
  os2::Array<char> first;
  ASSERT_TRUE(first.Allocate(3));
  char* block = first.get();
  os2::Array<char> second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.get(), block);
  os2::Array<char> third;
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
  os2::Layout layout;
  EXPECT_EQ(layout.Place<char>(3), 0u);
  EXPECT_EQ(layout.Place<uint32_t>(2), 4u);
  EXPECT_EQ(layout.Place<uint64_t>(1), 16u);
  EXPECT_EQ(layout.Place<char>(0), 24u);
  EXPECT_EQ(layout.size(), 24u);
  os2::Block block;
  ASSERT_TRUE(block.Allocate(layout));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.At<uint64_t>(16)) % alignof(uint64_t), 0u);

  os2::Layout huge;
  huge.Place<uint64_t>(SIZE_MAX / 4);
  EXPECT_EQ(huge.size(), SIZE_MAX) << "a size that wraps is no size";
  huge.Place<char>(1);
  EXPECT_EQ(huge.size(), SIZE_MAX);
  os2::Block none;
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
    os2::File file(raw);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  }
  EXPECT_FALSE(IsOpenDescriptor(int(raw))) << "closed when the owner went";

  os2::File file(open());
  raw = file.get();
  os2::File moved(std::move(file));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Close(), NO_ERROR) << "nothing to close";
  EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(moved.Close(), NO_ERROR);
  EXPECT_FALSE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(moved.Close(), NO_ERROR) << "closed once";

  os2::File kept(open());
  raw = kept.Release();
  EXPECT_FALSE(kept.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(int(raw)));
  EXPECT_EQ(os2::File(raw).Close(), NO_ERROR);

  const int unused = dup(0);  // a number that is free once closed again
  ASSERT_GE(unused, 0);
  close(unused);
  EXPECT_EQ(os2::File(HFILE(unused)).Close(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Descriptor(unused).Close(), EBADF);
  const int fd = dup(0);
  ASSERT_GE(fd, 0);
  {
    Descriptor descriptor(fd);
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));

  testfiles::TempDir listed;
  int streamFd = -1;
  {
    const Directory stream(opendir(listed.path().c_str()));
    ASSERT_TRUE(stream.IsOpen());
    streamFd = dirfd(stream.get());
    EXPECT_TRUE(IsOpenDescriptor(streamFd));
  }
  EXPECT_FALSE(IsOpenDescriptor(streamFd)) << "a directory stream closed when its owner went";
}

// Linux releases a descriptor even when its close reports EINTR: that close
// has closed, and is not tried again. Any other failure is its errno.
TEST(OwnedHandle, AnInterruptedCloseHasClosedAndAnyOtherFailureIsItsErrno) {
  errno = EINTR;
  EXPECT_EQ(CloseAnswer(-1), 0);
  errno = EIO;
  EXPECT_EQ(CloseAnswer(-1), EIO);
  EXPECT_EQ(CloseAnswer(0), 0) << "a success, whatever errno held before";
}

}  // namespace
