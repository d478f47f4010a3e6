// SPDX-License-Identifier: MIT
// libFuzzer target: see FuzzStatLine in fuzz_entries.h.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStatLine(data, size);
  return 0;
}
