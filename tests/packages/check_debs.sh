#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the Debian packages of `make deb` without installing anything on
# this system: their files (dpkg-deb -c) and fields, that a fresh Debian 12
# has every package they depend on, and then, from a scratch tree they are
# extracted into, that `denlo --version` runs and that the toolkit example
# builds against the -dev package (CMake package and pkg-config) and runs
# over the shared library. lintian, when it is there, must report no error
# or warning beyond the ones this build cannot mend (listed below).
# Arguments: the build directory that holds the packages, the example's
# source directory.
set -eu
packages=$(cd "$1" && pwd)
example=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
deb() { # the one package file whose name matches the pattern $1
  # shellcheck disable=SC2086  # the pattern is one
  set -- "$packages"/$1_*_"$arch".deb
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "not one package $1 in $packages" >&2; exit 1; }
  echo "$1"
}
field() { dpkg-deb -f "$1" "$2"; }

command=$(deb denlo)
library=$(deb 'libdenlo-toolkit[0-9]*')
dev=$(deb libdenlo-toolkit-dev)
version=$(field "$command" Version)
lib=usr/lib/$multiarch
# The library's file carries the toolkit's version, its SONAME the major.
so=$(dpkg-deb -c "$library" | sed -n "s|.* \./$lib/\(libdenlo_toolkit\.so\.[0-9.]*\)\$|\1|p")
toolkit_version=${so#libdenlo_toolkit.so.}
major=${toolkit_version%%.*}
[ -n "$so" ] && [ "$major" != "$toolkit_version" ] || fail "no versioned library in $library"

# --- files: regular files and links, with mode, owner and link target
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {
    mode = $1; owner = $2; $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print mode, owner, $0 }'
}
program="-rwxr-xr-x root/root" data="-rw-r--r-- root/root" link="lrwxrwxrwx root/root"
printf '%s\n' "$program ./usr/bin/denlo" "$data ./usr/share/doc/denlo/copyright" \
  "$data ./usr/share/man/man1/denlo.1.gz" >"$work/expected.command"
printf '%s\n' "$link ./$lib/libdenlo_toolkit.so.$major -> $so" "$data ./$lib/$so" \
  "$data ./usr/share/doc/libdenlo-toolkit$major/copyright" >"$work/expected.library"
package_dir=./$lib/cmake/DenloToolkit
printf '%s\n' "$data ./usr/include/denlo/proc.h" "$data ./usr/include/denlo/process_details.h" \
  "$link ./$lib/libdenlo_toolkit.so -> libdenlo_toolkit.so.$major" \
  "$data ./$lib/pkgconfig/denlo-toolkit.pc" "$data $package_dir/DenloToolkitConfig.cmake" \
  "$data $package_dir/DenloToolkitConfigVersion.cmake" \
  "$data $package_dir/DenloToolkitTargets.cmake" \
  "$data $package_dir/DenloToolkitTargets-release.cmake" \
  "$data ./usr/share/doc/libdenlo-toolkit-dev/copyright" >"$work/expected.dev"
for kind in command library dev; do
  eval "file=\$$kind"
  sort "$work/expected.$kind" >"$work/want"
  contents "$file" | sort >"$work/got"
  cmp -s "$work/want" "$work/got" ||
    { diff "$work/want" "$work/got"; fail "$(basename "$file") holds (< expected, > held)"; }
done

# --- fields
expect_field() { # package, field, value
  [ "$(field "$1" "$2")" = "$3" ] ||
    fail "$(basename "$1"): $2 is '$(field "$1" "$2")', not '$3'"
}
for file in "$command" "$library" "$dev"; do
  expect_field "$file" Version "$version"
  expect_field "$file" Architecture "$arch"
  expect_field "$file" Maintainer "The DENLO developers"
  expect_field "$file" Priority optional
  description=$(field "$file" Description)
  [ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] ||
    fail "$(basename "$file"): the description is no synopsis with a text below it"
done
expect_field "$command" Package denlo
expect_field "$command" Section utils
expect_field "$library" Package "libdenlo-toolkit$major"
expect_field "$library" Section libs
expect_field "$dev" Package libdenlo-toolkit-dev
expect_field "$dev" Section libdevel
expect_field "$dev" Depends "libdenlo-toolkit$major (= $version)"
dpkg-deb -e "$library" "$work/control"
[ "$(cat "$work/control/shlibs" 2>/dev/null)" = \
  "libdenlo_toolkit $major libdenlo-toolkit$major (>= $version)" ] ||
  fail "the library's shlibs file says: $(cat "$work/control/shlibs" 2>/dev/null)"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null ||
  fail "the library does not trigger ldconfig"

# --- dependencies: what a fresh Debian 12 has is what is essential,
# required or important there, with everything that depends on, as this
# system (Debian 12) has them installed; the three packages add
# themselves.
case "$(cat /etc/debian_version 2>/dev/null)" in
  12.*) ;;
  *) fail "the dependencies are checked against a fresh Debian 12, and this is not Debian 12" ;;
