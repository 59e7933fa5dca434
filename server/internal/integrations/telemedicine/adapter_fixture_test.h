// An adapter over a credential source the test changes, and a recorder of published topics.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/integrations/telemedicine/fixture_test.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {

// One mutex guards every member, so a test may change the credentials while an adapter reads them
// on another thread. The mutex and the counter are mutable because the read is const.
class settableCredentials final : public CredentialSource {
 public:
  explicit settableCredentials(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> TelemedicineCredentials(const Context& ctx, const tenant::ID& tenant) const override {
    // The hook is copied under the lock and run after its release, so it may call Set, Refuse or
    // Reads on this same object. Run under the lock, it would deadlock on the non-recursive mutex.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Counted before the hook runs, and for refused reads as well.
      ++reads_;
      hook = onRead_;
    }
    if (hook) hook();
    (void)ctx;
    (void)tenant;
    // Locked again after the hook, so a change made by the hook is already seen by the read that
    // triggered it: a hook calling SetPassword("x") makes this read return "x".
    std::lock_guard lock(mu_);
    if (err_) return veltrano::Fail(err_);
    return c_;
  }
  void Set(Credentials c) {
    std::lock_guard lock(mu_);
    c_ = std::move(c);
  }
  void SetPassword(std::string password) {
    std::lock_guard lock(mu_);
    c_.Password = std::move(password);
  }
  // A set error wins over the credentials until Refuse is called with an empty Error.
  void Refuse(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void OnRead(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onRead_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  mutable int reads_ = 0;
  Credentials c_;
  Error err_;
  std::function<void()> onRead_;
};

class topicRecorder final : public ChangePublisher {
 public:
  // Each topic becomes one entry of tenant and topic, such as "apotheke-am-markt:prescriptions",
  // so a test checks both with one string.
  void Publish(const tenant::ID& tenant, const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    for (const auto& t : topics) published_.push_back(tenant.String() + ":" + t);
  }
  // Returns a copy, so the caller can walk it while further topics are published.
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> published_;
};

inline const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// A fixed key for the stored snapshots' source digests, the same for every adapter of a test.
inline Result<crypto::DerivedKey> testSourceKey(const Context&, const tenant::ID&) {
  crypto::DerivedKey key;
  auto bytes = key.MutableBytes();
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x42});
  return key;
}

struct AdapterFixture {
  std::shared_ptr<settableCredentials> source =
      std::make_shared<settableCredentials>(Credentials{"dash.example:8443", "apotheke@example.org", "first password"});
  std::shared_ptr<topicRecorder> topics = std::make_shared<topicRecorder>();
  std::shared_ptr<instantClock> pace = std::make_shared<instantClock>();
  time::Time now = kStart;

  ZeredivaOptions options() {
    ZeredivaOptions o;
    o.Credentials = source;
    // Reads the fixture's member at every call, so assigning now moves the time of adapters
    // already built. The lambda holds this, so the fixture must outlive them and must not be
    // moved.
    o.Now = [this] { return now; };
    o.Clock = pace;
    o.Changes = topics;
    return o;
  }
  std::shared_ptr<Zerediva> adapter(ZeredivaOptions o) {
    auto z = NewZerediva(std::move(o));
    EXPECT_TRUE(z) << z.error().Text();
    return *z;
  }
  std::shared_ptr<zeredivaSession> session(Zerediva& z) {
    auto s = z.session(Context(), kPharmacy);
    EXPECT_TRUE(s) << s.error().Text();
    // The expectation only records a failure and lets the test run on, hence the null for the
    // caller.
    return s ? *s : nullptr;
  }
};

// Options of an adapter on the fake dashboard, whose sign-in names the pharmacy id 4711.
inline ZeredivaOptions onDashboard(AdapterFixture& f, dashboardtest::Dashboard& dash) {
  dash.ServeLogin("4711");
  // Only the address changes, from the default to the fake's. The options share this source, so a
  // later Set reaches the adapter too.
  f.source->Set({dash.Addr(), "apotheke@example.org", "first password"});
  ZeredivaOptions o = f.options();
  http::TransportOptions t;
  t.RootCAPEM = dash.CA();
  o.HTTPClient = NewDashboardClient(std::move(t));
  return o;
}

// onDashboard with the stored snapshots under the fixed source key.
inline ZeredivaOptions storedOnDashboard(AdapterFixture& f, dashboardtest::Dashboard& dash,
                                         std::shared_ptr<SnapshotStore> snapshots) {
  ZeredivaOptions o = onDashboard(f, dash);
  o.Snapshots = std::move(snapshots);
  o.SourceKey = testSourceKey;
  return o;
}

}  // namespace veltrano::telemedicine
