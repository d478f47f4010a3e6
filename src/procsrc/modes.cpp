// SPDX-License-Identifier: MIT
// Obtaining the process status: a live snapshot, or one of the diagnostic
// modes around the dump file that VELTRAKS_PSTAT selects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "ufil4.h"

namespace denlo::procsrc {
using namespace ufil4;

namespace {

enum class Mode { kNormal, kDump, kRead, kList };

struct ModeName {
  const char* name;
  Mode mode;
};
constexpr ModeName kModeNames[] = {
    {"DUMP", Mode::kDump},
    {"READ", Mode::kRead},
    {"LIST", Mode::kList},
};
constexpr char kModeVariable[] = "VELTRAKS_PSTAT";

constexpr int kExitAfterDump = 0;
constexpr int kExitAfterList = 1;

// The snapshot this module took, released with the dump data at the end.
StatusSnapshot* gLiveSnapshot = nullptr;

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool SameTextIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && FoldAscii(*a) == FoldAscii(*b); ++a, ++b) {
  }
  return *a == '\0' && *b == '\0';
}

Mode QueryMode() {
  PCSZ value = nullptr;
  if (DosScanEnv(kModeVariable, &value) != NO_ERROR || value == nullptr) return Mode::kNormal;
  for (const ModeName& entry : kModeNames) {
    if (SameTextIgnoringCase(value, entry.name)) return entry.mode;
  }
  return Mode::kNormal;
}

APIRET LoadDumpFile(void** status) {
  std::printf("\n");
  const ULONG size = QueryFileSize(kDumpFileName);
  if (size == 0) {
    std::printf("error: dump file %s not found or empty.\n", kDumpFileName);
    return ERROR_FILE_NOT_FOUND;
  }
  const ULONG count = size / kDumpRecordSize;
  if (count * kDumpRecordSize != size) {
    std::printf("error: invalid filesize of dump file %s, should be %u, is %u\n", kDumpFileName,
                unsigned(count * kDumpRecordSize), unsigned(size));
    return ERROR_INVALID_DATA;
  }
  char* block = nullptr;
  ULONG length = 0;
  APIRET rc = ReadFileData(kDumpFileName, &block, &length);
  if (rc == NO_ERROR && length != size) {
    MemFree(block);  // the file changed between the two looks
    rc = ERROR_INVALID_DATA;
  }
  if (rc != NO_ERROR) {
    std::printf("error: cannot read dump file %s, rc=%u\n", kDumpFileName, unsigned(rc));
    return rc;
  }
  rc = AdoptDumpRecords(block, count);
  if (rc != NO_ERROR) return rc;
  std::printf("- Read dumped data of %u processes\n", unsigned(count));
  *status = reinterpret_cast<void*>(kDumpHandle);
  return NO_ERROR;
}

[[noreturn]] void ListDumpRecords() {
  PrintDumpRecords();
  ReleaseDumpRecords();
  std::exit(kExitAfterList);
}

// Appends one record per listed process; a process that cannot be queried or
// written is reported and left out.
ULONG DumpProcesses(void* status, const ULONG* pids, ULONG count) {
  ULONG written = 0;
  for (ULONG i = 0; i < count; ++i) {
    ProcessDetails record;
    if (GetProcessDetails(status, pids[i], &record, nullptr) != NO_ERROR) {
      std::printf("Error quering process details for pid %u\n", unsigned(pids[i]));
      continue;
    }
    record.exeName = 0;  // without meaning in the file
    const APIRET rc = WriteFileData(kDumpFileName, &record, kDumpRecordSize, 1);
    if (rc != NO_ERROR) {
      char name[kProcessNameSize];
      PrintableName(record.fullName, name, sizeof(name));
      std::printf("%u: data of 0x%04x - %s\n", unsigned(rc), unsigned(record.pid), name);
      continue;
    }
    ++written;
  }
  return written;
}

// Ends the process with 0 once the file is written; returns only a failure.
APIRET WriteDumpFile(void* status) {
  std::printf("\n");
  ULONG count = 0;
  APIRET rc = EnumChildProcesses(status, kAllProcesses, nullptr, &count);
  if (rc != NO_ERROR) return rc;
  ULONG* pids = static_cast<ULONG*>(MemAlloc((size_t(count) + 1) * sizeof(ULONG)));
  if (pids == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  rc = EnumChildProcesses(status, kAllProcesses, pids, &count);
  if (rc != NO_ERROR) {
    MemFree(pids);
    return rc;
  }
  DeleteFileForced(kDumpFileName);
  const ULONG written = DumpProcesses(status, pids, count);
  std::printf("- Dumped data of %u processes\n", unsigned(written));
  MemFree(pids);
  FreeProcessStatus(status);
  std::exit(kExitAfterDump);
}

APIRET TakeSnapshot(void** status, ULONG userSize) {
  StatusSnapshot* snapshot = static_cast<StatusSnapshot*>(*status);
  const APIRET rc = CreateStatusSnapshot(&snapshot, userSize);
  *status = snapshot;
  // A snapshot whose first refresh failed is still handed out, and released.
  if (snapshot != nullptr) gLiveSnapshot = snapshot;
  return rc;
}

}  // namespace

void PrintDumpRecords() {
  ULONG count = 0;
  const ProcessDetails* records = DumpRecords(&count);
  char exeName[kProcessNameSize];
  char fullName[kProcessNameSize];
  char processName[kProcessNameSize];
  for (ULONG i = 0; i < count; ++i) {
    const ProcessDetails* r = &records[i];
    PrintableName(ExeNameOf(r), exeName, sizeof(exeName));
    PrintableName(r->fullName, fullName, sizeof(fullName));
    PrintableName(r->processName, processName, sizeof(processName));
    std::printf(
        "\n           pid: 0x%04x\n    parent pid: 0x%04x\n module handle: 0x%08x\n"
        "    session id: 0x%04x\n  session type: %s\nsession status: %u\n"
        "  thread count: %u\n      exe name: %s\n     full name: %s\n  process name: %s\n",
        unsigned(r->pid), unsigned(r->parentPid), unsigned(r->moduleHandle),
        unsigned(r->sessionId), SessionTypeName(r->sessionType), unsigned(r->status),
        unsigned(r->threadCount), exeName, fullName, processName);
  }
}

APIRET QueryProcessStatus(void** status, ULONG userSize) {
  if (status == nullptr) return ERROR_INVALID_PARAMETER;
  const Mode mode = QueryMode();
  APIRET rc = (mode == Mode::kRead || mode == Mode::kList) ? LoadDumpFile(status)
                                                            : TakeSnapshot(status, userSize);
  if (rc == NO_ERROR && mode == Mode::kDump) rc = WriteDumpFile(*status);
  if (rc == NO_ERROR && mode == Mode::kList) ListDumpRecords();
  std::fflush(stdout);
  return rc;
}

APIRET FreeProcessStatus(void* status) {
  ReleaseDumpRecords();
  // The live snapshot goes too, so that nothing is left allocated at the end.
  if (status != nullptr && status == gLiveSnapshot) {
    DestroyStatusSnapshot(gLiveSnapshot);
    gLiveSnapshot = nullptr;
  }
  return NO_ERROR;
}

}  // namespace denlo::procsrc
