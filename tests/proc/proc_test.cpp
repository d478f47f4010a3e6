// SPDX-License-Identifier: MIT
// The toolkit over record lists that the tests lay out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os2test.h"
#include "test_processes.h"
#include "denlo/proc.h"
#include "proc_internal.h"
#include "proc_records.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::detail;

namespace {

const Os2TestThread kOneThread[] = {{1, 20, 'S'}};
// Ids, priorities and states all differ, so a swapped field or a swapped record shows in a
// comparison.
const Os2TestThread kThreeThreads[] = {{41, 20, 'S'}, {42, 25, 'R'}, {43, 30, 'D'}};

// A process of the list: module handle = pid when it has a name.
Os2TestProcess Proc(PID pid, PID parent, const char* module = nullptr,
                    ULONG type = kProcessTypeWindowed) {
  // Status 0, session 1 and one thread. Without a name the module handle is 0, which is how the
  // tests lay out a process that has no module.
  return {pid,    parent, type, 0, 1, module != nullptr ? pid : 0, kOneThread, 1,
          module};
}

// The snapshot's own fields: what a failed refresh must leave alone.
void ExpectSame(const StatusSnapshot& a, const StatusSnapshot& b) {
  // Compares addresses and counts, not the bytes behind them: a refresh that failed must not have
  // exchanged any of the blocks.
  EXPECT_EQ(a.statusBuffer, b.statusBuffer);
  EXPECT_EQ(a.bufferSize, b.bufferSize);
  EXPECT_EQ(a.pidSum, b.pidSum);
  EXPECT_EQ(a.processCount, b.processCount);
  EXPECT_EQ(a.maxDepth, b.maxDepth);
  EXPECT_EQ(a.userSize, b.userSize);
  EXPECT_EQ(a.userArea, b.userArea);
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.pids.keys, b.pids.keys);
  EXPECT_EQ(a.listedBy, b.listedBy);
}

void Use(const std::vector<Os2TestProcess>& processes) {
  // The data() of an empty vector may be null, so an empty list is passed as a valid address with
  // a count of 0.
  static const Os2TestProcess none = {};
  Os2TestSetProcesses(processes.empty() ? &none : processes.data(), ULONG(processes.size()));
}

StatusSnapshot* Snapshot(uint32_t userSize = 0) {
  StatusSnapshot* s = nullptr;
  // A failed expectation does not end the helper, so the test still gets whatever pointer the
  // creation left.
  EXPECT_EQ(CreateStatusSnapshot(&s, userSize), NO_ERROR);
  return s;
}

// The service as it was located (the test list's), each size it is asked
// with noted, and whether the 32-bit entry was ever asked for anything but
// every process.
std::vector<ULONG> gSizes;
bool gOtherArguments = false;
ULONG gLastEntities = 0;
PFN_DOSQUERYSYSSTATE gRealSysState = nullptr;
PFN_DOSQPROCSTATUS gRealProcStatus = nullptr;

// Notes the call and passes it on to gRealSysState. Tests that need a shaped answer put their own
// function into that pointer, and the watch stays in front of it.
APIRET WatchedSysState(ULONG entities, ULONG level, PID pid, TID tid, PVOID buffer, ULONG size) {
  gSizes.push_back(size);
  gLastEntities = entities;
  // Once set, the flag stays set until WatchService clears it, so one odd call among several is
  // not lost.
  gOtherArguments = gOtherArguments || entities != 0x17 || level != 0 || pid != 0 || tid != 0;
  return gRealSysState(entities, level, pid, tid, buffer, size);
}

USHORT WatchedProcStatus(PVOID buffer, USHORT size) {
  // Both entries note into the same list, so a test sees the sizes in the order of the calls,
  // whichever entry was used.
  gSizes.push_back(size);
  return gRealProcStatus(buffer, size);
}

template <typename F>
PFN AsPfn(F f) {
  // The step through void (*)() keeps GCC's -Wcast-function-type quiet, which takes that type as a
  // match for any function type.
  return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(f));
}

// Starts the watch with nothing noted.
void WatchService() {
  gSizes.clear();
  gOtherArguments = false;
  gLastEntities = 0;
  // The located entries are read before the watchers are put in their place. The other way round,
  // a watcher could find itself as the real entry and call itself without end.
  const Os2TestStatusEntries located = Os2TestLocatedEntries();
  gRealSysState = located.sysState;
  gRealProcStatus = located.procStatus;
  Os2TestSetOrdinalEntry(kOrdinalDosQuerySysState, AsPfn(&WatchedSysState));
  Os2TestSetOrdinalEntry(kOrdinalDosQProcStatus, AsPfn(&WatchedProcStatus));
}

// `count` one-thread processes: 16 + 88 * count + 56 bytes of records.
std::vector<Os2TestProcess> ManyProcesses(PID count) {
  std::vector<Os2TestProcess> processes;
  // Each process is the child of the one before it, and the first has parent 0. The 88 bytes of
  // each are 56 for the process record and 32 for its one thread record.
  for (PID pid = 1; pid <= count; ++pid) processes.push_back(Proc(pid, pid - 1));
  return processes;
}

// ------------------------------------------------------------ buffer growth
TEST(Refresh, GrowsTheBufferIn16384StepsAndStartsTheNextRefreshAtTheSizeThatSufficed) {
  Use(ManyProcesses(400));  // 35272 bytes
  WatchService();
  StatusSnapshot* s = Snapshot();
  // 35272 bytes fit neither 16384 nor 32768, so the third size is the first to succeed.
  EXPECT_EQ(gSizes, (std::vector<ULONG>{16384, 32768, 49152}));
  EXPECT_FALSE(gOtherArguments) << "entities 0x17, level, pid and tid 0";
  EXPECT_EQ(s->processCount, 400u);
  gSizes.clear();
  // The call answers 0 or 1 here, so a 7 left over would show that nothing was written. Other
  // tests preset the value for the same reason.
  uint32_t refreshed = 7;
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), NO_ERROR);
  EXPECT_EQ(refreshed, 1u);
  // A single call: the snapshot remembers 49152 and does not begin at 16384 again.
  EXPECT_EQ(gSizes, (std::vector<ULONG>{49152}));
  EXPECT_EQ(s->bufferSize, 49152u);
  DestroyStatusSnapshot(s);
}

