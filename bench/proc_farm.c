// SPDX-License-Identifier: MIT
/* Extra processes for the live listing to list: COUNT processes in all, in a
 * session and process group of their own, that do nothing until they are
 * ended.
 *
 *   proc_farm -n COUNT [-f FANOUT] [-t EVERY] [-T THREADS]
 *
 * The farm itself leads the session; under it are parents of FANOUT
 * children each (default 100; the last parent takes what is left), and every
 * EVERY-th child (default 60; 1: every child) runs THREADS threads in all
 * (default 9). Once all of them are up the farm writes "ready PID" (its
 * pid, the id of the session and of the group) to standard output.
 *
 * SIGTERM, SIGINT or SIGHUP to the farm, or to its whole group, ends them
 * all: the farm sends SIGTERM to its group, reaps every one of them (it is
 * their subreaper, so orphans come back to it) and exits 0. Should the
 * process that started the farm die, the farm ends the same way; should the
 * farm die, every process under it is killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreadStack = 64 * 1024 };
static const char kUp = '+', kFailed = 'x';

static sigset_t g_endSignals;
static long g_threads = 9;

static void *Wait(void *unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

static void Report(int fd, char what) {
  while (write(fd, &what, 1) < 0 && errno == EINTR) {
  }
}

/* A process under the farm: ends with the one above it, signals as usual. */
static void BecomeMember(void) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigprocmask(SIG_UNBLOCK, &g_endSignals, NULL);
}

static void RunChild(int ready, int threaded) {
  BecomeMember();
  if (threaded) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    for (long i = 1; i < g_threads; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, Wait, NULL) != 0) {
        Report(ready, kFailed);
        _exit(1);
      }
    }
  }
  Report(ready, kUp);
  close(ready);
  Wait(NULL);
}

static void RunParent(int ready, long children, long firstChild, long every) {
  BecomeMember();
  for (long i = 0; i < children; ++i) {
    pid_t pid = fork();
    if (pid == 0) RunChild(ready, every > 0 && (firstChild + i) % every == every - 1);
    if (pid < 0) {
      Report(ready, kFailed);
      _exit(1);
    }
  }
  Report(ready, kUp);
  close(ready);
  Wait(NULL);
}

/* Ends the group (the farm's own copy of the signal stays blocked) and
 * reaps everything until no child is left. */
static void EndAll(void) {
  kill(-getpid(), SIGTERM);
  while (wait(NULL) > 0 || errno == EINTR) {
  }
}

static int ParseLong(const char *text, long low, long *out) {
  char *end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > 1000000) return -1;
  *out = value;
  return 0;
}

/* Starts the parents and their children; 0 once every one reported up. */
static int StartAll(long count, long fanout, long every) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  long left = count - 1, started = 0;
  while (left > 0) {
    long children = left - 1 < fanout ? left - 1 : fanout;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      RunParent(pipeFds[1], children, started, every);
    }
    if (pid < 0) return -1;
    left -= 1 + children;
    started += children;
  }
  close(pipeFds[1]);
  char buffer[4096];
  for (long up = 0; up < count - 1;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || memchr(buffer, kFailed, (size_t)n) != NULL) return -1;
    up += n;
  }
  close(pipeFds[0]);
  return 0;
}

int main(int argc, char **argv) {
  long count = 0, fanout = 100, every = 60;
  int opt;
  while ((opt = getopt(argc, argv, "n:f:t:T:")) != -1) {
    int bad = opt == 'n'   ? ParseLong(optarg, 1, &count)
              : opt == 'f' ? ParseLong(optarg, 1, &fanout)
              : opt == 't' ? ParseLong(optarg, 0, &every)
              : opt == 'T' ? ParseLong(optarg, 1, &g_threads)
                           : -1;
    if (bad) count = 0;
  }
  if (count == 0 || optind != argc) {
    fputs("usage: proc_farm -n COUNT [-f FANOUT] [-t EVERY] [-T THREADS]\n", stderr);
    return 1;
  }
  pid_t starter = getppid();
  sigemptyset(&g_endSignals);
  sigaddset(&g_endSignals, SIGTERM);
  sigaddset(&g_endSignals, SIGINT);
  sigaddset(&g_endSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &g_endSignals, NULL);
  if (setsid() < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != starter) {
    perror("proc_farm: cannot set up");
    return 1;
  }
  if (StartAll(count, fanout, every) != 0) {
    fputs("proc_farm: cannot start every process\n", stderr);
    EndAll();
    return 1;
  }
  printf("ready %d\n", (int)getpid());
  fflush(stdout);
  int sig = 0;
  sigwait(&g_endSignals, &sig);
  EndAll();
  return 0;
}
