// SPDX-License-Identifier: MIT
// Views: files read in place, where the system caches them. A mapped file
// that shrinks raises SIGBUS at the first read past its new end; the handler
// here turns the whole view into zeroes instead and marks it cut short, so
// that the reader learns of it from the next check and never crashes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "os2.h"
#include "os2_descriptor.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

// More views at once than any reader needs; the table is fixed, so that
// the handler reads it without locks and no view ever needs an allocation.
constexpr size_t kMostViews = 8;

struct ViewSlot {
  std::atomic<uintptr_t> start;  // 0: the slot is free
  std::atomic<size_t> length;    // the bytes mapped, whole pages
  std::atomic<size_t> bytes;     // the file's bytes among them
  std::atomic<bool> cut;         // the file shrank beneath it: it reads as zeroes
  int file;  // a descriptor of the file, kept with its share lock while the view lasts
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "read in a signal handler");

ViewSlot gViews[kMostViews];
std::mutex gViewsLock;  // orders the making and unmaking of views, not their reads
bool gHandlerSet = false;
struct sigaction gBefore;  // the action SIGBUS had before the layer's handler

// A test's answer for the next Os2MapView, and its step into the reads.
DENLO_TEST_SETTING APIRET gMapFailure = NO_ERROR;
DENLO_TEST_SETTING Os2TestViewStep gViewStep = nullptr;

ViewSlot* SlotAt(uintptr_t address) {
  for (ViewSlot& slot : gViews) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start != 0 && address - start < slot.length.load(std::memory_order_relaxed)) return &slot;
  }
  return nullptr;
}

// Whether the file is shorter now than when it was mapped. Within the last
// page a mapping reads as zeroes past the file's end and nothing faults,
// so only the file itself can tell.
bool Shrunk(const ViewSlot* slot) {
  struct stat st;
  return fstat(slot->file, &st) != 0 ||
         size_t(st.st_size) < slot->bytes.load(std::memory_order_relaxed);
}

// The slot of the view that begins at `view`.
ViewSlot* SlotOf(const void* view) {
  ViewSlot* slot = SlotAt(reinterpret_cast<uintptr_t>(view));
  return slot != nullptr && slot->start.load(std::memory_order_relaxed) == uintptr_t(view)
             ? slot
             : nullptr;
}

// A fault of another kind goes where it went before: to the handler that
// was there, or, with the default action put back, to the kernel again as
// the faulting access repeats.
void PassOn(int number, siginfo_t* info, void* context) {
  if ((gBefore.sa_flags & SA_SIGINFO) != 0 && gBefore.sa_sigaction != nullptr) {
    gBefore.sa_sigaction(number, info, context);
    return;
  }
  if (gBefore.sa_handler != SIG_DFL && gBefore.sa_handler != SIG_IGN &&
      gBefore.sa_handler != nullptr) {
    gBefore.sa_handler(number);
    return;
  }
  signal(number, SIG_DFL);
}

// Zeroes mapped over the whole view: the access that faulted, and every
// later one, reads them. One mapping for the whole view, so that a file cut
// to nothing costs one call and not one per page.
void OnBusError(int number, siginfo_t* info, void* context) {
  const int saved = errno;
  ViewSlot* slot = info != nullptr ? SlotAt(reinterpret_cast<uintptr_t>(info->si_addr)) : nullptr;
  void* zeroes = MAP_FAILED;
  if (slot != nullptr) {
    void* start = reinterpret_cast<void*>(slot->start.load(std::memory_order_relaxed));
    zeroes = mmap(start, slot->length.load(std::memory_order_relaxed), PROT_READ,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
  if (zeroes != MAP_FAILED) {
    slot->cut.store(true, std::memory_order_release);
  } else {
    PassOn(number, info, context);
  }
  errno = saved;
}

// Set once, with the first view, and kept: taking it away again could not
// be made safe against a view being read by another thread meanwhile.
void SetHandler() {
  if (gHandlerSet) return;
  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGBUS, &action, &gBefore) == 0) gHandlerSet = true;
}

size_t PageSize() {
  static const size_t kPage = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size_t(size) : size_t(4096);
  }();
  return kPage;
}

