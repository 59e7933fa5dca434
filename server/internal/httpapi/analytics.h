// The analytics area: the order report over the latest orders of a range, the daily performance and
// channel insights over the stored day rollups, the fills of missing rollups, and the answers the
// administration surface shares with the pharmacy's routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/analytics/report.h"
#include "server/internal/domain/analytics/rollup.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// The report keeps at most this many of the newest orders of its range.
inline constexpr std::int64_t kAnalyticsReportLimit = 50;
// The most days one fill request or fill job may name.
inline constexpr std::size_t kAnalyticsMaxFillDays = 180;
// What a census leaves of the request's time to answer in.
inline constexpr Clock::duration kAnalyticsCensusReserve = std::chrono::seconds(5);

// Answers "authz.forbidden" to every request: the place of the analytics routes on a server whose
// administration surface serves the reports.
void denyManagedAnalytics(http::ResponseWriter& w, http::Request& r);

// The range of the query: "range" (trimmed, exact; empty gives fallback, unknown words "heute"),
// "from" and "to" trimmed and kept as raw text.
analytics::RangeRequest analyticsRangeRequest(const http::Request& r, analytics::Range fallback);

// Analytics errors as API errors; API errors unchanged; everything else passes to the frame.
veltrano::Error analyticsFault(const veltrano::Error& err);
// A day key of the request field parameter; "validation.malformed" naming it otherwise.
Result<analytics::DayKey> analyticsDayKey(std::string_view text, std::string_view parameter);
// "authz.forbidden" for a tenant that is not a valid pharmacy or is the platform scope; empty otherwise.
veltrano::Error forbiddenUnlessPharmacy(const tenant::ID& pharmacy);
// "request.invalid_parameter" naming parameter, with the further parameters given.
veltrano::Error analyticsInvalidParameter(std::string_view parameter, const apperr::ParamMap& extra = {});

// ---- Views ----

// The error body without a request id.
struct analyticsErrorView {
  std::string code;
  json::RawMessage params;
  std::string number;
  static void JsonFields(json::Fields<analyticsErrorView>& f);
};
analyticsErrorView analyticsErrorViewOf(const veltrano::Error& err);

struct analyticsProductView {
  std::string name, slug, thc, cbd;
  double grams = 0, revenue = 0;
  std::int64_t items = 0, itemsWithoutFigures = 0, orders = 0;
  double avgOrderValue = 0, avgOrderGrams = 0;
  static void JsonFields(json::Fields<analyticsProductView>& f);
};

struct analyticsTotalsView {
  std::int64_t orders = 0;
  double grams = 0, revenue = 0;
  std::int64_t shippingOrders = 0, pickupOrders = 0, fulfilledOrders = 0, fulfilledShippingOrders = 0,
               fulfilledPickupOrders = 0;
  double shippingRevenue = 0, shippingGrams = 0, avgPricePerGram = 0, avgOrderValue = 0;
  std::int64_t items = 0, itemsWithoutFigures = 0;
  std::vector<analyticsProductView> products;
  static void JsonFields(json::Fields<analyticsTotalsView>& f);
};
analyticsTotalsView analyticsTotalsViewOf(const analytics::Totals& t);

struct analyticsDayRollupView {
  std::string day;
  analyticsTotalsView totals;
  static void JsonFields(json::Fields<analyticsDayRollupView>& f);
};
analyticsDayRollupView analyticsDayRollupViewOf(const analytics::DayRollup& r);

struct analyticsChangeView {
  analytics::Num orders, grams, revenue, shippingOrders, pickupOrders, shippingRevenue, shippingGrams, avgPricePerGram,
      avgOrderValue;
  static void JsonFields(json::Fields<analyticsChangeView>& f);
};

struct analyticsPerformanceView {
  bool supported = false;
  std::string range, today;
  std::vector<std::string> days, prevDays, missing, missingPrev;
  bool complete = false;
  std::vector<analyticsDayRollupView> series;
  analyticsTotalsView aggregate, previous;
  analyticsChangeView change;
  static void JsonFields(json::Fields<analyticsPerformanceView>& f);
};

struct analyticsWeekdayView {
  std::string weekday;
  std::int64_t pickup = 0, shipping = 0;
  static void JsonFields(json::Fields<analyticsWeekdayView>& f);
};

struct analyticsChannelInsightsView {
  std::int64_t days = 0, orders = 0;
  double revenue = 0, avgBasket = 0;
  std::int64_t items = 0, itemsWithoutFigures = 0, pickup = 0, shipping = 0, pickupPct = 0, shippingPct = 0;
  std::vector<analyticsWeekdayView> weekdays;
  std::vector<analyticsProductView> topProducts;
  static void JsonFields(json::Fields<analyticsChannelInsightsView>& f);
};

struct analyticsInsightsView {
  bool supported = false;
  std::string range;
  std::vector<std::string> days, missing;
  analyticsChannelInsightsView insights;
  static void JsonFields(json::Fields<analyticsInsightsView>& f);
};

struct analyticsFillJobView {
  std::string state;
  std::int64_t total = 0, completed = 0;
  std::uint64_t revision = 0;
  std::optional<analyticsErrorView> error;
  static void JsonFields(json::Fields<analyticsFillJobView>& f);
};

struct analyticsReportView;

