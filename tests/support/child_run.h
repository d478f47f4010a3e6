// SPDX-License-Identifier: MIT
// The one way a test runs a child and learns how it ended: a program (its
// arguments, its whole environment, its working directory), or a body of
// this test in a fork of it; its descriptors 0, 1 and 2 caught, given or
// closed; what it wrote to 1 and 2 and its exit code or signal given back.
//
// A program gets the sanitizers' settings of this process added to its
// environment, so that a sanitizer build checks it as it checks the test,
// and a program of the build runs under the emulator in a cross build
// (emulator.h). It starts with descriptors 0 to 2 alone, its signal mask
// empty and every signal that this process ignores back at its default
// action, but for those the options ask to be ignored, as a shell starts
// a command. A body runs in the fork with the same descriptors and signals,
// keeps the rest of this process, and ends through exit(), so that
// LeakSanitizer checks it in a sanitizer build. Needs no GoogleTest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captured_output.h"
#include "emulator.h"

namespace testrun {

// What a child's descriptor 0, 1 or 2 is, besides a descriptor of the
// caller's (0 and up), which the child gets a copy of; the caller's stays
// open and the caller's.
constexpr int kCaptured = -1;   // 1 and 2: caught into the outcome; 0: the null device
constexpr int kInherited = -2;  // this process's own
constexpr int kClosed = -3;
constexpr int kNullDevice = -4;

struct Options {
  int in = kInherited;
  int out = kCaptured;
  int err = kCaptured;
  // Signals the child starts with ignored (kept across exec, as nohup does).
  std::vector<int> ignored;
  // Runs in the child before the program or the body, with the descriptors
  // in place (to change its limits, its user or its mounts). A text is why
  // the child cannot be prepared: it then ends at once and the outcome's
  // `unstarted` holds the text.
  std::function<std::string()> prepare;
};

struct Program {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment, but for the sanitizers' settings
  std::string cwd;                // where it runs; empty: where the test runs
  bool ofTheBuild = true;         // under the emulator in a cross build
};

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;          // the exit code; -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  std::string unstarted{};  // why the child did not start; empty when it did
};

inline bool operator==(const Outcome& a, const Outcome& b) {
  return a.out == b.out && a.err == b.err && a.code == b.code && a.signal == b.signal &&
         a.unstarted == b.unstarted;
}

// How it ended and what it wrote, for a failure message.
inline std::string Describe(const Outcome& o) {
  const std::string ended = !o.unstarted.empty() ? "not started: " + o.unstarted
                            : o.signal != 0      ? "signal " + std::to_string(o.signal)
                                                 : "exit " + std::to_string(o.code);
  return ended + "\n--- stdout:\n" + o.out + "\n--- stderr:\n" + o.err;
}

// The settings of the sanitizers, passed on to every program.
constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                              "LSAN_OPTIONS"};

namespace detail {

// A child's environment: `env` and, where it sets none of its own, each
// sanitizer setting of this process.
inline std::vector<std::string> EnvironmentOf(std::vector<std::string> env) {
  for (const char* name : kSanitizerSettings) {
    const std::string prefix = std::string(name) + "=";
    const bool own = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.compare(0, prefix.size(), prefix) == 0;
    });
    const char* value = std::getenv(name);
    if (!own && value != nullptr) env.push_back(prefix + value);
  }
  return env;
}

