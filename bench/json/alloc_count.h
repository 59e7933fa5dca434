// Counts calls of operator new in the benchmark program (the sanitizers own operator new, so the count
// stays off there).
#pragma once

#include <cstdint>

// False when allocations are not counted in this build.
bool CountingAllocations();
std::uint64_t AllocationCount();
