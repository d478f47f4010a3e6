// SPDX-License-Identifier: MIT
// Shared by the files of the process source only; never included above it.
#pragma once

#include "os2.h"
#include "process_details.h"

namespace denlo::procsrc {

// Takes `block` (a MemAlloc'd dump file of `count` records in their stored
// form) as the process source, turns their numbers native and indexes the
// records by id and by parent. Every record handed out has its texts ended
// within their fields and its name re-linked. On 8 the block has been
// released.
APIRET AdoptDumpRecords(char* block, ULONG count);

// The loaded records in file order, each prepared as the source hands it out
// (nullptr and 0 while the live system is the source).
const ProcessDetails* DumpRecords(ULONG* count);

// Releases the loaded records and their index; the live system is the source
// again.
void ReleaseDumpRecords();

// Prints every loaded record field by field, in file order, as the LIST mode
// shows them.
void PrintDumpRecords();

}  // namespace denlo::procsrc
