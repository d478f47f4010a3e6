#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test program with a TMPDIR of its own, made in the TMPDIR it is
# given and removed after it however the program ends, so that a test that
# fails or crashes leaves nothing behind. A program that passed and still
# left something there fails, and names it.
own=$(mktemp -d "${TMPDIR:-/tmp}/denlo-test-run.XXXXXX") || exit 1
trap 'rm -rf "$own"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
TMPDIR=$own "$@"
code=$?
left=$(ls -A "$own")
if [ "$code" -eq 0 ] && [ -n "$left" ]; then
  echo "left behind in TMPDIR:" $left >&2
  code=1
fi
exit "$code"
