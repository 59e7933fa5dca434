// A workstation pairs with the server's composition through its installation pages, signs in through
// its device account, reads the orders through the gate, sets its label printer, prints a label on a real
// IPP printer, the workstation program starts on the paired installation, and once the administrator
// revoked it the workstation is refused, offered a fresh pairing and pairs again with another instance
// without a file touched, printing the label once more: the server (composition, network
// runtime, TLS listener), the account service (loopback fake) and the workstation (installation handler,
// sealed records, runtime handler) in this process over PostgreSQL and real TLS; the program as a child
// under a virtual display. Runs inside desktop/e2e/e2e-fixture.sh (network namespace, IPP printer,
// private cluster).
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/value.h"
#include "base/net/url.h"
#include "desktop/e2e/composed_pharmacy.h"

namespace veltrano::app {
namespace {

using namespace e2e;

// The partner's order 1001 of one line, confirmed and paid.
constexpr std::string_view kOrderNumber = "1001";
const std::vector<partnerOrder> kOrders = {
    {std::string(kOrderNumber), "Erika", "Mustermann", {{"Blüte A", "bluete-a", 10}}}};

class PairAndPrint : public ComposedPharmacy {
 protected:
  partnerPlatform platform_{kOrders};

  std::size_t exchanges() const {
    std::size_t n = 0;
    for (const seenRequest& r : seen()) n += r.path == "/api/v1/print/local";
    return n;
  }
  // Prints the order's label once more after `already` prints of it: one more document at the printer
  // and one more entry of the print log.
  void printLabelOnce(http::Handler& runtime, std::size_t already = 0) {
    const std::string body = R"({"doctype":"label","orderNumber":")" + std::string(kOrderNumber) + R"("})";
    auto printed = local(runtime, "POST", "/api/v1/print/documents?print=1", body);
    ASSERT_EQ(printed.Code, 200) << printed.Body << partnerCalls();
    auto view = json::Parse(printed.Body);
    ASSERT_TRUE(view);
    const bool done = view->Find("printed") && view->Find("printed")->AsBool();
    const bool pending = view->Find("pending") && view->Find("pending")->AsBool();
    EXPECT_TRUE(done || pending) << printed.Body;
    // A pending job reaches the printer through the scheduler a little later.
    for (int i = 0; i < 500 && printedDocuments() == already; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> types;
    EXPECT_EQ(printedDocuments(&types), already + 1);
    // The label's PDF as the queue takes it: the document itself or painted into PWG raster.
    for (const std::string& t : types) EXPECT_TRUE(t == "%PDF-" || t.starts_with("RaS2")) << t;
    // The same request within 8 s: the same view from the finished flow, nothing sent, nothing printed.
    const std::size_t before = exchanges();
    auto again = local(runtime, "POST", "/api/v1/print/documents?print=1", body);
    EXPECT_EQ(again.Code, 200) << again.Body;
    EXPECT_EQ(again.Body, printed.Body);
    EXPECT_EQ(exchanges(), before);
    EXPECT_EQ(printedDocuments(), already + 1);
    auto log = local(runtime, "GET", "/api/v1/print/log");
    ASSERT_EQ(log.Code, 200) << log.Body;
    auto entries = json::Parse(log.Body);
    ASSERT_TRUE(entries && entries->Find("entries"));
    std::size_t forOrder = 0;
    for (const json::Value& e : entries->Find("entries")->Items())
      forOrder += e.Find("orderNumber") && e.Find("orderNumber")->Text() == kOrderNumber;
    EXPECT_EQ(forOrder, already + 1) << log.Body;
  }

  // Sets this workstation's label printer and its print profile.
  static void labelPrinter(http::Handler& runtime) {
    auto devicesSet = local(runtime, "PUT", "/api/v1/devices", R"({"printer":"e2e-label"})");
    EXPECT_EQ(devicesSet.Code, 200) << devicesSet.Body;
    auto profileSet = local(runtime, "PUT", "/api/v1/workstation/print-profile",
                            R"({"default":{"printer":"e2e-label"},"documents":{}})");
    EXPECT_EQ(profileSet.Code, 200) << profileSet.Body;
    auto profile = local(runtime, "GET", "/api/v1/workstation/print-profile");
    EXPECT_EQ(profile.Code, 200) << profile.Body;
    EXPECT_NE(profile.Body.find("\"e2e-label\""), std::string::npos) << profile.Body;
  }
};

TEST_F(PairAndPrint, FromPairingToThePrintedLabelTheRevocationAndTheProgramAndAFreshPairing) {
  partner_.Serve([this](const shoptest::Seen& s) { return platform_.answer(s); });
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  administratorSignsIn();
  ASSERT_FALSE(HasFatalFailure());
  workstationHome();
  ASSERT_FALSE(HasFatalFailure());

  // A. Pairing through the installation pages; the connection file passes through the setup file bridge.
  const std::string connectionPath = exportConnectionFile();
  auto connection = readSetupFile(connectionPath);
  ASSERT_TRUE(connection) << connection.error().Text();
  auto pages = installationPages();
  ASSERT_NE(pages, nullptr);
  json::Value begin = json::Value::Object();
  begin.Set("serverConnection", json::Value::String(*connection));
  begin.Set("deviceName", json::Value::String("Kasse 1"));
  json::Value user = json::Value::Object();
  user.Set("email", json::Value::String(fake::Anna().email));
  user.Set("password", json::Value::String(fake::Anna().password));
  begin.Set("user", user);
  // Without the workstation's instance a server other than a demonstration one is refused, naming both.
  auto missing = local(*pages, "POST", "/api/v1/installation/network/begin", begin.Marshal());
  EXPECT_EQ(missing.Code, 422) << missing.Body;
  EXPECT_NE(missing.Body.find("\"instanceId\""), std::string::npos) << missing.Body;
  EXPECT_NE(missing.Body.find("\"instanceSecret\""), std::string::npos) << missing.Body;
  beginInstance(begin);
  auto begun = local(*pages, "POST", "/api/v1/installation/network/begin", begin.Marshal());
  ASSERT_EQ(begun.Code, 200) << begun.Body << accountCalls();
  auto begunBody = json::Parse(begun.Body);
  ASSERT_TRUE(begunBody);
  EXPECT_EQ(begunBody->Find("phase")->Text(), "pending") << begun.Body;
  ASSERT_NE(begunBody->Find("candidate"), nullptr) << begun.Body;
  EXPECT_EQ(begunBody->Find("candidate")->Find("instanceId")->Text(), kInstance) << begun.Body;
  const std::string candidate = begunBody->Find("candidate")->Find("id")->Text();

  auto listed = window("GET", "/api/v1/server-management/pairing-candidates");
  ASSERT_EQ(listed.Code, 200) << listed.Body;
  EXPECT_NE(listed.Body.find(candidate), std::string::npos) << listed.Body;
  json::Value approval = json::Value::Object();
  approval.Set("id", json::Value::String(candidate));
  auto approved = window("POST", "/api/v1/server-management/pairing-approval", approval.Marshal());
  ASSERT_EQ(approved.Code, 204) << approved.Body;

  auto polled = local(*pages, "POST", "/api/v1/installation/network/poll", "{}");
  ASSERT_EQ(polled.Code, 200) << polled.Body;
  EXPECT_NE(polled.Body.find("\"approved\":true"), std::string::npos) << polled.Body;
  json::Value redeem = json::Value::Object();
  redeem.Set("user", user);
  auto redeemed = local(*pages, "POST", "/api/v1/installation/network/redeem", redeem.Marshal());
  ASSERT_EQ(redeemed.Code, 200) << redeemed.Body;
  EXPECT_EQ(json::Parse(redeemed.Body)->Find("phase")->Text(), "restart-required") << redeemed.Body;

  auto registry = networkpairing::Registry::New(
      store_, [] { return time::Now(); }, rand::SystemSource());
  ASSERT_TRUE(registry) << registry.error().Text();
  const tenant::ID pharmacy = tenant::Parse("apo-1").value();
  auto devices = (*registry)->List(Context(), pharmacy);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().InstanceID, kInstance);
  const std::string deviceID = devices->front().ID;
  bool signedInForInstance = false;
  for (const auto& r : accounts_.Requests()) {
    if (r.body.find(std::string(kInstance)) != std::string::npos || r.header.Get("X-Veltrano-Instance") == kInstance)
      signedInForInstance = true;
  }
  EXPECT_TRUE(signedInForInstance);
  pages.reset();

