/*
 * Answers the dashboard summary: office counters and the number of new prescriptions for the
 * session's pharmacy. Each part has its own cache, filled on demand by computeOffice and
 * prescriptionPart and shared by the requests, since one dashboardSummary serves the route. The
 * parts fail differently: an office error fails the whole answer, while a prescription error is
 * placed inside its own part and the office counters still go out.
 */
#include "server/internal/httpapi/dashboard.h"

#include <chrono>
#include <string>
#include <vector>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/office_judgement.h"
#include "server/internal/httpapi/prescription_list.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void dashboardOfficeView::JsonFields(json::Fields<dashboardOfficeView>& f) {
  f.Field("intakeApproval", &dashboardOfficeView::intakeApproval);
  f.Field("approvalRequired", &dashboardOfficeView::approvalRequired);
  f.Field("ready", &dashboardOfficeView::ready);
  f.Field("pickupReady", &dashboardOfficeView::pickupReady);
  f.Field("stale", &dashboardOfficeView::stale);
}

// prescriptionView sets one of the two members on each path, and the unset one is left out of the
// answer.
void dashboardPrescriptionView::JsonFields(json::Fields<dashboardPrescriptionView>& f) {
  f.Field("new", &dashboardPrescriptionView::newCount, json::kOmitEmpty);
  f.Field("error", &dashboardPrescriptionView::error, json::kOmitEmpty);
}

void dashboardSummaryAnswer::JsonFields(json::Fields<dashboardSummaryAnswer>& f) {
  f.Field("office", &dashboardSummaryAnswer::office);
  f.Field("prescriptions", &dashboardSummaryAnswer::prescriptions);
}

namespace {

constexpr time::Duration kDashboardMaxAge = std::chrono::seconds(10);
constexpr std::int64_t kDashboardStaleDays = 14;

json::RawMessage problemOf(const Error& err) {
  auto text = response::MarshalProblem(response::Describe(err));
  // Falls back to a fixed problem text when the fault cannot be marshalled, so the error member is
  // valid JSON either way.
  return json::RawMessage(text.has_value() ? *text : std::string(R"({"code":"internal.error"})"));
}

}  // namespace

// Missing deps are replaced by empty ones, so the methods can dereference orders_ and
// prescriptions_ without a null check; an absent part then shows as an unset Office or Inbox. The
// tracker is passed to both caches, which is why it is copied and not moved into the first.
dashboardSummary::dashboardSummary(std::shared_ptr<const OrdersDeps> orders,
                                   std::shared_ptr<const PrescriptionsDeps> prescriptions,
                                   std::shared_ptr<datachanges::Tracker> tracker)
    : orders_(orders ? std::move(orders) : std::make_shared<const OrdersDeps>()),
      prescriptions_(prescriptions ? std::move(prescriptions) : std::make_shared<const PrescriptionsDeps>()),
      office_(datachanges::NewCache<tenant::ID, dashboardOfficeView>(tracker, kDashboardMaxAge,
                                                                     {"orders", "locks", "settings", "stations"})),
      prescriptionCount_(
          datachanges::NewCache<tenant::ID, int>(tracker, kDashboardMaxAge, {"prescriptions", "settings"})) {
  // The caches age on the order handlers' clock.
  if (orders_->Now) {
    office_->WithClock(orders_->Now);
    prescriptionCount_->WithClock(orders_->Now);
  }
}

Result<dashboardOfficeView> dashboardSummary::computeOffice(const Context& ctx, const tenant::ID& tenant) const {
  // Read once and used for both the query and the judgement, so no order is judged against a later
  // moment than the one it was fetched for.
  const time::Time now = orders_->now();
  // Office is not checked here; handle refuses the request before the cache can call this.
  auto rows = orders_->Office->OfficeOrders(ctx, tenant, orders::OfficeFilter{}, now);
  if (!rows.has_value()) return Fail(rows.error());
  auto judged = judgeOffice(ctx, tenant, *rows, kDashboardStaleDays, *orders_, now);
  if (!judged.has_value()) return Fail(judged.error());
  const officeInboxSummary& s = judged->summary;
  // Filled by position, so the values must keep the order in which the view declares its members.
  return dashboardOfficeView{judged->intakeApproval, s.approvalRequired, s.ready, s.pickupReady, s.stale};
}

