/*
 * Spaces out calls to a partner and decides which cached data to refresh next. A call passed to
 * Schedule becomes a ticket in a queue; one detached thread admits the tickets singly, interactive
 * ones first, after the owed gap, a throttle block and the host's own budget, and waits until the
 * admitted call is done. Retry-After headers and reply texts are turned into bounded waits, which
 * ThrottleFor makes into a block. Separately, the warm set tracks reads, costs and fetch times of
 * registered cells and names the one most overdue. Time comes from an injected clock throughout.
 */
#include "server/internal/integrations/telemedicine/pacing/pacing.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <re2/re2.h>

#include "base/net/url.h"
#include "base/strconv.h"
#include "base/sync/sync.h"
#include "base/text.h"
#include "server/internal/integrations/telemedicine/pacing/pacing_internal.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::telemedicine::pacing {

using namespace std::chrono_literals;

namespace {

const ContextKey<Lane> kLaneKey;

// Now comes from the wrapped clock, but Sleep waits on the context, so moving the wrapped clock
// forward does not shorten a sleep in progress.
class timerClock final : public Clock {
 public:
  explicit timerClock(std::shared_ptr<time::Clock> clock) : clock_(std::move(clock)) {}
  time::Time Now() const override { return clock_->Now(); }
  Error Sleep(const Context& ctx, time::Duration d) const override {
    // Nothing to wait for, but an ended context is still reported, so callers need no check of
    // their own.
    if (d <= time::Duration(0)) return ctx.Err();
    // WaitFor returns true when the context ended before the time was up.
    if (ctx.WaitFor(std::chrono::duration_cast<veltrano::Clock::duration>(d))) return ctx.Err();
    return {};
  }

 private:
  std::shared_ptr<time::Clock> clock_;
};

// A negative wait means no usable value and becomes the default. Zero is a valid wait and stays
// zero, and anything too long is cut to the longest throttle.
time::Duration bounded(time::Duration d) {
  if (d < time::Duration(0)) return kDefaultThrottle;
  return std::min(d, kLongestThrottle);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits and an optional fraction.
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // One side of the dot may be empty, but not both: "5", "+5", "5." and ".5" pass, while "", "-"
  // and "." do not.
  return !(whole.empty() && fraction.empty()) && std::all_of(whole.begin(), whole.end(), isDigit) &&
         std::all_of(fraction.begin(), fraction.end(), isDigit);
}

// The seconds of a decimal number, bounded to the longest throttle before any duration is made, so
// that no text can overflow it; none for a negative number.
std::optional<time::Duration> decimalSeconds(std::string_view s) {
  bool negative = false;
  // Reads the first character unchecked, so the text must have passed isDecimal, which refuses an
  // empty one.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // Tested before the sign, so that "-0.0" counts as zero and not as a negative number.
  if (whole.empty() && fraction.find_first_not_of('0') == std::string_view::npos) return time::Duration(0);
  if (negative) return std::nullopt;
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestThrottle).count();
  // Three digits without leading zeros are at least 100 seconds and are taken as the longest
  // throttle without being read. The loop below therefore sees at most 99, however long the text
  // is.
  if (whole.size() > 2) return kLongestThrottle;
  // Holds whole seconds until the multiplication below turns them into nanoseconds. For "2.5" it
  // goes from 2 to 2,000,000,000, and the fraction digit adds 5 × 100,000,000.
  std::int64_t ns = 0;
  for (char c : whole) ns = ns * 10 + (c - '0');
  if (ns > longest) return kLongestThrottle;
  ns *= 1'000'000'000;
  std::int64_t scale = 100'000'000;
  // The scale reaches zero after nine digits, so anything finer than a nanosecond is dropped.
  for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) ns += (fraction[i] - '0') * scale;
  // The fraction can still carry a value whose whole part equals the limit beyond it.
  return std::min(time::Duration(ns), kLongestThrottle);
}

