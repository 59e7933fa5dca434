/*
 * Checks the facts reported from the setup record or the binding, the order in which background
 * work starts and stops, and what a panic does to a background loop. The facts tests put fixed
 * answers behind the repositories and compare each field of the result. The order tests replace
 * the background parts with functions that write to a shared journal, then compare its entries
 * with the expected sequence. The panic tests run the feed watch and the update cycle with timers
 * that do not sleep, and wait for each loop to end before its local state goes away.
 */
#include "server/app/compose/composition.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/app/cycles/feed_watch.h"
#include "server/app/updates/update_cycle.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::app {
namespace {

// What the fakes did, in order.
class journal {
 public:
  // The lock lets several threads note at once; the order of the entries is the order in which
  // callers got the lock.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  // Hands out a copy made under the lock, so a caller can go through it while more notes arrive.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Works on the copy from entries() and takes no lock itself, because mu_ is not recursive and
  // entries() locks it. The prefix is cut off: with "start ", the entry "start backup" gives
  // "backup". An entry equal to the prefix gives an empty string, which still counts.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Works in two stages: running the returned function notes the start, and running the Wait it
// hands back notes the wait. Both lambdas share ownership of the journal, so it lives as long as
// either of them.
backgroundStart recorded(std::shared_ptr<journal> j, std::string name) {
  return [j, name](const Context&) -> serverRuntime::Wait {
    j->note("start " + name);
    return [j, name] { j->note("wait " + name); };
  };
}

// Building notes nothing. An entry appears when the part that was built is started, so a part
// built but not started stays out of the journal.
cycleBuilder recordedCycle(std::shared_ptr<journal> j, std::string name) {
  return [j, name](const composition&) { return recorded(j, name); };
}

// Gives back the same error at each call and notes each call, so a second close would show up as a
// second journal entry.
class recordingCloser final : public runtimeCloser {
 public:
  recordingCloser(std::shared_ptr<journal> j, Error err) : j_(std::move(j)), err_(std::move(err)) {}
  Error Close() override {
    j_->note("close activity");
    return err_;
  }

 private:
  std::shared_ptr<journal> j_;
  Error err_;
};

// A setup record store with a fixed answer.
class fixedSetup final : public setup::Repository {
 public:
  // The defaults describe an installation before setup: setup is required and loading the record
  // fails. Tests overwrite both fields between calls.
  Result<bool> required = true;
  Result<setup::Config> record = Fail(apperr::New("setup.incomplete"));

  Result<bool> Required(const Context&) override { return required; }
  Result<setup::Config> Load(const Context&) override { return record; }
  Error Complete(const Context&, const setup::Config&) override { return Error(); }
  // A record that cannot be loaded counts as not being a demonstration; its error is not passed on
  // here.
  Result<bool> Demo(const Context&) override { return record ? Result<bool>(record->Demo) : Result<bool>(false); }
};

// Having no binding is a successful load with the flag false, not an error, so the code under test
// has to look at the flag.
class fixedBinding final : public servermanagement::ReadRepository {
 public:
  explicit fixedBinding(std::optional<servermanagement::BoundInstallation> bound) : bound_(std::move(bound)) {}
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    if (!bound_) return std::pair<servermanagement::BoundInstallation, bool>{{}, false};
    return std::pair<servermanagement::BoundInstallation, bool>{*bound_, true};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }

 private:
  std::optional<servermanagement::BoundInstallation> bound_;
};

// An id that does not parse fails the test but does not end it; the zero ID stands in so the
// remaining checks still run.
tenant::ID pharmacy(std::string_view id) {
  auto t = tenant::Parse(id);
  EXPECT_TRUE(t) << id;
  return t.value_or(tenant::ID());
}

// Sets the tenant and the key and leaves the rest of the session at its defaults. A plain
// Context() serves as the case without a session.
Context withSessionOf(const tenant::ID& t) {
  httpapi::carriedSession carried;
  carried.session.Tenant = t;
  carried.key = "session-key";
  return httpapi::withCarriedSession(Context(), carried);
}

TEST(SetupFacts, FollowTheSetupRecord) {
  auto repo = std::make_shared<fixedSetup>();
  // The null sources show that these facts need no more than the setup repository and the storage
  // name.
  factsSources in{repo, nullptr, nullptr, nullptr, "postgres"};

  // Before setup: no record, still facts.
  auto before = setupFacts(in, Context());
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->Mode, "off");
  EXPECT_TRUE(before->SetupRequired);
  EXPECT_TRUE(before->Encrypted);
  EXPECT_FALSE(before->Degraded);
  EXPECT_EQ(before->Storage, "postgres");
  EXPECT_EQ(before->PortalURL, "");
  EXPECT_TRUE(before->Tenant.IsZero());

