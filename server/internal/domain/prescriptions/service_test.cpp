/*
 * Drives the inbox and assignment services against in-memory fakes and pins down which outcome,
 * reason or error each situation yields. A fixture joins a recording platform, a status writer, a
 * stock source and the real lease runner over memory records; the tests bend one of these, call a
 * service and compare the answers. Counters of listings, refreshes, reads and lease runs show how
 * far a call got before it was refused. Two prescriptions of 6 against a stock of 10 are the
 * standing example: either fits alone, but not both. The assignment tests put their own platform
 * fake on top of the same fixture.
 */
#include "server/internal/domain/prescriptions/service.h"

#include <map>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/fakes_test.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/lease/lease.h"
#include "server/internal/repository/leases/leases.h"

namespace veltrano::prescriptions {
namespace {

using testing::kTenant;
using testing::Line;
using testing::Qty;
using testing::Stocked;

// A second pharmacy, used to show that the lease blocks per tenant and not across the whole
// service.
const tenant::ID kOtherTenant = tenant::MustParse("apotheke-sued");

// The platform behind the dashboard connection: stored copies that may be cold until refreshed, and
// status writes that it records.
class Platform : public testing::FakeSource, public AuthoritativeAcceptanceRefresher {
 public:
  // While a cold flag is set, the matching read fails with data.snapshot_cold; a successful
  // RefreshCatalogue clears both flags.
  bool coldPrescriptions = false;
  bool coldCatalogue = false;
  Error refreshErr;
  std::optional<std::vector<Prescription>> afterRefresh;  // the listing once refreshed
  int listings = 0;
  int refreshes = 0;
  std::vector<StatusUpdate> writes;

  Result<PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                             const PageRequest& req) override {
    // Counted before the cold check, so a listing that fails counts as well.
    ++listings;
    // The code sits inside a wrapping error here, while the cold catalogue below returns it bare.
    // The service therefore has to recognise a cold copy through the error chain and not by
    // comparing the outermost error.
    if (coldPrescriptions) return Fail(errors::Errorf("dashboard: list: %w", Error(apperr::New("data.snapshot_cold"))));
    return FakeSource::ListPrescriptions(ctx, tenant, req);
  }
  Result<CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                            const PageRequest& req) override {
    if (coldCatalogue) return Fail(apperr::New("data.snapshot_cold"));
    return FakeSource::ListInventoryProducts(ctx, tenant, req);
  }
  Error RefreshCatalogue(const Context&, const tenant::ID&) override {
    ++refreshes;
    // A failed refresh leaves before the flags are touched, so cold copies stay cold and the
    // listing stays as it was.
    if (refreshErr) return refreshErr;
    // One catalogue refresh warms the prescriptions too, which is why refreshes counts this call
    // alone and RefreshPrescriptions below merely succeeds.
    coldPrescriptions = coldCatalogue = false;
    if (afterRefresh) listing = *afterRefresh;
    return Error();
  }
  Error RefreshPrescriptions(const Context&, const tenant::ID&) override { return Error(); }
  Result<StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                      const StatusUpdate& update) override {
    // Kept apart from the writes of FakeWriter, so a test can tell which of the two carried out a
    // status change.
    writes.push_back(update);
    return StatusUpdateResult{false, true, update.Status};
  }
};

// The status queue: applies every write unless told otherwise per prescription.
class FakeWriter : public StatusWriter {
 public:
  // Keyed by the prescription ID as it arrives in the update. An answer is not used up: it holds
  // for later writes of the same ID too.
  std::map<std::string, Result<StatusUpdateResult>> answers;
  std::vector<StatusUpdate> writes;

  Result<StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                      const StatusUpdate& update) override {
    // Recorded before the answer is looked up, so a write that then fails or is queued is still in
    // the list.
    writes.push_back(update);
    auto it = answers.find(update.PrescriptionID);
    if (it != answers.end()) return it->second;
    // Echoes the requested status. A confirmation only counts when the status that comes back is
    // the confirmed one, as the "unconfirmed first" batch case shows by answering with kStatusNew.
    return StatusUpdateResult{true, true, update.Status};
  }
};

// Passes calls through to the real lease and counts them, to prove whether a service call asked
// for the lease at all.
class CountingLease : public Lease {
 public:
  explicit CountingLease(std::shared_ptr<Lease> inner) : inner_(std::move(inner)) {}
  int runs = 0;

  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                      const Work& work) override {
    // Counts attempts and not successes: a run refused because the lease is held elsewhere raises
    // it too.
    ++runs;
    return inner_->RunExclusive(ctx, tenant, name, work);
  }

 private:
  std::shared_ptr<Lease> inner_;
};

// A prescription of one line of product that the catalogue serves, assigned on the dashboard.
Prescription Rx(std::string id, std::string product, std::string grams) {
  Prescription p;
  p.ID = std::move(id);
  p.Status = kStatusNew;
  p.Products = std::vector<Item>{Line(std::move(product), Qty(std::move(grams)))};
  ZeredivaProduct z;
  // Reads p.ID because id has been moved from above. For "rx-1" this gives "ref-rx-1", the
  // reference a confirmation must send along as its order product.
  z.ID = "ref-" + p.ID;
  // Having this list is what makes the prescription assigned; tests reset it to get the
  // products-unassigned refusal.
  p.ZeredivaProducts = std::vector<ZeredivaProduct>{z};
  return p;
}

