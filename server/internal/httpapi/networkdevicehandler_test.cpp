// The API of one paired device: its construction, the options it changes, the device-session route,
// the sign-in confined to the device's pharmacy, and the local print route over a real coordinator.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/activity.h"
#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/networkhardware_routes.h"
#include "server/internal/httpapi/networkprint.h"
#include "server/internal/httpapi/printprofiles.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/integrations/release/approvers.h"
#include "server/internal/networkhardware/rig_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/printing/log.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// Serves as both the device ID and the station ID, so answers that carry both show the same text
// twice.
constexpr std::string_view kDeviceID = "waage-links";
constexpr std::string_view kGeneration = "00112233445566778899aabbccddeeff";

class fakeWorkstations final : public stations::WorkstationRepository {
 public:
  // Echoes the identity it is asked about and notes the label, which shows a test what name the
  // device's workstation was built with.
  Result<stations::WorkstationState> CurrentWorkstation(const Context&, const tenant::ID&,
                                                        const stations::WorkstationIdentity& identity) override {
    std::lock_guard lock(mu);
    labels.push_back(identity.Label);
    return stations::WorkstationState{stations::Station{identity.ID, identity.Label}};
  }
  std::mutex mu;
  std::vector<std::string> labels;
};

// The pharmacy is taken as plain text without a check, so a test can also sign someone in with
// text that is no tenant ID.
signin::Result signedInto(std::string pharmacy) {
  signin::Result r;
  r.Account.UserID = "user-1";
  r.Account.PharmacyID = std::move(pharmacy);
  r.Account.Role = "pharmacist";
  r.State.SessionVersion = 1;
  return r;
}

// Signs everyone in as the pharmacy given for the address.
class fakeDeviceAccounts : public NetworkDeviceAccounts {
 public:
  // The password is ignored: a known address succeeds, an unknown one fails like wrong
  // credentials. A refusal for a known address therefore comes from the code under test.
  Result<signin::Result> SignIn(const Context&, const accountservice::Credentials& c) override {
    if (auto it = homes.find(c.Email); it != homes.end()) return signedInto(it->second);
    return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  }
  Error ChangePassword(const Context&, const accountservice::PasswordChange& change) override {
    // Notes each change that gets this far, so a change refused earlier leaves no entry.
    changes.push_back(change.PharmacyID);
    return {};
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view) override {
    return std::vector<accountwire::DirectoryAccount>{};
  }
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&, std::string_view) override {
    return accountwire::User{};
  }
  Result<signin::Result> Probe(const Context&, const setup::AccountInstance&,
                               const accountservice::Credentials&) override {
    // A probe would succeed here for the device's own pharmacy, so a refusal together with a count
    // of 0 proves that the service was not asked.
    ++probes;
    return signedInto("apotheke");
  }
  std::map<std::string, std::string> homes;
  std::vector<std::string> changes;
  int probes = 0;
};

// Adds the PIN interface to the same accounts, which is what the cast in networkDeviceAPIOptions
// looks for.
class fakePINAccounts final : public fakeDeviceAccounts, public PINSignInService {
 public:
  Result<accountwire::PINAccountsResponse> PINAccounts(const Context&) override {
    return accountwire::PINAccountsResponse{};
  }
  Result<signin::Result> SignInWithPIN(const Context&, std::string_view, std::string_view) override {
    // User and PIN are ignored; home alone decides which pharmacy the sign-in leads to.
    return signedInto(home);
  }
  std::string home = "apotheke";
};

// A registry that knows one pharmacist and counts the re-authentications it is asked for.
class countingRegistry final : public release::Registry {
 public:
  Result<release::Identity> Reauthenticate(const Context&, const release::Request& request) override {
    std::lock_guard lock(mu);
    users.push_back(request.UserID);
    // The identity repeats the user and pharmacy of the request, so it fits whichever session
    // asks. The fixed name lets a test see that an answer came from here.
    return release::Identity{request.UserID, "anna", "Anna Apotheke", "pharmacist", request.Tenant.String(), true};
  }
  std::mutex mu;
  std::vector<std::string> users;
};

