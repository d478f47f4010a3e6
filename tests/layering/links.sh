#!/bin/sh
# SPDX-License-Identifier: MIT
# The modules' links in CMake follow the table of layers (layers.txt) too:
# each module links only modules that the table allows it and no module's
# internals, and every folder of src is a module of the table.
#   links.sh TABLE SRC MODULE=LINK+LINK...
table="$1"
src="$2"
shift 2
status=0
modules=$(awk '!/^#/ && NF > 0 { print $1 }' "$table")
for folder in "$src"/*/; do
  module=$(basename "$folder")
  echo "$modules" | grep -qx "$module" || { echo "src/$module has no line in the table"; status=1; }
done
for pair in "$@"; do
  module=${pair%%=*}
  permitted=$(awk -v module="$module" '!/^#/ && $1 == module { $1 = ""; print }' "$table")
  echo "$modules" | grep -qx "$module" || { echo "no layer is known for $module"; status=1; }
  for link in $(echo "${pair#*=}" | tr '+' ' '); do
    used=${link#denlo_}
    # A module's own headers (denlo_MODULE_internals) are for its tests.
    case "$used" in
      *_internals) echo "$module links $link, which only tests may link"; status=1; continue ;;
    esac
    # Only the modules' own targets count; Threads and the like are none.
    echo "$modules" | grep -qx "$used" || continue
    case " $permitted " in
      *" $used "*) ;;
      *) echo "$module links $link, which the table does not allow it"; status=1 ;;
    esac
  done
done
exit "$status"
