// SPDX-License-Identifier: MIT
/* The floor of the live listing: the least a program must do to print
 * exactly what denlo prints for the running system.
 *
 *   floor_live [--threads N]
 *
 * Per process it opens PID/stat, reads it, closes it and reads the exe link
 * (kernel threads have none to read): four system calls. The tree is built
 * in memory and the whole listing leaves in one write. With --threads N the
 * sorted pid list is cut into N ranges, each scanned by a thread of its own
 * with a descriptor table of its own.
 *
 * What it prints follows denlo's rules: the name is the exe path, "(kernel)"
 * for a kernel thread under process 0, 1 or 2 ("-unknown-" under any other),
 * "-zombie-" when the link cannot be read or its target does not fit 259
 * bytes; without the rights to read the link, argv[0] when it is an absolute
 * path, else the short name. A process whose parent is not listed is shown
 * under process 0. Children come in pid order. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include "floor_common.h"

enum { kStatSize = 4096, kCmdlineSize = 4096, kDirentSize = 65536, kMaxThreads = 256 };
enum { kTypeFullScreen = 0, kTypeWindowed = 2, kTypeDetached = 4 };
enum { kVirtualConsoleMajor = 4, kLastVirtualConsole = 63, kLastKernelParent = 2 };
static const unsigned long long kKernelThreadFlag = 0x00200000;

typedef enum { kNamePath, kNameKernel, kNameZombie } NameKind;

typedef struct {
  uint32_t pid;
  uint32_t parent;  /* parent pid, later its index (or the count for the top) */
  uint8_t type;
  uint8_t kind;
  uint32_t name;  /* offset into the scanning range's name block */
} Proc;

typedef struct {
  int proc;             /* /proc */
  const uint32_t *pids; /* the range to scan */
  size_t count;
  int ownFiles;         /* take a descriptor table of its own */
  Proc *procs;          /* out: the processes read, in pid order */
  size_t found;
  char *names;          /* NUL-terminated paths, kNameSize each at most */
  size_t namesUsed;
} Range;

/* "PID/leaf" into buf; returns buf. */
static char *PidPath(char *buf, uint32_t pid, const char *leaf) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  char *p = buf;
  while (n > 0) *p++ = digits[--n];
  *p++ = '/';
  strcpy(p, leaf);
  return buf;
}

static const char *SkipField(const char *p, const char *end) {
  while (p < end && *p != ' ') ++p;
  return p < end ? p + 1 : NULL;
}

static long long ParseNumber(const char *p, const char *end, const char **next) {
  int negative = p < end && *p == '-';
  if (negative) ++p;
  long long value = 0;
  const char *start = p;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  *next = (p == start || p == end || *p != ' ') ? NULL : p + 1;
  return negative ? -value : value;
}

static uint8_t SessionType(long long ttyNr) {
  if (ttyNr == 0) return kTypeDetached;
  unsigned long long tty = (unsigned long long)ttyNr;
  unsigned major = (unsigned)((tty >> 8) & 0xFFF);
  unsigned minor = (unsigned)((tty & 0xFF) | ((tty >> 12) & 0xFFF00));
  int console = major == kVirtualConsoleMajor && minor >= 1 && minor <= kLastVirtualConsole;
  return console ? kTypeFullScreen : kTypeWindowed;
}

typedef struct {
  char state;
  uint32_t parent;
  long long ttyNr;
  unsigned long long flags;
  const char *shortName;  /* within the stat text */
  size_t shortLength;
} StatLine;