// The server's options, a device of "apotheke" and sessions signed for the device's enrollment.
struct deviceRig {
  // One clock drives both the signer and the activity tracking. Advancing it moves session time
  // without waiting.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 20, 9, 0, 0));
  std::shared_ptr<SessionOptions> sessions = std::make_shared<SessionOptions>();
  std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  std::shared_ptr<fakeWorkstations> workstations = std::make_shared<fakeWorkstations>();
  std::shared_ptr<NetworkDeviceAccounts> accounts = std::make_shared<fakeDeviceAccounts>();
  tenant::ID pharmacy = tenant::MustParse("apotheke");

  deviceRig() {
    // The lambda holds its own reference to the clock, so the clock lives as long as the signer
    // and the activity object that call it.
    auto now = [c = clock] { return c->Now(); };
    sessions->Signer = auth::NewSigner(std::string(32, 'k'), {auth::WithClock(now)}).value();
    // The idle limit of 15 minutes is what the two steps of 10 minutes in
    // ExchangesDoNotKeepAnIdleSessionAlive are measured against.
    sessions->Activity = auth::NewActivity({auth::WithActivityClock(now), auth::WithIdleTimeout(15min)}).value();
    holder->state.SessionVersion = 1;
  }

  // The result shares the rig's session options through a pointer. A test that wants to alter them
  // has to copy them first, or it changes the rig as well.
  Options base() const {
    Options o;
    o.WebFS =
        std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
    o.Sessions = sessions;
    o.AccountSessions = holder;
    o.LoginThrottle = auth::NewThrottle(auth::Kind::Login).value();
    return o;
  }

  // The budget stays 0 and so takes the default. Approver, LocalPrinting and Hardware stay empty,
  // and a test adds the one it needs.
  NetworkDeviceOptions device() const {
    NetworkDeviceOptions d;
    d.Tenant = pharmacy;
    d.ID = std::string(kDeviceID);
    d.Name = "Waage links";
    d.EnrollmentGeneration = std::string(kGeneration);
    d.Workstations = workstations;
    d.Accounts = accounts;
    return d;
  }

  // The cookie of a fresh session of a pharmacist, signed as the device's sessions are.
  std::string cookie() const {
    // Derives the signer from the same pharmacy, device ID and generation as
    // networkDeviceAPIOptions does. If one of the three differed, the handler would not accept the
    // cookie.
    auto signer = sessions->Signer->ForEnrollment(pharmacy, kDeviceID, kGeneration).value();
    auth::Identity id{"user-1", authz::Scope::Tenant, pharmacy, authz::Role::Pharmacist, 1};
    return std::string(kSessionCookie) + "=" + signer->Issue(id).value();
  }
};

// An empty cookie or type leaves the header out altogether instead of sending it empty, which is
// how a request without a session is made.
http::ResponseRecorder serve(http::Handler& h, std::string_view method, std::string_view target,
                             const std::string& cookie, std::string body = "",
                             std::string_view type = "application/json") {
  auto r = http::NewRequest(method, target, std::move(body));
  if (!cookie.empty()) r.Header.Set("Cookie", cookie);
  if (!type.empty()) r.Header.Set("Content-Type", std::string(type));
  return http::ServeInProcess(h, std::move(r)).value();
}

