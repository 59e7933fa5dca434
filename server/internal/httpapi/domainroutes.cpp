/*
 * Holds the table of working-area route groups and mounts them, and the plug-in routes, into the
 * API router. Each table entry pairs a registration function with the literal list of patterns it
 * must produce, and mounting gets both. Before the area groups are mounted, the caller's
 * dependencies are copied once and their empty references filled, so the groups work on the same
 * records. Handlers keep shared pointers into that copy, which outlives the registration call.
 * Plug-in routes are wrapped so that a gate admits the request before the plug-in's own handler
 * runs.
 */
#include "server/internal/httpapi/domainroutes.h"

#include <algorithm>

#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// A member of the shared copy, kept alive by the copy.
template <typename T>
std::shared_ptr<const T> member(const domainRecords& d, T DomainDeps::*field) {
  // This is the aliasing constructor of shared_ptr: the result points at one field but shares
  // ownership of the whole DomainDeps copy. Nothing is copied, and a handler that holds only this
  // pointer still keeps the entire record alive after domainRecords is gone.
  return std::shared_ptr<const T>(d.Deps, &((*d.Deps).*field));
}

struct mailTemplateList {
  std::vector<customermail::Template> items;
  static void JsonFields(json::Fields<mailTemplateList>& f) { f.Field("items", &mailTemplateList::items); }
};

// The source is captured by value, so the handler holds its own reference. The route is registered
// even when the source is null; the missing source is answered per request, which keeps the
// registration equal to the group's list.
void registerMailTemplates(recordingMux& mux, std::shared_ptr<MailTemplateSource> source) {
  mux.HandleFunc("GET /api/v1/mail-templates", [source](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = pharmacyTenant(w, r);
    if (!ok) return;
    auto [kind, valid] = mailTemplateKind(w, r);
    if (!valid) return;
    // Checked after the query, so a request with a wrong type gets the parameter error even when
    // no source is configured.
    if (!source) {
      refuseUnavailable(w);
      return;
    }
    writeMailTemplates(w, source->MailTemplates(r.Context(), pharmacy, kind));
  });
}

struct pluginView {
  std::string id;
  bool effective = false;
  // Optional, so that "no reason" stays distinct from a reason text; the list handler sets it only
  // for a non-empty reason.
  std::optional<std::string> blocked;
  static void JsonFields(json::Fields<pluginView>& f) {
    f.Field("id", &pluginView::id);
    f.Field("effective", &pluginView::effective);
    f.Field("blocked", &pluginView::blocked);
  }
};

struct pluginList {
  std::vector<pluginView> plugins;
  static void JsonFields(json::Fields<pluginList>& f) { f.Field("plugins", &pluginList::plugins); }
};

// ForceQuery counts as well, so a URL can be treated as carrying a query even when RawQuery is
// empty.
bool hasQuery(const http::Request& r) { return !r.URL.RawQuery.empty() || r.URL.ForceQuery; }

