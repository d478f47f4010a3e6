// SPDX-License-Identifier: MIT
/* The floor of the READ listing: the least a program must do to print
 * exactly what `VELTRAKS_PSTAT=READ denlo` prints for ./veltraks.dmp, with
 * nothing denlo could not also do.
 *
 *   floor_read [--list | --no-copy] [--no-populate]
 *
 * The file is mapped, never read into a buffer, its pages entered in one
 * call unless --no-populate leaves them to the faults. One pass over the
 * records takes their ids. A direct table over the ids gives every pid its
 * first record, and a counting sort by parent id places the records under
 * each parent in file order; no hash and no comparison sort is involved.
 * Ids of kDirectIds and more, or ids spread thinner than one in
 * kDirectSpread, are first ranked (radix-sorted, then searched), so that
 * the tables stay as long as the number of distinct ids. The walk starts
 * at the children of 0 and goes depth first over the tables alone; a pid
 * already on the current path is listed but not entered again, the
 * all-ones id (denlo's "every process") is never entered, and no more
 * lines than records are listed.
 *
 * Then, as denlo's design has it, every visited record is copied whole
 * into an entry of the tree's size, in fresh memory on huge pages under
 * the rule of denlo's heap, and the lines are printed from the entries.
 * --no-copy prints straight from the mapped records instead, which denlo's
 * tree, keeping a copy of each record in its entry, cannot: the difference
 * is what that copy costs. Either way the records are read in the walk's
 * order, each fetched a few records before it is read. The output leaves
 * in 1 MiB writes.
 *
 * --list prints what `VELTRAKS_PSTAT=LIST denlo` prints instead: every
 * record's block, in file order, straight from the mapping, and ends with
 * 1 as LIST does.
 *
 * Left out, as no floor needs it: guarding the mapping against a file that
 * shrinks while it is read. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "floor_common.h"

enum { kRecordSize = 552, kPidAt = 0, kParentAt = 4, kTypeAt = 16, kFullAt = 32, kShortAt = 292 };
enum { kWriteSize = 1 << 20, kTablesAhead = 8, kPrintAhead = 16, kCopyAhead = 4 };

/* The direct table's reach: 2^24 ids cost 64 MiB of tables at most, and
 * ids may lie at most kDirectSpread apart on average, so that the tables
 * do not outgrow the records many times over. */
static const uint32_t kDirectIds = 1u << 24;
static const uint32_t kDirectSpread = 8;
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

/* Sorts (id << 32 | tag) pairs by id, lowest byte first, through
 * `scratch` of as many; pairs of one id keep their order. */
static void SortPairs(uint64_t *pairs, uint64_t *scratch, size_t n) {
  static size_t bucket[256];
  for (int shift = 32; shift < 64; shift += 8) {
    memset(bucket, 0, sizeof bucket);
    for (size_t i = 0; i < n; ++i) ++bucket[(pairs[i] >> shift) & 0xFF];
    size_t sum = 0;
    for (size_t b = 0; b < 256; ++b) {
      size_t k = bucket[b];
      bucket[b] = sum;
      sum += k;
    }
    for (size_t i = 0; i < n; ++i) scratch[bucket[(pairs[i] >> shift) & 0xFF]++] = pairs[i];
    memcpy(pairs, scratch, n * sizeof *pairs);
  }
}

/* Ids too sparse for a direct table become their ranks among the distinct
 * ids, pids and parent ids alike, by one sort of all of them: the tables
 * then stay as long as there are ids. The tag of a pair is the record and
 * whether the id is its parent's (the top bit). */
