// SPDX-License-Identifier: MIT
// libFuzzer target: see FuzzDriver in fuzz_entries.h.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDriver(data, size);
  return 0;
}
