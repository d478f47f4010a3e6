// SPDX-License-Identifier: MIT
// Global names of this program that the toolkit also uses, inside its own
// namespaces: types, functions of both linkages, and data.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint32_t ULONG;
typedef ULONG APIRET;
typedef ULONG HFILE;
typedef ULONG PID;

struct ThreadEntry {  // not the toolkit's: another layout
  const char* name;
  int priority;
};
struct StatusSnapshot {
  int taken;
};
struct ProcessDetails {
  char name[8];
};
struct QSPREC {
  ULONG pid;
};

extern int kAnyParent;
extern int gService;
extern int gList;
extern int gPids;
extern int gEntries;
extern int gKills;
extern int gTest;

// Same signatures as the toolkit's own, so a global one would clash.
void* MemAlloc(std::size_t size);
void MemFree(void* block);
char* StripSpaces(char* text);
std::int32_t CompareTail(const char* first, const char* second);
std::uint32_t QuerySystemStatus(void* buffer, std::uint32_t size);
std::uint32_t FindProcessRecord(StatusSnapshot* snapshot, std::uint32_t pid, QSPREC** record);
APIRET DosOpen(const char* name, HFILE* file, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* extended);
extern "C" APIRET DosQuerySysState(ULONG entities, ULONG level, PID pid, ULONG tid, void* buffer,
                                   ULONG size);
extern "C" APIRET DosQueryModuleName(ULONG module, ULONG length, char* name);
extern "C" APIRET DosKillProcess(ULONG action, PID pid);
extern "C" ULONG WinSwitchToProgram(ULONG handle);

// How often this program's own MemAlloc ran: the toolkit must never call it.
unsigned long OwnAllocations();

// 0 when every name above answers as this program defines it.
int CheckOwnNames();