inline std::vector<char*> Pointers(std::vector<std::string>* words) {
  std::vector<char*> pointers;
  for (std::string& word : *words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Writes `text` to the report pipe and ends the child.
[[noreturn]] inline void Unstarted(int report, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(report, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  _exit(127);
}

// In the child: descriptor `target` becomes what `how` says. Every source
// was moved above the standard numbers first, so none is lost to another.
inline bool PlaceDescriptor(int target, int how) {
  if (how == kInherited) return true;
  if (how == kClosed) return close(target) == 0 || errno == EBADF;
  return dup2(how, target) == target;
}

// Where each of 0 to 2 comes from, moved to a number above them; kClosed
// and kInherited stay as they are. Answers false when a source cannot be had.
inline bool Sources(const Options& o, const OutputFiles& files, int sources[3]) {
  const int asked[3] = {o.in == kCaptured ? kNullDevice : o.in,
                        o.out == kCaptured ? files.out() : o.out,
                        o.err == kCaptured ? files.err() : o.err};
  for (int i = 0; i < 3; ++i) {
    sources[i] = asked[i];
    if (asked[i] == kClosed || asked[i] == kInherited) continue;
    sources[i] = asked[i] == kNullDevice ? open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY)
                                         : fcntl(asked[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] >= 0 && sources[i] < 3) sources[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] < 0) return false;
  }
  return true;
}

// Every signal that this process ignores gets its default action, and those
// of `ignored` are ignored; none is blocked.
inline void SetSignals(const std::vector<int>& ignored) {
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action;
    if (sigaction(number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_IGN) {
      signal(number, SIG_DFL);
    }
  }
  for (int number : ignored) signal(number, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Every descriptor from 3 up is closed when the program starts. Marked, not
// closed, so that the child's own runtime (an emulator's) keeps its own
// until the exec.
inline void CloseOnExecFrom3() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  const long most = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The child's side, up to the program or the body.
inline void Prepare(const Options& o, const OutputFiles& files, int report, bool program) {
  int sources[3];
  if (!Sources(o, files, sources)) {
    Unstarted(report, std::string("descriptors: ") + std::strerror(errno));
  }
  for (int i = 0; i < 3; ++i) {
    if (!PlaceDescriptor(i, sources[i])) Unstarted(report, "descriptor " + std::to_string(i));
    if (sources[i] > 2) close(sources[i]);
  }
  SetSignals(o.ignored);
  if (program) CloseOnExecFrom3();
  if (o.prepare) {
    const std::string refused = o.prepare();
    if (!refused.empty()) Unstarted(report, refused);
  }
}

}  // namespace detail

// A child that was started, until it is waited for. One that is never
// waited for is killed and reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept
      : pid_(other.pid_), files_(std::move(other.files_)), unstarted_(std::move(other.unstarted_)) {
    other.pid_ = -1;
  }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      End();
      pid_ = other.pid_;
      files_ = std::move(other.files_);
      unstarted_ = std::move(other.unstarted_);
      other.pid_ = -1;
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { End(); }

  pid_t pid() const { return pid_; }
  // Why it did not start; empty when it did.
  const std::string& unstarted() const { return unstarted_; }

  // Waits for the child to end (at once when it never started), and
  // answers how it ended and what it wrote to the descriptors caught.
  Outcome Wait() {
    Outcome outcome;
    const int status = Reap();
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.unstarted = unstarted_;
    if (files_ != nullptr) {
      outcome.out = files_->Out();
      outcome.err = files_->Err();
    }
    return outcome;
  }

 private:
  friend Child StartChild(bool program, const std::function<void(int)>& run, const Options& o);

  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  int Reap() {
    int status = -1;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  std::unique_ptr<OutputFiles> files_;
  std::string unstarted_;
};

// Forks a child that prepares as `o` says and then calls `run` with the
// report pipe: a program's exec, which reports its failure there, or a
// body, which ends the child. Answers once the program has started (the
// exec closed the pipe), the body is about to, or the child has ended
// without either.
inline Child StartChild(bool program, const std::function<void(int)>& run, const Options& o) {
  Child child;
  child.files_.reset(new OutputFiles);
  child.unstarted_ = child.files_->Unmade();
  int report[2];
  if (child.unstarted_.empty() && pipe2(report, O_CLOEXEC) != 0) {
    child.unstarted_ = std::string("pipe2: ") + std::strerror(errno);
  }
  if (!child.unstarted_.empty()) return child;
  std::fflush(stdout);
  std::fflush(stderr);
  child.pid_ = fork();
  if (child.pid_ == 0) {
    close(report[0]);
    detail::Prepare(o, *child.files_, report[1], program);
    if (!program) close(report[1]);
    run(report[1]);
    _exit(127);
  }
  close(report[1]);
  if (child.pid_ < 0) child.unstarted_ = std::string("fork: ") + std::strerror(errno);
  char chunk[512];
  for (ssize_t n; child.pid_ > 0 && ((n = read(report[0], chunk, sizeof chunk)) > 0 ||
                                     (n < 0 && errno == EINTR));) {
    if (n > 0) child.unstarted_.append(chunk, size_t(n));
  }
  close(report[0]);
  return child;
}

// Starts `program` as `o` says.
inline Child Start(const Program& program, const Options& o = {}) {
  std::vector<std::string> words;
  if (program.ofTheBuild) words = testfiles::EmulatorWords();
  words.insert(words.end(), program.argv.begin(), program.argv.end());
  std::vector<std::string> env = detail::EnvironmentOf(program.env);
  std::vector<char*> argv = detail::Pointers(&words);
  std::vector<char*> envp = detail::Pointers(&env);
  const std::string& cwd = program.cwd;
  return StartChild(true, [&](int report) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      detail::Unstarted(report, "chdir " + cwd + ": " + std::strerror(errno));
    }
    if (argv[0] != nullptr) execve(argv[0], argv.data(), envp.data());
    detail::Unstarted(report, "exec " + (words.empty() ? "" : words[0]) + ": " +
                                  std::strerror(errno));
  }, o);
}

// Starts `body` in a fork of this process as `o` says; what it answers is
// the fork's exit code.
inline Child StartInFork(const std::function<int()>& body, const Options& o = {}) {
  return StartChild(false, [&](int) { std::exit(body()); }, o);
}

// Runs `program` to its end.
inline Outcome Run(const Program& program, const Options& o = {}) {
  return Start(program, o).Wait();
}

// Runs `body` in a fork of this process to its end.
inline Outcome RunInFork(const std::function<int()>& body, const Options& o = {}) {
  return StartInFork(body, o).Wait();
}

}  // namespace testrun
