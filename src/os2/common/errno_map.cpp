// SPDX-License-Identifier: MIT
// errno to OS/2 return codes, in one table.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "os2_files.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

// Each system error with its code and what happened, in the program's own
// English: the code alone may not tell (31 stands for many causes).
struct ErrnoCode {
  int err;
  APIRET code;
  const char* cause;
};

const ErrnoCode kErrnoCodes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, "no such file or directory"},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, "not a directory"},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, "too many open files in the system"},
    {EACCES, ERROR_ACCESS_DENIED, "permission denied"},
    {EPERM, ERROR_ACCESS_DENIED, "operation not permitted"},
    {EISDIR, ERROR_ACCESS_DENIED, "is a directory"},
    {EROFS, ERROR_ACCESS_DENIED, "read-only file system"},
    {EBADF, ERROR_INVALID_HANDLE, "bad file descriptor"},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {EXDEV, ERROR_NOT_SAME_DEVICE, "not on the same file system"},
    {EBUSY, ERROR_SHARING_VIOLATION, "device or resource busy"},
    {ETXTBSY, ERROR_SHARING_VIOLATION, "text file busy"},
    {EEXIST, ERROR_FILE_EXISTS, "file exists"},
    {EINVAL, ERROR_INVALID_PARAMETER, "invalid argument"},
    {ENOSPC, ERROR_DISK_FULL, "no space left on device"},
    {EDQUOT, ERROR_DISK_FULL, "disk quota exceeded"},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, "file name too long"},
    {EPIPE, ERROR_GEN_FAILURE, "broken pipe"},
    {EIO, ERROR_GEN_FAILURE, "input/output error"},
    {ENXIO, ERROR_GEN_FAILURE, "no such device or address"},
    {EFBIG, ERROR_GEN_FAILURE, "file too large"},
    {ECONNRESET, ERROR_GEN_FAILURE, "connection reset by peer"},
};

// The last system error that a call of this thread answered, kept as its
// code and cause, so that a caller that reports a failure can say what
// happened.
struct LastFailure {
  APIRET code;
  const char* cause;
};
thread_local LastFailure tLastFailure = {NO_ERROR, nullptr};

// The directory that holds the last component of `native`.
void ParentDirectory(const char* native, char* out, size_t size) {
  size_t length = std::strlen(native);
  if (length >= size) length = size - 1;
  std::memcpy(out, native, length);
  out[length] = '\0';
  while (length > 1 && out[length - 1] == '/') out[--length] = '\0';
  char* slash = std::strrchr(out, '/');
  if (slash == nullptr) {
    std::strcpy(out, ".");
  } else {
    slash[slash == out ? 1 : 0] = '\0';
  }
}

}  // namespace

APIRET Os2MapErrno(int err, bool missingDirectory) {
  if (err == ENOENT && missingDirectory) {
    tLastFailure = {ERROR_PATH_NOT_FOUND, "no such directory"};
    return ERROR_PATH_NOT_FOUND;
  }
  tLastFailure = {ERROR_GEN_FAILURE, nullptr};
  for (const ErrnoCode& row : kErrnoCodes) {
    if (row.err == err) tLastFailure = {row.code, row.cause};
  }
  return tLastFailure.code;
}

APIRET Os2QueryFailureCause(APIRET code, PCSZ* cause) {
  if (cause == nullptr) return ERROR_INVALID_PARAMETER;
  *cause = code != NO_ERROR && tLastFailure.code == code ? tLastFailure.cause : nullptr;
  return NO_ERROR;
}

APIRET Os2PathError(int err, const char* native) {
  if (err != ENOENT || native == nullptr) return Os2MapErrno(err);
  char parent[kNativePathMax];
  ParentDirectory(native, parent, sizeof parent);
  struct stat st;
  // A directory that was removed while it is the current one is still found
  // as ".", but it has no link left, so it counts as missing.
  bool missing = stat(parent, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0;
  return Os2MapErrno(err, missing);
}

}  // namespace denlo::os2
