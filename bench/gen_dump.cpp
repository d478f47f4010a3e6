// SPDX-License-Identifier: MIT
// Writes a dump file of N made-up processes in the stored record layout, for
// measuring the READ mode at sizes no real machine has.
//
//   gen_dump [-n COUNT] [-s wide|chain] [-i IDS] [-r ROOTS] [-S SEED] [-o FILE]
//
// Shapes (-s):
// wide:  ROOTS processes under process 0, every later one under an earlier
//        one picked with a strong bias to the old ones, as on a real system:
//        a few huge fan-outs near the top, a shallow depth (about ln(N)/3),
//        paths like /usr/lib/x/prog123 and some processes without a path.
// chain: the first process under 0, every next one under the one before it:
//        a tree of depth COUNT.
// Ids (-i); the k-th record (from 1) gets the k-th id of the family, and the
// shape and every other field stay the same whatever the family:
// rising:  ids rising with small gaps (chain: 1, 2, 3, ...), as on a real
//          system; the default.
// random:  distinct ids spread over all 32 bits.
// inverse: k times the inverse of 0x9E3779B1 modulo 2^32, so that a
//          multiplicative hash with that multiplier maps the k-th id to k:
//          every id lands in the first few slots of any table size.
// pow2:    k times 2^s, s as large as the count allows.
// dual:    those of the inverse family whose key id + 1, multiplied by
//          0x9E3779B97F4A7C15 modulo 2^64, has its top 7 bits clear, taken
//          in order: ids that crowd the first slots of both hashes at once.
// No family yields id 0 or 0xFFFFFFFF.
// The file is "veltraks.dmp" in the current directory unless -o names one. A
// line about the shape goes to standard error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "denlo/process_details.h"
#include "stored_record.h"

using namespace denlo;

namespace {

constexpr uint32_t kBatch = 4096;  // records per write
constexpr uint32_t kNoPathEvery = 19;  // about 5% look like kernel workers
constexpr uint32_t kSessionTypes = 5;

const char* const kDirs[] = {"x", "systemd", "gnome-shell", "postgresql/15/bin", "jvm/java-17/bin",
                             "firefox", "libreoffice/program", "cups/filter"};
constexpr uint32_t kDirCount = sizeof kDirs / sizeof kDirs[0];

enum Shape { kWide, kChain };
enum Ids { kRising, kRandom, kInverse, kPow2, kDual };

const char* const kIdNames[] = {"rising", "random", "inverse", "pow2", "dual"};
constexpr uint32_t kIdFamilies = sizeof kIdNames / sizeof kIdNames[0];

constexpr uint32_t kHashMultiplier32 = 0x9E3779B1u;
constexpr uint64_t kHashMultiplier64 = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kDualClearBits = 7;
constexpr uint32_t kNoId = 0xFFFFFFFFu;  // "every process" to the reader

struct Options {
  uint32_t count = 100000;
  uint32_t roots = 3;
  uint64_t seed = 1;
  Shape shape = kWide;
  Ids ids = kRising;
  const char* file = "veltraks.dmp";
};

// A small, fixed generator so a size and seed always give the same file.
uint64_t NextRandom(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return *state >> 33;
}

double NextUnit(uint64_t* state) { return (double)NextRandom(state) / 2147483648.0; }

// The inverse of an odd number modulo 2^32, by Newton's iteration.
uint32_t Inverse32(uint32_t a) {
  uint32_t x = a;  // right in the low 3 bits
  for (int i = 0; i < 4; ++i) x *= 2 - a * x;
  return x;
}

// A bijection of the 32-bit numbers that scatters them (murmur3's finaliser).
uint32_t Scatter(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

struct IdSource {
  Ids family;
  uint64_t k;      // the candidate to try next
  uint32_t shift;  // pow2
  uint32_t last;   // rising
  uint32_t inverse;
};

IdSource MakeIdSource(Ids family, uint32_t count) {
  IdSource s = {family, 1, 0, 0, Inverse32(kHashMultiplier32)};
  while (s.shift < 31 && ((uint64_t)count << (s.shift + 1)) < kNoId) ++s.shift;
  return s;
}

bool DualCandidate(uint32_t id) {
  const uint64_t key = (uint64_t)id + 1;
  return ((key * kHashMultiplier64) >> (64 - kDualClearBits)) == 0;
}

// The next id of the family; false when the family has no more 32-bit ids.
// `gap` is the rising family's step, drawn for every family so that the
// shape does not depend on the ids.
bool NextId(IdSource* s, uint32_t gap, uint32_t* id) {
  if (s->family == kRising) {
    s->last += gap;
    *id = s->last;
    return true;
  }
  for (; s->k <= 0xFFFFFFFFull; ++s->k) {
    const uint32_t k = (uint32_t)s->k;
    if (s->family == kPow2 && (s->k << s->shift) >= kNoId) return false;
    uint32_t value = s->family == kRandom ? Scatter(k) : s->family == kPow2 ? k << s->shift : k * s->inverse;
    if (value == 0 || value == kNoId) continue;
    if (s->family == kDual && !DualCandidate(value)) continue;
    ++s->k;
    *id = value;
    return true;
  }
  return false;
}

void FillRecord(ProcessDetails* record, uint32_t index, uint32_t pid, uint32_t parentPid,
                uint64_t* random) {
  memset(record, 0, sizeof *record);
  record->pid = pid;
  record->parentPid = parentPid;
  record->sessionId = 1 + (uint32_t)(NextRandom(random) % 12);
  record->sessionType = (uint32_t)(NextRandom(random) % kSessionTypes);
  record->status = 0x10;
  record->threadCount = 1 + (uint32_t)(NextRandom(random) % 16);
  if (index % kNoPathEvery == kNoPathEvery - 1) {
    snprintf(record->processName, kProcessNameSize, "kworker/%" PRIu32 ":%" PRIu32, index % 64,
             (uint32_t)(NextRandom(random) % 4));
    return;
  }
  record->moduleHandle = 0x1000 + index;
  snprintf(record->fullName, kProcessNameSize, "/usr/lib/%s/prog%" PRIu32, kDirs[index % kDirCount],
           index);
  record->exeName = uint32_t(base::FileNameOffset(record->fullName, kProcessNameSize));
  snprintf(record->processName, kProcessNameSize, "%s", record->fullName + record->exeName);
}

bool ParseIds(const char* value, Ids* ids) {
  for (uint32_t i = 0; i < kIdFamilies; ++i) {
    if (strcmp(value, kIdNames[i]) == 0) {
      *ids = (Ids)i;
      return true;
    }
  }
  return false;
}

int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* flag = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    unsigned long long number = strtoull(value, &end, 10);
    bool numeric = *value != '\0' && *end == '\0';
    if (strcmp(flag, "-n") == 0 && numeric && number >= 1 && number <= 0x7FFFFFFF) {
      options->count = (uint32_t)number;
    } else if (strcmp(flag, "-r") == 0 && numeric && number >= 1 && number <= 0x7FFFFFFF) {
      options->roots = (uint32_t)number;
    } else if (strcmp(flag, "-S") == 0 && numeric) {
      options->seed = number;
    } else if (strcmp(flag, "-s") == 0 && (strcmp(value, "wide") == 0 || strcmp(value, "chain") == 0)) {
      options->shape = strcmp(value, "wide") == 0 ? kWide : kChain;
    } else if (strcmp(flag, "-i") == 0 && ParseIds(value, &options->ids)) {
    } else if (strcmp(flag, "-o") == 0) {
      options->file = value;
    } else {
      return -1;
    }
  }
  return argc % 2 == 1 ? 0 : -1;
}

