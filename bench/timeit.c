// SPDX-License-Identifier: MIT
/* Runs one or more commands side by side, round after round (after warm-up
 * rounds), and prints for each the minimum, median and maximum wall time of
 * its measured runs and the largest peak resident set of its processes
 * (taken from wait4, so only the command itself is counted, not this
 * program). Each round starts with the next command in turn, so that drift
 * in the machine's speed and the order of the runs weigh on all alike.
 *
 *   timeit [-n RUNS] [-w WARMUPS] [-t TIMEOUT_SECONDS] [-c CAP_BYTES]
 *          [-o FILE | -p] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...
 *
 * Standard output of every run goes to /dev/null (a character device), to
 * FILE with -o (a regular file, emptied before each run; the emptying is not
 * timed) or with -p into a pipe that this program drains until the command
 * closes it (the draining is timed: it is what a reader of a pipe waits
 * for). Standard input is /dev/null.
 *
 * No run writes more than CAP_BYTES (1 GiB unless -c says otherwise) into
 * a file or a pipe: the file is limited (RLIMIT_FSIZE, the run dies of
 * SIGXFSZ at the limit), the pipe's reader ends the run once it has read
 * that much. Such a run is cut, and standard error says so. /dev/null
 * takes any amount and fills nothing.
 *
 * One line per command goes to standard output, in the order given:
 *   runs=5 min=0.012345 median=0.013012 max=0.015034 maxrss_kib=3456 bytes=20480 exit=0 status=ok
 *   times=0.013012,... (on the same line)
 * bytes is the output of the last run (0 for /dev/null). status is ok,
 * timeout (a run was killed after TIMEOUT_SECONDS; the figures then cover
 * the runs finished before it), capped (a run was cut at CAP_BYTES), signal
 * (a run died of a signal) or failed (the command could not be started); a
 * command that is not ok is not run again. exit is the code of the last run
 * (-1 without one). times are the measured runs' wall times in the order
 * of the rounds, so that the n-th time of two commands comes from the same
 * round. The program's own exit code is 0 when every command is ok, 1 for a
 * usage error, 2 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRuns = 1000, kMaxCommands = 16, kDrainSize = 1 << 20 };
static const long long kDefaultCap = 1LL << 30;

typedef enum { kRunOk, kRunTimeout, kRunCapped, kRunSignal, kRunFailed } RunStatus;

static const char *const kStatusNames[] = {"ok", "timeout", "capped", "signal", "failed"};

typedef enum { kSinkNull, kSinkFile, kSinkPipe } SinkKind;

typedef struct {
  SinkKind kind;
  const char *file;
  long long cap;  /* bytes a run may write into the file or the pipe */
} Sink;

typedef struct {
  double seconds;
  long maxrssKib;
  int exitCode;
  long long bytes;
} RunResult;

typedef struct {
  char **argv;
  RunResult results[kMaxRuns];
  int measured;
  RunStatus status;
  int exitCode;
  long long bytes;
} Command;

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

/* In the child: standard input from /dev/null, standard output to `out`,
 * then the command. A failed exec writes its errno into the close-on-exec
 * pipe. */
