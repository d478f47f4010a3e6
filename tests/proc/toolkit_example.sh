#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the toolkit into a temporary prefix, builds the example against it
# through find_package, and runs it on a small tree this script starts: the
# example must list the parent's thread and end the parent and its child.
# Arguments: build directory, example source directory, C++ compiler, the
# toolkit's version as the build read it.
set -eu
build=$1
source=$2
compiler=$3
version=$4
work=$(mktemp -d)
parent=
child=
child_start=
# The start of process $1 (field 22 of its stat line); empty when no process
# has the id. Once the child is reaped (by the parent), its id may be given
# to another process at once: the start tells them apart.
started() { sed -n 's/.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
# Whether the process $1 that started at $2 still runs.
runs() { [ "$(started "$1")" = "$2" ] && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; }
cleanup() {
  # Only processes this script started, and only while they still run; the
  # parent is this shell's own until it is waited for.
  if [ -n "$parent" ] && [ -r "/proc/$parent/stat" ] && ! grep -q ') Z ' "/proc/$parent/stat"; then
    kill -9 "$parent"
  fi
  if [ -n "$child" ] && runs "$child" "$child_start"; then kill -9 "$child"; fi
  rm -rf "$work"
}
trap cleanup EXIT

for component in toolkit toolkit-dev; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
cmake -S "$source" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$work/build" >/dev/null

sh -c 'sleep 300 & wait' &
parent=$!
for _ in $(seq 1 500); do
  child=$(cat "/proc/$parent/task/$parent/children" 2>/dev/null | tr -d ' ')
  [ -n "$child" ] && break
  sleep 0.01
done
[ -n "$child" ] || { echo "the child did not start"; exit 1; }
child_start=$(started "$child")

out=$("$work/build/toolkit_example" "$parent" --end)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qxF "toolkit $version"
printf '%s\n' "$out" | grep -qx "process $parent: 1 threads"
printf '%s\n' "$out" | grep -qx "  thread $parent priority [0-9]* state [A-Za-z]"
printf '%s\n' "$out" | grep -qx "sent SIGTERM to $parent and its descendants: code 0"
status=0
wait "$parent" || status=$?
# Its child ends first, so the shell may leave its wait and exit on its own
# (0) before the signal meant for it arrives (143): either way it has ended.
case "$status" in
  0|143) ;;
  *) echo "parent status $status"; exit 1 ;;
esac
parent=
for _ in $(seq 1 500); do
  if ! runs "$child" "$child_start"; then child=; break; fi
  sleep 0.01
done
[ -z "$child" ] || { echo "the child still runs"; exit 1; }
echo "example passed"
