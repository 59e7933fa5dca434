/*
 * Drives the runtime with a fake binding, a real change feed and a stub gate, and checks which
 * requests are served and how often the binding is loaded and the gate built. The fixture shares
 * bound_ and feed_ with the runtime, so a test changes the binding through bind, fail or hold and
 * announces it through publish. Those are separate steps on purpose: without a publish, a clean
 * gate goes on serving without a load. The clock stands still, so no recheck by interval falls due
 * and the load counts are exact.
 */
#include "server/app/workstations/network_runtime.h"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"

namespace veltrano::app {
namespace {

// Throws or fails on real data access, so a load that went to the store instead of the fake
// binding would show up in the tests.
class unusedStore final : public store::Store {
 public:
  store::Documents& Documents() override { throw Panic("unusedStore: documents"); }
  store::Journal& Journal() override { throw Panic("unusedStore: journal"); }
  Error InTx(const Context&, const store::TxFunc&) override { return errors::New("unusedStore: no transactions"); }
  Error Migrate(const Context&) override { return {}; }
  Error Close() override { return {}; }
};

tenant::ID pharmacy(std::string_view text) { return tenant::Parse(text).value(); }

servermanagement::BoundInstallation apotheke() {
  return servermanagement::BoundInstallation{pharmacy("apotheke"), "Apotheke am Markt", "https://accounts.example",
                                             "de", false};
}

// The server-management binding as the administrator's approval leaves it; a load may be held until the
// reader's context ends.
class boundRecord final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context& ctx) override {
    std::unique_lock lock(mu_);
    // Counted before the hold and failure checks, so loads that end in an error are included in
    // loads().
    ++loads_;
    if (hold_) {
      // The lock is released before the wait, otherwise hold(false) and loads() would block behind
      // the held load. The event is never set, so the wait ends only with the reader's context,
      // which therefore needs a deadline or a cancel.
      lock.unlock();
      sync::Event never;
      (void)never.Wait(ctx);
      return Fail(ctx.Err());
    }
    if (fail_) return Fail(fail_);
    // An unbound record is a successful read with false, not an error; the runtime treats the two
    // differently.
    if (!binding_) return std::pair{servermanagement::BoundInstallation{}, false};
    return std::pair{*binding_, true};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }

  void bind(std::optional<servermanagement::BoundInstallation> b) {
    std::lock_guard lock(mu_);
    binding_ = std::move(b);
  }
  void fail(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  std::mutex mu_;
  std::optional<servermanagement::BoundInstallation> binding_;
  Error fail_;
  bool hold_ = false;
  int loads_ = 0;
};

class NetworkRuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<networkDomainRuntime> runtime(time::Duration limit = kNetworkReadyLimit) {
    networkDomainRuntime::Parts parts;
    // Wrapping the store is what lets the runtime find feed_ from parts_.store, so that publish
    // reaches its change check.
    parts.store = datachanges::Observe(std::make_shared<unusedStore>(), feed_);
    parts.base.SetupServer = true;
    parts.base.SetupStateReader = std::make_shared<installationIdentitySource>(true, nullptr, bound_, nullptr);
    parts.pairing = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(202);
      (void)w.Write("pairing");
    });
    // Replaces buildHandler, so neither the pairing registry nor the enrollment service is needed.
    // Counting calls shows whether a gate was kept or built again.
    parts.construct = [this](const installationIdentity& identity,
                             const networkAccountAuthority& authority) -> Result<std::shared_ptr<http::Handler>> {
      ++builds_;
      EXPECT_EQ(authority.Origin, identity.AccountOrigin);
      return gate_;
    };
    // Returns the same instant on each call, so the time since the last check stays at 0 s, below
    // the 10 s interval.
    parts.now = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    parts.limit = limit;
    return networkDomainRuntime::New(std::move(parts));
  }

  static http::ResponseRecorder serve(networkDomainRuntime& rt, std::string_view method, std::string_view path) {
    auto r = http::NewRequest(method, path);
    r.TLS = http::TlsState{};
    r.TLS->Version = 0x0304;
    http::ResponseRecorder rec;
    rt.ServeHTTP(rec, r);
    return rec;
  }

  // Publishes for the pharmacy of the accepted binding. That stays the right feed even when a test
  // binds another tenant, because the runtime watches the tenant its gate was built for.
  void publish(std::string_view topic) { feed_->Publish(pharmacy("apotheke"), {topic}); }

  std::shared_ptr<datachanges::Tracker> feed_ = datachanges::New();
  std::shared_ptr<boundRecord> bound_ = std::make_shared<boundRecord>();
  std::shared_ptr<http::Handler> gate_ =
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("gate"); });
  // Atomic because the gate is built on the runtime's load thread while the test thread reads the
  // count.
  std::atomic<int> builds_ = 0;
  std::mutex clockMu_;
  time::Time now_ = time::Date(2026, 3, 2, 9);
};

