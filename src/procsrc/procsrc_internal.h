// SPDX-License-Identifier: MIT
// Shared by the files of the process source only. No other module includes
// it.
#pragma once

#include "os2.h"
#include "denlo/process_details.h"

namespace denlo::procsrc {

// Takes `view`, a dump file of `count` records in their stored form mapped
// by MapFileData, as the process source; with `indexed` it also indexes the
// records by id and by parent and works out the builder's walk, as the
// tree needs. Answers 8 when there is
// no memory for the index, and 13 when the file shrank beneath the view
// while it was indexed; the view has then been given back.
[[nodiscard]] APIRET AdoptDumpRecords(const void* view, ULONG count, bool indexed);

// The number of loaded records; 0 while the live system is the source.
ULONG DumpRecordCount();
// Copies loaded record `record` (in file order) into *details, native and
// prepared as the source hands records out. Answers 87 for a record that is
// not loaded, and 13 when the file shrank beneath the view.
[[nodiscard]] APIRET CopyDumpRecord(ULONG record, ProcessDetails* details);

// Ends a run whose dump file shrank beneath its view after it was loaded:
// the records it lost cannot be listed, and a tree without them must not
// pass for the whole one. Says so as a failed read does, and ends the
// process with 13.
[[noreturn]] void EndWithUnreadableDump();

// Releases the loaded records and their index; the live system is the source
// again.
void ReleaseDumpRecords();

// Prints every loaded record field by field, in file order, as the LIST mode
// shows them.
void PrintDumpRecords();

}  // namespace denlo::procsrc
