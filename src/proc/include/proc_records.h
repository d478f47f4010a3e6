// SPDX-License-Identifier: MIT
// What the program's own process source asks of the toolkit beyond proc.h:
// snapshots of the process records alone. Not installed: every snapshot of
// the installed toolkit holds every thread record.
#pragma once

#include <cstdint>

#include "os2.h"
#include "denlo/proc.h"

namespace denlo {

// CreateStatusSnapshot, but no thread is read: each process carries the
// kernel's count of its threads (ProcessDetails::threadCount). Its refreshes
// read the same way. Every query of proc.h answers as for any snapshot,
// except QueryThreadList, which answers kErrorInvalidParameter: there are
// no thread records to list.
os2::APIRET CreateProcessRecordsSnapshot(StatusSnapshot** snapshot, std::uint32_t userSize);

}  // namespace denlo