TEST(Refresh, FallsBackTo154WhenTheEntry368IsMissing) {
  Os2TestSetOrdinalMissing(kOrdinalDosQuerySysState, true);
  Use(ManyProcesses(650));  // 57272 bytes: more than 49152, within 65535
  WatchService();
  StatusSnapshot* s = Snapshot();
  // The 16-bit size is 65535 at most: the low 16 bits of 65536 would be 0.
  EXPECT_EQ(gSizes, (std::vector<ULONG>{16384, 32768, 49152, 65535}));
  EXPECT_EQ(s->processCount, 650u);
  // Past 65535 bytes the 16-bit entry cannot serve; growing on would never
  // end. The list kept for a retry is abandoned (a call without a buffer),
  // so a later refresh reads the system anew.
  Use(ManyProcesses(800));
  gSizes.clear();
  uint32_t refreshed = 7;
  // 800 processes take 16 + 88 * 800 + 56 = 70472 bytes, more than a 16-bit size can say.
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(gSizes, (std::vector<ULONG>{65535, 0}));
  EXPECT_EQ(refreshed, 0u);
  EXPECT_EQ(s->processCount, 650u);
  // 640 differs from the 650 of the old copy and from the 800 of the abandoned list, so the count
  // tells which list was read.
  Use(ManyProcesses(640));
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), NO_ERROR);
  EXPECT_EQ(s->processCount, 640u);
  DestroyStatusSnapshot(s);
}

TEST(Refresh, BothEntriesMissingGiveTheLocateCodeAndLocatingIsTriedAgain) {
  Use(ManyProcesses(3));
  Os2TestSetOrdinalMissing(kOrdinalDosQuerySysState, true);
  Os2TestSetOrdinalMissing(kOrdinalDosQProcStatus, true);
  alignas(8) char buffer[1024];
  EXPECT_EQ(QuerySystemStatus(buffer, sizeof buffer, true), ERROR_INVALID_ORDINAL);
  StatusSnapshot* s = nullptr;
  // The creation fails with the service's code and yet hands out a snapshot. It can be refreshed
  // later and has to be destroyed like any other.
  EXPECT_EQ(CreateStatusSnapshot(&s, 0), ERROR_INVALID_ORDINAL);
  ASSERT_NE(s, nullptr);  // kept by the caller, without a copy
  EXPECT_EQ(s->statusBuffer, nullptr);
  uint32_t count = 0;
  EXPECT_EQ(EnumChildPids(s, kAnyParent, nullptr, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(EnumChildPids(s, 1, nullptr, &count), ERROR_FILE_NOT_FOUND);
  ProcessDetails d;
  EXPECT_EQ(QueryProcessDetails(s, 1, &d, nullptr), ERROR_FILE_NOT_FOUND) << "no copy, no record";
  Os2TestSetOrdinalMissing(kOrdinalDosQProcStatus, false);
  // The same snapshot succeeds as soon as one entry exists, so the failed attempt to locate it was
  // not remembered as final.
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, nullptr), NO_ERROR);
  EXPECT_EQ(s->processCount, 3u);
  // Once located, the entry stays located.
  Os2TestSetOrdinalMissing(kOrdinalDosQProcStatus, true);
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, nullptr), NO_ERROR);
  EXPECT_EQ(DestroyStatusSnapshot(s), NO_ERROR);
}

// ------------------------------------------------------------ keeping a copy
TEST(Refresh, Flag1WithTheSamePidSumKeepsCopyAnnotationsAndUserArea) {
  Use({Proc(1, 0), Proc(5, 1), Proc(9, 5)});
  StatusSnapshot* s = Snapshot(16);
  // Remembered to show below that the copy stayed in its block and was not replaced by an equal
  // one.
  void* buffer = s->statusBuffer;
  void* area = nullptr;
  ASSERT_EQ(QueryProcessDetails(s, 9, nullptr, &area), NO_ERROR);
  std::memset(area, 0x5A, 16);
  // Other processes, the same sum 15: counts as unchanged.
  Use({Proc(1, 0), Proc(6, 1), Proc(8, 6), Proc(0, 0)});
  uint32_t refreshed = 7;
  EXPECT_EQ(RefreshStatusSnapshot(s, 1, &refreshed), NO_ERROR);
  EXPECT_EQ(refreshed, 0u);
  EXPECT_EQ(s->statusBuffer, buffer);
  EXPECT_EQ(s->processCount, 3u);
  EXPECT_EQ(s->maxDepth, 2u);
  QSPREC* record = nullptr;
  // Process 9 is gone from the system by now, but the kept copy still finds it, with its index and
  // its parent link.
  ASSERT_EQ(FindProcessRecord(s, 9, &record), NO_ERROR);
  EXPECT_EQ(record->index, 2u);
  EXPECT_EQ(record->parent->pid, 5u);
  // The last of the 16 bytes: the area was kept over its whole length.
  EXPECT_EQ(static_cast<unsigned char*>(area)[15], 0x5A);
  // Flag 0 always takes in the new copy and a zeroed user area.
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), NO_ERROR);
  EXPECT_EQ(refreshed, 1u);
  EXPECT_EQ(s->processCount, 4u);
  ASSERT_EQ(QueryProcessDetails(s, 8, nullptr, &area), NO_ERROR);
  // The area of record 2 held 0x5A before. All 16 bytes must be zero now, even though the new copy
  // has a process at the same place.
  EXPECT_EQ(std::string(16, '\0'), std::string(static_cast<char*>(area), 16));
  EXPECT_EQ(FindProcessRecord(s, 9, &record), ERROR_FILE_NOT_FOUND);
  // Flag 1 takes in a copy whose sum differs,
  Use({Proc(1, 0), Proc(6, 1), Proc(8, 6), Proc(3, 0)});
  EXPECT_EQ(RefreshStatusSnapshot(s, 1, &refreshed), NO_ERROR);
  EXPECT_EQ(refreshed, 1u);
  // 1 + 6 + 8 + 3 = 18, against the 15 of the copy before.
  EXPECT_EQ(s->pidSum, 18u);
  // also when the ids differ only above their low 16 bits.
  Use({Proc(1, 0), Proc(6, 1), Proc(8, 6), Proc(0x10003, 0)});
  EXPECT_EQ(RefreshStatusSnapshot(s, 1, &refreshed), NO_ERROR);
  EXPECT_EQ(refreshed, 1u);
  // 0x10003 + 15 = 0x10012. A sum cut to 16 bits would be 0x12, the same 18 as before, and the new
  // list would pass for unchanged.
  EXPECT_EQ(s->pidSum, 0x10012u);
  EXPECT_EQ(FindProcessRecord(s, 0x10003, &record), NO_ERROR);
  EXPECT_EQ(FindProcessRecord(s, 3, &record), ERROR_FILE_NOT_FOUND);
  DestroyStatusSnapshot(s);
}