TEST_F(NetworkRuntimeTest, BeforeApprovalOnlyPairingAndTheIdentityRefusalAnswer) {
  auto rt = runtime();
  for (std::string_view path : {"/api/v1/network-setup/time", "/api/v1/network-setup/prepare",
                                "/api/v1/network-setup/poll", "/api/v1/network-setup/redeem"}) {
    auto rec = serve(*rt, "POST", path);
    EXPECT_EQ(rec.Code, 202) << path;
    EXPECT_EQ(rec.Body, "pairing") << path;
  }
  // Both requests meet the same missing binding; only the path decides between 401 and 503.
  auto identity = serve(*rt, "GET", "/api/v1/network-setup/identity");
  EXPECT_EQ(identity.Code, 401);
  EXPECT_NE(identity.Body.find("auth.required"), std::string::npos);
  auto orders = serve(*rt, "GET", "/api/v1/orders");
  EXPECT_EQ(orders.Code, 503);
  EXPECT_NE(orders.Body.find("internal.unavailable"), std::string::npos);
  // Near misses of the pairing paths are not pairing requests.
  EXPECT_EQ(serve(*rt, "POST", "/api/v1/network-setup/prepare/").Code, 503);
  // Without a binding the load ends before it reaches construct.
  EXPECT_EQ(builds_, 0);
}

// Repeats the three answers through a real listener and client, which shows that the runtime works
// as a server's handler and not only with a recorder.
TEST_F(NetworkRuntimeTest, BeforeApprovalOverLoopbackTLS13) {
  auto rt = runtime();
  auto pki = http::httptest::MakePKI();
  auto cfg = http::httptest::BasicConfig(rt);
  cfg.TLS = http::httptest::ServerTLS(pki);
  http::httptest::RunningServer srv(cfg);
  http::TransportOptions opts;
  opts.RootCAPEM = pki.ca_pem;
  http::Client client;
  client.Transport = std::make_shared<http::CurlTransport>(opts);
  auto send = [&](std::string_view method, std::string_view path) {
    auto req = http::NewClientRequest(method, "https://" + srv.addr() + std::string(path)).value();
    auto res = client.Do(Context(), req);
    EXPECT_TRUE(res) << res.error().Text();
    // A failed request yields 0, so the status comparison fails as well and the missing response
    // is not read.
    return res ? res->StatusCode : 0;
  };
  EXPECT_EQ(send("POST", "/api/v1/network-setup/prepare"), 202);
  EXPECT_EQ(send("GET", "/api/v1/network-setup/identity"), 401);
  EXPECT_EQ(send("GET", "/api/v1/orders"), 503);
}

