#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs each component into a prefix of its own and compares the trees
# with what each must hold (component `denlo`: the command and its man page,
# whose header names the program's version; `toolkit`: the shared library
# and its SONAME link, nothing for the archive; `toolkit-dev`: the headers,
# the archive or the shared library's link without a version, the CMake
# package, the pkg-config file; nothing outside them). Then, from the
# toolkit's two components alone: each header compiles on its own under
# strict warnings, and the example builds through pkg-config, reporting the
# version both packages carry.
# Arguments: build directory, example source directory, C++ compiler, the
# install directories bin, man, include, lib as the build names them, the
# program's version, the toolkit's version and its kind (static, shared).
set -eu
build=$1 example=$2 compiler=$3 bindir=$4 mandir=$5 includedir=$6 libdir=$7 version=$8
toolkit_version=$9 kind=${10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The files under a prefix, one a line; the per-configuration export file
# under one name whatever the build type.
tree() {
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' |
    sed 's|DenloToolkitTargets-[a-z]*\.cmake$|DenloToolkitTargets-CONFIG.cmake|' | sort
}
install_into() {
  if [ "$2" = all ]; then
    cmake --install "$build" --prefix "$work/$2" >/dev/null
  else
    cmake --install "$build" --prefix "$work/$2" --component "$2" >/dev/null
  fi
  mkdir -p "$work/$2"
}

package=$libdir/cmake/DenloToolkit
printf '%s\n' "$bindir/denlo" "$mandir/man1/denlo.1" | sort >"$work/expected.denlo"
so=$libdir/libdenlo_toolkit.so
if [ "$kind" = shared ]; then
  printf '%s\n' "$so.${toolkit_version%%.*}" "$so.$toolkit_version" >"$work/expected.toolkit"
  link=$so
else
  : >"$work/expected.toolkit"
  link=$libdir/libdenlo_toolkit.a
fi
printf '%s\n' "$includedir/denlo/proc.h" "$includedir/denlo/process_details.h" "$link" \
  "$libdir/pkgconfig/denlo-toolkit.pc" \
  "$package/DenloToolkitConfig.cmake" "$package/DenloToolkitConfigVersion.cmake" \
  "$package/DenloToolkitTargets.cmake" "$package/DenloToolkitTargets-CONFIG.cmake" |
  sort >"$work/expected.toolkit-dev"
: >"$work/expected.Unspecified"
sort "$work/expected.denlo" "$work/expected.toolkit" "$work/expected.toolkit-dev" >"$work/expected.all"
for component in denlo toolkit toolkit-dev Unspecified all; do
  install_into "$work" "$component"
  tree "$work/$component" >"$work/got.$component"
  if ! cmp -s "$work/expected.$component" "$work/got.$component"; then
    echo "component $component installs (< expected, > installed):"
    diff "$work/expected.$component" "$work/got.$component" || true
    exit 1
  fi
done
[ -x "$work/denlo/$bindir/denlo" ] || fail "bin/denlo is not executable"
"$work/denlo/$bindir/denlo" '/?' >/dev/null || fail "the installed denlo does not run"
man=$work/denlo/$mandir/man1/denlo.1
man_version=$(sed -n 's/^\.TH DENLO 1 "[^"]*" "DENLO \([^"]*\)" .*/\1/p' "$man")
[ "$man_version" = "$version" ] || fail "the man page has version '$man_version', the build $version"

prefix=$work/kit
for component in toolkit toolkit-dev; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
for header in proc.h process_details.h; do
  printf '#include <denlo/%s>\n' "$header" >"$work/only.cpp"
  "$compiler" -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror -fsyntax-only \
    -I"$prefix/$includedir" "$work/only.cpp" || fail "<denlo/$header> does not compile on its own"
done

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true
pc_version=$(pkg-config --modversion denlo-toolkit)
# shellcheck disable=SC2046  # the flags are words
"$compiler" -std=c++17 -Wall -Wextra -Werror "$example/main.cpp" -o "$work/example" \
  $(pkg-config --cflags --libs denlo-toolkit) || fail "the example does not build through pkg-config"
out=$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/example" "$$")
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qx "toolkit $pc_version" || fail "pkg-config carries $pc_version"
printf '%s\n' "$out" | grep -qx "process $$: 1 threads" || fail "the example did not find this shell"
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$prefix/$package/DenloToolkitConfigVersion.cmake")
[ "$cmake_version" = "$pc_version" ] || fail "CMake package $cmake_version, pkg-config $pc_version"
echo "install trees and the toolkit's packages passed"
