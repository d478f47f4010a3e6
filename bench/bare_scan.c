// SPDX-License-Identifier: MIT
/* The least work a process lister must do on Linux: for every process read
 * its stat, resolve its executable and read the stat of each of its threads,
 * then print one line. Nothing is sorted or kept; a lister that builds a tree
 * on top of this is measured against it. */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kStatSize = 4096, kPathSize = 4096 };

/* Reads a small /proc file relative to dir into buf, NUL-terminated.
 * Returns its length, or -1. */
static ssize_t ReadSmall(int dir, const char *name, char *buf, size_t size) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

static int IsNumber(const char *s) {
  if (*s == '\0') return 0;
  for (; *s != '\0'; ++s) {
    if (!isdigit((unsigned char)*s)) return 0;
  }
  return 1;
}

/* The short name sits between the first '(' and the last ')', and the fields
 * after the last ')' cannot be confused by a name holding blanks or ')'. */
static int ParseStat(char *stat, char **comm, int *ppid) {
  char *first = strchr(stat, '(');
  char *last = strrchr(stat, ')');
  if (first == NULL || last == NULL || last < first) return -1;
  *last = '\0';
  *comm = first + 1;
  const char *fields = last + 1;  /* " S PPID ..." */
  if (fields[0] != ' ' || fields[1] == '\0' || fields[2] != ' ') return -1;
  char *end;
  *ppid = (int)strtol(fields + 3, &end, 10);
  return end == fields + 3 ? -1 : 0;
}

/* Reads every task/TID/stat of the process; returns the number read. */
static int ScanThreads(int pidDir) {
  int taskFd = openat(pidDir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taskFd < 0) return 0;
  DIR *tasks = fdopendir(taskFd);
  if (tasks == NULL) {
    close(taskFd);
    return 0;
  }
  int count = 0;
  struct dirent *entry;
  char path[sizeof entry->d_name + sizeof "/stat"];
  char stat[kStatSize];
  while ((entry = readdir(tasks)) != NULL) {
    if (!IsNumber(entry->d_name)) continue;
    snprintf(path, sizeof path, "%s/stat", entry->d_name);
    if (ReadSmall(taskFd, path, stat, sizeof stat) > 0) ++count;
  }
  closedir(tasks);
  return count;
}

static void ScanProcess(int procFd, const char *pid) {
  int pidDir = openat(procFd, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pidDir < 0) return;  /* ended since the directory was read */
  char stat[kStatSize];
  char *comm;
  int ppid;
  if (ReadSmall(pidDir, "stat", stat, sizeof stat) > 0 && ParseStat(stat, &comm, &ppid) == 0) {
    char exe[kPathSize];
    ssize_t n = readlinkat(pidDir, "exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    int threads = ScanThreads(pidDir);
    printf("%s %d %d %s\n", pid, ppid, threads, n > 0 ? exe : comm);
  }
  close(pidDir);
}

int main(void) {
  DIR *proc = opendir("/proc");
  if (proc == NULL) {
    perror("/proc");
    return 1;
  }
  int procFd = dirfd(proc);
  struct dirent *entry;
  while ((entry = readdir(proc)) != NULL) {
    if (IsNumber(entry->d_name)) ScanProcess(procFd, entry->d_name);
  }
  closedir(proc);
  return fflush(stdout) == 0 ? 0 : 1;
}
