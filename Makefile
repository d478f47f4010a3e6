# SPDX-License-Identifier: MIT
# Thin wrapper over CMake: `make run` builds a Release denlo and runs it on this
# machine, `make test` builds and runs every test; `make sanitize` and
# `make tsan` run them under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer; `make test-hostile-env` runs them again with the
# variables the program reads set as a user might have them (every test must
# set or unset what it depends on). `make hardened` builds and tests with
# Debian's hardening flags (dpkg-buildflags, package dpkg-dev); `make s390x`
# cross-builds for big-endian s390x and runs the dump and message tests under
# qemu-user (packages g++-s390x-linux-gnu, qemu-user-static, libgtest-dev).
# `make deb` makes the Debian packages (a Release build with the shared
# toolkit and Debian's hardening flags, in build/deb; package dpkg-dev);
# `make deb-check` checks them, runs the command and a program built
# against them from a scratch tree, and asks lintian when it is there;
# nothing is installed.
# Every build but `make build` and `make run` treats warnings as errors.
# `make build`, `make run` and `make test` keep the build's output in a log
# under build/ and show it only when the build fails; VERBOSE=1 shows it as
# it comes.
JOBS ?= $(shell nproc)
ARGS ?=
VERBOSE ?=
MAKEFLAGS += --no-print-directory

# $(call quietly,LOG,WHAT,COMMAND): runs COMMAND with its output in LOG,
# shown only when it fails, or at once with VERBOSE=1.
quietly = mkdir -p build && if [ -n "$(VERBOSE)" ]; then { $(3); }; else \
  { $(3); } >$(1) 2>&1 || { cat $(1); echo "make: $(2) failed; the output above is also in $(1)" >&2; exit 1; }; fi
# CMakeLists.txt leaves the tests out with this warning when GoogleTest is
# missing; `make test` then stops at once and says what to install.
NO_GTEST = GoogleTest was not found

# What CMake does not read from the environment by itself; the preprocessor
# flags join the compiler's, as Debian's own CMake builds pass them.
buildflag = $(shell dpkg-buildflags --get $(1))
HARDENED_FLAGS = -DCMAKE_BUILD_TYPE=None $(DEBIAN_FLAGS)
DEBIAN_FLAGS = \
  -DCMAKE_C_FLAGS="$(call buildflag,CFLAGS) $(call buildflag,CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(call buildflag,CXXFLAGS) $(call buildflag,CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(call buildflag,LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(call buildflag,LDFLAGS)"
# The tests that read and write what is stored little-endian: dumps (the
# source, the modes, the command over dump files) and the message area.
# Left out: the live listing against ps (under qemu-user the test's own
# process runs the emulator), the code page table against iconv (the
# target's C library has no conversion modules in the cross root) and a
# dump cut to fewer pages while it is mapped (qemu-user ends itself at the
# bus error instead of handing it to the program).
S390X_TESTS = ^(StoredLittleEndian|DumpFixture|DumpSourceTest|DumpCutTest|DumpMode|E2eTest|MessageArea|MessageGenerator|MessageRetrieval|Messages|SystemLanguage|LanguageRules|TrimBlanks)\.
S390X_LEFT_OUT = ^(E2eTest\.TheLiveListingIsTheTreeThatPsDescribes|Messages\.EveryCodePage850ByteBecomesItsUtf8Character|DumpCutTest\.ToFewerPagesIsLoadedAgainOrAnswersWhatItHasBecome)$$

.PHONY: run build test test-hostile-env sanitize tsan hardened s390x deb deb-check clean

build:
	@echo "Building denlo (Release) in build/release; VERBOSE=1 shows the build's output."
	@$(call quietly,build/release.log,building denlo,cmake -S . -B build/release \
	  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDENLO_BENCH=OFF && \
	  cmake --build build/release -j $(JOBS))

run: build
	@echo "Running build/release/src/app/denlo$(if $(ARGS), $(ARGS)):"
	@./build/release/src/app/denlo $(ARGS)

test:
	@echo "Building the tests (Debug) in build/debug; VERBOSE=1 shows the build's output."
	@mkdir -p build && cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DDENLO_WERROR=ON \
	  >build/debug-configure.log 2>&1 || { cat build/debug-configure.log; \
	  echo "make: configuring the tests failed; the output above is also in build/debug-configure.log" >&2; \
	  exit 1; }; [ -z "$(VERBOSE)" ] || cat build/debug-configure.log
	@if grep -q '$(NO_GTEST)' build/debug-configure.log; then \
	  echo "make test: GoogleTest is missing, so no test can be built." >&2; \
	  echo "Install it (on Debian: apt-get install libgtest-dev) and run make test again." >&2; \
	  exit 1; fi
	@$(call quietly,build/debug.log,building the tests,cmake --build build/debug -j $(JOBS))
	@cd build/debug && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-hostile-env:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DDENLO_WERROR=ON
	cmake --build build/debug -j $(JOBS)
	cd build/debug && VELTRAKS_PSTAT=READ DENLO_LANGUAGE=deu LANG=de_DE.UTF-8 \
	  ctest --output-on-failure -j $(JOBS)
	cd build/debug && VELTRAKS_PSTAT=LIST DENLO_LANGUAGE=sve LC_ALL=de_DE.UTF-8 \
	  LC_MESSAGES=fr_FR.UTF-8 LANG=fi_FI.UTF-8 ctest --output-on-failure -j $(JOBS)

sanitize:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDENLO_SANITIZE=ON -DDENLO_BENCH=OFF \
	  -DDENLO_WERROR=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Any report of a race fails the test that met it.
tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDENLO_TSAN=ON -DDENLO_BENCH=OFF \
	  -DDENLO_WERROR=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

# The flags must have reached the code: the stack protector and the
# fortified calls of the C library are referenced by the command.
hardened:
	cmake -S . -B build/hardened $(HARDENED_FLAGS) -DDENLO_BENCH=OFF -DDENLO_WERROR=ON
	cmake --build build/hardened -j $(JOBS)
	readelf -W --dyn-syms build/hardened/src/app/denlo | grep -q ' __stack_chk_fail'
	readelf -W --dyn-syms build/hardened/src/app/denlo | grep -Eq ' __[a-z]+_chk'
	cd build/hardened && ctest --output-on-failure --no-tests=error -j $(JOBS)

s390x:
	cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DDENLO_GTEST_SOURCE=/usr/src/googletest -DDENLO_BENCH=OFF \
	  -DDENLO_WERROR=ON
	cmake --build build/s390x -j $(JOBS) --target denlo procsrc_test msg_test \
	  os2_message_test e2e_test
	cd build/s390x && ctest --output-on-failure --no-tests=error -j $(JOBS) -R '$(S390X_TESTS)' \
	  -E '$(S390X_LEFT_OUT)'

deb:
	cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release $(DEBIAN_FLAGS) -DBUILD_SHARED_LIBS=ON \
	  -DBUILD_TESTING=OFF -DDENLO_BENCH=OFF -DDENLO_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
	  -DDENLO_DEBIAN_PACKAGES=ON
	cmake --build build/deb -j $(JOBS)
	rm -f build/deb/*.deb
	cd build/deb && cpack -G DEB

deb-check: deb
	sh tests/packages/check_debs.sh build/deb examples/toolkit

clean:
	rm -rf build
