/*
 * Exercises the filling sources against in-memory fakes and a clock moved by hand, so that ages
 * such as 29 s and 30 s are exact. A live lot read passes the query check, the catalogue step, the
 * product lookup and the lot source, and its rows stay in the memory that the held-only view
 * answers from. The setup and simulator tests change fields of their fakes between calls, because
 * the same source object must follow the new state. The attachment test tells the chosen source by
 * its class, and the last test turns order numbers into filling candidates.
 */
#include "server/app/orders/filling_sources.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/integrations/setup_prescriptions.h"
#include "server/app/orders/filling_fakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// A single flower is the default because a valid query names exactly one kind; tests pass other
// lists to ask for an extract or to break that rule.
httpapi::BatchQuery query(std::string id, std::vector<inventory::Kind> kinds = {inventory::Kind::kFlower}) {
  return httpapi::BatchQuery{std::move(id), std::move(kinds)};
}

// The fakes are held by shared pointer on both sides, so a test can change rows, lots, errors or
// the time after the source has been built. The observer captures this rig's address, so a rig
// must stay where it was constructed.
struct liveRig {
  std::shared_ptr<fakeFillingCatalogue> catalogue = std::make_shared<fakeFillingCatalogue>();
  std::shared_ptr<fakeLots> lots = std::make_shared<fakeLots>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  std::shared_ptr<dashboardFilling> live;
  std::vector<tenant::ID> changes;

