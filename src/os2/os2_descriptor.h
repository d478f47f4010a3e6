// SPDX-License-Identifier: MIT
// An owner of a Linux file descriptor, for the layer's own files only.
#pragma once

#include <errno.h>
#include <unistd.h>

#include "owners.h"

namespace denlo::os2 {

struct DescriptorKind {
  static constexpr int kNone = -1;
  // Answers 0, or the errno of a close that failed. Linux releases the
  // descriptor even when close reports EINTR, so EINTR is no failure.
  static int Close(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : errno; }
};
using Descriptor = os2::Handle<DescriptorKind>;

}  // namespace denlo::os2
