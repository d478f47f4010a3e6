// SPDX-License-Identifier: MIT
// System values and the environment.
#include <unistd.h>

#include <cstring>

#include "base.h"
#include "os2_files.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kBootDriveNumber = ULONG(kOs2BootDrive - 'A' + 1);  // 1 is A:

// The value of the environment entry "NAME=value" when its NAME equals
// `name` without regard to ASCII case; nullptr otherwise. A NAME ends at the
// entry's first '=', so a `name` that holds one names no entry.
const char* ValueOf(const char* entry, const char* name) {
  if (std::strchr(name, '=') != nullptr || !base::StartsIgnoringAsciiCase(entry, name)) {
    return nullptr;
  }
  const char* end = entry + std::strlen(name);
  return *end == '=' ? end + 1 : nullptr;
}

}  // namespace

APIRET DosQuerySysInfo(ULONG first, ULONG last, PVOID buffer, ULONG size) {
  if (buffer == nullptr || first != QSV_BOOT_DRIVE || last != QSV_BOOT_DRIVE) {
    return ERROR_INVALID_PARAMETER;
  }
  if (size < sizeof(ULONG)) return ERROR_BUFFER_OVERFLOW;
  const ULONG value = kBootDriveNumber;
  std::memcpy(buffer, &value, sizeof value);
  return NO_ERROR;
}

APIRET DosScanEnv(PCSZ name, PCSZ* value) {
  if (name == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  if (name[0] == '\0' || environ == nullptr) return ERROR_ENVVAR_NOT_FOUND;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* found = ValueOf(*entry, name);
    if (found != nullptr) {
      *value = found;
      return NO_ERROR;
    }
  }
  return ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace denlo::os2