// Early requests share one pending load, and later ones find the gate already stored.
TEST_F(NetworkRuntimeTest, AThousandFirstRequestsRunOneLoadAndOneBuild) {
  bound_->bind(apotheke());
  auto rt = runtime();
  std::vector<std::thread> requests;
  std::atomic<int> served = 0;
  for (int i = 0; i < 1000; ++i) {
    requests.emplace_back([&] {
      auto rec = serve(*rt, "GET", "/api/v1/orders");
      if (rec.Code == 200 && rec.Body == "gate") ++served;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(served, 1000);
  EXPECT_EQ(builds_, 1);
  // Holds even for a request that saw no gate but reached revalidate after the pending load was
  // cleared: it starts a task of its own, where usable returns the gate before load is called.
  EXPECT_EQ(bound_->loads(), 1);
}

TEST_F(NetworkRuntimeTest, ASettingsChangeReloadsAndKeepsTheGate) {
  bound_->bind(apotheke());
  auto rt = runtime();
  ASSERT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  // The second request finds no news in the feed, so the count below stays at 1.
  ASSERT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  EXPECT_EQ(bound_->loads(), 1);
  // The change marks the gate dirty and the same request waits for the reload. The binding is
  // equal, so accept keeps the gate and moves the cursor; loads go from 1 to 2 here and to 3 after
  // the next topic, with one build throughout.
  publish("settings");
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  EXPECT_EQ(bound_->loads(), 2);
  publish("clients");
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  EXPECT_EQ(bound_->loads(), 3);
  // Other topics do not touch the binding.
  publish("orders");
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  EXPECT_EQ(bound_->loads(), 3);
  EXPECT_EQ(builds_, 1);
}

TEST_F(NetworkRuntimeTest, AChangedBindingIsRefusedUntilItReturns) {
  using binding = servermanagement::BoundInstallation;
  // One entry per field, because a difference in a single field has to be enough for a refusal.
  // The demo case already fails the check of flag against tenant; the others fail the comparison
  // with the stored identity.
  const std::vector<std::pair<const char*, std::function<void(binding&)>>> changes = {
      {"tenant", [](binding& b) { b.Tenant = pharmacy("andere"); }},
      {"name", [](binding& b) { b.Name = "Neue Apotheke"; }},
      {"origin", [](binding& b) { b.AccountOrigin = "https://other.example"; }},
      {"language", [](binding& b) { b.Language = "en"; }},
      {"demo", [](binding& b) { b.Demo = true; }},
  };
  bound_->bind(apotheke());
  auto rt = runtime();
  ASSERT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  for (const auto& [field, change] : changes) {
    binding changed = apotheke();
    change(changed);
    bound_->bind(changed);
    publish("settings");
    // Only the first request has a published change behind it. The next two are refused because
    // dirty_ stays set and each of them loads the changed binding again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Code, 503) << field;
    bound_->bind(apotheke());
    // No publish is needed after the old binding returns: the dirty gate forces a load, which
    // matches again and clears the mark. That also gives the next field a serving gate to start
    // from.
    EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate") << field;
  }
  EXPECT_EQ(builds_, 1);
}

// Covers both directions of the mismatch, each with a fresh runtime so that no earlier gate plays
// a part. The check comes before construct, hence no builds.
TEST_F(NetworkRuntimeTest, ADemonstrationFlagMustMatchTheDemonstrationPharmacy) {
  auto demoElsewhere = apotheke();
  demoElsewhere.Demo = true;
  auto demoUnflagged = apotheke();
  demoUnflagged.Tenant = tenant::Demo();
  for (const auto& b : {demoElsewhere, demoUnflagged}) {
    bound_->bind(b);
    auto rt = runtime();
    auto rec = serve(*rt, "GET", "/api/v1/orders");
    EXPECT_EQ(rec.Code, 503) << b.Tenant;
    EXPECT_NE(rec.Body.find("internal.unavailable"), std::string::npos);
  }
  EXPECT_EQ(builds_, 0);
}

TEST_F(NetworkRuntimeTest, ALoadErrorIsTheCauseOfTheRefusal) {
  bound_->fail(errors::New("store: connection refused"));
  auto rt = runtime();
  auto ready = rt->ready(Context());
  ASSERT_FALSE(ready);
  // ready hands the cause back to its caller, while the HTTP answer for the same failure is the
  // general 503.
  EXPECT_NE(ready.error().Text().find("store: connection refused"), std::string::npos);
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Code, 503);
}

TEST_F(NetworkRuntimeTest, ALoadPastItsLimitFailsWithTheDeadlineAndMarksNothing) {
  bound_->bind(apotheke());
  auto rt = runtime(std::chrono::milliseconds(50));
  // Builds the gate first, since only an existing gate can be marked dirty.
  ASSERT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  bound_->hold(true);
  // The direct load runs into its deadline.
  auto [limited, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  // Calls load directly, so the 20 ms deadline given here applies and not the runtime's limit of
  // 50 ms.
  auto loaded = rt->load(limited);
  cancel();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(errors::Is(loaded.error(), kDeadlineExceeded));
  bound_->hold(false);
  // Not dirty: the gate still serves without a load.
  int before = bound_->loads();
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Body, "gate");
  EXPECT_EQ(bound_->loads(), before);
}

TEST_F(NetworkRuntimeTest, AFirstLoadPastItsLimitAnswers503WithTheDeadline) {
  bound_->bind(apotheke());
  bound_->hold(true);
  auto rt = runtime(std::chrono::milliseconds(50));
  auto ready = rt->ready(Context());
  ASSERT_FALSE(ready);
  // The caller's wait and the load itself both run for 50 ms, and either may end first; both
  // report the deadline, so the result does not depend on the race.
  EXPECT_TRUE(errors::Is(ready.error(), kDeadlineExceeded)) << ready.error().Text();
  EXPECT_EQ(serve(*rt, "GET", "/api/v1/orders").Code, 503);
  EXPECT_EQ(builds_, 0);
}

}  // namespace
}  // namespace veltrano::app
