/*
 * Stores one JSON document per tenant and day and reads it back as a rollup. Both directions build
 * the document id first, which refuses a missing tenant or zero day before the store is touched.
 * Saving copies the rollup into a record struct and marshals it; loading unmarshals, checks the
 * stored day and then the layout version, and only then converts back. A missing document and one
 * of another layout give the same empty lookup without an error, while undecodable or misplaced
 * records are errors.
 */
#include "server/internal/repository/analytics/analytics.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/panic.h"

namespace veltrano::repository::analytics {
namespace {

namespace domain = veltrano::analytics;

// The layout a rollup is written in; any other reads as absent, so the day is filled again.
constexpr std::int64_t kRecordVersion = 3;
// Followed by the day, as in analytics-day:2024-03-07. Documents already stored are found only
// under this prefix.
constexpr std::string_view kIDPrefix = "analytics-day:";

// The member order matters beyond looks: recordOf fills this struct by position.
struct productRecord {
  std::string name;
  std::string slug;
  std::string thc;
  std::string cbd;
  double grams = 0;
  double revenue = 0;
  std::int64_t items = 0;
  std::int64_t itemsWithoutFigures = 0;
  std::int64_t orders = 0;
  double avgOrderValue = 0;
  double avgOrderGrams = 0;

  // Fields are written in the order listed here. Empty slug, thc and cbd are left out, whereas
  // figures are written even when zero.
  static void JsonFields(json::Fields<productRecord>& f) {
    f.Field("name", &productRecord::name);
    f.Field("slug", &productRecord::slug, json::kOmitEmpty);
    f.Field("thc", &productRecord::thc, json::kOmitEmpty);
    f.Field("cbd", &productRecord::cbd, json::kOmitEmpty);
    f.Field("grams", &productRecord::grams);
    f.Field("revenue", &productRecord::revenue);
    f.Field("items", &productRecord::items);
    f.Field("itemsWithoutFigures", &productRecord::itemsWithoutFigures);
    f.Field("orders", &productRecord::orders);
    f.Field("avgOrderValue", &productRecord::avgOrderValue);
    f.Field("avgOrderGrams", &productRecord::avgOrderGrams);
  }
};

// The stored form of a day, kept apart from the domain type so that renaming a domain member does
// not change the JSON names.
struct dayRecord {
  json::Value version;  // kept as read: only the integer 3 is the current layout
  std::string day;
  std::int64_t orders = 0;
  double grams = 0;
  double revenue = 0;
  std::int64_t fulfilledOrders = 0;
  std::int64_t fulfilledShippingOrders = 0;
  std::int64_t fulfilledPickupOrders = 0;
  std::int64_t shippingOrders = 0;
  double shippingRevenue = 0;
  double shippingGrams = 0;
  double avgPricePerGram = 0;
  std::int64_t items = 0;
  std::int64_t itemsWithoutFigures = 0;
  double avgOrderValue = 0;
  std::vector<productRecord> products;

