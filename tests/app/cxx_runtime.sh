#!/bin/sh
# SPDX-License-Identifier: MIT
# The command needs the shared C++ runtime (libstdc++, libgcc_s) only where
# the build links it shared.
# Arguments: the built denlo, and how the build links the runtime (static,
# shared).
set -eu
denlo=$1 expected=$2
needed=$(readelf -dW "$denlo" | sed -n 's/^.*(NEEDED) .*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || { echo "readelf lists no library $denlo needs"; exit 1; }
runtime=$(printf '%s\n' "$needed" | grep -E '^lib(stdc\+\+|gcc_s)\.so' || true)
if [ "$expected" = static ] && [ -n "$runtime" ]; then
  echo "denlo needs $runtime, though the runtime is linked statically"
  exit 1
fi
if [ "$expected" = shared ] && [ -z "$runtime" ]; then
  echo "denlo needs no shared C++ runtime, though it is linked shared: $needed"
  exit 1
fi
echo "denlo needs: $(printf '%s ' $needed)"
