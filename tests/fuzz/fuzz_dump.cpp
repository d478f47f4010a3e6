// SPDX-License-Identifier: MIT
// libFuzzer target: see FuzzDumpImage in fuzz_entries.h.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_entries.h"

// The listing goes nowhere; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDumpImage(data, size);
  return 0;
}
