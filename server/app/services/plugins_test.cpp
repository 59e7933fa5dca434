/*
 * Checks that the plug-in host is opened whole or not at all, that the server window and the print
 * parts are admitted by the same service, and that plug-in status changes pass the lock, status
 * and unattended checks. The PluginsTest cases run on a store from the fixture and two small
 * plug-ins defined here, one valid and one with a refused route. The PluginOrdersTest cases need
 * no database: a fake source records writes, actors and unattended checks, and seeded lock records
 * stand for a busy station. Refusals are compared by their API code through codeOf.
 */
#include "server/app/services/plugins.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/orders/intake_approvals.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/stations/stationstest/lock_records.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/plugins/label-designer/designer.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::app {
namespace {

using orders::Status;
using orders::testing::OrderIn;

// Falls back to the full text for an error without an API code, so a failed comparison shows what
// really came back.
std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : err.Text();
}

// What the builders of the test plug-ins were called for, in order.
std::vector<std::string>& builderCalls() {
  // One list for the whole process, shared with the static plug-in below. A test that compares it
  // has to clear it first.
  static std::vector<std::string> calls;
  return calls;
}

void noAnswer(http::ResponseWriter&, http::Request&) {}

// Each builder notes its name when it runs, which makes both the number and the order of the calls
// visible. The declaration is static, so every test gets the same plug-in object.
const std::shared_ptr<const plugin::Plugin>& routed() {
  static const auto p = plugin::Define(
      "app-routed", std::nullopt, {},
      [](const plugin::Host&) {
        builderCalls().push_back("routes");
        return std::vector<plugin::Route>{{"GET", "/notes", noAnswer}};
      },
      [](const plugin::Host&) {
        builderCalls().push_back("administration");
        return std::vector<plugin::Route>{{"PUT", "/settings", noAnswer}};
      },
      [](const plugin::Host&) {
        builderCalls().push_back("jobs");
        // Building the job does not run it; the tests look at its name and owner.
        return std::vector<plugin::Job>{{"tick", [](const Context&) { return time::Duration::zero(); }}};
      },
      {}, nullptr);
  return p;
}

// The builder itself returns normally. The fault appears when the plug-in's routes are checked,
// because HEAD is not an accepted method, so openPlugins stops at the first of its three steps.
const std::shared_ptr<const plugin::Plugin>& broken() {
  static const auto p = plugin::Define(
      "app-broken", std::nullopt, {},
      [](const plugin::Host&) {
        return std::vector<plugin::Route>{{"HEAD", "/x", noAnswer}};
      },
      nullptr, nullptr, {}, nullptr);
  return p;
}

// The fields are public so that a test can change the binding between calls and lead one
// serverPlugins object through several states.
class fakeBinding final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    return std::make_pair(binding, bound);
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
  servermanagement::BoundInstallation binding;
  bool bound = false;
};

class PluginsTest : public store::postgres::fixture::AppStoreTest {
 protected:
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0));
};

