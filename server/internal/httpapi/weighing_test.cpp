/*
 * Exercises the HTTP side of weighing from the inside out: the mapping of domain errors to coded
 * answers, the checks that open a request, the JSON views, and last the scan route over a weighing
 * service with in-memory fakes. Small builders make orders, scans and records from masses in
 * milligrams, while the answers state grams, so 3050 becomes 3.05. Encoded JSON is compared as
 * text, so the order and the omission of members count as much as their values. goldenRecord and
 * goldenOrder are shared starting points that tests copy and alter. A scan test sets up the bench,
 * names and deps of its route before it calls scan, which mounts them afresh for that call.
 */
#include "server/internal/httpapi/weighing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// The count is in copies of the text, not in bytes: "ä" takes two bytes in UTF-8, so 101 copies
// give 202 bytes. Zero or a negative count gives an empty string.
std::string repeated(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The masses agree with each other: 10500 mg measured less 10000 mg target is the deviation of 500
// mg, five times the tolerance of 100 mg. Only the order number varies, so a caller can make the
// parameters acceptable or too long without touching the rest.
weighing::Error deviation(std::string order) {
  weighing::Error e(weighing::kCodeToleranceExceeded);
  e.Order = std::move(order);
  e.Target = weighing::Mass(10000);
  e.Measured = weighing::Mass(10500);
  e.Deviation = weighing::Deviation(500);
  e.Tolerance = weighing::Mass(100);
  return e;
}

TEST(WeighingFault, MapsEachKindOfError) {
  const Error plain = errors::New("store: broken");
  weighing::Error below(weighing::kCodeBelowTare);
  below.Measured = weighing::Mass(-1500);
  // Both entries must be refused by MassIn, because the table below takes their error() without
  // asking first. The error carries the refused weight converted to grams: 12.5 kg comes back as
  // 12500, and -2.25 g keeps its sign.
  auto tooHeavy = weighing::MassIn(weighing::Unit::kKilograms, 12.5);
  auto negative = weighing::MassIn(weighing::Unit::kGrams, -2.25);
  weighing::Error item(weighing::kCodeItemWeightMissing);
  item.Order = "A-7";
  item.Line = 2;
  struct Case {
    std::string name;
    Error err;
    std::string code;  // "" keeps the error as it is
    int status;
    std::string params;
  };
  // The parameters are written with their names in alphabetical order, as the expected text needs
  // them. Where the parameters themselves are refused, the code and status still stand and only
  // the parameters shrink to an empty object.
  const std::vector<Case> cases = {
      {"API error", apperr::New("order.not_found"), "order.not_found", 404, "{}"},
      {"registered code with params", deviation("A-1"), "weighing.tolerance_exceeded", 409,
       R"({"deviationGrams":0.5,"measuredGrams":10.5,"orderNumber":"A-1","targetGrams":10,"toleranceGrams":0.1})"},
      {"position", item, "weighing.item_weight_missing", 422, R"({"orderNumber":"A-7","position":2})"},
      {"refused params", deviation(repeated("ä", 101)),  // 202 bytes, over the string cap
       "weighing.tolerance_exceeded", 409, "{}"},
      {"unregistered code", weighing::Error("weighing.nope"), "internal.error", 500, "{}"},
      {"below tare is an invalid weight", below, "weighing.weight_invalid", 422, R"({"measuredGrams":-1.5})"},
      {"a refused entry is echoed", tooHeavy.error(), "weighing.weight_invalid", 422, R"({"measuredGrams":12500})"},
      {"a negative entry is echoed", negative.error(), "weighing.weight_invalid", 422, R"({"measuredGrams":-2.25})"},
      {"capture conflict", errors::Errorf("capture: %w", weighing::kErrCaptureConflict), "authz.forbidden", 403, "{}"},
      {"receipt not found", weighing::kErrCaptureNotFound, "document.not_found", 404, "{}"},
      {"receipts unavailable", weighing::kErrCaptureUnavailable, "internal.unavailable", 503, "{}"},
      {"no signer", weighing::kErrNoReleaseSigner, "internal.unavailable", 503, "{}"},
      {"other error", plain, "", 0, ""},
  };
  // The default logger is shared by the whole process, so it is swapped just around the one call
  // and put back before the checks. Each case gets its own Levels, which keeps the entries of one
  // case out of the next.
  const auto previous = log::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto levels = std::make_shared<Levels>();
    log::SetDefault(log::Logger(levels));
    Error got = weighingFault(c.err);
    log::SetDefault(previous);
    // Only refused parameters are logged, at error level.
    EXPECT_EQ(levels->levels,
              c.name == "refused params" ? std::vector<log::Level>{log::Level::Error} : std::vector<log::Level>{});
    // An error the mapping does not know has to come back as the very same node, not as a copy or
    // a wrapper with equal text. There is no coded answer to check then, so the case ends here.
    if (c.code.empty()) {
      EXPECT_EQ(got.node(), c.err.node());
      continue;
    }
    EXPECT_TRUE(errors::Is(got, c.err));  // the mapped error stays the cause, never in the answer
    http::ResponseRecorder w;
    response::Error(w, got);
    EXPECT_EQ(ErrorCode(w), c.code);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(ErrorParams(w.Body), c.params) << w.Body;
    EXPECT_EQ(w.Body.find("store:"), std::string::npos);
  }
  // An empty error stays empty, so mapping the outcome of a successful call does not turn it into
  // a failure.
  EXPECT_FALSE(weighingFault(Error()));
}

// The weighing service over in-memory orders and protocols.
struct weighingBench {
  // Held by shared pointer because the service is built on the same objects: an order put here
  // after construction is found by the service, and a test can look at the protocols the service
  // filed.
  std::shared_ptr<weighing::weighingtest::FakeOrderSource> orders =
      std::make_shared<weighing::weighingtest::FakeOrderSource>();
  std::shared_ptr<weighing::weighingtest::FakeProtocolRepository> protocols =
      std::make_shared<weighing::weighingtest::FakeProtocolRepository>();
  std::shared_ptr<const weighing::Service> service;

