/*
 * These tests send requests through an analyticsRig, whose clock, order source, rollups and
 * catalogue are fakes, and check the status, the error code and the JSON that come back. A test
 * first sets up the fakes or removes a dependency, then calls serve, then looks at the calls the
 * fakes recorded to see how far the request got. Table tests take a new rig for each case, so
 * nothing carries over. The rig's clock starts at 11:00 UTC on 2025-03-10, noon in Berlin, and the
 * expected days follow from that unless a test sets another time.
 */
#include "server/internal/httpapi/analytics.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json/value.h"
#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

using analytics::DayKey;

// ---- Routes and registration ----

TEST(AnalyticsRoutes, RegistersTheMountListAndRefusesManagedReports) {
  // Both kinds of deployment register the same patterns; being managed changes the answer, not the
  // mount list.
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "managed" : "pharmacy");
    analyticsRig rig;
    rig.deps.ManagementReportsOnly = managed;
    rig.build();
    EXPECT_EQ(rig.registered, mountList("analytics"));
    for (const auto& pattern : mountList("analytics")) {
      SCOPED_TRACE(pattern);
      // A pattern is a method, one blank and a path, for example "GET /api/v1/analytics".
      const auto blank = pattern.find(' ');
      const auto path = pattern.substr(blank + 1);
      // There is no session here, so the managed 403 must come before the sign-in check, which
      // would answer 401.
      auto rec = rig.serve(pattern.substr(0, blank), path, "{}", std::nullopt);
      if (path.starts_with("/api/v1/analytics") && managed) {
        EXPECT_EQ(rec.Code, 403);
        EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
      } else {
        EXPECT_NE(ErrorCode(rec), "authz.forbidden");
      }
    }
  }
}

TEST(AnalyticsRoutes, BeginNeedsClockZoneAndPharmacy) {
  // Two ways to be the platform: a platform scope without a tenant, and a pharmacist's session
  // whose tenant is the platform scope. Both must be refused alike, so checking the scope alone
  // would not do.
  auto platform = analyticsPharmacist();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  auto platformTenant = analyticsPharmacist();
  platformTenant.Tenant = tenant::PlatformScope;
  struct Case {
    std::string name;
    bool clock, zone;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no clock", false, true, analyticsPharmacist(), 503, "internal.unavailable"},
      {"no zone", true, false, analyticsPharmacist(), 503, "internal.unavailable"},
      {"no session", true, true, std::nullopt, 401, "auth.required"},
      {"platform", true, true, platform, 403, "authz.platform_admin_has_no_tenant_data"},
      {"platform tenant", true, true, platformTenant, 403, "authz.platform_admin_has_no_tenant_data"},
  };
  for (const auto& c : cases) {
    // The POST routes get "{}", which their body checks would refuse with 400, so the expected
    // codes also show that these guards run before the body is judged.
    for (const std::string route :
         {"GET /api/v1/analytics", "GET /api/v1/analytics/daily-performance",
          "POST /api/v1/analytics/daily-performance/fill", "POST /api/v1/analytics/daily-performance/fill-range",
          "POST /api/v1/analytics/daily-performance/fill-jobs", "GET /api/v1/analytics/insights"}) {
      SCOPED_TRACE(c.name + ": " + route);
      analyticsRig rig;
      if (!c.clock) rig.deps.Now = nullptr;
      if (!c.zone) rig.deps.Location.reset();
      const auto blank = route.find(' ');
      auto rec = rig.serve(route.substr(0, blank), route.substr(blank + 1), "{}", c.session);
      EXPECT_EQ(rec.Code, c.status);
      EXPECT_EQ(ErrorCode(rec), c.code);
      // A refused request must not have touched the order source or the rollups.
      EXPECT_TRUE(rig.range->calls.empty());
      EXPECT_TRUE(rig.rollups->lookups.empty());
    }
  }
}

// ---- Ranges ----

