// SPDX-License-Identifier: MIT
// The C library's heap made to fail (c_heap.cpp): every malloc, calloc and
// realloc of this program, the C library's, the C++ runtime's and the
// layer's own (MemAlloc takes its blocks there) among them, is counted,
// and the one a test plans fails as an exhausted heap fails.
#pragma once

namespace cheap {

// The n-th allocation from now fails (1: the next); 0 fails none.
void FailAllocation(unsigned long n);
// Allocations since the program started, failed ones included.
unsigned long Allocations();

}  // namespace cheap
