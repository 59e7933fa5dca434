/*
 * Exercises the order details readers, the order search, the coverage report, and the steps that
 * add prices, product numbers and tracking, with in-memory fakes standing in for the shop, the
 * catalogue and the label records. Mapping and matching rules run as case tables whose case name
 * is traced into a failure. The wrapping readers are built around a fixed inner reader: it
 * supplies a view, the reader under test enriches it, and the test compares the outcome. Fakes are
 * shared by pointer and changed between calls, so the steps inside a test depend on their order
 * and on what earlier reads left in the shared memory.
 */
#include "server/app/orders/order_details.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/documents/pluginlabels.h"
#include "server/app/orders/order_prices.h"
#include "server/app/orders/order_tracking.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {
namespace {

using httpapi::OrderDetailsView;
using httpapi::OrderItemView;

const tenant::ID kPharmacy = tenant::MustParse("apo-1");

// Unwraps the parse result directly, so it is only for well-formed numbers. The empty number is
// tested with a default-constructed OrderNumber instead.
orders::OrderNumber number(const std::string& n) { return orders::ParseOrderNumber(n).value(); }

// An amount or price that is left out is not set at all, which the mapping has to show as no value
// and not as 0.
shop::Line line(std::string slug, inventory::Kind kind, std::optional<double> amount, std::optional<double> price) {
  shop::Line l;
  // The name reads the slug and so must be built before the slug is moved away on the next line.
  l.Name = "Sorte " + slug;
  l.Slug = std::move(slug);
  l.Kind = kind;
  if (amount) l.Amount = analytics::NewNum(*amount);
  if (price) l.PricePerGram = analytics::NewNum(*price);
  return l;
}

// The slug is kept exactly as given, blanks included, because the price cases use " a " to show
// that matching ignores surrounding blanks.
OrderItemView item(std::string slug, std::string type, std::optional<double> amount,
                   std::optional<double> price = std::nullopt, std::string pzn = "") {
  OrderItemView i;
  i.slug = std::move(slug);
  i.type = std::move(type);
  i.amount = amount;
  i.pricePerGram = price;
  i.pzn = std::move(pzn);
  return i;
}

// A stored snapshot keyed by order number. A set failure wins over a stored order, and an absent
// number answers with the shop's own "not known" error, which the cached reader has to translate.
class fakeLocal final : public shop::LocalOrderDetails {
 public:
  std::map<std::string, shop::Order> orders;
  Error fail;
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view n) const override {
    if (fail) return Fail(fail);
    auto it = orders.find(std::string(n));
    if (it == orders.end()) return Fail(shop::kErrOrderNotKnown);
    return it->second;
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
};

// ---- Mapping ----

TEST(OrderDetailView, MapsEdgeCases) {
  // The starting order is a pickup with nothing else filled in, so a case has to state only the
  // field it is about.
  shop::Order base;
  base.Number = "B-1";
  base.DeliveryType = "PICKUP";
  // The edit prepares a copy of the base order, and the check sees the view mapped from that copy.
  struct Case {
    std::string name;
    std::function<void(shop::Order&)> edit;
    std::function<void(const OrderDetailsView&)> check;
  };
  std::vector<Case> cases = {
      {"no shipments and no lines", [](shop::Order&) {},
       [](const OrderDetailsView& v) {
         // Absent source data must come out as empty lists and unset optionals, and the
         // prescription flag stays false without a document id.
         EXPECT_TRUE(v.shipments.empty());
         EXPECT_TRUE(v.items.empty());
         EXPECT_FALSE(v.createdAt);
         EXPECT_FALSE(v.deliveryAddress);
         EXPECT_FALSE(v.prescriptionAvailable);
       }},
      {"empty shipping method shows the delivery type", [](shop::Order&) {},
       [](const OrderDetailsView& v) { EXPECT_EQ(v.deliveryValue, "PICKUP"); }},
      {"shipping method as it stands",
       [](shop::Order& o) {
         // The same method feeds two fields differently: deliveryValue keeps " express " with its
         // blanks, while carrier is trimmed to "express".
         o.DeliveryType = "DELIVERY";
         o.Carrier.ShippingMethod = " express ";
       },
       [](const OrderDetailsView& v) {
         EXPECT_EQ(v.deliveryValue, " express ");
         EXPECT_EQ(v.carrier, "express");
       }},
      {"blank carrier fields are skipped",
       [](shop::Order& o) {
         // Spaces and a tab both count as blank, so the carrier falls through to the third field
         // and " DHL " comes out trimmed as "DHL".
         o.Carrier.ShippingMethod = "  ";
         o.Carrier.ShipmentType = "\t";
         o.Carrier.Carrier = " DHL ";
       },
       [](const OrderDetailsView& v) { EXPECT_EQ(v.carrier, "DHL"); }},
      {"address with only country, phone and e-mail is null",
       [](shop::Order& o) {
         // These three fields do not make an address by themselves, so the view has none. The next
         // case adds a city, and then the country is carried along with it.
         o.Delivery.Country = "DE";
         o.Delivery.Phone = "0301";
         o.Delivery.Email = "a@b.de";
       },
       [](const OrderDetailsView& v) { EXPECT_FALSE(v.deliveryAddress); }},
      {"address with a city",
       [](shop::Order& o) {
         o.Delivery.City = "Berlin";
         o.Delivery.Country = "DE";
       },
       [](const OrderDetailsView& v) {
         ASSERT_TRUE(v.deliveryAddress);
         EXPECT_EQ(v.deliveryAddress->city, "Berlin");
         EXPECT_EQ(v.deliveryAddress->country, "DE");
       }},
      {"lines typed and amounts optional",
       [](shop::Order& o) {
         // Three lines cover the optional values: 10 g at 9.5, neither amount nor price, and an
         // amount of 1 without a price.
         o.Lines = {line("a", inventory::Kind::kFlower, 10, 9.5),
                    line("b", inventory::Kind::kExtract, std::nullopt, std::nullopt),
                    line("c", inventory::Kind::kUndeclared, 1, std::nullopt)};
         o.Shipments = {{"T1", "dhl"}};
         o.PrescriptionDocID = "doc";
         o.CreatedAt = time::Date(2026, 3, 1, 8, 0, 0);
       },
       [](const OrderDetailsView& v) {
         // The size is asserted before indexing, since a short list would otherwise be read past
         // its end.
         ASSERT_EQ(v.items.size(), 3u);
         EXPECT_EQ(v.items[0].type, "flower");
         EXPECT_EQ(v.items[0].amount, 10);
         EXPECT_EQ(v.items[0].pricePerGram, 9.5);
         EXPECT_EQ(v.items[1].type, "extract");
         EXPECT_FALSE(v.items[1].amount);
         EXPECT_EQ(v.items[2].type, "undeclared");
         EXPECT_FALSE(v.items[2].pricePerGram);
         EXPECT_TRUE(v.items[0].packagesGrams.empty());
         ASSERT_EQ(v.shipments.size(), 1u);
         EXPECT_EQ(v.shipments[0].tracking, "T1");
         EXPECT_TRUE(v.prescriptionAvailable);
         EXPECT_TRUE(v.createdAt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so an edit cannot leak into the cases after it.
    shop::Order o = base;
    c.edit(o);
    c.check(orderDetailView(o));
  }
}

TEST(CachedOrderDetails, AnswersFromTheSnapshotAndMapsErrors) {
  // Without a local store the reader must answer with the cold snapshot error and not dereference
  // the null pointer.
  EXPECT_TRUE(apperr::HasCode(cachedOrderDetails(nullptr).OrderDetails(Context(), kPharmacy, number("B-1")).error(),
                              "data.snapshot_cold"));
  auto local = std::make_shared<fakeLocal>();
  // The map key is what the fake searches by, while the Number inside the order is what reaches
  // the view, so both are set to B-1.
  local->orders["B-1"].Number = "B-1";
  cachedOrderDetails reader(local);
  auto found = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderNumber, "B-1");
  // The fake answers kErrOrderNotKnown for B-2, and the reader must turn that into the orders
  // error that callers test for.
  EXPECT_TRUE(errors::Is(reader.OrderDetails(Context(), kPharmacy, number("B-2")).error(), orders::kErrNotFound));
  // B-1 is still stored, but the fake checks its failure first. An error other than "not known"
  // has to keep its own code.
  local->fail = apperr::New("upstream.unavailable");
  EXPECT_TRUE(
      apperr::HasCode(reader.OrderDetails(Context(), kPharmacy, number("B-1")).error(), "upstream.unavailable"));
}

// ---- Live reads, lookup and coverage through the pool ----

// An order source that holds snapshots and may remember a coverage report.
class plainSource : public shop::OrderSource, public shop::orderSnapshotSource {
 public:
  std::vector<shop::Order> snapshots;
  // Affects OrderSnapshots alone: the search can be made to fail while single reads through Order
  // still answer.
  Error fail;
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view n) const override {
    for (const shop::Order& o : snapshots)
      if (o.Number == n) return o;
    return Fail(shop::kErrOrderNotKnown);
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                  const shop::ListQuery&) const override {
    // Status and query are ignored; the full list comes back whatever was asked.
    return snapshots;
  }
  Result<shop::StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                        const shop::StatusWrite&) const override {
    return Fail(errors::New("not written here"));
  }
  Result<std::vector<shop::Order>> OrderSnapshots(const Context&, const tenant::ID&) const override {
    if (fail) return Fail(fail);
    return snapshots;
  }
};

// Adds the coverage interface to the plain source, so the two types together cover a source that
// can report coverage and one that cannot.
class coverageSource final : public plainSource, public shop::OrderCoverageReader {
 public:
  std::optional<shop::OrderRefreshReport> report;
  std::pair<shop::OrderRefreshReport, bool> LastOrderCoverage(const tenant::ID&) const override {
    // The flag in the pair tells "no refresh yet" apart from a report that is merely empty, so the
    // default report beside false must not be read.
    if (!report) return {{}, false};
    return {*report, true};
  }
};

class fakePool final : public shopPool {
 public:
  std::shared_ptr<shop::OrderSource> source;  // absent: the bind fails
  // Records the pharmacy of each bind attempt. The entry is added before the source is checked, so
  // failed binds count as well.
  std::vector<tenant::ID> bound;
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID& pharmacy) override {
    bound.push_back(pharmacy);
    if (source == nullptr) return Fail(apperr::New("tenant.unknown"));
    shop::AdaptersInputs in;
    in.Orders = source;
    // A fixed clock keeps the adapters independent of the day the tests run.
    in.Now = [] { return time::Date(2026, 3, 1, 8, 0, 0); };
    auto built = shop::NewAdapters(std::move(in));
    if (!built) return Fail(built.error());
    // The adapters are built anew on each call, so replacing the source in a test takes effect at
    // the next read.
    return std::make_shared<shop::Adapters>(std::move(*built));
  }
  void Close() override {}
};

