// SPDX-License-Identifier: MIT
// The bodies of the fuzz targets as plain functions, so that the ordinary
// test run can replay found inputs without libFuzzer. Each one checks what
// must hold for any input and aborts when it does not.
#pragma once

#include <cstddef>
#include <cstdint>

// A dump image loaded and listed as READ and LIST would. The first byte
// gives the filter length (modulo 16, 0: no filter), the filter follows,
// the rest is the content of the dump file. Works in a temporary directory
// of its own; prints to standard output.
void FuzzDumpImage(const uint8_t* data, size_t size);

// The whole command in-process (DenloMain) with arguments, VELTRAKS_PSTAT,
// DENLO_LANGUAGE and a dump image from the input; the image's records are
// also the live processes (through the layer's test list). Its output is
// held against the tree model, byte for byte. DUMP and LIST, which end the
// process, run in a fork. Works in the dump target's directory.
void FuzzDriver(const uint8_t* data, size_t size);

// DosTrueGetMessage over a message area and insertions from the input.
void FuzzMessageArea(const uint8_t* data, size_t size);

// The text helpers on arbitrary bytes, each against a plain model.
void FuzzTextHelpers(const uint8_t* data, size_t size);

// One /proc/PID/stat line of arbitrary bytes, against a plain model.
void FuzzStatLine(const uint8_t* data, size_t size);

struct FuzzEntry {
  const char* name;  // the target's name and its regressions folder
  void (*run)(const uint8_t* data, size_t size);
};
extern const FuzzEntry kFuzzEntries[];
extern const size_t kFuzzEntryCount;
