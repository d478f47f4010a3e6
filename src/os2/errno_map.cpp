// SPDX-License-Identifier: MIT
// errno to OS/2 return codes, in one table.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "os2_files.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

// Turns Linux errno values into OS/2 return codes through one table, searched from the top until a
// row matches. Errors about a path may need a step before that: ENOENT does not say whether the
// file or its directory is absent, so the parent directory is tested and the answer picks between
// the two OS/2 codes.
struct ErrnoCode {
  int err;
  APIRET code;
};

const ErrnoCode kErrnoCodes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
};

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
    // Keeps the slash only when it is the root's own: "/etc/fstab" gives "/etc", while "/etc"
    // gives "/".
    slash[slash == out ? 1 : 0] = '\0';
  }
}

}  // namespace

APIRET Os2MapErrno(int err, bool missingDirectory) {
  if (err == ENOENT && missingDirectory) return ERROR_PATH_NOT_FOUND;
  for (const ErrnoCode& row : kErrnoCodes) {
    if (row.err == err) return row.code;
  }
  // An errno without a row, such as EIO, ends as the general failure.
  return ERROR_GEN_FAILURE;
}

APIRET Os2PathError(int err, const char* native) {
  if (err != ENOENT || native == nullptr) return Os2MapErrno(err);
  char parent[kNativePathMax];
  ParentDirectory(native, parent, sizeof parent);
  struct stat st;
  // A parent that cannot be examined counts as missing too, and the result is then
  // ERROR_PATH_NOT_FOUND.
  bool missing = stat(parent, &st) != 0 || !S_ISDIR(st.st_mode);
  return Os2MapErrno(err, missing);
}

}  // namespace denlo::os2
