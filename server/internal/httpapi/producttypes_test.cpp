/*
 * Drives the product-type routes in process and checks status codes, JSON bodies and which
 * collaborators were reached. A rig wires recording fakes into ProductTypeDeps, registers the
 * routes on a mux at the first request and sends requests through it, so a test changes the
 * dependencies first, then serves, then reads what the fakes recorded. The fault mappers, the
 * local renderer and the qualified-signature records are also called directly, without a route.
 * The last two tests swap the fake service for the domain's own over a real store, to cover the
 * stored life cycle and two releases racing each other.
 */
#include "server/internal/httpapi/producttypes.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/releasetest_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/products/products.h"

namespace veltrano::httpapi {
namespace {

// The default session belongs to this tenant; the stored tests replace it with the tenant of their
// fixture.
const tenant::ID kPharmacy = tenant::MustParse("apotheke");

// The key must be in the form ParseKey accepts, since value() is taken without a check. Weights
// are whole milligrams: Grams(1500) appears in the view as 1.5 grams, and two packages of 1500
// give the total of 3000. The status stays at its default, which the view shows as "open".
products::ProductType sampleType(std::string_view key = "bluete a") {
  products::ProductType pt;
  pt.Key = products::ParseKey(key).value();
  pt.ProductName = "Blüte A";
  pt.Sequence = 3;
  pt.DocNrPlausibility = "PF250305-03";
  pt.DocNrManufacture = "FH250305-03";
  pt.DocNrInspection = "FA250305-03";
  pt.FillWeight = inventory::Grams(1500);
  pt.PackageCount = 2;
  pt.TotalGrams = inventory::Grams(3000);
  pt.Profile.Kind = batchproduction::Kind::kFlower;
  pt.Profile.ApplicationRoute = batchproduction::Route::kInhalation;
  return pt;
}

// Records every call; answers with err when set.
class FakeTypes final : public ProductTypeService {
 public:
  // The input is kept before err is looked at, so a test can inspect what the conversion produced
  // even when the service refuses.
  Result<products::ProductType> Create(const Context&, const tenant::ID&, const products::CreateInput& in,
                                       time::Time) override {
    calls.emplace_back("Create");
    created = in;
    if (err) return Fail(err);
    return sampleType();
  }
  Result<products::ProductType> Get(const Context&, const tenant::ID&, const products::Key& key) override {
    calls.push_back("Get " + key.String());
    if (err) return Fail(err);
    // Built from the requested key, so the answer shows that the path value was decoded to "bluete
    // a".
    return sampleType(key.String());
  }
  Result<std::vector<products::ProductType>> List(const Context&, const tenant::ID&) override {
    calls.emplace_back("List");
    if (err) return Fail(err);
    // An empty list, not an error: the view has to write it as [] with its surrounding object.
    return std::vector<products::ProductType>{};
  }
  Result<products::ProductType> Release(const Context&, const tenant::ID&, const products::Key& key,
                                        const products::ReleaseRequest& req, time::Time) override {
    // Key and signer go into one string, so a single comparison shows that the name came from the
    // reauthentication and the key from the path.
    calls.push_back("Release " + key.String() + " by " + req.Pharmacist);
    if (err) return Fail(err);
    auto pt = sampleType(key.String());
    // A released product type also carries a signature; together they give the view its "release"
    // member, which an open one lacks.
    pt.Status = products::Status::kReleased;
    pt.Signature = products::Signature{};
    pt.Signature->SignedBy = req.Pharmacist;
    return pt;
  }
  veltrano::Error Remove(const Context&, const tenant::ID&, const products::Key& key) override {
    calls.push_back("Remove " + key.String());
    // An unset err is the success answer here, so no separate branch is needed.
    return err;
  }
  Result<std::vector<products::ProductType>> Superseded(const Context&, const tenant::ID&,
                                                        const products::Key& key) override {
    calls.push_back("Superseded " + key.String());
    if (err) return Fail(err);
    return std::vector<products::ProductType>{};
  }
  // Kept in call order; tests compare the whole list, so an extra or missing call fails them.
  std::vector<std::string> calls;
  products::CreateInput created;
  // Once set, it stays set for the calls that follow, until a test replaces it.
  veltrano::Error err;
};

// Stands in for the password check: "right" succeeds and gives the signer's name, other passwords
// are refused as invalid credentials.
class FakeApprover final : public ProductTypeApprover {
 public:
  Result<std::string> Reauthenticate(const Context&, const auth::Session&, std::string_view password) override {
    {
      // Concurrent releases reauthenticate from several threads.
      std::lock_guard lock(mu);
      // Recorded before the comparison, so refused passwords show up too; an empty list therefore
      // proves that the approver was not asked.
      passwords.emplace_back(password);
    }
    if (password == "right") return name;
    return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  }
  // Guards passwords. The name is read outside the lock, so a test has to set it before it starts
  // threads.
  std::mutex mu;
  std::vector<std::string> passwords;
  std::string name = "Dr. Anna Apotheke";
};

// Puts the number of the requested kind behind a fixed prefix. The prefix does not vary with the
// kind, so it is the number that tells which document was asked for: FH250305-03 for the
// manufacture, FA250305-03 for the inspection.
class FakeRenderer final : public ProductTypeDocumentRenderer {
 public:
  Result<ProductTypeDocument> Document(const Context&, const tenant::ID&, const products::ProductType& pt,
                                       products::DocumentKind kind) override {
    if (err) return Fail(err);
    return ProductTypeDocument{"herstellungsanweisung-" + pt.DocumentNumberOf(kind), "%PDF-1.7 fake"};
  }
  veltrano::Error err;
};

// Accepts a print job and reports one copy on "Laser", keeping request, document and intent at the
// same index of the three lists.
class FakeSender final : public ProductTypeDocumentSender {
 public:
  Result<printing::Outcome> Send(const Context&, const tenant::ID&, const printing::Request& request,
                                 const printing::Document& document, const printing::Intent& intent) override {
    // A refusal returns before anything is recorded, so the lists hold accepted jobs alone.
    if (fail) return Fail(*fail);
    requests.push_back(request);
    documents.push_back(document);
    intents.push_back(intent);
    printing::Outcome o;
    o.Plan.Printer = "Laser";
    o.Plan.Copies = 1;
    o.Printed = true;
    return o;
  }
  std::vector<printing::Request> requests;
  std::vector<printing::Document> documents;
  std::vector<printing::Intent> intents;
  std::optional<printing::Error> fail;
};

// Takes the place of the domain's signing side. The err member affects SigningPayload and not
// ReleaseQES, so setting it makes the prepare step refuse.
class FakeQES final : public ProductTypeQESService {
 public:
  Result<std::string> SigningPayload(const Context&, const tenant::ID&, const products::Key& key,
                                     std::string_view signedBy, time::Time at) override {
    if (err) return Fail(err);
    // The payload depends on key, signer and moment alone, so preparing and finishing with the
    // same three values yield the same text, and a test can work out the expected value itself.
    return key.String() + "|" + std::string(signedBy) + "|" + qes::FormatMoment(at);
  }
  Result<products::ProductType> ReleaseQES(const Context&, const tenant::ID&, const products::Key& key,
                                           const products::ReleaseRequest& req, time::Time, std::string_view payload,
                                           const products::QESResult& result) override {
    // Payload and result are stored side by side; as long as both lists are empty, no release was
    // committed.
    payloads.emplace_back(payload);
    results.push_back(result);
    auto pt = sampleType(key.String());
    pt.Status = products::Status::kReleased;
    pt.Signature = products::Signature{};
    pt.Signature->SignedBy = req.Pharmacist;
    return pt;
  }
  std::vector<std::string> payloads;
  std::vector<products::QESResult> results;
  veltrano::Error err;
};

// The ticket is the message itself. A ticket therefore verifies exactly when the message rebuilt
// at the finish equals the one signed at the prepare step, with no key involved.
class FakeTicketSigner final : public qes::TicketSigner {
 public:
  Result<std::string> SignTicket(std::string_view message) override { return std::string(message); }
  Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) override { return message == ticket; }
};

// The session most cases start from: tenant scope, a named tenant and the pharmacist role. The
// guard cases copy it and change scope or tenant.
auth::Session pharmacist() {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = kPharmacy;
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// One set of fakes with the routes mounted over it. The shared pointers let a test steer a fake
// after the routes are built, while exchanging a dependency itself takes effect only at the next
// build().
struct rig {
  std::shared_ptr<FakeTypes> types = std::make_shared<FakeTypes>();
  std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>();
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  // A real throttle rather than a fake, so the tests count failures against its actual limit of
  // five.
  std::shared_ptr<auth::Throttle> throttle = auth::NewThrottle(auth::Kind::Password).value();
  std::shared_ptr<recordingIdentifier> identify = std::make_shared<recordingIdentifier>();
  ProductTypeDeps deps;
  std::shared_ptr<http::ServeMux> mux;

  rig() {
    deps.Types = types;
    deps.Approvals = approver;
    deps.Throttle = throttle;
    deps.Documents = renderer;
    deps.Printer = sender;
    deps.QES = std::make_shared<FakeQES>();
    deps.Identify = identify;
    // The cast yields a handshake that is not const. Its options are left empty, and with them the
    // prepare step reports the 600 seconds that QualifiedReleaseRoutes expects.
    deps.Tickets =
        std::const_pointer_cast<qes::Handshake>(qes::NewHandshake(std::make_shared<FakeTicketSigner>(), {}).value());
  }
  // Hands the routes a copy of deps. A later assignment such as deps.Printer = nullptr is unseen
  // until build() runs again and mounts the routes on a new mux.
  void build() {
    mux = std::make_shared<http::ServeMux>();
    recordingMux rec(*mux);
    RegisterProductTypes(rec, std::make_shared<const ProductTypeDeps>(deps));
  }
  // Sends one request through the mux and returns the recorded answer. Passing std::nullopt as the
  // session sends the request without one, and an empty stationID leaves the station out of the
  // context. The target has to be percent-encoded already.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::optional<auth::Session> session = pharmacist(), std::string stationID = "") {
    // Built at the first request, so that a test can still change deps after constructing the rig.
    // This writes mux without a lock: build before serving from several threads.
    if (!mux) build();
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr = "192.0.2.7:40000";
    if (method == "POST") r.Header.Set("Content-Type", "application/json");
    Context ctx = r.Context();
    // "key-1" is the session key that the recording identifier later reports for the
    // qualified-signature routes.
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    // The value is put in unchecked, which lets a test send a malformed station such as "-bad" and
    // see the route refuse it.
    if (!stationID.empty()) ctx = station::WithID(ctx, stationID);
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

// Fills the placeholders of a route pattern. The document word is a valid one, so a refusal in the
// guard cases cannot stem from it. For example, a path ending in "/{key}/documents/{document}"
// with the key "bluete%20a" ends in "/bluete%20a/documents/manufacture".
std::string routeTarget(const std::string& path, std::string_view key) {
  std::string out = path;
  if (auto p = out.find("{key}"); p != std::string::npos) out.replace(p, 5, key);
  if (auto p = out.find("{document}"); p != std::string::npos) out.replace(p, 10, "manufacture");
  return out;
}

TEST(ProductTypeRoutes, GuardsOfEveryRoute) {
  const auto& routes = mountList("product-types");
  // Pins the number of mounted routes, so adding or dropping one fails here and the expectations
  // below get another look.
  ASSERT_EQ(routes.size(), 10u);
  auto platform = pharmacist();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  auto empty = pharmacist();
  empty.Tenant = tenant::ID();
  auto platformTenant = pharmacist();
  platformTenant.Tenant = tenant::PlatformScope;
  struct Case {
    std::string name;
    // False takes the product-type service away before the routes are built.
    bool withTypes;
    std::optional<auth::Session> session;
    std::string key;
    int status;
    std::string code;
  };
  // One thing is wrong per case. The key cases keep the service and a proper session, so their 422
  // can come only from the key: two blanks in a row, a capital letter, a leading blank, or 201
  // characters. The keys are percent-encoded, as they go straight into the target.
  const std::vector<Case> cases = {
      {"no service", false, pharmacist(), "bluete%20a", 503, "internal.unavailable"},
      {"no session", true, std::nullopt, "bluete%20a", 401, "auth.required"},
      {"platform scope", true, platform, "bluete%20a", 403, "authz.platform_admin_has_no_tenant_data"},
      {"empty tenant", true, empty, "bluete%20a", 403, "authz.platform_admin_has_no_tenant_data"},
      {"platform tenant", true, platformTenant, "bluete%20a", 403, "authz.platform_admin_has_no_tenant_data"},
      {"two blanks", true, pharmacist(), "bl%C3%BCte%20%20a", 422, "producttype.key_invalid"},
      {"capital", true, pharmacist(), "Bluete%20a", 422, "producttype.key_invalid"},
      {"leading blank", true, pharmacist(), "%20bluete", 422, "producttype.key_invalid"},
      {"too long", true, pharmacist(), std::string(201, 'a'), 422, "producttype.key_invalid"},
  };
  for (const auto& c : cases) {
    for (const std::string& route : routes) {
      const bool keyed = route.find("{key}") != std::string::npos;
      const bool qes = route.find("/qes/") != std::string::npos;
      // The list and create routes have no key in their path, so there is nothing for a key case
      // to refuse.
      if (!keyed && c.code == "producttype.key_invalid") continue;
      SCOPED_TRACE(c.name + ": " + route);
      // A new rig per route keeps recorded calls and throttle failures of one request out of the
      // next.
      rig rg;
      if (!c.withTypes) rg.deps.Types = nullptr;
      // A route reads "METHOD /path"; the first blank separates the two.
      const auto blank = route.find(' ');
      auto rec = rg.serve(route.substr(0, blank), routeTarget(route.substr(blank + 1), c.key), "{}", c.session);
      if (qes && !c.withTypes) {
        // The qualified-signature routes do without the product-type service: prepare issues a ticket,
        // finish reads the empty submission.
        EXPECT_EQ(rec.Code, route.ends_with("/prepare") ? 200 : 422) << rec.Body;
        continue;
      }
      EXPECT_EQ(rec.Code, c.status) << rec.Body;
      EXPECT_EQ(ErrorCode(rec), c.code);
      // The guards answer before the service is touched, on writing routes as well as on reading
      // ones.
      EXPECT_TRUE(rg.types->calls.empty());
      EXPECT_EQ(rg.throttle->RetryAfter(auth::BucketKey(auth::Kind::Password, "192.0.2.7")), time::Duration{});
    }
  }
}

// One rig serves the four requests, so the recorded calls at the end also prove their order.
TEST(ProductTypeRoutes, PlainRoutesAnswerTheirViews) {
  rig rg;
  auto rec = rg.serve("GET", "/api/v1/product-types");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "{\"productTypes\":[]}\n");
  rec = rg.serve("GET", "/api/v1/product-types/bluete%20a/superseded");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "{\"revisions\":[],\"count\":0}\n");
  rec = rg.serve("DELETE", "/api/v1/product-types/bluete%20a");
  EXPECT_EQ(rec.Code, 204);
  rec = rg.serve("GET", "/api/v1/product-types/bluete%20a");
  EXPECT_EQ(rec.Code, 200);
  // The expected text stops at the start of the createdAt value, because the sample sets no
  // creation time worth pinning. Member order matters: the comparison is on the raw body, so
  // reordering the view breaks it.
  EXPECT_NE(rec.Body.find(R"("key":"bluete a","productName":"Blüte A","sequence":3,"status":"open",)"
                          R"("kind":"flower","applicationRoute":"inhalation","documentNumbers":{"plausibility":)"
                          R"("PF250305-03","manufacture":"FH250305-03","inspection":"FA250305-03"},)"
                          R"("fillWeightGrams":1.5,"packageCount":2,"totalGrams":3,)"
                          R"("documents":{"plausibility":{},"manufacture":{},"inspection":{}},"createdAt")"),
            std::string::npos)
      << rec.Body;
  // "release" is also a part of "released", so this one search rules out both the signature member
  // and the released status.
  EXPECT_EQ(rec.Body.find("release"), std::string::npos);
  EXPECT_EQ(rg.types->calls,
            (std::vector<std::string>{"List", "Superseded bluete a", "Remove bluete a", "Get bluete a"}));
}

// Separates what the conversion refuses by itself from what it passes on to the service.
TEST(ProductTypeRoutes, CreateConversion) {
  struct Case {
    std::string name, body;
    int status;
    std::string fields;  // the field list of the refusal, "" when accepted
  };
  // The problems are listed in the converter's order, quantities before kind and route, although
  // the first body names kind first. 1e308 grams would be 1e311 milligrams, more than a double can
  // hold. A negative weight converts without complaint, as judging it is left to the service, and
  // "none" is taken as a route although the refusal's pattern does not list it.
  const std::vector<Case> cases = {
      {"four problems in order",
       R"({"productName":"A","kind":"oil","applicationRoute":"nasal","fillWeightGrams":1e308,"totalGrams":-1e308})",
       422,
       R"([{"field":"fillWeightGrams","code":"validation.out_of_range"},)"
       R"({"field":"totalGrams","code":"validation.out_of_range"},)"
       R"({"field":"kind","code":"validation.malformed","params":{"pattern":"flower|extract"}},)"
       R"({"field":"applicationRoute","code":"validation.malformed","params":{"pattern":"inhalation|peroral"}}])"},
      {"kind is case-sensitive", R"({"productName":"A","kind":"Flower"})", 422,
       R"([{"field":"kind","code":"validation.malformed","params":{"pattern":"flower|extract"}}])"},
      {"none route", R"({"productName":"A","applicationRoute":"none","kind":"extract"})", 201, ""},
      {"negative passes", R"({"productName":"A","fillWeightGrams":-1})", 201, ""},
      {"half milligram",
       R"({"productName":"A","fillWeightGrams":0.0005,"documents":{"manufacture":{"inProcessControls":["x"]}}})", 201,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig rg;
    auto rec = rg.serve("POST", "/api/v1/product-types", c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (!c.fields.empty()) {
      EXPECT_NE(rec.Body.find(c.fields), std::string::npos) << rec.Body;
      // A refused body must not reach the service, not even with the fields that were fine.
      EXPECT_TRUE(rg.types->calls.empty());
    } else {
      EXPECT_EQ(rg.types->calls, std::vector<std::string>{"Create"});
    }
  }
  // A single accepted request whose converted input is then read back from the fake.
  rig rg;
  ASSERT_EQ(rg.serve("POST", "/api/v1/product-types",
                     R"({"productName":"A","applicationRoute":"none","fillWeightGrams":0.0005,)"
                     R"("force":true,"documents":{"inspection":{"procedure":["a","b"]}}})")
                .Code,
            201);
  EXPECT_EQ(rg.types->created.Profile.ApplicationRoute, batchproduction::Route::kNone);
  // 0.0005 grams is half a milligram, and it is rounded up to 1 rather than cut to 0.
  EXPECT_EQ(rg.types->created.FillWeight.Int(), 1);
  EXPECT_TRUE(rg.types->created.Force);
  EXPECT_EQ(rg.types->created.Content.Inspection.Procedure, (std::vector<std::string>{"a", "b"}));
  // Unknown members are the frame's refusal; nothing reaches the service.
  auto rec = rg.serve("POST", "/api/v1/product-types", R"({"productName":"A","colour":"green"})");
  // An unknown member is answered with 400, unlike the 422 for a known member with a bad value.
  EXPECT_EQ(rec.Code, 400) << rec.Body;
  // The one call is the accepted create above; the refused body added none.
  EXPECT_EQ(rg.types->calls.size(), 1u);
}

// Calls the mapper directly, then writes its result as a response, so both the code and the
// published parameters are checked.
TEST(ProductTypeRoutes, FaultMapper) {
  auto released = products::Error(products::kCodeAlreadyReleased, "bluete a");
  // The number of the existing document is the one detail of the domain error that the client gets
  // to see.
  released.ExistingDocNr = "FH250305-01";
  struct Case {
    veltrano::Error in;
    std::string code, body;
  };
  // An empty code means that no API error is expected. The cases cover an error with and without a
  // document number, one wrapped by Errorf, one that carries a field name, one whose code lies
  // outside the "producttype." group, an internal one, and an error that is an API error already
  // and keeps its code.
  const std::vector<Case> cases = {
      {MakeError<products::Error>(released), "producttype.already_released", R"("documentNumber":"FH250305-01")"},
      {MakeError<products::Error>(products::Error(products::kCodeAlreadyReleased)), "producttype.already_released", ""},
      {errors::Errorf("loading: %w", MakeError<products::Error>(products::Error(products::kCodeNotFound, "x"))),
       "producttype.not_found", ""},
      {MakeError<products::Error>(products::Error(products::kCodeQuantityInvalid, "x", "fillWeight")),
       "producttype.quantity_invalid", ""},
      {MakeError<products::Error>(products::Error(products::kCodeTenantUnknown)), "tenant.unknown", ""},
      {MakeError<products::Error>(products::Error(products::kCodeInternal)), "", ""},
      {apperr::New("internal.unavailable"), "internal.unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Text());
    auto out = productTypeFault(c.in);
    auto app = apperr::From(out);
    if (c.code.empty()) {
      // The domain's internal code gets no API error of its own and falls through to a plain 500.
      EXPECT_FALSE(app.has_value());
      EXPECT_EQ(apperr::StatusOf(out), 500);
      continue;
    }
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Code(), c.code);
    http::ResponseRecorder rec;
    response::Error(rec, out);
    // The quantity case carries "fillWeight" in the domain error, yet that name must not show in
    // the body.
    EXPECT_EQ(rec.Body.find("\"field\""), std::string::npos) << rec.Body;
    if (c.body.empty()) {
      // Without a known number the member is left out altogether instead of being sent empty.
      EXPECT_EQ(rec.Body.find("documentNumber"), std::string::npos) << rec.Body;
    } else {
      EXPECT_NE(rec.Body.find(c.body), std::string::npos) << rec.Body;
    }
  }
}

TEST(ProductTypeRoutes, PasswordRelease) {
  const std::string target = "/api/v1/product-types/bluete%20a/release";
  // The same bucket the route uses: password kind and remote address, with the port stripped.
  const std::string bucket = auth::BucketKey(auth::Kind::Password, "192.0.2.7");
  struct Case {
    std::string name, body;
    int status;
    std::string code;
    // Whether the request adds a failure to the bucket of its address.
    bool counted;
  };
  // A body that cannot be read costs nothing, whereas a blank password counts as a failed attempt
  // even though its answer is 422 and not 401.
  const std::vector<Case> cases = {
      {"bad body", R"({"password":"right","extra":1})", 400, "", false},
      {"blank password", R"({"password":"  "})", 422, "validation.failed", true},
      {"wrong password", R"({"password":"wrong"})", 401, "auth.invalid_credentials", true},
      {"right password", R"({"password":"right"})", 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig rg;
    auto rec = rg.serve("POST", target, c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
    // Four more failures block only if this one counted.
    for (int i = 0; i < 4; ++i) rg.serve("POST", target, R"({"password":"wrong"})");
    // Five failures block. A counted first request makes 1 + 4 = 5, so even the right password
    // gets 429; an uncounted one leaves 4 and the request passes the throttle.
    EXPECT_EQ(rg.serve("POST", target, R"({"password":"right"})").Code == 429, c.counted);
  }
  {
    SCOPED_TRACE("blank name");
    rig rg;
    // The password is right but the account gives no usable name. A release needs a signer, so the
    // route answers 401 and the service is not called.
    rg.approver->name = " ";
    auto rec = rg.serve("POST", target, R"({"password":"right"})");
    EXPECT_EQ(rec.Code, 401);
    EXPECT_EQ(ErrorCode(rec), "auth.reauthentication_required");
    EXPECT_TRUE(rg.types->calls.empty());
  }
  {
    SCOPED_TRACE("unknown key with the right password");
    rig rg;
    // The release itself fails after the password was accepted, which tells apart a password
    // success from a release success.
    rg.types->err = MakeError<products::Error>(products::Error(products::kCodeNotFound, "bluete a"));
    for (int i = 0; i < 4; ++i) rg.serve("POST", target, R"({"password":"wrong"})");
    EXPECT_EQ(ErrorCode(rg.serve("POST", target, R"({"password":"right"})")), "producttype.not_found");
    // The success cleared the failures: one more wrong attempt does not block.
    rg.serve("POST", target, R"({"password":"wrong"})");
    // Had the four earlier failures been kept, the last one would have been the fifth and
    // RetryAfter would be above zero.
    EXPECT_EQ(rg.throttle->RetryAfter(bucket), time::Duration{});
  }
  {
    SCOPED_TRACE("success");
    rig rg;
    auto rec = rg.serve("POST", target, R"({"password":"right"})");
    EXPECT_EQ(rec.Code, 200);
    EXPECT_NE(rec.Body.find(R"("status":"released")"), std::string::npos);
    EXPECT_NE(rec.Body.find(R"("release":{"signedBy":"Dr. Anna Apotheke")"), std::string::npos) << rec.Body;
    EXPECT_EQ(rg.types->calls, std::vector<std::string>{"Release bluete a by Dr. Anna Apotheke"});
    // The password arrives at the approver once and unchanged.
    EXPECT_EQ(rg.approver->passwords, std::vector<std::string>{"right"});
  }
  {
    SCOPED_TRACE("five failures block before the body");
    rig rg;
    for (int i = 0; i < 5; ++i) rg.serve("POST", target, R"({"password":" "})");
    auto rec = rg.serve("POST", target, "not json");
    // A body that is not JSON would give 400; the 429 shows that the throttle is consulted before
    // the body is read.
    EXPECT_EQ(rec.Code, 429) << rec.Body;
    EXPECT_FALSE(rec.Header().Get("Retry-After").empty());
  }
  {
    SCOPED_TRACE("no approver or throttle");
    rig rg;
    // Without a throttle the route is unavailable. It must not fall back to checking passwords
    // uncounted, so the approver stays unasked.
    rg.deps.Throttle = nullptr;
    EXPECT_EQ(rg.serve("POST", target, R"({"password":"right"})").Code, 503);
    EXPECT_TRUE(rg.approver->passwords.empty());
  }
}

TEST(ProductTypeRoutes, Documents) {
  const std::string target = "/api/v1/product-types/bluete%20a/documents/";
  struct Case {
    std::string name, method, path;
    int status;
    std::string code;
  };
  // Kind words are matched exactly, capitals included. A GET may render but not print, and a print
  // needs a station, which these requests do not carry.
  const std::vector<Case> cases = {
      {"DELETE", "DELETE", "manufacture", 405, ""},  // the router's own refusal
      {"GET with print", "GET", "manufacture?print=1", 405, "request.method_not_allowed"},
      {"capital word", "GET", "Manufacture", 400, "request.invalid_parameter"},
      {"other word", "GET", "Herstellungsanweisung", 400, "request.invalid_parameter"},
      {"label", "POST", "label", 400, "request.invalid_parameter"},
      {"POST print without station", "POST", "inspection?print=1", 400, "request.missing_parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig rg;
    auto rec = rg.serve(c.method, target + c.path);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    // Whatever the reason for the refusal, nothing goes to the printer.
    EXPECT_TRUE(rg.sender->requests.empty());
  }
  // An empty print value means the same as none: the document is rendered into the answer, by GET
  // and POST alike.
  for (std::string_view q : {"", "?print="}) {
    for (std::string_view method : {"GET", "POST"}) {
      rig rg;
      auto rec = rg.serve(method, target + "manufacture" + std::string(q));
      EXPECT_EQ(rec.Code, 200) << rec.Body;
      EXPECT_EQ(rec.Header().Get("Content-Type"), "application/pdf");
      // The renderer gives the name without an ending; the route adds ".pdf".
      EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"herstellungsanweisung-FH250305-03.pdf\"");
      EXPECT_EQ(rec.Body, "%PDF-1.7 fake");
    }
  }
  {
    rig rg;
    // A station that is present but malformed gets the invalid-parameter code, distinct from the
    // missing-parameter code for no station.
    auto rec = rg.serve("POST", target + "manufacture?print=1", "", pharmacist(), "-bad");
    EXPECT_EQ(rec.Code, 400);
    EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
    rg.deps.Printer = nullptr;
    // Needed because the request above has already mounted the routes with the printer still in
    // place.
    rg.build();
    EXPECT_EQ(rg.serve("POST", target + "manufacture?print=1", "", pharmacist(), "bench-1").Code, 503);
    // HEAD is treated like GET for a print, and the 405 comes even though no printer is
    // configured, so the method is judged first.
    EXPECT_EQ(rg.serve("HEAD", target + "manufacture?print=1").Code, 405);
  }
  {
    rig rg;
    // Set before the first request, so no second build is needed here.
    rg.deps.Documents = nullptr;
    EXPECT_EQ(rg.serve("GET", target + "manufacture").Code, 503);
  }
  {
    // A printing refusal keeps its code, as everywhere else a print is answered.
    rig rg;
    rg.sender->fail = printing::Error("print.paper_mismatch");
    auto rec = rg.serve("POST", target + "manufacture?print=1", "", pharmacist(), "bench-1");
    // The exact status is left open; what matters is that the refusal is not swallowed into an
    // internal error.
    EXPECT_NE(rec.Code, 500) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), "print.paper_mismatch");
  }
  {
    rig rg;
    auto rec = rg.serve("POST", target + "manufacture?print=1", "", pharmacist(), "bench-1");
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    // Printer, copies and printed come from the fake's outcome, the remaining flags from its
    // defaults. The order number is empty because a product type belongs to no order.
    EXPECT_EQ(rec.Body, R"({"doctype":"product-type-document","orderNumber":"","printer":"Laser","copies":1,)"
                        R"("printed":true,"pending":false,"deduplicated":false,"simulated":false})"
                        "\n");
    ASSERT_EQ(rg.sender->requests.size(), 1u);
    EXPECT_EQ(rg.sender->requests[0].Doc, documents::kProductTypeDocument);
    EXPECT_TRUE(rg.sender->requests[0].Order.empty());
    // The format handed to the sender is the same content type the rendered answer has.
    EXPECT_EQ(rg.sender->documents[0].Format, "application/pdf");
    EXPECT_TRUE(rg.sender->intents[0].PrintRequested);
    EXPECT_FALSE(rg.sender->intents[0].Safe);
  }
  struct Sentinel {
    veltrano::Error err;
    int status;
    std::string code;
  };
  // The three known conditions are wrapped first, so they must be found through the chain and not
  // by comparing the outermost error. An unknown error stays a generic 500 without its text
  // becoming a code.
  const std::vector<Sentinel> sentinels = {
      {errors::Errorf("render: %w", kErrProductTypeReleaseUnverifiable), 409, "producttype.release_unverifiable"},
      {errors::Errorf("render: %w", kErrPharmacyUnnamed), 409, "document.pharmacy_unnamed"},
      {errors::Errorf("render: %w", kErrUnknownOneTimeDocument), 501, "internal.not_implemented"},
      {errors::New("disk on fire"), 500, "internal.error"},
  };
  for (const auto& s : sentinels) {
    SCOPED_TRACE(s.code);
    rig rg;
    rg.renderer->err = s.err;
    auto rec = rg.serve("GET", target + "plausibility");
    EXPECT_EQ(rec.Code, s.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), s.code);
    EXPECT_EQ(rec.Body.find("params"), std::string::npos) << rec.Body;
    // The mapped error still leads back to the original, so a caller can go on testing for the
    // condition after the mapping.
    EXPECT_TRUE(errors::Is(productTypeDocumentFault(s.err), s.err));
  }
}

// Calls the renderer without route or session, so its own checks have to hold. The key is given in
// plain form, not percent-encoded.
TEST(ProductTypeRoutes, RenderLocalProduct) {
  rig rg;
  // Neither value is one of the three document kinds, and both must be refused before anything is
  // rendered.
  for (auto kind : {products::DocumentKind{0}, products::DocumentKind{4}}) {
    auto out = RenderLocalProduct(Context::Background(), rg.deps, kPharmacy, "bluete a", kind);
    ASSERT_FALSE(out.has_value());
    auto app = apperr::From(out.error());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Code(), "request.invalid_parameter");
    // The refusal carries no parameters, so the bare kind number is not passed on.
    EXPECT_EQ(app->Params().begin(), app->Params().end());
  }
  // There is no session guard in front of this call; the empty pharmacy has to be refused by the
  // function itself.
  EXPECT_FALSE(
      RenderLocalProduct(Context::Background(), rg.deps, tenant::ID(), "bluete a", products::DocumentKind::kInspection)
          .has_value());
  auto ok =
      RenderLocalProduct(Context::Background(), rg.deps, kPharmacy, "bluete a", products::DocumentKind::kInspection);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ContentType, "application/pdf");
  // The name comes without ".pdf", and its FA number proves that the inspection document was
  // rendered.
  EXPECT_EQ(ok->Name, "herstellungsanweisung-FA250305-03");
}