TEST_F(PluginsTest, OpenPluginsBuildsEveryPartOnceAndFailsWhole) {
  builderCalls().clear();
  httpapi::PluginDeps deps;
  auto opened = openPlugins(store_, {routed()}, clock_, plugin::Services{}, deps);
  ASSERT_TRUE(opened) << opened.error().Text();
  // Three entries mean each builder ran once; a second run of any of them would lengthen the list.
  EXPECT_EQ(builderCalls(), (std::vector<std::string>{"routes", "administration", "jobs"}));
  ASSERT_NE(deps.Gate, nullptr);
  ASSERT_NE(deps.Status, nullptr);
  ASSERT_EQ(deps.Routes.size(), 1U);
  EXPECT_EQ(deps.Routes[0].Plugin, "app-routed");
  // The declared "GET" and "/notes" come out as one pattern under the plug-in's own prefix.
  // Administration routes get a different prefix below.
  EXPECT_EQ(deps.Routes[0].Pattern, "GET /api/v1/plugins/app-routed/notes");
  ASSERT_EQ(deps.Administration.size(), 1U);
  EXPECT_EQ(deps.Administration[0].Pattern, "PUT /api/v1/server-management/plugins/app-routed/settings");
  ASSERT_EQ(opened->jobs.size(), 1U);
  EXPECT_EQ(opened->jobs[0].Plugin, "app-routed");
  EXPECT_EQ(opened->jobs[0].Job.Name, "tick");
  // Nothing has been switched on for this pharmacy, so the refusal has to come from the host
  // service behind the gate.
  auto refused = deps.Gate->Admit(Context(), tenant_, "app-routed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "plugin.disabled") << "the gate is the host";

  httpapi::PluginDeps failed;
  // The valid plug-in goes first, so its gate, routes and administration route are already in
  // place when the broken one fails. The empty lists below show that these are taken back as well.
  EXPECT_FALSE(openPlugins(store_, {routed(), broken()}, clock_, plugin::Services{}, failed)) << "HEAD is no route";
  EXPECT_EQ(failed.Gate, nullptr);
  EXPECT_EQ(failed.Status, nullptr);
  EXPECT_TRUE(failed.Routes.empty());
  EXPECT_TRUE(failed.Administration.empty());

  httpapi::PluginDeps none;
  // The same plug-in twice is refused by pluginhost::New, before any builder runs and before deps
  // is filled.
  EXPECT_FALSE(openPlugins(store_, {routed(), routed()}, clock_, plugin::Services{}, none)) << "the host's own check";
  EXPECT_EQ(none.Gate, nullptr);
}

TEST_F(PluginsTest, TheServerWindowWorksOnTheBoundPharmacy) {
  auto service = pluginhost::New(store_, {routed()}, clock_);
  ASSERT_TRUE(service) << service.error().Text();
  auto binding = std::make_shared<fakeBinding>();
  auto logs = std::make_shared<log::Recorder>();
  serverPlugins plugins(binding, *service, log::Logger(logs));

  auto unbound = plugins.List(Context());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(codeOf(unbound.error()), "setup.incomplete");

  // From here on the same object sees a bound pharmacy, which works because the owner is looked up
  // on each call.
  binding->bound = true;
  binding->binding.Tenant = tenant_;
  binding->binding.Demo = true;
  auto mismatched = plugins.List(Context());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(codeOf(mismatched.error()), "internal.unavailable") << "a demonstration flag on a real pharmacy";
  binding->binding.Demo = false;

  // No reader at all is a different case from a reader that finds no binding: the code is
  // internal.unavailable, not setup.incomplete.
  serverPlugins unread(nullptr, *service);
  auto noReader = unread.Switch(Context(), "app-routed", true, 0);
  ASSERT_FALSE(noReader);
  EXPECT_EQ(codeOf(noReader.error()), "internal.unavailable");

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto cancelled = plugins.Admit(ended, "app-routed");
  ASSERT_FALSE(cancelled);
  // The cancellation must stay recognisable as the context's own error and not be replaced by an
  // API code.
  EXPECT_TRUE(errors::Is(cancelled.error(), ended.Err()));

  auto off = plugins.Admit(Context(), "app-routed");
  ASSERT_FALSE(off);
  EXPECT_EQ(codeOf(off.error()), "plugin.disabled");
  // Refused lists and admissions leave no line. The object without a reader has its own default
  // logger and would not show up in this recorder.
  EXPECT_EQ(logs->Count(), 0U);

  // Revision 0 fits a plug-in that was not switched before; success moves it to 1.
  auto on = plugins.Switch(Context(), "app-routed", true, 0);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(on->ChangedBy, "admin");
  EXPECT_TRUE(on->Effective);
  ASSERT_EQ(logs->Count(), 1U);
  const log::Record& line = logs->records[0];
  EXPECT_EQ(line.level, log::Level::Info);
  EXPECT_EQ(line.message, "plugin switched by the Server administration");
  // Collected into a map so that the comparison does not depend on the order of the attributes.
  std::map<std::string, std::string> attrs;
  for (const auto& a : line.attrs) attrs[a.key] = a.value.Text();
  EXPECT_EQ(attrs,
            (std::map<std::string, std::string>{{"plugin", "app-routed"}, {"enabled", "true"}, {"effective", "true"}}));

  // Still sends 0 although the plug-in now stands at 1. The list at the end shows revision 1, so
  // the refused switch changed nothing.
  auto stale = plugins.Switch(Context(), "app-routed", false, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "resource.conflict");
  EXPECT_EQ(logs->Count(), 1U) << "a refused switch is not logged";

  auto admitted = plugins.Admit(Context(), "app-routed");
  ASSERT_TRUE(admitted) << admitted.error().Text();
  // Admission returns a context that carries the pharmacy, from which plug-in code can read whom
  // it works for.
  EXPECT_EQ(plugin::PharmacyOf(*admitted), tenant_);
  auto listed = plugins.List(Context());
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->front().Revision, 1);
}