/* Fields 2 to 9 of a stat line: the name runs to the last ')'. */
static int ParseStat(const char *text, size_t length, StatLine *f) {
  const char *end = text + length;
  const char *open = memchr(text, '(', length);
  const char *close = memrchr(text, ')', length);
  if (open == NULL || close == NULL || close < open || end - close < 4) return -1;
  f->shortName = open + 1;
  f->shortLength = (size_t)(close - open - 1);
  f->state = close[2];
  const char *p = close + 4;  /* ") S " */
  f->parent = (uint32_t)ParseNumber(p, end, &p);  /* 4 ppid */
  if (p == NULL || (p = SkipField(p, end)) == NULL || (p = SkipField(p, end)) == NULL) return -1;
  f->ttyNr = ParseNumber(p, end, &p);  /* 7 tty_nr, after 5 pgrp and 6 session */
  if (p == NULL || (p = SkipField(p, end)) == NULL) return -1;  /* 8 tpgid */
  f->flags = (unsigned long long)ParseNumber(p, end, &p);  /* 9 flags */
  return p == NULL ? -1 : 0;
}

/* The name when the link may not be read: argv[0] when it is an absolute
 * path that ends within what was read, else the short name. 0 when there is
 * none that fits. */
static int NameWithoutLink(int proc, uint32_t pid, const StatLine *f, char *name) {
  if (f->state == 'Z' || f->state == 'X' || (f->flags & kKernelThreadFlag) != 0) return 0;
  char path[32];
  char cmdline[kCmdlineSize];
  ssize_t n = -1;
  int fd = openat(proc, PidPath(path, pid, "cmdline"), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, cmdline, sizeof cmdline - 1);
    close(fd);
  }
  if (n <= 0) return 0;
  cmdline[n] = '\0';
  size_t argv0 = strlen(cmdline);
  const char *text = f->shortName;
  size_t length = f->shortLength;
  if (argv0 != 0 && cmdline[0] == '/' && (argv0 < (size_t)n || (size_t)n + 1 < sizeof cmdline)) {
    text = cmdline;
    length = argv0;
  }
  if (length + 1 > kNameSize) return 0;
  memcpy(name, text, length);
  name[length] = '\0';
  return 1;
}