// time.Parse's literal matching: a run of spaces in the layout matches any run of spaces.
bool skipLiteral(std::string_view& value, std::string_view lit) {
  while (!lit.empty()) {
    if (lit.front() == ' ') {
      // A blank in the layout needs a blank in the value, unless the value has ended. After that
      // both runs are dropped, whatever their lengths.
      if (!value.empty() && value.front() != ' ') return false;
      while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value.front() != lit.front()) return false;
    value.remove_prefix(1);
    lit.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
std::optional<int> number(std::string_view& value, bool fixed) {
  if (value.empty() || !isDigit(value[0])) return std::nullopt;
  // A single digit, as in "7:05", is accepted only when the field is not fixed. The character
  // after it stays in the value for the next literal.
  if (value.size() < 2 || !isDigit(value[1])) {
    if (fixed) return std::nullopt;
    const int n = value[0] - '0';
    value.remove_prefix(1);
    return n;
  }
  const int n = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return n;
}

// The index of the name value starts with, without regard to case.
template <std::size_t N>
std::optional<int> lookup(std::string_view& value, const std::array<std::string_view, N>& names) {
  // Removes the matched name from the value and leaves the value untouched when none matches. Just
  // the beginning is compared, so "Monday" matches "Mon" and the rest has to fit the literal that
  // follows.
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (value.size() >= name.size() && text::EqualFold(value.substr(0, name.size()), name)) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// The index of a weekday only shows that a name was read; it is not compared with the date.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Part { kShortDay, kLongDay, kZeroDay, kUnderDay, kMonth, kYear4, kYear2, kHour, kMinute, kSecond, kZone };

struct Step {
  std::string_view literal;  // matched before the part
  Part part;
};

// The month must be 1 to 12, as it indexes the table. By the leap rule February has 29 days in
// 2000 and 2024, but 28 in 1900.
int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A zone abbreviation of three to five capital letters; every one counts as UTC.
bool zone(std::string_view& value) {
  // Stops after five letters. A sixth capital stays in the value and makes the layout fail when
  // the end of the text is checked.
  std::size_t n = 0;
  while (n < value.size() && n < 5 && value[n] >= 'A' && value[n] <= 'Z') ++n;
  if (n < 3) return false;
  value.remove_prefix(n);
  return true;
}

template <std::size_t N>
std::optional<time::Time> parseLayout(std::string_view value, const std::array<Step, N>& steps, std::string_view tail) {
  // Each step cuts what it matched off the front of the value, so the fields must come in the
  // order of the layout. An unreadable field leaves the result empty or at -1, and both are caught
  // after the switch.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  for (const Step& step : steps) {
    if (!skipLiteral(value, step.literal)) return std::nullopt;
    std::optional<int> got;
    switch (step.part) {
      case Part::kShortDay: got = lookup(value, kShortDays); break;
      case Part::kLongDay: got = lookup(value, kLongDays); break;
      case Part::kZeroDay: got = day = number(value, true).value_or(-1); break;
      case Part::kUnderDay:
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        got = day = number(value, false).value_or(-1);
        break;
      case Part::kMonth:
        if (auto m = lookup(value, kMonths)) got = month = *m + 1;
        break;
      case Part::kYear4:
        if (value.size() >= 4 && std::all_of(value.begin(), value.begin() + 4, isDigit)) {
          got = year = std::stoi(std::string(value.substr(0, 4)));
          value.remove_prefix(4);
        }
        break;
      case Part::kYear2:
        // Two-digit years from 69 on belong to the 1900s, the others to the 2000s: 94 is 1994, 69
        // is 1969 and 68 is 2068.
        if (auto y = number(value, true)) got = year = *y >= 69 ? 1900 + *y : 2000 + *y;
        break;
      case Part::kHour: got = hour = number(value, false).value_or(-1); break;
      case Part::kMinute: got = minute = number(value, true).value_or(-1); break;
      case Part::kSecond: got = second = number(value, true).value_or(-1); break;
      case Part::kZone:
        // The zone has no value to keep; zero just marks the step as matched.
        if (zone(value)) got = 0;
        break;
    }
    if (!got || *got < 0) return std::nullopt;
  }
  // Text left over after the tail makes the whole value invalid.
  if (!skipLiteral(value, tail) || !value.empty()) return std::nullopt;
  // The month's lower bound is tested first because daysIn indexes its table with it. A month that
  // was read is never above 12, since it comes from the name table.
  if (month < 1 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return time::Date(year, month, day, hour, minute, second);
}

// One call waiting for its turn. The admitting thread sets ready once the call may run. The caller
// sets done when it has finished or given up after being admitted, and the thread takes no further
// ticket before that.
struct ticket {
  std::string lane;
  sync::Event ready;
  sync::Event done;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::shared_ptr<Clock> ClockOf(std::shared_ptr<time::Clock> clock) {
  return std::make_shared<timerClock>(clock ? std::move(clock) : time::SystemClock());
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = ClockOf(time::SystemClock());
  return clock;
}

// A missing or unknown lane counts as interactive, so a call is held to the background budget only
// when it was marked for it.
Lane LaneOf(const Context& ctx) {
  const Lane* lane = ctx.Value(kLaneKey);
  return lane != nullptr && *lane == kLaneBackground ? Lane(kLaneBackground) : Lane(kLaneInteractive);
}

namespace internal {

Context withLane(const Context& ctx, std::string_view lane) { return WithValue(ctx, kLaneKey, std::string(lane)); }

std::string hostKey(std::string_view host) {
  const std::string_view trimmed = text::TrimSpace(host);
  if (trimmed.empty()) return "(unknown)";
  std::string raw(trimmed);
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  if (auto u = net::ParseURL(raw); u && !u->Host.empty()) return text::ToLower(u->Host);
  // Text that cannot be parsed as a URL is its own key in lower case, so it still gets a budget.
  return text::ToLower(trimmed);
}

std::optional<time::Time> parseHTTPDate(std::string_view text) {
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
  static constexpr std::array<Step, 7> kIMF = {{{"", Part::kShortDay},
                                                {", ", Part::kZeroDay},
                                                {" ", Part::kMonth},
                                                {" ", Part::kYear4},
                                                {" ", Part::kHour},
                                                {":", Part::kMinute},
                                                {":", Part::kSecond}}};
  // RFC 850: "Monday, 02-Jan-06 15:04:05 MST".
  static constexpr std::array<Step, 8> kRFC850 = {{{"", Part::kLongDay},
                                                   {", ", Part::kZeroDay},
                                                   {"-", Part::kMonth},
                                                   {"-", Part::kYear2},
                                                   {" ", Part::kHour},
                                                   {":", Part::kMinute},
                                                   {":", Part::kSecond},
                                                   {" ", Part::kZone}}};
  // asctime: "Mon Jan _2 15:04:05 2006".
  static constexpr std::array<Step, 7> kAsctime = {{{"", Part::kShortDay},
                                                    {" ", Part::kMonth},
                                                    {" ", Part::kUnderDay},
                                                    {" ", Part::kHour},
                                                    {":", Part::kMinute},
                                                    {":", Part::kSecond},
                                                    {" ", Part::kYear4}}};
  // The layouts exclude each other: after "Mon" the first needs a comma, the second needs the full
  // day name, and the third a blank and the month.
  if (auto t = parseLayout(text, kIMF, " GMT")) return t;
  if (auto t = parseLayout(text, kRFC850, "")) return t;
  return parseLayout(text, kAsctime, "");
}

time::Duration retryAfterAt(const http::Header* header, std::string_view body, time::Time now) {
  // The header wins over the body. Without a header, or with a value that is negative or
  // unreadable, the text of the reply is searched, and after that the default applies.
  if (header != nullptr) {
    const std::string value(text::TrimSpace(header->Get("Retry-After")));
    if (!value.empty()) {
      std::optional<time::Duration> wait;
      if (isDecimal(value)) {
        wait = decimalSeconds(value);
      } else if (auto at = parseHTTPDate(value)) {
        // A date already past means no wait at all, not the default that a negative duration would
        // become in bounded.
        wait = std::max(at->Sub(now), time::Duration(0));
      }
      if (wait) return bounded(*wait);
    }
  }
  // Compiled once and matched anywhere in the body in any case, so "Please Retry in 12 seconds"
  // gives 12.
  static const RE2 kRetryIn("(?i)retry\\s+in\\s+(\\d+)");
  std::string digits;
  if (RE2::PartialMatch(body, kRetryIn, &digits)) {
    auto n = strconv::ParseInt(digits, 10, 64);
    // The pattern matched, so the failure can only be a number too large for 64 bits.
    if (!n) return kDefaultThrottle;
    // Compared as plain seconds before a duration is made, because converting a huge count to a
    // finer unit could overflow.
    if (*n > std::chrono::duration_cast<std::chrono::seconds>(kLongestThrottle).count()) return kLongestThrottle;
    return bounded(std::chrono::seconds(*n));
  }
  return kDefaultThrottle;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------------
// Coordinator

struct Coordinator::State {
  std::shared_ptr<Clock> clock;
  GateFunc gate;
  // Guards the queue, the pumping flag and the times below. The clock and the gate are set before
  // the state is shared and are read without it, which lets the admitting thread sleep while
  // callers go on queueing.
  mutable std::mutex mu;
  std::deque<std::shared_ptr<ticket>> queue;
  // True from the moment a caller decides to start the admitting thread until that thread finds
  // the queue empty. It changes under the same lock as the queue, so two threads never admit at
  // once.
  bool pumping = false;
  time::Time lastStartedAt;
  time::Time blockedUntil;
  std::vector<time::Time> backgroundStarts;

  std::optional<std::string_view> standDownReason() {
    std::lock_guard lock(mu);
    const time::Time now = clock->Now();
    // A throttle block is reported first, even when the background budget is spent as well.
    if (now.Before(blockedUntil)) return kReasonThrottling;
    const time::Time since = now - kBackgroundWindow;
    // Starts exactly one window old are dropped too, so a place becomes free as soon as the window
    // has passed.
    std::erase_if(backgroundStarts, [&](const time::Time& t) { return !t.After(since); });
    if (backgroundStarts.size() >= kBackgroundStartsPerWindow) return kReasonBudgetSpent;
    return std::nullopt;
  }

  std::shared_ptr<ticket> next() {
    std::lock_guard lock(mu);
    if (queue.empty()) {
      // Cleared under the lock that found the queue empty. Were it cleared later, a call queued in
      // between would see a running thread and wait for one that is about to end.
      pumping = false;
      return nullptr;
    }
    // The oldest interactive ticket goes first, and without one the oldest ticket of all.
    // Background calls therefore wait as long as interactive ones keep arriving, while order
    // within a lane is kept.
    auto it = std::find_if(queue.begin(), queue.end(), [](const auto& t) { return t->lane == kLaneInteractive; });
    if (it == queue.end()) it = queue.begin();
    auto t = *it;
    queue.erase(it);
    return t;
  }

  // The owed waits are slept without cancellation and the host's slot reserved with a context that
  // never ends: the spacing promised to the partner holds whatever the caller does meanwhile.
  void admit(const ticket& t) {
    time::Duration owed{0};
    {
      std::lock_guard lock(mu);
      const time::Time now = clock->Now();
      if (!lastStartedAt.IsZero()) owed = lastStartedAt + kCoordinatorGap - now;
      // The waits overlap instead of adding up: with 2 seconds left of the gap and 5 of the block,
      // it sleeps 5 and not 7.
      if (!blockedUntil.IsZero()) owed = std::max(owed, blockedUntil - now);
    }
    if (owed > time::Duration(0)) (void)clock->Sleep(Context(), owed);
    // The gate is optional and may also return no budget; the coordinator's own gap then stands
    // alone.
    if (gate) {
      if (auto budget = gate()) (void)budget->Reserve(Context());
    }
    {
      std::lock_guard lock(mu);
      // Read again after the waits, so the next gap counts from the real start and not from when
      // this ticket was picked.
      lastStartedAt = clock->Now();
      if (t.lane == kLaneBackground) backgroundStarts.push_back(lastStartedAt);
    }
    t.ready.Set();
  }

  static void pump(const std::shared_ptr<State>& s) {
    // Only one admitted call runs at a time, since the loop waits for done without a limit. Any
    // way out of Schedule after admission therefore has to set done, or the queue stands still.
    while (auto t = s->next()) {
      s->admit(*t);
      (void)t->done.Wait(Context());
    }
  }

  // False means that the admitting thread has already taken the ticket, so the caller owes it the
  // done signal.
  bool remove(const std::shared_ptr<ticket>& t) {
    std::lock_guard lock(mu);
    auto it = std::find(queue.begin(), queue.end(), t);
    if (it == queue.end()) return false;
    queue.erase(it);
    return true;
  }
};

Result<std::shared_ptr<Coordinator>> NewCoordinator(std::shared_ptr<Clock> clock, GateFunc gate) {
  if (!clock) return Fail(errors::New("pacing: the coordinator needs a clock"));
  auto s = std::make_shared<Coordinator::State>();
  s->clock = std::move(clock);
  s->gate = std::move(gate);
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(s)));
}

// A running admitting thread keeps its own reference to the state, so destroying the coordinator
// neither stops it nor pulls the state from under it.
Coordinator::~Coordinator() = default;

Error Coordinator::Schedule(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  const Lane lane = LaneOf(ctx);
  // Background calls are turned away before they queue when the partner throttles or their budget
  // is spent. Interactive calls are never refused here, they wait.
  if (lane == kLaneBackground) {
    if (auto reason = s_->standDownReason()) return errors::Errorf("%w: %s", kErrStoodDown, *reason);
  }
  auto t = std::make_shared<ticket>();
  t->lane = lane;
  const time::Time queued = s_->clock->Now();
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    s_->queue.push_back(t);
    // Decided in the same locked step as the queueing, so exactly one of several simultaneous
    // callers starts the thread.
    if (!s_->pumping) start = s_->pumping = true;
  }
  if (start) {
    try {
      std::thread([s = s_] { State::pump(s); }).detach();
    } catch (const std::exception& e) {
      std::lock_guard lock(s_->mu);
      s_->queue.clear();
      s_->pumping = false;
      return errors::Errorf("pacing: the admitting task did not start: %s", std::string(e.what()));
    }
  }
  const sync::WaitResult r = sync::WaitAny(ctx, {t->ready});
  if (r.kind != sync::WaitResult::Kind::Event) {
    // Taken by the admitting task already: release it, the admission still counts for the next gaps.
    if (!s_->remove(t)) t->done.Set();
    return ctx.Err();
  }
  // Counts the whole time from queueing to admission as waiting, separate from the call's own
  // duration.
  timing::AddWait(ctx, s_->clock->Now() - queued);
  // Sets done when the function returns or throws; without it an exception would block the calls
  // queued behind this one.
  struct finish {
    const sync::Event& done;
    ~finish() { done.Set(); }
  } finished{t->done};
  return fn(ctx);
}

void Coordinator::ThrottleFor(time::Duration d) {
  d = bounded(d);
  std::lock_guard lock(s_->mu);
  const time::Time until = s_->clock->Now() + d;
  // A block is only ever extended. If one runs for another 30 seconds, a new throttle of 5 seconds
  // changes nothing.
  if (until.After(s_->blockedUntil)) s_->blockedUntil = until;
}

time::Time Coordinator::ThrottledUntil() const {
  std::lock_guard lock(s_->mu);
  return s_->blockedUntil;
}

std::size_t Coordinator::Waiting() const {
  std::lock_guard lock(s_->mu);
  // The call that is being admitted or is running has left the queue and is not counted.
  return s_->queue.size();
}

time::Duration Coordinator::RetryAfter(const http::Header* header, std::string_view body) const {
  return internal::retryAfterAt(header, body, s_->clock->Now());
}

// ---------------------------------------------------------------------------------------------------
// Host budgets

struct GapBudget::waiter {
  sync::Event signal;
};

GapBudget::GapBudget(std::shared_ptr<Clock> clock, time::Duration gap) : clock_(std::move(clock)), gap_(gap) {}

// Waits for the caller's turn and then for the rest of the gap. The turn covers only this waiting:
// it is passed on as soon as the start is recorded, so the request itself may overlap with the
// next one.
Error GapBudget::Reserve(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  auto w = std::make_shared<waiter>();
  bool held = false;
  {
    std::lock_guard lock(mu_);
    // The free turn is taken under the lock; otherwise the caller lines up and receives it later
    // from pass.
    if (!busy_) {
      busy_ = held = true;
    } else {
      queue_.push_back(w);
    }
  }
  if (!held) {
    const sync::WaitResult r = sync::WaitAny(ctx, {w->signal});
    if (r.kind != sync::WaitResult::Kind::Event) {
      // Handed the turn just as the context ended: the next waiter gets it.
      if (!leave(w)) pass();
      return ctx.Err();
    }
  }
  time::Duration owed{0};
  {
    std::lock_guard lock(mu_);
    if (!lastStartedAt_.IsZero()) owed = lastStartedAt_ + gap_ - clock_->Now();
  }
  // Slept while holding the turn but not the mutex, so others can still queue up behind.
  if (owed > time::Duration(0)) {
    if (Error err = clock_->Sleep(ctx, owed)) {
      // A cancelled wait records no start, so the next caller owes only what remains of the gap.
      pass();
      return err;
    }
  }
  {
    std::lock_guard lock(mu_);
    lastStartedAt_ = clock_->Now();
  }
  pass();
  return {};
}

std::size_t GapBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool GapBudget::leave(const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), w);
  // The waiter is no longer queued because pass has already picked it; the caller then owns the
  // turn and must hand it on.
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void GapBudget::pass() {
  std::shared_ptr<waiter> first;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      // Freed only when nobody waits. Otherwise the flag stays set while the turn moves to the
      // first waiter, so a newcomer cannot slip in between.
      busy_ = false;
      return;
    }
    first = queue_.front();
    queue_.erase(queue_.begin());
  }
  first->signal.Set();
}

