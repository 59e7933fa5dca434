// What the files of the package share: full matches of the package's patterns.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace veltrano::plugin::detail {

// RE2 options that keep pattern errors off stderr.
inline RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

inline bool FullMatch(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace veltrano::plugin::detail
