/*
 * Exercises the telemedicine adapter from construction to paged listings, with AdapterFixture
 * supplying the options, a credential source that can be altered, and the recorded topics. The
 * tests build an adapter, fetch the pharmacy's session from it, and often commit rows straight
 * into that session so that no crawl is needed. Credential changes go through f.source first and
 * take effect on the session when Reconfigure is called. The concurrency tests use a read hook, a
 * held connection lock or a slow reply to force the interleaving they check. The address and
 * paging helpers are checked separately with tables of cases.
 */
#include "server/internal/integrations/telemedicine/zerediva.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using namespace std::chrono_literals;

// Falls back to the error's text when it has no API form, so a failed comparison prints the real
// message instead of an empty code.
std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : err.Text();
}

// Each check starts again from f.options(), so one requirement is broken at a time and the error
// can be pinned to it.
TEST(NewZerediva, NeedsCredentialsAClockAndASourceKeyForItsStore) {
  AdapterFixture f;
  ZeredivaOptions o = f.options();
  o.Credentials = nullptr;
  EXPECT_EQ(NewZerediva(o).error(), kErrNoCredentialSource);
  o = f.options();
  o.Now = nullptr;
  EXPECT_EQ(NewZerediva(o).error(), kErrNoClock);
  o = f.options();
  // A store whose loads give empty snapshots and whose writes report success. The constructor
  // check needs a store to be present, not one that keeps rows.
  struct noStore final : SnapshotStore {
    Result<RowSnapshot<prescriptions::Prescription>> LoadPrescriptions(const Context&, const tenant::ID&,
                                                                       const sourceid::Digest&) const override {
      return RowSnapshot<prescriptions::Prescription>{};
    }
    Error ReplacePrescriptions(const Context&, const tenant::ID&, const sourceid::Digest&,
                               const std::vector<prescriptions::Prescription>&, time::Time) const override {
      return {};
    }
    Error DeletePrescriptions(const Context&, const tenant::ID&, const sourceid::Digest&) const override { return {}; }
    Result<RowSnapshot<prescriptions::CatalogProduct>> LoadCatalogue(const Context&, const tenant::ID&,
                                                                     const sourceid::Digest&) const override {
      return RowSnapshot<prescriptions::CatalogProduct>{};
    }
    Error ReplaceCatalogue(const Context&, const tenant::ID&, const sourceid::Digest&,
                           const std::vector<prescriptions::CatalogProduct>&, time::Time) const override {
      return {};
    }
    Error DeleteCatalogue(const Context&, const tenant::ID&, const sourceid::Digest&) const override { return {}; }
  };
  // Adding a store is the one change to the fixture's options here, and it makes a source key
  // necessary. The same options without a store still build an adapter below.
  o.Snapshots = std::make_shared<noStore>();
  EXPECT_EQ(NewZerediva(o).error(), kErrNoSourceKey);
  auto z = f.adapter(f.options());
  EXPECT_EQ(z->Capabilities(), (prescriptions::Capabilities{prescriptions::kModeInterim, false}));
}

