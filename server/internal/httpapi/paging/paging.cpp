/*
 * Turns list query parameters into checked values and cuts page ranges. Read and ReadWindow get
 * page and size through ReadInt, which refuses a bad value instead of clamping it; ReadSortingKeys
 * does the same for sort and order. Fold yields the text form that sorting compares, and Bounds
 * does the page arithmetic for the templates in the header.
 */
#include "server/internal/httpapi/paging/paging.h"

#include "base/panic.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::paging {
namespace {

Result<std::int64_t> ReadInt(const net::Values& query, std::string_view name, std::int64_t fallback, std::int64_t min,
                             std::int64_t max) {
  if (!query.Has(name)) return fallback;
  auto values = query.GetAll(name);
  // A parameter that is present but empty does not fall back to the default: the empty text fails
  // to parse and is refused.
  std::string_view last = values.empty() ? std::string_view() : std::string_view(values.back());
  auto n = strconv::ParseInt(text::TrimSpace(last), 10, 64);
  // A number too large for 64 bits is refused like one out of range.
  if (!n.has_value() || *n < min || *n > max) return Fail(apperr::InvalidParameter(name));
  return *n;
}

}  // namespace

Result<Window> Read(const net::Values& query, std::int64_t default_size, std::int64_t ceiling) {
  if (default_size < 1 || ceiling < default_size) {
    throw Panic("paging: a route needs a default size and a ceiling at or above it");
  }
  // Page is checked before size, so when both are bad the error names "page".
  auto page = ReadInt(query, "page", 1, 1, kMaxPage);
  if (!page.has_value()) return Fail(page.error());
  auto size = ReadInt(query, "size", default_size, 1, ceiling);
  if (!size.has_value()) return Fail(size.error());
  return Window{*page, *size};
}

Result<std::optional<Window>> ReadWindow(const net::Values& query, std::int64_t default_size, std::int64_t ceiling) {
  if (!query.Has("page") && !query.Has("size")) return std::optional<Window>();
  auto w = Read(query, default_size, ceiling);
  if (!w.has_value()) return Fail(w.error());
  return std::optional<Window>(*w);
}

Result<Sorting> ReadSortingKeys(const net::Values& query, const std::vector<std::string_view>& keys) {
  std::string key(text::TrimSpace(query.Get("sort")));
  std::string order(text::TrimSpace(query.Get("order")));
  if (key.empty()) {
    // A direction without a column has nothing to apply to, so it is refused rather than ignored.
    if (!order.empty()) return Fail(apperr::InvalidParameter("order"));
    return Sorting{};
  }
  if (std::ranges::find(keys, std::string_view(key)) == keys.end()) return Fail(apperr::InvalidParameter("sort"));
  if (order.empty() || order == "asc") return Sorting{std::move(key), false};
  if (order == "desc") return Sorting{std::move(key), true};
  return Fail(apperr::InvalidParameter("order"));
}

std::string Fold(std::string_view text) {
  std::string lower = text::ToLower(text::TrimSpace(text));
  // These byte pairs are ä, ö, ü and ß in UTF-8; capitals were lowered above. Most texts hold none
  // and return here without a second copy.
  if (lower.find("\xC3\xA4") == std::string::npos && lower.find("\xC3\xB6") == std::string::npos &&
      lower.find("\xC3\xBC") == std::string::npos && lower.find("\xC3\x9F") == std::string::npos) {
    return lower;
  }
  std::string out;
  out.reserve(lower.size() + 4);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '\xC3' && i + 1 < lower.size()) {
      switch (lower[i + 1]) {
        case '\xA4':
          out += 'a';
          ++i;
          continue;
        case '\xB6':
          out += 'o';
          ++i;
          continue;
        case '\xBC':
          out += 'u';
          ++i;
          continue;
        case '\x9F':
          out += "ss";
          ++i;
          continue;
        // Other letters with this lead byte, such as è, are copied unchanged, one byte per round.
        default: break;
      }
    }
    out += lower[i];
  }
  return out;
}

namespace detail {

std::pair<std::size_t, std::size_t> Bounds(std::size_t n, std::int64_t page, std::int64_t size) {
  if (n == 0 || page < 1 || size < 1) return {0, 0};
  const std::uint64_t un = n;
  const std::uint64_t us = static_cast<std::uint64_t>(size);
  const std::uint64_t pages = un / us + (un % us != 0 ? 1 : 0);
  // Checked before the multiplication because page may be as large as INT64_MAX. With 25 rows of
  // size 10 there are 3 pages; page 3 gives rows 20 up to 25.
  if (static_cast<std::uint64_t>(page) > pages) return {0, 0};
  const std::uint64_t from = us * (static_cast<std::uint64_t>(page) - 1);
  const std::uint64_t to = std::min(un, from + us);
  return {static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
}

}  // namespace detail
}  // namespace veltrano::paging
