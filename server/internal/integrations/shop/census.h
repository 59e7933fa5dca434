// The created-range census: the orders created in a span, read from filtered listings and cut into
// smaller spans where one listing would be too long; and the cutting rule the office windows share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

inline const Error kErrCensusUnsplittable =
    errors::New("shop: the census window cannot be split into listings the budget allows");

// The census's listings: pages per listing, the smallest piece, the settling margin before now and
// how far after a listing's end its filter still lets an order in.
inline constexpr std::int64_t kCensusPages = 30;
inline constexpr time::Duration kCensusMinWindow = std::chrono::hours(1);
inline constexpr time::Duration kCensusSettle = std::chrono::seconds(120);
inline constexpr time::Duration kCreatedToSlack = std::chrono::seconds(1);

// A half-open creation-time span [from, to).
struct createdSpan {
  time::Time from;
  time::Time to;
  friend bool operator==(const createdSpan&, const createdSpan&) = default;
};

// Spans in ascending order tiling [from, to) for a listing of pages pages, each aimed at half of
// pageBudget and at least minWindow long, at most maxParts of them (0: no cap); the last takes the
// remainder. nullopt when the span is shorter than two smallest windows. pageBudget below 2 or a
// minWindow of zero or less is a programming error.
std::optional<std::vector<createdSpan>> splitCreatedSpan(time::Time from, time::Time to, std::int64_t pages,
                                                         std::int64_t pageBudget, time::Duration minWindow,
                                                         std::int64_t maxParts);

// The orders created strictly before end, in their order.
std::vector<Order> createdBefore(std::vector<Order> orders, time::Time end);

}  // namespace veltrano::shop
