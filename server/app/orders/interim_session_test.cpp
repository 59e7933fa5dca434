/*
 * Tests the dry-run switch, the transport built on first use, the dashboard session and the choice
 * openInterim makes between a fixed and a lazily built transport. The first tests run on counting
 * fakes that refuse a session, so they can show which pharmacy was asked for, or that nobody was
 * asked. The MailedWrites tests instead put the Zerediva adapter in front of a local test
 * dashboard, open the transport through openInterim, and compare the write request the dashboard
 * received. They differ in whether a mail catalogue is held and whether it has the wanted
 * template.
 */
#include "server/app/orders/interim_session.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/common/secrets.h"
#include "server/app/integrations/telemedicine_opening.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/dashboardtest/dashboard.h"
#include "server/internal/integrations/telemedicine/fixture_test.h"
#include "server/internal/integrations/telemedicine/upstream.h"

namespace veltrano::app {
namespace {

TEST(InterimDryRun, Words) {
  struct Case {
    std::string text;
    bool on;
  };
  // Surrounding blanks and tabs are cut before the word is matched, so " on\t" is read as "on" and
  // gives true, while "   " shrinks to nothing and counts as off. The boolean words are accepted
  // in the three spellings true, TRUE and True, and as one letter or digit.
  const Case ok[] = {{"", false},       {"   ", false},   {"on", true},     {" on\t", true}, {"true", true},
                     {"  TRUE ", true}, {"True", true},   {"1", true},      {"t", true},     {"T", true},
                     {"off", false},    {"false", false}, {"FALSE", false}, {"0", false},    {" f ", false},
                     {"F", false},      {"False", false}};
  for (const Case& c : ok) {
    auto got = interimDryRun(c.text);
    ASSERT_TRUE(got) << '"' << c.text << '"';
    EXPECT_EQ(*got, c.on) << '"' << c.text << '"';
  }
  // The words on and off are matched in lower case: "ON" fails although "TRUE" passes. The error
  // names the environment variable and quotes the text, so a wrong setting can be found from the
  // message alone.
  for (std::string_view bad : {"yes", "ON", "Off", "no", "2"}) {
    auto got = interimDryRun(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "VELTRANO_INTERIM_DRY_RUN: \"" + std::string(bad) + "\" is neither on nor off");
  }
}

// Hands out no session and counts that it was asked.
class countingDashboards final : public dashboardSessions {
 public:
  // The pharmacy is noted before the call fails, so a test sees the request even though no session
  // comes of it. The code partner.unreachable lets the tests recognise this very fault after it
  // has passed through the session and the transport.
  Result<telemedicine::DashboardSession> DashboardSession(const Context&, const tenant::ID& t) override {
    asked.push_back(t.String());
    return Fail(apperr::New("partner.unreachable"));
  }
  std::vector<std::string> asked;
};

// A setup connection steered through its public fields. It notes the pharmacy of each record read,
// failed ones included, so tests can count how often the transport goes back to the record.
class fakeSetupConnection final : public interimSetup {
 public:
  bool native() const override { return isNative; }
  bool hasRecords() const override { return records; }
  Result<setup::Config> load(const Context&, const tenant::ID& t) override {
    loads.push_back(t.String());
    // The presence of the key decides, not the mapped value: an entry set to false would still
    // make the record unreadable. The same holds for demo below.
    if (unreadable.count(t.String())) return Fail(errors::New("setup record unreadable"));
    setup::Config c;
    c.Demo = demo.count(t.String()) > 0;
    return c;
  }
  // The login is the same for whichever pharmacy asks, and it is left unfilled until a test sets
  // it; that unfilled state is what counts as having no dashboard login.
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context&, const tenant::ID&) const override {
    return login;
  }
  bool isNative = false;
  bool records = true;
  std::map<std::string, bool> demo, unreadable;
  std::vector<std::string> loads;
  telemedicine::Credentials login;
};

// The members are initialised in the order written, and interim copies the two pointers above it,
// so it has to stay last. The test keeps its own references to the fakes and can change their
// answers after the transport object exists. Rehearsal check, order history and held catalogue are
// null, which is enough as long as a test doesn't get as far as a real exchange.
struct Rig {
  std::shared_ptr<fakeSetupConnection> setup = std::make_shared<fakeSetupConnection>();
  std::shared_ptr<countingDashboards> dashboards = std::make_shared<countingDashboards>();
  std::shared_ptr<setupInterim> interim = std::make_shared<setupInterim>(
      setup, dashboards, nullptr, nullptr, false, [] { return time::Date(2026, 3, 2, 9, 0, 0); }, nullptr);
};

// kStaging is the one owner that may be replaced; kA and kB stand for ordinary pharmacies, which
// keep the transport once they have it.
const tenant::ID kStaging = tenant::ParseStored("zerediva-staging").value();
const tenant::ID kA = tenant::MustParse("apotheke-a");
const tenant::ID kB = tenant::MustParse("apotheke-b");

TEST(SetupInterim, OneTransportForThePharmacyTheServerServes) {
  Rig rig;
  const Context ctx;
  auto staging = rig.interim->forTenant(ctx, kStaging);
  ASSERT_TRUE(staging) << staging.error().Text();
  // Compares the shared pointers, so a second transport with equal contents would fail here.
  EXPECT_EQ(rig.interim->forTenant(ctx, kStaging).value(), *staging) << "kept for its pharmacy";
  EXPECT_EQ((*staging)->owner, kStaging);

  // A failing read for another pharmacy keeps the staging transport.
  rig.setup->unreadable["apotheke-a"] = true;
  ASSERT_FALSE(rig.interim->forTenant(ctx, kA));
  EXPECT_EQ(rig.interim->forTenant(ctx, kStaging).value(), *staging);
  rig.setup->unreadable.clear();

  // The staging pharmacy gives way once; after that the owner stays.
  auto a = rig.interim->forTenant(ctx, kA);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE(*a, *staging);
  EXPECT_EQ((*a)->owner, kA);
  // The handover works in one direction: once kA owns the transport, the staging pharmacy is
  // refused just like the unrelated kB.
  for (const tenant::ID& other : {kStaging, kB}) {
    auto refused = rig.interim->forTenant(ctx, other);
    ASSERT_FALSE(refused) << other;
    EXPECT_TRUE(apperr::HasCode(refused.error(), "internal.unavailable"));
    // The outer error carries the code, and the cause one layer below carries the text with the
    // pharmacy's id, hence the Unwrap.
    EXPECT_EQ(errors::Unwrap(refused.error()).Text(),
              "app: this installation has no dashboard for pharmacy " + other.String());
  }
  // The two refusals must not have disturbed the owner: kA still gets the very transport built for
  // it.
  EXPECT_EQ(rig.interim->forTenant(ctx, kA).value(), *a);
  EXPECT_TRUE(rig.dashboards->asked.empty()) << "building a transport asks the dashboard nothing";
}

TEST(SetupInterim, Refusals) {
  Rig rig;
  const Context ctx;
  // A default-constructed id names no pharmacy and is refused with a tenant error, not as an
  // unavailable installation.
  auto invalid = rig.interim->forTenant(ctx, tenant::ID{});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(apperr::HasCode(invalid.error(), "tenant.unknown"));

  // The demonstration flag stands in the setup record, so the refusal can come only after that
  // record was read.
  rig.setup->demo["apotheke-a"] = true;
  auto demo = rig.interim->forTenant(ctx, kA);
  ASSERT_FALSE(demo);
  EXPECT_TRUE(apperr::HasCode(demo.error(), "internal.unavailable"));
  EXPECT_EQ(errors::Unwrap(demo.error()).Text(), "app: a demonstration has no Zerediva dashboard");

  // A native server reads the record before anything else, and its error is returned.
  Rig native;
  native.setup->isNative = true;
  ASSERT_TRUE(native.interim->forTenant(ctx, kA));
  // The first call reads twice, once for the native check and once to build the transport. The
  // next call finds the transport built and adds just the native read, which makes three.
  EXPECT_EQ(native.setup->loads, (std::vector<std::string>{"apotheke-a", "apotheke-a"}));
  EXPECT_TRUE(native.interim->forTenant(ctx, kA));
  EXPECT_EQ(native.setup->loads.size(), 3u) << "the native read happens on every call";
  // The transport for this pharmacy already exists at this point, yet the call fails, because the
  // native read comes before the kept transport is handed out.
  native.setup->unreadable["apotheke-a"] = true;
  EXPECT_FALSE(native.interim->forTenant(ctx, kA));
}

TEST(SetupInterim, NoExternalLabelWithoutADashboardLogin) {
  Rig rig;
  const auto number = orders::ParseOrderNumber("B-1000").value();
  // Having no label is a successful answer whose second part is false, so a caller can tell it
  // from a failed request.
  auto none = rig.interim->ExternalLabel(Context(), kA, number, true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->second);
  EXPECT_TRUE(rig.setup->loads.empty()) << "no transport was built";
  EXPECT_TRUE(rig.dashboards->asked.empty());

  // With a login the transport is asked, and the session's fault comes back.
  rig.setup->login = {"dash.example", "a@example.org", "pw"};
  auto failed = rig.interim->ExternalLabel(Context(), kA, number, true);
  ASSERT_FALSE(failed);
  // Checks that the dashboard was asked and for whom first, but leaves open how many times the
  // transport asks.
  EXPECT_FALSE(rig.dashboards->asked.empty());
  EXPECT_EQ(rig.dashboards->asked.front(), "apotheke-a");
}

TEST(DashboardSession, ActsOnlyForItsOwnerAndPassesTheAdaptersFault) {
  auto dashboards = std::make_shared<countingDashboards>();
  dashboardSession session(dashboards, kA, nullptr);
  // The fake's own code has to come back from View, so the session must not wrap the fault under
  // another code.
  auto view = session.View(Context(), "orders/orders", json::RawMessage("{}"));
  ASSERT_FALSE(view);
  EXPECT_TRUE(apperr::HasCode(view.error(), "partner.unreachable"));
  EXPECT_FALSE(session.Write(Context(), "/x", json::RawMessage("{}")));
  EXPECT_FALSE(session.Document(Context(), "/d"));
  EXPECT_FALSE(session.ExpressLabel(Context(), "B-1"));
  // Four calls leave four requests, each for the owner given at construction: the session asks the
  // adapter anew per call, even after a failure.
  EXPECT_EQ(dashboards->asked, (std::vector<std::string>(4, "apotheke-a")));
}

TEST(OpenInterim, Choices) {
  auto dashboards = std::make_shared<countingDashboards>();
  auto setup = std::make_shared<fakeSetupConnection>();
  interimInputs in;
  in.pharmacy = kA;
  in.now = [] { return time::Date(2026, 3, 2, 9, 0, 0); };
  in.dashboard = dashboards;
  in.pool = true;

  // Everything else is in place here, so the unreadable switch alone must stop the opening instead
  // of being taken as off.
  in.settings.DashboardDryRun = "yes";
  auto bad = openInterim(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "VELTRANO_INTERIM_DRY_RUN: \"yes\" is neither on nor off");
  in.settings.DashboardDryRun = " on ";

  {
    // The result is a success holding an empty optional: without an adapter or a pool there is
    // nothing to install, which is no error. Calling value() reaches that optional.
    interimInputs none = in;
    none.dashboard = nullptr;
    EXPECT_FALSE(openInterim(none).value()) << "no Zerediva adapter";
    none = in;
    none.pool = false;
    EXPECT_FALSE(openInterim(none).value()) << "no shop pool";
  }

  // The environment's transport, bound to the configured pharmacy.
  auto fixed = openInterim(in);
  ASSERT_TRUE(fixed) << fixed.error().Text();
  ASSERT_TRUE(*fixed);
  // No setup connection was given, so the seam must not be the lazily built kind.
  EXPECT_EQ(dynamic_cast<setupInterim*>((*fixed)->seam.get()), nullptr);
  EXPECT_TRUE((*fixed)->seam->DryRun());
  EXPECT_TRUE((*fixed)->dryRun);
  ASSERT_NE((*fixed)->canceller, nullptr);
  // On this path the canceller is the transport itself, already bound to its owner when the server
  // starts.
  EXPECT_EQ(dynamic_cast<interim::Interim*>((*fixed)->canceller.get())->owner, kA);
  EXPECT_NE((*fixed)->statusWriter, nullptr);
  {
    interimInputs unnamed = in;
    // The fixed transport needs its pharmacy at once, so an unnamed one fails the opening. The
    // lazily built one learns its pharmacy with the first call.
    unnamed.pharmacy = tenant::ID{};
    auto failed = openInterim(unnamed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(errors::Is(failed.error(), interim::kErrNeedOwner));
  }

  // A setup record that owns the login, or a native server: the transport is built on first use.
  struct Case {
    bool native, records, owns, setupOwned;
  };
  // Being native is enough by itself (second row). Otherwise both a record store and a setup
  // record owning the login are needed: with records but a login from the environment (third row),
  // or ownership without records (fourth row), the transport is the fixed one.
  for (const Case& c : {Case{false, true, true, true}, Case{true, false, false, true}, Case{false, true, false, false},
                        Case{false, false, true, false}}) {
    setup->isNative = c.native;
    setup->records = c.records;
    interimInputs owned = in;
    owned.setup = setup;
    owned.setupOwnsTelemedicine = c.owns;
    auto opened = openInterim(owned);
    ASSERT_TRUE(opened && *opened);
    auto* lazy = dynamic_cast<setupInterim*>((*opened)->seam.get());
    EXPECT_EQ(lazy != nullptr, c.setupOwned) << c.native << c.records << c.owns;
    if (lazy != nullptr) {
      EXPECT_TRUE(lazy->DryRun());
      // Seam, canceller and status writer must be one object, so that they share one owner and one
      // transport. The casts pick the matching base of setupInterim for the comparison.
      EXPECT_EQ((*opened)->canceller.get(), static_cast<orders::Canceller*>(lazy));
      EXPECT_EQ((*opened)->statusWriter.get(), static_cast<orders::Writer*>(lazy));
      EXPECT_NE(lazy->Documents(), nullptr);
    }
  }
  // None of the openings above, fixed or lazy, may ask for a dashboard session.
  EXPECT_TRUE(dashboards->asked.empty());
}

namespace dashboardtest = telemedicine::dashboardtest;

// The transport as the opening builds it, over the dashboard adapter and the dashboard stand-in: an order
// with a customer, a DHL parcel and dashboard id 17, and a catalogue with a cancellation template.
class MailedWrites : public ::testing::Test {
 protected:
  // Both view paths end in the pharmacy id that ServeLogin is given in SetUp; another id there
  // would leave these routes unasked.
  const std::string orderView = "/api/v1/views/orders/orders/4711";
  const std::string catalogueRoute = "/api/v1/views/emailtemplates/full-list/4711";
  const std::string writeRoute = "/api/account/dashboard/order";
  const orders::OrderNumber number = orders::ParseOrderNumber("B-1001").value();
  const std::string dhlLink =
      R"(<a clicktracking=off href="https://www.dhl.de/de/privatkunden/pakete-empfangen/verfolgen.html?piececode=00340434">00340434</a>)";

  dashboardtest::Dashboard dash;
  // Empty means that no catalogue is held, which differs from holding a catalogue without
  // templates.
  std::optional<customermail::Catalogue> held;
  std::vector<std::string> heldAskedFor;
  // Declared last and so destroyed first: the transport is released before the dashboard and the
  // fields its catalogue hook reads.
  interimOpening opened;

  void SetUp() override {
    dash.ServeLogin("4711");
    dash.On(orderView, dashboardtest::JSON(R"({"error":false,"data":{"data":[{"orderNr":"B-1001","id":"17",
      "reservationStatus":"confirmed","customer":{"salutation":"female","firstName":"Erika","lastName":"Muster"},
      "shipment":{"DHL":{"shipmentNo":"00340434"}}}],"meta":{"pagination":{"pageCount":1,"total":1}}}})"));
    dash.On(catalogueRoute, dashboardtest::JSON(R"({"data":{"pharmacy":{"id":4711,"officialName":"Apotheke am Markt"},
      "templates":[{"key":"CANC","name":"Storniert","tab":"order_status","subject":"Bestellung {{ORDER_NR}} storniert",
      "template":"<p>{{SALUTATION}}, {{PHARMACY.OFFICIALNAME}}</p>","c_active":true}]}})"));
    // The dashboard confirms the status it was sent.
    dash.On(writeRoute, [](const dashboardtest::Seen& seen) {
      // Echoes the status of the request. A body with status canceled is answered with reservation
      // canceled; a body without a status gets a blank one.
      auto body = json::Parse(seen.Body);
      const std::string status = body && body->Find("status") != nullptr ? body->Find("status")->Text() : "";
      return dashboardtest::JSON(R"({"message":{"data":{"id":"17","reservation":")" + status + R"("}}})");
    });

    telemedicine::ZeredivaOptions o;
    o.Credentials = std::make_shared<telemedicineCredentials>(
        kA, telemedicine::Credentials{dash.Addr(), "apotheke@example.org", "password"});
    // The client is told to accept the test dashboard's own certificate authority; without it the
    // TLS connection would be refused.
    http::TransportOptions trust;
    trust.RootCAPEM = dash.CA();
    o.HTTPClient = telemedicine::NewDashboardClient(std::move(trust));
    o.Now = [] { return time::Now(); };
    o.Clock = std::make_shared<telemedicine::instantClock>();  // the pacing never waits
    o.MailHosts = mailHostsOf(config::TelemedicineConfig{});
    auto adapter = telemedicine::NewZerediva(std::move(o));
    ASSERT_TRUE(adapter) << adapter.error().Text();

    // Settings and setup keep their defaults, so no dry run is asked for and the fixed transport
    // is opened.
    interimInputs in;
    in.pharmacy = kA;
    in.now = [] { return time::Now(); };
    in.dashboard = zeredivaDashboards(*adapter);
    in.pool = true;
    // Reads the field when it is called, not when it is set up, so a test can fill the catalogue
    // after SetUp has opened the transport.
    in.held = [this](const Context&, const tenant::ID& t) -> std::pair<customermail::Catalogue, bool> {
      heldAskedFor.push_back(t.String());
      if (!held) return {customermail::Catalogue{}, false};
      return {*held, true};
    };
    auto got = openInterim(in);
    ASSERT_TRUE(got && *got) << (got ? "not opened" : got.error().Text());
    opened = **got;
  }

  // The mail subject and text of the one write the dashboard received, and its status.
  std::tuple<std::string, std::string, std::string> written() const {
    const auto writes = dash.RequestsTo(writeRoute);
    EXPECT_EQ(writes.size(), 1u);
    // The check above only records a failure, so this return keeps front() from being called on an
    // empty list. The ASSERT macros can't be used in a function that returns a value.
    if (writes.size() != 1) return {};
    auto body = json::Parse(writes.front().Body);
    EXPECT_TRUE(body) << writes.front().Body;
    if (!body) return {};
    // The write names the order by its dashboard id, 17, although the callers pass the number
    // B-1001.
    EXPECT_EQ(body->Find("order_id")->Text(), "17");
    EXPECT_EQ(body->Find("sendMailToCustomer")->AsBool(), true);
    return {body->Find("status")->Text(), body->Find("mailSubject")->Text(), body->Find("mailTxt")->Text()};
  }
};