TEST(NetworkDeviceHandler, ConstructionRefusesUnusableDevices) {
  deviceRig rig;
  struct row {
    const char* name;
    std::function<void(Options&, NetworkDeviceOptions&)> change;
    const char* error;  // "" builds
  };
  // The budget rows stand on both edges: 52428800 is 50 times 1024 times 1024 and builds, one byte
  // more is refused, and so is -1, while 0 stands for the default.
  const std::vector<row> rows = {
      {"budget 0", [](Options&, NetworkDeviceOptions& d) { d.LocalPrintMaxDocumentBytes = 0; }, ""},
      {"budget 50 MiB", [](Options&, NetworkDeviceOptions& d) { d.LocalPrintMaxDocumentBytes = 52428800; }, ""},
      {"budget above", [](Options&, NetworkDeviceOptions& d) { d.LocalPrintMaxDocumentBytes = 52428801; },
       "httpapi: invalid local print document budget"},
      {"budget negative", [](Options&, NetworkDeviceOptions& d) { d.LocalPrintMaxDocumentBytes = -1; },
       "httpapi: invalid local print document budget"},
      {"no sessions", [](Options& o, NetworkDeviceOptions&) { o.Sessions.reset(); },
       "httpapi: network device dependencies are incomplete"},
      {"no signer",
       [](Options& o, NetworkDeviceOptions&) {
         // base() hands out the rig's own session options. Resetting the signer without this copy
         // would take it from the rig, and later rows would fail for the wrong reason.
         o.Sessions = std::make_shared<SessionOptions>(*o.Sessions);
         o.Sessions->Signer.reset();
       },
       "httpapi: network device dependencies are incomplete"},
      {"no activity",
       [](Options& o, NetworkDeviceOptions&) {
         o.Sessions = std::make_shared<SessionOptions>(*o.Sessions);
         o.Sessions->Activity.reset();
       },
       "httpapi: network device dependencies are incomplete"},
      {"no accounts", [](Options&, NetworkDeviceOptions& d) { d.Accounts.reset(); },
       "httpapi: network device dependencies are incomplete"},
      {"no workstations", [](Options&, NetworkDeviceOptions& d) { d.Workstations.reset(); },
       "httpapi: network device dependencies are incomplete"},
      {"upper-case id", [](Options&, NetworkDeviceOptions& d) { d.ID = "Waage-links"; },
       "httpapi: invalid registered network device"},
      {"id with a space", [](Options&, NetworkDeviceOptions& d) { d.ID = "waage links"; },
       "httpapi: invalid registered network device"},
      {"blank name", [](Options&, NetworkDeviceOptions& d) { d.Name = "  "; },
       "httpapi: invalid registered network device"},
      {"upper-case generation",
       [](Options&, NetworkDeviceOptions& d) { d.EnrollmentGeneration = "00112233445566778899AABBCCDDEEFF"; },
       "auth: unusable session signer"},
  };
  for (const auto& c : rows) {
    Options o = rig.base();
    NetworkDeviceOptions d = rig.device();
    c.change(o, d);
    // The last row passes the checks on budget, dependencies and station, so its message is the
    // one that comes from deriving the signer, handed on unchanged.
    auto h = NewNetworkDeviceHandler(o, d);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(h) << c.name << ": " << h.error().Text();
    } else {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().Text(), c.error) << c.name;
    }
  }
  // Calls the inner step directly, because NewNetworkDeviceHandler takes the device by value and
  // the budget it fills in can't be seen from outside.
  NetworkDeviceOptions d = rig.device();
  ASSERT_TRUE(networkDeviceAPIOptions(rig.base(), d));
  EXPECT_EQ(d.LocalPrintMaxDocumentBytes, 52428800) << "a zero budget is 50 MiB";
}

