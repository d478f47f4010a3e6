// SPDX-License-Identifier: MIT
/* A process of nine threads that does nothing until it is ended: the main
 * thread and eight more, all waiting. Listers that read every thread's
 * status are measured against a system full of these. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

enum { kExtraThreads = 8 };

static void *Wait(void *unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

int main(void) {
  pthread_t threads[kExtraThreads];
  for (int i = 0; i < kExtraThreads; ++i) {
    if (pthread_create(&threads[i], NULL, Wait, NULL) != 0) {
      fprintf(stderr, "thread_sleeper: cannot start thread %d\n", i + 1);
      return 1;
    }
  }
  Wait(NULL);
  return 0;
}