  liveRig() {
    // Product 12 is found as an extract and 13 is the variant product, whose lots are asked for as
    // "variant:13". Product 11 is the plain flower, and the one the rig gives a lot.
    catalogue->rows = {dashboardRow("11", "Pink Kush"), dashboardRow("12", "Amnesia Öl", "Extrakte"),
                       dashboardRow("13", "Gelato", "Blüten", true, true)};
    lots->lots["11"] = {lotOf("L-1", 10'000)};
    live = std::make_shared<dashboardFilling>(catalogue, lots, clock);
    live->ObserveFillingChanges([this](const tenant::ID& t) { changes.push_back(t); });
  }
};

TEST(DashboardFilling, RemembersLotsThirtySecondsAndTellsOfChanges) {
  liveRig rg;
  // Nothing is remembered yet, so this call goes to the lot source. The row joins both sides:
  // charge, expiry, grams and price come from the lot, slug and name from the catalogue product.
  auto first = rg.live->Batches(Context(), kPharmacy, query("11"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  const inventory::Batch& b = (*first)[0];
  EXPECT_EQ(b.Charge, "L-1");
  EXPECT_EQ(b.Slug, "slug-11");
  EXPECT_EQ(b.Name, "Pink Kush");
  EXPECT_EQ(b.Expiry, "2026-12-01");
  // The lot's remaining quantity becomes the initial grams and sold stays 0, so initial minus sold
  // gives what is left at the partner.
  EXPECT_EQ(b.InitialGrams, inventory::Grams(10'000));
  EXPECT_EQ(b.SoldGrams, inventory::Grams(0));
  EXPECT_TRUE(b.StockKnown);
  EXPECT_EQ(b.EKPricePerGram, inventory::PricePerGram(650));
  EXPECT_EQ(rg.changes, std::vector<tenant::ID>{kPharmacy}) << "a first entry is a change";

  rg.clock->Advance(29s);
  EXPECT_EQ(rg.live->Batches(Context(), kPharmacy, query("11")).value(), *first);
  EXPECT_EQ(rg.lots->reads(), 1) << "29 s: from memory";

  // 29 s + 1 s makes the entry exactly 30 s old, and that age already counts as expired.
  rg.clock->Advance(1s);
  EXPECT_EQ(rg.live->Batches(Context(), kPharmacy, query("11")).value(), *first);
  EXPECT_EQ(rg.lots->reads(), 2) << "30 s: read again";
  EXPECT_EQ(rg.changes.size(), 1u) << "an unchanged list tells nothing";

  // The remembered rows are compared with the new ones field by field, so 10'000 falling to 9'000
  // under the same charge is enough for a notice. The clock has to move 30 s first, or memory
  // would answer and the new figure would go unseen.
  rg.lots->lots["11"][0].Remaining = inventory::Grams(9'000);
  rg.clock->Advance(30s);
  EXPECT_EQ(rg.live->Batches(Context(), kPharmacy, query("11")).value()[0].InitialGrams, inventory::Grams(9'000));
  EXPECT_EQ(rg.changes.size(), 2u) << "a changed field is a change, told once";
  rg.lots->lots["11"].push_back(lotOf("L-2", 1));
  rg.clock->Advance(30s);
  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("11")));
  EXPECT_EQ(rg.changes.size(), 3u) << "another row count is a change";
}

TEST(DashboardFilling, RefreshesTheCatalogueAtMostEveryNinetySeconds) {
  liveRig rg;
  ASSERT_TRUE(rg.live->Snapshot(Context(), kPharmacy));
  EXPECT_EQ(rg.catalogue->refreshes, 1);
  // Batches and Snapshot share one refresh time per pharmacy: the lot read at 89 s does not
  // refresh, and the snapshot at 89 + 1 = 90 s does.
  rg.clock->Advance(89s);
  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("11")));
  EXPECT_EQ(rg.catalogue->refreshes, 1);
  rg.clock->Advance(1s);
  ASSERT_TRUE(rg.live->Snapshot(Context(), kPharmacy));
  EXPECT_EQ(rg.catalogue->refreshes, 2);

  // A failed refresh records nothing: the next call refreshes again.
  rg.clock->Advance(90s);
  // Refreshes so far are two; the failing attempt is the third. The retry comes without moving the
  // clock and still makes a fourth, which shows that the failed attempt did not start a new 90 s
  // wait.
  rg.catalogue->refreshError = apperr::New("partner.unreachable");
  auto failed = rg.live->Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "partner.unreachable"));
  rg.catalogue->refreshError = Error();
  ASSERT_TRUE(rg.live->Snapshot(Context(), kPharmacy));
  EXPECT_EQ(rg.catalogue->refreshes, 4);
}

TEST(DashboardFilling, RefusesBadQueriesFirstAndUnknownProducts) {
  liveRig rg;
  // The three queries name two kinds, no kind and no product. The pharmacy is empty as well, yet
  // the expected code is the one for the query.
  for (const httpapi::BatchQuery& bad :
       {query("11", {inventory::Kind::kFlower, inventory::Kind::kExtract}), query("11", {}), query("")}) {
    auto got = rg.live->Batches(Context(), tenant::ID(), bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "request.invalid_parameter")) << got.error().Text();
  }
  EXPECT_EQ(rg.catalogue->refreshes, 0) << "refused before the catalogue step";

  // Products are looked up by kind and ID together: "99" does not exist at all, while "11" exists
  // as a flower and is therefore not found as an extract.
  for (const httpapi::BatchQuery& missing : {query("99"), query("11", {inventory::Kind::kExtract})}) {
    auto got = rg.live->Batches(Context(), kPharmacy, missing);
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "resource.not_found"));
  }
  // Product 12 is in the catalogue as an extract, so this query passes the lookup and fails in the
  // lot read itself. The partner's code reaches the caller unchanged, and no change is told.
  rg.lots->failures["12"] = apperr::New("partner.rate_limited");
  auto failed = rg.live->Batches(Context(), kPharmacy, query("12", {inventory::Kind::kExtract}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "partner.rate_limited"));
  EXPECT_TRUE(rg.changes.empty());
  EXPECT_FALSE(rg.live->heldBatches(kPharmacy, "extract:12")) << "a failed read leaves the memory unchanged";
}

TEST(DashboardFilling, TheHeldCatalogueIsBuiltOncePerCatalogueState) {
  liveRig rg;
  auto first = rg.live->heldCatalogue(Context(), kPharmacy);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->Len(), 3u);
  // This compares the shared pointers, not the contents: the second call must hand out the very
  // same catalogue object.
  EXPECT_EQ(rg.live->heldCatalogue(Context(), kPharmacy).value(), *first) << "the same state: the same catalogue";
  rg.catalogue->rows.push_back(dashboardRow("14", "Neu"));
  // The later fetch time marks a new catalogue state, so the catalogue built with three products
  // gives way to one with four.
  rg.catalogue->fetchedAt = rg.catalogue->fetchedAt + 1h;  // a new crawl
  EXPECT_EQ(rg.live->heldCatalogue(Context(), kPharmacy).value()->Len(), 4u);
  EXPECT_EQ(rg.live->heldProduct(Context(), kPharmacy, "14", inventory::Kind::kFlower).value()->Name, "Neu");
  // The call succeeds with an empty optional; value() opens the Result and the check is on the
  // optional inside. A product that is not held is thus no error here, unlike in Batches.
  EXPECT_FALSE(rg.live->heldProduct(Context(), kPharmacy, "14", inventory::Kind::kExtract).value());
  // A catalogue has already been built for this pharmacy, but the adapter is still asked on each
  // call, so its error comes through instead of the older catalogue.
  rg.catalogue->listError = apperr::New("data.snapshot_cold");
  EXPECT_TRUE(apperr::HasCode(rg.live->heldCatalogue(Context(), kPharmacy).error(), "data.snapshot_cold"));
}

