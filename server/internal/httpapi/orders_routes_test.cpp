/*
 * Exercises the orders routes in process, through the router that areaRoutes builds. The route
 * tests compare the registered patterns with the mount list, then call them with an empty
 * dependency record to pin down which answer comes first: access, input checks or a missing
 * dependency. Small fakes that count or record their calls show whether a handler got as far as
 * its dependency. The last test mounts a route of its own to check orderQueryInt through real
 * query strings.
 */
#include "server/internal/httpapi/orders_routes.h"

#include <regex>

#include <gtest/gtest.h>

#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Moving deps inside the lambda is sound because the areaRoutes constructor runs it exactly once.
areaRoutes orderRoutesOf(OrdersDeps deps) {
  return areaRoutes(
      [&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(std::move(deps))); });
}

// Fills each path placeholder with 1001, so "/api/v1/orders/{orderNumber}/approval" becomes
// "/api/v1/orders/1001/approval"; {jobId} gets the same value.
std::string targetOf(const std::string& path) { return std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "1001"); }

TEST(OrderRoutes, RegistersTheMountListInOrder) {
  const areaRoutes routes = orderRoutesOf({});
  EXPECT_EQ(routes.registered, mountList("orders"));
  EXPECT_TRUE(routeListDrift(routes.registered, mountList("orders")).empty());
}

TEST(OrderRoutes, EmptyDepsAnswerAfterAccessAndPlatformSessionsAreRefusedFirst) {
  const areaRoutes routes = orderRoutesOf({});
  for (const std::string& pattern : mountList("orders")) {
    SCOPED_TRACE(pattern);
    const auto blank = pattern.find(' ');
    const std::string method = pattern.substr(0, blank);
    std::string target = targetOf(pattern.substr(blank + 1));
    // The empty string makes serve leave out the JSON content type; the other methods send an
    // empty object, which parses but carries no fields.
    const std::string body = method == "GET" || method == "DELETE" ? "" : "{}";

    auto rec = routes.serve(method, target, body);
    // No q is sent, so the lookup answers an empty list even without a reader; with q=1001 the
    // same empty record gives 503, as a later test shows.
    if (target == "/api/v1/orders/lookup") {
      EXPECT_EQ(rec.Code, 200);
      EXPECT_EQ(rec.Body, "{\"orders\":[],\"truncated\":false}\n");
    } else if (pattern == "POST /api/v1/orders/{orderNumber}/mail-preparation") {
      EXPECT_EQ(rec.Code, 204);
    } else if (pattern == "PUT /api/v1/orders/{orderNumber}/internal-note") {
      // The empty object fails validation here before a missing dependency is reported.
      EXPECT_EQ(ErrorCode(rec), "validation.required");
    } else if (target == "/api/v1/orders/invoice" || target == "/api/v1/orders/order-confirmation" ||
               target == "/api/v1/orders/prescription" || target == "/api/v1/prescriptions/document") {
      EXPECT_EQ(rec.Code, 501);
      EXPECT_EQ(ErrorCode(rec), "document.endpoint_missing");
    } else if (pattern == "POST /api/v1/orders/cancel") {
      EXPECT_EQ(rec.Code, 501) << rec.Body;
      EXPECT_EQ(ErrorCode(rec), "order.cancel_unsupported");
    } else {
      EXPECT_EQ(rec.Code, 503) << rec.Body;
      EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
    }

    // The same request now gets 403 or 401 instead of the answers above, so access is decided
    // before input and dependencies are looked at.
    rec = routes.serve(method, target, body, asWho::platform);
    EXPECT_EQ(rec.Code, 403);
    EXPECT_EQ(ErrorCode(rec), "authz.platform_admin_has_no_tenant_data");
    rec = routes.serve(method, target, body, asWho::nobody);
    EXPECT_EQ(rec.Code, 401);
  }
}

class countingLookup final : public OrderLookupReader {
 public:
  Result<OrderLookupResult> LookupOrders(const Context&, const tenant::ID&, std::string_view) override {
    // Counting calls lets a test prove that the reader was not reached, which the response alone
    // would not show.
    ++calls;
    return OrderLookupResult{};
  }
  int calls = 0;
};

TEST(OrderRoutes, HandlersReadTheCopyTakenAtRegistration) {
  auto deps = std::make_shared<OrdersDeps>();
  areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, deps); });
  auto lookup = std::make_shared<countingLookup>();
  // The reader is set after registration. A handler that shared the caller's record would find it
  // and raise calls; the copy still has none, hence 503.
  deps->Lookup = lookup;
  EXPECT_EQ(routes.serve("GET", "/api/v1/orders/lookup?q=1001").Code, 503);
  EXPECT_EQ(lookup->calls, 0);
}

TEST(OrderRoutes, MailPreparationChecksTheNumberBeforeThePreparer) {
  class preparer final : public OrderMailPreparer {
   public:
    Error PrepareOrderMail(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
      numbers.push_back(n.String());
      return {};
    }
    std::vector<std::string> numbers;
  };
  auto prep = std::make_shared<preparer>();
  OrdersDeps deps;
  deps.MailPreparation = prep;
  const areaRoutes routes = orderRoutesOf(deps);
  // %20 decodes to a blank order number. The list checked at the end holds just "1001", so the
  // blank one was refused before the preparer ran.
  EXPECT_EQ(ErrorCode(routes.serve("POST", "/api/v1/orders/%20/mail-preparation")), "validation.malformed");
  EXPECT_EQ(routes.serve("POST", "/api/v1/orders/1001/mail-preparation").Code, 204);
  EXPECT_EQ(prep->numbers, std::vector<std::string>{"1001"});
}

TEST(OrderQueryInt, FirstValueTrimmedAsADecimalInteger) {
  struct Case {
    std::string query;
    int status;
    std::string answer;
  };
  // %2B is an encoded plus sign, since a bare + in a query means a space. In the last case the
  // second value is never parsed, so "x" does no harm.
  const std::vector<Case> cases = {
      {"maxAgeDays=%2030%20", 200, "30"},
      {"maxAgeDays=", 200, "7"},
      {"", 200, "7"},
      {"maxAgeDays=%2B5", 200, "5"},
      {"maxAgeDays=-3", 200, "-3"},
      {"maxAgeDays=5&maxAgeDays=9", 200, "5"},
      {"maxAgeDays=3x", 400, ""},
      {"maxAgeDays=9&maxAgeDays=x", 200, "9"},
  };
  areaRoutes routes([](recordingMux& mux) {
    mux.HandleFunc("GET /q", [](http::ResponseWriter& w, http::Request& r) {
      auto [value, ok] = orderQueryInt(w, r, "maxAgeDays", 7);
      // orderQueryInt has already written the 400 answer, so the handler must not write again.
      if (!ok) return;
      w.WriteHeader(200);
      (void)w.Write(std::to_string(value));
    });
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = routes.serve("GET", "/q?" + c.query);
    EXPECT_EQ(rec.Code, c.status);
    if (c.status == 200) {
      EXPECT_EQ(rec.Body, c.answer);
    } else {
      EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
      EXPECT_NE(rec.Body.find("\"parameter\":\"maxAgeDays\""), std::string::npos) << rec.Body;
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
