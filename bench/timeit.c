// SPDX-License-Identifier: MIT
/* Runs a command several times after warm-up runs, its standard output going
 * to /dev/null, and prints the minimum, median and maximum wall time of the
 * measured runs and the largest peak resident set of their processes (taken
 * from wait4, so only the command itself is counted, not this program).
 *
 *   timeit [-n RUNS] [-w WARMUPS] [-t TIMEOUT_SECONDS] [--] COMMAND [ARG...]
 *
 * One line goes to standard output, for people and scripts alike:
 *   runs=5 min=0.0123 median=0.0130 max=0.0150 maxrss_kib=3456 exit=0 status=ok
 * status is ok, timeout (a run was killed after TIMEOUT_SECONDS; the figures
 * then cover the runs finished before it), signal (a run died of a signal) or
 * failed (the command could not be started). exit is the code of the last run.
 * The program's own exit code is 0 for ok, 1 for a usage error, 2 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRuns = 1000 };

typedef enum { kRunOk, kRunTimeout, kRunSignal, kRunFailed } RunStatus;

static const char *const kStatusNames[] = {"ok", "timeout", "signal", "failed"};

typedef struct {
  double seconds;
  long maxrssKib;
  int exitCode;
} RunResult;

static volatile pid_t g_child = 0;
static volatile sig_atomic_t g_timedOut = 0;

/* Ends the one child this program started; kill is safe in a handler, and
 * doing it here also covers an alarm that fires before wait4 is entered. */
static void OnAlarm(int sig) {
  (void)sig;
  if (g_child > 0) {
    g_timedOut = 1;
    kill(g_child, SIGKILL);
  }
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* In the child: quiet standard input and output, then start the command. A
 * failed exec writes its errno into the close-on-exec pipe. */
static void StartCommand(char **argv, int reportFd) {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  execvp(argv[0], argv);
  int err = errno;
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

static RunStatus RunOnce(char **argv, unsigned timeout, RunResult *result) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kRunFailed;
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return kRunFailed;
  }
  if (pid == 0) StartCommand(argv, report[1]);
  g_timedOut = 0;
  g_child = pid;
  close(report[1]);
  if (timeout > 0) alarm(timeout);
  int status = 0;
  struct rusage usage;
  pid_t done;
  while ((done = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  double end = Now();
  alarm(0);
  g_child = 0;
  int execErr = 0;
  ssize_t got = read(report[0], &execErr, sizeof execErr);
  close(report[0]);
  if (done != pid) return kRunFailed;
  if (got == (ssize_t)sizeof execErr) {
    fprintf(stderr, "timeit: cannot run %s: %s\n", argv[0], strerror(execErr));
    return kRunFailed;
  }
  result->seconds = end - start;
  result->maxrssKib = usage.ru_maxrss;
  if (WIFSIGNALED(status)) {
    return g_timedOut ? kRunTimeout : kRunSignal;
  }
  result->exitCode = WEXITSTATUS(status);
  return kRunOk;
}

static int CompareDoubles(const void *a, const void *b) {
  double x = *(const double *)a;
  double y = *(const double *)b;
  return (x > y) - (x < y);
}

static void Report(const RunResult *results, int count, RunStatus status) {
  static double times[kMaxRuns];
  long maxrss = 0;
  for (int i = 0; i < count; ++i) {
    times[i] = results[i].seconds;
    if (results[i].maxrssKib > maxrss) maxrss = results[i].maxrssKib;
  }
  qsort(times, (size_t)count, sizeof times[0], CompareDoubles);
  double median = 0;
  if (count > 0) {
    median = count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
  }
  printf("runs=%d min=%.4f median=%.4f max=%.4f maxrss_kib=%ld exit=%d status=%s\n", count,
         count > 0 ? times[0] : 0.0, median, count > 0 ? times[count - 1] : 0.0, maxrss,
         count > 0 ? results[count - 1].exitCode : -1, kStatusNames[status]);
}

static int ParseCount(const char *text, int low, int high, int *out) {
  char *end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high) return -1;
  *out = (int)value;
  return 0;
}

static int Usage(void) {
  fprintf(stderr, "usage: timeit [-n RUNS] [-w WARMUPS] [-t TIMEOUT_SECONDS] [--] COMMAND [ARG...]\n");
  return 1;
}

int main(int argc, char **argv) {
  int runs = 5, warmups = 1, timeout = 0, opt;
  while ((opt = getopt(argc, argv, "+n:w:t:")) != -1) {
    int bad = opt == 'n'   ? ParseCount(optarg, 1, kMaxRuns, &runs)
              : opt == 'w' ? ParseCount(optarg, 0, kMaxRuns, &warmups)
              : opt == 't' ? ParseCount(optarg, 0, 86400, &timeout)
                           : -1;
    if (bad) return Usage();
  }
  if (optind >= argc) return Usage();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnAlarm;  /* no SA_RESTART: wait4 must see the alarm */
  sigaction(SIGALRM, &action, NULL);

  static RunResult results[kMaxRuns];
  RunResult scratch;
  int measured = 0;
  RunStatus status = kRunOk;
  for (int i = 0; i < warmups + runs && status == kRunOk; ++i) {
    RunResult *slot = i < warmups ? &scratch : &results[measured];
    status = RunOnce(argv + optind, (unsigned)timeout, slot);
    if (status == kRunOk && i >= warmups) ++measured;
  }
  Report(results, measured, status);
  return status == kRunOk ? 0 : 2;
}