TEST(DashboardFilling, VariantProductsReadTheVariantLots) {
  liveRig rg;
  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("13")));
  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("11")));
  // The fake notes the reads in order, with a prefix for variant lots, so this shows both which
  // method was called and with which ID.
  EXPECT_EQ(rg.lots->asked, (std::vector<std::string>{"variant:13", "11"}));

  // A lot source without variant lots answers a variant from its plain lots.
  class plainLots final : public shop::LotSource {
   public:
    // The class implements the plain lot interface alone, so readLots finds no variant lots on
    // offer and has to fall back to this method although the product is a variant.
    Result<std::vector<shop::Lot>> Lots(const Context&, const tenant::ID&, const std::string& id,
                                        inventory::Kind) const override {
      return std::vector<shop::Lot>{lotOf("P-" + id, 1)};
    }
  };
  inventory::CatalogProduct variant;
  variant.ID = "13";
  variant.Variant = true;
  EXPECT_EQ(readLots(Context(), plainLots(), kPharmacy, variant).value()[0].Charge, "P-13");
}

TEST(LocalFilling, AnswersOnlyWhatIsHeldAndNeverWaitsForALiveRead) {
  liveRig rg;
  auto local = rg.live->LocalFilling();
  ASSERT_NE(local, nullptr);
  // An empty memory is an error and not an empty list, so a background caller can tell "not read
  // yet" from "no lots".
  auto cold = local->Batches(Context(), kPharmacy, query("11"));
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));
  ASSERT_TRUE(local->Snapshot(Context(), kPharmacy));
  EXPECT_EQ(rg.catalogue->refreshes, 0) << "the held-only view never refreshes";

  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("11")));
  // After 24 h a live call would read again, since its limit is 30 s; the held-only view has no
  // age limit.
  rg.clock->Advance(24h);
  EXPECT_EQ(local->Batches(Context(), kPharmacy, query("11")).value().size(), 1u) << "whatever its age";

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // This call breaks all three rules at once: ended context, empty pharmacy, empty product. The
  // next two calls remove one fault each, so the error returned shows the order of the checks.
  auto gone = local->Batches(ended, tenant::ID(), query(""));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), kCanceled)) << "the context first";
  EXPECT_FALSE(local->Batches(Context(), tenant::ID(), query(""))) << "then the pharmacy";
  EXPECT_TRUE(apperr::HasCode(local->Batches(Context(), kPharmacy, query("")).error(), "request.invalid_parameter"));

  // A live read that hangs in the dashboard holds the source's lock; the held-only view still answers.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook runs inside the lot read, while the live source holds its lock, and stops there for
  // product 12. It may pass this point only once, because setting the same promise twice throws.
  rg.lots->onRead = [&](const std::string& id) {
    if (id != "12") return;
    entered.set_value();
    released.wait();
  };
  rg.clock->Advance(1h);
  std::thread hanging([&] { (void)rg.live->Batches(Context(), kPharmacy, query("12", {inventory::Kind::kExtract})); });
  // Waits until the live read is really inside the dashboard call. Without this the next check
  // could run before the thread had taken the lock and would prove nothing.
  entered.get_future().wait();
  // The check must not leave the function on failure, as an ASSERT would: destroying a thread that
  // has not been joined ends the process.
  EXPECT_EQ(local->Batches(Context(), kPharmacy, query("11")).value().size(), 1u);
  // The release has to come before the join, or the two threads would wait for each other for
  // good.
  release.set_value();
  hanging.join();
}

// Tests set the fields between calls. By default no simulated shop is forced, which selects the
// live side, and an empty failure means the read succeeds.
class fakeFillingSetup final : public fillingSetup {
 public:
  bool native() const override { return isNative; }
  bool hasRecords() const override { return records; }
  Result<shop::Config> Shop(const Context&, const tenant::ID&) override {
    if (failure) return Fail(failure);
    shop::Config c;
    c.Forced = forced;
    return c;
  }
  bool isNative = false, records = false;
  shop::Mode forced = shop::Mode::kPartnerAPI;
  Error failure;
};

