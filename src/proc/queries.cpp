// SPDX-License-Identifier: MIT
// Queries on a snapshot: children of a process, the details of one.
#include <cstring>

#include "base.h"
#include "proc_internal.h"

namespace denlo {
using namespace detail;
using namespace os2;

namespace {

constexpr char kKernelName[] = "(kernel)";
constexpr char kVdmName[] = "DOS VDM";
constexpr char kUnknownName[] = "-unknown-";
constexpr char kZombieName[] = "-zombie-";
constexpr uint32_t kLastKernelParent = 2;
constexpr uint32_t kPidSize = sizeof(uint32_t);

// The parent test comes first, so a record without a module under parent 2 is "(kernel)" even when
// its type is a DOS machine; under parent 3 it would be "DOS VDM".
const char* PlaceholderWithoutModule(uint32_t parentPid, uint32_t processType) {
  if (parentPid <= kLastKernelParent) return kKernelName;
  return processType == kProcessTypeVdm ? kVdmName : kUnknownName;
}

// The file-name part of `path` without its last extension, in lower case.
void ShortNameOf(const char* path, char* name) {
  std::strcpy(name, path + base::FileNameOffset(path, kModuleNameSize));
  char* dot = std::strrchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  for (char* c = name; *c != '\0'; ++c) *c = base::LowerAscii(*c);
}

// Hands `each` the id of every record whose parent is `parentPid`, or of
// every record for kAnyParent, in walk order. As soon as `each` answers
// false, the walk stops with 111.
template <typename Each>
APIRET ForEachChild(const StatusSnapshot* s, uint32_t parentPid, Each each) {
  if (parentPid == kAnyParent) {
    for (uint32_t i = 0; i < s->processCount; ++i) {
      if (!each(s->records[i]->pid)) return ERROR_BUFFER_OVERFLOW;
    }
    return NO_ERROR;
  }
  const pidindex::Key* parent = pidindex::FindKey(s->pids, parentPid);
  if (parent == nullptr) return NO_ERROR;
  for (uint32_t at = parent->kidStart; at < parent->kidEnd; ++at) {
    if (!each(s->pids.children[at].pid)) return ERROR_BUFFER_OVERFLOW;
  }
  return NO_ERROR;
}

}  // namespace

// Both outputs are emptied first, so a name that does not fit is left empty, not truncated.
void detail::MakeProcessNames(uint32_t moduleHandle, char* shortName, uint32_t shortSize, char* fullPath,
                      uint32_t pathSize, uint32_t parentPid, uint32_t processType) {
  if (shortName == nullptr || fullPath == nullptr || shortSize == 0 || pathSize == 0) return;
  shortName[0] = '\0';
  fullPath[0] = '\0';
  char module[kModuleNameSize];
  char derived[kModuleNameSize];
  const char* name = nullptr;
  if (moduleHandle == 0) {
    name = PlaceholderWithoutModule(parentPid, processType);
  } else if (DosQueryModuleName(moduleHandle, sizeof module, module) != NO_ERROR) {
    name = kZombieName;
  } else {
    // A path that does not fit leaves the short name empty too.
    if (pathSize < std::strlen(module) + 1) return;
    std::strcpy(fullPath, module);
    ShortNameOf(module, derived);
    name = derived;
  }
  if (shortSize >= std::strlen(name) + 1) std::strcpy(shortName, name);
}

void detail::FillProcessDetails(const QSPREC* record, ProcessDetails* details) {
  std::memset(details, 0, sizeof *details);
  MakeProcessNames(record->moduleHandle, details->processName, kProcessNameSize, details->fullName,
                   kProcessNameSize, record->parentPid, record->type);
  details->pid = record->pid;
  details->parentPid = record->parentPid;
  details->moduleHandle = record->moduleHandle;
  details->sessionId = record->sessionId;
  details->sessionType = record->type;
  details->status = record->status;
  details->threadCount = record->threadCount;
  details->exeName = uint32_t(base::FileNameOffset(details->fullName, kProcessNameSize));
}

APIRET EnumChildPids(StatusSnapshot* snapshot, uint32_t parentPid, uint32_t* pids,
                     uint32_t* count) {
  if (snapshot == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  if (pids != nullptr && *count == 0) return ERROR_INVALID_PARAMETER;
  const uint32_t capacity = *count;
  if (pids != nullptr) std::memset(pids, 0, static_cast<size_t>(capacity) * kPidSize);
  uint32_t found = 0;
  APIRET rc = ForEachChild(snapshot, parentPid, [&](uint32_t pid) {
    if (pids != nullptr) {
      if (found == capacity) return false;
      pids[found] = pid;
    }
    ++found;
    return true;
  });
  *count = found;
  if (rc != NO_ERROR) return rc;
  return found != 0 ? NO_ERROR : ERROR_FILE_NOT_FOUND;
}

APIRET QueryProcessDetails(StatusSnapshot* snapshot, uint32_t pid, ProcessDetails* details,
                           void** userArea) {
  if (snapshot == nullptr || pid == 0) return ERROR_INVALID_PARAMETER;
  QSPREC* record = nullptr;
  if (FindProcessRecord(snapshot, pid, &record) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
  if (details != nullptr) FillProcessDetails(record, details);
  if (userArea != nullptr) {
    *userArea = snapshot->userSize == 0
                    ? nullptr
                    : static_cast<char*>(snapshot->userArea) +
                          static_cast<size_t>(record->index) * snapshot->userSize;
  }
  return NO_ERROR;
}

}  // namespace denlo
