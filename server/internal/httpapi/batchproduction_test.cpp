/*
 * Drives the batch production routes in process and compares status, error code, parameters and
 * often the exact JSON with expected answers. batchRoutes holds an in-memory store and a set of
 * dependencies; serve builds a new mux from a copy of them, so a test changes a dependency between
 * two calls and the next request sees it. releaseRoutes adds what signing needs, and StoredBatches
 * puts the real store behind the same routes for the parallel cases. Time stands at kNow, and
 * batches signed by releasedDrawn verify because kKey is both the signing and the checking key.
 * Small scripted classes play the shelf-life, product type, document, fulfilment, roster and
 * catalogue sources.
 */
#include "server/internal/httpapi/batchproduction.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "server/internal/domain/batchproduction/batchproductiontest/fakes.h"
#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/httpapi/batchdocuments.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/httpapi/releasetest_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::httpapi {
namespace {

namespace bp = batchproduction;

// The default session, the in-memory store and the signed payload of releasedDrawn share this
// tenant. A batch put under kPharmacy is not found by a request for another one.
const tenant::ID kPharmacy = tenant::MustParse("apotheke");
// 12:00 UTC is 13:00 in Berlin on this day, before summer time starts. The expected use-by times
// further down depend on that hour.
const time::Time kNow = time::Date(2025, 3, 10, 12, 0, 0);
// releasedDrawn signs with this key, and batchRoutes and releaseRoutes hand it to the internal
// verifier and signer. With two different keys the releases would read "invalid" instead of
// "verified".
constexpr std::string_view kKey = "installation-key";

// Sends the error through the same response writer that the routes use, so a test compares the
// code, status and parameters a client gets and not the fields of the error object.
http::ResponseRecorder answered(const Error& err) {
  http::ResponseRecorder w;
  response::Error(w, err);
  return w;
}

// Runs batchFault over one error of each kind and checks both sides of the result: what the client
// reads, and that the original error can still be found as the cause.
TEST(BatchFault, MapsEachKindOfError) {
  production::QuotaError daily;
  daily.Code = std::string(production::kCodeDailyLimitExceeded);
  // 60 packages exist and 60 more are asked for, which is over the limit of 100 and leaves 40. The
  // limit is not set here, yet the answer must name it.
  daily.Already = 60;
  daily.Requested = 60;
  daily.Remaining = 40;
  production::QuotaError run;
  run.Code = std::string(production::kCodeRunTooLarge);
  // One package above the limit of 100. A run that is too large by itself answers 422, while a run
  // that only exceeds what is left of the day answers 409.
  run.Requested = 101;
  production::QuotaError strange;
  // A quota code that the API does not register must come out as "internal.error" with status 500
  // and empty parameters, so an unknown code does not reach the client.
  strange.Code = "batch.quota_strange";
  bp::UsableUntilError until;
  // Both bounds are moments at 09:00 UTC, but the answer shows them as calendar days: "min"
  // 2025-03-11 and "max" 2026-03-10.
  until.First = time::Date(2025, 3, 11, 9, 0, 0);
  until.Last = time::Date(2026, 3, 10, 9, 0, 0);
  bp::Error stock(bp::kCodeStockInsufficient);
  stock.Remaining = 3;
  bp::Error negative(bp::kCodeSoldCountNegative);
  // Got is published under two names. For a negative sold count it becomes "soldCount", here 2;
  // for a weight count mismatch it stays "got", here 9 beside "expected" 10.
  negative.Got = 2;
  bp::Error mismatch(bp::kCodeWeightCountMismatch);
  mismatch.Expected = 10;
  mismatch.Got = 9;
  bp::Error released(bp::kCodeAlreadyReleased);
  released.Remaining = 5;  // carries no params all the same
  const Error plain = errors::New("store: broken");
  struct Case {
    std::string name;
    Error err;
    std::string code;  // "" keeps the error as it is
    int status;
    std::string params;
  };
  // The daily limit error is wrapped in "create: %w" on purpose: the mapper has to look through
  // the chain and not just at the outermost error. "snapshot cold" and "store error" already carry
  // an API code and must keep it.
  const std::vector<Case> cases = {
      {"snapshot cold", apperr::New("data.snapshot_cold"), "data.snapshot_cold", 503, "{}"},
      {"daily limit", errors::Errorf("create: %w", MakeError<production::QuotaError>(daily)),
       "batch.daily_limit_exceeded", 409, R"({"already":60,"limit":100,"remaining":40,"requested":60})"},
      {"run too large", MakeError<production::QuotaError>(run), "batch.run_too_large", 422,
       R"({"limit":100,"requested":101})"},
      {"unregistered quota code", MakeError<production::QuotaError>(strange), "internal.error", 500, "{}"},
      {"usable until", MakeError<bp::UsableUntilError>(until), "validation.failed", 422,
       R"({"fields":[{"field":"usableUntil","code":"validation.out_of_range",)"
       R"("params":{"max":"2026-03-10","min":"2025-03-11"}}]})"},
      {"stock", stock, "batch.stock_insufficient", 409, R"({"remaining":3})"},
      {"sold count", negative, "batch.sold_count_negative", 409, R"({"soldCount":2})"},
      {"weight count", mismatch, "batch.weight_count_mismatch", 422, R"({"expected":10,"got":9})"},
      {"other registered code", released, "batch.already_released", 409, "{}"},
      {"unregistered batch code", bp::Error(bp::kCodeChargeSequenceInvalid), "internal.error", 500, "{}"},
      {"store error", apperr::New("batch.not_found"), "batch.not_found", 404, "{}"},
      {"anything else", plain, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = batchFault(c.err);
    if (c.code.empty()) {
      // Compares the nodes, so the very same error has to come back. A copy with the same text
      // would fail.
      EXPECT_EQ(got.node(), c.err.node());
      continue;
    }
    // The mapped error must still lead to its cause, so a caller can test for the domain error
    // after the mapping.
    EXPECT_TRUE(errors::Is(got, c.err));
    auto w = answered(got);
    EXPECT_EQ(ErrorCode(w), c.code);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(ErrorParams(w.Body), c.params) << w.Body;
  }
  // An empty Error means success and must stay empty, otherwise a handler that maps its result
  // without asking first would answer a failure.
  EXPECT_FALSE(batchFault(Error()));
}

// Checks both date parsers against Berlin, where midnight is 23:00 UTC of the day before in winter
// and 22:00 UTC in summer.
TEST(BatchDates, CalendarDayAndProductionMoment) {
  const time::Zone berlin = time::LoadZone("Europe/Berlin").value();
  struct Case {
    std::string text;
    bool production;
    std::optional<time::Time> want;
  };
  // Refused are a month without its leading zero, a day that does not exist, a time given to the
  // calendar day parser, a fourth fraction digit, an offset in place of "Z" and empty text. With
  // one or three fraction digits the time is accepted: ".1" becomes 100 milliseconds.
  const std::vector<Case> cases = {
      {"2025-03-07", false, time::Date(2025, 3, 6, 23, 0, 0)},
      {"2025-07-07", true, time::Date(2025, 7, 6, 22, 0, 0)},
      {"2024-2-03", false, std::nullopt},
      {"2024-02-30", false, std::nullopt},
      {"2025-03-07T09:30:00Z", false, std::nullopt},
      {"2025-03-07T09:30:00Z", true, time::Date(2025, 3, 7, 9, 30, 0)},
      {"2025-03-07T09:30:00.1Z", true, time::Date(2025, 3, 7, 9, 30, 0, 100'000'000)},
      {"2025-03-07T09:30:00.123Z", true, time::Date(2025, 3, 7, 9, 30, 0, 123'000'000)},
      {"2025-03-07T09:30:00.1234Z", true, std::nullopt},
      {"2025-03-07T09:30:00+01:00", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag picks the parser. The text "2025-03-07T09:30:00Z" stands in the table twice to show
    // that just the production parser takes it.
    auto [t, ok] = c.production ? parseProductionDate(c.text, berlin) : parseCalendarDay(c.text, berlin);
    EXPECT_EQ(ok, c.want.has_value());
    // The line above has already reported a disagreement; this condition merely keeps an absent
    // expectation from being dereferenced.
    if (c.want && ok) {
      EXPECT_TRUE(t == *c.want);
    }
  }
}

// An open batch with no signature and no recorded weights. Status is left at its default, which
// the answers show as "open", and product fields such as genetics stay empty, so the golden JSON
// can check that they are left out. Numbers passed in should belong to charge STRA-51B, because
// the charge below is fixed.
bp::Batch fixture(std::string nr = "STRA-51B-D01") {
  bp::Batch b;
  b.Nr = bp::ParseNr(nr).value();
  b.Charge = bp::ParseCharge("STRA-51B").value();
  // The production day is a Berlin calendar day. 09:30 UTC is 10:30 there, so the day is
  // 2025-03-07, which the list summary later asks for.
  b.Day = production::DayOf(time::Date(2025, 3, 7, 9, 30, 0), time::LoadZone("Europe/Berlin").value());
  b.Product.Name = "Pedanios 22/1";
  b.Product.Key = "pedanios-22-1";
  b.Product.PZN = "12345678";
  b.Product.Kind = bp::Kind::kFlower;
  b.Product.THC = "22 %";
  b.FillWeight = bp::Milligrams(5000);
  b.PackageCount = 10;
  // 10 packages of 5000 mg each. The value is written out and not computed, so a test that changes
  // PackageCount leaves this total as it is.
  b.TotalWeight = bp::Milligrams(50000);
  b.ProducedAt = time::Date(2025, 3, 7, 9, 30, 0);
  b.UsableUntil = time::Date(2025, 9, 7, 9, 30, 0);
  b.StorageLocation = "Tresor 2";
  b.SoldCount = 0;
  b.CreatedAt = time::Date(2025, 3, 7, 9, 31, 0);
  // Equal to CreatedAt as in a batch that was not touched since its creation. The weights test can
  // therefore see that a change moves it to kNow.
  b.UpdatedAt = b.CreatedAt;
  return b;
}

// A valid 40 by 12 picture, white with a black diagonal, sent through the real parser. The result
// is dereferenced unchecked, so a picture that ParseDrawing refuses would break the helper itself.
signatures::Drawing drawing() {
  using signatures::testpng::Form;
  using signatures::testpng::Pixel;
  const std::string png = signatures::testpng::Make(Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t y) {
    return x == y ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
  });
  return *signatures::ParseDrawing(codec::Base64Encode(png));
}

// b released with a drawn signature that verifies under kKey.
bp::Batch releasedDrawn(bp::Batch b) {
  // Takes the batch by value, so the caller's copy stays unsigned. Fields that belong to the
  // signed payload must be set before the call, since the signature is computed over the batch as
  // it arrives here.
  b.Status = bp::Status::kReleased;
  bp::Signature s;
  s.Kind = bp::SignatureKind::kDrawn;
  s.PayloadVersion = bp::kPayloadVersionDrawn;
  s.Algorithm = std::string(bp::kAlgorithmDrawn);
  s.SignedBy = "Dr. Anna Berger";
  s.SignedAt = time::Date(2025, 3, 8, 10, 0, 0);
  s.Account =
      bp::Account{"acc-7", "anna", bp::AccountRole::kPharmacist, bp::AccountSource::kSettings, kPharmacy.String()};
  s.Drawing = drawing();
  // Computed last, over the tenant, the batch and the otherwise complete signature. Changing the
  // signer's name afterwards makes the release "invalid", as the golden test shows, whereas a
  // later sale leaves it "verified".
  s.Value = bp::batchproductiontest::HMACHex(kKey, bp::ReleasePayload(kPharmacy, b, s).value());
  b.Signature = s;
  return b;
}

// A session for kPharmacy unless told otherwise; its role is Admin. Passing nullopt leaves the
// tenant unset, which goes with the platform scope, while passing tenant::ID() builds a tenant
// session whose tenant is empty. The gates answer these two with different codes.
auth::Session pharmacist(std::optional<tenant::ID> t = kPharmacy, authz::Scope scope = authz::Scope::Tenant) {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = scope;
  if (t) s.Tenant = *t;
  s.Role = authz::Role::Admin;
  s.Version = 1;
  return s;
}

// The harness behind these tests: an in-memory store, the dependencies of the area and a way to
// send a request. Members that the constructor does not set stay empty, so routes that need a
// releaser, a fulfilment service, a catalogue or a renderer answer "internal.unavailable" until a
// test supplies one.
struct batchRoutes {
  std::shared_ptr<bp::batchproductiontest::FakeBatchRepository> store =
      std::make_shared<bp::batchproductiontest::FakeBatchRepository>();
  BatchProductionDeps deps;

  batchRoutes() {
    // Store, clock and location are filled in here, and the gate tests take away the clock or the
    // location to make the area unready. The internal verifier uses kKey so that releases from
    // releasedDrawn can be checked.
    deps.Batches = store;
    deps.Clock = std::make_shared<time::FakeClock>(kNow);
    deps.Location = time::LoadZone("Europe/Berlin").value();
    deps.Verifiers.Internal = std::make_shared<bp::batchproductiontest::HMACVerifier>(std::string(kKey));
  }

  // Writes straight to the store and skips the rules of the routes, so a test can set up states
  // that no request would produce. It replaces a batch of the same number. The assertion leaves
  // just this helper; the test itself runs on.
  void put(const bp::Batch& b) { ASSERT_FALSE(store->Save(Context(), kPharmacy, b)); }

  // Reads past the routes, for kPharmacy and from the in-memory store. An empty result means that
  // there is no such batch; the number must be valid, since the parse result is unwrapped without
  // a check.
  std::optional<bp::Batch> stored(std::string_view nr) {
    return store->Get(Context(), kPharmacy, bp::ParseNr(nr).value()).value();
  }

  // Builds a new mux for each request from a copy of deps, so what a test changes in deps counts
  // from the next call on. The store is shared by pointer and keeps its contents between calls.
  // Without a session the request goes out as an anonymous one.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::optional<auth::Session> session = pharmacist()) {
    http::ServeMux mux;
    // Passes the registrations on to the mux and remembers them, so that the comparison two lines
    // below has something to look at.
    recordingMux rec(mux);
    RegisterBatchProduction(rec, std::make_shared<const BatchProductionDeps>(deps));
    // Each request also proves that the registered routes and the mount list named
    // "batch-production" agree. Adding a route in one place and not in the other fails nearly
    // every test here.
    EXPECT_TRUE(routeListDrift(rec.registered(), mountList("batch-production")).empty());
    auto r = http::NewRequest(method, target, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    // Puts the session into the request context directly, so no test has to sign in first.
    if (session) r.SetContext(withCarriedSession(Context(), carriedSession{*session, "key-1"}));
    return http::ServeInProcess(mux, std::move(r)).value();
  }
};

// Method, readiness, scope and the addressed batch, first failure wins, on every route built here.
TEST(BatchGates, CheckOrderPerRoute) {
  struct Route {
    std::string method, suffix, body;
  };
  // The bodies are well-formed for their routes, so an expected refusal comes from a gate and not
  // from reading the body.
  const std::vector<Route> routes = {{"GET", "", ""},
                                     {"DELETE", "", ""},
                                     {"PUT", "/weights", R"({"weighedAmountsMg":[]})"},
                                     {"POST", "/sales", R"({"quantity":1})"}};
  struct Case {
    std::string name;
    std::string method;  // "" the route's own
    bool ready;
    std::optional<auth::Session> session;
    std::string nr;
    int status;
    std::string code;
  };
  // Three sessions without a usable tenant: the platform scope, a tenant session that names the
  // reserved platform tenant, and a tenant session with an empty tenant. The first two share one
  // code, the third answers "tenant.unknown".
  const auto platform = pharmacist(std::nullopt, authz::Scope::Platform);
  const auto reserved = pharmacist(tenant::PlatformScope);
  const auto nameless = pharmacist(tenant::ID());
  // Several rows break later gates as well, and this is what proves the order. The first has no
  // clock and no session, yet answers 405; the second adds a lower-case number and still answers
  // 503; the empty tenant comes with a lower-case number and answers 403. The encoded slash must
  // reach the number check and answer 400, not fall out of the routing.
  const std::vector<Case> cases = {
      {"method before readiness", "PATCH", false, std::nullopt, "STRA-51B-D01", 405, "request.method_not_allowed"},
      {"readiness before the session", "", false, std::nullopt, "stra-51b-d01", 503, "internal.unavailable"},
      {"no session", "", true, std::nullopt, "STRA-51B-D01", 401, "auth.required"},
      {"platform session", "", true, platform, "STRA-51B-D01", 403, "authz.platform_admin_has_no_tenant_data"},
      {"reserved platform tenant", "", true, reserved, "STRA-51B-D01", 403, "authz.platform_admin_has_no_tenant_data"},
      {"invalid tenant", "", true, nameless, "stra-51b-d01", 403, "tenant.unknown"},
      {"lower-case number", "", true, pharmacist(), "stra-51b-d01", 400, "batch.number_invalid"},
      {"number with a slash", "", true, pharmacist(), "STRA%2FD01", 400, "batch.number_invalid"},
      {"unknown number", "", true, pharmacist(), "STRA-51B-D09", 404, "batch.not_found"},
  };
  // 4 routes times 9 cases gives 36 requests, each on its own harness, so a DELETE or a removed
  // clock cannot influence the next one.
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.method + route.suffix + ": " + c.name);
      batchRoutes api;
      api.put(fixture());
      // An absent clock is enough to make the area unready. The collection test below removes the
      // location instead, so both members are covered.
      if (!c.ready) api.deps.Clock = nullptr;
      auto got = api.serve(c.method.empty() ? route.method : c.method,
                           "/api/v1/batch-production/" + c.nr + route.suffix, route.body, c.session);
      EXPECT_EQ(got.Code, c.status) << got.Body;
      EXPECT_EQ(ErrorCode(got), c.code);
      // A 405 has to tell the client which methods the path does accept.
      if (c.status == 405) {
        EXPECT_FALSE(got.Header().Get("Allow").empty());
      }
    }
  }
}

