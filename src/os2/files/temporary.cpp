// SPDX-License-Identifier: MIT
// The temporary file of Os2CreateUniqueFile is removed when an interrupt, a
// hang-up or a termination ends the process before the file has its final
// name, so that no half-written file stays behind.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base.h"
#include "os2_files.h"

namespace denlo::os2 {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written only while gKept is false, and read by the handler only while it
// is true, so the handler never sees half a path.
char gTemporary[kNativePathMax];
std::atomic<bool> gKept{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
bool gHandlersSet = false;

// The handler runs with the default action already put back (SA_RESETHAND)
// and the signal blocked, so the signal raised again ends the process as
// soon as the handler returns.
void RemoveTemporaryAndEnd(int number) {
  if (gKept.load(std::memory_order_acquire)) unlink(gTemporary);
  raise(number);
}

// Handlers are set only where the signal still has its default action. A
// signal that the process ignores (nohup) stays ignored, and a handler of
// the program's own stays in place.
void SetHandlers() {
  if (gHandlersSet) return;
  gHandlersSet = true;
  for (int number : kEndingSignals) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) != 0 ||
        before.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action = {};
    action.sa_handler = RemoveTemporaryAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(number, &action, nullptr);
  }
}

}  // namespace

void Os2HoldEndingSignals(sigset_t* before) {
  sigset_t held;
  sigemptyset(&held);
  for (int number : kEndingSignals) sigaddset(&held, number);
  pthread_sigmask(SIG_BLOCK, &held, before);
}

void Os2ReleaseEndingSignals(const sigset_t* before) {
  pthread_sigmask(SIG_SETMASK, before, nullptr);
}

void Os2KeepTemporary(const char* native) {
  SetHandlers();
  gKept.store(false, std::memory_order_release);
  const size_t length = base::BoundedLength(native, sizeof gTemporary);
  if (length == sizeof gTemporary) return;  // cannot happen: every native path fits
  std::memcpy(gTemporary, native, length + 1);
  gKept.store(true, std::memory_order_release);
}

bool Os2IsKeptTemporary(const char* native) {
  return gKept.load(std::memory_order_acquire) && std::strcmp(gTemporary, native) == 0;
}

void Os2ForgetTemporary() { gKept.store(false, std::memory_order_release); }

}  // namespace denlo::os2