  // B. The runtime handler from the sealed runtime profile; the sign-in goes to the server.
  auto config = loadInstalledConfig("desktop");
  ASSERT_TRUE(config) << config.error().Text();
  Options options;
  options.Config = *config;
  auto runtime = DesktopHandler(options);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  json::Value signIn = json::Value::Object();
  signIn.Set("email", json::Value::String(fake::Anna().email));
  signIn.Set("password", json::Value::String(fake::Anna().password));
  auto signedIn = local(**runtime, "POST", "/api/v1/auth/login", signIn.Marshal());
  ASSERT_EQ(signedIn.Code, 200) << signedIn.Body;
  EXPECT_EQ(signedIn.HeaderMap.Get("Set-Cookie"), "") << "the session stays in the link's jar";
  // The workstation refreshes the inbox from the partner, then reads it; both reach the server's order area
  // through the gate (the answer is checked with the print below, since both read the partner's orders).
  auto refreshed = local(**runtime, "POST", "/api/v1/orders/refresh", "{}");
  EXPECT_EQ(refreshed.Code, 200) << refreshed.Body.substr(0, 2000) << partnerCalls();
  auto orders = local(**runtime, "GET", "/api/v1/orders");
  std::string bearer;
  {
    auto all = seen();
    ASSERT_FALSE(all.empty());
    const seenRequest& last = all.back();
    EXPECT_EQ(last.path, "/api/v1/orders");
    EXPECT_FALSE(last.bearer.empty());
    EXPECT_EQ(last.version, version::Current().Version);
    EXPECT_TRUE(last.session);
    bearer = last.bearer;
  }
  EXPECT_NE(orders.Code, 401) << orders.Body;
  EXPECT_NE(errorCode(orders.Body), "internal.unavailable") << orders.Body;

