// SPDX-License-Identifier: MIT
// The processors the scan of /proc may use: the CPUs of the process's
// affinity, cut to the CPU quota of its cgroup and of every cgroup above it
// (cgroup v2: cpu.max; v1: cpu.cfs_quota_us over cpu.cfs_period_us). A
// container given one CPU's worth of time on a machine of many gets one.
//
// Nothing here is needed for the list itself: a file that cannot be read
// only means that no quota is known.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr size_t kMaskWords = 128;     // 8192 CPUs
constexpr size_t kLineSize = 4096;     // a longer line is passed over
constexpr size_t kPathLength = 4096;
constexpr unsigned kUnlimited = ~0u;

const char* gRoot = "";  // the test's stand-in for "/"

unsigned AffinityCount() {
  unsigned long mask[kMaskWords] = {};
  if (sched_getaffinity(0, sizeof mask, reinterpret_cast<cpu_set_t*>(mask)) != 0) return 1;
  unsigned count = 0;
  for (unsigned long word : mask) count += static_cast<unsigned>(__builtin_popcountl(word));
  return count > 0 ? count : 1;
}

// Calls `line(text)` for every line of the file at `path` (without its LF),
// until it answers true; false when the file cannot be read.
template <typename Line>
bool ForEachLine(const char* path, Line line) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kLineSize + 1];
  size_t kept = 0;
  bool skipping = false;  // within a line too long for the buffer
  bool done = false;
  for (ssize_t n; !done && (n = read(fd, buffer + kept, kLineSize - kept)) > 0;) {
    size_t end = kept + static_cast<size_t>(n);
    size_t start = 0;
    for (char* lf; !done && (lf = static_cast<char*>(std::memchr(buffer + start, '\n', end - start)));) {
      *lf = '\0';
      if (!skipping) done = line(buffer + start);
      skipping = false;
      start = static_cast<size_t>(lf - buffer) + 1;
    }
    kept = end - start;
    if (kept == kLineSize) {
      skipping = true;
      kept = 0;
    }
    std::memmove(buffer, buffer + start, kept);
  }
  close(fd);
  return true;
}

// The `n`-th blank-separated field of `line` (from 0) into `out`, its octal
// escapes (\040 for a blank) decoded; false when there is none or it does
// not fit.
bool Field(const char* line, int n, char* out, size_t size) {
  for (; n > 0 && *line != '\0'; --n) {
    line = std::strchr(line, ' ');
    if (line == nullptr) return false;
    ++line;
  }
  size_t length = 0;
  for (; *line != '\0' && *line != ' '; ++line) {
    char c = *line;
    if (c == '\\' && line[1] >= '0' && line[1] <= '3' && line[2] >= '0' && line[2] <= '7' &&
        line[3] >= '0' && line[3] <= '7') {
      c = static_cast<char>((line[1] - '0') * 64 + (line[2] - '0') * 8 + (line[3] - '0'));
      line += 3;
    }
    if (length + 1 >= size) return false;
    out[length++] = c;
  }
  out[length] = '\0';
  return length != 0;
}

bool HasItem(const char* list, const char* item) {
  const size_t length = std::strlen(item);
  for (const char* p = list; p != nullptr; p = std::strchr(p, ',')) {
    if (*p == ',') ++p;
    if (std::strncmp(p, item, length) == 0 && (p[length] == ',' || p[length] == '\0')) return true;
  }
  return false;
}

// Where the cpu controller lives: the mount's root within the hierarchy and
// its mount point, and whether it is cgroup v2.
struct CpuMount {
  char root[kPathLength];
  char point[kPathLength];
  bool v2;
  bool found;
};

// mountinfo: "id parent dev root point options [tags] - type source super".
void FindCpuMount(CpuMount* mount) {
  char path[kPathLength];
  std::snprintf(path, sizeof path, "%s/proc/self/mountinfo", gRoot);
  CpuMount v2 = {};
  ForEachLine(path, [&](const char* line) {
    const char* dash = std::strstr(line, " - ");
    char type[32];
    char super[kLineSize];
    if (dash == nullptr || !Field(dash + 3, 0, type, sizeof type)) return false;
    const bool isV1 = std::strcmp(type, "cgroup") == 0 && Field(dash + 3, 2, super, sizeof super) &&
                      HasItem(super, "cpu");
    const bool isV2 = std::strcmp(type, "cgroup2") == 0 && !v2.found;
    CpuMount* into = isV1 ? mount : isV2 ? &v2 : nullptr;
    if (into == nullptr || !Field(line, 3, into->root, sizeof into->root) ||
        !Field(line, 4, into->point, sizeof into->point)) {
      return false;
    }
    into->v2 = isV2;
    into->found = true;
    return isV1;  // the cpu controller of v1 wins over an empty v2 hierarchy
  });
  if (!mount->found) *mount = v2;
}