// The order here is the mount order, and names must stay unique because mountList returns the
// first match. A new route has to be added both to the area's registration and to the list here.
// The lambdas capture nothing and take their dependencies from the records passed in, so the table
// itself holds no state of a particular server.
const std::vector<domainGroup> kGroups = {
    {"mail-templates",
     [](recordingMux& mux, const domainRecords& d) { registerMailTemplates(mux, d.Deps->MailTemplates); },
     {"GET /api/v1/mail-templates"}},
    {"orders",
     [](recordingMux& mux, const domainRecords& d) { RegisterOrders(mux, d.Orders); },
     {"GET /api/v1/orders",
      "POST /api/v1/orders/{orderNumber}/approval",
      "GET /api/v1/orders/details",
      "GET /api/v1/orders/lookup",
      "POST /api/v1/orders/refresh",
      "POST /api/v1/orders/status",
      "POST /api/v1/orders/{orderNumber}/mail-preparation",
      "PUT /api/v1/orders/{orderNumber}/internal-note",
      "PUT /api/v1/orders/{orderNumber}/patient-name",
      "POST /api/v1/orders/{orderNumber}/patient-name/reset",
      "PUT /api/v1/orders/{orderNumber}/package-split",
      "POST /api/v1/orders/bulk-status",
      "POST /api/v1/orders/park",
      "POST /api/v1/orders/search",
      "GET /api/v1/orders/search/{jobId}",
      "DELETE /api/v1/orders/search/{jobId}",
      "GET /api/v1/orders/locks",
      "POST /api/v1/orders/locks/claim",
      "POST /api/v1/orders/locks/renew",
      "POST /api/v1/orders/locks/release",
      "POST /api/v1/orders/filling-sequence",
      "POST /api/v1/orders/cancel",
      "GET /api/v1/orders/invoice",
      "GET /api/v1/orders/order-confirmation",
      "GET /api/v1/orders/prescription",
      "GET /api/v1/prescriptions/document"}},
    {"zerediva-writes",
     [](recordingMux& mux, const domainRecords& d) { RegisterZeredivaWrites(mux, d.Deps->ZeredivaWrites.Queue); },
     {"GET /api/v1/zerediva-writes", "POST /api/v1/zerediva-writes/{jobId}/retry",
      "POST /api/v1/zerediva-writes/{jobId}/discard"}},
    {"batch-production",
     [](recordingMux& mux, const domainRecords& d) {
       // Passes the area's whole record as a pointer into the shared copy; groups further down
       // hand over single fields of their record instead.
       RegisterBatchProduction(mux, member(d, &DomainDeps::BatchProduction));
     },
     {"GET /api/v1/batch-production", "POST /api/v1/batch-production", "GET /api/v1/batch-production/{batchNumber}",
      "DELETE /api/v1/batch-production/{batchNumber}", "PUT /api/v1/batch-production/{batchNumber}/weights",
      "POST /api/v1/batch-production/{batchNumber}/sales", "POST /api/v1/batch-production/{batchNumber}/release",
      "GET /api/v1/batch-production/{batchNumber}/documents/{document}",
      "POST /api/v1/batch-production/{batchNumber}/qes/prepare",
      "POST /api/v1/batch-production/{batchNumber}/qes/finish", "POST /api/v1/batch-production/releases",
      "POST /api/v1/batch-production/coverage", "POST /api/v1/batch-production/fulfilment",
      "GET /api/v1/batch-production/products", "GET /api/v1/batch-production/operators"}},
    {"product-types",
     [](recordingMux& mux, const domainRecords& d) { RegisterProductTypes(mux, member(d, &DomainDeps::ProductTypes)); },
     {"GET /api/v1/product-types", "POST /api/v1/product-types", "GET /api/v1/product-types/{key}",
      "DELETE /api/v1/product-types/{key}", "POST /api/v1/product-types/{key}/release",
      "GET /api/v1/product-types/{key}/superseded", "GET /api/v1/product-types/{key}/documents/{document}",
      "POST /api/v1/product-types/{key}/documents/{document}", "POST /api/v1/product-types/{key}/qes/prepare",
      "POST /api/v1/product-types/{key}/qes/finish"}},
    {"inventory",
     [](recordingMux& mux, const domainRecords& d) { RegisterInventory(mux, member(d, &DomainDeps::Inventory)); },
     {"GET /api/v1/inventory/stock", "GET /api/v1/inventory/products", "GET /api/v1/inventory/products/stock",
      "POST /api/v1/inventory/products/availability", "POST /api/v1/inventory/products/stock-adjustment",
      "PUT /api/v1/inventory/products/pzn", "GET /api/v1/inventory/reorder", "GET /api/v1/inventory/expiry",
      "GET /api/v1/inventory/expiry.csv", "GET /api/v1/filling/batches"}},
    {"shipping",
     [](recordingMux& mux, const domainRecords& d) { RegisterShipping(mux, member(d, &DomainDeps::Shipping)); },
     {"POST /api/v1/shipping/labels", "GET /api/v1/shipping/labels/{orderNumber}", "POST /api/v1/shipping/operators",
      "GET /api/v1/shipping/operators", "POST /api/v1/shipping/recovery",
      "DELETE /api/v1/shipping/recovery/{orderNumber}"}},
    {"stations",
     [](recordingMux& mux, const domainRecords& d) { RegisterStations(mux, member(d, &DomainDeps::Stations)); },
     {"GET /api/v1/workstation", "GET /api/v1/workstation/print-profile", "PUT /api/v1/workstation/print-profile",
      "GET /api/v1/stations/filling-profile", "PUT /api/v1/stations/filling-profile", "GET /api/v1/rooms",
      "GET /api/v1/rooms/{room}/config", "PUT /api/v1/rooms/{room}/config", "GET /api/v1/rooms/{room}/orders",
      "GET /api/v1/rooms/{room}/printers", "GET /api/v1/rooms/{room}/print-policy", "GET /api/v1/print/label-artwork"}},
    {"prescriptions",
     [](recordingMux& mux, const domainRecords& d) {
       // The reference is needed only during registration; the arguments carry their own
       // ownership. After the defaults, p.Orders is set: either the caller's record or the one the
       // order group gets.
       const auto& p = d.Deps->Prescriptions;
       RegisterPrescriptions(mux, p.Writes, p.Workflow, p.Assignment, p.Orders, p.Inbox, p.Log);
     },
     {"GET /api/v1/prescriptions", "POST /api/v1/prescriptions/availability", "POST /api/v1/prescriptions/confirm",
      "POST /api/v1/prescriptions/status", "POST /api/v1/prescriptions/assignment-preview",
      "PUT /api/v1/prescriptions/assignment"}},
    {"dashboard",
     [](recordingMux& mux, const domainRecords& d) {
       // Both records are filled by withDomainDefaults when the caller leaves them empty, so the
       // dashboard then reads through the same order record as the order group.
       const auto& b = d.Deps->Dashboard;
       RegisterDashboard(mux, b.Orders, b.Prescriptions, b.Changes);
     },
     {"GET /api/v1/dashboard/summary"}},
    {"weighing",
     [](recordingMux& mux, const domainRecords& d) { RegisterWeighing(mux, member(d, &DomainDeps::Weighing)); },
     {"POST /api/v1/scan", "POST /api/v1/scan/weight", "GET /api/v1/scan/captures/{captureId}",
      "POST /api/v1/scan/captures/{captureId}/cancel", "GET /api/v1/protocols", "GET /api/v1/protocols/{orderNumber}",
      "GET /api/v1/protocol-chain", "POST /api/v1/protocols/{orderNumber}/release",
      "POST /api/v1/protocols/{orderNumber}/qes/prepare", "POST /api/v1/protocols/{orderNumber}/qes/finish",
      "POST /api/v1/protocols/releases"}},
    {"scale",
     [](recordingMux& mux, const domainRecords& d) {
       // Balance is a function that returns a bench, while Bench is a fixed pointer handed over
       // once at registration.
       const auto& s = d.Deps->Scale;
       RegisterScale(mux, s.Remote, s.Bench, s.Balance, s.Simulated, s.Now, s.Commission);
     },
     {"GET /api/v1/scale", "GET /api/v1/scale/weight", "POST /api/v1/scale/tare", "POST /api/v1/scale/zero",
      "GET /api/v1/scale/ports", "POST /api/v1/scale/sniff"}},
    {"qes-station",
     [](recordingMux& mux, const domainRecords& d) { RegisterQESStation(mux, d.Deps->QesStation.Station); },
     {"GET /api/v1/qes-station", "GET /api/v1/qes-station/identify", "POST /api/v1/qes-station/sign"}},
    {"analytics",
     [](recordingMux& mux, const domainRecords& d) { RegisterAnalytics(mux, member(d, &DomainDeps::Analytics)); },
     {"GET /api/v1/analytics", "GET /api/v1/analytics/daily-performance",
      "POST /api/v1/analytics/daily-performance/fill", "POST /api/v1/analytics/daily-performance/fill-range",
      "POST /api/v1/analytics/daily-performance/fill-jobs", "GET /api/v1/analytics/insights",
      "GET /api/v1/data-freshness", "POST /api/v1/data-freshness/refresh", "GET /api/v1/analytics/staff/status",
      "POST /api/v1/analytics/staff/password", "POST /api/v1/analytics/staff"}},
    {"print",
     [](recordingMux& mux, const domainRecords& d) {
       const auto& p = d.Deps->Print;
       RegisterPrint(mux, p.Tests, p.Printer, p.History, p.Bench, p.Seam, p.LabelArtwork);
     },
     {"GET /api/v1/print/test", "POST /api/v1/print/test", "GET /api/v1/print/documents",
      "GET /api/v1/print/documents/merged", "POST /api/v1/print/documents", "POST /api/v1/print/batch",
      "GET /api/v1/print/batch/{runId}", "GET /api/v1/print/log", "POST /api/v1/print/log/{entryId}/reprint",
      "GET /api/v1/print/printers", "GET /api/v1/print/status"}},
    {"settings",
     [](recordingMux& mux, const domainRecords& d) {
       // The three managed flags are plain values read here, at registration, so a later change to
       // the caller's dependencies does not reach these routes.
       const auto& s = d.Deps->Settings;
       RegisterSettings(mux, s.PartnerConnectionManaged, s.PharmacyManaged, s.SharedManaged, s.Service,
                        s.PartnerAPIKeyTest, s.PartnerLoginTest, s.PartnerPharmacySync, s.Logo, s.Staff);
     },
     {"GET /api/v1/settings", "PATCH /api/v1/settings", "PATCH /api/v1/settings/daily-pharmacist",
      "POST /api/v1/settings/partner/test-api-key", "POST /api/v1/settings/partner/test-login",
      "POST /api/v1/settings/partner/sync-pharmacy"}},
    {"logo",
     [](recordingMux& mux, const domainRecords& d) {
       // This group has no record of its own: it reads the settings record, so both groups use the
       // same logo service and the same pharmacy flag.
       RegisterLogo(mux, d.Deps->Settings.PharmacyManaged, d.Deps->Settings.Logo);
     },
     {"GET /api/v1/logo", "POST /api/v1/logo/refresh"}},
    {"staff",
     [](recordingMux& mux, const domainRecords& d) {
       // Records here and Staff in the settings record are separate fields, and no default links
       // them; a caller who wants both areas to use one store must set both.
       const auto& s = d.Deps->Staff;
       RegisterStaff(mux, s.ManagementPINOnly, s.Records, s.Tokens, s.Timeouts, s.Throttle);
     },
     {"GET /api/v1/staff", "PUT /api/v1/staff/{accountId}/pin", "POST /api/v1/staff/checkin"}},
    {"consumables",
     [](recordingMux& mux, const domainRecords& d) { RegisterConsumables(mux, d.Deps->Consumables.Service); },
     {"GET /api/v1/consumables", "POST /api/v1/consumables", "PATCH /api/v1/consumables/{id}",
      "DELETE /api/v1/consumables/{id}"}},
};

}  // namespace