// A source that names itself in its answers.
class namedSource final : public httpapi::FillingSource {
 public:
  explicit namedSource(std::string name) : name(std::move(name)) {}
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    // A snapshot has no row to carry the name, so the name travels as the wrapped cause of the
    // error.
    return Fail(apperr::New("data.snapshot_cold").Wrap(errors::New(name)));
  }
  Result<std::vector<inventory::Batch>> Batches(const Context&, const tenant::ID&,
                                                const httpapi::BatchQuery&) override {
    inventory::Batch b;
    b.Charge = name;
    return std::vector<inventory::Batch>{b};
  }
  std::shared_ptr<httpapi::FillingSource> LocalFilling() override {
    // The prefix records the order of steps: "local demo" can only come from choosing the
    // demonstration side and then taking its local view.
    return std::make_shared<namedSource>("local " + name);
  }
  std::string name;
};

TEST(SetupFilling, PicksTheDemonstrationWhereTheSetupForcesTheSimulatedShop) {
  auto setup = std::make_shared<fakeFillingSetup>();
  setupFilling s(setup, std::make_shared<namedSource>("live"), std::make_shared<namedSource>("demo"));
  auto charge = [&](httpapi::FillingSource& src) {
    return src.Batches(Context(), kPharmacy, query("1")).value()[0].Charge;
  };
  EXPECT_EQ(charge(s), "live");
  // The same source object changes its answer from "live" to "demo", so the setup record is read
  // per call and the choice is not kept.
  setup->forced = shop::Mode::kSimulated;
  EXPECT_EQ(charge(s), "demo");
  EXPECT_EQ(charge(*s.LocalFilling()), "local demo");
  auto snapshot = s.Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(errors::Unwrap(snapshot.error()).Text(), "demo");

  setup->failure = apperr::New("internal.unavailable").Wrap(errors::New("no record"));
  // When the setup record cannot be read, its error is returned as it is; neither side is asked in
  // its place.
  EXPECT_EQ(s.Batches(Context(), kPharmacy, query("1")).error().Text(), setup->failure.Text());
  setup->failure = Error();
  // The simulated shop is still forced from above. With no demonstration source the answer is an
  // error, so a demonstration pharmacy is not given live lots instead.
  setupFilling noDemo(setup, std::make_shared<namedSource>("live"), nullptr);
  EXPECT_TRUE(apperr::HasCode(noDemo.Batches(Context(), kPharmacy, query("1")).error(), "internal.unavailable"));

  // Changes are observed on the live side only.
  liveRig rg;
  setupFilling withLive(setup, rg.live, nullptr);
  std::vector<tenant::ID> told;
  withLive.ObserveFillingChanges([&](const tenant::ID& t) { told.push_back(t); });
  // The read goes straight to the live source, not through the setup source, and the observer
  // registered on the setup source still hears of it.
  ASSERT_TRUE(rg.live->Batches(Context(), kPharmacy, query("11")));
  EXPECT_EQ(told, std::vector<tenant::ID>{kPharmacy});
}

class fakePool final : public acceptancePool {
 public:
  Result<shop::Config> config(const Context&, const tenant::ID&) override { return shop::Config{}; }
  Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> boundAdapters(const Context&,
                                                                               const tenant::ID&) override {
    if (failure) return Fail(failure);
    return std::pair{adapters, mode};
  }
  // An empty set of adapters: binding succeeds, but there is neither a catalogue nor a lot source
  // inside.
  std::shared_ptr<shop::Adapters> adapters = std::make_shared<shop::Adapters>();
  shop::Mode mode = shop::Mode::kSimulated;
  Error failure;
};

TEST(SimulatedFilling, AnswersOnlyFromSimulatedAdapters) {
  auto pool = std::make_shared<fakePool>();
  // Must be owned by a shared pointer, because LocalFilling returns shared_from_this(). The
  // simulator is its own local view.
  auto sim = std::make_shared<simulatedFilling>(pool);
  EXPECT_EQ(sim->LocalFilling(), sim);
  EXPECT_TRUE(apperr::HasCode(sim->Batches(Context(), kPharmacy, query("1")).error(), "internal.unavailable"))
      << "adapters without a catalogue or lots";
  pool->mode = shop::Mode::kPartnerAPI;
  EXPECT_TRUE(apperr::HasCode(sim->Snapshot(Context(), kPharmacy).error(), "internal.unavailable"));
  // An error from the pool keeps its own code and is not turned into "internal.unavailable".
  pool->failure = apperr::New("tenant.unknown");
  EXPECT_TRUE(apperr::HasCode(sim->Batches(Context(), kPharmacy, query("1")).error(), "tenant.unknown"));
}

