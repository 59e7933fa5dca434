/*
 * Runs the consumables routes in process against two services: a fake that records its calls and
 * returns a chosen error, and the domain service over a store kept in memory. The helper serve
 * builds a new mux for each request, checks the registered routes against the mount list and
 * attaches a session. The tests then compare status, error code and body, and look at what reached
 * the fake or the store. What lasts from one request to the next lives in those two, not in the
 * mux.
 */
#include "server/internal/httpapi/consumables.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// A signed-in pharmacist of one tenant, and the default caller of serve. The first test alters a
// copy of it to get a platform session without a tenant.
auth::Session pharmacist() {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = tenant::MustParse("apotheke");
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// Answers err when set, and remembers what reached it.
class FakeConsumables final : public ConsumablesService {
 public:
  Result<std::vector<consumables::Consumable>> All(const Context&, const tenant::ID&) override {
    if (err) return Fail(err);
    return items;
  }
  Result<consumables::Summary> Summary(const Context&, const tenant::ID&) override {
    // Fixed figures, whatever items and err hold. They fit the two items of the view test, of
    // which one has a price.
    return consumables::Summary{2, 1, 5.88};
  }
  Result<consumables::Consumable> Create(const Context&, const tenant::ID&, const consumables::Input& in) override {
    // Recorded before err is looked at, so a refused call still shows up as having arrived.
    inputs.push_back(in);
    if (err) return Fail(err);
    // Needs at least one entry in items, because front() on an empty vector is undefined.
    return items.front();
  }
  Result<consumables::Consumable> Update(const Context&, const tenant::ID&, std::string_view id,
                                         const consumables::Patch& p) override {
    ids.emplace_back(id);
    patches.push_back(p);
    if (err) return Fail(err);
    return items.front();
  }
  veltrano::Error Remove(const Context&, const tenant::ID&, std::string_view id) override {
    ids.emplace_back(id);
    return err;
  }
  std::vector<consumables::Consumable> items;
  std::vector<consumables::Input> inputs;
  std::vector<consumables::Patch> patches;
  std::vector<std::string> ids;
  veltrano::Error err;
};

// The consumables store in memory.
class MemoryStore final : public consumables::Store {
 public:
  // The store ignores the tenant, so a test must not keep the data of two pharmacies in it. The
  // map lists entries by the text of their id, which puts "vm-10" before "vm-2".
  Result<std::vector<consumables::Consumable>> List(const Context&, const tenant::ID&) override {
    std::vector<consumables::Consumable> out;
    for (const auto& [_, c] : stored) out.push_back(c);
    return out;
  }
  Result<std::optional<consumables::Consumable>> Get(const Context&, const tenant::ID&, std::string_view id) override {
    auto it = stored.find(std::string(id));
    // An unknown id is an empty optional and not an error, which leaves it to the service to make
    // "not found" of it.
    if (it == stored.end()) return std::optional<consumables::Consumable>();
    return std::optional(it->second);
  }
  veltrano::Error Save(const Context&, const tenant::ID&, const consumables::Consumable& c) override {
    // Inserts or replaces by id, so the same call serves a create and an update.
    stored[c.ID] = c;
    return {};
  }
  Result<bool> Delete(const Context&, const tenant::ID&, std::string_view id) override {
    // erase gives the number of entries removed, so an unknown id answers false.
    return stored.erase(std::string(id)) > 0;
  }
  // Increments before returning, so the first number handed out is 1; the first consumable created
  // then appears as "vm-1".
  Result<std::int64_t> NextSequence(const Context&, const tenant::ID&) override { return ++sequence; }
  std::map<std::string, consumables::Consumable> stored;
  std::int64_t sequence = 0;
};

// Sends one request through freshly registered routes. Passing nullopt as the session leaves the
// request without one, which is how the signed-out cases are made.
http::ResponseRecorder serve(const std::shared_ptr<ConsumablesService>& service, std::string_view method,
                             std::string_view target, std::string body = "",
                             std::optional<auth::Session> session = pharmacist()) {
  http::ServeMux mux;
  recordingMux rec(mux);
  RegisterConsumables(rec, service);
  // Runs with each request, so a route missing from the mount list, or listed but not registered,
  // fails whichever test is running.
  EXPECT_TRUE(routeListDrift(rec.registered(), mountList("consumables")).empty());
  auto r = http::NewRequest(method, target, std::move(body));
  if (method == "POST" || method == "PATCH") r.Header.Set("Content-Type", "application/json");
  Context ctx = r.Context();
  if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
  return http::ServeInProcess(mux, r.WithContext(ctx)).value();
}

// Drops one trailing newline, so that a body can be compared with a plain literal.
std::string jsonOf(const http::ResponseRecorder& rec) {
  std::string body = rec.Body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// A priced consumable: 2.35 times 2.5 is 5.875, which the expected bodies show as 5.88.
consumables::Consumable bag() {
  consumables::Consumable c;
  c.ID = "vm-1";
  c.Name = "Tüte";
  c.Supplier.Name = "Packwerk";
  c.PricePerUnit = 2.35;
  c.PerOrder = 2.5;
  return c;
}

// Checks which refusal wins before the service is reached, then sends each kind of service error
// through the same PATCH to pin its status, code and params.
TEST(ConsumablesRoutes, OpeningAndFaults) {
  auto platform = pharmacist();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  // Both the service and the session are missing; "unavailable" wins because the service is
  // checked first.
  EXPECT_EQ(ErrorCode(serve(nullptr, "GET", "/api/v1/consumables", "", std::nullopt)), "internal.unavailable");
  auto fake = std::make_shared<FakeConsumables>();
  fake->items = {bag()};
  EXPECT_EQ(ErrorCode(serve(fake, "GET", "/api/v1/consumables", "", std::nullopt)), "auth.required");
  EXPECT_EQ(ErrorCode(serve(fake, "GET", "/api/v1/consumables", "", platform)),
            "authz.platform_admin_has_no_tenant_data");
  EXPECT_EQ(ErrorCode(serve(fake, "POST", "/api/v1/consumables", "[1]")), "request.body_not_object");
  EXPECT_TRUE(fake->inputs.empty());

  struct Case {
    std::string name;
    veltrano::Error err;
    int status;
    std::string code, params;
  };
  // The expected params stand in key order, with max before min, although the mapping sets min
  // first. The "unlisted code" row uses a known field name with an unknown code, so it shows that
  // the code alone decides the branch.
  const std::vector<Case> cases = {
      {"api fault",
       apperr::Invalid("validation.malformed").WithParams(apperr::FieldParam(apperr::MustField("perOrder"))), 422,
       "validation.malformed", R"({"field":"perOrder"})"},
      {"required", consumables::Error(consumables::kCodeRequired, "name").ToError(), 422, "validation.required",
       R"({"field":"name"})"},
      {"range", consumables::Error(consumables::kCodeOutOfRange, "pricePerUnit").ToError(), 422,
       "validation.out_of_range", R"({"field":"pricePerUnit","max":1000000,"min":-1000000})"},
      {"not found", consumables::Error(consumables::kCodeNotFound, "", "vm-9").ToError(), 404, "resource.not_found",
       ""},
      {"unlisted code", consumables::Error("consumables.odd", "name").ToError(), 500, "internal.error", ""},
      {"plain", errors::New("disk gone"), 500, "internal.error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->err = c.err;
    auto rec = serve(fake, "PATCH", "/api/v1/consumables/vm-1", R"({"name":"x"})");
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    const auto at = rec.Body.find("\"params\":");
    // 9 is the length of "params": with its quotes and colon, so the comparison starts at the
    // opening brace of the value.
    EXPECT_EQ(at == std::string::npos ? "" : rec.Body.substr(at + 9, c.params.size()), c.params) << rec.Body;
    EXPECT_EQ(rec.Body.find("\"fields\""), std::string::npos) << "a single error, never the list form";
    // The mapping is called directly here because the cause is read from the fault object, not
    // from the recorded answer.
    auto fault = apperr::From(consumablesFault(c.err));
    ASSERT_TRUE(fault.has_value());
    if (c.status == 500) {
      EXPECT_TRUE(errors::Is(fault->Cause(), c.err)) << "the cause is kept";
    }
  }
}

// Pins the exact text of the list, member order included, and then the form in which number
// members reach the service.
TEST(ConsumablesRoutes, ViewsAndRawMembers) {
  auto fake = std::make_shared<FakeConsumables>();
  // Has no price, so price and cost are expected as null, while perOrder shows its default of 1.
  consumables::Consumable bare;
  bare.ID = "vm-2";
  bare.Name = "Etikett";
  fake->items = {bag(), bare};
  auto rec = serve(fake, "GET", "/api/v1/consumables");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(jsonOf(rec),
            R"({"items":[{"id":"vm-1","name":"Tüte","supplier":{"name":"Packwerk","phone":"","email":"","website":""},)"
            R"("pricePerUnit":2.35,"perOrder":2.5,"costPerCustomer":5.88,"notes":""},)"
            R"({"id":"vm-2","name":"Etikett","supplier":{"name":"","phone":"","email":"","website":""},)"
            R"("pricePerUnit":null,"perOrder":1,"costPerCustomer":null,"notes":""}],)"
            R"("summary":{"count":2,"priced":1,"costPerCustomer":5.88}})");

  rec = serve(fake, "POST", "/api/v1/consumables", R"({"name":"Tüte","pricePerUnit":"2,5","perOrder":null})");
  EXPECT_EQ(rec.Code, 201);
  ASSERT_EQ(fake->inputs.size(), 1u);
  // The quotes belong to the raw text: the service receives five characters, not the number 2.5.
  EXPECT_EQ(fake->inputs[0].PricePerUnit, R"("2,5")");
  EXPECT_EQ(fake->inputs[0].PerOrder, "null");
  rec = serve(fake, "PATCH", "/api/v1/consumables/vm-1", R"({"notes":null,"perOrder":3})");
  EXPECT_EQ(rec.Code, 200);
  ASSERT_EQ(fake->patches.size(), 1u);
  EXPECT_EQ(fake->patches[0].PricePerUnit, "") << "absent stays empty";
  EXPECT_EQ(fake->patches[0].PerOrder, "3");
  EXPECT_FALSE(fake->patches[0].Notes.has_value()) << "null counts as absent";
  EXPECT_FALSE(fake->patches[0].Name.has_value());
  EXPECT_EQ(serve(fake, "DELETE", "/api/v1/consumables/vm-1").Code, 204);
}

// The requests build on one another, so their order matters: the first create gets "vm-1", which
// the later update and delete address.
TEST(ConsumablesRoutes, OverTheDomainService) {
  auto store = std::make_shared<MemoryStore>();
  auto service = std::make_shared<consumablesDomain>(std::make_shared<const consumables::Service>(store));
  // 2.346 is stored as 2.35, and 2.35 times 2.5 is 5.875, hence the 5.88 in the total below.
  // Costing the unrounded price would start from 5.865 and miss that total.
  for (const std::string body : {R"({"name":" Tüte ","pricePerUnit":"2.346","perOrder":2.5})",
                                 R"({"name":"Beutel","pricePerUnit":0.333,"perOrder":1})",
                                 R"({"name":"Etikett","pricePerUnit":0.125,"perOrder":1})"}) {
    auto rec = serve(service, "POST", "/api/v1/consumables", body);
    ASSERT_EQ(rec.Code, 201) << rec.Body;
  }
  auto rec = serve(service, "GET", "/api/v1/consumables");
  // 5.88 + 0.33 + 0.13 (0.125 stored as 0.13): the costs summed, then rounded once more.
  EXPECT_NE(rec.Body.find(R"("summary":{"count":3,"priced":3,"costPerCustomer":6.34})"), std::string::npos) << rec.Body;
  // The name was sent with a blank on either side and is stored without them.
  EXPECT_NE(rec.Body.find(R"("id":"vm-1","name":"Tüte")"), std::string::npos) << rec.Body;
  // A quoted price with a decimal point was accepted above; with a comma it is refused, and the
  // update changes nothing.
  rec = serve(service, "PATCH", "/api/v1/consumables/vm-1", R"({"pricePerUnit":"1,50"})");
  EXPECT_EQ(rec.Code, 422) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "validation.malformed");
  EXPECT_EQ(store->stored["vm-1"].PricePerUnit, std::optional(2.35)) << "the stored price stays";
  // A name of blanks alone counts as missing.
  EXPECT_EQ(ErrorCode(serve(service, "POST", "/api/v1/consumables", R"({"name":" "})")), "validation.required");
  EXPECT_EQ(ErrorCode(serve(service, "DELETE", "/api/v1/consumables/vm-9")), "resource.not_found");
  EXPECT_EQ(serve(service, "DELETE", "/api/v1/consumables/vm-1").Code, 204);
}

}  // namespace
}  // namespace veltrano::httpapi
