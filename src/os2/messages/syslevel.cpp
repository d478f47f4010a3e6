// SPDX-License-Identifier: MIT
// The boot drive's system level file, made from the locale when the drive
// holds none. The layer serves that file itself, on handles of a range that
// no file descriptor reaches, so it needs nothing of the kernel (memfd_create
// and sealing may be refused by a seccomp profile or an older kernel).
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "base.h"
#include "os2_descriptor.h"
#include "os2_files.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

const char* const kSysLevelParts[] = {"OS2", "INSTALL", "SYSLEVEL.OS2"};
constexpr size_t kSysLevelPartCount = sizeof kSysLevelParts / sizeof kSysLevelParts[0];
constexpr size_t kSysLevelSize = 47;
constexpr size_t kLanguageMarkOffset = 46;

// A descriptor is a non-negative int, so handles from 2^31 up are never one.
constexpr HFILE kVirtualHandleBase = 0x80000000u;
constexpr size_t kVirtualFileCount = 64;  // open at once

struct VirtualFile {
  bool open;
  char mark;       // byte 46, taken from the locale when the file was opened
  ULONG position;  // may lie past the end, as a file's may
};
VirtualFile gVirtualFiles[kVirtualFileCount];
std::mutex gVirtualFilesLock;  // the threads' handles all live in the one table

VirtualFile* VirtualFileOf(HFILE file) {
  if (file < kVirtualHandleBase || file - kVirtualHandleBase >= kVirtualFileCount) return nullptr;
  VirtualFile* virtualFile = &gVirtualFiles[file - kVirtualHandleBase];
  return virtualFile->open ? virtualFile : nullptr;
}

bool SameCaseless(const char* a, const char* b, size_t length) {
  return std::strlen(b) == length && base::SameIgnoringAsciiCase(a, b, length);
}

// Whether `path` is "C:\OS2\INSTALL\SYSLEVEL.OS2" in any case, with '\' or
// '/' between its parts.
bool NamesSysLevel(PCSZ path) {
  if (path == nullptr || base::FoldAscii(path[0]) != kOs2BootDrive || path[1] != ':') return false;
  const char* rest = path + 2;
  size_t part = 0;
  while (*rest != '\0') {
    size_t length = std::strcspn(rest, "\\/");
    if (length > 0) {
      if (part == kSysLevelPartCount || !SameCaseless(rest, kSysLevelParts[part], length)) {
        return false;
      }
      ++part;
    }
    rest += length;
    if (*rest != '\0') ++rest;
  }
  return part == kSysLevelPartCount;
}

// What a look for a name finds: nothing, the entry, or a refusal that
// leaves open whether it is there.
enum class Found { kNothing, kEntry, kRefused };

// A look refused (EACCES, EPERM) cannot deny that the name is there; every
// other failure (ENOENT, ENOTDIR, ...) says that it is not.
Found Refusal(int err) {
  return err == EACCES || err == EPERM ? Found::kRefused : Found::kNothing;
}

// Appends '/' and `name` to the path `dir`; false when it does not fit.
bool AppendName(char* dir, size_t size, const char* name) {
  const size_t used = std::strlen(dir);
  const size_t length = std::strlen(name);
  if (used + 1 + length >= size) return false;
  dir[used] = '/';
  std::memcpy(dir + used + 1, name, length + 1);
  return true;
}

// Appends to the path `dir` the entry of that directory whose name is
// `name` without regard to case. A refused look appends the name as
// written, so that the open of the whole path meets the refusal too.
Found AppendEntry(char* dir, size_t size, const char* name) {
  const size_t used = std::strlen(dir);
  const size_t nameLength = std::strlen(name);
  // The name as written wins over its case variants.
  if (!AppendName(dir, size, name)) return Found::kNothing;
  struct stat st;
  if (lstat(dir, &st) == 0) return Found::kEntry;
  const Found written = Refusal(errno);
  dir[used] = '\0';
  const Directory stream(opendir(dir[0] == '\0' ? "/" : dir));
  // A directory that may be searched but not listed may hold a case variant.
  const Found unlisted = !stream.IsOpen() ? Refusal(errno) : Found::kNothing;
  if (written == Found::kRefused || unlisted == Found::kRefused) {
    dir[used] = '/';
    return Found::kRefused;
  }
  if (!stream.IsOpen()) return Found::kNothing;
  Found found = Found::kNothing;
  for (struct dirent* entry = readdir(stream.get()); entry != nullptr && found == Found::kNothing;
       entry = readdir(stream.get())) {
    const size_t length = std::strlen(entry->d_name);
    if (length != nameLength || !base::SameIgnoringAsciiCase(name, entry->d_name, length) ||
        used + 1 + length >= size) {
      continue;
    }
    dir[used] = '/';
    std::memcpy(dir + used + 1, entry->d_name, length + 1);
    found = Found::kEntry;
  }
  return found;
}

}  // namespace

