#!/bin/sh
# SPDX-License-Identifier: MIT
# Every test that the documents name (`Suite.Test`, or `Suite.*` for all of
# a suite) is one of this build's tests, so that no document points at a
# test that was renamed or removed.
# Arguments: the source directory, ctest, the build directory.
set -u
source=$1
ctest=$2
build=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

(cd "$build" && "$ctest" -N) | sed -n 's/^ *Test *#[0-9]*: //p' >"$work/tests"
[ -s "$work/tests" ] || { echo "ctest -N in $build lists no test"; exit 1; }
failed=0
found=0
for doc in "$source"/README.md "$source"/docs/*.md "$source"/bench/README.md "$source"/tests/README.md; do
  [ -f "$doc" ] || continue
  for name in $(grep -o '`[A-Z][A-Za-z0-9]*\.\([A-Z][A-Za-z0-9]*\|\*\)`' "$doc" | tr -d '`' | sort -u); do
    found=$((found + 1))
    case "$name" in
      *.\*) grep -q "^${name%\*}" "$work/tests" ;;
      *) grep -qx "$name" "$work/tests" ;;
    esac || { echo "${doc#"$source"/} names $name, which is no test of this build"; failed=1; }
  done
done
[ "$found" -gt 0 ] || { echo "no document names a test: the pattern no longer finds them"; exit 1; }
[ "$failed" = 0 ] && echo "the $found tests that the documents name are all tests of this build"
exit "$failed"
