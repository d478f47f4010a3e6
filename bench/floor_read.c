// SPDX-License-Identifier: MIT
/* The floor of the READ listing: the least a program must do to print
 * exactly what `VELTRAKS_PSTAT=READ denlo` prints for ./veltraks.dmp.
 *
 *   floor_read [--no-populate]
 *
 * The file is mapped, never copied, its pages entered in one call unless
 * --no-populate leaves them to the faults. One pass over the records takes
 * their ids. A direct table over the ids gives every pid its first record,
 * and a counting sort by parent id places the records under each parent in
 * file order; no hash and no comparison sort is involved. Ids of more than
 * kDirectIds are first ranked, so that the tables stay as long as the
 * number of distinct ids; no dump of gen_dump's realistic shapes needs it.
 * The walk starts at the children of 0 and goes depth first; a pid already
 * on the current path is listed but not entered again, the all-ones id
 * (denlo's "every process") is never entered, and no more lines than
 * records are listed. The output leaves in 1 MiB writes.
 *
 * What it leaves out, and denlo must do: a copy of every record (the tree's
 * entries keep theirs), and guarding the mapping against a file that
 * shrinks while it is read. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "floor_common.h"

enum { kRecordSize = 552, kPidAt = 0, kParentAt = 4, kTypeAt = 16, kFullAt = 32, kShortAt = 292 };
enum { kWriteSize = 1 << 20 };

/* The direct table's reach: 2^24 ids cost 64 MiB of tables at most. */
static const uint32_t kDirectIds = 1u << 24;
static const uint32_t kNone = UINT32_MAX;
static const uint32_t kEveryProcess = UINT32_MAX;

static const char kDumpName[] = "veltraks.dmp";

static uint32_t Field(const char *record, size_t at) {
  uint32_t value;
  memcpy(&value, record + at, sizeof value);
  return value;
}

static void Fail(const char *what) {
  fprintf(stderr, "floor_read: %s\n", what);
  exit(2);
}

static void *Allocate(size_t bytes) {
  void *p = malloc(bytes ? bytes : 1);
  if (p == NULL) Fail("out of memory");
  return p;
}

static const char *MapDump(size_t *count, int populate) {
  int fd = open(kDumpName, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) Fail("no dump file");
  size_t size = (size_t)st.st_size;
  if (size % kRecordSize != 0) Fail("dump size is not a multiple of 552");
  void *data = mmap(NULL, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (data == MAP_FAILED) Fail("cannot map the dump");
  close(fd);
  *count = size / kRecordSize;
  return data;
}

typedef struct {
  const char *records;
  size_t count;
  uint32_t ids;        /* places of the tables: the highest id + 1, or the distinct ids */
  uint32_t *pidOf;     /* per record: the place of its pid */
  uint32_t *first;     /* per place: the first record of that pid, or kNone */
  uint32_t *kidStart;  /* per place and one more: where its children begin in kids */
  uint32_t *kids;      /* the places of the records' pids, by parent, file order within */
  unsigned char *onPath;
  uint32_t zero;       /* the place of id 0, or kNone */
  uint32_t every;      /* the place of the all-ones id, or kNone */
} Index;

static int CompareIds(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return (x > y) - (x < y);
}

static uint32_t PlaceOf(const uint32_t *sorted, uint32_t n, uint32_t id) {
  uint32_t low = 0, high = n;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (sorted[mid] < id) low = mid + 1; else high = mid;
  }
  return low < n && sorted[low] == id ? low : kNone;
}

/* Ids too wide for a direct table become their ranks among the distinct
 * ids, pids and parent ids alike. Never timed: the realistic dumps keep
 * their ids below pid_max. */
static void RankIds(Index *x, uint32_t *parentOf) {
  size_t n = x->count;
  uint32_t *sorted = Allocate(2 * n * sizeof(uint32_t));
  memcpy(sorted, x->pidOf, n * sizeof(uint32_t));
  memcpy(sorted + n, parentOf, n * sizeof(uint32_t));
  qsort(sorted, 2 * n, sizeof(uint32_t), CompareIds);
  uint32_t distinct = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    if (distinct == 0 || sorted[distinct - 1] != sorted[i]) sorted[distinct++] = sorted[i];
  }
  for (size_t i = 0; i < n; ++i) {
    x->pidOf[i] = PlaceOf(sorted, distinct, x->pidOf[i]);
    parentOf[i] = PlaceOf(sorted, distinct, parentOf[i]);
  }
  x->ids = distinct;
  x->zero = PlaceOf(sorted, distinct, 0);
  x->every = PlaceOf(sorted, distinct, kEveryProcess);
  free(sorted);
}