// All these orders share one last name, so a search that should tell them apart has to use the
// first name or the number.
shop::Order snapshot(std::string n, std::string first, std::string status) {
  shop::Order o;
  o.Number = std::move(n);
  o.Customer.FirstName = std::move(first);
  o.Customer.LastName = "Muster";
  o.Status = std::move(status);
  o.DeliveryType = "PICKUP";
  return o;
}

TEST(ShopOrderDetails, ReadsAuthoritativelyThroughTheBoundAdapters) {
  auto pool = std::make_shared<fakePool>();
  shopOrderDetails reader(pool);
  // The pool has no source yet, so the bind fails, and its error must arrive unchanged and not as
  // "not found".
  EXPECT_TRUE(apperr::HasCode(reader.OrderDetails(Context(), kPharmacy, number("B-1")).error(), "tenant.unknown"));

  auto source = std::make_shared<plainSource>();
  source->snapshots = {snapshot("B-1", "Erika", "new")};
  pool->source = source;
  auto found = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->customer.firstName, "Erika");
  EXPECT_TRUE(errors::Is(reader.OrderDetails(Context(), kPharmacy, number("B-2")).error(), orders::kErrNotFound));
  // A default-constructed number is empty and is refused as a missing input, which is a different
  // answer from an unknown order.
  EXPECT_TRUE(
      apperr::HasCode(reader.OrderDetails(Context(), kPharmacy, orders::OrderNumber()).error(), "validation.required"));
  EXPECT_EQ(pool->bound.back(), kPharmacy);
}

