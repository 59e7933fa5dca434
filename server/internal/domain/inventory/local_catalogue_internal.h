// Helpers shared by the local catalogue's service and its synchronisation.
#pragma once

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory::detail {

inline std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// An empty Error means the pharmacy is valid. The validation error is wrapped, so callers see
// "tenant.unknown" and can still test for the cause.
inline Error requirePharmacy(const tenant::ID& pharmacy) {
  if (Error err = pharmacy.Validate()) return apperr::Forbidden("tenant.unknown").Wrap(err);
  return {};
}

inline bool isNotFound(const Error& err) { return apperr::HasCode(err, "resource.not_found"); }

// No key can be formed for the product.
inline Error unidentifiedProduct() {
  return apperr::Invalid("validation.required").WithParams(apperr::FieldParam(apperr::MustField("name")));
}

// Stable: by the keys' bytes, then by tie.
template <class T>
inline void sortByGermanKey(std::vector<T>& items, const std::vector<std::string>& keys,
                            const std::function<bool(const T&, const T&)>& tie) {
  // Sorts positions instead of items, because keys[i] belongs to items[i] and moving the items
  // would break that pairing. Both vectors must have the same length.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return tie(items[a], items[b]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  // The items are moved only now, since the comparison above still reads them. Each position
  // occurs once in order, so no item is moved twice.
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace veltrano::inventory::detail
