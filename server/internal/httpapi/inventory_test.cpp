/*
 * Sends requests to the inventory routes in process and compares status, error code and body,
 * often byte for byte. A rig holds the fake shop, a fixed clock and the dependencies. Its first
 * request builds the route table from a copy of those dependencies, so they must be swapped before
 * it, while the shop's lots and products and the clock are shared and may change between requests.
 * Write requests go through the same table. The fakes record what they are asked, which lets tests
 * show that a refusal reached no source. Two fixtures use the store for PZNs the pharmacy keeps
 * itself.
 */
#include "server/internal/httpapi/inventory.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/inventory_expiry.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/inventory/products.h"

namespace veltrano::httpapi {
namespace {

using inventory::Batch;
using inventory::CatalogProduct;
using inventory::Grams;
using inventory::Kind;

const tenant::ID kPharmacy = tenant::MustParse("apotheke");

// Builds the tenant session that requests carry by default. Tests pass an empty or a platform ID
// here to provoke refusals, and the fixtures with a store pass their own tenant so that the route
// reads the rows they saved.
auth::Session pharmacist(tenant::ID t = kPharmacy) {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = std::move(t);
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// Masses are in milligrams and the price is in cents per gram, so 2000 mg at 500 ct shows up in
// the answers as 2 g worth 10 EUR. Expiry is free text: a word such as "bald" stands for a date
// that cannot be read. Stock on hand is the initial mass less the sold mass.
Batch lot(std::string charge, std::string name, std::string expiry, std::int64_t mg, std::int64_t sold = 0) {
  Batch b;
  b.Charge = std::move(charge);
  b.Name = std::move(name);
  b.Expiry = std::move(expiry);
  b.InitialGrams = Grams(mg);
  b.SoldGrams = Grams(sold);
  b.StockKnown = true;
  b.EKPricePerGram = inventory::PricePerGram(500);
  return b;
}

// Leaves stock and prices unset, and the Known flags with them. A test that wants a figure to
// count has to set both the figure and its flag, as catalogue() does.
CatalogProduct product(std::string id, std::string name, Kind kind = Kind::kFlower) {
  CatalogProduct p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = kind;
  return p;
}

// The shop: its catalogue, stock batches and reservations, and the queries it was asked.
class FakeShop final : public FillingSource, public inventory::ReservationSource {
 public:
  // Counts the call before a failure can return, so a failed request still shows as having asked.
  // The catalogue is built anew from products on each call, which lets a test change them between
  // requests.
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    ++snapshots;
    if (fail) return Fail(fail);
    auto c = inventory::NewCatalog(products);
    if (!c.has_value()) return Fail(c.error());
    auto out = std::make_shared<inventory::Catalog>(std::move(*c));
    // Has to be set while the catalogue is still mutable, because the pointer handed out is to
    // const.
    out->Supplement = supplement;
    return std::shared_ptr<const inventory::Catalog>(out);
  }
  // Returns every lot whatever the query asks for. A test about the product or the kinds must
  // therefore look at the recorded query, not at the rows.
  Result<std::vector<Batch>> Batches(const Context&, const tenant::ID&, const BatchQuery& q) override {
    queries.push_back(q);
    if (fail) return Fail(fail);
    return lots;
  }
  // Answers even when fail is set, and leaves no trace in the counters.
  Result<inventory::Reservations> ReservedGrams(const Context&, const tenant::ID&) override { return reserved; }
  // Null unless a test sets local, which stands for a shop without a local variant.
  std::shared_ptr<FillingSource> LocalFilling() override { return local; }

  std::vector<CatalogProduct> products;
  std::shared_ptr<const inventory::CatalogueSupplement> supplement;
  std::vector<Batch> lots;
  inventory::Reservations reserved;
  std::vector<BatchQuery> queries;
  std::shared_ptr<FillingSource> local;
  // An unset error converts to false and means success. Once set, both Snapshot and Batches answer
  // it until it is reset.
  veltrano::Error fail;
  int snapshots = 0;
};

struct rig {
  std::shared_ptr<FakeShop> shop = std::make_shared<FakeShop>();
  // Noon UTC is 13:00 in Berlin, so both zones agree on the date 10 March. Expiry states and day
  // counts in the tests follow from this moment.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 12, 0, 0));
  InventoryDeps deps;
  std::shared_ptr<http::ServeMux> mux;

