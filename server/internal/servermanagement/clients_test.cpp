/*
 * Exercises PairedClients through a fixture that binds a pharmacy, keeps devices in a fake
 * registry and moves the clock by hand. Tests admit requests, keep or call their releases, and
 * then look at the listed presence, at the request contexts and at what the observer was told. The
 * fake's lookup hook places a revocation exactly between lookup and lock, which threads could not
 * do reliably. Two tests build the object with NewClients instead, one of them to list and revoke
 * a device redeemed through a networkpairing::Registry.
 */
#include "server/internal/servermanagement/clients.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/networkpairing/clientversion.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;

// The registry's devices in memory; a hook runs inside every lookup after the device was read.
class fakeRegistry final : public networkpairing::DeviceRegistry {
 public:
  Result<std::vector<networkpairing::Device>> ListLimit(const Context&, const tenant::ID&, int limit) override {
    std::lock_guard lock(mu);
    std::vector<networkpairing::Device> out;
    // The map yields devices in id order, which is why tests can address the rows of d1 to d4 by
    // index.
    for (const auto& [id, d] : devices) out.push_back(d);
    if (static_cast<int>(out.size()) > limit) return Fail(networkpairing::kErrStorageUnavailable);
    return out;
  }
  Result<networkpairing::Device> Lookup(const Context&, const tenant::ID&, std::string_view id) override {
    networkpairing::Device found;
    {
      std::lock_guard lock(mu);
      ++lookups;
      auto it = devices.find(std::string(id));
      if (it == devices.end()) {
        if (!anyDevice) return Fail(networkpairing::kErrPairingDenied);
        // The made-up device equals what the tests build with the same helper, so generation and
        // instance match at admission.
        found = device(std::string(id));
      } else {
        found = it->second;
      }
    }
    // Called after mu is released, because the hook may call Revoke, which locks the same mutex.
    // The copy in found was taken before, so it does not show what the hook changes.
    if (afterLookup) afterLookup();
    return found;
  }
  Error Revoke(const Context&, const tenant::ID&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = devices.find(std::string(id));
    if (it == devices.end()) return networkpairing::kErrPairingDenied;
    // Revoking again keeps the first time and still succeeds.
    if (!it->second.RevokedAt) it->second.RevokedAt = smtest::kMark;
    return Error();
  }

  static networkpairing::Device device(std::string id, std::string generation = "g1") {
    return {std::move(generation), id, "inst-" + id, "Kasse " + id, smtest::kCreated, std::nullopt};
  }
  void add(const networkpairing::Device& d) {
    std::lock_guard lock(mu);
    devices[d.ID] = d;
  }

  std::mutex mu;
  std::map<std::string, networkpairing::Device> devices;
  bool anyDevice = false;  // every id looks up as an enrolled device
  int lookups = 0;
  std::function<void()> afterLookup;
};

class Workstations : public smtest::BoundTest {
 protected:
  void SetUp() override {
    BoundTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    bind();
    tracker_ = std::make_shared<datachanges::Tracker>(clock_);
    observed_ = datachanges::Observe(store_, tracker_);
    clients_ =
        std::make_shared<PairedClients>(std::make_shared<StoreReadRepository>(observed_),
                                        datachanges::FromStore(observed_), registry_, [this] { return clock_->Now(); });
  }

  Result<PairedClients::Admission> admit(const networkpairing::Device& d, const Context& request = Context()) {
    return clients_->AdmitWithin(Context(), request, tenant_, d);
  }
  PairedClients::Admission admitted(const networkpairing::Device& d, const Context& request = Context()) {
    auto a = admit(d, request);
    EXPECT_TRUE(a) << a.error().Text();
    // After a recorded failure the caller still gets a context and a release it can call, so the
    // test goes on without a crash.
    return a ? *a : PairedClients::Admission{Context(), [] {}};
  }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(smtest::kMark);
  std::shared_ptr<fakeRegistry> registry_ = std::make_shared<fakeRegistry>();
  std::shared_ptr<datachanges::Tracker> tracker_;
  std::shared_ptr<store::Store> observed_;
  std::shared_ptr<PairedClients> clients_;
};

