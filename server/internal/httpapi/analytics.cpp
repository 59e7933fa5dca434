/*
 * Answers the analytics and data-freshness API of a pharmacy: the order report, daily rollups and
 * their filling, channel insights, freshness and refresh. RegisterAnalytics binds each route to a
 * shared AnalyticsDeps, whose begin step settles the pharmacy and one moment in time before a
 * serve function runs. That function reads the input, asks the sources held in the deps, and
 * copies the domain values into view structs whose JsonFields name the JSON keys. Source errors
 * pass through analyticsFault to become API errors. The snapshot functions without a request reuse
 * the same builders, so both ways give the same shapes.
 */
#include "server/internal/httpapi/analytics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/json.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/httpapi/analytics_staff.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

// ---- Views ----

void analyticsErrorView::JsonFields(json::Fields<analyticsErrorView>& f) {
  // The code is written even when empty, while params and number disappear from the JSON when they
  // hold nothing.
  f.Field("code", &analyticsErrorView::code);
  f.Field("params", &analyticsErrorView::params, json::kOmitEmpty);
  f.Field("number", &analyticsErrorView::number, json::kOmitEmpty);
}

// Describes an error as data inside a successful answer, as needed for the failed days of a range
// fill and for a failed fill job. Code, params and number come from response::Describe.
analyticsErrorView analyticsErrorViewOf(const veltrano::Error& err) {
  auto problem = response::Describe(err);
  analyticsErrorView v{problem.Code, {}, problem.Number};
  if (!problem.Params.empty()) {
    // If the parameters cannot be marshalled, params stays empty and is left out, so the error
    // still reaches the client with its code.
    if (auto text = apperr::MarshalParams(problem.Params, {.escape_html = false})) v.params = json::RawMessage(*text);
  }
  return v;
}

void analyticsProductView::JsonFields(json::Fields<analyticsProductView>& f) {
  using V = analyticsProductView;
  f.Field("name", &V::name);
  // Slug, THC and CBD are left out when empty. The figures below have no such option, so a zero is
  // written as a zero.
  f.Field("slug", &V::slug, json::kOmitEmpty);
  f.Field("thc", &V::thc, json::kOmitEmpty);
  f.Field("cbd", &V::cbd, json::kOmitEmpty);
  f.Field("grams", &V::grams);
  f.Field("revenue", &V::revenue);
  f.Field("items", &V::items);
  f.Field("itemsWithoutFigures", &V::itemsWithoutFigures);
  f.Field("orders", &V::orders);
  f.Field("avgOrderValue", &V::avgOrderValue);
  f.Field("avgOrderGrams", &V::avgOrderGrams);
}

void analyticsTotalsView::JsonFields(json::Fields<analyticsTotalsView>& f) {
  using V = analyticsTotalsView;
  f.Field("orders", &V::orders);
  f.Field("grams", &V::grams);
  f.Field("revenue", &V::revenue);
  f.Field("shippingOrders", &V::shippingOrders);
  f.Field("pickupOrders", &V::pickupOrders);
  f.Field("fulfilledOrders", &V::fulfilledOrders);
  f.Field("fulfilledShippingOrders", &V::fulfilledShippingOrders);
  f.Field("fulfilledPickupOrders", &V::fulfilledPickupOrders);
  f.Field("shippingRevenue", &V::shippingRevenue);
  f.Field("shippingGrams", &V::shippingGrams);
  f.Field("avgPricePerGram", &V::avgPricePerGram);
  f.Field("avgOrderValue", &V::avgOrderValue);
  f.Field("items", &V::items);
  f.Field("itemsWithoutFigures", &V::itemsWithoutFigures);
  f.Field("products", &V::products);
}

namespace {

// Keeps the order of the lines. The view is filled by position, so this list must follow the
// member order of analyticsProductView; two swapped figures of the same type would still compile.
std::vector<analyticsProductView> productViewsOf(const std::vector<analytics::ProductLine>& lines) {
  std::vector<analyticsProductView> out;
  out.reserve(lines.size());
  for (const auto& p : lines) {
    out.push_back({p.Name, p.Slug, p.THC, p.CBD, p.Grams, p.Revenue, p.Items, p.ItemsWithoutFigures, p.Orders,
                   p.AvgOrderValue, p.AvgOrderGrams});
  }
  return out;
}

// Returns one text per day in the same order, and an empty list for no days.
std::vector<std::string> dayTexts(const std::vector<analytics::DayKey>& days) {
  std::vector<std::string> out;
  out.reserve(days.size());
  for (const auto& d : days) out.push_back(d.String());
  return out;
}

}  // namespace

// Filled by position as well, so a new member in the view needs its value at the same place here.
// Pickup orders are the one count obtained from a method instead of a stored field.
analyticsTotalsView analyticsTotalsViewOf(const analytics::Totals& t) {
  return {t.Orders,
          t.Grams,
          t.Revenue,
          t.ShippingOrders,
          t.PickupOrders(),
          t.FulfilledOrders,
          t.FulfilledShippingOrders,
          t.FulfilledPickupOrders,
          t.ShippingRevenue,
          t.ShippingGrams,
          t.AvgPricePerGram,
          t.AvgOrderValue,
          t.Items,
          t.ItemsWithoutFigures,
          productViewsOf(t.Products)};
}

void analyticsDayRollupView::JsonFields(json::Fields<analyticsDayRollupView>& f) {
  f.Field("day", &analyticsDayRollupView::day);
  // The totals are embedded without a key of their own, whereas day gets a named field.
  f.Embed(&analyticsDayRollupView::totals);
}

analyticsDayRollupView analyticsDayRollupViewOf(const analytics::DayRollup& r) {
  // The rollup itself is passed as the totals, so days and aggregates go through the same
  // conversion and carry the same figures.
  return {r.Day.String(), analyticsTotalsViewOf(r)};
}

void analyticsChangeView::JsonFields(json::Fields<analyticsChangeView>& f) {
  using V = analyticsChangeView;
  f.Field("orders", &V::orders);
  f.Field("grams", &V::grams);
  f.Field("revenue", &V::revenue);
  f.Field("shippingOrders", &V::shippingOrders);
  f.Field("pickupOrders", &V::pickupOrders);
  f.Field("shippingRevenue", &V::shippingRevenue);
  f.Field("shippingGrams", &V::shippingGrams);
  f.Field("avgPricePerGram", &V::avgPricePerGram);
  f.Field("avgOrderValue", &V::avgOrderValue);
}

void analyticsPerformanceView::JsonFields(json::Fields<analyticsPerformanceView>& f) {
  using V = analyticsPerformanceView;
  // The found days are in series, the ones without a rollup in missing and missingPrev. A reader
  // needs complete to know whether aggregate and previous cover all the days listed.
  f.Field("supported", &V::supported);
  f.Field("range", &V::range);
  f.Field("today", &V::today);
  f.Field("days", &V::days);
  f.Field("prevDays", &V::prevDays);
  f.Field("missing", &V::missing);
  f.Field("missingPrev", &V::missingPrev);
  f.Field("complete", &V::complete);
  f.Field("series", &V::series);
  f.Field("aggregate", &V::aggregate);
  f.Field("previous", &V::previous);
  f.Field("change", &V::change);
}

void analyticsWeekdayView::JsonFields(json::Fields<analyticsWeekdayView>& f) {
  f.Field("weekday", &analyticsWeekdayView::weekday);
  f.Field("pickup", &analyticsWeekdayView::pickup);
  f.Field("shipping", &analyticsWeekdayView::shipping);
}

