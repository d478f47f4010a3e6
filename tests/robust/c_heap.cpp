// SPDX-License-Identifier: MIT
// This program's own malloc, calloc, realloc and free stand before those of
// the C library (or of a sanitizer's runtime, which stands there in its
// builds), count each call and hand it on, except the one a test planned
// to fail. The C library calls them by these names too, so its own
// allocations (a thread's destructor list, a stream's buffer) fail as well.
#include "c_heap.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

struct NextHeap {
  MallocFn malloc;
  CallocFn calloc;
  ReallocFn realloc;
  FreeFn free;
};
NextHeap gNext = {nullptr, nullptr, nullptr, nullptr};

// dlsym may allocate while the entries are looked up; those blocks come
// from here and are never given back.
alignas(16) char gEarly[16384];
size_t gEarlyUsed = 0;
bool gLooking = false;

std::atomic<unsigned long> gCalls{0};
std::atomic<unsigned long> gFailIn{0};

bool IsEarly(const void* block) {
  return block >= static_cast<const void*>(gEarly) && block < static_cast<const void*>(gEarly + sizeof gEarly);
}

void* Early(size_t size) {
  const size_t at = (gEarlyUsed + 15) & ~size_t(15);
  if (at + size > sizeof gEarly) return nullptr;
  gEarlyUsed = at + size;
  return gEarly + at;
}

bool Found() {
  if (gNext.free != nullptr) return true;
  if (gLooking) return false;
  gLooking = true;
  NextHeap next;
  next.malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  next.calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  next.realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  next.free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  gNext = next;
  gLooking = false;
  return gNext.free != nullptr;
}

// Counts the call; true for exactly the one planned to fail.
bool Fails() {
  gCalls.fetch_add(1, std::memory_order_relaxed);
  unsigned long n = gFailIn.load(std::memory_order_relaxed);
  while (n != 0) {
    if (gFailIn.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n == 1) errno = ENOMEM;
      return n == 1;
    }
  }
  return false;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  if (!Found()) return Early(size);
  return Fails() ? nullptr : gNext.malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (!Found()) {
    void* block = count == 0 || size <= sizeof gEarly / count ? Early(count * size) : nullptr;
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
  }
  return Fails() ? nullptr : gNext.calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (!Found() || IsEarly(block)) {
    void* moved = malloc(size);
    if (moved != nullptr && block != nullptr) {
      const size_t left = size_t(gEarly + sizeof gEarly - static_cast<char*>(block));
      std::memcpy(moved, block, size < left ? size : left);
    }
    return moved;
  }
  return Fails() ? nullptr : gNext.realloc(block, size);
}

void free(void* block) {
  if (block == nullptr || IsEarly(block)) return;
  if (Found()) gNext.free(block);
}

}  // extern "C"

namespace cheap {

void FailAllocation(unsigned long n) { gFailIn.store(n, std::memory_order_relaxed); }

unsigned long Allocations() { return gCalls.load(std::memory_order_relaxed); }

}  // namespace cheap
