// The fixture of the queue's tests: one pharmacy's queue over the in-memory store, a scripted executor,
// a journal, captured logs and a fake clock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/domain/zeredivawrites/zeredivawritestest/contract.h"
#include "server/internal/domain/zeredivawrites/zeredivawritestest/memstore.h"

namespace veltrano::zeredivawrites {

// Reaches the steps that the submission side of the queue drives.
struct ServiceProbe {
  // Service names this struct as a friend, so these static functions can call its private steps
  // without making them public.
  static sync::Event watch(Service& s, const std::string& id) { return s.watch(id); }
  static void startImmediately(Service& s, const tenant::ID& t, const std::string& id,
                               const std::shared_ptr<sync::Mailbox<bool>>& signal, const Settings& settings) {
    s.startImmediately(t, id, signal, settings);
  }
  // The job that stands for the submission and whether it is behind an earlier job of its line.
  static veltrano::Result<std::pair<Job, bool>> submit(Service& s, const Context& ctx, const tenant::ID& t,
                                                       const Spec& spec) {
    auto got = s.submit(ctx, t, spec);
    if (!got) return Fail(got.error());
    // The service's own result type, accepted, is private, so its two members are handed out as a
    // pair that a test can name.
    return std::make_pair(got->job, got->behind);
  }
  // Callers waiting for any job.
  static std::size_t waiters(Service& s) {
    std::lock_guard lock(s.mu_);
    std::size_t n = 0;
    // Adds up the signals, not the identifiers: two callers waiting for one job count as two.
    for (const auto& entry : s.waiters_) n += entry.second.size();
    return n;
  }
  static bool recovered(Service& s, const tenant::ID& t) {
    // laneOf takes and releases the service lock itself and makes a lane on first use, so a
    // pharmacy not seen before reads as false and has a lane afterwards.
    auto l = s.laneOf(t);
    std::lock_guard lock(l->mu);
    return l->recovered;
  }
};

namespace queuetest {

using json::RawMessage;
using std::chrono::hours;
using std::chrono::seconds;
using zeredivawritestest::MemoryStore;
using Op = MemoryStore::Op;

// Seed, Read and Pass of Queue work on kPharmacy alone; a test that needs kOther must pass it to
// the service or the store itself.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");

// Log records as a test reads them.
class Capture : public log::Handler {
 public:
  struct Entry {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    Entry e{r.level, r.message, {}};
    // The values are kept as text, so a test compares strings. If a key occurs twice in a record,
    // the last value stays.
    for (const log::Attr& a : r.attrs) e.attrs[a.key] = a.value.Text();
    std::lock_guard lock(s_->mu);
    s_->entries.push_back(std::move(e));
    return Error();
  }
  // The copy shares s_, so records written through a derived logger land in the same list. The
  // attributes given here are not kept: Entry shows only those of the record itself.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override {
    return std::make_shared<Capture>(*this);
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return std::make_shared<Capture>(*this); }

  std::vector<Entry> With(std::string_view message) const {
    std::lock_guard lock(s_->mu);
    std::vector<Entry> out;
    for (const Entry& e : s_->entries) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->entries.size();
  }

 private:
  // Held through a pointer because a mutex cannot be copied, while WithAttrs and WithGroup copy
  // the handler.
  struct Shared {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

inline zeredivawrites::Result outcome(Outcome o, Error err = {}) {
  zeredivawrites::Result r;
  r.Outcome = o;
  r.Err = std::move(err);
  return r;
}

// An executor that plays its steps in order, then reports done; it notes what it was given.
class Script : public Executor {
 public:
  using Step = std::function<zeredivawrites::Result(const Context&, const Job&)>;
  // One run as the executor saw it on entry: ended tells whether the context was already over,
  // left how much time remained, empty when there was no deadline.
  struct Call {
    Job job;
    ConflictPolicy policy;
    bool admitted = false;
    bool ended = false;
    std::optional<Clock::duration> left;
  };

  // Notes the call and takes the next step under the lock, but plays the step after releasing it.
  // A step may therefore block, or use Then and Calls, without a deadlock.
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID&, const Job& job,
                             const ConflictPolicy& policy) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      Call c{job, policy, Admitted(ctx), ctx.Done(), std::nullopt};
      // Measured against Clock, not the fixture's fake clock. Some time has passed since the limit
      // was set, so under a limit of 120 s a test should expect slightly less, not exactly 120 s.
      if (auto d = ctx.Deadline()) c.left = *d - Clock::now();
      calls_.push_back(std::move(c));
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    return step ? step(ctx, job) : outcome(Outcome::Done);
  }

