// SPDX-License-Identifier: MIT
// Writes a dump file of N made-up processes in the stored record layout, for
// measuring the READ mode at sizes no real machine has.
//
//   gen_dump [-n COUNT] [-s wide|chain] [-r ROOTS] [-S SEED] [-o FILE]
//
// wide:  ROOTS processes under process 0, every later one under an earlier
//        one picked with a strong bias to the old ones, as on a real system:
//        a few huge fan-outs near the top, a shallow depth (about ln(N)/3),
//        ids rising with small gaps, paths like /usr/lib/x/prog123 and some
//        processes without a path.
// chain: process 1 under 0, every next one under the one before it: a tree
//        of depth COUNT.
// The file is "veltraks.dmp" in the current directory unless -o names one. A
// line about the shape goes to standard error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_details.h"

using namespace denlo;

namespace {

constexpr uint32_t kBatch = 4096;  // records per write
constexpr uint32_t kNoPathEvery = 19;  // about 5% look like kernel workers
constexpr uint32_t kSessionTypes = 5;

const char* const kDirs[] = {"x", "systemd", "gnome-shell", "postgresql/15/bin", "jvm/java-17/bin",
                             "firefox", "libreoffice/program", "cups/filter"};
constexpr uint32_t kDirCount = sizeof kDirs / sizeof kDirs[0];

enum Shape { kWide, kChain };

struct Options {
  uint32_t count = 100000;
  uint32_t roots = 3;
  uint64_t seed = 1;
  Shape shape = kWide;
  const char* file = "veltraks.dmp";
};

// A small, fixed generator so a size and seed always give the same file.
uint64_t NextRandom(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return *state >> 33;
}

double NextUnit(uint64_t* state) { return (double)NextRandom(state) / 2147483648.0; }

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
  record->exeName = FileNameOffset(record->fullName);
  snprintf(record->processName, kProcessNameSize, "%s", record->fullName + record->exeName);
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
  uint32_t pid = 0, maxDepth = 0, maxChildren = 0, filled = 0;
  for (uint32_t i = 0; i < options.count && rc == 0; ++i) {
    pid += options.shape == kChain ? 1 : 1 + (uint32_t)(NextRandom(&random) % 3);
    s.pids[i] = pid;
    int64_t parent = PickParent(options, i, &random);
    if (parent >= 0) {
      s.depth[i] = s.depth[parent] + 1;
      if (++s.children[parent] > maxChildren) maxChildren = s.children[parent];
      if (s.depth[i] > maxDepth) maxDepth = s.depth[i];
    }
    FillRecord(&batch[filled++], i, pid, parent >= 0 ? s.pids[parent] : 0, &random);
    if (filled == kBatch || i + 1 == options.count) {
      if (fwrite(batch, sizeof(ProcessDetails), filled, out) != filled) rc = 1;
      filled = 0;
    }
  }
  if (rc == 0) {
    fprintf(stderr, "gen_dump: %" PRIu32 " records (%s), %" PRIu32 " levels, at most %" PRIu32
            " children of one process, %llu bytes\n",
            options.count, options.shape == kWide ? "wide" : "chain", maxDepth + 1, maxChildren,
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
    fprintf(stderr, "usage: gen_dump [-n COUNT] [-s wide|chain] [-r ROOTS] [-S SEED] [-o FILE]\n");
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
