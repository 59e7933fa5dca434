// The marker telling the client that part of what it wrote is not yet in the cached partner data.
#pragma once

#include <ranges>
#include <string_view>

#include "base/http/http.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kCachePendingHeader = "X-Veltrano-Cache-Pending";

void markCachePending(http::ResponseWriter& w);

// Marks the answer when pred holds for a row; stops at the first such row.
template <std::ranges::input_range Rows, class Pred>
void markCachePendingIfAny(http::ResponseWriter& w, const Rows& rows, Pred pred) {
  for (const auto& row : rows) {
    if (pred(row)) {
      markCachePending(w);
      return;
    }
  }
}

}  // namespace veltrano::httpapi
