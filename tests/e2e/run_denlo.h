// SPDX-License-Identifier: MIT
// Runs the built denlo with a given argument list, environment and working
// directory, and captures what it writes and how it ends.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"

namespace e2e {

struct Run {
  std::string out;
  std::string err;
  int code = -1;  // the exit code, or -1 when it did not exit normally
};

// Sanitizer settings pass through, so a sanitizer build reports as usual.
inline void PassThrough(std::vector<std::string>* env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env->push_back(std::string(name) + "=" + value);
  }
}

inline void Drain(int fds[2], std::string* sinks[2]) {
  pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(polls, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = read(polls[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(polls[i].fd);
        polls[i].fd = -1;
        --open;
      }
    }
  }
}

// The argument and environment vectors of one run of the built denlo; the
// texts stay those of the caller's vectors.
struct Exec {
  std::vector<char*> argv;
  std::vector<char*> envp;
};
inline Exec ExecOf(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Exec exec;
  for (const std::string& word : testfiles::EmulatorWords()) {
    exec.argv.push_back(const_cast<char*>(word.c_str()));
  }
  exec.argv.push_back(const_cast<char*>(DENLO_BINARY));
  for (const std::string& a : args) exec.argv.push_back(const_cast<char*>(a.c_str()));
  exec.argv.push_back(nullptr);
  for (const std::string& e : env) exec.envp.push_back(const_cast<char*>(e.c_str()));
  exec.envp.push_back(nullptr);
  return exec;
}

inline Run RunDenlo(const std::vector<std::string>& args, std::vector<std::string> env,
                    const std::string& cwd) {
  PassThrough(&env);
  Exec exec = ExecOf(args, env);

  Run run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    if (chdir(cwd.c_str()) == 0) execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  Drain(fds, sinks);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace e2e