  // Steps are used up one per Run, whichever job comes, so with several jobs the order of the runs
  // decides which job meets which step.
  void Then(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  void Then(const zeredivawrites::Result& r) {
    Then([r](const Context&, const Job&) { return r; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // In the order of the runs, with a subject repeated for each further run of its job. Calls does
  // the locking, so mu_ must not be held here.
  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.job.Subject);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

class Journal : public Recorder {
 public:
  Error Record(const Context&, const tenant::ID&, const Job& job) override {
    std::lock_guard lock(mu_);
    // The job is kept even when fail_ is then returned, so Jobs also lists the records that were
    // reported as failed.
    jobs_.push_back(job);
    return fail_;
  }
  std::vector<Job> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // The error answers each later Record until it is replaced; an empty Error lets them succeed
  // again.
  void FailWith(Error e) { fail_ = std::move(e); }

 private:
  std::mutex mu_;
  std::vector<Job> jobs_;
  Error fail_;
};

// One pharmacy's queue over a fake store, a scripted executor for every kind and a fake clock.
struct Queue {
  // Declared before the store, whose initializer captures it. Time stands still until a test moves
  // this clock.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 9, 0, 0));
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>([c = clock] { return c->Now(); });
  std::shared_ptr<Script> executor = std::make_shared<Script>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Capture> logs = std::make_shared<Capture>();
  std::mutex mu;
  Settings settings;
  Error settingsErr;
  std::vector<std::pair<tenant::ID, Kind>> published;
  // Declared last and so released first: if this is the last reference, the service joins its
  // tasks while the settings, the list and the mutex used by its callbacks still exist.
  std::shared_ptr<Service> service;

  explicit Queue(bool withExecutors = true) { service = make(withExecutors); }

  // A further call gives a second service over the same store, journal and clock but with empty
  // lanes, as after a restart. Its callbacks point into this Queue, so it must not outlive it.
  std::shared_ptr<Service> make(bool withExecutors = true) {
    Options o;
    o.Store = store;
    if (withExecutors) {
      for (const Kind& k :
           {kShipment, kOrderCancel, kOrderStatus, kInternalNote, kPrescriptionStatus, kPrescriptionAssignment}) {
        // The kinds share one Script, so its calls show the order of runs across kinds.
        o.Executors[k] = executor;
      }
    }
    o.Recorder = journal;
    o.Settings = [this](const Context&, const tenant::ID&) -> veltrano::Result<Settings> {
      std::lock_guard lock(mu);
      // The error wins over the settings; the service then logs a warning and works with its
      // defaults, not with what Set changed.
      if (settingsErr) return Fail(settingsErr);
      return settings;
    };
    o.Publish = [this](const tenant::ID& t, const Kind& k) {
      std::lock_guard lock(mu);
      published.emplace_back(t, k);
    };
    o.Now = [c = clock] { return c->Now(); };
    o.Log = log::Logger(logs);
    return New(std::move(o));
  }

  // The change runs with mu held, so it must not call Set or Published. It takes effect the next
  // time the service reads its settings.
  void Set(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mu);
    change(settings);
  }

  // A job accepted n seconds after 09:00, stored as it stands.
  Job Seed(int n, const std::string& subject, State state = State::Queued, const Kind& kind = kOrderStatus,
           std::int64_t attempts = 0) {
    Job j;
    // Padding to 20 digits makes text order equal number order: unpadded, 10 would sort before 2,
    // and Pending lists by identifier. Each n can be used once per store, as Insert refuses an
    // existing identifier.
    j.ID = Sprintf("job:%020d:000000000000", n);
    j.Kind = kind;
    j.Subject = subject;
    j.Request = RawMessage(R"({"status":"shipped"})");
    j.State = state;
    j.Attempts = attempts;
    // Taken from the clock as it stands; n goes into the identifier only.
    j.AcceptedAt = clock->Now();
    auto stored = store->Insert(Context(), kPharmacy, j);
    EXPECT_TRUE(stored) << stored.error().Text();
    return *stored;
  }

  // Fetches the stored revision; the Job a test holds is a copy that a pass does not update.
  Job Read(const Job& j) { return store->Get(Context(), kPharmacy, j.ID).value(); }

  void Pass() {
    Error err = service->Pass(Context(), kPharmacy);
    EXPECT_FALSE(err) << err.Text();
  }

  std::size_t Published() {
    std::lock_guard lock(mu);
    return published.size();
  }
};

struct Scenario {
  std::string name;
  std::function<void(Queue&)> run;
};

}  // namespace queuetest
}  // namespace veltrano::zeredivawrites