TEST(ShopOrderLookup, SearchesTheBoundSourceAndPassesErrors) {
  auto pool = std::make_shared<fakePool>();
  shopOrderLookup lookup(pool);
  EXPECT_TRUE(apperr::HasCode(lookup.LookupOrders(Context(), kPharmacy, "B-1").error(), "tenant.unknown"));

  auto source = std::make_shared<plainSource>();
  // Sixty orders, A-100 to A-159, all match "max" and exceed the row limit. The single Erika order
  // is added last, so finding it shows that the search goes beyond the first fifty snapshots.
  for (int i = 0; i < 60; ++i) source->snapshots.push_back(snapshot("A-" + std::to_string(100 + i), "Max", "new"));
  source->snapshots.push_back(snapshot("B-1", "Erika", "confirmed"));
  pool->source = source;

  // The search text is lower case and the stored name is "Erika", so the match must ignore case.
  auto one = lookup.LookupOrders(Context(), kPharmacy, "erika");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->orders.size(), 1u);
  EXPECT_EQ(one->orders[0].orderNumber, "B-1");
  EXPECT_EQ(one->orders[0].reservationStatus, "confirmed");
  EXPECT_FALSE(one->truncated);

  auto many = lookup.LookupOrders(Context(), kPharmacy, "max");
  ASSERT_TRUE(many);
  // Of the 60 matches only the permitted number of rows is returned, and truncated tells the
  // caller that more exist.
  EXPECT_EQ(many->orders.size(), shop::kMaxLookupRows);
  EXPECT_TRUE(many->truncated);

  // The pool holds this same source object, so setting the failure here reaches the next lookup
  // without binding another source.
  source->fail = apperr::New("data.snapshot_cold");
  EXPECT_TRUE(apperr::HasCode(lookup.LookupOrders(Context(), kPharmacy, "erika").error(), "data.snapshot_cold"));
}