static void StartCommand(char **argv, int out, long long cap, int reportFd) {
  if (cap > 0) {
    struct rlimit limit = {(rlim_t)cap, (rlim_t)cap};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    if (out < 0) dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  if (out >= 0) dup2(out, STDOUT_FILENO);
  execvp(argv[0], argv);
  int err = errno;
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

/* The descriptor the child writes to and, for a pipe, the one to drain. */
static int OpenSink(const Sink *sink, int *out, int *drain) {
  *out = -1;
  *drain = -1;
  if (sink->kind == kSinkFile) {
    *out = open(sink->file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return *out < 0 ? -1 : 0;
  }
  if (sink->kind == kSinkPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    *drain = fds[0];
    *out = fds[1];
  }
  return 0;
}

/* Reads the pipe until every writer has closed it; an alarm only interrupts
 * a read, the kill it makes then closes the pipe. Past `cap` bytes the
 * child is ended and *capped set. */
static long long Drain(int fd, pid_t child, long long cap, int *capped) {
  static char buffer[kDrainSize];
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += n;
    if (total > cap && !*capped) {
      *capped = 1;
      kill(child, SIGKILL);
    }
  }
}

static RunStatus RunOnce(char **argv, const Sink *sink, unsigned timeout, RunResult *result) {
  int report[2], out, drain;
  if (OpenSink(sink, &out, &drain) != 0) {
    fprintf(stderr, "timeit: cannot open the output: %s\n", strerror(errno));
    return kRunFailed;
  }
  if (pipe2(report, O_CLOEXEC) != 0) return kRunFailed;
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return kRunFailed;
  }
  if (pid == 0) StartCommand(argv, out, sink->kind == kSinkFile ? sink->cap : 0, report[1]);
  g_timedOut = 0;
  g_child = pid;
  close(report[1]);
  if (timeout > 0) alarm(timeout);
  int capped = 0;
  if (sink->kind == kSinkPipe) {
    close(out);
    out = -1;
    result->bytes = Drain(drain, pid, sink->cap, &capped);
  }
  int status = 0;
  struct rusage usage;
  pid_t done;
  while ((done = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  double end = Now();
  alarm(0);
  g_child = 0;
  struct stat st;
  if (sink->kind == kSinkFile) result->bytes = fstat(out, &st) == 0 ? (long long)st.st_size : -1;
  if (sink->kind == kSinkNull) result->bytes = 0;
  if (out >= 0) close(out);
  if (drain >= 0) close(drain);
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
  if (WIFSIGNALED(status) && (capped || WTERMSIG(status) == SIGXFSZ)) {
    fprintf(stderr, "timeit: %s wrote more than %lld bytes; the run was cut there\n", argv[0],
            sink->cap);
    return kRunCapped;
  }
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

static void Report(const Command *c) {
  static double times[kMaxRuns];
  long maxrss = 0;
  int count = c->measured;
  for (int i = 0; i < count; ++i) {
    times[i] = c->results[i].seconds;
    if (c->results[i].maxrssKib > maxrss) maxrss = c->results[i].maxrssKib;
  }
  qsort(times, (size_t)count, sizeof times[0], CompareDoubles);
  double median = 0;
  if (count > 0) {
    median = count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
  }
  printf("runs=%d min=%.6f median=%.6f max=%.6f maxrss_kib=%ld bytes=%lld exit=%d status=%s times=",
         count, count > 0 ? times[0] : 0.0, median, count > 0 ? times[count - 1] : 0.0, maxrss,
         c->bytes, c->exitCode, kStatusNames[c->status]);
  for (int i = 0; i < count; ++i) printf("%s%.6f", i > 0 ? "," : "", c->results[i].seconds);
  printf("\n");
}

static int ParseCount(const char *text, int low, int high, int *out) {
  char *end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high) return -1;
  *out = (int)value;
  return 0;
}

static int ParseBytes(const char *text, long long *out) {
  char *end;
  long long value = strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 1) return -1;
  *out = value;
  return 0;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: timeit [-n RUNS] [-w WARMUPS] [-t TIMEOUT_SECONDS] [-c CAP_BYTES]\n"
          "              [-o FILE | -p] [--] COMMAND [ARG...] [::: COMMAND [ARG...]]...\n");
  return 1;
}

/* Cuts argv at each ":::" into the commands; -1 for an empty one. */
static int SplitCommands(char **argv, Command *commands, int *count) {
  static Command none;
  *count = 0;
  char **start = argv;
  for (char **a = argv;; ++a) {
    int last = *a == NULL;
    if (!last && strcmp(*a, ":::") != 0) continue;
    if (a == start || *count == kMaxCommands) return -1;
    commands[*count] = none;
    commands[*count].argv = start;
    commands[*count].exitCode = -1;
    ++*count;
    if (last) return 0;
    *a = NULL;
    start = a + 1;
  }
}

int main(int argc, char **argv) {
  int runs = 5, warmups = 1, timeout = 0, opt;
  Sink sink = {kSinkNull, NULL, kDefaultCap};
  while ((opt = getopt(argc, argv, "+n:w:t:c:o:p")) != -1) {
    int bad = opt == 'n'   ? ParseCount(optarg, 1, kMaxRuns, &runs)
              : opt == 'w' ? ParseCount(optarg, 0, kMaxRuns, &warmups)
              : opt == 't' ? ParseCount(optarg, 0, 86400, &timeout)
              : opt == 'c' ? ParseBytes(optarg, &sink.cap)
                           : 0;
    if (opt == 'o') sink.kind = kSinkFile, sink.file = optarg;
    if (opt == 'p') sink.kind = kSinkPipe, sink.file = NULL;
    if (opt == '?' || bad) return Usage();
  }
  static Command commands[kMaxCommands];
  int count = 0;
  if (optind >= argc || SplitCommands(argv + optind, commands, &count) != 0) return Usage();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnAlarm;  /* no SA_RESTART: wait4 must see the alarm */
  sigaction(SIGALRM, &action, NULL);

  for (int round = 0; round < warmups + runs; ++round) {
    for (int j = 0; j < count; ++j) {
      Command *c = &commands[(round + j) % count];
      if (c->status != kRunOk) continue;
      RunResult result = {0, 0, 0, 0};
      c->status = RunOnce(c->argv, &sink, (unsigned)timeout, &result);
      if (c->status != kRunOk) continue;
      c->exitCode = result.exitCode;
      c->bytes = result.bytes;
      if (round >= warmups) c->results[c->measured++] = result;
    }
  }
  int rc = 0;
  for (int j = 0; j < count; ++j) {
    Report(&commands[j]);
    if (commands[j].status != kRunOk) rc = 2;
  }
  return rc;
}
