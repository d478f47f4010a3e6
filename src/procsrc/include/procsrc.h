// SPDX-License-Identifier: MIT
// The process source, which answers from loaded dump data or hands the call
// to the live toolkit, and the dump file modes.
#pragma once

#include "os2.h"
#include "denlo/process_details.h"

namespace denlo::procsrc {
using os2::APIRET;
using os2::ULONG;

constexpr ULONG kAllProcesses = 0xFFFFFFFF;  // parent id meaning every process
constexpr uintptr_t kDumpHandle = ~uintptr_t(0);  // status handle of dump data
constexpr char kDumpFileName[] = "veltraks.dmp";

void LinkProcessName(ProcessDetails* details);
// A constant text of at most kSessionTypeWidth characters.
const char* SessionTypeName(ULONG sessionType);
constexpr ULONG kSessionTypeWidth = 3;

// In the READ mode of VELTRAKS_PSTAT, a dump file that shrank beneath the
// records these hand out ends the process with 13, after the line that
// says it cannot be read.
[[nodiscard]] APIRET GetProcessDetails(void* status, ULONG pid, ProcessDetails* details,
                                       void** userArea);
[[nodiscard]] APIRET EnumChildProcesses(void* status, ULONG parentPid, ULONG* pids, ULONG* count);

// Obtains the process status into *status. In the DUMP and LIST modes of
// VELTRAKS_PSTAT it ends the process instead, once the writing has begun
// or the dump is loaded: DUMP with 0 or the code of the failed write, LIST
// with 1, or 13 when the dump shrank beneath the listing.
[[nodiscard]] APIRET QueryProcessStatus(void** status, ULONG userSize);
// Answers 0.
APIRET FreeProcessStatus(void* status);
// Releases whatever status the source still holds, dump data or a live
// snapshot, as at the start of a process. For the tests, which run many
// cases in one process: only the testing build has it (DENLO_TEST_SEAMS).
#ifdef DENLO_TEST_SEAMS
void ResetProcessSource();
#endif

}  // namespace denlo::procsrc
