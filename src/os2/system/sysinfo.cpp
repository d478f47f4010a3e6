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
// `name` (`length` bytes, without '=') without regard to ASCII case;
// nullptr otherwise.
const char* ValueOf(const char* entry, const char* name, size_t length) {
  if (!base::StartsIgnoringAsciiCase(entry, name)) return nullptr;
  return entry[length] == '=' ? entry + length + 1 : nullptr;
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
  // A NAME ends at an entry's first '=', so a name that holds one names none.
  if (name[0] == '\0' || std::strchr(name, '=') != nullptr || environ == nullptr) {
    return ERROR_ENVVAR_NOT_FOUND;
  }
  const size_t length = std::strlen(name);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* found = ValueOf(*entry, name, length);
    if (found != nullptr) {
      *value = found;
      return NO_ERROR;
    }
  }
  return ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace denlo::os2