// The same order of gates for the path without a number, where listing and creating live.
TEST(BatchGates, CheckOrderOnTheCollection) {
  struct Case {
    std::string name, method;
    bool ready;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  };
  // The request body is a lone "{" for every row. A creation that read its body before checking
  // the session or the tenant would complain about the JSON instead of giving the expected code.
  const std::vector<Case> cases = {
      {"method first", "DELETE", false, std::nullopt, 405, "request.method_not_allowed"},
      {"list readiness", "GET", false, std::nullopt, 503, "internal.unavailable"},
      {"create readiness", "POST", false, std::nullopt, 503, "internal.unavailable"},
      {"list without session", "GET", true, std::nullopt, 401, "auth.required"},
      {"create by the platform", "POST", true, pharmacist(std::nullopt, authz::Scope::Platform), 403,
       "authz.platform_admin_has_no_tenant_data"},
      {"create before the body is read", "POST", true, pharmacist(tenant::ID()), 403, "tenant.unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    batchRoutes api;
    if (!c.ready) api.deps.Location.reset();
    auto got = api.serve(c.method, "/api/v1/batch-production", "{", c.session);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
  }
  // HEAD is listed though the routes speak of GET and POST, and the same text must stand in the
  // header and in the error parameters.
  auto refused = batchRoutes().serve("DELETE", "/api/v1/batch-production");
  EXPECT_EQ(refused.Header().Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(ErrorParams(refused.Body), R"({"allowed":"GET, HEAD, POST"})");
}

// The common start of one batch's JSON, cut off after "remaining" so that a test can append the
// status and the release. It fixes the member order and which values are written when they are
// empty: false and 0 appear, empty texts such as genetics or notes do not, and an unset route
// shows as "none".
constexpr std::string_view kGoldenBatch =
    R"({"batchNumber":"STRA-51B-D01","sourceBatch":"STRA-51B","day":"2025-03-07",)"
    R"("product":{"name":"Pedanios 22/1","key":"pedanios-22-1","pzn":"12345678","kind":"flower","thc":"22 %",)"
    R"("irradiated":false},"applicationRoute":"none","fillWeightMg":5000,"packageCount":10,"totalWeightMg":50000,)"
    R"("producedAt":"2025-03-07T09:30:00Z","useByDate":"2025-09-07T09:30:00Z","expired":false,)"
    R"("storageLocation":"Tresor 2","soldCount":0,"remaining":10,)";

// Compares the complete body, final line break included, for an open batch and a verified one, and
// then looks at a release that fails its check.
TEST(BatchRoutes, OneBatchGolden) {
  {
    SCOPED_TRACE("open");
    batchRoutes api;
    api.put(fixture());
    auto got = api.serve("GET", "/api/v1/batch-production/STRA-51B-D01");
    EXPECT_EQ(got.Code, 200);
    EXPECT_EQ(got.Body,
              std::string(kGoldenBatch) +
                  R"("status":"open","createdAt":"2025-03-07T09:31:00Z","updatedAt":"2025-03-07T09:31:00Z"})" + "\n");
    // An open batch has nothing to verify, so the integrity header reads as empty instead of
    // carrying a verdict.
    EXPECT_EQ(got.Header().Get("X-Veltrano-Release-Integrity"), "");
  }
  {
    SCOPED_TRACE("drawn and verified");
    batchRoutes api;
    const bp::Batch b = releasedDrawn(fixture());
    api.put(b);
    // Sent as HEAD on purpose: the in-process answer of this route still holds the JSON, so the
    // row checks that HEAD is served and what it computes in one go.
    auto got = api.serve("HEAD", "/api/v1/batch-production/STRA-51B-D01");
    EXPECT_EQ(got.Code, 200);
    EXPECT_EQ(got.Header().Get("X-Veltrano-Release-Integrity"), "verified");
    EXPECT_EQ(got.Body, std::string(kGoldenBatch) + R"("status":"released","release":{"signatureImage":")" +
                            b.Signature->Drawing->Image +
                            R"(","kind":"drawn","algorithm":"HMAC-SHA256","signedBy":"Dr. Anna Berger",)"
                            R"("signedAt":"2025-03-08T10:00:00Z","integrity":"verified","container":"unknown",)"
                            R"("qualifiedContainer":false},"createdAt":"2025-03-07T09:31:00Z",)"
                            R"("updatedAt":"2025-03-07T09:31:00Z"})" +
                            "\n");
    // The list form never shows the image.
    const std::string listed =
        json::Marshal(documentOf(kNow, b, bp::VerifyRelease(kPharmacy, api.deps.Verifiers, b))).value();
    EXPECT_EQ(listed.find("signatureImage"), std::string::npos);
  }
  {
    SCOPED_TRACE("a release that does not verify shows no image");
    batchRoutes api;
    bp::Batch b = releasedDrawn(fixture());
    // Changed after signing, so the stored value no longer matches the payload. The batch is still
    // answered, but with "invalid" in the header and without the drawn image.
    b.Signature->SignedBy = "Someone Else";
    api.put(b);
    auto got = api.serve("GET", "/api/v1/batch-production/STRA-51B-D01");
    EXPECT_EQ(got.Header().Get("X-Veltrano-Release-Integrity"), "invalid");
    EXPECT_EQ(got.Body.find("signatureImage"), std::string::npos);
  }
}