namespace {

class egress final : public Egress {
 public:
  explicit egress(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  std::shared_ptr<HostBudget> Gate(std::string_view host) override {
    const std::string key = internal::hostKey(host);
    std::lock_guard lock(mu_);
    // The lookup inserts an empty entry for a new host, which the next line fills. Later calls get
    // the same budget, and that shared object is what spaces callers of one host.
    auto& budget = byHost_[key];
    if (!budget) budget = std::make_shared<GapBudget>(clock_, kHostGap);
    return budget;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GapBudget>, std::less<>> byHost_;
};

}  // namespace

std::shared_ptr<Egress> NewEgress(std::shared_ptr<Clock> clock) {
  return std::make_shared<egress>(clock ? std::move(clock) : SystemClock());
}

// ---------------------------------------------------------------------------------------------------
// Warm set

time::Duration WarmPeriod(time::Duration ttl) {
  constexpr time::Duration kShortest = 30s;
  if (ttl <= time::Duration(0)) return kShortest;
  // 0.4 × ttl to the nearest nanosecond, halves away from zero, exact: with ttl = 5q + r it is
  // 2q + 2r/5.
  const std::int64_t n = ttl.count();
  // For 14 ns, q is 2 and r is 4: 4 + 8/5 = 5, and the remainder 3 rounds up to 6, the nearest to
  // 5.6. Dividing first also keeps large values from overflowing.
  const std::int64_t twiceRest = 2 * (n % 5);
  const std::int64_t q = 2 * (n / 5) + twiceRest / 5 + (twiceRest % 5 >= 3 ? 1 : 0);
  return std::max(time::Duration(q), kShortest);
}

std::shared_ptr<WarmSet> NewWarmSet(std::shared_ptr<Clock> clock) {
  return std::make_shared<WarmSet>(clock ? std::move(clock) : SystemClock());
}

void WarmSet::Register(Cell cell) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(cell.Key);
  if (it != entries_.end()) {
    // Registering a key again swaps the cell but keeps its place in the order, its last read and
    // its cost.
    it->second.cell = std::move(cell);
    return;
  }
  order_.push_back(cell.Key);
  // Copied before the cell is moved into the entry, as the order in which the arguments are
  // evaluated is not fixed. The order list and the map grow together, which demanded relies on.
  std::string key = cell.Key;
  entries_.emplace(std::move(key), entry{std::move(cell), {}, false, 0});
}

void WarmSet::NoteRead(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.lastReadAt = clock_->Now();
  it->second.read = true;
}

void WarmSet::NoteCost(std::string_view key, std::int64_t cost) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) it->second.cost = std::max<std::int64_t>(cost, 0);
}

