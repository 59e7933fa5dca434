// One order of the partner shop as the shop delivers it. Stored copies keep its JSON exactly as read;
// nothing outside this package looks into it.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/json/record.h"

namespace veltrano::shop {

struct Order {
  json::RawMessage JSON;

  friend bool operator==(const Order&, const Order&) = default;
};

// Written and read as the order's own JSON value: any members are accepted.
inline void to_json(json::Writer& w, const Order& o) { w.Raw(o.JSON.text); }
inline Error from_json(const json::Value& j, Order& o, json::Decoder& d) {
  o.JSON.text = d.RawText(j);
  return Error();
}

}  // namespace veltrano::shop
