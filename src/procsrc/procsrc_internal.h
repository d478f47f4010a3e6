// SPDX-License-Identifier: MIT
// Shared by the files of the process source only. No other module includes
// it.
#pragma once

#include "os2.h"
#include "denlo/process_details.h"

namespace denlo::procsrc {

// Takes `block`, a dump file of `count` records in their stored form from
// MemAlloc, as the process source. It turns their numbers into native ones
// and indexes the records by id and by parent. Every record handed out has
// its texts ended within their fields and its name re-linked. When it
// answers 8, the block has been released.
APIRET AdoptDumpRecords(char* block, ULONG count);

// The loaded records in file order, each prepared as the source hands it
// out. Answers nullptr and a count of 0 while the live system is the source.
const ProcessDetails* DumpRecords(ULONG* count);

// Releases the loaded records and their index; the live system is the source
// again.
void ReleaseDumpRecords();

// Prints every loaded record field by field, in file order, as the LIST mode
// shows them.
void PrintDumpRecords();

}  // namespace denlo::procsrc
