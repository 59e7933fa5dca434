#include "server/internal/httpapi/weighing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/routetest_test.h"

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

}  // namespace
}  // namespace veltrano::httpapi
