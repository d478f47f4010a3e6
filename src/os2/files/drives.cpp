// SPDX-License-Identifier: MIT
// Drive letters and OS/2 path names over the Linux file tree.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "base.h"
#include "os2_files.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr char kBootRoot[] = "/";
#ifdef DENLO_TEST_SEAMS
constexpr int kDriveCount = 26;
struct DriveMap {
  bool mapped;
  char root[kNativePathMax];
};
DriveMap gDrives[kDriveCount];
#endif

bool IsOs2Path(PCSZ path) { return base::IsAsciiLetter(path[0]) && path[1] == ':'; }

const char* DriveRoot(char letter) {
#ifdef DENLO_TEST_SEAMS
  const DriveMap& drive = gDrives[letter - 'A'];
  if (drive.mapped) return drive.root;
#endif
  return letter == kOs2BootDrive ? kBootRoot : nullptr;
}

// Appends `text` (length `length`) to `out` at `*used`; false when it does
// not fit with its terminator.
bool Append(char* out, size_t size, size_t* used, const char* text, size_t length) {
  if (*used + length >= size) return false;
  std::memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
  return true;
}

// Appends the components of `rest` (split at any of `separators`) to `out`,
// whose first `base` bytes are the root, joined by `joiner`; "." is dropped
// and ".." removes the component before it, never the root.
bool AppendNormalized(char* out, size_t size, size_t base, const char* rest,
                      const char* separators, char joiner) {
  size_t used = std::strlen(out);
  while (*rest != '\0') {
    size_t length = std::strcspn(rest, separators);
    const char* part = rest;
    rest += length;
    if (*rest != '\0') ++rest;
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      while (used > base && out[used - 1] != joiner) --used;
      if (used > base) --used;
      out[used] = '\0';
      continue;
    }
    if (used > base && !Append(out, size, &used, &joiner, 1)) return false;
    if (!Append(out, size, &used, part, length)) return false;
  }
  return true;
}

APIRET Os2FullNameOfDrive(PCSZ path, char* out, size_t size) {
  if (DriveRoot(base::FoldAscii(path[0])) == nullptr) return ERROR_INVALID_DRIVE;
  const char prefix[] = {base::FoldAscii(path[0]), ':', '\\', '\0'};
  if (size < sizeof prefix) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(out, prefix, sizeof prefix);
  if (!AppendNormalized(out, size, 3, path + 2, "\\/", '\\')) return ERROR_BUFFER_OVERFLOW;
  return NO_ERROR;
}

// A native path's full name is its text as it stands, with the current
// directory in front when it is relative. "." and ".." stay, because the
// kernel resolves them through links, which a step on the text alone
// cannot follow.
APIRET Os2FullNameOfNative(PCSZ path, char* out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  if (path[0] != '/') {
    char base[kNativePathMax];
    if (getcwd(base, sizeof base) == nullptr) return Os2MapErrno(errno);
    size_t baseLength = std::strlen(base);
    while (baseLength > 0 && base[baseLength - 1] == '/') --baseLength;
    if (!Append(out, size, &used, base, baseLength) || !Append(out, size, &used, "/", 1)) {
      return ERROR_BUFFER_OVERFLOW;
    }
  }
  if (!Append(out, size, &used, path, std::strlen(path))) return ERROR_BUFFER_OVERFLOW;
  return NO_ERROR;
}

}  // namespace

#ifdef DENLO_TEST_SEAMS
void Os2TestMapDrive(char letter, const char* root) {
  if (!base::IsAsciiLetter(letter)) return;
  DriveMap& drive = gDrives[base::FoldAscii(letter) - 'A'];
  drive.mapped = root != nullptr && std::strlen(root) < sizeof drive.root;
  if (drive.mapped) std::strcpy(drive.root, root);
}
#endif

APIRET Os2NativePath(PCSZ path, char* out, size_t size, bool* os2Path, char* drive) {
  if (path == nullptr || out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  size_t length = base::BoundedLength(path, CCHMAXPATH);
  if (length >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  bool os2 = IsOs2Path(path);
  if (os2Path != nullptr) *os2Path = os2;
  if (drive != nullptr) *drive = os2 ? base::FoldAscii(path[0]) : '\0';
  if (!os2) {
    if (length >= size) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(out, path, length + 1);
    return NO_ERROR;
  }
  const char* root = DriveRoot(base::FoldAscii(path[0]));
  if (root == nullptr) return ERROR_INVALID_DRIVE;
  // ".." never climbs above the drive's root, as on OS/2.
  size_t used = 0;
  size_t rootLength = std::strlen(root);
  while (rootLength > 0 && root[rootLength - 1] == '/') --rootLength;
  out[0] = '\0';
  if (!Append(out, size, &used, root, rootLength) || !Append(out, size, &used, "/", 1) ||
      !AppendNormalized(out, size, used, path + 2, "\\/", '/')) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return NO_ERROR;
}

APIRET Os2FullName(PCSZ path, char* out, size_t size) {
  if (path == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  if (base::BoundedLength(path, CCHMAXPATH) >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
  return IsOs2Path(path) ? Os2FullNameOfDrive(path, out, size)
                         : Os2FullNameOfNative(path, out, size);
}

}  // namespace denlo::os2