TEST_F(MailedWrites, AStatusWriteRendersItsMailFromTheHeldCatalogue) {
  customermail::Catalogue catalogue;
  catalogue.Reservation = {{"PREP", "PREP", "Hergestellt", "Bestellung {{ORDER_NR}} ist hergestellt",
                            "<p>{{SALUTATION}}</p><p>{{DHL_TRACKING_LINK}}</p><p>Code {{PICKUP_CODE}}</p>"}};
  held = catalogue;
  orders::WriteOptions mail;
  mail.SendMail = true;
  mail.MailTemplateID = "PREP";
  // The < shows the escaping: the value arrives as 7&lt; in the HTML text, while the tracking
  // link, which is markup itself, is put in unescaped.
  mail.MailValues = {{"PICKUP_CODE", "7<"}};
  auto got = opened.statusWriter->SetStatus(Context(), kA, number, orders::Status::kInProcess, mail);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->ViaDashboard);
  EXPECT_EQ(written(), std::make_tuple(std::string("inprocess"), std::string("Bestellung B-1001 ist hergestellt"),
                                       "<p>Sehr geehrte Frau Erika Muster</p><p>" + dhlLink + "</p><p>Code 7&lt;</p>"));
  EXPECT_EQ(dash.Count(catalogueRoute), 0u) << "the held templates are enough";
  EXPECT_EQ(heldAskedFor, std::vector<std::string>{"apotheke-a"});
}

