// The best of several timed rounds, in milliseconds: the least disturbed run of a loaded machine.
#pragma once

#include <algorithm>
#include <chrono>

namespace veltrano::bench {

template <class F>
double best(int rounds, F run) {
  using Clock = std::chrono::steady_clock;
  double min = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    min = std::min(min, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return min;
}

}  // namespace veltrano::bench
