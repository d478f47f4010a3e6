// SPDX-License-Identifier: MIT
// The reset of the test settings; each setter lives beside the state it sets.
#include "os2test.h"

#include "os2_internal.h"

namespace denlo::os2 {

void Os2TestReset() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) Os2TestMapDrive(letter, nullptr);
  Os2RestoreOwnEntries();
  Os2TestSetStandIn(nullptr);
  Os2TestSetScanWorkers(0);
  Os2TestFailScanThreads(false);
  Os2TestTakeScanSlicesInTurn(false);
  Os2TestOnScanWorkerStart(nullptr);
  Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
  Os2TestSetCgroupRoot(nullptr);
  Os2TestRecordKills(nullptr, 0, nullptr);
  Os2TestResetSystemLanguage();
  Os2TestLimitReads(ULONG(-1));
  Os2TestSetUniqueLetters(nullptr);
  Os2TestFailNextFlush(NO_ERROR);
  Os2TestFailNextClose(NO_ERROR);
  Os2TestOnFileSteps(nullptr);
  Os2TestOnRename(nullptr);
  Os2TestFailNextMap(NO_ERROR);
  Os2TestOnViewSteps(nullptr);
  Os2TestFailAllocation(0);
}

}  // namespace denlo::os2