// The process's cgroup in the hierarchy of `mount` (from /proc/self/cgroup:
// "0::PATH" for v2, "N:CONTROLLERS:PATH" with cpu among them for v1).
bool FindCgroup(const CpuMount& mount, char* cgroup, size_t size) {
  char path[kPathLength];
  std::snprintf(path, sizeof path, "%s/proc/self/cgroup", gRoot);
  bool found = false;
  ForEachLine(path, [&](const char* line) {
    const char* first = std::strchr(line, ':');
    const char* second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) return false;
    char controllers[kLineSize];
    const size_t length = static_cast<size_t>(second - first - 1);
    std::memcpy(controllers, first + 1, length);
    controllers[length] = '\0';
    const bool match = mount.v2 ? length == 0 && std::strncmp(line, "0:", 2) == 0
                                : HasItem(controllers, "cpu");
    if (!match || std::strlen(second + 1) + 1 > size) return false;
    std::strcpy(cgroup, second + 1);
    found = true;
    return true;
  });
  return found;
}

// The first two numbers of a file ("max" for the first: none); false
// without them.
bool ReadNumbers(const char* path, long long* first, long long* second) {
  char text[64] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  if (std::strncmp(text, "max", 3) == 0) {
    *first = -1;
    return std::sscanf(text + 3, "%lld", second) == 1;
  }
  return std::sscanf(text, "%lld %lld", first, second) >= 1;
}

// The CPUs the quota of the cgroup directory `dir` allows (kUnlimited for none).
unsigned QuotaAt(const char* dir, bool v2) {
  char path[kPathLength];
  long long quota = -1;
  long long period = 0;
  if (v2) {
    std::snprintf(path, sizeof path, "%s/cpu.max", dir);
    if (!ReadNumbers(path, &quota, &period)) return kUnlimited;
  } else {
    long long unused = 0;
    std::snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", dir);
    if (!ReadNumbers(path, &quota, &unused)) return kUnlimited;
    std::snprintf(path, sizeof path, "%s/cpu.cfs_period_us", dir);
    if (!ReadNumbers(path, &period, &unused)) return kUnlimited;
  }
  if (quota <= 0 || period <= 0) return kUnlimited;
  const long long cpus = (quota + period - 1) / period;
  return cpus < kUnlimited ? static_cast<unsigned>(cpus) : kUnlimited;
}

// The smallest quota from the process's cgroup up to the top of the mount.
unsigned CgroupCpus() {
  CpuMount mount = {};
  FindCpuMount(&mount);
  char cgroup[kPathLength];
  if (!mount.found || !FindCgroup(mount, cgroup, sizeof cgroup)) return kUnlimited;
  // The part of the cgroup's path below the mount's root.
  const size_t rootLength = std::strcmp(mount.root, "/") == 0 ? 0 : std::strlen(mount.root);
  if (std::strncmp(cgroup, mount.root, rootLength) != 0) return kUnlimited;
  char dir[kPathLength];
  const int top = std::snprintf(dir, sizeof dir, "%s%s", gRoot, mount.point);
  if (top < 0 || std::snprintf(dir + top, sizeof dir - size_t(top), "%s", cgroup + rootLength) >=
                     int(sizeof dir) - top) {
    return kUnlimited;
  }
  // From the cgroup's own directory up to the mount point, one level at a time.
  unsigned cpus = kUnlimited;
  for (size_t end = std::strlen(dir);;) {
    dir[end] = '\0';
    const unsigned here = QuotaAt(dir, mount.v2);
    if (here < cpus) cpus = here;
    if (end <= size_t(top)) break;
    while (end > size_t(top) && dir[end - 1] != '/') --end;
    if (end > size_t(top)) --end;
  }
  return cpus;
}

}  // namespace

unsigned UsableProcessors() {
  const unsigned affinity = AffinityCount();
  if (affinity == 1) return 1;
  const unsigned quota = CgroupCpus();
  return quota < affinity ? (quota > 0 ? quota : 1) : affinity;
}

void Os2HookSetCgroupRoot(const char* root) { gRoot = root != nullptr ? root : ""; }

}  // namespace denlo::os2