TEST_F(Workstations, PresenceByRecencyAndRevocation) {
  const auto recent = fakeRegistry::device("d1"), longRunning = fakeRegistry::device("d2"),
             revoked = fakeRegistry::device("d3"), never = fakeRegistry::device("d4");
  for (const auto& d : {recent, longRunning, revoked, never}) registry_->add(d);

  const time::Time now = smtest::kMark + std::chrono::minutes(1);
  // The second device is admitted 6 s before the listing and not released, so it lies past the 5 s
  // limit; the first and third follow at 3 s, within it.
  clock_->Set(now - std::chrono::seconds(6));
  auto running = admitted(longRunning);
  clock_->Set(now - std::chrono::seconds(3));
  admitted(recent, networkpairing::WithClientVersion(Context(), "1.4.2")).second();
  auto third = admitted(revoked);
  third.second();
  // An Error converts to true when it holds one, so ASSERT_FALSE expects success. By recency alone
  // this device would be online; the revocation must win.
  ASSERT_FALSE(clients_->Revoke(Context(), "d3"));
  clock_->Set(now);

  Clients& list = *clients_;
  auto rows = list.List(Context());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].presence, "online");
  EXPECT_EQ((*rows)[0].version, "1.4.2");
  EXPECT_EQ((*rows)[0].lastSeenAt, now - std::chrono::seconds(3));
  EXPECT_EQ((*rows)[1].presence, "offline") << "a running request does not keep a device online";
  EXPECT_FALSE(running.first.Done());
  EXPECT_EQ((*rows)[2].presence, "offline");
  EXPECT_TRUE((*rows)[2].revokedAt.has_value());
  // A device that was never admitted leaves out version, revokedAt and lastSeenAt instead of
  // sending empty values.
  EXPECT_EQ(json::Marshal((*rows)[3]).value_or(""),
            R"({"id":"d4","instanceId":"inst-d4","name":"Kasse d4","pairedAt":"2026-03-04T05:00:00Z",)"
            R"("presence":"unknown"})");
  // What the runtime's online list keeps: rows online and not revoked.
  std::vector<std::string> online;
  for (const auto& r : *rows) {
    if (r.presence == "online" && !r.revokedAt) online.push_back(r.name);
  }
  EXPECT_EQ(online, std::vector<std::string>{"Kasse d1"});
  running.second();
}

TEST_F(Workstations, RevocationBetweenLookupAndLockIsSeen) {
  const auto d = fakeRegistry::device("d1");
  registry_->add(d);
  bool once = true;
  registry_->afterLookup = [&] {
    // Only the first lookup revokes. It returns the unrevoked copy while the count goes from 0 to
    // 1, so lockEnrolled drops the lock and looks again; the second lookup shows the revocation.
    // That makes two lookups and a denial.
    if (!std::exchange(once, false)) return;
    ASSERT_FALSE(clients_->Revoke(Context(), "d1"));
  };
  auto a = admit(d);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), networkpairing::kErrPairingDenied);
  EXPECT_EQ(registry_->lookups, 2) << "looked up again after the revocation";
}

TEST_F(Workstations, RevokeAndReenrollmentCancelRequestsInFlight) {
  auto d = fakeRegistry::device("d1");
  registry_->add(d);
  auto first = admitted(d), second = admitted(d);
  ASSERT_FALSE(clients_->Revoke(Context(), "d1"));
  EXPECT_TRUE(first.first.Done());
  EXPECT_TRUE(second.first.Done());
  // The device passed in carries no revocation; the refusal comes from the registry's own record.
  EXPECT_EQ(admit(d).error(), networkpairing::kErrPairingDenied) << "the same token is refused afterwards";
  EXPECT_EQ(codeOf(clients_->Revoke(Context(), "unknown")), "resource.not_found");
  // The revocation already removed this request, so both calls must pass without effect.
  first.second();
  first.second();

  auto e = fakeRegistry::device("d2", "g1");
  registry_->add(e);
  auto old = admitted(e);
  // Registry and request must carry the same generation, or the admission would be denied before
  // it could replace the old one.
  e.EnrollmentGeneration = "g2";
  registry_->add(e);
  auto fresh = admitted(e);
  EXPECT_TRUE(old.first.Done()) << "the new generation cancels the old requests";
  EXPECT_FALSE(fresh.first.Done());
  fresh.second();
  EXPECT_TRUE(fresh.first.Done());
}

TEST_F(Workstations, LimitsOfRequestsAndPresences) {
  auto d = fakeRegistry::device("d1");
  registry_->add(d);
  std::vector<PairedClients::Admission> held;
  for (std::size_t i = 0; i < kMaxActiveRequests; ++i) held.push_back(admitted(d));
  EXPECT_EQ(admit(d).error(), networkpairing::kErrStorageUnavailable) << "the 129th request";
  held.back().second();
  held.pop_back();
  // This admission is not released, so the device is again at 128 running requests.
  EXPECT_TRUE(admit(d)) << "a released slot is free again";

  registry_->anyDevice = true;
  // Starts at 1 because d1 already has a place: 1 + 999 devices fill the 1000. Releasing their
  // requests does not free the places.
  for (std::size_t i = 1; i < kMaxPresences; ++i) {
    auto a = admit(fakeRegistry::device("n" + std::to_string(i)));
    ASSERT_TRUE(a) << i << ": " << a.error().Text();
    a->second();
  }
  EXPECT_EQ(admit(fakeRegistry::device("n-last")).error(), networkpairing::kErrStorageUnavailable)
      << "the 1001st device";
  // Has to come before the last admission below: with 128 requests still running, d would be
  // refused for its limit and the error would not carry the cancellation.
  for (auto& h : held) h.second();

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Only the request context has ended; the admission context is live, so the lookup succeeds and
  // the check under the lock refuses.
  auto refused = admit(d, ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), networkpairing::kErrStorageUnavailable));
  EXPECT_TRUE(errors::Is(refused.error(), kCanceled));
}

