#!/bin/sh
# SPDX-License-Identifier: MIT
# mandoc finds nothing to mend in the built man page, not even a matter of
# style. Without mandoc (Debian package mandoc) the test is skipped.
# Argument: the built man page.
command -v mandoc >/dev/null 2>&1 ||
  { echo "mandoc is not installed (Debian package mandoc): the man page is not checked"; exit 77; }
report=$(mandoc -T lint -W style "$1" 2>&1)
status=$?
if [ "$status" != 0 ] || [ -n "$report" ]; then
  printf 'mandoc -T lint -W style (exit %s):\n%s\n' "$status" "$report"
  exit 1
fi
echo "mandoc finds nothing in $1"