TEST(NetworkDeviceHandler, OptionsActForTheDevice) {
  deviceRig rig;
  auto registry = std::make_shared<countingRegistry>();
  // One authenticator is expected to fill all four release slots, and the registry behind it
  // counts how often they are used.
  std::shared_ptr<NetworkDeviceApprover> approver = release::NewAuthenticator(registry).value();
  Options base = rig.base();
  // Both switches start as true, so finding them false afterwards shows that the device's options
  // override the server's.
  base.SocketlessNative = true;
  base.TrustProxy = true;
  std::vector<std::string> hooks;
  // Leaves a trace when run, to show that the device adds its route to an earlier hook and does
  // not replace it.
  base.extraRoutes = [&hooks](http::ServeMux&) { hooks.push_back("previous"); };
  NetworkDeviceOptions d = rig.device();
  d.Approver = approver;
  Options o = networkDeviceAPIOptions(base, d).value();

  EXPECT_FALSE(o.SocketlessNative);
  EXPECT_FALSE(o.TrustProxy);
  EXPECT_TRUE(o.Info.NetworkClient);
  EXPECT_EQ(o.activityDeviceID, kDeviceID);
  EXPECT_EQ(o.Domains.Weighing.captureDeviceID, kDeviceID);
  ASSERT_TRUE(o.Workstation);
  EXPECT_EQ(o.Domains.Stations.Workstation, o.Workstation);
  // Resolving the ID goes through the fake repository, which notes the label it was given; the
  // check of the labels below relies on this call.
  EXPECT_EQ(currentWorkstationID(Context(), o.Workstation.get(), rig.pharmacy).value(), kDeviceID);
  EXPECT_EQ(rig.workstations->labels, std::vector<std::string>{"Waage links"});
  EXPECT_NE(o.Sessions, base.Sessions) << "the server's session options stay as they are";
  EXPECT_EQ(base.Sessions->Signer, rig.sessions->Signer);
  // The copied session options differ from the server's in their signer, while the activity object
  // must stay the very same one, so idle times are kept in one place.
  EXPECT_NE(o.Sessions->Signer, rig.sessions->Signer);
  EXPECT_EQ(o.Sessions->Activity, rig.sessions->Activity);
  EXPECT_TRUE(std::dynamic_pointer_cast<networkDeviceSignIn>(o.SignIn));
  EXPECT_FALSE(o.PINSignIn) << "accounts without PIN sign-in leave the option as it was";
  EXPECT_EQ(o.Accounts.Directory, rig.accounts);
  EXPECT_EQ(o.AccountProfiles, rig.accounts);

  http::ServeMux mux;
  // Running the combined hook has two effects to check: the earlier hook leaves its entry, and the
  // mux now has a match for the device-session path.
  o.extraRoutes(mux);
  EXPECT_EQ(hooks, std::vector<std::string>{"previous"});
  EXPECT_FALSE(mux.Matching(http::NewRequest("GET", kDeviceSessionPath)).empty());

  // The four re-authentication slots reach the account-backed authenticator.
  auth::Session session;
  session.Subject = "user-1";
  session.Scope = authz::Scope::Tenant;
  session.Tenant = rig.pharmacy;
  const Context ctx;
  EXPECT_TRUE(o.Domains.Orders.Reauth->Confirm(ctx, session, "pw"));
  EXPECT_TRUE(o.Domains.BatchProduction.Reauth->Confirm(ctx, session, "pw"));
  EXPECT_TRUE(o.Domains.Weighing.Reauth->Confirm(ctx, session, "pw"));
  // This slot returns the approver's name, not a plain yes, so the name from the registry has to
  // come through it.
  EXPECT_EQ(o.Domains.ProductTypes.Approvals->Reauthenticate(ctx, session, "pw").value(), "Anna Apotheke");
  // Three confirmations and one re-authentication make four; a slot that answered without asking
  // the registry would lower the count.
  EXPECT_EQ(registry->users.size(), 4u);

  // The device is used a second time. Its budget is 52428800 since the first call and passes the
  // range check again.
  d.Accounts = std::make_shared<fakePINAccounts>();
  Options pin = networkDeviceAPIOptions(base, d).value();
  EXPECT_TRUE(std::dynamic_pointer_cast<networkDevicePINSignIn>(pin.PINSignIn));
}

TEST(NetworkDeviceHandler, DeviceSessionNamesTheDevice) {
  deviceRig rig;
  auto h = NewNetworkDeviceHandler(rig.base(), rig.device()).value();
  auto device = serve(*h, "GET", kDeviceSessionPath, rig.cookie(), "", "");
  EXPECT_EQ(device.Code, 200) << device.Body;
  EXPECT_NE(device.Body.find(R"("device_id":"waage-links")"), std::string::npos) << device.Body;
  EXPECT_NE(device.Body.find(R"("workstation":{"id":"waage-links")"), std::string::npos) << device.Body;

  // The ordinary session route names the workstation but not the device, because the marker acts
  // on the device-session path alone.
  auto plain = serve(*h, "GET", "/api/v1/auth/session", rig.cookie(), "", "");
  EXPECT_EQ(plain.Code, 200) << plain.Body;
  EXPECT_EQ(plain.Body.find("device_id"), std::string::npos) << plain.Body;
  EXPECT_NE(plain.Body.find(R"("workstation":{"id":"waage-links")"), std::string::npos) << plain.Body;

  // User, pharmacy and role equal those in rig.cookie(). Only the signer differs, so the 401 can't
  // have another cause.
  auth::Identity server{"user-1", authz::Scope::Tenant, rig.pharmacy, authz::Role::Pharmacist, 1};
  const std::string serverCookie = std::string(kSessionCookie) + "=" + rig.sessions->Signer->Issue(server).value();
  EXPECT_EQ(serve(*h, "GET", kDeviceSessionPath, serverCookie, "", "").Code, 401)
      << "a session the server signed for itself is no session of the device";
}

