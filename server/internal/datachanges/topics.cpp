/*
 * Checks at compile time that the topic table is sorted and free of repeats, which the binary
 * search in TopicIndex relies on.
 */
#include "server/internal/datachanges/topics.h"

#include <algorithm>

namespace veltrano::datachanges {

static_assert(std::ranges::is_sorted(kTopics), "the topic table must stay in byte order");
static_assert(std::ranges::adjacent_find(kTopics) == kTopics.end(), "the topic table holds each name once");

std::optional<std::size_t> TopicIndex(std::string_view name) {
  // Finds the first entry not less than name, which may be end() or a neighbour, so both checks
  // below are needed, in that order.
  const auto* it = std::ranges::lower_bound(kTopics, name);
  if (it == kTopics.end() || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - kTopics.begin());
}

bool IsTopic(std::string_view name) { return TopicIndex(name).has_value(); }

bool IsAdministrative(std::string_view name) {
  return name == kTopicBackups || name == kTopicClients || name == kTopicFirewall || name == kTopicRecovery;
}

bool IsAdministrativeIndex(std::size_t index) { return index < kTopicCount && IsAdministrative(kTopics[index]); }

}  // namespace veltrano::datachanges