// Members are initialised in declaration order, and leases needs clock just as lease needs leases,
// so these three must keep their order.
struct Fixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<lease::Leases> leases =
      std::make_shared<lease::Leases>(std::make_shared<leases::MemoryRecords>(), lease::MintLeaseID, clock);
  // Wraps the same runner that whileHeld uses directly. Both see the same lease records, but only
  // runs through this wrapper are counted.
  std::shared_ptr<CountingLease> lease = std::make_shared<CountingLease>(LeaseOf(leases));
  std::shared_ptr<Platform> source = std::make_shared<Platform>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<testing::FakeStock> stock = std::make_shared<testing::FakeStock>();
  Context ctx;

  Fixture() {
    // Both prescriptions want 6 of "a" and the stock is 10, so a batch can confirm one of them:
    // after the first, 4 are left. "b" has 1, too little for the 2 that the check test asks for.
    source->listing = {Rx("rx-1", "a", "6"), Rx("rx-2", "a", "6")};
    source->catalogue = {Stocked("a", "10"), Stocked("b", "1")};
  }

  // The service shares the fakes by pointer, so a test may change a fake after building a service
  // and the change still takes effect.
  ManualService service() const { return ManualService{source, lease, writer, stock}; }

  std::vector<Outcome> confirm(const std::vector<std::string>& ids,
                               const std::optional<ConfirmOptions>& options = std::nullopt) const {
    Result<std::vector<Outcome>> got = service().Confirm(ctx, kTenant, ids, options);
    EXPECT_TRUE(got) << got.error().Text();
    // On an error the helper records a failure and returns an empty vector, so the caller's
    // comparison fails on the size instead of reading a missing value.
    return got ? *got : std::vector<Outcome>{};
  }

  // Runs fn while another run holds the acceptance lease of kTenant.
  void whileHeld(const std::function<void()>& fn) const {
    // Goes to the runner itself and not through CountingLease, so holding the lease does not
    // disturb the run counts that tests compare.
    auto [ran, err] = leases->RunExclusive(ctx, kTenant, kAcceptanceLease, [&](const Context&) {
      fn();
      return Error();
    });
    // Without this check a lease that was never obtained would skip fn, and the test would pass
    // without having checked anything.
    ASSERT_TRUE(ran);
    ASSERT_FALSE(err);
  }
};

struct Want {
  std::string id;
  OutcomeStatus status;
  Reason reason;
};

// Compares in request order, position by position. The size assertion ends only this helper and
// not the calling test, so a test that indexes the outcomes afterwards has to guard the size
// itself.
void ExpectOutcomes(const std::vector<Outcome>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].PrescriptionID, want[i].id);
    EXPECT_EQ(got[i].Status, want[i].status);
    EXPECT_EQ(got[i].Reason, want[i].reason);
    // OK is derived here and not listed in Want: a queued or simulated outcome keeps its success
    // status but must not claim to be done. A queued confirmation thus has status
    // kOutcomeConfirmed with OK false.
    EXPECT_EQ(got[i].OK, want[i].status != kOutcomeFailed && !got[i].Queued && !got[i].Simulated);
  }
}

// Null when the error carries no RequestError, which is how tests tell a refused request from
// other failures.
const RequestError* RequestErrorOf(const Error& err) { return errors::As<RequestError>(err); }

// ---- Confirmations ----

TEST(Confirm, WritesTheConfirmationUnderTheLease) {
  Fixture f;
  // The padded ID must come back trimmed, in the outcome as well as in the write.
  ExpectOutcomes(f.confirm({" rx-1 "}), {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});
  EXPECT_EQ(f.lease->runs, 1);
  EXPECT_EQ(f.source->refreshes, 1);  // warm copies are refreshed once before deciding
  EXPECT_EQ(f.source->listings, 2);   // before and after the refresh
  // The first load judges against the cached stock; the reload after the refresh asks for the live
  // one, and the write is decided on that.
  EXPECT_EQ(f.stock->calls, (std::vector<std::string>{"cached", "live"}));
  ASSERT_EQ(f.writer->writes.size(), 1u);
  // With a writer present the source must not write as well, or the status would be sent twice.
  EXPECT_TRUE(f.source->writes.empty());
  const StatusUpdate& u = f.writer->writes[0];
  EXPECT_EQ(u.PrescriptionID, "rx-1");
  EXPECT_EQ(u.Status, kStatusConfirmed);
  // The write names the status it was decided on, so it carries the condition that the
  // prescription is still new.
  EXPECT_EQ(u.RequireCurrent, kStatusNew);
  EXPECT_EQ(u.OrderProducts, (std::vector<OrderProduct>{{"ref-rx-1"}}));
  EXPECT_EQ(u.Mail, (MailPolicy{true, true}));  // the customer, with a blind copy to the pharmacy
}

// Within one batch the stock is counted down in memory. Whether the second prescription fits
// depends on what became of the first.
TEST(Confirm, TheBatchReservesWhatItConfirmed) {
  // The queue's error is wrapped once more, so the service must find the job number through the
  // chain.
  const Error queued = errors::Errorf("queue: %w", zeredivawrites::Queued("job:000042").ToError());
  struct Case {
    std::string name;
    // No value leaves the writer at its default answer, which applies the write.
    std::optional<Result<StatusUpdateResult>> first;
    std::vector<Want> want;
  };
  // Stock is 10 and each prescription takes 6. A confirmed or queued first one leaves 4, which is
  // short of 6; a failed or unconfirmed one gives its 6 back, so the second sees 10 again. A
  // queued write has to reserve because it may still go through.
  const std::vector<Case> cases = {
      {"confirmed first takes the stock",
       std::nullopt,
       {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}, {"rx-2", kOutcomeFailed, kReasonStockInsufficient}}},
      {"queued first takes the stock too",
       Result<StatusUpdateResult>(Fail(queued)),
       {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}, {"rx-2", kOutcomeFailed, kReasonStockInsufficient}}},
      {"failed first leaves the full stock",
       Result<StatusUpdateResult>(Fail(errors::New("dashboard: timeout"))),
       {{"rx-1", kOutcomeFailed, kReasonAcceptanceFailed}, {"rx-2", kOutcomeConfirmed, kReasonConfirmed}}},
      {"unconfirmed first leaves the full stock",
       Result<StatusUpdateResult>(StatusUpdateResult{false, true, kStatusNew}),
       {{"rx-1", kOutcomeFailed, kReasonAcceptanceNotConfirmed}, {"rx-2", kOutcomeConfirmed, kReasonConfirmed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.first) f.writer->answers.emplace("rx-1", *c.first);
    const std::vector<Outcome> got = f.confirm({"rx-1", "rx-2"});
    ExpectOutcomes(got, c.want);
    // The size is tested again because a failed comparison in ExpectOutcomes does not stop this
    // loop.
    if (got.size() == 2 && got[0].Queued) {
      EXPECT_EQ(got[0].JobID, "job:000042");
    }
  }
}

