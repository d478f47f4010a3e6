// SPDX-License-Identifier: MIT
// The record that describes one process, in the tree, in the toolkit's
// answers and, in this very layout, as a record of the dump file. Installed
// as <denlo/process_details.h> beside <denlo/proc.h>, which includes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace denlo {

constexpr std::uint32_t kProcessNameSize = 260;

// ProcessDetails::sessionType.
constexpr std::uint32_t kSessionFullScreen = 0;  // Linux: a virtual console
constexpr std::uint32_t kSessionDos = 1;         // a DOS virtual machine (never on Linux)
constexpr std::uint32_t kSessionWindowed = 2;    // Linux: any other terminal
constexpr std::uint32_t kSessionPm = 3;          // Presentation Manager (never on Linux)
constexpr std::uint32_t kSessionDetached = 4;    // Linux: no controlling terminal

// ProcessDetails::status: the process is ending (on Linux: a zombie).
constexpr std::uint32_t kStatusDying = 0x40;

struct ProcessDetails {
  std::uint32_t pid;
  std::uint32_t parentPid;     // 0 at the top of the tree
  std::uint32_t moduleHandle;  // 0 without an executable module
  std::uint32_t sessionId;
  std::uint32_t sessionType;   // kSession*
  std::uint32_t status;        // kStatusDying or 0
  std::uint32_t threadCount;
  std::uint32_t exeName;       // offset of the file-name part within fullName
  char fullName[kProcessNameSize];     // executable path, NUL-terminated; may be empty
  char processName[kProcessNameSize];  // short name or a placeholder
};

constexpr std::size_t kDumpRecordSize = 552;
static_assert(sizeof(ProcessDetails) == kDumpRecordSize, "stored form is 552 bytes");
static_assert(offsetof(ProcessDetails, pid) == 0, "layout");
static_assert(offsetof(ProcessDetails, parentPid) == 4, "layout");
static_assert(offsetof(ProcessDetails, moduleHandle) == 8, "layout");
static_assert(offsetof(ProcessDetails, sessionId) == 12, "layout");
static_assert(offsetof(ProcessDetails, sessionType) == 16, "layout");
static_assert(offsetof(ProcessDetails, status) == 20, "layout");
static_assert(offsetof(ProcessDetails, threadCount) == 24, "layout");
static_assert(offsetof(ProcessDetails, exeName) == 28, "layout");
static_assert(offsetof(ProcessDetails, fullName) == 32, "layout");
static_assert(offsetof(ProcessDetails, processName) == 292, "layout");

// The text exeName designates. Records are re-linked wherever they are copied
// or loaded, so the offset always lies within fullName.
inline const char* ExeNameOf(const ProcessDetails* details) {
  return details->fullName + (details->exeName < kProcessNameSize ? details->exeName : 0);
}

}  // namespace denlo