TEST(NetworkDeviceHandler, SignInStaysInTheDevicesPharmacy) {
  deviceRig rig;
  auto accounts = std::make_shared<fakePINAccounts>();
  // The two addresses cover both ways a result can fail the check: one account belongs to a real
  // but different pharmacy, the other carries text that gives no pharmacy at all. The fake accepts
  // both sign-ins, so the 403 stems from the check afterwards.
  accounts->homes = {{"anna@andere.example", "andere"}, {"nobody@example", "not a pharmacy"}};
  accounts->home = "andere";
  rig.accounts = accounts;
  auto h = NewNetworkDeviceHandler(rig.base(), rig.device()).value();
  for (const char* email : {"anna@andere.example", "nobody@example"}) {
    auto rec =
        serve(*h, "POST", "/api/v1/auth/login", "", std::string(R"({"email":")") + email + R"(","password":"geheim"})");
    EXPECT_EQ(rec.Code, 403) << email;
    EXPECT_EQ(ErrorCode(rec), "authz.forbidden") << email;
    // The refusal has to come before a session is issued, since a cookie beside the 403 would
    // still sign the user in.
    EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "") << email;
  }
  // The fake takes any PIN and signs in to "andere", so this refusal too comes from the comparison
  // of pharmacies.
  auto pin = serve(*h, "POST", "/api/v1/auth/pin-login", "", R"({"userId":"user-1","pin":"1234"})");
  EXPECT_EQ(ErrorCode(pin), "authz.forbidden");
  EXPECT_EQ(pin.HeaderMap.Get("Set-Cookie"), "");

  // Probe and ChangePassword are called on the wrapper itself, without a route in between.
  networkDeviceSignIn signIn(accounts, rig.pharmacy);
  auto probe = signIn.Probe(Context(), setup::AccountInstance{}, accountservice::Credentials{});
  ASSERT_FALSE(probe);
  EXPECT_TRUE(apperr::HasCode(probe.error(), "authz.forbidden"));
  EXPECT_EQ(accounts->probes, 0);
  Error other = signIn.ChangePassword(Context(), accountservice::PasswordChange{"andere", "user-1", "a", "b"});
  EXPECT_TRUE(apperr::HasCode(other, "authz.forbidden"));
  // An Error without content counts as false, so this expects success. The list below then holds
  // "apotheke" alone, as the change for "andere" was stopped before the service.
  EXPECT_FALSE(signIn.ChangePassword(Context(), accountservice::PasswordChange{"apotheke", "user-1", "a", "b"}));
  EXPECT_EQ(accounts->changes, std::vector<std::string>{"apotheke"});
}

