// The per-device wiring of a binding: account factories, the coordinator's functions and the device
// handler factory.
#include "server/app/workstations/network_devices.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "server/app/workstations/device_accounts_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/activity.h"
#include "server/internal/documents/documents.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::app {
namespace {

// Used both for the paired device and for the signer that issues the session cookie, so that the
// cookie belongs to the same enrollment as the handler.
constexpr std::string_view kGeneration = "00112233445566778899aabbccddeeff";

// A device that the account factory accepts; tests change its InstanceID to provoke a refusal.
networkpairing::Device pairedDevice() {
  networkpairing::Device d;
  d.ID = "waage-links";
  d.InstanceID = "inst-7";
  d.Name = "Waage links";
  d.EnrollmentGeneration = std::string(kGeneration);
  return d;
}

// Tries one unusable condition at a time against the factory, then builds a client and compares
// the settings it was given.
TEST(NetworkAccountFactory, RefusesUnusableBindingsAndBuildsTheDevicesClient) {
  const std::string kSecret(32, 's');
  std::vector<accountservice::Config> built;
  accountClientBuilder build =
      [&built](const accountservice::Config& c) -> Result<std::shared_ptr<signin::AccountClient>> {
    // The settings are recorded before the keys are added, and the keys go into a copy, so built
    // holds exactly what the factory passed.
    built.push_back(c);
    accountservice::Config withKeys = c;
    withKeys.Keys = {{"key-1", std::string(32, 'k')}};
    auto client = accountservice::New(withKeys);
    if (!client.has_value()) return Fail(client.error());
    return signin::ClientOf(*client);
  };
  const networkAccountAuthority authority{"https://accounts.example", "inst-server"};
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  struct row {
    const char* name;
    accountClientBuilder build;
    networkAccountAuthority authority;
    tenant::ID pharmacy;
    std::string instance;
  };
  // Each row differs from a working binding in a single point, so a refusal can be traced to that
  // condition. The last row has its own builder, which fails and records nothing.
  const std::vector<row> rows = {
      {"no builder", nullptr, authority, pharmacy, "inst-7"},
      {"no origin", build, {"", "inst-server"}, pharmacy, "inst-7"},
      {"no instance", build, authority, pharmacy, ""},
      {"reserved instance", build, authority, pharmacy, "inst-server"},
      {"no pharmacy", build, authority, tenant::ID(), "inst-7"},
      {"platform", build, authority, tenant::PlatformScope, "inst-7"},
      {"demo", build, authority, tenant::Demo(), "inst-7"},
      {"client fails",
       [](const accountservice::Config&) -> Result<std::shared_ptr<signin::AccountClient>> {
         return Fail(errors::New("no client"));
       },
       authority, pharmacy, "inst-7"},
  };
  for (const auto& c : rows) {
    auto device = pairedDevice();
    device.InstanceID = c.instance;
    // The first call makes the factory from builder and authority, the second asks it for one
    // device's accounts.
    auto accounts = networkAccountFactory(c.build, c.authority)(c.pharmacy, device, kSecret);
    ASSERT_FALSE(accounts) << c.name;
    EXPECT_TRUE(errors::Is(accounts.error(), networkenrollment::kErrCredentialsUnavailable)) << c.name;
  }
  // No row reached the recording builder: the factory refuses before it creates a client, not
  // after.
  EXPECT_TRUE(built.empty());

  auto accounts = networkAccountFactory(build, authority)(pharmacy, pairedDevice(), kSecret);
  ASSERT_TRUE(accounts) << accounts.error().Text();
  // Stops the test here if nothing was recorded, because the lines below read built[0].
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].BaseURL, "https://accounts.example");
  EXPECT_EQ(built[0].InstanceID, "inst-7");
  EXPECT_EQ(built[0].Hostname, "Waage links");
  EXPECT_EQ(built[0].Secret.Bytes(), kSecret);
  // The factory fills in the address, instance, secret and host name only; the other settings must
  // keep their defaults.
  EXPECT_TRUE(built[0].Version.empty() && built[0].Channel.empty() && !built[0].HTTP && built[0].Attempts == 0);
  // This is the same cast deviceAccountsOf makes, so it decides whether a device offers PIN
  // sign-in.
  EXPECT_TRUE(std::dynamic_pointer_cast<httpapi::PINSignInService>(*accounts)) << "bound accounts offer PIN sign-in";
}

