/*
 * Drives the plug-in host against the fixture's store: what a pharmacy sees, which switches and
 * admissions are refused and with which code, and which registries New rejects. Records come about
 * through Switch or, for states it would refuse or not write, straight through the activation
 * collection. A switch needs the revision left by the write before it, so the order of calls
 * within a test matters. One test puts a hook between service and store to make two switches
 * collide.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/pluginhost/service.h"
#include "server/internal/pluginhost/testplugins_test.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::pluginhost {
namespace {

using testplugins::alpha;
using testplugins::beta;
using testplugins::codeOf;
using testplugins::gamma;

class HostTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base set-up may have skipped or failed, and neither leaves this function by itself, so
    // no service is opened then.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = open(store_);
  }

  // Yields null after recording a failure that does not end the test, so a caller that uses the
  // result must check it first.
  std::shared_ptr<Service> open(std::shared_ptr<store::Store> st) {
    auto s = New(std::move(st), {alpha(), beta(), gamma()}, clock_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  Status statusOf(std::string_view id) {
    auto list = service_->List(Context(), tenant_);
    EXPECT_TRUE(list) << list.error().Text();
    for (const Status& s : list.value_or(std::vector<Status>{})) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no status for " << id;
    return {};
  }

  // Bypasses Switch and its rules, to store states and payloads it would not produce. The tests
  // use ExpectedVersion -1 both for a first record and over an existing one, so no revision is
  // needed.
  void putRaw(const std::string& id, std::string payload) {
    auto put = store_->Documents().Put(
        Context(), tenant_, store::kPluginActivation,
        store::PutRequest{.ID = id, .Payload = std::move(payload), .Indexes = {}, .ExpectedVersion = -1});
    ASSERT_TRUE(put) << put.error().Text();
  }

  // The half second makes the stored time carry a fraction, which the payload check sees as
  // 08:00:00.5Z.
  std::shared_ptr<time::FakeClock> clock_ =
      std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0) + std::chrono::milliseconds(500));
  std::shared_ptr<Service> service_;
};

TEST_F(HostTest, AFreshPharmacyHasEveryPluginSwitchedOff) {
  auto list = service_->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3U);
  const std::vector<std::string> ids = {"host-alpha", "host-beta", "host-gamma"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Status& s = (*list)[i];
    EXPECT_EQ(s.ID, ids[i]) << "registry order";
    EXPECT_FALSE(s.Enabled);
    EXPECT_FALSE(s.Effective);
    EXPECT_EQ(s.Revision, 0);
    EXPECT_TRUE(s.ChangedAt.IsZero());
    EXPECT_EQ(s.ChangedBy, "");
    // Also holds for host-beta, whose requirement is off as well: settle looks at the plug-in's
    // own switch first.
    EXPECT_EQ(s.Blocked, "plugin.disabled");
  }
  EXPECT_EQ((*list)[1].Requires, std::vector<std::string>{"host-alpha"});
}

TEST_F(HostTest, TheFirstSwitchCreatesTheRecordAndAStaleRevisionConflicts) {
  auto on = service_->Switch(Context(), tenant_, "host-alpha", true, 0, "admin");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(on->Revision, 1);
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(on->Effective);
  EXPECT_EQ(on->Blocked, "");
  EXPECT_EQ(on->ChangedBy, "admin");
  EXPECT_EQ(on->ChangedAt, clock_->Now());

  auto stored = store_->Documents().Get(Context(), tenant_, store::kPluginActivation, "host-alpha");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Payload, R"({"enabled":true,"changedAt":"2026-03-01T08:00:00.5Z","changedBy":"admin"})");

  // The record now stands at revision 1, so repeating revision 0 is stale although the wanted
  // state is the same.
  auto again = service_->Switch(Context(), tenant_, "host-alpha", true, 0, "admin");
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), "resource.conflict");

  // Switching to the state it already has still writes.
  auto same = service_->Switch(Context(), tenant_, "host-alpha", true, 1, "admin");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Revision, 2);
}

TEST_F(HostTest, RequirementsGateBothWays) {
  auto early = service_->Switch(Context(), tenant_, "host-beta", true, 0, "admin");
  ASSERT_FALSE(early);
  EXPECT_EQ(codeOf(early.error()), "plugin.requirement_inactive");
  EXPECT_EQ(statusOf("host-beta").Revision, 0) << "a refusal writes nothing";

  ASSERT_TRUE(service_->Switch(Context(), tenant_, "host-alpha", true, 0, "admin"));
  auto b = service_->Switch(Context(), tenant_, "host-beta", true, 0, "admin");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(b->Effective);

  // Revision 1 is host-alpha's current one, so the refusal comes from the effective host-beta and
  // not from a stale revision.
  auto offA = service_->Switch(Context(), tenant_, "host-alpha", false, 1, "admin");
  ASSERT_FALSE(offA);
  EXPECT_EQ(codeOf(offA.error()), "plugin.required_by_active");

  // B's record stays on while A goes off underneath it: B is enabled but blocked, and A is free.
  putRaw("host-alpha", R"({"enabled":false})");
  const Status blocked = statusOf("host-beta");
  EXPECT_TRUE(blocked.Enabled);
  EXPECT_FALSE(blocked.Effective);
  EXPECT_EQ(blocked.Blocked, "plugin.requirement_inactive");
  // The raw write moved host-alpha's version, so the revision is read afresh; the blocked
  // host-beta no longer prevents switching off.
  auto offAgain = service_->Switch(Context(), tenant_, "host-alpha", false, statusOf("host-alpha").Revision, "admin");
  EXPECT_TRUE(offAgain) << offAgain.error().Text();
}

// A requirement that is switched on but blocked itself does not count as on.
TEST_F(HostTest, ARequirementCountsByWhatIsEffective) {
  auto chain = New(store_, {alpha(), beta(), testplugins::delta()}, clock_);
  ASSERT_TRUE(chain) << chain.error().Text();
  // host-alpha has no record, so this leaves host-beta enabled but blocked, which must not satisfy
  // host-delta.
  putRaw("host-beta", R"({"enabled":true})");
  auto early = (*chain)->Switch(Context(), tenant_, "host-delta", true, 0, "admin");
  ASSERT_FALSE(early) << "switched on over a blocked requirement";
  EXPECT_EQ(codeOf(early.error()), "plugin.requirement_inactive");

  // Switch has just refused this state, so it is written directly to see that List and Admit
  // derive the block on their own.
  putRaw("host-delta", R"({"enabled":true})");
  auto list = (*chain)->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  const Status& d = list->back();
  EXPECT_TRUE(d.Enabled);
  EXPECT_FALSE(d.Effective);
  EXPECT_EQ(d.Blocked, "plugin.requirement_inactive");
  auto admitted = (*chain)->Admit(Context(), tenant_, "host-delta");
  ASSERT_FALSE(admitted) << "admitted over a blocked requirement";
  EXPECT_EQ(codeOf(admitted.error()), "plugin.requirement_inactive");
}

TEST_F(HostTest, AdmissionCarriesThePharmacyOrTheBlockingCode) {
  auto unknown = service_->Admit(Context(), tenant_, "no-such-plugin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(codeOf(unknown.error()), "resource.not_found");
  EXPECT_EQ(apperr::StatusOf(unknown.error()), 404);

  auto off = service_->Admit(Context(), tenant_, "host-alpha");
  ASSERT_FALSE(off);
  EXPECT_EQ(codeOf(off.error()), "plugin.disabled");
  EXPECT_EQ(apperr::StatusOf(off.error()), 403);

  // Written raw, because Switch refuses host-beta while host-alpha is off.
  putRaw("host-beta", R"({"enabled":true})");
  auto inactive = service_->Admit(Context(), tenant_, "host-beta");
  ASSERT_FALSE(inactive);
  EXPECT_EQ(codeOf(inactive.error()), "plugin.requirement_inactive");

  ASSERT_TRUE(service_->Switch(Context(), tenant_, "host-alpha", true, 0, "admin"));
  auto admitted = service_->Admit(Context(), tenant_, "host-alpha");
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_EQ(plugin::PharmacyOf(*admitted), tenant_);

  auto unknownSwitch = service_->Switch(Context(), tenant_, "no-such-plugin", true, 0, "admin");
  ASSERT_FALSE(unknownSwitch);
  EXPECT_EQ(codeOf(unknownSwitch.error()), "resource.not_found");
}

TEST_F(HostTest, StoredRecordsDecodeLeniently) {
  struct Case {
    std::string payload;
    bool enabled;
    bool fails;
  };
  // An unknown member is ignored, {} and null decode to the defaults, and text that is no JSON or
  // a member of the wrong type fails.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"changedBy":"admin","colour":"red"})", true, false},
      {R"({})", false, false},
      {R"(null)", false, false},
      {R"(not json)", false, true},
      {R"({"enabled":"yes"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A pharmacy of its own gives each case a first record, hence the revision 1 expected below.
    tenant_ = FreshTenant();
    putRaw("host-alpha", c.payload);
    auto list = service_->List(Context(), tenant_);
    auto admitted = service_->Admit(Context(), tenant_, "host-alpha");
    if (c.fails) {
      ASSERT_FALSE(list);
      EXPECT_EQ(codeOf(list.error()), "internal.error");
      ASSERT_FALSE(admitted);
      EXPECT_EQ(codeOf(admitted.error()), "internal.error");
      continue;
    }
    ASSERT_TRUE(list) << list.error().Text();
    const Status& s = list->front();
    EXPECT_EQ(s.Enabled, c.enabled);
    EXPECT_EQ(s.Revision, 1);
    // host-alpha becomes effective by its own switch alone, so admission follows Enabled exactly.
    EXPECT_EQ(bool(admitted), c.enabled);
    if (!c.enabled) {
      EXPECT_TRUE(s.ChangedAt.IsZero());
    }
  }
}

TEST_F(HostTest, AnInvalidPharmacyIsTheStoresMissingScope) {
  for (const tenant::ID& bad : {tenant::ID()}) {
    auto list = service_->List(Context(), bad);
    ASSERT_FALSE(list);
    // load passes the error of RequireTenant on as it is, so Is can recognise it.
    EXPECT_TRUE(errors::Is(list.error(), store::kErrMissingTenantScope)) << list.error().Text();
  }
}

TEST_F(HostTest, TwoConcurrentSwitchesMeetInTheStore) {
  // Each switch's first write waits until both have read: they work from the same revision.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto hooked = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    // Other calls, the reads included, get an empty action and are not held.
    if (call.op != "Put" || call.collection != store::kPluginActivation.String()) return a;
    a.before = [&] {
      std::unique_lock lock(mu);
      if (arrived >= 2) return;
      ++arrived;
      cv.notify_all();
      // The wait gives up mu, so the second switch can arrive and release the first; both have
      // passed Switch's own revision check by then.
      cv.wait(lock, [&] { return arrived >= 2; });
    };
    return a;
  });
  auto service = open(hooked);
  ASSERT_TRUE(service);
  // One slot per thread, so the results need no lock; the jthreads join at the end of their block,
  // before the slots are read.
  std::vector<Result<Status>> outcomes(2, Result<Status>(Status{}));
  {
    std::jthread first([&] { outcomes[0] = service->Switch(Context(), tenant_, "host-alpha", true, 0, "admin"); });
    std::jthread second([&] { outcomes[1] = service->Switch(Context(), tenant_, "host-alpha", true, 0, "admin"); });
  }
  int won = 0;
  for (const auto& o : outcomes) {
    if (o) {
      ++won;
      EXPECT_EQ(o->Revision, 1);
    } else {
      EXPECT_EQ(codeOf(o.error()), "resource.conflict") << o.error().Text();
    }
  }
  // Both expected version 0: the first Put creates revision 1, and the other is refused by the
  // store and mapped to resource.conflict.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(statusOf("host-alpha").Revision, 1);
}

TEST_F(HostTest, NewRefusesABrokenRegistry) {
  const std::shared_ptr<store::Store>& st = store_;
  auto clock = std::make_shared<time::FakeClock>();
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const plugin::Plugin>> plugins;
    std::string want;
  };
  // The texts are compared in full, so they pin which check fires. In the cycle cases the walk
  // starts at the first listed member of the cycle and reports it, hence host-cycle-a or
  // host-cycle-b by order; host-gamma, listed first in one, is walked without a finding.
  const std::vector<Case> cases = {
      {"nil", {alpha(), nullptr}, "pluginhost: the registry lists a nil plugin"},
      {"twice", {alpha(), gamma(), alpha()}, "pluginhost: host-alpha is listed twice"},
      {"missing requirement",
       {beta(), gamma()},
       "pluginhost: host-beta requires host-alpha, which is not in this build"},
      {"cycle",
       {gamma(), testplugins::cycleA(), testplugins::cycleB()},
       "pluginhost: the requirements of host-cycle-a form a cycle"},
      {"cycle from the other end",
       {testplugins::cycleB(), testplugins::cycleA()},
       "pluginhost: the requirements of host-cycle-b form a cycle"},
  };
  for (const Case& c : cases) {
    auto s = New(st, c.plugins, clock);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
  EXPECT_FALSE(New(nullptr, {alpha()}, clock));
  EXPECT_FALSE(New(st, {alpha()}, nullptr));
  // The counterpart: the same store and clock are accepted with a sound registry, so the refusals
  // above come from the lists or the null arguments.
  EXPECT_TRUE(New(st, {alpha(), beta(), gamma()}, clock));
}

}  // namespace
}  // namespace veltrano::pluginhost