TEST(AttachFillingSource, ChoosesBySourceAndSetup) {
  auto pool = std::make_shared<fakePool>();
  fillingAttachment simulated;
  simulated.shopMode = shop::Mode::kSimulated;
  simulated.pool = pool;
  // The cast gives null for any other class, so a non-null result proves which source was chosen,
  // not just that there is one.
  EXPECT_NE(std::dynamic_pointer_cast<simulatedFilling>(attachFillingSource(simulated)), nullptr);
  simulated.pool = nullptr;
  EXPECT_EQ(attachFillingSource(simulated), nullptr);

  // Partner API needs the interim transport's lots and a Zerediva adapter behind the prescriptions.
  fillingAttachment partner;
  partner.shopMode = shop::Mode::kPartnerAPI;
  partner.pool = pool;
  partner.interim = true;
  partner.interimLots = std::make_shared<fakeLots>();
  // This fake can serve as a dashboard catalogue but is not the Zerediva adapter, and the choice
  // depends on finding that adapter.
  partner.prescriptions = std::make_shared<fakeFillingCatalogue>();
  EXPECT_EQ(attachFillingSource(partner), nullptr) << "no Zerediva adapter";
  telemedicine::ZeredivaOptions o;
  o.Credentials = std::make_shared<fakeDashboardLogin>();
  o.Now = [] { return time::Date(2026, 3, 2); };
  auto adapter = telemedicine::NewZerediva(o);
  ASSERT_TRUE(adapter) << adapter.error().Text();
  partner.prescriptions = *adapter;
  EXPECT_NE(std::dynamic_pointer_cast<dashboardFilling>(attachFillingSource(partner)), nullptr);
  partner.prescriptions = std::make_shared<setupPrescriptionSource>(
      *adapter, [](const Context&) -> Result<bool> { return false; }, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<dashboardFilling>(attachFillingSource(partner)), nullptr)
      << "the setup's prescription source holds the adapter";
  partner.interimLots = nullptr;
  EXPECT_EQ(attachFillingSource(partner), nullptr) << "an interim transport without lots";
  partner.interimLots = std::make_shared<fakeLots>();
  // Both flags start false, so the setup connection is present but ignored and the bare dashboard
  // source is returned.
  auto setup = std::make_shared<fakeFillingSetup>();
  partner.setup = setup;
  EXPECT_NE(std::dynamic_pointer_cast<dashboardFilling>(attachFillingSource(partner)), nullptr)
      << "neither a native server nor a setup record store";
  // One of the two flags is enough. The dashboard source is now wrapped, and remains reachable as
  // the live side.
  setup->isNative = true;
  auto chosen = std::dynamic_pointer_cast<setupFilling>(attachFillingSource(partner));
  ASSERT_NE(chosen, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<dashboardFilling>(chosen->live()), nullptr);
  // The demonstration side is built from the pool given in the attachment, although the shop mode
  // there is the partner API.
  setup->forced = shop::Mode::kSimulated;
  EXPECT_NE(std::dynamic_pointer_cast<simulatedFilling>(chosen->source(Context(), kPharmacy).value()), nullptr)
      << "a demonstration setup on a native server answers from the simulated source";
  fillingAttachment off;
  off.shopMode = shop::Mode::kOff;
  off.pool = pool;
  EXPECT_EQ(attachFillingSource(off), nullptr);
}

class fakeLocalOrders final : public shop::LocalOrderDetails, public shop::PendingLocalOrderDetails {
 public:
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view) const override {
    // Fails on purpose: the reader must notice that the object also offers the pending read and
    // use that one, or the test sees this error.
    return Fail(errors::New("fake: the pending read is preferred"));
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
  Result<shop::Order> LocalOrderIncludingPending(const Context&, const tenant::ID&,
                                                 std::string_view number) const override {
    // A planned failure goes before a stored order, so a test can make a held order such as "A-1"
    // fail without removing it.
    if (auto f = failures.find(std::string(number)); f != failures.end()) return Fail(f->second);
    auto it = orders.find(std::string(number));
    // The %w keeps the shop's "order not known" in the error chain, where the reader can still
    // recognise it behind the added text.
    if (it == orders.end()) return Fail(errors::Errorf("order %s: %w", number, shop::kErrOrderNotKnown));
    return it->second;
  }
  std::map<std::string, shop::Order> orders;
  std::map<std::string, Error> failures;
};

