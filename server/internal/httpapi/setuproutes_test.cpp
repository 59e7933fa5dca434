/*
 * Tests the setup routes against a repository in memory, from the open state through the partner
 * test to both kinds of completion. Each test builds Options, wraps them in a served API and
 * compares the answers with what the repository holds afterwards. The hooks for the partner check,
 * the proof and the finished demonstration are lambdas that count their calls or return fixed
 * values. One fixed set of credentials and one fixed pharmacy serve as the expected values
 * throughout.
 */
#include "server/internal/httpapi/setuproutes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// A setup repository in memory: open until Complete succeeds once.
class fakeRepository final : public setup::Repository, public SetupState {
 public:
  // Openness depends only on whether a configuration is present, not on its contents.
  Result<bool> Required(const Context&) override { return !completed.has_value(); }
  Result<setup::Config> Load(const Context&) override {
    if (!completed) return std::unexpected(apperr::New("setup.incomplete"));
    return *completed;
  }
  // The first configuration stays; a second completion is refused and leaves it untouched.
  Error Complete(const Context&, const setup::Config& config) override {
    if (completed) return apperr::New("setup.already_completed");
    completed = config;
    return {};
  }
  Result<bool> Demo(const Context&) override { return completed && completed->Demo; }
  std::optional<setup::Config> completed;
};

const std::string kDemo = R"({"demo":true,"language":"de"})";

// The one set of credentials that the fake check and the fake proof accept. They compare whole
// values, so a change to a single member makes a different partner.
setup::Partner tested() { return {"key-1", {"https://dash.example", "team@apotheke.example", "pw", "", ""}}; }

setup::DiscoveredPharmacy linden() {
  setup::DiscoveredPharmacy d;
  d.Name = "Linden-Apotheke";
  return d;
}

// One peer for the demonstration test: its socket address, whether the server runs without
// sockets, and an optional X-Forwarded-For value.
struct setupCase {
  std::string name;
  std::string remote;
  bool socketless = false;
  std::string forwarded = {};
};

TEST(SetupRoutes, StateAndOffer) {
  auto repo = std::make_shared<fakeRepository>();
  Options o;
  o.Setup = repo;
  o.SetupServer = true;
  // Setting this function makes the storage managed, which is why the expected offer below holds
  // no database.
  o.SetupStorage = [] { return setup::Database{"postgres", "host=/run/pg"}; };
  served api{o};
  auto open = api.serve("GET", "/api/v1/setup/state", false);
  EXPECT_EQ(open.Code, 200);
  EXPECT_EQ(open.Body,
            R"({"setupRequired":true,"storageManaged":true,"installationRole":"server","demo":{"pharmacyName":)"
            R"("Demo-Apotheke","email":"demo@veltrano.example","accountService":{"baseUrl":)"
            R"("https://accounts.demo.veltrano.example","instanceId":"demo"},"pharmacy":{"street":"Demostraße 1",)"
            R"("postalCode":"00000","city":"Demostadt","licenseNumber":"DEMO-0000","responsiblePharmacist":)"
            R"("Demo Apothekerin"}}})"
            "\n");
  // Even a default configuration closes the setup, and the answer then shrinks to the single flag.
  repo->completed = setup::Config{};
  EXPECT_EQ(api.serve("GET", "/api/v1/setup/state", false).Body, "{\"setupRequired\":false}\n");
  // Without a repository the state cannot be determined, so the route answers unavailable instead
  // of guessing that setup is open.
  EXPECT_EQ(ErrorCode(served{Options{}}.serve("GET", "/api/v1/setup/state", false)), "internal.unavailable");
}

TEST(SetupRoutes, PartnerTest) {
  int checks = 0;
  Options o;
  o.Setup = std::make_shared<fakeRepository>();
  // Built while PartnerCheck is still empty, to show that only real credentials need it.
  served without{o};
  // A demonstration needs no credentials and no test.
  auto demo = without.serve("POST", "/api/v1/setup/partner", false, R"({"demo":true})");
  EXPECT_EQ(demo.Code, 204);
  EXPECT_EQ(ErrorCode(without.serve("POST", "/api/v1/setup/partner", false, R"({"apiKey":"k"})")),
            "internal.not_implemented");

  o.PartnerCheck = [&checks](const Context&, const setup::Partner& p) -> Result<setup::DiscoveredPharmacy> {
    ++checks;
    EXPECT_EQ(p, tested());
    return linden();
  };
  served api{o};
  // A key without the login data fails validation, and the unknown member in the next request
  // already fails decoding.
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/setup/partner", false, R"({"apiKey":"k"})")), "validation.failed");
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/setup/partner", false, R"({"other":1})")),
            "request.invalid_parameter");
  auto ok = api.serve("POST", "/api/v1/setup/partner", false, json::Marshal(tested()).value());
  EXPECT_EQ(ok.Code, 200);
  EXPECT_EQ(ok.Body, "{\"name\":\"Linden-Apotheke\"}\n");
  // Only the complete credentials reached the check; the two refused requests must not have called
  // it.
  EXPECT_EQ(checks, 1);
}

