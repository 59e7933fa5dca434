// The list rows of a pharmacy's protocol, ordered for listing as they are filed: an immutable index that
// any number of lists read at once, and the builder that makes the next one from the rows filed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/internal/domain/weighing/record.h"

namespace veltrano::weighing {

namespace detail {
struct SummaryGrams;
}  // namespace detail

// Never changed once made. Rows are ordered as SortSummaries orders them, rows of the same instant and
// order number the later filed first; each order's kept revision is its highest, the later filed of equals.
class SummaryIndex {
 public:
  std::size_t size() const { return groupOf_.size(); }
  // The filed row at position i (0 is the first filed).
  const Summary& Row(std::size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }

  // Rows matching the query (as Summary::Matches), in list order, IsLatest on each order's highest
  // revision; at most limit rows when limit is above 0.
  std::vector<Summary> Revisions(int limit, std::string_view query) const;
  // One row per order with any matching revision: its kept revision with the count of all, in list order.
  std::vector<Summary> Orders(std::string_view query) const;

 private:
  friend class SummaryIndexBuilder;
  static constexpr std::size_t kChunk = 512;

  struct Group {
    std::uint32_t kept = 0;  // row
    std::uint32_t count = 0;
  };
  // Whether row a is listed before row b.
  bool before(std::uint32_t a, std::uint32_t b) const;
  // The rows matching lowered (at least three bytes), ascending, found through the keys.
  std::vector<std::uint32_t> indexed(std::string_view lowered) const;

  // Rows in chunks of kChunk slots, shared with the indexes made before and after this one. The builder
  // fills only slots past the last row of every index it has made, so no index sees a slot change.
  std::vector<std::shared_ptr<std::vector<Summary>>> chunks_;
  std::vector<std::uint32_t> groupOf_;  // per row
  std::vector<Group> groups_;
  std::vector<std::uint32_t> rowsListed_;    // rows in list order
  std::vector<std::uint32_t> ordersListed_;  // groups in list order, by their kept rows
  // The search keys of consecutive runs of rows, together every row, each run less than half the one
  // before: a filing adds a run and merges only the small ones at the end, and none is ever changed.
  std::vector<std::shared_ptr<const detail::SummaryGrams>> grams_;
};

// Not safe for concurrent use; the indexes it makes are.
class SummaryIndexBuilder {
 public:
  // A row filed after every row added before.
  void Add(Summary row) { pending_.push_back(std::move(row)); }
  // The index of every row added so far; the same one again when nothing was added since.
  std::shared_ptr<const SummaryIndex> Index();
  // Forgets every row.
  void Reset();

 private:
  std::shared_ptr<const SummaryIndex> current_;
  std::vector<Summary> pending_;
  std::unordered_map<std::string, std::uint32_t> groupByOrder_;
};

// The rows of summaries (in the order a repository answers them, which breaks ties of the list order)
// as an index.
std::shared_ptr<const SummaryIndex> IndexSummaries(std::vector<Summary> summaries);

}  // namespace veltrano::weighing
