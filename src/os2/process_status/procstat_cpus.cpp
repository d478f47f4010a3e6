// SPDX-License-Identifier: MIT
// The processors the scan of /proc may use: the CPUs of the process's
// affinity, cut to the CPU quota of its cgroup and of every cgroup above it
// (cgroup v2: cpu.max; v1: cpu.cfs_quota_us over cpu.cfs_period_us). A
// container given one CPU's worth of time on a machine of many gets one.
//
// Nothing here is needed for the list itself: a file that cannot be read
// only means that no quota is known. What is read must be a regular file
// (the kernel's are), so a FIFO put in a file's place never holds the scan.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os2_files.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr size_t kMaskWords = 128;     // 8192 CPUs
// A line longer than this is passed over, and a cgroup with a longer path
// is taken to have no quota. The lines and paths that matter are a few
// dozen bytes long, and a buffer of more than a page or two would cost a
// page fault of its own.
constexpr size_t kLineSize = 1024;
constexpr size_t kPathLength = 1024;
constexpr unsigned kUnlimited = ~0u;

#ifdef DENLO_TEST_SEAMS
char gRoot[kPathLength] = "";  // the test's stand-in for "/"
#else
constexpr char gRoot[] = "";
#endif

// Writes `a` followed by `b` into `out` (kPathLength bytes). Returns false
// when they do not fit.
bool Join(char* out, const char* a, const char* b) {
  const int n = std::snprintf(out, kPathLength, "%s%s", a, b);
  return n >= 0 && size_t(n) < kPathLength;
}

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
  const Descriptor fd(Os2OpenRegularFile(path));
  if (!fd.IsOpen()) return false;
  char buffer[kLineSize + 1];
  size_t kept = 0;
  bool skipping = false;  // within a line too long for the buffer
  bool done = false;
  for (ssize_t n; !done && (n = read(fd.get(), buffer + kept, kLineSize - kept)) > 0;) {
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
  return true;
}

// Copies the `n`-th blank-separated field of `line` (counting from 0) into
// `out` and decodes its octal escapes, such as \040 for a blank. Returns
// false when there is no such field or it does not fit.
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

// Where the cpu controller is mounted: the part of the hierarchy that the
// mount shows (its root), the mount point, and whether it is cgroup v2.
struct CpuMount {
  char root[kPathLength];
  char point[kPathLength];
  bool v2;
  bool found;
};

// A line of mountinfo reads "id parent dev root point options [tags] - type
// source super".
void FindCpuMount(CpuMount* mount) {
  char path[kPathLength];
  CpuMount v2 = {};
  if (!Join(path, gRoot, "/proc/self/mountinfo")) return;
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

// The process's cgroups, read from /proc/self/cgroup. `v1` is its cgroup in
// the v1 hierarchy that holds the cpu controller (the line
// "N:CONTROLLERS:PATH" with cpu among the controllers). `v2` is its cgroup
// in the v2 hierarchy (the line "0::PATH"). Each is "" when the process has
// no such cgroup.
struct Cgroups {
  char v1[kPathLength];
  char v2[kPathLength];
};

void ReadCgroups(Cgroups* groups) {
  groups->v1[0] = groups->v2[0] = '\0';
  char path[kPathLength];
  if (!Join(path, gRoot, "/proc/self/cgroup")) return;
  ForEachLine(path, [&](const char* line) {
    const char* first = std::strchr(line, ':');
    const char* second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr || std::strlen(second + 1) + 1 > kPathLength) return false;
    char controllers[kLineSize];
    const size_t length = static_cast<size_t>(second - first - 1);
    std::memcpy(controllers, first + 1, length);
    controllers[length] = '\0';
    if (length == 0 && std::strncmp(line, "0:", 2) == 0) std::strcpy(groups->v2, second + 1);
    if (HasItem(controllers, "cpu")) std::strcpy(groups->v1, second + 1);
    return false;
  });
}

// Reads the first two numbers of a file. "max" in place of the first means
// no limit and gives -1. Returns false when the file holds no number.
bool ReadNumbers(const char* path, long long* first, long long* second) {
  char text[64] = {};
  const Descriptor fd(Os2OpenRegularFile(path));
  if (!fd.IsOpen() || read(fd.get(), text, sizeof text - 1) <= 0) return false;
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
    if (!Join(path, dir, "/cpu.max") || !ReadNumbers(path, &quota, &period)) return kUnlimited;
  } else {
    long long unused = 0;
    if (!Join(path, dir, "/cpu.cfs_quota_us") || !ReadNumbers(path, &quota, &unused) ||
        !Join(path, dir, "/cpu.cfs_period_us") || !ReadNumbers(path, &period, &unused)) {
      return kUnlimited;
    }
  }
  if (quota <= 0 || period <= 0) return kUnlimited;
  const long long cpus = (quota + period - 1) / period;
  return cpus < kUnlimited ? static_cast<unsigned>(cpus) : kUnlimited;
}

