// SPDX-License-Identifier: MIT
// The boot drive and the "?:" prefix that stands for it.
#include "ufil4.h"

namespace denlo::ufil4 {
using namespace os2;

namespace {

constexpr char kFallbackBootDrive = 'C';
constexpr ULONG kLastDriveNumber = 26;  // Z:

}  // namespace

char QueryBootDrive() {
  ULONG number = 0;
  APIRET rc = DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &number, sizeof number);
  if (rc != NO_ERROR || number == 0 || number > kLastDriveNumber) return kFallbackBootDrive;
  return char('A' - 1 + number);
}

void ResolveBootDrive(char* path) {
  if (path != nullptr && path[0] == '?' && path[1] == ':') path[0] = QueryBootDrive();
}

}  // namespace denlo::ufil4