// Treats the known keys as read just now, so they are kept warm before anyone asks for them. A key
// with a recorded read keeps its time, and unknown keys are skipped.
void WarmSet::Seed(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  const time::Time now = clock_->Now();
  for (const std::string& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.read) continue;
    it->second.lastReadAt = now;
    it->second.read = true;
  }
}

// The caller must hold the mutex, and the returned pointers are to be used only while it does.
// Cells come in registration order, which settles ties in Due.
std::vector<const WarmSet::entry*> WarmSet::demanded(time::Time now) const {
  constexpr std::int64_t kCostCeiling = 9;
  constexpr time::Duration kReadWindow = 900s;
  std::vector<const entry*> out;
  for (const std::string& key : order_) {
    const entry& e = entries_.find(key)->second;
    // A cell drops out at a cost of 9 or more, when it was never read, or when its last read is
    // over 900 seconds ago; exactly 900 still counts.
    if (e.cost < kCostCeiling && e.read && now - e.lastReadAt <= kReadWindow) out.push_back(&e);
  }
  return out;
}

namespace {
// A cell without the callback is treated like one that was never fetched. The callback runs while
// the set's mutex is held.
std::optional<time::Time> fetchedAt(const Cell& cell) { return cell.FetchedAt ? cell.FetchedAt() : std::nullopt; }
}  // namespace

