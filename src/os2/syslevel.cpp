// SPDX-License-Identifier: MIT
// The boot drive's system level file, made from the locale when the drive
// holds none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os2_files.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

const char* const kSysLevelParts[] = {"OS2", "INSTALL", "SYSLEVEL.OS2"};
constexpr size_t kSysLevelPartCount = sizeof kSysLevelParts / sizeof kSysLevelParts[0];
constexpr size_t kSysLevelSize = 47;
constexpr size_t kLanguageMarkOffset = 46;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool SameCaseless(const char* a, const char* b, size_t length) {
  if (std::strlen(b) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// "C:\OS2\INSTALL\SYSLEVEL.OS2" in any case, with '\' or '/'.
bool NamesSysLevel(PCSZ path) {
  if (path == nullptr || AsciiUpper(path[0]) != kOs2BootDrive || path[1] != ':') return false;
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

// Appends to `dir` the entry of it named `name` without regard to case.
bool AppendEntry(char* dir, size_t size, const char* name) {
  size_t used = std::strlen(dir);
  size_t nameLength = std::strlen(name);
  struct stat st;
  if (used + 1 + nameLength < size) {  // the name as written wins over its case variants
    dir[used] = '/';
    std::memcpy(dir + used + 1, name, nameLength + 1);
    if (lstat(dir, &st) == 0) return true;
    dir[used] = '\0';
  }
  DIR* stream = opendir(dir[0] == '\0' ? "/" : dir);
  if (stream == nullptr) return false;
  bool found = false;
  for (struct dirent* entry = readdir(stream); entry != nullptr && !found;
       entry = readdir(stream)) {
    size_t length = std::strlen(entry->d_name);
    if (!SameCaseless(name, entry->d_name, nameLength) || used + 1 + length >= size) {
      continue;
    }
    dir[used] = '/';
    std::memcpy(dir + used + 1, entry->d_name, length + 1);
    found = true;
  }
  closedir(stream);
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
  for (const char* part : kSysLevelParts) {
    if (!AppendEntry(found, sizeof found, part)) return false;
  }
  struct stat st;
  if (stat(found, &st) != 0 || S_ISDIR(st.st_mode) || std::strlen(found) >= size) return false;
  std::strcpy(out, found);
  return true;
}

bool Os2OpenVirtualSysLevel(PCSZ path, HFILE* file) {
  char real[kNativePathMax];
  if (file == nullptr || !NamesSysLevel(path) || Os2FindRealSysLevel(path, real, sizeof real)) {
    return false;
  }
  int fd = memfd_create("SYSLEVEL.OS2", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  char bytes[kSysLevelSize] = {};
  bytes[kLanguageMarkOffset] = Os2LocaleLanguageMark();
  const int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (write(fd, bytes, sizeof bytes) != ssize_t(sizeof bytes) ||
      fcntl(fd, F_ADD_SEALS, kSeals) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }
  *file = HFILE(fd);
  return true;
}

}  // namespace denlo::os2
