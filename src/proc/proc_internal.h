// SPDX-License-Identifier: MIT
// Shared among the toolkit's own files and its tests; not installed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "os2.h"
#include "pid_index.h"
#include "denlo/proc.h"

namespace denlo {

namespace detail {

using os2::APIRET;

constexpr uint32_t kStatusBufferStep = 16384;  // first size and growth on 111
constexpr uint32_t kModuleNameSize = 260;      // work buffer of a module query

// proc.h spells the toolkit's codes std::uint32_t, so that a program using it
// needs no name of the layer. Inside the toolkit they are the layer's APIRET,
// which must be the same type.
static_assert(std::is_same_v<APIRET, std::uint32_t>, "one type of return code");
// The public constants of proc.h and process_details.h must keep the
// layer's values, since they are handed through unchanged.
static_assert(kNoError == os2::NO_ERROR && kErrorNotFound == os2::ERROR_FILE_NOT_FOUND &&
                  kErrorTooManyOpenFiles == os2::ERROR_TOO_MANY_OPEN_FILES &&
                  kErrorAccessDenied == os2::ERROR_ACCESS_DENIED &&
                  kErrorNotEnoughMemory == os2::ERROR_NOT_ENOUGH_MEMORY &&
                  kErrorInvalidData == os2::ERROR_INVALID_DATA &&
                  kErrorGeneralFailure == os2::ERROR_GEN_FAILURE &&
                  kErrorInvalidParameter == os2::ERROR_INVALID_PARAMETER &&
                  kErrorBufferOverflow == os2::ERROR_BUFFER_OVERFLOW &&
                  kErrorNoStatusEntry == os2::ERROR_INVALID_NAME &&
                  kErrorInvalidProcessId == os2::ERROR_INVALID_PROCID &&
                  kErrorNoSwitchList == os2::PMERR_INVALID_HSWITCH,
              "codes");
static_assert(kSessionFullScreen == os2::kProcessTypeFullScreen &&
                  kSessionDos == os2::kProcessTypeVdm &&
                  kSessionWindowed == os2::kProcessTypeWindowed &&
                  kSessionPm == os2::kProcessTypePm &&
                  kSessionDetached == os2::kProcessTypeDetached &&
                  kStatusDying == os2::kProcessStatusDying,
              "session types and status");

}  // namespace detail

struct StatusSnapshot {
  void* statusBuffer;     // the current copy; nullptr until a refresh takes one in
  uint32_t bufferSize;    // bytes for the next status call; only grows
  uint32_t pidSum;        // sum of the process ids of the copy
  uint32_t processCount;  // process records of the copy
  uint32_t maxDepth;      // longest ancestor chain of the copy
  uint32_t userSize;      // user-area bytes per process; 0: no user area
  void* userArea;         // processCount * userSize bytes; nullptr while userSize is 0
  // The moment the copy was read by (Os2QueryStatusClock): no process of it
  // started later. 0 when the clock could not be read, so that only a
  // process that started with the system (ids 1 and 2) passes for one of
  // the copy when the tree is ended.
  uint64_t listedBy;
  // Private, built whenever a new copy is taken in and released with it:
  // the copy's records in walk order, and the index of their ids.
  os2::QSPREC** records;  // the record at each index
  pidindex::PidIndex pids;
  // Private: true when thread records are read, as for every snapshot of
  // proc.h; false for process records alone, which carry the kernel's
  // thread counts (proc_records.h).
  bool threadRecords;
};

namespace detail {

// The only caller of the process status service: locates its entry on the
// first successful call and keeps it for the life of the program. Without
// `threadRecords`, it asks for the process records alone.
[[nodiscard]] APIRET QuerySystemStatus(void* buffer, uint32_t size, bool threadRecords);
// Forgets the located entry, so that the next call locates it again, as
// the first call of a new process does. For the tests, which change the
// layer's entries between cases in one process: only the testing build has
// it (DENLO_TEST_SEAMS).
#ifdef DENLO_TEST_SEAMS
void ForgetServiceEntries();
#endif

// CreateStatusSnapshot, with or without thread records.
[[nodiscard]] APIRET CreateSnapshot(StatusSnapshot** snapshot, uint32_t userSize,
                                    bool threadRecords);

// The first record in walk order whose id equals `pid` (all 32 bits).
[[nodiscard]] APIRET FindProcessRecord(StatusSnapshot* snapshot, uint32_t pid,
                                       os2::QSPREC** record);

void MakeProcessNames(uint32_t moduleHandle, char* shortName, uint32_t shortSize, char* fullPath,
                      uint32_t pathSize, uint32_t parentPid, uint32_t processType);

// Zeroes `details` and fills it from `record`, names included.
void FillProcessDetails(const os2::QSPREC* record, ProcessDetails* details);

// The n-th (from 0) record in walk order whose module name ends with `name`.
[[nodiscard]] APIRET FindProcessByModule(StatusSnapshot* snapshot, const char* name, uint32_t n,
                                         os2::QSPREC** record);

}  // namespace detail
}  // namespace denlo
