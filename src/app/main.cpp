// SPDX-License-Identifier: MIT
// The process entry: the command's exit code is the process's.
#include "app.h"

int main(int argc, char** argv) { return denlo::app::DenloMain(argc, argv); }
