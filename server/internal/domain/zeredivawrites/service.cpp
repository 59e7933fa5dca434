/*
 * Builds the write queue's service, keeps its shared maps and answers the questions that run no
 * job. State is split under two locks: mu_ covers the executors, lanes and waiters, while each
 * lane's own mutex covers one pharmacy's window and pause. Methods fetch the lane through laneOf,
 * which lets go of mu_ before the lane is locked, so work on one pharmacy does not hold up
 * another. Settings are read afresh on each use and fall back to the defaults, and the queries on
 * jobs go straight to the store.
 */
#include "server/internal/domain/zeredivawrites/service.h"

#include <algorithm>
#include <chrono>

#include "base/panic.h"

namespace veltrano::zeredivawrites {

namespace {

// A done job of an order counts as possibly still landing for this long after it finished.
constexpr auto kLandingGrace = std::chrono::seconds(300);
// The largest number of jobs the store's Recent gives; a higher value here would not look further
// back.
constexpr int kRecentLimit = 200;

// Now and NewID are filled in so that they can be called unchecked. Settings, Recorder, Publish
// and Log may stay empty and are tested where they are used.
Options withDefaults(Options opts) {
  if (!opts.Store) throw Panic("zeredivawrites: nil store");
  if (!opts.Now) opts.Now = [] { return time::Now(); };
  if (!opts.NewID) opts.NewID = NewJobID;
  return opts;
}

}  // namespace

// The later members read opts_, not the parameter, which has been moved from by then. This relies
// on opts_ being declared before them in the class.
Service::Service(Options opts)
    : opts_(withDefaults(std::move(opts))),
      log_(opts_.Log ? *opts_.Log : log::Default()),
      executors_(opts_.Executors) {}

Service::~Service() { Close(); }

std::shared_ptr<Service> New(Options opts) { return std::make_shared<Service>(std::move(opts)); }

void Service::Close() { runner_.Close(); }

void Service::Register(const Kind& kind, std::shared_ptr<Executor> executor) {
  std::lock_guard lock(mu_);
  executors_[kind] = std::move(executor);
}

// Gives shared ownership, so an executor replaced through Register lives on until its caller is
// done with it. Null means that the kind has none.
std::shared_ptr<Executor> Service::executorOf(const Kind& kind) {
  std::lock_guard lock(mu_);
  auto it = executors_.find(kind);
  return it == executors_.end() ? nullptr : it->second;
}

std::shared_ptr<Service::lane> Service::laneOf(const tenant::ID& t) {
  std::lock_guard lock(mu_);
  auto& l = lanes_[t];
  if (!l) l = std::make_shared<lane>();
  return l;
}

Settings Service::settingsFor(const Context& ctx, const tenant::ID& t) {
  if (!opts_.Settings) return DefaultSettings();
  auto s = opts_.Settings(ctx, t);
  if (!s) {
    log_.Warn("zerediva writes: settings unreadable; using the defaults", log::Err(s.error()));
    return DefaultSettings();
  }
  return s->normalized();
}

// A failed record is only logged: the caller is not told, and the job keeps its state.
void Service::record(const Context& ctx, const tenant::ID& t, const Job& job) {
  if (!opts_.Recorder) return;
  if (Error err = opts_.Recorder->Record(ctx, t, job)) {
    log_.Error("zerediva writes: the record of a job could not be appended", log::String("job", job.ID),
               log::String("state", ToString(job.State)), log::Err(err));
  }
}

void Service::publish(const tenant::ID& t, const Kind& kind) {
  if (opts_.Publish) opts_.Publish(t, kind);
}

std::string Service::recentKey(std::string_view subject, const json::RawMessage& expect) {
  std::string key(subject);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back('\0');
  key += expect.text;
  return key;
}

// Register before checking or starting the job: notify leaves nothing behind for a watcher who
// comes later. Each call adds a signal of its own, so several callers can wait for one job.
sync::Event Service::watch(const std::string& id) {
  sync::Event signal;
  std::lock_guard lock(mu_);
  waiters_[id].push_back(signal);
  return signal;
}

// Does nothing after notify, which has already removed the entry. Dropping an emptied list keeps
// the map from growing with each job waited for.
void Service::unwatch(const std::string& id, const sync::Event& signal) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  std::erase(it->second, signal);
  if (it->second.empty()) waiters_.erase(it);
}

