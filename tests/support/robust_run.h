// SPDX-License-Identifier: MIT
// Runs a program, or a piece of this test process in a fork of it, and
// captures what it writes to standard output and standard error and how it
// ends. A fork ends through exit(), so that LeakSanitizer (in a sanitizer
// build) checks it and turns a leak into a different exit code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_files.h"

namespace robust {

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;  // the exit code, or -1 when it did not exit normally
};

inline std::string Describe(const Outcome& o) {
  return "exit " + std::to_string(o.code) + "\n--- stdout:\n" + o.out + "\n--- stderr:\n" + o.err;
}

inline bool operator==(const Outcome& a, const Outcome& b) {
  return a.out == b.out && a.err == b.err && a.code == b.code;
}

// Captures descriptors 1 and 2 of the child that `start` begins, through
// two files in a directory of its own. `start` returns the child's id, or
// -1.
template <typename Start>
Outcome Capture(Start start) {
  testfiles::TempDir dir;
  const std::string outPath = dir.File("out");
  const std::string errPath = dir.File("err");
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Outcome outcome;
  if (out < 0 || err < 0) return outcome;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = start(out, err);
  close(out);
  close(err);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.code = WEXITSTATUS(status);
  }
  outcome.out = testfiles::ReadFile(outPath);
  outcome.err = testfiles::ReadFile(errPath);
  return outcome;
}

// Runs `body`, which returns the exit code, in a fork of this process.
template <typename Body>
Outcome InFork(Body body) {
  return Capture([&](int out, int err) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out, 1);
      dup2(err, 2);
      const int code = body();
      std::exit(code);
    }
    return pid;
  });
}

// Runs `argv` in `cwd` with exactly the environment `env`, except that the
// sanitizer settings pass through.
inline Outcome RunProgram(const std::vector<std::string>& argv, std::vector<std::string> env,
                          const std::string& cwd) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return Capture([&](int out, int err) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(cwd.c_str()) == 0) execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid;
  });
}

// The English texts the driver shows.
const std::string kHeader =
    "\nPID  type program\n---- ---- -----------------------------------\n";
const std::string kNoStatus = "error: cannot retrieve the process status list.\n";
const std::string kNoMemory = "error: not enough  memory.\n";

}  // namespace robust
