// Searches over the short lists of a policy.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/workflow/policy.h"

namespace veltrano::workflow::detail {

inline bool Contains(const List& list, std::string_view word) {
  return list && std::find(list->begin(), list->end(), word) != list->end();
}

// The first override whose delivery has the key; later ones with the same key are never read. An empty
// key matches nothing.
template <class Override>
const Override* FirstOverride(const std::optional<std::vector<Override>>& overrides, const std::string& key) {
  if (key.empty() || !overrides) return nullptr;
  for (const Override& o : *overrides) {
    if (DeliveryKey(o.Delivery) == key) return &o;
  }
  return nullptr;
}

}  // namespace veltrano::workflow::detail
