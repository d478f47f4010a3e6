// SPDX-License-Identifier: MIT
/* Keeps the machine's memory busy and fragmented while READ is measured,
 * so that the figure cannot ride on free huge pages: round after round it
 * maps GIB GiB, CHUNK GiB at a time, on huge pages (each one takes a block
 * of its own, compacting memory where none is free), touches them, and of
 * each huge page keeps one small page and gives the rest back, so that
 * the block stays broken. A chunk is unmapped only when it is made anew in
 * the next round. It never holds more than GIB GiB (the kernel may keep a
 * broken huge page whole until it needs the memory), and ends once it is
 * ended or SECONDS have passed.
 *
 *   mem_churn [-g GIB] [-c CHUNK_GIB] [-s SECONDS]
 *
 * Prints "ready" once the first round is in place. Linux only. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { kHugePage = 2 << 20, kMaxChunks = 64 };
static const size_t kGiB = (size_t)1 << 30;

static volatile sig_atomic_t g_stop = 0;
static void OnTerm(int sig) {
  (void)sig;
  g_stop = 1;
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Touches a chunk, then keeps one page of each huge page's worth. */
static char *Scatter(size_t bytes, size_t page) {
  char *chunk = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) return NULL;
  /* Huge pages, so that each one takes a block of its own that the small
   * pages given back earlier cannot serve. */
  madvise(chunk, bytes, MADV_HUGEPAGE);
  for (size_t at = 0; at < bytes; at += page) chunk[at] = 1;
  for (size_t at = 0; at < bytes; at += kHugePage)
    madvise(chunk + at + page, kHugePage - page, MADV_DONTNEED);
  return chunk;
}

int main(int argc, char **argv) {
  size_t total = 3, per = 1;
  double seconds = 0;
  int opt;
  while ((opt = getopt(argc, argv, "g:c:s:")) != -1) {
    if (opt == 'g') {
      total = strtoul(optarg, NULL, 10);
    } else if (opt == 'c') {
      per = strtoul(optarg, NULL, 10);
    } else if (opt == 's') {
      seconds = strtod(optarg, NULL);
    } else {
      fprintf(stderr, "usage: mem_churn [-g GIB] [-c CHUNK_GIB] [-s SECONDS]\n");
      return 1;
    }
  }
  if (per == 0 || total == 0 || total / per > kMaxChunks) {
    fprintf(stderr, "mem_churn: at most %d chunks\n", kMaxChunks);
    return 1;
  }
  signal(SIGTERM, OnTerm);
  signal(SIGINT, OnTerm);
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t chunks = total / per;
  char *held[kMaxChunks] = {0};
  double start = Now();
  for (long round = 0; !g_stop && (seconds == 0 || Now() - start < seconds); ++round) {
    for (size_t i = 0; i < chunks && !g_stop; ++i) {
      if (held[i] != NULL) munmap(held[i], per * kGiB);
      held[i] = Scatter(per * kGiB, page);
      if (held[i] == NULL) {
        fprintf(stderr, "mem_churn: no memory for a chunk\n");
        return 1;
      }
    }
    if (round == 0) {
      printf("ready\n");
      fflush(stdout);
    }
  }
  return 0;
}