TEST_F(PluginsTest, PrintPartsUseTheOneHost) {
  const auto& terminal = plugins::pickupterminal::Declaration();
  auto service = pluginhost::New(store_, builtinPlugins(), clock_);
  ASSERT_TRUE(service) << service.error().Text();
  CapturedLog logs;
  auto [labels, layouts] = buildPrintPlugins(store_, nullptr, clock_, pluginHostOpenerOf(*service));
  ASSERT_NE(labels, nullptr);
  // buildPrintPlugins returns no error of its own, so the empty log is the sign that the opener
  // succeeded.
  EXPECT_TRUE(logs.Records().empty()) << "the host opened";
  const documents::Type type = terminal->Documents.front().Type;
  ASSERT_TRUE(labels->Has(type));

  printing::Request request;
  request.Doc = type;
  request.Order = "100-7";
  auto off = labels->Document(Context(), tenant_, request);
  ASSERT_FALSE(off);
  EXPECT_EQ(codeOf(off.error()), "plugin.disabled");

  // Switched on the service directly, not through the labels object. That the labels notice it
  // proves they ask this same host.
  ASSERT_TRUE((*service)->Switch(Context(), tenant_, "pickup-terminal", true, 0, "admin"));
  auto on = labels->Document(Context(), tenant_, request);
  ASSERT_FALSE(on) << "admitted, the plug-in's own label answers";
  const auto* refusal = errors::As<printing::Error>(on.error());
  ASSERT_NE(refusal, nullptr) << on.error().Text();
  // The code changes from plugin.disabled to plugin.not_configured: the gate let the request
  // through, and the refusal now comes from the plug-in's own label.
  EXPECT_EQ(refusal->Code, "plugin.not_configured");

  // The designed layout of a kind prints only while the label designer is switched on.
  const auto& designer = plugins::labeldesigner::Declaration();
  // The layout is stored under this ID and the "active" document names it for the kind "patient",
  // so both records have to use the same value.
  const std::string id(32, 'a');
  auto layout = json::Marshal(plugins::labeldesigner::storedLayout{"Haus", plugin::StandardLabelLayout("patient")});
  ASSERT_TRUE(layout);
  for (const auto& [collection, doc, payload] : std::vector<std::tuple<store::Collection, std::string, std::string>>{
           {designer->Collection("layouts"), id, *layout},
           {designer->Collection("active"), "active", R"({"layouts":{"patient":")" + id + R"("}})"}}) {
    ASSERT_TRUE(
        store_->Documents().Put(Context(), tenant_, collection,
                                store::PutRequest{.ID = doc, .Payload = payload, .Indexes = {}, .ExpectedVersion = 0}));
  }
  ASSERT_NE(layouts, nullptr);
  // Both records already exist here, so the missing layout is due to the switch alone. After
  // switching on, the same call finds it.
  EXPECT_FALSE(layouts->For(Context(), tenant_, "patient"));
  ASSERT_TRUE((*service)->Switch(Context(), tenant_, "label-designer", true, 0, "admin"));
  auto designed = layouts->For(Context(), tenant_, "patient");
  ASSERT_TRUE(designed);
  EXPECT_EQ(*designed, plugin::StandardLabelLayout("patient"));

  // An opener over no service fails when called, and the print parts then come back without
  // labels.
  auto unopened = buildPrintPlugins(store_, nullptr, clock_, pluginHostOpenerOf(nullptr));
  EXPECT_EQ(unopened.first, nullptr);
}