// Calls the view function directly, so the moment and the batch can be set to values that lie
// exactly on a boundary.
TEST(BatchViews, ExpiryRemainingAndOmissions) {
  bp::Batch b = fixture();
  // 12 sold of 10 packages would leave -2; the view must stop at 0 and still report the 12.
  b.SoldCount = 12;
  // A weights list that exists but holds nothing is left out of the JSON, just as when there is
  // none.
  b.ActualWeights = std::vector<bp::Milligrams>{};
  // The moment passed in equals UsableUntil, which already counts as expired.
  const std::string at_expiry = json::Marshal(documentOf(b.UsableUntil, b, bp::Integrity())).value();
  EXPECT_NE(at_expiry.find(R"("expired":true,)"), std::string::npos);
  EXPECT_NE(at_expiry.find(R"("soldCount":12,"remaining":0,)"), std::string::npos);
  EXPECT_EQ(at_expiry.find("weighedAmountsMg"), std::string::npos);
  EXPECT_EQ(at_expiry.find("productType"), std::string::npos);
  // The bare word also matches "released", so this line checks both that there is no release
  // member and that the status is not the released one.
  EXPECT_EQ(at_expiry.find("release"), std::string::npos);
  // A zero time lies before any production date, but it means that no use-by date is known and
  // must not count as expired.
  b.UsableUntil = time::Time();
  EXPECT_NE(json::Marshal(documentOf(kNow, b, bp::Integrity())).value().find(R"("expired":false,)"), std::string::npos);
}

// First sends a series of refused changes to one shared store, then proves that nothing moved, and
// last makes the accepted changes on the same batches.
TEST(BatchRoutes, DeleteWeightsAndSales) {
  batchRoutes api;
  api.put(fixture("STRA-51B-D01"));
  bp::Batch signed_open = releasedDrawn(fixture("STRA-51B-D02"));
  // A contradictory batch, signed but with the status open. The refusal of its deletion shows that
  // the signature alone protects a batch, whatever its status says.
  signed_open.Status = bp::Status::kOpen;
  api.put(signed_open);
  api.put(releasedDrawn(fixture("STRA-51B-D03")));
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code, params;
  };
  // The released batch gets ten weights, the right count, so its refusal can come just from the
  // release. A negative quantity is a return: 0 sold minus 1 would fall below zero, and the answer
  // names the current count. 11 is one more than the 10 in stock.
  const std::vector<Case> cases = {
      {"delete a signed open batch", "DELETE", "STRA-51B-D02", "", 409, "batch.already_released", "{}"},
      {"weights of another count", "PUT", "STRA-51B-D01/weights", R"({"weighedAmountsMg":[5000,5000]})", 422,
       "batch.weight_count_mismatch", R"({"expected":10,"got":2})"},
      {"weights of a released batch", "PUT", "STRA-51B-D03/weights", R"({"weighedAmountsMg":[1,1,1,1,1,1,1,1,1,1]})",
       409, "batch.already_released", "{}"},
      {"sale of an open batch", "POST", "STRA-51B-D01/sales", R"({"quantity":1})", 409, "batch.not_released", "{}"},
      {"sale above the stock", "POST", "STRA-51B-D03/sales", R"({"quantity":11})", 409, "batch.stock_insufficient",
       R"({"remaining":10})"},
      {"return below zero", "POST", "STRA-51B-D03/sales", R"({"quantity":-1})", 409, "batch.sold_count_negative",
       R"({"soldCount":0})"},
      {"sale body with an unknown member", "POST", "STRA-51B-D03/sales", R"({"quantity":1,"x":1})", 400,
       "request.invalid_parameter", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = api.serve(c.method, "/api/v1/batch-production/" + c.target, c.body);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    // An empty text means that the row does not look at the parameters; "{}" would demand that
    // there are none.
    if (!c.params.empty()) {
      EXPECT_EQ(ErrorParams(got.Body), c.params) << got.Body;
    }
  }
  // Nothing changed on any refusal.
  EXPECT_EQ(api.stored("STRA-51B-D01"), fixture("STRA-51B-D01"));
  // The refused sale of 11 and the refused return must both leave the count at 0, or the sale of 4
  // below would not end at 4.
  EXPECT_EQ(api.stored("STRA-51B-D03")->SoldCount, 0);
  EXPECT_TRUE(api.stored("STRA-51B-D02").has_value());

  // Ten weights for ten packages, each a different value, so the answer also shows that their
  // order is kept.
  auto weighed = api.serve("PUT", "/api/v1/batch-production/STRA-51B-D01/weights",
                           R"({"weighedAmountsMg":[5001,5002,5003,5004,5005,5006,5007,5008,5009,5010]})");
  EXPECT_EQ(weighed.Code, 200) << weighed.Body;
  EXPECT_NE(weighed.Body.find(R"("weighedAmountsMg":[5001,5002,5003,5004,5005,5006,5007,5008,5009,5010],)"),
            std::string::npos);
  // The new time comes from the fixed clock, not from the machine, which is why it can be compared
  // exactly.
  EXPECT_EQ(api.stored("STRA-51B-D01")->UpdatedAt, kNow);

  // 4 of 10 sold leaves 6. The release must still verify after the sale, because selling is normal
  // work on a signed batch.
  auto sold = api.serve("POST", "/api/v1/batch-production/STRA-51B-D03/sales", R"({"quantity":4})");
  EXPECT_EQ(sold.Code, 200) << sold.Body;
  EXPECT_NE(sold.Body.find(R"("soldCount":4,"remaining":6,)"), std::string::npos) << sold.Body;
  EXPECT_EQ(sold.Header().Get("X-Veltrano-Release-Integrity"), "verified");

  // Recorded weights do not stand in the way of deleting an unsigned batch. A second delete
  // answers "batch.not_found", so repeating the call is not silently accepted.
  EXPECT_EQ(api.serve("DELETE", "/api/v1/batch-production/STRA-51B-D01").Code, 204);
  EXPECT_FALSE(api.stored("STRA-51B-D01").has_value());
  EXPECT_EQ(ErrorCode(api.serve("DELETE", "/api/v1/batch-production/STRA-51B-D01")), "batch.not_found");
}

// The services behind these routes are not set in the plain harness. The POST to coverage is
// therefore unavailable, but the GET to the same path is refused for its method first.
TEST(BatchRoutes, PendingRoutesAnswerUnavailableAfterTheirMethod) {
  batchRoutes api;
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/batch-production/coverage")), "internal.unavailable");
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/batch-production/coverage")), "request.method_not_allowed");
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/batch-production/releases")), "internal.unavailable");
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/batch-production/products")), "internal.unavailable");
}

// ---- The list ----

// The batch numbers of a list answer, in order.
std::vector<std::string> numbersOf(const std::string& body) {
  // Searches the text instead of parsing it, which is enough because batch numbers contain no
  // quotation marks. The order of the result is the order in the answer.
  std::vector<std::string> out;
  for (auto pos = body.find(R"("batchNumber":")"); pos != std::string::npos;
       pos = body.find(R"("batchNumber":")", pos + 1)) {
    // 15 is the length of the searched text, including the quotation mark that opens the value;
    // the number runs from there to the next mark.
    const auto from = pos + 15;
    out.push_back(body.substr(from, body.find('"', from) - from));
  }
  return out;
}