// Works on a copy, so the caller's deps stay untouched. References the caller has set are kept,
// and only null ones are filled. The copy is shallow: services behind shared pointers are still
// the caller's objects.
domainRecords withDomainDefaults(const DomainDeps& deps) {
  auto copy = std::make_shared<DomainDeps>(deps);
  // A separate object rather than a pointer into the copy. An owning pointer into the copy, stored
  // in the copy itself, would form a cycle and the record would never be freed.
  auto orders = std::make_shared<const OrdersDeps>(copy->Orders);
  // Must come before the dashboard default below, which copies the prescriptions record as it
  // stands at that moment.
  if (!copy->Prescriptions.Orders) copy->Prescriptions.Orders = orders;
  if (!copy->Dashboard.Orders) copy->Dashboard.Orders = orders;
  // Takes a snapshot, so its Orders is already filled: with both references empty,
  // Dashboard.Prescriptions->Orders points to the same record as Dashboard.Orders. A prescriptions
  // record supplied by the caller is used as it is, and an empty Orders inside it is not filled.
  if (!copy->Dashboard.Prescriptions)
    copy->Dashboard.Prescriptions = std::make_shared<const PrescriptionsDeps>(copy->Prescriptions);
  if (!copy->Weighing.Orders) copy->Weighing.Orders = orders;
  // From here on the copy is reachable only as const, so the groups cannot alter what they share.
  return {std::move(orders), std::move(copy)};
}