// An order source that tells whether an order may be in a status unattended, and notes the actor of
// every write.
class checkedSource final : public orders::testing::FakeSource, public statusAdmission {
 public:
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, Status target,
                                         const orders::WriteOptions& options) override {
    // Noted before the write is handed on, so the actor is kept even when the fake source refuses.
    actors.push_back(zeredivawrites::ActorFrom(ctx).first.Source);
    return FakeSource::SetStatus(ctx, tenant, number, target, options);
  }
  // Admits everything, so a refusal in these tests cannot come from the attended check.
  Error admitStatus(const Context&, const tenant::ID&, Status, const orders::Order&,
                    const orders::WriteOptions&) override {
    return {};
  }
  // Records what was asked, for example "A-200 pickupready", and answers with refuse. An empty
  // Error means admitted, which is the state until a test sets it.
  Error admitUnattended(const Context&, const tenant::ID&, Status target, const orders::Order& order) override {
    checked.push_back(order.Number.String() + " " + orders::String(target));
    return refuse;
  }
  std::vector<std::string> actors;
  std::vector<std::string> checked;
  Error refuse;
};

class PluginOrdersTest : public ::testing::Test {
 protected:
  // A-100 still has a step to go to pickupready, while A-200 is already there and serves the case
  // with nothing to do.
  PluginOrdersTest() {
    source->Put(OrderIn("A-100", Status::kManufactured));
    source->Put(OrderIn("A-200", Status::kPickupReady));
  }
  // Builds a new service per call over the shared source and locks, with no release guard. What
  // has to last between calls lives in the fixture.
  Result<plugin::StatusChanged> change(plugin::StatusChange c) {
    pluginOrders o(source, locks, nullptr, clock);
    return o.ChangeStatus(Context(), kPharmacy, c);
  }
  // Writes the lock record directly instead of claiming it. Both times come from the clock that
  // pluginOrders also uses, so the lock is fresh at the moment of the check, and its station
  // differs from the empty one the plug-in asks with.
  void hold(const std::string& order) {
    stations::LockRecord r;
    r.Order = order;
    r.Holder.Station = *stations::ParseStationID("theke-1");
    r.Holder.UserID = "u-1";
    r.ClaimedAt = clock->Now();
    r.Since = clock->Now();
    records->Seed(kPharmacy, r);
  }

  const tenant::ID kPharmacy = tenant::MustParse("apotheke-plugins");
  std::shared_ptr<checkedSource> source = std::make_shared<checkedSource>();
  std::shared_ptr<stations::stationstest::FakeLockRecords> records =
      std::make_shared<stations::stationstest::FakeLockRecords>();
  // The registry reads the same records object that hold() fills. The lease source returns a fixed
  // value, as no test here claims a lock.
  std::shared_ptr<const stations::LockRegistry> locks = std::make_shared<const stations::LockRegistry>(
      stations::NewLockRegistry(records, []() -> Result<std::string> { return std::string("lease-1"); }));
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0));
};