// Each query has to be refused with the name of the parameter at fault, and with two bad ones the
// first in the checking order is named.
TEST(BatchList, ParametersAreCheckedInOrder) {
  struct Case {
    std::string query, parameter;
  };
  // A direction without a sort column is refused under "order" even though "desc" is a valid word.
  // The last row has a bad day and a bad size and must name the day.
  const std::vector<Case> cases = {
      {"day=2024-2-3", "day"},
      {"day=2024-02-30", "day"},
      {"size=201", "size"},
      {"page=0", "page"},
      {"sort=colour", "sort"},
      {"order=desc", "order"},
      {"sort=stock&order=up", "order"},
      {"day=x&size=0", "day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    batchRoutes api;
    auto got = api.serve("GET", "/api/v1/batch-production?" + c.query);
    EXPECT_EQ(got.Code, 400);
    EXPECT_EQ(ErrorCode(got), "request.invalid_parameter");
    EXPECT_EQ(ErrorParams(got.Body), R"({"parameter":")" + c.parameter + R"("})");
  }
}

// Separates the two halves of the summary: the totals cover the stored batches, while runs and
// quota belong to the requested day.
TEST(BatchList, SummaryOfAnEmptyDay) {
  batchRoutes api;
  api.put(fixture());
  // The one batch was made on 7 March, so on 9 March it counts in "total" and "open" but gives no
  // run and no quota entry. An open batch adds nothing to "stock". Without a shelf-life source the
  // proposal is three months.
  auto got = api.serve("HEAD", "/api/v1/batch-production?day=2025-03-09");
  EXPECT_EQ(got.Code, 200);
  EXPECT_NE(got.Body.find(R"("page":1,"size":50,"total":1,"summary":{"total":1,"open":1,"released":0,"stock":0,)"
                          R"("expired":0,"sold":0,"day":"2025-03-09","runs":0,)"
                          R"("quota":{"limit":100,"produced":0,"products":[]},)"
                          R"("shelfLife":{"amount":3,"unit":"months"}}})"),
            std::string::npos)
      << got.Body;
  // Today is the default day; a failing shelf-life source only drops the proposal.
  api.deps.ShelfLife = nullptr;
  // Fails each time it is asked. In the list this must cost just the "shelfLife" member, whereas a
  // creation answers the source's error to the client, as ContextSources shows.
  struct failingShelf final : BatchShelfLife {
    Result<shelflife::Period> DefekturShelfLife(const Context&, const tenant::ID&) override {
      return std::unexpected(errors::New("settings: down"));
    }
  };
  api.deps.ShelfLife = std::make_shared<failingShelf>();
  // The day of the stored batch: 10 packages made, 90 of 100 left. The quota entry is keyed by the
  // PZN and not by the product key, which is what lets differently named runs share one limit.
  got = api.serve("GET", "/api/v1/batch-production?day=2025-03-07");
  EXPECT_EQ(got.Code, 200);
  EXPECT_NE(got.Body.find(R"("day":"2025-03-07","runs":1,"quota":{"limit":100,"produced":10,"products":[)"
                          R"({"key":"pzn:12345678","productName":"Pedanios 22/1","pzn":"12345678","produced":10,)"
                          R"("remaining":90}]}})"),
            std::string::npos)
      << got.Body;
}

// Five batches whose columns are laid out so that equal, blank and absent values meet in the sort
// orders below.
TEST(BatchList, SortingAndPaging) {
  batchRoutes api;
  // Created one minute apart: the store lists D05 first.
  const std::vector<std::string> products = {"Äpfel", "apfel", "Birne", "Zitrone", "Apfel"};
  // D01 to D05 are created in rising order but produced in falling order, from 09:30 for D01 to
  // 09:26 for D05. D02 gets a blank storage location, and D01 and D04 are released with 10 and 13
  // packages.
  for (int i = 0; i < 5; ++i) {
    bp::Batch b = fixture("STRA-51B-D0" + std::to_string(i + 1));
    b.Product.Name = products[i];
    b.ProducedAt = time::Date(2025, 3, 7, 9, 30 - i, 0);
    b.CreatedAt = time::Date(2025, 3, 7, 10, i, 0);
    b.StorageLocation = i == 1 ? " " : "Fach " + std::to_string(5 - i);
    b.PackageCount = 10 + i;
    // Signed after its other fields are set, so that the signature covers the product name and
    // package count given to it above.
    if (i == 0 || i == 3) b = releasedDrawn(b);
    api.put(b);
  }
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Equal keys keep the store's order, D05 down to D01. By stock, D04 with 13 comes before D01
  // with 10, and the unreleased ones follow as D05, D03, D02. By signer, D04 and D01 share one
  // name, so they keep the store's order too. With size 2, page 3 holds the fifth batch and page 4
  // is empty but not an error.
  const std::vector<Case> cases = {
      {"", {"STRA-51B-D05", "STRA-51B-D04", "STRA-51B-D03", "STRA-51B-D02", "STRA-51B-D01"}},
      {"sort=number", {"STRA-51B-D01", "STRA-51B-D02", "STRA-51B-D03", "STRA-51B-D04", "STRA-51B-D05"}},
      // Äpfel, apfel and Apfel fold alike and keep the store's order.
      {"sort=product", {"STRA-51B-D05", "STRA-51B-D02", "STRA-51B-D01", "STRA-51B-D03", "STRA-51B-D04"}},
      {"sort=producedAt", {"STRA-51B-D05", "STRA-51B-D04", "STRA-51B-D03", "STRA-51B-D02", "STRA-51B-D01"}},
      {"sort=dates", {"STRA-51B-D05", "STRA-51B-D04", "STRA-51B-D03", "STRA-51B-D02", "STRA-51B-D01"}},
      // A blank storage location comes last in both directions.
      {"sort=storage&order=desc", {"STRA-51B-D01", "STRA-51B-D03", "STRA-51B-D04", "STRA-51B-D05", "STRA-51B-D02"}},
      // Unreleased batches come last, also in descending order.
      {"sort=stock&order=desc", {"STRA-51B-D04", "STRA-51B-D01", "STRA-51B-D05", "STRA-51B-D03", "STRA-51B-D02"}},
      {"sort=signedBy", {"STRA-51B-D04", "STRA-51B-D01", "STRA-51B-D05", "STRA-51B-D03", "STRA-51B-D02"}},
      {"sort=number&size=2&page=3", {"STRA-51B-D05"}},
      {"sort=number&size=2&page=4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = api.serve("GET", "/api/v1/batch-production?" + c.query);
    EXPECT_EQ(got.Code, 200) << got.Body;
    EXPECT_EQ(numbersOf(got.Body), c.want);
    // The total counts the batches before paging, so it stays 5 even on the empty page.
    EXPECT_NE(got.Body.find(R"("total":5,)"), std::string::npos);
    // The list never shows a drawn image, even of a verified release.
    EXPECT_EQ(got.Body.find("signatureImage"), std::string::npos);
  }
}

// ---- Creation ----

std::string creation(std::string_view members) {
  // A complete creation body with room for more members. The blanks around the product name, and
  // the lower-case, slashed charge, are there to be cleaned up: " l-12/3 " has to become "L-123".
  std::string body =
      R"({"productName":" Pedanios 22/1 ","pzn":"12345678","productKind":"flower","sourceBatch":" l-12/3 ",)"
      R"("fillWeightMg":5000,"packageCount":10)";
  // Members are appended at the end and may repeat one from above. A second "packageCount" of 101
  // leads to "batch.run_too_large", so the tests count on the later value winning.
  if (!members.empty()) body += std::string(",") + std::string(members);
  return body + "}";
}

// Collects the field checks: one request with four bad values gets four entries, in a fixed order,
// instead of one refusal at a time.
TEST(BatchCreate, FieldProblemsTogetherInOrder) {
  batchRoutes api;
  // "Flower" fails for its capital letter, the production time for its offset and the use-by date
  // for the month without a leading zero. The absent charge and package count are not reported
  // beside them.
  auto got = api.serve("POST", "/api/v1/batch-production",
                       R"({"productKind":"Flower","applicationRoute":"nasal","producedAt":"2025-03-07T09:30:00+01:00",)"
                       R"("usableUntil":"2025-9-07"})");
  EXPECT_EQ(got.Code, 422);
  EXPECT_EQ(ErrorParams(got.Body),
            R"({"fields":[{"field":"productKind","code":"validation.malformed","params":{"pattern":"flower|extract"}},)"
            R"({"field":"applicationRoute","code":"validation.malformed","params":{"pattern":"inhalation|peroral"}},)"
            R"({"field":"producedAt","code":"validation.malformed",)"
            R"("params":{"pattern":"YYYY-MM-DD | YYYY-MM-DDThh:mm:ss[.sss]Z"}},)"
            R"({"field":"usableUntil","code":"validation.malformed","params":{"pattern":"YYYY-MM-DD"}}]})");
  // An empty kind is malformed like a wrong one. The dates and the route are absent here and raise
  // no problem, so leaving them out is allowed.
  EXPECT_EQ(
      ErrorParams(api.serve("POST", "/api/v1/batch-production", R"({"productKind":""})").Body),
      R"({"fields":[{"field":"productKind","code":"validation.malformed","params":{"pattern":"flower|extract"}}]})");
}

// Runs single creations against the rules for dates, size, charge and numbering, and checks the
// store after each one.
TEST(BatchCreate, RulesAndNumbering) {
  // kNow is 2025-03-10 13:00 in Berlin; the production moment defaults to it.
  struct Case {
    std::string name, members;
    int status;
    std::string code, part;
  };
  // The use-by date may lie from one day to twelve months after production, both ends included,
  // and takes over the local hour of production: 13:00 in Berlin, which is 12:00 UTC. A bare
  // production day means Berlin midnight, hence 23:00 UTC of 9 March. A charge of " / " has
  // nothing left after cleaning. The first row sends "inhalation" for a flower and gets "none"
  // back.
  const std::vector<Case> cases = {
      {"first run of a normalised charge", R"("applicationRoute":"inhalation")", 201, "",
       R"({"batchNumber":"L-123-D01","sourceBatch":"L-123","day":"2025-03-10",)"
       R"("product":{"name":"Pedanios 22/1","pzn":"12345678","kind":"flower","irradiated":false},)"
       R"("applicationRoute":"none",)"},
      {"usable until the production day itself", R"("usableUntil":"2025-03-10")", 422, "validation.failed",
       R"("params":{"max":"2026-03-10","min":"2025-03-11"})"},
      {"usable until one day later", R"("usableUntil":"2025-03-11")", 201, "", R"("useByDate":"2025-03-11T12:00:00Z")"},
      {"usable until twelve months later", R"("usableUntil":"2026-03-10")", 201, "",
       R"("useByDate":"2026-03-10T12:00:00Z")"},
      {"usable until a day past twelve months", R"("usableUntil":"2026-03-11")", 422, "validation.failed", ""},
      {"tomorrow", R"("producedAt":"2025-03-11")", 422, "batch.production_date_invalid", ""},
      {"today at midnight", R"("producedAt":"2025-03-10")", 201, "", R"("producedAt":"2025-03-09T23:00:00Z")"},
      {"run too large", R"("packageCount":101)", 422, "batch.run_too_large",
       R"("params":{"limit":100,"requested":101})"},
      {"no charge", R"("sourceBatch":" / ")", 422, "batch.charge_required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, so numbering starts again at D01 and no package of an earlier
    // row counts toward the daily limit.
    batchRoutes api;
    auto got = api.serve("POST", "/api/v1/batch-production", creation(c.members));
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    // Rows with an empty part pass this line without a check, because an empty text is found in
    // any body.
    EXPECT_NE(got.Body.find(c.part), std::string::npos) << got.Body;
    // The batch must be in the store exactly when the answer was 201; a refused creation may not
    // leave one behind.
    EXPECT_EQ(api.stored("L-123-D01").has_value(), c.status == 201);
  }
}

// Runs of one PZN share the limit under whatever name they are entered. After 60 packages a run of
// 41 would reach 101 and is refused, while a run of 40 reaches exactly 100 and is accepted.
TEST(BatchCreate, DailyLimitAcrossRunsOfOnePZN) {
  batchRoutes api;
  EXPECT_EQ(api.serve("POST", "/api/v1/batch-production", creation(R"("packageCount":60)")).Code, 201);
  auto refused =
      api.serve("POST", "/api/v1/batch-production", creation(R"("productName":"Anderer Name","packageCount":41)"));
  EXPECT_EQ(refused.Code, 409);
  EXPECT_EQ(ErrorParams(refused.Body), R"({"already":60,"limit":100,"remaining":40,"requested":41})");
  auto accepted = api.serve("POST", "/api/v1/batch-production", creation(R"("packageCount":40)"));
  EXPECT_EQ(accepted.Code, 201);
  // The refused run reserved D02; the next run takes D03.
  EXPECT_NE(accepted.Body.find(R"("batchNumber":"L-123-D03")"), std::string::npos) << accepted.Body;
}

class shelfLifeOf final : public BatchShelfLife {
 public:
  // Takes a period or an error, so the same class serves as a working source, as one with an
  // unusable period and as one that fails.
  explicit shelfLifeOf(Result<shelflife::Period> p) : p_(std::move(p)) {}
  Result<shelflife::Period> DefekturShelfLife(const Context&, const tenant::ID&) override { return p_; }

 private:
  Result<shelflife::Period> p_;
};

class typeGate final : public BatchProductTypeGate {
 public:
  // Gives its one answer for whichever product it is asked about, so a row decides alone what the
  // gate says.
  explicit typeGate(products::GateAnswer a) : a_(std::move(a)) {}
  products::GateAnswer ProductType(const Context&, const tenant::ID&, std::string_view, std::string_view) override {
    return a_;
  }

 private:
  products::GateAnswer a_;
};

// Shows how the shelf-life source and the product type gate influence a creation, including what
// happens when either one is absent or fails.
TEST(BatchCreate, ContextSources) {
  struct Case {
    std::string name;
    std::shared_ptr<BatchShelfLife> shelf;
    std::shared_ptr<BatchProductTypeGate> types;
    std::string members;
    int status;
    std::string code, part;
  };
  bp::ProductTypeRef ref{"pt-1", "PL-1", "HV-2", "PV-3", "Dr. Ute Kern", time::Date(2025, 1, 2, 8, 0, 0)};
  // Months are added on the Berlin clock: 10 March 13:00 becomes 10 June 13:00, which is 11:00 UTC
  // in summer time, while two weeks stay in winter time and give 12:00 UTC. One month from
  // midnight of 31 January is midnight of 28 February, 23:00 UTC the day before. 13 months is no
  // valid period and falls back to three. An error of the gate goes before the absent type: 403,
  // not 409.
  const std::vector<Case> cases = {
      {"no sources: three months", nullptr, nullptr, "", 201, "", R"("useByDate":"2025-06-10T11:00:00Z")"},
      {"stored shelf life", std::make_shared<shelfLifeOf>(shelflife::Period{2, std::string(shelflife::kWeeks)}),
       nullptr, "", 201, "", R"("useByDate":"2025-03-24T12:00:00Z")"},
      {"one month from 31 January ends with February",
       std::make_shared<shelfLifeOf>(shelflife::Period{1, std::string(shelflife::kMonths)}), nullptr,
       R"("producedAt":"2025-01-31")", 201, "", R"("useByDate":"2025-02-27T23:00:00Z")"},
      {"an invalid stored shelf life falls back to three months",
       std::make_shared<shelfLifeOf>(shelflife::Period{13, std::string(shelflife::kMonths)}), nullptr, "", 201, "",
       R"("useByDate":"2025-06-10T11:00:00Z")"},
      {"shelf-life source fails: answered as it reports",
       std::make_shared<shelfLifeOf>(std::unexpected(apperr::New("internal.unavailable"))), nullptr, "", 503,
       "internal.unavailable", ""},
      {"required product type missing", nullptr,
       std::make_shared<typeGate>(products::GateAnswer{std::nullopt, true, {}}), "", 409, "batch.product_type_missing",
       ""},
      {"released product type copied", nullptr, std::make_shared<typeGate>(products::GateAnswer{ref, true, {}}), "",
       201, "", R"("productType":{"key":"pt-1","plausibilityDocNumber":"PL-1","manufactureDocNumber":"HV-2",)"},
      {"gate fails", nullptr,
       std::make_shared<typeGate>(products::GateAnswer{std::nullopt, true, apperr::New("tenant.unknown")}), "", 403,
       "tenant.unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    batchRoutes api;
    // A null pointer is the row's way of having no such source; creation must then go on without
    // it.
    api.deps.ShelfLife = c.shelf;
    api.deps.Types = c.types;
    auto got = api.serve("POST", "/api/v1/batch-production", creation(c.members));
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    EXPECT_NE(got.Body.find(c.part), std::string::npos) << got.Body;
  }
}

// A store whose day count is stale: it always reports nothing produced yet, so only the store's own
// count inside its write can refuse.
class staleCount final : public bp::BatchRepository {
 public:
  // Keeps the real store and hands nearly every call on to it, so batches, numbers and the write
  // itself stay genuine.
  explicit staleCount(std::shared_ptr<bp::BatchRepository> inner) : inner_(std::move(inner)) {}
  // The check must be passed on unchanged. It is what the real store runs with its own count, and
  // that is the refusal the test waits for.
  Error Create(const Context& ctx, const tenant::ID& t, const bp::Batch& b, const production::Day& day,
               const bp::CreateCheck& check) override {
    return inner_->Create(ctx, t, b, day, check);
  }
  Result<std::optional<bp::Batch>> Get(const Context& ctx, const tenant::ID& t, const bp::Nr& nr) override {
    return inner_->Get(ctx, t, nr);
  }
  Result<std::vector<bp::Batch>> List(const Context& ctx, const tenant::ID& t) override { return inner_->List(ctx, t); }
  Error Save(const Context& ctx, const tenant::ID& t, const bp::Batch& b) override { return inner_->Save(ctx, t, b); }
  Result<bp::Batch> Update(const Context& ctx, const tenant::ID& t, const bp::Nr& nr,
                           const bp::BatchChange& change) override {
    return inner_->Update(ctx, t, nr, change);
  }
  Error Delete(const Context& ctx, const tenant::ID& t, const bp::Nr& nr) override {
    return inner_->Delete(ctx, t, nr);
  }
  Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& t, const bp::Charge& c) override {
    return inner_->NextBatchSequence(ctx, t, c);
  }
  // The one method that does not ask the inner store. With 0 packages reported, a run passes the
  // check made before the write even on a full day.
  Result<int> PackagesOfProductOnDay(const Context&, const tenant::ID&, const production::Day&,
                                     const bp::Product&) override {
    return 0;
  }

 private:
  std::shared_ptr<bp::BatchRepository> inner_;
};

// The routes over the real batch store.
class StoredBatches : public repository::repotest::StoreTest {
 protected:
  // Swaps the in-memory store for the real one. From then on put and stored of api_ still reach
  // the in-memory store, which the routes no longer use, so tests of this class look at the
  // answers or read through deps.Batches.
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base leaves just the base's function. Without this line the
    // setup would go on with a store that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    api_.deps.Batches = std::make_shared<repository::batches::Repository>(store_);
  }
  // Creates under tenant_ of the base class instead of kPharmacy, because the real store is set up
  // for that tenant.
  http::ResponseRecorder create(std::string_view members) {
    return api_.serve("POST", "/api/v1/batch-production", creation(members), pharmacist(tenant_));
  }
  batchRoutes api_;
};

// Two runs of 60 start together. Either alone fits under 100, both do not, so the limit has to
// hold inside the write and not just in the check before it.
TEST_F(StoredBatches, ParallelRunsShareTheDailyLimit) {
  // Both places exist before the threads start, and each thread writes its own, so neither the
  // vector nor an answer is shared.
  std::vector<http::ResponseRecorder> answers(2);
  {
    std::thread a([&] { answers[0] = create(R"("packageCount":60)"); });
    std::thread b([&] { answers[1] = create(R"("productName":"Pedanios anders","packageCount":60)"); });
    a.join();
    b.join();
  }
  int created = 0, refused = 0;
  for (const auto& got : answers) {
    if (got.Code == 201) ++created;
    if (ErrorCode(got) == "batch.daily_limit_exceeded") ++refused;
  }
  // Which run wins is left open. What counts is that exactly one is created and the other is
  // refused for the daily limit, not for some other reason.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 1);
  // The refused run's reservation stays unused: the next run skips it.
  auto next = create(R"("packageCount":40)");
  EXPECT_EQ(next.Code, 201) << next.Body;
  EXPECT_NE(next.Body.find(R"("batchNumber":"L-123-D03")"), std::string::npos) << next.Body;

  // With a stale count before the write, the store's own count refuses the run.
  api_.deps.Batches = std::make_shared<staleCount>(api_.deps.Batches);
  // The day is full with 60 and 40 packages, but the replaced count says 0. A run of 1 therefore
  // gets as far as the write before it is refused.
  auto late = create(R"("packageCount":1)");
  EXPECT_EQ(ErrorCode(late), "batch.daily_limit_exceeded") << late.Body;
  // "already" is 100 and not 0, which proves that the numbers in the refusal come from the store's
  // count inside the write.
  EXPECT_EQ(ErrorParams(late.Body), R"({"already":100,"limit":100,"remaining":0,"requested":1})");
}

// ---- Release ----

class pharmacistPassword final : public ReleaseAuthenticator {
 public:
  // Counts before it compares, so wrong passwords count too. Tests read the counter to show that a
  // refusal came before the password was looked at. On success the approver is derived from the
  // session.
  Result<ReleaseApprover> Confirm(const Context&, const auth::Session& s, std::string_view password) override {
    ++calls;
    if (password != "geheim") return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
    return approverOf(s);
  }
  int calls = 0;
};

class bracketTickets final : public qes::TicketSigner {
 public:
  // The ticket is the message in square brackets, so it is the same on each run and stops fitting
  // as soon as a character of the message differs.
  Result<std::string> SignTicket(std::string_view message) override { return "[" + std::string(message) + "]"; }
  Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) override {
    return ticket == "[" + std::string(message) + "]";
  }
};

// The batch routes with the internal signer, a card, the password check, the queue and the card station.
struct releaseRoutes : batchRoutes {
  // Password check and card are kept here as well as in deps, so a test can read how often the one
  // was asked and what the other has signed.
  std::shared_ptr<pharmacistPassword> password = std::make_shared<pharmacistPassword>();
  std::shared_ptr<bp::batchproductiontest::FakeCard> card = std::make_shared<bp::batchproductiontest::FakeCard>();

  releaseRoutes() {
    // Releaser and routes share one clock, and the internal signer uses kKey, the key that the
    // base harness gives to the verifier. The card is the second way to sign, chosen by the method
    // "qes".
    deps.Releaser = std::make_shared<bp::Releaser>(
        deps.Clock, std::make_shared<bp::batchproductiontest::HMACSigner>(std::string(kKey)), card);
    deps.Reauth = password;
    deps.Approvals = auth::NewThrottle(auth::Kind::Password).value();
    deps.Queue = std::make_shared<approvals::Queue>();
    deps.Identify = std::make_shared<recordingIdentifier>();
    // The handshake runs on the same fixed clock, so no time passes between prepare and finish,
    // however long a test takes.
    deps.Tickets = std::const_pointer_cast<qes::Handshake>(
        qes::NewHandshake(std::make_shared<bracketTickets>(), {qes::WithClock(deps.Clock)}).value());
    // Releases made by the fake card must verify under this key; the card row below expects
    // "verified" in the header.
    deps.Verifiers.QES = std::make_shared<bp::batchproductiontest::HMACVerifier>("card");
  }
};

// Sends one release per row and checks, beside the answer, how often the password was checked.
// That number shows how far the request came before it was refused.
TEST(BatchRelease, SingleInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(releaseRoutes&)> change;
    std::string nr, body;
    int status;
    std::string code;
    int confirmed;  // password checks
    bp::SignatureKind kind = bp::SignatureKind::kInternalRelease;
    std::string signedBy = "Dr. Anna Beispiel";
  };
  const auto none = [](releaseRoutes&) {};
  // Without a releaser even an unknown batch answers 503, and an unknown batch answers 404 even
  // with a body that is no JSON. A bad method is refused before the right password is looked at,
  // but whether the batch is already released is judged after the password, hence the count of 1.
  // The card row expects the signer's name from the card, the internal row the one from the
  // approver.
  const std::vector<Case> cases = {
      {"no releaser before the batch", [](releaseRoutes& a) { a.deps.Releaser = nullptr; }, "STRA-51B-D09", "{}", 503,
       "internal.unavailable", 0},
      {"no authority",
       [](releaseRoutes& a) {
         // The authority can come from the password check or from the identifier, so both have to
         // go before a release has nobody to vouch for it.
         a.deps.Reauth = nullptr;
         a.deps.Identify = nullptr;
       },
       "STRA-51B-D01", "{}", 503, "internal.unavailable", 0},
      {"unknown batch before the body", none, "STRA-51B-D09", "not json", 404, "batch.not_found", 0},
      {"bad method", none, "STRA-51B-D01", R"({"method":"stamp","password":"geheim"})", 422, "validation.failed", 0},
      {"no password", none, "STRA-51B-D01", R"({"method":"internal"})", 422, "validation.failed", 0},
      {"wrong password", none, "STRA-51B-D01", R"({"password":"falsch"})", 401, "auth.invalid_credentials", 1},
      {"already released", none, "STRA-51B-D02", R"({"password":"geheim"})", 409, "batch.already_released", 1},
      {"internal", none, "STRA-51B-D01", R"({"method":"","password":"geheim"})", 200, "", 1},
      {"card", none, "STRA-51B-D01", R"({"method":"qes","password":"geheim"})", 200, "", 1, bp::SignatureKind::kQESHBA,
       "Dr. Anna Berger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releaseRoutes api;
    api.put(fixture());
    api.put(releasedDrawn(fixture("STRA-51B-D02")));
    c.change(api);
    auto got = api.serve("POST", "/api/v1/batch-production/" + c.nr + "/release", c.body);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    EXPECT_EQ(api.password->calls, c.confirmed);
    // The rest reads the stored signature, which the refused rows do not create.
    if (c.status != 200) continue;
    EXPECT_EQ(got.Header().Get("X-Veltrano-Release-Integrity"), "verified");
    const auto stored = api.stored(c.nr);
    ASSERT_TRUE(stored && stored->Signature);
    EXPECT_EQ(stored->Signature->Kind, c.kind);
    EXPECT_EQ(stored->Signature->SignedBy, c.signedBy);
    // The card must have signed for the method "qes" and must not have been used for an internal
    // release.
    EXPECT_EQ(api.card->Signed.empty(), c.kind != bp::SignatureKind::kQESHBA);
  }
}

// A batch stored anew while the release was being signed is not overwritten; the same instant in
// another zone is the same batch.
TEST(BatchRelease, CommitsOnlyOverTheLoadedBatch) {
  // Calls commitRelease directly, since the moment between loading and storing cannot be hit
  // reliably with a request.
  releaseRoutes api;
  const bp::Batch loaded = fixture();
  bp::Batch changed = loaded;
  changed.StorageLocation = "Tresor 9";
  // One second later than the loaded batch: to commitRelease this means that somebody stored the
  // batch in the meantime.
  changed.UpdatedAt = loaded.UpdatedAt + std::chrono::seconds(1);
  api.put(changed);
  auto refused = commitRelease(Context(), api.deps, kPharmacy, loaded, releasedDrawn(loaded));
  ASSERT_FALSE(refused.has_value());
  // The refusal has to arrive as the typed domain error with the batch number in it, because a
  // collective release must be able to say which batch it was.
  const auto* e = errors::As<bp::Error>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->Code, "batch.release_changed_under_signature");
  EXPECT_EQ(e->Nr.String(), "STRA-51B-D01");
  const auto kept = api.stored("STRA-51B-D01");
  ASSERT_TRUE(kept);
  // The other change survives whole: its storage location is kept and no signature was added to
  // it.
  EXPECT_FALSE(kept->Signature);
  EXPECT_EQ(kept->StorageLocation, "Tresor 9");

  bp::Batch zoned = changed;
  // The same instant written with an offset of one hour. The comparison must go by the instant, or
  // a store that returns times in another zone would block every release.
  zoned.UpdatedAt = changed.UpdatedAt.WithOffset(3600);
  auto committed = commitRelease(Context(), api.deps, kPharmacy, zoned, releasedDrawn(changed));
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_TRUE(api.stored("STRA-51B-D01")->Signature);
}

