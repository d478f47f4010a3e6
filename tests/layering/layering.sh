#!/bin/sh
# SPDX-License-Identifier: MIT
# The modules stand in layers, and each calls only the modules below it.
# Every name of DENLO that an archive needs and does not define itself must
# belong to a module that the table (layers.txt) allows it. The toolkit's
# archive (proc and the modules below it in one) needs none at all: in
# particular it never needs the console, which only the program uses. base
# is headers alone and has no archive; what its headers define is compiled
# into the archives that use it.
#   layering.sh NM TABLE MODULE=ARCHIVE...
nm="$1"
table="$2"
shift 2
allowed() {
  [ "$1" = toolkit ] && { echo ""; return; }
  awk -v module="$1" '
    /^#/ || NF == 0 { next }
    $1 == module { $1 = ""; print; found = 1 }
    END { if (!found) print "unknown" }' "$table"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The module of a mangled name of namespace denlo: the namespace nested in
# denlo when the table names it, else proc, whose names stand in denlo
# itself and the namespaces of its own.
modules=$(awk '!/^#/ && NF > 0 { print $1 }' "$table" | tr '\n' ' ')
module_of='
  {
    name = $1
    if (!match(name, /^_Z(T[VTIS]|G[VR]|Z)*N[rVKRO]*5denlo/)) next
    rest = substr(name, RLENGTH + 1)
    if (!match(rest, /^[0-9]+/)) next
    inner = substr(rest, RLENGTH + 1, substr(rest, 1, RLENGTH) + 0)
    if (index(" " modules " ", " " inner " ") > 0) print inner, name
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
  comm -23 "$work/undefined" "$work/defined" | awk -v modules="$modules" "$module_of" >"$work/needed"
  while read -r from symbol; do
    [ "$from" = "$module" ] && continue
    case " $permitted " in
      *" $from "*) ;;
      *) echo "$module needs $(echo "$symbol" | c++filt) of $from"; status=1 ;;
    esac
  done <"$work/needed"
done
exit "$status"
