// How long shipping labels keep their documents and their markers.
#pragma once

#include <chrono>

#include "base/time/time.h"

namespace veltrano::shipping {

struct RetentionPolicy {
  time::Duration Payload{};  // a label keeps its document this long
  time::Duration Marker{};   // after this a label or marker is deleted

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// 7 days for documents, 180 days for markers.
inline RetentionPolicy DefaultRetention() {
  return RetentionPolicy{std::chrono::hours(24 * 7), std::chrono::hours(24 * 180)};
}

}  // namespace veltrano::shipping
