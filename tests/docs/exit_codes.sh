#!/bin/sh
# SPDX-License-Identifier: MIT
# The man page's table of exit codes holds every code the command ends with,
# and no other: for each code one run of the built denlo that ends with it,
# each in a directory of its own. The codes are the ones the command gives
# itself and those of the system's errors that a run can meet (the layer's
# errno table); the runs are the cheapest that reach them without root.
# Arguments: denlo, the built man page, and "sanitized" when denlo carries
# a sanitizer's runtime, which cannot start under a limit of its data.
set -u
denlo=$1
page=$2
sanitized=${3:-}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
codes=""

# A dump record: its pid and parent (below 256), every other byte zero.
record() {
  printf "\\$(printf %03o "$1")\\000\\000\\000\\$(printf %03o "$2")\\000\\000\\000"
  head -c 544 /dev/zero
}

code_0() { "$denlo" --version; }
code_1() { record 1 0 >veltraks.dmp && VELTRAKS_PSTAT=LIST "$denlo"; }
code_2() { VELTRAKS_PSTAT=READ "$denlo"; }
code_3() { mkdir gone && cd gone && rmdir ../gone && VELTRAKS_PSTAT=DUMP "$denlo"; }
# 0 to 2 are open, and the dynamic loader needs 3 for a moment.
code_4() { (exec 3>&- && ulimit -n 4 && exec "$denlo"); }
code_5() { mkdir veltraks.dmp && VELTRAKS_PSTAT=DUMP "$denlo"; }
code_6() { "$denlo" >&-; }
# 100,000 records of zeroes (a sparse file), whose tree entries need more
# than the data limit allows.
code_8() {
  truncate -s $((552 * 100000)) veltraks.dmp && (ulimit -d 16384 && VELTRAKS_PSTAT=READ exec "$denlo")
}
code_13() { record 1 0 | head -c 551 >veltraks.dmp && VELTRAKS_PSTAT=READ "$denlo"; }
# A pipe whose reader is gone before denlo writes, with SIGPIPE ignored.
code_31() {
  mkfifo pipe && (trap '' PIPE && exec 4<>pipe 5>pipe 4<&- && exec "$denlo" --version >&5)
}
code_32() { record 1 0 >veltraks.dmp && flock -x veltraks.dmp env VELTRAKS_PSTAT=READ "$denlo"; }
# Process 2 is listed twice, and so is its child: four entries for three records.
code_111() {
  { record 2 0 && record 3 2 && record 2 0; } >veltraks.dmp && VELTRAKS_PSTAT=READ "$denlo"
}
code_112() { "$denlo" >/dev/full; }

for code in 0 1 2 3 4 5 6 8 13 31 32 111 112; do
  codes="$codes $code"
  if [ "$code" = 8 ] && [ "$sanitized" = sanitized ]; then
    echo "not run here: the run that ends with $code (a sanitizer's runtime needs more data)"
    continue
  fi
  dir="$work/run$code"
  mkdir "$dir"
  (cd "$dir" && unset VELTRAKS_PSTAT && "code_$code") >"$dir.out" 2>"$dir.err" </dev/null
  got=$?
  if [ "$got" != "$code" ]; then
    echo "the run meant to end with $code ended with $got; it wrote:"
    cat "$dir.out" "$dir.err"
    failed=1
  fi
done

# The codes of the page's table: each ".B N" after a ".TP" of EXIT STATUS.
listed=$(awk '/^\.SH/ { inside = ($0 ~ /^\.SH "?EXIT STATUS"?$/) }
              inside && tp && /^\.B [0-9]+$/ { print $2 }
              { tp = ($0 == ".TP") }' "$page")
[ -n "$listed" ] || { echo "no exit code found in the EXIT STATUS table of $page"; exit 1; }
for code in $codes; do
  echo "$listed" | grep -qx "$code" || { echo "exit code $code is not in the man page's table"; failed=1; }
done
for code in $listed; do
  case " $codes " in
    *" $code "*) ;;
    *) echo "the man page lists exit code $code, which no run here ends with"; failed=1 ;;
  esac
done
[ "$failed" = 0 ] && echo "every exit code ($(echo $codes)) is in the man page's table, and no other"
exit "$failed"
