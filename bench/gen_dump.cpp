// SPDX-License-Identifier: MIT
// Writes a dump file of N made-up processes in the stored record layout, for
// measuring the READ mode at sizes no real machine has.
//
//   gen_dump [-n COUNT] [-s real|uniform|chain] [-i IDS] [-r ROOTS] [-m PID_MAX]
//            [-S SEED] [-o FILE]
//
// Shapes (-s):
// real:    drawn from a DUMP of a busy build machine (many shells, each
//          running makes and compilers): init and kthreadd under process
//          0, up to 200 kernel threads without a path under kthreadd, and
//          every other process at a depth drawn from that DUMP's (1 to 12,
//          the deep ones build chains), under an earlier process one level
//          up picked with a strong bias to the old ones; session type DET
//          but for a few shells on terminals (VIO), one thread for nearly
//          all and a few with many (1.26 on average), paths from that
//          DUMP's. The default.
// uniform: the former shape, without a real machine behind it: ROOTS
//          processes under process 0, every later one under an earlier one
//          picked with the same bias, depth about ln(N)/3; session types
//          spread over all five, 1 to 16 threads, paths like
//          /usr/lib/x/prog123, one process in 19 without a path.
// chain:   the first process under 0, every next one under the one before
//          it: a tree of depth COUNT.
// Ids (-i); the k-th record (from 1) gets the k-th id of the family, and the
// shape and every other field stay the same whatever the family:
// wrapped: as a machine gives them once they have wrapped at pid_max (-m,
//          4194304 by default, the most Linux allows): the older processes
//          high, those started after the wrap low, so that about 54% of
//          the processes have a parent with a higher id, as the DUMP had.
//          Kernel threads keep their low ids from boot. The default for
//          the real shape.
// rising:  ids rising with small gaps (chain: 1, 2, 3, ...), as on a
//          machine whose ids have not wrapped yet; the default for the
//          others.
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "denlo/process_details.h"
#include "stored_record.h"

using namespace denlo;