// Completes a demonstration from several peers and checks that a refused one neither stores a
// configuration nor runs the hook.
TEST(SetupRoutes, DemonstrationOnlyFromTheMachineItself) {
  // The last entry has an empty address and passes only through its socketless flag, since an
  // empty address is not a loopback peer.
  const std::vector<setupCase> allowed = {
      {"127.0.0.1", "127.0.0.1:50123"}, {"::1", "[::1]:50123"},   {"127.3.4.5", "127.3.4.5:1"},
      {"no port", "127.0.0.1"},         {"in process", "", true},
  };
  const std::vector<setupCase> refused = {
      {"workstation", "192.168.1.20:50123"},
      {"forwarded loopback", "192.168.1.20:50123", false, "127.0.0.1"},
  };
  for (bool allow : {true, false}) {
    for (const auto& c : allow ? allowed : refused) {
      SCOPED_TRACE(c.name);
      auto repo = std::make_shared<fakeRepository>();
      int ran = 0;
      Options o;
      o.Setup = repo;
      o.SocketlessNative = c.socketless;
      o.TrustProxy = true;
      o.DemoSetupCompleted = [&ran](const Context&) {
        ++ran;
        return Error();
      };
      served api{o};
      auto r = api.request("POST", "/api/v1/setup/complete", false, kDemo);
      // Set on the finished request, because the peer address belongs to the connection and is not
      // part of the body or headers.
      r.RemoteAddr = c.remote;
      if (!c.forwarded.empty()) r.Header.Set("X-Forwarded-For", c.forwarded);
      auto rec = api.serve(std::move(r));
      if (allow) {
        EXPECT_EQ(rec.Code, 201) << rec.Body;
        EXPECT_EQ(rec.Body, "{\"setupRequired\":false}\n");
        ASSERT_TRUE(repo->completed);
        EXPECT_TRUE(repo->completed->Demo);
        EXPECT_EQ(ran, 1);
      } else {
        EXPECT_EQ(ErrorCode(rec), "setup.demo_not_local");
        EXPECT_FALSE(repo->completed);
        EXPECT_EQ(ran, 0);
      }
    }
  }
}

TEST(SetupRoutes, CompletionFailures) {
  // The hook fails: its code is answered, and the setup stays completed.
  auto repo = std::make_shared<fakeRepository>();
  Options o;
  o.Setup = repo;
  // Lets the request pass the check for a local peer, so that the test gets as far as the hook.
  o.SocketlessNative = true;
  o.DemoSetupCompleted = [](const Context&) { return apperr::New("internal.error"); };
  auto rec = served{o}.serve("POST", "/api/v1/setup/complete", false, kDemo);
  EXPECT_EQ(ErrorCode(rec), "internal.error");
  EXPECT_FALSE(*repo->Required(Context()));

  // A pharmacy completion needs the remembered test of exactly these credentials.
  auto pharmacy_repo = std::make_shared<fakeRepository>();
  Options p;
  p.Setup = pharmacy_repo;
  // Returns a partner whose host differs from the one sent. The test can thereby tell whether the
  // completion stores the proven credentials or those of the request.
  p.PartnerProof = [](const setup::Partner& partner) -> Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> {
    if (partner != tested()) return std::unexpected(apperr::New("setup.incomplete"));
    setup::Partner resolved = partner;
    resolved.Interim.Host = "https://resolved.example";
    return std::pair{linden(), resolved};
  };
  setup::Config config;
  config.Language = "de";
  config.AccountInstance = {"https://accounts.example", "inst-1", "instance-secret"};
  config.Database = {"postgres", "host=db"};
  config.Pharmacy = {"Hauptstraße 1", "10115", "Berlin", "L-1", "Dr. Linde"};
  config.Partner = tested();
  // Only the password differs from the tested credentials, pw2 instead of pw, and that alone must
  // void the proof.
  config.Partner.Interim.Password = "pw2";
  served api{p};
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/setup/complete", false, json::Marshal(config).value())),
            "setup.incomplete");
  EXPECT_FALSE(pharmacy_repo->completed);
  config.Partner = tested();
  EXPECT_EQ(api.serve("POST", "/api/v1/setup/complete", false, json::Marshal(config).value()).Code, 201);
  ASSERT_TRUE(pharmacy_repo->completed);
  // The host and the pharmacy name were not in the request; both can only have come from the
  // proof.
  EXPECT_EQ(pharmacy_repo->completed->Partner.Interim.Host, "https://resolved.example");
  EXPECT_EQ(pharmacy_repo->completed->Discovered.Name, "Linden-Apotheke");
  // The admission refuses both POST routes once setup is complete.
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/setup/complete", false, json::Marshal(config).value())),
            "setup.already_completed");
}

TEST(SetupRoutes, LoopbackPeers) {
  for (std::string_view addr : {"127.0.0.1:1", "[::1]:2", "::1", "127.255.0.1"}) EXPECT_TRUE(isLoopbackPeer(addr));
  for (std::string_view addr : {"", "localhost:1", "10.0.0.1:1", "[::2]:1", "128.0.0.1"})
    EXPECT_FALSE(isLoopbackPeer(addr)) << addr;
}

}  // namespace
}  // namespace veltrano::httpapi
