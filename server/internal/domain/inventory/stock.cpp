/*
 * Turns expiry texts into local midnights, rates them against a given moment, and uses them to
 * order batches for filling and for the stock list. ParseExpiry is the base: ExpiryOf adds state
 * and days left for the stock rows, while FillingExpiryAt adds a far-future fallback that
 * SortBatchesFEFO and FillingLot sort by. BuildStock groups batches under their ReservationKey,
 * sorts each group and then books reservations, in that order, because booking walks the rows from
 * the earliest expiry on. No clock is read; now and the location come from the caller.
 */
#include "server/internal/domain/inventory/stock.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include <re2/re2.h>

#include "base/panic.h"
#include "base/text.h"

namespace veltrano::inventory {

namespace {

RE2::Options quiet() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// Anchored at the start only: a time of day or anything else may follow.
const RE2& isoPattern() {
  static const RE2 re(R"(^(\d{4})-(\d{2})(?:-(\d{2}))?)", quiet());
  return re;
}
const RE2& monthYearPattern() {
  static const RE2 re(R"(^(\d{1,2})[./](\d{4})$)", quiet());
  return re;
}
const RE2& slashDatePattern() {
  static const RE2 re(R"(^(\d{4})/(\d{2})/(\d{2})$)", quiet());
  return re;
}

// Reads the pattern's groups as integers; an absent optional group stays at its default.
bool numbers(std::string_view text, const RE2& re, int& a, int& b, int& c) {
  std::string sa, sb, sc;
  const re2::StringPiece input(text.data(), text.size());
  // RE2 fails a match that is asked for more groups than the pattern has, so a two-group pattern
  // needs its own call.
  bool ok = re.NumberOfCapturingGroups() == 3 ? RE2::PartialMatch(input, re, &sa, &sb, &sc)
                                              : RE2::PartialMatch(input, re, &sa, &sb);
  if (!ok) return false;
  a = std::stoi(sa);
  b = std::stoi(sb);
  // An optional group that took no part leaves sc empty, and the caller's default survives:
  // "2026-03" keeps day 28.
  if (!sc.empty()) c = std::stoi(sc);
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

const time::Zone& required(const time::Zone* location) {
  if (location == nullptr) {
    throw Panic(
        "inventory: ParseExpiry requires an explicit location; an implicit UTC fallback moves every expiry boundary");
  }
  return *location;
}

// floor(d / 24 h), towards negative infinity.
int wholeDays(time::Duration d) {
  constexpr std::int64_t kDay = std::chrono::duration_cast<time::Duration>(std::chrono::hours(24)).count();
  std::int64_t q = d.count() / kDay;
  // Integer division truncates towards zero, so a negative remainder needs one more step down: -10
  // h gives 0, then -1.
  if (d.count() % kDay != 0 && d.count() < 0) --q;
  return static_cast<int>(q);
}

}  // namespace

std::string ToString(ExpiryState s) {
  switch (s) {
    case ExpiryState::kExpired: return "expired";
    case ExpiryState::kSoon: return "soon";
    case ExpiryState::kOk: return "ok";
    default: return "unknown";
  }
}

std::optional<time::Time> exactExpiryDay(int year, int month, int day, const time::Zone& location) {
  // The order matters: the month is checked before daysIn uses it as an index.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return std::nullopt;
  return time::FromCivil(location, year, month, day);
}

std::optional<time::Time> ParseExpiry(std::string_view text, const time::Zone* location) {
  // Checked before the text, so a missing location panics even for an empty expiry.
  const time::Zone& zone = required(location);
  if (text.empty()) return std::nullopt;
  int a = 0, b = 0, day = 28;
  // A leading ISO date settles the result: with month 13 it gives nothing, and the other patterns
  // are not tried.
  if (numbers(text, isoPattern(), a, b, day)) return exactExpiryDay(a, b, day, zone);
  day = 28;
  if (numbers(text, monthYearPattern(), a, b, day)) return exactExpiryDay(b, a, 28, zone);
  if (numbers(text, slashDatePattern(), a, b, day)) return exactExpiryDay(a, b, day, zone);
  return std::nullopt;
}

Expiry ExpiryOf(std::string_view text, time::Time now, int soonDays, const time::Zone* location) {
  const auto at = ParseExpiry(text, location);
  if (!at) return {};
  // A plain duration: a day of a daylight-saving change counts as 24 hours.
  const int d = wholeDays(*at - now);
  // At is the start of the expiry day, so d is already -1 later on that day. With soonDays 60, d =
  // 60 is still soon and d = 61 is ok.
  ExpiryState state = ExpiryState::kSoon;
  if (d < 0) {
    state = ExpiryState::kExpired;
  } else if (d > std::max(soonDays, 0)) {
    state = ExpiryState::kOk;
  }
  return {state, *at, d};
}

time::Time FillingExpiryAt(std::string_view text, const time::Zone* location) {
  if (auto at = ParseExpiry(text, location)) return *at;
  // The dereference relies on ParseExpiry having panicked on a null location.
  return time::FromCivil(*location, 9999, 12, 31);
}

void SortBatchesFEFO(std::vector<Batch>& batches, const time::Zone* location) {
  std::vector<time::Time> keys;
  keys.reserve(batches.size());
  // Each expiry is parsed once here; the sort moves indexes, so keys and batches stay aligned
  // until the final move.
  for (const auto& b : batches) keys.push_back(FillingExpiryAt(b.Expiry, location));
  std::vector<std::size_t> order(batches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
  std::vector<Batch> sorted;
  sorted.reserve(batches.size());
  for (auto i : order) sorted.push_back(std::move(batches[i]));
  batches = std::move(sorted);
}

std::optional<Batch> FillingLot(const std::vector<Batch>& batches, const time::Zone* location) {
  std::vector<Batch> sorted = batches;
  SortBatchesFEFO(sorted, location);
  for (auto& b : sorted) {
    // Zero and negative remainders are passed over. The move takes from the local copy, not from
    // the caller's list.
    if ((b.InitialGrams - b.SoldGrams).Int() > 0) return std::move(b);
  }
  return std::nullopt;
}

// The PZN takes precedence. The name is tried when the PZN is blank or finds nothing, but not when
// it is ambiguous.
ProductMatch Catalog::ResolveFillingProduct(std::string_view pzn, std::string_view name) const {
  ProductMatch m;
  if (!text::TrimSpace(pzn).empty()) m = ByPZN(pzn);
  if (m.Outcome == MatchOutcome::kNone) m = Match(name);
  // An extract gives an empty result, and one found by PZN does not send the search on to the
  // name.
  if (m.Outcome == MatchOutcome::kUnique && m.Product.Kind == Kind::kExtract) return {};
  if (m.Outcome != MatchOutcome::kUnique) m.Product = {};
  return m;
}

// Emptiness is tested before trimming, so a slug of spaces gives an empty key and the name is not
// used.
std::string ReservationKey(std::string_view slug, std::string_view name) {
  return text::ToLower(text::TrimSpace(!slug.empty() ? slug : name));
}

void SortByExpiry(std::vector<StockRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const StockRow& x, const StockRow& y) {
    if (x.Expiry.Known() != y.Expiry.Known()) return x.Expiry.Known();
    return x.Expiry.Known() && x.Expiry.At < y.Expiry.At;
  });
}

std::vector<StockRow> BuildStock(const std::vector<Batch>& batches, const Reservations& reservations, time::Time now,
                                 int soonDays, const time::Zone* location) {
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<StockRow>> groups;
  for (const auto& b : batches) {
    std::string key = ReservationKey(b.Slug, b.Name);
    auto [it, added] = groups.try_emplace(key);
    if (added) keys.push_back(std::move(key));
    StockRow row;
    row.Batch = b;
    row.OnHand = b.InitialGrams - b.SoldGrams;
    row.Expiry = ExpiryOf(b.Expiry, now, soonDays, location);
    if (b.EKPricePerGram.Int() > 0) {
      row.ValueEK = Value(b.EKPricePerGram, row.OnHand);
      row.ValueKnown = true;
    }
    it->second.push_back(std::move(row));
  }

  std::vector<StockRow> out;
  out.reserve(batches.size());
  for (const auto& key : keys) {
    auto& rows = groups[key];
    SortByExpiry(rows);
    // The lookup is exact, so reservations must be keyed the way ReservationKey builds keys.
    const auto r = reservations.find(key);
    Grams left = r == reservations.end() ? Grams() : r->second;
    for (auto& row : rows) {
      // Rows with unknown stock or nothing on hand take no share and leave the remainder
      // untouched. With 5000 reserved and 3000 then 4000 on hand, the rows take 3000 and 2000.
      if (row.Batch.StockKnown && row.OnHand > Grams() && left > Grams()) {
        row.Reserved = std::min(row.OnHand, left);
        left -= row.Reserved;
      }
      row.Available = row.OnHand - row.Reserved;
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace veltrano::inventory
