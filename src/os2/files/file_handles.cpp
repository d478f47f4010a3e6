// SPDX-License-Identifier: MIT
// File handles: DosOpen and the calls on an open handle.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base.h"
#include "os2_descriptor.h"
#include "os2_files.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kExistsMask = 0x000F;
constexpr ULONG kNewMask = 0x00F0;
constexpr ULONG kAccessMask = 0x0007;
constexpr ULONG kShareMask = 0x0070;
// Rounds of open, then create: a file may come and go between the two.
constexpr int kCreateTries = 4;
constexpr ULONG kDeviceConsole = DAW_STDIN | DAW_STDOUT;

// A unique name is the path, '.' and six of these, drawn anew for every try.
constexpr char kUniqueLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kUniqueLength = 6;
constexpr int kUniqueTries = 64;
constexpr ULONG kUniqueFlags = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kUniqueMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;

#ifdef DENLO_TEST_SEAMS
// A test's letters for the first try of the next unique name; "" for none.
char gFirstUniqueLetters[kUniqueLength + 1] = "";
#endif

// A test's limit on every read of a regular file; kNoReadLimit for none.
constexpr ULONG kNoReadLimit = ULONG(-1);
DENLO_TEST_SETTING ULONG gReadLimit = kNoReadLimit;

// Lets a test step in before opens and writes (os2test.h); nullptr for none.
DENLO_TEST_SETTING Os2TestFileStep gFileStep = nullptr;

// A test's answers for the next DosResetBuffer and DosClose; 0 for none.
DENLO_TEST_SETTING APIRET gFlushFailure = NO_ERROR;
DENLO_TEST_SETTING APIRET gCloseFailure = NO_ERROR;

struct OpenRequest {
  ULONG exists;  // OPEN_ACTION_*_IF_EXISTS
  bool create;
  int access;    // O_RDONLY, O_WRONLY, O_RDWR
  int lock;      // 0, LOCK_SH or LOCK_EX
};

struct AccessMode {
  ULONG mode;
  int access;
};
const AccessMode kAccessModes[] = {{OPEN_ACCESS_READONLY, O_RDONLY},
                                   {OPEN_ACCESS_WRITEONLY, O_WRONLY},
                                   {OPEN_ACCESS_READWRITE, O_RDWR}};

// Sharing is kept with flock. Denying write to others takes a shared lock
// for a reader and an exclusive one for a writer; denying read always takes
// an exclusive one.
struct ShareMode {
  ULONG mode;
  int readerLock;
  int writerLock;
};
const ShareMode kShareModes[] = {{OPEN_SHARE_DENYREADWRITE, LOCK_EX, LOCK_EX},
                                 {OPEN_SHARE_DENYWRITE, LOCK_SH, LOCK_EX},
                                 {OPEN_SHARE_DENYREAD, LOCK_EX, LOCK_EX},
                                 {OPEN_SHARE_DENYNONE, 0, 0}};

APIRET ParseOpen(ULONG openFlags, ULONG openMode, OpenRequest* request) {
  request->exists = openFlags & kExistsMask;
  ULONG onNew = openFlags & kNewMask;
  if (request->exists > OPEN_ACTION_REPLACE_IF_EXISTS ||
      (onNew != OPEN_ACTION_FAIL_IF_NEW && onNew != OPEN_ACTION_CREATE_IF_NEW) ||
      (request->exists == OPEN_ACTION_FAIL_IF_EXISTS && onNew == OPEN_ACTION_FAIL_IF_NEW)) {
    return ERROR_INVALID_PARAMETER;
  }
  request->create = onNew == OPEN_ACTION_CREATE_IF_NEW;
  const AccessMode* access = nullptr;
  for (const AccessMode& row : kAccessModes) {
    if (row.mode == (openMode & kAccessMask)) access = &row;
  }
  const ShareMode* share = nullptr;
  for (const ShareMode& row : kShareModes) {
    if (row.mode == (openMode & kShareMask)) share = &row;
  }
  if (access == nullptr || share == nullptr) return ERROR_INVALID_PARAMETER;
  request->access = access->access;
  bool writes = access->access != O_RDONLY;
  if (request->exists == OPEN_ACTION_REPLACE_IF_EXISTS && !writes) return ERROR_INVALID_PARAMETER;
  request->lock = writes ? share->writerLock : share->readerLock;
  return NO_ERROR;
}

