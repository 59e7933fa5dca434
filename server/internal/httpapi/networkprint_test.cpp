/*
 * Checks the two translations of the local print route, request body to call and coordinator error
 * to answer code, each from a table whose rows name the expected code.
 */
#include "server/internal/httpapi/networkprint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::httpapi {
namespace {

// Gives an empty string for an error that carries no application code, so such an error fails any
// row that expects one.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

TEST(NetworkPrintCall, BodyTable) {
  // The frame around the filler is 11 + 2 = 13 characters, so limit - 12 filler characters make a
  // body of limit + 1, the smallest one that is too large.
  const std::string big = R"({"action":")" + std::string(kNetworkPrintCallLimit - 12, 'a') + R"("})";
  struct row {
    const char* name;
    std::string body;
    std::string type;
    std::string code;
  };
  // An empty code means that the body must decode. The two "twice" rows repeat a name in different
  // letter case and still expect a refusal. The empty body has no type either, yet it fails as
  // malformed JSON, not as an unsupported type.
  const std::vector<row> rows = {
      {"plain call", R"({"action":"begin","ID":"00112233445566778899aabbccddeeff"})", "application/json", ""},
      {"1,048,577 bytes", big, "application/json", "request.body_too_large"},
      {"text/plain", R"({"action":"begin"})", "text/plain", "request.unsupported_media_type"},
      {"no body, no type", "", "", "request.malformed_json"},
      {"action twice", R"({"action":"begin","Action":"next"})", "application/json", "request.malformed_json"},
      {"nested twice", R"({"action":"begin","profile":{"a":1,"A":2}})", "application/json", "request.malformed_json"},
      {"unknown member", R"({"action":"begin","x":1})", "application/json", "request.malformed_json"},
      {"trailing", R"({"action":"begin"} 1)", "application/json", "request.malformed_json"},
      {"array", R"([{"action":"begin"}])", "application/json", "request.malformed_json"},
  };
  ASSERT_EQ(big.size(), static_cast<std::size_t>(kNetworkPrintCallLimit + 1));
  for (const auto& c : rows) {
    auto r = http::NewRequest("POST", "/api/v1/print/local", c.body);
    if (!c.type.empty()) r.Header.Set("Content-Type", c.type);
    http::ResponseRecorder rec;
    auto call = decodeNetworkPrintCall(rec, r);
    EXPECT_EQ(call ? "" : codeOf(call.error()), c.code) << c.name;
    // The refusal must also tell the client the limit that it exceeded.
    if (c.code == "request.body_too_large") {
      EXPECT_EQ(apperr::From(call.error())->Params().Find("limit")->AsInt(), kNetworkPrintCallLimit);
    }
    if (call) {
      EXPECT_EQ(call->Action, "begin");
      EXPECT_EQ(call->ID, "00112233445566778899aabbccddeeff");
    }
  }
}

TEST(NetworkPrintCall, FaultTable) {
  struct row {
    Error err;
    const char* code;
  };
  // The wrapped first row proves that sentinels are found beneath added text. The last two rows
  // are no sentinels and must keep their code through the print fault mapping.
  const std::vector<row> rows = {
      {errors::Wrap("x", networkprinting::errInvalidBoundedRequest), "request.invalid_parameter"},
      {networkprinting::errOutcomeConflict, "resource.conflict"},
      {networkprinting::errPreparationNotFound, "resource.not_found"},
      {networkprinting::errCoordinatorUnavailable, "internal.unavailable"},
      {networkprinting::errCapacityExhausted, "internal.unavailable"},
      {apperr::New("auth.required"), "auth.required"},
      {apperr::New("resource.locked"), "resource.locked"},
  };
  for (const auto& c : rows) EXPECT_EQ(codeOf(networkPrintFault(c.err)), c.code) << c.err.Text();
}

}  // namespace
}  // namespace veltrano::httpapi
