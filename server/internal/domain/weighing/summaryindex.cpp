#include "server/internal/domain/weighing/summaryindex.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "base/text.h"

namespace veltrano::weighing {

namespace detail {

// For each four bytes of the lowered search fields of rows [first, first + count), and each field's last
// three bytes followed by a zero byte: the rows holding them, ascending. keys ascending; the rows of keys[k] are
// rows[starts[k]] up to rows[starts[k + 1]].
struct SummaryGrams {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> rows;

  std::span<const std::uint32_t> of(std::uint32_t key) const {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) return {};
    const auto k = static_cast<std::size_t>(it - keys.begin());
    return {rows.data() + starts[k], rows.data() + starts[k + 1]};
  }
  // The rows of every key from lo to hi, each row once, ascending.
  std::vector<std::uint32_t> within(std::uint32_t lo, std::uint32_t hi) const {
    const auto from = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), lo) - keys.begin());
    const auto to = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), hi) - keys.begin());
    std::vector<std::uint32_t> out(rows.begin() + starts[from], rows.begin() + starts[to]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

}  // namespace detail

namespace {

using detail::SummaryGrams;

// Queries this long or longer are found through the index. Keys are four bytes, more telling than three
// in numbers; a query of three finds its rows under every key that begins with it.
constexpr std::size_t kGram = 3;

// Fields as text::ToLower gives them, into one reused buffer: ASCII, nearly every field, without an
// allocation per field.
class lowerer {
 public:
  std::string_view operator()(std::string_view field) {
    buf_.assign(field);
    for (char& c : buf_) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        buf_ = text::ToLower(field);
        break;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return buf_;
  }

