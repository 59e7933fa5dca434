// Steps the station, profile and room documents of the "stations" collection share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::stations {

// Every document of the collection, page by page.
Result<std::vector<store::Record>> records(const Context& ctx, store::Store& s, const tenant::ID& pharmacy);

// One write to the collection; the store's failure comes back unchanged.
[[nodiscard]] Error put(const Context& ctx, store::Store& s, const tenant::ID& pharmacy, std::string id,
                        std::string payload, std::int64_t version);

// The refusal of a value that has no stored word.
inline ::veltrano::stations::ValidationError malformed(std::string_view field, std::string value) {
  ::veltrano::stations::ValidationError v(::veltrano::stations::kCodeMalformed, field);
  v.Value = std::move(value);
  return v;
}

}  // namespace veltrano::repository::stations
