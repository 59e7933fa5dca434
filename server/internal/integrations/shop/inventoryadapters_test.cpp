/*
 * Checks the batch and reservation reads through the ports that Adapters hands out, with in-memory
 * stubs for catalogue, lots, orders and the snapshot store. The batch tests first refresh the
 * catalogue, because a batch read only uses a snapshot that is already there. The reservation
 * tests swap the default logger for a recorder to count warnings. As the memo of unreadable lines
 * outlives a single test, tests that count warnings use pharmacies of their own.
 */
#include "server/internal/integrations/shop/inventoryadapters.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using inventory::Grams;
using inventory::Kind;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Keeps catalogue snapshots in a map, so that two adapters values can share one store. The
// interface methods are const, hence the mutable map and mutex.
class memoryCatalogStore final : public inventory::CatalogSnapshotStore {
 public:
  Result<std::optional<inventory::CatalogSnapshot>> LoadCatalogSnapshot(const Context&,
                                                                        const tenant::ID& t) const override {
    std::lock_guard lock(mu);
    auto it = stored.find(t);
    // Nothing stored is a successful answer with an empty optional, not an error.
    if (it == stored.end()) return std::optional<inventory::CatalogSnapshot>();
    return std::optional<inventory::CatalogSnapshot>(it->second);
  }
  Error ReplaceCatalogSnapshot(const Context&, const tenant::ID& t,
                               const inventory::CatalogSnapshot& snapshot) const override {
    std::lock_guard lock(mu);
    stored.insert_or_assign(t, snapshot);
    return Error();
  }
  Error DeleteCatalogSnapshot(const Context&, const tenant::ID& t) const override {
    std::lock_guard lock(mu);
    stored.erase(t);
    return Error();
  }
  mutable std::mutex mu;
  mutable std::map<tenant::ID, inventory::CatalogSnapshot> stored;
};

// Name and slug are derived from the id, so an expected batch can be written down from the id
// alone: \"f1\" gives \"slug-f1\" and \"Produkt f1 [TEST]\".
inventory::CatalogProduct product(std::string id, Kind kind) {
  inventory::CatalogProduct p;
  p.ID = id;
  p.Name = "Produkt " + id + " [TEST]";
  p.Slug = "slug-" + id;
  p.Kind = kind;
  return p;
}

class productList final : public CatalogueSource {
 public:
  Result<std::vector<inventory::CatalogProduct>> Products(const Context&, const tenant::ID&) const override {
    return products;
  }
  // The flowers stand on both sides of the extract, so a kind filter has to skip a product in the
  // middle, and the order of the answer shows the catalogue order.
  std::vector<inventory::CatalogProduct> products = {product("f1", Kind::kFlower), product("e1", Kind::kExtract),
                                                     product("f2", Kind::kFlower)};
};

// The amount is in milligrams: 12'500 stands for 12.5 g. It counts as known unless a test clears
// the flag afterwards.
Lot lot(std::string charge, std::int64_t mg) {
  return Lot{std::move(charge), "2027-05", Grams(mg), true, inventory::PricePerGram(450)};
}

// Lots per product; a product with an error fails, one without an entry has no lots.
class lotSource final : public LotSource {
 public:
  Result<std::vector<Lot>> Lots(const Context&, const tenant::ID&, const std::string& productID,
                                Kind kind) const override {
    // Noted before the error check, so failed reads are listed too. An empty list therefore proves
    // that no lots were requested at all.
    asked.push_back(productID + "/" + inventory::ToString(kind));
    // An error wins over lots entered for the same product.
    if (auto it = errs.find(productID); it != errs.end()) return Fail(it->second);
    auto it = lots.find(productID);
    return it == lots.end() ? std::vector<Lot>{} : it->second;
  }
  std::map<std::string, std::vector<Lot>> lots;
  std::map<std::string, Error> errs;
  mutable std::vector<std::string> asked;
};

// An order source that does not implement LocalOrderDetails. Adapters built over it have no
// reservation details, which is what the cold case needs.
class plainSource : public test::orderStub {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
};

// Adds the local order details to the plain source, so the reservation read has orders to sum.
// LocalOrder always fails, as the tests here need only the reservation list.
class reservingSource final : public plainSource, public LocalOrderDetails {
 public:
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(apperr::New("data.snapshot_cold"));
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    // A set err hides the orders; an unset one counts as false and lets them through.
    if (err) return Fail(err);
    return reserving;
  }
  std::vector<shop::Order> reserving;
  Error err;
};