 private:
  std::string buf_;
};

// lowered is the query already trimmed and lowered.
bool matchesLowered(const Summary& s, std::string_view lowered, lowerer& lower) {
  if (lowered.empty()) return true;
  for (const std::string* field : {&s.Order, &s.Customer, &s.BatchNumber}) {
    if (lower(*field).find(lowered) != std::string_view::npos) return true;
  }
  return false;
}

std::string lowerQuery(std::string_view query) { return text::ToLower(text::TrimSpace(query)); }

std::uint32_t byteAt(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
// The four bytes from i; past the end, zero.
std::uint32_t keyAt(std::string_view s, std::size_t i) {
  return byteAt(s, i) << 24 | byteAt(s, i + 1) << 16 | byteAt(s, i + 2) << 8 | byteAt(s, i + 3);
}

// Stable by the key in the upper 32 bits, so each key's rows stay ascending.
void sortByKey(std::vector<std::uint64_t>& pairs) {
  std::vector<std::uint64_t> spare(pairs.size());
  for (const int shift : {32, 43, 54}) {
    std::array<std::uint32_t, 2049> at{};
    for (const std::uint64_t p : pairs) ++at[((p >> shift) & 0x7ff) + 1];
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const std::uint64_t p : pairs) spare[at[(p >> shift) & 0x7ff]++] = p;
    pairs.swap(spare);
  }
}

std::shared_ptr<const SummaryGrams> gramsOf(const SummaryIndex& x, std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint64_t> pairs;
  pairs.reserve(std::size_t{end - first} * 32);
  lowerer lower;
  for (std::uint32_t r = first; r < end; ++r) {
    const Summary& s = x.Row(r);
    for (const std::string* field : {&s.Order, &s.Customer, &s.BatchNumber}) {
      const std::string_view f = lower(*field);
      for (std::size_t i = 0; i + kGram <= f.size(); ++i) pairs.push_back(std::uint64_t{keyAt(f, i)} << 32 | r);
    }
  }
  sortByKey(pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  auto g = std::make_shared<SummaryGrams>();
  g->first = first;
  g->count = end - first;
  g->rows.reserve(pairs.size());
  for (const std::uint64_t p : pairs) {
    const auto key = static_cast<std::uint32_t>(p >> 32);
    if (g->keys.empty() || g->keys.back() != key) {
      g->keys.push_back(key);
      g->starts.push_back(static_cast<std::uint32_t>(g->rows.size()));
    }
    g->rows.push_back(static_cast<std::uint32_t>(p));
  }
  g->starts.push_back(static_cast<std::uint32_t>(g->rows.size()));
  return g;
}

// The keys of a's rows and of b's, which follow them.
std::shared_ptr<const SummaryGrams> merged(const SummaryGrams& a, const SummaryGrams& b) {
  auto g = std::make_shared<SummaryGrams>();
  g->first = a.first;
  g->count = a.count + b.count;
  g->keys.reserve(a.keys.size() + b.keys.size());
  g->starts.reserve(a.keys.size() + b.keys.size() + 1);
  g->rows.reserve(a.rows.size() + b.rows.size());
  auto take = [&g](const SummaryGrams& from, std::size_t k) {
    g->rows.insert(g->rows.end(), from.rows.begin() + from.starts[k], from.rows.begin() + from.starts[k + 1]);
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.keys.size() || j < b.keys.size()) {
    const bool fromA = j == b.keys.size() || (i < a.keys.size() && a.keys[i] <= b.keys[j]);
    const bool fromB = i == a.keys.size() || (j < b.keys.size() && b.keys[j] <= a.keys[i]);
    g->keys.push_back(fromA ? a.keys[i] : b.keys[j]);
    g->starts.push_back(static_cast<std::uint32_t>(g->rows.size()));
    if (fromA) take(a, i++);
    if (fromB) take(b, j++);
  }
  g->starts.push_back(static_cast<std::uint32_t>(g->rows.size()));
  return g;
}

// Keeps the candidates that list holds; both ascending. Comparable lists are merged without branches,
// a list far longer than the candidates is searched.
void intersect(std::vector<std::uint32_t>& candidates, std::span<const std::uint32_t> list) {
  std::size_t kept = 0;
  if (candidates.size() * 16 < list.size()) {
    auto it = list.begin();
    for (const std::uint32_t r : candidates) {
      it = std::lower_bound(it, list.end(), r);
      if (it == list.end()) break;
      if (*it == r) candidates[kept++] = r;
    }
  } else {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < candidates.size() && j < list.size()) {
      const std::uint32_t a = candidates[i];
      const std::uint32_t b = list[j];
      candidates[kept] = a;
      kept += a == b ? 1 : 0;
      i += a <= b ? 1 : 0;
      j += b <= a ? 1 : 0;
    }
  }
  candidates.resize(kept);
}

// Past this many candidates left, checking each costs less than searching the longer lists.
constexpr std::size_t kFewCandidates = 8;

// Sorting a few found rows beats walking a whole list.
bool fewOf(std::size_t found, std::size_t all) { return found * 16 < all; }

}  // namespace

bool Summary::Matches(std::string_view query) const {
  lowerer lower;
  return matchesLowered(*this, lowerQuery(query), lower);
}

bool SummaryIndex::before(std::uint32_t a, std::uint32_t b) const {
  const Summary& x = Row(a);
  const Summary& y = Row(b);
  if (x.RecordedAt != y.RecordedAt) return x.RecordedAt > y.RecordedAt;
  if (x.Order != y.Order) return x.Order < y.Order;
  return a > b;
}

std::vector<std::uint32_t> SummaryIndex::indexed(std::string_view lowered) const {
  // A matching row holds every four bytes of the query in one field; candidates are checked by the match.
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i + 4 <= lowered.size(); ++i) keys.push_back(keyAt(lowered, i));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::uint32_t> out;
  std::vector<std::span<const std::uint32_t>> lists;
  std::vector<std::uint32_t> candidates;
  lowerer lower;
  for (const auto& run : grams_) {
    if (keys.empty()) {
      const std::uint32_t lo = keyAt(lowered, 0);
      candidates = run->within(lo, lo | 0xff);
    } else {
      lists.clear();
      for (const std::uint32_t key : keys) {
        const auto list = run->of(key);
        if (list.empty()) break;
        lists.push_back(list);
      }
      if (lists.size() < keys.size()) continue;
      std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
      candidates.assign(lists.front().begin(), lists.front().end());
      for (std::size_t k = 1; k < lists.size() && candidates.size() > kFewCandidates; ++k) {
        intersect(candidates, lists[k]);
      }
    }
    for (const std::uint32_t r : candidates) {
      if (matchesLowered(Row(r), lowered, lower)) out.push_back(r);
    }
  }
  return out;
}