TEST(Refresh, EveryFailedAllocationAnswers8AndLeavesTheSnapshotAsItWas) {
  Use({Proc(1, 0), Proc(5, 1), Proc(9, 5)});
  StatusSnapshot* s = Snapshot(8);
  // A plain copy of the fields, pointers included, for ExpectSame. It owns nothing and must not be
  // destroyed.
  const StatusSnapshot before = *s;
  Use({Proc(1, 0), Proc(5, 1), Proc(6, 5), Proc(7, 6)});
  bool succeeded = false;
  // Fails the first allocation of a refresh, then the second, and so on. The loop ends at the
  // first n that the refresh does not reach, and the bound of 10 keeps it from running on if that
  // never happens.
  for (unsigned long n = 1; !succeeded && n < 10; ++n) {
    Os2TestFailAllocation(n);
    uint32_t refreshed = 7;
    uint32_t rc = RefreshStatusSnapshot(s, 0, &refreshed);
    // Switched off before anything else runs, so that a count not yet used up cannot hit a later
    // allocation.
    Os2TestFailAllocation(0);
    succeeded = rc == NO_ERROR;
    if (succeeded) break;
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << n;
    EXPECT_EQ(refreshed, 0u) << n;
    ExpectSame(before, *s);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(s->processCount, 4u);
  // The chain 7, 6, 5, 1 has three links. The old copy had two, so this also shows that the depth
  // was counted anew.
  EXPECT_EQ(s->maxDepth, 3u);
  DestroyStatusSnapshot(s);
}

// A refresh whose retry after 111 finds no memory must not leave the list
// of that moment kept: the next refresh reads the system anew.
TEST(Refresh, ARetryThatFailsOnMemoryLeavesNoListKeptForTheNextRefresh) {
  Use(ManyProcesses(3));
  StatusSnapshot* s = Snapshot();
  bool failedOnce = false;
  // Each n fails another allocation, among them those made after an answer 111, when the service
  // already holds a list for the retry. The loop ends with the first refresh that needs fewer than
  // n.
  for (unsigned long n = 1; n < 10; ++n) {
    Use(ManyProcesses(400));  // two answers 111 before it fits
    Os2TestFailAllocation(n);
    uint32_t rc = RefreshStatusSnapshot(s, 0, nullptr);
    Os2TestFailAllocation(0);
    if (rc == NO_ERROR) break;
    failedOnce = true;
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << n;
    Use(ManyProcesses(5));
    EXPECT_EQ(RefreshStatusSnapshot(s, 0, nullptr), NO_ERROR) << n;
    // A list still kept from the failed refresh would give 400 here.
    EXPECT_EQ(s->processCount, 5u) << n;
  }
  EXPECT_TRUE(failedOnce);
  DestroyStatusSnapshot(s);
}

APIRET Answer87(ULONG, ULONG, PID, TID, PVOID, ULONG) { return ERROR_INVALID_PARAMETER; }

// Two records: the first well formed, the second's thread records placed at
// `back` bytes behind the first record's start (0: at the first record).
APIRET ListWithThreadsBackAt(PVOID buffer, ULONG size, size_t back) {
  std::memset(buffer, 0, size);
  char* base = static_cast<char*>(buffer);
  QSPREC* first = reinterpret_cast<QSPREC*>(base + sizeof(QSPTRREC));
  // The first record has no threads, so its thread address may point directly behind it, where the
  // second record starts. That leaves the second one's thread address as the only thing wrong with
  // the list.
  QSPREC* second = first + 1;
  static_cast<QSPTRREC*>(buffer)->processes = first;
  *first = {1, 0, reinterpret_cast<QSTREC*>(second), 5, 1, 0, 0, 0, 0, 0, 0, nullptr};
  *second = {1, 0, reinterpret_cast<QSTREC*>(base + sizeof(QSPTRREC) + back), 6, 5, 0, 0, 0, 0,
             0, 0, nullptr};
  return NO_ERROR;
}

APIRET AnswerWithThreadsAtTheirOwnRecord(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  // sizeof(QSPREC) behind the first record is the start of the second, so its threads would lie on
  // the record itself.
  return ListWithThreadsBackAt(buffer, size, sizeof(QSPREC));
}

APIRET AnswerWithThreadsBeforeTheirRecord(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  return ListWithThreadsBackAt(buffer, size, 0);
}

APIRET AnswerWithThreadsInsideTheirRecord(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  // Eight bytes into the second record: behind its start, but not yet past its end.
  return ListWithThreadsBackAt(buffer, size, sizeof(QSPREC) + 8);
}

APIRET AnswerWithARecordOutside(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  std::memset(buffer, 0, size);
  // The record starts inside the buffer, but only its first half fits, so a check of the start
  // address alone would accept it.
  static_cast<QSPTRREC*>(buffer)->processes = reinterpret_cast<QSPREC*>(
      static_cast<char*>(buffer) + size - sizeof(QSPREC) / 2);
  return NO_ERROR;
}

TEST(Refresh, AServiceFailureOrAListPastTheBufferKeepsTheCopy) {
  Use({Proc(1, 0), Proc(5, 1)});
  WatchService();  // the entry located once: the answers are shaped behind it
  StatusSnapshot* s = Snapshot();
  const StatusSnapshot before = *s;
  // The first case is a service that fails, the other four are services that report success with a
  // list that must not be taken in. Both kinds must leave the old copy as it was.
  const struct {
    PFN_DOSQUERYSYSSTATE answer;
    uint32_t code;
  } cases[] = {{&Answer87, ERROR_INVALID_PARAMETER},
               {&AnswerWithARecordOutside, ERROR_INVALID_DATA},
               {&AnswerWithThreadsAtTheirOwnRecord, ERROR_INVALID_DATA},
               {&AnswerWithThreadsBeforeTheirRecord, ERROR_INVALID_DATA},
               {&AnswerWithThreadsInsideTheirRecord, ERROR_INVALID_DATA}};
  for (const auto& c : cases) {
    gRealSysState = c.answer;
    uint32_t refreshed = 7;
    EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), c.code);
    EXPECT_EQ(refreshed, 0u);
    ExpectSame(before, *s);
  }
  DestroyStatusSnapshot(s);
}

// A list of process records alone: two records of 3 and 1 threads, whose
// thread-record addresses end at the next record, the first one's `miss`
// bytes away from it (it begins before the buffer).
APIRET ListOfRecordsAlone(PVOID buffer, ULONG size, uintptr_t miss) {
  std::memset(buffer, 0, size);
  char* base = static_cast<char*>(buffer);
  QSPREC* records = reinterpret_cast<QSPREC*>(base + sizeof(QSPTRREC));
  static_cast<QSPTRREC*>(buffer)->processes = records;
  auto threadsEndingAt = [](const QSPREC* next, uintptr_t away, ULONG count) {
    // Computed on integers, because the result may lie outside the buffer, where pointer
    // arithmetic is undefined. A thread record takes 32 bytes, so the address for 3 threads lies
    // 96 bytes before the next record.
    return reinterpret_cast<QSTREC*>(reinterpret_cast<uintptr_t>(next) + away - 32 * count);
  };
  records[0] = {1, 0, threadsEndingAt(&records[1], miss, 3), 5, 1, 0, 0, 0, 5, 3, 0, nullptr};
  records[1] = {1, 0, threadsEndingAt(&records[2], 0, 1), 6, 5, 0, 0, 0, 6, 1, 0, nullptr};
  // The end mark stands where a third record would begin, and the second record's thread address
  // is measured from here.
  records[2].recType = QS_END;
  return NO_ERROR;
}