  // A new, renamed or reinterpreted field changes the layout; without a new kRecordVersion, older
  // documents would still be taken as current.
  static void JsonFields(json::Fields<dayRecord>& f) {
    f.Field("version", &dayRecord::version);
    f.Field("day", &dayRecord::day);
    f.Field("orders", &dayRecord::orders);
    f.Field("grams", &dayRecord::grams);
    f.Field("revenue", &dayRecord::revenue);
    f.Field("fulfilledOrders", &dayRecord::fulfilledOrders);
    f.Field("fulfilledShippingOrders", &dayRecord::fulfilledShippingOrders);
    f.Field("fulfilledPickupOrders", &dayRecord::fulfilledPickupOrders);
    f.Field("shippingOrders", &dayRecord::shippingOrders);
    f.Field("shippingRevenue", &dayRecord::shippingRevenue);
    f.Field("shippingGrams", &dayRecord::shippingGrams);
    f.Field("avgPricePerGram", &dayRecord::avgPricePerGram);
    f.Field("items", &dayRecord::items);
    f.Field("itemsWithoutFigures", &dayRecord::itemsWithoutFigures);
    f.Field("avgOrderValue", &dayRecord::avgOrderValue);
    f.Field("products", &dayRecord::products);
  }
};

// The version is added here because the rollup itself has none. Figures are copied as they are,
// with no averages recomputed.
dayRecord recordOf(const domain::DayRollup& r) {
  dayRecord d;
  d.version = json::Value::Int(kRecordVersion);
  d.day = r.Day.String();
  d.orders = r.Orders;
  d.grams = r.Grams;
  d.revenue = r.Revenue;
  d.fulfilledOrders = r.FulfilledOrders;
  d.fulfilledShippingOrders = r.FulfilledShippingOrders;
  d.fulfilledPickupOrders = r.FulfilledPickupOrders;
  d.shippingOrders = r.ShippingOrders;
  d.shippingRevenue = r.ShippingRevenue;
  d.shippingGrams = r.ShippingGrams;
  d.avgPricePerGram = r.AvgPricePerGram;
  d.items = r.Items;
  d.itemsWithoutFigures = r.ItemsWithoutFigures;
  d.avgOrderValue = r.AvgOrderValue;
  d.products.reserve(r.Products.size());
  for (const domain::ProductLine& p : r.Products) {
    // Filled by position: neighbouring members share a type, so swapping grams and revenue would
    // compile and store wrong figures.
    d.products.push_back(productRecord{p.Name, p.Slug, p.THC, p.CBD, p.Grams, p.Revenue, p.Items, p.ItemsWithoutFigures,
                                       p.Orders, p.AvgOrderValue, p.AvgOrderGrams});
  }
  return d;
}

// Takes the day from the caller, who must already have compared it with d.day. The record is used
// up, as its product strings are moved out.
domain::DayRollup rollupOf(domain::DayKey day, dayRecord&& d) {
  domain::DayRollup r;
  r.Day = day;
  r.Orders = d.orders;
  r.Grams = d.grams;
  r.Revenue = d.revenue;
  r.FulfilledOrders = d.fulfilledOrders;
  r.FulfilledShippingOrders = d.fulfilledShippingOrders;
  r.FulfilledPickupOrders = d.fulfilledPickupOrders;
  r.ShippingOrders = d.shippingOrders;
  r.ShippingRevenue = d.shippingRevenue;
  r.ShippingGrams = d.shippingGrams;
  r.AvgPricePerGram = d.avgPricePerGram;
  r.Items = d.items;
  r.ItemsWithoutFigures = d.itemsWithoutFigures;
  r.AvgOrderValue = d.avgOrderValue;
  r.Products.reserve(d.products.size());
  for (productRecord& p : d.products) {
    // By position again, in the member order of ProductLine.
    r.Products.push_back(domain::ProductLine{std::move(p.name), std::move(p.slug), std::move(p.thc), std::move(p.cbd),
                                             p.grams, p.revenue, p.items, p.itemsWithoutFigures, p.orders,
                                             p.avgOrderValue, p.avgOrderGrams});
  }
  return r;
}

// The tenant, then the day: both before any store access.
Result<std::string> documentID(const tenant::ID& pharmacy, domain::DayKey day) {
  if (Error err = store::RequireTenant(pharmacy)) {
    return Fail(domain::Error(std::string(domain::kCodeTenantUnknown), err).ToError());
  }
  // A zero day is refused here so that it never becomes part of a document id.
  if (day.IsZero()) return Fail(domain::MalformedError(day.String()));
  return std::string(kIDPrefix) + day.String();
}

}  // namespace

// The check reads the member, because the parameter has been moved from by then and would be null
// even for a valid store.
Rollups::Rollups(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("analytics: nil store");
}

std::shared_ptr<Rollups> NewRollups(std::shared_ptr<store::Store> store) {
  return std::make_shared<Rollups>(std::move(store));
}

Result<domain::RollupLookup> Rollups::DayRollup(const Context& ctx, const tenant::ID& pharmacy, domain::DayKey day) {
  auto id = documentID(pharmacy, day);
  if (!id) return Fail(id.error());
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kDayRollups, *id);
  if (!rec) {
    // A day not yet filled is a normal answer, so it is returned as an empty lookup; other store
    // errors keep their cause.
    if (errors::Is(rec.error(), store::kErrNotFound)) return domain::RollupLookup{};
    return Fail(errors::Errorf("analytics: read %s: %w", *id, rec.error()));
  }
  dayRecord d;
  // Absent fields are no error and a value of the wrong type is, even in a record of another
  // version, since decoding comes before the version check.
  if (Error err = json::Unmarshal(rec->Payload, d))
    return Fail(errors::Errorf("analytics: decode day rollup: %w", err));
  // The day is checked before the version, so a version 2 record with the day 2024-3-07 is an
  // error and not merely absent.
  auto stored = domain::ParseDayKey(d.day);
  if (!stored) return Fail(errors::Errorf("analytics: stored day rollup has an unusable day %q", d.day));
  // Guards against a document saved under the wrong id, whose figures would otherwise be reported
  // for the requested day.
  if (!(*stored == day)) return Fail(errors::Errorf("analytics: record %s holds day %s", *id, stored->String()));
  // The text "3" and a missing version are not integers; an integer without an Int64 value becomes
  // 0, which is not the current version either.
  if (!d.version.IsInteger() || d.version.Int64().value_or(0) != kRecordVersion) return domain::RollupLookup{};
  return domain::RollupLookup{rollupOf(day, std::move(d)), true};
}

Error Rollups::SaveDayRollup(const Context& ctx, const tenant::ID& pharmacy, const domain::DayRollup& rollup) {
  auto id = documentID(pharmacy, rollup.Day);
  if (!id) return id.error();
  // NaN and infinity fail here, before Put, so a document already stored stays as it was.
  auto payload = json::Marshal(recordOf(rollup));
  if (!payload) return errors::Errorf("analytics: encode day rollup %s: %w", rollup.Day.String(), payload.error());
  // The payload is moved but the id is not, as the error text below still names it.
  auto put =
      store_->Documents().Put(ctx, pharmacy, store::kDayRollups, store::PutRequest{*id, std::move(*payload), {}, -1});
  if (!put) return errors::Errorf("analytics: write %s: %w", *id, put.error());
  return Error();
}

}  // namespace veltrano::repository::analytics
