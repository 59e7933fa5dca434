// Small file helpers shared by the package's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::keyvault::testfiles {

// The failure of a result, empty on success.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace veltrano::keyvault::testfiles