esac
awk '
  BEGIN { RS = ""; FS = "\n" }
  $0 ~ /\nStatus: install ok installed/ {
    name = ""; seed = 0; deps = ""
    for (i = 1; i <= NF; ++i) {
      if ($i ~ /^Package: /) name = substr($i, 10)
      else if ($i ~ /^Version: /) ver = substr($i, 10)
      else if ($i ~ /^(Essential: yes|Priority: (required|important))$/) seed = 1
      else if ($i ~ /^(Pre-)?Depends: /) deps = deps ", " substr($i, index($i, ":") + 2)
    }
    version[name] = ver; needs[name] = deps
    if (seed) fresh[name] = 1
  }
  END {
    for (grown = 1; grown; ) {
      grown = 0
      for (name in fresh) {
        n = split(needs[name], clauses, ", ")
        for (c = 1; c <= n; ++c) {
          m = split(clauses[c], alternatives, " \\| ")
          for (a = 1; a <= m; ++a) {
            split(alternatives[a], words, /[ :(]/)
            if (words[1] in version) {
              if (!(words[1] in fresh)) { fresh[words[1]] = 1; grown = 1 }
              break
            }
          }
        }
      }
    }
    for (name in fresh) print name, version[name]
  }' /var/lib/dpkg/status >"$work/fresh"
for file in "$command" "$library" "$dev"; do
  echo "$(field "$file" Package) $version" >>"$work/fresh"
done
satisfied() { # one alternative: name[:arch] [(op version)]
  # shellcheck disable=SC2046  # the words of the alternative
  set -- $(echo "$1" | tr -d '()')
  have=$(awk -v name="${1%%:*}" '$1 == name { print $2 }' "$work/fresh")
  [ -n "$have" ] || return 1
  [ $# -eq 1 ] && return 0
  case "$2" in
    '>=') op=ge ;; '<=') op=le ;; '=') op=eq ;; '>>') op=gt ;; '<<') op=lt ;; *) return 1 ;;
  esac
  dpkg --compare-versions "$have" "$op" "$3"
}
for file in "$command" "$library" "$dev"; do
  field "$file" Depends | tr ',' '\n' | sed 's/^ *//; /^$/d' >"$work/clauses"
  [ -s "$work/clauses" ] || fail "$(basename "$file") depends on nothing"
  while IFS= read -r clause; do
    rest=$clause
    until [ -z "$rest" ]; do
      alternative=${rest%%|*}
      case "$rest" in *'|'*) rest=${rest#*|} ;; *) rest= ;; esac
      if satisfied "$alternative"; then clause=; break; fi
    done
    [ -z "$clause" ] || fail "$(basename "$file"): a fresh Debian 12 lacks '$clause'"
  done <"$work/clauses"
done

# --- from a scratch tree
root=$work/root
for file in "$command" "$library" "$dev"; do dpkg-deb -x "$file" "$root"; done
banner=$("$root/usr/bin/denlo" --version)
[ "$banner" = "DENLO V$version - the process tree, on Linux, by the DENLO developers" ] ||
  fail "denlo --version says: $banner"
gzip -t "$root/usr/share/man/man1/denlo.1.gz" || fail "the man page is no whole gzip file"
gzip -dc "$root/usr/share/man/man1/denlo.1.gz" | grep -q "^\.TH DENLO 1 \"[^\"]*\" \"DENLO $version\"" ||
  fail "the man page does not name version $version"
[ "$(readelf -dW "$root/$lib/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')" = \
  "libdenlo_toolkit.so.$major" ] || fail "$so does not carry the SONAME libdenlo_toolkit.so.$major"

# The example, through the CMake package and through pkg-config; it must
# load the library of the scratch tree.
run_example() { # binary
  loaded=$(LD_LIBRARY_PATH="$root/$lib" ldd "$1" | awk '$1 == "libdenlo_toolkit.so.'"$major"'" { print $3 }')
  [ "$loaded" = "$root/$lib/libdenlo_toolkit.so.$major" ] ||
    fail "$(basename "$1") loads the toolkit from '$loaded'"
  out=$(LD_LIBRARY_PATH="$root/$lib" "$1" "$$")
  printf '%s\n' "$out" | grep -qx "toolkit $toolkit_version" ||
    { printf '%s\n' "$out"; fail "$(basename "$1") reports another toolkit version"; }
  printf '%s\n' "$out" | grep -qx "process $$: 1 threads" ||
    { printf '%s\n' "$out"; fail "$(basename "$1") did not find this shell"; }
}
cmake -S "$example" -B "$work/example" -DDenloToolkit_DIR="$root/$lib/cmake/DenloToolkit" \
  >"$work/example.log" 2>&1 &&
  cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build against the -dev package"; }
run_example "$work/example/toolkit_example"
export PKG_CONFIG_PATH="$root/$lib/pkgconfig"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true
[ "$(pkg-config --modversion denlo-toolkit)" = "$toolkit_version" ] ||
  fail "pkg-config says version $(pkg-config --modversion denlo-toolkit)"
# shellcheck disable=SC2046  # the flags are words
c++ -std=c++17 -Wall -Wextra -Werror "$example/main.cpp" -o "$work/by_pkg_config" \
  $(pkg-config --cflags --libs denlo-toolkit) || fail "the example does not build through pkg-config"
run_example "$work/by_pkg_config"

# --- lintian. Left as they are: the Maintainer names no address, as the
# project has none to give (DENLO_PACKAGE_MAINTAINER="Name <address>" gives
# one); the project keeps no Debian changelog; CPack itself writes the
# ldconfig call into the library's scripts, beside its trigger.
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 -I \
    --suppress-tags malformed-contact,no-changelog,maintscript-calls-ldconfig \
    "$command" "$library" "$dev" >"$work/lintian" 2>&1 || true
  sed 's/^/lintian: /' "$work/lintian"
  ! grep -q '^[EW]: ' "$work/lintian" || fail "lintian reports errors or warnings"
else
  echo "lintian is not installed: not asked"
fi
echo "the packages $(basename "$command") $(basename "$library") $(basename "$dev") passed"
