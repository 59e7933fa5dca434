// Ending a benchmark on a failed step: the benchmark's name, the step and the error, then exit status 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/errors.h"

namespace veltrano::bench {

// The name in the messages, "bench <name>"; each program sets it first.
inline std::string name = "bench";

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
inline void Must(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Text());
}

}  // namespace veltrano::bench
