# SPDX-License-Identifier: MIT
# Thin wrapper over CMake: `make run` builds a Release denlo and runs it on this
# machine, `make test` builds and runs every test; `make sanitize` and
# `make tsan` run them under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer; `make test-hostile-env` runs them again with the
# variables the program reads set as a user might have them (every test must
# set or unset what it depends on).
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test test-hostile-env sanitize tsan clean

build:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDENLO_BENCH=OFF
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/src/app/denlo $(ARGS)

test:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-hostile-env:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)
	cd build/debug && VELTRAKS_PSTAT=READ DENLO_LANGUAGE=deu LANG=de_DE.UTF-8 \
	  ctest --output-on-failure -j $(JOBS)
	cd build/debug && VELTRAKS_PSTAT=LIST DENLO_LANGUAGE=sve LC_ALL=de_DE.UTF-8 \
	  LC_MESSAGES=fr_FR.UTF-8 LANG=fi_FI.UTF-8 ctest --output-on-failure -j $(JOBS)

sanitize:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDENLO_SANITIZE=ON -DDENLO_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Any report of a race fails the test that met it.
tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDENLO_TSAN=ON -DDENLO_BENCH=OFF
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

clean:
	rm -rf build