TEST(PoolOrderCoverage, ReportsTheLastRefreshOrNothing) {
  shop::OrderRefreshReport report;
  // A loaded status with 12 orders, an oldest order, a 30-day window and the truncated mark, so
  // each field has a value that can be told from its default.
  shop::OrderCoverage shipped{orders::Status::kDelivered, true, 12, time::Date(2026, 1, 5, 9, 0, 0), 30, true};
  // An unrecognized status has no wire word. It must still keep its row in the report, with an
  // empty status text.
  shop::OrderCoverage odd{orders::Status::kUnrecognized, false, 0, {}, 0, false};
  report.Coverage = {shipped, odd};
  // Salvaged and ReuseUnproven are set while Replaced stays false, so flags that were swapped on
  // the way out would show up.
  report.Salvaged = true;
  report.ReuseUnproven = true;

  struct Case {
    std::string name;
    std::shared_ptr<shop::OrderSource> source;
    bool found;
  };
  // Can report coverage but has nothing to report, unlike the plain source, which lacks the
  // interface altogether.
  auto silent = std::make_shared<coverageSource>();
  auto reporting = std::make_shared<coverageSource>();
  reporting->report = report;
  const std::vector<Case> cases = {
      {"the bind fails", nullptr, false},
      {"the source keeps no coverage", std::make_shared<plainSource>(), false},
      {"no refresh yet", silent, false},
      {"a remembered refresh", reporting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool for each case keeps the list of binds exact for the check below.
    auto pool = std::make_shared<fakePool>();
    pool->source = c.source;
    poolOrderCoverage coverage(pool);
    auto got = coverage.LastOrderCoverage(kPharmacy);
    auto facts = coverage.shopFacts(kPharmacy);
    ASSERT_EQ(got.has_value(), c.found);
    ASSERT_EQ(facts.has_value(), c.found);
    // Two questions were asked, so exactly two binds are expected. This holds for the failing bind
    // too, and shows that neither answer is kept for the other.
    EXPECT_EQ(pool->bound, (std::vector<tenant::ID>{kPharmacy, kPharmacy}));
    // The remaining checks dereference both answers and would be invalid where no report was
    // found.
    if (!c.found) continue;
    ASSERT_EQ(got->Statuses.size(), 2u);
    EXPECT_EQ(got->Statuses[0].Status, "delivered");
    EXPECT_TRUE(got->Statuses[0].Loaded);
    EXPECT_EQ(got->Statuses[0].Orders, 12);
    EXPECT_EQ(got->Statuses[0].OldestCreatedAt, shipped.OldestCreatedAt);
    EXPECT_EQ(got->Statuses[0].WindowDays, 30);
    EXPECT_TRUE(got->Statuses[0].Truncated);
    EXPECT_EQ(got->Statuses[1].Status, "");
    EXPECT_FALSE(got->Replaced);
    EXPECT_TRUE(got->Salvaged);
    EXPECT_FALSE(facts->Replaced);
    EXPECT_TRUE(facts->Salvaged);
    EXPECT_TRUE(facts->ReuseUnproven);
  }
  // With no pool at all the answer is also nothing, and the null pointer must not be followed.
  EXPECT_FALSE(poolOrderCoverage(nullptr).LastOrderCoverage(kPharmacy));
}

// ---- Prices ----

TEST(SupplementOrderPrices, JoinTable) {
  using K = inventory::Kind;
  // The wanted prices stand in item order, one entry per item. Lines feed the first matching pass
  // and the other lines feed the second.
  struct Case {
    std::string name;
    std::vector<OrderItemView> items;
    std::vector<shop::Line> lines, other;
    std::vector<std::optional<double>> want;
  };
  // A price is copied only where item and line pair up unambiguously by slug, kind and amount. An
  // item " a " of 10 g takes the 8 from line "a" of 10 g, while two equal items or two equal lines
  // leave the price unset. An undeclared item takes 7 from the other lines although the first list
  // offers 5. A zero price is a real price and is copied; a negative one is not, and neither is
  // the price of a 0 g line.
  std::vector<Case> cases = {
      {"same amount", {item(" a ", "flower", 10)}, {line("a", K::kFlower, 10, 8)}, {}, {8}},
      {"own price kept", {item("a", "flower", 10, 3)}, {line("a", K::kFlower, 10, 8)}, {}, {3}},
      {"duplicate item keys",
       {item("a", "flower", 10), item("a", "flower", 10)},
       {line("a", K::kFlower, 10, 8)},
       {},
       {std::nullopt, std::nullopt}},
      {"two matching lines",
       {item("a", "flower", 10)},
       {line("a", K::kFlower, 10, 8), line("a", K::kFlower, 10, 9)},
       {},
       {std::nullopt}},
      {"10 g against 10.5 g", {item("a", "flower", 10)}, {line("a", K::kFlower, 10.5, 8)}, {}, {std::nullopt}},
      {"0 g line", {item("a", "flower", 0)}, {line("a", K::kFlower, 0, 8)}, {}, {std::nullopt}},
      {"negative price", {item("a", "flower", 10)}, {line("a", K::kFlower, 10, -1)}, {}, {std::nullopt}},
      {"zero price copied", {item("a", "flower", 10)}, {line("a", K::kFlower, 10, 0)}, {}, {0}},
      {"item without amount", {item("a", "flower", std::nullopt)}, {line("a", K::kFlower, 10, 8)}, {}, {std::nullopt}},
      {"other kind", {item("a", "extract", 10)}, {line("a", K::kFlower, 10, 8)}, {}, {std::nullopt}},
      {"undeclared priced by the second pass",
       {item(" u ", "undeclared", 2)},
       {line("u", K::kUndeclared, 2, 5)},
       {line("u", K::kUndeclared, 2, 7)},
       {7}},
      {"first-pass match left unpriced not retried",
       {item("a", "flower", 10)},
       {line("a", K::kFlower, 12, 8)},
       {line("a", K::kUndeclared, 10, 7)},
       {std::nullopt}},
      {"missing flower priced by the other lines", {item("a", "flower", 10)}, {}, {line("a", K::kFlower, 10, 6)}, {6}},
      {"blank slug not tried", {item(" ", "undeclared", 1)}, {}, {line(" ", K::kUndeclared, 1, 6)}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderDetailsView view;
    view.items = c.items;
    shop::Order live;
    live.Lines = c.lines;
    live.OtherLines = c.other;
    OrderDetailsView out = supplementOrderPrices(view, live);
    // Supplementing may fill in prices but must neither add nor drop items, and the loop below
    // relies on equal sizes.
    ASSERT_EQ(out.items.size(), c.want.size());
    // Comparing the optionals keeps an unset price distinct from a price of 0. Exact comparison is
    // fine because prices are copied and not calculated.
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out.items[i].pricePerGram, c.want[i]) << i;
  }
}

// Returns the same view for any order number, so a test has to change the view itself before
// asking for another order.
class fixedReader final : public httpapi::OrderDetailsReader {
 public:
  OrderDetailsView view;
  Error fail;
  int calls = 0;
  Result<OrderDetailsView> OrderDetails(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    ++calls;
    if (fail) return Fail(fail);
    return view;
  }
};

class fakeProducts final : public orderProducts {
 public:
  std::vector<inventory::Product> list;
  Error fail;
  Result<std::vector<inventory::Product>> All(const Context&, const tenant::ID&) override {
    if (fail) return Fail(fail);
    return list;
  }
};

inventory::Product product(std::string partnerID, std::string slug, inventory::Kind kind, std::string pzn) {
  inventory::Product p;
  p.PartnerID = std::move(partnerID);
  p.Slug = std::move(slug);
  p.Kind = kind;
  p.PZN = std::move(pzn);
  return p;
}

TEST(ProductOrderDetails, FillsBlankProductNumbers) {
  auto inner = std::make_shared<fixedReader>();
  inner->view.items = {item("a", "flower", 1), item("b", "flower", 1, std::nullopt, "0001"), item("c", "extract", 1),
                       item("d", "undeclared", 1)};
  auto products = std::make_shared<fakeProducts>();
  // Product "a" has no partner id and is found by its slug; its number " 1234 " must arrive
  // trimmed. The others are listed by partner id, and "c" is listed twice on purpose.
  products->list = {product("", "a", inventory::Kind::kFlower, " 1234 "),
                    product("b", "", inventory::Kind::kFlower, "9"), product("c", "", inventory::Kind::kExtract, "7"),
                    product("c", "x", inventory::Kind::kExtract, "8"),
                    product("d", "", inventory::Kind::kUndeclared, "5")};
  productOrderDetails reader(inner, products);
  auto out = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->items[0].pzn, "1234");
  EXPECT_EQ(out->items[1].pzn, "0001");  // kept
  EXPECT_EQ(out->items[2].pzn, "");      // two products carry the key
  EXPECT_EQ(out->items[3].pzn, "");      // undeclared has no key

  // Product numbers are an extra: when the product list cannot be read, the order is still
  // answered, only with the number left blank.
  products->fail = apperr::New("store.unavailable");
  auto unchanged = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->items[0].pzn, "");

  // An error of the inner reader is different: there is no order to enrich, so it passes through.
  inner->fail = orders::kErrNotFound;
  EXPECT_TRUE(errors::Is(reader.OrderDetails(Context(), kPharmacy, number("B-1")).error(), orders::kErrNotFound));
}

