// SPDX-License-Identifier: MIT
/* The floor of the READ listing: the least a program must do to print
 * exactly what `VELTRAKS_PSTAT=READ denlo` prints for ./veltraks.dmp.
 *
 * The file comes in with one read. Two radix sorts of (id, record) pairs,
 * one by pid and one by parent id, give every pid its first record and the
 * records under it in file order; no hash is involved, so no choice of ids
 * makes it slower. The walk starts at the children of 0 and goes depth
 * first; a pid already on the current path is listed but not entered again,
 * and no more lines than records are listed. The output leaves in 1 MiB
 * writes.
 *
 * Id 0xFFFFFFFF, which denlo's process source reads as "every process", is
 * taken as a plain id here; the dumps of gen_dump never hold it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>

#include "floor_common.h"

enum { kRecordSize = 552, kPidAt = 0, kParentAt = 4, kTypeAt = 16, kFullAt = 32, kShortAt = 292 };
enum { kWriteSize = 1 << 20, kDigitBits = 16 };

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

static char *ReadDump(size_t *count) {
  int fd = open(kDumpName, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) Fail("no dump file");
  size_t size = (size_t)st.st_size;
  if (size % kRecordSize != 0) Fail("dump size is not a multiple of 552");
  char *data = Allocate(size);
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot read the dump");
    got += (size_t)n;
  }
  close(fd);
  *count = size / kRecordSize;
  return data;
}

/* Sorts (key << 32 | record) pairs by key, two 16-bit passes; the records
 * come in rising order, so equal keys keep file order. */
static void SortPairs(uint64_t *pairs, uint64_t *scratch, size_t count) {
  static size_t bucket[1 << kDigitBits];
  for (int pass = 0; pass < 2; ++pass) {
    int shift = 32 + pass * kDigitBits;
    memset(bucket, 0, sizeof bucket);
    for (size_t i = 0; i < count; ++i) ++bucket[(pairs[i] >> shift) & 0xFFFF];
    size_t sum = 0;
    for (size_t b = 0; b < (1u << kDigitBits); ++b) {
      size_t n = bucket[b];
      bucket[b] = sum;
      sum += n;
    }
    for (size_t i = 0; i < count; ++i) scratch[bucket[(pairs[i] >> shift) & 0xFFFF]++] = pairs[i];
    memcpy(pairs, scratch, count * sizeof *pairs);
  }
}

/* One distinct pid: its first record, the records under it (in byParent)
 * and whether it is on the current path, together in one cache line. */
typedef struct {
  uint32_t first;
  uint32_t kidStart;
  uint32_t kidEnd;
  uint32_t onPath;
} Key;

typedef struct {
  const char *records;
  size_t count;
  Key *keys;
  uint32_t *byParent;  /* the key of each record's pid, by parent id, file order within */
  uint32_t topStart;   /* the children of 0 */
  uint32_t topEnd;
  uint32_t zeroKey;    /* key of pid 0, or UINT32_MAX */
} Index;

static void BuildIndex(const char *records, size_t count, Index *x) {
  uint64_t *byPid = Allocate(count * sizeof(uint64_t));
  uint64_t *byParent = Allocate(count * sizeof(uint64_t));
  uint64_t *scratch = Allocate(count * sizeof(uint64_t));
  for (size_t i = 0; i < count; ++i) {
    const char *r = records + i * kRecordSize;
    byPid[i] = (uint64_t)Field(r, kPidAt) << 32 | i;
    byParent[i] = (uint64_t)Field(r, kParentAt) << 32 | i;
  }
  SortPairs(byPid, scratch, count);
  SortPairs(byParent, scratch, count);
  uint32_t *keyOf = (uint32_t *)scratch;  /* per record: the key of its pid */
  x->records = records;
  x->count = count;
  x->keys = Allocate(count * sizeof(Key));
  x->byParent = Allocate(count * sizeof(uint32_t));
  x->zeroKey = UINT32_MAX;
  size_t p = 0, keys = 0;
  while (p < count && byParent[p] >> 32 == 0) ++p;
  x->topStart = 0;
  x->topEnd = (uint32_t)p;
  p = 0;
  for (size_t i = 0; i < count; ++keys) {
    uint32_t pid = (uint32_t)(byPid[i] >> 32);
    Key *k = &x->keys[keys];
    k->first = (uint32_t)byPid[i];
    k->onPath = 0;
    for (; i < count && (uint32_t)(byPid[i] >> 32) == pid; ++i) keyOf[(uint32_t)byPid[i]] = (uint32_t)keys;
    while (p < count && (uint32_t)(byParent[p] >> 32) < pid) ++p;
    k->kidStart = (uint32_t)p;
    while (p < count && (uint32_t)(byParent[p] >> 32) == pid) ++p;
    k->kidEnd = (uint32_t)p;
    if (pid == 0) x->zeroKey = (uint32_t)keys;
  }
  for (size_t i = 0; i < count; ++i) x->byParent[i] = keyOf[(uint32_t)byParent[i]];
  free(scratch);
  free(byPid);
  free(byParent);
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
  uint32_t key;  /* the parent whose children these are; UINT32_MAX for 0 */
} Level;

static void Walk(Index *x, Out *out) {
  Level *levels = Allocate((x->count + 1) * sizeof(Level));
  if (x->zeroKey != UINT32_MAX) x->keys[x->zeroKey].onPath = 1;
  size_t depth = 0, listed = 0;
  levels[0] = (Level){x->topStart, x->topEnd, x->zeroKey};
  for (;;) {
    Level *level = &levels[depth];
    if (level->next == level->end) {
      if (level->key != UINT32_MAX) x->keys[level->key].onPath = 0;
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (listed == x->count) break;  /* denlo's tree holds no more entries */
    uint32_t key = x->byParent[level->next++];
    Key *k = &x->keys[key];
    PrintRecord(out, x->records + (size_t)k->first * kRecordSize, (uint32_t)depth);
    ++listed;
    if (k->onPath || k->kidStart == k->kidEnd) continue;
    k->onPath = 1;
    levels[++depth] = (Level){k->kidStart, k->kidEnd, key};
  }
  free(levels);
}

int main(void) {
  size_t count = 0;
  char *records = ReadDump(&count);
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
  free(index.keys);
  free(index.byParent);
  free(records);
  return rc;
}