// The accepted cases show the normalisation: outer spaces and trailing slashes go, a missing
// scheme passes as HTTPS, and the scheme is matched without regard to case. The host keeps its
// case and port, so "Dash.Example:8443" comes back unchanged.
TEST(RequireHost, OnlyABareHTTPSHost) {
  struct Case {
    std::string address, host, err;
  };
  // Shared start of each refusal. The part after it names the reason, and a wrong scheme is quoted
  // in lower case, so "FTP" is reported as "ftp".
  const std::string bad = "telemedicine: the upstream address must be a bare HTTPS host: ";
  const Case cases[] = {
      {"dash.example", "dash.example", ""},
      {"  https://dash.example/ ", "dash.example", ""},
      {"https://dash.example///", "dash.example", ""},
      {"Dash.Example:8443", "Dash.Example:8443", ""},
      {"HTTPS://dash.example", "dash.example", ""},
      {"http://dash.example", "", bad + "\"http\" is not https"},
      {"FTP://dash.example", "", bad + "\"ftp\" is not https"},
      {"dash.example/login", "", bad + "the address must be the host alone"},
      {"https://dash.example?x=1", "", bad + "the address must be the host alone"},
      {"https://dash.example#top", "", bad + "the address must be the host alone"},
      {"https://user:pw@dash.example", "", bad + "the address carries credentials"},
      {"https://", "", bad + "no host"},
      {"https://dash example", "", bad + "unparseable"},
      {"   ", "", bad + "empty"},
  };
  for (const Case& c : cases) {
    auto host = requireHost(c.address);
    // An empty err marks a case that must be accepted; such a case ends here and skips the refusal
    // checks.
    if (c.err.empty()) {
      ASSERT_TRUE(host) << c.address << ": " << host.error().Text();
      EXPECT_EQ(*host, c.host) << c.address;
      continue;
    }
    ASSERT_FALSE(host) << c.address;
    EXPECT_EQ(host.error().Text(), c.err) << c.address;
    EXPECT_TRUE(Unconfigured(host.error())) << c.address;
  }
}

// Size 0 means 50 rows: with 120 rows, page 3 covers 100 to 120 of 3 pages. Page 4 gives the empty
// range 120 to 120 and still reports 3 pages. Pages 0 and -2 are read as page 1, and an empty list
// counts as one page, not none.
TEST(CutPage, SizeAndPageBounds) {
  struct Case {
    std::size_t total;
    int page, size;
    std::size_t begin, end;
    int count;
  };
  const Case cases[] = {
      {120, 3, 0, 100, 120, 3},  {120, 4, 0, 120, 120, 3}, {120, 0, 50, 0, 50, 3},
      {120, -2, 200, 0, 120, 1}, {0, 1, 10, 0, 0, 1},      {10, 2, 5, 5, 10, 2},
  };
  for (const Case& c : cases) {
    const pageCut cut = cutPage(c.total, c.page, c.size);
    EXPECT_EQ(cut.begin, c.begin) << c.total << " " << c.page << " " << c.size;
    EXPECT_EQ(cut.end, c.end) << c.total << " " << c.page << " " << c.size;
    EXPECT_EQ(cut.count, c.count) << c.total << " " << c.page << " " << c.size;
  }
}

TEST(Sessions, LookupErrorsMapToTheirCodes) {
  AdapterFixture f;
  auto z = f.adapter(f.options());
  // The session lookup returns the raw error for an empty tenant, while the listing call on the
  // next line turns the same condition into an API code.
  EXPECT_EQ(z->session(Context(), tenant::ID()).error(), kErrPharmacyRequired);
  EXPECT_EQ(codeOf(z->ListPrescriptions(Context(), tenant::ID(), {}).error()), "tenant.unknown");
  f.source->Refuse(kErrNotConfigured);
  EXPECT_EQ(codeOf(z->ListInventoryProducts(Context(), kPharmacy, {}).error()), "partner.not_configured");
  // An empty error lifts the refusal, so the next failure comes from the address and not from the
  // source.
  f.source->Refuse({});
  f.source->Set({"http://dash.example", "a", "b"});
  EXPECT_EQ(codeOf(z->ListPrescriptions(Context(), kPharmacy, {}).error()), "partner.not_configured");
  f.source->Set({"dash.example", "a", "b"});
  // Nothing crawled and no store: cold.
  EXPECT_EQ(codeOf(z->ListPrescriptions(Context(), kPharmacy, {}).error()), "data.snapshot_cold");
  EXPECT_EQ(codeOf(z->ListInventoryProducts(Context(), kPharmacy, {}).error()), "data.snapshot_cold");
}