// Builds the catalogue anew from the list on each call, so a test can change the products or set a
// failure between reads.
class fakeCatalogue final : public httpapi::Catalogue {
 public:
  std::vector<inventory::CatalogProduct> products;
  Error fail;
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    if (fail) return Fail(fail);
    auto c = inventory::NewCatalog(products);
    if (!c) return Fail(c.error());
    return std::make_shared<const inventory::Catalog>(std::move(*c));
  }
};

TEST(OrderProductSources, AddsDashboardProductsNoLocalProductHolds) {
  auto catalogue = std::make_shared<fakeCatalogue>();
  auto entry = [](std::string partner, std::string id, inventory::Kind kind, std::string pzn) {
    inventory::CatalogProduct c;
    c.PartnerProductID = std::move(partner);
    c.ID = std::move(id);
    c.Name = "Produkt " + c.ID;
    c.Kind = kind;
    c.PZN = std::move(pzn);
    return c;
  };
  // Five entries shrink to three. The one without a partner id is left out, and " p-1 " trims to
  // the key of the first flower and is a duplicate. Both "p-2" entries stay, because one is a
  // flower and the other an extract.
  catalogue->products = {
      entry("p-1", "1", inventory::Kind::kFlower, "11"), entry("p-2", "2", inventory::Kind::kFlower, "22"),
      entry("p-2", "3", inventory::Kind::kExtract, "33"), entry("", "4", inventory::Kind::kFlower, "44"),
      entry(" p-1 ", "5", inventory::Kind::kFlower, "55")};
  orderProductSources sources;
  sources.snapshot = catalogue;
  auto all = sources.All(Context(), kPharmacy);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].PartnerID, "p-1");
  EXPECT_EQ((*all)[1].PZN, "22");
  EXPECT_EQ((*all)[2].Kind, inventory::Kind::kExtract);

  // A failing catalogue gives an empty list and not an error, so the order details are not lost
  // with it.
  catalogue->fail = apperr::New("upstream.unavailable");
  auto none = sources.All(Context(), kPharmacy);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- Tracking ----