Result<int> dashboardSummary::prescriptionPart(const Context& ctx, const tenant::ID& tenant) const {
  auto visible = visiblePrescriptions(ctx, *prescriptions_, tenant);
  if (!visible.has_value()) return Fail(visible.error());
  int count = 0;
  for (const prescriptions::Prescription& p : visible->first) {
    // Counts among the prescriptions visible to this tenant, not among all stored ones.
    if (p.Status.String() == "new") ++count;
  }
  return count;
}

// Returns a view in every case and never an error, so trouble with prescriptions cannot take down
// the dashboard.
dashboardPrescriptionView dashboardSummary::prescriptionView(http::ResponseWriter& w, const http::Request& r,
                                                             const tenant::ID& tenant) const {
  dashboardPrescriptionView view;
  // Checked before the cache is asked, so a missing inbox is answered without calling
  // prescriptionPart.
  if (!prescriptions_->Inbox) {
    view.error = problemOf(apperr::New("internal.unavailable"));
    return view;
  }
  auto count = prescriptionCount_->Get(r.Context(), tenant, tenant,
                                       [this, tenant](const Context& ctx) { return prescriptionPart(ctx, tenant); });
  if (count.has_value()) {
    view.newCount = *count;
    return view;
  }
  const Error fault = domainfault::Prescription(count.error());
  // This one code is logged at debug level, on the prescriptions' logger or else the default one;
  // other faults go through response::Log. The client gets the error member in both cases.
  if (apperr::HasCode(fault, "data.snapshot_cold")) {
    const log::Logger logger = prescriptions_->Log ? *prescriptions_->Log : log::Default();
    logger.Debug("dashboard: prescription count failed", log::Err(fault));
  } else {
    response::Log(w, fault);
  }
  view.error = problemOf(fault);
  return view;
}

void dashboardSummary::handle(http::ResponseWriter& w, http::Request& r) const {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!orders_->Office) {
    refuseUnavailable(w);
    return;
  }
  auto office = office_->Get(r.Context(), pharmacy, pharmacy,
                             [this, pharmacy](const Context& ctx) { return computeOffice(ctx, pharmacy); });
  // Without the office counters there is no summary, so this error answers the whole request and
  // the prescription part is not computed.
  if (!office.has_value()) {
    response::Error(w, domainfault::Order(office.error()));
    return;
  }
  dashboardSummaryAnswer answer{*office, prescriptionView(w, r, pharmacy)};
  // Encoded before anything is written, so a failure can still become an error answer instead of a
  // 200 with a broken body.
  auto text = httpresponse::EncodeJSON(answer);
  if (!text.has_value()) {
    response::Error(w, apperr::Internal(text.error()));
    return;
  }
  // The API headers say "no-store"; the counters are the session's pharmacy's own as well.
  response::PrivateJSONText(w, 200, *text);
}

void RegisterDashboard(recordingMux& mux, std::shared_ptr<const OrdersDeps> orders,
                       std::shared_ptr<const PrescriptionsDeps> prescriptions,
                       std::shared_ptr<datachanges::Tracker> tracker) {
  // Created once and held by the handler, so the caches live as long as the route and carry over
  // from request to request; one instance per request would start with empty caches.
  auto summary =
      std::make_shared<const dashboardSummary>(std::move(orders), std::move(prescriptions), std::move(tracker));
  mux.HandleFunc("GET /api/v1/dashboard/summary",
                 [summary](http::ResponseWriter& w, http::Request& r) { summary->handle(w, r); });
}

}  // namespace veltrano::httpapi
