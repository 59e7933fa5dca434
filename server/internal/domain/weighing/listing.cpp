#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing {

namespace {

bool contains(std::string_view field, std::string_view lowered) {
  return text::ToLower(field).find(lowered) != std::string::npos;
}

// lowered is the query already trimmed and lowered.
bool matchesLowered(const Summary& s, std::string_view lowered) {
  if (lowered.empty()) return true;
  return contains(s.Order, lowered) || contains(s.Customer, lowered) || contains(s.BatchNumber, lowered);
}

std::string lowerQuery(std::string_view query) { return text::ToLower(text::TrimSpace(query)); }

}  // namespace

bool Summary::Matches(std::string_view query) const { return matchesLowered(*this, lowerQuery(query)); }

void SortSummaries(std::vector<Summary>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Summary& a, const Summary& b) {
    if (a.RecordedAt != b.RecordedAt) return a.RecordedAt > b.RecordedAt;
    return a.Order < b.Order;
  });
}

Result<std::vector<weighing::Record>> Service::History(const Context& ctx, const tenant::ID& t,
                                                       const OrderNumber& number) const {
  if (auto err = requireTenant(t)) return Fail(err);
  return deps_.Protocols->History(ctx, t, number);
}

Result<std::vector<Summary>> Service::Protocols(const Context& ctx, const tenant::ID& t, int limit,
                                                std::string_view query) const {
  if (auto err = requireTenant(t)) return Fail(err);
  auto all = deps_.Protocols->Summaries(ctx, t);
  if (!all) return Fail(errors::Errorf("weighing: listing the protocol: %w", all.error()));

  // The newest revision of each order counts over every row, matching or not.
  std::unordered_map<std::string_view, int> newest;
  for (const auto& s : *all) {
    auto [it, added] = newest.try_emplace(s.Order, s.Revision);
    if (!added) it->second = std::max(it->second, s.Revision);
  }
  const std::string lowered = lowerQuery(query);
  std::vector<Summary> rows;
  for (const auto& s : *all) {
    if (!matchesLowered(s, lowered)) continue;
    rows.push_back(s);
    rows.back().IsLatest = s.Revision == newest.at(s.Order);
  }
  SortSummaries(rows);
  if (limit > 0 && static_cast<std::size_t>(limit) < rows.size()) rows.resize(static_cast<std::size_t>(limit));
  return rows;
}

Result<std::vector<Summary>> Service::ProtocolOrders(const Context& ctx, const tenant::ID& t,
                                                     std::string_view query) const {
  if (auto err = requireTenant(t)) return Fail(err);
  auto all = deps_.Protocols->Summaries(ctx, t);
  if (!all) return Fail(errors::Errorf("weighing: listing the protocol: %w", all.error()));

  struct Group {
    const Summary* kept;
    int count;
    bool matched;
  };
  const std::string lowered = lowerQuery(query);
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> place;
  for (const auto& s : *all) {
    const bool matched = matchesLowered(s, lowered);
    auto [it, added] = place.try_emplace(s.Order, groups.size());
    if (added) {
      groups.push_back(Group{&s, 1, matched});
      continue;
    }
    Group& g = groups[it->second];
    ++g.count;
    g.matched = g.matched || matched;
    if (s.Revision > g.kept->Revision) g.kept = &s;
  }
  // An order is listed when any of its revisions matches, even when its newest does not.
  std::vector<Summary> rows;
  for (const auto& g : groups) {
    if (!g.matched) continue;
    rows.push_back(*g.kept);
    rows.back().RevisionCount = g.count;
    rows.back().IsLatest = true;
  }
  SortSummaries(rows);
  return rows;
}

}  // namespace veltrano::weighing
