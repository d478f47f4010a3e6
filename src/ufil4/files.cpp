// SPDX-License-Identifier: MIT
// Whole-file and partial reads, writes, forced delete and moves. Each call
// opens, works and closes within itself.
#include <cstring>
#include <utility>

#include "base.h"
#include "owners.h"
#include "ufil4.h"

namespace denlo::ufil4 {
using namespace os2;

namespace {

constexpr ULONG kReadFlags = OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kReadMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;
constexpr ULONG kWriteMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;
constexpr ULONG kReplaceFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG kAppendFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kBlankLimit = 1024;  // larger files are not read by IsFileBlank
constexpr ULONG kLargestFile = 0xFFFFFFFF;  // sizes and lengths are 32 bits
// WriteNewFileRecords writes whole records in pieces of about this size.
constexpr ULONG kWritePiece = 1024 * 1024;

// Copies the caller's path into our own buffer and resolves "?:". A path
// that does not fit is never cut short; it answers 206.
APIRET CopyPath(PCSZ path, char (&copy)[CCHMAXPATH]) {
  size_t length = base::BoundedLength(path, CCHMAXPATH);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(copy, path, length + 1);
  ResolveBootDrive(copy);
  return NO_ERROR;
}

// Opens the caller's path, "?:" resolved, for reading with deny-write. Only
// a regular file is read: anything else (a FIFO, a device) answers 2, as if
// there were no file. The test is made on the open handle, so it also
// catches what was put there after the caller last looked.
APIRET OpenForReading(PCSZ path, os2::File* file) {
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  HFILE handle = 0;
  ULONG action = 0;
  rc = DosOpen(copy, &handle, &action, 0, FILE_NORMAL, kReadFlags, kReadMode, nullptr);
  if (rc != NO_ERROR) return rc;
  os2::File opened(handle);
  ULONG type = HANDTYPE_FILE;
  ULONG attribute = 0;
  rc = DosQueryHType(handle, &type, &attribute);
  if (rc == NO_ERROR && type != HANDTYPE_FILE) rc = ERROR_FILE_NOT_FOUND;
  if (rc == NO_ERROR) *file = std::move(opened);
  return rc;
}

// Opens the file for reading and takes its size from the open file, not
// from its name. If the name passes to another file meanwhile (as a DUMP's
// rename does), one file's size is never paired with another file's bytes.
// A size that does not fit 32 bits answers 111.
APIRET OpenWithSize(PCSZ path, os2::File* file, ULONG* size) {
  APIRET rc = OpenForReading(path, file);
  if (rc != NO_ERROR) return rc;
  FILESTATUS3L status;
  rc = DosQueryFileInfo(file->get(), FIL_STANDARDL, &status, sizeof status);
  if (rc == NO_ERROR && QwordValue(status.cbFile) > kLargestFile) rc = ERROR_BUFFER_OVERFLOW;
  if (rc == NO_ERROR) *size = status.cbFile.ulLo;
  return rc;
}

// Writes the records to the open `file` in pieces of whole records. On a
// failure *failed is the record that holds the first byte not written.
APIRET WriteRecords(HFILE file, const char* records, ULONG count, ULONG recordSize,
                    PULONG failed) {
  const ULONG perPiece = recordSize < kWritePiece ? kWritePiece / recordSize : 1;
  for (ULONG first = 0; first < count;) {
    const ULONG piece = count - first < perPiece ? count - first : perPiece;
    const char* at = records + size_t(first) * recordSize;
    ULONG written = 0;
    const APIRET rc = DosWrite(file, at, piece * recordSize, &written);
    if (rc != NO_ERROR) {
      *failed = first + written / recordSize;
      return rc;
    }
    first += piece;
  }
  return NO_ERROR;
}

// Removes a new file that is not to be put in place. Forced, because it took
// the old file's permission bits and may be read-only. The name is emptied.
void DiscardNewFile(PSZ fresh) {
  (void)DeleteFileForced(fresh);  // the failure that came first is the caller's answer
  fresh[0] = '\0';
}

// Whether the text, up to its terminator, holds no byte above the blank.
bool HoldsOnlyBlanks(const char* text) { return *SkipWhitespace(text) == '\0'; }

// A fully qualified OS/2 name: a drive letter and its colon. A native name
// may hold a colon anywhere else.
bool IsDriveName(const char* name) { return base::IsAsciiLetter(name[0]) && name[1] == ':'; }

// Compares the drive parts of two names, ignoring ASCII case. The drive part
// runs up to and including the first ':', or is the whole name without one.
bool OnSameDrive(const char* source, const char* target) {
  const char* colon = std::strchr(source, ':');
  size_t length = colon != nullptr ? size_t(colon - source) + 1 : std::strlen(source) + 1;
  return base::SameIgnoringAsciiCase(source, target, length);
}

}  // namespace

ULONGLONG QueryFileSizeLong(PCSZ path) {
  if (path == nullptr) return 0;
  char copy[CCHMAXPATH];
  FILESTATUS3L status;
  if (CopyPath(path, copy) != NO_ERROR ||
      DosQueryPathInfo(copy, FIL_STANDARDL, &status, sizeof status) != NO_ERROR) {
    return 0;
  }
  return QwordValue(status.cbFile);
}

// The 32-bit size saturates, as the layer's 32-bit record does.
ULONG QueryFileSize(PCSZ path) {
  const ULONGLONG size = QueryFileSizeLong(path);
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(size);
}

APIRET ReadFileRange(PCSZ path, LONG offset, PVOID buffer, ULONG length) {
  if (path == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  os2::File file;
  APIRET rc = OpenForReading(path, &file);
  if (rc != NO_ERROR) return rc;
  ULONG position = 0;
  if (offset != 0) rc = DosSetFilePtr(file.get(), offset, FILE_BEGIN, &position);
  ULONG actual = 0;  // not compared: reading beyond the end is no failure
  if (rc == NO_ERROR) rc = DosRead(file.get(), buffer, length, &actual);
  return rc;
}

APIRET ReadFileData(PCSZ path, char** block, PULONG size) {
  if (path == nullptr || block == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  *block = nullptr;
  os2::File file;
  ULONG found = 0;
  APIRET rc = OpenWithSize(path, &file, &found);
  if (rc != NO_ERROR) return rc;
  os2::Array<char> data;
  // One byte more for the terminator, which also means that an empty file
  // never asks for a block of 0 bytes.
  if (!data.Allocate(size_t(found) + 1)) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG actual = 0;
  rc = DosRead(file.get(), data.get(), found, &actual);
  if (rc != NO_ERROR) return rc;
  // If the file shrank since its size was taken, only what the read gave counts.
  data[actual] = '\0';
  *block = data.Release();
  *size = actual;
  return NO_ERROR;
}

// The view keeps the file open, deny-write, for as long as it is read.
APIRET MapFileData(PCSZ path, const void** view, PULONG size) {
  if (path == nullptr || view == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  *view = nullptr;
  *size = 0;
  os2::File file;
  ULONG found = 0;
  APIRET rc = OpenWithSize(path, &file, &found);
  if (rc != NO_ERROR || found == 0) return rc;
  rc = Os2MapView(file.get(), found, view);
  if (rc == NO_ERROR) *size = found;
  return rc;
}

APIRET UnmapFileData(const void* view) { return view != nullptr ? Os2UnmapView(view) : NO_ERROR; }

APIRET WriteFileData(PCSZ path, const void* data, ULONG length, ULONG append) {
  if (path == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  HFILE handle = 0;
  ULONG action = 0;
  ULONG flags = append != 0 ? kAppendFlags : kReplaceFlags;
  rc = DosOpen(copy, &handle, &action, 0, FILE_NORMAL, flags, kWriteMode, nullptr);
  if (rc != NO_ERROR) return rc;
  os2::File file(handle);
  ULONG position = 0;
  if (append != 0) rc = DosSetFilePtr(handle, 0, FILE_END, &position);
  ULONG written = 0;
  if (rc == NO_ERROR) rc = DosWrite(handle, data, length, &written);
  return rc;
}

APIRET DeleteFileForced(PCSZ path) {
  if (path == nullptr || path[0] == '\0') return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc != NO_ERROR) return rc;
  // The plain delete comes first because it removes a link itself. A query
  // would look through the link, and would not find a dangling one.
  rc = DosDelete(copy);
  if (rc != ERROR_ACCESS_DENIED) return rc;
  FILESTATUS3 status;
  rc = DosQueryPathInfo(copy, FIL_STANDARD, &status, sizeof status);
  if (rc != NO_ERROR) return rc;
  // Only the read-only attribute is in the way of a delete; a directory, or
  // a file refused for another reason, keeps its attributes.
  if ((status.attrFile & (FILE_READONLY | FILE_DIRECTORY)) != FILE_READONLY) {
    return ERROR_ACCESS_DENIED;
  }
  status.attrFile = FILE_NORMAL;
  rc = DosSetPathInfo(copy, FIL_STANDARD, &status, sizeof status, 0);
  if (rc != NO_ERROR) return rc;
  return DosDelete(copy);
}

APIRET WriteNewFileRecords(PCSZ path, const void* records, ULONG count, ULONG recordSize,
                           PSZ fresh, PULONG failed) {
  if (path == nullptr || records == nullptr || fresh == nullptr || failed == nullptr ||
      recordSize == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  *failed = count;
  fresh[0] = '\0';
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  HFILE handle = 0;
  if (rc == NO_ERROR) rc = Os2CreateUniqueFile(copy, fresh, CCHMAXPATH, &handle);
  if (rc != NO_ERROR) {
    fresh[0] = '\0';
    return rc;
  }
  os2::File file(handle);
  rc = WriteRecords(handle, static_cast<const char*>(records), count, recordSize, failed);
  if (rc == NO_ERROR) rc = DosResetBuffer(handle);
  // Closed before the rename, so that a reader of the new file never meets
  // its writer's lock.
  const APIRET closed = file.Close();
  if (rc == NO_ERROR) rc = closed;
  if (rc != NO_ERROR) DiscardNewFile(fresh);
  return rc;
}

APIRET PutNewFileInPlace(PCSZ fresh, PCSZ path) {
  if (fresh == nullptr || path == nullptr || fresh[0] == '\0') return ERROR_INVALID_PARAMETER;
  char copy[CCHMAXPATH];
  APIRET rc = CopyPath(path, copy);
  if (rc == NO_ERROR) rc = Os2MoveReplace(fresh, copy);
  if (rc != NO_ERROR) (void)DeleteFileForced(fresh);  // the move's failure is the answer
  return rc;
}

ULONG IsFileBlank(PCSZ path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char copy[CCHMAXPATH];
  if (CopyPath(path, copy) != NO_ERROR) return 1;
  ULONG size = QueryFileSize(copy);
  if (size == 0 || size > kBlankLimit) return 1;
  char* block = nullptr;
  ULONG length = 0;
  if (ReadFileData(copy, &block, &length) != NO_ERROR) return 0;
  os2::Array<char> text;
  text.Adopt(block, size_t(length) + 1);
  return HoldsOnlyBlanks(text.get()) ? 1 : 0;
}

APIRET MoveFileAnyDrive(PCSZ source, PCSZ target) {
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  char from[CCHMAXPATH];
  char to[CCHMAXPATH];
  APIRET rc = CopyPath(source, from);
  if (rc == NO_ERROR) rc = CopyPath(target, to);
  if (rc == NO_ERROR) rc = DosQueryPathInfo(from, FIL_QUERYFULLNAME, from, sizeof from);
  if (rc == NO_ERROR) rc = DosQueryPathInfo(to, FIL_QUERYFULLNAME, to, sizeof to);
  if (rc != NO_ERROR) return rc;
  // Native names carry no drive letter. The layer treats each file system as
  // a drive of its own and answers 17 for a move to another one, so the file
  // is then copied and deleted.
  const bool native = !IsDriveName(from) && !IsDriveName(to);
  if (native || OnSameDrive(from, to)) {
    rc = DosMove(from, to);
    if (!native || rc != ERROR_NOT_SAME_DEVICE) return rc;
  }
  rc = DosCopy(from, to, DCPY_EXISTING);
  if (rc != NO_ERROR) return rc;
  return DosDelete(from);
}

}  // namespace denlo::ufil4