// ---- Freshness and the background jobs ----

struct analyticsFreshnessPartView {
  std::string name, state;
  std::optional<response::Instant> fetchedAt;
  std::optional<std::int64_t> ageMs;
  std::optional<response::Instant> scheduledFetchAt;
  static void JsonFields(json::Fields<analyticsFreshnessPartView>& f);
};
std::vector<analyticsFreshnessPartView> analyticsFreshnessPartViews(const std::vector<analytics::FreshnessPart>& parts);

struct analyticsConnectionView {
  std::string state, code;
  std::optional<response::Instant> failingSince, lastOkAt;
  static void JsonFields(json::Fields<analyticsConnectionView>& f);
};

struct analyticsReservationsView {
  std::int64_t held = 0;
  std::optional<std::int64_t> total;
  static void JsonFields(json::Fields<analyticsReservationsView>& f);
};

struct orderSyncProgressView {
  std::int64_t read = 0, expected = 0;
  std::optional<response::Instant> startedAt;
  static void JsonFields(json::Fields<orderSyncProgressView>& f);
};

struct orderSyncSupplementView {
  std::string state, code, number;
  static void JsonFields(json::Fields<orderSyncSupplementView>& f);
};

struct orderSyncView {
  std::string state, code, number;
  std::optional<response::Instant> attemptedAt;
  std::optional<orderSyncProgressView> progress;
  std::optional<orderSyncSupplementView> supplement;
  static void JsonFields(json::Fields<orderSyncView>& f);
};
orderSyncView orderSyncViewOf(const OrderSyncStatus& status);

struct refreshStageView {
  std::string name;
  std::optional<response::Instant> startedAt;
  std::optional<std::int64_t> done, total;
  std::int64_t cold = 0, failed = 0;
  static void JsonFields(json::Fields<refreshStageView>& f);
};

struct refreshStageResultView {
  std::string name, result, code;
  std::int64_t durationMs = 0;
  std::optional<response::Instant> finishedAt;
  std::optional<std::int64_t> done, total;
  std::int64_t cold = 0, failed = 0;
  static void JsonFields(json::Fields<refreshStageResultView>& f);
};

struct refreshPassView {
  bool running = false;
  std::optional<response::Instant> startedAt, finishedAt;
  std::optional<refreshStageView> stage;
  std::vector<refreshStageResultView> stages;
  static void JsonFields(json::Fields<refreshPassView>& f);
};

struct refreshProgressView {
  std::optional<refreshPassView> pass;
  static void JsonFields(json::Fields<refreshProgressView>& f);
};
refreshProgressView refreshProgressViewOf(const RefreshProgress& progress);

struct analyticsFreshnessView {
  bool refreshing = false;
  std::string source;
  std::vector<analyticsFreshnessPartView> parts;
  analyticsConnectionView connection;
  std::optional<orderCoverageView> coverage;
  std::optional<analyticsReservationsView> reservations;
  std::optional<analytics::HistoryProgress> historyProgress;
  std::optional<analyticsFillJobView> analyticsJob;
  std::optional<refreshProgressView> refreshProgress;
  std::optional<orderSyncView> orderSync;
  static void JsonFields(json::Fields<analyticsFreshnessView>& f);
};

struct analyticsJobsView {
  std::optional<analytics::HistoryProgress> historyProgress;
  bool refreshing = false;
  std::optional<analyticsFillJobView> analyticsJob;
  std::optional<refreshProgressView> refreshProgress;
  std::optional<orderSyncView> orderSync;
  static void JsonFields(json::Fields<analyticsJobsView>& f);
};

// The monitoring snapshot at now; the sources are asked in a fixed order and the first error ends it.
Result<analyticsFreshnessView> monitoringSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy, time::Time now);
// The snapshot on the clock's current reading, for the administration surface.
Result<analyticsFreshnessView> MonitoringSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy);
// The content of the jobs view, for the administration surface.
Result<analyticsJobsView> MonitoringJobs(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy);
// Compact JSON of what the background jobs show; it changes whenever one of them moves. Calls only
// what is safe beside running requests. Empty when it cannot be encoded.
std::string JobsSignature(const AnalyticsDeps& deps, const tenant::ID& pharmacy);

// The data-freshness routes, with their own first steps.
void serveFreshness(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps);
void serveRefresh(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps);

// ---- Operations shared with the administration surface ----

// The daily performance of the pharmacy's range on the clock's current reading.
Result<analyticsPerformanceView> DailyPerformanceSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                          const tenant::ID& pharmacy,
                                                          const analytics::RangeRequest& range);
// The pharmacy's latest fill job; nothing without jobs or without a job.
std::optional<analyticsFillJobView> fillJobStatus(const AnalyticsDeps& deps, const tenant::ID& pharmacy);

// The routes' work after their session step, for pharmacy at now; each reads its own query or body.
void serveReport(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                 const time::Zone& location, const AnalyticsDeps& deps);
void serveInsights(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                   const time::Zone& location, const AnalyticsDeps& deps);
void serveFillDay(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                  const time::Zone& location, const AnalyticsDeps& deps);
void serveFillRange(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                    const time::Zone& location, const AnalyticsDeps& deps);
void serveFillJob(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                  const time::Zone& location, const AnalyticsDeps& deps);

}  // namespace veltrano::httpapi