// With a command broker the device's handler serves the hardware routes under the device's sessions;
// without one their paths reach the API, which serves no such route.
TEST(NetworkDeviceHandler, HardwareRoutesOnlyWithABroker) {
  namespace nh = networkhardware;
  deviceRig rig;
  // Pharmacy, device ID and generation agree with the rig's device, whose sessions the hardware
  // routes are called with.
  const nh::Binding binding{"apotheke", std::string(kDeviceID), "instance-a", std::string(kGeneration)};
  nh::testing::fakeNow now;
  auto broker = std::make_shared<nh::Broker>(nh::Limits{1024, 0, 0}, now);
  nh::testing::submitter sub{*broker};
  nh::Command command;
  command.Notice = {time::Now().Add(std::chrono::minutes(1)), "00000000000000000000000000000001",
                    "fedcba9876543210fedcba9876543210", std::string(nh::kKindPrint), "apotheke"};
  command.Job.emplace();
  command.Job->Document = {"label.pdf", "application/pdf", {'%', 'P', 'D', 'F'}};
  // The command is queued before the handler exists, so the first poll finds it. The reference to
  // the entry is kept to read its notice and its state after the routes have run.
  nh::entry& queued = sub.submit(binding, "waage-links", command, now().Add(std::chrono::minutes(1)),
                                 now().Add(std::chrono::seconds(30)));

  NetworkDeviceOptions with = rig.device();
  // The callback gives the same name for whatever it is asked, the one the command was queued
  // under above.
  with.Hardware = std::make_shared<nh::Bound>(broker, binding, [](const Context&, std::string_view) {
    return std::pair<std::string, bool>{"waage-links", true};
  });
  auto h = NewNetworkDeviceHandler(rig.base(), with).value();

  auth::Identity server{"user-1", authz::Scope::Tenant, rig.pharmacy, authz::Role::Pharmacist, 1};
  const std::string serverCookie = std::string(kSessionCookie) + "=" + rig.sessions->Signer->Issue(server).value();
  EXPECT_EQ(serve(*h, "POST", kHardwarePollPath, serverCookie, "{}").Code, 401)
      << "the routes take the device's sessions, not the server's";

  // Poll, claim and acknowledgement must run in this order: the poll shows the notice of the
  // waiting command, the claim fetches the command by that notice's ID, and the acknowledgement
  // closes it.
  auto poll = serve(*h, "POST", kHardwarePollPath, rig.cookie(), "{}");
  ASSERT_EQ(poll.Code, 200) << poll.Body;
  EXPECT_EQ(poll.Body, *nh::EncodeJSON(queued.notice, 4096));
  auto claim = serve(*h, "POST", kHardwareClaimPath, rig.cookie(), R"({"id":")" + queued.notice.ID + R"("})");
  ASSERT_EQ(claim.Code, 200) << claim.Body;
  // The claim answers in the hardware media type, which is also how the last loop recognises that
  // a hardware route did not answer.
  EXPECT_EQ(claim.HeaderMap.Get("Content-Type"), kHardwareMediaType);
  auto ack = serve(*h, "POST", std::string(kHardwareAckPrefix) + queued.notice.ID, "",
                   R"({"dispatch":{"Printed":true,"Pending":false,"Deduplicated":false}})");
  EXPECT_EQ(ack.Code, 204) << ack.Body;
  // The state is read from the broker's own entry, so this shows that the acknowledgement reached
  // the broker and was not merely answered with 204.
  EXPECT_EQ(queued.state, nh::kStateCompleted);

  // The same device without a broker: the handler is not wrapped with the hardware routes, and the
  // three paths fall through to the API.
  auto without = NewNetworkDeviceHandler(rig.base(), rig.device()).value();
  for (std::string target : {std::string(kHardwarePollPath), std::string(kHardwareClaimPath),
                             std::string(kHardwareAckPrefix) + queued.notice.ID}) {
    auto rec = serve(*without, "POST", target, rig.cookie(), "{}");
    EXPECT_EQ(rec.Code, 404) << target << " " << rec.Body;
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type").find(kHardwareMediaType), std::string::npos) << target;
  }
}

