// SPDX-License-Identifier: MIT
// Ending a process that a status list showed, and only while it is still
// that process.
//
// Between the list and the signal the process may have ended and its id
// gone to another one. So the process is first held by a process
// descriptor, which names one process for as long as it is open, and only
// then checked: its parent must be the listed one and its start no later
// than the list. The signal goes through the same descriptor, so if the
// process ends after the check, the signal reaches nobody.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr ULONGLONG kNanosecondsPerSecond = 1000000000;

int Planned(Os2ProcFile step, PID pid) {
  const int fault = PlannedFault(step, pid);
  if (fault > 0) errno = fault;
  return fault > 0 ? -1 : 0;
}

int OpenProcessFd(PID pid) {
  if (Planned(Os2ProcFile::kProcessFd, pid) != 0) return -1;
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The kernel has no process descriptors, or a filter refuses them.
bool NoProcessDescriptors(int err) { return err == ENOSYS || err == EPERM || err == ENODEV; }

// SIGTERM to the process that `held` names, or by its id when there is no
// descriptor for it. 0, or -1 with errno.
int SendTerm(int held, PID pid) {
  if (Planned(Os2ProcFile::kSignal, pid) != 0) return -1;
  if (Os2RecordedKill(pid)) return 0;
#ifdef SYS_pidfd_send_signal
  if (held >= 0) {
    const long sent = syscall(SYS_pidfd_send_signal, held, SIGTERM, nullptr, 0u);
    if (sent == 0 || errno != ENOSYS) return sent == 0 ? 0 : -1;
  }
#endif
  return kill(static_cast<pid_t>(pid), SIGTERM);
}

// Whether the process now at `pid` is the one a list showed.
APIRET CheckListed(PID pid, PID parentPid, ULONGLONG listedBy) {
  Os2StatFields f;
  const ReadResult r = ReadProcessStat(pid, &f);
  if (r.outcome == ReadOutcome::kEnded) return ERROR_INVALID_PROCID;
  if (r.outcome == ReadOutcome::kRefused) return ERROR_ACCESS_DENIED;
  if (r.outcome == ReadOutcome::kFailed) return r.rc;
  // A list that showed parent 0 saw no parent (hidden, or outside this pid
  // namespace): the start tells the process alone then.
  const bool sameParent = parentPid == 0 || f.parentPid == static_cast<long long>(parentPid);
  return sameParent && f.startTime <= listedBy ? NO_ERROR : ERROR_INVALID_PROCID;
}

}  // namespace

APIRET Os2QueryStatusClock(ULONGLONG* ticks) {
  if (ticks == nullptr) return ERROR_INVALID_PARAMETER;
  timespec now;
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return Os2MapErrno(errno);
  // Rounded down, as the kernel rounds a start.
  *ticks = ULONGLONG(now.tv_sec) * ULONGLONG(perSecond) +
           ULONGLONG(now.tv_nsec) / (kNanosecondsPerSecond / ULONGLONG(perSecond));
  return NO_ERROR;
}

APIRET Os2KillListedProcess(PID pid, PID parentPid, ULONGLONG listedBy) {
  if (!Os2OneProcessId(pid)) return ERROR_INVALID_PROCID;
  PID parent = 0;
  bool found = false;
  if (TestProcessParent(pid, &parent, &found)) {
    if (!found || (parentPid != 0 && parent != parentPid)) return ERROR_INVALID_PROCID;
    return SendTerm(-1, pid) == 0 ? NO_ERROR : Os2SignalFailure(errno);
  }
  ScanFd held(OpenProcessFd(pid));
  if (!held.IsOpen() && !NoProcessDescriptors(errno)) return Os2SignalFailure(errno);
  const APIRET rc = CheckListed(pid, parentPid, listedBy);
  if (rc != NO_ERROR) return rc;
  return SendTerm(held.get(), pid) == 0 ? NO_ERROR : Os2SignalFailure(errno);
}

}  // namespace denlo::os2