/* Reads one process into the range; a process that has ended is skipped. */
static void ScanProcess(Range *r, uint32_t pid) {
  char path[32];
  char text[kStatSize];
  int fd = openat(r->proc, PidPath(path, pid, "stat"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t length = read(fd, text, sizeof text);
  close(fd);
  StatLine f;
  if (length <= 0 || ParseStat(text, (size_t)length, &f) != 0) return;
  Proc *p = &r->procs[r->found++];
  p->pid = pid;
  p->parent = f.parent;
  p->type = SessionType(f.ttyNr);
  p->name = (uint32_t)r->namesUsed;
  if ((f.flags & kKernelThreadFlag) != 0) {
    p->kind = kNameKernel;
    return;
  }
  char *name = r->names + r->namesUsed;
  ssize_t n = readlinkat(r->proc, PidPath(path, pid, "exe"), name, kNameSize);
  int have = n >= 0 && n < kNameSize;
  if (have) {
    name[n] = '\0';
  } else if (n < 0 && (errno == EACCES || errno == EPERM)) {
    have = NameWithoutLink(r->proc, pid, &f, name);
  }
  p->kind = have ? kNamePath : kNameZombie;
  if (have) r->namesUsed += strlen(name) + 1;
}

static void *ScanRange(void *arg) {
  Range *r = arg;
  if (r->ownFiles) unshare(CLONE_FILES);  /* descriptor use without sharing */
  for (size_t i = 0; i < r->count; ++i) ScanProcess(r, r->pids[i]);
  return NULL;
}

/* ------------------------------------------------------------ the pids */
typedef struct {
  uint32_t *ids;
  size_t count;
  size_t capacity;
} Pids;

static int AddPid(Pids *p, uint32_t pid) {
  if (p->count == p->capacity) {
    size_t capacity = p->capacity ? p->capacity * 2 : 4096;
    uint32_t *ids = realloc(p->ids, capacity * sizeof *ids);
    if (ids == NULL) return -1;
    p->ids = ids;
    p->capacity = capacity;
  }
  p->ids[p->count++] = pid;
  return 0;
}

static int CompareIds(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return (x > y) - (x < y);
}

static int ListPids(int proc, Pids *pids) {
  static char buffer[kDirentSize];
  for (;;) {
    long n = syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const struct dirent64 *e = (const struct dirent64 *)(buffer + at);
      at += e->d_reclen;
      const char *s = e->d_name;
      uint64_t value = 0;
      if (*s < '1' || *s > '9') continue;
      for (; *s >= '0' && *s <= '9' && value <= 0xFFFFFFFFu; ++s) value = value * 10 + (uint64_t)(*s - '0');
      if (*s == '\0' && value <= 0xFFFFFFFFu && AddPid(pids, (uint32_t)value) != 0) return -1;
    }
  }
  for (size_t i = 1; i < pids->count; ++i) {
    if (pids->ids[i - 1] > pids->ids[i]) {
      qsort(pids->ids, pids->count, sizeof pids->ids[0], CompareIds);
      break;
    }
  }
  return 0;
}

/* ------------------------------------------------------------ scanning */
static int ScanAll(int proc, const Pids *pids, int threads, Range *ranges) {
  size_t per = (pids->count + (size_t)threads - 1) / (size_t)threads;
  for (int t = 0; t < threads; ++t) {
    Range *r = &ranges[t];
    size_t first = per * (size_t)t < pids->count ? per * (size_t)t : pids->count;
    size_t last = first + per < pids->count ? first + per : pids->count;
    memset(r, 0, sizeof *r);
    r->proc = proc;
    r->pids = pids->ids + first;
    r->count = last - first;
    r->ownFiles = threads > 1;
    r->procs = malloc((r->count + 1) * sizeof(Proc));
    r->names = malloc((r->count + 1) * kNameSize);
    if (r->procs == NULL || r->names == NULL) return -1;
  }
  if (threads == 1) {
    ScanRange(&ranges[0]);
    return 0;
  }
  pthread_t ids[kMaxThreads];
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int started = 0;
  for (; started < threads; ++started) {
    if (pthread_create(&ids[started], &attr, ScanRange, &ranges[started]) != 0) break;
  }
  for (int t = 0; t < started; ++t) pthread_join(ids[t], NULL);
  pthread_attr_destroy(&attr);
  for (int t = started; t < threads; ++t) ScanRange(&ranges[t]);  /* no thread to spare */
  return 0;
}

/* ------------------------------------------------------------ the tree */
typedef struct {
  Proc *procs;         /* every process read, in pid order */
  const char **names;  /* its name */
  size_t count;
  uint32_t *first;     /* children of i: kids[first[i]] to kids[first[i + 1]] */
  uint32_t *kids;      /* the top (index count) holds the children of 0 */
} Tree;

static size_t FindPid(const Proc *procs, size_t count, uint32_t pid) {
  size_t low = 0, high = count;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (procs[mid].pid < pid) low = mid + 1;
    else high = mid;
  }
  return low < count && procs[low].pid == pid ? low : count;
}

static const char *PlaceholderOf(const Proc *p, uint32_t parentPid) {
  if (p->kind == kNameZombie) return "-zombie-";
  return parentPid <= kLastKernelParent ? "(kernel)" : "-unknown-";
}