static void RankIds(Index *x, uint32_t *parentOf) {
  const uint32_t kParent = 1u << 31;
  size_t n = x->count;
  uint64_t *pairs = Allocate(2 * n * sizeof(uint64_t));
  uint64_t *scratch = Allocate(2 * n * sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) {
    pairs[2 * i] = (uint64_t)x->pidOf[i] << 32 | i;
    pairs[2 * i + 1] = (uint64_t)parentOf[i] << 32 | i | kParent;
  }
  SortPairs(pairs, scratch, 2 * n);
  free(scratch);
  uint32_t distinct = 0;
  x->zero = kNone;
  x->every = kNone;
  for (size_t i = 0; i < 2 * n; ++i) {
    uint32_t id = (uint32_t)(pairs[i] >> 32), tag = (uint32_t)pairs[i];
    if (i > 0 && id != (uint32_t)(pairs[i - 1] >> 32)) ++distinct;
    if (id == 0) x->zero = distinct;
    if (id == kEveryProcess) x->every = distinct;
    if (tag & kParent) parentOf[tag & ~kParent] = distinct; else x->pidOf[tag] = distinct;
  }
  x->ids = n > 0 ? distinct + 1 : 0;
  free(pairs);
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
  if (highest < kDirectIds && highest / kDirectSpread < count) {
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

/* What the walk visits, in its order: the record's number and its depth;
 * with copies also one entry of the tree's size per process (denlo's
 * TreeEntry: flags, depth, the 552-byte record and a link). */
enum { kEntrySize = 576, kEntryDepthAt = 8, kEntryDetailsAt = 12 };
enum { kHugePage = 2 << 20, kShareOfFree = 2 };

typedef struct {
  char *entries;      /* with copies */
  uint32_t *records;  /* without */
  uint32_t *depths;
  size_t listed;
} Visited;

static const char *const kCompactingForAdvised[] = {"always", "madvise", "defer+madvise"};

/* The bracketed word of a setting file, into `word`; "" when unknown. */
static void Setting(const char *path, char *word, size_t room) {
  char text[128] = "";
  FILE *f = fopen(path, "r");
  if (f != NULL) {
    if (fgets(text, sizeof text, f) == NULL) text[0] = '\0';
    fclose(f);
  }
  const char *open = strchr(text, '['), *close = open ? strchr(open, ']') : NULL;
  size_t n = close && (size_t)(close - open) <= room ? (size_t)(close - open - 1) : 0;
  memcpy(word, open ? open + 1 : "", n);
  word[n] = '\0';
}

/* Free blocks of 2^R pages and more that the kernel reports to a
 * hypervisor (virtio-balloon's free page reporting, feature bit 5) come
 * back only through its faults; R, or 64 without reporting. */
static unsigned ReportedOrder(void) {
  FILE *f = fopen("/sys/module/page_reporting/parameters/page_reporting_order", "r");
  unsigned order = 64;
  if (f == NULL) return order;
  if (fscanf(f, "%u", &order) != 1) order = 64;
  fclose(f);
  for (int device = 0; device < 16; ++device) {
    char path[96], driver[256], features[128] = "";
    snprintf(path, sizeof path, "/sys/bus/virtio/devices/virtio%d/driver", device);
    ssize_t n = readlink(path, driver, sizeof driver - 1);
    if (n <= 0) continue;
    driver[n] = '\0';
    const char *name = strrchr(driver, '/');
    if (strcmp(name ? name + 1 : driver, "virtio_balloon") != 0) continue;
    snprintf(path, sizeof path, "/sys/bus/virtio/devices/virtio%d/features", device);
    FILE *g = fopen(path, "r");
    if (g != NULL) {
      if (fgets(features, sizeof features, g) == NULL) features[0] = '\0';
      fclose(g);
    }
    if (strlen(features) > 5 && features[5] == '1') return order;
  }
  return 64;
}

/* The huge pages the free lists hold whole and at hand, as /proc/buddyinfo
 * counts them (orders 9 up to the reported ones, for 4 KiB pages). */
static size_t FreeHugePages(unsigned reported) {
  FILE *f = fopen("/proc/buddyinfo", "r");
  char line[512];
  size_t pages = 0;
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    char *at = strstr(line, "zone");
    if (at == NULL) continue;
    at += 4;
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
    char *next;
    for (unsigned k = 0;; ++k, at = next) {
      unsigned long long blocks = strtoull(at, &next, 10);
      if (next == at) break;
      if (k >= 9 && k < reported) pages += (size_t)blocks << (k - 9);
    }
  }
  if (f != NULL) fclose(f);
  return pages;
}

/* Fresh memory for the entries, on huge pages under the rule denlo's heap
 * keeps: as far as no fault can stop to compact memory or wait for a
 * hypervisor to give memory back. */
static char *AllocateEntries(size_t bytes) {
  size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  char *block = NULL;
  if (posix_memalign((void **)&block, kHugePage, whole) != 0) Fail("out of memory");
  char enabled[64], defrag[64];
  Setting("/sys/kernel/mm/transparent_hugepage/enabled", enabled, sizeof enabled);
  Setting("/sys/kernel/mm/transparent_hugepage/defrag", defrag, sizeof defrag);
  if (enabled[0] == '\0' || strcmp(enabled, "never") == 0) return block;
  int compacts = 0;
  for (size_t i = 0; i < sizeof kCompactingForAdvised / sizeof kCompactingForAdvised[0]; ++i) {
    compacts |= strcmp(defrag, kCompactingForAdvised[i]) == 0;
  }
  unsigned reported = ReportedOrder();
  size_t wanted = whole / kHugePage;
  size_t atHand = compacts || reported < 64 ? FreeHugePages(reported) / kShareOfFree : wanted;
  size_t advised = (wanted < atHand ? wanted : atHand) * (size_t)kHugePage;
  if (advised > 0) madvise(block, advised, MADV_HUGEPAGE);
  return block;
}

static void Visit(Visited *v, uint32_t record, uint32_t depth) {
  v->records[v->listed] = record;
  v->depths[v->listed++] = depth;
}

static void Walk(Index *x, Visited *v) {
  Level *levels = Allocate((x->count + 1) * sizeof(Level));
  if (x->zero != kNone) x->onPath[x->zero] = 1;
  size_t depth = 0;
  levels[0] = LevelOf(x, x->zero);
  for (;;) {
    Level *level = &levels[depth];
    if (level->next == level->end) {
      if (level->place != kNone) x->onPath[level->place] = 0;
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (v->listed == x->count) break;  /* denlo's tree holds no more entries */
    uint32_t place = x->kids[level->next++];
    if (level->next + kTablesAhead < level->end) {
      uint32_t ahead = x->kids[level->next + kTablesAhead];
      __builtin_prefetch(&x->first[ahead]);
      __builtin_prefetch(&x->kidStart[ahead]);
    }
    Visit(v, x->first[place], (uint32_t)depth);
    if (x->onPath[place] || place == x->every || x->kidStart[place] == x->kidStart[place + 1]) {
      continue;
    }
    x->onPath[place] = 1;
    levels[++depth] = LevelOf(x, place);
  }
  free(levels);
}

/* The records are read in the order of the walk, which is known by now:
 * each is fetched a few records before it is read, so that the misses of
 * several overlap. With copies, each is copied whole into the next entry,
 * and the lines are then printed from the entries. */
static void Copy(const Index *x, Visited *v) {
  for (size_t i = 0; i < v->listed; ++i) {
    if (i + kCopyAhead < v->listed) {
      const char *ahead = x->records + (size_t)v->records[i + kCopyAhead] * kRecordSize;
      for (size_t at = 0; at < kRecordSize; at += 64) __builtin_prefetch(ahead + at);
    }
    char *entry = v->entries + i * kEntrySize;
    memcpy(entry + kEntryDepthAt, &v->depths[i], sizeof v->depths[i]);
    memcpy(entry + kEntryDetailsAt, x->records + (size_t)v->records[i] * kRecordSize, kRecordSize);
  }
}

static void Print(const Index *x, const Visited *v, Out *out) {
  for (size_t i = 0; i < v->listed; ++i) {
    if (v->entries != NULL) {
      const char *entry = v->entries + i * kEntrySize;
      uint32_t depth;
      memcpy(&depth, entry + kEntryDepthAt, sizeof depth);
      PrintRecord(out, entry + kEntryDetailsAt, depth);
      continue;
    }
    if (i + kPrintAhead < v->listed) {
      const char *ahead = x->records + (size_t)v->records[i + kPrintAhead] * kRecordSize;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    PrintRecord(out, x->records + (size_t)v->records[i] * kRecordSize, v->depths[i]);
  }
}

/* ------------------------------------------------------------ LIST */
enum { kModuleAt = 8, kSessionAt = 12, kStatusAt = 20, kThreadsAt = 24 };

static const char *const kTypeNames[] = {"FS", "DOS", "VIO", "PM", "DET", "???"};

static void OutText(Out *out, const char *text) { OutBytes(out, text, strlen(text)); }

static void OutDecimal(Out *out, uint32_t value) {
  char *p = OutRoom(out, 11);
  out->used += (size_t)snprintf(p, 11, "%u", (unsigned)value);
}

static void OutHex(Out *out, uint32_t value, int fewest) {
  static const char kDigits[] = "0123456789abcdef";
  int digits = fewest;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  char *p = OutRoom(out, (size_t)digits);
  for (int i = 0; i < digits; ++i) p[i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
  out->used += (size_t)digits;
}

static void OutName(Out *out, const char *name, size_t size) {
  char *p = OutRoom(out, kNameSize);
  out->used += PutName(p, name, size);
}

/* The block LIST prints for one record, straight from the mapping. */
static void ListRecord(Out *out, const char *r) {
  const char *full = r + kFullAt;
  size_t fullLength = 0, exe = 0;
  while (fullLength < kNameSize - 1 && full[fullLength] != '\0') {
    if (full[fullLength] == '/' || full[fullLength] == '\\') exe = fullLength + 1;
    ++fullLength;
  }
  uint32_t type = Field(r, kTypeAt);
  OutText(out, "\n           pid: 0x");
  OutHex(out, Field(r, kPidAt), 4);
  OutText(out, "\n    parent pid: 0x");
  OutHex(out, Field(r, kParentAt), 4);
  OutText(out, "\n module handle: 0x");
  OutHex(out, Field(r, kModuleAt), 8);
  OutText(out, "\n    session id: 0x");
  OutHex(out, Field(r, kSessionAt), 4);
  OutText(out, "\n  session type: ");
  OutText(out, kTypeNames[type < 5 ? type : 5]);
  OutText(out, "\nsession status: ");
  OutDecimal(out, Field(r, kStatusAt));
  OutText(out, "\n  thread count: ");
  OutDecimal(out, Field(r, kThreadsAt));
  OutText(out, "\n      exe name: ");
  OutName(out, full + exe, fullLength - exe);
  OutText(out, "\n     full name: ");
  OutName(out, full, fullLength);
  OutText(out, "\n  process name: ");
  OutName(out, r + kShortAt, kNameSize - 1);
  OutText(out, "\n");
}

/* LIST needs no index: every record in file order, fetched a few ahead. */
static int List(const char *records, size_t count) {
  Out out = {Allocate(kWriteSize), 0, kWriteSize, 0};
  char line[64];
  int n = snprintf(line, sizeof line, "\n- Read dumped data of %zu processes\n", count);
  OutBytes(&out, line, (size_t)n);
  for (size_t i = 0; i < count; ++i) {
    if (i + kPrintAhead < count) __builtin_prefetch(records + (i + kPrintAhead) * kRecordSize);
    ListRecord(&out, records + i * kRecordSize);
  }
  int rc = OutFlush(&out) == 0 ? 1 : 2;  /* LIST ends with 1 */
  free(out.data);
  munmap((void *)records, count * kRecordSize);
  return rc;
}

int main(int argc, char **argv) {
  int populate = 1, copies = 1, list = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-populate") == 0) {
      populate = 0;
    } else if (strcmp(argv[i], "--no-copy") == 0) {
      copies = 0;
    } else if (strcmp(argv[i], "--list") == 0) {
      list = 1;
    } else {
      fprintf(stderr, "usage: floor_read [--list | --no-copy] [--no-populate]\n");
      return 1;
    }
  }
  size_t count = 0;
  const char *records = MapDump(&count, populate);
  if (list) return List(records, count);
  Index index;
  BuildIndex(records, count, &index);
  Visited visited = {NULL, Allocate(count * sizeof(uint32_t)), Allocate(count * sizeof(uint32_t)),
                     0};
  Walk(&index, &visited);
  if (copies) {
    visited.entries = AllocateEntries(count * (size_t)kEntrySize);
    Copy(&index, &visited);
  }
  Out out = {Allocate(kWriteSize), 0, kWriteSize, 0};
  char line[64];
  int n = snprintf(line, sizeof line, "\n- Read dumped data of %zu processes\n", count);
  OutBytes(&out, line, (size_t)n);
  OutBytes(&out, kHeader, sizeof kHeader - 1);
  Print(&index, &visited, &out);
  int rc = OutFlush(&out) == 0 ? 0 : 2;
  free(out.data);
  free(visited.entries);
  free(visited.records);
  free(visited.depths);
  free(index.pidOf);
  free(index.first);
  free(index.kidStart);
  free(index.kids);
  free(index.onPath);
  munmap((void *)records, count * kRecordSize);
  return rc;
}