TEST(Sessions, TwoFirstCallsMakeOneSession) {
  AdapterFixture f;
  auto z = f.adapter(f.options());
  std::atomic<int> arrived{0};
  // Holds each credential read until both threads have reached it, so neither call can finish its
  // session before the other has begun. The deadline keeps the test from hanging if a second read
  // never comes.
  f.source->OnRead([&] {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  std::shared_ptr<zeredivaSession> a, b;
  std::thread ta([&] { a = f.session(*z); });
  std::thread tb([&] { b = f.session(*z); });
  ta.join();
  tb.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The call that loses the race must leave nothing extra behind in the warm set.
  EXPECT_EQ(a->warm->Size(), 1u);
}

TEST(Sessions, IdenticalCredentialsTakeNoLock) {
  AdapterFixture f;
  auto z = f.adapter(f.options());
  auto s = f.session(*z);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the lock was gained. A
  // Result works the other way round and tests true on success.
  ASSERT_FALSE(s->conn.lock(Context()));
  // A cancelled context would fail any lock: equal credentials take none, even with the gate held.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(z->Reconfigure(ended, kPharmacy));
  // Changed credentials need the connection: the cancelled caller leaves them as they were.
  f.source->SetPassword("second password");
  EXPECT_EQ(z->Reconfigure(ended, kPharmacy), kCanceled);
  // A reconfiguration that fails while waiting for the lock must not have swapped the credentials
  // already.
  EXPECT_EQ(s->currentCredentials().Password, "first password");
  s->conn.unlock();
}

TEST(Sessions, ChangedCredentialsResetTheLoginAndTheHeldData) {
  AdapterFixture f;
  auto z = f.adapter(f.options());
  auto s = f.session(*z);
  // Login state, cookie, breaker mark and held rows are planted by hand, so each check after
  // Reconfigure has something that could have survived.
  s->loggedIn = true;
  s->pharmacyID = "4711";
  s->jar.values["session"] = "session=1";
  s->breaker.refused = "fingerprint";
  prescriptions::Prescription rx;
  rx.ID = "rx-1";
  s->commitPrescriptions({rx}, kStart);
  s->commitCatalogue({prescriptions::CatalogProduct{}}, kStart);

  // The password is still the first one; the new host must be enough to drop the login. The
  // address is given with scheme and slash, and the session has to end up with the bare host.
  f.source->Set({"https://other.example/", "apotheke@example.org", "first password"});
  ASSERT_FALSE(z->Reconfigure(Context(), kPharmacy));
  EXPECT_EQ(s->currentCredentials().Host, "other.example");
  EXPECT_EQ(s->address.get(), "other.example");
  EXPECT_FALSE(s->loggedIn);
  EXPECT_TRUE(s->pharmacyID.empty());
  EXPECT_TRUE(s->jar.empty());
  EXPECT_EQ(s->breaker.refused, "fingerprint") << "the breaker compares fingerprints";
  // One effective change moves the epoch on by one.
  EXPECT_EQ(s->sourceEpoch, 1);
  // A zero fetch time means the rows were never fetched, so dropped data cannot pass for a fresh
  // but empty result.
  EXPECT_TRUE(s->heldPrescriptionRows().second.IsZero());
  EXPECT_TRUE(s->heldCatalogue().second.IsZero());
  // Only the commits above published; the reset drops without a topic.
  EXPECT_EQ(f.topics->Published().size(), 2u);
}

// Records the host of each Gate call in order and hands back no budget; the Schedule calls in the
// test below succeed without one. The mutex guards the appends, and the test reads hosts directly
// once both calls have returned.
class recordingEgress final : public pacing::Egress {
 public:
  std::shared_ptr<pacing::HostBudget> Gate(std::string_view host) override {
    std::lock_guard lock(mu);
    hosts.emplace_back(host);
    return nullptr;
  }
  std::mutex mu;
  std::vector<std::string> hosts;
};

// The session and its coordinator are kept across the reconfiguration, so the host has to be
// looked up at each admission. A host captured when the session was made would give
// "dash.example:8443" twice.
TEST(Sessions, EachAdmissionReservesOnTheCurrentHost) {
  AdapterFixture f;
  auto egress = std::make_shared<recordingEgress>();
  ZeredivaOptions o = f.options();
  o.Egress = egress;
  auto z = f.adapter(o);
  auto s = f.session(*z);
  const auto nothing = [](const Context&) { return Error(); };
  ASSERT_FALSE(s->coordinator->Schedule(Context(), nothing));
  f.source->Set({"other.example", "apotheke@example.org", "first password"});
  ASSERT_FALSE(z->Reconfigure(Context(), kPharmacy));
  ASSERT_FALSE(s->coordinator->Schedule(Context(), nothing));
  EXPECT_EQ(egress->hosts, (std::vector<std::string>{"dash.example:8443", "other.example"}));
}

TEST(Freshness, WithoutAStoreOnlyAnExistingSessionCounts) {
  AdapterFixture f;
  ZeredivaOptions o = f.options();
  o.OrderCacheTTL = std::chrono::seconds(90);
  auto z = f.adapter(o);
  EXPECT_EQ(z->CacheWindow(), std::chrono::seconds(90));
  EXPECT_TRUE(z->PrescriptionFetchTimes(Context(), kPharmacy)->empty());
  auto s = f.session(*z);
  EXPECT_TRUE(z->PrescriptionFetchTimes(Context(), kPharmacy)->empty()) << "the session never crawled";
  // A commit with no products still counts as a fetch: the time is what makes the catalogue known,
  // not the number of rows.
  s->commitCatalogue({}, kStart);
  EXPECT_EQ(*z->CatalogueFetchTimes(Context(), kPharmacy), std::vector<time::Time>{kStart});
}

TEST(Sessions, ReconfigurationWaitsForTheRunningRequest) {
  AdapterFixture f;
  dashboardtest::Dashboard dash;
  dashboardtest::Reply slow = dashboardtest::JSON("{}");
  slow.Delay = 200ms;
  dash.On("/api/slow", slow);
  f.source->Set({dash.Addr(), "apotheke@example.org", "first password"});
  ZeredivaOptions o = f.options();
  http::TransportOptions t;
  // The test dashboard has its own CA, which the client must be given for the HTTPS handshake to
  // succeed.
  t.RootCAPEM = dash.CA();
  o.HTTPClient = NewDashboardClient(std::move(t));
  auto z = f.adapter(o);
  auto s = f.session(*z);
  // Set by hand so that the last check can see the reconfiguration clear it.
  s->loggedIn = true;

  std::mutex mu;
  std::vector<std::string> order;
  const auto note = [&](std::string step) {
    std::lock_guard lock(mu);
    order.push_back(std::move(step));
  };
  // Locked on this thread and unlocked on the request thread. The connection lock must allow that,
  // which a std::mutex would not.
  ASSERT_FALSE(s->conn.lock(Context()));
  std::thread request([&] {
    Error err = s->callJSONBody(Context(), "GET", "/api/slow", std::nullopt, {});
    EXPECT_FALSE(err) << err.Text();
    // Noted before the unlock. After it, the waiting Reconfigure could run first and swap the two
    // entries although the locking was right.
    note("request done");
    s->conn.unlock();
  });
  while (dash.Count("/api/slow") == 0) std::this_thread::yield();
  // The dashboard has counted the request by now but holds its reply for 200 ms, so Reconfigure
  // starts while the connection is in use.
  f.source->SetPassword("second password");
  ASSERT_FALSE(z->Reconfigure(Context(), kPharmacy));
  note("reconfigured");
  request.join();
  EXPECT_EQ(order, (std::vector<std::string>{"request done", "reconfigured"}));
  EXPECT_EQ(s->currentCredentials().Password, "second password");
  EXPECT_FALSE(s->loggedIn);
}

// Numbering starts at rx-1 on each call, so two calls with different statuses give rows that share
// IDs.
std::vector<prescriptions::Prescription> prescriptionsNumbered(int n, const std::string& status) {
  std::vector<prescriptions::Prescription> rows;
  for (int i = 1; i <= n; ++i) {
    prescriptions::Prescription p;
    p.ID = "rx-" + std::to_string(i);
    p.Status = prescriptions::Status(status);
    rows.push_back(p);
  }
  return rows;
}

TEST(Listings, PagesOfTheHeldRows) {
  AdapterFixture f;
  ZeredivaOptions o = f.options();
  // With a history setting, the confirmed rows below, which carry no dates, must vanish from the
  // listing while the new ones stay.
  o.PrescriptionHistory = [](const Context&, const tenant::ID&) -> Result<int> { return 30; };
  auto z = f.adapter(o);
  auto s = f.session(*z);
  auto rows = prescriptionsNumbered(120, "new");
  auto confirmed = prescriptionsNumbered(3, "confirmed");
  // Placed in the middle so that filtering after the page cut would show. Cutting all 123 held
  // rows would start page 3 at rx-98 with 23 rows; filtering first leaves 120, so it starts at
  // rx-101 with 20.
  rows.insert(rows.begin() + 10, confirmed.begin(), confirmed.end());
  s->commitPrescriptions(rows, kStart);
  auto page3 = z->ListPrescriptions(Context(), kPharmacy, {3, 0});
  ASSERT_TRUE(page3) << page3.error().Text();
  EXPECT_EQ(page3->PageCount, 3);
  ASSERT_EQ(page3->Rows.size(), 20u);
  EXPECT_EQ(page3->Rows.front().ID, "rx-101");
  EXPECT_EQ(page3->Rows.back().ID, "rx-120");
  auto page4 = z->ListPrescriptions(Context(), kPharmacy, {4, 0});
  EXPECT_TRUE(page4->Rows.empty());
  EXPECT_EQ(page4->PageCount, 3);

  std::vector<prescriptions::CatalogProduct> products(120);
  for (std::size_t i = 0; i < products.size(); ++i) products[i].ID = std::to_string(i + 1);
  s->commitCatalogue(products, kStart);
  auto cat3 = z->ListInventoryProducts(Context(), kPharmacy, {3, 0});
  ASSERT_TRUE(cat3);
  EXPECT_EQ(cat3->Rows.size(), 20u);
  EXPECT_EQ(cat3->PageCount, 3);
  EXPECT_EQ(cat3->FetchedAt, kStart);
  auto cat4 = z->ListInventoryProducts(Context(), kPharmacy, {4, 0});
  EXPECT_TRUE(cat4->Rows.empty());
  EXPECT_EQ(cat4->PageCount, 3);
  // Even a page past the end carries the fetch time, so a caller can tell how old the catalogue is
  // without any rows.
  EXPECT_EQ(cat4->FetchedAt, kStart);
}

TEST(Listings, WithoutHistoryEveryHeldRowIsListedAndReadsAreNoted) {
  AdapterFixture f;
  auto z = f.adapter(f.options());
  auto s = f.session(*z);
  auto rows = prescriptionsNumbered(2, "new");
  // This row is rx-1 again with another status. The listing must still return three rows, so equal
  // IDs are not merged.
  rows.push_back(prescriptionsNumbered(1, "confirmed").front());
  s->commitPrescriptions(rows, kStart);
  auto page = z->ListPrescriptions(Context(), kPharmacy, {1, 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Rows.size(), 3u);
  // Comes after the listing on purpose: that read is what the warm set is expected to have noted.
  auto warm = z->WarmSet(Context(), kPharmacy);
  ASSERT_TRUE(warm);
  EXPECT_EQ(*warm, s->warm);
  EXPECT_EQ((*warm)->NextDueAt(), kStart + 48s) << "the prescription cell is read and fetched at kStart";
}

}  // namespace
}  // namespace veltrano::telemedicine