  rig() {
    // One object serves as three dependencies, so its counters cover catalogue and batch requests
    // together. Rollups, Writes, LocalCatalogue and Filling stay unset, and a test that needs one
    // of them sets it itself.
    deps.Catalogue = shop;
    deps.Batches = shop;
    deps.Reservations = shop;
    deps.Now = clock;
    deps.Location = time::LoadZone("Europe/Berlin").value();
  }
  // Sends a GET. Passing nullopt as the session leaves the context without one, which is how the
  // 401 case is made; a non-empty background value becomes the header that marks a background
  // request.
  http::ResponseRecorder serve(std::string_view target, std::optional<auth::Session> session = pharmacist(),
                               std::string_view background = "") {
    if (!mux) {
      mux = std::make_shared<http::ServeMux>();
      recordingMux rec(*mux);
      RegisterInventory(rec, std::make_shared<const InventoryDeps>(deps));
      // The recorder notes the routes as they are registered, and a difference from the mount list
      // for this area fails the test. ASSERT is not possible here, because it needs a function
      // returning void.
      EXPECT_TRUE(routeListDrift(rec.registered(), mountList("inventory")).empty());
    }
    auto r = http::NewRequest("GET", target, "");
    if (!background.empty()) r.Header.Set("X-Veltrano-Background", std::string(background));
    Context ctx = r.Context();
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

// Drops the single newline that may end the body, so that expected texts can be written without
// it.
std::string jsonOf(const http::ResponseRecorder& rec) {
  std::string body = rec.Body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// The "parameter" of an error envelope.
std::string parameterOf(const http::ResponseRecorder& rec) {
  // The 13 added below is the length of the searched text, quotes and colon included, and moves
  // the position to the first character of the value. An envelope without the member gives "".
  auto pos = rec.Body.find("\"parameter\":\"");
  if (pos == std::string::npos) return "";
  pos += 13;
  return rec.Body.substr(pos, rec.Body.find('"', pos) - pos);
}

// Each target is complete enough to succeed with a good session, so a refusal in the opening test
// comes from the opening steps and not from a missing parameter.
const std::vector<std::string> kPartOne = {
    "/api/v1/inventory/stock",  "/api/v1/inventory/products",   "/api/v1/inventory/products/stock?id=p1",
    "/api/v1/inventory/expiry", "/api/v1/inventory/expiry.csv", "/api/v1/filling/batches?pzn=1"};

// Runs each case against each of the six targets with a fresh rig, which gives 30 refusals, and
// then checks the answer for missing sources.
TEST(InventoryRoutes, OpeningOfEveryRoute) {
  auto platform = pharmacist(tenant::ID());
  platform.Scope = authz::Scope::Platform;
  struct Case {
    std::string name;
    bool clock;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  };
  // Each row breaks one thing. The platform session also has an empty tenant, yet answers the
  // platform code and not tenant.unknown, so the scope is judged before the tenant. The platform
  // pseudo-pharmacy is refused with the same code even though that session has tenant scope.
  const std::vector<Case> cases = {
      {"no clock", false, pharmacist(), 503, "internal.unavailable"},
      {"no session", true, std::nullopt, 401, "auth.required"},
      {"platform scope", true, platform, 403, "authz.platform_admin_has_no_tenant_data"},
      {"platform pseudo-pharmacy", true, pharmacist(tenant::PlatformScope), 403,
       "authz.platform_admin_has_no_tenant_data"},
      {"no tenant", true, pharmacist(tenant::ID()), 403, "tenant.unknown"},
  };
  for (const auto& c : cases) {
    for (const auto& target : kPartOne) {
      SCOPED_TRACE(c.name + ": " + target);
      rig rg;
      if (!c.clock) rg.deps.Now = nullptr;
      auto rec = rg.serve(target, c.session);
      EXPECT_EQ(rec.Code, c.status);
      EXPECT_EQ(ErrorCode(rec), c.code);
      // Adds batch queries and catalogue snapshots together, so zero means that a refused request
      // touched neither.
      EXPECT_EQ(rg.shop->queries.size() + static_cast<std::size_t>(rg.shop->snapshots), 0u);
    }
  }
  // A missing source answers the absence code.
  rig rg;
  // Both sources have to go, since some targets read batches and others the catalogue. With
  // Absence set, the answer is 501 with that code; the reorder test shows the plain
  // internal.unavailable when it is not.
  rg.deps.Batches = nullptr;
  rg.deps.Catalogue = nullptr;
  rg.deps.Absence = "inventory.endpoint_missing";
  for (const auto& target : kPartOne) {
    SCOPED_TRACE(target);
    auto rec = rg.serve(target);
    EXPECT_EQ(rec.Code, 501);
    EXPECT_EQ(ErrorCode(rec), "inventory.endpoint_missing");
  }
}

TEST(InventoryReaders, IntegersBooleansAndKinds) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> integer;
    std::optional<bool> boolean;
  };
  // The integer reader runs with default 60 and range 0 to 3650, the boolean reader with default
  // false. An empty value gives the default, " 12 " is trimmed, 3650 is still allowed and 3651 is
  // not, and "1e2" is no integer. Booleans accept just "0", "1", "true" and "false" in lower case.
  const std::vector<Case> cases = {
      {"", 60, false},
      {" 12 ", 12, std::nullopt},
      {"0", 0, false},
      {"1", 1, true},
      {"true", std::nullopt, true},
      {"True", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"3651", std::nullopt, std::nullopt},
      {"3650", 3650, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"false", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    // The parameter is given twice. The "7" would be a valid integer, so the expected results also
    // show that the first value alone counts.
    net::Values q{{"x", {c.value, "7"}}};
    auto n = inventoryIntQuery(q, "x", 60, 0, 3650);
    EXPECT_EQ(n.has_value() ? std::optional(*n) : std::nullopt, c.integer);
    if (!n.has_value()) {
      EXPECT_TRUE(apperr::HasCode(n.error(), "request.invalid_parameter"));
    }
    auto b = inventoryBoolQuery(q, "x", false);
    EXPECT_EQ(b.has_value() ? std::optional(*b) : std::nullopt, c.boolean);
  }
  // A blank kind means flower, and the German words are accepted. Undeclared is a kind a product
  // can have, but a request cannot ask for it.
  EXPECT_EQ(inventoryKindOf("  ").value(), Kind::kFlower);
  EXPECT_EQ(inventoryKindOf("Blüte").value(), Kind::kFlower);
  EXPECT_EQ(inventoryKindOf("extrakt").value(), Kind::kExtract);
  EXPECT_FALSE(inventoryKindOf("undeclared").has_value());
  EXPECT_FALSE(inventoryKindOf("oil").has_value());
}

TEST(InventoryStock, RowsSummaryAndProductQuery) {
  rig rg;
  // C-2 has 1500 - 500 = 1000 mg left. C-1 has no readable date and C-3 expired nine days before
  // the clock's date.
  rg.shop->lots = {lot("C-1", "Blüte A", "bald", 2000), lot("C-2", "Blüte A", "2026-03-20", 1500, 500),
                   lot("C-3", "Blüte B", "2026-03-01", 700)};
  rg.shop->lots[0].Slug = "bluete-a";
  rg.shop->lots[1].Slug = "bluete-a";
  // The 1.2 g are reserved for the slug, not for a lot. C-2, the lot with a date, takes 1 g and is
  // used up; the other 0.2 g fall on C-1, which leaves 1.8 g available there.
  rg.shop->reserved = {{"bluete-a", Grams(1200)}};
  auto rec = rg.serve("/api/v1/inventory/stock");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // From 13:00 Berlin time on 10 March to the start of 20 March is nine days and some hours, shown
  // as 9; the start of 1 March lies nine and a half days back and shows as -10, so part days round
  // down. The summary adds up the rows: 1 + 2 + 0.7 = 3.7 g on hand, 0 + 1.8 + 0.7 = 2.5 g
  // available and 5 + 10 + 3.5 = 18.5 EUR.
  EXPECT_EQ(
      jsonOf(rec),
      R"({"rows":[)"
      R"({"charge":"C-2","name":"Blüte A","slug":"bluete-a","expiry":"2026-03-20","expiresAt":"2026-03-20",)"
      R"("expiryState":"soon","daysLeft":9,"onHandGrams":1,"reservedGrams":1,"availableGrams":0,"valueEk":5},)"
      R"({"charge":"C-1","name":"Blüte A","slug":"bluete-a","expiry":"bald","expiryState":"unknown",)"
      R"("onHandGrams":2,"reservedGrams":0.2,"availableGrams":1.8,"valueEk":10},)"
      R"({"charge":"C-3","name":"Blüte B","expiry":"2026-03-01","expiresAt":"2026-03-01","expiryState":"expired",)"
      R"("daysLeft":-10,"onHandGrams":0.7,"reservedGrams":0,"availableGrams":0.7,"valueEk":3.5}],)"
      R"("summary":{"onHandGrams":3.7,"reservedGrams":1.2,"availableGrams":2.5,"expiredGrams":0.7,)"
      R"("expiringSoonGrams":1,"stockValueEk":18.5}})");

  rec = rg.serve("/api/v1/inventory/products/stock?id=%20p1%20&kind=extrakt");
  ASSERT_EQ(rec.Code, 200);
  // 35 is the length of the expected opening, so this checks the two leading members and leaves
  // the rest of the body aside.
  EXPECT_EQ(rec.Body.substr(0, 35), R"({"productId":"p1","kind":"extract",)");
  ASSERT_EQ(rg.shop->queries.size(), 2u);
  // The id arrives trimmed and the kind as its parsed value. The fake ignores both, so the
  // recorded query is the place to see them.
  EXPECT_EQ(rg.shop->queries[1].ProductID, "p1");
  EXPECT_EQ(rg.shop->queries[1].Kinds, std::vector<Kind>{Kind::kExtract});
  for (const auto& [target, param] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/inventory/products/stock?id=%20", "id"},
           {"/api/v1/inventory/products/stock?id=p1&kind=undeclared", "kind"}}) {
    rec = rg.serve(target);
    EXPECT_EQ(rec.Code, 400) << target;
    EXPECT_EQ(parameterOf(rec), param);
  }
  // Without lots the rows are an empty array and the sums are 0; no member becomes null or drops
  // out.
  rig empty;
  EXPECT_EQ(jsonOf(empty.serve("/api/v1/inventory/stock")),
            R"({"rows":[],"summary":{"onHandGrams":0,"reservedGrams":0,"availableGrams":0,"expiredGrams":0,)"
            R"("expiringSoonGrams":0,"stockValueEk":0}})");
}

TEST(InventoryFilling, Lookup) {
  const std::string none = R"({"resolved":false,"matchedBy":"none","proposal":null,"batches":[]})";
  // p2 and p3 share PZN 222 on purpose, and the name of p2 is also the beginning of the name of
  // p3.
  auto shopWith = [](FakeShop& s) {
    auto a = product("p1", "Pink Kush 22/1");
    a.PZN = "111";
    auto b = product("p2", "Amnesia Haze");
    b.PZN = "222";
    auto c = product("p3", "Amnesia Haze Extra");
    c.PZN = "222";
    s.products = {a, b, c};
  };
  {
    rig rg;  // a unique PZN decides; expired, empty, chargeless and unknown-stock lots are dropped
    shopWith(*rg.shop);
    // L-early has 1000 - 250 = 750 mg left. L-unknown stays in although its expiry cannot be read,
    // but comes after the dated lots, so it is not proposed ahead of them.
    rg.shop->lots = {lot("L-late", "x", "2026-09-01", 1000),        lot("L-gone", "x", "2026-03-01", 1000),
                     lot("L-empty", "x", "2026-04-01", 1000, 1000), lot(" ", "x", "2026-04-01", 1000),
                     lot("L-early", "x", "2026-04-01", 1000, 250),  lot("L-unknown", "x", "irgendwann", 500)};
    rg.shop->lots.push_back(lot("L-blind", "x", "2026-04-01", 1000));
    rg.shop->lots.back().StockKnown = false;
    // The name given here belongs to p2, while the PZN belongs to p1. The answer has to be p1,
    // matched by "pzn".
    auto rec = rg.serve("/api/v1/filling/batches?pzn=111&name=Amnesia%20Haze");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(jsonOf(rec),
              R"({"resolved":true,"matchedBy":"pzn","productId":"p1","productName":"Pink Kush 22/1",)"
              R"("proposal":{"batchNumber":"L-early","expiry":"2026-04-01","expiresAt":"2026-04-01",)"
              R"("expiryState":"soon","onHandGrams":0.75},"batches":[)"
              R"({"batchNumber":"L-early","expiry":"2026-04-01","expiresAt":"2026-04-01","expiryState":"soon",)"
              R"("onHandGrams":0.75},)"
              R"({"batchNumber":"L-late","expiry":"2026-09-01","expiresAt":"2026-09-01","expiryState":"ok",)"
              R"("onHandGrams":1},)"
              R"({"batchNumber":"L-unknown","expiry":"irgendwann","expiryState":"unknown","onHandGrams":0.5}]})");
    ASSERT_EQ(rg.shop->queries.size(), 1u);
    EXPECT_EQ(rg.shop->queries[0].ProductID, "p1");
  }
  {
    rig rg;  // an ambiguous PZN decides alone, even when the name matches
    shopWith(*rg.shop);
    // The decoded name is exactly that of p1. Falling back to it would hide the conflict between
    // the two products that carry PZN 222, so the lookup stays unresolved and lists no batches.
    EXPECT_EQ(jsonOf(rg.serve("/api/v1/filling/batches?pzn=222&name=Pink%20Kush%2022%2F1")), none);
  }
  {
    rig rg;  // by name only, no lots in stock; more than ten lots are cut to the ten that expire first
    shopWith(*rg.shop);
    // %2F decodes to the slash in "22/1", and the match ignores case. A product without lots is
    // still resolved, with a null proposal and an empty batch list.
    auto rec = rg.serve("/api/v1/filling/batches?name=pink%20kush%2022%2F1");
    EXPECT_EQ(jsonOf(rec), R"({"resolved":true,"matchedBy":"name","productId":"p1","productName":"Pink Kush 22/1",)"
                           R"("proposal":null,"batches":[]})");
    // Adds L12 down to L1, latest expiry first, so that taking the first ten in the order of the
    // source would give the wrong ones.
    for (int i = 12; i >= 1; --i)
      rg.shop->lots.push_back(
          lot("L" + std::to_string(i), "x", "2026-05-" + (i < 10 ? "0" + std::to_string(i) : std::to_string(i)), 1000));
    rig more;
    shopWith(*more.shop);
    more.shop->lots = rg.shop->lots;
    rec = more.serve("/api/v1/filling/batches?name=pink%20kush%2022%2F1");
    // Counts the opening braces: one for the whole answer and one for the proposal are subtracted,
    // which leaves one per listed batch.
    EXPECT_EQ(std::count(rec.Body.begin(), rec.Body.end(), '{') - 2, 10) << rec.Body;
    EXPECT_NE(rec.Body.find(R"("proposal":{"batchNumber":"L1",)"), std::string::npos);
    EXPECT_EQ(rec.Body.find(R"("L11")"), std::string::npos);
  }
  {
    rig rg;  // a background request takes the local variant, or answers the absence code
    shopWith(*rg.shop);
    rg.deps.Absence = "inventory.endpoint_missing";
    rg.deps.Filling = rg.shop;
    auto rec = rg.serve("/api/v1/filling/batches?pzn=111", pharmacist(), "1");
    EXPECT_EQ(ErrorCode(rec), "inventory.endpoint_missing");
    // The full shop must stay untouched: a background request without a local variant is refused
    // instead of being served from there.
    EXPECT_EQ(rg.shop->snapshots, 0);
    rig withLocal;
    auto local = std::make_shared<FakeShop>();
    shopWith(*local);
    withLocal.shop->local = local;
    withLocal.deps.Filling = withLocal.shop;
    // The header value is "poll" here and "1" above; both mark the request as background. Only the
    // local shop may be read.
    rec = withLocal.serve("/api/v1/filling/batches?pzn=111", pharmacist(), "poll");
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(local->snapshots, 1);
    EXPECT_EQ(withLocal.shop->snapshots, 0);
  }
  rig rg;
  // Blank values count as missing. With neither a PZN nor a name, the refusal names pzn.
  auto rec = rg.serve("/api/v1/filling/batches?pzn=%20&name=");
  EXPECT_EQ(ErrorCode(rec), "request.missing_parameter");
  EXPECT_EQ(parameterOf(rec), "pzn");
}

// A small catalogue: prices, stock figures, statuses and producers spelled apart.
std::vector<CatalogProduct> catalogue() {
  // Each product lacks something: b has no purchase price and no available stock, c has no sales
  // price and no stock at all. Those gaps test how unknown values sort, filter and add up.
  // Producers differ in case and in surrounding spaces, and the order status of c is blank rather
  // than empty.
  auto a = product("a", "Ärger Kush");
  a.PZN = "100";
  a.Producer = "Aurora";
  a.OrderStatus = "Lieferbar";
  a.Online = true;
  a.StockOnHand = Grams(5500);
  a.StockOnHandKnown = true;
  a.StockAvailable = Grams(5000);
  a.StockKnown = true;
  a.VKPricePerGram = inventory::PricePerGram(99);
  a.EKPricePerGram = inventory::PricePerGram(50);
  auto b = product("b", "amnesia", Kind::kExtract);
  b.Producer = "aurora";
  b.AvailabilityCode = 3;
  b.StockOnHand = Grams(12000);
  b.StockOnHandKnown = true;
  b.VKPricePerGram = inventory::PricePerGram(1500);
  auto c = product("c", "Blue Dream", Kind::kUndeclared);
  c.Producer = " Tilray ";
  c.OrderStatus = " ";
  c.Genetics = "Sativa";
  c.EKPricePerGram = inventory::PricePerGram(400);
  return {a, b, c};
}

// The values of the first member of every item object whose first member is key, in order.
std::string leadingValues(const http::ResponseRecorder& rec, std::string_view key) {
  // The opening brace is part of the searched text, so a member of the same name further inside an
  // object is not found. A value ends at the next quote, so this suits plain values without
  // escaped quotes.
  const std::string open = "{\"" + std::string(key) + "\":\"";
  std::string out;
  for (std::size_t pos = rec.Body.find(open); pos != std::string::npos; pos = rec.Body.find(open, pos + 1)) {
    const std::size_t from = pos + open.size();
    if (!out.empty()) out += ",";
    out += rec.Body.substr(from, rec.Body.find('"', from) - from);
  }
  return out;
}
std::string idsOf(const http::ResponseRecorder& rec) { return leadingValues(rec, "id"); }
std::string chargesOf(const http::ResponseRecorder& rec) { return leadingValues(rec, "charge"); }

// Without a sort the catalogue order stays. By name, Ä sorts as A: "amnesia", "Ärger Kush", "Blue
// Dream". A product whose price, stock or margin is unknown comes last in either direction, which
// is why c ends both price lists. For the margin, b and c are both unknown and keep their
// catalogue order.
TEST(InventoryProducts, FiltersSortingAndRefusals) {
  struct Case {
    std::string query;
    std::string ids;  // "" with a parameter: refused naming it
    std::string parameter;
  };
  // Text filters ignore case. Bounds are inclusive: 5,5 as a minimum keeps the 5.5 g of a, and a
  // comma works as the decimal sign. An unknown figure fails a maximum too, so stockTotalMax=6
  // drops c. orderStatusMissing finds b without a status and c with a blank one.
  const std::vector<Case> cases = {
      {"", "a,b,c", ""},
      {"sort=name", "b,a,c", ""},
      {"sort=price&order=desc", "b,a,c", ""},
      {"sort=price", "a,b,c", ""},
      {"sort=stockTotal&order=desc", "b,a,c", ""},
      {"sort=kind", "b,a,c", ""},
      {"sort=margin&order=desc", "a,b,c", ""},
      {"sort=online", "b,c,a", ""},
      {"query=%20AURORA%20", "a,b", ""},
      {"query=100", "a", ""},
      {"onlineOnly=true", "a", ""},
      {"kind=extract", "b", ""},
      {"producer=tilray", "c", ""},
      {"genetics=SATIVA", "c", ""},
      {"orderStatus=liefer", "a", ""},
      {"orderStatusExact=lieferbar", "a", ""},
      {"orderStatusMissing=True", "b,c", ""},
      {"shopStatus=1", "a", ""},
      {"shopStatus=3", "b", ""},
      {"stockTotalMin=5,5", "a,b", ""},
      {"stockTotalMin=5.6", "b", ""},
      {"stockTotalMax=6", "a", ""},
      {"priceMin=0.99&priceMax=0.99", "a", ""},
      {"ekPriceMax=4", "a,c", ""},
      {"availableMin=0", "", ""},
      {"size=2001", "", "size"},
      {"order=desc", "", "order"},
      {"sort=name&order=DESC", "", "order"},
      {"onlineOnly=yes", "", "onlineOnly"},
      {"kind=undeclared", "", "kind"},
      {"orderStatusMissing=yes", "", "orderStatusMissing"},
      {"shopStatus=%201", "", "shopStatus"},
      {"stockTotalMin=1,5-x", "", "stockTotalMin"},
      {"availableMax=NaN", "", "availableMax"},
      {"priceMin=-1", "", "priceMin"},
      {"ekPriceMin=inf", "", "ekPriceMin"},
      {"stockTotalMin=10&stockTotalMax=5", "", "stockTotalMax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    rig rg;
    rg.shop->products = catalogue();
    auto rec = rg.serve("/api/v1/inventory/products?" + c.query);
    // Refusals name the parameter at fault: order without a sort is refused as order, and a
    // minimum above its maximum is blamed on the maximum. NaN, infinity and negative prices are
    // refused as well.
    if (!c.parameter.empty()) {
      EXPECT_EQ(rec.Code, 400) << rec.Body;
      EXPECT_EQ(parameterOf(rec), c.parameter);
      // Parameters are checked before the catalogue is read.
      EXPECT_EQ(rg.shop->snapshots, 0);
      continue;
    }
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(idsOf(rec), c.ids);
  }
}

TEST(InventoryProducts, ViewSummaryChoosersAndPages) {
  rig rg;
  rg.shop->products = catalogue();
  auto supplement = std::make_shared<inventory::CatalogueSupplement>();
  supplement->State = "ready";
  supplement->Matched = 2;
  rg.shop->supplement = supplement;
  auto rec = rg.serve("/api/v1/inventory/products?size=1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The page holds one item, but the summary and the choosers cover all three products: 5.5 + 12 =
  // 17.5 g in total with c unknown, and 5 g available with b and c unknown. "Aurora" and "aurora"
  // merge under the first spelling, " Tilray " is trimmed, and the blank status is left out. The
  // margin is 0.99 - 0.50 = 0.49 EUR, and 0.49 / 0.99 gives the 49.49 percent.
  EXPECT_EQ(jsonOf(rec),
            R"({"items":[{"id":"a","name":"Ärger Kush","pzn":"100","kind":"flower","producer":"Aurora",)"
            R"("irradiated":false,"online":true,"orderStatus":"Lieferbar","stockGrams":5,"stockTotalGrams":5.5,)"
            R"("ekPricePerGram":0.5,"vkPricePerGram":0.99,"marginPerGram":0.49,"marginPercent":49.494949494949495}],)"
            R"("page":1,"size":1,"total":3,)"
            R"("summary":{"online":1,"stockTotalGrams":17.5,"stockTotalUnknown":1,"stockGrams":5,"stockUnknown":2},)"
            R"("orderStatuses":["Lieferbar"],"producers":["Aurora","Tilray"],"genetics":["Sativa"],)"
            R"("supplement":{"state":"ready","matched":2,"missing":0,"ambiguous":0}})");
  // Three products fill two pages of two. The page after that is no error: it has no items and
  // still reports the requested page and the full total.
  rec = rg.serve("/api/v1/inventory/products?size=2&page=3");
  EXPECT_EQ(idsOf(rec), "");
  EXPECT_NE(rec.Body.find(R"("page":3,"size":2,"total":3)"), std::string::npos) << rec.Body;
  rg.shop->fail = apperr::New("inventory.catalog_unavailable");
  rec = rg.serve("/api/v1/inventory/products");
  EXPECT_EQ(ErrorCode(rec), "inventory.catalog_unavailable");
}

// The pharmacy's own PZNs, kept in the local catalogue in the store, replace the shop's.
class StoredKeptPZNs : public repository::repotest::StoreTest {};

// The search must run on the replaced PZN: 777 finds the product, and the shop's 100 no longer
// does.
TEST_F(StoredKeptPZNs, ReplaceTheShopsBeforeTheSearch) {
  auto repo = std::make_shared<repository::inventory::Products>(store_);
  inventory::Product kept;
  kept.Key = "aerger kush";
  kept.Name = "Ärger Kush";
  kept.Kind = Kind::kFlower;
  // Spaces around the partner ID and the PZN are deliberate; the product has to match "a" and show
  // "777" all the same.
  kept.PartnerID = " a ";
  kept.PZN = " 777 ";
  // Save returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(repo->Save(Context(), tenant_, kept));
  inventory::Product otherKind = kept;
  otherKind.Key = "amnesia";
  otherKind.PartnerID = "b";  // the shop's "b" is an extract: another identity
  otherKind.PZN = "888";
  ASSERT_FALSE(repo->Save(Context(), tenant_, otherKind));
  rig rg;
  rg.shop->products = catalogue();
  rg.deps.LocalCatalogue = std::make_shared<inventory::LocalCatalogue>(repo);
  auto rec = rg.serve("/api/v1/inventory/products?query=777", pharmacist(tenant_));
  EXPECT_EQ(idsOf(rec), "a");
  EXPECT_NE(rec.Body.find(R"("pzn":"777")"), std::string::npos);
  EXPECT_EQ(idsOf(rg.serve("/api/v1/inventory/products?query=100", pharmacist(tenant_))), "");
  // The stored entry for "b" is a flower. Kind and ID together identify a product, so its PZN must
  // not land on the shop's extract.
  EXPECT_EQ(idsOf(rg.serve("/api/v1/inventory/products?query=888", pharmacist(tenant_))), "");
}

// The lots are listed neither by expiry nor by name, so a handler that kept the order of the
// source would fail the order checks.
std::vector<Batch> expiryLots() {
  return {lot("E-ok", "Zeta", "2026-09-01", 1000), lot("E-unknown", "Alpha", "bald", 1000),
          lot("E-soon", "Beta", "2026-04-01", 1000), lot("E-gone", "Gamma", "2026-03-01", 1000)};
}

TEST(InventoryExpiry, OrderDefaultsAndRefusals) {
  rig rg;
  rg.shop->lots = expiryLots();
  // A price of 0 makes the value of E-gone unknown, not zero, which the sort by value relies on.
  rg.shop->lots[3].EKPricePerGram = inventory::PricePerGram(0);
  auto rec = rg.serve("/api/v1/inventory/expiry");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(chargesOf(rec), "E-gone,E-soon,E-ok,E-unknown");
  EXPECT_NE(rec.Body.find(R"("page":1,"size":50,"total":4,"soonDays":60})"), std::string::npos) << rec.Body;
  EXPECT_EQ(rg.shop->queries.back().Kinds, std::vector<Kind>{Kind::kFlower});
  // Expired lots count as expiring too. With ten soon-days E-soon drops out, since 1 April is
  // about three weeks away.
  EXPECT_EQ(chargesOf(rg.serve("/api/v1/inventory/expiry?expiringOnly=1")), "E-gone,E-soon");
  EXPECT_EQ(chargesOf(rg.serve("/api/v1/inventory/expiry?soonDays=10&expiringOnly=true")), "E-gone");
  EXPECT_EQ(chargesOf(rg.serve("/api/v1/inventory/expiry?sort=product&order=desc")), "E-ok,E-gone,E-soon,E-unknown");
  // E-unknown has no day count and stays last even in descending order.
  EXPECT_EQ(chargesOf(rg.serve("/api/v1/inventory/expiry?sort=daysLeft&order=desc")), "E-ok,E-soon,E-gone,E-unknown");
  // The three priced lots are each worth 5 EUR, and the tie falls back to expiry order. E-gone has
  // no known value and comes last.
  EXPECT_EQ(chargesOf(rg.serve("/api/v1/inventory/expiry?sort=value")), "E-soon,E-ok,E-unknown,E-gone");
  rg.serve("/api/v1/inventory/expiry?extracts=true");
  // An empty list of kinds puts no limit on the query, so extracts come along; the default asks
  // for flowers alone.
  EXPECT_TRUE(rg.shop->queries.back().Kinds.empty());
  rec = rg.serve("/api/v1/inventory/expiry?page=2");
  EXPECT_EQ(chargesOf(rec), "");
  EXPECT_NE(rec.Body.find(R"("total":4)"), std::string::npos);

  // Taken after the successful requests, so the comparison below sees just what the refused ones
  // added.
  const std::size_t asked = rg.shop->queries.size();
  for (const auto& [query, param] :
       std::vector<std::pair<std::string, std::string>>{{"soonDays=3651", "soonDays"},
                                                        {"soonDays=-1", "soonDays"},
                                                        {"expiringOnly=yes", "expiringOnly"},
                                                        {"extracts=True", "extracts"},
                                                        {"size=501", "size"},
                                                        {"sort=name", "sort"}}) {
    for (const std::string path : {"/api/v1/inventory/expiry?", "/api/v1/inventory/expiry.csv?"}) {
      if (path.ends_with(".csv?") && (param == "size" || param == "sort")) continue;  // the file reads no paging
      SCOPED_TRACE(path + query);
      rec = rg.serve(path + query);
      EXPECT_EQ(rec.Code, 400);
      EXPECT_EQ(parameterOf(rec), param);
      // A refused file request must answer with the error envelope, so the CSV header may not be
      // set before the parameters are checked.
      EXPECT_EQ(rec.Header().Get("Content-Type").find("text/csv"), std::string::npos);
    }
  }
  EXPECT_EQ(rg.shop->queries.size(), asked) << "a refused request asks no source";
  rec = rg.serve("/api/v1/inventory/expiry.csv?size=501&sort=name");
  EXPECT_EQ(rec.Code, 200) << "the file reads no paging";
}

TEST(InventoryExpiry, FileByteForByte) {
  rig rg;
  // 23:30 UTC on 31 March is already 1 April in Berlin.
  rg.clock->Set(time::Date(2026, 3, 31, 23, 30, 0));
  auto rec = rg.serve("/api/v1/inventory/expiry.csv");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(rec.Header().Get("Content-Disposition"), "attachment; filename=\"expiry-2026-04-01.csv\"");
  // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
  // the encoding. A list without lots still gives the mark and the column line.
  EXPECT_EQ(rec.Body, "\xEF\xBB\xBFName;Chargennummer;Verfall;Menge (g);Warenwert (EUR)\r\n");

  // Each lot carries a trap: the separator in a charge or a name, a quote, and names that a
  // spreadsheet would read as formulas, one of them behind spaces.
  rg.shop->lots = {lot("C;1", "=SUM(A1)", "2026-04-10", 12500), lot("x\"y", "  -x", "2026-04-02", 12000),
                   lot("C-3", "a;b", "2026-04-03", 7), lot("C-4", "@home", "bald", 0)};
  rg.shop->lots[0].EKPricePerGram = inventory::PricePerGram(12);  // 150 ct
  rg.shop->lots[2].EKPricePerGram = inventory::PricePerGram(0);   // unknown value
  rg.shop->lots[3].SoldGrams = Grams(1500);                       // a negative mass
  rec = rg.serve("/api/v1/inventory/expiry.csv?expiringOnly=false");
  // Values follow from mass times price: 12.5 g at 12 ct is 150 ct, written 1,5, and -1.5 g at 500
  // ct is -7,5. An unknown value and an unreadable expiry give empty cells. Text that begins like
  // a formula gets an apostrophe, while the negative numbers do not. Quotes inside a cell are
  // doubled, and rows run by expiry with the unknown one last.
  EXPECT_EQ(rec.Body,
            "\xEF\xBB\xBFName;Chargennummer;Verfall;Menge (g);Warenwert (EUR)\r\n"
            "'  -x;\"x\"\"y\";2026-04-02;12;60\r\n"
            "\"a;b\";C-3;2026-04-03;0,007;\r\n"
            "'=SUM(A1);\"C;1\";2026-04-10;12,5;1,5\r\n"
            "'@home;C-4;;-1,5;-7,5\r\n");
  // White space before the plus sign does not hide the formula. The apostrophe goes in front of
  // everything, and the line break makes the cell quoted.
  EXPECT_EQ(inventorySpreadsheetCell("\t\r\n+1"), "\"'\t\r\n+1\"");
  EXPECT_EQ(inventorySpreadsheetCell("plain"), "plain");
}

// ---- Reorder suggestions ----

class FakeRollups final : public AnalyticsRollups {
 public:
  Result<std::vector<analytics::DayRollup>> Fill(const Context&, const tenant::ID&,
                                                 const std::vector<analytics::DayKey>&) override {
    return std::vector<analytics::DayRollup>{};
  }
  Result<std::optional<analytics::DayRollup>> Lookup(const Context&, const tenant::ID&,
                                                     const analytics::DayKey& day) override {
    // Records the day before a failure can return, so looked lists every request in order.
    looked.push_back(day.String());
    if (fail) return Fail(fail);
    auto it = days.find(day.String());
    // A day without a rollup is an empty optional, not an error.
    if (it == days.end()) return std::optional<analytics::DayRollup>();
    analytics::DayRollup r;
    r.Day = day;
    r.Products = it->second;
    return std::optional(r);
  }
  bool Supports() const override { return supported; }

  std::map<std::string, std::vector<analytics::ProductLine>> days;
  std::vector<std::string> looked;
  bool supported = true;
  veltrano::Error fail;
};

// Unlike the lots, sales are in whole grams as a double.
analytics::ProductLine sale(std::string name, double grams, std::string slug = "") {
  analytics::ProductLine l;
  l.Name = std::move(name);
  l.Slug = std::move(slug);
  l.Grams = grams;
  return l;
}

TEST(InventoryReorder, SuggestionsFromSalesAndShelf) {
  rig rg;
  auto rollups = std::make_shared<FakeRollups>();
  rg.deps.Rollups = rollups;
  // Today is 2026-03-10 in Berlin: yesterday counts, thirty days back counts, today and 31 days back not.
  rollups->days["2026-03-10"] = {sale("Alpha", 50)};
  // "alpha" on 8 February and "Alpha" on 9 March are one product, because names are matched
  // without regard to case: 1 + 2 = 3 g sold. The 50 g entries lie just outside the window and
  // would distort the figures at once if either end moved by a day.
  rollups->days["2026-03-09"] = {sale("Alpha", 2), sale("Beta", 1), sale("Gamma", 1), sale("Gone", 1, "gone")};
  rollups->days["2026-02-08"] = {sale("alpha", 1)};
  rollups->days["2026-02-07"] = {sale("Alpha", 50), sale("Beta", 50)};
  rg.shop->lots = {lot("A-1", "Alpha", "2026-09-01", 1000), lot("B-1", "Beta", "2026-09-01", 690),
                   lot("G-1", "Gamma", "2026-09-01", 700)};
  // "Gone" has no lot on the shelf. Its 0.1 g come from the catalogue, and the shared slug ties
  // the sale to the product.
  auto gone = product("g", "Gone");
  gone.Slug = "gone";
  gone.StockAvailable = Grams(100);
  gone.StockKnown = true;
  rg.shop->products = {gone};
  auto rec = rg.serve("/api/v1/inventory/reorder");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // Alpha sold 3 g in 30 days, so 1 g lasts 10 days; 21 days need 2.1 g, hence 1.1 g suggested.
  // Beta lasts 20.7 days, shown as 20, and is listed although the missing 0.01 g is suggested as
  // 0. Gamma lasts exactly 21 days and is left out. The shortest coverage comes first.
  EXPECT_EQ(jsonOf(rec),
            R"({"items":[)"
            R"({"key":"gone","name":"Gone","availableGrams":0.1,"soldGrams":1,"coverageDays":3,"suggestedGrams":0.6},)"
            R"({"key":"alpha","name":"Alpha","availableGrams":1,"soldGrams":3,"coverageDays":10,"suggestedGrams":1.1},)"
            R"({"key":"beta","name":"Beta","availableGrams":0.69,"soldGrams":1,"coverageDays":20,"suggestedGrams":0}],)"
            R"("page":1,"size":50,"total":3,"windowDays":30,"reorderDays":21,"salesHistory":false,"source":"lots"})");
  // Must be checked before the next request, because a further one adds its own lookups to the
  // same list. The window runs from yesterday back to 8 February, 30 days in all.
  EXPECT_EQ(rollups->looked.size(), 30u);
  EXPECT_EQ(rollups->looked.front(), "2026-03-09");
  EXPECT_EQ(rollups->looked.back(), "2026-02-08");
  // The rows lead with key, not id, so the helper for ids finds nothing.
  EXPECT_EQ(idsOf(rec), "");
  EXPECT_EQ(leadingValues(rg.serve("/api/v1/inventory/reorder?sort=name&order=desc"), "key"), "gone,beta,alpha");
  EXPECT_EQ(ErrorCode(rg.serve("/api/v1/inventory/reorder?size=201")), "request.invalid_parameter");

  // A shop without stock batches: the catalogue's available stock, and no sold-out rows.
  rig fallback;
  fallback.deps.Rollups = rollups;
  fallback.deps.Batches = nullptr;
  fallback.deps.Absence = "inventory.endpoint_missing";
  auto alpha = product("a", "Alpha");
  alpha.StockAvailable = Grams(1000);
  alpha.StockKnown = true;
  fallback.shop->products = {alpha, gone};
  // Beta and Gamma were sold too, but the catalogue does not know them, so they are not listed
  // here.
  rec = fallback.serve("/api/v1/inventory/reorder");
  EXPECT_NE(rec.Body.find(R"("source":"catalogue")"), std::string::npos) << rec.Body;
  EXPECT_EQ(leadingValues(rec, "key"), "gone,alpha");
  rig without;
  without.deps.Rollups = rollups;
  without.deps.Batches = nullptr;
  EXPECT_EQ(ErrorCode(without.serve("/api/v1/inventory/reorder")), "internal.unavailable")
      << "only a missing endpoint falls back";

  auto unsupported = std::make_shared<FakeRollups>();
  unsupported->supported = false;
  rig off;
  off.deps.Rollups = unsupported;
  // The failing shop shows that nothing is read from it when sales are not supported: the answer
  // is a plain empty list with an empty source, not an error.
  off.shop->fail = apperr::New("inventory.unavailable");
  EXPECT_EQ(jsonOf(off.serve("/api/v1/inventory/reorder")),
            R"({"items":[],"page":1,"size":50,"total":0,"windowDays":30,"reorderDays":21,"salesHistory":false,)"
            R"("source":""})");
  // With no rollups at all the route is unavailable, which differs from rollups that report
  // themselves as unsupported.
  rig none;
  EXPECT_EQ(ErrorCode(none.serve("/api/v1/inventory/reorder")), "internal.unavailable");
}

// ---- Writes ----

class FakeWriter final : public inventory::StockWriter {
 public:
  veltrano::Error SetAvailability(const Context&, const tenant::ID&, const inventory::AvailabilityChange& c) override {
    availability.push_back(c);
    return {};
  }
  veltrano::Error AdjustStock(const Context&, const tenant::ID&, const inventory::StockAdjustment& a) override {
    adjustments.push_back(a);
    return {};
  }
  std::vector<inventory::AvailabilityChange> availability;
  std::vector<inventory::StockAdjustment> adjustments;
};

// Sends a body to the route table. If no request has come before, a stock GET goes first to build
// the table, so the dependencies must be complete by this call, and the shop has then seen one
// batch query already.
http::ResponseRecorder write(rig& rg, std::string_view method, std::string_view target, std::string body,
                             const tenant::ID& t = kPharmacy) {
  if (!rg.mux) rg.serve("/api/v1/inventory/stock");
  auto r = http::NewRequest(method, target, std::move(body));
  r.Header.Set("Content-Type", "application/json");
  Context ctx = withCarriedSession(r.Context(), carriedSession{pharmacist(t), "key-1"});
  return http::ServeInProcess(*rg.mux, r.WithContext(ctx)).value();
}

TEST(InventoryWrites, AvailabilityAndAdjustmentChecks) {
  struct Case {
    std::string name, target, body;
    bool writes;
    int status;
    std::string code, parameter;
  };
  const std::string avail = "/api/v1/inventory/products/availability";
  const std::string adjust = "/api/v1/inventory/products/stock-adjustment";
  // The refusals come from two places. The handler answers 400 for a wrong shape, an unknown kind
  // or code, or a number too large to convert, such as 1e300. Values that can be read but break a
  // rule reach the write service and answer 422: price 0, a negative quantity, or a blank note
  // with reason 6. The missing service answers 503 even for "{}", before the body matters.
  const std::vector<Case> cases = {
      {"no writes", avail, "{}", false, 503, "internal.unavailable", ""},
      {"extra member", avail, R"({"productId":"p1","availability":1,"price":1})", true, 400,
       "request.invalid_parameter", ""},
      {"not an object", avail, "[1]", true, 400, "request.body_not_object", ""},
      {"kind", avail, R"({"productId":"p1","kind":"oil","availability":1,"pricePerGram":1})", true, 400,
       "request.invalid_parameter", "kind"},
      {"availability 2", avail, R"({"productId":"p1","availability":2,"pricePerGram":1})", true, 400,
       "request.invalid_parameter", "availability"},
      {"price too big", avail, R"({"productId":"p1","availability":4,"pricePerGram":1e300})", true, 400,
       "request.invalid_parameter", "pricePerGram"},
      {"price 0 is the service's", avail, R"({"productId":"p1","availability":1,"pricePerGram":0})", true, 422,
       "validation.required", ""},
      {"writes off", avail, R"({"productId":"p1","availability":1,"pricePerGram":1})", false, 0, "", ""},
      {"quantity", adjust, R"({"productId":"p1","charge":"C","quantityGrams":1e30,"reasonId":1})", true, 400,
       "request.invalid_parameter", "quantityGrams"},
      {"reason 5", adjust, R"({"productId":"p1","charge":"C","quantityGrams":1,"reasonId":5})", true, 400,
       "request.invalid_parameter", "reasonId"},
      {"reason 12", adjust, R"({"productId":"p1","charge":"C","quantityGrams":1,"reasonId":12})", true, 400,
       "request.invalid_parameter", "reasonId"},
      {"negative is the service's", adjust, R"({"productId":"p1","charge":"C","quantityGrams":-1,"reasonId":1})", true,
       422, "validation.out_of_range", ""},
      {"note for other", adjust, R"({"productId":"p1","charge":"C","quantityGrams":1,"reasonId":6,"note":" "})", true,
       422, "validation.required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig rg;
    auto writer = std::make_shared<FakeWriter>();
    if (c.writes) rg.deps.Writes = std::make_shared<inventory::StockWriteService>(writer, "");
    // Status 0 is a marker in the table, not an expected status. It selects this set-up and the
    // separate checks after the request.
    if (c.status == 0) {  // a write service without a shop writer: writes switched off
      rg.deps.Writes = std::make_shared<inventory::StockWriteService>(nullptr, "");
    }
    auto rec = write(rg, "POST", c.target, c.body);
    if (c.status == 0) {
      EXPECT_EQ(rec.Code, 403);
      EXPECT_EQ(ErrorCode(rec), "inventory.write_disabled");
      continue;
    }
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    if (!c.parameter.empty()) {
      EXPECT_EQ(parameterOf(rec), c.parameter);
    }
    EXPECT_TRUE(writer->availability.empty() && writer->adjustments.empty()) << "nothing reaches the shop";
  }
  rig rg;
  auto writer = std::make_shared<FakeWriter>();
  rg.deps.Writes = std::make_shared<inventory::StockWriteService>(writer, "");
  auto rec = write(rg, "POST", avail, R"({"productId":"p1","kind":"extrakt","availability":4,"pricePerGram":12.345})");
  EXPECT_EQ(rec.Code, 204) << rec.Body;
  ASSERT_EQ(writer->availability.size(), 1u);
  // 12.345 EUR is 1234.5 ct and rounds up to 1235.
  EXPECT_EQ(writer->availability[0].PricePerGram.Int(), 1235);
  EXPECT_EQ(writer->availability[0].Availability, inventory::Availability::kOffline);
  EXPECT_EQ(writer->availability[0].Kind, Kind::kExtract);
  rec = write(rg, "POST", adjust, R"({"productId":"p1","charge":"C-1","quantityGrams":1.0005,"reasonId":11})");
  EXPECT_EQ(rec.Code, 204) << rec.Body;
  ASSERT_EQ(writer->adjustments.size(), 1u);
  // 1.0005 g is 1000.5 mg and rounds up to 1001.
  EXPECT_EQ(writer->adjustments[0].Quantity.Int(), 1001);
  EXPECT_EQ(writer->adjustments[0].Reason, inventory::AdjustmentReason::kFillingDifference);
}

// The PZN route over the local catalogue in the store.
class StoredPZNRoute : public repository::repotest::StoreTest {};

TEST_F(StoredPZNRoute, KeepsClearsAndRefuses) {
  auto repo = std::make_shared<repository::inventory::Products>(store_);
  rig rg;
  auto extract = product("b", "Amnesia", Kind::kExtract);
  // Neither product has a PZN from the shop, so a later search hit can only come from the stored
  // one.
  rg.shop->products = {product("a", "Ärger Kush"), extract};
  rg.deps.LocalCatalogue = std::make_shared<inventory::LocalCatalogue>(repo);
  const std::string pzn = "/api/v1/inventory/products/pzn";
  struct Case {
    std::string body;
    int status;
    std::string code, parameter;
  };
  // "a" is a flower, so asking for it as an extract finds nothing, and a blank ID finds nothing
  // either. Six digits or a letter fail the PZN check with 422. The last row has both a bad PZN
  // and an extra member and answers 400, so the shape of the body is judged first.
  const std::vector<Case> refusals = {
      {R"({"productId":"a","kind":"oil","pzn":"1234567"})", 400, "request.invalid_parameter", "kind"},
      {R"({"productId":"a","kind":"extract","pzn":"1234567"})", 404, "resource.not_found", ""},
      {R"({"productId":" ","pzn":"1234567"})", 404, "resource.not_found", ""},
      {R"({"productId":"a","pzn":"123456"})", 422, "validation.failed", ""},
      {R"({"productId":"a","pzn":"12a4567"})", 422, "validation.failed", ""},
      {R"({"productId":"a","pzn":"1","price":1})", 400, "request.invalid_parameter", ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto rec = write(rg, "PUT", pzn, c.body, tenant_);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    if (!c.parameter.empty()) {
      EXPECT_EQ(parameterOf(rec), c.parameter);
    }
    if (c.code == "validation.failed") {
      EXPECT_NE(rec.Body.find(R"("field":"pzn")"), std::string::npos);
    }
  }
  // Looks into the store itself, since an answer with an error code alone would not show that
  // nothing was saved.
  EXPECT_TRUE(repo->All(Context(), tenant_).value().empty()) << "nothing stored by a refusal";
  // ID and PZN are trimmed and "Blüte" is read as flower; the answer gives the cleaned values. The
  // search below shows that the product list picks up the stored PZN.
  auto rec = write(rg, "PUT", pzn, R"({"productId":" a ","kind":"Blüte","pzn":" 1234567 "})", tenant_);
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(jsonOf(rec), R"({"productId":"a","kind":"flower","pzn":"1234567"})");
  EXPECT_EQ(idsOf(rg.serve("/api/v1/inventory/products?query=1234567", pharmacist(tenant_))), "a");
  // An empty PZN is a valid request that clears the stored one; it does not fail the digit check.
  // Without a kind, flower is assumed.
  rec = write(rg, "PUT", pzn, R"({"productId":"a","pzn":""})", tenant_);
  EXPECT_EQ(jsonOf(rec), R"({"productId":"a","kind":"flower","pzn":""})");
  EXPECT_EQ(idsOf(rg.serve("/api/v1/inventory/products?query=1234567", pharmacist(tenant_))), "");
  rig absent;
  // Without a local catalogue the route is unavailable, whatever the body holds.
  EXPECT_EQ(ErrorCode(write(absent, "PUT", pzn, "{}")), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::httpapi
