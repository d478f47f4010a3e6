# SPDX-License-Identifier: MIT
# Thin wrapper over CMake: `make run` builds a Release denlo and runs it on this
# machine, `make test` builds and runs every test; `make sanitize` and
# `make tsan` run them under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test sanitize tsan clean

build:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDENLO_BENCH=OFF
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/src/app/denlo $(ARGS)

test:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure --no-tests=error -j $(JOBS)

sanitize:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DDENLO_SANITIZE=ON -DDENLO_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every test but the install of the toolkit (an outside build without the
# sanitizer); any report of a race fails the test that met it.
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDENLO_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
	  ctest --output-on-failure -j $(JOBS) -E '^ToolkitExample\.'

clean:
	rm -rf build
