#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the toolkit into a temporary prefix: the global names its
# archive defines, or its shared library exports, must be exactly the
# functions its installed headers declare and do not define inline. A call
# declared but not exported fails, and so does any other name that leaks:
# an internal of the toolkit or the layer, a copy of the standard library's
# templates, a name of the compiler's runtime.
# The declarations come from the compiler: GCC's dump of a translation unit
# of every installed header names the functions without a body, and a
# second unit that takes the address of each gives their mangled names.
# Arguments: build directory, C++ compiler.
set -eu
build=$1
compiler=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

for component in toolkit toolkit-dev; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
headers=$(find "$work/prefix" -path '*/include/denlo/*.h' | sort)
[ -n "$headers" ] || fail "no header installed under include/denlo"
include=$(dirname "$(dirname "$(echo "$headers" | head -n 1)")")
for header in $headers; do
  printf '#include <denlo/%s>\n' "$(basename "$header")"
done >"$work/headers.cpp"

# The names of the functions declared in the headers, outside a class and
# with external linkage, that have no body there.
if ! "$compiler" -std=c++17 -fsyntax-only -fdump-lang-raw="$work/unit.raw" -I"$include" \
  "$work/headers.cpp" 2>"$work/dump.log"; then
  if grep -q 'dump-lang-raw' "$work/dump.log"; then
    echo "skipped: $compiler cannot dump a translation unit (-fdump-lang-raw is GCC's)"
    exit 77
  fi
  cat "$work/dump.log"
  fail "the installed headers do not compile"
fi
names=$(for header in $headers; do basename "$header"; done | tr '\n' ' ')
awk -v names="$names" '
  BEGIN { split(names, list, " "); for (i in list) ours[list[i]] = 1 }
  /^@/ { finish(); id = $1; kind = $2; node = $0; next }
  { node = node " " $0 }
  END { finish() }
  function field(key,   at) {
    at = index(node, " " key ": ")
    if (at == 0) return ""
    split(substr(node, at + length(key) + 3), rest, " ")
    return rest[1]
  }
  function finish(   file) {
    if (kind == "identifier_node") text[id] = field("strg")
    if (kind == "function_decl" && field("link") == "extern" && node !~ / body: @/) {
      file = field("srcp")
      sub(/:[0-9]+$/, "", file)
      if (file in ours) declared[field("name")] = 1
    }
    kind = ""
  }
  END { for (n in declared) print text[n] }' "$work/unit.raw" | sort >"$work/declared.names"
grep -qx CreateStatusSnapshot "$work/declared.names" ||
  fail "CreateStatusSnapshot is not among the declarations read from the headers"

# Their mangled names: the references of a unit that takes each one's address.
{
  cat "$work/headers.cpp"
  echo 'extern void (*const declared[])();'
  echo 'void (*const declared[])() = {'
  sed 's/.*/  reinterpret_cast<void (*)()>(\&denlo::&),/' "$work/declared.names"
  echo '};'
} >"$work/addresses.cpp"
"$compiler" -std=c++17 -O0 -c -I"$include" "$work/addresses.cpp" -o "$work/addresses.o" ||
  fail "a declared function is not a single function of namespace denlo"
nm -u -P "$work/addresses.o" | awk '{ print $1 }' | sort -u >"$work/declared"

libraries=$(find "$work/prefix" -type f \( -name '*.a' -o -name '*.so*' \) | sort)
[ -n "$libraries" ] || fail "no library installed"
status=0
for library in $libraries; do
  case "$library" in
    *.a) nm -g --defined-only -P "$library" ;;
    *) nm -D --defined-only -P "$library" ;;
  esac | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u >"$work/given"
  comm -23 "$work/declared" "$work/given" >"$work/missing"
  comm -13 "$work/declared" "$work/given" >"$work/leaked"
  name=$(basename "$library")
  if [ -s "$work/missing" ]; then
    echo "$name: declared in the headers, not given to programs:"
    c++filt <"$work/missing" | sed 's/^/  /'
    status=1
  fi
  if [ -s "$work/leaked" ]; then
    echo "$name: given to programs, not declared in the headers:"
    c++filt <"$work/leaked" | sed 's/^/  /'
    status=1
  fi
  [ "$status" -eq 0 ] && echo "$name: the $(wc -l <"$work/given") calls its headers declare, no other name"
done
exit "$status"