  struct row {
    std::string name;
    bool demo;
    std::string key;
    std::string mode;
    std::string portal;
  };
  // A demonstration hides the portal address even though the record has one. A key made of blanks
  // counts as no key, so the mode is "off", but the portal address is still reported.
  const std::vector<row> rows = {
      {"demonstration", true, "", "demo", ""},
      {"partner key", false, "key-1", "partner-api", "https://accounts.example"},
      {"blank key", false, "  ", "off", "https://accounts.example"},
  };
  for (const auto& r : rows) {
    setup::Config record;
    record.Demo = r.demo;
    record.Partner.APIKey = r.key;
    // The surrounding spaces matter: the expected address has none, so the facts must trim it.
    record.AccountInstance.BaseURL = " https://accounts.example ";
    repo->required = false;
    repo->record = record;
    auto f = setupFacts(in, withSessionOf(pharmacy("apotheke-1")));
    ASSERT_TRUE(f) << r.name << ": " << f.error().Text();
    EXPECT_EQ(f->Mode, r.mode) << r.name;
    EXPECT_EQ(f->Demo, r.demo) << r.name;
    EXPECT_EQ(f->PortalURL, r.portal) << r.name;
    EXPECT_FALSE(f->SetupRequired) << r.name;
    EXPECT_EQ(f->Tenant, pharmacy("apotheke-1")) << r.name;
    EXPECT_TRUE(f->Encrypted) << r.name;
    EXPECT_FALSE(f->Degraded) << r.name;
  }

  // Once setup is done, an unreadable record is an error; the required check's error always is.
  repo->record = Fail(apperr::New("internal.error"));
  auto unreadable = setupFacts(in, Context());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(apperr::HasCode(unreadable.error(), "internal.error")) << unreadable.error().Text();
  repo->required = Fail(apperr::New("internal.unavailable"));
  EXPECT_FALSE(setupFacts(in, Context()));
}

TEST(NativeFacts, FollowTheBinding) {
  const tenant::ID bound = pharmacy("apotheke-1");
  // The binding repository is the one object passed in, so the tenant name, the address and the
  // demo flag can come from nowhere else.
  auto sourceOf = [](std::optional<servermanagement::BoundInstallation> b) {
    return std::make_shared<installationIdentitySource>(true, nullptr, std::make_shared<fixedBinding>(std::move(b)),
                                                        nullptr);
  };
  factsSources in{nullptr, nullptr, nullptr, sourceOf(std::nullopt), "postgres"};
  // Unlike the facts before setup, a missing binding is an error here.
  auto none = nativeFacts(in, Context());
  ASSERT_FALSE(none);
  EXPECT_TRUE(apperr::HasCode(none.error(), "internal.unavailable")) << none.error().Text();

  in.identity =
      sourceOf(servermanagement::BoundInstallation{bound, "Linden-Apotheke", "https://accounts.example", "de", false});
  auto live = nativeFacts(in, withSessionOf(bound));
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->Mode, "partner-api");
  EXPECT_EQ(live->TenantName, "Linden-Apotheke");
  EXPECT_EQ(live->PortalURL, "https://accounts.example");
  EXPECT_EQ(live->Tenant, bound);
  EXPECT_TRUE(live->Encrypted);
  EXPECT_FALSE(live->SetupRequired);
  EXPECT_FALSE(live->Degraded);
  // Without a session the facts are still given, but the tenant stays zero; the bound tenant is
  // not filled in for it.
  auto anonymous = nativeFacts(in, Context());
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->Tenant.IsZero());

  // The session belongs to apotheke-2 while the binding names apotheke-1, so the facts are refused
  // rather than given for either one.
  auto other = nativeFacts(in, withSessionOf(pharmacy("apotheke-2")));
  ASSERT_FALSE(other);
  EXPECT_TRUE(apperr::HasCode(other.error(), "authz.forbidden")) << other.error().Text();

  in.identity = sourceOf(
      servermanagement::BoundInstallation{tenant::Demo(), "Demo-Apotheke", "https://accounts.example", "de", true});
  // The binding carries a portal address, yet the demo flag keeps it out of the facts, as in the
  // setup case.
  auto demo = nativeFacts(in, Context());
  ASSERT_TRUE(demo) << demo.error().Text();
  EXPECT_EQ(demo->Mode, "demo");
  EXPECT_EQ(demo->Source, "simulator");
  EXPECT_EQ(demo->PortalURL, "");
  EXPECT_TRUE(demo->Demo);
}

// A composition whose every background part records its start and its wait.
struct recordedBackground {
  std::shared_ptr<journal> j = std::make_shared<journal>();
  compositionBuilders b;
  std::atomic<int> abandoned{0};