const std::vector<domainGroup>& domainGroups() { return kGroups; }

// Returns a reference into the static table, or to a static empty list, so the result stays valid
// after the call. The name must match exactly: "logo" gives two patterns, "Logo" gives none.
const std::vector<std::string>& mountList(std::string_view group) {
  static const std::vector<std::string> kNone;
  auto it = std::find_if(kGroups.begin(), kGroups.end(), [&](const domainGroup& g) { return g.Name == group; });
  return it == kGroups.end() ? kNone : it->List;
}

// Mounts the built-in table; the overload below takes other groups.
void registerDomainRoutes(apiMux& api, const DomainDeps& deps) { registerDomainRoutes(api, deps, kGroups); }

void registerDomainRoutes(apiMux& api, const DomainDeps& deps, const std::vector<domainGroup>& groups) {
  // Built once before the loop; building it per group would give each group its own order record.
  const domainRecords records = withDomainDefaults(deps);
  // The lambda captures group and records by reference, so it may run only while the mount call
  // lasts. What a handler needs later must be held through the shared pointers given to Register.
  for (const domainGroup& group : groups)
    mount(
        api, [&](recordingMux& mux) { group.Register(mux, records); }, group.List);
}

void registerPluginRoutes(apiMux& api, const PluginDeps& deps) {
  // Registered directly on the inner mux instead of through mount, so the pattern has to be
  // recorded by hand after this call.
  api.mux->HandleFunc("GET /api/v1/plugins", [status = deps.Status](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = pharmacyTenant(w, r);
    if (!ok) return;
    // The route takes no parameters, so a request such as "?x=1" is refused instead of having the
    // parameter ignored. This comes before the check for a missing status source.
    if (hasQuery(r)) {
      response::Error(w, apperr::New("request.invalid_parameter"));
      return;
    }
    if (!status) {
      refuseUnavailable(w);
      return;
    }
    auto list = status->List(r.Context(), pharmacy);
    if (!list.has_value()) {
      response::Error(w, list.error());
      return;
    }
    pluginList out;
    for (const auto& s : *list) {
      pluginView v{s.ID, s.Effective, std::nullopt};
      // An empty reason leaves blocked unset, so an unblocked plug-in does not carry an empty
      // text.
      if (!s.Blocked.empty()) v.blocked = s.Blocked;
      out.plugins.push_back(std::move(v));
    }
    response::JSON(w, 200, out);
  });
  // Must stay the same text as the pattern registered above, since nothing here compares the two.
  api.patterns.emplace_back("GET /api/v1/plugins");

  for (const PluginRoute& route : deps.Routes) {
    // The gate, plug-in and inner handler are captured by value, because route belongs to the
    // caller's deps and the handler runs long after this loop.
    auto handler = [gate = deps.Gate, plugin = route.Plugin, inner = route.Handler](http::ResponseWriter& w,
                                                                                    http::Request& r) {
      auto [pharmacy, ok] = pharmacyTenant(w, r);
      if (!ok) return;
      // A missing gate closes the route: the plug-in's handler is not run without an admission.
      if (!gate) {
        refuseUnavailable(w);
        return;
      }
      // Asked on each request, not at registration, with the tenant found above; on an error the
      // inner handler is not reached.
      auto admitted = gate->Admit(r.Context(), pharmacy, plugin);
      if (!admitted.has_value()) {
        response::Error(w, admitted.error());
        return;
      }
      // The inner handler gets a request with the context returned by the gate, not the original
      // one. This object is local and ends with the call, so the inner handler must not keep a
      // reference to it.
      http::Request carried = r.WithContext(*admitted);
      inner(w, carried);
    };
    // Each plug-in route is mounted on its own, with a list of exactly the one pattern it
    // registers.
    mount(api, [&](recordingMux& mux) { mux.HandleFunc(route.Pattern, handler); }, {route.Pattern});
  }
}