  // C. The label printer of this workstation and its print profile.
  labelPrinter(**runtime);

  // D. The orders of the pharmacy hold the partner's order 1001, and its label goes through the local print
  // exchange on the IPP printer, exactly once.
  EXPECT_EQ(orders.Code, 200) << orders.Body.substr(0, 2000) << partnerCalls();
  EXPECT_NE(orders.Body.find("\"1001\""), std::string::npos) << orders.Body.substr(0, 2000) << partnerCalls();
  printLabelOnce(**runtime);

  // E. The runtime handler lets go of the installation; the workstation program starts on it and reaches
  // the server with the device's bearer.
  if (auto* closable = dynamic_cast<runtimeCloser*>(runtime->get())) {
    EXPECT_FALSE(closable->Close());
  }
  runtime->reset();
  const time::Time closed = time::Now();
  startWindow();
  ASSERT_GT(window_pid_, 0);
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    for (const seenRequest& r : seen()) reached = reached || (r.bearer == bearer && r.at > closed);
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reached) << "no request of the workstation program within 60 s; its log:\n" << windowLog();
  const pid_t program = windowProgram();
  ASSERT_GT(program, 0) << "the workstation program is not running";
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(window_pid_, &status, 0), window_pid_);
  ::kill(-window_pid_, SIGKILL);  // the virtual display, should it outlive its script
  window_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; its log:\n" << windowLog();

  // F. The administrator revokes the workstation; its next request is refused as unpaired.
  auto revoked = window("POST", "/api/v1/server-management/clients/" + deviceID + "/revoke", "{}");
  ASSERT_EQ(revoked.Code, 204) << revoked.Body;
  auto again = DesktopHandler(options);
  ASSERT_TRUE(again) << again.error().Text();
  auto refused = local(**again, "GET", "/api/v1/orders");
  EXPECT_EQ(refused.Code, 401) << refused.Body;
  EXPECT_EQ(errorCode(refused.Body), "network.device_unpaired") << refused.Body;
  EXPECT_EQ(seen().back().bearer, bearer);
  if (auto* closable = dynamic_cast<runtimeCloser*>(again->get())) {
    EXPECT_FALSE(closable->Close());
  }
  again->reset();