// Builds the body of a collective release. The numbers are escaped as JSON, so a tab or an
// invisible character arrives as part of the number and does not break the body. The proof members
// can be replaced, for example by an empty password.
std::string batchList(std::vector<std::string> numbers, std::string proof = R"("password":"geheim")") {
  std::string list;
  for (const auto& n : numbers) list += (list.empty() ? "" : ",") + json::Marshal(n).value();
  return R"({"batchNumbers":[)" + list + "]," + proof + "}";
}

// Bad lists are refused as a whole before anything is signed; a good list answers 200 with one
// outcome per batch, even if some or none could be signed.
TEST(BatchRelease, CollectiveFieldsAndOutcomes) {
  std::vector<std::string> many;
  for (int i = 1; i <= 21; ++i) many.push_back(Sprintf("STRA-51B-D%02d", i));
  struct Case {
    std::string name, body, fields;
  };
  // Numbers are trimmed before they are compared, so the second entry repeats the first. 21 is one
  // above the most allowed and 129 one character too long. In the last row the password and the
  // list are both wrong, and the password is reported first.
  const std::vector<Case> refused = {
      {"empty method", batchList({"STRA-51B-D01"}, R"("method":"","password":"geheim")"),
       R"([{"field":"method","code":"validation.malformed"}])"},
      {"21 numbers", batchList(many),
       R"([{"field":"batchNumbers","code":"validation.out_of_range","params":{"max":20,"min":1}}])"},
      {"blanks around a repeat", batchList({"STRA-51B-D01", " STRA-51B-D01"}),
       R"([{"field":"batchNumbers","code":"validation.not_unique"}])"},
      {"tab inside", batchList({"STRA-51B\tD01"}), R"([{"field":"batchNumbers","code":"validation.malformed"}])"},
      {"zero-width joiner", batchList({"STRA-51B\u200dD01"}),
       R"([{"field":"batchNumbers","code":"validation.malformed"}])"},
      {"129 characters", batchList({std::string(129, 'A')}),
       R"([{"field":"batchNumbers","code":"validation.too_long","params":{"limit":128}}])"},
      {"proof and list together", batchList({}, R"("password":"")"),
       R"([{"field":"password","code":"validation.required"},)"
       R"({"field":"batchNumbers","code":"validation.out_of_range","params":{"max":20,"min":1}}])"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    releaseRoutes api;
    api.put(fixture());
    auto got = api.serve("POST", "/api/v1/batch-production/releases", c.body);
    EXPECT_EQ(got.Code, 422) << got.Body;
    EXPECT_NE(got.Body.find(R"("fields":)" + c.fields), std::string::npos) << got.Body;
    // A refused list must neither ask for the password nor sign the good number in it.
    EXPECT_EQ(api.password->calls, 0);
    EXPECT_FALSE(api.stored("STRA-51B-D01")->Signature);
  }

  // Three numbers with three fates: lower case is invalid, D02 is already released, and D01 is
  // signed although blanks surround it.
  releaseRoutes api;
  api.put(fixture());
  api.put(releasedDrawn(fixture("STRA-51B-D02")));
  auto got =
      api.serve("POST", "/api/v1/batch-production/releases",
                batchList({"stra-51b-d01", "STRA-51B-D02", " STRA-51B-D01 "}, R"("method":null,"password":"geheim")"));
  ASSERT_EQ(got.Code, 200) << got.Body;
  // One signed and two failed gives "ok" false and "partial" true. The outcomes stand in the order
  // of the request, and the method null is answered as "internal".
  EXPECT_TRUE(got.Body.starts_with(
      R"({"ok":false,"partial":true,"method":"internal","signedCount":1,"failedCount":2,)"
      R"("outcomes":[{"batchNumber":"stra-51b-d01","ok":false,"error":{"code":"batch.number_invalid")"))
      << got.Body;
  EXPECT_NE(got.Body.find(R"({"batchNumber":"STRA-51B-D02","ok":false,"error":{"code":"batch.already_released")"),
            std::string::npos);
  // The signed number comes back without its blanks, and its outcome has no error member.
  EXPECT_TRUE(got.Body.ends_with(R"({"batchNumber":"STRA-51B-D01","ok":true}]})"
                                 "\n"));
  EXPECT_TRUE(api.stored("STRA-51B-D01")->Signature);

  // D01 was signed by the call before and D07 does not exist. With nothing signed "partial" is
  // false, yet the answer stays 200.
  got = api.serve("POST", "/api/v1/batch-production/releases", batchList({"STRA-51B-D01", "STRA-51B-D07"}));
  ASSERT_EQ(got.Code, 200);
  EXPECT_TRUE(
      got.Body.starts_with(R"({"ok":false,"partial":false,"method":"internal","signedCount":0,"failedCount":2,)"))
      << got.Body;
  EXPECT_NE(got.Body.find(R"("code":"batch.not_found")"), std::string::npos) << got.Body;
}

// Reads the prepare answer back into its type. A body that cannot be read marks the test as failed
// but does not stop it, so the helper can be used inside an expression.
preparedView prepareOf(const http::ResponseRecorder& got) {
  preparedView p;
  EXPECT_FALSE(json::Unmarshal(got.Body, p)) << got.Body;
  return p;
}

// Hands signedAt, payload and ticket back exactly as prepare gave them, which finish needs to
// recognise its own preparation. The signature and the certificate are fixed texts, so the test
// can compare what was stored with them.
std::string finishOf(const preparedView& p) {
  const auto quoted = [](const std::string& s) { return json::Marshal(s).value(); };
  return R"({"signedAt":)" + quoted(p.signedAt) + R"(,"payload":)" + quoted(p.payload) + R"(,"ticket":)" +
         quoted(p.ticket) +
         R"(,"signature":{"value":"c2ln","algorithm":"RSA-SHA256","certificate":{"subject":"CN=Anna Beispiel, O=Apotheke","serial":"0B","chain":["MIIC"]}}})";
}

// Goes through prepare and finish of a card signature: the refusals of prepare, one complete
// release, and a batch that changes between the two steps.
TEST(BatchRelease, QualifiedSignature) {
  releaseRoutes api;
  api.put(fixture());
  api.put(releasedDrawn(fixture("STRA-51B-D02")));
  const std::string base = "/api/v1/batch-production/";
  EXPECT_EQ(ErrorCode(api.serve("POST", base + "STRA-51B-D09/qes/prepare")), "batch.not_found");
  EXPECT_EQ(ErrorCode(api.serve("POST", base + "STRA-51B-D02/qes/prepare")), "batch.already_released");
  EXPECT_EQ(ErrorCode(api.serve("POST", base + "stra-51b-d01/qes/prepare")), "batch.number_invalid");

  auto got = api.serve("POST", base + "STRA-51B-D01/qes/prepare");
  ASSERT_EQ(got.Code, 200) << got.Body;
  const preparedView p = prepareOf(got);
  // The subject joins a fixed prefix and the batch number, so a preparation belongs to one batch.
  EXPECT_EQ(p.subject, "defektur-release:STRA-51B-D01");
  got = api.serve("POST", base + "STRA-51B-D01/qes/finish", finishOf(p));
  ASSERT_EQ(got.Code, 200) << got.Body;
  const auto stored = api.stored("STRA-51B-D01");
  ASSERT_TRUE(stored && stored->Signature);
  const bp::Signature& s = *stored->Signature;
  // What the client sent in finish must be found unchanged in the stored signature, together with
  // the version and the container kind that the server adds.
  EXPECT_EQ(s.Kind, bp::SignatureKind::kQESHBA);
  EXPECT_EQ(s.PayloadVersion, 2);
  EXPECT_EQ(s.Container, signatures::Container::kRawPKCS11);
  EXPECT_EQ(s.Value, "c2ln");
  EXPECT_EQ(s.Algorithm, "RSA-SHA256");
  ASSERT_TRUE(s.Certificate);
  EXPECT_EQ(s.Certificate->Serial, "0B");
  EXPECT_EQ(s.Certificate->Chain, std::vector<std::string>{"MIIC"});
  EXPECT_EQ(s.SignedBy, "Dr. Anna Beispiel");  // the identified signer the payload names

  // A batch changed between prepare and finish no longer matches the signed bytes.
  api.put(fixture("STRA-51B-D03"));
  const preparedView q = prepareOf(api.serve("POST", base + "STRA-51B-D03/qes/prepare"));
  auto changed = fixture("STRA-51B-D03");
  // Only the location changes and UpdatedAt stays that of the fixture. The refusal therefore comes
  // from building the payload again and comparing it, not from the check of UpdatedAt at the
  // commit.
  changed.StorageLocation = "Tresor 9";
  api.put(changed);
  got = api.serve("POST", base + "STRA-51B-D03/qes/finish", finishOf(q));
  EXPECT_EQ(ErrorCode(got), "batch.qes_payload_mismatch") << got.Body;

  // A card signature needs the identifier to name its signer; the password check that is still in
  // place does not replace it.
  api.deps.Identify = nullptr;
  EXPECT_EQ(ErrorCode(api.serve("POST", base + "STRA-51B-D03/qes/prepare")), "internal.unavailable");
}

// A demonstration signs nothing: every way to release is refused as a rehearsal before its proof.
TEST(BatchRelease, ADemonstrationRehearsesEveryRelease) {
  releaseRoutes api;
  api.put(fixture());
  api.deps.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> { return true; };
  const std::string base = "/api/v1/batch-production/";
  // The single release, the collective one and the card's prepare step. The first two carry the
  // right password, so the count of 0 below shows that the refusal came before it.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {base + "STRA-51B-D01/release", R"({"password":"geheim"})"},
      {base + "releases", batchList({"STRA-51B-D01"})},
      {base + "STRA-51B-D01/qes/prepare", ""},
  };
  for (const auto& [path, body] : calls) {
    SCOPED_TRACE(path);
    auto got = api.serve("POST", path, body);
    EXPECT_EQ(got.Code, 409) << got.Body;
    EXPECT_EQ(ErrorCode(got), "weighing.rehearsal");
  }
  EXPECT_EQ(api.password->calls, 0);
  EXPECT_FALSE(api.stored("STRA-51B-D01")->Signature);

  // When the setting cannot be read, the release must fail and not go on as if the demonstration
  // were switched off.
  api.deps.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> {
    return Fail(apperr::Internal(errors::New("settings unreadable")));
  };
  EXPECT_EQ(ErrorCode(api.serve("POST", base + "STRA-51B-D01/release", R"({"password":"geheim"})")), "internal.error");
  // With the mode off the same batch can be released, which also shows that the refusals before
  // left it untouched.
  api.deps.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
  EXPECT_EQ(api.serve("POST", base + "STRA-51B-D01/release", R"({"password":"geheim"})").Code, 200);
}

