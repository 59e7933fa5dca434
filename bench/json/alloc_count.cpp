#include "bench/json/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own so that the compiler does not inline the replacements into their callers.
#if defined(__SANITIZE_ADDRESS__)
bool CountingAllocations() { return false; }
std::uint64_t AllocationCount() { return 0; }
#else
namespace {
std::atomic<std::uint64_t> g_allocs{0};
}
bool CountingAllocations() { return true; }
std::uint64_t AllocationCount() { return g_allocs.load(std::memory_order_relaxed); }

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
