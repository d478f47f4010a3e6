// SPDX-License-Identifier: MIT
// The test settings, over the layer's hooks. What a setting hands over is
// copied here, so that a test may pass its own temporaries.
#include "os2test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace denlo::os2 {

namespace {

// The copies of the last Os2TestSetProcesses: the processes, then all their
// threads, then all their names, in one block.
void* gProcessBlock = nullptr;

// A test may set any text for message 0 (up to 4095 bytes), long enough to
// overfill a caller's buffer.
constexpr size_t kMessage0Size = 4096;
char gMessage0[kMessage0Size];

// The cgroup root, kept here so that a test may pass a temporary.
char gCgroupRoot[4096];

Os2HookProcess* CopyProcesses(const Os2HookProcess* processes, ULONG count) {
  size_t threadBytes = 0;
  size_t nameBytes = 1;
  for (ULONG i = 0; i < count; ++i) {
    threadBytes += sizeof(Os2HookThread) * processes[i].threadCount;
    if (processes[i].moduleName != nullptr) nameBytes += std::strlen(processes[i].moduleName) + 1;
  }
  size_t processBytes = sizeof(Os2HookProcess) * count;
  char* block = static_cast<char*>(std::malloc(processBytes + threadBytes + nameBytes));
  if (block == nullptr) return nullptr;
  Os2HookProcess* copies = reinterpret_cast<Os2HookProcess*>(block);
  Os2HookThread* threads = reinterpret_cast<Os2HookThread*>(block + processBytes);
  char* names = block + processBytes + threadBytes;
  for (ULONG i = 0; i < count; ++i) {
    copies[i] = processes[i];
    copies[i].threads = threads;
    for (ULONG t = 0; t < processes[i].threadCount; ++t) *threads++ = processes[i].threads[t];
    if (processes[i].moduleName != nullptr) {
      std::strcpy(names, processes[i].moduleName);
      copies[i].moduleName = names;
      names += std::strlen(names) + 1;
    }
  }
  return copies;
}

}  // namespace

void Os2TestMapDrive(char letter, const char* root) { Os2HookMapDrive(letter, root); }

void Os2TestSetOrdinalMissing(ULONG ordinal, bool missing) {
  Os2HookSetOrdinalMissing(ordinal, missing);
}

void Os2TestSetOrdinalEntry(ULONG ordinal, PFN entry) { Os2HookSetOrdinalEntry(ordinal, entry); }

void Os2TestSetProcesses(const Os2TestProcess* processes, ULONG count) {
  Os2HookProcess* copies = processes != nullptr ? CopyProcesses(processes, count) : nullptr;
  Os2HookSetProcesses(copies, copies != nullptr ? count : 0);
  std::free(gProcessBlock);
  gProcessBlock = copies;
}

void Os2TestSetScanWorkers(ULONG workers) { Os2HookSetScanWorkers(workers); }

void Os2TestFailScanThreads(bool fail) { Os2HookFailScanThreads(fail); }

ULONG Os2TestScanThreadsUsed() { return Os2HookScanThreadsUsed(); }

void Os2TestFailProcFile(Os2TestProcFile file, PID pid, int err) {
  Os2HookFailProcFile(file, pid, err);
}

void Os2TestSetCgroupRoot(const char* root) {
  if (root == nullptr) {
    Os2HookSetCgroupRoot(nullptr);
    return;
  }
  std::snprintf(gCgroupRoot, sizeof gCgroupRoot, "%s", root);
  Os2HookSetCgroupRoot(gCgroupRoot);
}

void Os2TestRecordKills(PID* log, ULONG capacity, ULONG* count) {
  if (log == nullptr || count == nullptr) {
    Os2HookRecordKills(nullptr, 0, nullptr);
    return;
  }
  *count = 0;
  Os2HookRecordKills(log, capacity, count);
}

void Os2TestSetSystemMessage0(const char* letters, bool present) {
  std::snprintf(gMessage0, sizeof gMessage0, "%s", letters != nullptr ? letters : "");
  Os2HookSetMessage0(true, present, gMessage0);
}

void Os2TestResetSystemLanguage() { Os2HookSetMessage0(false, true, nullptr); }

void Os2TestFailAllocation(unsigned long n) { Os2HookFailAllocation(n); }

unsigned long Os2TestAllocationCount() { return Os2HookAllocationCount(); }

void Os2TestLimitReads(ULONG bytes) { Os2HookLimitReads(bytes); }

void Os2TestSetUniqueLetters(const char* letters) { Os2HookSetUniqueLetters(letters); }
void Os2TestFailNextFlush(APIRET code) { Os2HookFailNextFlush(code); }
void Os2TestFailNextClose(APIRET code) { Os2HookFailNextClose(code); }

void Os2TestOnFileSteps(Os2FileStepHook hook) { Os2HookFileSteps(hook); }

}  // namespace denlo::os2
