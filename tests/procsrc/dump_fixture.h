// Builds dump files of process records in a private temporary directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include "process_details.h"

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

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/denlo-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dumpfixture