  recordedBackground() {
    b.warm = recordedCycle(j, "rollup-warm");
    b.retention = recordedCycle(j, "retention");
    b.backupCycle = recordedCycle(j, "backup");
    b.updateCycle = recordedCycle(j, "update");
    // The init capture copies the shared pointer; naming the member inside the lambda would
    // capture this instead.
    b.feedWatch = [j = j](const composition&, const httpapi::Options&) { return recorded(j, "feed watch"); };
    b.logos = recordedCycle(j, "pharmacy logo");
    // The first of the pair is the server report and the second the scheduled update; the start
    // order below relies on this.
    b.reporting = [j = j](const composition&, const httpapi::Options&, std::shared_ptr<servermanagement::Clients>) {
      return std::pair{recorded(j, "server report"), recorded(j, "scheduled update")};
    };
    b.sharedLogs = [j = j](const composition&, const httpapi::Options&) {
      return std::pair<backgroundStart, std::shared_ptr<networkserver::ClientLogs>>{recorded(j, "shared logs"),
                                                                                    nullptr};
    };
    b.pluginJobs = [j = j](const composition&, const httpapi::Options&) { return recorded(j, "plugin jobs"); };
    // Noted when the handler is built and without the "start " prefix, so it stays out of the list
    // of started parts.
    b.network = [j = j](const composition&, const httpapi::Options&, const std::shared_ptr<http::Handler>&,
                        std::shared_ptr<networkserver::ClientLogs>, serverRuntime&) -> std::shared_ptr<http::Handler> {
      j->note("network");
      return nullptr;
    };
    // Captures this, so a recordedBackground must outlive the runtime made from it. The tests
    // declare it first, which destroys it last.
    b.awaitAbandonedCalls = [this] { abandoned++; };
  }

  // Four starts are set directly on the composition instead of through a builder, so a test can
  // clear one of them after this call and before startBackground.
  std::unique_ptr<composition> make(bool socketless) {
    nativeServerOptions o;
    o.socketlessNative = socketless;
    auto c = std::make_unique<composition>(o, nullptr, time::Time(), b);
    c->reservations = recorded(j, "reservations");
    c->writeCycle = recorded(j, "zerediva writes");
    c->analyticsDetails = recorded(j, "analytics history");
    c->accountRoster = recorded(j, "account roster");
    auto [ctx, cancel] = WithCancel(Context());
    c->cycleCtx = ctx;
    // Notes "stop" before cancelling, so the entry comes ahead of anything that reacts to the
    // cancelled context.
    c->stopCycle = [j = j, cancel] {
      j->note("stop");
      cancel();
    };
    return c;
  }
};

TEST(Background, StartsInOrderAndStopsInItsOwn) {
  recordedBackground rec;
  auto c = rec.make(true);
  auto rt = c->startBackground(httpapi::Options{}, nullptr);
  EXPECT_EQ(rec.j->starting("start "),
            (std::vector<std::string>{"rollup-warm", "retention", "backup", "update", "feed watch", "pharmacy logo",
                                      "reservations", "zerediva writes", "analytics history", "account roster",
                                      "server report", "scheduled update", "shared logs", "plugin jobs"}));
  // The entry equals the prefix, so what is counted is one empty string.
  EXPECT_EQ(rec.j->starting("network").size(), 1u);

  rt->activity = std::make_shared<recordingCloser>(rec.j, errors::New("activity: closing failed"));
  Error first = rt->Close();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), "activity: closing failed");
  // The feed watch ends after the plug-in jobs and before the activity log (and the store) close.
  std::vector<std::string> tail;
  // Drops the starts and the network entry, which leaves the stopping sequence alone.
  for (const auto& e : rec.j->entries())
    if (!e.starts_with("start ") && e != "network") tail.push_back(e);
  // Waiting does not mirror starting. The feed watch starts fifth but is waited for last, and the
  // logo part starts before the reservations but is waited for after the zerediva writes.
  EXPECT_EQ(tail, (std::vector<std::string>{"stop", "wait rollup-warm", "wait retention", "wait backup", "wait update",
                                            "wait reservations", "wait zerediva writes", "wait pharmacy logo",
                                            "wait analytics history", "wait account roster", "wait server report",
                                            "wait scheduled update", "wait shared logs", "wait plugin jobs",
                                            "wait feed watch", "close activity"}));
  EXPECT_EQ(rec.abandoned, 1);

  // Once: the same error, nothing run again.
  const std::size_t before = rec.j->entries().size();
  rt->StopBackground();
  EXPECT_EQ(rt->Close().Text(), first.Text());
  EXPECT_EQ(rec.j->entries().size(), before);
  EXPECT_EQ(rec.abandoned, 1);
}

