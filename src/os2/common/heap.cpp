// SPDX-License-Identifier: MIT
// The program's one allocation seam.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2.h"
#include "os2_descriptor.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

// Blocks of this size and more may be laid out on huge pages, so that a
// block of hundreds of megabytes takes hundreds of page faults instead of
// hundreds of thousands. Such a block is aligned and rounded up to whole
// huge pages; the part beyond the request is never touched.
constexpr size_t kHugePageSize = size_t(2) << 20;
constexpr char kThpEnabled[] = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr char kThpDefrag[] = "/sys/kernel/mm/transparent_hugepage/defrag";
constexpr char kBuddyInfo[] = "/proc/buddyinfo";
constexpr size_t kSettingRoom = 128;
constexpr size_t kBuddyRoom = 8192;
// Of the huge pages free at the moment, a block takes at most this share,
// so that what others take meanwhile still leaves its own at hand.
constexpr size_t kShareOfFree = 2;

// The settings under which an advised fault may stop to compact memory.
// (With "defer" and "never" it takes a huge page only when one is free.)
constexpr const char* kCompactingForAdvised[] = {"always", "madvise", "defer+madvise"};

#ifdef DENLO_TEST_SEAMS
// Allocations are counted and failures planned for the whole process, so
// that every thread's allocations count. The counters are atomic, so that
// threads allocating at once never race on them.
std::atomic<unsigned long> gAllocations{0};
std::atomic<unsigned long> gFailIn{0};  // 0: no failure planned; 1: the next call fails

// Counts the call; true for exactly the call that takes the planned count
// from 1 to 0.
bool PlannedToFail() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  unsigned long n = gFailIn.load(std::memory_order_relaxed);
  while (n != 0) {
    if (gFailIn.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}
#else
constexpr bool PlannedToFail() { return false; }
#endif

// Reads a small system file into `text` (terminated); false when it cannot.
// Plain calls, for the heap cannot ask itself for a buffer.
bool ReadSmallFile(const char* path, char* text, size_t room) {
  const Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  size_t used = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), text + used, room - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
  }
  text[used] = '\0';
  return used > 0;
}

// The setting in brackets ("always [madvise] never" gives "madvise").
bool ReadSetting(const char* path, char* setting, size_t room) {
  char text[kSettingRoom];
  if (!ReadSmallFile(path, text, sizeof text)) return false;
  const char* open = std::strchr(text, '[');
  const char* close = open != nullptr ? std::strchr(open, ']') : nullptr;
  if (close == nullptr || size_t(close - open) > room) return false;
  std::memcpy(setting, open + 1, size_t(close - open - 1));
  setting[close - open - 1] = '\0';
  return true;
}

// Free memory that the kernel reports to a hypervisor (virtio-balloon's
// free page reporting) in blocks of 2^order pages and more is handed back
// to it, and comes back only through the hypervisor's faults, which take
// as long as compaction: in a virtual machine doing so, READ 1,000,000
// took up to 1.3 s with huge pages against 0.6 s without. The order from
// which blocks are reported, or kNoReporting.
constexpr unsigned kNoReporting = 64;
constexpr unsigned kReportingFeature = 5;  // VIRTIO_BALLOON_F_REPORTING, a bit of `features`
constexpr int kVirtioDevices = 16;
constexpr char kReportingOrder[] = "/sys/module/page_reporting/parameters/page_reporting_order";
constexpr char kBalloonDriver[] = "virtio_balloon";

bool ReportingBalloon(int device) {
  char path[96];
  char driver[256];
  std::snprintf(path, sizeof path, "/sys/bus/virtio/devices/virtio%d/driver", device);
  const ssize_t n = readlink(path, driver, sizeof driver - 1);
  if (n <= 0) return false;
  driver[n] = '\0';
  const char* name = std::strrchr(driver, '/');
  if (std::strcmp(name != nullptr ? name + 1 : driver, kBalloonDriver) != 0) return false;
  char features[kSettingRoom];
  std::snprintf(path, sizeof path, "/sys/bus/virtio/devices/virtio%d/features", device);
  return ReadSmallFile(path, features, sizeof features) &&
         std::strlen(features) > kReportingFeature && features[kReportingFeature] == '1';
}

unsigned ReportedOrder() {
  char text[kSettingRoom];
  if (!ReadSmallFile(kReportingOrder, text, sizeof text)) return kNoReporting;
  bool reporting = false;
  for (int device = 0; device < kVirtioDevices && !reporting; ++device)
    reporting = ReportingBalloon(device);
  return reporting ? unsigned(std::strtoul(text, nullptr, 10)) : kNoReporting;
}