// Runs prepare and finish on the flow itself, with the records as its store, to see what reaches
// the signing service and what the records keep.
TEST(ProductTypeRoutes, QualifiedReleaseRecords) {
  rig rg;
  auto qesFake = std::make_shared<FakeQES>();
  // Kept in a variable of the fake's own type, as deps.QES exposes just the service interface and
  // not the recorded lists.
  rg.deps.QES = qesFake;
  auto deps = std::make_shared<const ProductTypeDeps>(rg.deps);
  auto records = std::make_shared<productTypeQESRecords>(deps, kPharmacy);
  auto flow = productTypeQESFlow(*deps, records).value();
  auto prepared = flow->Prepare(Context::Background(), "bluete a", "Dr. Anna Apotheke").value();
  // The subject joins the release kind and the key with a colon, which ties the ticket to this one
  // product type.
  EXPECT_EQ(prepared.Subject, "product-type-release:bluete a");
  // The moment is taken from the prepared answer, since the flow chose it.
  EXPECT_EQ(prepared.Payload, "bluete a|Dr. Anna Apotheke|" + qes::FormatMoment(prepared.SignedAt));

  qes::Submission sub;
  sub.Identifier = "bluete a";
  sub.SignedBy = "Dr. Anna Apotheke";
  sub.AccountName = "Anna Apotheke";
  sub.SignedAt = prepared.SignedAt;
  // One extra character, while ticket, moment and signer stay as prepared; the payload is thus the
  // sole cause of the refusal.
  sub.Payload = prepared.Payload + "x";
  sub.Ticket = prepared.Ticket;
  sub.Value = "c2ln";
  sub.Algorithm = "ECDSA-SHA384";
  auto changed = flow->Finish(Context::Background(), sub);
  ASSERT_FALSE(changed.has_value());
  // The payload is compared before the commit, so the service has seen nothing and the records
  // hold no released product type.
  EXPECT_TRUE(qesFake->results.empty());
  EXPECT_FALSE(records->Released().has_value());

  // With the prepared payload back and nothing else changed, the same submission goes through.
  sub.Payload = prepared.Payload;
  ASSERT_TRUE(flow->Finish(Context::Background(), sub).has_value());
  ASSERT_EQ(qesFake->results.size(), 1u);
  // The submission named no container; "raw" is filled in on the way to the service.
  EXPECT_EQ(qesFake->results[0].Container, "raw");
  EXPECT_EQ(qesFake->results[0].Algorithm, "ECDSA-SHA384");
  EXPECT_EQ(qesFake->results[0].Value, "c2ln");
  // The service receives the very bytes that were prepared, once.
  EXPECT_EQ(qesFake->payloads, std::vector<std::string>{prepared.Payload});
  // The commit leaves the released product type in the records, from which the route builds its
  // answer.
  ASSERT_TRUE(records->Released().has_value());
  EXPECT_EQ(records->Released()->Status, products::Status::kReleased);

  // The capital letter makes the key invalid. Payload parses the subject itself and returns an
  // error that the mapper turns into the usual key code.
  auto bad = records->Payload(Context::Background(), "Bluete A", qes::Signature{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(apperr::From(productTypeFault(bad.error()))->Code(), "producttype.key_invalid");
}

// The same two steps over HTTP, where the payload travels as Base64 and the signer comes from the
// session.
TEST(ProductTypeRoutes, QualifiedReleaseRoutes) {
  rig rg;
  auto qesFake = std::make_shared<FakeQES>();
  rg.deps.QES = qesFake;
  const std::string base = "/api/v1/product-types/bluete%20a/qes/";
  // Prepare accepts an empty body, because key and signer are already known from the path and the
  // session.
  auto rec = rg.serve("POST", base + "prepare", "");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"({"subject":"product-type-release:bluete a","signedAt":")"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("expiresInSeconds":600})"), std::string::npos) << rec.Body;
  preparedView prepared;
  // Unmarshal returns an error, so false means that the answer was read.
  ASSERT_FALSE(json::Unmarshal(rec.Body, prepared));
  // Builds the finish body from the prepared answer. The ticket goes through Marshal because its
  // text may hold characters that JSON has to escape, and Marshal adds the quotes too.
  auto finish = [&](std::string_view payload_b64, std::string_view signature) {
    return R"({"signedAt":")" + prepared.signedAt + R"(","payload":")" + std::string(payload_b64) + R"(","ticket":)" +
           json::Marshal(prepared.ticket).value() + R"(,"signature":)" + std::string(signature) + "}";
  };
  const std::string payload = prepared.payload;
  // The change is made on the decoded bytes and encoded again. The result is still well-formed
  // Base64 of the same length, so the refusal is about the content and not the format.
  std::string changed = codec::Base64Decode(payload).value();
  changed.back() = '!';
  rec = rg.serve("POST", base + "finish", finish(codec::Base64Encode(changed), R"({"value":"c2ln"})"));
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "producttype.qes_payload_mismatch");
  EXPECT_TRUE(qesFake->results.empty());

  // The blanks around the algorithm are deliberate; the service must receive it trimmed.
  rec = rg.serve("POST", base + "finish", finish(payload, R"({"value":"c2ln","algorithm":" ECDSA-SHA384 "})"));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("status":"released")"), std::string::npos) << rec.Body;
  // The signer is the name given by the identifier, not the one the password approver holds.
  EXPECT_NE(rec.Body.find(R"("release":{"signedBy":"Dr. Anna Beispiel")"), std::string::npos) << rec.Body;
  ASSERT_EQ(qesFake->results.size(), 1u);
  EXPECT_EQ(qesFake->results[0].Container, "raw");
  EXPECT_EQ(qesFake->results[0].Algorithm, "ECDSA-SHA384");
  // Three requests so far, three lookups: prepare, the refused finish and the accepted one. The
  // signer is looked up anew on each of them with the session's key.
  EXPECT_EQ(rg.identify->keys, (std::vector<std::string>{"key-1", "key-1", "key-1"}));

  auto released = products::Error(products::kCodeAlreadyReleased, "bluete a");
  released.ExistingDocNr = "FH250305-01";
  // Makes the fake refuse to build a payload, so the conflict appears at the prepare step, before
  // a signature is made.
  qesFake->err = MakeError<products::Error>(released);
  rec = rg.serve("POST", base + "prepare", "");
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "producttype.already_released");
  EXPECT_NE(rec.Body.find(R"("documentNumber":"FH250305-01")"), std::string::npos) << rec.Body;

  rec = rg.serve("GET", base + "prepare");
  EXPECT_EQ(rec.Code, 405);
  // The router's own refusal names the method that is allowed.
  EXPECT_EQ(rec.HeaderMap.Get("Allow"), "POST");

  struct Case {
    std::string name;
    std::function<void(ProductTypeDeps&)> drop;
  };
  // The qualified release needs the three together; leaving out one of them makes both steps
  // unavailable.
  const std::vector<Case> cases = {
      {"no QES", [](ProductTypeDeps& d) { d.QES = nullptr; }},
      {"no Identify", [](ProductTypeDeps& d) { d.Identify = nullptr; }},
      {"no Tickets", [](ProductTypeDeps& d) { d.Tickets = nullptr; }},
  };
  for (const auto& c : cases) {
    for (const std::string step : {"prepare", "finish"}) {
      SCOPED_TRACE(c.name + " " + step);
      rig missing;
      c.drop(missing.deps);
      // "Bad" holds a capital and would be refused with 422, so the 503 shows that the
      // dependencies are checked before the key.
      auto got = missing.serve("POST", "/api/v1/product-types/Bad/qes/" + step, "");
      EXPECT_EQ(got.Code, 503);
      EXPECT_EQ(ErrorCode(got), "internal.unavailable");
      // The identifier is not asked when the area cannot finish the job.
      EXPECT_TRUE(missing.identify->keys.empty());
    }
  }
}