// The store, builder and authority can be empty because the test creates the accounts and never
// signs in with them.
TEST(NetworkAccountFactory, DemoAccountsOnlyForTheBoundDemoAndWithoutPIN) {
  auto demo = networkRuntimeAccounts(true, tenant::Demo(), nullptr, nullptr, {});
  auto accounts = demo(tenant::Demo(), pairedDevice(), "");
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_FALSE(std::dynamic_pointer_cast<httpapi::PINSignInService>(*accounts));
  EXPECT_TRUE(errors::Is(demo(tenant::MustParse("apotheke"), pairedDevice(), "").error(),
                         networkenrollment::kErrCredentialsUnavailable));
  // Reverses the mismatch: the demo pharmacy is requested while the binding names another one.
  // Being the demo is not enough, it must also be the bound pharmacy.
  auto elsewhere = networkRuntimeAccounts(true, tenant::MustParse("apotheke"), nullptr, nullptr, {});
  EXPECT_TRUE(
      errors::Is(elsewhere(tenant::Demo(), pairedDevice(), "").error(), networkenrollment::kErrCredentialsUnavailable));
}

// Implements the API's print interface without being a domainPrintService, so the cast in
// newNetworkPrintCoordinator gives null. Its methods return empty results and only make the class
// complete.
class onlyWrapper final : public httpapi::PrintService {
 public:
  Result<printing::Outcome> Do(const Context&, const tenant::ID&, const printing::Request&,
                               const printing::Intent&) override {
    return printing::Outcome{};
  }
  Result<printing::Document> Specimen(const Context&, const tenant::ID&, const std::string&,
                                      const printing::Intent&) override {
    return printing::Document{};
  }
  Result<printing::BatchRun> Batch(const Context&, const tenant::ID&, const printing::BatchRequest&,
                                   const printing::Intent&) override {
    return printing::BatchRun{};
  }
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID&, const std::string&) override { return {}; }
  Result<printing::Outcome> Reprint(const Context&, const tenant::ID&, const std::string&,
                                    const printing::Intent&) override {
    return printing::Outcome{};
  }
};

TEST(NetworkPrintCoordinator, NeedsTheDomainsOwnPrintService) {
  httpapi::Options o;
  o.Domains.Print.Printer = std::make_shared<onlyWrapper>();
  auto c = newNetworkPrintCoordinator(nullptr, o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), networkprinting::errCoordinatorUnavailable));
}

// Has a product type for whatever key is asked for, so a failed lookup cannot be the reason when a
// payload is refused.
class oneType final : public httpapi::ProductTypeService {
 public:
  Result<products::ProductType> Create(const Context&, const tenant::ID&, const products::CreateInput&,
                                       time::Time) override {
    return Fail(errors::New("unused"));
  }
  Result<products::ProductType> Get(const Context&, const tenant::ID&, const products::Key& key) override {
    products::ProductType t;
    t.Key = key;
    return t;
  }
  Result<std::vector<products::ProductType>> List(const Context&, const tenant::ID&) override { return {}; }
  Result<products::ProductType> Release(const Context&, const tenant::ID&, const products::Key&,
                                        const products::ReleaseRequest&, time::Time) override {
    return Fail(errors::New("unused"));
  }
  Error Remove(const Context&, const tenant::ID&, const products::Key&) override { return {}; }
  Result<std::vector<products::ProductType>> Superseded(const Context&, const tenant::ID&,
                                                        const products::Key&) override {
    return {};
  }
};

// Keeps the kinds it was asked to render, so a test can tell whether a request got as far as
// rendering, and returns a fixed name and content.
class kindRecorder final : public httpapi::ProductTypeDocumentRenderer {
 public:
  Result<httpapi::ProductTypeDocument> Document(const Context&, const tenant::ID&, const products::ProductType&,
                                                products::DocumentKind kind) override {
    kinds.push_back(kind);
    return httpapi::ProductTypeDocument{"FA-1", "%PDF"};
  }
  std::vector<products::DocumentKind> kinds;
};