TEST(AnalyticsRoutes, RangesResolveToCalendarDaysOfBerlin) {
  struct Case {
    std::string name;
    time::Time now;
    std::string query;
    std::string range, first, last;
    std::size_t count;
    std::string prevFirst, prevLast;
  };
  const auto mid = time::Date(2025, 3, 10, 11);
  // 00:30 local on the day after each change, still the day before in UTC.
  const auto afterSpring = time::Date(2024, 3, 31, 22, 30);
  // 22:30 UTC is 00:30 in Berlin at summer time, already 27 October. "gestern" is therefore the
  // 26th, where counting in UTC would give the 25th.
  const auto autumn = time::Date(2024, 10, 26, 22, 30);
  // A range ends today and is compared with equally many days directly before it: "7tage" on 10
  // March runs from 4 March, against 25 February to 3 March. A bad custom bound becomes today, and
  // bounds in the wrong order are swapped, so a bad start with 8 March as the end gives 8 to 10
  // March. 1 January 2024 to 3 February 2025 is 400 days, of which the last 90 are kept, from 6
  // November.
  const std::vector<Case> cases = {
      {"default", mid, "", "heute", "2025-03-10", "2025-03-10", 1, "2025-03-09", "2025-03-09"},
      {"capital word", mid, "?range=Heute", "heute", "2025-03-10", "2025-03-10", 1, "2025-03-09", "2025-03-09"},
      {"unknown word", mid, "?range=foo", "heute", "2025-03-10", "2025-03-10", 1, "2025-03-09", "2025-03-09"},
      {"blank", mid, "?range=%20", "heute", "2025-03-10", "2025-03-10", 1, "2025-03-09", "2025-03-09"},
      {"gestern", mid, "?range=gestern", "gestern", "2025-03-09", "2025-03-09", 1, "2025-03-08", "2025-03-08"},
      {"7tage trimmed", mid, "?range=%207tage%20", "7tage", "2025-03-04", "2025-03-10", 7, "2025-02-25", "2025-03-03"},
      {"monat", mid, "?range=monat", "monat", "2025-02-09", "2025-03-10", 30, "2025-01-10", "2025-02-08"},
      {"custom swapped", mid, "?range=custom&from=2025-03-10&to=2025-03-01", "custom", "2025-03-01", "2025-03-10", 10,
       "2025-02-19", "2025-02-28"},
      {"custom bad bound", mid, "?range=custom&from=2025-2-3&to=2025-03-08", "custom", "2025-03-08", "2025-03-10", 3,
       "2025-03-05", "2025-03-07"},
      {"custom empty", mid, "?range=custom", "custom", "2025-03-10", "2025-03-10", 1, "2025-03-09", "2025-03-09"},
      {"custom 400 days", mid, "?range=custom&from=2024-01-01&to=2025-02-03", "custom", "2024-11-06", "2025-02-03", 90,
       "2024-08-08", "2024-11-05"},
      {"after spring change", afterSpring, "?range=7tage", "7tage", "2024-03-26", "2024-04-01", 7, "2024-03-19",
       "2024-03-25"},
      {"autumn change day", autumn, "?range=gestern", "gestern", "2024-10-26", "2024-10-26", 1, "2024-10-25",
       "2024-10-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.clock->Set(c.now);
    auto rec = rig.serve("GET", "/api/v1/analytics/daily-performance" + c.query);
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    auto v = json::Parse(rec.Body).value();
    // The answer names the range that was really used, in lower case, so an unknown word shows up
    // as "heute" and not as an error.
    EXPECT_EQ(v.Find("range")->Text(), c.range);
    const auto& days = v.Find("days")->Items();
    const auto& prev = v.Find("prevDays")->Items();
    ASSERT_EQ(days.size(), c.count);
    // The comparison period has to be as long as the range, or the changes in percent would
    // compare unequal spans.
    ASSERT_EQ(prev.size(), c.count);
    EXPECT_EQ(days.front().Text(), c.first);
    EXPECT_EQ(days.back().Text(), c.last);
    EXPECT_EQ(prev.front().Text(), c.prevFirst);
    EXPECT_EQ(prev.back().Text(), c.prevLast);
    // Every day and comparison day was looked up once, days first.
    ASSERT_EQ(rig.rollups->lookups.size(), 2 * c.count);
    EXPECT_EQ(rig.rollups->lookups.front().String(), c.first);
  }
}

TEST(AnalyticsRoutes, ReportCoversLocalMidnightToMidnight) {
  struct Case {
    std::string name;
    time::Time now;
    std::string query;
    time::Time start, end;
  };
  // A local day is not always 24 hours long. On the spring change it runs from 23:00 to 22:00 UTC,
  // 23 hours; on the autumn change from 22:00 to 23:00 UTC the next day, 25 hours. Adding 24 hours
  // to the start would miss the end both times. In the last case the trimmed date wins over the
  // range.
  const std::vector<Case> cases = {
      {"spring change", time::Date(2024, 3, 31, 10), "", time::Date(2024, 3, 30, 23), time::Date(2024, 3, 31, 22)},
      {"autumn change", time::Date(2024, 10, 27, 10), "", time::Date(2024, 10, 26, 22), time::Date(2024, 10, 27, 23)},
      {"date over range", time::Date(2025, 3, 10, 11), "?range=monat&date=%202025-02-03%20", time::Date(2025, 2, 2, 23),
       time::Date(2025, 2, 3, 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.clock->Set(c.now);
    auto rec = rig.serve("GET", "/api/v1/analytics" + c.query);
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    ASSERT_EQ(rig.range->calls.size(), 1u);
    EXPECT_EQ(rig.range->calls[0].start, c.start);
    EXPECT_EQ(rig.range->calls[0].end, c.end);
  }
  analyticsRig rig;
  auto rec = rig.serve("GET", "/api/v1/analytics?range=monat&date=2025-02-03");
  auto v = json::Parse(rec.Body).value();
  // A single date is reported as a custom range of one day, whatever range was asked for beside
  // it.
  EXPECT_EQ(v.Find("range")->Text(), "custom");
  ASSERT_EQ(v.Find("days")->Items().size(), 1u);
  EXPECT_EQ(v.Find("days")->Items()[0].Text(), "2025-02-03");
}

// ---- The report ----

TEST(AnalyticsReport, RefusalsInOrder) {
  struct Case {
    std::string name;
    bool catalogue, range;
    std::string query;
    int status;
    std::string code;
  };
  // The first case lacks both dependencies, so its 503 shows that the catalogue is checked before
  // the source. 30 February has the right shape but is no day, and is refused like the unpadded
  // date. A bad date is an error here, whereas a bad bound of a custom range falls back to today.
  const std::vector<Case> cases = {
      {"no catalogue before no source", false, false, "", 503, "internal.unavailable"},
      {"no source", true, false, "", 409, "analytics.source_unsupported"},
      {"impossible date", true, true, "?date=2025-02-30", 422, "validation.malformed"},
      {"unpadded date", true, true, "?date=2025-2-3", 422, "validation.malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    if (!c.catalogue) rig.deps.Catalogue = nullptr;
    if (!c.range) rig.deps.RangeOrders = nullptr;
    auto rec = rig.serve("GET", "/api/v1/analytics" + c.query);
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(ErrorCode(rec), c.code);
    if (c.code == "validation.malformed") {
      EXPECT_NE(rec.Body.find(R"("params":{"parameter":"date"})"), std::string::npos) << rec.Body;
    }
    // Each of these refusals has to come before any orders are read.
    EXPECT_TRUE(rig.range->calls.empty());
  }
}

TEST(AnalyticsReport, KeepsTheFiftyNewestOrders) {
  struct Case {
    int orders;
    std::int64_t kept;
    bool complete;
  };
  // With exactly 50 orders the sample counts as incomplete, because a full sample cannot show
  // whether there were more. 49 is the largest number that is reported as complete.
  for (const auto& c : std::vector<Case>{{49, 49, true}, {50, 50, false}, {120, 50, false}}) {
    SCOPED_TRACE(c.orders);
    analyticsRig rig;
    for (int i = 0; i < c.orders; ++i) {
      analytics::Order o;
      o.Number = std::to_string(i);
      // Ascending times, with the newest in the middle of the list so the sort has work to do.
      o.CreatedAt = time::Date(2025, 3, 10, 6).Add(std::chrono::seconds((i * 37) % c.orders));
      o.ReservationStatus = "new";
      rig.range->orders.push_back(o);
    }
    auto rec = rig.serve("GET", "/api/v1/analytics");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    auto v = json::Parse(rec.Body).value();
    const auto* sample = v.Find("sample");
    EXPECT_EQ(sample->Find("limit")->Int64().value(), 50);
    EXPECT_EQ(sample->Find("orders")->Int64().value(), c.kept);
    EXPECT_EQ(sample->Find("complete")->AsBool(), c.complete);
    EXPECT_EQ(v.Find("orders")->Int64().value(), c.kept);
  }
}

TEST(AnalyticsReport, NewestFirstIsStable) {
  analyticsRig rig;
  // Equal times keep the source's order; only the two newest are cut off at 50.
  for (int i = 0; i < 52; ++i) {
    analytics::Order o;
    o.CreatedAt = time::Date(2025, 3, 10, i < 2 ? 9 : 7);
    // The last two orders have the same time as the 48 before them, so only their position decides
    // that they drop out. A sort that did not keep the order of equals could let them in and
    // change the counts, for example to 46 new and 4 canceled.
    o.ReservationStatus = i < 50 ? "new" : "canceled";
    rig.range->orders.push_back(o);
  }
  rig.range->orders[0].ReservationStatus = "canceled";
  rig.range->orders[1].ReservationStatus = "canceled";
  auto rec = rig.serve("GET", "/api/v1/analytics");
  ASSERT_EQ(rec.Code, 200);
  // The two newest (canceled) and 48 of the older "new" orders; the last two (canceled) are dropped.
  EXPECT_NE(rec.Body.find(R"("byStatus":[{"status":"new","orders":48},{"status":"canceled","orders":2}])"),
            std::string::npos)
      << rec.Body;
}

TEST(AnalyticsReport, GoldenView) {
  analyticsRig rig;
  analytics::Order paid;
  paid.Number = "A-1";
  paid.CreatedAt = time::Date(2025, 3, 10, 8);
  paid.DeliveryType = "pickup";
  paid.ReservationStatus = "new";
  paid.PaymentStatus = "paid";
  analytics::Item item;
  item.Name = "Blüte";
  item.Key = "k1";
  // 2 grams at 10 give a revenue of 20. With the purchase price of 6 from the catalogue entry the
  // margin is 2 * (10 - 6) = 8, which is 40 percent of 20.
  item.Amount = analytics::NewNum(2);
  item.PricePerGram = analytics::NewNum(10);
  paid.Items.push_back(item);
  analytics::Order shipped;
  shipped.Number = "A-2";
  shipped.CreatedAt = time::Date(2025, 3, 10, 9);
  shipped.DeliveryType = "STANDARD";
  // The blanks around the carrier and the words after its name must not keep the order from being
  // counted under "dhl".
  shipped.CarrierFields.Carrier = " DHL Paket ";
  // An empty status is listed as "unbekannt" but does not raise unrecognisedStatusOrders, which
  // stays 0.
  shipped.ReservationStatus = "";
  // The payment status is compared with its case: "Paid" is not "paid", so this order lands in
  // otherOrders.
  shipped.PaymentStatus = "Paid";
  // Without a price the item counts under itemsWithoutFigures and makes the revenue partial. Its
  // gram is left out of the total, which stays 2, and the averages rest on one of two orders, a
  // coverage of 50 percent.
  analytics::Item unpriced;
  unpriced.Name = "Extrakt";
  unpriced.Amount = analytics::NewNum(1);
  shipped.Items.push_back(unpriced);
  rig.range->orders = {paid, shipped};
  // The entry is matched to the order's item by the key "k1"; the last field is the purchase price
  // that the margin needs.
  rig.catalogue->entries = {{"k1", "", "", analytics::NewNum(6)}};
  rig.deps.Mode = [](const Context&, const tenant::ID&) -> Result<analytics::Mode> {
    return analytics::Mode::kPartnerAPI;
  };
  auto rec = rig.serve("GET", "/api/v1/analytics");
  ASSERT_EQ(rec.Code, 200);
  // The whole body is compared as text, so the order of the members and the spelling of numbers,
  // such as 20 and not 20.0, are part of what is fixed here.
  EXPECT_EQ(rec.Body,
            R"({"generatedAt":"2025-03-10T11:00:00Z","mode":"partner-api","range":"heute","days":["2025-03-10"],)"
            R"("sample":{"limit":50,"orders":2,"complete":true},"orders":2,)"
            R"("byStatus":[{"status":"new","orders":1},{"status":"unbekannt","orders":1}],)"
            R"("unrecognisedStatusOrders":0,"ordersWithoutItems":0,"itemsWithoutFigures":1,"items":1,"grams":2,)"
            R"("revenue":{"total":20,"partial":true},)"
            R"("payment":{"paidOrders":1,"openOrders":0,"otherOrders":1,"paidRevenue":20,"openRevenue":0,)"
            R"("otherRevenue":0},"margin":{"total":8,"basis":20,"avgPct":40},)"
            R"("channel":{"pickup":1,"shipping":1,"unknown":0,"dhl":1,"dhlExpress":0,"otherCarrier":0},)"
            R"("averages":{"basis":1,"coveragePct":50,"revenuePerOrder":20,"gramsPerOrder":2,"itemsPerOrder":1}})"
            "\n");
}

TEST(AnalyticsReport, MarginWithoutPurchasePricesIsNull) {
  analyticsRig rig;
  analytics::Order o;
  o.CreatedAt = time::Date(2025, 3, 10, 8);
  analytics::Item item;
  item.Amount = analytics::NewNum(1);
  item.PricePerGram = analytics::NewNum(9.5);
  o.Items.push_back(item);
  rig.range->orders = {o};
  auto rec = rig.serve("GET", "/api/v1/analytics");
  // With a basis of 0 there is nothing to take a percentage of, so avgPct is null, while the total
  // and the basis stay plain zeros.
  EXPECT_NE(rec.Body.find(R"("margin":{"total":0,"basis":0,"avgPct":null})"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("mode":"demo")"), std::string::npos);
}

TEST(AnalyticsReport, CensusDeadlineAndItsFault) {
  struct Case {
    std::string name;
    std::chrono::milliseconds budget;
    analyticsRange::Behaviour behaviour;
    int status;
    std::string code;
    bool warned;
  };
  // With 5200 ms the census gets a deadline five seconds before the request's own, about 200 ms
  // from the start, and the rest is left for answering. A pure timeout becomes the 503 with a
  // warning. If the timeout comes joined with another error, that error decides the answer and no
  // warning is logged. 4000 ms is too short to take five seconds from, so the census keeps the
  // request's deadline.
  const std::vector<Case> cases = {
      {"shortened census runs out", std::chrono::milliseconds(5200), analyticsRange::kBlock, 503,
       "data.run_budget_spent", true},
      {"joined error with a plain branch", std::chrono::milliseconds(5200), analyticsRange::kBlockThenJoinPlain, 500,
       "internal.error", false},
      {"joined error with an analytics branch", std::chrono::milliseconds(5200), analyticsRange::kBlockThenJoinCoded,
       502, "analytics.day_fill_failed", false},
      {"short budget keeps the request's context", std::chrono::milliseconds(4000), analyticsRange::kAtOnce, 200, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.range->behaviour = c.behaviour;
    auto recorder = std::make_shared<log::Recorder>();
    auto previous = log::Default();
    // The default logger belongs to the whole process, so it is swapped for this one request and
    // put back before the checks. An ASSERT that ends the test early then cannot leave the
    // recorder installed.
    log::SetDefault(log::Logger(recorder));
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.budget);
    // Taken from the context itself, so that the deadline the source saw can be compared exactly
    // and not within a tolerance.
    const auto requestDeadline = ctx.Deadline();
    auto rec = rig.serve("GET", "/api/v1/analytics", "", analyticsPharmacist(), ctx);
    cancel();
    log::SetDefault(previous);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    ASSERT_EQ(rig.range->calls.size(), 1u);
    ASSERT_TRUE(rig.range->calls[0].deadline.has_value());
    if (c.budget > std::chrono::seconds(5)) {
      EXPECT_EQ(*rig.range->calls[0].deadline, *requestDeadline - std::chrono::seconds(5));
    } else {
      EXPECT_EQ(*rig.range->calls[0].deadline, *requestDeadline);
    }
    bool warned = false;
    {
      // The recorder's list is read under its own mutex.
      std::lock_guard lock(recorder->mu);
      for (const auto& r : recorder->records) {
        // The message is matched word for word, so rewording the log line means changing it here
        // as well.
        if (r.message == "analytics: the report census ran out of the request's time") warned = true;
      }
    }
    EXPECT_EQ(warned, c.warned);
  }
}

// ---- Fault mapping ----

TEST(AnalyticsFault, MapsAnalyticsErrorsByRegistry) {
  // No error goes in and none comes out, so a caller may pass a result's error through without
  // testing it first.
  EXPECT_FALSE(analyticsFault({}));
  auto api = apperr::Conflict("resource.conflict");
  // An error that already is an API error keeps its code, and one that is neither kind is handed
  // back as the same error.
  EXPECT_EQ(apperr::From(analyticsFault(api))->Code(), "resource.conflict");
  auto plain = errors::New("plain");
  EXPECT_EQ(analyticsFault(plain), plain);

  auto timeout = analytics::TimeoutError(std::chrono::minutes(3));
  // The timeout is wrapped once, so the mapping has to search the chain and not just look at the
  // outermost error.
  auto mapped = apperr::From(analyticsFault(errors::Wrap("fill", timeout)));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Code(), "internal.timeout");
  EXPECT_EQ(mapped->Params().Find("timeout")->AsString(), "3m0s");
  // The mapped error still contains the original, so callers can go on testing for the timeout
  // with errors::Is.
  EXPECT_TRUE(errors::Is(analyticsFault(timeout), timeout));

  // A code that the registry does not know must not reach the client; it is replaced by
  // "internal.error".
  auto unknown = analytics::Error("analytics.no_such_code").ToError();
  mapped = apperr::From(analyticsFault(unknown));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Code(), "internal.error");
  EXPECT_EQ(apperr::From(analyticsFault(analytics::Error("tenant.unknown").ToError()))->Status(), 403);
}

// ---- Daily performance and insights ----

analytics::DayRollup rollupOf(DayKey day, std::int64_t orders, std::int64_t shipped, double revenue) {
  analytics::DayRollup r;
  r.Day = day;
  r.Orders = orders;
  r.ShippingOrders = shipped;
  r.Revenue = revenue;
  return r;
}

TEST(AnalyticsPerformance, GoldenViewWithUndefinedChange) {
  analyticsRig rig;
  // Five shipping orders out of three orders would leave -2 for pickup; the expected body has 0,
  // so the difference is cut off at zero.
  auto today = rollupOf(DayKey(2025, 3, 10), 3, 5, 120.5);
  analytics::ProductLine line;
  line.Name = "Blüte";
  line.Grams = 5;
  line.Revenue = 120.5;
  line.Items = 2;
  line.Orders = 2;
  line.AvgOrderValue = 60.25;
  line.AvgOrderGrams = 2.5;
  today.Products = {line};
  today.Grams = 5;
  today.Items = 2;
  // The averages agree with the sums: 120.5 / 5 = 24.1 per gram and 120.5 / 3 = 40.17 per order,
  // rounded. With a single stored day the aggregate must therefore repeat that day's figures.
  today.AvgPricePerGram = 24.1;
  today.AvgOrderValue = 40.17;
  rig.rollups->stored[DayKey(2025, 3, 10)] = today;
  auto rec = rig.serve("GET", "/api/v1/analytics/daily-performance");
  ASSERT_EQ(rec.Code, 200);
  const std::string zeroTotals =
      R"("orders":0,"grams":0,"revenue":0,"shippingOrders":0,"pickupOrders":0,"fulfilledOrders":0,)"
      R"("fulfilledShippingOrders":0,"fulfilledPickupOrders":0,"shippingRevenue":0,"shippingGrams":0,)"
      R"("avgPricePerGram":0,"avgOrderValue":0,"items":0,"itemsWithoutFigures":0,"products":[])";
  const std::string product =
      R"({"name":"Blüte","grams":5,"revenue":120.5,"items":2,"itemsWithoutFigures":0,"orders":2,)"
      R"("avgOrderValue":60.25,"avgOrderGrams":2.5})";
  // The day before is not stored, so it is listed in missingPrev, complete is false and the
  // previous totals are zeros. A change from zero to something has no percentage and is null; a
  // change from zero to zero is 0, as for pickupOrders.
  EXPECT_EQ(rec.Body,
            R"({"supported":true,"range":"heute","today":"2025-03-10","days":["2025-03-10"],)"
            R"("prevDays":["2025-03-09"],"missing":[],"missingPrev":["2025-03-09"],"complete":false,)"
            R"("series":[{"day":"2025-03-10","orders":3,"grams":5,"revenue":120.5,"shippingOrders":5,)"
            R"("pickupOrders":0,"fulfilledOrders":0,"fulfilledShippingOrders":0,"fulfilledPickupOrders":0,)"
            R"("shippingRevenue":0,"shippingGrams":0,"avgPricePerGram":24.1,"avgOrderValue":40.17,"items":2,)"
            R"("itemsWithoutFigures":0,"products":[)" +
                product +
                R"(]}],"aggregate":{"orders":3,"grams":5,"revenue":120.5,"shippingOrders":5,"pickupOrders":0,)"
                R"("fulfilledOrders":0,"fulfilledShippingOrders":0,"fulfilledPickupOrders":0,"shippingRevenue":0,)"
                R"("shippingGrams":0,"avgPricePerGram":24.1,"avgOrderValue":40.17,"items":2,)"
                R"("itemsWithoutFigures":0,"products":[)" +
                product + R"(]},"previous":{)" + zeroTotals +
                R"(},"change":{"orders":null,"grams":null,"revenue":null,"shippingOrders":null,)"
                R"("pickupOrders":0,"shippingRevenue":0,"shippingGrams":0,"avgPricePerGram":null,)"
                R"("avgOrderValue":null}})"
                "\n");
}

TEST(AnalyticsPerformance, ChangeAgainstThePreviousDays) {
  analyticsRig rig;
  // Orders go from 2 to 4, up 100 percent, and revenue from 100 to 150, up 50. Pickup is 4 - 1 = 3
  // against 2 - 1 = 1, up 200. Both days are stored, so the answer is complete.
  rig.rollups->stored[DayKey(2025, 3, 10)] = rollupOf(DayKey(2025, 3, 10), 4, 1, 150);
  rig.rollups->stored[DayKey(2025, 3, 9)] = rollupOf(DayKey(2025, 3, 9), 2, 1, 100);
  auto rec = rig.serve("GET", "/api/v1/analytics/daily-performance");
  ASSERT_EQ(rec.Code, 200);
  EXPECT_NE(rec.Body.find(R"("change":{"orders":100,"grams":0,"revenue":50,"shippingOrders":0,"pickupOrders":200,)"),
            std::string::npos)
      << rec.Body;
  EXPECT_NE(rec.Body.find(R"("complete":true)"), std::string::npos);
}

TEST(AnalyticsPerformance, LookupFailureAndSnapshotGuards) {
  analyticsRig rig;
  // A failed lookup fails the whole answer with the error's own code; the day is not passed off as
  // missing.
  rig.rollups->lookupErr = analytics::Error("analytics.day_fill_failed").ToError();
  auto rec = rig.serve("GET", "/api/v1/analytics/daily-performance");
  EXPECT_EQ(rec.Code, 502);
  EXPECT_EQ(ErrorCode(rec), "analytics.day_fill_failed");

  analyticsRig snap;
  snap.rollups->stored[DayKey(2025, 3, 10)] = rollupOf(DayKey(2025, 3, 10), 1, 0, 10);
  // The snapshot is called without a request, and its empty query falls back to today just as the
  // route does.
  auto view = DailyPerformanceSnapshot(snap.deps, Context::Background(), kAnalyticsPharmacy, {});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->today, "2025-03-10");
  EXPECT_EQ(view->series.size(), 1u);
  // No session has been checked on this path, so the snapshot itself must refuse an empty tenant
  // and the platform scope.
  for (const auto& bad : {tenant::ID(), tenant::PlatformScope}) {
    auto refused = DailyPerformanceSnapshot(snap.deps, Context::Background(), bad, {});
    EXPECT_EQ(apperr::From(refused.error())->Code(), "authz.forbidden");
  }
  // No mux is involved here: the dependencies are passed in on each call, so the change takes
  // effect at once.
  snap.deps.Rollups = nullptr;
  auto unavailable = DailyPerformanceSnapshot(snap.deps, Context::Background(), kAnalyticsPharmacy, {});
  EXPECT_EQ(apperr::From(unavailable.error())->Code(), "internal.unavailable");
}

TEST(AnalyticsInsights, MonthByDefaultWithSevenWeekdays) {
  analyticsRig rig;
  // 2025-03-10 is a Monday, 2025-03-09 a Sunday.
  rig.rollups->stored[DayKey(2025, 3, 10)] = rollupOf(DayKey(2025, 3, 10), 5, 2, 50);
  // Pickup is (5 - 2) + (1 - 1) = 3 and shipping 2 + 1 = 3, so pickup is 3 of 6, or 50 percent.
  rig.rollups->stored[DayKey(2025, 3, 9)] = rollupOf(DayKey(2025, 3, 9), 1, 1, 10);
  auto rec = rig.serve("GET", "/api/v1/analytics/insights");
  ASSERT_EQ(rec.Code, 200);
  auto v = json::Parse(rec.Body).value();
  // Without a range the insights cover the month, whereas the other reports default to today. Two
  // of the 30 days are stored, which leaves 28 missing.
  EXPECT_EQ(v.Find("range")->Text(), "monat");
  EXPECT_EQ(v.Find("days")->Items().size(), 30u);
  EXPECT_EQ(v.Find("missing")->Items().size(), 28u);
  const auto* in = v.Find("insights");
  EXPECT_EQ(in->Find("days")->Int64().value(), 2);
  EXPECT_EQ(in->Find("pickup")->Int64().value(), 3);
  EXPECT_EQ(in->Find("shipping")->Int64().value(), 3);
  EXPECT_EQ(in->Find("pickupPct")->Int64().value(), 50);
  const auto& weekdays = in->Find("weekdays")->Items();
  // Seven entries are expected although two weekdays have data, and they start with Monday, so a
  // client can draw them as they come.
  ASSERT_EQ(weekdays.size(), 7u);
  EXPECT_EQ(weekdays.front().Find("weekday")->Text(), "monday");
  EXPECT_EQ(weekdays.front().Find("pickup")->Int64().value(), 3);
  EXPECT_EQ(weekdays.back().Find("weekday")->Text(), "sunday");
  EXPECT_EQ(weekdays.back().Find("shipping")->Int64().value(), 1);
  EXPECT_TRUE(in->Find("topProducts")->IsArray());

  // A new rig without rollups: the lists must still be there, products as an empty array and not
  // null, weekdays with zeros.
  analyticsRig empty;
  rec = empty.serve("GET", "/api/v1/analytics/insights?range=heute");
  EXPECT_NE(rec.Body.find(R"("topProducts":[])"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"({"weekday":"sunday","pickup":0,"shipping":0})"), std::string::npos);
}

// ---- Fills ----

TEST(AnalyticsFill, OneDay) {
  struct Case {
    std::string name;
    std::string body;
    int rollups;  // what the filler gives back; -1 fails with source unsupported
    int status;
    std::string code;
    bool filled;
  };
  // A blank day counts as missing, a day that does not exist as malformed, and blanks around a
  // good day are trimmed. The answer holds one rollup, so two from the filler are an internal
  // error and not a choice between them.
  const std::vector<Case> cases = {
      {"blank day", R"({"dayKey":"  "})", 1, 400, "request.missing_parameter", false},
      {"missing day", R"({})", 1, 400, "request.missing_parameter", false},
      {"impossible day", R"({"dayKey":"2025-02-30"})", 1, 422, "validation.malformed", false},
      {"not an object", R"(["2025-03-01"])", 1, 400, "", false},
      {"unknown member", R"({"dayKey":"2025-03-01","x":1})", 1, 400, "", false},
      {"one rollup", R"({"dayKey":" 2025-03-01 "})", 1, 200, "", true},
      {"two rollups", R"({"dayKey":"2025-03-01"})", 2, 500, "internal.error", true},
      {"no source", R"({"dayKey":"2025-03-01"})", -1, 409, "analytics.source_unsupported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.rollups->give = c.rollups;
    auto rec = rig.serve("POST", "/api/v1/analytics/daily-performance/fill", c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    // An empty code means that the case makes no claim about it, since those refusals come from
    // reading the body.
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
    // This tells refusals before the filler from failures after it: the last two failing cases did
    // reach the filler.
    EXPECT_EQ(!rig.rollups->fills.empty(), c.filled);
    if (c.code == "request.missing_parameter" || c.code == "validation.malformed") {
      EXPECT_NE(rec.Body.find(R"("parameter":"dayKey")"), std::string::npos) << rec.Body;
    }
    if (c.status == 200) {
      EXPECT_TRUE(rec.Body.starts_with(R"({"dayKey":"2025-03-01","rollup":{"day":"2025-03-01","orders":1,)"))
          << rec.Body;
    }
  }
}

// Repeats one day n times, since the limit concerns the number of entries and not of different
// days; dayList(2) gives {"dayKeys":["2025-01-01","2025-01-01"]}.
std::string dayList(int n) {
  std::string out = R"({"dayKeys":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"("2025-01-01")");
  return out + "]}";
}

TEST(AnalyticsFill, ListedDays) {
  struct Case {
    std::string name;
    std::string body;
    int rollups;
    int status;
    std::string expect;  // a part of the answer
    std::vector<std::string> filled;
  };
  // 180 entries are the most that pass, counted as sent: the duplicates are neither merged nor
  // dropped, and each one reaches the filler. A day that cannot be read fails by itself while the
  // others are filled, so the status stays 200 and the caller has to look at "failed".
  const std::vector<Case> cases = {
      {"no entries", R"({"dayKeys":[]})", 1, 400, R"("code":"request.missing_parameter")", {}},
      {"181 entries",
       dayList(181),
       1,
       400,
       R"("code":"request.invalid_parameter","params":{"count":181,"limit":180,"parameter":"dayKeys"})",
       {}},
      {"180 duplicates pass on", dayList(180), 1, 200, R"("failed":[])", std::vector<std::string>(180, "2025-01-01")},
      {"bad month beside a good day",
       R"({"dayKeys":["2025-13-01"," 2025-03-01"]})",
       1,
       200,
       R"("failed":[{"dayKey":"2025-13-01","error":{"code":"validation.malformed","params":{"parameter":"dayKeys"},)",
       {"2025-03-01"}},
      {"fill error after parse failures",
       R"({"dayKeys":[" 2025-03-01","x","2025-03-02"]})",
       -1,
       200,
       R"("filled":[],"failed":[{"dayKey":"x","error":{"code":"validation.malformed","params":{"parameter":"dayKeys"},"number":)",
       {"2025-03-01", "2025-03-02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.rollups->give = c.rollups;
    auto rec = rig.serve("POST", "/api/v1/analytics/daily-performance/fill-range", c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_NE(rec.Body.find(c.expect), std::string::npos) << rec.Body;
    // The days of all calls are joined in order, so the check covers which days were asked for and
    // not how they were split into calls.
    std::vector<std::string> asked;
    for (const auto& call : rig.rollups->fills) {
      for (const auto& d : call) asked.push_back(d.String());
    }
    EXPECT_EQ(asked, c.filled);
  }
  // On a fill error every kept day fails with the mapped fault, in request order, text as sent.
  analyticsRig rig;
  rig.rollups->give = -1;
  auto rec = rig.serve("POST", "/api/v1/analytics/daily-performance/fill-range",
                       R"({"dayKeys":[" 2025-03-01","x","2025-03-02"]})");
  auto v = json::Parse(rec.Body).value();
  const auto& failed = v.Find("failed")->Items();
  ASSERT_EQ(failed.size(), 3u);
  // "x" was sent second but stands first, because the days that could not be read are listed
  // before those the filler failed on. The leading blank is kept so that the caller can match the
  // text it sent.
  EXPECT_EQ(failed[1].Find("dayKey")->Text(), " 2025-03-01");
  EXPECT_EQ(failed[1].Find("error")->Find("code")->Text(), "analytics.source_unsupported");
  EXPECT_EQ(failed[2].Find("dayKey")->Text(), "2025-03-02");
}

TEST(AnalyticsFill, Jobs) {
  struct Case {
    std::string name;
    bool rollups, supports, jobs;
    std::string body;
    int status;
    std::string code;
  };
  // The cases follow the order of the checks: rollups, then support by the source, then the jobs,
  // then the body. Unlike fill-range, one bad entry refuses the whole list. The clock stands at 10
  // March, so the 11th is refused as a future day and the 10th is still allowed.
  const std::vector<Case> cases = {
      {"no rollups", false, false, false, R"({"dayKeys":["2025-03-10"]})", 503, "internal.unavailable"},
      {"unsupported before no jobs", true, false, false, R"({"dayKeys":["2025-03-10"]})", 409,
       "analytics.source_unsupported"},
      {"no jobs", true, true, false, R"({"dayKeys":["2025-03-10"]})", 503, "internal.unavailable"},
      {"no entries", true, true, true, R"({"dayKeys":[]})", 400, "request.missing_parameter"},
      {"181 entries", true, true, true, dayList(181), 400, "request.invalid_parameter"},
      {"bad entry refuses all", true, true, true, R"({"dayKeys":["2025-03-01","2025-13-01"]})", 422,
       "validation.malformed"},
      {"tomorrow", true, true, true, R"({"dayKeys":["2025-03-01","2025-03-11"]})", 400, "request.invalid_parameter"},
      {"today", true, true, true, R"({"dayKeys":["2025-03-10"," 2025-03-09 "]})", 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    rig.rollups->supports = c.supports;
    if (!c.rollups) rig.deps.Rollups = nullptr;
    std::shared_ptr<analytics::FillJobs> jobs;
    // The job does not run on this thread, so the counter is atomic, and the lambda holds a share
    // of its own.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    if (c.jobs) {
      jobs = analytics::NewFillJobs(Context::Background(), std::chrono::seconds(360),
                                    [runs](const Context&, const tenant::ID&, const std::vector<DayKey>& days) {
                                      ++*runs;
                                      analytics::FillResult out;
                                      for (const auto& d : days) out.Rollups.push_back(rollupOf(d, 1, 0, 1));
                                      return out;
                                    });
      rig.deps.FillJobs = jobs;
    }
    auto rec = rig.serve("POST", "/api/v1/analytics/daily-performance/fill-jobs", c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    if (c.code == "request.invalid_parameter") {
      // The parameter stands alone here; fill-range also gives the count and the limit for the
      // same refusal.
      EXPECT_NE(rec.Body.find(R"("params":{"parameter":"dayKeys"})"), std::string::npos) << rec.Body;
    }
    if (c.status == 202) {
      // The answer describes the job as it was taken on: two days in total and none completed,
      // however fast the filler is.
      EXPECT_TRUE(rec.Body.starts_with(R"({"state":"running","total":2,"completed":0,"revision":)")) << rec.Body;
      analytics::CloseFillJobs(jobs);
      // The status has to stay readable after the jobs are closed.
      auto status = fillJobStatus(rig.deps, kAnalyticsPharmacy);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->total, 2);
    } else {
      // The pointer is null in the cases without jobs, so closing has to accept that.
      analytics::CloseFillJobs(jobs);
      // A refused request must leave no trace: the filler did not run and the pharmacy has no job
      // to report on.
      EXPECT_EQ(*runs, 0);
      EXPECT_FALSE(fillJobStatus(rig.deps, kAnalyticsPharmacy).has_value());
    }
  }
}

TEST(AnalyticsFill, FailedJobCarriesItsErrorBody) {
  analyticsRig rig;
  auto jobs = analytics::NewFillJobs(
      Context::Background(), std::chrono::seconds(360),
      [](const Context&, const tenant::ID&, const std::vector<DayKey>&) {
        return analytics::FillResult{{}, analytics::Error("analytics.day_fill_failed").ToError()};
      });
  rig.deps.FillJobs = jobs;
  // Submitted directly, without the route, because the subject is how a failure inside the job is
  // reported later.
  ASSERT_TRUE(jobs->Submit(kAnalyticsPharmacy, {DayKey(2025, 3, 1)}).has_value());
  auto status = fillJobStatus(rig.deps, kAnalyticsPharmacy);
  // The job ends on its own time, so the status is polled each millisecond while it is "running".
  // The 5000 rounds, at least five seconds, make a stuck job fail the test and not hang it.
  for (int i = 0; i < 5000 && status && status->state == "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = fillJobStatus(rig.deps, kAnalyticsPharmacy);
  }
  analytics::CloseFillJobs(jobs);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "failed");
  ASSERT_TRUE(status->error.has_value());
  // The filler's error reaches the status as a full error body, with its code and the number that
  // belongs to the code, not as bare text.
  EXPECT_EQ(status->error->code, "analytics.day_fill_failed");
  EXPECT_EQ(status->error->number, "VT-9001");
}

}  // namespace
}  // namespace veltrano::httpapi
