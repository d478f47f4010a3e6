// SPDX-License-Identifier: MIT
// Builds dump files of process records in a private temporary directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "process_details.h"
#include "test_files.h"

using namespace denlo;

namespace dumpfixture {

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

inline std::string Bytes(const std::vector<ProcessDetails>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()),
                     records.size() * sizeof(ProcessDetails));
}

using testfiles::TempDir;
using testfiles::WriteFile;

}  // namespace dumpfixture