  // G. Without a file touched, the next start finds the workstation unpaired and its installation pages
  // say it was revoked; a begin reaches the server again, which holds the revoked device's instance.
  auto unpaired = loadInstalledConfig("desktop");
  ASSERT_FALSE(unpaired);
  EXPECT_NE(errors::As<NativeSetupRequired>(unpaired.error()), nullptr) << unpaired.error().Text();
  auto repairing = installationPages();
  ASSERT_NE(repairing, nullptr);
  auto state = local(*repairing, "GET", "/api/v1/setup/state");
  EXPECT_EQ(state.Code, 200) << state.Body;
  EXPECT_NE(state.Body.find("\"installationRevoked\":true"), std::string::npos) << state.Body;
  EXPECT_NE(state.Body.find("\"network\":true"), std::string::npos) << state.Body;
  auto claimed = local(*repairing, "POST", "/api/v1/installation/network/begin", begin.Marshal());
  EXPECT_EQ(claimed.Code, 409) << claimed.Body;
  EXPECT_EQ(errorCode(claimed.Body), "network.instance_claimed") << claimed.Body;

  // H. Still without a file touched, a begin with another instance the account service issued pairs the
  // workstation again as a new device, and the label prints through it once more.
  beginInstance(begin, kInstance2, kInstance2Secret);
  auto rebegun = local(*repairing, "POST", "/api/v1/installation/network/begin", begin.Marshal());
  ASSERT_EQ(rebegun.Code, 200) << rebegun.Body << accountCalls();
  auto rebegunBody = json::Parse(rebegun.Body);
  ASSERT_TRUE(rebegunBody && rebegunBody->Find("candidate")) << rebegun.Body;
  EXPECT_EQ(rebegunBody->Find("candidate")->Find("instanceId")->Text(), kInstance2) << rebegun.Body;
  auto pairing = local(*repairing, "GET", "/api/v1/setup/state");
  EXPECT_EQ(pairing.Code, 200) << pairing.Body;
  EXPECT_EQ(pairing.Body.find("\"installationRevoked\":true"), std::string::npos) << pairing.Body;
  approval.Set("id", json::Value::String(rebegunBody->Find("candidate")->Find("id")->Text()));
  auto reapproved = window("POST", "/api/v1/server-management/pairing-approval", approval.Marshal());
  ASSERT_EQ(reapproved.Code, 204) << reapproved.Body;
  auto repolled = local(*repairing, "POST", "/api/v1/installation/network/poll", "{}");
  EXPECT_NE(repolled.Body.find("\"approved\":true"), std::string::npos) << repolled.Body;
  auto reredeemed = local(*repairing, "POST", "/api/v1/installation/network/redeem", redeem.Marshal());
  ASSERT_EQ(reredeemed.Code, 200) << reredeemed.Body;
  EXPECT_EQ(json::Parse(reredeemed.Body)->Find("phase")->Text(), "restart-required") << reredeemed.Body;
  repairing.reset();

  auto both = (*registry)->List(Context(), pharmacy);
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_EQ(both->size(), 2u);
  std::string newDeviceID;
  for (const auto& d : *both) {
    if (d.ID == deviceID) {
      EXPECT_TRUE(d.RevokedAt.has_value()) << d.ID;
      EXPECT_EQ(d.InstanceID, kInstance);
    } else {
      EXPECT_FALSE(d.RevokedAt.has_value()) << d.ID;
      EXPECT_EQ(d.InstanceID, kInstance2);
      newDeviceID = d.ID;
    }
  }
  EXPECT_FALSE(newDeviceID.empty());

  auto repaired = loadInstalledConfig("desktop");
  ASSERT_TRUE(repaired) << repaired.error().Text();
  Options reoptions;
  reoptions.Config = *repaired;
  auto reruntime = DesktopHandler(reoptions);
  ASSERT_TRUE(reruntime) << reruntime.error().Text();
  auto resignedIn = local(**reruntime, "POST", "/api/v1/auth/login", signIn.Marshal());
  ASSERT_EQ(resignedIn.Code, 200) << resignedIn.Body << accountCalls();
  auto reorders = local(**reruntime, "GET", "/api/v1/orders");
  EXPECT_EQ(reorders.Code, 200) << reorders.Body.substr(0, 2000);
  EXPECT_NE(seen().back().bearer, bearer) << "the new device signs with a bearer of its own";
  labelPrinter(**reruntime);
  printLabelOnce(**reruntime, 1);
  if (auto* closable = dynamic_cast<runtimeCloser*>(reruntime->get())) {
    EXPECT_FALSE(closable->Close());
  }
  reruntime->reset();
}

}  // namespace
}  // namespace veltrano::app