APIRET AnswerRecordsAlone(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  return ListOfRecordsAlone(buffer, size, 0);
}

APIRET AnswerRecordsAloneEndingAside(ULONG, ULONG, PID, TID, PVOID buffer, ULONG size) {
  // The first record's threads end 8 bytes past the start of the second record, so the address no
  // longer leads exactly to the next record.
  return ListOfRecordsAlone(buffer, size, 8);
}

// The program's snapshot asks for the process records alone and walks them
// by the addresses the layer gives; the toolkit's snapshots hold thread
// records and never take such a list.
TEST(ProcessRecordsSnapshot, AsksForTheRecordsAloneAndCountsTheThreadsItDoesNotList) {
  Os2TestProcess p = {40, 1, kProcessTypeWindowed, 0, 0, 40, kThreeThreads, 3, "/x"};
  Use({Proc(1, 0), p, Proc(42, 40)});
  WatchService();
  StatusSnapshot* s = nullptr;
  ASSERT_EQ(CreateProcessRecordsSnapshot(&s, 0), NO_ERROR);
  // The request for records alone is one more bit on top of the usual 0x17.
  EXPECT_EQ(gLastEntities, 0x17u | kQsProcessRecordsAlone);
  EXPECT_EQ(s->processCount, 3u);
  ProcessDetails d;
  ASSERT_EQ(QueryProcessDetails(s, 40, &d, nullptr), NO_ERROR);
  // The count comes from the process record itself, so it is known although no thread record was
  // delivered.
  EXPECT_EQ(d.threadCount, 3u);
  EXPECT_STREQ(d.fullName, "/x");
  uint32_t child = 0;
  uint32_t count = 1;
  EXPECT_EQ(EnumChildPids(s, 40, &child, &count), NO_ERROR);
  EXPECT_EQ(child, 42u);
  // Process 40 is in the copy, but its threads cannot be listed. That is answered as a wrong use
  // of this kind of snapshot, not as a count of 0 or as a missing process.
  EXPECT_EQ(QueryThreadList(s, 40, nullptr, &count), ERROR_INVALID_PARAMETER);
  uint32_t refreshed = 0;
  EXPECT_EQ(RefreshStatusSnapshot(s, 0, &refreshed), NO_ERROR);
  EXPECT_EQ(gLastEntities, 0x17u | kQsProcessRecordsAlone) << "its refreshes too";
  // The same answer is right for one kind of snapshot and invalid for the other: without thread
  // records it is taken in, and a snapshot that expects them refuses it with ERROR_INVALID_DATA.
  const struct {
    PFN_DOSQUERYSYSSTATE answer;
    bool threadRecords;
    uint32_t code;
  } cases[] = {{&AnswerRecordsAlone, false, NO_ERROR},
               {&AnswerRecordsAloneEndingAside, false, ERROR_INVALID_DATA},
               {&AnswerRecordsAlone, true, ERROR_INVALID_DATA}};
  // Created before the loop, while gRealSysState still leads to the test list. The cases replace
  // that pointer.
  StatusSnapshot* full = Snapshot();
  EXPECT_EQ(gLastEntities, 0x17u);
  for (const auto& c : cases) {
    gRealSysState = c.answer;
    StatusSnapshot* target = c.threadRecords ? full : s;
    EXPECT_EQ(RefreshStatusSnapshot(target, 0, &refreshed), c.code) << c.threadRecords;
    if (c.code == NO_ERROR) {
      EXPECT_EQ(target->processCount, 2u);
      ASSERT_EQ(QueryProcessDetails(target, 6, &d, nullptr), NO_ERROR);
      EXPECT_EQ(d.parentPid, 5u);
      EXPECT_EQ(d.threadCount, 1u);
    }
  }
  DestroyStatusSnapshot(s);
  DestroyStatusSnapshot(full);
}

