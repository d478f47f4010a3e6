// SPDX-License-Identifier: MIT
/* The floor of the live listing: the least a program must do to print
 * exactly what denlo prints for the running system.
 *
 *   floor_live [--threads N] [--all-threads]
 *
 * Per process it opens PID/task/PID/stat (the main thread's: the fields of
 * PID/stat up to field 20 without the sum of every thread's times, which
 * costs a process of thousands of threads 160 us), reads it, closes it and
 * reads the exe link (kernel threads have none to read): four system calls. The tree is built
 * in memory and the whole listing leaves in one write. With --threads N the
 * sorted pid list is cut into N ranges, each scanned by a thread of its own
 * with a descriptor table of its own.
 *
 * --all-threads is the floor of a snapshot with thread records: a process
 * of several threads (stat field 20) also has its task/ listed, and every
 * other thread's stat is read, the threads of all processes cut into N
 * equal parts, one per thread. It prints, in place of the tree, one line per
 * process in pid order: its pid and the number of its threads read (the
 * main one included), as bench/snapshot_threads prints them.
 *
 * What it prints follows denlo's rules: the name is the exe path, "(kernel)"
 * for a kernel thread under process 0, 1 or 2 ("-unknown-" under any other),
 * "-zombie-" when the link cannot be read; a target that does not fit 259
 * bytes cut from the front ("..." and as much of its end as fits, never
 * from inside a UTF-8 character), one past PATH_MAX as ".../" and the short
 * name; without the rights to read the link, argv[0] when it is an absolute
 * path, else the short name. A task being released (state X, or no thread
 * left) has ended, as has one whose id now names a thread (exit signal -1).
 * A process whose parent is not listed is shown under process 0. Children
 * come in pid order. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include "floor_common.h"

enum { kStatSize = 4096, kCmdlineSize = 4096, kLinkSize = 4096 };
enum { kDirentSize = 65536, kMaxThreads = 256 };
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
  uint32_t threads;  /* stat field 20; with --all-threads, those read */
} Proc;

/* One thread of a process, to be read with --all-threads. */
typedef struct {
  uint32_t pid;
  uint32_t tid;
  size_t index;  /* of its process in its range */
  Proc *proc;    /* once the ranges are read */
  int read;
} Task;

typedef struct {
  Task *tasks;
  size_t count;
  size_t capacity;
} Tasks;

typedef struct {
  int proc;             /* /proc */
  const uint32_t *pids; /* the range to scan */
  size_t count;
  int ownFiles;         /* take a descriptor table of its own */
  Proc *procs;          /* out: the processes read, in pid order */
  size_t found;
  char *names;          /* NUL-terminated paths, kNameSize each at most */
  size_t namesUsed;
  int allThreads;       /* list the other threads of each process into `tasks` */
  Tasks tasks;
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
  uint32_t threads;
  long long exitSignal;  /* -1: a thread that is no process's first */
} StatLine;

/* Fields 2 to 9, 20 and 38 of a stat line: the name runs to the last ')'. */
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
  if (p == NULL) return -1;
  for (int field = 10; field < 20 && p != NULL; ++field) p = SkipField(p, end);
  f->threads = p == NULL ? 1 : (uint32_t)ParseNumber(p, end, &p);  /* 20 num_threads */
  for (int field = 21; field < 38 && p != NULL; ++field) p = SkipField(p, end);
  f->exitSignal = p == NULL ? 0 : ParseNumber(p, end, &p);  /* 38 exit_signal */
  return 0;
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

/* `mark` then `length` bytes of `text` into `name`; 0 when they do not fit. */
static int PutMarked(char *name, const char *mark, const char *text, size_t length) {
  size_t marked = strlen(mark);
  if (marked + length + 1 > kNameSize) return 0;
  memcpy(name, mark, marked);
  memcpy(name + marked, text, length);
  name[marked + length] = '\0';
  return 1;
}

/* A link target as the name: whole when it fits, else "..." and as much of
 * its end as fits, starting at no UTF-8 continuation byte and holding the
 * whole file name (0 when even that does not fit). */