// The routes over the domain's service and the real product-type store.
class StoredProductTypes : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base may skip or fail its own set-up, and that does not stop this function by itself.
    // Without the return, the code below would go on with a store that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // One signer serves both the service and its verifier, so that a release signed here also
    // verifies when it is read back.
    auto signer = release::NewSigner(std::string(32, 's')).value();
    products::Verifiers verifiers;
    verifiers.Internal = release::NewProductTypeVerifier(signer).value();
    auto types = products::NewTypeService(std::make_shared<repository::products::ProductTypeRepository>(store_), signer,
                                          verifiers, time::Zone::UTC())
                     .value();
    // Only the service is exchanged; password check, renderer and printer remain the rig's fakes.
    // It has to happen before the first request mounts the routes.
    rig_.deps.Types = std::make_shared<productTypeDomain>(types);
  }
  // Same as the rig's serve, but with the session moved to the fixture's tenant, under which the
  // store keeps its data.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    auto session = pharmacist();
    session.Tenant = tenant_;
    return rig_.serve(method, target, std::move(body), session);
  }
  rig rig_;
};

// The steps build on each other: create, release, refused delete, refused repeat, forced repeat,
// and then the superseded revision. Their order cannot be changed.
TEST_F(StoredProductTypes, CreateReleaseSupersede) {
  const std::string create = R"({"productName":"Blüte A","applicationRoute":"none","fillWeightGrams":0.0005,)"
                             R"("packageCount":1,"documents":{"manufacture":{"steps":"Abwiegen"}}})";
  auto rec = serve("POST", "/api/v1/product-types", create);
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  // The key is derived from the name by lowering its case, the umlaut staying as it is.
  EXPECT_NE(rec.Body.find(R"("key":"blüte a")"), std::string::npos) << rec.Body;
  // The body names no kind and gives "none" as route; the answer shows the defaults flower and
  // inhalation in their place.
  EXPECT_NE(rec.Body.find(R"("kind":"flower","applicationRoute":"inhalation")"), std::string::npos) << rec.Body;
  // Half a milligram was rounded up to 1 milligram before storing, which reads back as 0.001
  // grams.
  EXPECT_NE(rec.Body.find(R"("fillWeightGrams":0.001)"), std::string::npos) << rec.Body;

  rec = serve("POST", "/api/v1/product-types", R"({"productName":"B","fillWeightGrams":-1})");
  EXPECT_EQ(rec.Code, 422);
  // The conversion lets the negative weight pass; here the domain's service is the one to refuse
  // it.
  EXPECT_EQ(ErrorCode(rec), "producttype.quantity_invalid");

  const std::string key = "/api/v1/product-types/bl%C3%BCte%20a";
  rec = serve("POST", key + "/release", R"({"password":"right"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("status":"released")"), std::string::npos);
  EXPECT_NE(rec.Body.find(R"("release":{"signedBy":"Dr. Anna Apotheke")"), std::string::npos) << rec.Body;

  // Once released, a product type can no longer be removed.
  rec = serve("DELETE", key);
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "producttype.already_released");
  rec = serve("POST", "/api/v1/product-types", create);
  EXPECT_EQ(rec.Code, 409);
  // The conflict names the document of the released revision. Just the prefix is compared, as the
  // rest of the number is assigned at creation.
  EXPECT_NE(rec.Body.find(R"("documentNumber":"FH)"), std::string::npos) << rec.Body;

  // Cuts the closing brace off the body and appends the force member with a new one, so the
  // request differs from the refused one in that member alone.
  rec = serve("POST", "/api/v1/product-types", create.substr(0, create.size() - 1) + R"(,"force":true})");
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  // The forced create starts a new, open revision under the same key; the earlier signature does
  // not carry over.
  EXPECT_NE(rec.Body.find(R"("status":"open")"), std::string::npos);
  rec = serve("GET", key + "/superseded");
  EXPECT_EQ(rec.Code, 200);
  // The released revision is not lost but moves to the superseded list, still with its released
  // status.
  EXPECT_NE(rec.Body.find(R"("status":"released")"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("count":1)"), std::string::npos) << rec.Body;
  rec = serve("GET", "/api/v1/product-types");
  EXPECT_NE(rec.Body.find(R"("status":"open")"), std::string::npos) << rec.Body;
  // An unknown key has an empty history here, whereas reading the product type itself reports it
  // as not found.
  EXPECT_EQ(serve("GET", "/api/v1/product-types/unbekannt/superseded").Body, "{\"revisions\":[],\"count\":0}\n");
  EXPECT_EQ(ErrorCode(serve("GET", "/api/v1/product-types/unbekannt")), "producttype.not_found");
}

// Two requests release the same open product type at once; the store has to let exactly one
// through.
TEST_F(StoredProductTypes, ConcurrentReleasesStoreOne) {
  ASSERT_EQ(serve("POST", "/api/v1/product-types",
                  R"({"productName":"Extrakt","kind":"extract","packageCount":1,)"
                  R"("fillWeightGrams":1,"documents":{"inspection":{"method":"DC"}}})")
                .Code,
            201);
  // Mounted before the threads start. Otherwise both could find no mux in serve() and build it at
  // the same time, which is a data race.
  rig_.build();
  int codes[2] = {};
  std::string errs[2];
  auto release = [&](int i) {
    auto rec = serve("POST", "/api/v1/product-types/extrakt/release", R"({"password":"right"})");
    // Each thread writes its own element, and the arrays are read after both joins, so no lock is
    // needed.
    codes[i] = rec.Code;
    errs[i] = ErrorCode(rec);
  };
  std::thread a(release, 0);
  std::thread b(release, 1);
  a.join();
  b.join();
  // A multiset, because either thread may win: {200, 409} and {409, 200} compare equal.
  std::multiset<int> got{codes[0], codes[1]};
  EXPECT_EQ(got, (std::multiset<int>{200, 409})) << errs[0] << " " << errs[1];
  // The winner has no error code. The loser may be refused with either of two codes, depending on
  // how the two requests interleave.
  for (const auto& e : errs) {
    if (!e.empty()) {
      EXPECT_TRUE(e == "producttype.already_released" || e == "producttype.released_since_read") << e;
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
