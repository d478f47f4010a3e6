#!/bin/sh
# SPDX-License-Identifier: MIT
# The outside program (tests/proc/outside) against an installed toolkit.
#   toolkit_outside.sh build BUILD_DIR SOURCE_DIR CXX WORK_DIR
#     installs the toolkit of BUILD_DIR under WORK_DIR and builds the program
#     there;
#   toolkit_outside.sh shared ROOT_DIR SOURCE_DIR CXX WORK_DIR MAJOR [OPTION...]
#     configures the project at ROOT_DIR with BUILD_SHARED_LIBS (and the
#     further CMake options) in WORK_DIR/toolkit, builds the toolkit alone,
#     and goes on as `build` does; the library must be named by its major
#     version, and the program must need it by that name;
#   toolkit_outside.sh run WORK_DIR THREADS
#     runs it, a child of this shell, with THREADS threads;
#   toolkit_outside.sh unload WORK_DIR
#     runs the program that unloads the plugin over the shared toolkit.
set -eu
mode=$1
fail() { echo "$*"; exit 1; }

# Installs the toolkit of build tree $1 under $4/prefix and builds the program
# of $2 with compiler $3 in $4/build.
build_outside() {
  for component in toolkit toolkit-dev; do
    cmake --install "$1" --prefix "$4/prefix" --component "$component" >/dev/null
  done
  cmake -S "$2" -B "$4/build" -DCMAKE_PREFIX_PATH="$4/prefix" \
    -DCMAKE_CXX_COMPILER="$3" >"$4/configure.log" 2>&1 ||
    { cat "$4/configure.log"; exit 1; }
  cmake --build "$4/build" >"$4/build.log" 2>&1 || { cat "$4/build.log"; exit 1; }
  echo "built $4/build/denlo_outside"
}

# The dynamic section's entries of kind $2 (SONAME, NEEDED) of file $1.
dynamic() {
  readelf -dW "$1" | sed -n "s/^.*($2) .*\[\(.*\)\]\$/\1/p"
}

if [ "$mode" = build ]; then
  build=$2 source=$3 compiler=$4 work=$5
  rm -rf "$work"
  mkdir -p "$work"
  build_outside "$build" "$source" "$compiler" "$work"
  exit 0
fi
if [ "$mode" = shared ]; then
  root=$2 source=$3 compiler=$4 work=$5 major=$6
  shift 6
  rm -rf "$work"
  mkdir -p "$work"
  cmake -S "$root" -B "$work/toolkit" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
    -DDENLO_BENCH=OFF -DCMAKE_CXX_COMPILER="$compiler" "$@" >"$work/toolkit.log" 2>&1 ||
    { cat "$work/toolkit.log"; exit 1; }
  cmake --build "$work/toolkit" --target denlo_toolkit -j "$(nproc)" \
    >>"$work/toolkit.log" 2>&1 || { tail -n 30 "$work/toolkit.log"; exit 1; }
  build_outside "$work/toolkit" "$source" "$compiler" "$work"
  soname=libdenlo_toolkit.so.$major
  ! find "$work/prefix" -name '*.a' | grep -q . || fail "an archive was installed beside the library"
  library=$(find "$work/prefix" -name libdenlo_toolkit.so)
  [ -n "$library" ] || fail "no libdenlo_toolkit.so installed"
  [ "$(dynamic "$library" SONAME)" = "$soname" ] ||
    fail "the library's SONAME is '$(dynamic "$library" SONAME)', not $soname"
  dynamic "$work/build/denlo_outside" NEEDED | grep -qxF "$soname" ||
    fail "denlo_outside does not need $soname"
  exit 0
fi
if [ "$mode" = unload ]; then
  work=$2
  [ -x "$work/build/denlo_outside_unload" ] || fail "not built: $work/build/denlo_outside_unload"
  status=0
  "$work/build/denlo_outside_unload" "$work/build/libdenlo_outside_plugin.so" || status=$?
  [ "$status" -eq 0 ] || echo "denlo_outside_unload ended with status $status"
  exit "$status"
fi
work=$2 threads=$3
[ -x "$work/build/denlo_outside" ] || { echo "not built: $work/build/denlo_outside"; exit 1; }
status=0
"$work/build/denlo_outside" "$$" "$threads" || status=$?
[ "$status" -eq 0 ] || echo "denlo_outside ended with status $status"
exit "$status"
