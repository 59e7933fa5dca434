// RE2 helpers of the package: patterns compiled once without logging, and replacement of every
// non-overlapping match from left to right (with a function deciding each replacement).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/panic.h"

namespace veltrano::sentry::patterns {

struct Regex {
  std::unique_ptr<RE2> re;
  explicit Regex(std::string_view pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re->ok()) throw Panic("sentry: bad pattern " + std::string(pattern) + ": " + re->error());
  }
};

// The whole match first, then the groups (empty views for groups that did not take part).
using Match = std::vector<std::string_view>;

inline std::string ReplaceAllFunc(const Regex& rx, std::string_view text,
                                  const std::function<std::string(const Match&)>& replace) {
  const RE2& re = *rx.re;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  Match m(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0, copied = 0;
  bool have_prev = false;
  std::size_t prev_end = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups.data(), n))
      break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (start == end && have_prev && start == prev_end) {
      // An empty match right after the previous match is not taken.
      pos = start + 1;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const auto& g = groups[static_cast<std::size_t>(i)];
      m[static_cast<std::size_t>(i)] = g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size());
    }
    out.append(text.substr(copied, start - copied));
    out += replace(m);
    copied = end;
    have_prev = true;
    prev_end = end;
    pos = end > start ? end : end + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

inline std::string ReplaceAll(const Regex& rx, std::string_view text, std::string_view with) {
  return ReplaceAllFunc(rx, text, [&](const Match&) { return std::string(with); });
}

}  // namespace veltrano::sentry::patterns
