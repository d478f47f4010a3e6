// SPDX-License-Identifier: MIT
// Builds dump files of process records in a private temporary directory.
// The files are what any host writes: every number little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "denlo/process_details.h"
#include "stored_record.h"
#include "test_files.h"

namespace dumpfixture {
using denlo::ProcessDetails;

constexpr uint32_t kDetached = 4;

inline ProcessDetails Record(uint32_t pid, uint32_t parentPid, const char* fullName,
                             const char* processName = "", uint32_t sessionType = kDetached) {
  ProcessDetails r;
  std::memset(&r, 0, sizeof(r));
  r.pid = pid;
  r.parentPid = parentPid;
  r.moduleHandle = pid;
  r.sessionId = parentPid;
  r.sessionType = sessionType;
  r.threadCount = 1;
  r.exeName = 0xDEADBEEF;  // a reader must not depend on it
  std::strncpy(r.fullName, fullName, sizeof(r.fullName) - 1);
  std::strncpy(r.processName, processName, sizeof(r.processName) - 1);
  return r;
}

inline std::string Bytes(std::vector<ProcessDetails> records) {
  for (ProcessDetails& r : records) denlo::procsrc::RecordToStored(&r);
  return std::string(reinterpret_cast<const char*>(records.data()),
                     records.size() * sizeof(ProcessDetails));
}

// The records in a dump file's bytes. An incomplete record at the end is
// left out.
inline std::vector<ProcessDetails> Records(const std::string& bytes) {
  std::vector<ProcessDetails> records(bytes.size() / sizeof(ProcessDetails));
  std::memcpy(records.data(), bytes.data(), records.size() * sizeof(ProcessDetails));
  for (ProcessDetails& r : records) denlo::procsrc::RecordFromStored(&r);
  return records;
}

using testfiles::TempDir;
using testfiles::WriteFile;

}  // namespace dumpfixture
