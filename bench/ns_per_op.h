// The mean time of one call of an operation over a short timed run, in nanoseconds.
#pragma once

#include <chrono>

namespace veltrano::bench {

// Nanoseconds per call of op over about `seconds` (at least `least` calls, in batches of 64).
template <class F>
double NsPerOp(double seconds, long least, F&& op) {
  using Clock = std::chrono::steady_clock;
  long n = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  do {
    for (int i = 0; i < 64; ++i) op();
    n += 64;
  } while (n < least || Clock::now() < until);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

}  // namespace veltrano::bench
