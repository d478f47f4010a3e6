// SPDX-License-Identifier: MIT
/* Keeps the machine busy with short-lived processes and threads, so that
 * process ids are given out again and again within pid_max, for running
 * the tests beside it as a busy machine runs them:
 *
 *   bench/churn [-s SECONDS] [-f FORKERS] [-t THREADERS]
 *
 * for instance beside CI:  bench/churn -s 0 & JOBS=4 .ci/run; kill $!
 *
 * FORKERS processes (default 2) each start children one after the other
 * and reap them: most end at once, some live a few milliseconds first, some
 * of those with a second thread. THREADERS processes (default 2) each start
 * and join threads one after the other, four at a time. Thread ids come
 * from the same space as process ids, so together they wrap around pid_max
 * (32768 on a default system) within a second or so.
 *
 * It runs for SECONDS seconds (default 60; 0: until it is stopped). SIGINT,
 * SIGTERM or SIGHUP stops it early. Either way it ends every process it
 * started, waits for them all, prints what it did to standard error and
 * exits 0. Should it be killed itself, the processes under it follow (they
 * all have a parent-death signal). It writes no file.
 *
 * bench/churn (the script) builds this file into a directory of its own,
 * which the program removes as it starts (--remove-self), and runs it. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  kMostWorkers = 64,
  kThreadsAtOnce = 4,
  kLingerEvery = 8,       /* every 8th child lives a while */
  kLingerMostUs = 4000,   /* up to 4 ms */
  kThreadedEvery = 2,     /* and every second of those has a second thread */
};

/* What each worker did, in memory shared with the main process. */
struct Counts {
  atomic_ulong processes;
  atomic_ulong threads;
  atomic_ulong wraps; /* times a new id was below the one before it */
};

static const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
static volatile sig_atomic_t gStop = 0;

static void Stop(int signal) {
  (void)signal;
  gStop = 1;
}

static void OnStopSignals(void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
    sigaction(kStopSignals[i], &action, NULL);
  }
}

static void* Pause(void* unused) {
  (void)unused;
  pause();
  return NULL;
}

static void* Nothing(void* unused) {
  return unused;
}

/* A child of a forker: gone at once, or after a moment, sometimes with a
 * second thread meanwhile. */
static void RunChild(unsigned long n) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (n % kLingerEvery != 0) _exit(0);
  pthread_t thread;
  if ((n / kLingerEvery) % kThreadedEvery == 0) pthread_create(&thread, NULL, Pause, NULL);
  usleep((useconds_t)(n * 7919 % kLingerMostUs));
  _exit(0);
}

static void RunForker(struct Counts* counts) {
  pid_t last = 0;
  for (unsigned long n = 1; !gStop; ++n) {
    const pid_t pid = fork();
    if (pid == 0) RunChild(n);
    if (pid < 0) {
      usleep(1000); /* out of processes for a moment: the others churn on */
      continue;
    }
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    atomic_fetch_add(&counts->processes, 1);
    if (pid < last) atomic_fetch_add(&counts->wraps, 1);
    last = pid;
  }
}

static void RunThreader(struct Counts* counts) {
  while (!gStop) {
    pthread_t threads[kThreadsAtOnce];
    int started = 0;
    while (started < kThreadsAtOnce && pthread_create(&threads[started], NULL, Nothing, NULL) == 0) {
      ++started;
    }
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    atomic_fetch_add(&counts->threads, (unsigned long)started);
    if (started == 0) usleep(1000);
  }
}

/* A worker process: it ends when the main process asks (SIGTERM) or dies. */
static pid_t StartWorker(void (*run)(struct Counts*), struct Counts* counts) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  OnStopSignals(Stop);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) _exit(0); /* the main process is already gone */
  run(counts);
  _exit(0);
}

static long PidMax(void) {
  FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
  long value = 0;
  if (f != NULL) {
    if (fscanf(f, "%ld", &value) != 1) value = 0;
    fclose(f);
  }
  return value;
}

/* Removes the program's own file and the directory the script made for it. */
static void RemoveSelf(void) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  unlink(path);
  char* slash = strrchr(path, '/');
  if (slash != NULL && slash != path) {
    *slash = '\0';
    rmdir(path);
  }
}

static int Usage(void) {
  fprintf(stderr, "usage: churn [-s SECONDS] [-f FORKERS] [-t THREADERS]\n");
  return 2;
}

int main(int argc, char** argv) {
  long seconds = 60, forkers = 2, threaders = 2;
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--remove-self") == 0) {
    RemoveSelf();
    first = 2;
  }
  for (int i = first; i < argc; i += 2) {
    char* end = NULL;
    const long value = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : -1;
    if (end == NULL || *end != '\0' || value < 0) return Usage();
    if (strcmp(argv[i], "-s") == 0) seconds = value;
    else if (strcmp(argv[i], "-f") == 0) forkers = value;
    else if (strcmp(argv[i], "-t") == 0) threaders = value;
    else return Usage();
  }
  if (forkers + threaders > kMostWorkers) return Usage();
  struct Counts* counts = mmap(NULL, sizeof *counts * kMostWorkers, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (counts == MAP_FAILED) return 1;
  OnStopSignals(Stop);
  pid_t workers[kMostWorkers];
  int running = 0;
  for (long i = 0; i < forkers + threaders; ++i) {
    const pid_t pid = StartWorker(i < forkers ? RunForker : RunThreader, &counts[i]);
    if (pid > 0) workers[running++] = pid;
  }
  fprintf(stderr, "churn: %ld forkers and %ld threaders under pid %d, pid_max %ld\n", forkers,
          threaders, (int)getpid(), PidMax());
  const time_t started = time(NULL);
  while (!gStop && (seconds == 0 || time(NULL) - started < seconds)) sleep(1);
  /* The workers are children not yet reaped, so their ids are still theirs. */
  for (int i = 0; i < running; ++i) kill(workers[i], SIGTERM);
  for (int i = 0; i < running; ++i) {
    while (waitpid(workers[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  unsigned long processes = 0, threads = 0, wraps = 0;
  for (long i = 0; i < forkers + threaders; ++i) {
    processes += atomic_load(&counts[i].processes);
    threads += atomic_load(&counts[i].threads);
    wraps += atomic_load(&counts[i].wraps);
  }
  const long took = (long)(time(NULL) - started);
  fprintf(stderr, "churn: %lu processes and %lu threads in %ld s; a forker's ids wrapped %lu times\n",
          processes, threads, took, wraps);
  return 0;
}