TEST(Snapshot, MissingArgumentsAnswer87AndAllocateNothing) {
  unsigned long allocations = Os2TestAllocationCount();
  EXPECT_EQ(CreateStatusSnapshot(nullptr, 0), ERROR_INVALID_PARAMETER);
  // The missing argument is noticed before anything is allocated, so nothing could leak.
  EXPECT_EQ(Os2TestAllocationCount(), allocations);
  uint32_t depth = 0;
  uint32_t refreshed = 7;
  EXPECT_EQ(QueryMaxDepth(nullptr, &depth), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DestroyStatusSnapshot(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RefreshStatusSnapshot(nullptr, 0, &refreshed), ERROR_INVALID_PARAMETER);
  // The output is set to 0 even when the snapshot is missing.
  EXPECT_EQ(refreshed, 0u);
  Use({Proc(1, 0)});
  StatusSnapshot* s = Snapshot();
  EXPECT_EQ(QueryMaxDepth(s, nullptr), ERROR_INVALID_PARAMETER);
  Os2TestFailAllocation(1);
  StatusSnapshot* none = nullptr;
  EXPECT_EQ(CreateStatusSnapshot(&none, 0), ERROR_NOT_ENOUGH_MEMORY);
  // With no memory for the snapshot itself there is nothing to hand out. This differs from a
  // failing service, after which the caller does get a snapshot.
  EXPECT_EQ(none, nullptr);
  DestroyStatusSnapshot(s);
}

// ------------------------------------------------------------ links and depth
TEST(Annotations, LinkEachRecordToItsParentAndCountTheChain) {
  Use({Proc(1, 0), Proc(5, 1), Proc(9, 5), Proc(12, 44), Proc(2, 1)});
  StatusSnapshot* s = Snapshot();
  QSPREC* r1 = nullptr;
  QSPREC* r5 = nullptr;
  QSPREC* r9 = nullptr;
  QSPREC* r12 = nullptr;
  QSPREC* r2 = nullptr;
  ASSERT_EQ(FindProcessRecord(s, 1, &r1), NO_ERROR);
  ASSERT_EQ(FindProcessRecord(s, 5, &r5), NO_ERROR);
  ASSERT_EQ(FindProcessRecord(s, 9, &r9), NO_ERROR);
  ASSERT_EQ(FindProcessRecord(s, 12, &r12), NO_ERROR);
  ASSERT_EQ(FindProcessRecord(s, 2, &r2), NO_ERROR);
  EXPECT_EQ(r9->parent, r5);
  EXPECT_EQ(r5->parent, r1);
  EXPECT_EQ(r1->parent, nullptr);
  EXPECT_EQ(r12->parent, nullptr);  // parent 44 is not in the copy
  EXPECT_EQ(r2->parent, nullptr);   // ids below 3 are never linked
  // The index counts records from 0 in the list's order, so the third record has index 2.
  EXPECT_EQ(r9->index, 2u);
  uint32_t depth = 0;
  EXPECT_EQ(QueryMaxDepth(s, &depth), NO_ERROR);
  // The longest chain is 9, 5, 1, and the depth counts its two links, not its three processes.
  EXPECT_EQ(depth, 2u);
  // 1 + 5 + 9 + 12 + 2 = 29. Every record counts, including those without a link.
  EXPECT_EQ(s->pidSum, 29u);
  DestroyStatusSnapshot(s);
}

TEST(Annotations, LinksAndDepthsBeginAtId3) {
  const struct {
    std::vector<Os2TestProcess> processes;
    PID last;          // the last record's id; its parent is the one before it
    bool linked;
    uint32_t maxDepth;
  } cases[] = {
      {{Proc(0, 0), Proc(1, 0), Proc(2, 1)}, 2, false, 0},
      {{Proc(1, 0), Proc(3, 1)}, 3, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    Use(c.processes);
    StatusSnapshot* s = Snapshot();
    QSPREC* last = nullptr;
    QSPREC* parent = nullptr;
    ASSERT_EQ(FindProcessRecord(s, c.last, &last), NO_ERROR);
    // The parent's record exists in both cases. The missing link of process 2 therefore comes from
    // its low id and not from an absent parent.
    ASSERT_EQ(FindProcessRecord(s, last->parentPid, &parent), NO_ERROR);
    EXPECT_EQ(last->parent, c.linked ? parent : nullptr);
    uint32_t depth = 9;
    EXPECT_EQ(QueryMaxDepth(s, &depth), NO_ERROR);
    EXPECT_EQ(depth, c.maxDepth);
    DestroyStatusSnapshot(s);
  }
}

TEST(Annotations, ALoopOfParentsEndsTheDepthPass) {
  // 10 and 11 name each other; 12 hangs below the loop; 7 is its own parent.
  Use({Proc(10, 11), Proc(11, 10), Proc(12, 11), Proc(7, 7), Proc(20, 1), Proc(1, 0)});
  StatusSnapshot* s = Snapshot();
  QSPREC* r10 = nullptr;
  ASSERT_EQ(FindProcessRecord(s, 10, &r10), NO_ERROR);
  // The links themselves keep the loop, so code that follows parent pointers has to bring its own
  // limit.
  EXPECT_EQ(r10->parent->pid, 11u);
  EXPECT_EQ(r10->parent->parent, r10);
  // The copy has six records, and a walk from inside or below the loop runs until it has made six
  // steps.
  EXPECT_EQ(s->maxDepth, 6u);  // a chain is followed at most process-count steps
  DestroyStatusSnapshot(s);
}

// ------------------------------------------------------------ children
TEST(EnumChildPids, FillsInWalkOrderAndAnswers111OnlyForOneMoreThanFits) {
  // The children of 1 stand in the order 30, 20, 10, with others between them, so a result sorted
  // by id would differ from the walk order.
  Use({Proc(1, 0), Proc(30, 1), Proc(4, 9), Proc(20, 1), Proc(10, 1), Proc(9, 0)});
  StatusSnapshot* s = Snapshot();
  const struct {
    uint32_t capacity;
    uint32_t code;
    uint32_t count;
    std::vector<uint32_t> pids;
  } cases[] = {
      {4, NO_ERROR, 3, {30, 20, 10, 0}},
      {3, NO_ERROR, 3, {30, 20, 10}},
      {2, ERROR_BUFFER_OVERFLOW, 2, {30, 20}},
      {1, ERROR_BUFFER_OVERFLOW, 1, {30}},
  };
  for (const auto& c : cases) {
    // The fill value shows which entries were written. With room for 4 the unused last entry comes
    // back as 0, so the rest of the list is cleared.
    std::vector<uint32_t> pids(c.capacity, 0xEEEEEEEE);
    uint32_t count = c.capacity;
    EXPECT_EQ(EnumChildPids(s, 1, pids.data(), &count), c.code) << c.capacity;
    // When the list is too small, the count tells how many ids were stored, not how many there
    // are. The full number takes a call with a null list.
    EXPECT_EQ(count, c.count) << c.capacity;
    EXPECT_EQ(pids, c.pids) << c.capacity;
  }
  // The 99 is no capacity here: with a null list the count is output only.
  uint32_t count = 99;
  EXPECT_EQ(EnumChildPids(s, 1, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(EnumChildPids(s, kAnyParent, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 6u);
  std::vector<uint32_t> all(6);
  EXPECT_EQ(EnumChildPids(s, kAnyParent, all.data(), &count), NO_ERROR);
  EXPECT_EQ(all, (std::vector<uint32_t>{1, 30, 4, 20, 10, 9}));
  std::vector<uint32_t> top(2);
  count = 2;
  EXPECT_EQ(EnumChildPids(s, 0, top.data(), &count), NO_ERROR);
  EXPECT_EQ(top, (std::vector<uint32_t>{1, 9}));
  // A process without children gives ERROR_FILE_NOT_FOUND and a count of 0, both when counting and
  // when filling.
  for (uint32_t* list : {static_cast<uint32_t*>(nullptr), all.data()}) {
    count = 6;
    EXPECT_EQ(EnumChildPids(s, 30, list, &count), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 0u);
  }
  count = 0;
  // A list with room for 0 ids is a wrong argument, while a null list is the way to ask for the
  // count.
  EXPECT_EQ(EnumChildPids(s, 1, all.data(), &count), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnumChildPids(s, 1, all.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnumChildPids(nullptr, 1, nullptr, &count), ERROR_INVALID_PARAMETER);
  DestroyStatusSnapshot(s);
}

TEST(EnumChildPids, AnEmptyCopyCountsNothing) {
  Use({});
  // The creation succeeds with no process at all. It is the enumeration that reports that nothing
  // was found.
  StatusSnapshot* s = Snapshot();
  uint32_t count = 5;
  EXPECT_EQ(EnumChildPids(s, kAnyParent, nullptr, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  DestroyStatusSnapshot(s);
}

TEST(FindProcessRecord, ComparesAllThirtyTwoBitsOfTheId) {
  // 70000 and 4464 share their low 16 bits.
  Use({Proc(4464, 1), Proc(70000, 1), Proc(70001, 70000), Proc(5, 4464)});
  StatusSnapshot* s = Snapshot();
  QSPREC* record = nullptr;
  ASSERT_EQ(FindProcessRecord(s, 70000, &record), NO_ERROR);
  EXPECT_EQ(record->pid, 70000u);
  ASSERT_EQ(FindProcessRecord(s, 4464, &record), NO_ERROR);
  EXPECT_EQ(record->pid, 4464u);
  // 135536 has the same low 16 bits as the two ids in the copy, 4464, and still must not be found.
  EXPECT_EQ(FindProcessRecord(s, 70000 + 65536, &record), ERROR_FILE_NOT_FOUND);
  uint32_t pid = 0;
  uint32_t count = 1;
  // Process 5 belongs to 4464. If the parent ids were compared in 16 bits, it would be listed here
  // as well and overflow the one entry.
  EXPECT_EQ(EnumChildPids(s, 70000, &pid, &count), NO_ERROR);
  EXPECT_EQ(pid, 70001u);
  ProcessDetails d;
  ASSERT_EQ(QueryProcessDetails(s, 70001, &d, nullptr), NO_ERROR);
  EXPECT_EQ(d.parentPid, 70000u);
  DestroyStatusSnapshot(s);
}

// Sixteen ids and sixteen parent ids: an index that a copy fills whole would
// never find the end of a search for an id it does not hold.
TEST(FindProcessRecord, AnIdNotInAFullCopyIsNotFound) {
  Use(ManyProcesses(16));
  StatusSnapshot* s = Snapshot();
  QSPREC* record = nullptr;
  EXPECT_EQ(FindProcessRecord(s, 99, &record), ERROR_FILE_NOT_FOUND);
  uint32_t count = 0;
  EXPECT_EQ(EnumChildPids(s, 99, nullptr, &count), ERROR_FILE_NOT_FOUND);
  DestroyStatusSnapshot(s);
}

TEST(FindProcessRecord, TheFirstRecordOfARepeatedIdWins) {
  Use({Proc(3, 1), Proc(8, 1), Proc(8, 3), Proc(9, 8)});
  StatusSnapshot* s = Snapshot();
  QSPREC* record = nullptr;
  ASSERT_EQ(FindProcessRecord(s, 8, &record), NO_ERROR);
  // Process 8 stands at index 1 and again at index 2.
  EXPECT_EQ(record->index, 1u);
  ASSERT_EQ(FindProcessRecord(s, 9, &record), NO_ERROR);
  // The link of a child follows the same rule as the search, so both lead to the same record.
  EXPECT_EQ(record->parent->index, 1u);
  DestroyStatusSnapshot(s);
}

// ------------------------------------------------------------ details
TEST(QueryProcessDetails, FillsEveryFieldAndDerivesTheNames) {
  const std::string longest = "/opt/" + std::string(254, 'n');  // 259 bytes: fits exactly
  // The short name starts after the last slash or backslash, whichever comes later, and ends
  // before the last dot. Only ASCII letters become lower case, so the byte 0xC4 stays as it is. In
  // .hidden the last dot is the first character, which leaves an empty short name.
  const struct {
    const char* module;
    const char* processName;
    const char* exeName;
  } cases[] = {
      {"C:\\OS2\\PMSHELL.EXE", "pmshell", "PMSHELL.EXE"},
      {"C:\\APPS\\MY.TOOL.EXE", "my.tool", "MY.TOOL.EXE"},
      {"/usr/lib/x/Prog-\xC4X", "prog-\xC4x", "Prog-\xC4X"},
      {"/opt/a\\b/C.D\\e", "e", "e"},
      {"C:\\x\\y/Z.Q", "z", "Z.Q"},
      {"noslash", "noslash", "noslash"},
      {"/usr/.hidden", "", ".hidden"},
      {"C:\\OS2\\AZ.EXE", "az", "AZ.EXE"},  // both ends of the alphabet
      {longest.c_str(), longest.c_str() + 5, longest.c_str() + 5},
  };
  for (const auto& c : cases) {
    // Every number differs from the others apart from the parent id and the thread count, so a
    // field filled from the wrong source shows.
    Os2TestProcess p = {77, 3, kProcessTypePm, 0x12, 6, 770, kThreeThreads, 3, c.module};
    Os2TestSetProcesses(&p, 1);
    StatusSnapshot* s = Snapshot();
    ProcessDetails d;
    // Filled with 0xCC, so a field that the call does not set cannot pass by being zero already.
    std::memset(&d, 0xCC, sizeof d);
    ASSERT_EQ(QueryProcessDetails(s, 77, &d, nullptr), NO_ERROR) << c.module;
    EXPECT_EQ(d.pid, 77u);
    EXPECT_EQ(d.parentPid, 3u);
    EXPECT_EQ(d.moduleHandle, 770u);
    EXPECT_EQ(d.sessionId, 6u);
    EXPECT_EQ(d.sessionType, kProcessTypePm);
    EXPECT_EQ(d.status, 0x12u);
    EXPECT_EQ(d.threadCount, 3u);
    EXPECT_STREQ(d.fullName, c.module);
    EXPECT_STREQ(d.processName, c.processName) << c.module;
    EXPECT_STREQ(ExeNameOf(&d), c.exeName) << c.module;
    size_t end = std::strlen(d.fullName);
    // Everything behind the text up to the end of the array must be zero, so no bytes of the
    // caller's old memory stay in the structure.
    EXPECT_EQ(std::string(d.fullName + end, kProcessNameSize - end),
              std::string(kProcessNameSize - end, '\0'));
    end = std::strlen(d.processName);
    EXPECT_EQ(std::string(d.processName + end, kProcessNameSize - end),
              std::string(kProcessNameSize - end, '\0'));
    DestroyStatusSnapshot(s);
  }
}

TEST(QueryProcessDetails, PlaceholdersByParentAndType) {
  // Without a module handle, a parent id below 3 gives the kernel's name whatever the type. From 3
  // on the type decides between a VDM and an unknown process. A handle whose name cannot be had
  // comes before both, as the last row shows with parent 1.
  const struct {
    PID parent;
    ULONG type;
    ULONG module;
    const char* name;
  } cases[] = {
      {0, kProcessTypeVdm, 0, "(kernel)"},   {1, kProcessTypeDetached, 0, "(kernel)"},
      {2, kProcessTypeVdm, 0, "(kernel)"},   {3, kProcessTypeVdm, 0, "DOS VDM"},
      {3, kProcessTypeWindowed, 0, "-unknown-"}, {70000, kProcessTypeFullScreen, 0, "-unknown-"},
      {1, kProcessTypeWindowed, 500, "-zombie-"},  // a handle without a module name
  };
  for (const auto& c : cases) {
    Os2TestProcess p = {500, c.parent, c.type, 0, 0, c.module, kOneThread, 1, nullptr};
    Os2TestSetProcesses(&p, 1);
    StatusSnapshot* s = Snapshot();
    ProcessDetails d;
    ASSERT_EQ(QueryProcessDetails(s, 500, &d, nullptr), NO_ERROR);
    EXPECT_STREQ(d.processName, c.name) << c.parent << " " << c.type;
    EXPECT_STREQ(d.fullName, "");
    // Compares addresses: with an empty path the answer points at the path itself and is not null.
    EXPECT_EQ(ExeNameOf(&d), d.fullName);
    DestroyStatusSnapshot(s);
  }
}

TEST(QueryProcessDetails, ArgumentsAndTheUserArea) {
  Use({Proc(0, 0), Proc(1, 0), Proc(5, 1, "/bin/x")});
  StatusSnapshot* s = Snapshot(568);
  ProcessDetails d;
  std::memset(&d, 0xCC, sizeof d);
  // Preset to an address that is not in the user area, so the checks below can tell an untouched
  // pointer from one that was set.
  void* area = &d;
  // Id 0 is refused as an argument even though the copy holds a record with that id.
  EXPECT_EQ(QueryProcessDetails(s, 0, &d, &area), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessDetails(nullptr, 5, &d, &area), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessDetails(s, 6, &d, &area), ERROR_FILE_NOT_FOUND);
  // A process that is not found leaves both outputs alone, so the caller must look at the code
  // before using them.
  EXPECT_EQ(area, &d);
  EXPECT_EQ(d.pid, 0xCCCCCCCCu);
  EXPECT_EQ(QueryProcessDetails(s, 5, nullptr, &area), NO_ERROR);
  // Each record has its own piece of the area, placed by its index. Process 5 has index 2, so its
  // piece begins 1136 bytes in.
  EXPECT_EQ(area, static_cast<char*>(s->userArea) + 2 * 568);
  EXPECT_EQ(d.pid, 0xCCCCCCCCu);
  DestroyStatusSnapshot(s);
  s = Snapshot(0);
  EXPECT_EQ(QueryProcessDetails(s, 5, &d, &area), NO_ERROR);
  // A snapshot without a user area answers null and still succeeds. The old pointer does not stay
  // behind.
  EXPECT_EQ(area, nullptr);
  EXPECT_STREQ(d.fullName, "/bin/x");
  DestroyStatusSnapshot(s);
}

TEST(MakeProcessNames, ANameThatDoesNotFitLeavesItsBufferEmpty) {
  Use({Proc(5, 1, "C:\\OS2\\PMSHELL.EXE")});
  char shortName[260];
  char path[260];
  // The short name pmshell needs 8 bytes with its terminator. With 4 it is left empty and not cut
  // off, while the path, which fits, is still filled.
  MakeProcessNames(5, shortName, 4, path, sizeof path, 1, kProcessTypePm);
  EXPECT_STREQ(path, "C:\\OS2\\PMSHELL.EXE");
  EXPECT_STREQ(shortName, "");
  MakeProcessNames(5, shortName, 8, path, sizeof path, 1, kProcessTypePm);
  EXPECT_STREQ(shortName, "pmshell");
  MakeProcessNames(5, shortName, sizeof shortName, path, 18, 1, kProcessTypePm);
  EXPECT_STREQ(path, "");
  // The short name had room enough, but it is made from the path and stays empty when the path
  // does not fit.
  EXPECT_STREQ(shortName, "");
  MakeProcessNames(5, shortName, sizeof shortName, path, 19, 1, kProcessTypePm);
  EXPECT_STREQ(path, "C:\\OS2\\PMSHELL.EXE") << "18 characters and the terminator fit 19";
  MakeProcessNames(0, shortName, 8, path, sizeof path, 1, 0);
  EXPECT_STREQ(shortName, "");  // "(kernel)" needs 9 bytes
  // A size of 0 or a missing path ends the call before it writes anything, so the text from before
  // survives both calls.
  std::strcpy(shortName, "keep");
  MakeProcessNames(5, shortName, 0, path, sizeof path, 1, kProcessTypePm);
  MakeProcessNames(5, shortName, sizeof shortName, nullptr, sizeof path, 1, kProcessTypePm);
  EXPECT_STREQ(shortName, "keep");
}

// ------------------------------------------------------------ threads
TEST(QueryThreadList, CountsFillsOrAnswers111) {
  Os2TestProcess p = {40, 1, kProcessTypeWindowed, 0, 0, 40, kThreeThreads, 3, "/x"};
  Os2TestSetProcesses(&p, 1);
  StatusSnapshot* s = Snapshot();
  uint32_t count = 0;
  EXPECT_EQ(QueryThreadList(s, 40, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  ThreadEntry threads[4];
  count = 3;
  EXPECT_EQ(QueryThreadList(s, 40, threads, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(threads[i].tid, kThreeThreads[i].tid);
    EXPECT_EQ(threads[i].priority, kThreeThreads[i].priority);
    EXPECT_EQ(threads[i].state, uint32_t(kThreeThreads[i].state));
  }
  // Refilled so that the entries of the successful call cannot be mistaken for a result of the
  // next one.
  std::memset(threads, 0xCC, sizeof threads);
  count = 2;
  EXPECT_EQ(QueryThreadList(s, 40, threads, &count), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(count, 2u);
  // Reads 0 and not the second thread's id 42: a list that is too small is not filled with the
  // first threads, as EnumChildPids does with ids.
  EXPECT_EQ(threads[1].tid, 0u);
  EXPECT_EQ(threads[2].tid, 0xCCCCCCCCu);  // nothing past the capacity
  std::memset(threads, 0xCC, sizeof threads);
  count = 4;
  // 41 is the id of a thread of process 40, but no process has it.
  EXPECT_EQ(QueryThreadList(s, 41, threads, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(threads[3].tid, 0u);
  EXPECT_EQ(QueryThreadList(nullptr, 40, nullptr, &count), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryThreadList(s, 40, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  DestroyStatusSnapshot(s);
}

// ------------------------------------------------------------ ending
struct KillLog {
  PID pids[16];
  ULONG count = 0;
  // The recording lasts as long as this object. The destructor has to end it, since the list and
  // the counter it writes to are members and vanish with the object. A new log in each block
  // starts again at 0.
  KillLog() { Os2TestRecordKills(pids, 16, &count); }
  ~KillLog() { Os2TestRecordKills(nullptr, 0, nullptr); }
  std::vector<PID> Ended() const { return std::vector<PID>(pids, pids + count); }
};

TEST(KillProcessTree, EndsEachSubtreeBeforeItsTopAndTheProcessLast) {
  const PID a = 10, b = 11, c = 12, d = 13;
  Use({Proc(1, 0), Proc(a, 1), Proc(b, a), Proc(c, a), Proc(d, b), Proc(99, 1)});
  StatusSnapshot* s = Snapshot();
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, a, 1), NO_ERROR);
    // 13 is the child of 11 and goes before it, then comes 12, and the top 10 is last. Process 99
    // has the same parent as the top and is not touched.
    EXPECT_EQ(log.Ended(), (std::vector<PID>{d, b, c, a}));
  }
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, a, 0), NO_ERROR);
    // With flag 0 the children live on, although the copy knows them.
    EXPECT_EQ(log.Ended(), (std::vector<PID>{a}));
  }
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, 555, 1), NO_ERROR);  // not in the copy: still asked
    EXPECT_EQ(log.Ended(), (std::vector<PID>{555}));
  }
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, 0, 1), ERROR_INVALID_PROCID);
    EXPECT_EQ(KillProcessTree(nullptr, a, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.count, 0u);
  }
  DestroyStatusSnapshot(s);
}

TEST(KillProcessTree, ALoopOfParentsEndsEachProcessOnce) {
  Use({Proc(10, 11), Proc(11, 10), Proc(12, 11), Proc(7, 7), Proc(8, 7)});
  StatusSnapshot* s = Snapshot();
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, 10, 1), NO_ERROR);
    // 11 has 10 and 12 as children. 10 is already on the way from the top, so it is not entered
    // again and ends once, at its place as the last.
    EXPECT_EQ(log.Ended(), (std::vector<PID>{12, 11, 10}));
  }
  {
    KillLog log;
    EXPECT_EQ(KillProcessTree(s, 7, 1), NO_ERROR);
    // 7 is listed as its own child as well, and must neither be ended twice nor be followed
    // without end.
    EXPECT_EQ(log.Ended(), (std::vector<PID>{8, 7}));
  }
  DestroyStatusSnapshot(s);
}

// Ids come back: a process of the copy is signalled only while it still is
// that process. One whose parent changed, or that is gone, is left alone
// and counts as ended; its children are still reached through the copy.
TEST(KillProcessTree, SignalsOnlyWhatIsStillTheProcessOfTheCopy) {
  Use({Proc(1, 0), Proc(10, 1), Proc(11, 10), Proc(12, 10), Proc(13, 11), Proc(14, 0)});
  StatusSnapshot* s = Snapshot();
  // Since the copy: 11 has another parent, 12 is gone and 10 is another's
  // child; 13 and 14 are as they were.
  Use({Proc(1, 0), Proc(10, 99), Proc(11, 1), Proc(13, 11), Proc(14, 0)});
  {
    KillLog log;
    // The code speaks for the top: 10 now has parent 99, not 1, and was left alone. Process 13 was
    // ended all the same, reached through 11, which is no longer signalled itself.
    EXPECT_EQ(KillProcessTree(s, 10, 1), ERROR_INVALID_PROCID);
    EXPECT_EQ(log.Ended(), (std::vector<PID>{13}));
  }
  {
    KillLog log;  // a top of the copy may have any parent now: 0 was none seen
    Use({Proc(14, 7)});
    EXPECT_EQ(KillProcessTree(s, 14, 0), NO_ERROR);
    EXPECT_EQ(log.Ended(), (std::vector<PID>{14}));
  }
  DestroyStatusSnapshot(s);
}

TEST(KillProcessTree, WithoutMemoryForTheChildListEndsNothing) {
  Use({Proc(10, 1), Proc(11, 10)});
  StatusSnapshot* s = Snapshot();
  KillLog log;
  Os2TestFailAllocation(1);
  // The memory for the walk is had before the first process is signalled, so a shortage cannot
  // leave a tree half ended.
  EXPECT_EQ(KillProcessTree(s, 10, 1), ERROR_NOT_ENOUGH_MEMORY);
  Os2TestFailAllocation(0);
  EXPECT_EQ(log.count, 0u);
  DestroyStatusSnapshot(s);
}

// ------------------------------------------------------------ by module
TEST(FindProcessByModule, CountsMatchesInWalkOrderAndSkipsUnnamedRecords) {
  // 4 has no module, 5 an empty name, 9 a module whose name cannot be queried.
  Os2TestProcess unnamed = Proc(9, 1, "x");
  // The module handle 9 stays and only the name is taken away. That differs from process 4, which
  // has no handle.
  unnamed.moduleName = nullptr;
  Use({Proc(1, 0), Proc(3, 1, "C:\\OS2\\CMD.EXE"), Proc(4, 1), Proc(5, 1, ""), unnamed,
       Proc(6, 1, "C:\\X\\XCMD.EXE"), Proc(7, 1, "C:\\OS2\\cmd.exe"), Proc(8, 1, "C:\\Y\\CMD.EXE")});
  StatusSnapshot* s = Snapshot();
  QSPREC* record = nullptr;
  // The tail D.EXE fits the paths of 3, 6 and 8. Process 7 ends in small letters and is passed
  // over, so case counts. The number n picks among the matches, from 0.
  const PID expected[] = {3, 6, 8};
  for (uint32_t n = 0; n < 3; ++n) {
    ASSERT_EQ(FindProcessByModule(s, "D.EXE", n, &record), NO_ERROR) << n;
    EXPECT_EQ(record->pid, expected[n]);
  }
  EXPECT_EQ(FindProcessByModule(s, "D.EXE", 3, &record), ERROR_FILE_NOT_FOUND);
  // An empty tail matches nothing, not even process 5 with its empty name.
  // QueryProcessDetailsByModule below refuses the same tail as a wrong argument instead.
  EXPECT_EQ(FindProcessByModule(s, "", 0, &record), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindProcessByModule(s, nullptr, 0, &record), ERROR_FILE_NOT_FOUND);
  ProcessDetails d;
  ASSERT_EQ(QueryProcessDetailsByModule(s, "CMD.EXE", 1, &d), NO_ERROR);
  // CMD.EXE is a tail of XCMD.EXE too, so match 1 is process 6 and not the other CMD.EXE. A caller
  // who wants a whole file name puts the separator in front.
  EXPECT_EQ(d.pid, 6u);
  EXPECT_STREQ(d.processName, "xcmd");
  EXPECT_STREQ(ExeNameOf(&d), "XCMD.EXE");
  EXPECT_EQ(QueryProcessDetailsByModule(s, "CMD.EXE", 3, &d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryProcessDetailsByModule(s, "", 0, &d), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessDetailsByModule(s, "x", 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessDetailsByModule(nullptr, "x", 0, &d), ERROR_INVALID_PARAMETER);
  DestroyStatusSnapshot(s);
}

// The version the packages carry, as the build read it from proc.h.
TEST(QueryToolkitVersion, AnswersThePackagesVersionWhereItFitsWithItsTerminator) {
  const std::string version = DENLO_TOOLKIT_VERSION_TEXT;
  // Two bytes longer than the version: one for the terminator and one that has to stay untouched
  // behind it.
  const std::string untouched(version.size() + 2, 'x');
  std::string buffer = untouched;
  EXPECT_EQ(QueryToolkitVersion(&buffer[0], ULONG(version.size())), ERROR_BUFFER_OVERFLOW);
  // One byte too few leaves the buffer as it was, without a shortened version in it.
  EXPECT_EQ(buffer, untouched);
  EXPECT_EQ(QueryToolkitVersion(&buffer[0], ULONG(version.size() + 1)), NO_ERROR);
  EXPECT_EQ(buffer, version + '\0' + 'x');
  EXPECT_EQ(QueryToolkitVersion(nullptr, 100), ERROR_INVALID_PARAMETER);
}

// Linux has no switch list: the null handle, and the code of switching to it.
TEST(SwitchToProcess, HandsOnTheAbsentSwitchList) {
  EXPECT_EQ(WinQuerySwitchHandle(0, 5), 0u);
  EXPECT_EQ(SwitchToProcess(nullptr, 5), PMERR_INVALID_HSWITCH);
}

}  // namespace
