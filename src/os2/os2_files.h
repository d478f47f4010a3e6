// SPDX-License-Identifier: MIT
// Shared by the layer's file and system files only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "os2.h"

namespace denlo::os2 {

// Native paths may be longer than an OS/2 path once a drive root is put in
// front, so the layer's own buffers hold a full Linux path.
constexpr size_t kNativePathMax = 4096;

// The boot drive: rooted at "/" unless a test maps it elsewhere.
constexpr char kOs2BootDrive = 'C';

// Maps the errno of a call on `native`. ENOENT becomes 3 when a directory of
// the path is missing, and 2 when only the last component is.
[[nodiscard]] APIRET Os2PathError(int err, const char* native);

// The fully qualified name of `path` (see DosQueryPathInfo) into `out`.
[[nodiscard]] APIRET Os2FullName(PCSZ path, char* out, size_t size);

// DosOpen on a native path.
[[nodiscard]] APIRET Os2OpenNative(const char* native, ULONG openFlags, ULONG openMode, ULONG size,
                                   ULONG attribute, HFILE* file, PULONG action);

// Copies the regular file `source` to `target`, both native, with its
// permission bits and times. Without `replace`, an existing target answers
// 80, and a failed copy leaves no target behind.
[[nodiscard]] APIRET Os2CopyNative(const char* source, const char* target, bool replace);

// True when `path` names the boot drive's system level file and a real file
// stands there, whatever the case of its path components; the file's native
// path then goes to `out`. A path that the user may not search (EACCES)
// cannot deny that a file stands there, so it counts as one: its open
// then fails.
bool Os2FindRealSysLevel(PCSZ path, char* out, size_t size);

// Opens `native` to read it, never waiting (a FIFO without a writer, a line
// without carrier), and keeps it only when it is a regular file, as the
// files of /proc, sysfs and cgroupfs are. A directory answers -1 with errno
// EISDIR; a FIFO, a device or a socket -1 with ENOENT, as a missing file.
// Otherwise the close-on-exec descriptor, or -1 with the open's errno.
int Os2OpenRegularFile(const char* native);

// The layer keeps a record of the latest file of Os2CreateUniqueFile until
// it is renamed or deleted. A signal that ends the process (any whose
// default action ends it and that can be caught) removes that file and then
// ends the process as it would have (where it still has its default
// action). The ending signals are held on the calling thread around each
// step that makes or ends the file, so that no signal falls between the
// step and this record of it. A signal taken by another thread could still
// meet a step half done, but the scan's workers, DENLO's only other
// threads, block every signal.
void Os2HoldEndingSignals(sigset_t* before);
void Os2ReleaseEndingSignals(const sigset_t* before);
void Os2KeepTemporary(const char* native);
bool Os2IsKeptTemporary(const char* native);
void Os2ForgetTemporary();

// OS/2's packed date and time of `t` (local time), clamped to 1980..2107.
void Os2PackTime(time_t t, USHORT* date, USHORT* time);

}  // namespace denlo::os2