// A null port stays null in the inputs, which lets a test leave out the catalogue, the lots or the
// snapshot store one by one.
Adapters over(std::shared_ptr<OrderSource> src, std::shared_ptr<CatalogueSource> cat, std::shared_ptr<LotSource> lots,
              std::shared_ptr<const inventory::CatalogSnapshotStore> store = nullptr) {
  AdaptersInputs in;
  in.Catalogue = std::move(cat);
  in.Lots = std::move(lots);
  in.CatalogSnapshots = std::move(store);
  return test::adaptersOver(std::move(src), std::move(in));
}

// Each test gets fresh stubs and a fresh store, so its catalogue is cold until the test calls
// RefreshCatalogue.
class Batches : public ::testing::Test {
 protected:
  Batches() : adapters(over(std::make_shared<plainSource>(), catalogue, lots, store)) {}
  std::shared_ptr<productList> catalogue = std::make_shared<productList>();
  std::shared_ptr<lotSource> lots = std::make_shared<lotSource>();
  std::shared_ptr<memoryCatalogStore> store = std::make_shared<memoryCatalogStore>();
  // Must stay the last member: members are built in declaration order, and the constructor passes
  // the three above to over().
  Adapters adapters;
};

// No refresh has run here, so the read has to fail as cold before it reaches any lots.
TEST_F(Batches, ColdCatalogueAndAbsentPorts) {
  auto cold = adapters.Batches()->Batches(Context::Background(), kPharmacy, {});
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold")) << cold.error().Text();
  EXPECT_TRUE(lots->asked.empty()) << "a cold catalogue must not be loaded by a batch read";

  // Batches needs both catalogue and lots, while Catalogue gets by without lots.
  EXPECT_EQ(over(std::make_shared<plainSource>(), catalogue, nullptr).Batches(), nullptr);
  EXPECT_EQ(over(std::make_shared<plainSource>(), nullptr, lots).Batches(), nullptr);
  EXPECT_EQ(over(std::make_shared<plainSource>(), nullptr, lots).Catalogue(), nullptr);
  EXPECT_NE(over(std::make_shared<plainSource>(), catalogue, nullptr).Catalogue(), nullptr);
}

// Runs product filters and lot failures through one adapters value. A case with err expects that
// very error; the others expect the charges in catalogue order, and an empty list there means
// success without batches.
TEST_F(Batches, ProductsAndErrors) {
  const Error first = errors::New("lots of f1 unreadable");
  const Error second = errors::New("lots of f2 unreadable");
  struct Case {
    std::string name;
    httpapi::BatchQuery query;
    std::map<std::string, std::vector<Lot>> lots;
    std::map<std::string, Error> errs;
    std::vector<std::string> charges;  // of the answer
    Error err;                         // expected instead of an answer
  };
  // In the second case f1 and e1 fail with first and f2 with second, so second, the last one met,
  // comes back. In the case after the next one e1 has no lots and no error, and this successful
  // read alone turns the answer into an empty list.
  const std::vector<Case> cases = {
      {"unknown product id", {"nope", {}}, {{"f1", {lot("A", 1)}}}, {}, {}, {}},
      {"all lots failing give the last error", {}, {}, {{"f1", first}, {"e1", first}, {"f2", second}}, {}, second},
      {"one product read answers its batches",
       {},
       {{"e1", {lot("E1", 5), lot("E2", 6)}}},
       {{"f1", first}, {"f2", second}},
       {"E1", "E2"},
       {}},
      {"a product without lots counts as read", {}, {}, {{"f1", first}, {"f2", second}}, {}, {}},
      {"a named product's error comes back", {"f2", {}}, {{"f1", {lot("A", 1)}}}, {{"f2", second}}, {}, second},
      {"kinds narrow the products",
       {"", {Kind::kFlower}},
       {{"f1", {lot("A", 1)}}, {"e1", {lot("E", 2)}}, {"f2", {lot("B", 3)}}},
       {},
       {"A", "B"},
       {}},
      {"the product id is exact", {" f1", {}}, {{"f1", {lot("A", 1)}}}, {}, {}, {}},
  };
  // Returns an Error, so false means success. One refresh serves all cases, since only the lots
  // change between them.
  ASSERT_FALSE(adapters.RefreshCatalogue(Context::Background(), kPharmacy));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the maps inside the shared stub, which the adapters already hold, so nothing needs
    // to be rebuilt.
    lots->lots = c.lots;
    lots->errs = c.errs;
    auto got = adapters.Batches()->Batches(Context::Background(), kPharmacy, c.query);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), c.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> charges;
    for (const inventory::Batch& b : *got) charges.push_back(b.Charge);
    EXPECT_EQ(charges, c.charges);
  }
}