// The local print route of a device handler over the real coordinator, store and print log.
class LocalPrintRoute : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp ends only that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The pharmacy must be the store's tenant before the handler and the cookie are made below, as
    // both are derived from it.
    rig_.pharmacy = tenant_;
    networkprinting::Options o;
    o.Store = store_;
    o.Service = print_.service();
    o.Receipts = networkprinting::ReceiptsOf(repository::printing::New(store_));
    o.Actor = NetworkPrintActor;
    // The coordinator runs on the print rig's clock and the sessions on rig_.clock. Advancing the
    // latter ages a session without moving the coordinator's time.
    o.Clock = [c = print_.clock] { return c->Now(); };
    auto c = networkprinting::Coordinator::New(o);
    ASSERT_TRUE(c) << c.error().Text();
    coordinator_ = NetworkPrintServiceOf(*c);
    handler_ = Handler(0);
    cookie_ = rig_.cookie();
  }

  // Each handler is new but shares the coordinator, so handlers with different budgets work on the
  // same print jobs. A budget of 0 gives the default of 50 MiB.
  std::shared_ptr<http::Handler> Handler(std::int64_t budget) {
    NetworkDeviceOptions d = rig_.device();
    d.LocalPrinting = coordinator_;
    d.LocalPrintMaxDocumentBytes = budget;
    auto h = NewNetworkDeviceHandler(rig_.base(), d);
    EXPECT_TRUE(h) << h.error().Text();
    return h.value_or(nullptr);
  }

  static std::string Begin(int n, std::string order = "A-1") {
    networkprinting::Call c;
    c.Action = std::string(networkprinting::kActionBegin);
    // Pads the number to 32 hex digits, so 1 becomes 31 zeros and a 1. Next uses the same format,
    // so equal numbers mean the same job.
    c.ID = Sprintf("%032x", n);
    c.Kind = std::string(networkprinting::kKindSingle);
    c.Request.emplace();
    c.Request->Order = std::move(order);
    c.Request->Doc = documents::kLabel;
    c.Request->Copies = 1;
    return json::Marshal(c).value();
  }
  static std::string Next(int n) { return Sprintf(R"({"action":"next","id":"%032x","index":0,"profile":{}})", n); }

  http::ResponseRecorder Post(http::Handler& h, std::string body, std::string_view target = kLocalPrintPath,
                              std::string_view type = "application/json") {
    return serve(h, "POST", target, cookie_, std::move(body), type);
  }

  printing::fakes::Rig print_;
  deviceRig rig_;
  std::shared_ptr<NetworkPrintService> coordinator_;
  std::shared_ptr<http::Handler> handler_;
  std::string cookie_;
};

TEST_F(LocalPrintRoute, RefusesBeforeTheCoordinator) {
  struct row {
    const char* name;
    std::string method, target, body, type, cookie;
    int status;
    const char* code;
  };
  const std::string cookie = cookie_;
  // The server's own signer: the device's sessions never name another pharmacy.
  auth::Identity other{"user-1", authz::Scope::Tenant, tenant::MustParse("andere"), authz::Role::Pharmacist, 1};
  const std::string foreign = std::string(kSessionCookie) + "=" + rig_.sessions->Signer->Issue(other).value();
  // The text around the letters takes 9 bytes, 7 before and 2 after, so the body has 1048577
  // bytes, one more than the limit of 1048576 that the answer reports.
  const std::string big = "{\"id\":\"" + std::string(1048577 - 9, 'a') + "\"}";
  // Some rows are less plain than they look: a bare "?" counts as a query, a path below the route
  // is answered by the route with 400 and not with 404, and "Action" counts as a second "action"
  // although the case differs.
  const std::vector<row> rows = {
      {"GET", "GET", "/api/v1/print/local", "", "", cookie, 405, "request.method_not_allowed"},
      {"bare query", "POST", "/api/v1/print/local?", Begin(1), "application/json", cookie, 400,
       "request.invalid_parameter"},
      {"query", "POST", "/api/v1/print/local?x=1", Begin(1), "application/json", cookie, 400,
       "request.invalid_parameter"},
      {"below", "POST", "/api/v1/print/local/x", Begin(1), "application/json", cookie, 400,
       "request.invalid_parameter"},
      {"action twice", "POST", "/api/v1/print/local", R"({"action":"begin","Action":"next"})", "application/json",
       cookie, 400, "request.malformed_json"},
      {"unknown member", "POST", "/api/v1/print/local", R"({"action":"next","printer":"x"})", "application/json",
       cookie, 400, "request.malformed_json"},
      {"too large", "POST", "/api/v1/print/local", big, "application/json", cookie, 413, "request.body_too_large"},
      {"text", "POST", "/api/v1/print/local", Begin(1), "text/plain", cookie, 415, "request.unsupported_media_type"},
      {"no session", "POST", "/api/v1/print/local", Begin(1), "application/json", "", 401, "auth.required"},
      {"another tenant", "POST", "/api/v1/print/local", Begin(1), "application/json", foreign, 401, "auth.required"},
  };
  for (const auto& c : rows) {
    auto rec = serve(*handler_, c.method, c.target, c.cookie, c.body, c.type);
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.name;
    if (c.status == 405) {
      EXPECT_EQ(rec.HeaderMap.Get("Allow"), "POST");
    }
    if (c.status == 413) {
      EXPECT_EQ(ErrorParams(rec.Body), R"({"limit":1048576})");
    }
  }
  EXPECT_EQ(big.size(), 1048577u);
  // No refused request may have led to a rendered document.
  EXPECT_TRUE(print_.renderer->Rendered.empty());
}