struct Shapes {
  uint32_t* pids;
  uint32_t* depth;
  uint32_t* children;
};

// Picks the parent of record `index`; returns its index, or -1 for process 0.
int64_t PickParent(const Options& options, uint32_t index, uint64_t* random) {
  if (options.shape == kChain) return (int64_t)index - 1;
  if (index < options.roots) return -1;
  double u = NextUnit(random);
  return (int64_t)((double)index * u * u * u);
}

int Generate(const Options& options, FILE* out) {
  Shapes s;
  s.pids = (uint32_t*)calloc(options.count, sizeof(uint32_t));
  s.depth = (uint32_t*)calloc(options.count, sizeof(uint32_t));
  s.children = (uint32_t*)calloc(options.count, sizeof(uint32_t));
  ProcessDetails* batch = (ProcessDetails*)malloc(kBatch * sizeof(ProcessDetails));
  int rc = s.pids && s.depth && s.children && batch ? 0 : 1;
  uint64_t random = options.seed;
  IdSource ids = MakeIdSource(options.ids, options.count);
  uint32_t pid = 0, maxDepth = 0, maxChildren = 0, filled = 0;
  for (uint32_t i = 0; i < options.count && rc == 0; ++i) {
    const uint32_t gap = options.shape == kChain ? 1 : 1 + (uint32_t)(NextRandom(&random) % 3);
    if (!NextId(&ids, gap, &pid)) {
      fprintf(stderr, "gen_dump: the %s family has fewer than %" PRIu32 " ids\n",
              kIdNames[options.ids], options.count);
      rc = 1;
      break;
    }
    s.pids[i] = pid;
    int64_t parent = PickParent(options, i, &random);
    if (parent >= 0) {
      s.depth[i] = s.depth[parent] + 1;
      if (++s.children[parent] > maxChildren) maxChildren = s.children[parent];
      if (s.depth[i] > maxDepth) maxDepth = s.depth[i];
    }
    FillRecord(&batch[filled], i, pid, parent >= 0 ? s.pids[parent] : 0, &random);
    procsrc::RecordToStored(&batch[filled++]);
    if (filled == kBatch || i + 1 == options.count) {
      if (fwrite(batch, sizeof(ProcessDetails), filled, out) != filled) rc = 1;
      filled = 0;
    }
  }
  if (rc == 0) {
    fprintf(stderr, "gen_dump: %" PRIu32 " records (%s, %s ids), %" PRIu32 " levels, at most %" PRIu32
            " children of one process, %llu bytes\n",
            options.count, options.shape == kWide ? "wide" : "chain", kIdNames[options.ids],
            maxDepth + 1, maxChildren,
            (unsigned long long)options.count * kDumpRecordSize);
  }
  free(batch);
  free(s.children);
  free(s.depth);
  free(s.pids);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (ParseOptions(argc, argv, &options) != 0) {
    fprintf(stderr, "usage: gen_dump [-n COUNT] [-s wide|chain] [-i rising|random|inverse|pow2|dual] [-r ROOTS]"
                    " [-S SEED] [-o FILE]\n");
    return 1;
  }
  FILE* out = fopen(options.file, "wb");
  if (out == nullptr) {
    perror(options.file);
    return 1;
  }
  int rc = Generate(options, out);
  if (fclose(out) != 0) rc = 1;
  if (rc != 0) fprintf(stderr, "gen_dump: cannot write %s\n", options.file);
  return rc;
}