namespace {

constexpr uint32_t kBatch = 4096;  // records per write
constexpr uint32_t kNoPath = 0xFFFF;

// ------------------------------------------------------------ the real shape
// Drawn from a DUMP of this project's build machine (2027-01-03, 217
// processes, 37 of them outside the kernel: shells running make and the
// compilers, a test, this program): every session DET, 213 processes of
// one thread, 3 of three and one of 61, depths 1 to 12 for the processes
// outside the kernel, paths from 13 to 41 characters. On a busy machine
// the ids have wrapped: 54% of the processes then have a parent with a
// higher id.
constexpr uint32_t kMostKernelThreads = 200;
constexpr uint32_t kKernelShare = 5;  // at most one process in five is a kernel thread
constexpr uint32_t kFirstIdAfterWrap = 300;  // the kernel's RESERVED_PIDS
constexpr uint32_t kDefaultPidMax = 4194304;  // PID_MAX_LIMIT of 64-bit Linux
constexpr double kParentAbove = 0.54;

struct Weighted {
  uint32_t value;
  uint32_t weight;
};
// The depth of a process outside the kernel (init is at 0).
const Weighted kDepths[] = {{1, 6}, {2, 20}, {3, 9}, {4, 9},  {5, 11},  {6, 4},
                            {7, 4},  {8, 4},  {9, 4}, {10, 10}, {11, 10}, {12, 9}};
// Threads: nearly always one; some of three, some pools, a rare big one.
const Weighted kThreads[] = {{1, 960}, {3, 30}, {16, 9}, {61, 1}};
// The session type: a few shells sit on a terminal.
const Weighted kTypes[] = {{4, 98}, {2, 2}};
const char* const kPaths[] = {
    "/usr/bin/bash", "/usr/bin/make", "/usr/bin/dash", "/usr/bin/x86_64-linux-gnu-g++-12",
    "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "/usr/bin/x86_64-linux-gnu-as", "/usr/bin/cmake",
    "/usr/bin/sleep", "/usr/bin/tail", "/memfd:sealed-a9aca18e76d8 (deleted)",
    "/work/wt/read/build/bench/src/app/denlo", "/usr/bin/python3.11",
};
const Weighted kPathWeights[] = {{0, 30}, {1, 11}, {2, 11}, {3, 11}, {4, 8}, {5, 3},
                                 {6, 3},  {7, 3},  {8, 3},  {9, 14}, {10, 2}, {11, 1}};
constexpr uint32_t kPathCount = sizeof kPaths / sizeof kPaths[0];
static_assert(sizeof kPathWeights / sizeof kPathWeights[0] == kPathCount, "a weight per path");

// ------------------------------------------------------------ the uniform shape
constexpr uint32_t kNoPathEvery = 19;  // about 5% look like kernel workers
constexpr uint32_t kSessionTypes = 5;
const char* const kDirs[] = {"x", "systemd", "gnome-shell", "postgresql/15/bin", "jvm/java-17/bin",
                             "firefox", "libreoffice/program", "cups/filter"};
constexpr uint32_t kDirCount = sizeof kDirs / sizeof kDirs[0];

enum Shape { kReal, kUniform, kChain };
const char* const kShapeNames[] = {"real", "uniform", "chain"};
enum Ids { kWrapped, kRising, kRandom, kInverse, kPow2, kDual, kDefaultIds };
const char* const kIdNames[] = {"wrapped", "rising", "random", "inverse", "pow2", "dual"};
constexpr uint32_t kIdFamilies = sizeof kIdNames / sizeof kIdNames[0];

constexpr uint32_t kHashMultiplier32 = 0x9E3779B1u;
constexpr uint64_t kHashMultiplier64 = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kDualClearBits = 7;
constexpr uint32_t kNoId = 0xFFFFFFFFu;  // "every process" to the reader

struct Options {
  uint32_t count = 100000;
  uint32_t roots = 3;
  uint32_t pidMax = kDefaultPidMax;
  uint64_t seed = 1;
  Shape shape = kReal;
  Ids ids = kDefaultIds;
  const char* file = "veltraks.dmp";
};

// A small, fixed generator so a size and seed always give the same file.
uint64_t NextRandom(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return *state >> 33;
}

double NextUnit(uint64_t* state) { return (double)NextRandom(state) / 2147483648.0; }

// A value of the table, drawn by its weight.
template <size_t N>
uint32_t Draw(const Weighted (&table)[N], uint64_t* random) {
  uint32_t total = 0;
  for (const Weighted& w : table) total += w.weight;
  uint32_t pick = (uint32_t)(NextRandom(random) % total);
  for (const Weighted& w : table) {
    if (pick < w.weight) return w.value;
    pick -= w.weight;
  }
  return table[N - 1].value;
}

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
bool NextId(IdSource* s, uint32_t gap, uint32_t* id) {
  if (s->family == kRising) {
    s->last += gap;
    *id = s->last;
    return true;
  }
  for (; s->k <= 0xFFFFFFFFull; ++s->k) {
    const uint32_t k = (uint32_t)s->k;
    if (s->family == kPow2 && (s->k << s->shift) >= kNoId) return false;
    uint32_t value = s->family == kRandom ? Scatter(k)
                     : s->family == kPow2 ? k << s->shift
                                          : k * s->inverse;
    if (value == 0 || value == kNoId) continue;
    if (s->family == kDual && !DualCandidate(value)) continue;
    ++s->k;
    *id = value;
    return true;
  }
  return false;
}

// One made-up process before its id is known.
struct Planned {
  int32_t parent;  // its index, -1 for process 0
  uint16_t depth;
  uint16_t path;  // into kPaths, kNoPath: none (uniform: its own path)
  uint16_t threads;
  uint8_t type;
  uint8_t gap;  // ids the machine used up before this one
};

struct Plan {
  Planned* items = nullptr;
  uint32_t count = 0;
  uint32_t kernel = 0;  // the real shape: init, kthreadd and the kernel threads come first
};

// The real shape's processes outside the kernel, each at a drawn depth
// under an older process one level up (fewer levels while the tree is
// still shallower).
bool PlanUserProcesses(Plan* plan, uint64_t* random) {
  uint32_t* byDepth[13] = {};
  uint32_t held[13] = {};
  for (uint32_t d = 0; d < 13; ++d) {
    byDepth[d] = (uint32_t*)malloc(sizeof(uint32_t) * (plan->count + 1));
    if (byDepth[d] == nullptr) return false;
  }
  byDepth[0][held[0]++] = 0;  // init
  for (uint32_t i = plan->kernel; i < plan->count; ++i) {
    uint32_t depth = Draw(kDepths, random);
    while (held[depth - 1] == 0) --depth;
    const double u = NextUnit(random);
    const uint32_t parent = byDepth[depth - 1][(uint32_t)(held[depth - 1] * u * u * u)];
    const uint32_t path = Draw(kPathWeights, random);
    plan->items[i] = Planned{(int32_t)parent,
                             (uint16_t)depth,
                             (uint16_t)path,
                             (uint16_t)Draw(kThreads, random),
                             (uint8_t)Draw(kTypes, random),
                             (uint8_t)(1 + NextRandom(random) % 3)};
    byDepth[depth][held[depth]++] = i;
  }
  for (uint32_t* list : byDepth) free(list);
  return true;
}

bool PlanReal(Plan* plan, uint64_t* random) {
  const uint32_t kernelThreads = plan->count / kKernelShare < kMostKernelThreads
                                     ? plan->count / kKernelShare
                                     : kMostKernelThreads;
  plan->kernel = plan->count >= 2 ? 2 + kernelThreads : plan->count;
  for (uint32_t i = 0; i < plan->kernel; ++i) {
    const bool thread = i >= 2;
    plan->items[i] = Planned{
        thread ? 1 : -1, (uint16_t)(thread ? 1 : 0), (uint16_t)(i == 0 ? 0 : kNoPath), 1, 4, 1};
  }
  return PlanUserProcesses(plan, random);
}

// Picks the parent of record `index`; returns its index, or -1 for process 0.
int32_t PickParent(const Options& options, uint32_t index, uint64_t* random) {
  if (options.shape == kChain) return (int32_t)index - 1;
  if (index < options.roots) return -1;
  double u = NextUnit(random);
  return (int32_t)((double)index * u * u * u);
}

void PlanOthers(const Options& options, Plan* plan, uint64_t* random) {
  for (uint32_t i = 0; i < plan->count; ++i) {
    const uint8_t gap = options.shape == kChain ? 1 : (uint8_t)(1 + NextRandom(random) % 3);
    const int32_t parent = PickParent(options, i, random);
    const uint8_t type = (uint8_t)(NextRandom(random) % kSessionTypes);
    const uint16_t threads = (uint16_t)(1 + NextRandom(random) % 16);
    const uint16_t path = i % kNoPathEvery == kNoPathEvery - 1 ? kNoPath : 0;
    plan->items[i] = Planned{parent, 0, path, threads, type, gap};
  }
}

// The place among the processes outside the kernel (in the order they were
// started) where the ids wrapped: the processes started before it keep
// the high ids. It is the place that gives the share of processes whose
// parent has a higher id nearest to kParentAbove: those started after it
// under a parent started before.
uint32_t WrapPoint(const Plan& plan) {
  const uint32_t n = plan.count;
  int64_t* change = (int64_t*)calloc((size_t)n + 2, sizeof(int64_t));
  if (change == nullptr) return plan.kernel;
  for (uint32_t i = plan.kernel; i < n; ++i) {
    const int32_t parent = plan.items[i].parent;
    if (parent < (int32_t)plan.kernel) continue;  // init's children: init keeps id 1
    ++change[parent + 1];  // a wrap at w with parent < w <= i lifts the parent above
    --change[i + 1];
  }
  uint32_t best = plan.kernel;
  double bestDistance = 2;
  int64_t above = 0;
  for (uint32_t w = 0; w <= n; ++w) {
    above += change[w];
    const double distance = std::fabs((double)above / n - kParentAbove);
    if (w >= plan.kernel && distance < bestDistance) {
      bestDistance = distance;
      best = w;
    }
  }
  free(change);
  return best;
}

// Wrapped ids: init 1, kthreadd 2 and the kernel threads from 3 up, as at
// boot; the processes started after the wrap from kFirstIdAfterWrap up,
// those started before it just below pid_max, each with the gap of ids
// that others used up. Returns false when pid_max leaves no room for them.
bool WrappedIds(const Options& options, const Plan& plan, uint32_t* pids, uint32_t* wrap) {
  *wrap = WrapPoint(plan);
  uint64_t needed = kFirstIdAfterWrap;
  for (uint32_t i = plan.kernel; i < plan.count; ++i) needed += plan.items[i].gap;
  const bool gaps = needed < options.pidMax;
  if (plan.kernel + kFirstIdAfterWrap + (uint64_t)plan.count >= options.pidMax) return false;
  for (uint32_t i = 0; i < plan.kernel; ++i) pids[i] = i + 1;
  uint32_t id = kFirstIdAfterWrap > plan.kernel ? kFirstIdAfterWrap : plan.kernel + 1;
  for (uint32_t i = *wrap; i < plan.count; ++i) {
    if (i > *wrap) id += gaps ? plan.items[i].gap : 1;
    pids[i] = id;
  }
  id = options.pidMax - 1;
  for (uint32_t i = *wrap; i-- > plan.kernel; id -= gaps ? plan.items[i].gap : 1) pids[i] = id;
  return true;
}

bool FamilyIds(const Options& options, const Plan& plan, uint32_t* pids) {
  const Ids family = options.ids == kDefaultIds ? kRising : options.ids;
  IdSource ids = MakeIdSource(family, plan.count);
  for (uint32_t i = 0; i < plan.count; ++i) {
    if (!NextId(&ids, plan.items[i].gap, &pids[i])) {
      fprintf(stderr, "gen_dump: the %s family has fewer than %" PRIu32 " ids\n", kIdNames[family],
              plan.count);
      return false;
    }
  }
  return true;
}

void FillRecord(const Plan& plan, const uint32_t* pids, uint32_t index, uint64_t* random,
                ProcessDetails* record) {
  const Planned& p = plan.items[index];
  memset(record, 0, sizeof *record);
  record->pid = pids[index];
  record->parentPid = p.parent >= 0 ? pids[p.parent] : 0;
  record->sessionId = 1 + (uint32_t)(NextRandom(random) % 12);
  record->sessionType = p.type;
  record->status = 0x10;
  record->threadCount = p.threads;
  if (p.path == kNoPath) {
    if (index == 1 && plan.kernel > 0) {
      snprintf(record->processName, kProcessNameSize, "kthreadd");
    } else {
      snprintf(record->processName, kProcessNameSize, "kworker/%" PRIu32 ":%" PRIu32, index % 64,
               (uint32_t)(NextRandom(random) % 4));
    }
    return;
  }
  record->moduleHandle = 0x1000 + index;
  if (plan.kernel > 0) {
    snprintf(record->fullName, kProcessNameSize, "%s", index == 0 ? "/sbin/init" : kPaths[p.path]);
  } else {
    snprintf(record->fullName, kProcessNameSize, "/usr/lib/%s/prog%" PRIu32,
             kDirs[index % kDirCount], index);
  }
  record->exeName = uint32_t(base::FileNameOffset(record->fullName, kProcessNameSize));
  const char* name = record->fullName + record->exeName;
  const size_t length = strcspn(name, ".");
  snprintf(record->processName, kProcessNameSize, "%.*s", (int)length, name);
}

// The file holds the processes as the live listing gave them: by id, as
// the kernel lists /proc, when the ids wrapped; in the order they were
// made for the other families, so that the file's order is the same
// whatever their ids.
uint32_t RecordInFileOrder(const Plan& plan, uint32_t wrap, bool wrapped, uint32_t k) {
  if (!wrapped || k < plan.kernel) return k;
  const uint32_t late = plan.count - wrap;  // started after the wrap: the lower ids
  return k - plan.kernel < late ? wrap + (k - plan.kernel) : plan.kernel + (k - plan.kernel - late);
}

struct Stats {
  uint32_t levels = 0;
  uint32_t mostChildren = 0;
  uint64_t above = 0;
  uint64_t threads = 0;
};

bool Measure(const Plan& plan, const uint32_t* pids, Stats* stats) {
  uint32_t* children = (uint32_t*)calloc(plan.count, sizeof(uint32_t));
  uint16_t* depth = (uint16_t*)calloc(plan.count, sizeof(uint16_t));
  if (children == nullptr || depth == nullptr) {
    free(children);
    free(depth);
    return false;
  }
  for (uint32_t i = 0; i < plan.count; ++i) {
    const int32_t parent = plan.items[i].parent;
    stats->threads += plan.items[i].threads;
    if (parent < 0) continue;
    depth[i] = (uint16_t)(depth[parent] + 1 < 0xFFFF ? depth[parent] + 1 : 0xFFFF);
    if (++children[parent] > stats->mostChildren) stats->mostChildren = children[parent];
    if (depth[i] + 1u > stats->levels) stats->levels = depth[i] + 1u;
    if (pids[parent] > pids[i]) ++stats->above;
  }
  free(children);
  free(depth);
  return true;
}

int Write(const Options& options, const Plan& plan, const uint32_t* pids, uint32_t wrap,
          FILE* out) {
  ProcessDetails* batch = (ProcessDetails*)malloc(kBatch * sizeof(ProcessDetails));
  if (batch == nullptr) return 1;
  uint64_t random = options.seed ^ 0x5DEECE66Dull;
  const bool wrapped =
      options.ids == kWrapped || (options.ids == kDefaultIds && options.shape == kReal);
  uint32_t filled = 0;
  int rc = 0;
  for (uint32_t k = 0; k < plan.count && rc == 0; ++k) {
    FillRecord(plan, pids, RecordInFileOrder(plan, wrap, wrapped, k), &random, &batch[filled]);
    procsrc::RecordToStored(&batch[filled++]);
    if (filled == kBatch || k + 1 == plan.count) {
      if (fwrite(batch, sizeof(ProcessDetails), filled, out) != filled) rc = 1;
      filled = 0;
    }
  }
  free(batch);
  return rc;
}

int Generate(const Options& options, FILE* out) {
  Plan plan;
  plan.count = options.count;
  plan.items = (Planned*)malloc(sizeof(Planned) * options.count);
  uint32_t* pids = (uint32_t*)malloc(sizeof(uint32_t) * options.count);
  uint64_t random = options.seed;
  int rc = plan.items != nullptr && pids != nullptr ? 0 : 1;
  if (rc == 0 && options.shape == kReal && !PlanReal(&plan, &random)) rc = 1;
  if (rc == 0 && options.shape != kReal) PlanOthers(options, &plan, &random);
  const bool wrapped =
      options.ids == kWrapped || (options.ids == kDefaultIds && options.shape == kReal);
  uint32_t wrap = 0;
  if (rc == 0 && wrapped && !WrappedIds(options, plan, pids, &wrap)) {
    fprintf(stderr, "gen_dump: pid_max %" PRIu32 " has no room for %" PRIu32 " ids\n",
            options.pidMax, options.count);
    rc = 1;
  }
  if (rc == 0 && !wrapped && !FamilyIds(options, plan, pids)) rc = 1;
  Stats stats;
  if (rc == 0 && !Measure(plan, pids, &stats)) rc = 1;
  if (rc == 0) rc = Write(options, plan, pids, wrap, out);
  if (rc == 0) {
    fprintf(stderr,
            "gen_dump: %" PRIu32 " records (%s, %s ids), %" PRIu32 " levels, at most %" PRIu32
            " children of one process, %.0f%% under a parent with a higher id, %.2f threads each, "
            "%llu bytes\n",
            options.count, kShapeNames[options.shape],
            wrapped ? "wrapped" : kIdNames[options.ids == kDefaultIds ? kRising : options.ids],
            stats.levels, stats.mostChildren, 100.0 * (double)stats.above / options.count,
            (double)stats.threads / options.count,
            (unsigned long long)options.count * kDumpRecordSize);
  }
  free(pids);
  free(plan.items);
  return rc;
}

bool ParseName(const char* value, const char* const* names, uint32_t count, uint32_t* index) {
  for (uint32_t i = 0; i < count; ++i) {
    if (strcmp(value, names[i]) == 0) {
      *index = i;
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
    uint32_t index = 0;
    if (strcmp(flag, "-n") == 0 && numeric && number >= 1 && number <= 0x7FFFFFFF) {
      options->count = (uint32_t)number;
    } else if (strcmp(flag, "-r") == 0 && numeric && number >= 1 && number <= 0x7FFFFFFF) {
      options->roots = (uint32_t)number;
    } else if (strcmp(flag, "-m") == 0 && numeric && number >= 1024 && number <= 0x7FFFFFFF) {
      options->pidMax = (uint32_t)number;
    } else if (strcmp(flag, "-S") == 0 && numeric) {
      options->seed = number;
    } else if (strcmp(flag, "-s") == 0 && ParseName(value, kShapeNames, 3, &index)) {
      options->shape = (Shape)index;
    } else if (strcmp(flag, "-i") == 0 && ParseName(value, kIdNames, kIdFamilies, &index)) {
      options->ids = (Ids)index;
    } else if (strcmp(flag, "-o") == 0) {
      options->file = value;
    } else {
      return -1;
    }
  }
  return argc % 2 == 1 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (ParseOptions(argc, argv, &options) != 0) {
    fprintf(stderr,
            "usage: gen_dump [-n COUNT] [-s real|uniform|chain]"
            " [-i wrapped|rising|random|inverse|pow2|dual] [-r ROOTS] [-m PID_MAX] [-S SEED] [-o "
            "FILE]\n");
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