std::vector<Summary> SummaryIndex::Revisions(int limit, std::string_view query) const {
  const std::string lowered = lowerQuery(query);
  const std::size_t cap = limit > 0 ? static_cast<std::size_t>(limit) : rowsListed_.size();
  std::vector<Summary> out;
  auto emit = [&](std::uint32_t i) {
    const Summary& s = Row(i);
    out.push_back(s);
    out.back().IsLatest = s.Revision == Row(groups_[groupOf_[i]].kept).Revision;
  };
  if (lowered.size() < kGram) {
    lowerer lower;
    out.reserve(std::min(cap, rowsListed_.size()));
    for (const std::uint32_t i : rowsListed_) {
      if (out.size() == cap) break;
      if (matchesLowered(Row(i), lowered, lower)) emit(i);
    }
    return out;
  }
  std::vector<std::uint32_t> found = indexed(lowered);
  if (fewOf(found.size(), size())) {
    std::sort(found.begin(), found.end(), [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    if (found.size() > cap) found.resize(cap);
    out.reserve(found.size());
    for (const std::uint32_t i : found) emit(i);
    return out;
  }
  std::vector<char> hit(size(), 0);
  for (const std::uint32_t i : found) hit[i] = 1;
  out.reserve(std::min(cap, found.size()));
  for (const std::uint32_t i : rowsListed_) {
    if (out.size() == cap) break;
    if (hit[i] != 0) emit(i);
  }
  return out;
}

std::vector<Summary> SummaryIndex::Orders(std::string_view query) const {
  const std::string lowered = lowerQuery(query);
  std::vector<Summary> out;
  auto emit = [&](std::uint32_t g) {
    out.push_back(Row(groups_[g].kept));
    out.back().RevisionCount = static_cast<int>(groups_[g].count);
    out.back().IsLatest = true;
  };
  // An order is listed when any of its revisions matches, even when its kept one does not.
  std::vector<char> matched;
  if (lowered.size() >= kGram) {
    const std::vector<std::uint32_t> found = indexed(lowered);
    if (fewOf(found.size(), groups_.size())) {
      std::vector<std::uint32_t> hit;
      hit.reserve(found.size());
      for (const std::uint32_t i : found) hit.push_back(groupOf_[i]);
      std::sort(hit.begin(), hit.end());
      hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
      std::sort(hit.begin(), hit.end(),
                [this](std::uint32_t a, std::uint32_t b) { return before(groups_[a].kept, groups_[b].kept); });
      out.reserve(hit.size());
      for (const std::uint32_t g : hit) emit(g);
      return out;
    }
    matched.assign(groups_.size(), 0);
    for (const std::uint32_t i : found) matched[groupOf_[i]] = 1;
  } else if (!lowered.empty()) {
    lowerer lower;
    matched.assign(groups_.size(), 0);
    for (std::size_t i = 0; i < size(); ++i) {
      char& m = matched[groupOf_[i]];
      if (m == 0 && matchesLowered(Row(i), lowered, lower)) m = 1;
    }
  }
  for (const std::uint32_t g : ordersListed_) {
    if (matched.empty() || matched[g] != 0) emit(g);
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

  // Merging each run into the one before once it is half as large keeps the runs few, and a row's
  // keys are copied a logarithmic number of times over all filings.
  if (x.size() > first) x.grams_.push_back(gramsOf(x, first, static_cast<std::uint32_t>(x.size())));
  while (x.grams_.size() > 1 && 2 * x.grams_.back()->count > x.grams_[x.grams_.size() - 2]->count) {
    auto last = merged(*x.grams_[x.grams_.size() - 2], *x.grams_.back());
    x.grams_.pop_back();
    x.grams_.back() = std::move(last);
  }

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