TEST_F(MailedWrites, ACancellationRendersItsMailFromTheLiveDashboardWithoutAHeldCatalogue) {
  orders::CancelOptions mail;
  mail.SendMail = true;
  mail.MailTemplateID = "CANC";
  // An Error is true when something failed, so ASSERT_FALSE means that the cancellation went
  // through.
  ASSERT_FALSE(opened.canceller->CancelOrder(Context(), kA, orders::CancelTarget{number, "17"}, mail));
  EXPECT_EQ(written(), std::make_tuple(std::string("canceled"), std::string("Bestellung B-1001 storniert"),
                                       std::string("<p>Sehr geehrte Frau Erika Muster, Apotheke am Markt</p>")));
  // The held catalogue was asked first-hand and had nothing, so the template list was fetched, and
  // once is enough for one mail.
  EXPECT_EQ(dash.Count(catalogueRoute), 1u);
  EXPECT_EQ(heldAskedFor, std::vector<std::string>{"apotheke-a"});
}

TEST_F(MailedWrites, ATemplateTheHeldCatalogueLacksIsReadFromTheDashboard) {
  // A catalogue is held here but has no templates, so the lookup succeeds and the search for CANC
  // within it doesn't.
  held = customermail::Catalogue{};
  orders::WriteOptions mail;
  mail.SendMail = true;
  mail.MailTemplateID = "CANC";
  ASSERT_TRUE(opened.statusWriter->SetStatus(Context(), kA, number, orders::Status::kInProcess, mail));
  EXPECT_EQ(std::get<1>(written()), "Bestellung B-1001 storniert");
  EXPECT_EQ(dash.Count(catalogueRoute), 1u);

  // A template neither has is refused before anything is written.
  dash.ForgetRequests();
  mail.MailTemplateID = "NONE";
  auto refused = opened.statusWriter->SetStatus(Context(), kA, number, orders::Status::kInProcess, mail);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "partner.unexpected_response")) << refused.error().Text();
  // The error also carries the mark that no mail went out, which agrees with the zero writes
  // counted next.
  EXPECT_TRUE(customermail::IsUnsent(refused.error()));
  EXPECT_EQ(dash.Count(writeRoute), 0u);
}

}  // namespace
}  // namespace veltrano::app