// ---- Documents ----

class scriptedDocuments final : public BatchDocumentRenderer {
 public:
  // Notes the requested kind before it decides, so a test sees that it was asked even when it
  // fails. The blank and the slash in the file name are there to be replaced on the way out.
  Result<BatchDocumentFile> Document(const Context&, const tenant::ID&, std::string_view kind,
                                     const bp::Batch& batch) override {
    asked.emplace_back(kind);
    if (err) return Fail(err);
    return BatchDocumentFile{"Etikett " + batch.Nr.String() + "/D01.pdf", "%PDF-1.7 body"};
  }
  std::vector<std::string> asked;
  Error err;
};

// Checks the order renderer, kind, batch, then how each refusal of the renderer is answered, and
// finally the headers of a document.
TEST(BatchDocuments, KindsRefusalsAndAnswer) {
  struct Case {
    std::string name;
    bool renderer;
    std::string nr, kind;
    Error err;
    int status;
    std::string code;
  };
  const Error plain = errors::New("renderer: broken");
  // The first row also has a bad kind and an unknown batch and still answers 503; the second has
  // an unknown batch and still answers 400. Two of the renderer's refusals are wrapped, so they
  // have to be recognised through the chain.
  const std::vector<Case> cases = {
      {"no renderer before the kind and the batch", false, "STRA-51B-D09", "Label", Error(), 503,
       "internal.unavailable"},
      {"kind with a capital", true, "STRA-51B-D09", "Label", Error(), 400, "request.invalid_parameter"},
      {"unknown batch", true, "STRA-51B-D09", "label", Error(), 404, "batch.not_found"},
      {"release does not hold", true, "STRA-51B-D01", "label", errors::Errorf("doc: %w", kErrBatchReleaseInvalid), 409,
       "batch.release_integrity_invalid"},
      {"release cannot be checked", true, "STRA-51B-D01", "inspection", kErrBatchReleaseUnverifiable, 409,
       "batch.release_unverifiable"},
      {"no letterhead", true, "STRA-51B-D01", "protocol", errors::Errorf("doc: %w", kErrPharmacyUnnamed), 409,
       "document.pharmacy_unnamed"},
      {"renderer without the kind", true, "STRA-51B-D01", "bulk-label", kErrUnknownBatchDocument, 501,
       "internal.not_implemented"},
      {"another error", true, "STRA-51B-D01", "label", plain, 500, "internal.error"},
      {"rendered", true, "STRA-51B-D01", "bulk-label", Error(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    batchRoutes api;
    api.put(fixture());
    auto docs = std::make_shared<scriptedDocuments>();
    docs->err = c.err;
    if (c.renderer) api.deps.Documents = docs;
    auto got = api.serve("GET", "/api/v1/batch-production/" + c.nr + "/documents/" + c.kind);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    if (c.code == "request.invalid_parameter") {
      EXPECT_EQ(ErrorParams(got.Body), R"({"parameter":"document"})");
      // A kind that the API does not know must be refused before the renderer hears of it.
      EXPECT_TRUE(docs->asked.empty());
    }
    if (c.status != 200) continue;
    // One request means one rendering, with the kind passed on as it stands in the path.
    EXPECT_EQ(docs->asked, std::vector<std::string>{"bulk-label"});
    EXPECT_EQ(got.Body, "%PDF-1.7 body");
    EXPECT_EQ(got.Header().Get("Content-Type"), "application/pdf");
    // The blank and the slash of the renderer's name have become underscores, so the name fits one
    // header value and cannot be read as a path.
    EXPECT_EQ(got.Header().Get("Content-Disposition"), R"(inline; filename="Etikett_STRA-51B-D01_D01.pdf")");
    EXPECT_EQ(got.Header().Get("Cache-Control"), "no-store, private");
    EXPECT_EQ(got.Header().Get("X-Frame-Options"), "SAMEORIGIN");
    // HEAD gives the same file name as GET but no content. Here the in-process answer is really
    // empty, unlike that of the single batch route.
    auto head = api.serve("HEAD", "/api/v1/batch-production/STRA-51B-D01/documents/bulk-label");
    EXPECT_EQ(head.Code, 200);
    EXPECT_EQ(head.Header().Get("Content-Disposition"), got.Header().Get("Content-Disposition"));
    EXPECT_TRUE(head.Body.empty());
  }
}

// Two single releases of one batch at once over the real store: one wins, the other is refused.
TEST_F(StoredBatches, ParallelSingleReleasesOfOneBatch) {
  // Needs the signing dependencies of releaseRoutes and the real store of the test class, so it
  // builds the first and puts the second into it.
  releaseRoutes api;
  api.deps.Batches = api_.deps.Batches;
  // Saved under tenant_ through the store itself, since put would write to the in-memory one.
  ASSERT_FALSE(api.deps.Batches->Save(Context(), tenant_, fixture()));
  std::vector<http::ResponseRecorder> answers(2);
  {
    auto release = [&](int i) {
      answers[i] = api.serve("POST", "/api/v1/batch-production/STRA-51B-D01/release", R"({"password":"geheim"})",
                             pharmacist(tenant_));
    };
    std::thread a(release, 0);
    std::thread b(release, 1);
    a.join();
    b.join();
  }
  // The loser can be refused in two ways. If it loaded the batch before the winner stored it, the
  // commit finds a changed batch; if it came later, the batch is already released. Both are
  // correct, so both are counted.
  int released = 0, refused = 0;
  for (const auto& got : answers) {
    if (got.Code == 200) ++released;
    const std::string code = ErrorCode(got);
    if (code == "batch.release_changed_under_signature" || code == "batch.already_released") ++refused;
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(refused, 1);
  // Read through deps.Batches, because stored would look in the in-memory store, where this batch
  // was not put.
  auto stored = api.deps.Batches->Get(Context(), tenant_, bp::ParseNr("STRA-51B-D01").value()).value();
  ASSERT_TRUE(stored && stored->Signature);
}

// ---- Coverage, fulfilment, operators and products ----

int countOf(const std::string& body, std::string_view needle) {
  // Moves on by one character after a match. The text it is used for cannot overlap itself, so
  // this counts the rows.
  int n = 0;
  for (auto pos = body.find(needle); pos != std::string::npos; pos = body.find(needle, pos + 1)) ++n;
  return n;
}

class scriptedFulfilment final : public BatchProductionFulfilment {
 public:
  // Knows a single order, A-1, and answers the numbers in the order they came, so the test can see
  // that the route does not rearrange them. More than 20 numbers are refused as a whole.
  Result<std::vector<bp::CoverageOrder>> Classify(const Context&, const tenant::ID&,
                                                  const std::vector<std::string>& numbers) override {
    if (numbers.size() > 20) return Fail(MakeError<bp::Error>(bp::Error(bp::kCodeClassifyRequestInvalid)));
    std::vector<bp::CoverageOrder> out;
    for (const auto& n : numbers) {
      bp::CoverageOrder o;
      o.Number = n;
      if (n == "A-1") {
        o.Covered = true;
        // The blanks around both parts of the name are there to be removed; the answer must show
        // the parts with one blank between them.
        o.Customer = {" Erika ", "Muster "};
        o.Matches.push_back(
            {bp::ParseNr("STRA-51B-D01").value(), "Tresor 2", "Pedanios 22/1", 4, 1, 2});  // line 4: 1 package, 2 left
      } else {
        o.Code = "batch.order_not_found";
      }
      out.push_back(std::move(o));
    }
    return out;
  }
  Result<bp::FulfilmentResult> Fulfil(const Context&, const tenant::ID&, std::string_view number) override {
    if (number != "A-1") return Fail(MakeError<bp::Error>(bp::Error("batch.order_not_found")));
    bp::FulfilmentResult r;
    // Takes the state from before this call and sets it afterwards, so the first booking reports
    // false and a repeated one true, with the same allocations.
    r.AlreadyApplied = booked;
    // Without a stamp the time is zero, and the answer must then leave out "appliedAt" instead of
    // showing a zero date.
    r.AppliedAt = stamped ? kNow : time::Time();
    r.Allocations = {{bp::ParseNr("STRA-51B-D01").value(), 2}};
    booked = true;
    return r;
  }
  bool booked = false;
  bool stamped = true;
};

// Checks first which gates these two routes have, then the form of their answers.
TEST(BatchCoverage, CoverageAndFulfilment) {
  batchRoutes api;
  api.deps.Clock = nullptr;  // neither route needs the readiness members
  auto fulfilment = std::make_shared<scriptedFulfilment>();
  // No service and no session: the absent service is reported first. With the service in place,
  // the same request answers "auth.required".
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/batch-production/coverage", "{}", std::nullopt)),
            "internal.unavailable");
  api.deps.Fulfilment = fulfilment;
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/batch-production/coverage", "{}", std::nullopt)), "auth.required");
  auto got = api.serve("POST", "/api/v1/batch-production/coverage", R"({"orderNumbers":["X-9","A-1"]})");
  ASSERT_EQ(got.Code, 200) << got.Body;
  // An order that was not found still carries an empty customer and an empty list of matches,
  // while a covered order has no "code" at all.
  EXPECT_EQ(
      got.Body,
      R"({"orders":[{"orderNumber":"X-9","covered":false,"customer":"","code":"batch.order_not_found","matches":[]},)"
      R"({"orderNumber":"A-1","covered":true,"customer":"Erika Muster","matches":[{"batchProductionNumber":"STRA-51B-D01",)"
      R"("storageLocation":"Tresor 2","name":"Pedanios 22/1","packages":1,"remaining":2,"line":4}]}]})"
      "\n");
  std::string many = R"({"orderNumbers":[)";
  // Builds 21 numbers, one more than the service takes; the comma is left out before the first.
  // The refusal must arrive as 422 with the code of the domain error.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "\"N-" + std::to_string(i) + "\"";
  got = api.serve("POST", "/api/v1/batch-production/coverage", many + "]}");
  EXPECT_EQ(got.Code, 422);
  EXPECT_EQ(ErrorCode(got), "batch.classify_request_invalid");

  const std::string booking = R"({"orderNumber":"A-1"})";
  const auto first = api.serve("POST", "/api/v1/batch-production/fulfilment", booking);
  ASSERT_EQ(first.Code, 200) << first.Body;
  EXPECT_EQ(first.Body, R"({"alreadyApplied":false,"appliedAt":"2025-03-10T12:00:00Z","allocations":[)"
                        R"({"batchProductionNumber":"STRA-51B-D01","packages":2}]})"
                        "\n");
  // The second booking of the same order answers 200 again and does not fail, so a client may
  // repeat the call after a lost answer.
  fulfilment->stamped = false;
  const auto again = api.serve("POST", "/api/v1/batch-production/fulfilment", booking);
  EXPECT_EQ(again.Body,
            R"({"alreadyApplied":true,"allocations":[{"batchProductionNumber":"STRA-51B-D01","packages":2}]})"
            "\n");
  got = api.serve("POST", "/api/v1/batch-production/fulfilment", R"({"orderNumber":"B-2"})");
  EXPECT_EQ(got.Code, 404);
  EXPECT_EQ(ErrorCode(got), "batch.order_not_found");
}

class fixedRoster final : public AccountDirectoryCache {
 public:
  // Accepts the account without keeping it, so the roster holds just what the test puts in.
  Error RecordAccount(const Context&, const tenant::ID&, const RosterEntry&) override { return {}; }
  Result<std::vector<RosterEntry>> Roster(const Context&, const tenant::ID&) override {
    if (err) return Fail(err);
    return entries;
  }
  std::vector<RosterEntry> entries;
  Error err;
};

// Covers which entries are offered as operators, their order, and how an empty or failing
// directory is answered.
TEST(BatchCoverage, OperatorsActiveNamedAndOrdered) {
  batchRoutes api;
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/batch-production/operators")), "internal.unavailable");
  auto roster = std::make_shared<fixedRoster>();
  // The two equal names are ordered by id, u-1 before u-3, although they are entered the other way
  // round. The inactive entry and those with a blank name or id fall out, and different or empty
  // roles make no difference.
  roster->entries = {{"u-9", " Zoe Roth ", "zoe", "admin", true},
                     {"u-3", "Anna Berg", "anna", "pharmacist", true},
                     {"u-1", "Anna Berg", "anna2", "", true},
                     {"u-5", "Ben Kurz", "ben", "", false},
                     {"u-6", "  ", "blank", "", true},
                     {" ", "Nobody", "nobody", "", true}};
  api.deps.OperatorDirectory = roster;
  auto got = api.serve("GET", "/api/v1/batch-production/operators");
  ASSERT_EQ(got.Code, 200) << got.Body;
  EXPECT_EQ(got.Body, R"({"operators":[{"id":"u-1","name":"Anna Berg"},{"id":"u-3","name":"Anna Berg"},)"
                      R"({"id":"u-9","name":"Zoe Roth"}]})"
                      "\n");
  // Nobody to offer is an empty list, not null and not an error.
  roster->entries.clear();
  EXPECT_EQ(api.serve("GET", "/api/v1/batch-production/operators").Body, "{\"operators\":[]}\n");
  roster->err = apperr::New("account.service_unavailable");
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/batch-production/operators")), "account.service_unavailable");
}

class fixedCatalogue final : public Catalogue {
 public:
  // Returns whatever catalogue the test set last, so the large one can replace the small one
  // without new routes.
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    return catalog;
  }
  std::shared_ptr<const inventory::Catalog> catalog;
};

// A product with 1500 as its free stock, which the answer shows as 1.5 in "stockGrams", so the
// number given to inventory::Grams counts thousandths of a gram.
inventory::CatalogProduct pickable(std::string id, std::string name) {
  inventory::CatalogProduct p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = inventory::Kind::kFlower;
  p.StockFree = inventory::Grams(1500);
  p.StockFreeKnown = true;
  return p;
}

TEST(BatchCoverage, ProductsWithTheirStockBasis) {
  std::vector<inventory::CatalogProduct> products;
  auto physical = pickable("p-2", "Bedrocan");
  // The free stock keeps its 1500 but is marked as unknown, so it must be ignored. The stock on
  // hand, 2500, takes its place and is labelled "physical".
  physical.StockFreeKnown = false;
  physical.StockOnHand = inventory::Grams(2500);
  physical.StockOnHandKnown = true;
  physical.PZN = "123";
  // Its stock on hand is known but was not given an amount. It must not be offered, so the list
  // and "total" stop at 2.
  auto empty = pickable("p-3", "Cannabis leer");
  empty.StockFreeKnown = false;
  empty.StockOnHandKnown = true;
  products = {pickable("p-1", "Aurora"), physical, empty};
  auto catalogue = std::make_shared<fixedCatalogue>();
  catalogue->catalog = std::make_shared<const inventory::Catalog>(inventory::NewCatalog(products).value());
  batchRoutes api;
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/batch-production/products")), "internal.unavailable");
  api.deps.Catalogue = catalogue;
  auto got = api.serve("GET", "/api/v1/batch-production/products");
  ASSERT_EQ(got.Code, 200) << got.Body;
  EXPECT_EQ(got.Body,
            R"({"products":[{"id":"p-1","name":"Aurora","kind":"flower","stockGrams":1.5,"stockBasis":"available"},)"
            R"({"id":"p-2","name":"Bedrocan","kind":"flower","pzn":"123","stockGrams":2.5,"stockBasis":"physical"}],)"
            R"("total":2,"truncated":false})"
            "\n");

  products.clear();
  // Numbers from 1000 to 2199 all have four digits, so sorting them as text and as numbers gives
  // the same order.
  for (int i = 0; i < 1200; ++i)
    products.push_back(pickable("p-" + std::to_string(1000 + i), "Sorte " + std::to_string(1000 + i)));
  catalogue->catalog = std::make_shared<const inventory::Catalog>(inventory::NewCatalog(products).value());
  got = api.serve("GET", "/api/v1/batch-production/products");
  ASSERT_EQ(got.Code, 200);
  // The answer stops at 1000 rows, but "total" still names the 1200 found, and "truncated" tells
  // the client that there are more.
  EXPECT_EQ(countOf(got.Body, R"("id":)"), 1000);
  EXPECT_TRUE(got.Body.ends_with(R"("total":1200,"truncated":true})"
                                 "\n"));
}

}  // namespace
}  // namespace veltrano::httpapi