// The payloads fail for different reasons: an unknown member, a second value after the object, a
// repeated member, a document kind that is not accepted, an empty key, and an array in place of an
// object. All must end in the same error.
TEST(NetworkPrintCoordinator, ProductTakesOnlyTheStrictPayload) {
  httpapi::ProductTypeDeps deps;
  deps.Types = std::make_shared<oneType>();
  auto renderer = std::make_shared<kindRecorder>();
  deps.Documents = renderer;
  auto product = networkProduct(deps);
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  for (const char* payload : {
           R"({"key":"blueten-1","document":"inspection","extra":1})",
           R"({"key":"blueten-1","document":"inspection"} {})",
           R"({"key":"blueten-1","document":"inspection","key":"blueten-1"})",
           R"({"key":"blueten-1","document":"label"})",
           R"({"key":"","document":"inspection"})",
           R"([1])",
       }) {
    auto got = product(Context(), pharmacy, json::RawMessage(payload));
    ASSERT_FALSE(got) << payload;
    EXPECT_TRUE(errors::Is(got.error(), networkprinting::errInvalidBoundedRequest)) << payload;
  }
  // None of the refused payloads may have reached the renderer; this also leaves the list empty
  // for the accepted one that follows.
  EXPECT_TRUE(renderer->kinds.empty());
  auto got = product(Context(), pharmacy, json::RawMessage(R"({"key":"blueten-1","document":"inspection"})"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(renderer->kinds, std::vector<products::DocumentKind>{products::DocumentKind::kInspection});
  EXPECT_EQ(got->Request.Doc, documents::kProductTypeDocument);
  // The request names the kind of document but no order, as a product document has none.
  EXPECT_TRUE(got->Request.Order.empty());
  EXPECT_EQ(got->Document.Name, "FA-1");
  EXPECT_EQ(std::string(got->Document.Bytes.begin(), got->Document.Bytes.end()), "%PDF");
}

class NetworkReprint : public repository::repotest::StoreTest {};

// Records a label and a protocol and turns both log entries back into print requests, to show that
// only the label gets a production time.
TEST_F(NetworkReprint, ALabelWithoutItsTimeCarriesTheEntrysTime) {
  auto log = repository::printing::New(store_);
  const time::Time at = time::Date(2026, 3, 20, 9, 30, 0);
  // LabelProducedAt is left unset, so the reprint has to fall back to the time of the entry.
  repository::printing::Attempt label;
  label.OrderNumber = "1001";
  label.DocType = "label";
  label.Copies = 2;
  label.ItemIndex = 1;
  label.Charges = repository::printing::Charges{{"0", "L-7"}};
  auto entry = log->Record(Context(), tenant_, label, at);
  ASSERT_TRUE(entry) << entry.error().Text();
  auto request = networkReprint(log)(Context(), tenant_, entry->ID);
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->Order, "1001");
  EXPECT_EQ(request->Doc, documents::kLabel);
  EXPECT_EQ(request->Copies, 2);
  EXPECT_EQ(request->ItemIndex, 1);
  EXPECT_EQ(request->Charges, label.Charges);
  // Compared with the stored entry's time and not with at, since the entry is what networkReprint
  // reads.
  EXPECT_EQ(request->LabelProducedAt, entry->At);

  repository::printing::Attempt protocol = label;
  protocol.DocType = "protocol";
  // The protocol does have a time in its entry, yet the request's time must stay zero: it is
  // filled for labels alone.
  protocol.LabelProducedAt = at;
  auto other = log->Record(Context(), tenant_, protocol, at);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(networkReprint(log)(Context(), tenant_, other->ID).value().LabelProducedAt.IsZero());
  // An id that was not recorded gives an error, not an empty request.
  EXPECT_FALSE(networkReprint(log)(Context(), tenant_, "pl-999"));
}

// Reports the identity it is asked about as the current station, so the station lookup succeeds
// for the paired device.
class stationOf final : public stations::WorkstationRepository {
 public:
  Result<stations::WorkstationState> CurrentWorkstation(const Context&, const tenant::ID&,
                                                        const stations::WorkstationIdentity& identity) override {
    return stations::WorkstationState{stations::Station{identity.ID, identity.Label}};
  }
};

// Rejects each re-authentication. The handler only needs a registry to exist, and this test
// approves no release.
class nobodyRegistry final : public release::Registry {
 public:
  Result<release::Identity> Reauthenticate(const Context&, const release::Request&) override {
    return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  }
};

// Builds handlers through the factory, first in two ways that must fail, then sends requests
// through a complete one to see which server functions a workstation can reach.
TEST(NetworkDeviceHandlers, BuildTheDevicesOwnAPI) {
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  int balances = 0;
  networkDeviceParts parts;
  parts.pharmacy = pharmacy;
  parts.workstations = std::make_shared<stationOf>();
  parts.accountRegistry = [](std::shared_ptr<networkenrollment::Accounts>) {
    return std::make_shared<nobodyRegistry>();
  };
  // Refuses the reserved instance id as the real account factory does, so the test can check that
  // the error comes through the handler factory unchanged.
  parts.accountsFor = [](const Context&, const tenant::ID&,
                         const networkpairing::Device& d) -> Result<std::shared_ptr<networkenrollment::Accounts>> {
    if (d.InstanceID == "inst-server") return Fail(networkenrollment::kErrCredentialsUnavailable);
    return std::shared_ptr<networkenrollment::Accounts>(std::make_shared<devicefakes::deviceAccounts>());
  };
  parts.base.WebFS =
      std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
  auto sessions = std::make_shared<httpapi::SessionOptions>();
  sessions->Signer = auth::NewSigner(std::string(32, 'k')).value();
  sessions->Activity = auth::NewActivity().value();
  parts.base.Sessions = sessions;
  // Counts how often the server's scale is requested. The handler factory clears the scale
  // options, so the count must stay at zero.
  parts.base.Domains.Scale.Balance = [&balances]() -> std::shared_ptr<httpapi::ScaleBench> {
    ++balances;
    return nullptr;
  };
  // The factory keeps its own copy of parts, so clearing the registry further down does not affect
  // handlers made from this one.
  auto handlers = networkDeviceHandlers(parts);

  auto reserved = pairedDevice();
  reserved.InstanceID = "inst-server";
  auto refused = handlers(Context(), reserved);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), networkenrollment::kErrCredentialsUnavailable));

  parts.accountRegistry = nullptr;
  // A second factory, made after the registry was cleared. The accounts are still available, so
  // the failure comes from the release authenticator.
  auto noRegistry = networkDeviceHandlers(parts)(Context(), pairedDevice());
  ASSERT_FALSE(noRegistry);
  EXPECT_EQ(noRegistry.error().Text(),
            "release: unusable configuration: a release cannot be approved without a credential path (ADR-0026)");

  auto h = handlers(Context(), pairedDevice());
  ASSERT_TRUE(h) << h.error().Text();
  // The signer is derived for this pharmacy, device and enrollment generation, the same three
  // values the handler was built with; the cookie it issues serves all requests below.
  auto signer = sessions->Signer->ForEnrollment(pharmacy, "waage-links", kGeneration).value();
  auth::Identity id{"user-1", authz::Scope::Tenant, pharmacy, authz::Role::Admin, 1};
  const std::string cookie = std::string(httpapi::kSessionCookie) + "=" + signer->Issue(id).value();
  // Sends a request with the session cookie straight through the handler, without a network
  // connection. GET has no body, other methods carry an empty JSON object.
  auto send = [&](std::string_view method, std::string_view target) {
    auto r = http::NewRequest(method, target, method == "GET" ? "" : "{}");
    r.Header.Set("Cookie", cookie);
    r.Header.Set("Content-Type", "application/json");
    return http::ServeInProcess(**h, std::move(r)).value();
  };
  auto refresh = send("POST", "/api/v1/data-freshness/refresh");
  // The cookie carries the Admin role, and still the management refresh is refused on a
  // workstation's handler.
  EXPECT_EQ(refresh.Code, 403) << refresh.Body;
  EXPECT_NE(refresh.Body.find("authz.forbidden"), std::string::npos) << refresh.Body;
  // These routes are in the gate's table, so they are answered before the API handler; the counter
  // below confirms that the server's scale was not asked.
  for (const char* path : {"/api/v1/scale", "/api/v1/scale/weight", "/api/v1/scale/ports"}) {
    auto rec = send("GET", path);
    EXPECT_NE(rec.Code, 200) << path << ": " << rec.Body;
  }
  EXPECT_EQ(balances, 0) << "no workstation request reaches the server's scale";
  // The accounts object used here does not implement PIN sign-in, so deviceAccountsOf wraps it in
  // the plain class and the API reports PIN sign-in as disabled.
  auto pin = send("GET", "/api/v1/auth/pin");
  EXPECT_NE(pin.Body.find(R"("enabled":false)"), std::string::npos) << "accounts without PIN give no PIN sign-in";
  // Goes through the outermost layer, WithNetworkDeviceIdentity, and shows that a paired device
  // can ask for its identity.
  auto identity = send("GET", "/api/v1/network-setup/identity");
  EXPECT_EQ(identity.Code, 200) << identity.Body;
}

}  // namespace
}  // namespace veltrano::app