// A file system that cannot map files gets a private copy read with
// pread, in a mapping of its own; a file that shrinks meanwhile leaves it
// cut short.
APIRET CopyIntoView(int fd, size_t length, size_t mapped, void** at, bool* cut) {
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return Os2MapErrno(errno);
  char* bytes = static_cast<char*>(block);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes + done, length - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const APIRET rc = Os2MapErrno(errno);
      munmap(block, mapped);
      return rc;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  *cut = done < length;
  mprotect(block, mapped, PROT_READ);
  *at = block;
  return NO_ERROR;
}

// Maps the file's first `length` bytes, `mapped` with the rest of the last
// page, its pages entered at once: the reader goes over all of them, and
// one call costs less than a fault per page.
APIRET MapBytes(int fd, size_t length, size_t mapped, void** at, bool* cut) {
  *cut = false;
  void* view = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (view != MAP_FAILED) {
    *at = view;
    return NO_ERROR;
  }
  if (errno == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  return CopyIntoView(fd, length, mapped, at, cut);
}

}  // namespace

#ifdef DENLO_TEST_SEAMS
void Os2TestFailNextMap(APIRET code) { gMapFailure = code; }
void Os2TestOnViewSteps(Os2TestViewStep step) { gViewStep = step; }
#endif

APIRET Os2MapView(HFILE file, ULONG length, const void** view) {
  if (view == nullptr || length == 0) return ERROR_INVALID_PARAMETER;
  *view = nullptr;
  struct stat st;
  if (fstat(int(file), &st) != 0) return Os2MapErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> hold(gViewsLock);
  const APIRET planted = TakePlanted(&gMapFailure);
  if (planted != NO_ERROR) return planted;
  ViewSlot* slot = nullptr;
  for (ViewSlot& s : gViews) {
    if (slot == nullptr && s.start.load(std::memory_order_relaxed) == 0) slot = &s;
  }
  if (slot == nullptr) return ERROR_TOO_MANY_OPEN_FILES;
  SetHandler();
  if (!gHandlerSet) return ERROR_GEN_FAILURE;
  Descriptor kept(fcntl(int(file), F_DUPFD_CLOEXEC, 0));
  if (!kept.IsOpen()) return Os2MapErrno(errno);
  void* at = nullptr;
  bool cut = false;
  const size_t page = PageSize();
  const size_t mapped = (size_t(length) + page - 1) / page * page;
  const APIRET rc = MapBytes(int(file), length, mapped, &at, &cut);
  if (rc != NO_ERROR) return rc;
  slot->file = kept.Release();  // the slot's until the view is unmapped
  slot->length.store(mapped, std::memory_order_relaxed);
  slot->bytes.store(length, std::memory_order_relaxed);
  slot->cut.store(cut, std::memory_order_relaxed);
  slot->start.store(reinterpret_cast<uintptr_t>(at), std::memory_order_release);
  *view = at;
  if (gViewStep != nullptr) gViewStep(Os2ViewStep::kMapped, 0);
  return NO_ERROR;
}

APIRET Os2QueryView(const void* view) {
  const ViewSlot* slot = SlotOf(view);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  return slot->cut.load(std::memory_order_acquire) || Shrunk(slot) ? ERROR_INVALID_DATA : NO_ERROR;
}

APIRET Os2ReadView(const void* view, ULONG offset, PVOID target, ULONG length) {
  const ViewSlot* slot = SlotOf(view);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  if (target == nullptr || size_t(offset) + length > slot->bytes.load(std::memory_order_relaxed)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (gViewStep != nullptr) gViewStep(Os2ViewStep::kRead, offset);
  std::memcpy(target, static_cast<const char*>(view) + offset, length);
  if (slot->cut.load(std::memory_order_acquire)) return ERROR_INVALID_DATA;
  const size_t lastPage = slot->length.load(std::memory_order_relaxed) - PageSize();
  return size_t(offset) + length > lastPage && Shrunk(slot) ? ERROR_INVALID_DATA : NO_ERROR;
}

APIRET Os2UnmapView(const void* view) {
  std::lock_guard<std::mutex> hold(gViewsLock);
  ViewSlot* slot = SlotOf(view);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  const size_t length = slot->length.load(std::memory_order_relaxed);
  slot->start.store(0, std::memory_order_release);
  // Only read, it loses nothing when its close fails; the unmapping decides.
  (void)CloseDescriptor(slot->file);
  if (munmap(const_cast<void*>(view), length) != 0) return Os2MapErrno(errno);
  return NO_ERROR;
}

}  // namespace denlo::os2
