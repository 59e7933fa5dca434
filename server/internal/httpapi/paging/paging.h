// The toolkit of every list route that pages or sorts: the "page", "size", "sort" and "order"
// parameters checked against the route's limits and sort columns, a stable sort with a tie-break and
// missing values last, the page cut out of rows held in memory, and the folded form of texts that
// sorting and searching compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/net/url.h"

namespace veltrano::paging {

inline constexpr std::int64_t kMaxPage = INT64_MAX;

// One page of rows: {"items": [...], "page": n, "size": n, "total": n}; items is never null.
template <class T>
struct Page {
  std::vector<T> Items;
  std::int64_t Number = 1;
  std::int64_t Size = 0;
  std::int64_t Total = 0;

  static void JsonFields(json::Fields<Page>& f) {
    f.Field("items", &Page::Items);
    f.Field("page", &Page::Number);
    f.Field("size", &Page::Size);
    f.Field("total", &Page::Total);
  }
};

// A requested sort; an empty Key requests none.
struct Sorting {
  std::string Key;
  bool Descending = false;
  friend bool operator==(const Sorting&, const Sorting&) = default;
};

// A page number and size as read from the query.
struct Window {
  std::int64_t Page = 1;
  std::int64_t Size = 0;
  friend bool operator==(const Window&, const Window&) = default;
};

// A sort column: Key is the wire name in "sort" (case-sensitive); Less orders ascending; rows for which
// Last holds come after all others in both directions and keep their order.
template <class T>
struct Column {
  std::string Key;
  std::function<bool(const T&, const T&)> Less;
  std::function<bool(const T&)> Last;
};

template <class T>
using Columns = std::vector<Column<T>>;

// Page (default 1) and size (default default_size, at most ceiling) from the last value of each.
// A route whose default is below 1 or whose ceiling is below the default is a programming fault.
Result<Window> Read(const net::Values& query, std::int64_t default_size, std::int64_t ceiling);
// As Read, but only when "page" or "size" is present; nullopt asks for no window.
Result<std::optional<Window>> ReadWindow(const net::Values& query, std::int64_t default_size, std::int64_t ceiling);
// The first "sort" and "order", trimmed, checked against keys.
Result<Sorting> ReadSortingKeys(const net::Values& query, const std::vector<std::string_view>& keys);

template <class T>
Result<Sorting> ReadSorting(const net::Values& query, const Columns<T>& columns) {
  std::vector<std::string_view> keys;
  keys.reserve(columns.size());
  for (const auto& c : columns) keys.push_back(c.Key);
  return ReadSortingKeys(query, keys);
}

// Trimmed, lower case per code point, then ä, ö, ü and ß spelled out as a, o, u and ss.
std::string Fold(std::string_view text);

// Blank texts last; others by their folded bytes.
template <class T>
Column<T> TextColumn(std::string key, std::function<std::string(const T&)> text) {
  return Column<T>{std::move(key), [text](const T& a, const T& b) { return Fold(text(a)) < Fold(text(b)); },
                   [text](const T& r) { return Fold(text(r)).empty(); }};
}

// Negative ranks (unknown values) last; others by rank.
template <class T>
Column<T> RankedColumn(std::string key, std::function<int(const T&)> rank) {
  return Column<T>{std::move(key), [rank](const T& a, const T& b) { return rank(a) < rank(b); },
                   [rank](const T& r) { return rank(r) < 0; }};
}

namespace detail {

// -1 before, 0 equal, 1 after.
template <class T>
using Comparison = std::function<int(const T&, const T&)>;

template <class T>
Comparison<T> ComparisonOf(std::string_view key, bool descending, const Columns<T>& columns) {
  if (key.empty()) return nullptr;
  auto it = std::ranges::find_if(columns, [&](const Column<T>& c) { return c.Key == key; });
  if (it == columns.end() || !it->Less) return nullptr;
  const Column<T>* col = &*it;
  return [col, descending](const T& a, const T& b) {
    const bool la = col->Last && col->Last(a);
    const bool lb = col->Last && col->Last(b);
    if (la || lb) return la == lb ? 0 : la ? 1 : -1;
    const T& x = descending ? b : a;
    const T& y = descending ? a : b;
    if (col->Less(x, y)) return -1;
    if (col->Less(y, x)) return 1;
    return 0;
  };
}

// The row range of page within n rows of the given size; empty beyond the end.
std::pair<std::size_t, std::size_t> Bounds(std::size_t n, std::int64_t page, std::int64_t size);

}  // namespace detail

// The rows sorted by key and then by the tie-break, stably; unchanged when key names no comparable
// column. The input is left as it is.
template <class T>
std::vector<T> SortThen(const std::vector<T>& rows, std::string_view key, bool descending, std::string_view tie_key,
                        bool tie_descending, const Columns<T>& columns) {
  auto first = detail::ComparisonOf(key, descending, columns);
  if (!first) return rows;
  detail::Comparison<T> tie;
  if (!(tie_key == key && tie_descending == descending)) tie = detail::ComparisonOf(tie_key, tie_descending, columns);
  std::vector<T> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const T& a, const T& b) {
    int c = first(a, b);
    if (c == 0 && tie) c = tie(a, b);
    return c < 0;
  });
  return sorted;
}

template <class T>
Page<T> Of(const std::vector<T>& rows, std::int64_t page, std::int64_t size) {
  auto [from, to] = detail::Bounds(rows.size(), page, size);
  return Page<T>{
      std::vector<T>(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.begin() + static_cast<std::ptrdiff_t>(to)),
      page, size, static_cast<std::int64_t>(rows.size())};
}

template <class T, class F>
auto Map(const std::vector<T>& rows, std::int64_t page, std::int64_t size, F convert)
    -> Page<std::decay_t<std::invoke_result_t<F, const T&>>> {
  using V = std::decay_t<std::invoke_result_t<F, const T&>>;
  auto [from, to] = detail::Bounds(rows.size(), page, size);
  Page<V> out{{}, page, size, static_cast<std::int64_t>(rows.size())};
  out.Items.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.Items.push_back(convert(rows[i]));
  return out;
}

}  // namespace veltrano::paging
