/*
 * Exercises the domain and plug-in routes. Most tests build a served router from an Options value,
 * send a request and compare status, error code and body; the others call domainGroups,
 * registerDomainRoutes, withDomainDefaults or domainsOf directly. The walk over the mount lists
 * runs with default options and so pins what a route answers when nothing is wired in. The two
 * fakes replace the mail template source and the plug-in gate, and note what they were asked so
 * that a test can check what a route passed on.
 */
#include "server/internal/httpapi/domainroutes.h"

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// A request target for a pattern: each wildcard segment filled in.
std::string targetOf(const std::string& path) { return std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "x1"); }

// Pins the size and some entries of the table, so adding, dropping or moving a route has to be
// repeated here. The fixed indexes also hold the groups in their order:
// DriftStopsWithTheJoinedMessage takes the last group and counts on it being the consumables.
TEST(DomainRoutes, MountListsAreTheFixedTable) {
  const auto& groups = domainGroups();
  ASSERT_EQ(groups.size(), 19u);
  std::size_t total = 0;
  for (const auto& g : groups) total += g.List.size();
  EXPECT_EQ(total, 147u);
  EXPECT_EQ(groups.front().List, (std::vector<std::string>{"GET /api/v1/mail-templates"}));
  EXPECT_EQ(groups[1].List.size(), 26u);
  EXPECT_EQ(groups[1].List.back(), "GET /api/v1/prescriptions/document");
  EXPECT_EQ(groups[16].List, (std::vector<std::string>{"GET /api/v1/logo", "POST /api/v1/logo/refresh"}));
  EXPECT_EQ(groups.back().List,
            (std::vector<std::string>{"GET /api/v1/consumables", "POST /api/v1/consumables",
                                      "PATCH /api/v1/consumables/{id}", "DELETE /api/v1/consumables/{id}"}));
}

// Sends one request to each listed pattern. Each special case ends in continue, so a route that
// none of them names must answer 503 with internal.unavailable; a newly listed route falls under
// that rule until it gets a case of its own.
TEST(DomainRoutes, EveryListedRouteAnswersUnavailableWithEmptyDeps) {
  served api{Options{}};
  std::vector<std::string> patterns;
  for (const auto& g : domainGroups()) patterns.insert(patterns.end(), g.List.begin(), g.List.end());
  // The plug-in list is added by hand to the patterns of the domain groups. No case below names
  // it, so it has to answer 503.
  patterns.emplace_back("GET /api/v1/plugins");
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const auto blank = pattern.find(' ');
    // Splits at the blank: "PATCH /api/v1/consumables/{id}" gives the method PATCH and the target
    // "/api/v1/consumables/x1".
    std::string target = targetOf(pattern.substr(blank + 1));
    // The route answers 400 to a missing type, so a valid one is sent to leave the missing source
    // as the only reason to refuse.
    if (target == "/api/v1/mail-templates") target += "?type=reservation";
    auto rec = api.serve(pattern.substr(0, blank), target);
    // Two order routes answer without their collaborator: a blank lookup and the mail preparation.
    if (target == "/api/v1/orders/lookup" || target == "/api/v1/orders/x1/mail-preparation") {
      EXPECT_EQ(rec.Code, target == "/api/v1/orders/lookup" ? 200 : 204) << rec.Body;
      continue;
    }
    // A cancellation without a canceller is the domain's refusal.
    if (target == "/api/v1/orders/cancel") {
      EXPECT_EQ(ErrorCode(rec), "order.cancel_unsupported") << rec.Body;
      continue;
    }
    // The card station answers its not-configured view; a sign request without payload is refused first.
    if (target.starts_with("/api/v1/qes-station")) {
      EXPECT_EQ(rec.Code, target.ends_with("/sign") ? 422 : 200) << rec.Body;
      continue;
    }
    // The print status tells that printing is not configured.
    if (target == "/api/v1/print/status") {
      EXPECT_EQ(rec.Code, 200) << rec.Body;
      continue;
    }
    // The four balance routes answer without a balance: the snapshot says none is configured.
    if (target.starts_with("/api/v1/scale") && target != "/api/v1/scale/ports" && target != "/api/v1/scale/sniff") {
      // The status stays 200 although the body carries an error code: here the code is part of the
      // snapshot and not a refusal. The commissioning routes below give the same code with a 409.
      EXPECT_EQ(rec.Code, 200) << rec.Body;
      EXPECT_EQ(ErrorCode(rec), "scale.agent_not_configured");
      continue;
    }
    // The commissioning routes tell that no commissioning service is configured.
    if (target == "/api/v1/scale/ports" || target == "/api/v1/scale/sniff") {
      EXPECT_EQ(rec.Code, 409) << rec.Body;
      EXPECT_EQ(ErrorCode(rec), "scale.agent_not_configured");
      continue;
    }
    // The room routes check the room name first; the room list and the label artwork need nothing.
    if (target.starts_with("/api/v1/rooms/x1/") || target == "/api/v1/print/label-artwork" ||
        target == "/api/v1/rooms") {
      // The targets below "/api/v1/rooms/" carry x1 as their room name and give 404.
      // "/api/v1/rooms" has no trailing slash, so it falls on the 200 side together with the label
      // artwork.
      EXPECT_EQ(rec.Code, target.starts_with("/api/v1/rooms/") ? 404 : 200) << rec.Body;
      continue;
    }
    // The order documents name the missing document source; a note is checked before its writer.
    if (target == "/api/v1/orders/invoice" || target == "/api/v1/orders/order-confirmation" ||
        target == "/api/v1/orders/prescription" || target == "/api/v1/prescriptions/document") {
      EXPECT_EQ(ErrorCode(rec), "document.endpoint_missing") << rec.Body;
      continue;
    }
    if (target == "/api/v1/orders/x1/internal-note") {
      EXPECT_EQ(ErrorCode(rec), "validation.required") << rec.Body;
      continue;
    }
    EXPECT_EQ(rec.Code, 503) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  }
}