/* Joins the ranges and sorts the children by parent, keeping pid order. */
static int BuildTree(const Range *ranges, int threads, Tree *t) {
  size_t count = 0;
  for (int r = 0; r < threads; ++r) count += ranges[r].found;
  t->count = count;
  t->procs = malloc((count + 1) * sizeof(Proc));
  t->names = malloc((count + 1) * sizeof(char *));
  t->first = calloc(count + 2, sizeof(uint32_t));
  t->kids = malloc((count + 1) * sizeof(uint32_t));
  if (!t->procs || !t->names || !t->first || !t->kids) return -1;
  size_t at = 0;
  for (int r = 0; r < threads; ++r) {
    for (size_t i = 0; i < ranges[r].found; ++i, ++at) {
      t->procs[at] = ranges[r].procs[i];
      t->names[at] = ranges[r].names + ranges[r].procs[i].name;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    Proc *p = &t->procs[i];
    size_t parent = p->parent == 0 ? count : FindPid(t->procs, count, p->parent);
    if (p->kind != kNamePath) t->names[i] = PlaceholderOf(p, parent == count ? 0 : p->parent);
    p->parent = (uint32_t)parent;
    ++t->first[parent + 1];
  }
  for (size_t i = 1; i <= count + 1; ++i) t->first[i] += t->first[i - 1];
  uint32_t *fill = malloc((count + 1) * sizeof(uint32_t));
  if (fill == NULL) return -1;
  memcpy(fill, t->first, (count + 1) * sizeof(uint32_t));
  for (size_t i = 0; i < count; ++i) t->kids[fill[t->procs[i].parent]++] = (uint32_t)i;
  free(fill);
  return 0;
}

/* Depth first from the children of 0; the stack holds the next kid of each
 * level. Every process has one parent, so no loop can be reached from 0. */
static int PrintTree(const Tree *t, Out *out) {
  uint32_t *next = malloc((t->count + 1) * sizeof(uint32_t));
  uint32_t *end = malloc((t->count + 1) * sizeof(uint32_t));
  if (next == NULL || end == NULL) return -1;
  size_t depth = 0;
  next[0] = t->first[t->count];
  end[0] = t->first[t->count + 1];
  for (;;) {
    if (next[depth] == end[depth]) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    uint32_t i = t->kids[next[depth]++];
    OutLine(out, t->procs[i].pid, t->procs[i].type, (uint32_t)depth, t->names[i]);
    if (t->first[i] != t->first[i + 1]) {
      ++depth;
      next[depth] = t->first[i];
      end[depth] = t->first[i + 1];
    }
  }
  free(next);
  free(end);
  return 0;
}

static void FreeAll(Range *ranges, int threads, Tree *t, Pids *pids, Out *out) {
  for (int r = 0; r < threads; ++r) {
    free(ranges[r].procs);
    free(ranges[r].names);
  }
  free(t->procs);
  free(t->names);
  free(t->first);
  free(t->kids);
  free(pids->ids);
  free(out->data);
}

static int ParseThreads(int argc, char **argv, int *threads) {
  *threads = 1;
  if (argc == 1) return 0;
  if (argc != 3 || strcmp(argv[1], "--threads") != 0) return -1;
  char *end;
  long n = strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > kMaxThreads) return -1;
  *threads = (int)n;
  return 0;
}

int main(int argc, char **argv) {
  int threads;
  if (ParseThreads(argc, argv, &threads) != 0) {
    fputs("usage: floor_live [--threads N]\n", stderr);
    return 1;
  }
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Pids pids = {NULL, 0, 0};
  if (proc < 0 || ListPids(proc, &pids) != 0) {
    perror("floor_live: /proc");
    return 3;
  }
  if ((size_t)threads > pids.count) threads = pids.count > 0 ? (int)pids.count : 1;
  static Range ranges[kMaxThreads];
  Tree tree;
  Out out = {NULL, 0, 0, 1};
  if (ScanAll(proc, &pids, threads, ranges) != 0 || BuildTree(ranges, threads, &tree) != 0) {
    fputs("floor_live: out of memory\n", stderr);
    return 8;
  }
  /* Room for every line without an indent beyond depth 16; deeper ones grow it. */
  OutRoom(&out, sizeof kHeader + tree.count * (8 + 1 + 3 + 1 + 64 + kNameSize));
  OutBytes(&out, kHeader, sizeof kHeader - 1);
  if (PrintTree(&tree, &out) != 0) return 8;
  int rc = OutFlush(&out) == 0 ? 0 : 2;
  FreeAll(ranges, threads, &tree, &pids, &out);
  close(proc);
  return rc;
}