// When loading or refreshing fails, the whole batch gets that one reason. "rx-9" is in no listing,
// yet it must not be called stale, since nothing reliable was read to judge it by.
TEST(Confirm, BatchFailuresAnswerEveryID) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    Reason want;
    // 0 when the first load already ends the batch, 1 when the failure comes with or after the
    // refresh.
    int refreshes;
  };
  // The same refresh error has two reasons: with warm copies it is a failed revalidation, with a
  // cold copy nothing was ever loaded and the acceptance itself failed. A cold source copy
  // triggers a refresh, but a cold shop stock does not, because refreshing the source would not
  // warm it.
  const std::vector<Case> cases = {
      {"live stock fails on the reload", [](Fixture& f) { f.stock->live = Fail(errors::New("shop: down")); },
       kReasonCatalogUnavailable, 1},
      {"source refresh fails", [](Fixture& f) { f.source->refreshErr = errors::New("dashboard: 502"); },
       kReasonRevalidationFailed, 1},
      {"request cancelled during the refresh",
       [](Fixture& f) { f.source->refreshErr = errors::Errorf("dashboard: %w", kCanceled); }, kReasonCancelled, 1},
      {"refresh fails while a cold copy is loaded",
       [](Fixture& f) {
         f.source->coldPrescriptions = true;
         f.source->refreshErr = errors::New("dashboard: 502");
       },
       kReasonAcceptanceFailed, 1},
      {"catalogue cannot be read", [](Fixture& f) { f.source->catalogue.clear(); }, kReasonCatalogUnavailable, 0},
      {"cached stock fails on the first load is not refreshed",
       [](Fixture& f) { f.stock->cached = Fail(errors::New("shop: down")); }, kReasonCatalogUnavailable, 0},
      {"cold cached stock is final and is not refreshed",
       [](Fixture& f) { f.stock->cached = Fail(apperr::New("data.snapshot_cold")); }, kReasonCatalogUnavailable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    ExpectOutcomes(f.confirm({"rx-1", "rx-9"}), {{"rx-1", kOutcomeFailed, c.want}, {"rx-9", kOutcomeFailed, c.want}});
    EXPECT_EQ(f.source->refreshes, c.refreshes);
    // No failure of the batch may leave a write behind, not even for the ID that exists.
    EXPECT_TRUE(f.writer->writes.empty());
  }
}

// A cold copy is refreshed as part of loading it. That refresh also serves as the one before
// deciding, so there is no second.
TEST(Confirm, ColdCopiesRefreshOnceAndUseTheLiveStock) {
  for (bool prescriptionsCold : {true, false}) {
    SCOPED_TRACE(prescriptionsCold ? "prescriptions cold" : "catalogue cold");
    Fixture f;
    f.source->coldPrescriptions = prescriptionsCold;
    // Exactly one of the two copies is cold in each pass, so both ways of noticing it are covered.
    f.source->coldCatalogue = !prescriptionsCold;
    ExpectOutcomes(f.confirm({"rx-1"}), {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});
    EXPECT_EQ(f.source->refreshes, 1);
    EXPECT_EQ(f.stock->calls.back(), "live");
  }
}

// An ID is stale when its prescription is no longer new, has a status change pending or is not
// listed at all.
TEST(Confirm, StaleIDs) {
  Fixture f;
  Prescription done = Rx("rx-3", "a", "1");
  done.Status = kStatusConfirmed;
  Prescription pending = Rx("rx-4", "a", "1");
  // The status itself is still kStatusNew; the pending flag alone is enough to refuse it.
  pending.StatusPending = true;
  f.source->listing.push_back(done);
  f.source->listing.push_back(pending);
  ExpectOutcomes(f.confirm({"rx-3", "rx-4", "rx-9"}), {{"rx-3", kOutcomeFailed, kReasonPrescriptionStale},
                                                       {"rx-4", kOutcomeFailed, kReasonPrescriptionStale},
                                                       {"rx-9", kOutcomeFailed, kReasonPrescriptionStale}});
  EXPECT_EQ(f.lease->runs, 1);
  // After the first listing no candidate is left, so the refresh and the second listing are saved.
  // The lease was still taken, because the listing happens under it.
  EXPECT_EQ(f.source->listings, 1);
  EXPECT_EQ(f.source->refreshes, 0);

  // A prescription that only the refresh brings in waits for the next batch; one the refresh removed
  // is stale too.
  Fixture g;
  // The refresh replaces the whole listing. "rx-5" would fit the stock with its 1, but it was
  // absent from the first listing and so stays refused; "rx-2" is in both and is decided on its
  // refreshed amount of 1.
  g.source->afterRefresh = std::vector<Prescription>{Rx("rx-2", "a", "1"), Rx("rx-5", "a", "1")};
  ExpectOutcomes(g.confirm({"rx-1", "rx-2", "rx-5"}), {{"rx-1", kOutcomeFailed, kReasonPrescriptionStale},
                                                       {"rx-2", kOutcomeConfirmed, kReasonConfirmed},
                                                       {"rx-5", kOutcomeFailed, kReasonPrescriptionStale}});
}

