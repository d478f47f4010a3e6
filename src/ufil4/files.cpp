// SPDX-License-Identifier: MIT
// Whole-file and partial reads, writes, forced delete and moves, each one
// open-work-close cycle over the layer.
#include <cstring>

#include "ufil4.h"

namespace denlo::ufil4 {

namespace {

constexpr ULONG kReadFlags = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kReadMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;
constexpr ULONG kWriteMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;
constexpr ULONG kReplaceFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG kAppendFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kBlankLimit = 1024;  // larger files are not read by IsFileBlank

// The caller's path in a buffer of our own, "?:" resolved. Never cut: a
// path that does not fit answers 206.
APIRET CopyPath(PCSZ path, char (&copy)[CCHMAXPATH]) {
  size_t length = strnlen(path, CCHMAXPATH);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(copy, path, length + 1);
  ResolveBootDrive(copy);
  return NO_ERROR;
}

// ReadFileRange, also telling how many bytes arrived.
APIRET ReadRange(PCSZ path, LONG offset, PVOID buffer, ULONG length, PULONG actual) {
  *actual = 0;
  if (path == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  HFILE file = 0;
  ULONG action = 0;
  rc = DosOpen(copy, &file, &action, 0, FILE_NORMAL, kReadFlags, kReadMode, nullptr);
  if (rc != NO_ERROR) return rc;
  ULONG position = 0;
  if (offset != 0) rc = DosSetFilePtr(file, offset, FILE_BEGIN, &position);
  if (rc == NO_ERROR) rc = DosRead(file, buffer, length, actual);
  DosClose(file);
  return rc;
}

// Blank up to the first 0 byte: nothing above the blank character.
bool HoldsOnlyBlanks(const char* text) { return *SkipWhitespace(text) == '\0'; }

// A fully qualified OS/2 name: a drive letter and its colon. A native name
// may hold a colon anywhere else.
bool IsDriveName(const char* name) {
  const char c = char(name[0] & ~0x20);
  return c >= 'A' && c <= 'Z' && name[1] == ':';
}

// Drive part: up to and including the first ':', else the whole name.
bool OnSameDrive(const char* source, const char* target) {
  const char* colon = std::strchr(source, ':');
  size_t length = colon != nullptr ? size_t(colon - source) + 1 : std::strlen(source) + 1;
  for (size_t i = 0; i < length; ++i) {
    char a = source[i];
    char b = target[i];
    if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
    if (a != b) return false;
    if (a == '\0') break;
  }
  return true;
}

}  // namespace

ULONG QueryFileSize(PCSZ path) {
  if (path == nullptr) return 0;
  char copy[CCHMAXPATH];
  FILESTATUS3 status;
  if (CopyPath(path, copy) != NO_ERROR ||
      DosQueryPathInfo(copy, FIL_STANDARD, &status, sizeof status) != NO_ERROR) {
    return 0;
  }
  return status.cbFile;
}

APIRET ReadFileRange(PCSZ path, LONG offset, PVOID buffer, ULONG length) {
  ULONG actual = 0;
  return ReadRange(path, offset, buffer, length, &actual);
}

APIRET ReadFileData(PCSZ path, char** block, PULONG size) {
  if (path == nullptr || block == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) {
    *block = nullptr;
    return rc;
  }
  ULONG found = QueryFileSize(copy);
  char* data = static_cast<char*>(MemAlloc(size_t(found) + 1));  // never wraps to 0 bytes
  *block = data;
  if (data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  data[found] = '\0';
  ULONG actual = 0;
  rc = ReadRange(copy, 0, data, found, &actual);
  if (rc != NO_ERROR) {
    MemFree(data);
    *block = nullptr;
    return rc;
  }
  // A file that shrank since its size was taken: no stale heap bytes.
  std::memset(data + actual, 0, found - actual);
  *size = found;
  return NO_ERROR;
}

APIRET WriteFileData(PCSZ path, const void* data, ULONG length, ULONG append) {
  if (path == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  HFILE file = 0;
  ULONG action = 0;
  ULONG flags = append != 0 ? kAppendFlags : kReplaceFlags;
  rc = DosOpen(copy, &file, &action, 0, FILE_NORMAL, flags, kWriteMode, nullptr);
  if (rc != NO_ERROR) return rc;
  ULONG position = 0;
  if (append != 0) rc = DosSetFilePtr(file, 0, FILE_END, &position);
  ULONG written = 0;
  if (rc == NO_ERROR) rc = DosWrite(file, data, length, &written);
  DosClose(file);
  return rc;
}

APIRET DeleteFileForced(PCSZ path) {
  if (path == nullptr || path[0] == '\0') return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  FILESTATUS3 status;
  rc = DosQueryPathInfo(copy, FIL_STANDARD, &status, sizeof status);
  if (rc != NO_ERROR) return rc;
  status.attrFile = FILE_NORMAL;
  rc = DosSetPathInfo(copy, FIL_STANDARD, &status, sizeof status, 0);
  if (rc != NO_ERROR) return rc;
  return DosDelete(copy);
}

ULONG IsFileBlank(PCSZ path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char copy[CCHMAXPATH];
  if (CopyPath(path, copy) != NO_ERROR) return 1;
  ULONG size = QueryFileSize(copy);
  if (size == 0 || size > kBlankLimit) return 1;
  char* block = nullptr;
  ULONG length = 0;
  if (ReadFileData(copy, &block, &length) != NO_ERROR) return 0;
  ULONG blank = HoldsOnlyBlanks(block) ? 1 : 0;
  MemFree(block);
  return blank;
}

APIRET MoveFileAnyDrive(PCSZ source, PCSZ target) {
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  char from[CCHMAXPATH];
  char to[CCHMAXPATH];
  APIRET rc = CopyPath(source, from);
  if (rc == NO_ERROR) rc = CopyPath(target, to);
  if (rc == NO_ERROR) rc = DosQueryPathInfo(from, FIL_QUERYFULLNAME, from, sizeof from);
  if (rc == NO_ERROR) rc = DosQueryPathInfo(to, FIL_QUERYFULLNAME, to, sizeof to);
  if (rc != NO_ERROR) return rc;
  // Native names carry no drive: one file system stands for one drive, and
  // the layer tells a second one by 17.
  const bool native = !IsDriveName(from) && !IsDriveName(to);
  if (native || OnSameDrive(from, to)) {
    rc = DosMove(from, to);
    if (!native || rc != ERROR_NOT_SAME_DEVICE) return rc;
  }
  rc = DosCopy(from, to, DCPY_EXISTING);
  if (rc != NO_ERROR) return rc;
  return DosDelete(from);
}

}  // namespace denlo::ufil4
