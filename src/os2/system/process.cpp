// SPDX-License-Identifier: MIT
// Module entries, ending a process and the (absent) switch list.
#include <signal.h>

#include <cerrno>

#include "base.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr HMODULE kDoscallsHandle = 0x0D05;  // any non-zero value would do
constexpr char kDoscallsName[] = "DOSCALLS";

// Function pointers pass through the generic function type on their way to
// and from PFN, which is how a caller of DosQueryProcAddr uses them.
template <typename F>
PFN AsPfn(F* function) {
  return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(function));
}

struct Entry {
  ULONG ordinal;
  PFN own;
  bool missing;  // test setting
  PFN shaped;    // test setting; nullptr: the own entry
};
DENLO_TEST_SETTING Entry gEntries[] = {
    {kOrdinalDosQuerySysState, AsPfn(&DosQuerySysState), false, nullptr},
    {kOrdinalDosQProcStatus, AsPfn(&DosQProcStatus), false, nullptr},
};

// The entry of `ordinal`, writable where the entries are (a test's build).
auto FindEntry(ULONG ordinal) -> decltype(&gEntries[0]) {
  for (auto& entry : gEntries) {
    if (entry.ordinal == ordinal) return &entry;
  }
  return nullptr;
}

#ifdef DENLO_TEST_SEAMS
struct KillLog {
  PID* log;
  ULONG capacity;
  ULONG* count;
};
KillLog gKills = {nullptr, 0, nullptr};
#endif

}  // namespace

APIRET DosQueryModuleHandle(PCSZ moduleName, HMODULE* module) {
  if (moduleName == nullptr || module == nullptr) return ERROR_INVALID_PARAMETER;
  if (!base::SameIgnoringAsciiCase(moduleName, kDoscallsName)) return ERROR_MOD_NOT_FOUND;
  *module = kDoscallsHandle;
  return NO_ERROR;
}

// By ordinal only; the name is not consulted.
APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN* address) {
  (void)procName;
  if (address == nullptr) return ERROR_INVALID_PARAMETER;
  if (module != kDoscallsHandle) return ERROR_INVALID_HANDLE;
  const Entry* entry = FindEntry(ordinal);
  if (entry == nullptr || entry->missing) return ERROR_INVALID_ORDINAL;
  *address = entry->shaped != nullptr ? entry->shaped : entry->own;
  return NO_ERROR;
}

#ifdef DENLO_TEST_SEAMS
void Os2TestSetOrdinalMissing(ULONG ordinal, bool missing) {
  if (Entry* entry = FindEntry(ordinal)) entry->missing = missing;
}

void Os2TestSetOrdinalEntry(ULONG ordinal, PFN shaped) {
  if (Entry* entry = FindEntry(ordinal)) entry->shaped = shaped;
}
#endif

APIRET Os2SignalFailure(int err) {
  // EINVAL: no process descriptor for an id that names a thread.
  if (err == ESRCH || err == EINVAL) return ERROR_INVALID_PROCID;
  return err == EPERM ? ERROR_ACCESS_DENIED : Os2MapErrno(err);
}

APIRET DosKillProcess(ULONG action, PID pid) {
  if (action != DKP_PROCESS) return ERROR_INVALID_PARAMETER;
  if (!Os2OneProcessId(pid)) return ERROR_INVALID_PROCID;
  if (Os2RecordedKill(pid)) return NO_ERROR;
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0 ? NO_ERROR : Os2SignalFailure(errno);
}

#ifdef DENLO_TEST_SEAMS
bool Os2RecordedKill(PID pid) {
  if (gKills.count == nullptr) return false;
  if (*gKills.count < gKills.capacity) gKills.log[*gKills.count] = pid;
  ++*gKills.count;
  return true;
}

void Os2TestRecordKills(PID* log, ULONG capacity, ULONG* count) {
  if (log == nullptr || count == nullptr) {
    gKills = KillLog{nullptr, 0, nullptr};
    return;
  }
  *count = 0;
  gKills = KillLog{log, capacity, count};
}

void Os2RestoreOwnEntries() {
  for (Entry& entry : gEntries) {
    entry.missing = false;
    entry.shaped = nullptr;
  }
}
#endif

HSWITCH WinQuerySwitchHandle(HWND window, PID pid) {
  (void)window;
  (void)pid;
  return 0;
}

APIRET WinSwitchToProgram(HSWITCH sw) {
  (void)sw;
  return PMERR_INVALID_HSWITCH;
}

}  // namespace denlo::os2