void Service::notify(const std::string& id) {
  std::vector<sync::Event> signals;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    signals = std::move(it->second);
    waiters_.erase(it);
  }
  // Set only after mu_ is released, so a woken caller can go straight into watch or unwatch. The
  // list was taken out whole, so each signal is set once.
  for (const sync::Event& s : signals) s.Set();
}

veltrano::Result<Job> Service::Get(const Context& ctx, const tenant::ID& t, std::string_view id) {
  return opts_.Store->Get(ctx, t, id);
}

veltrano::Result<std::vector<Job>> Service::Pending(const Context& ctx, const tenant::ID& t) {
  return opts_.Store->Pending(ctx, t);
}

veltrano::Result<std::vector<Job>> Service::Recent(const Context& ctx, const tenant::ID& t, int limit) {
  return opts_.Store->Recent(ctx, t, limit);
}

void Service::window::forget(time::Time now, time::Duration interval) {
  // A start exactly one interval old no longer counts: with 60 s at 09:01:00, the start of
  // 09:00:00 goes and that of 09:00:01 stays. Stopping at the first younger one relies on starts
  // being oldest first.
  const time::Time edge = now - interval;
  while (!starts.empty() && !starts.front().After(edge)) starts.pop_front();
}

std::int64_t Service::window::room(time::Time now, const zeredivawrites::Settings& s) {
  forget(now, s.Interval);
  // The window can hold more starts than a BatchSize lowered since: 5 starts against 3 would give
  // -2, hence the floor of 0.
  return std::max<std::int64_t>(0, s.BatchSize - static_cast<std::int64_t>(starts.size()));
}

zeredivawrites::Allowance Service::Allowance(const Context& ctx, const tenant::ID& t) {
  const zeredivawrites::Settings s = settingsFor(ctx, t);
  auto l = laneOf(t);
  std::lock_guard lock(l->mu);
  l->allowance.forget(now(), s.Interval);
  const auto n = static_cast<std::int64_t>(l->allowance.starts.size());
  zeredivawrites::Allowance a;
  a.Size = s.BatchSize;
  a.Used = std::min(n, s.BatchSize);
  a.Interval = s.Interval;
  // A slot frees once fewer than BatchSize starts remain. With 5 starts and a size of 3, that is
  // when index 2 leaves and two are left; with exactly 3 starts it is index 0. The index is in
  // range only for a size of at least 1.
  if (n >= s.BatchSize) a.NextFreeAt = l->allowance.starts[static_cast<std::size_t>(n - s.BatchSize)] + s.Interval;
  return a;
}

std::pair<time::Time, bool> Service::ThrottledUntil(const tenant::ID& t) {
  auto l = laneOf(t);
  std::lock_guard lock(l->mu);
  if (!l->throttledUntil.IsZero() && l->throttledUntil.After(now())) return {l->throttledUntil, true};
  return {time::Time(), false};
}

veltrano::Result<bool> Service::MayLand(const Context& ctx, const tenant::ID& t, std::string_view order) {
  // Open jobs are read before recent ones, so a job that finishes between the two reads is still
  // found as done. The other way round, both reads could miss it.
  auto open = opts_.Store->Pending(ctx, t);
  if (!open) return Fail(open.error());
  for (const Job& j : *open) {
    if (j.orderOf(order)) return true;
  }
  auto recent = opts_.Store->Recent(ctx, t, kRecentLimit);
  if (!recent) return Fail(recent.error());
  const time::Time edge = now() - kLandingGrace;
  bool sawDone = false;
  for (const Job& j : *recent) {
    if (!j.orderOf(order) || j.State != State::Done) continue;
    // At 09:10:00 the edge is 09:05:00: a job finished at 09:05:01 may still land, one finished at
    // 09:05:00 may not.
    if (j.FinishedAt.After(edge)) return true;
    sawDone = true;
  }
  // False needs a done job of the order past the grace period; if the recent jobs hold none, the
  // answer stays true.
  return !sawDone;
}

}  // namespace veltrano::zeredivawrites
