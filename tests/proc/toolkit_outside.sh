#!/bin/sh
# SPDX-License-Identifier: MIT
# The outside program (tests/proc/outside) against an installed toolkit.
#   toolkit_outside.sh build BUILD_DIR SOURCE_DIR CXX WORK_DIR
#     installs the toolkit under WORK_DIR and builds the program there;
#   toolkit_outside.sh run WORK_DIR THREADS
#     runs it, a child of this shell, with THREADS threads.
set -eu
mode=$1
if [ "$mode" = build ]; then
  build=$2 source=$3 compiler=$4 work=$5
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/prefix" --component toolkit >/dev/null
  cmake -S "$source" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  echo "built $work/build/denlo_outside"
  exit 0
fi
work=$2 threads=$3
[ -x "$work/build/denlo_outside" ] || { echo "not built: $work/build/denlo_outside"; exit 1; }
status=0
"$work/build/denlo_outside" "$$" "$threads" || status=$?
[ "$status" -eq 0 ] || echo "denlo_outside ended with status $status"
exit "$status"
