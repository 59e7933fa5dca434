// Enrichment: pairs every row of a list with at most one entry of a second list by a key, folds the entry
// into the row and marks each row with the outcome, so that a caller can show every row and count how
// well the supplement matched. Rows are never dropped, added or reordered; inputs are never changed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrano::enrichment {

enum class State {
  // Exactly one entry belongs to the row, and the row was merged with it.
  kMatched,
  // The row has no usable key, or no entry has its key.
  kMissing,
  // Another row has the same key, or several entries have it.
  kAmbiguous,
};

// "matched", "missing", "ambiguous".
std::string_view String(State state);
// The state of its text; nullopt for any other text.
std::optional<State> ParseState(std::string_view text);

template <class R>
struct Result {
  // The row, merged when matched, else as it was.
  R Value;
  enrichment::State State = enrichment::State::kMissing;
};

namespace detail {
template <class F, class T>
using KeyOf = typename std::invoke_result_t<F&, const T&>::value_type;
}  // namespace detail

// One result per row, in row order. row_key and entry_key give std::optional<K> (nullopt: no usable key);
// K needs == and a hash. merge(row, entry) gives the merged row and runs at most once per row, only for
// matched rows. A key carried by two rows makes both ambiguous before any entry is looked at.
template <class R, class C, class RowKey, class EntryKey, class Merge, class K = detail::KeyOf<RowKey, R>,
          class Hash = std::hash<K>>
std::vector<Result<R>> Join(const std::vector<R>& rows, const std::vector<C>& entries, RowKey row_key,
                            EntryKey entry_key, Merge merge, Hash hash = Hash()) {
  static_assert(std::is_same_v<detail::KeyOf<EntryKey, C>, K>, "rows and entries are keyed alike");
  static_assert(std::is_invocable_r_v<R, Merge&, const R&, const C&>, "merge takes the row and its entry");

  std::vector<std::optional<K>> keys;
  keys.reserve(rows.size());
  std::unordered_map<K, std::size_t, Hash> rows_per_key(rows.size(), hash);
  for (const R& row : rows) {
    keys.push_back(std::invoke(row_key, row));
    if (keys.back()) ++rows_per_key[*keys.back()];
  }

  // The position of the key's entry; npos once a second entry carries it.
  constexpr std::size_t kAmbiguousEntry = static_cast<std::size_t>(-1);
  std::unordered_map<K, std::size_t, Hash> entry_of(std::min(entries.size(), rows_per_key.size()), hash);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<K> key = std::invoke(entry_key, entries[i]);
    if (!key || !rows_per_key.contains(*key)) continue;
    auto [it, inserted] = entry_of.try_emplace(std::move(*key), i);
    if (!inserted) it->second = kAmbiguousEntry;
  }

  std::vector<Result<R>> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const R& row = rows[i];
    const std::optional<K>& key = keys[i];
    if (!key) {
      out.push_back({row, State::kMissing});
      continue;
    }
    if (rows_per_key.find(*key)->second > 1) {
      out.push_back({row, State::kAmbiguous});
      continue;
    }
    auto entry = entry_of.find(*key);
    if (entry == entry_of.end()) {
      out.push_back({row, State::kMissing});
    } else if (entry->second == kAmbiguousEntry) {
      out.push_back({row, State::kAmbiguous});
    } else {
      out.push_back({std::invoke(merge, row, entries[entry->second]), State::kMatched});
    }
  }
  return out;
}

}  // namespace veltrano::enrichment