// Each prescription fails for its own reason here, unlike the failures that hit a whole batch.
TEST(Confirm, RefusalsOfOnePrescription) {
  Fixture f;
  Prescription unassigned = Rx("rx-3", "a", "1");
  unassigned.ZeredivaProducts.reset();
  Prescription unknown = Rx("rx-4", "u", "1");
  f.source->listing = {unassigned, unknown, Rx("rx-5", "missing", "1")};
  CatalogProduct u = Stocked("u", "5");
  // The flag outweighs the quantity: 5 are recorded and only 1 is wanted, yet the stock counts as
  // unknown.
  u.StockUnknown = true;
  f.source->catalogue.push_back(u);
  ExpectOutcomes(f.confirm({"rx-3", "rx-4", "rx-5"}), {{"rx-3", kOutcomeFailed, kReasonProductsUnassigned},
                                                       {"rx-4", kOutcomeFailed, kReasonStockUnknown},
                                                       {"rx-5", kOutcomeFailed, kReasonProductUnmatched}});

  // The caller may take the risk of an unknown stock; the outcome then names the products it was
  // taken for.
  ConfirmOptions accept;
  accept.AcceptUnknownStock = true;
  const std::vector<Outcome> got = f.confirm({"rx-4"}, accept);
  ExpectOutcomes(got, {{"rx-4", kOutcomeConfirmed, kReasonConfirmed}});
  // Needed before got[0] is read, as the assertion inside ExpectOutcomes does not leave this test.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UnknownStock, (std::vector<std::string>{"u"}));
  EXPECT_TRUE(got[0].CachePending);
}

// What the source can do is settled before the lease and before the first listing, so these
// answers cost no request and block nobody.
TEST(Confirm, SourceCapabilitiesDecideFirst) {
  Fixture f;
  f.source->caps.TestMode = true;
  const std::vector<Outcome> simulated = f.confirm({"rx-1", "rx-2"});
  ExpectOutcomes(simulated,
                 {{"rx-1", kOutcomeSimulated, kReasonTestMode}, {"rx-2", kOutcomeSimulated, kReasonTestMode}});
  EXPECT_TRUE(simulated[0].Simulated);
  // Test mode answers from the IDs alone. Both prescriptions are reported as simulated, though
  // together they exceed the stock.
  EXPECT_EQ(f.source->listings, 0);
  EXPECT_EQ(f.lease->runs, 0);

  // Test mode is off again here, so the unknown mode alone causes the refusal.
  f.source->caps = Capabilities{SourceMode("other"), false};
  ExpectOutcomes(f.confirm({"rx-1"}), {{"rx-1", kOutcomeFailed, kReasonSourceUnsupported}});

  ManualService none{nullptr, f.lease, f.writer, f.stock};
  Result<std::vector<Outcome>> got = none.Confirm(f.ctx, kTenant, {"rx-1"});
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-1", kOutcomeFailed, kReasonSourceUnavailable}});
  // Still zero after all three variants, the missing source included.
  EXPECT_EQ(f.lease->runs, 0);
}

TEST(Confirm, WithoutWriterTheSourceWrites) {
  Fixture f;
  ManualService svc{f.source, f.lease, nullptr, f.stock};
  Result<std::vector<Outcome>> got = svc.Confirm(f.ctx, kTenant, {"rx-1"});
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});
  // The writer is optional; without it the confirmation goes through the source's own status
  // write.
  EXPECT_EQ(f.source->writes.size(), 1u);
}

// ---- The acceptance lease ----

TEST(AcceptanceLease, HeldElsewhereAnswersAtOnce) {
  Fixture f;
  f.whileHeld([&] {
    ExpectOutcomes(f.confirm({"rx-1", "rx-2"}), {{"rx-1", kOutcomeFailed, kReasonLeaseUnavailable},
                                                 {"rx-2", kOutcomeFailed, kReasonLeaseUnavailable}});
    Result<std::vector<Outcome>> canceled = f.service().Cancel(f.ctx, kTenant, {"rx-1"});
    ASSERT_TRUE(canceled);
    ExpectOutcomes(*canceled, {{"rx-1", kOutcomeFailed, kReasonLeaseUnavailable}});
    // Has to stand before the runs below, which do list and write. It shows that nothing is read
    // until the lease is held.
    EXPECT_EQ(f.source->listings, 0);
    EXPECT_TRUE(f.writer->writes.empty());

    // Another pharmacy is not blocked.
    Result<std::vector<Outcome>> other = f.service().Confirm(f.ctx, kOtherTenant, {"rx-1"});
    ASSERT_TRUE(other);
    ExpectOutcomes(*other, {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});

    // Demonstration data takes no lease.
    f.source->caps.Mode = kModeDemo;
    // Fits although "rx-1" took 6 just before: the reservation lives within one batch and these
    // fakes never reduce their stock.
    ExpectOutcomes(f.confirm({"rx-2"}), {{"rx-2", kOutcomeConfirmed, kReasonConfirmed}});
  });
  // Released: the next run takes it.
  f.source->caps.Mode = kModeInterim;
  // Taken as a base because the refused attempts above were counted too.
  const int runs = f.lease->runs;
  ExpectOutcomes(f.confirm({"rx-1"}), {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});
  EXPECT_EQ(f.lease->runs, runs + 1);
}

// A lease that runs the work, or not, and then reports that it failed.
class FailingLease : public Lease {
 public:
  // Decides whether the error comes after finished work or instead of it; the ran flag returned
  // tells the service which.
  bool runsWork = true;

  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID&, std::string_view,
                                      const Work& work) override {
    if (runsWork) {
      // The work itself must report no error: failures of single prescriptions are outcomes and
      // not errors of the run.
      EXPECT_FALSE(work(ctx));
    }
    return {runsWork, errors::New("lease: release failed")};
  }
};

// Once the work has run, its outcomes stand even if releasing the lease fails. Reporting a failure
// instead would invite staff to repeat a write that has already been made.
TEST(AcceptanceLease, AFailureAfterTheWorkKeepsItsOutcomes) {
  Fixture f;
  auto lease = std::make_shared<FailingLease>();
  ManualService svc{f.source, lease, f.writer, f.stock};
  Result<std::vector<Outcome>> got = svc.Confirm(f.ctx, kTenant, {"rx-1"});
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-1", kOutcomeConfirmed, kReasonConfirmed}});
  EXPECT_EQ(f.writer->writes.size(), 1U) << "the write has happened";

  // Now the work never runs, so there are no outcomes to keep and the same error means that the
  // lease was unavailable.
  lease->runsWork = false;
  got = svc.SetStatus(f.ctx, kTenant, {"rx-2"}, kStatusCanceled);
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-2", kOutcomeFailed, kReasonLeaseUnavailable}});
  EXPECT_EQ(f.writer->writes.size(), 1U);
}

