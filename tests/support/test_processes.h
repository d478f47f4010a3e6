// SPDX-License-Identifier: MIT
// Processes that a test lists in place of /proc. The modules above the
// layer find them where they find the status service: behind the entries
// DOSCALLS hands out (DosQueryProcAddr, through Os2TestSetOrdinalEntry).
// DosQueryModuleName and the end of a listed process answer for them
// (Os2TestSetStandIn). Every test program has them (cmake/DenloTest.cmake),
// and so do the fuzz targets; the reset of fresh_state.cpp ends them.
#pragma once

#include "os2.h"

namespace denlo::os2 {

struct Os2TestThread {
  TID tid;
  ULONG priority;
  UCHAR state;
};
struct Os2TestProcess {
  PID pid;
  PID parentPid;
  ULONG type;
  ULONG status;
  ULONG sessionId;
  ULONG moduleHandle;
  const Os2TestThread* threads;
  ULONG threadCount;
  const char* moduleName;  // DosQueryModuleName's answer for moduleHandle; nullptr: 6
};
// The entries of DosQuerySysState and DosQProcStatus list exactly these
// `count` processes in the layer's record layout, and DosQueryModuleName
// answers for their module handles; nullptr returns to /proc. The list is
// copied. Where no list was set, the entries are set to the list's: a test
// that shapes an entry of its own does so after it first sets a list. Once
// set they stay, and hand every call on to the layer's own while no list
// is set.
void Os2TestSetProcesses(const Os2TestProcess* processes, ULONG count);

// The status entries that DOSCALLS hands out now, as the toolkit locates
// them: the list's while one is set. One that is missing is the layer's own.
struct Os2TestStatusEntries {
  PFN_DOSQUERYSYSSTATE sysState;
  PFN_DOSQPROCSTATUS procStatus;
};
Os2TestStatusEntries Os2TestLocatedEntries();

}  // namespace denlo::os2
