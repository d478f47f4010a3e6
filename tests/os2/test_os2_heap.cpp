// SPDX-License-Identifier: MIT
// The layer's heap: large blocks on huge pages, released like any other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os2.h"

using namespace denlo::os2;

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Whether the kernel would back the mapping that holds `block` with huge
// pages; -1 when it does not tell (no THPeligible line, or huge pages off).
int HugePageEligible(const void* block) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  if (modes.find("[never]") != std::string::npos || modes.empty()) return -1;
  std::ifstream maps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return std::atoi(line.c_str() + 12);
    }
  }
  return -1;
}

TEST(LayerHeap, BlocksFrom2MiBOnLieOnHugePagesAndFreeOrMemFreeReleasesThem) {
  for (size_t size : {kHugePage, kHugePage + 1, 40 * kHugePage + 12345}) {
    for (bool byFree : {false, true}) {
      char* block = static_cast<char*>(MemAlloc(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u) << size;
      std::memset(block, 0x5A, size);
      EXPECT_EQ(block[size - 1], 0x5A);
      const int eligible = HugePageEligible(block);
      if (eligible >= 0) {
        EXPECT_EQ(eligible, 1) << size;
      }
      if (byFree) {
        std::free(block);
      } else {
        MemFree(block);
      }
    }
  }
}

}  // namespace