void analyticsChannelInsightsView::JsonFields(json::Fields<analyticsChannelInsightsView>& f) {
  using V = analyticsChannelInsightsView;
  f.Field("days", &V::days);
  f.Field("orders", &V::orders);
  f.Field("revenue", &V::revenue);
  f.Field("avgBasket", &V::avgBasket);
  f.Field("items", &V::items);
  f.Field("itemsWithoutFigures", &V::itemsWithoutFigures);
  f.Field("pickup", &V::pickup);
  f.Field("shipping", &V::shipping);
  f.Field("pickupPct", &V::pickupPct);
  f.Field("shippingPct", &V::shippingPct);
  f.Field("weekdays", &V::weekdays);
  f.Field("topProducts", &V::topProducts);
}

void analyticsInsightsView::JsonFields(json::Fields<analyticsInsightsView>& f) {
  f.Field("supported", &analyticsInsightsView::supported);
  f.Field("range", &analyticsInsightsView::range);
  f.Field("days", &analyticsInsightsView::days);
  f.Field("missing", &analyticsInsightsView::missing);
  f.Field("insights", &analyticsInsightsView::insights);
}

void analyticsFillJobView::JsonFields(json::Fields<analyticsFillJobView>& f) {
  f.Field("state", &analyticsFillJobView::state);
  f.Field("total", &analyticsFillJobView::total);
  f.Field("completed", &analyticsFillJobView::completed);
  f.Field("revision", &analyticsFillJobView::revision);
  // Present just for a failed job, as fillJobViewOf leaves it unset in other states.
  f.Field("error", &analyticsFillJobView::error, json::kOmitEmpty);
}

// The order report's answer.
struct analyticsStatusView {
  std::string status;
  std::int64_t orders = 0;
  static void JsonFields(json::Fields<analyticsStatusView>& f) {
    f.Field("status", &analyticsStatusView::status);
    f.Field("orders", &analyticsStatusView::orders);
  }
};

// Groups the report's figures into nested objects. Each nested struct is filled by position in
// analyticsReportViewOf, so the member order inside them matters as much as the key names.
struct analyticsReportView {
  struct sampleView {
    std::int64_t limit = 0, orders = 0;
    bool complete = false;
    static void JsonFields(json::Fields<sampleView>& f) {
      f.Field("limit", &sampleView::limit);
      f.Field("orders", &sampleView::orders);
      f.Field("complete", &sampleView::complete);
    }
  };
  struct revenueView {
    double total = 0;
    bool partial = false;
    static void JsonFields(json::Fields<revenueView>& f) {
      f.Field("total", &revenueView::total);
      f.Field("partial", &revenueView::partial);
    }
  };
  struct paymentView {
    std::int64_t paidOrders = 0, openOrders = 0, otherOrders = 0;
    double paidRevenue = 0, openRevenue = 0, otherRevenue = 0;
    static void JsonFields(json::Fields<paymentView>& f) {
      f.Field("paidOrders", &paymentView::paidOrders);
      f.Field("openOrders", &paymentView::openOrders);
      f.Field("otherOrders", &paymentView::otherOrders);
      f.Field("paidRevenue", &paymentView::paidRevenue);
      f.Field("openRevenue", &paymentView::openRevenue);
      f.Field("otherRevenue", &paymentView::otherRevenue);
    }
  };
  struct marginView {
    double total = 0, basis = 0;
    analytics::Num avgPct;
    static void JsonFields(json::Fields<marginView>& f) {
      f.Field("total", &marginView::total);
      f.Field("basis", &marginView::basis);
      f.Field("avgPct", &marginView::avgPct);
    }
  };
  struct channelView {
    std::int64_t pickup = 0, shipping = 0, unknown = 0, dhl = 0, dhlExpress = 0, otherCarrier = 0;
    static void JsonFields(json::Fields<channelView>& f) {
      f.Field("pickup", &channelView::pickup);
      f.Field("shipping", &channelView::shipping);
      f.Field("unknown", &channelView::unknown);
      f.Field("dhl", &channelView::dhl);
      f.Field("dhlExpress", &channelView::dhlExpress);
      f.Field("otherCarrier", &channelView::otherCarrier);
    }
  };
  struct averagesView {
    std::int64_t basis = 0;
    double coveragePct = 0, revenuePerOrder = 0, gramsPerOrder = 0, itemsPerOrder = 0;
    static void JsonFields(json::Fields<averagesView>& f) {
      f.Field("basis", &averagesView::basis);
      f.Field("coveragePct", &averagesView::coveragePct);
      f.Field("revenuePerOrder", &averagesView::revenuePerOrder);
      f.Field("gramsPerOrder", &averagesView::gramsPerOrder);
      f.Field("itemsPerOrder", &averagesView::itemsPerOrder);
    }
  };

  response::Instant generatedAt;
  // The range and the days are not part of the domain report. serveReport sets them after
  // analyticsReportViewOf has filled the rest.
  std::string mode, range;
  std::vector<std::string> days;
  sampleView sample;
  std::int64_t orders = 0;
  std::vector<analyticsStatusView> byStatus;
  std::int64_t unrecognisedStatusOrders = 0, ordersWithoutItems = 0, itemsWithoutFigures = 0, items = 0;
  double grams = 0;
  revenueView revenue;
  paymentView payment;
  marginView margin;
  channelView channel;
  averagesView averages;

  static void JsonFields(json::Fields<analyticsReportView>& f) {
    using V = analyticsReportView;
    f.Field("generatedAt", &V::generatedAt);
    f.Field("mode", &V::mode);
    f.Field("range", &V::range);
    f.Field("days", &V::days);
    f.Field("sample", &V::sample);
    f.Field("orders", &V::orders);
    f.Field("byStatus", &V::byStatus);
    f.Field("unrecognisedStatusOrders", &V::unrecognisedStatusOrders);
    f.Field("ordersWithoutItems", &V::ordersWithoutItems);
    f.Field("itemsWithoutFigures", &V::itemsWithoutFigures);
    f.Field("items", &V::items);
    f.Field("grams", &V::grams);
    f.Field("revenue", &V::revenue);
    f.Field("payment", &V::payment);
    f.Field("margin", &V::margin);
    f.Field("channel", &V::channel);
    f.Field("averages", &V::averages);
  }
};