TEST(Background, AbsentCyclesAreSkipped) {
  recordedBackground rec;
  // Shows the other form of absence: a builder that returns an empty function, next to the fields
  // set to null below. It is replaced before make(), which passes the builders on.
  rec.b.backupCycle = [](const composition&) { return backgroundStart(); };
  auto c = rec.make(false);
  // No shop and no pharmacy: no refresh, reservations or history cycle.
  c->reservations = nullptr;
  c->analyticsDetails = nullptr;
  auto rt = c->startBackground(httpapi::Options{}, nullptr);
  const auto started = rec.j->starting("start ");
  for (const std::string absent : {"reservations", "analytics history", "backup"})
    EXPECT_EQ(std::count(started.begin(), started.end(), absent), 0) << absent;
  // Not the in-process window: no network handler.
  EXPECT_TRUE(rec.j->starting("network").empty());
  EXPECT_EQ(rt->NetworkHandler(), nullptr);
  EXPECT_FALSE(rt->Close());
  // Fourteen parts less the three absent ones leaves eleven starts, and each must have its wait.
  EXPECT_EQ(rec.j->starting("wait ").size(), started.size());
}

TEST(Background, AFailingApplicationHandlerStopsWhatTheBindingStarted) {
  recordedBackground rec;
  auto c = rec.make(false);
  // Nothing was started through startBackground, so the journal holds the stop and no waits; the
  // context must be cancelled as well.
  c->abandon();
  EXPECT_EQ(rec.j->entries(), (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(c->cycleCtx.Err());
}

// A feed whose first look panics.
class panickingFeed final : public watchedFeed {
 public:
  std::atomic<int> looks{0};
  bool AnyListening() const override {
    // The count goes up before the throw, so the first look sees 0 and panics while later looks
    // see 1 or more and return false. The cast is needed because the method is const, and it is
    // valid because the feed object itself is not const.
    if (const_cast<panickingFeed*>(this)->looks++ == 0) throw Panic("feed: broken");
    return false;
  }
  std::vector<tenant::ID> Listening() const override { return {}; }
  void Publish(const tenant::ID&, std::string_view) override {}
};

// A timer that fires at once, ending its context after a number of waits.
class countedTimers {
 public:
  countedTimers(int waits, CancelFunc cancel) : left_(waits), cancel_(std::move(cancel)) {}
  timerFactory factory() {
    // The factory and its timers keep a plain pointer to this object, so it must outlive the loop
    // that uses them. They also share one count, however many timers are made.
    return [this](time::Duration) -> std::unique_ptr<onceTimer> { return std::make_unique<timer>(this); };
  }

 private:
  class timer final : public onceTimer {
   public:
    explicit timer(countedTimers* t) : t_(t) {}
    bool Wait(const Context& ctx) override {
      // Starting from 3, the waits bring the count to 2, 1 and 0. The third cancels before the
      // context is checked, so it reports false and the loop can end.
      if (--t_->left_ <= 0) t_->cancel_();
      return !ctx.Err();
    }
    void Stop() override {}

   private:
    countedTimers* t_;
  };
  std::atomic<int> left_;
  CancelFunc cancel_;
};

TEST(Guards, APanickingFeedWatchPassIsLoggedAndTheWatchGoesOn) {
  auto feed = std::make_shared<panickingFeed>();
  auto [ctx, cancel] = WithCancel(Context());
  countedTimers timers(3, cancel);
  auto watch = startFeedWatch(ctx, feed, nullptr, {{"updates", [] { return std::string("idle"); }}}, timers.factory());
  ASSERT_NE(watch, nullptr);
  // Returns once the watch has ended, which the cancelling third wait brings about; the timers and
  // the feed can be read or destroyed after that.
  watch->wait();
  // The pass after the panic ran as well.
  EXPECT_GE(feed->looks, 2);
}

TEST(Guards, APanickingUpdateLoopEndsOnlyItself) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> asked{0};
  // The factory counts the request and then panics, so the loop never gets a timer. The lambda
  // refers to the local counter, so the loop must be over before the test returns.
  updateCycle cycle(updateCycleOptions{nullptr,
                                       [&](time::Duration) -> std::unique_ptr<onceTimer> {
                                         asked++;
                                         throw Panic("timer: broken");
                                       },
                                       std::nullopt});
  cycle.start(ctx);
  // The context is still live here, so it is the panic that ends the loop, not a cancel. A count
  // of exactly 1 shows that the loop does not try again, whereas the feed watch carries on after
  // its panic.
  cycle.wait();
  EXPECT_EQ(asked, 1);
  cancel();
}

}  // namespace
}  // namespace veltrano::app
