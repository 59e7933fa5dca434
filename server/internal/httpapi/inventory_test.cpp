#include "server/internal/httpapi/inventory.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/catalog.h"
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

auth::Session pharmacist(tenant::ID t = kPharmacy) {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = std::move(t);
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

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
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    ++snapshots;
    if (fail) return Fail(fail);
    auto c = inventory::NewCatalog(products);
    if (!c.has_value()) return Fail(c.error());
    auto out = std::make_shared<inventory::Catalog>(std::move(*c));
    out->Supplement = supplement;
    return std::shared_ptr<const inventory::Catalog>(out);
  }
  Result<std::vector<Batch>> Batches(const Context&, const tenant::ID&, const BatchQuery& q) override {
    queries.push_back(q);
    if (fail) return Fail(fail);
    return lots;
  }
  Result<inventory::Reservations> ReservedGrams(const Context&, const tenant::ID&) override { return reserved; }
  std::shared_ptr<FillingSource> LocalFilling() override { return local; }

  std::vector<CatalogProduct> products;
  std::shared_ptr<const inventory::CatalogueSupplement> supplement;
  std::vector<Batch> lots;
  inventory::Reservations reserved;
  std::vector<BatchQuery> queries;
  std::shared_ptr<FillingSource> local;
  veltrano::Error fail;
  int snapshots = 0;
};

struct rig {
  std::shared_ptr<FakeShop> shop = std::make_shared<FakeShop>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 12, 0, 0));
  InventoryDeps deps;
  std::shared_ptr<http::ServeMux> mux;

  rig() {
    deps.Catalogue = shop;
    deps.Batches = shop;
    deps.Reservations = shop;
    deps.Now = clock;
    deps.Location = time::LoadZone("Europe/Berlin").value();
  }
  http::ResponseRecorder serve(std::string_view target, std::optional<auth::Session> session = pharmacist(),
                               std::string_view background = "") {
    if (!mux) {
      mux = std::make_shared<http::ServeMux>();
      recordingMux rec(*mux);
      RegisterInventory(rec, std::make_shared<const InventoryDeps>(deps));
      EXPECT_TRUE(routeListDrift(rec.registered(), mountList("inventory")).empty());
    }
    auto r = http::NewRequest("GET", target, "");
    if (!background.empty()) r.Header.Set("X-Veltrano-Background", std::string(background));
    Context ctx = r.Context();
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

std::string jsonOf(const http::ResponseRecorder& rec) {
  std::string body = rec.Body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// The "parameter" of an error envelope.
std::string parameterOf(const http::ResponseRecorder& rec) {
  auto pos = rec.Body.find("\"parameter\":\"");
  if (pos == std::string::npos) return "";
  pos += 13;
  return rec.Body.substr(pos, rec.Body.find('"', pos) - pos);
}

const std::vector<std::string> kPartOne = {
    "/api/v1/inventory/stock",  "/api/v1/inventory/products",   "/api/v1/inventory/products/stock?id=p1",
    "/api/v1/inventory/expiry", "/api/v1/inventory/expiry.csv", "/api/v1/filling/batches?pzn=1"};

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
      EXPECT_EQ(rg.shop->queries.size() + static_cast<std::size_t>(rg.shop->snapshots), 0u);
    }
  }
  // A missing source answers the absence code.
  rig rg;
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
    net::Values q{{"x", {c.value, "7"}}};
    auto n = inventoryIntQuery(q, "x", 60, 0, 3650);
    EXPECT_EQ(n.has_value() ? std::optional(*n) : std::nullopt, c.integer);
    if (!n.has_value()) {
      EXPECT_TRUE(apperr::HasCode(n.error(), "request.invalid_parameter"));
    }
    auto b = inventoryBoolQuery(q, "x", false);
    EXPECT_EQ(b.has_value() ? std::optional(*b) : std::nullopt, c.boolean);
  }
  EXPECT_EQ(inventoryKindOf("  ").value(), Kind::kFlower);
  EXPECT_EQ(inventoryKindOf("Blüte").value(), Kind::kFlower);
  EXPECT_EQ(inventoryKindOf("extrakt").value(), Kind::kExtract);
  EXPECT_FALSE(inventoryKindOf("undeclared").has_value());
  EXPECT_FALSE(inventoryKindOf("oil").has_value());
}