namespace {

// Here kept is the number of orders the report was built from, after trimming, and complete tells
// whether the limit cut in. Both go into sample beside the limit, so a client can tell a full
// count from a sample.
analyticsReportView analyticsReportViewOf(const analytics::OrderReport& rep, std::int64_t kept, bool complete) {
  analyticsReportView v;
  v.generatedAt = response::Instant(rep.GeneratedAt);
  v.mode = analytics::String(rep.Mode);
  v.sample = {kAnalyticsReportLimit, kept, complete};
  v.orders = rep.Orders;
  for (const auto& s : rep.ByStatus) v.byStatus.push_back({analytics::String(s.Status), s.Orders});
  v.unrecognisedStatusOrders = rep.UnrecognisedStatusOrders;
  v.ordersWithoutItems = rep.OrdersWithoutItems;
  v.itemsWithoutFigures = rep.ItemsWithoutFigures;
  v.items = rep.Items;
  v.grams = rep.Grams;
  v.revenue = {rep.Revenue, rep.RevenuePartial};
  v.payment = {rep.PaidOrders, rep.OpenOrders, rep.OtherOrders, rep.PaidRevenue, rep.OpenRevenue, rep.OtherRevenue};
  v.margin = {rep.MarginTotal, rep.MarginBasis, rep.MarginPct};
  v.channel = {rep.Pickup, rep.Shipping, rep.UnknownChannel, rep.DHL, rep.DHLExpress, rep.OtherCarrier};
  const auto& a = rep.Averages;
  v.averages = {a.Basis, a.CoveragePct, a.RevenuePerOrder, a.GramsPerOrder, a.ItemsPerOrder};
  return v;
}

// Runs its function when the scope ends, on every path.
class onExit {
 public:
  explicit onExit(std::function<void()> f) : f_(std::move(f)) {}
  // A copy would run the function a second time, so copying is ruled out.
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;
  ~onExit() {
    // An empty function is accepted. serveReport relies on this when it did not shorten the
    // context and has nothing to release.
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// Goes through analyticsFault like an error from a source, so status and code are decided in one
// place.
veltrano::Error sourceUnsupported() {
  return analyticsFault(analytics::Error(std::string(analytics::kCodeSourceUnsupported)).ToError());
}

veltrano::Error malformedParameter(std::string_view parameter, const veltrano::Error& cause = {}) {
  auto err = apperr::New("validation.malformed").WithParams(apperr::ParameterParam(parameter));
  // The cause is optional. Where a parser gave one, it stays wrapped inside the API error.
  return cause ? err.Wrap(cause) : err;
}

// The census ran out of the time it was given: only when the request itself still lives, the
// shortened context ended by its deadline and the failure is nothing but that ending.
bool censusOutOfTime(const veltrano::Error& fault, const veltrano::Error& err, const Context& request,
                     const Context& census, bool shortened) {
  // A failure that already has an API code keeps it, even if the time ran out as well.
  if (apperr::From(fault)) return false;
  // When the request itself is over, the time set aside for the census is not the reason to
  // report.
  if (request.Done()) return false;
  // Without a shortened context there was no census budget to exceed, and any end other than the
  // deadline, such as a cancellation, does not count either.
  if (!shortened || census.Err() != kDeadlineExceeded) return false;
  return httpresponse::OnlyInterruption(err);
}

struct collected {
  std::vector<analytics::DayRollup> rollups;
  std::vector<analytics::DayKey> missing;
};

// Looks the days up one by one in the given order. Each day ends up either in rollups or in
// missing, so the two together are as long as the input; the first lookup error ends the loop and
// discards what was collected.
Result<collected> collect(const Context& ctx, AnalyticsRollups& rollups, const tenant::ID& pharmacy,
                          const std::vector<analytics::DayKey>& days) {
  collected out;
  for (const auto& day : days) {
    auto found = rollups.Lookup(ctx, pharmacy, day);
    if (!found.has_value()) return Fail(found.error());
    if (found->Found) {
      out.rollups.push_back(std::move(found->Rollup));
    } else {
      // A day without a rollup is a normal result and not an error. The callers report it so that
      // the client can ask for it to be filled.
      out.missing.push_back(day);
    }
  }
  return out;
}

// Compares the two periods figure by figure through analytics::PercentChange, with the counts
// converted to double first. The list is positional and has to match the member order of
// analyticsChangeView.
analyticsChangeView changeViewOf(const analytics::Totals& cur, const analytics::Totals& prev) {
  auto pct = [](double c, double p) { return analytics::PercentChange(c, p); };
  auto n = [](std::int64_t v) { return static_cast<double>(v); };
  return {pct(n(cur.Orders), n(prev.Orders)),
          pct(cur.Grams, prev.Grams),
          pct(cur.Revenue, prev.Revenue),
          pct(n(cur.ShippingOrders), n(prev.ShippingOrders)),
          pct(n(cur.PickupOrders()), n(prev.PickupOrders())),
          pct(cur.ShippingRevenue, prev.ShippingRevenue),
          pct(cur.ShippingGrams, prev.ShippingGrams),
          pct(cur.AvgPricePerGram, prev.AvgPricePerGram),
          pct(cur.AvgOrderValue, prev.AvgOrderValue)};
}

// Builds the answer for the route and for DailyPerformanceSnapshot alike. It resolves the wanted
// days and the comparison days, collects both sets, merges each into totals and compares the
// totals. The caller supplies the moment and the zone, so today and the range come from the same
// instant.
Result<analyticsPerformanceView> performance(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                             const analytics::RangeRequest& range, time::Time now,
                                             const time::Zone& location) {
  // The route does not check for the rollup source beforehand, so this test is what protects the
  // dereferences below.
  if (!deps.Rollups) return Fail(apperr::New("internal.unavailable"));
  auto resolved = analytics::ResolveDailyPerformanceRange(range.Range, range.From, range.To, now, location);
  auto days = collect(ctx, *deps.Rollups, pharmacy, resolved.Days);
  if (!days.has_value()) return Fail(analyticsFault(days.error()));
  auto prev = collect(ctx, *deps.Rollups, pharmacy, resolved.Previous);
  if (!prev.has_value()) return Fail(analyticsFault(prev.error()));
  // Merges just the days that were found. With 7 days wanted and 2 missing, the aggregate stands
  // for 5 days, which is why complete is reported next to it.
  auto aggregate = analytics::MergeDayRollups(days->rollups);
  auto previous = analytics::MergeDayRollups(prev->rollups);
  analyticsPerformanceView v;
  v.supported = deps.Rollups->Supports();
  v.range = analytics::String(range.Range);
  v.today = analytics::DayOf(now, location).String();
  v.days = dayTexts(resolved.Days);
  v.prevDays = dayTexts(resolved.Previous);
  v.missing = dayTexts(days->missing);
  v.missingPrev = dayTexts(prev->missing);
  // One missing day in either period is enough to make this false, since the change figures depend
  // on both.
  v.complete = days->missing.empty() && prev->missing.empty();
  for (const auto& r : days->rollups) v.series.push_back(analyticsDayRollupViewOf(r));
  v.aggregate = analyticsTotalsViewOf(aggregate);
  v.previous = analyticsTotalsViewOf(previous);
  v.change = changeViewOf(aggregate, previous);
  return v;
}

// Position 0 is Sunday, and the weekday number of a rollup line is used directly as the index.
// Reordering the names would mislabel the figures without any error.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};

analyticsChannelInsightsView insightsViewOf(const analytics::ChannelInsights& in) {
  // Filled by position; the two empty braces at the end are the weekdays and the top products,
  // which are converted below.
  analyticsChannelInsightsView v{in.Days,   in.Orders,   in.Revenue,   in.AvgBasket,   in.Items, in.ItemsWithoutFigures,
                                 in.Pickup, in.Shipping, in.PickupPct, in.ShippingPct, {},       {}};
  for (const auto& d : in.Weekdays) {
    // The remainder keeps the index between 0 and 6, so at() has no reason to throw: 1 gives
    // monday, and 8 would give monday too.
    v.weekdays.push_back(
        {std::string(kWeekdayNames.at(static_cast<std::size_t>(d.Weekday) % 7)), d.Pickup, d.Shipping});
  }
  v.topProducts = productViewsOf(in.TopProducts);
  return v;
}

struct fillDayRequest {
  std::string dayKey;
  static void JsonFields(json::Fields<fillDayRequest>& f) { f.Field("dayKey", &fillDayRequest::dayKey); }
};

struct fillDayView {
  std::string dayKey;
  analyticsDayRollupView rollup;
  static void JsonFields(json::Fields<fillDayView>& f) {
    f.Field("dayKey", &fillDayView::dayKey);
    f.Field("rollup", &fillDayView::rollup);
  }
};

struct fillRangeRequest {
  std::vector<std::string> dayKeys;
  static void JsonFields(json::Fields<fillRangeRequest>& f) { f.Field("dayKeys", &fillRangeRequest::dayKeys); }
};

// Carries the day as the client sent it, so the client can match the failure to its own entry even
// when the text is not a day.
struct failedDayView {
  std::string dayKey;
  analyticsErrorView error;
  static void JsonFields(json::Fields<failedDayView>& f) {
    f.Field("dayKey", &failedDayView::dayKey);
    f.Field("error", &failedDayView::error);
  }
};

struct fillRangeView {
  std::vector<analyticsDayRollupView> filled;
  std::vector<failedDayView> failed;
  static void JsonFields(json::Fields<fillRangeView>& f) {
    f.Field("filled", &fillRangeView::filled);
    f.Field("failed", &fillRangeView::failed);
  }
};

analyticsFillJobView fillJobViewOf(const analytics::FillJobSnapshot& s) {
  analyticsFillJobView v{s.State, s.Total, s.Completed, s.Revision, std::nullopt};
  // An error held by a job in another state is not shown. The state therefore decides whether
  // clients see one.
  if (s.Err && s.State == analytics::kJobFailed) v.error = analyticsErrorViewOf(analyticsFault(s.Err));
  return v;
}

using serveFn = void (*)(http::ResponseWriter&, http::Request&, const tenant::ID&, time::Time, const time::Zone&,
                         const AnalyticsDeps&);

// With no range in the query the answer covers today. Checks and error mapping happen in
// performance, so its error can be written as it comes.
void serveDailyPerformance(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                           const time::Zone& location, const AnalyticsDeps& deps) {
  auto view =
      performance(deps, r.Context(), pharmacy, analyticsRangeRequest(r, analytics::Range::kToday), now, location);
  if (!view.has_value()) return response::Error(w, view.error());
  response::JSON(w, 200, *view);
}

}  // namespace

// ---- Steps and helpers ----

std::optional<AnalyticsDeps::started> AnalyticsDeps::begin(http::ResponseWriter& w, const http::Request& r) const {
  // Both are checked before the tenant, because the started routes dereference the location
  // without asking again.
  if (!Now || !Location) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  // When ok is false nothing is written here, since answering is left to pharmacyTenant. The
  // caller just returns.
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return std::nullopt;
  // The clock is read once per request, so all date decisions in that request agree even around
  // midnight.
  return started{pharmacy, Now->Now()};
}

// Takes the place of the real handler for routes that RegisterAnalytics closes. It refuses before
// any body or parameter is read.
void denyManagedAnalytics(http::ResponseWriter& w, http::Request&) {
  response::Error(w, apperr::Forbidden("authz.forbidden"));
}

// Reads range, from and to with the blanks around them removed. Nothing is rejected here, and from
// and to remain plain text for the range resolver to interpret.
analytics::RangeRequest analyticsRangeRequest(const http::Request& r, analytics::Range fallback) {
  const auto query = r.URL.Query();
  const std::string word(text::TrimSpace(query.Get("range")));
  analytics::RangeRequest out;
  // The fallback applies to an absent or blank word. An unknown word goes to ParseRange and does
  // not silently become the fallback.
  out.Range = word.empty() ? fallback : analytics::ParseRange(word);
  out.From = std::string(text::TrimSpace(query.Get("from")));
  out.To = std::string(text::TrimSpace(query.Get("to")));
  return out;
}

// Turns an error from a source into one the API can answer with. No error stays no error, an API
// error is passed on, and an error that is not from the analytics domain is returned unchanged;
// censusOutOfTime and serveRefresh rely on that last case to tell a bare interruption from a coded
// failure.
veltrano::Error analyticsFault(const veltrano::Error& err) {
  if (!err) return {};
  if (auto api = apperr::From(err)) return *api;
  const auto* ae = errors::As<analytics::Error>(err);
  if (ae == nullptr) return err;
  // A domain code without a registered status cannot be answered by code, so it becomes an
  // internal error that keeps the original as its cause.
  if (!apperr::StatusFor(ae->Code)) return apperr::Internal(err);
  auto api = apperr::New(ae->Code);
  // The timeout parameter is added just for the timeout code, and when the error names a duration.
  if (ae->Code == analytics::kCodeTimeout && !ae->Timeout.empty()) {
    api = api.WithParams(apperr::MustParams({{"timeout", ae->Timeout}}));
  }
  return api.Wrap(err);
}

// The parameter name goes into the error, so the client learns which input was malformed. Callers
// trim the text first.
Result<analytics::DayKey> analyticsDayKey(std::string_view text, std::string_view parameter) {
  auto day = analytics::ParseDayKey(text);
  if (!day.has_value()) return Fail(malformedParameter(parameter, day.error()));
  return *day;
}

// Refuses an invalid tenant id as well as the platform tenant, both with the same code. The
// snapshot functions need this because they take the tenant from their caller and do not pass
// through begin.
veltrano::Error forbiddenUnlessPharmacy(const tenant::ID& pharmacy) {
  if (pharmacy.Validate() || pharmacy.IsPlatform()) return apperr::Forbidden("authz.forbidden");
  return {};
}

veltrano::Error analyticsInvalidParameter(std::string_view parameter, const apperr::ParamMap& extra) {
  apperr::ParamMap params = extra;
  // Set last and with overwrite, so an entry called "parameter" in the extra values cannot replace
  // the real name.
  params.insert_or_assign("parameter", std::string(parameter));
  return apperr::New("request.invalid_parameter").WithParams(apperr::MustParams(params));
}

// ---- The report ----

void serveReport(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                 const time::Zone& location, const AnalyticsDeps& deps) {
  // Checked first, before any orders are fetched, although the catalogue is used much later. A
  // missing order source gets a different answer: the source is unsupported, not unavailable.
  if (!deps.Catalogue) return refuseUnavailable(w);
  if (!deps.RangeOrders) return response::Error(w, sourceUnsupported());
  auto range = analyticsRangeRequest(r, analytics::Range::kToday);
  const std::string date(text::TrimSpace(r.URL.Query().Get("date")));
  // A date overrides range, from and to. For example date=2026-01-02 with range=month reports 2
  // January alone, as a custom range that starts and ends on that day.
  if (!date.empty()) {
    if (auto day = analyticsDayKey(date, "date"); !day.has_value()) return response::Error(w, day.error());
    range = {analytics::Range::kCustom, date, date};
  }
  const auto days = analytics::ResolveDailyPerformanceRange(range.Range, range.From, range.To, now, location).Days;

  const Context& request = r.Context();
  Context census = request;
  CancelFunc release;
  // The order census gets an earlier deadline than the request, so that the reserve is left for
  // the catalogue, the mode and the answer. If no more than the reserve remains, the context is
  // left as it is, because subtracting would put the deadline at or before the present.
  if (auto deadline = request.Deadline(); deadline && *deadline - Clock::now() > kAnalyticsCensusReserve) {
    std::tie(census, release) = WithDeadline(request, *deadline - kAnalyticsCensusReserve);
  }
  // Passes a copy, because the next line still tests release. Moving it here would make shortened
  // false.
  onExit released(release);
  const bool shortened = static_cast<bool>(release);

  const time::Time start = days.front().Start(location);
  // The end is the start of the day after the last one, so the last day is covered in full: 1 to 3
  // January ends at the start of 4 January. Stepping by calendar day keeps this right in a zone
  // where a day can last 23 or 25 hours.
  const time::Time end = days.back().AddDays(1).Start(location);
  const time::Stopwatch waited;
  auto orders = deps.RangeOrders->OrdersInRange(census, pharmacy, start, end);
  if (!orders.has_value()) {
    // The mapped fault and the raw error are both needed: the first shows whether a code already
    // exists, the second whether the failure is a pure interruption.
    auto fault = analyticsFault(orders.error());
    if (censusOutOfTime(fault, orders.error(), request, census, shortened)) {
      log::Default().Warn("analytics: the report census ran out of the request's time",
                          log::String("from", days.front().String()), log::String("to", days.back().String()),
                          log::Int("days", static_cast<std::int64_t>(days.size())),
                          log::Duration("waited", waited.Elapsed()));
      // Gives the exhausted census its own code, distinct from a general failure, and keeps the
      // source's error as the cause.
      return response::Error(w, apperr::New("data.run_budget_spent").Wrap(orders.error()));
    }
    return response::Error(w, fault);
  }
  std::vector<analytics::Order> newest = *orders;
  // Newest first, so that the cut below drops the oldest orders. The stable sort leaves orders
  // with equal times in the source's order, which keeps the choice at the cut predictable.
  std::stable_sort(newest.begin(), newest.end(),
                   [](const analytics::Order& a, const analytics::Order& b) { return a.CreatedAt > b.CreatedAt; });
  // Reaching the limit exactly already counts as incomplete. One order below it is complete; at
  // the limit nothing is cut but the flag is false; five above it drops the five oldest.
  const bool complete = static_cast<std::int64_t>(newest.size()) < kAnalyticsReportLimit;
  if (!complete) newest.resize(static_cast<std::size_t>(kAnalyticsReportLimit));

  // Uses the request's context and not the census one, whose earlier deadline may be close or past
  // by now. This is the work the reserve was kept for.
  auto catalogue = deps.Catalogue->PurchaseCatalog(request, pharmacy);
  if (!catalogue.has_value()) return response::Error(w, analyticsFault(catalogue.error()));
  // Without a mode source the value-initialised mode goes into the report.
  analytics::Mode mode{};
  if (deps.Mode) {
    auto m = deps.Mode(request, pharmacy);
    if (!m.has_value()) return response::Error(w, analyticsFault(m.error()));
    mode = *m;
  }
  auto report = analytics::BuildReport(newest, *catalogue, mode, now);
  // The size is read after trimming, so it is the number of orders actually counted.
  auto view = analyticsReportViewOf(report, static_cast<std::int64_t>(newest.size()), complete);
  view.range = analytics::String(range.Range);
  view.days = dayTexts(days);
  response::JSON(w, 200, view);
}

// ---- Rollups ----

Result<analyticsPerformanceView> DailyPerformanceSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                          const tenant::ID& pharmacy,
                                                          const analytics::RangeRequest& range) {
  // There is no begin step on this path, so the clock and the zone are checked here before they
  // are dereferenced.
  if (!deps.Now || !deps.Location || !deps.Rollups) return Fail(apperr::New("internal.unavailable"));
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  return performance(deps, ctx, pharmacy, range, deps.Now->Now(), *deps.Location);
}

// Returns nothing both when no job runner is configured and when this pharmacy has no job. The
// views leave the field out in either case.
std::optional<analyticsFillJobView> fillJobStatus(const AnalyticsDeps& deps, const tenant::ID& pharmacy) {
  if (!deps.FillJobs) return std::nullopt;
  auto [snapshot, present] = deps.FillJobs->Snapshot(pharmacy);
  if (!present) return std::nullopt;
  return fillJobViewOf(snapshot);
}

void serveInsights(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                   const time::Zone& location, const AnalyticsDeps& deps) {
  if (!deps.Rollups) return refuseUnavailable(w);
  // Covers a month unless the query names another range, unlike the performance route and the
  // report, which default to today.
  auto range = analyticsRangeRequest(r, analytics::Range::kMonth);
  auto resolved = analytics::ResolveDailyPerformanceRange(range.Range, range.From, range.To, now, location);
  auto days = collect(r.Context(), *deps.Rollups, pharmacy, resolved.Days);
  if (!days.has_value()) return response::Error(w, analyticsFault(days.error()));
  analyticsInsightsView v;
  v.supported = deps.Rollups->Supports();
  v.range = analytics::String(range.Range);
  v.days = dayTexts(resolved.Days);
  v.missing = dayTexts(days->missing);
  // Built from the days that have rollups; the others are named in missing. No comparison period
  // is collected here.
  v.insights = insightsViewOf(analytics::BuildChannelInsights(days->rollups));
  response::JSON(w, 200, v);
}

void serveFillDay(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time, const time::Zone&,
                  const AnalyticsDeps& deps) {
  if (!deps.Rollups) return refuseUnavailable(w);
  fillDayRequest body;
  // A false result ends the handler without a further answer, as the decoder is given the writer
  // for its own refusal.
  if (!response::DecodeJSON(w, r, body)) return;
  const std::string text(text::TrimSpace(body.dayKey));
  // A blank day is reported as a missing parameter, while text that is present but not a day gets
  // the malformed code from analyticsDayKey.
  if (text.empty()) return response::Error(w, apperr::MissingParameter("dayKey"));
  auto day = analyticsDayKey(text, "dayKey");
  if (!day.has_value()) return response::Error(w, day.error());
  auto filled = deps.Rollups->Fill(r.Context(), pharmacy, {*day});
  if (filled.Err) return response::Error(w, analyticsFault(filled.Err));
  // One day was asked for, so exactly one rollup must come back. This also guards the front() call
  // below; zero or two become an internal error that names the count.
  if (filled.Rollups.size() != 1) {
    return response::Error(w, apperr::Internal(errors::Errorf("analytics: the filler returned %d rollups for one "
                                                              "requested day",
                                                              static_cast<std::int64_t>(filled.Rollups.size()))));
  }
  response::JSON(w, 200, fillDayView{day->String(), analyticsDayRollupViewOf(filled.Rollups.front())});
}

// Fills several days within the request and reports success or failure per day. One bad day does
// not reject the others, and once the body has passed its checks the status is 200 even if no day
// could be filled.
void serveFillRange(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time,
                    const time::Zone&, const AnalyticsDeps& deps) {
  if (!deps.Rollups) return refuseUnavailable(w);
  fillRangeRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  if (body.dayKeys.empty()) return response::Error(w, apperr::MissingParameter("dayKeys"));
  // Refuses an oversized list before parsing it, and tells the client both the limit and the count
  // it sent. Repeated days count separately, as nothing here removes duplicates.
  if (body.dayKeys.size() > kAnalyticsMaxFillDays) {
    return response::Error(
        w, analyticsInvalidParameter("dayKeys", {{"limit", static_cast<std::int64_t>(kAnalyticsMaxFillDays)},
                                                 {"count", static_cast<std::int64_t>(body.dayKeys.size())}}));
  }
  fillRangeView view;
  std::vector<analytics::DayKey> kept;
  // Runs parallel to kept: entry i is the sent text of day i. The pointers refer into
  // body.dayKeys, so that list must not be changed while they are in use.
  std::vector<const std::string*> keptTexts;
  for (const auto& sent : body.dayKeys) {
    auto day = analyticsDayKey(text::TrimSpace(sent), "dayKeys");
    if (!day.has_value()) {
      // The text is reported as sent, with its blanks. For "2026-01-02" and "abc", the second goes
      // here and the first is still filled.
      view.failed.push_back({sent, analyticsErrorViewOf(day.error())});
      continue;
    }
    kept.push_back(*day);
    keptTexts.push_back(&sent);
  }
  // If no day could be read there is nothing to fill, and the source is not called.
  if (!kept.empty()) {
    auto filled = deps.Rollups->Fill(r.Context(), pharmacy, kept);
    if (filled.Err) {
      // The source returns one error for the whole call, so the same fault is repeated for each
      // day that was handed to it.
      const auto fault = analyticsErrorViewOf(analyticsFault(filled.Err));
      for (const auto* sent : keptTexts) view.failed.push_back({*sent, fault});
    }
    for (const auto& rollup : filled.Rollups) view.filled.push_back(analyticsDayRollupViewOf(rollup));
  }
  response::JSON(w, 200, view);
}

// Hands the days to a background job and answers at once. In contrast to the range fill, the first
// day that is malformed or in the future rejects the whole request, so nothing is submitted in
// part.
void serveFillJob(http::ResponseWriter& w, http::Request& r, const tenant::ID& pharmacy, time::Time now,
                  const time::Zone& location, const AnalyticsDeps& deps) {
  if (!deps.Rollups) return refuseUnavailable(w);
  // Asked before the job runner is looked at, so a source that cannot fill gets the unsupported
  // code whether or not a runner exists.
  if (!deps.Rollups->Supports()) return response::Error(w, sourceUnsupported());
  if (!deps.FillJobs) return refuseUnavailable(w);
  fillRangeRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  if (body.dayKeys.empty()) return response::Error(w, apperr::MissingParameter("dayKeys"));
  if (body.dayKeys.size() > kAnalyticsMaxFillDays) return response::Error(w, analyticsInvalidParameter("dayKeys"));
  // Today in the pharmacy's zone is the latest day accepted. Near midnight this can differ from
  // the date in UTC.
  const auto today = analytics::DayOf(now, location);
  std::vector<analytics::DayKey> days;
  days.reserve(body.dayKeys.size());
  for (const auto& sent : body.dayKeys) {
    auto day = analyticsDayKey(text::TrimSpace(sent), "dayKeys");
    if (!day.has_value()) return response::Error(w, day.error());
    if (day->After(today)) return response::Error(w, analyticsInvalidParameter("dayKeys"));
    days.push_back(*day);
  }
  auto snapshot = deps.FillJobs->Submit(pharmacy, days);
  if (!snapshot.has_value()) return response::Error(w, analyticsFault(snapshot.error()));
  // Status 202 says that the work was accepted, not finished. The view shows the job as it stood
  // on submission, and later states appear as analyticsJob in the freshness and jobs answers.
  response::JSON(w, 202, fillJobViewOf(*snapshot));
}

// ---- Freshness and the background jobs ----

void analyticsFreshnessPartView::JsonFields(json::Fields<analyticsFreshnessPartView>& f) {
  using V = analyticsFreshnessPartView;
  f.Field("name", &V::name);
  f.Field("state", &V::state);
  // The times and the age have no omit option, so their keys are present even for a part that has
  // not been fetched.
  f.Field("fetchedAt", &V::fetchedAt);
  f.Field("ageMs", &V::ageMs);
  f.Field("scheduledFetchAt", &V::scheduledFetchAt);
}

void analyticsConnectionView::JsonFields(json::Fields<analyticsConnectionView>& f) {
  using V = analyticsConnectionView;
  f.Field("state", &V::state);
  f.Field("code", &V::code, json::kOmitEmpty);
  f.Field("failingSince", &V::failingSince);
  f.Field("lastOkAt", &V::lastOkAt);
}

void analyticsReservationsView::JsonFields(json::Fields<analyticsReservationsView>& f) {
  f.Field("held", &analyticsReservationsView::held);
  f.Field("total", &analyticsReservationsView::total);
}

void orderSyncProgressView::JsonFields(json::Fields<orderSyncProgressView>& f) {
  f.Field("read", &orderSyncProgressView::read);
  f.Field("expected", &orderSyncProgressView::expected);
  f.Field("startedAt", &orderSyncProgressView::startedAt);
}

void orderSyncSupplementView::JsonFields(json::Fields<orderSyncSupplementView>& f) {
  f.Field("state", &orderSyncSupplementView::state);
  f.Field("code", &orderSyncSupplementView::code);
  f.Field("number", &orderSyncSupplementView::number, json::kOmitEmpty);
}

void orderSyncView::JsonFields(json::Fields<orderSyncView>& f) {
  f.Field("state", &orderSyncView::state);
  f.Field("code", &orderSyncView::code, json::kOmitEmpty);
  f.Field("number", &orderSyncView::number, json::kOmitEmpty);
  f.Field("attemptedAt", &orderSyncView::attemptedAt);
  f.Field("progress", &orderSyncView::progress, json::kOmitEmpty);
  f.Field("supplement", &orderSyncView::supplement, json::kOmitEmpty);
}

void refreshStageView::JsonFields(json::Fields<refreshStageView>& f) {
  f.Field("name", &refreshStageView::name);
  f.Field("startedAt", &refreshStageView::startedAt);
  f.Field("done", &refreshStageView::done);
  f.Field("total", &refreshStageView::total);
  f.Field("cold", &refreshStageView::cold, json::kOmitEmpty);
  f.Field("failed", &refreshStageView::failed, json::kOmitEmpty);
}

void refreshStageResultView::JsonFields(json::Fields<refreshStageResultView>& f) {
  using V = refreshStageResultView;
  f.Field("name", &V::name);
  f.Field("result", &V::result);
  f.Field("code", &V::code, json::kOmitEmpty);
  f.Field("durationMs", &V::durationMs);
  f.Field("finishedAt", &V::finishedAt);
  f.Field("done", &V::done, json::kOmitEmpty);
  f.Field("total", &V::total, json::kOmitEmpty);
  f.Field("cold", &V::cold, json::kOmitEmpty);
  f.Field("failed", &V::failed, json::kOmitEmpty);
}

void refreshPassView::JsonFields(json::Fields<refreshPassView>& f) {
  f.Field("running", &refreshPassView::running);
  f.Field("startedAt", &refreshPassView::startedAt);
  f.Field("finishedAt", &refreshPassView::finishedAt);
  f.Field("stage", &refreshPassView::stage);
  f.Field("stages", &refreshPassView::stages);
}

void refreshProgressView::JsonFields(json::Fields<refreshProgressView>& f) {
  f.Field("pass", &refreshProgressView::pass);
}

void analyticsFreshnessView::JsonFields(json::Fields<analyticsFreshnessView>& f) {
  using V = analyticsFreshnessView;
  f.Field("refreshing", &V::refreshing);
  f.Field("source", &V::source);
  f.Field("parts", &V::parts);
  f.Field("connection", &V::connection);
  f.Field("coverage", &V::coverage, json::kOmitEmpty);
  f.Field("reservations", &V::reservations);
  f.Field("historyProgress", &V::historyProgress, json::kOmitEmpty);
  f.Field("analyticsJob", &V::analyticsJob, json::kOmitEmpty);
  f.Field("refreshProgress", &V::refreshProgress, json::kOmitEmpty);
  f.Field("orderSync", &V::orderSync, json::kOmitEmpty);
}

// These keys are a subset of those in analyticsFreshnessView, under the same names, so a client
// can merge this smaller answer into a full one. Keep both lists in step.
void analyticsJobsView::JsonFields(json::Fields<analyticsJobsView>& f) {
  using V = analyticsJobsView;
  f.Field("historyProgress", &V::historyProgress, json::kOmitEmpty);
  f.Field("refreshing", &V::refreshing);
  f.Field("analyticsJob", &V::analyticsJob, json::kOmitEmpty);
  f.Field("refreshProgress", &V::refreshProgress, json::kOmitEmpty);
  f.Field("orderSync", &V::orderSync, json::kOmitEmpty);
}

std::vector<analyticsFreshnessPartView> analyticsFreshnessPartViews(
    const std::vector<analytics::FreshnessPart>& parts) {
  std::vector<analyticsFreshnessPartView> out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    analyticsFreshnessPartView v{p.Name, analytics::String(p.Freshness.State()),
                                 instantIfSet(p.Freshness.OldestFetchAt()), std::nullopt,
                                 instantIfSet(p.ScheduledFetchAt())};
    // An age is given just when it is known and a fetch time is shown beside it. Otherwise ageMs
    // stays without a value and does not claim to be zero.
    if (auto [age, known] = p.Freshness.Age(); known && v.fetchedAt) {
      v.ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// "VT-" and the code's help number; "" for a code without one.
std::string helpNumberOf(std::string_view code) {
  auto number = apperr::NumberOf(code);
  return number ? number->String() : std::string();
}

// Negative spans, as when an end lies before its start, become 0. Fractions are cut off, so 1.9 ms
// gives 1.
std::int64_t wholeMillis(time::Duration d) {
  if (d < time::Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool refreshRunning(const AnalyticsDeps& deps, const tenant::ID& pharmacy) {
  // Reporting a running refresh is an optional ability of the refresh source. The cast gives null
  // both for a source without it and for no source at all, and each case reads as not running.
  auto* status = dynamic_cast<AnalyticsRefreshStatus*>(deps.Refresh.get());
  return status != nullptr && status->RefreshRunning(pharmacy);
}

std::optional<refreshProgressView> refreshProgressOf(const AnalyticsDeps& deps, const tenant::ID& pharmacy) {
  if (!deps.Progress) return std::nullopt;
  auto progress = deps.Progress->RefreshProgress(pharmacy);
  if (!progress) return std::nullopt;
  return refreshProgressViewOf(*progress);
}

// Keeps apart "nothing to show" and "could not find out": no source or no status gives an empty
// optional, while a failing source gives an error that ends the whole answer.
Result<std::optional<orderSyncView>> orderSyncOf(const AnalyticsDeps& deps, const Context& ctx,
                                                 const tenant::ID& pharmacy) {
  if (!deps.OrderSync) return std::optional<orderSyncView>();
  auto status = deps.OrderSync->OrderSync(ctx, pharmacy);
  if (!status.has_value()) return Fail(analyticsFault(status.error()));
  if (!*status) return std::optional<orderSyncView>();
  return std::optional<orderSyncView>(orderSyncViewOf(**status));
}

// A missing source means no progress to show. An error from the source is mapped here, so callers
// can pass it on as it is.
Result<std::optional<analytics::HistoryProgress>> historyOf(const AnalyticsDeps& deps, const Context& ctx,
                                                            const tenant::ID& pharmacy) {
  if (!deps.HistoryProgress) return std::optional<analytics::HistoryProgress>();
  auto progress = deps.HistoryProgress->HistoryProgress(ctx, pharmacy);
  if (!progress.has_value()) return Fail(analyticsFault(progress.error()));
  return std::optional<analytics::HistoryProgress>(*progress);
}

analyticsConnectionView connectionViewOf(const analytics::HealthSnapshot& h) {
  analyticsConnectionView v{analytics::String(h.State), h.Code, std::nullopt, std::nullopt};
  // Each time is set just when the snapshot says it has one, so a connection without a recorded
  // failure or success shows no time for it.
  if (auto [at, ok] = h.FailingSince(); ok) v.failingSince = response::Instant(at);
  if (auto [at, ok] = h.LastOKAt(); ok) v.lastOkAt = response::Instant(at);
  return v;
}

// Asks the two sources that can fail first and returns on their error. The remaining values cannot
// fail, so the view is either complete or not returned.
Result<analyticsJobsView> jobsOf(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy) {
  analyticsJobsView v;
  auto history = historyOf(deps, ctx, pharmacy);
  if (!history.has_value()) return Fail(history.error());
  auto sync = orderSyncOf(deps, ctx, pharmacy);
  if (!sync.has_value()) return Fail(sync.error());
  v.historyProgress = *history;
  v.refreshing = refreshRunning(deps, pharmacy);
  v.analyticsJob = fillJobStatus(deps, pharmacy);
  v.refreshProgress = refreshProgressOf(deps, pharmacy);
  v.orderSync = std::move(*sync);
  return v;
}

// Holds the parts of the job state whose change should alter the signature. Adding a field here
// makes JobsSignature react to it; a value that changes on each call would make all signatures
// differ.
struct jobsSignatureView {
  bool refreshing = false;
  std::optional<analyticsFillJobView> analyticsJob;
  std::optional<refreshProgressView> refreshProgress;
  std::string health;
  static void JsonFields(json::Fields<jobsSignatureView>& f) {
    f.Field("refreshing", &jobsSignatureView::refreshing);
    f.Field("analyticsJob", &jobsSignatureView::analyticsJob, json::kOmitEmpty);
    f.Field("refreshProgress", &jobsSignatureView::refreshProgress, json::kOmitEmpty);
    f.Field("health", &jobsSignatureView::health, json::kOmitEmpty);
  }
};

}  // namespace

orderSyncView orderSyncViewOf(const OrderSyncStatus& status) {
  orderSyncView v;
  v.state = status.State;
  // A code is shown for a failed sync and not in other states, so an old code left in the status
  // does not appear beside a good result.
  if (status.State == "failed" && !status.Code.empty()) {
    v.code = status.Code;
    v.number = helpNumberOf(status.Code);
  }
  v.attemptedAt = instantIfSet(status.AttemptedAt);
  if (status.Progress) {
    v.progress = orderSyncProgressView{status.Progress->Read, status.Progress->Expected,
                                       instantIfSet(status.Progress->StartedAt)};
  }
  // The supplement's failure is shown only when the main sync is "ok". Together with the test
  // above, a view does not carry both a main code and a supplement.
  if (status.State == "ok" && status.Supplement) {
    v.supplement = orderSyncSupplementView{"failed", status.Supplement->Code, helpNumberOf(status.Supplement->Code)};
  }
  return v;
}

refreshProgressView refreshProgressViewOf(const RefreshProgress& progress) {
  refreshProgressView v;
  // Without a pass the view is returned empty, which differs from refreshProgressOf giving nothing
  // when there is no progress record.
  if (!progress.Pass) return v;
  const auto& pass = *progress.Pass;
  refreshPassView pv;
  // Running is derived from the missing end time and not stored, so it cannot contradict
  // finishedAt.
  pv.running = pass.FinishedAt.IsZero();
  pv.startedAt = instantIfSet(pass.StartedAt);
  pv.finishedAt = instantIfSet(pass.FinishedAt);
  if (pass.Stage) {
    const auto& st = *pass.Stage;
    refreshStageView sv{st.Name, instantIfSet(st.StartedAt), std::nullopt, std::nullopt, st.Cold, st.Failed};
    // Counts appear once there is something to count. 0 of 0 shows neither, 5 with total 0 shows
    // just done, and 0 of 8 shows both, so a known total is visible before the first item is
    // finished.
    if (st.Done > 0 || st.Total > 0) {
      sv.done = st.Done;
      if (st.Total > 0) sv.total = st.Total;
    }
    pv.stage = sv;
  }
  for (const auto& r : pass.Stages) {
    refreshStageResultView rv{r.Name,
                              r.Result,
                              r.Code,
                              wholeMillis(r.FinishedAt.Sub(r.StartedAt)),
                              instantIfSet(r.FinishedAt),
                              std::nullopt,
                              std::nullopt,
                              r.Cold,
                              r.Failed};
    // A finished stage shows done just for a partial result: partial with 3 of 10 shows both
    // numbers, any other result shows the total alone, and a total of 0 is left out.
    if (r.Result == "partial") rv.done = r.Done;
    if (r.Total > 0) rv.total = r.Total;
    pv.stages.push_back(std::move(rv));
  }
  v.pass = std::move(pv);
  return v;
}

// Builds the full freshness answer for the route and for MonitoringSnapshot. Optional sources that
// are absent leave their fields at a default, but a present source that returns an error ends the
// whole snapshot. The freshness parts are the one required source.
Result<analyticsFreshnessView> monitoringSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy, time::Time now) {
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  if (!deps.Freshness) return Fail(apperr::New("internal.unavailable"));
  auto parts = deps.Freshness->Parts(ctx, pharmacy);
  if (!parts.has_value()) return Fail(analyticsFault(parts.error()));
  // Done before the remaining sources are asked, so the announcement is arranged even if one of
  // them fails and no snapshot is returned.
  if (deps.Deadlines) {
    // A snapshot nobody renews still gets its change announced when a fresh part turns stale.
    if (auto moment = analytics::NextFreshnessChange(*parts, now); !moment.IsZero()) {
      deps.Deadlines->Watch(pharmacy, "data-freshness", moment);
    }
  }
  // Without a mode source the answer names the demo mode as its source. serveReport starts from
  // the value-initialised mode in the same situation.
  analytics::Mode mode = analytics::Mode::kDemo;
  if (deps.Mode) {
    auto m = deps.Mode(ctx, pharmacy);
    if (!m.has_value()) return Fail(analyticsFault(m.error()));
    mode = *m;
  }
  analyticsFreshnessView v;
  // Stands when there is no health source, so that connection has a state in each answer.
  v.connection.state = analytics::String(analytics::ConnectionState::kUnknown);
  if (deps.Health) {
    auto health = deps.Health->Snapshot(pharmacy);
    if (!health.has_value()) return Fail(analyticsFault(health.error()));
    v.connection = connectionViewOf(*health);
  }
  if (deps.Coverage) {
    if (auto report = deps.Coverage->LastOrderCoverage(pharmacy)) v.coverage = orderCoverageViewOf(*report);
  }
  if (deps.Reservations) {
    auto held = deps.Reservations->ReservationProgress(ctx, pharmacy);
    if (!held.has_value()) return Fail(analyticsFault(held.error()));
    // A source may succeed and still have no numbers. Reservations then stays unset, and its key
    // is still written.
    if (*held) v.reservations = analyticsReservationsView{(*held)->Held, (*held)->Total};
  }
  auto history = historyOf(deps, ctx, pharmacy);
  if (!history.has_value()) return Fail(history.error());
  auto sync = orderSyncOf(deps, ctx, pharmacy);
  if (!sync.has_value()) return Fail(sync.error());
  v.refreshing = refreshRunning(deps, pharmacy);
  v.source = analytics::String(mode);
  // Uses the same moment as the deadline above, so the states shown and the announced change rest
  // on one time.
  v.parts = analyticsFreshnessPartViews(analytics::BuildFreshnessPayload(*parts, now));
  v.historyProgress = *history;
  v.analyticsJob = fillJobStatus(deps, pharmacy);
  v.refreshProgress = refreshProgressOf(deps, pharmacy);
  v.orderSync = std::move(*sync);
  return v;
}

// Entry point for callers without a request: it needs the clock but no zone, and leaves the tenant
// check to monitoringSnapshot.
Result<analyticsFreshnessView> MonitoringSnapshot(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy) {
  if (!deps.Now) return Fail(apperr::New("internal.unavailable"));
  return monitoringSnapshot(deps, ctx, pharmacy, deps.Now->Now());
}

// Needs no clock. The tenant check stands here because jobsOf has none; on the route, begin has
// already settled the pharmacy.
Result<analyticsJobsView> MonitoringJobs(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  return jobsOf(deps, ctx, pharmacy);
}

// Returns the job state as JSON text, so a caller can detect a change by comparing two results. It
// takes no context and therefore leaves out history and order sync, which need one. The fill job's
// revision is part of the text, so a new revision gives a new signature.
std::string JobsSignature(const AnalyticsDeps& deps, const tenant::ID& pharmacy) {
  jobsSignatureView v{refreshRunning(deps, pharmacy), fillJobStatus(deps, pharmacy), refreshProgressOf(deps, pharmacy),
                      ""};
  if (deps.Health) {
    // A health error is not reported; the field stays empty and is left out of the text. A
    // marshalling failure below likewise gives an empty string.
    if (auto health = deps.Health->Snapshot(pharmacy)) v.health = analytics::String(health->State);
  }
  auto text = json::Marshal(v);
  return text.has_value() ? *text : std::string();
}

void serveFreshness(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps) {
  auto call = deps.begin(w, r);
  if (!call) return;
  // An exact comparison: view=jobs gives the small answer without the parts, and any other value
  // gives the full snapshot.
  if (r.URL.Query().Get("view") == "jobs") {
    auto jobs = jobsOf(deps, r.Context(), call->Tenant);
    if (!jobs.has_value()) return response::Error(w, jobs.error());
    return response::JSON(w, 200, *jobs);
  }
  auto snapshot = monitoringSnapshot(deps, r.Context(), call->Tenant, call->Now);
  if (!snapshot.has_value()) return response::Error(w, snapshot.error());
  response::JSON(w, 200, *snapshot);
}

void serveRefresh(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps) {
  // Refused before the tenant is looked up, so a deployment with this switch gives the same answer
  // to all callers.
  if (deps.ManagementRefreshOnly) return response::Error(w, apperr::Forbidden("authz.forbidden"));
  auto call = deps.begin(w, r);
  if (!call) return;
  // A timeout of zero or less would end the context at once, so it is treated as a refresh that is
  // not available.
  if (!deps.Refresh || deps.RefreshTimeout <= time::Duration::zero()) return refuseUnavailable(w);
  const bool full = r.URL.Query().Get("window") == "all";
  // A full refresh that cannot be done is refused as a bad window parameter, rather than quietly
  // running the normal refresh.
  if (full && !deps.FullRefresh) return response::Error(w, analyticsInvalidParameter("window"));
  auto [ctx, cancel] = WithTimeout(r.Context(), deps.RefreshTimeout);
  // Releases the timeout on each return path below, including the error answers.
  onExit released(cancel);
  veltrano::Error err =
      full ? deps.FullRefresh->RefreshFull(ctx, call->Tenant) : deps.Refresh->Refresh(ctx, call->Tenant);
  if (!err) return response::NoContent(w);
  // An error without an API code after the context has ended is reported as a timeout. If the
  // source gave its own code, that code is kept.
  if (!apperr::From(err) && ctx.Done()) return response::Error(w, apperr::New("internal.timeout").Wrap(err));
  response::Error(w, analyticsFault(err));
}

// ---- Registration ----

void RegisterAnalytics(recordingMux& mux, std::shared_ptr<const AnalyticsDeps> deps) {
  // With no deps an empty set is used, so the handlers may dereference it and refuse through their
  // own checks. The routes exist either way.
  if (!deps) deps = std::make_shared<const AnalyticsDeps>();
  // Wraps a serve function so that it runs just after begin has succeeded. The handler holds its
  // own share of the deps, which keeps them alive as long as the route, and begin has already
  // checked the location dereferenced here.
  auto started = [deps](serveFn serve) {
    return [deps, serve](http::ResponseWriter& w, http::Request& r) {
      auto call = deps->begin(w, r);
      if (!call) return;
      serve(w, r, call->Tenant, call->Now, *deps->Location, *deps);
    };
  };
  auto route = [&](std::string pattern, http::HandlerFn handler) {
    // Takes the path after the method: in "GET /api/v1/analytics" the blank is at 3, so the path
    // starts at 4. A pattern without a method would be taken whole, since npos plus 1 is 0.
    const auto path = pattern.substr(pattern.find(' ') + 1);
    // Closes the routes under the analytics prefix, staff routes included, by swapping the
    // handler. They stay registered and answer forbidden, while the data-freshness routes keep
    // their handlers.
    if (deps->ManagementReportsOnly && path.starts_with("/api/v1/analytics")) handler = denyManagedAnalytics;
    mux.HandleFunc(std::move(pattern), std::move(handler));
  };
  route("GET /api/v1/analytics", started(serveReport));
  route("GET /api/v1/analytics/daily-performance", started(serveDailyPerformance));
  route("POST /api/v1/analytics/daily-performance/fill", started(serveFillDay));
  route("POST /api/v1/analytics/daily-performance/fill-range", started(serveFillRange));
  route("POST /api/v1/analytics/daily-performance/fill-jobs", started(serveFillJob));
  route("GET /api/v1/analytics/insights", started(serveInsights));
  // For handlers that take the deps directly and do their own start: serveFreshness calls begin
  // first, and serveRefresh calls it after its own refusal check.
  auto plain = [deps](void (*handle)(http::ResponseWriter&, http::Request&, const AnalyticsDeps&)) {
    return [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, *deps); };
  };
  route("GET /api/v1/data-freshness", plain(serveFreshness));
  route("POST /api/v1/data-freshness/refresh", plain(serveRefresh));
  route("GET /api/v1/analytics/staff/status", plain(handleStaffStatus));
  route("POST /api/v1/analytics/staff/password", plain(handleStaffPassword));
  route("POST /api/v1/analytics/staff", plain(handleStaffReport));
}

}  // namespace veltrano::httpapi