// A service without a lease refuses to write to a real platform, but demonstration data needs
// none, so the same call succeeds after the mode is switched.
TEST(AcceptanceLease, MissingLease) {
  Fixture f;
  ManualService svc{f.source, nullptr, f.writer, f.stock};
  Result<std::vector<Outcome>> got = svc.SetStatus(f.ctx, kTenant, {"rx-1"}, kStatusComplete);
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-1", kOutcomeFailed, kReasonLeaseUnavailable}});
  f.source->caps.Mode = kModeDemo;
  got = svc.SetStatus(f.ctx, kTenant, {"rx-1"}, kStatusComplete);
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-1", kOutcomeComplete, kReasonComplete}});
}

// ---- Requests ----

TEST(Requests, RefusedBeforeAnythingIsAsked) {
  Fixture f;
  std::vector<std::string> many;
  // Gives 21 IDs, "rx-0" to "rx-20", one more than the limit of 20.
  for (int i = 0; i < 21; ++i) many.push_back(Sprintf("rx-%d", i));
  const ManualService svc = f.service();

  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string field;
    std::string code;
    // The allowed maximum when there are too many IDs, otherwise 0.
    std::int64_t limit;
  };
  // Brings results of different value types to a plain error. A call that wrongly succeeds gives
  // an empty error, which then fails the RequestError check below.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  // The case with status confirmed and an invalid tenant fixes the order: the status is judged
  // before the tenant, so the caller gets the request error. Confirming through SetStatus is
  // refused because it would bypass the stock check.
  const std::vector<Case> cases = {
      {"confirm 21 ids", [&] { return errOf(svc.Confirm(f.ctx, kTenant, many)); }, "prescriptionIds",
       "validation.out_of_range", 20},
      {"check 21 ids", [&] { return errOf(svc.Check(f.ctx, kTenant, many)); }, "prescriptionIds",
       "validation.out_of_range", 20},
      {"cancel 21 ids", [&] { return errOf(svc.Cancel(f.ctx, kTenant, many)); }, "prescriptionIds",
       "validation.out_of_range", 20},
      {"confirm no ids", [&] { return errOf(svc.Confirm(f.ctx, kTenant, {})); }, "prescriptionIds",
       "validation.required", 0},
      {"status confirmed, invalid tenant",
       [&] { return errOf(svc.SetStatus(f.ctx, tenant::ID(), {"rx-1"}, kStatusConfirmed)); }, "status",
       "validation.out_of_range", 0},
      {"status new", [&] { return errOf(svc.SetStatus(f.ctx, kTenant, {"rx-1"}, kStatusNew)); }, "status",
       "validation.out_of_range", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    const RequestError* re = RequestErrorOf(err);
    ASSERT_NE(re, nullptr) << err.Text();
    EXPECT_EQ(re->Field, c.field);
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(re->Index, -1);
    EXPECT_EQ(re->Limit, c.limit);
  }
  // Covers all the calls above at once: not one of them reached the source or the lease.
  EXPECT_EQ(f.source->listings, 0);
  EXPECT_EQ(f.lease->runs, 0);

  for (const Error& err :
       {errOf(svc.Confirm(f.ctx, tenant::ID(), {"rx-1"})), errOf(svc.Check(f.ctx, tenant::ID(), {"rx-1"})),
        errOf(svc.List(f.ctx, tenant::ID())), errOf(svc.SetStatus(f.ctx, tenant::ID(), {"rx-1"}, kStatusCanceled))}) {
    // Both must be found in the same chain: the general fault for callers that only sort errors,
    // and the tenant error as its cause.
    EXPECT_TRUE(errors::Is(err, kErrServiceMisconfigured));
    EXPECT_TRUE(errors::Is(err, tenant::kErrInvalid));
  }
}

