// SPDX-License-Identifier: MIT
// Owners of what the layer opens of Linux for itself: descriptors and
// directory streams. Every descriptor the layer closes goes through
// CloseAnswer, so that one rule holds for EINTR.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include "owners.h"

namespace denlo::os2 {

// The errno of a close that answered `result` (0 or -1), or 0 when it
// succeeded. Linux releases the descriptor even when close reports EINTR,
// so EINTR is no failure, and a close is never tried again: by then the
// number may be another thread's.
inline int CloseAnswer(long result) { return result == 0 || errno == EINTR ? 0 : errno; }

// Closes `fd` through the C library: 0, or the errno of a close that failed.
inline int CloseDescriptor(int fd) { return CloseAnswer(close(fd)); }

// A descriptor closed through `CloseCall` when its owner goes. The scan
// gives its own call, which goes past a sanitizer's interceptors
// (procstat_read.cpp); the rest of the layer the C library's.
template <int (*CloseCall)(int)>
struct DescriptorKindOf {
  static constexpr int kNone = -1;
  static int Close(int fd) { return CloseCall(fd); }
};
using Descriptor = os2::Handle<DescriptorKindOf<CloseDescriptor>>;

// A directory stream of opendir, closed with its descriptor under the same
// rule.
struct DirectoryKind {
  static constexpr DIR* kNone = nullptr;
  static int Close(DIR* stream) { return CloseAnswer(closedir(stream)); }
};
using Directory = os2::Handle<DirectoryKind>;

}  // namespace denlo::os2