  // One fake stands in for three order sources, so an order has to be put only once whichever of
  // them the service asks. The fakes are member initializers and therefore exist before this body
  // runs. Taking value() makes a refused set of dependencies fail at once instead of leaving a
  // null service.
  weighingBench() {
    weighing::Deps d;
    d.Orders = d.ScanOrders = d.Partner = orders;
    d.Protocols = protocols;
    d.Clock = time::SystemClock();
    service = weighing::Service::New(d).value();
  }
};

// The bench is a temporary that ends with this statement; the returned shared pointer is what
// keeps the service alive. Use it where no orders need to be put, since the fakes can no longer be
// reached through the bench.
std::shared_ptr<const weighing::Service> weighingService() { return weighingBench().service; }

// Answers the default tolerance for whichever pharmacy asks. The tests that use it depend on a
// source being present, not on the value it gives.
class fixedTolerance final : public WeighingToleranceSource {
 public:
  Result<weighing::Tolerance> WeighingTolerance(const Context&, const tenant::ID&) override {
    return weighing::Tolerance();
  }
};

// An empty pharmacy leaves the tenant unset, which serves both the platform session and a tenant
// session that lacks its pharmacy. The role is pharmacist in either scope, so a refusal of the
// platform session comes from its scope and not from a weaker role.
auth::Session sessionOf(authz::Scope scope, std::string_view pharmacy) {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = scope;
  if (!pharmacy.empty()) s.Tenant = tenant::MustParse(pharmacy);
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// The first failing check answers: the service, for writes the tolerance source before it, then the
// session's pharmacy.
TEST(WeighingSteps, BeginChecksDependenciesBeforeTheSession) {
  const auto pharmacist = sessionOf(authz::Scope::Tenant, "apotheke");
  const auto platform = sessionOf(authz::Scope::Platform, "");
  struct Case {
    std::string name;
    bool service, tolerances, write;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  };
  // A case that breaks two conditions at once shows which check comes first: without service and
  // session the answer is 503, not 401. The same source missing for a read does no harm, and the
  // request goes through with 204.
  const std::vector<Case> cases = {
      {"no service, no session", false, true, false, std::nullopt, 503, "internal.unavailable"},
      {"no tolerances before the service", true, false, true, std::nullopt, 503, "internal.unavailable"},
      {"tolerances are not asked by reads", true, false, false, pharmacist, 204, ""},
      {"no session", true, true, true, std::nullopt, 401, "auth.required"},
      {"platform session", true, true, false, platform, 403, "authz.platform_admin_has_no_tenant_data"},
      {"pharmacist writes", true, true, true, pharmacist, 204, ""},
  };
  const auto service = weighingService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeighingDeps deps;
    if (c.service) deps.Service = service;
    if (c.tolerances) deps.Tolerances = std::make_shared<fixedTolerance>();
    // The handler writes 204 only when the opening step succeeds. Any other status must have been
    // written by begin or beginWrite itself, so a caller that gets a false flag has to return
    // without writing a second answer.
    auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      auto [pharmacy, ok] = c.write ? deps.beginWrite(w, r) : deps.begin(w, r);
      if (!ok) return;
      EXPECT_EQ(pharmacy, tenant::MustParse("apotheke"));
      w.WriteHeader(204);
    });
    auto r = http::NewRequest("POST", "/api/v1/scan");
    // Without a session in the case the request keeps its plain context, which is how a caller who
    // is not signed in looks to the opening steps.
    if (c.session) r.SetContext(withCarriedSession(Context(), carriedSession{*c.session, "key-1"}));
    auto rec = http::ServeInProcess(*h, std::move(r)).value();
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(ErrorCode(rec), c.code);
  }
}

// A true result means the refusal is already written to the response and the caller must stop;
// false leaves the response for the caller. When the mode cannot be learned the request is refused
// as well: a missing source gives 503 and a failing one its own error, so an unknown mode is never
// taken for live.
TEST(WeighingSteps, RehearsalRefusal) {
  struct Case {
    std::string name;
    TenantFlag test_mode;
    bool refused;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"no test-mode source", nullptr, true, 503, R"("code":"internal.unavailable")"},
      {"its error unchanged",
       [](const Context&, const tenant::ID&) -> Result<bool> {
         return std::unexpected(apperr::New("validation.out_of_range"));
       },
       true, 422, R"("code":"validation.out_of_range")"},
      {"test mode", [](const Context&, const tenant::ID&) -> Result<bool> { return true; }, true, 409,
       R"("code":"weighing.rehearsal","params":{"orderNumber":"A-1"})"},
      {"live", [](const Context&, const tenant::ID&) -> Result<bool> { return false; }, false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeighingDeps deps;
    deps.TestMode = c.test_mode;
    http::ResponseRecorder w;
    EXPECT_EQ(deps.rehearsalRefused(w, http::NewRequest("POST", "/x"), tenant::MustParse("apotheke"), "A-1"),
              c.refused);
    EXPECT_EQ(w.Code, c.status);
    // An empty body_part is found at position 0 of any body, so the live case is decided by the
    // returned flag and by the status staying at 200.
    EXPECT_NE(w.Body.find(c.body_part), std::string::npos) << w.Body;
  }
}

// The token picks the outcome: "coded" fails with an API code, "bad" fails with a plain error, and
// any other token yields a name. That name is padded with blanks on purpose, so a test sees
// whether the operator is trimmed on this path as it is for typed text.
class stationOperators final : public WeighingStationOperators {
 public:
  Result<std::string> StationOperator(const Context&, const tenant::ID&, std::string_view token) override {
    if (token == "coded") return std::unexpected(apperr::New("auth.session_expired"));
    if (token == "bad") return std::unexpected(errors::New("staff token: signature"));
    return std::string(" Erika Muster ");
  }
};

