#!/bin/sh
# SPDX-License-Identifier: MIT
# The modules stand in layers, and each calls only the modules below it.
# Every name of DENLO that an archive needs and does not define itself must
# belong to a module that the table below allows it. The toolkit's archive
# (proc, ufil4 and os2 in one) needs none at all: in particular it never
# needs the console, which only the program uses.
#   layering.sh NM MODULE=ARCHIVE...
nm="$1"
shift
allowed() {
  case "$1" in
    os2) echo "" ;;
    console | ufil4) echo "os2" ;;
    proc) echo "ufil4 os2" ;;
    msg) echo "console ufil4 os2" ;;
    procsrc) echo "proc console ufil4 os2" ;;
    app) echo "procsrc msg proc console ufil4 os2" ;;
    toolkit) echo "" ;;
    *) echo "unknown" ;;
  esac
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The module of a mangled name of namespace denlo: the namespace nested in
# denlo, where the layer's own headers count as the layer's, and the
# toolkit's names stand in denlo itself or its detail namespace.
module_of='
  {
    name = $1
    if (!match(name, /^_Z(T[VTIS]|G[VR]|Z)*N[rVKRO]*5denlo/)) next
    rest = substr(name, RLENGTH + 1)
    if (!match(rest, /^[0-9]+/)) next
    inner = substr(rest, RLENGTH + 1, substr(rest, 1, RLENGTH) + 0)
    if (inner == "os2" || inner == "base") print "os2", name
    else if (inner == "console" || inner == "ufil4" || inner == "msg" || inner == "procsrc" ||
             inner == "app") print inner, name
    else print "proc", name
  }'

status=0
for pair in "$@"; do
  module=${pair%%=*}
  archive=${pair#*=}
  permitted=$(allowed "$module")
  if [ "$permitted" = unknown ]; then
    echo "no layer is known for $module"
    status=1
    continue
  fi
  "$nm" -P "$archive" 2>/dev/null | awk '$2 != "U" && $2 != "w" && NF >= 2 { print $1 }' |
    sort -u >"$work/defined"
  "$nm" -u -P "$archive" 2>/dev/null | awk '$2 == "U" || $2 == "w" { print $1 }' |
    sort -u >"$work/undefined"
  # Some of the archive's own names must be among them, or nm said nothing.
  [ -s "$work/defined" ] || { echo "$module: nm lists nothing in $archive"; status=1; continue; }
  comm -23 "$work/undefined" "$work/defined" | awk "$module_of" >"$work/needed"
  while read -r from symbol; do
    [ "$from" = "$module" ] && continue
    case " $permitted " in
      *" $from "*) ;;
      *) echo "$module needs $(echo "$symbol" | c++filt) of $from"; status=1 ;;
    esac
  done <"$work/needed"
done
exit "$status"