// Compares the Allow header for patterns with and without a method, then checks that a literal
// segment beats a wildcard.
TEST(DomainRoutes, WrongMethodsAndLiteralSegments) {
  served api{Options{}};
  struct Case {
    std::string method, path, allow;
    bool session;  // the batch routes carry no method in their patterns and answer 405 themselves
  };
  // A GET pattern brings HEAD with it, so consumables, listed with GET and POST, answers "GET,
  // HEAD, POST". That request needs no session because the router looks for a route before it
  // checks admission. The products pattern has no method and therefore matches a PUT as well; the
  // request must pass admission with a session before the handler itself can send the 405.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/consumables", "GET, HEAD, POST", false},
      {"PUT", "/api/v1/batch-production/products", "GET, HEAD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto rec = api.serve(c.method, c.path, c.session);
    EXPECT_EQ(rec.Code, 405);
    EXPECT_EQ(rec.HeaderMap.Get("Allow"), c.allow);
  }
  // The literal segment wins over {batchNumber}: its own route answers, not the batch route.
  apiMux mux;
  // The mux is filled directly here because Matching names the chosen pattern, which a served
  // answer would not show. The pattern comes back without a method, a form that routeListDrift
  // accepts for a listed entry with the same path.
  DomainDeps deps;
  registerDomainRoutes(mux, deps);
  auto r = http::NewRequest("GET", "/api/v1/batch-production/products");
  EXPECT_EQ(mux.mux->Matching(r), "/api/v1/batch-production/products");
}

