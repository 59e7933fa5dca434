#include "server/internal/domain/weighing/summaryindex.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"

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

bool SummaryIndex::before(std::uint32_t a, std::uint32_t b) const {
  const Summary& x = Row(a);
  const Summary& y = Row(b);
  if (x.RecordedAt != y.RecordedAt) return x.RecordedAt > y.RecordedAt;
  if (x.Order != y.Order) return x.Order < y.Order;
  return a > b;
}

std::vector<Summary> SummaryIndex::Revisions(int limit, std::string_view query) const {
  const std::string lowered = lowerQuery(query);
  const std::size_t cap = limit > 0 ? static_cast<std::size_t>(limit) : rowsListed_.size();
  std::vector<Summary> out;
  out.reserve(std::min(cap, rowsListed_.size()));
  for (const std::uint32_t i : rowsListed_) {
    if (out.size() == cap) break;
    const Summary& s = Row(i);
    if (!matchesLowered(s, lowered)) continue;
    out.push_back(s);
    out.back().IsLatest = s.Revision == Row(groups_[groupOf_[i]].kept).Revision;
  }
  return out;
}

std::vector<Summary> SummaryIndex::Orders(std::string_view query) const {
  const std::string lowered = lowerQuery(query);
  // An order is listed when any of its revisions matches, even when its kept one does not.
  std::vector<char> matched;
  if (!lowered.empty()) {
    matched.assign(groups_.size(), 0);
    for (std::size_t i = 0; i < size(); ++i) {
      char& m = matched[groupOf_[i]];
      if (m == 0 && matchesLowered(Row(i), lowered)) m = 1;
    }
  }
  std::vector<Summary> out;
  for (const std::uint32_t g : ordersListed_) {
    if (!matched.empty() && matched[g] == 0) continue;
    out.push_back(Row(groups_[g].kept));
    out.back().RevisionCount = static_cast<int>(groups_[g].count);
    out.back().IsLatest = true;
  }
  return out;
}

std::shared_ptr<const SummaryIndex> SummaryIndexBuilder::Index() {
  if (current_ && pending_.empty()) return current_;
  auto next = current_ ? std::make_shared<SummaryIndex>(*current_) : std::make_shared<SummaryIndex>();
  SummaryIndex& x = *next;
  const auto first = static_cast<std::uint32_t>(x.size());

  for (Summary& row : pending_) {
    const std::size_t at = x.groupOf_.size();
    if (at % SummaryIndex::kChunk == 0) {
      x.chunks_.push_back(std::make_shared<std::vector<Summary>>(SummaryIndex::kChunk));
    }
    (*x.chunks_.back())[at % SummaryIndex::kChunk] = std::move(row);
    x.groupOf_.push_back(0);
  }
  pending_.clear();

  // Groups whose kept row changed, or that are new, move in the order list.
  std::vector<std::uint32_t> moved;
  for (auto r = first; r < x.size(); ++r) {
    const Summary& s = x.Row(r);
    auto [it, added] = groupByOrder_.try_emplace(s.Order, static_cast<std::uint32_t>(x.groups_.size()));
    const std::uint32_t g = it->second;
    x.groupOf_[r] = g;
    if (added) {
      x.groups_.push_back(SummaryIndex::Group{r, 1});
      moved.push_back(g);
      continue;
    }
    SummaryIndex::Group& group = x.groups_[g];
    ++group.count;
    if (s.Revision >= x.Row(group.kept).Revision) {
      group.kept = r;
      moved.push_back(g);
    }
  }

  auto rowBefore = [&x](std::uint32_t a, std::uint32_t b) { return x.before(a, b); };
  std::vector<std::uint32_t> added(x.size() - first);
  for (std::size_t k = 0; k < added.size(); ++k) added[k] = first + static_cast<std::uint32_t>(k);
  std::sort(added.begin(), added.end(), rowBefore);
  std::vector<std::uint32_t> rows;
  rows.reserve(x.size());
  std::merge(x.rowsListed_.begin(), x.rowsListed_.end(), added.begin(), added.end(), std::back_inserter(rows),
             rowBefore);
  x.rowsListed_ = std::move(rows);

  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  std::vector<char> isMoved(x.groups_.size(), 0);
  for (const std::uint32_t g : moved) isMoved[g] = 1;
  auto groupBefore = [&x](std::uint32_t a, std::uint32_t b) { return x.before(x.groups_[a].kept, x.groups_[b].kept); };
  std::sort(moved.begin(), moved.end(), groupBefore);
  std::vector<std::uint32_t> stays;
  stays.reserve(x.ordersListed_.size());
  std::copy_if(x.ordersListed_.begin(), x.ordersListed_.end(), std::back_inserter(stays),
               [&isMoved](std::uint32_t g) { return isMoved[g] == 0; });
  std::vector<std::uint32_t> orders;
  orders.reserve(x.groups_.size());
  std::merge(stays.begin(), stays.end(), moved.begin(), moved.end(), std::back_inserter(orders), groupBefore);
  x.ordersListed_ = std::move(orders);

  current_ = std::move(next);
  return current_;
}

void SummaryIndexBuilder::Reset() {
  current_.reset();
  pending_.clear();
  groupByOrder_.clear();
}

std::shared_ptr<const SummaryIndex> IndexSummaries(std::vector<Summary> summaries) {
  SummaryIndexBuilder b;
  // The first answered is the last filed: ties of the list order go to the earlier answered.
  for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) b.Add(std::move(*it));
  return b.Index();
}

}  // namespace veltrano::weighing