// The smallest quota on the way from the cgroup directory `dir` up to the
// mount point, one level at a time. The mount point is the first `top`
// bytes of `dir`.
unsigned SmallestQuota(char* dir, size_t top, bool v2) {
  unsigned cpus = kUnlimited;
  for (size_t end = std::strlen(dir);;) {
    dir[end] = '\0';
    const unsigned here = QuotaAt(dir, v2);
    if (here < cpus) cpus = here;
    if (end <= top) break;
    while (end > top && dir[end - 1] != '/') --end;
    if (end > top) --end;
  }
  return cpus;
}

// Writes the directory of `cgroup` under `mount` into `dir`, and sets `*top`
// to the length of the mount point at its start. Returns false when the
// cgroup lies outside the part of the hierarchy that the mount shows.
bool CgroupDirectory(const CpuMount& mount, const char* cgroup, char* dir, size_t* top) {
  // The part of the cgroup's path below the mount's root.
  const size_t rootLength = std::strcmp(mount.root, "/") == 0 ? 0 : std::strlen(mount.root);
  if (cgroup[0] == '\0' || std::strncmp(cgroup, mount.root, rootLength) != 0) return false;
  if (!Join(dir, gRoot, mount.point)) return false;
  *top = std::strlen(dir);
  char below[kPathLength];
  if (!Join(below, dir, cgroup + rootLength)) return false;
  std::strcpy(dir, below);
  // The cgroup "/" is the mount point itself, without a slash after it.
  size_t end = std::strlen(dir);
  while (end > *top && dir[end - 1] == '/') dir[--end] = '\0';
  return true;
}

bool HasFile(const char* dir, const char* name) {
  char path[kPathLength];
  if (!Join(path, dir, name)) return false;
  return Descriptor(open(path, O_PATH | O_CLOEXEC)).IsOpen();
}

// Where the cpu controller is usually mounted, with the whole hierarchy
// visible, and a file that every cgroup directory there has. When the
// process's cgroup directory is found there, mountinfo need not be read:
// it is long, and the kernel is slow to make it. The cpu controller is
// looked for on v2 only when no v1 hierarchy holds it.
struct UsualMount {
  const char* point;
  bool v2;
  const char* marker;
};
const UsualMount kUsualMounts[] = {{"/sys/fs/cgroup/cpu", false, "/cpu.cfs_period_us"},
                                   {"/sys/fs/cgroup", true, "/cgroup.controllers"}};

// The smallest quota from the process's cgroup up to the top of its mount.
unsigned CgroupCpus() {
  Cgroups groups;
  ReadCgroups(&groups);
  char dir[kPathLength];
  size_t top = 0;
  for (const UsualMount& usual : kUsualMounts) {
    if (usual.v2 && groups.v1[0] != '\0') continue;
    CpuMount mount = {"/", "", usual.v2, true};
    if (!Join(mount.point, usual.point, "")) continue;
    if (CgroupDirectory(mount, usual.v2 ? groups.v2 : groups.v1, dir, &top) &&
        HasFile(dir, usual.marker)) {
      return SmallestQuota(dir, top, usual.v2);
    }
  }
  CpuMount mount = {};
  FindCpuMount(&mount);
  if (!mount.found || !CgroupDirectory(mount, mount.v2 ? groups.v2 : groups.v1, dir, &top)) {
    return kUnlimited;
  }
  return SmallestQuota(dir, top, mount.v2);
}

}  // namespace

unsigned UsableProcessors() {
  const unsigned affinity = AffinityCount();
  if (affinity == 1) return 1;
  const unsigned quota = CgroupCpus();
  return quota < affinity ? (quota > 0 ? quota : 1) : affinity;
}

#ifdef DENLO_TEST_SEAMS
void Os2TestSetCgroupRoot(const char* root) {
  std::snprintf(gRoot, sizeof gRoot, "%s", root != nullptr ? root : "");
}
#endif

}  // namespace denlo::os2