// Mounts a group whose Register and list disagree in both directions and compares the full text of
// the Panic.
TEST(DomainRoutes, DriftStopsWithTheJoinedMessage) {
  // The group is copied into a vector of its own, so replacing Register leaves the shared table as
  // it is for the other tests.
  std::vector<domainGroup> groups = {domainGroups().back()};
  groups[0].Register = [](recordingMux& mux, const domainRecords&) {
    auto none = [](http::ResponseWriter&, http::Request&) {};
    mux.HandleFunc("GET /api/v1/consumables", none);
    mux.HandleFunc("POST /api/v1/consumables", none);
    mux.HandleFunc("PATCH /api/v1/consumables/{id}", none);
    // Three of the four listed patterns are registered, and PUT takes the place of DELETE. That
    // gives one message of each kind; routeListDrift reports missing registrations first, so
    // DELETE stands before PUT in the joined text.
    mux.HandleFunc("PUT /api/v1/consumables/{id}", none);
  };
  apiMux api;
  try {
    registerDomainRoutes(api, DomainDeps{}, groups);
    FAIL() << "no drift reported";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "httpapi: a mount list differs from its registration: DELETE /api/v1/consumables/{id} is listed but not "
              "registered; PUT /api/v1/consumables/{id} is registered but not listed");
  }
}

// The defaults let the dependent groups share one Orders object made from the caller's value.
// Comparing pointers proves the sharing, and the null checks prove that the caller's own struct
// was not filled in.
TEST(DomainRoutes, DefaultsFillACopyOnly) {
  DomainDeps deps;
  // Setting the clock lets the test see that the shared Orders object takes over the caller's
  // fields.
  deps.Orders.Now = time::SystemClock();
  const domainRecords got = withDomainDefaults(deps);
  EXPECT_EQ(got.Deps->Prescriptions.Orders, got.Orders);
  EXPECT_EQ(got.Deps->Dashboard.Orders, got.Orders);
  EXPECT_EQ(got.Deps->Weighing.Orders, got.Orders);
  EXPECT_EQ(got.Orders->Now, deps.Orders.Now);
  // ASSERT stops the test here on null, because the next check dereferences the pointer.
  ASSERT_NE(got.Deps->Dashboard.Prescriptions, nullptr);
  EXPECT_EQ(got.Deps->Dashboard.Prescriptions->Orders, got.Orders);  // defaulted after the prescriptions
  EXPECT_EQ(deps.Prescriptions.Orders, nullptr);
  EXPECT_EQ(deps.Dashboard.Orders, nullptr);
  EXPECT_EQ(deps.Weighing.Orders, nullptr);

  // A reference the caller gave stays.
  auto own = std::make_shared<const OrdersDeps>();
  deps.Weighing.Orders = own;
  // Pointers are compared, so even an equal copy in place of own would fail.
  EXPECT_EQ(withDomainDefaults(deps).Deps->Weighing.Orders, own);
}

// Runs three kinds of installation, each with the flags preset to false and to true. Six flags
// must follow the installation whatever the caller set, while ManagementRefreshOnly must come out
// as it went in, because domainsOf does not touch it.
TEST(DomainRoutes, ManagedFlagsFollowTheInstallation) {
  struct Case {
    bool server;
    std::string device;
    bool managed;
  };
  // Either condition is enough: a setup server or a non-empty device ID makes the installation
  // managed, and only {false, ""} is not.
  for (const Case& c : std::vector<Case>{{false, "", false}, {true, "", true}, {false, "dev-1", true}}) {
    for (bool set : {false, true}) {
      SCOPED_TRACE(std::to_string(c.server) + c.device + std::to_string(set));
      Options o;
      o.SetupServer = c.server;
      o.activityDeviceID = c.device;
      o.Domains.Settings.PartnerConnectionManaged = o.Domains.Settings.PharmacyManaged =
          o.Domains.Settings.SharedManaged = o.Domains.Stations.SharedManaged =
              o.Domains.Analytics.ManagementReportsOnly = o.Domains.Staff.ManagementPINOnly = set;
      o.Domains.Analytics.ManagementRefreshOnly = set;
      DomainDeps d = domainsOf(o);
      EXPECT_EQ(d.Settings.PartnerConnectionManaged, c.managed);
      EXPECT_EQ(d.Settings.PharmacyManaged, c.managed);
      EXPECT_EQ(d.Settings.SharedManaged, c.managed);
      EXPECT_EQ(d.Stations.SharedManaged, c.managed);
      EXPECT_EQ(d.Analytics.ManagementReportsOnly, c.managed);
      EXPECT_EQ(d.Staff.ManagementPINOnly, c.managed);
      EXPECT_EQ(d.Analytics.ManagementRefreshOnly, set);
      // No lock identity was set above, so this shows that domainsOf put in its default. It checks
      // that a function is there, not what it returns.
      EXPECT_TRUE(d.Orders.LockIdentity);
    }
  }
  // A lock identity of the composition's own stays.
  Options o;
  o.Domains.Orders.LockIdentity = [](const Context&, const tenant::ID&, std::string_view) {
    return LockIdentity{"own", "", ""};
  };
  // domainsOf fills LockIdentity only when it is empty, so this call has to reach the lambda
  // above.
  EXPECT_EQ(domainsOf(o).Orders.LockIdentity(Context(), tenant::ID(), "").StationLabel, "own");
}