// Its own order read fails, so a reader that does not first ask for the pharmacy's details cannot
// pass.
class perTenantOrders final : public shop::LocalOrderDetails, public tenantLocalDetails {
 public:
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(errors::New("fake: ask the pharmacy's details"));
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
  Result<std::shared_ptr<shop::LocalOrderDetails>> localDetails(const Context&, const tenant::ID&) const override {
    if (failure) return Fail(failure);
    return details;
  }
  std::shared_ptr<shop::LocalOrderDetails> details;
  Error failure;
};

TEST(FillingCandidates, CreationTimesAndProductKeysOfHeldOrders) {
  auto local = std::make_shared<fakeLocalOrders>();
  shop::Order a;
  a.Number = "A-1";
  a.CreatedAt = time::Date(2026, 3, 1, 8, 0, 0);
  auto line = [](std::string name, std::string pzn) {
    shop::Line l;
    l.Name = std::move(name);
    l.PZN = std::move(pzn);
    return l;
  };
  // The four lines cover the cases for keys: the blank line gives none, a name without a PZN still
  // gives one, and the repeated product is kept. The expected result is pink, gelato, pink.
  a.Lines = {line("Pink Kush", "01234567"), line("", ""), line("Gelato", ""), line("Pink Kush", "01234567")};
  shop::Order empty;
  empty.Number = "A-2";
  empty.Lines = {shop::Line{}};
  local->orders = {{"A-1", a}, {"A-2", empty}};
  fillingCandidates reader(local);
  // One candidate comes back per requested number, in the order asked: the repeated "A-2" appears
  // twice, and the unknown "B-9" keeps its place with no time and no keys.
  auto got = reader.FillingCandidates(Context(), kPharmacy, {"A-2", "B-9", "A-1", "A-2"});
  ASSERT_TRUE(got) << got.error().Text();
  auto key = [](std::string name, std::string pzn) {
    batchproduction::Product p;
    p.Name = std::move(name);
    p.PZN = std::move(pzn);
    // The expected keys are computed by the product itself, so the test does not fix their format.
    return p.LimitKey();
  };
  const std::string pink = key("Pink Kush", "01234567");
  const std::string gelato = key("Gelato", "");
  EXPECT_EQ(*got, (std::vector<orders::FillingCandidate>{
                      {"A-2", {}, {}}, {"B-9", {}, {}}, {"A-1", a.CreatedAt, {pink, gelato, pink}}, {"A-2", {}, {}}}));

  // An error other than "not held" fails the whole call; a store outage must not look like an
  // order without products. The cold snapshot below counts as not held and gives the bare number.
  local->failures["A-1"] = errors::New("store: unreachable");
  EXPECT_EQ(reader.FillingCandidates(Context(), kPharmacy, {"A-1"}).error().Text(), "store: unreachable");
  local->failures["A-1"] = apperr::New("data.snapshot_cold");
  EXPECT_TRUE(reader.FillingCandidates(Context(), kPharmacy, {"A-1"}));
  // The planned failure is still the cold snapshot, which alone would succeed, so the cancellation
  // seen here comes from the context.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(reader.FillingCandidates(ended, kPharmacy, {"A-1"}).error(), kCanceled));

  // Details kept per pharmacy: none held gives the bare numbers.
  auto perTenant = std::make_shared<perTenantOrders>();
  perTenant->failure = apperr::New("data.snapshot_cold");
  fillingCandidates bare(perTenant);
  EXPECT_EQ(bare.FillingCandidates(Context(), kPharmacy, {"A-1"}).value(),
            (std::vector<orders::FillingCandidate>{{"A-1", {}, {}}}));
  perTenant->failure = errors::New("pool: broken");
  EXPECT_FALSE(bare.FillingCandidates(Context(), kPharmacy, {"A-1"}));
  perTenant->failure = Error();
  // The pharmacy's details are now the fake from above with its failures cleared, and the creation
  // time of "A-1" shows that the order was read through them.
  perTenant->details = local;
  local->failures.clear();
  EXPECT_EQ(bare.FillingCandidates(Context(), kPharmacy, {"A-1"}).value()[0].CreatedAt, a.CreatedAt);
}

}  // namespace
}  // namespace veltrano::app