// Follows one named product from lot to batch, including a lot whose remaining amount is not
// known.
TEST_F(Batches, FieldsFromLotAndProduct) {
  ASSERT_FALSE(adapters.RefreshCatalogue(Context::Background(), kPharmacy));
  Lot unknown = lot("C-2", 0);
  // An amount of 0 with this flag off means unknown, not sold out; the batch has to carry the
  // difference on.
  unknown.RemainingKnown = false;
  lots->lots = {{"f1", {lot("C-1", 12'500), unknown}}};
  auto got = adapters.Batches()->Batches(Context::Background(), kPharmacy, {"f1", {}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // The lot's remaining 12'500 mg arrive as the first gram figure; the adapter does not set the
  // second, which stays 0.
  EXPECT_EQ((*got)[0], (inventory::Batch{"C-1", "slug-f1", "Produkt f1 [TEST]", "2027-05", Grams(12'500), Grams(0),
                                         true, inventory::PricePerGram(450)}));
  EXPECT_FALSE((*got)[1].StockKnown);
  // Exactly one entry: naming f1 keeps e1 and f2 from being read, and the product's kind is passed
  // along with its id.
  EXPECT_EQ(lots->asked, (std::vector<std::string>{"f1/flower"}));

  // The stored snapshot answers a second adapters value over the same store without a load.
  auto fresh = over(std::make_shared<plainSource>(), catalogue, lots, store);
  auto again = fresh.Batches()->Batches(Context::Background(), kPharmacy, {"f1", {}});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *got);
}

// Builds a confirmed order from pairs of slug and grams. A pair without grams leaves the amount
// unset, which makes the line unreadable.
shop::Order reserving(std::string number, std::vector<std::pair<std::string, std::optional<double>>> lines) {
  shop::Order o;
  o.Number = std::move(number);
  o.Status = "confirmed";
  for (auto& [slug, grams] : lines) {
    Line l;
    l.Slug = slug;
    l.Name = "Name of " + slug;
    if (grams) l.Amount = analytics::NewNum(*grams);
    o.Lines.push_back(std::move(l));
  }
  return o;
}

// Records log output while a test runs. The old default logger is saved before the recorder takes
// its place and is put back in the destructor, so later tests do not log into this one.
class ReservedGrams : public ::testing::Test {
 protected:
  ReservedGrams() : previous_(log::Default()) { log::SetDefault(log::Logger(recorder)); }
  ~ReservedGrams() override { log::SetDefault(previous_); }

  Result<inventory::Reservations> read(const tenant::ID& pharmacy = kPharmacy) {
    // Builds new adapters on each call, so a warning held back on a second read can only come from
    // the process-wide memo, not from state in the adapter.
    return over(source, nullptr, nullptr).Reservations()->ReservedGrams(Context::Background(), pharmacy);
  }
  std::size_t warnings() {
    std::lock_guard lock(recorder->mu);
    std::size_t n = 0;
    // Counts by the exact message text; a change to the wording in the adapter has to be made here
    // as well.
    for (const log::Record& r : recorder->records)
      n += r.message == "shop: reserved order line has no readable amount; stock refused";
    return n;
  }

  std::shared_ptr<reservingSource> source = std::make_shared<reservingSource>();
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  log::Logger previous_;
};

// Grams go in as decimals and come out in milligrams: 1.5 and 10.0 on bluete-a give 11'500.
TEST_F(ReservedGrams, SumsByReservationKey) {
  struct Case {
    std::string name;
    std::vector<shop::Order> orders;
    inventory::Reservations want;
  };
  shop::Order byName = reserving("1003", {{"", 2.0}});
  // Spaces around the name and mixed case check that the key is normalised; the empty slug is what
  // makes the name count.
  byName.Lines[0].Name = "  Pink KUSH ";
  const std::vector<Case> cases = {
      {"two orders of one slug add up",
       {reserving("1001", {{"bluete-a", 1.5}, {"bluete-b", 0.25}}), reserving("1002", {{"bluete-a", 10.0}})},
       {{"bluete-a", Grams(11'500)}, {"bluete-b", Grams(250)}}},
      {"an empty slug is keyed by the trimmed lower-cased name", {byName}, {{"pink kush", Grams(2'000)}}},
      {"no reserving orders", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source->reserving = c.orders;
    auto got = read();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// An error from the order source passes through as it is, while a source without local details
// gives the cold code.
TEST_F(ReservedGrams, SourceErrorsAndMissingDetails) {
  source->err = apperr::New("data.reservations_incomplete");
  auto failed = read();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), source->err));

  auto cold = over(std::make_shared<plainSource>(), nullptr, nullptr)
                  .Reservations()
                  ->ReservedGrams(Context::Background(), kPharmacy);
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));
}

// Tries a missing amount, one of 1e12 and a NaN. Each has to refuse the whole read, name the
// order, and warn once over two attempts.
TEST_F(ReservedGrams, UnreadableLineRefusesAndWarnsOnce) {
  const tenant::ID pharmacy = tenant::MustParse("apotheke-memo");
  const shop::Order good = reserving("2001", {{"bluete-a", 1.0}});
  for (std::optional<double> broken :
       {std::optional<double>(), std::optional<double>(1e12), std::optional<double>(std::nan(""))}) {
    SCOPED_TRACE(broken ? std::to_string(*broken) : "no amount");
    // The recorder keeps its records across the loop, so each round compares with the count at its
    // start.
    const std::size_t before = warnings();
    // Readable lines come before the broken one, in another order and in the same one, so a
    // partial sum would exist if the read did not refuse.
    source->reserving = {good, reserving("2002", {{"bluete-a", 1.0}, {"bluete-x", broken}})};
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = read(pharmacy);
      ASSERT_FALSE(got);
      const auto* fault = errors::As<apperr::Error>(got.error());
      ASSERT_NE(fault, nullptr) << got.error().Text();
      EXPECT_EQ(fault->Code(), "data.reservation_amount_unreadable");
      ASSERT_NE(fault->Params().Find("orderNumber"), nullptr);
      EXPECT_EQ(fault->Params().Find("orderNumber")->AsString(), "2002");
    }
    EXPECT_EQ(warnings(), before + 1) << "a repeated refusal of the same line warns once";
    // A clean read forgets the line, so its next refusal warns again.
    source->reserving = {good};
    ASSERT_TRUE(read(pharmacy));
  }
  // warnings() takes this same mutex, so it must not be called from here on.
  std::lock_guard lock(recorder->mu);
  const log::Record& r = recorder->records.back();
  std::map<std::string, std::string> attrs;
  for (const log::Attr& a : r.attrs) attrs[a.key] = a.value.AsString();
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(attrs,
            (std::map<std::string, std::string>{{"tenant", "apotheke-memo"}, {"order", "2002"}, {"line", "bluete-x"}}));
}

// Uses a pharmacy pair that no other test reads, as an entry left in the memo could swallow a
// warning counted here.
TEST_F(ReservedGrams, MemoIsPerPharmacyAndPerLine) {
  const tenant::ID a = tenant::MustParse("apotheke-memo-a");
  const tenant::ID b = tenant::MustParse("apotheke-memo-b");
  source->reserving = {reserving("3001", {{"x", std::nullopt}})};
  ASSERT_FALSE(read(a));
  ASSERT_FALSE(read(b));
  EXPECT_EQ(warnings(), 2u) << "each pharmacy warns for itself";
  // Same order number, other slug: the memo compares number and slug together, so this is a new
  // line.
  source->reserving = {reserving("3001", {{"y", std::nullopt}})};
  ASSERT_FALSE(read(a));
  EXPECT_EQ(warnings(), 3u) << "another line of the same pharmacy warns";
}

TEST_F(ReservedGrams, RefusedNumberLeavesNoParameter) {
  // A number of 300 digits breaks the parameter rules. The refusal must keep its code and just
  // lose the parameter.
  source->reserving = {reserving(std::string(300, '9'), {{"x", std::nullopt}})};
  auto got = read(tenant::MustParse("apotheke-params"));
  ASSERT_FALSE(got);
  const auto* fault = errors::As<apperr::Error>(got.error());
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Code(), "data.reservation_amount_unreadable");
  EXPECT_TRUE(fault->Params().empty());
}

}  // namespace
}  // namespace veltrano::shop
