// Helpers shared by the package's own sources; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "base/path.h"

namespace veltrano::http::internal {

// Go's path.Clean ("" gives ".").
inline std::string PathClean(std::string_view p) { return path::Clean(p); }
// The path unescaped; the input unchanged when it holds a malformed escape.
std::string PathUnescapeLenient(std::string_view s);
// "host" of "host:port" (IPv6 brackets kept as the router compares them), the input when there is no port.
std::string StripHostPort(std::string_view hostport);
// A request whose method may carry no body on its answer.
bool BodyAllowedForStatus(int code);

// s without leading spaces and tabs.
inline std::string_view TrimLeftLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
// s without leading and trailing spaces and tabs.
inline std::string_view TrimLWSP(std::string_view s) {
  s = TrimLeftLWSP(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace veltrano::http::internal