// List has no IDs to answer for, so a missing source is an error there, while Check can give the
// reason per ID.
TEST(Requests, ListAndCheckWithoutSource) {
  Fixture f;
  ManualService none{nullptr, f.lease, f.writer, f.stock};
  Result<std::vector<Prescription>> list = none.List(f.ctx, kTenant);
  ASSERT_FALSE(list);
  EXPECT_TRUE(errors::Is(list.error(), kErrServiceMisconfigured));
  EXPECT_NE(list.error().Text().find("prescriptions: service is misconfigured"), std::string::npos);
  EXPECT_NE(list.error().Text().find("no source"), std::string::npos);

  Result<std::vector<PrescriptionCheck>> checks = none.Check(f.ctx, kTenant, {"rx-1", "rx-2"});
  ASSERT_TRUE(checks);
  EXPECT_EQ(*checks, (std::vector<PrescriptionCheck>{{"rx-1", false, kReasonSourceUnavailable, {}},
                                                     {"rx-2", false, kReasonSourceUnavailable, {}}}));

  Result<std::vector<Prescription>> listed = f.service().List(f.ctx, kTenant);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST(Requests, CheckJudgesWithoutLeaseOrWrite) {
  Fixture f;
  // Wrong in two ways: it is unassigned and wants 2 of "b" where 1 is in stock. The prescription's
  // reason and its item's reason are reported separately, so neither hides the other.
  Prescription unassigned = Rx("rx-3", "b", "2");
  unassigned.ZeredivaProducts.reset();
  f.source->listing.push_back(unassigned);
  // Held on purpose: a check that asked for the lease would be refused here.
  f.whileHeld([&] {
    Result<std::vector<PrescriptionCheck>> got = f.service().Check(f.ctx, kTenant, {"rx-1", "rx-3", "rx-9"});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_TRUE((*got)[0].Found);
    // An empty reason means there is no objection; the 6 wanted are within the 10 in stock.
    EXPECT_EQ((*got)[0].Reason, Reason());
    ASSERT_EQ((*got)[0].Items.size(), 1u);
    EXPECT_EQ((*got)[0].Items[0].CatalogID, "a");
    EXPECT_TRUE((*got)[0].Items[0].OK);
    EXPECT_TRUE((*got)[1].Found);
    EXPECT_EQ((*got)[1].Reason, kReasonProductsUnassigned);
    ASSERT_EQ((*got)[1].Items.size(), 1u);
    EXPECT_EQ((*got)[1].Items[0].Reason, kReasonStockInsufficient);
    EXPECT_EQ((*got)[2], (PrescriptionCheck{"rx-9", false, kReasonPrescriptionStale, {}}));
  });
  // A single cached call: a check neither refreshes the source nor asks for the live stock, so a
  // later confirmation may decide differently.
  EXPECT_EQ(f.stock->calls, (std::vector<std::string>{"cached"}));
  EXPECT_EQ(f.source->refreshes, 0);
  EXPECT_TRUE(f.writer->writes.empty());

  // Without a catalogue nothing can be judged, so even the listed "rx-1" is answered as not found,
  // with the batch reason.
  f.source->catalogue.clear();
  Result<std::vector<PrescriptionCheck>> failed = f.service().Check(f.ctx, kTenant, {"rx-1"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::vector<PrescriptionCheck>{{"rx-1", false, kReasonCatalogUnavailable, {}}}));
}

TEST(Requests, StatusWritesNeedNoListing) {
  Fixture f;
  // With an empty listing, any lookup of these IDs would fail; the writes must go out all the
  // same.
  f.source->listing.clear();
  Result<std::vector<Outcome>> got = f.service().SetStatus(f.ctx, kTenant, {"rx-7", "rx-8"}, kStatusComplete);
  ASSERT_TRUE(got);
  ExpectOutcomes(*got, {{"rx-7", kOutcomeComplete, kReasonComplete}, {"rx-8", kOutcomeComplete, kReasonComplete}});
  EXPECT_EQ(f.source->listings, 0);
  ASSERT_EQ(f.writer->writes.size(), 2u);
  // Every other field stays at its default: no required current status, no order products and no
  // mail, in contrast to a confirmation.
  StatusUpdate want;
  want.PrescriptionID = "rx-7";
  want.Status = kStatusComplete;
  EXPECT_EQ(f.writer->writes[0], want);

  // From here on, writes for "rx-7" are queued; the update recorded earlier is unaffected.
  f.writer->answers.emplace("rx-7", Fail(zeredivawrites::Queued("job:7").ToError()));
  got = f.service().Cancel(f.ctx, kTenant, {"rx-7"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Status, kOutcomeCanceled);
  EXPECT_EQ((*got)[0].Reason, kReasonCanceled);
  EXPECT_TRUE((*got)[0].Queued);
  // The status already says canceled, but OK stays false until the queue has carried it out.
  EXPECT_FALSE((*got)[0].OK);
  EXPECT_EQ((*got)[0].JobID, "job:7");
}

TEST(Requests, MailFields) {
  MailOptions off;
  // A policy that mails nobody is explicit and differs from none at all, for which Confirm would
  // mail the customer. The template and subject are set to show that they are dropped with it.
  off.Policy = MailPolicy{false, false};
  off.TemplateID = "tpl";
  off.Subject = "Betreff";
  MailOptions customer;
  customer.Policy = MailPolicy{true, false};
  // The padding must be gone in the write, which carries "tpl-7".
  customer.TemplateID = "  tpl-7 ";
  customer.Subject = "Betreff";
  customer.Text = "Hallo";

  Fixture f;
  ConfirmOptions quiet;
  quiet.Mail = off;
  f.confirm({"rx-1"}, quiet);
  ASSERT_TRUE(f.service().SetStatus(f.ctx, kTenant, {"rx-2"}, kStatusCanceled));
  ASSERT_TRUE(f.service().SetStatus(f.ctx, kTenant, {"rx-2"}, kStatusCanceled, customer));
  ASSERT_EQ(f.writer->writes.size(), 3u);
  // The first write is the confirmation with mail switched off, the second a cancellation without
  // mail options. Both must carry no mail field whatever, as a status write has no default mail.
  for (std::size_t i = 0; i < 2; ++i) {
    const StatusUpdate& u = f.writer->writes[i];
    EXPECT_FALSE(u.Mail);
    EXPECT_EQ(u.MailTemplateID, "");
    EXPECT_FALSE(u.MailSubject);
    EXPECT_FALSE(u.MailText);
  }
  const StatusUpdate& mailed = f.writer->writes[2];
  EXPECT_EQ(mailed.Mail, (MailPolicy{true, false}));
  EXPECT_EQ(mailed.MailTemplateID, "tpl-7");
  EXPECT_EQ(mailed.MailSubject, "Betreff");
  EXPECT_EQ(mailed.MailText, "Hallo");
}

// ---- Assignment ----

class FakeAssignment : public AssignmentSource {
 public:
  prescriptions::Capabilities caps{kModeInterim, false};
  AssignmentState state;
  // Switching one of these off leaves a half-made link: the write reports success, but only one
  // record changes.
  bool linkPrescription = true;  // what a write changes on the platform
  bool linkOrder = true;
  Error writeErr;
  // Takes effect only once a write has been recorded, so the read before the write still succeeds.
  Error rereadErr;
  std::function<void()> beforeRead;
  int reads = 0;
  std::vector<AssignmentState> writes;

  FakeAssignment() {
    // These values match kSelection, and kEligibleVersion is the hash of exactly this state.
    // Changing any of them changes the version that the tests below expect.
    state.PrescriptionID = "rx-1";
    state.PrescriptionNumber = "P-7";
    state.OrderNumber = "O-9";
    state.PrescriptionCustomer = "Anna Berg";
    state.OrderCustomer = "Anna Berg";
    state.Status = kStatusNew;
  }

  prescriptions::Capabilities Capabilities() override { return caps; }
  Result<AssignmentState> ReadAssignment(const Context&, const tenant::ID&, const AssignmentSelection&) override {
    ++reads;
    if (beforeRead) beforeRead();
    if (!writes.empty() && rereadErr) return Fail(rereadErr);
    return state;
  }
  Error WriteAssignment(const Context&, const tenant::ID&, const AssignmentState& s) override {
    // Keeps the state as handed over, before linking and even if the write then fails.
    writes.push_back(s);
    if (writeErr) return writeErr;
    // The link is stored crosswise: the prescription gets the order's number, and the order gets
    // the prescription's ID.
    if (linkPrescription) state.LinkedOrderNumber = s.OrderNumber;
    if (linkOrder) state.OrderPrescriptionID = s.PrescriptionID;
    return Error();
  }
};

const AssignmentSelection kSelection{"rx-1", "P-7", "O-9"};
// Pins the JSON form of the state as well as its values: renaming or reordering a field would
// alter the hash and so invalidate previews that are still open.
constexpr std::string_view kEligibleVersion = "93f49d9362a832e84520b339cf1fef744f710fbfd6af58a0b205419177f5ae29";

// Takes the lease and context from base, while source here is the assignment platform and hides
// nothing of base.source.
struct AssignFixture {
  Fixture base;
  std::shared_ptr<FakeAssignment> source = std::make_shared<FakeAssignment>();
  AssignmentService service() const { return AssignmentService{source, base.lease}; }
  Result<AssignmentPreview> preview(const AssignmentSelection& s = kSelection) const {
    return service().Preview(base.ctx, kTenant, s);
  }
};

// Where several obstacles apply, the order of the checks decides which one is shown. A link to the
// very order selected is refused like any other.
TEST(Previews, ReasonsInOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeAssignment&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"eligible", [](FakeAssignment&) {}, ""},
      {"already linked to the selected order", [](FakeAssignment& s) { s.state.LinkedOrderNumber = "O-9"; },
       "prescription_linked"},
      {"order linked elsewhere", [](FakeAssignment& s) { s.state.OrderPrescriptionID = "rx-0"; }, "order_linked"},
      {"prepaid", [](FakeAssignment& s) { s.state.Prepaid = true; }, "prepaid"},
      {"another number read",
       [](FakeAssignment& s) {
         // Two obstacles at once: the wrong number must win over prepaid, because the record read
         // is not the one selected.
         s.state.PrescriptionNumber = "P-8";
         s.state.Prepaid = true;
       },
       "source_mismatch"},
      {"test mode, eligible", [](FakeAssignment& s) { s.caps.TestMode = true; }, "source_unavailable"},
      {"other mode, linked",
       [](FakeAssignment& s) {
         // An unsupported mode wins over the existing link on the order.
         s.caps.Mode = SourceMode("other");
         s.state.OrderPrescriptionID = "rx-0";
       },
       "source_unavailable"},
      {"demo", [](FakeAssignment& s) { s.caps.Mode = kModeDemo; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignFixture f;
    c.setup(*f.source);
    Result<AssignmentPreview> got = f.preview();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Reason, c.reason);
    // A refused preview still returns the state and a version, so the reason can be shown next to
    // the records.
    EXPECT_EQ(got->State, f.source->state);
    EXPECT_EQ(got->Version.size(), 64u);
  }
}

TEST(Previews, VersionFollowsTheRecords) {
  AssignFixture f;
  Result<AssignmentPreview> a = f.preview();
  Result<AssignmentPreview> b = f.preview();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Version, kEligibleVersion);  // SHA-256 of the state's compact JSON
  EXPECT_EQ(a->Version, b->Version);
  // A change of one name is enough for a new version, so a link is not made on details the user
  // has not seen.
  f.source->state.OrderCustomer = "Anna Berg-Meier";
  Result<AssignmentPreview> c = f.preview();
  ASSERT_TRUE(c);
  EXPECT_NE(c->Version, a->Version);
}