static int PutTarget(char *name, const char *target, size_t length) {
  if (length + 1 <= kNameSize) return PutMarked(name, "", target, length);
  const char *end = target + length;
  const char *file = end;
  while (file != target && file[-1] != '/') --file;
  const size_t room = kNameSize - 3 - 1;
  if ((size_t)(end - file) > room) return 0;
  const char *from = end - room;
  while (from != file && ((unsigned char)*from & 0xC0) == 0x80) ++from;
  return PutMarked(name, "...", from, (size_t)(end - from));
}

static int AddTask(Tasks *t, Task task) {
  if (t->count == t->capacity) {
    size_t capacity = t->capacity ? t->capacity * 2 : 4096;
    Task *tasks = realloc(t->tasks, capacity * sizeof *tasks);
    if (tasks == NULL) return -1;
    t->tasks = tasks;
    t->capacity = capacity;
  }
  t->tasks[t->count++] = task;
  return 0;
}

/* The other threads of process `p`, from its task/, into the range's tasks. */
static void ListThreads(Range *r, Proc *p) {
  static __thread char buffer[kDirentSize];
  char path[32];
  int task = openat(r->proc, PidPath(path, p->pid, "task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task < 0) return;
  for (long n; (n = syscall(SYS_getdents64, task, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < n;) {
      const struct dirent64 *e = (const struct dirent64 *)(buffer + at);
      at += e->d_reclen;
      uint32_t tid = (uint32_t)strtoul(e->d_name, NULL, 10);
      if (tid == 0 || tid == p->pid) continue;
      Task t = {p->pid, tid, (size_t)(p - r->procs), NULL, 0};
      if (AddTask(&r->tasks, t) != 0) break;
    }
  }
  close(task);
}

/* Reads one process into the range; a process that has ended is skipped. */
static void ScanProcess(Range *r, uint32_t pid) {
  char path[32];
  char text[kStatSize];
  char task[48];
  PidPath(task, pid, "task");
  size_t at = strlen(task);
  task[at++] = '/';
  PidPath(task + at, pid, "stat");
  int fd = openat(r->proc, task, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t length = read(fd, text, sizeof text);
  close(fd);
  StatLine f;
  if (length <= 0 || ParseStat(text, (size_t)length, &f) != 0) return;
  if (f.state == 'X' || f.threads == 0) return;  /* being released: it has ended */
  if (f.exitSignal < 0) return;  /* its id went to a thread: the process has ended */
  Proc *p = &r->procs[r->found++];
  p->pid = pid;
  p->parent = f.parent;
  p->type = SessionType(f.ttyNr);
  p->name = (uint32_t)r->namesUsed;
  p->threads = f.threads;
  if (r->allThreads) {
    p->threads = 1;
    if (f.threads > 1) ListThreads(r, p);
  }
  if ((f.flags & kKernelThreadFlag) != 0) {
    p->kind = kNameKernel;
    return;
  }
  char *name = r->names + r->namesUsed;
  char target[kLinkSize];
  ssize_t n = readlinkat(r->proc, PidPath(path, pid, "exe"), target, sizeof target);
  int have = 0;
  if ((n < 0 && errno == ENAMETOOLONG) || n == (ssize_t)sizeof target) {
    have = PutMarked(name, ".../", f.shortName, f.shortLength);
  } else if (n >= 0) {
    have = PutTarget(name, target, (size_t)n);
  } else if (errno == EACCES || errno == EPERM) {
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
static int ScanAll(int proc, const Pids *pids, int threads, int allThreads, Range *ranges) {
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
    r->allThreads = allThreads;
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

/* ------------------------------------------------------------ threads */
typedef struct {
  int proc;
  Task *tasks;
  size_t count;
  int ownFiles;
} Part;

/* Reads the stat of each thread of the part, through its process's task/. */
static void *ReadPart(void *arg) {
  Part *part = arg;
  if (part->ownFiles) unshare(CLONE_FILES);
  char path[32];
  char text[kStatSize];
  int task = -1;
  uint32_t taskOf = 0;
  for (size_t i = 0; i < part->count; ++i) {
    Task *t = &part->tasks[i];
    if (task < 0 || taskOf != t->pid) {
      if (task >= 0) close(task);
      task = openat(part->proc, PidPath(path, t->pid, "task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      taskOf = t->pid;
    }
    int fd = task >= 0 ? openat(task, PidPath(path, t->tid, "stat"), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) continue;
    t->read = read(fd, text, sizeof text) > 0;
    close(fd);
  }
  if (task >= 0) close(task);
  return NULL;
}

/* Every listed thread, in `threads` equal parts, each on a thread of its
 * own; each process counts the ones read. */
static int ReadAllThreads(int proc, Range *ranges, int threads) {
  size_t total = 0;
  for (int r = 0; r < threads; ++r) total += ranges[r].tasks.count;
  Task *all = malloc((total + 1) * sizeof(Task));
  if (all == NULL) return -1;
  size_t at = 0;
  for (int r = 0; r < threads; ++r) {
    for (size_t i = 0; i < ranges[r].tasks.count; ++i, ++at) {
      all[at] = ranges[r].tasks.tasks[i];
      all[at].proc = &ranges[r].procs[all[at].index];
    }
  }
  static Part parts[kMaxThreads];
  pthread_t ids[kMaxThreads];
  int started = 0;
  for (int t = 0; t < threads; ++t) {
    size_t first = total * (size_t)t / (size_t)threads;
    size_t last = total * (size_t)(t + 1) / (size_t)threads;
    parts[t] = (Part){proc, all + first, last - first, threads > 1};
  }
  for (int t = 1; t < threads; ++t) {
    if (pthread_create(&ids[t], NULL, ReadPart, &parts[t]) != 0) break;
    started = t;
  }
  ReadPart(&parts[0]);
  for (int t = 1; t <= started; ++t) pthread_join(ids[t], NULL);
  for (int t = started + 1; t < threads; ++t) ReadPart(&parts[t]);
  for (size_t i = 0; i < total; ++i) all[i].proc->threads += all[i].read ? 1 : 0;
  free(all);
  return 0;
}

/* One line per process in pid order: "PID THREADS". */
static void PrintThreadCounts(const Range *ranges, int threads, Out *out) {
  for (int r = 0; r < threads; ++r) {
    for (size_t i = 0; i < ranges[r].found; ++i) {
      char *p = OutRoom(out, 32);
      int n = snprintf(p, 32, "%u %u\n", (unsigned)ranges[r].procs[i].pid,
                       (unsigned)ranges[r].procs[i].threads);
      out->used += (size_t)n;
    }
  }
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
    free(ranges[r].tasks.tasks);
  }
  free(t->procs);
  free(t->names);
  free(t->first);
  free(t->kids);
  free(pids->ids);
  free(out->data);
}

static int ParseArguments(int argc, char **argv, int *threads, int *allThreads) {
  *threads = 1;
  *allThreads = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--all-threads") == 0) {
      *allThreads = 1;
      continue;
    }
    if (strcmp(argv[i], "--threads") != 0 || i + 1 == argc) return -1;
    char *end;
    long n = strtol(argv[++i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || n < 1 || n > kMaxThreads) return -1;
    *threads = (int)n;
  }
  return 0;
}

int main(int argc, char **argv) {
  int threads;
  int allThreads;
  if (ParseArguments(argc, argv, &threads, &allThreads) != 0) {
    fputs("usage: floor_live [--threads N] [--all-threads]\n", stderr);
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
  Tree tree = {NULL, NULL, 0, NULL, NULL};
  Out out = {NULL, 0, 0, 1};
  if (ScanAll(proc, &pids, threads, allThreads, ranges) != 0 ||
      (allThreads ? ReadAllThreads(proc, ranges, threads) : BuildTree(ranges, threads, &tree)) != 0) {
    fputs("floor_live: out of memory\n", stderr);
    return 8;
  }
  if (allThreads) {
    PrintThreadCounts(ranges, threads, &out);
  } else {
    /* Room for every line without an indent beyond depth 16; deeper ones grow it. */
    OutRoom(&out, sizeof kHeader + tree.count * (8 + 1 + 3 + 1 + 64 + kNameSize));
    OutBytes(&out, kHeader, sizeof kHeader - 1);
    if (PrintTree(&tree, &out) != 0) return 8;
  }
  int rc = OutFlush(&out) == 0 ? 0 : 2;
  FreeAll(ranges, threads, &tree, &pids, &out);
  close(proc);
  return rc;
}
