// SPDX-License-Identifier: MIT
// Standard file information (FILESTATUS3) and fully qualified names.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os2_descriptor.h"
#include "os2_files.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr int kDosEpochYear = 1980;
constexpr int kDosLastYear = kDosEpochYear + 127;
constexpr long long kStatBlockSize = 512;  // the unit of st_blocks
constexpr mode_t kAllWrite = S_IWUSR | S_IWGRP | S_IWOTH;

QWORD NonNegative(long long value) {
  const ULONGLONG v = value < 0 ? 0 : ULONGLONG(value);
  return QWORD{ULONG(v), ULONG(v >> 32)};
}

ULONG Saturated(long long value) {
  if (value < 0) return 0;
  return value > (long long)UINT32_MAX ? UINT32_MAX : ULONG(value);
}

// Whether the name's last component, trailing slashes left out, begins with '.'.
bool IsHiddenName(const char* native) {
  size_t end = std::strlen(native);
  while (end > 0 && native[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && native[start - 1] != '/') --start;
  size_t length = end - start;
  const char* name = native + start;
  if (length == 0 || name[0] != '.') return false;
  return !(length == 1 || (length == 2 && name[1] == '.'));
}

void FillStatus(const struct stat& st, const char* native, FILESTATUS3* status) {
  Os2PackTime(st.st_ctime, &status->fdateCreation, &status->ftimeCreation);
  Os2PackTime(st.st_atime, &status->fdateLastAccess, &status->ftimeLastAccess);
  Os2PackTime(st.st_mtime, &status->fdateLastWrite, &status->ftimeLastWrite);
  bool directory = S_ISDIR(st.st_mode);
  status->cbFile = directory ? 0 : Saturated(st.st_size);
  status->cbFileAlloc = directory ? 0 : Saturated((long long)st.st_blocks * kStatBlockSize);
  status->attrFile = FILE_NORMAL;
  if ((st.st_mode & S_IWUSR) == 0) status->attrFile |= FILE_READONLY;
  if (IsHiddenName(native)) status->attrFile |= FILE_HIDDEN;
  if (directory) status->attrFile |= FILE_DIRECTORY;
}

// The same record with the sizes in 64 bits.
void FillStatusLong(const struct stat& st, const char* native, FILESTATUS3L* status) {
  FILESTATUS3 narrow;
  FillStatus(st, native, &narrow);
  status->fdateCreation = narrow.fdateCreation;
  status->ftimeCreation = narrow.ftimeCreation;
  status->fdateLastAccess = narrow.fdateLastAccess;
  status->ftimeLastAccess = narrow.ftimeLastAccess;
  status->fdateLastWrite = narrow.fdateLastWrite;
  status->ftimeLastWrite = narrow.ftimeLastWrite;
  const bool directory = S_ISDIR(st.st_mode);
  status->cbFile = NonNegative(directory ? 0 : st.st_size);
  status->cbFileAlloc = NonNegative(directory ? 0 : (long long)st.st_blocks * kStatBlockSize);
  status->attrFile = narrow.attrFile;
}

ULONG StatusSize(ULONG level) {
  return level == FIL_STANDARDL ? sizeof(FILESTATUS3L) : sizeof(FILESTATUS3);
}

// Writes the record of `level` for `st` into `info`, which may be unaligned.
void CopyStatus(const struct stat& st, const char* native, ULONG level, PVOID info) {
  if (level == FIL_STANDARDL) {
    FILESTATUS3L status;
    FillStatusLong(st, native, &status);
    std::memcpy(info, &status, sizeof status);
  } else {
    FILESTATUS3 status;
    FillStatus(st, native, &status);
    std::memcpy(info, &status, sizeof status);
  }
}

// Turns a packed date and time into local time; false when they are not a
// valid date and time.
bool UnpackTime(USHORT date, USHORT time, time_t* out) {
  struct tm parts = {};
  parts.tm_year = kDosEpochYear + (date >> 9) - 1900;
  parts.tm_mon = ((date >> 5) & 0x0F) - 1;
  parts.tm_mday = date & 0x1F;
  parts.tm_hour = time >> 11;
  parts.tm_min = (time >> 5) & 0x3F;
  parts.tm_sec = (time & 0x1F) * 2;
  if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday == 0 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 59) {
    return false;
  }
  parts.tm_isdst = -1;
  *out = mktime(&parts);
  return true;
}

// Plans the new time for one date and time pair. It is UTIME_OMIT, which
// leaves the time alone, where the pair is 0 (OS/2's "leave it") or names
// the file's own time at 2-second precision.
bool PlanTime(USHORT date, USHORT time, time_t current, struct timespec* out) {
  out->tv_sec = 0;
  out->tv_nsec = UTIME_OMIT;
  USHORT currentDate = 0;
  USHORT currentTime = 0;
  Os2PackTime(current, &currentDate, &currentTime);
  if ((date == 0 && time == 0) || (date == currentDate && time == currentTime)) return true;
  time_t wanted = 0;
  if (!UnpackTime(date, time, &wanted)) return false;
  out->tv_sec = wanted;
  out->tv_nsec = 0;
  return true;
}

