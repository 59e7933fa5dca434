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

std::string repeated(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

weighing::Error deviation(std::string order) {
  weighing::Error e(weighing::kCodeToleranceExceeded);
  e.Order = std::move(order);
  e.Target = weighing::Mass(10000);
  e.Measured = weighing::Mass(10500);
  e.Deviation = weighing::Deviation(500);
  e.Tolerance = weighing::Mass(100);
  return e;
}

// The "params" member of an envelope, "{}" when it is left out.
std::string paramsOf(const std::string& body) {
  auto pos = body.find("\"params\":");
  if (pos == std::string::npos) return "{}";
  pos += 9;
  int depth = 0;
  for (auto i = pos; i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}' && --depth == 0) return body.substr(pos, i - pos + 1);
  }
  return "?";
}

TEST(WeighingFault, MapsEachKindOfError) {
  const Error plain = errors::New("store: broken");
  weighing::Error below(weighing::kCodeBelowTare);
  below.Measured = weighing::Mass(-1500);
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
  const std::vector<Case> cases = {
      {"API error", apperr::New("order.not_found"), "order.not_found", 404, "{}"},
      {"registered code with params", deviation("A-1"), "weighing.tolerance_exceeded", 409,
       R"({"deviationGrams":0.5,"measuredGrams":10.5,"orderNumber":"A-1","targetGrams":10,"toleranceGrams":0.1})"},
      {"position", item, "weighing.item_weight_missing", 422, R"({"orderNumber":"A-7","position":2})"},
      {"refused params", deviation(repeated("ä", 101)),  // 202 bytes, over the string cap
       "weighing.tolerance_exceeded", 409, "{}"},
      {"unregistered code", weighing::Error("weighing.nope"), "internal.error", 500, "{}"},
      {"below tare is an invalid weight", below, "weighing.weight_invalid", 422, R"({"measuredGrams":-1.5})"},
      {"capture conflict", errors::Errorf("capture: %w", weighing::kErrCaptureConflict), "authz.forbidden", 403, "{}"},
      {"receipt not found", weighing::kErrCaptureNotFound, "document.not_found", 404, "{}"},
      {"receipts unavailable", weighing::kErrCaptureUnavailable, "internal.unavailable", 503, "{}"},
      {"no signer", weighing::kErrNoReleaseSigner, "internal.unavailable", 503, "{}"},
      {"other error", plain, "", 0, ""},
  };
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
    if (c.code.empty()) {
      EXPECT_EQ(got.node(), c.err.node());
      continue;
    }
    EXPECT_TRUE(errors::Is(got, c.err));  // the mapped error stays the cause, never in the answer
    http::ResponseRecorder w;
    response::Error(w, got);
    EXPECT_EQ(ErrorCode(w), c.code);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(paramsOf(w.Body), c.params) << w.Body;
    EXPECT_EQ(w.Body.find("store:"), std::string::npos);
  }
  EXPECT_FALSE(weighingFault(Error()));
}

std::shared_ptr<weighing::Service> weighingService() {
  weighing::Deps d;
  auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
  d.Orders = d.ScanOrders = d.Partner = orders;
  d.Protocols = std::make_shared<weighing::weighingtest::FakeProtocolRepository>();
  d.Clock = time::SystemClock();
  return std::const_pointer_cast<weighing::Service>(weighing::Service::New(d).value());
}

class fixedTolerance final : public WeighingToleranceSource {
 public:
  Result<weighing::Tolerance> WeighingTolerance(const Context&, const tenant::ID&) override {
    return weighing::Tolerance();
  }
};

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
    auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      auto [pharmacy, ok] = c.write ? deps.beginWrite(w, r) : deps.begin(w, r);
      if (!ok) return;
      EXPECT_EQ(pharmacy, tenant::MustParse("apotheke"));
      w.WriteHeader(204);
    });
    auto r = http::NewRequest("POST", "/api/v1/scan");
    if (c.session) r.SetContext(withCarriedSession(Context(), carriedSession{*c.session, "key-1"}));
    auto rec = http::ServeInProcess(*h, std::move(r)).value();
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(ErrorCode(rec), c.code);
  }
}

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
    EXPECT_NE(w.Body.find(c.body_part), std::string::npos) << w.Body;
  }
}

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
    Error fault = weighingFault(got.error());
    auto coded = apperr::From(fault);
    ASSERT_TRUE(coded.has_value()) << fault.Text();
    EXPECT_EQ(coded->Code(), c.want);
  }
}

}  // namespace
}  // namespace veltrano::httpapi