TEST(InventoryStock, RowsSummaryAndProductQuery) {
  rig rg;
  rg.shop->lots = {lot("C-1", "Blüte A", "bald", 2000), lot("C-2", "Blüte A", "2026-03-20", 1500, 500),
                   lot("C-3", "Blüte B", "2026-03-01", 700)};
  rg.shop->lots[0].Slug = "bluete-a";
  rg.shop->lots[1].Slug = "bluete-a";
  rg.shop->reserved = {{"bluete-a", Grams(1200)}};
  auto rec = rg.serve("/api/v1/inventory/stock");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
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
  EXPECT_EQ(rec.Body.substr(0, 35), R"({"productId":"p1","kind":"extract",)");
  ASSERT_EQ(rg.shop->queries.size(), 2u);
  EXPECT_EQ(rg.shop->queries[1].ProductID, "p1");
  EXPECT_EQ(rg.shop->queries[1].Kinds, std::vector<Kind>{Kind::kExtract});
  for (const auto& [target, param] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/inventory/products/stock?id=%20", "id"},
           {"/api/v1/inventory/products/stock?id=p1&kind=undeclared", "kind"}}) {
    rec = rg.serve(target);
    EXPECT_EQ(rec.Code, 400) << target;
    EXPECT_EQ(parameterOf(rec), param);
  }
  rig empty;
  EXPECT_EQ(jsonOf(empty.serve("/api/v1/inventory/stock")),
            R"({"rows":[],"summary":{"onHandGrams":0,"reservedGrams":0,"availableGrams":0,"expiredGrams":0,)"
            R"("expiringSoonGrams":0,"stockValueEk":0}})");
}

TEST(InventoryFilling, Lookup) {
  const std::string none = R"({"resolved":false,"matchedBy":"none","proposal":null,"batches":[]})";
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
    rg.shop->lots = {lot("L-late", "x", "2026-09-01", 1000),        lot("L-gone", "x", "2026-03-01", 1000),
                     lot("L-empty", "x", "2026-04-01", 1000, 1000), lot(" ", "x", "2026-04-01", 1000),
                     lot("L-early", "x", "2026-04-01", 1000, 250),  lot("L-unknown", "x", "irgendwann", 500)};
    rg.shop->lots.push_back(lot("L-blind", "x", "2026-04-01", 1000));
    rg.shop->lots.back().StockKnown = false;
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
    EXPECT_EQ(jsonOf(rg.serve("/api/v1/filling/batches?pzn=222&name=Pink%20Kush%2022%2F1")), none);
  }
  {
    rig rg;  // by name only, no lots in stock; more than ten lots are cut to the ten that expire first
    shopWith(*rg.shop);
    auto rec = rg.serve("/api/v1/filling/batches?name=pink%20kush%2022%2F1");
    EXPECT_EQ(jsonOf(rec), R"({"resolved":true,"matchedBy":"name","productId":"p1","productName":"Pink Kush 22/1",)"
                           R"("proposal":null,"batches":[]})");
    for (int i = 12; i >= 1; --i)
      rg.shop->lots.push_back(
          lot("L" + std::to_string(i), "x", "2026-05-" + (i < 10 ? "0" + std::to_string(i) : std::to_string(i)), 1000));
    rig more;
    shopWith(*more.shop);
    more.shop->lots = rg.shop->lots;
    rec = more.serve("/api/v1/filling/batches?name=pink%20kush%2022%2F1");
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
    EXPECT_EQ(rg.shop->snapshots, 0);
    rig withLocal;
    auto local = std::make_shared<FakeShop>();
    shopWith(*local);
    withLocal.shop->local = local;
    withLocal.deps.Filling = withLocal.shop;
    rec = withLocal.serve("/api/v1/filling/batches?pzn=111", pharmacist(), "poll");
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(local->snapshots, 1);
    EXPECT_EQ(withLocal.shop->snapshots, 0);
  }
  rig rg;
  auto rec = rg.serve("/api/v1/filling/batches?pzn=%20&name=");
  EXPECT_EQ(ErrorCode(rec), "request.missing_parameter");
  EXPECT_EQ(parameterOf(rec), "pzn");
}

}  // namespace
}  // namespace veltrano::httpapi
