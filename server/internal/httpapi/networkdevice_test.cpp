/*
 * Checks the identity route in its two states: in front of a paired device's handler, and before
 * the server has a binding. The first state is tested in process with recorders, the second over a
 * TLS connection to a running server. The refusal table starts each row from a valid device and
 * changes one input, so a failing row points at one condition.
 */
#include "server/internal/httpapi/networkdevice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// The refusal rows change one field of this device, so it has to stay valid in every other
// respect; the generation needs its 32 lower-case hex digits.
networkpairing::Device pairedDevice() {
  networkpairing::Device d;
  d.ID = "0123456789abcdef0123456789abcdef";
  d.InstanceID = "inst-1";
  d.Name = "Waage links";
  d.EnrollmentGeneration = "00112233445566778899aabbccddeeff";
  return d;
}

std::shared_ptr<http::Handler> inner() {
  // The body is unlike any answer of the identity route, which lets a test see that a request was
  // passed on.
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { response::JSONText(w, 200, "\"inner\""); });
}

TEST(NetworkDeviceIdentity, ConstructionRefusesUnverifiedIdentities) {
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  struct row {
    const char* name;
    std::function<void(networkpairing::Device&)> change;
    bool platform = false;
    bool noHandler = false;
  };
  const std::vector<row> rows = {
      {"no handler", [](networkpairing::Device&) {}, false, true},
      {"platform", [](networkpairing::Device&) {}, true},
      {"upper-case generation",
       [](networkpairing::Device& d) { d.EnrollmentGeneration = "00112233445566778899AABBCCDDEEFF"; }},
      {"short generation", [](networkpairing::Device& d) { d.EnrollmentGeneration = "0011"; }},
      {"long instance", [](networkpairing::Device& d) { d.InstanceID = std::string(65, 'i'); }},
      {"bad id", [](networkpairing::Device& d) { d.ID = "a b"; }},
      {"revoked", [](networkpairing::Device& d) { d.RevokedAt = time::Time::FromUnix(1); }},
  };
  for (const auto& c : rows) {
    // A fresh device for each row keeps one row's change out of the next.
    auto d = pairedDevice();
    c.change(d);
    // The handler and the pharmacy are no fields of the device, so flags choose them instead of
    // the change function.
    auto h = WithNetworkDeviceIdentity(c.noHandler ? nullptr : inner(), c.platform ? tenant::PlatformScope : pharmacy,
                                       Options{}, d);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Text(), "httpapi: verified network identity is required") << c.name;
  }
  // The counterpart to the rows: unchanged inputs build, so the refusals come from the changes
  // alone.
  EXPECT_TRUE(WithNetworkDeviceIdentity(inner(), pharmacy, Options{}, pairedDevice()));
}

TEST(NetworkDeviceIdentity, RouteAnswersTheFourMembersAndPassesTheRest) {
  auto h = WithNetworkDeviceIdentity(inner(), tenant::MustParse("apotheke"), Options{}, pairedDevice()).value();
  struct row {
    const char* method;
    const char* target;
    int status;
    const char* code;
  };
  // The first three rows reach the same path in other spellings: with a query, with an empty query
  // after a bare "?", and with "%69" for the letter i. All are refused although the decoded path
  // matches.
  const std::vector<row> rows = {
      {"GET", "/api/v1/network-setup/identity?x=1", 403, "authz.forbidden"},
      {"GET", "/api/v1/network-setup/identity?", 403, "authz.forbidden"},
      {"GET", "/api/v1/network-setup/%69dentity", 403, "authz.forbidden"},
      {"POST", "/api/v1/network-setup/identity", 405, "request.method_not_allowed"},
      {"HEAD", "/api/v1/network-setup/identity", 200, ""},
      {"GET", "/api/v1/network-setup/identity", 200, ""},
  };
  for (const auto& c : rows) {
    auto r = http::NewRequest(c.method, c.target);
    http::ResponseRecorder rec;
    h->ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.target;
    if (c.status == 405) {
      // HEAD is listed although the guard names just GET, in line with the HEAD row, which
      // succeeds.
      EXPECT_EQ(rec.HeaderMap.Get("Allow"), "GET, HEAD");
    }
    if (c.status == 200) {
      EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
    }
    // The body is compared as exact text, so the order of the members and the closing newline are
    // part of what is checked.
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(rec.Body, R"({"tenant":"apotheke","deviceId":"0123456789abcdef0123456789abcdef","instanceId":"inst-1",)"
                          R"("enrollmentGeneration":"00112233445566778899aabbccddeeff"})"
                          "\n");
    }
  }
  // Any other path has to arrive at the wrapped handler.
  auto r = http::NewRequest("GET", "/api/v1/orders");
  http::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  EXPECT_EQ(rec.Body, "\"inner\"");
}

// Before the binding, over a real TLS 1.3 connection.
TEST(NetworkDeviceIdentity, UnpairedClientsOverLoopbackTLS) {
  auto pki = http::httptest::MakePKI();
  auto cfg = http::httptest::BasicConfig(http::MakeHandler(RefuseUnpairedNetworkIdentity));
  cfg.TLS = http::httptest::ServerTLS(pki);
  http::httptest::RunningServer srv(cfg);
  http::TransportOptions opts;
  // The client trusts the authority made for this test, which also issued the server's
  // certificate.
  opts.RootCAPEM = pki.ca_pem;
  http::Client client;
  client.Transport = std::make_shared<http::CurlTransport>(opts);
  // Gives the status, or 0 when no answer came, which matches none of the expected codes. With
  // origin set, the request carries an Origin header naming the server itself.
  auto send = [&](std::string_view method, std::string_view path, bool origin) {
    auto req = http::NewClientRequest(method, "https://" + srv.addr() + std::string(path)).value();
    if (origin) req.Header.Set("Origin", "https://" + srv.addr());
    auto res = client.Do(Context(), req);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->StatusCode : 0;
  };
  EXPECT_EQ(send("GET", kNetworkIdentityPath, false), 401);
  // Same path and method as the line above; the Origin header alone turns 401 into 403, so the
  // transport check comes before the demand for a session.
  EXPECT_EQ(send("GET", kNetworkIdentityPath, true), 403);
  EXPECT_EQ(send("POST", kNetworkIdentityPath, false), 405);
  EXPECT_EQ(send("GET", "/api/v1/orders", false), 403);
}

}  // namespace
}  // namespace veltrano::httpapi
