// The partner API's rate signals for one API key: the requests this server sent in the last minute,
// the windows of the partner's counter that answers reported, and holds after a refusal. It answers
// how long to wait before the next request and how long a run of requests would take. It never reads
// a clock and never waits: every operation takes the current point in time from its caller.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/http/header.h"
#include "base/time/time.h"

namespace veltrano::shoprate {

// The rate headers of one answer; a reading without Known is ignored.
struct Reading {
  std::int64_t Limit = 0;
  std::int64_t Remaining = 0;
  time::Duration Reset{0};
  time::Time At;
  bool Known = false;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// One window of the partner's counter with the lowest remaining count reported for it.
struct Bundle {
  time::Time Start;
  std::int64_t Remaining = 0;
  time::Time Expires;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// "X-RateLimit-Limit", "X-RateLimit-Remaining" and "X-RateLimit-Reset" read at `at`.
Reading Read(const http::Header& header, time::Time at);
// "Retry-After" as whole seconds of 0 or more; anything else (an HTTP date included) is absent.
std::pair<time::Duration, bool> RetryAfter(const http::Header& header);

// The zero value is an empty, usable ledger. Every operation holds the mutex for its whole run.
class Ledger {
 public:
  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // A request went out at `at`.
  void Sent(time::Time at);
  // The rate headers of an answer.
  void Observe(const Reading& reading);
  // A 429 refusal read at `at`, with its Retry-After and whether that was present.
  void Refused(time::Time at, time::Duration retry_after, bool known);
  // How long to wait from `at` before the next request; never negative.
  time::Duration Gap(time::Time at);
  // How long from `at` until n more requests could all have been sent; 0 for n of 0 or less.
  time::Duration Forecast(time::Time at, std::int64_t n);
  // The live windows after pruning, earliest start first.
  std::vector<Bundle> Bundles(time::Time at);

 private:
  void prune(time::Time at);
  bool warm() const;
  time::Duration ownAllowanceWait(time::Time at) const;
  time::Duration sharedWait(time::Time at) const;
  time::Duration ownForecast(time::Time base, std::int64_t n) const;
  time::Duration sharedForecast(time::Time base, std::int64_t n) const;

  std::mutex mu;
  std::vector<Bundle> bundles;
  std::int64_t answers = 0;
  std::deque<time::Time> sent;
  time::Time holdUntil;
  time::Time resetUntil;
};

}  // namespace veltrano::shoprate