TEST(WeighingSteps, OperatorFromTextOrStationToken) {
  struct Case {
    std::string name;
    bool stations;
    std::string op, token;
    std::string want;  // the name, or the code of the error
  };
  // A token decides alone once it is given. With "good" the typed U+2028 is not held against the
  // request, and a token without a source to resolve it is refused although "Max" would have been
  // a valid name. Typed text is trimmed first, so a single blank counts as missing, while U+0085
  // inside the name is malformed.
  const std::vector<Case> cases = {
      {"text", true, "  Max  ", "", "Max"},
      {"empty text", true, " ", "", "weighing.operator_missing"},
      {"control character", true, "Ma\u0085x", "", "validation.malformed"},
      {"token outranks a refused text", true, "\u2028", "good", "Erika Muster"},
      {"no operator source", false, "Max", "good", "authz.station_token_invalid"},
      {"a coded refusal passes", true, "Max", "coded", "auth.session_expired"},
      {"any other error", true, "Max", "bad", "authz.station_token_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeighingDeps deps;
    if (c.stations) deps.Stations = std::make_shared<stationOperators>();
    auto got = deps.operatorOf(Context(), tenant::MustParse("apotheke"), c.op, c.token);
    if (got.has_value()) {
      EXPECT_EQ(got->String(), c.want);
      continue;
    }
    // operatorOf may return a domain error that has no API code yet, so the error takes the same
    // mapping a route would apply before its code is read. The assertion that follows ends the
    // test before an empty result could be dereferenced.
    Error fault = weighingFault(got.error());
    auto coded = apperr::From(fault);
    ASSERT_TRUE(coded.has_value()) << fault.Text();
    EXPECT_EQ(coded->Code(), c.want);
  }
}

// ---- Views and the scan ----

weighing::Item line(std::string name, std::int64_t target_mg) {
  weighing::Item i;
  i.Name = std::move(name);
  i.Kind = weighing::Kind::kFlowers;
  i.Target = weighing::Mass(target_mg);
  // The mass alone cannot tell a target of zero from one that was not stated, so the flag goes
  // with it. A test that needs an open line clears the flag afterwards.
  i.TargetStated = true;
  return i;
}

weighing::Order orderOf(std::string_view number, std::vector<weighing::Item> items) {
  weighing::Order o;
  // The number passes the weighing rule for order numbers, and value() throws if the rule refuses
  // it, so a test cannot go on with an order that has no valid number.
  o.Number = weighing::ParseOrderNumber(number).value();
  o.Customer = {"Erika", "Muster"};
  o.Items = std::move(items);
  return o;
}

weighing::ScanResult scanOf(weighing::Order order) {
  weighing::ScanResult r;
  // The target is worked out before the order is moved into the result. The other way round,
  // TargetOf would read the items of a moved-from order.
  r.Target = weighing::TargetOf(order.Items);
  r.Order = std::move(order);
  return r;
}

weighing::RecordItem recordItem(std::string name, std::int64_t target_mg, std::optional<std::int64_t> measured_mg) {
  weighing::RecordItem i;
  i.Name = std::move(name);
  i.Kind = weighing::Kind::kFlowers;
  i.Target = weighing::Mass(target_mg);
  i.TargetStated = true;
  // No measured value means the line was not weighed, which the record view shows as null. A
  // measured value of 0 would still set the flag and count as a weighing.
  if (measured_mg) {
    i.Measured = weighing::Mass(*measured_mg);
    i.MeasuredSet = true;
  }
  return i;
}

// The argument counts hundredths of a percent: 100 is 1 % and 250 is 2.5 %.
weighing::Tolerance percent(std::int64_t permyriad) { return weighing::TolerancePermyriad(permyriad).value(); }
// The argument is in grams and applies to each line, so the band of the order grows with the
// number of lines: 0.1 over three lines gives 0.3.
weighing::Tolerance perPosition(double grams) { return weighing::ParseTolerancePerPosition(grams).value(); }

std::string encoded(const auto& view) { return json::Marshal(view).value(); }

// The order band and the line bands, in the scan view and the record view alike.
TEST(WeighingViews, ToleranceBands) {
  struct Case {
    std::string name;
    weighing::Tolerance tolerance;
    std::vector<std::int64_t> targets_mg;
    std::optional<double> order_band;
    double line_band;
  };
  // Bands are rounded to whole milligrams. One percent of 49 mg is 0.49 mg and becomes 0, one
  // percent of 51 mg is 0.51 mg and becomes 1 mg, or 0.001 g. A band rounded down to 0 is still
  // present as 0, which is different from the null of an absent band.
  const std::vector<Case> cases = {
      {"1 % of 10 g", percent(100), {10'000}, 0.1, 0.1},
      {"1 % of 49 mg rounds to nothing", percent(100), {49}, 0, 0},
      {"1 % of 51 mg rounds half up", percent(100), {51}, 0.001, 0.001},
      {"0.1 g per position over three lines", perPosition(0.1), {1000, 2000, 3000}, 0.3, 0.1},
      {"0.1 g per position, one line", perPosition(0.1), {1000}, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<weighing::Item> lines;
    weighing::Record record;
    for (auto t : c.targets_mg) {
      lines.push_back(line("Sorte", t));
      record.Items.push_back(recordItem("Sorte", t, t));
    }
    const auto scan = weighingScanViewOf(c.tolerance, scanOf(orderOf("A-1", lines)));
    EXPECT_EQ(scan.toleranceGrams, c.order_band);
    for (const auto& item : scan.items) EXPECT_EQ(item.toleranceGrams, c.line_band);

    record.Source = weighing::Source::kScale;
    record.Comparison.Status = weighing::ToleranceStatus::kWithin;
    record.Comparison.Tolerance = c.tolerance;
    // scanOf derives the total from the lines, but a record carries its target as a stored value.
    // It is summed here so that both views judge the same total, such as 6000 mg for the
    // three-line case.
    for (auto t : c.targets_mg) record.Comparison.Target = weighing::Mass(record.Comparison.Target.Milligrams() + t);
    const auto view = weighingRecordViewOf(record);
    EXPECT_EQ(view.comparison.toleranceGrams, c.order_band);
    for (const auto& item : view.items) EXPECT_EQ(item.toleranceGrams, c.line_band);
  }
}

TEST(WeighingViews, ScanViewToleranceNeedsAKnownToleranceAndACompleteTarget) {
  auto open = line("Sorte B", 0);
  // One open line is enough to make the whole target incomplete: the total and the order band
  // become null although the other line states 10 g.
  open.TargetStated = false;
  const auto incomplete = scanOf(orderOf("A-1", {line("Sorte A", 10'000), open}));
  const auto complete = scanOf(orderOf("A-1", {line("Sorte A", 10'000)}));
  struct Case {
    std::string name;
    std::optional<weighing::Tolerance> tolerance;
    const weighing::ScanResult* scan;
    std::string want;  // the members from "target" to "tolerancePercent"
  };
  // The band in grams and the percentage go separate ways. An incomplete target removes the band
  // but keeps 2.5 percent, and a tolerance per position has a band but no percentage. An unknown
  // tolerance and a zero tolerance look the same to the client, null in both members.
  const std::vector<Case> cases = {
      {"unknown tolerance", std::nullopt, &complete,
       R"("target":{"totalGrams":10,"complete":true,"lines":1},"toleranceGrams":null,"tolerancePercent":null)"},
      {"zero tolerance", weighing::Tolerance(), &complete,
       R"("target":{"totalGrams":10,"complete":true,"lines":1},"toleranceGrams":null,"tolerancePercent":null)"},
      {"incomplete target", percent(250), &incomplete,
       R"("target":{"totalGrams":null,"complete":false,"lines":2},"toleranceGrams":null,"tolerancePercent":2.5)"},
      {"per position", perPosition(0.2), &complete,
       R"("target":{"totalGrams":10,"complete":true,"lines":1},"toleranceGrams":0.2,"tolerancePercent":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = encoded(weighingScanViewOf(c.tolerance, *c.scan));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // A line without a stated target has no target and no band, whatever the tolerance.
  EXPECT_NE(encoded(weighingScanViewOf(percent(100), incomplete))
                .find(R"({"name":"Sorte B","kind":"flower","targetGrams":null,"toleranceGrams":null})"),
            std::string::npos);
}

// The three lines cover the forms a line can take: split between packages with a batch other than
// the proposed one, not weighed at all, and weighed outside its band. The order as a whole stays
// within tolerance: 3050 mg against 3000 mg is 50 mg off, and three positions at 0.1 g allow 300
// mg.
weighing::Record goldenRecord() {
  weighing::Record r;
  r.Order = weighing::ParseOrderNumber("A-1").value();
  r.Revision = 2;
  r.RecordedAt = time::Date(2026, 3, 1, 10, 0, 0, 500'000'000);
  r.Operator = weighing::ParseOperator("Max").value();
  r.Source = weighing::Source::kScale;
  r.Customer = {"Erika", "Muster"};
  r.Kind = weighing::Kind::kExtract;
  r.Measured = weighing::Mass(3050);
  r.Comparison = {weighing::ToleranceStatus::kWithin, weighing::Mass(3000), weighing::Mass(3050),
                  weighing::Deviation(50), perPosition(0.1)};
  r.Packmittel = "Dose";
  r.PackageCount = 2;
  auto split = recordItem("Sorte A", 1000, 1020);
  split.BatchNumber = "B1";
  split.BatchProposed = "B2";
  // The flag after the two masses says whether the package was weighed, so the second package
  // shows null and not 0. An empty packaging or Boveda text leaves its member out of the answer.
  split.Packages = {{weighing::Mass(500), weighing::Mass(510), true, "Beutel", ""},
                    {weighing::Mass(500), weighing::Mass(), false, "", "62 %"}};
  auto open = recordItem("Sorte B", 1000, std::nullopt);
  // 1200 mg against 1000 mg is 200 mg over, twice the band of 0.1 g for one position, so this line
  // reads "exceeded" inside an order that is "within". It has a batch but no proposed one, which
  // does not count as a deviating batch.
  auto kept = recordItem("Sorte C", 1000, 1200);
  kept.BatchNumber = "B3";
  r.Items = {split, open, kept};
  r.Release.Kind = weighing::ReleaseKind::kQESHBA;
  r.Release.Algorithm = "ECDSA-SHA256";
  r.Release.Value = "c2ln";
  r.Release.SignedBy = "Apothekerin Weber";
  r.Release.SignedAt = time::Date(2026, 3, 1, 11, 0, 0);
  r.Release.Container = signatures::Container::kCAdES;
  // Of the certificate the view passes on the subject and the serial; the third value, the encoded
  // chain, does not appear in the expected JSON.
  r.Release.Certificate =
      std::make_shared<const signatures::Certificate>(signatures::Certificate{"CN=Weber", "0A", {"MIIB"}});
  return r;
}

// The text is compared byte for byte, so a new, renamed or reordered member breaks it. The
// unweighed line has neither status nor band, and half a second is written as ".5". The scan test
// reuses this text for the embedded record and replaces only the revision, so a change here
// reaches that test too.
constexpr std::string_view kGoldenRecord =
    R"({"orderNumber":"A-1","revision":2,"recordedAt":"2026-03-01T10:00:00.5Z","operator":"Max",)"
    R"("source":"scale","kind":"extract","customer":{"firstName":"Erika","lastName":"Muster"},)"
    R"("measuredGrams":3.05,"comparison":{"status":"within","targetGrams":3,"measuredGrams":3.05,)"
    R"("deviationGrams":0.05,"toleranceGrams":0.3,"tolerancePerPositionGrams":0.1},)"
    R"("packagingMaterial":"Dose","packageCount":2,"items":[)"
    R"({"name":"Sorte A","targetGrams":1,"measuredGrams":1.02,"batchNumber":"B1","batchProposed":"B2",)"
    R"("batchDeviates":true,"status":"within","toleranceGrams":0.1,"packages":[)"
    R"({"targetGrams":0.5,"measuredGrams":0.51,"packagingMaterial":"Beutel"},)"
    R"({"targetGrams":0.5,"measuredGrams":null,"boveda":"62 %"}]},)"
    R"({"name":"Sorte B","targetGrams":1,"measuredGrams":null,"batchDeviates":false},)"
    R"({"name":"Sorte C","targetGrams":1,"measuredGrams":1.2,"batchNumber":"B3","batchDeviates":false,)"
    R"("status":"exceeded","toleranceGrams":0.1}],)"
    R"("release":{"type":"qes-hba","algorithm":"ECDSA-SHA256","value":"c2ln","signedBy":"Apothekerin Weber",)"
    R"("signedAt":"2026-03-01T11:00:00Z","container":"cades","certificate":{"subject":"CN=Weber","serial":"0A"}}})";

TEST(WeighingViews, RecordViewGolden) { EXPECT_EQ(encoded(weighingRecordViewOf(goldenRecord())), kGoldenRecord); }

TEST(WeighingViews, RecordViewEdges) {
  weighing::Record unweighed = goldenRecord();
  unweighed.Source = weighing::Source::kNotWeighed;
  // The masses are filled in on purpose. For an order that was not weighed the view must hide
  // target, measured weight and deviation even though they hold numbers, and still state the band:
  // 1 % of 3000 mg is 0.03 g.
  unweighed.Comparison = {weighing::ToleranceStatus::kNotApplicable, weighing::Mass(3000), weighing::Mass(0),
                          weighing::Deviation(0), percent(100)};
  unweighed.Release = weighing::Release();
  weighing::Record unknown_target = goldenRecord();
  // The stored target stays at 3000 mg, but the status outranks it: target and deviation become
  // null while the measured 3.05 g remains.
  unknown_target.Comparison.Status = weighing::ToleranceStatus::kTargetUnknown;
  weighing::Record unset_release = goldenRecord();
  // An untouched release is written as null. With a signer and a container filled in it is written
  // out even though its kind is unset, and the kind as well as a container value without a word of
  // its own read "unknown". The unset signing time shows as year 1.
  unset_release.Release = weighing::Release();
  unset_release.Release.SignedBy = "Weber";
  unset_release.Release.Container = signatures::Container{9};
  struct Case {
    std::string name;
    weighing::Record record;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"not weighed",
       unweighed,
       {R"("measuredGrams":null,"comparison":{"status":"not-applicable","targetGrams":null,"measuredGrams":null,)"
        R"("deviationGrams":null,"toleranceGrams":0.03,"tolerancePercent":1})",
        R"("release":null})"}},
      {"unknown target",
       unknown_target,
       {R"("comparison":{"status":"target-unknown","targetGrams":null,"measuredGrams":3.05,"deviationGrams":null,)"}},
      {"a release of unset type and an unknown container",
       unset_release,
       {R"("release":{"type":"unknown","algorithm":"","value":"","signedBy":"Weber",)"
        R"("signedAt":"0001-01-01T00:00:00Z","container":"unknown"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = encoded(weighingRecordViewOf(c.record));
    for (const auto& part : c.parts) EXPECT_NE(got.find(part), std::string::npos) << got;
  }
}

TEST(WeighingViews, RecordAnswer) {
  weighing::Record within = goldenRecord();
  // A single weighed line replaces the three golden ones. It is 50 mg off and so inside its band
  // of 100 mg, which leaves the status of the order as the only difference between the two
  // records.
  within.Items = {recordItem("Sorte A", 3000, 3050)};
  weighing::Record deviates = within;
  deviates.Comparison.Status = weighing::ToleranceStatus::kExceeded;
  struct Case {
    std::string name;
    bool rehearsal;
    weighing::Record record;
    std::string want;  // from "recorded" on
  };
  // A rehearsal refuses the release even for a record within tolerance and names itself as the
  // reason. For a filed record the status decides: within tolerance permits release and status
  // change and the answer ends there, outside it a refusal with the figures follows.
  const std::vector<Case> cases = {
      {"rehearsal", true, within,
       R"("recorded":false,"simulated":true,"releasePermitted":false,"statusChangePermitted":false,)"
       R"("releaseRefusal":{"code":"weighing.rehearsal","params":{"orderNumber":"A-1"},"number":)"},
      {"filed", false, within,
       R"("recorded":true,"simulated":false,"releasePermitted":true,"statusChangePermitted":true})"},
      {"filed outside the tolerance", false, deviates,
       R"("recorded":true,"simulated":false,"releasePermitted":false,"statusChangePermitted":false,)"
       R"("releaseRefusal":{"code":"weighing.tolerance_exceeded","params":{"deviationGrams":0.05,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = encoded(weighingRecordAnswerOf(c.rehearsal, c.record));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("requestId"), std::string::npos);
  }
}

// The answer is a variant whose alternatives are separate view types, so it is visited and the one
// it holds is encoded.
std::string encodedAnswer(const auto& answer) {
  return std::visit([](const auto& a) { return encoded(a); }, answer);
}

TEST(WeighingViews, CaptureAndReceiptAnswers) {
  weighing::Record deviates = goldenRecord();
  deviates.Items = {recordItem("Sorte A", 3000, 3050)};
  deviates.Comparison.Status = weighing::ToleranceStatus::kExceeded;
  weighing::Record unknown = deviates;
  unknown.Comparison.Status = weighing::ToleranceStatus::kTargetUnknown;
  const weighing::CaptureRequest capture{{std::string(32, 'a'), "station-1", "user-1"}, std::string(64, 'b')};
  const std::string tail =
      R"("captureId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","requestDigest":")" + std::string(64, 'b') + R"(",)";
  struct Case {
    std::string name;
    bool rehearsal;
    std::optional<weighing::CaptureRequest> capture;
    bool permitted;
    weighingStatusOutcome status;
    weighing::Record record;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  // The permission given by the caller lifts the block on the status change for a deviation, but
  // not the one on the release. It does not help when the target is unknown or in a rehearsal. The
  // status outcome carries either a job or an error and shows up as statusQueued or statusRefusal;
  // an empty outcome shows neither.
  const std::vector<Case> cases = {
      {"a permitted deviation may move on",
       false,
       capture,
       true,
       {"job-7", Error()},
       deviates,
       {R"("releasePermitted":false,"statusChangePermitted":true,)", R"("statusQueued":{"jobId":"job-7"},)",
        tail + R"("committed":true})"},
       {"statusRefusal"}},
      {"an unknown target never moves on",
       false,
       std::nullopt,
       true,
       {"", apperr::New("order.status_unconfirmed")},
       unknown,
       {R"("statusChangePermitted":false,)", R"("statusRefusal":{"code":"order.status_unconfirmed","number":)"},
       {"captureId", "statusQueued"}},
      {"a rehearsal commits nothing",
       true,
       capture,
       true,
       {},
       deviates,
       {R"("recorded":false,"simulated":true,"releasePermitted":false,"statusChangePermitted":false,)",
        tail + R"("committed":false})"},
       {"statusQueued", "statusRefusal", "defekturAlreadyBooked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        encodedAnswer(weighingCaptureAnswerOf(c.rehearsal, c.capture, c.permitted, c.status, false, c.record));
    for (const auto& part : c.parts) EXPECT_NE(got.find(part), std::string::npos) << got;
    for (const auto& member : c.absent) EXPECT_EQ(got.find(member), std::string::npos) << got;
  }
  // The booking flag adds its member only when it is true. Without a capture no identifiers
  // follow, so it is the last member of the answer.
  EXPECT_NE(encodedAnswer(weighingCaptureAnswerOf(false, std::nullopt, false, {}, true, deviates))
                .find(R"("defekturAlreadyBooked":true})"),
            std::string::npos);

  // A stored receipt answers like a fresh filing, with recorded and committed both true. No
  // permission for the deviation comes with it, so the status change reads false here, where the
  // first case above had it true for the same record.
  weighing::CaptureReceipt stored{capture, deviates, false};
  const std::string filed = encodedAnswer(weighingReceiptAnswerOf(stored));
  EXPECT_NE(filed.find(R"("recorded":true,"simulated":false,"releasePermitted":false,"statusChangePermitted":false,)"),
            std::string::npos)
      << filed;
  EXPECT_NE(filed.find(tail + R"("committed":true})"), std::string::npos) << filed;
  // Cancelling reduces the answer to the two identifiers and the cancelled state. The whole text
  // is compared, so not one member of the record may remain.
  stored.Cancelled = true;
  EXPECT_EQ(encodedAnswer(weighingReceiptAnswerOf(stored)), "{" + tail + R"("committed":false,"cancelled":true})");
}

TEST(WeighingViews, ProtocolRow) {
  weighing::Summary s;
  s.RevisionCount = 3;
  s.Revision = 3;
  s.IsLatest = true;
  s.Order = "A-1";
  s.Customer = "Erika Muster";
  s.Measured = weighing::Mass(3050);
  s.Target = weighing::Mass(3000);
  // Target holds 3000 mg, yet the row must show null because the status says the target is
  // unknown.
  s.Status = weighing::ToleranceStatus::kTargetUnknown;
  s.BatchNumber = "B1";
  s.RecordedAt = time::Date(2026, 3, 1, 10, 0, 0);
  s.Release.Kind = weighing::ReleaseKind::kDrawn;
  s.Release.SignedBy = "Weber";
  s.Release.SignedAt = time::Date(2026, 3, 1, 11, 0, 0);
  EXPECT_EQ(encoded(weighingProtocolRowOf(s)),
            R"({"revisionCount":3,"orderNumber":"A-1","revision":3,"isLatest":true,"customer":"Erika Muster",)"
            R"("measuredGrams":3.05,"targetGrams":null,"status":"target-unknown","batchNumber":"B1",)"
            R"("recordedAt":"2026-03-01T10:00:00Z","released":true,)"
            R"("release":{"type":"drawn","signedBy":"Weber","signedAt":"2026-03-01T11:00:00Z"}})");
  // Second form of the same row: the masses are still set, but "not-evaluated" hides both. A
  // revision count of 0 is left out, and so is the release, whereas the record view writes null
  // for a missing release.
  s.Release = weighing::Release();
  s.Status = weighing::ToleranceStatus::kNotEvaluated;
  s.RevisionCount = 0;
  EXPECT_EQ(encoded(weighingProtocolRowOf(s)),
            R"({"orderNumber":"A-1","revision":3,"isLatest":true,"customer":"Erika Muster",)"
            R"("measuredGrams":null,"targetGrams":null,"status":"not-evaluated","batchNumber":"B1",)"
            R"("recordedAt":"2026-03-01T10:00:00Z","released":false})");
}

// Only the lookup of a correction is scripted, as a scan needs nothing else. The two changing
// calls fail, so a route that used them by mistake would not pass unnoticed as a success.
class fakePatientNames final : public OrderPatientNames {
 public:
  Result<orders::PatientNameState> CorrectPatientName(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                                      const orders::PatientName&, const OrderEditor&) override {
    return std::unexpected(errors::New("not used"));
  }
  Result<orders::PatientNameState> ResetPatientName(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                                    std::string_view, std::string_view) override {
    return std::unexpected(errors::New("not used"));
  }
  Result<orders::PatientNameCorrection> PatientNameCorrection(const Context&, const tenant::ID&,
                                                              const orders::OrderNumber& order) override {
    // Noted before the scripted failure is looked at, so a lookup that fails is still seen as
    // asked.
    asked.push_back(order.String());
    if (fail) return std::unexpected(fail);
    return correction;
  }
  orders::PatientNameCorrection correction;
  Error fail;
  std::vector<std::string> asked;
};

// Gives back one fixed result, either a tolerance or an error, which lets a test make the settings
// fail without a separate class.
class toleranceOf final : public WeighingToleranceSource {
 public:
  explicit toleranceOf(Result<weighing::Tolerance> t) : t_(std::move(t)) {}
  Result<weighing::Tolerance> WeighingTolerance(const Context&, const tenant::ID&) override { return t_; }

 private:
  Result<weighing::Tolerance> t_;
};

// The weighing area on a router of its own; requests carry the session they are given.
struct scanRoute {
  weighingBench bench;
  std::shared_ptr<fakePatientNames> names = std::make_shared<fakePatientNames>();
  // Tests may replace single dependencies here until they call scan, which copies the record. The
  // defaults give a complete route with a tolerance of 1 %.
  WeighingDeps deps;
  std::vector<std::string> registered;

  scanRoute() {
    bench.orders->Put(tenant::MustParse("apotheke"), goldenOrder());
    deps.Service = bench.service;
    deps.Tolerances = std::make_shared<toleranceOf>(percent(100));
    auto orders = std::make_shared<OrdersDeps>();
    // The same object stays reachable as names, so a test can set a correction or a failure after
    // construction and read the numbers asked afterwards.
    orders->PatientNames = names;
    deps.Orders = orders;
  }

  // The two lines of 1 g and 2 g give round figures at 1 %: bands of 0.01 and 0.02 g, and 0.03 g
  // for the order. The packages of the first line add up to its target. It is static so that the
  // test of the mounted handler can use the same order without a route.
  static weighing::Order goldenOrder() {
    auto a = line("Sorte A", 1000);
    a.PZN = "01234567";
    a.BatchNumber = "B1";
    a.Packages = {weighing::Mass(500), weighing::Mass(500)};
    auto b = line("Sorte B", 2000);
    b.Kind = weighing::Kind::kExtract;
    auto o = orderOf("A-1", {a, b});
    o.CustomerMessage = "Bitte klingeln";
    o.Delivery = "versand";
    return o;
  }

  // Each call builds a new mux and registers the area again, so nothing but the fakes carries over
  // between scans. Leaving out the session sends a pharmacist of the seeded pharmacy; passing an
  // empty optional sends no session at all.
  http::ResponseRecorder scan(std::string body,
                              std::optional<auth::Session> session = sessionOf(authz::Scope::Tenant, "apotheke")) {
    http::ServeMux mux;
    recordingMux rec(mux);
    RegisterWeighing(rec, std::make_shared<const WeighingDeps>(deps));
    registered = rec.registered();
    auto r = http::NewRequest("POST", "/api/v1/scan", std::move(body));
    r.Header.Set("Content-Type", "application/json");
    if (session) r.SetContext(withCarriedSession(Context(), carriedSession{*session, "key-1"}));
    return http::ServeInProcess(mux, std::move(r)).value();
  }
};

TEST(WeighingScan, RefusalsInCheckOrder) {
  const auto platform = sessionOf(authz::Scope::Platform, "");
  const auto no_pharmacy = sessionOf(authz::Scope::Tenant, "");
  const auto pharmacist = sessionOf(authz::Scope::Tenant, "apotheke");
  struct Case {
    std::string name;
    bool service;
    std::optional<auth::Session> session;
    std::string body;
    int status;
    std::string code;
  };
  // The early refusals carry the broken body "{" on purpose: if the body were read first, they
  // would answer 400 instead. In the same way a bad room together with an empty payload shows that
  // the room is checked first. The room word is case-sensitive, and an empty one is accepted like
  // a missing one.
  const std::vector<Case> cases = {
      {"no service outranks the session", false, std::nullopt, "{", 503, "internal.unavailable"},
      {"no session", true, std::nullopt, R"({"qr":"A-1"})", 401, "auth.required"},
      {"platform session before the body", true, platform, "{", 403, "authz.platform_admin_has_no_tenant_data"},
      {"no pharmacy", true, no_pharmacy, R"({"qr":"A-1"})", 403, "authz.forbidden"},
      {"malformed JSON", true, pharmacist, R"({"qr":)", 400, "request.malformed_json"},
      {"unknown member", true, pharmacist, R"({"qr":"A-1","note":1})", 400, "request.invalid_parameter"},
      {"two values", true, pharmacist, R"({"qr":"A-1"}{})", 400, "request.malformed_json"},
      {"room word with another case", true, pharmacist, R"({"qr":"A-1","room":"Office"})", 422, "validation.malformed"},
      {"room before the payload", true, pharmacist, R"({"qr":"","room":"lager"})", 422, "validation.malformed"},
      {"unreadable payload", true, pharmacist, R"({"qr":""})", 422, "weighing.qr_unreadable"},
      {"unknown order", true, pharmacist, R"({"qr":"B-9","room":"office"})", 404, "order.not_found"},
      {"empty room", true, pharmacist, R"({"qr":"A-1","room":""})", 200, ""},
      {"filling room", true, pharmacist, R"({"qr":"A-1","room":"filling"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanRoute route;
    if (!c.service) route.deps.Service = nullptr;
    auto got = route.scan(c.body, c.session);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    if (c.code == "validation.malformed") {
      // The refused room word is not repeated in the parameters, whereas an unknown order number
      // is.
      EXPECT_EQ(ErrorParams(got.Body), "{}");
    }
    if (c.code == "order.not_found") {
      EXPECT_EQ(ErrorParams(got.Body), R"({"orderNumber":"B-9"})");
    }
    // Looking up an order must leave no trace in the protocols, whether the scan succeeds or is
    // refused.
    EXPECT_EQ(route.bench.protocols->Filed(), 0U);
  }
}

// The expected body is split around the customer, because a correction changes the name there and
// puts its own member directly behind it. What follows is the same with and without a correction.
constexpr std::string_view kGoldenScanHead = R"({"orderNumber":"A-1","customer":)";
constexpr std::string_view kGoldenScanTail =
    R"("customerMessage":"Bitte klingeln","deliveryValue":"versand","kind":"flower","items":[)"
    R"({"name":"Sorte A","pzn":"01234567","kind":"flower","targetGrams":1,"toleranceGrams":0.01,)"
    R"("batchNumber":"B1","packagesGrams":[0.5,0.5]},)"
    R"({"name":"Sorte B","kind":"extract","targetGrams":2,"toleranceGrams":0.02}],)"
    R"("target":{"totalGrams":3,"complete":true,"lines":2},"toleranceGrams":0.03,"tolerancePercent":1,)";

TEST(WeighingScan, ViewGolden) {
  // The body sent by the route ends in a line feed, which the views encoded directly in the tests
  // above do not have.
  const std::string plain = std::string(kGoldenScanHead) + R"({"firstName":"Erika","lastName":"Muster"},)" +
                            std::string(kGoldenScanTail) + R"("alreadyRecorded":false,"record":null})" + "\n";
  {
    SCOPED_TRACE("without a correction");
    scanRoute route;
    auto got = route.scan(R"({"qr":"A-1"})");
    EXPECT_EQ(got.Code, 200);
    EXPECT_EQ(got.Body, plain);
    EXPECT_EQ(route.names->asked, std::vector<std::string>{"A-1"});
    EXPECT_EQ(route.registered, mountList("weighing"));
  }
  {
    SCOPED_TRACE("with a correction and a record");
    scanRoute route;
    // The corrected name replaces the name of the order as a whole. The empty first name is shown
    // as empty and is not filled up with "Erika".
    route.names->correction.Name = {"", "Müller"};
    route.names->correction.Original = {"Erika", "Muster"};
    route.names->correction.CorrectedByName = "Apothekerin Weber";
    route.names->correction.CorrectedAt = time::Date(2026, 3, 1, 9, 0, 0);
    weighing::Record first = goldenRecord();
    // The revision is given on filing, so the record goes in with 0 and comes back as 1.
    first.Revision = 0;
    ASSERT_TRUE(route.bench.protocols->Append(Context(), tenant::MustParse("apotheke"), first, false));
    auto got = route.scan(R"({"qr":"A-1"})");
    EXPECT_EQ(got.Code, 200);
    const std::string want = std::string(kGoldenScanHead) + R"({"firstName":"","lastName":"Müller"},)" +
                             R"("patientNameCorrection":{"zeredivaFirstName":"Erika","zeredivaLastName":"Muster",)" +
                             R"("correctedByName":"Apothekerin Weber","correctedAt":"2026-03-01T09:00:00Z"},)" +
                             std::string(kGoldenScanTail) + R"("alreadyRecorded":true,"record":)";
    EXPECT_EQ(got.Body.substr(0, want.size()), want);
    std::string record(kGoldenRecord);
    // The 12 is the length of the member being replaced, quotes, colon and digit included. Both
    // texts must keep to it if the golden revision ever gets a second digit.
    record.replace(record.find(R"("revision":2)"), 12, R"("revision":1)");
    EXPECT_EQ(got.Body.substr(want.size()), record + "}\n");
  }
  {
    SCOPED_TRACE("a correction without corrector or time");
    scanRoute route;
    // The original name is left unset here as well, and the answer still gives Erika Muster, the
    // customer of the order. The corrector and the time are left out when they are not known.
    route.names->correction.Name = {"Erika", "Müller"};
    auto got = route.scan(R"({"qr":"A-1"})");
    EXPECT_NE(got.Body.find(R"("patientNameCorrection":{"zeredivaFirstName":"Erika","zeredivaLastName":"Muster"},)"),
              std::string::npos)
        << got.Body;
  }
}

TEST(WeighingScan, ToleranceAndNameServiceFailures) {
  {
    SCOPED_TRACE("a failing tolerance source still scans");
    scanRoute route;
    // The tolerance only adds information to a scan, so its failure costs the two tolerance
    // members and not the order. The name is treated more strictly: the next block shows its error
    // ending the request.
    route.deps.Tolerances = std::make_shared<toleranceOf>(std::unexpected(errors::New("settings: down")));
    auto got = route.scan(R"({"qr":"A-1"})");
    EXPECT_EQ(got.Code, 200);
    EXPECT_NE(got.Body.find(R"("toleranceGrams":null,"tolerancePercent":null,)"), std::string::npos) << got.Body;
  }
  {
    SCOPED_TRACE("the name service's error ends the scan unmapped");
    scanRoute route;
    route.names->fail = apperr::New("internal.unavailable");
    auto got = route.scan(R"({"qr":"A-1"})");
    EXPECT_EQ(got.Code, 503);
    EXPECT_EQ(ErrorCode(got), "internal.unavailable");
  }
  {
    SCOPED_TRACE("an order number the orders rule refuses skips the correction");
    scanRoute route;
    // Each character lies outside the basic plane and takes two UTF-16 units. The weighing rule
    // accepts the number, otherwise orderOf would throw, so the two rules for order numbers differ
    // on it.
    const std::string number = repeated("\U0001F33F", 100);  // 100 characters, 200 UTF-16 units
    route.bench.orders->Put(tenant::MustParse("apotheke"), orderOf(number, {line("Sorte A", 1000)}));
    // If the name service were asked after all, this error would end the scan, so the status 200
    // already shows that the lookup was skipped.
    route.names->fail = errors::New("never asked");
    auto got = route.scan(R"({"qr":")" + number + R"("})");
    EXPECT_EQ(got.Code, 200) << got.Body;
    EXPECT_TRUE(route.names->asked.empty());
  }
}

// The area mounted by the API handler: the frame admits the session and gives the area the order
// routes' record when it has none of its own.
TEST(WeighingScan, MountedByTheHandler) {
  weighingBench bench;
  bench.orders->Put(tenant::MustParse("apotheke"), scanRoute::goldenOrder());
  auto names = std::make_shared<fakePatientNames>();
  names->correction.Name = {"Erika", "Müller"};
  Options o;
  // The name service is set for the orders alone. The corrected name in the answer below can
  // therefore only have reached the scan through the record of the order routes. No tolerance
  // source is set either, which a scan accepts.
  o.Domains.Orders.PatientNames = names;
  o.Domains.Weighing.Service = bench.service;
  served api(std::move(o));
  auto got = api.serve("POST", "/api/v1/scan", true, R"({"qr":"A-1","room":"office"})");
  EXPECT_EQ(got.Code, 200) << got.Body;
  EXPECT_NE(got.Body.find(R"("lastName":"Müller")"), std::string::npos) << got.Body;
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/scan", false, R"({"qr":"A-1"})")), "auth.required");
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/scan/weight")), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::httpapi