std::optional<Cell> WarmSet::Due() const {
  std::lock_guard lock(mu_);
  const time::Time now = clock_->Now();
  const auto cells = demanded(now);
  std::vector<std::optional<time::Time>> fetched;
  fetched.reserve(cells.size());
  for (const entry* e : cells) {
    fetched.push_back(fetchedAt(e->cell));
    // A cell never fetched goes ahead of any overdue one, and the first registered wins.
    if (!fetched.back()) return e->cell;
  }
  const entry* best = nullptr;
  time::Duration most{0};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Fetched 50 seconds ago with a period of 30, a cell is 20 seconds overdue and beats one that
    // is 10 over. Exactly zero is already due, and on a tie the earlier registered cell stays.
    const time::Duration overdue = now - *fetched[i] - cells[i]->cell.Period;
    if (overdue < time::Duration(0)) continue;
    if (best == nullptr || overdue > most) {
      best = cells[i];
      most = overdue;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->cell;
}

std::optional<time::Time> WarmSet::NextDueAt() const {
  std::lock_guard lock(mu_);
  const time::Time now = clock_->Now();
  std::optional<time::Time> earliest;
  for (const entry* e : demanded(now)) {
    // Cells never fetched or already overdue are due now, so the answer is never in the past. With
    // no cell in demand there is no answer.
    time::Time due = now;
    if (auto at = fetchedAt(e->cell)) {
      const time::Time next = *at + e->cell.Period;
      if (next.After(now)) due = next;
    }
    if (!earliest || due.Before(*earliest)) earliest = due;
  }
  return earliest;
}

std::optional<time::Time> WarmSet::OldestFetchedAt() const {
  std::lock_guard lock(mu_);
  std::optional<time::Time> oldest;
  for (const entry* e : demanded(clock_->Now())) {
    auto at = fetchedAt(e->cell);
    // One demanded cell without a fetch time leaves the set without an oldest time, so callers
    // cannot take a half-filled set for a complete one.
    if (!at) return std::nullopt;
    if (!oldest || at->Before(*oldest)) oldest = at;
  }
  return oldest;
}

std::size_t WarmSet::Size() const {
  std::lock_guard lock(mu_);
  // Counts registered cells, whether or not they are in demand.
  return entries_.size();
}

}  // namespace veltrano::telemedicine::pacing