std::pair<MailTemplateKind, bool> mailTemplateKind(http::ResponseWriter& w, const http::Request& r) {
  auto query = net::ParseQuery(r.URL.RawQuery);
  // Refuses unparsable queries and additional parameters: "type=reservation&x=1" fails here.
  if (query.has_value() && query->size() == 1) {
    auto values = query->GetAll("type");
    // Refuses a missing or repeated type: "type=reservation&type=reservation" has two values, so
    // it is refused although they agree. The comparison below is exact, so "Reservation" is
    // refused too.
    if (values.size() == 1) {
      if (values[0] == "reservation") return {MailTemplateKind::kReservation, true};
      if (values[0] == "partnerprescription") return {MailTemplateKind::kPartnerPrescription, true};
    }
  }
  response::Error(w, apperr::New("request.invalid_parameter"));
  // The kind is only a filler here; callers must test the flag first and write no further answer.
  return {MailTemplateKind::kReservation, false};
}

void writeMailTemplates(http::ResponseWriter& w, const Result<std::vector<customermail::Template>>& templates) {
  if (!templates.has_value()) {
    response::Error(w, templates.error());
    return;
  }
  // Set before the body is written, because headers precede it in the response. The error branch
  // above returns without setting it.
  w.Header().Set("Cache-Control", "no-store");
  response::JSON(w, 200, mailTemplateList{*templates});
}

// Takes the patterns from the group's own list, so the registration matches it by construction;
// for "logo" it registers two routes. An unknown name yields the empty list and registers nothing,
// without an error. The handlers answer without looking at the tenant or the query.
void registerPendingArea(recordingMux& mux, std::string_view group) {
  for (const std::string& pattern : mountList(group))
    mux.HandleFunc(pattern, [](http::ResponseWriter& w, http::Request&) { refuseUnavailable(w); });
}

}  // namespace veltrano::httpapi
