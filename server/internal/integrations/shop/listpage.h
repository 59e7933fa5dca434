// One page of the partner's GET /orders answer with its paging data; shared by the listings.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/record.h"
#include "server/internal/integrations/shop/wire.h"

namespace veltrano::shop {

// The listing checks page and pageSize against what it asked for, ends its loop by pageCount and
// compares total with the rows it collected.
struct pagination {
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  std::int64_t pageCount = 0;
  std::int64_t total = 0;
  static void JsonFields(json::Fields<pagination>& f) {
    f.Field("page", &pagination::page);
    f.Field("pageSize", &pagination::pageSize);
    f.Field("pageCount", &pagination::pageCount);
    f.Field("total", &pagination::total);
  }
};

struct listMeta {
  pagination pagination_;
  static void JsonFields(json::Fields<listMeta>& f) { f.Field("pagination", &listMeta::pagination_); }
};

// orders is optional so that a null list stays distinct from an empty one: the listing refuses the
// first and accepts the second when nothing matched.
struct listAnswer {
  std::optional<std::vector<wireOrder>> orders;
  listMeta meta;
  static void JsonFields(json::Fields<listAnswer>& f) {
    f.Field("orders", &listAnswer::orders);
    f.Field("meta", &listAnswer::meta);
  }
};

}  // namespace veltrano::shop