bool Os2FindRealSysLevel(PCSZ path, char* out, size_t size) {
  if (!NamesSysLevel(path)) return false;
  char found[kNativePathMax];
  const char root[] = {kOs2BootDrive, ':', '\0'};
  if (Os2NativePath(root, found, sizeof found, nullptr, nullptr) != NO_ERROR) return false;
  size_t rootLength = std::strlen(found);
  while (rootLength > 0 && found[rootLength - 1] == '/') found[--rootLength] = '\0';
  // Past a refusal the parts are taken as written: nothing more can be seen.
  Found last = Found::kEntry;
  for (const char* part : kSysLevelParts) {
    if (last == Found::kRefused) {
      if (!AppendName(found, sizeof found, part)) return false;
      continue;
    }
    last = AppendEntry(found, sizeof found, part);
    if (last == Found::kNothing) return false;
  }
  // A directory of that name is no system level file; a dangling link is
  // none either. The open of a refused path answers the refusal.
  struct stat st;
  const Found file = last == Found::kRefused ? last
                     : stat(found, &st) != 0 ? Refusal(errno)
                     : S_ISDIR(st.st_mode)   ? Found::kNothing
                                             : Found::kEntry;
  if (file == Found::kNothing || std::strlen(found) >= size) return false;
  std::strcpy(out, found);
  return true;
}

bool Os2OpenVirtualSysLevel(PCSZ path, HFILE* file, APIRET* rc) {
  if (file == nullptr || rc == nullptr || !NamesSysLevel(path)) return false;
  const char mark = Os2LocaleLanguageMark();
  std::lock_guard<std::mutex> lock(gVirtualFilesLock);
  *rc = ERROR_TOO_MANY_OPEN_FILES;
  for (size_t slot = 0; slot < kVirtualFileCount; ++slot) {
    if (!gVirtualFiles[slot].open) {
      gVirtualFiles[slot] = {true, mark, 0};
      *file = kVirtualHandleBase + HFILE(slot);
      *rc = NO_ERROR;
      break;
    }
  }
  return true;
}

bool Os2IsVirtualHandle(HFILE file) { return file >= kVirtualHandleBase; }

APIRET Os2VirtualRead(HFILE file, PVOID buffer, ULONG length, PULONG actual) {
  std::lock_guard<std::mutex> lock(gVirtualFilesLock);
  VirtualFile* virtualFile = VirtualFileOf(file);
  if (virtualFile == nullptr) return ERROR_INVALID_HANDLE;
  char bytes[kSysLevelSize] = {};
  bytes[kLanguageMarkOffset] = virtualFile->mark;
  ULONG done = 0;
  if (virtualFile->position < kSysLevelSize) {
    ULONG left = ULONG(kSysLevelSize) - virtualFile->position;
    done = length < left ? length : left;
    std::memcpy(buffer, bytes + virtualFile->position, done);
  }
  virtualFile->position += done;
  *actual = done;
  return NO_ERROR;
}

APIRET Os2VirtualSetFilePtr(HFILE file, LONG distance, ULONG method, PULONG newPosition) {
  std::lock_guard<std::mutex> lock(gVirtualFilesLock);
  VirtualFile* virtualFile = VirtualFileOf(file);
  if (virtualFile == nullptr) return ERROR_INVALID_HANDLE;
  const long long origins[] = {0, virtualFile->position, kSysLevelSize};  // FILE_BEGIN, CURRENT, END
  long long position = origins[method] + distance;
  if (position < 0 || position > 0xFFFFFFFFLL) return ERROR_INVALID_PARAMETER;  // as lseek's EINVAL
  virtualFile->position = ULONG(position);
  *newPosition = virtualFile->position;
  return NO_ERROR;
}

APIRET Os2VirtualClose(HFILE file) {
  std::lock_guard<std::mutex> lock(gVirtualFilesLock);
  VirtualFile* virtualFile = VirtualFileOf(file);
  if (virtualFile == nullptr) return ERROR_INVALID_HANDLE;
  virtualFile->open = false;
  return NO_ERROR;
}

}  // namespace denlo::os2
