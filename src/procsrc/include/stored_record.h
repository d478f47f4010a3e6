// SPDX-License-Identifier: MIT
// A process record as the dump file stores it: the layout of ProcessDetails
// with every number little-endian, on any host. Records are turned in place,
// once when a dump is read and once before one is written; everywhere else
// they are native. Needs only the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"
#include "denlo/process_details.h"

namespace denlo::procsrc {

// Every number of a record. The texts behind them are bytes and are never
// turned.
constexpr std::uint32_t ProcessDetails::*kStoredNumbers[] = {
    &ProcessDetails::pid,       &ProcessDetails::parentPid,   &ProcessDetails::moduleHandle,
    &ProcessDetails::sessionId, &ProcessDetails::sessionType, &ProcessDetails::status,
    &ProcessDetails::threadCount, &ProcessDetails::exeName,
};
static_assert(sizeof kStoredNumbers / sizeof kStoredNumbers[0] * sizeof(std::uint32_t) ==
                  offsetof(ProcessDetails, fullName),
              "every byte before the texts belongs to a number");

// Turns the numbers of a record read from a file into native ones.
inline void RecordFromStored(ProcessDetails* record) {
  for (std::uint32_t ProcessDetails::*number : kStoredNumbers) {
    record->*number = base::LoadLittleEndian<std::uint32_t>(&(record->*number));
  }
}

// Turns the numbers of a record about to be written into little-endian ones.
inline void RecordToStored(ProcessDetails* record) {
  for (std::uint32_t ProcessDetails::*number : kStoredNumbers) {
    base::StoreLittleEndian(&(record->*number), record->*number);
  }
}

}  // namespace denlo::procsrc