class fakeInterim final : public dashboardInterim {
 public:
  std::map<std::string, shop::Order> orders;
  // Lists each attempted live read, noted before the lookup and so including failed ones. The
  // tests use its size to prove that no live read took place.
  std::vector<std::string> reads;
  Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget&,
                    const orders::CancelOptions&) override {
    return {};
  }
  std::shared_ptr<httpapi::OrderDocumentSource> Documents() override { return nullptr; }
  bool DryRun() const override { return false; }
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view n) override {
    reads.emplace_back(n);
    auto it = orders.find(std::string(n));
    // An order the test did not provide looks like an unavailable partner and not like an unknown
    // order.
    if (it == orders.end()) return Fail(apperr::New("upstream.unavailable"));
    return it->second;
  }
};

class fakeLabels final : public shippinglabels::ShippingLabelRecords {
 public:
  std::map<std::string, shipping::Label> labels;
  Result<std::optional<shipping::Label>> Label(const Context&, const tenant::ID&, const std::string& order) override {
    auto it = labels.find(order);
    // Having no label is a successful answer with an empty optional, so the reader must tell it
    // apart from a failure.
    if (it == labels.end()) return std::optional<shipping::Label>();
    return std::optional<shipping::Label>(it->second);
  }
};

// Wires one set of fakes into the tracking settings. A new fixture is built for each test, so the
// detail memory starts empty, while all readers made inside a test share it.
class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foreign_.interim = interim_;
    foreign_.liveDetails = memory_;
    foreign_.labelRecords = labels_;
  }
  std::shared_ptr<fixedReader> inner_ = std::make_shared<fixedReader>();
  std::shared_ptr<fakeInterim> interim_ = std::make_shared<fakeInterim>();
  std::shared_ptr<liveDetailMemory> memory_ = std::make_shared<liveDetailMemory>();
  std::shared_ptr<fakeLabels> labels_ = std::make_shared<fakeLabels>();
  // Tests copy this and change single fields. The copies still point to the same fakes and the
  // same memory.
  trackingIntegrations foreign_;
};

// A pickup needs no tracking and the only item already has its price, so a live read would bring
// nothing and must not happen.
TEST_F(TrackingTest, PickupOrderWithAllPricesIsNotReadLive) {
  inner_->view.orderNumber = "B-1";
  inner_->view.deliveryType = "PICKUP";
  inner_->view.items = {item("a", "flower", 10, 8)};
  trackingOrderDetails reader(inner_, foreign_, false, false);
  ASSERT_TRUE(reader.OrderDetails(Context(), kPharmacy, number("B-1")));
  EXPECT_TRUE(interim_->reads.empty());
}