TEST_F(Workstations, OfflineDevicesTellTheirPharmacyOnce) {
  std::vector<tenant::ID> told;
  clients_->ObserveChanges([&](const tenant::ID& t) { told.push_back(t); });
  for (const char* id : {"d1", "d2", "d3"}) registry_->add(fakeRegistry::device(id));
  for (const char* id : {"d1", "d2", "d3"}) admitted(fakeRegistry::device(id)).second();
  EXPECT_EQ(told.size(), 3u) << "each device came online";
  told.clear();
  // No time has passed and the version is empty both times, so neither reason to tell the observer
  // applies.
  admitted(fakeRegistry::device("d1")).second();
  EXPECT_TRUE(told.empty()) << "still recent, same version";

  clock_->Advance(std::chrono::seconds(6));
  ASSERT_FALSE(clients_->RefreshPresenceContext(Context()));
  // Three devices went offline, yet their common pharmacy is told once.
  EXPECT_EQ(told, std::vector<tenant::ID>{tenant_});
  told.clear();
  ASSERT_FALSE(clients_->RefreshPresenceContext(Context()));
  EXPECT_TRUE(told.empty());
}

TEST_F(Workstations, UnboundServerListsNothingAndAdmitsNobody) {
  clear();
  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  // A new object is built because the fixture's one was made over the bound installation.
  auto c = NewClients(
      store_, [this] { return clock_->Now(); }, rand::SystemSource());
  ASSERT_TRUE(c);
  auto rows = (*c)->List(Context());
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
  // An empty list has to be written as an array, not as null.
  EXPECT_EQ(json::Marshal(*rows).value_or(""), "[]");
  EXPECT_EQ(codeOf((*c)->Revoke(Context(), "d1")), "setup.incomplete");
  EXPECT_EQ(codeOf((*c)->AdmitWithin(Context(), Context(), tenant_, fakeRegistry::device("d1"))), "setup.incomplete");
  EXPECT_EQ(codeOf(NewClients(
                nullptr, [] { return time::Time(); }, rand::SystemSource())),
            "internal.unavailable");
}

TEST_F(Workstations, ListsAndRevokesThroughTheDeviceRegistry) {
  auto c = NewClients(
      observed_, [this] { return clock_->Now(); }, rand::SystemSource());
  ASSERT_TRUE(c) << c.error().Text();
  // Issues and redeems the pairing, which PairedClients does not offer. It is a separate registry,
  // so both sides meet only in the stored records.
  auto registry = networkpairing::Registry::New(
      store_, [this] { return clock_->Now(); }, rand::SystemSource());
  ASSERT_TRUE(registry);
  auto challenge = (*registry)->Issue(Context(), tenant_);
  ASSERT_TRUE(challenge) << challenge.error().Text();
  const std::string token = codec::Base64URLEncode(std::string(32, '\x05'));
  auto device =
      (*registry)->Redeem(Context(), tenant_, challenge->ID, challenge->Code, fakeRegistry::device("kasse-1"), token);
  ASSERT_TRUE(device) << device.error().Text();

  auto rows = (*c)->List(Context());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "kasse-1");
  EXPECT_FALSE((*rows)[0].revokedAt);

  ASSERT_FALSE((*c)->Revoke(Context(), "kasse-1"));
  rows = (*c)->List(Context());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].revokedAt) << "a revoked workstation stays listed as revoked";
  EXPECT_EQ((*rows)[0].presence, "offline");
  // The token is refused by the other registry object too, so the revocation was stored and not
  // merely remembered by the one that made it.
  EXPECT_EQ((*registry)->Authenticate(Context(), tenant_, token).error(), networkpairing::kErrPairingDenied);
  EXPECT_EQ(codeOf((*c)->Revoke(Context(), "unknown")), "resource.not_found");
}

TEST_F(Workstations, AnotherPharmacyIsDenied) {
  registry_->add(fakeRegistry::device("d1"));
  // The fake registry ignores the tenant and would find d1, so the denial comes from the
  // comparison with the bound pharmacy.
  auto a = clients_->AdmitWithin(Context(), Context(), tenant::MustParse("apo-other"), fakeRegistry::device("d1"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), networkpairing::kErrPairingDenied);
}

}  // namespace
}  // namespace veltrano::servermanagement
