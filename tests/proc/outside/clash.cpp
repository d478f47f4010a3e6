// SPDX-License-Identifier: MIT
#include "clash.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Counts the calls of this program's MemAlloc. CheckOwnNames makes exactly one, and main expects 1
// at the end, so a higher number shows that a toolkit allocation was linked to this function. It
// is atomic because such calls would come from several worker threads at once.
std::atomic<unsigned long> allocations{0};
}

int kAnyParent = -7;
// The six values are 1 to 6, so CheckOwnNames can test them as one sum, 21.
int gService = 1;
int gList = 2;
int gPids = 3;
int gEntries = 4;
int gKills = 5;
int gTest = 6;

void* MemAlloc(std::size_t size) {
  ++allocations;
  return std::malloc(size);
}
void MemFree(void* block) { std::free(block); }
unsigned long OwnAllocations() { return allocations; }

// Only the leading blanks: not the toolkit's.
char* StripSpaces(char* text) {
  while (*text == ' ') ++text;
  // Points into the caller's text, nothing is copied: "  own  " becomes "own  ", with the trailing
  // blanks kept.
  return text;
}
// From here on each stub ignores its arguments and answers a number of its own, 4242 to 4249.
// CheckOwnNames can therefore pass nulls and still tell which function answered.
std::int32_t CompareTail(const char*, const char*) { return 4242; }
std::uint32_t QuerySystemStatus(void*, std::uint32_t) { return 4243; }
std::uint32_t FindProcessRecord(StatusSnapshot*, std::uint32_t, QSPREC**) { return 4244; }
APIRET DosOpen(const char*, HFILE*, ULONG*, ULONG, ULONG, ULONG, ULONG, void*) { return 4245; }
extern "C" APIRET DosQuerySysState(ULONG, ULONG, PID, ULONG, void*, ULONG) { return 4246; }
extern "C" APIRET DosQueryModuleName(ULONG, ULONG, char*) { return 4247; }
extern "C" APIRET DosKillProcess(ULONG, PID) { return 4248; }
extern "C" ULONG WinSwitchToProgram(ULONG) { return 4249; }

int CheckOwnNames() {
  char text[] = "  own  ";
  void* block = MemAlloc(16);
  MemFree(block);
  const bool own = std::strcmp(StripSpaces(text), "own  ") == 0 && CompareTail("a", "a") == 4242 &&
                   QuerySystemStatus(nullptr, 0) == 4243 &&
                   FindProcessRecord(nullptr, 0, nullptr) == 4244 &&
                   DosOpen(nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr) == 4245 &&
                   DosQuerySysState(0, 0, 0, 0, nullptr, 0) == 4246 &&
                   DosQueryModuleName(0, 0, nullptr) == 4247 && DosKillProcess(0, 0) == 4248 &&
                   WinSwitchToProgram(0) == 4249 && kAnyParent == -7 &&
                   gService + gList + gPids + gEntries + gKills + gTest == 21;
  if (!own) std::printf("this program's own names do not answer as its own\n");
  return own ? 0 : 1;
}
