/*
 * Works out from past traffic when the next request may go out. Sent, Observe and Refused feed in
 * sends, rate headers and refusals; Gap and Forecast turn them into a wait, taking the longer of
 * what the server's own allowance and the partner's counter ask for. With few answers the ledger
 * is cold and spaces requests evenly; once warm it relies on the reported windows. The wait and
 * forecast helpers expect the lock to be held and old entries to be pruned.
 */
#include "server/internal/integrations/shop/shoprate/ledger.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::shoprate {
namespace {

using namespace std::chrono_literals;

constexpr time::Duration kWindow = 60s;
constexpr std::size_t kOwnAllowance = 60;
constexpr time::Duration kColdSpacing = 1100ms;
constexpr std::int64_t kLowRemaining = 10;
// Goes with kLowRemaining: Gap waits once 10 or fewer are left, so Forecast does not count those
// 10 as usable.
constexpr std::int64_t kReserve = 10;
constexpr std::int64_t kPerLaterWindow = 50;
constexpr time::Duration kSameWindow = 2s;
constexpr std::size_t kBundleCap = 8;
constexpr std::int64_t kWarmAnswers = 4;
constexpr time::Duration kLongestRetryAfter = 300s;
constexpr std::int64_t kLongestReset = 60;

std::optional<std::int64_t> headerInt(const http::Header& header, std::string_view name) {
  const auto values = header.Values(name);
  if (values.empty()) return std::nullopt;
  const std::string_view v = text::TrimSpace(values.front());
  if (v.empty()) return std::nullopt;
  auto n = strconv::ParseInt(v, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

time::Duration atLeastZero(time::Duration d) { return std::max(d, time::Duration(0)); }

}  // namespace

Reading Read(const http::Header& header, time::Time at) {
  Reading r;
  r.At = at;
  const auto limit = headerInt(header, "X-RateLimit-Limit");
  const auto remaining = headerInt(header, "X-RateLimit-Remaining");
  const auto reset = headerInt(header, "X-RateLimit-Reset");
  if (!limit || !remaining || !reset) return r;
  if (*limit <= 0 || *remaining < 0 || *remaining > *limit || *reset < 0 || *reset > kLongestReset) return r;
  r.Limit = *limit;
  r.Remaining = *remaining;
  r.Reset = std::chrono::seconds(*reset);
  r.Known = true;
  return r;
}

std::pair<time::Duration, bool> RetryAfter(const http::Header& header) {
  const auto secs = headerInt(header, "Retry-After");
  // Beyond this many seconds the span would not fit a duration; the ledger cuts at 300 s anyway.
  constexpr std::int64_t kMaxSeconds = 9'000'000'000;
  if (!secs || *secs < 0) return {time::Duration(0), false};
  return {std::chrono::seconds(std::min(*secs, kMaxSeconds)), true};
}

// Needs the lock. A window that ends exactly at the given time is already gone, and once none is
// left the answer count restarts, which makes the ledger cold.
void Ledger::prune(time::Time at) {
  std::erase_if(bundles, [&](const Bundle& b) { return !b.Expires.After(at); });
  if (bundles.empty()) answers = 0;
  const time::Time horizon = at - kWindow;
  while (!sent.empty() && !sent.front().After(horizon)) sent.pop_front();
}

bool Ledger::warm() const { return bundles.size() >= 2 || (bundles.size() == 1 && answers >= kWarmAnswers); }

void Ledger::Sent(time::Time at) {
  std::lock_guard lock(mu);
  prune(at);
  sent.push_back(at);
}

void Ledger::Observe(const Reading& reading) {
  if (!reading.Known) return;
  std::lock_guard lock(mu);
  prune(reading.At);
  ++answers;
  // Stays outside the bundles, since Refused clears those and may still need this time for its
  // hold.
  resetUntil = reading.At + reading.Reset;
  // A reading at 10:00:00 with 30 s to reset gives a start of 09:59:30. Resets come in whole
  // seconds, so readings of one window can differ a little; up to 2 s apart they share a bundle,
  // which keeps its first start.
  const time::Time start = reading.At + reading.Reset - kWindow;
  for (auto& b : bundles) {
    const time::Duration apart = b.Start - start;
    if (apart <= kSameWindow && apart >= -kSameWindow) {
      b.Remaining = std::min(b.Remaining, reading.Remaining);
      return;
    }
  }
  if (bundles.size() >= kBundleCap) {
    // Bundles are stored in order of arrival, so the earliest start must be sorted to the front
    // before it is dropped.
    std::stable_sort(bundles.begin(), bundles.end(),
                     [](const Bundle& a, const Bundle& b) { return a.Start < b.Start; });
    bundles.erase(bundles.begin());
  }
  bundles.push_back(Bundle{start, reading.Remaining, start + kWindow});
}

void Ledger::Refused(time::Time at, time::Duration retry_after, bool known) {
  std::lock_guard lock(mu);
  prune(at);
  bundles.clear();
  answers = 0;
  time::Time hold;
  if (known) {
    hold = at + std::min(retry_after, kLongestRetryAfter);
  } else if (resetUntil.After(at)) {
    hold = resetUntil;
  } else {
    hold = at + kWindow;
  }
  // A hold is never shortened: after one of 120 s, a refusal a second later asking for 5 s changes
  // nothing.
  if (hold.After(holdUntil)) holdUntil = hold;
}

time::Duration Ledger::ownAllowanceWait(time::Time at) const {
  if (sent.size() < kOwnAllowance) return time::Duration(0);
  // Counts from the back: with 60 sends 500 ms apart, asked 30 s after the first, the 60th latest
  // is that first one and leaves the window in 30 s.
  return sent[sent.size() - kOwnAllowance] + kWindow - at;
}

time::Duration Ledger::sharedWait(time::Time at) const {
  if (!warm()) {
    if (sent.empty()) return time::Duration(0);
    return sent.back() + kColdSpacing - at;
  }
  std::optional<time::Time> earliest;
  for (const auto& b : bundles) {
    if (b.Remaining > kLowRemaining) continue;
    // Of several low windows the first to end decides: 10 left for 50 s and 8 left for 30 s give a
    // wait of 30 s.
    if (!earliest || b.Expires.Before(*earliest)) earliest = b.Expires;
  }
  if (!earliest) return time::Duration(0);
  return *earliest - at;
}

time::Duration Ledger::Gap(time::Time at) {
  std::lock_guard lock(mu);
  prune(at);
  time::Duration gap(0);
  gap = std::max(gap, holdUntil - at);
  gap = std::max(gap, ownAllowanceWait(at));
  gap = std::max(gap, sharedWait(at));
  return gap;
}

time::Duration Ledger::ownForecast(time::Time base, std::int64_t n) const {
  std::vector<time::Time> planned(sent.begin(), sent.end());
  time::Time t = base;
  for (std::int64_t i = 0; i < n; ++i) {
    // Each planned send goes out once the 60th latest before it is a minute old, so from an empty
    // ledger 61 requests take 60 s.
    if (planned.size() >= kOwnAllowance) {
      const time::Time free = planned[planned.size() - kOwnAllowance] + kWindow;
      if (free.After(t)) t = free;
    }
    planned.push_back(t);
  }
  return t - base;
}

time::Duration Ledger::sharedForecast(time::Time base, std::int64_t n) const {
  if (!warm()) return kColdSpacing * n;
  // A warm ledger has at least one bundle, so this is set after the loop.
  const Bundle* tightest = nullptr;
  for (const auto& b : bundles) {
    if (tightest == nullptr || b.Remaining < tightest->Remaining ||
        (b.Remaining == tightest->Remaining && b.Expires.After(tightest->Expires)))
      tightest = &b;
  }
  const std::int64_t spare = std::max<std::int64_t>(tightest->Remaining - kReserve, 0);
  if (n <= spare) return time::Duration(0);
  // Rounds up to whole windows. With 30 left and 40 s to the end, 20 are spare; 71 requests leave
  // 51 over, which need 2 windows, so 40 s plus 60 s.
  const std::int64_t windows = (n - spare + kPerLaterWindow - 1) / kPerLaterWindow;
  return atLeastZero(tightest->Expires - base) + kWindow * (windows - 1);
}

time::Duration Ledger::Forecast(time::Time at, std::int64_t n) {
  if (n <= 0) return time::Duration(0);
  std::lock_guard lock(mu);
  prune(at);
  // A hold can move base past the end of a window, which is why sharedForecast floors that span at
  // 0.
  const time::Time base = holdUntil.After(at) ? holdUntil : at;
  return (base - at) + std::max(ownForecast(base, n), sharedForecast(base, n));
}

std::vector<Bundle> Ledger::Bundles(time::Time at) {
  std::lock_guard lock(mu);
  prune(at);
  std::vector<Bundle> out = bundles;
  std::stable_sort(out.begin(), out.end(), [](const Bundle& a, const Bundle& b) { return a.Start < b.Start; });
  return out;
}

}  // namespace veltrano::shoprate
