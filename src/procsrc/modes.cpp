// SPDX-License-Identifier: MIT
// Obtaining the process status: a live snapshot, or one of the diagnostic
// modes around the dump file that VELTRAKS_PSTAT selects.
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "console.h"
#include "owners.h"
#include "denlo/proc.h"
#include "proc_records.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "stored_record.h"
#include "ufil4.h"

namespace denlo::procsrc {
using namespace console;
using namespace os2;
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

constexpr ULONG kExitAfterDump = 0;
constexpr ULONG kExitAfterList = 1;
constexpr ULONGLONG kLargestDump = 0xFFFFFFFF;  // sizes and counts are 32 bits
constexpr int kLoadTries = 3;  // reads of a dump that other DUMP runs keep replacing

// The snapshot this module took, released with the dump data at the end.
StatusSnapshot* gLiveSnapshot = nullptr;

Mode QueryMode() {
  PCSZ value = nullptr;
  if (DosScanEnv(kModeVariable, &value) != NO_ERROR || value == nullptr) return Mode::kNormal;
  for (const ModeName& entry : kModeNames) {
    if (base::SameIgnoringAsciiCase(value, entry.name)) return entry.mode;
  }
  return Mode::kNormal;
}

// Checks that a dump file's size is as it must be: not empty, a whole
// number of records, and within 32 bits. Prints what is wrong.
APIRET CheckDumpSize(ULONGLONG size) {
  if (size == 0) {
    PrintOutput("error: dump file %s not found or empty.\n", kDumpFileName);
    return ERROR_FILE_NOT_FOUND;
  }
  if (size > kLargestDump) {
    PrintOutput("error: invalid filesize of dump file %s, should be at most %u, is %llu\n",
                kDumpFileName, unsigned(kLargestDump), static_cast<unsigned long long>(size));
    return ERROR_INVALID_DATA;
  }
  const ULONG count = ULONG(size / kDumpRecordSize);
  if (count * kDumpRecordSize != size) {
    PrintOutput("error: invalid filesize of dump file %s, should be %u, is %u\n", kDumpFileName,
                unsigned(count * kDumpRecordSize), unsigned(size));
    return ERROR_INVALID_DATA;
  }
  return NO_ERROR;
}

void ReportUnreadableDump(APIRET rc) {
  PrintOutput("error: cannot read dump file %s, rc=%u\n", kDumpFileName, unsigned(rc));
}

// Looks at the dump's size, checks it and maps the dump whole. The mapping
// trusts nothing it learnt from the look: it takes the size of the file it
// opened, and maps only a regular file. Another DUMP may put a new whole
// file in place between the look and the mapping, so a mapping that does
// not give the size found is tried again, a few times, and so is one whose
// file shrank beneath it while it was indexed. A file that keeps shrinking
// ends in 13. A file that is gone by the time it is opened, or is no
// regular file (a FIFO, a device), counts as a missing dump.
APIRET MapDumpFile(bool indexed, ULONG* count) {
  for (int attempt = 1;; ++attempt) {
    const ULONGLONG size = QueryFileSizeLong(kDumpFileName);
    APIRET rc = CheckDumpSize(size);
    if (rc != NO_ERROR) return rc;
    const void* view = nullptr;
    ULONG length = 0;
    rc = MapFileData(kDumpFileName, &view, &length);
    if (rc == ERROR_FILE_NOT_FOUND) return CheckDumpSize(0);
    if (rc == NO_ERROR && length == size) {
      *count = length / kDumpRecordSize;
      rc = AdoptDumpRecords(view, *count, indexed);
      // An index without memory is no fault of the file's.
      if (rc == NO_ERROR || rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    } else if (rc == NO_ERROR) {
      (void)UnmapFileData(view);  // the file's size is the answer
      rc = ERROR_INVALID_DATA;
    }
    if (rc == ERROR_INVALID_DATA && attempt < kLoadTries) continue;
    ReportUnreadableDump(rc);
    return rc;
  }
}

// LIST goes through the records in file order and needs no index.
APIRET LoadDumpFile(void** status, bool indexed) {
  PrintOutput("\n");
  ULONG count = 0;
  const APIRET rc = MapDumpFile(indexed, &count);
  if (rc != NO_ERROR) return rc;
  PrintOutput("- Read dumped data of %u processes\n", unsigned(count));
  *status = reinterpret_cast<void*>(kDumpHandle);
  return NO_ERROR;
}

[[noreturn]] void ListDumpRecords() {
  PrintDumpRecords();
  ReleaseDumpRecords();
  std::exit(int(EndOutput(kExitAfterList)));
}

// Writes the details of every listed process into `records`, in their
// stored form. A process that cannot be queried is reported and left out.
// Returns the number of records written.
ULONG QueryRecords(void* status, const ULONG* pids, ULONG count, ProcessDetails* records) {
  ULONG queried = 0;
  for (ULONG i = 0; i < count; ++i) {
    ProcessDetails* record = &records[queried];
    if (GetProcessDetails(status, pids[i], record, nullptr) != NO_ERROR) {
      PrintOutput("Error quering process details for pid %u\n", unsigned(pids[i]));
      continue;
    }
    record->exeName = 0;  // not kept in the file: a reader links it again from fullName
    RecordToStored(record);
    ++queried;
  }
  return queried;
}

// Puts the new dump in place and says so. From the rename on, every signal
// that would end the process is held, to the end of the run: once the new
// dump has its name, the run tells of it and ends with the code that says
// that it stands, whatever signal comes. Only when the rename fails, so
// that the old dump stands, may a held signal end the run.
APIRET PlaceDumpFile(const char* fresh, ULONG count) {
  ULONG nesting = 0;
  (void)DosEnterMustComplete(&nesting);  // fails only without the address
  const APIRET rc = PutNewFileInPlace(fresh, kDumpFileName);
  if (rc == NO_ERROR) {
    PrintOutput("- Dumped data of %u processes\n", unsigned(count));
    return NO_ERROR;
  }
  (void)DosExitMustComplete(&nesting);  // fails only outside the section entered above
  return rc;
}

// Replaces the dump file whole by the stored records, or leaves it as it
// was. A record that cannot be written is named, and the failure ends the
// dump. The line saying that the old dump stayed goes to standard error, so
// that it is seen even when standard output fails as well, and it tells
// what happened beside the code.
APIRET ReplaceDumpFile(const ProcessDetails* records, ULONG count) {
  ULONG failed = count;
  char fresh[CCHMAXPATH];
  APIRET rc = WriteNewFileRecords(kDumpFileName, records, count, kDumpRecordSize, fresh, &failed);
  if (rc == NO_ERROR) rc = PlaceDumpFile(fresh, count);
  if (rc == NO_ERROR) return NO_ERROR;
  const char* cause = FailureCause(rc);
  if (failed < count) {
    char name[kProcessNameSize];
    PrintableName(records[failed].fullName, name, sizeof(name));
    const ULONG pid = base::LoadLittleEndian<ULONG>(&records[failed].pid);
    PrintOutput("%u: data of 0x%04x - %s\n", unsigned(rc), unsigned(pid), name);
  }
  PrintError("error: cannot write dump file %s, rc=%u (%s)\n", kDumpFileName, unsigned(rc), cause);
  return rc;
}

// Queries the details of every process into `records`, and their number
// into *queried.
APIRET QueryAllRecords(void* status, os2::Array<ProcessDetails>* records, ULONG* queried) {
  ULONG count = 0;
  APIRET rc = EnumChildProcesses(status, kAllProcesses, nullptr, &count);
  if (rc != NO_ERROR) return rc;
  os2::Array<ULONG> pids;
  if (!pids.Allocate(size_t(count) + 1)) return ERROR_NOT_ENOUGH_MEMORY;
  rc = EnumChildProcesses(status, kAllProcesses, pids.get(), &count);
  if (rc != NO_ERROR) return rc;
  if (!records->Allocate(size_t(count) + 1)) return ERROR_NOT_ENOUGH_MEMORY;
  *queried = QueryRecords(status, pids.get(), count, records->get());
  return NO_ERROR;
}

// Replaces the dump file by the records of every process. *began tells
// whether the writing began; until it does, nothing has changed.
APIRET DumpProcesses(void* status, bool* began) {
  os2::Array<ProcessDetails> records;
  ULONG queried = 0;
  const APIRET rc = QueryAllRecords(status, &records, &queried);
  if (rc != NO_ERROR) return rc;
  *began = true;
  return ReplaceDumpFile(records.get(), queried);
}

// Once the file is written, or could not be, this ends the process with 0
// or the failure's code (a new dump that stands ends it within the hold of
// PlaceDumpFile). It returns only for a failure before the writing.
APIRET WriteDumpFile(void* status) {
  PrintOutput("\n");
  bool began = false;
  const APIRET rc = DumpProcesses(status, &began);
  if (!began) return rc;
  FreeProcessStatus(status);
  // A dump that could not be written ends with its own code, whatever the
  // output did. One that was written ends with the output's failure, if any.
  const ULONG ended = EndOutput(rc == NO_ERROR ? kExitAfterDump : rc);
  std::exit(int(rc == NO_ERROR ? ended : rc));
}

// Neither the listing nor DUMP shows threads, so the snapshot reads none;
// each record carries the kernel's count of its threads instead.
APIRET TakeSnapshot(void** status, ULONG userSize) {
  StatusSnapshot* snapshot = static_cast<StatusSnapshot*>(*status);
  const APIRET rc = CreateProcessRecordsSnapshot(&snapshot, userSize);
  *status = snapshot;
  // A snapshot whose first refresh failed is still handed out, so it must
  // still be released.
  if (snapshot != nullptr) gLiveSnapshot = snapshot;
  return rc;
}

}  // namespace

void PrintDumpRecords() {
  const ULONG count = DumpRecordCount();
  ProcessDetails r;
  char exeName[kProcessNameSize];
  char fullName[kProcessNameSize];
  char processName[kProcessNameSize];
  for (ULONG i = 0; i < count; ++i) {
    if (CopyDumpRecord(i, &r) != NO_ERROR) EndWithUnreadableDump();
    PrintableName(ExeNameOf(&r), exeName, sizeof(exeName));
    PrintableName(r.fullName, fullName, sizeof(fullName));
    PrintableName(r.processName, processName, sizeof(processName));
    PrintOutput(
        "\n           pid: 0x%04x\n    parent pid: 0x%04x\n module handle: 0x%08x\n"
        "    session id: 0x%04x\n  session type: %s\nsession status: %u\n"
        "  thread count: %u\n      exe name: %s\n     full name: %s\n  process name: %s\n",
        unsigned(r.pid), unsigned(r.parentPid), unsigned(r.moduleHandle), unsigned(r.sessionId),
        SessionTypeName(r.sessionType), unsigned(r.status), unsigned(r.threadCount), exeName,
        fullName, processName);
  }
}

void EndWithUnreadableDump() {
  ReportUnreadableDump(ERROR_INVALID_DATA);
  ReleaseDumpRecords();
  std::exit(int(EndOutput(ERROR_INVALID_DATA)));
}

APIRET QueryProcessStatus(void** status, ULONG userSize) {
  if (status == nullptr) return ERROR_INVALID_PARAMETER;
  const Mode mode = QueryMode();
  APIRET rc = (mode == Mode::kRead || mode == Mode::kList)
                  ? LoadDumpFile(status, mode == Mode::kRead)
                  : TakeSnapshot(status, userSize);
  if (rc == NO_ERROR && mode == Mode::kDump) rc = WriteDumpFile(*status);
  if (rc == NO_ERROR && mode == Mode::kList) ListDumpRecords();
  FlushOutput();
  return rc;
}

#ifdef DENLO_TEST_SEAMS
void ResetProcessSource() { FreeProcessStatus(gLiveSnapshot); }
#endif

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
