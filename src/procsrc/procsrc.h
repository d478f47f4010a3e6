// SPDX-License-Identifier: MIT
// The process source: answers from loaded dump data or hands the call to the
// live toolkit; the dump file modes.
#pragma once

#include "os2.h"
#include "process_details.h"

namespace denlo::procsrc {
using namespace os2;

constexpr ULONG kAllProcesses = 0xFFFFFFFF;  // parent id meaning every process
constexpr uintptr_t kDumpHandle = ~uintptr_t(0);  // status handle of dump data
constexpr char kDumpFileName[] = "veltraks.dmp";

void LinkProcessName(ProcessDetails* details);
// A constant text of at most kSessionTypeWidth characters.
const char* SessionTypeName(ULONG sessionType);
constexpr ULONG kSessionTypeWidth = 3;

APIRET GetProcessDetails(void* status, ULONG pid, ProcessDetails* details, void** userArea);
APIRET EnumChildProcesses(void* status, ULONG parentPid, ULONG* pids, ULONG* count);

// Obtains the process status into *status; the DUMP and LIST modes of
// VELTRAKS_PSTAT end the process (exit codes 0 and 1).
APIRET QueryProcessStatus(void** status, ULONG userSize);
APIRET FreeProcessStatus(void* status);

// `text` as it may reach a terminal: every byte that is not part of a
// well-formed UTF-8 sequence, and every control (U+0001-U+001F, DEL,
// U+0080-U+009F) and invisible format character (U+061C, U+200B-U+200F,
// U+2028-U+202E, U+2060-U+2069, U+FEFF) becomes one '?'; everything else
// stays. The result is never longer than `text`. `out` has room for `size`
// bytes; the result is cut before the first character that does not fit and
// always terminated. Returns the result's length.
size_t PrintableName(const char* text, char* out, size_t size);

}  // namespace denlo::procsrc
