#!/bin/sh
# SPDX-License-Identifier: MIT
# The tree configures and builds on a machine without GoogleTest: by
# default the tests are left out with a warning; with BUILD_TESTING=OFF
# nothing is searched and nothing is said.
# Arguments: source directory, C++ compiler.
set -eu
source=$1
compiler=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# Configures into $work/$1 with the further arguments; the output in $work/$1.log.
configure() {
  name=$1
  shift
  cmake -S "$source" -B "$work/$name" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; fail "configuring ($name) failed"; }
}

configure default
grep -q 'GoogleTest was not found: the tests are not built' "$work/default.log" ||
  { cat "$work/default.log"; fail "no word that the tests are left out"; }
[ ! -e "$work/default/tests" ] || fail "the tests were configured all the same"
cmake --build "$work/default" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "building without GoogleTest failed"; }
[ -x "$work/default/src/app/denlo" ] || fail "no denlo built"

configure off -DBUILD_TESTING=OFF
! grep -q 'GoogleTest' "$work/off.log" || { cat "$work/off.log"; fail "BUILD_TESTING=OFF still looks for GoogleTest"; }
echo "configured and built without GoogleTest"