TEST(Previews, RefusedRequests) {
  // Exactly kMaxSelectionBytes long and still accepted; one more byte is refused.
  const std::string longest(200, 'x');
  struct Case {
    std::string name;
    AssignmentSelection selection;
    bool refused;
  };
  // Unlike the IDs of a confirmation, padded values are refused here and not trimmed. The NUL case
  // gives its length of 5 explicitly, since otherwise the string would end after "rx".
  const std::vector<Case> cases = {
      {"trailing space", {"rx-1", "P-7", "O-9 "}, true},
      {"leading tab", {"\trx-1", "P-7", "O-9"}, true},
      {"empty number", {"rx-1", "", "O-9"}, true},
      {"201 bytes", {"rx-1", longest + "x", "O-9"}, true},
      {"line feed inside", {"rx-1", "P\n7", "O-9"}, true},
      {"carriage return inside", {"rx-1", "P-7", "O\r9"}, true},
      {"NUL inside", {std::string("rx\0-1", 5), "P-7", "O-9"}, true},
      {"200 bytes", {"rx-1", longest, "O-9"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignFixture f;
    Result<AssignmentPreview> got = f.preview(c.selection);
    if (!c.refused) {
      // The request is valid, although the number differs from the record: a mismatch is a reason
      // inside the preview and not an error.
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    const RequestError* re = RequestErrorOf(got.error());
    ASSERT_NE(re, nullptr) << got.error().Text();
    EXPECT_EQ(re->Code, "validation.out_of_range");
    EXPECT_EQ(re->Field, "assignment");
    EXPECT_EQ(re->Index, -1);
    EXPECT_EQ(re->Limit, 0);
    EXPECT_EQ(f.source->reads, 0);
  }

  AssignFixture f;
  Result<AssignmentPreview> bad = f.service().Preview(f.base.ctx, tenant::ID(), kSelection);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrServiceMisconfigured));
  Result<AssignmentPreview> none = AssignmentService{nullptr, f.base.lease}.Preview(f.base.ctx, kTenant, kSelection);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), kErrAssignmentUnavailable));
  const Error readErr = errors::New("dashboard: 503");
  f.source->rereadErr = readErr;
  // The fake fails reads only after a write, so an invented one is entered to make the very first
  // read fail.
  f.source->writes.push_back(AssignmentState{});  // reads now fail
  Result<AssignmentPreview> failing = f.preview();
  ASSERT_FALSE(failing);
  EXPECT_TRUE(errors::Is(failing.error(), readErr));
}