TEST_F(TrackingTest, LiveReadFillsShipmentsAndPrices) {
  inner_->view.orderNumber = "B-1";
  inner_->view.deliveryType = "delivery";
  inner_->view.items = {item("a", "flower", 10)};
  // Inserting into a std::map leaves references valid, so this one can still be copied under the
  // key B-2 further down.
  shop::Order& live = interim_->orders["B-1"];
  live.Number = "B-1";
  // States that the partner reported on shipments at all, and the view has to carry that flag
  // alongside the list.
  live.ShipmentsKnown = true;
  live.Shipments = {{"T-9", "dhl"}};
  live.Lines = {line("a", inventory::Kind::kFlower, 10, 8)};
  trackingOrderDetails reader(inner_, foreign_, false, false);
  auto out = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->shipments.size(), 1u);
  EXPECT_EQ(out->shipments[0].tracking, "T-9");
  EXPECT_TRUE(out->shipmentsKnown);
  EXPECT_EQ(out->items[0].pricePerGram, 8);

  // The cached chain never reads live but shows what was seen.
  inner_->view.items[0].pricePerGram = 8;
  trackingOrderDetails cached(inner_, foreign_, true, false);
  auto remembered = cached.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(interim_->reads.size(), 1u);
  ASSERT_EQ(remembered->shipments.size(), 1u);
  EXPECT_TRUE(remembered->shipmentsKnown);

  // An answer for another order, a failing read, a demonstration or another shop mode changes nothing.
  interim_->orders["B-2"] = live;
  // The partner's entry under B-2 still carries the number B-1. The reader must notice the
  // mismatch and use neither its shipments nor its prices.
  inner_->view.orderNumber = "B-2";
  // With the price unset again the item would take 8 from the live line, so a price that stays
  // empty shows the answer was refused.
  inner_->view.items[0].pricePerGram.reset();
  auto other = reader.OrderDetails(Context(), kPharmacy, number("B-2"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->shipments.empty());
  EXPECT_FALSE(other->items[0].pricePerGram);
  trackingIntegrations demo = foreign_;
  demo.demo = true;
  // Taken after the B-2 read, so the final comparison covers just the demonstration and the
  // simulated shop mode.
  const std::size_t before = interim_->reads.size();
  ASSERT_TRUE(trackingOrderDetails(inner_, demo, false, false).OrderDetails(Context(), kPharmacy, number("B-3")));
  trackingIntegrations simulated = foreign_;
  simulated.config = [](const Context&, const tenant::ID&) {
    shop::Config c;
    c.Forced = shop::Mode::kSimulated;
    return Result<shop::Config>(c);
  };
  ASSERT_TRUE(trackingOrderDetails(inner_, simulated, false, false).OrderDetails(Context(), kPharmacy, number("B-3")));
  EXPECT_EQ(interim_->reads.size(), before);
}

// Both readers share one memory: the live one writes the delivery method it sees, and the one in
// cache mode shows it.
TEST_F(TrackingTest, RememberedMethodShownInCacheModeAndForgotten) {
  inner_->view.orderNumber = "B-1";
  inner_->view.deliveryType = "DELIVERY";
  inner_->view.deliveryValue = "EXPRESS";
  inner_->view.shipments = {{"T-1", "dhl"}};
  trackingOrderDetails live(inner_, foreign_, false, false);
  trackingOrderDetails cached(inner_, foreign_, true, false);
  // Only the side effect matters here: "EXPRESS" is remembered for B-1.
  ASSERT_TRUE(live.OrderDetails(Context(), kPharmacy, number("B-1")));

  // The stored answer now knows just the general word. The remembered "EXPRESS" must replace it in
  // deliveryValue and also in carrier, where the same word stands in lower case.
  inner_->view.deliveryValue = "DELIVERY";
  inner_->view.carrier = "delivery";
  auto shown = cached.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->deliveryValue, "EXPRESS");
  EXPECT_EQ(shown->carrier, "EXPRESS");

  ASSERT_TRUE(live.OrderDetails(Context(), kPharmacy, number("B-1")));  // a live "DELIVERY" forgets it
  auto forgotten = cached.OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->deliveryValue, "DELIVERY");
}