APIRET OpenError(int err, const char* native, bool writes) {
  // O_NOFOLLOW met a symbolic link: a write is never redirected through one.
  if (err == ELOOP && writes) return ERROR_ACCESS_DENIED;
  return Os2PathError(err, native);
}

// An open never waits, since a FIFO without a writer or a line without
// carrier would hold it for ever. So the open is made non-blocking, and
// this makes the handle blocking again, to wait like any other.
APIRET Unblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return NO_ERROR;
  return Os2MapErrno(errno);
}

// Opens or creates the file into `*fd`; *created tells which happened. On
// failure the owner holds nothing, or what is closed with it.
APIRET OpenOrCreate(const char* native, const OpenRequest& request, mode_t permissions,
                    Descriptor* fd, bool* created) {
  bool writes = request.access != O_RDONLY;
  int flags = request.access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (writes ? O_NOFOLLOW : 0);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    if (request.exists != OPEN_ACTION_FAIL_IF_EXISTS) {
      *fd = Descriptor(open(native, flags));
      if (fd->IsOpen()) {
        *created = false;
        return Unblock(fd->get());
      }
      if (errno != ENOENT || !request.create) return OpenError(errno, native, writes);
    }
    *fd = Descriptor(open(native, flags | O_CREAT | O_EXCL, permissions));
    if (fd->IsOpen()) {
      *created = true;
      const APIRET rc = Unblock(fd->get());
      if (rc != NO_ERROR) unlink(native);
      return rc;
    }
    if (errno != EEXIST || request.exists == OPEN_ACTION_FAIL_IF_EXISTS) {
      return OpenError(errno, native, writes);
    }
  }
  return ERROR_FILE_EXISTS;
}

