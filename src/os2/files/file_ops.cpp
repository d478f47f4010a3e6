// SPDX-License-Identifier: MIT
// Deleting, copying and moving files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "os2_descriptor.h"
#include "os2_files.h"
#include "os2_internal.h"
#include "os2test.h"

namespace denlo::os2 {

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Lets a test step in just before the rename of Os2MoveReplace; nullptr for none.
DENLO_TEST_SETTING Os2TestFileStep gRenameStep = nullptr;

APIRET CopyBytes(int in, int out) {
  char chunk[kCopyChunk];
  for (;;) {
    ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Os2MapErrno(errno);
    if (n == 0) return NO_ERROR;
    for (ssize_t done = 0; done < n;) {
      ssize_t written = write(out, chunk + done, size_t(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return Os2MapErrno(errno);
      done += written;
    }
  }
}

// Opens the target: created new, or, to replace it, opened as it stands and
// locked before it is emptied. A target that is the source itself answers
// 32, and a read-only target 5, whoever asks (root would pass open(2)'s own
// check, so the test is made here).
APIRET OpenTarget(const char* target, const struct stat& source, bool replace, Descriptor* out,
                  bool* created) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = open(target, flags | O_CREAT | O_EXCL, source.st_mode & 0777);
  *created = fd >= 0;
  if (!*created && errno == EEXIST && replace) fd = open(target, flags);
  if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : Os2PathError(errno, target);
  Descriptor opened(fd);
  struct stat st;
  APIRET rc = NO_ERROR;
  if (fstat(fd, &st) != 0) {
    rc = Os2MapErrno(errno);
  } else if (st.st_dev == source.st_dev && st.st_ino == source.st_ino) {
    rc = ERROR_SHARING_VIOLATION;
  } else if (!*created && (st.st_mode & S_IWUSR) == 0) {
    rc = ERROR_ACCESS_DENIED;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    rc = ERROR_SHARING_VIOLATION;
  } else if (ftruncate(fd, 0) != 0) {
    rc = Os2MapErrno(errno);
  }
  if (rc == NO_ERROR) {
    *out = std::move(opened);
  } else if (*created) {
    unlink(target);
  }
  return rc;
}

APIRET CopyOpened(int in, const struct stat& st, const char* target, bool replace) {
  Descriptor out;
  bool created = false;
  APIRET rc = OpenTarget(target, st, replace, &out, &created);
  if (rc != NO_ERROR) return rc;
  rc = CopyBytes(in, out.get());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (rc == NO_ERROR && fchmod(out.get(), st.st_mode & 0777) != 0) rc = Os2MapErrno(errno);
  if (rc == NO_ERROR && futimens(out.get(), times) != 0) rc = Os2MapErrno(errno);
  const int closed = out.Close();
  if (closed != 0 && rc == NO_ERROR) rc = Os2MapErrno(closed);
  if (rc != NO_ERROR && created) unlink(target);
  return rc;
}

// The code of a failed rename. ENOENT while the source is there means that
// the target's path is missing.
APIRET RenameError(int err, const char* source, const char* target) {
  struct stat st;
  if (err == ENOENT && lstat(source, &st) == 0) return Os2PathError(err, target);
  return Os2PathError(err, source);
}

// rename(2) that never replaces: OS/2's DosMove fails on an existing target.
int RenameNoReplace(const char* source, const char* target) {
  if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (lstat(target, &st) == 0) return EEXIST;  // a file system without the flag
  return rename(source, target) == 0 ? 0 : errno;
}

// Two file systems under one drive letter are still one drive, so the move
// is made by copy and delete. Native paths answer 17 and leave that to the
// caller.
APIRET MoveNative(const char* source, const char* target, bool oneDrive) {
  int err = RenameNoReplace(source, target);
  if (err == 0) return NO_ERROR;
  if (err == EXDEV && !oneDrive) return ERROR_NOT_SAME_DEVICE;
  if (err == EXDEV) {
    APIRET rc = Os2CopyNative(source, target, false);
    if (rc != NO_ERROR) return rc;
    if (unlink(source) == 0) return NO_ERROR;
    rc = Os2PathError(errno, source);
    unlink(target);  // so that a move that cannot remove its source leaves one file, not two
    return rc;
  }
  return RenameError(err, source, target);
}

}  // namespace

#ifdef DENLO_TEST_SEAMS
void Os2TestOnRename(Os2TestFileStep step) { gRenameStep = step; }
#endif

// A source that is no regular file is never read: a directory answers 5, a
// FIFO or a device 2, as a missing file.
APIRET Os2CopyNative(const char* source, const char* target, bool replace) {
  const int in = Os2OpenRegularFile(source);
  if (in < 0) return Os2PathError(errno, source);
  const Descriptor held(in);
  struct stat st;
  if (fstat(in, &st) != 0) return Os2MapErrno(errno);
  if (flock(in, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return ERROR_SHARING_VIOLATION;
  return CopyOpened(in, st, target, replace);
}

APIRET DosDelete(PCSZ path) {
  char native[kNativePathMax];
  APIRET rc = Os2NativePath(path, native, sizeof native, nullptr, nullptr);
  if (rc != NO_ERROR) return rc;
  struct stat st;
  if (lstat(native, &st) != 0) return Os2PathError(errno, native);
  // As on OS/2, a directory or a read-only file is not deleted; a link is
  // removed itself, whatever its target.
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  if (!Os2IsKeptTemporary(native)) {
    if (unlink(native) != 0) return Os2PathError(errno, native);
    return NO_ERROR;
  }
  sigset_t before;
  Os2HoldEndingSignals(&before);
  const int err = unlink(native) == 0 ? 0 : errno;
  if (err == 0) Os2ForgetTemporary();
  Os2ReleaseEndingSignals(&before);
  return err == 0 ? NO_ERROR : Os2PathError(err, native);
}

APIRET DosCopy(PCSZ source, PCSZ target, ULONG option) {
  if (source == nullptr || target == nullptr || (option & ~ULONG(DCPY_EXISTING)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  char from[kNativePathMax];
  char to[kNativePathMax];
  APIRET rc = Os2NativePath(source, from, sizeof from, nullptr, nullptr);
  if (rc == NO_ERROR) rc = Os2NativePath(target, to, sizeof to, nullptr, nullptr);
  if (rc != NO_ERROR) return rc;
  return Os2CopyNative(from, to, (option & DCPY_EXISTING) != 0);
}

APIRET Os2MoveReplace(PCSZ source, PCSZ target) {
  char from[kNativePathMax];
  char to[kNativePathMax];
  char driveFrom = 0;
  char driveTo = 0;
  APIRET rc = Os2NativePath(source, from, sizeof from, nullptr, &driveFrom);
  if (rc == NO_ERROR) rc = Os2NativePath(target, to, sizeof to, nullptr, &driveTo);
  if (rc != NO_ERROR) return rc;
  if (driveFrom != 0 && driveTo != 0 && driveFrom != driveTo) return ERROR_NOT_SAME_DEVICE;
  // Once the temporary file has its final name, no signal may remove it.
  const bool temporary = Os2IsKeptTemporary(from);
  sigset_t before;
  if (temporary) Os2HoldEndingSignals(&before);
  if (gRenameStep != nullptr) gRenameStep(from, 0);
  const int err = rename(from, to) == 0 ? 0 : errno;
  if (temporary && err == 0) Os2ForgetTemporary();
  if (temporary) Os2ReleaseEndingSignals(&before);
  return err == 0 ? NO_ERROR : RenameError(err, from, to);
}

APIRET DosMove(PCSZ source, PCSZ target) {
  char from[kNativePathMax];
  char to[kNativePathMax];
  bool os2From = false;
  bool os2To = false;
  char driveFrom = 0;
  char driveTo = 0;
  APIRET rc = Os2NativePath(source, from, sizeof from, &os2From, &driveFrom);
  if (rc == NO_ERROR) rc = Os2NativePath(target, to, sizeof to, &os2To, &driveTo);
  if (rc != NO_ERROR) return rc;
  if (os2From && os2To && driveFrom != driveTo) return ERROR_NOT_SAME_DEVICE;
  return MoveNative(from, to, os2From && os2To);
}

}  // namespace denlo::os2