TEST_F(TrackingTest, BookedLabelAddsItsShipment) {
  inner_->view.orderNumber = "B-1";
  inner_->view.deliveryType = "PICKUP";
  inner_->view.shipments = {{"T-1", "dhl"}};
  auto label = [](std::string tracking, shipping::Carrier carrier, bool simulated) {
    shipping::Label l;
    l.Tracking = std::move(tracking);
    l.Carrier = carrier;
    l.Simulated = simulated;
    return l;
  };
  trackingIntegrations noMemory = foreign_;
  // Without the memory, a shipment added in one case cannot reappear in the next.
  noMemory.liveDetails = nullptr;
  trackingOrderDetails reader(inner_, noMemory, false, false);
  struct Case {
    std::string name;
    shipping::Label label;
    std::vector<std::string> tracking;
    bool known;
  };
  // A label counts only if it is real, has a tracking number and belongs to a DHL service. Such a
  // label also marks the shipments as known, even when T-1 is already listed and nothing is added.
  std::vector<Case> cases = {
      {"already reported", label("T-1", shipping::Carrier::kDHL, false), {"T-1"}, true},
      {"new express", label("T-2", shipping::Carrier::kDHLExpress, false), {"T-1", "T-2"}, true},
      {"simulated", label("T-2", shipping::Carrier::kDHL, true), {"T-1"}, false},
      {"other carrier", label("T-2", shipping::Carrier::kOther, false), {"T-1"}, false},
      {"no tracking", label("", shipping::Carrier::kDHL, false), {"T-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    labels_->labels["B-1"] = c.label;
    auto out = reader.OrderDetails(Context(), kPharmacy, number("B-1"));
    ASSERT_TRUE(out);
    std::vector<std::string> got;
    for (const auto& s : out->shipments) got.push_back(s.tracking);
    EXPECT_EQ(got, c.tracking);
    EXPECT_EQ(out->shipmentsKnown, c.known);
    // Only the express case yields a second shipment, and its carrier must be given as the wire
    // word for express.
    if (got.size() == 2) {
      EXPECT_EQ(out->shipments[1].carrier, "dhl_express");
    }
  }
}

TEST_F(TrackingTest, LabelDetailsCarryTrackingAndProducts) {
  auto live = std::make_shared<fixedReader>();
  live->view.orderNumber = "B-1";
  live->view.deliveryType = "EXPRESS";
  live->view.items = {item("a", "flower", 10)};
  auto cached = std::make_shared<fixedReader>();
  // A separate copy of the view, so the cached side holds neither shipments nor prices of its own
  // and whatever appears later was added by the wrappers.
  cached->view = live->view;
  shop::Order& partner = interim_->orders["B-1"];
  partner.Number = "B-1";
  partner.ShipmentsKnown = true;
  partner.Shipments = {{"T-7", "dhl"}};
  partner.Lines = {line("a", inventory::Kind::kFlower, 10, 8.5)};
  auto products = std::make_shared<fakeProducts>();
  products->list = {product("a", "", inventory::Kind::kFlower, "4711")};

  // Live reader, cached reader and the wrapper that puts tracking around them, as the label reader
  // expects to find them.
  orderDetailsIntegrations record{live, cached, trackingWrapper(foreign_)};
  // The product list is captured by value as a shared pointer, so the wrapper keeps it alive for
  // the readers it creates.
  auto withProducts = [products](std::shared_ptr<httpapi::OrderDetailsReader> inner) {
    return std::shared_ptr<httpapi::OrderDetailsReader>(
        std::make_shared<productOrderDetails>(std::move(inner), products));
  };
  // The record is passed by address; it is declared before the reader and therefore outlives it
  // here.
  auto reader = labelOrderDetails(&record, withProducts);
  ASSERT_NE(reader, nullptr);
  auto first = reader->OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->shipments.size(), 1u);
  EXPECT_EQ(first->items[0].pricePerGram, 8.5);
  EXPECT_EQ(first->items[0].pzn, "4711");

  // The live side fails: the cache, tracked in cache mode, shows the remembered shipment.
  live->fail = apperr::New("upstream.unavailable");
  // With the partner emptied as well, T-7 can come only from the memory filled by the first read.
  // The partner reference above is no longer valid after this.
  interim_->orders.clear();
  auto fallback = reader->OrderDetails(Context(), kPharmacy, number("B-1"));
  ASSERT_TRUE(fallback) << fallback.error().Text();
  ASSERT_EQ(fallback->shipments.size(), 1u);
  EXPECT_EQ(fallback->shipments[0].tracking, "T-7");
  EXPECT_TRUE(fallback->shipmentsKnown);
  // The product number is still present, which shows that the product step covers the fallback as
  // well as the live side.
  EXPECT_EQ(fallback->items[0].pzn, "4711");
}

TEST(LiveDetailMemory, EmptiesWholeAtItsBound) {
  liveDetailMemory memory;
  // Fills the memory exactly to its bound, from B-0 up to the bound less one, without exceeding
  // it.
  for (std::size_t i = 0; i < liveDetailMemory::kLiveDetailBound; ++i) {
    memory.remember(kPharmacy, "B-" + std::to_string(i), {{"T", "dhl"}});
  }
  memory.remember(kPharmacy, "B-0", {{"T-new", "dhl"}});  // a known key does not empty the map
  EXPECT_TRUE(memory.recall(kPharmacy, "B-1"));
  // A new key at the bound clears everything and is then stored itself, so older entries are gone
  // and only B-new can be recalled.
  memory.remember(kPharmacy, "B-new", {{"T", "dhl"}});
  EXPECT_FALSE(memory.recall(kPharmacy, "B-0"));
  EXPECT_FALSE(memory.recall(kPharmacy, "B-1"));
  EXPECT_TRUE(memory.recall(kPharmacy, "B-new"));
}

}  // namespace
}  // namespace veltrano::app