// Checks for a directory, then locks, then sets the size. The lock comes
// first so that an open in conflict never empties another's file.
APIRET PrepareOpened(int fd, const OpenRequest& request, bool created, ULONG size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Os2MapErrno(errno);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  // A file the layer reports as read-only is not written, whoever asks; root
  // would pass open(2)'s own check. One just created read-only may be filled.
  if (!created && request.access != O_RDONLY && (st.st_mode & S_IWUSR) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (request.lock != 0 && flock(fd, request.lock | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return ERROR_SHARING_VIOLATION;
  }  // a file system without flock support leaves the file unlocked
  bool replaces = !created && request.exists == OPEN_ACTION_REPLACE_IF_EXISTS;
  if ((replaces || (created && size > 0)) && ftruncate(fd, off_t(size)) != 0) {
    return Os2MapErrno(errno);
  }
  return NO_ERROR;
}

// The system level file, found at `native`, opened for a plain read: only
// a regular file is read, so a FIFO there can never hold the reader.
APIRET OpenSysLevel(const char* native, const OpenRequest& request, HFILE* file, PULONG action) {
  Descriptor fd(Os2OpenRegularFile(native));
  if (!fd.IsOpen()) return Os2PathError(errno, native);
  const APIRET rc = PrepareOpened(fd.get(), request, false, 0);
  if (rc != NO_ERROR) return rc;
  *file = HFILE(fd.Release());
  *action = FILE_EXISTED;
  return NO_ERROR;
}

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `length` random letters and digits at `out`; false when the
// system has no random bytes to give.
bool RandomLetters(char* out, size_t length) {
  unsigned char bytes[kUniqueLength];
  if (length > sizeof bytes) return false;
#ifdef DENLO_TEST_SEAMS
  if (gFirstUniqueLetters[0] != '\0' && length == kUniqueLength) {
    std::memcpy(out, gFirstUniqueLetters, length);
    gFirstUniqueLetters[0] = '\0';
    return true;
  }
#endif
  size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  const size_t letters = sizeof kUniqueLetters - 1;
  for (size_t i = 0; i < length; ++i) out[i] = kUniqueLetters[bytes[i] % letters];
  return true;
}

// The read length a test's limit leaves for a regular file.
ULONG LimitedLength(ULONG length, bool regular) {
  if (!regular || gReadLimit == kNoReadLimit) return length;
  return gReadLimit < length ? gReadLimit : length;
}

// Waits until a non-blocking handle (a pipe that the parent handed down
// that way) takes more, as a write to a blocking one would wait; false when
// it cannot be waited for.
bool WaitUntilWritable(int fd) {
  pollfd ready = {fd, POLLOUT, 0};
  for (;;) {
    const int n = poll(&ready, 1, -1);
    if (n > 0) return true;  // also for an error, which the next write names
    if (n < 0 && errno != EINTR) return false;
  }
}

// DosOpen on a native path; a file it creates gets `permissions` less the
// umask.
APIRET OpenNativeWith(const char* native, ULONG openFlags, ULONG openMode, ULONG size,
                      mode_t permissions, HFILE* file, PULONG action) {
  OpenRequest request;
  APIRET rc = ParseOpen(openFlags, openMode, &request);
  if (rc != NO_ERROR) return rc;
  Descriptor fd;
  bool created = false;
  if (gFileStep != nullptr) gFileStep(native, 0);
  rc = OpenOrCreate(native, request, permissions, &fd, &created);
  if (rc != NO_ERROR) return rc;
  rc = PrepareOpened(fd.get(), request, created, size);
  if (rc != NO_ERROR) {
    if (created) unlink(native);
    return rc;
  }
  *file = HFILE(fd.Release());
  bool replaced = !created && request.exists == OPEN_ACTION_REPLACE_IF_EXISTS;
  *action = created ? FILE_CREATED : replaced ? FILE_TRUNCATED : FILE_EXISTED;
  return NO_ERROR;
}

// What a new file takes of the regular file it is to replace.
struct ReplacedFile {
  mode_t bits;  // its permission bits
  uid_t owner;
  gid_t group;
};

// The regular file at `native`, if one stands there.
bool RegularFileAt(const char* native, ReplacedFile* replaced) {
  struct stat st;
  if (lstat(native, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *replaced = {st.st_mode & 0777, st.st_uid, st.st_gid};
  return true;
}

// The write permission that only the file's owner may give to its group and
// to others.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Gives the new file `fd` the owner, group and bits of the file it is to
// replace. Until it has that owner and group, its group and others have no
// write permission; where the process may not give them, they get none.
int TakeOwnerAndBits(int fd, const ReplacedFile& replaced) {
  if (fchmod(fd, replaced.bits & ~kOthersWrite) != 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const bool same = st.st_uid == replaced.owner && st.st_gid == replaced.group;
  if (!same && fchown(fd, replaced.owner, replaced.group) != 0) return 0;
  if ((replaced.bits & kOthersWrite) != 0 && fchmod(fd, replaced.bits) != 0) return errno;
  return 0;
}

// Creates a new file at `native`, never more open than the file it is to
// replace: with its bits (less the group's and others' write permission
// until it has its owner) and, where the process may give them, its owner
// and group. Without one, 0666 less the umask.
APIRET CreateUnique(const char* native, const ReplacedFile* replaced, HFILE* file) {
  const mode_t permissions = replaced != nullptr ? replaced->bits & ~kOthersWrite : 0666;
  ULONG action = 0;
  APIRET rc = OpenNativeWith(native, kUniqueFlags, kUniqueMode, 0, permissions, file, &action);
  if (rc != NO_ERROR || replaced == nullptr) return rc;
  Descriptor made(static_cast<int>(*file));
  const int err = TakeOwnerAndBits(made.get(), *replaced);
  if (err == 0) {
    made.Release();  // the caller's handle now
    return NO_ERROR;
  }
  unlink(native);
  return Os2MapErrno(err);
}

}  // namespace

int Os2OpenRegularFile(const char* native) {
  // Reads of a regular file never wait, so the descriptor may stay non-blocking.
  Descriptor fd(open(native, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.IsOpen()) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = ENOENT;
  }
  if (err == 0) return fd.Release();
  (void)fd.Close();  // only read: its close loses nothing, and errno tells the refusal
  errno = err;
  return -1;
}

#ifdef DENLO_TEST_SEAMS
void Os2TestLimitReads(ULONG bytes) { gReadLimit = bytes; }

void Os2TestFailNextFlush(APIRET code) { gFlushFailure = code; }
void Os2TestFailNextClose(APIRET code) { gCloseFailure = code; }

void Os2TestOnFileSteps(Os2TestFileStep step) { gFileStep = step; }

void Os2TestSetUniqueLetters(const char* letters) {
  gFirstUniqueLetters[0] = '\0';
  if (letters != nullptr && std::strlen(letters) == kUniqueLength) {
    std::memcpy(gFirstUniqueLetters, letters, kUniqueLength + 1);
  }
}
#endif

APIRET Os2OpenNative(const char* native, ULONG openFlags, ULONG openMode, ULONG size,
                     ULONG attribute, HFILE* file, PULONG action) {
  const mode_t permissions = (attribute & FILE_READONLY) ? 0444 : 0666;
  return OpenNativeWith(native, openFlags, openMode, size, permissions, file, action);
}

APIRET DosOpen(PCSZ fileName, HFILE* file, PULONG action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, PVOID /*extendedAttributes*/) {
  if (fileName == nullptr || file == nullptr || action == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  OpenRequest request;
  APIRET rc = ParseOpen(openFlags, openMode, &request);
  if (rc != NO_ERROR) return rc;
  char native[kNativePathMax];
  bool os2 = false;
  rc = Os2NativePath(fileName, native, sizeof native, &os2, nullptr);
  if (rc != NO_ERROR) return rc;
  if (os2) {
    const bool plainRead = request.access == O_RDONLY && !request.create &&
                           request.exists == OPEN_ACTION_OPEN_IF_EXISTS;
    const bool real = Os2FindRealSysLevel(fileName, native, sizeof native);
    if (plainRead && real) return OpenSysLevel(native, request, file, action);
    if (plainRead && Os2OpenVirtualSysLevel(fileName, file, &rc)) {
      if (rc == NO_ERROR) *action = FILE_EXISTED;
      return rc;
    }
  }
  return Os2OpenNative(native, openFlags, openMode, size, attribute, file, action);
}

APIRET DosRead(HFILE file, PVOID buffer, ULONG length, PULONG actual) {
  if (actual == nullptr || (buffer == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
  *actual = 0;
  if (Os2IsVirtualHandle(file)) return Os2VirtualRead(file, buffer, length, actual);
  int fd = int(file);
  // A regular file gives all it has; a pipe or a terminal gives what is there now.
  bool whole = IsRegularFile(fd);
  length = LimitedLength(length, whole);
  char* at = static_cast<char*>(buffer);
  ULONG done = 0;
  while (done < length) {
    ssize_t n = read(fd, at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Os2MapErrno(errno);
    if (n == 0) break;
    done += ULONG(n);
    if (!whole) break;
  }
  *actual = done;
  return NO_ERROR;
}

APIRET DosWrite(HFILE file, const void* buffer, ULONG length, PULONG actual) {
  if (actual == nullptr || (buffer == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
  *actual = 0;
  if (Os2IsVirtualHandle(file)) return ERROR_ACCESS_DENIED;  // the read-only system level file
  if (gFileStep != nullptr) gFileStep(nullptr, file);
  const char* at = static_cast<const char*>(buffer);
  ULONG done = 0;
  while (done < length) {
    ssize_t n = write(int(file), at + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(int(file))) {
      continue;
    }
    if (n < 0) {
      *actual = done;
      return Os2MapErrno(errno);
    }
    done += ULONG(n);
  }
  *actual = done;
  return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE file, LONG distance, ULONG method, PULONG newPosition) {
  const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};  // FILE_BEGIN, FILE_CURRENT, FILE_END
  if (newPosition == nullptr || method > FILE_END) return ERROR_INVALID_PARAMETER;
  if (Os2IsVirtualHandle(file)) return Os2VirtualSetFilePtr(file, distance, method, newPosition);
  off_t position = lseek(int(file), off_t(distance), kWhence[method]);
  if (position < 0) return Os2MapErrno(errno);
  *newPosition = position > off_t(UINT32_MAX) ? UINT32_MAX : ULONG(position);
  return NO_ERROR;
}

APIRET DosClose(HFILE file) {
  if (Os2IsVirtualHandle(file)) return Os2VirtualClose(file);
  const APIRET planted = TakePlanted(&gCloseFailure);
  const int err = CloseDescriptor(int(file));
  return err != 0 ? Os2MapErrno(err) : planted;
}

APIRET DosQueryHType(HFILE file, PULONG type, PULONG attribute) {
  if (type == nullptr || attribute == nullptr) return ERROR_INVALID_PARAMETER;
  if (Os2IsVirtualHandle(file)) {
    *type = HANDTYPE_FILE;
    *attribute = 0;
    return NO_ERROR;
  }
  struct stat st;
  if (fstat(int(file), &st) != 0) return Os2MapErrno(errno);
  // Character devices (terminals, the null device) are devices, as on OS/2;
  // a terminal is the console.
  *attribute = 0;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    *type = HANDTYPE_DEVICE;
    if (isatty(int(file))) *attribute = kDeviceConsole;
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *type = HANDTYPE_PIPE;
  } else {
    *type = HANDTYPE_FILE;
  }
  return NO_ERROR;
}

APIRET DosResetBuffer(HFILE file) {
  const APIRET planted = TakePlanted(&gFlushFailure);
  if (fsync(int(file)) == 0) return planted;
  // Pipes, terminals and the like have nothing to write through.
  if (errno == EINVAL || errno == EROFS) return planted;
  return Os2MapErrno(errno);
}

APIRET Os2CreateUniqueFile(PCSZ path, PSZ name, ULONG size, HFILE* file) {
  if (path == nullptr || name == nullptr || file == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t length = base::BoundedLength(path, CCHMAXPATH);
  const size_t total = length + 1 + kUniqueLength;
  if (total >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  if (total >= size) return ERROR_BUFFER_OVERFLOW;
  char replaced[kNativePathMax];
  APIRET rc = Os2NativePath(path, replaced, sizeof replaced, nullptr, nullptr);
  if (rc != NO_ERROR) return rc;
  ReplacedFile old = {};
  const bool replacesFile = RegularFileAt(replaced, &old);
  std::memcpy(name, path, length);
  name[length] = '.';
  name[total] = '\0';
  rc = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kUniqueTries && rc == ERROR_FILE_EXISTS; ++attempt) {
    if (!RandomLetters(name + length + 1, kUniqueLength)) return ERROR_GEN_FAILURE;
    char native[kNativePathMax];
    rc = Os2NativePath(name, native, sizeof native, nullptr, nullptr);
    if (rc != NO_ERROR) return rc;
    sigset_t before;
    Os2HoldEndingSignals(&before);
    rc = CreateUnique(native, replacesFile ? &old : nullptr, file);
    if (rc == NO_ERROR) Os2KeepTemporary(native);
    Os2ReleaseEndingSignals(&before);
  }
  return rc;
}

APIRET Os2HoldStandardHandles(PULONG closed) {
  if (closed == nullptr) return ERROR_INVALID_PARAMETER;
  *closed = 0;
  for (int handle = 0; handle <= 2; ++handle) {
    if (fcntl(handle, F_GETFD) >= 0 || errno != EBADF) continue;
    // open(2) takes the lowest free number, and no lower one is free, so the
  // null device lands on `handle`.
    Descriptor fd(open("/dev/null", O_RDWR | O_NOCTTY));
    if (!fd.IsOpen()) return Os2MapErrno(errno);
    if (fd.get() != handle) return ERROR_GEN_FAILURE;
    fd.Release();  // it stands for the standard handle from now on
    *closed |= ULONG(1) << handle;
  }
  return NO_ERROR;
}

}  // namespace denlo::os2