// Writes mode and times through the open O_PATH descriptor, so that the
// object checked is the object changed.
APIRET ApplyToFile(int fd, const char* native, mode_t mode, const struct stat& st,
                   const struct timespec times[2]) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (mode != (st.st_mode & 07777) && chmod(self, mode) != 0) return Os2PathError(errno, native);
  bool anyTime = times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT;
  if (anyTime && utimensat(AT_FDCWD, self, times, 0) != 0) return Os2PathError(errno, native);
  return NO_ERROR;
}

// A symbolic link has no permission bits of its own on Linux, so only its
// own times can change and a read-only request cannot be kept.
APIRET ApplyToLink(const char* native, const FILESTATUS3& status,
                   const struct timespec times[2]) {
  if (status.attrFile & FILE_READONLY) return ERROR_ACCESS_DENIED;
  bool anyTime = times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT;
  if (anyTime && utimensat(AT_FDCWD, native, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Os2PathError(errno, native);
  }
  return NO_ERROR;
}

APIRET SetStatus(const char* native, const FILESTATUS3& status) {
  const Descriptor fd(open(native, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsOpen()) return Os2PathError(errno, native);
  struct stat st;
  APIRET rc = NO_ERROR;
  struct timespec times[2];  // access, modification; the change time is the kernel's
  if (fstat(fd.get(), &st) != 0) {
    rc = Os2MapErrno(errno);
  } else if (!PlanTime(status.fdateLastAccess, status.ftimeLastAccess, st.st_atime, &times[0]) ||
             !PlanTime(status.fdateLastWrite, status.ftimeLastWrite, st.st_mtime, &times[1])) {
    rc = ERROR_INVALID_PARAMETER;
  } else if (S_ISLNK(st.st_mode)) {
    rc = ApplyToLink(native, status, times);
  } else {
    mode_t mode = st.st_mode & 07777;
    mode = (status.attrFile & FILE_READONLY) ? (mode & ~kAllWrite) : (mode | S_IWUSR);
    rc = ApplyToFile(fd.get(), native, mode, st, times);
  }
  return rc;
}

}  // namespace

void Os2PackTime(time_t t, USHORT* date, USHORT* time) {
  struct tm parts = {};
  if (localtime_r(&t, &parts) == nullptr || parts.tm_year + 1900 < kDosEpochYear) {
    *date = USHORT(1 << 5 | 1);  // 1980-01-01 00:00:00
    *time = 0;
    return;
  }
  if (parts.tm_year + 1900 > kDosLastYear) {
    *date = USHORT(127 << 9 | 12 << 5 | 31);
    *time = USHORT(23 << 11 | 59 << 5 | 29);
    return;
  }
  *date = USHORT((parts.tm_year + 1900 - kDosEpochYear) << 9 | (parts.tm_mon + 1) << 5 |
                 parts.tm_mday);
  int seconds = parts.tm_sec > 59 ? 59 : parts.tm_sec;  // a leap second
  *time = USHORT(parts.tm_hour << 11 | parts.tm_min << 5 | seconds / 2);
}

APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size) {
  if (path == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  if (level == FIL_QUERYFULLNAME) {
    char full[kNativePathMax];
    APIRET rc = Os2FullName(path, full, sizeof full);
    if (rc != NO_ERROR) return rc;
    size_t length = std::strlen(full);
    if (length >= size) return ERROR_BUFFER_OVERFLOW;
    std::memcpy(info, full, length + 1);  // `info` may be the path's own buffer
    return NO_ERROR;
  }
  if (level != FIL_STANDARD && level != FIL_STANDARDL) return ERROR_INVALID_PARAMETER;
  if (size < StatusSize(level)) return ERROR_BUFFER_OVERFLOW;
  char native[kNativePathMax];
  APIRET rc = Os2NativePath(path, native, sizeof native, nullptr, nullptr);
  if (rc != NO_ERROR) return rc;
  struct stat st;
  if (stat(native, &st) != 0) return Os2PathError(errno, native);
  CopyStatus(st, native, level, info);
  return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE file, ULONG level, PVOID info, ULONG size) {
  if (info == nullptr || (level != FIL_STANDARD && level != FIL_STANDARDL)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (size < StatusSize(level)) return ERROR_BUFFER_OVERFLOW;
  struct stat st;
  if (fstat(int(file), &st) != 0) return Os2MapErrno(errno);
  CopyStatus(st, "", level, info);
  return NO_ERROR;
}

APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size, ULONG /*options*/) {
  if (path == nullptr || info == nullptr || level != FIL_STANDARD) {
    return ERROR_INVALID_PARAMETER;
  }
  if (size < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  char native[kNativePathMax];
  APIRET rc = Os2NativePath(path, native, sizeof native, nullptr, nullptr);
  if (rc != NO_ERROR) return rc;
  FILESTATUS3 status;
  std::memcpy(&status, info, sizeof status);
  return SetStatus(native, status);
}

}  // namespace denlo::os2