TEST(Assign, LinksBothRecordsAndReadsThemBack) {
  AssignFixture f;
  Result<AssignmentState> got = f.service().Assign(f.base.ctx, kTenant, kSelection, kEligibleVersion);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->LinkedOrderNumber, "O-9");
  EXPECT_EQ(got->OrderPrescriptionID, "rx-1");
  ASSERT_EQ(f.source->writes.size(), 1u);
  // The write receives the state as read, still without links; making them is left to the
  // platform.
  EXPECT_EQ(f.source->writes[0].LinkedOrderNumber, "");
  // One read to compare the version, one after the write to see that both links are really there.
  EXPECT_EQ(f.source->reads, 2);
  EXPECT_EQ(f.base.lease->runs, 1);
  // Now linked: the same version no longer fits.
  Result<AssignmentState> again = f.service().Assign(f.base.ctx, kTenant, kSelection, kEligibleVersion);
  ASSERT_FALSE(again);
  // The new links are part of the state, so its hash differs and a repeated click cannot write
  // twice.
  EXPECT_TRUE(errors::Is(again.error(), kErrAssignmentChanged));
}

TEST(Assign, Refusals) {
  const Error writeErr = errors::New("dashboard: write refused");
  const Error rereadErr = errors::New("dashboard: read timed out");
  struct Case {
    std::string name;
    std::function<void(AssignFixture&)> setup;
    std::string version;
    Error want;
    // The expected counts show where Assign stopped: 0 and 0 before the platform was asked, 0 and
    // 1 after the comparison, 1 and 1 at the write, 1 and 2 at reading back.
    std::size_t writes;
    int reads;
  };
  // A version of the wrong length is refused without a read. In test mode the version still
  // matches, but the preview's reason forbids the link, and this too is reported as changed. A
  // half-made link counts as not confirmed, whichever side is missing.
  const std::vector<Case> cases = {
      {"63 characters", [](AssignFixture&) {}, std::string(kEligibleVersion.substr(1)), kErrAssignmentChanged, 0, 0},
      {"patient name changed since the preview",
       [](AssignFixture& f) { f.source->state.OrderCustomer = "Anna Berg-Meier"; }, std::string(kEligibleVersion),
       kErrAssignmentChanged, 0, 1},
      {"test mode", [](AssignFixture& f) { f.source->caps.TestMode = true; }, std::string(kEligibleVersion),
       kErrAssignmentChanged, 0, 1},
      {"order linked but prescription not", [](AssignFixture& f) { f.source->linkPrescription = false; },
       std::string(kEligibleVersion), kErrAssignmentNotConfirmed, 1, 2},
      {"prescription linked but order not", [](AssignFixture& f) { f.source->linkOrder = false; },
       std::string(kEligibleVersion), kErrAssignmentNotConfirmed, 1, 2},
      {"re-read fails", [&](AssignFixture& f) { f.source->rereadErr = rereadErr; }, std::string(kEligibleVersion),
       rereadErr, 1, 2},
      {"write fails", [&](AssignFixture& f) { f.source->writeErr = writeErr; }, std::string(kEligibleVersion), writeErr,
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignFixture f;
    c.setup(f);
    Result<AssignmentState> got = f.service().Assign(f.base.ctx, kTenant, kSelection, c.version);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(f.source->writes.size(), c.writes);
    EXPECT_EQ(f.source->reads, c.reads);
  }

  // Repeats the failed re-read to check the second error in its chain: the cause is kept, and the
  // caller also learns that the write went out without confirmation.
  AssignFixture f;
  f.source->rereadErr = rereadErr;
  Result<AssignmentState> got = f.service().Assign(f.base.ctx, kTenant, kSelection, kEligibleVersion);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrAssignmentNotConfirmed));
}

TEST(Assign, UnavailableWithoutLeaseOrSourceOrWhileHeld) {
  AssignFixture f;
  // Either missing part makes assigning unavailable; a missing lease is never skipped here.
  for (const AssignmentService& svc :
       {AssignmentService{nullptr, f.base.lease}, AssignmentService{f.source, nullptr}}) {
    Result<AssignmentState> got = svc.Assign(f.base.ctx, kTenant, kSelection, kEligibleVersion);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), kErrAssignmentUnavailable));
  }
  Result<AssignmentState> bad = f.service().Assign(f.base.ctx, tenant::ID(), kSelection, kEligibleVersion);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrServiceMisconfigured));

  // The lease is taken in demonstration mode too.
  f.source->caps.Mode = kModeDemo;
  // Unlike confirmations, which pass a held lease in demonstration mode.
  f.base.whileHeld([&] {
    Result<AssignmentState> held = f.service().Assign(f.base.ctx, kTenant, kSelection, kEligibleVersion);
    ASSERT_FALSE(held);
    EXPECT_TRUE(errors::Is(held.error(), kErrAssignmentUnavailable));
    // Must come before the other pharmacy's run below, which does read.
    EXPECT_EQ(f.source->reads, 0);
    EXPECT_TRUE(f.service().Assign(f.base.ctx, kOtherTenant, kSelection, kEligibleVersion));
  });
  // The one write belongs to the other pharmacy; the refused run left none.
  EXPECT_EQ(f.source->writes.size(), 1u);
}

}  // namespace
}  // namespace veltrano::prescriptions
