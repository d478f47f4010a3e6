#!/bin/sh
# SPDX-License-Identifier: MIT
# The test settings (the layer's Os2Test calls, src/os2/os2test.h) and the
# resets that only tests call are compiled into the modules' testing builds
# alone: no symbol of the command, nor of the toolkit as it installs, bears
# one of their names, not even a local one. Every name looked for must be
# defined in a testing build, so that a rename there cannot leave the check
# looking for nothing.
# Arguments: the build directory whose toolkit is installed, the command
# ("-" for none), the modules' testing archives.
set -eu
build=$1
command=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The settings of the layer, and the resets of the layer and the modules
# above it.
names="Os2Test Os2RestoreOwnEntries ResetOutput ResetMessages ForgetServiceEntries
ResetProcessSource"
pattern=$(echo $names | tr ' ' '|')

[ $# -gt 0 ] || fail "no testing archive given"
nm -C --defined-only "$@" >"$work/testing"
for name in $names; do
  grep -q "$name" "$work/testing" || fail "no testing build defines $name"
done

for component in toolkit toolkit-dev; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
files=$(find "$work/prefix" -type f \( -name '*.a' -o -name '*.so*' \) | sort)
[ -n "$files" ] || fail "no library installed"
[ "$command" = - ] || files="$command $files"

status=0
for file in $files; do
  name=$(basename "$file")
  {
    nm -C "$file" 2>/dev/null || true
    case "$name" in *.so*) nm -C -D "$file" ;; esac
  } >"$work/symbols"
  [ -s "$work/symbols" ] || fail "$name: nm finds no symbols to look at"
  grep -E "$pattern" "$work/symbols" | sort -u >"$work/found" || true
  if [ -s "$work/found" ]; then
    echo "$name: names of the tests' build:"
    sed 's/^/  /' "$work/found"
    status=1
  else
    echo "$name: none of the tests' names among its $(wc -l <"$work/symbols") symbols"
  fi
done
exit "$status"
