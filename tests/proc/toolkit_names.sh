#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the toolkit into a temporary prefix and lists every global symbol
# its archives define and its shared libraries export: each must lie in
# namespace denlo, or be an instantiation of the standard library's
# templates (std, __gnu_cxx), or belong to the compiler's runtime
# (sanitizers, coverage, the personality reference). Anything else is a name a program that links the toolkit could
# clash with. The layer's test settings (Os2Test*, os2test.h) are among them:
# they are compiled into the layer, lie in namespace denlo, and nothing in
# the toolkit calls them.
# Arguments: build directory.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component toolkit >/dev/null
find "$work/prefix" -type f \( -name '*.a' -o -name '*.so*' \) | sort >"$work/libraries"
[ -s "$work/libraries" ] || { echo "no library installed"; exit 1; }

# Global defined symbols, mangled: name and type, archive member lines dropped.
while read -r library; do
  case "$library" in
    *.a) nm -g --defined-only -P "$library" ;;
    *) nm -D --defined-only -P "$library" ;;
  esac | awk 'NF >= 2 && $1 !~ /:$/ { print $1, $2 }'
done <"$work/libraries" >"$work/symbols"
# The list is the libraries' own, not an empty answer of nm.
grep -q '^_ZN5denlo20CreateStatusSnapshot' "$work/symbols" ||
  { echo "the toolkit's own functions are not among the symbols"; exit 1; }

# A mangled name's outermost scope, after the prefixes of special names
# (vtables, typeinfo, guards, thunks, thread-local wrappers, local entities).
special='_Z(T[VTISWH]|G[VR]|T[hv][n0-9_]+|Z)*(N[rVKRO]*)?'
scopes='5denlo|St|S[absiod]|9__gnu_cxx'
# The compiler's own: sanitizer and coverage data, the personality reference,
# and the typeinfo of function types that clang's function check emits (weak,
# one per type in the whole program, like the templates' instantiations).
runtime='__(asan|ubsan|sanitizer|tsan|lsan|gcov|llvm|prof[cdnv])|__odr_asan|DW\.ref\.__gxx_personality_v0 |_ZT[IS]F'
grep -Ev "^($special($scopes)|$runtime)" "$work/symbols" >"$work/outside" || true

status=0
if [ -s "$work/outside" ]; then
  echo "defined outside namespace denlo:"
  c++filt <"$work/outside" | sed 's/^/  /'
  status=1
fi
[ "$status" -eq 0 ] && echo "$(wc -l <"$work/symbols") global symbols, all in denlo, std or the runtime"
exit "$status"