// Gives the same answer, a list or an error, to every call, and keeps the tenant and kind of the
// latest call in seen.
class fakeTemplates final : public MailTemplateSource {
 public:
  explicit fakeTemplates(Result<std::vector<customermail::Template>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<customermail::Template>> MailTemplates(const Context&, const tenant::ID& tenant,
                                                            MailTemplateKind kind) override {
    seen = {tenant.String(), kind};
    return answer_;
  }
  std::pair<std::string, MailTemplateKind> seen;

 private:
  Result<std::vector<customermail::Template>> answer_;
};

// Each case gets a router with its own source. The query must hold type once, with a known value,
// and nothing else; after that a missing source gives 503, and a failing one passes its own error
// code on.
TEST(MailTemplates, QuerySourceAndAnswer) {
  customermail::Template t;
  t.ID = "t1";
  t.Name = "Abholung";
  struct Case {
    std::string name;
    std::shared_ptr<fakeTemplates> source;
    std::string query;
    int status;
    std::string body;  // the whole answer, or the error code
  };
  auto with = [](Result<std::vector<customermail::Template>> a) { return std::make_shared<fakeTemplates>(a); };
  const std::vector<Case> cases = {
      {"no type", with(std::vector<customermail::Template>{}), "", 400, "request.invalid_parameter"},
      {"twice", with(std::vector<customermail::Template>{}), "?type=reservation&type=reservation", 400,
       "request.invalid_parameter"},
      {"another value", with(std::vector<customermail::Template>{}), "?type=invoice", 400, "request.invalid_parameter"},
      {"another parameter too", with(std::vector<customermail::Template>{}), "?type=reservation&x=1", 400,
       "request.invalid_parameter"},
      {"no source", nullptr, "?type=reservation", 503, "internal.unavailable"},
      {"failing source", with(std::unexpected(apperr::New("partner.unreachable"))), "?type=reservation", 502,
       "partner.unreachable"},
      {"empty", with(std::vector<customermail::Template>{}), "?type=partnerprescription", 200,
       R"({"items":[]})"
       "\n"},
      {"one", with(std::vector<customermail::Template>{t}), "?type=reservation", 200,
       R"({"items":[{"id":"t1","key":"","name":"Abholung","subject":"","text":""}]})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Domains.MailTemplates = c.source;
    served api{o};
    auto rec = api.serve("GET", "/api/v1/mail-templates" + c.query);
    EXPECT_EQ(rec.Code, c.status);
    if (c.status == 200) {
      // The body is compared whole, including the closing newline. An empty list must read [] and
      // a template's empty fields must still appear as "".
      EXPECT_EQ(rec.Body, c.body);
      EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(ErrorCode(rec), c.body);
    }
  }
  // This source is kept in a variable so that seen can be read after the request. The request
  // names no tenant, so "apotheke" has to come from its session.
  auto source = with(std::vector<customermail::Template>{});
  Options o;
  o.Domains.MailTemplates = source;
  served api{o};
  api.serve("GET", "/api/v1/mail-templates?type=partnerprescription");
  EXPECT_EQ(source->seen, std::pair(std::string("apotheke"), MailTemplateKind::kPartnerPrescription));
}

// One object plays both the gate and the status source. Admit refuses pinboard and leaves admitted
// untouched; for another plug-in it notes tenant and plug-in and returns a context with a marker
// in it.
class fakePlugins final : public PluginGate, public PluginStatus {
 public:
  Result<Context> Admit(const Context& ctx, const tenant::ID& tenant, std::string_view plugin) override {
    if (plugin == "pinboard") return std::unexpected(apperr::New("plugin.disabled"));
    admitted = tenant.String() + "/" + std::string(plugin);
    return WithValue(ctx, key(), std::string("admitted"));
  }
  Result<std::vector<pluginhost::Status>> List(const Context&, const tenant::ID&) override {
    pluginhost::Status blocked, effective;
    blocked.ID = "pinboard";
    blocked.Blocked = "plugin.disabled";
    effective.ID = "label-designer";
    effective.Effective = true;
    return std::vector<pluginhost::Status>{blocked, effective};
  }
  // The function-local static gives Admit and the test's handler the same key object, so the value
  // stored by one is found by the other.
  static const ContextKey<std::string>& key() {
    static const ContextKey<std::string> k;
    return k;
  }
  std::string admitted;
};

// Follows plug-in requests through the list, the gate and the handler, which copies the gate's
// marker from its context into seen.
TEST(PluginRoutes, ListAndAdmission) {
  auto plugins = std::make_shared<fakePlugins>();
  std::string seen;
  auto handler = [&seen](http::ResponseWriter& w, http::Request& r) {
    auto v = r.Context().Value(fakePlugins::key());
    seen = v ? *v : "";
    w.WriteHeader(204);
  };
  Options o;
  o.Plugins.Gate = plugins;
  o.Plugins.Status = plugins;
  o.Plugins.Routes = {{"pinboard", "GET /api/v1/plugins/pinboard/notes", handler},
                      {"label-designer", "GET /api/v1/plugins/label-designer/layouts", handler}};
  served api{o};

  // The list takes no parameters, and even a bare "?" with nothing behind it is refused.
  for (std::string query : {"?x=1", "?"}) {
    SCOPED_TRACE(query);
    auto rec = api.serve("GET", "/api/v1/plugins" + query);
    EXPECT_EQ(rec.Code, 400);
    EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
  }
  auto list = api.serve("GET", "/api/v1/plugins");
  EXPECT_EQ(list.Code, 200);
  // An empty Blocked must come out as null, and the statuses must keep the order in which List
  // returned them.
  EXPECT_EQ(list.Body, R"({"plugins":[{"id":"pinboard","effective":false,"blocked":"plugin.disabled"},)"
                       R"({"id":"label-designer","effective":true,"blocked":null}]})"
                       "\n");

  auto disabled = api.serve("GET", "/api/v1/plugins/pinboard/notes");
  EXPECT_EQ(disabled.Code, 403);
  EXPECT_EQ(ErrorCode(disabled), "plugin.disabled");
  // An empty seen would also fit a handler that ran without the marker; only together with the 403
  // does it show that the gate answered.
  EXPECT_EQ(seen, "");

  auto admitted = api.serve("GET", "/api/v1/plugins/label-designer/layouts");
  EXPECT_EQ(admitted.Code, 204);
  // The marker proves that the handler ran with the context Admit returned, not with the one the
  // request came in with.
  EXPECT_EQ(seen, "admitted");
  EXPECT_EQ(plugins->admitted, "apotheke/label-designer");

  // The path has no row in the admission table, so a request without a session ends in 401.
  EXPECT_EQ(api.serve("GET", "/api/v1/plugins/label-designer/layouts", false).Code, 401);

  // Without a gate a plug-in route stays shut: it answers 503, where an admitted request would get
  // the handler's 204.
  Options ungated;
  ungated.Plugins.Routes = {{"label-designer", "GET /api/v1/plugins/label-designer/layouts", handler}};
  auto rec = served{ungated}.serve("GET", "/api/v1/plugins/label-designer/layouts");
  EXPECT_EQ(rec.Code, 503);
  EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::httpapi