static void BuildIndex(const char *records, size_t count, Index *x) {
  x->records = records;
  x->count = count;
  x->pidOf = Allocate(count * sizeof(uint32_t));
  uint32_t *parentOf = Allocate(count * sizeof(uint32_t));
  uint32_t highest = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *r = records + i * kRecordSize;
    uint32_t pid = Field(r, kPidAt), parent = Field(r, kParentAt);
    x->pidOf[i] = pid;
    parentOf[i] = parent;
    highest = pid > highest ? pid : highest;
    highest = parent > highest ? parent : highest;
  }
  if (highest < kDirectIds) {
    x->ids = highest + 1;
    x->zero = 0;
    x->every = kNone;
  } else {
    RankIds(x, parentOf);
  }
  x->first = Allocate(x->ids * sizeof(uint32_t));
  memset(x->first, 0xFF, x->ids * sizeof(uint32_t));
  x->kidStart = Allocate(((size_t)x->ids + 1) * sizeof(uint32_t));
  memset(x->kidStart, 0, ((size_t)x->ids + 1) * sizeof(uint32_t));
  for (size_t i = count; i-- > 0;) {
    x->first[x->pidOf[i]] = (uint32_t)i;
    ++x->kidStart[parentOf[i]];
  }
  /* Each place's end, then, placing from the back, its start. */
  uint32_t sum = 0;
  for (uint32_t p = 0; p <= x->ids; ++p) {
    sum += x->kidStart[p];
    x->kidStart[p] = sum;
  }
  x->kids = Allocate(count * sizeof(uint32_t));
  for (size_t i = count; i-- > 0;) x->kids[--x->kidStart[parentOf[i]]] = x->pidOf[i];
  free(parentOf);
  x->onPath = Allocate(x->ids);
  memset(x->onPath, 0, x->ids);
}

/* The path, or the short name when there is none; each field ends at its
 * NUL or at its last byte. */
static void PrintRecord(Out *out, const char *r, uint32_t depth) {
  const char *name = r[kFullAt] != '\0' ? r + kFullAt : r + kShortAt;
  OutLine(out, Field(r, kPidAt), Field(r, kTypeAt), depth, name);
}

typedef struct {
  uint32_t next;
  uint32_t end;
  uint32_t place;  /* the parent whose children these are; kNone for an unknown 0 */
} Level;

static Level LevelOf(const Index *x, uint32_t place) {
  if (place == kNone) return (Level){0, 0, kNone};
  return (Level){x->kidStart[place], x->kidStart[place + 1], place};
}

/* The walk goes down the kids lists, and a list's next children lie far
 * apart in the tables and in the file. So, a few children ahead in the
 * current list, the table entries of a child are fetched, and closer
 * still its record and where its own children begin; the misses of
 * several children then overlap instead of following one another. */
enum { kTablesAhead = 8, kRecordAhead = 4 };

static void FetchAhead(const Index *x, const Level *level) {
  if (level->next + kTablesAhead < level->end) {
    uint32_t place = x->kids[level->next + kTablesAhead];
    __builtin_prefetch(&x->first[place]);
    __builtin_prefetch(&x->kidStart[place]);
    __builtin_prefetch(&x->onPath[place]);
  }
  if (level->next + kRecordAhead < level->end) {
    uint32_t place = x->kids[level->next + kRecordAhead];
    const char *record = x->records + (size_t)x->first[place] * kRecordSize;
    __builtin_prefetch(record);
    __builtin_prefetch(record + 64);
    __builtin_prefetch(&x->kids[x->kidStart[place]]);
  }
}

static void Walk(Index *x, Out *out) {
  Level *levels = Allocate((x->count + 1) * sizeof(Level));
  if (x->zero != kNone) x->onPath[x->zero] = 1;
  size_t depth = 0, listed = 0;
  levels[0] = LevelOf(x, x->zero);
  for (;;) {
    Level *level = &levels[depth];
    if (level->next == level->end) {
      if (level->place != kNone) x->onPath[level->place] = 0;
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (listed == x->count) break;  /* denlo's tree holds no more entries */
    FetchAhead(x, level);
    uint32_t place = x->kids[level->next++];
    const char *record = x->records + (size_t)x->first[place] * kRecordSize;
    PrintRecord(out, record, (uint32_t)depth);
    ++listed;
    if (x->onPath[place] || place == x->every || x->kidStart[place] == x->kidStart[place + 1]) {
      continue;
    }
    x->onPath[place] = 1;
    levels[++depth] = LevelOf(x, place);
  }
  free(levels);
}

int main(int argc, char **argv) {
  int populate = !(argc > 1 && strcmp(argv[1], "--no-populate") == 0);
  size_t count = 0;
  const char *records = MapDump(&count, populate);
  Index index;
  BuildIndex(records, count, &index);
  Out out = {Allocate(kWriteSize), 0, kWriteSize, 0};
  char line[64];
  int n = snprintf(line, sizeof line, "\n- Read dumped data of %zu processes\n", count);
  OutBytes(&out, line, (size_t)n);
  OutBytes(&out, kHeader, sizeof kHeader - 1);
  Walk(&index, &out);
  int rc = OutFlush(&out) == 0 ? 0 : 2;
  free(out.data);
  free(index.pidOf);
  free(index.first);
  free(index.kidStart);
  free(index.kids);
  free(index.onPath);
  munmap((void *)records, count * kRecordSize);
  return rc;
}