TEST_F(LocalPrintRoute, AnswersTheCoordinator) {
  auto begun = Post(*handler_, Begin(1));
  ASSERT_EQ(begun.Code, 200) << begun.Body;
  EXPECT_EQ(begun.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(begun.HeaderMap.Get("Content-Type"), "application/json");
  networkprinting::Answer answer;
  ASSERT_FALSE(json::Unmarshal(begun.Body, answer));
  EXPECT_EQ(answer.State, networkprinting::kAnswerBegun);
  // The actor is put together from the session and the device, not from the request body, which
  // names neither. The device ID appears twice because device and station share it.
  EXPECT_EQ(answer.Actor, (networkprinting::Actor{tenant_.String(), std::string(kDeviceID), std::string(kDeviceID),
                                                  "user-1", std::string(kGeneration)}));

  // The same job ID with another order must be refused rather than replace the first request.
  auto conflict = Post(*handler_, Begin(1, "A-2"));
  EXPECT_EQ(conflict.Code, 409) << conflict.Body;
  EXPECT_EQ(ErrorCode(conflict), "resource.conflict");
  // Job 99 was never begun, so there is nothing to continue.
  auto unknown = Post(*handler_, Next(99));
  EXPECT_EQ(unknown.Code, 404) << unknown.Body;
  EXPECT_EQ(ErrorCode(unknown), "resource.not_found");

  auto prepared = Post(*handler_, Next(1));
  ASSERT_EQ(prepared.Code, 200) << prepared.Body;
  ASSERT_FALSE(json::Unmarshal(prepared.Body, answer));
  ASSERT_TRUE(answer.Prepared);
  // The real size of a rendered label is measured here and serves as the budget below, so the test
  // does not depend on a fixed document size.
  const auto size = static_cast<std::int64_t>(answer.Prepared->Document.Bytes.size());
  // With a size of 1 the smaller budget below would be 0, which stands for the default of 50 MiB,
  // and the document would be sent after all.
  ASSERT_GT(size, 1);

  // A document of exactly the budget is sent, one byte more is not.
  auto exact = Handler(size);
  ASSERT_EQ(Post(*exact, Begin(2, "B-2")).Code, 200);
  EXPECT_EQ(Post(*exact, Next(2)).Code, 200);
  auto short_ = Handler(size - 1);
  // Beginning a job sends no document, so it succeeds even under the smaller budget. The limit
  // takes effect at the next step, which carries the bytes.
  ASSERT_EQ(Post(*short_, Begin(3, "B-3")).Code, 200);
  auto over = Post(*short_, Next(3));
  EXPECT_EQ(over.Code, 503) << over.Body;
  EXPECT_EQ(ErrorCode(over), "internal.unavailable");
}

TEST_F(LocalPrintRoute, ExchangesDoNotKeepAnIdleSessionAlive) {
  // This ordinary request counts as activity and starts the idle time at minute 0.
  ASSERT_EQ(serve(*handler_, "GET", "/api/v1/auth/session", cookie_, "", "").Code, 200);
  rig_.clock->Advance(10min);
  // Minute 10 is within the limit of 15, so the exchange is accepted, but it must not restart the
  // idle time.
  EXPECT_EQ(Post(*handler_, Begin(1)).Code, 200);
  rig_.clock->Advance(10min);
  // Now 20 minutes have passed since the session request, which is over the limit. Had the
  // exchange at minute 10 counted as activity, just 10 would have passed and this request would
  // succeed.
  auto late = Post(*handler_, Next(1));
  EXPECT_EQ(late.Code, 401) << late.Body;
  EXPECT_EQ(ErrorCode(late), "auth.session_idle_timeout");
}

}  // namespace
}  // namespace veltrano::httpapi
