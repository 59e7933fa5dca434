/*
 * Captures the current call stack and reduces each frame to a short function name, a path within
 * the source tree and a module. TreeStart finds where the tree begins in a path, and both ModuleOf
 * and CurrentStacktrace rely on it, so module and file name agree. FunctionName works on text
 * alone.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <boost/stacktrace.hpp>

#include "agentkit/sentryclient/sentryclient.h"

namespace veltrano::sentryclient {

namespace {

// The top-level folders of the source tree.
constexpr std::array<std::string_view, 6> kTreeFolders = {"agentkit/", "server/", "desktop/",
                                                          "devices/",  "base/",   "bench/"};

// Where the tree part of path begins, or npos.
std::size_t TreeStart(std::string_view path) {
  // The earliest match wins: in "/work/base/x/agentkit/a.cpp" the result is 6, the start of
  // "base/", not 13.
  std::size_t best = std::string_view::npos;
  for (auto folder : kTreeFolders) {
    if (path.starts_with(folder)) return 0;
    // The leading slash makes the match begin at a whole folder name, so "/database/" does not
    // count as "base/".
    const std::string marker = "/" + std::string(folder);
    const auto at = path.find(marker);
    if (at != std::string_view::npos && (best == std::string_view::npos || at + 1 < best)) best = at + 1;
  }
  return best;
}

std::string_view Basename(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FunctionName(std::string_view name) {
  // Qualifiers after the argument list.
  for (bool changed = true; changed;) {
    changed = false;
    // Repeated until a pass removes nothing, since qualifiers stack up: "f() const &" loses " &"
    // first and " const" in the next pass.
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (name.ends_with(q)) {
        name.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  if (name.empty() || name.back() != ')') return std::string(name);
  // Scans from the right and counts nesting, so for "X(std::function<void ()>)" the inner pair
  // raises the depth to 2 and the cut falls at the parenthesis after X.
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(') {
      if (--depth == 0) {
        // A name that is one parenthesised group stays whole instead of becoming empty.
        if (i == 0) return std::string(name);
        return std::string(name.substr(0, i));
      }
    }
  }
  return std::string(name);
}

std::string ModuleOf(std::string_view path) {
  const auto start = TreeStart(path);
  if (start == std::string_view::npos) return "";
  std::string_view rest = path.substr(start);
  const auto slash = rest.rfind('/');
  return std::string(rest.substr(0, slash));
}

Stacktrace CurrentStacktrace(int skip) {
  Stacktrace out;
  try {
    // The extra 1 leaves out this function's own frame, a negative skip counts as 0, and at most
    // 128 frames are taken.
    boost::stacktrace::stacktrace st(static_cast<std::size_t>(std::max(skip, 0)) + 1, 128);
    for (const auto& f : st) {
      Frame frame;
      const std::string file = f.source_file();
      frame.abs_path = file;
      frame.module = ModuleOf(file);
      const auto start = TreeStart(file);
      frame.filename = start == std::string::npos ? std::string(Basename(file)) : file.substr(start);
      frame.function = FunctionName(f.name());
      frame.lineno = static_cast<int>(f.source_line());
      // Code outside the tree has an empty module, and the tree's own "base" folders are shared
      // support code; neither is marked as application code.
      frame.in_app = !frame.module.empty() && !frame.module.starts_with("base");
      out.frames.push_back(std::move(frame));
    }
  } catch (...) {
    // No stack rather than no report.
  }
  // Boost lists the innermost call first. Frames gathered before a throw are kept and reversed
  // too.
  std::reverse(out.frames.begin(), out.frames.end());
  return out;
}

}  // namespace veltrano::sentryclient