TEST_F(PluginOrdersTest, RefusalsWriteNothing) {
  // "Pickupready" differs from the accepted "pickupready" only in its capital letter, so status
  // names are matched by case.
  for (const std::string name : {"unknown", "", "shipped", "Pickupready"}) {
    auto r = change({.OrderNumber = "A-100", .Status = name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(codeOf(r.error()), "order.status_unknown") << name;
  }
  // The status is valid here, which leaves the blank order number as the only cause of the
  // refusal.
  auto malformed = change({.OrderNumber = " ", .Status = "pickupready"});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(codeOf(malformed.error()), "validation.malformed");

  // The next test makes the same change to the same order without the lock and succeeds, so the
  // lock alone causes this refusal.
  hold("A-100");
  auto locked = change({.OrderNumber = "A-100", .Status = "pickupready"});
  ASSERT_FALSE(locked);
  EXPECT_EQ(codeOf(locked.error()), "resource.locked");
  // Covers every refusal above, as they all went through this one source.
  EXPECT_TRUE(source->writes.empty());

  // The missing source is answered first: A-100 is still locked, yet the code is not
  // resource.locked.
  pluginOrders none(nullptr, locks, nullptr, clock);
  auto unavailable = none.ChangeStatus(Context(), kPharmacy, {.OrderNumber = "A-100", .Status = "pickupready"});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(codeOf(unavailable.error()), "internal.unavailable");
}

TEST_F(PluginOrdersTest, TheChangeRunsThroughTheWorkflowAsThePlugin) {
  plugin::OrderMail mail{.TemplateID = "pickup", .Bcc = true, .Values = {{"PICKUP_TERMINAL_CODE", "123456"}}};
  auto r = change({.OrderNumber = "A-100", .Status = "pickupready", .Mail = mail});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Changed);
  ASSERT_EQ(source->writes.size(), 1U);
  const orders::WriteOptions& o = source->writes[0].Options;
  EXPECT_TRUE(o.SendMail);
  EXPECT_TRUE(o.SendBcc);
  EXPECT_EQ(o.MailTemplateID, "pickup");
  EXPECT_EQ(o.MailValues, mail.Values);
  // The change did not ask for unattended handling, and the mail must not turn it on.
  EXPECT_FALSE(o.Unattended);
  EXPECT_EQ(source->actors, std::vector<std::string>{"plugin"});

  // Longer than a lock key may be, yet a valid order number: the lock check cannot refuse it.
  std::string wide;
  // 100 characters, but 200 bytes in UTF-8. The registry answers such a key with a validation
  // error, which ChangeStatus passes over because an order that cannot be keyed cannot be locked.
  for (int i = 0; i < 100; ++i) wide += "Ä";
  source->Put(OrderIn(wide, Status::kManufactured));
  auto unkeyed = change({.OrderNumber = wide, .Status = "pickupready"});
  EXPECT_TRUE(unkeyed) << unkeyed.error().Text();
  // The second write shows that the change reached the source and was not merely left unrefused.
  EXPECT_EQ(source->writes.size(), 2U);
}

TEST_F(PluginOrdersTest, AnUnattendedChangeWithNothingToDoStillAsksTheSource) {
  // The order is already at pickupready, so the result is neither changed nor queued, and the
  // service asks the source once whether that status is admitted unattended.
  auto same = change({.OrderNumber = "A-200", .Status = "pickupready", .Unattended = true});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(same->Changed);
  EXPECT_FALSE(same->Queued);
  EXPECT_EQ(source->checked, std::vector<std::string>{"A-200 pickupready"});

  // The same call now fails although there is nothing to write, so the plug-in does not take a
  // pending order for a finished one.
  source->refuse = orders::OrderError(orders::kCodeStatusPending).ToError();
  auto refused = change({.OrderNumber = "A-200", .Status = "pickupready", .Unattended = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "order.status_pending");

  // Clears the two earlier entries first. refuse is still set, so this attended change succeeds
  // because the source is not asked.
  source->checked.clear();
  ASSERT_TRUE(change({.OrderNumber = "A-200", .Status = "pickupready"}));
  EXPECT_TRUE(source->checked.empty()) << "only unattended changes ask";
}

}  // namespace
}  // namespace veltrano::app
