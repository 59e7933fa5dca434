/*
 * Drives the recent-faults route on a bare mux without the middleware chain, so a request has a
 * session only when Get puts one there. Ring replaces the recorder: it returns preset entries and
 * notes the limit it was asked for.
 */
#include "server/internal/httpapi/faultroutes.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

class Ring final : public FaultRecorder {
 public:
  std::vector<FaultEntry> Recent(const tenant::ID&, int limit) override {
    asked = limit;
    return entries;
  }
  void Record(const tenant::ID&, std::string_view, std::string_view, std::string_view) override {}
  std::vector<FaultEntry> entries;
  int asked = 0;
};

http::ResponseRecorder Get(const std::shared_ptr<FaultRecorder>& faults, const std::string& target,
                           bool with_session = true) {
  auto mux = std::make_shared<http::ServeMux>();
  registerFaultRoutes(*mux, faults);
  auto r = http::NewRequest("GET", target);
  if (with_session) {
    auth::Session s;
    s.Subject = "user-1";
    s.Scope = authz::Scope::Tenant;
    s.Tenant = tenant::MustParse("apotheke");
    s.Role = authz::Role::Admin;
    // Places the session where SessionFrom looks for it; without this the route answers 401.
    r.SetContext(withCarriedSession(Context(), carriedSession{s, "key"}));
  }
  return http::ServeInProcess(*mux, std::move(r)).value();
}

TEST(SessionFaultsRoute, LimitAndAnswers) {
  auto ring = std::make_shared<Ring>();
  struct Case {
    std::string query;
    int status, asked;
  } cases[] = {
      {"?limit=0", 400, 0},     {"?limit=101", 400, 0},     {"?limit=abc", 400, 0},
      {"?limit=100", 200, 100}, {"?limit=%207%20", 200, 7}, {"", 200, 50},
  };
  for (const auto& c : cases) {
    // The reset makes a refused limit show as 0 instead of the previous case's value. Limits up to
    // 100 pass and 101 is refused; "%207%20" decodes to " 7 " and counts as 7, and a missing limit
    // asks for 50.
    ring->asked = 0;
    auto rec = Get(ring, "/api/v1/diagnostics/faults" + c.query);
    EXPECT_EQ(rec.Code, c.status) << c.query;
    EXPECT_EQ(ring->asked, c.asked) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
      EXPECT_NE(rec.Body.find(R"("parameter":"limit")"), std::string::npos) << rec.Body;
    }
  }
  EXPECT_EQ(Get(ring, "/api/v1/diagnostics/faults").Body, "{\"entries\":[]}\n") << "never null";
  ring->entries = {{"2026-01-02T03:04:05Z", "POST", "/api/v1/orders", "internal.error"}};
  EXPECT_EQ(Get(ring, "/api/v1/diagnostics/faults").Body,
            R"({"entries":[{"at":"2026-01-02T03:04:05Z","method":"POST","path":"/api/v1/orders",)"
            R"("error":"internal.error"}]})"
            "\n");
  EXPECT_EQ(Get(ring, "/api/v1/diagnostics/faults", false).Code, 401);
  // A null recorder can be registered; the refusal comes only when the route is called.
  EXPECT_EQ(ErrorCode(Get(nullptr, "/api/v1/diagnostics/faults")), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::httpapi