// The huge pages that the free lists hold whole and at hand, from blocks of
// `order` pages up to those of `reported`: each line of buddyinfo counts a
// zone's free blocks by order, from 0 up.
size_t FreeHugePages(unsigned order, unsigned reported) {
  char text[kBuddyRoom];
  if (!ReadSmallFile(kBuddyInfo, text, sizeof text)) return 0;
  size_t pages = 0;
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* zone = std::strstr(line, "zone");
    const char* end = std::strchr(line, '\n');
    if (zone != nullptr && (end == nullptr || zone < end)) {
      const char* at = zone + 4;
      while (*at == ' ') ++at;
      while (*at != ' ' && *at != '\0' && *at != '\n') ++at;  // the zone's name
      char* next = nullptr;
      for (unsigned k = 0;; ++k, at = next) {
        const unsigned long long blocks = std::strtoull(at, &next, 10);
        if (next == at || (end != nullptr && next > end)) break;
        if (k >= order && k < reported) pages += size_t(blocks) << (k - order);
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return pages;
}

unsigned HugePageOrder() {
  const long page = sysconf(_SC_PAGESIZE);
  unsigned order = 0;
  while (page > 0 && (size_t(page) << order) < kHugePageSize) ++order;
  return order;
}

// Huge pages are advised only as far as no fault can wait for them.
HugePageAdvice AdviseFromSystem(size_t wanted) {
  char enabled[kSettingRoom];
  char defrag[kSettingRoom];
  if (!ReadSetting(kThpEnabled, enabled, sizeof enabled) ||
      !ReadSetting(kThpDefrag, defrag, sizeof defrag)) {
    return HugePageAdvice{0, false};
  }
  const unsigned reported = ReportedOrder();
  return Os2AdviseHugePages(enabled, defrag, FreeHugePages(HugePageOrder(), reported), wanted,
                            reported != kNoReporting);
}

// Aligned by posix_memalign, so that free() releases it like any other block.
void* AllocateHuge(size_t size) {
  const size_t whole = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
  if (whole < size) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, kHugePageSize, whole) != 0) return nullptr;
  // Only advice: without huge pages the block serves as well. The files it
  // reads leave errno as the caller had it.
  const int saved = errno;
  const HugePageAdvice advice = AdviseFromSystem(whole / kHugePageSize);
  const size_t advised = advice.hugePages * kHugePageSize;
  char* bytes = static_cast<char*>(block);
  if (advised > 0) (void)madvise(bytes, advised, MADV_HUGEPAGE);
  if (advice.refuseRest && advised < whole)
    (void)madvise(bytes + advised, whole - advised, MADV_NOHUGEPAGE);
  errno = saved;
  return block;
}

}  // namespace

HugePageAdvice Os2AdviseHugePages(const char* enabled, const char* defrag, size_t freePages,
                                  size_t wanted, bool reporting) {
  if (std::strcmp(enabled, "never") == 0) return HugePageAdvice{0, false};
  bool compacts = false;
  for (const char* setting : kCompactingForAdvised)
    compacts = compacts || std::strcmp(defrag, setting) == 0;
  if (!compacts && !reporting) return HugePageAdvice{wanted, false};
  const size_t atHand = freePages / kShareOfFree;
  // Under "always" even a fault that was not advised compacts.
  const bool refuse = std::strcmp(enabled, "always") == 0 && std::strcmp(defrag, "always") == 0;
  return HugePageAdvice{wanted < atHand ? wanted : atHand, refuse};
}

void* MemAlloc(size_t size) {
  if (PlannedToFail()) return nullptr;
  if (size >= kHugePageSize) return AllocateHuge(size);
  // A request for nothing still gets a block of its own, so that it can be
  // told from a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* MemAllocZeroed(size_t size) {
  if (PlannedToFail()) return nullptr;
  return std::calloc(size == 0 ? 1 : size, 1);
}

void MemFree(void* block) { std::free(block); }

#ifdef DENLO_TEST_SEAMS
bool Os2AllocationFailurePlanned() { return gFailIn.load(std::memory_order_relaxed) != 0; }

void Os2TestFailAllocation(unsigned long n) { gFailIn.store(n, std::memory_order_relaxed); }

unsigned long Os2TestAllocationCount() { return gAllocations.load(std::memory_order_relaxed); }
#endif

}  // namespace denlo::os2
