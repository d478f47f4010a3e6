// SPDX-License-Identifier: MIT
// A process that gives itself a title over its whole argument area, final
// byte included, as setproctitle(3) does: every terminator between and
// after its arguments becomes a blank, so its cmdline ends without one
// (started with an empty environment, nothing follows the area). It writes
// one byte to standard output once retitled and runs until it is killed.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  for (char* c = argv[0]; c < end; ++c) {
    if (*c == '\0') *c = ' ';
  }
  if (write(1, "t", 1) != 1) return 1;
  for (;;) pause();
}
