// SPDX-License-Identifier: MIT
// The temporary file of Os2CreateUniqueFile is removed whenever a signal
// ends the process before the file has its final name, so that no
// half-written file stays behind. The same signals can be held across a
// step that must not be cut apart from its report (DosEnterMustComplete).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base.h"
#include "os2_files.h"

namespace denlo::os2 {

namespace {

// Every signal whose default action ends the process and that a handler can
// catch; the real-time signals, which end it too, follow at run time.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Written only while gKept is false, and read by the handler only while it
// is true, so the handler never sees half a path.
char gTemporary[kNativePathMax];
std::atomic<bool> gKept{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
bool gHandlersSet = false;

// The calling thread's must-complete sections: their depth, and the signal
// mask from before the outermost one.
thread_local ULONG tMustComplete = 0;
thread_local sigset_t tBeforeMustComplete;

template <typename Each>
void ForEachEndingSignal(Each each) {
  for (int number : kEndingSignals) each(number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) each(number);
}

void EndingSignals(sigset_t* set) {
  sigemptyset(set);
  ForEachEndingSignal([set](int number) { sigaddset(set, number); });
}

// The kernel answers a write past the file size limit (RLIMIT_FSIZE) with
// SIGXFSZ, sent as if by the process itself, and EFBIG. That signal is let
// pass, so the write fails with its code instead of ending the process.
bool IsOwnFileSizeSignal(int number, const siginfo_t* info) {
  return number == SIGXFSZ && info != nullptr && info->si_code == SI_USER &&
         info->si_pid == getpid();
}

// Runs with every ending signal blocked, so a second one waits until the
// file is gone. The signal then acts with its default action, at once and
// before any other that waits, so the process ends by the signal it got.
void RemoveTemporaryAndEnd(int number, siginfo_t* info, void*) {
  if (IsOwnFileSizeSignal(number, info)) return;
  if (gKept.load(std::memory_order_acquire)) {
    unlink(gTemporary);
    gKept.store(false, std::memory_order_release);
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(number, &fallback, nullptr);
  raise(number);  // pending: blocked while its handler runs
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Handlers are set only where the signal still has its default action. A
// signal that the process ignores (nohup) stays ignored, and a handler of
// the program's own (or a sanitizer's) stays in place.
void SetHandlers() {
  if (gHandlersSet) return;
  gHandlersSet = true;
  sigset_t ending;
  EndingSignals(&ending);
  ForEachEndingSignal([&ending](int number) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) != 0 ||
        before.sa_handler != SIG_DFL) {
      return;
    }
    struct sigaction action = {};
    action.sa_sigaction = RemoveTemporaryAndEnd;
    action.sa_mask = ending;
    action.sa_flags = SA_SIGINFO;  // the handler puts the default back itself
    sigaction(number, &action, nullptr);
  });
}

}  // namespace

void Os2HoldEndingSignals(sigset_t* before) {
  sigset_t held;
  EndingSignals(&held);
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

APIRET DosEnterMustComplete(PULONG nesting) {
  if (nesting == nullptr) return ERROR_INVALID_PARAMETER;
  if (tMustComplete == 0) Os2HoldEndingSignals(&tBeforeMustComplete);
  *nesting = ++tMustComplete;
  return NO_ERROR;
}

APIRET DosExitMustComplete(PULONG nesting) {
  if (nesting == nullptr || tMustComplete == 0) return ERROR_INVALID_PARAMETER;
  *nesting = --tMustComplete;
  if (tMustComplete == 0) Os2ReleaseEndingSignals(&tBeforeMustComplete);
  return NO_ERROR;
}

}  // namespace denlo::os2
