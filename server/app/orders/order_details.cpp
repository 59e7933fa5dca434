/*
 * Answers questions about single orders and about the coverage of the last order refresh,
 * converting shop types into the types of the HTTP API. Order details come either from the shop,
 * through the adapters that the pool binds to a pharmacy, or from a local order source; both paths
 * end in detailsAnswer, so they share one view and one not-found error. Lookup uses the same pool
 * and returns the adapter's result as it is. The coverage methods share lastReport and treat a
 * missing piece on the way as no report.
 */
#include "server/app/orders/order_details.h"

#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {

namespace {

// The default also takes in kinds added later, which read "undeclared" until they get a case here.
std::string itemType(inventory::Kind kind) {
  switch (kind) {
    case inventory::Kind::kFlower: return "flower";
    case inventory::Kind::kExtract: return "extract";
    default: return "undeclared";
  }
}

// Keeps a missing number apart from zero: an unset amount gives no value, while a set 0 gives 0.
std::optional<double> numOf(const analytics::Num& n) {
  if (!n.IsSet()) return std::nullopt;
  return n.Value();
}

}  // namespace

// Copies the order field by field and cannot fail. The shipment, customer and delivery address
// values are filled by position, so a reordered field in one of those view types would silently
// put strings in the wrong place.
httpapi::OrderDetailsView orderDetailView(const shop::Order& o) {
  httpapi::OrderDetailsView v;
  v.shipments.reserve(o.Shipments.size());
  for (const shop::OrderShipment& s : o.Shipments) v.shipments.push_back({s.Tracking, s.Carrier});
  // Passed on beside the list, so that an empty list can be told apart from shipments that are not
  // known.
  v.shipmentsKnown = o.ShipmentsKnown;
  v.orderNumber = o.Number;
  v.createdAt = httpapi::instantIfSet(o.CreatedAt);
  v.reservationStatus = o.Status;
  v.paymentStatus = o.Payment;
  v.paymentAttribute = o.PaymentAttribute;
  v.prescriptionStatus = o.Prescription;
  // Only the existence of a prescription document is shown; its ID stays out of the view.
  v.prescriptionAvailable = !o.PrescriptionDocID.empty();
  v.deliveryType = o.DeliveryType;
  v.carrier = o.Carrier.Raw();
  // The shipping method wins when there is one, and the delivery type fills in otherwise, so this
  // can repeat deliveryType.
  v.deliveryValue = o.Carrier.ShippingMethod.empty() ? o.DeliveryType : o.Carrier.ShippingMethod;
  v.customerMessage = o.CustomerMessage;
  v.internalNotes = o.InternalNotes;
  const shop::Customer& c = o.Customer;
  v.customer = {c.FirstName, c.LastName, c.Email, c.Phone, c.Street, c.StreetAdd, c.PostalCode, c.City, c.Country};
  const shipping::Address& d = o.Delivery;
  // Name, street, postal code or city is enough to show an address. A delivery with only a
  // country, phone or email leaves deliveryAddress unset instead of showing a nearly blank block.
  if (!d.Name.empty() || !d.Street.empty() || !d.PostalCode.empty() || !d.City.empty()) {
    v.deliveryAddress = httpapi::OrderDeliveryAddressView{d.Name, d.Street,  d.StreetAdd, d.PostalCode,
                                                          d.City, d.Country, d.Phone,     d.Email};
  }
  v.items.reserve(o.Lines.size());
  for (const shop::Line& l : o.Lines) {
    httpapi::OrderItemView item;
    item.name = l.Name;
    item.slug = l.Slug;
    item.pzn = l.PZN;
    item.type = itemType(l.Kind);
    item.amount = numOf(l.Amount);
    item.pricePerGram = numOf(l.PricePerGram);
    v.items.push_back(std::move(item));
  }
  return v;
}

// Translates the shop's unknown-order error into the orders domain's own not-found error, so
// callers need not know which source answered. Other errors pass through unchanged.
Result<httpapi::OrderDetailsView> detailsAnswer(Result<shop::Order> read) {
  if (!read) {
    if (errors::Is(read.error(), shop::kErrOrderNotKnown)) return Fail(orders::kErrNotFound);
    return Fail(read.error());
  }
  return orderDetailView(*read);
}

// Asks the authoritative adapter. A missing pool gives internal.unavailable, and a failure to bind
// adapters is returned before any order is read.
Result<httpapi::OrderDetailsView> shopOrderDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const orders::OrderNumber& order) {
  if (pool_ == nullptr) return Fail(apperr::New("internal.unavailable"));
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  return detailsAnswer((*adapters)->Authoritative()->Details(ctx, pharmacy, order.String()));
}

// Reads from the local source only and does not fall back to the shop. Without that source the
// answer is data.snapshot_cold, a different code from the missing pool's.
Result<httpapi::OrderDetailsView> cachedOrderDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                   const orders::OrderNumber& order) {
  if (local_ == nullptr) return Fail(apperr::New("data.snapshot_cold"));
  return detailsAnswer(local_->LocalOrder(ctx, pharmacy, order.String()));
}

// The search text goes to the adapter unparsed, so how it is matched is decided there.
Result<httpapi::OrderLookupResult> shopOrderLookup::LookupOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                                 std::string_view text) {
  if (pool_ == nullptr) return Fail(apperr::New("internal.unavailable"));
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  return (*adapters)->Lookup()->LookupOrders(ctx, pharmacy, text);
}

// Keeps the entries in the report's order, one for each covered status. ReuseUnproven is not part
// of this answer; shopFacts is the way to get it.
httpapi::OrderCoverageReport coverageReportOf(const shop::OrderRefreshReport& report) {
  httpapi::OrderCoverageReport out;
  out.Statuses.reserve(report.Coverage.size());
  for (const shop::OrderCoverage& c : report.Coverage) {
    out.Statuses.push_back(httpapi::OrderStatusCoverage{orders::String(c.Status), c.Loaded, static_cast<int>(c.Orders),
                                                        c.OldestCreatedAt, static_cast<int>(c.WindowDays),
                                                        c.Truncated});
  }
  out.Replaced = report.Replaced;
  out.Salvaged = report.Salvaged;
  return out;
}

// Finds the latest refresh report for both public forms below. A missing pool, unbound adapters,
// no coverage reader and no report yet all give an empty result, and the binding error is dropped,
// so callers cannot tell these cases apart.
std::optional<shop::OrderRefreshReport> poolOrderCoverage::lastReport(const tenant::ID& pharmacy) const {
  if (pool_ == nullptr) return std::nullopt;
  // The freshness answer asks outside any request's lifetime.
  auto adapters = pool_->boundAdapters(Context::Background(), pharmacy);
  if (!adapters) return std::nullopt;
  std::shared_ptr<shop::OrderCoverageReader> coverage = (*adapters)->Coverage();
  if (coverage == nullptr) return std::nullopt;
  // The report means something only when found is true, so the flag is checked before it is
  // returned.
  auto [report, found] = coverage->LastOrderCoverage(pharmacy);
  if (!found) return std::nullopt;
  return report;
}

// An empty result means no report could be obtained, which differs from a report whose status list
// is empty.
std::optional<httpapi::OrderCoverageReport> poolOrderCoverage::LastOrderCoverage(const tenant::ID& pharmacy) {
  auto report = lastReport(pharmacy);
  if (!report) return std::nullopt;
  return coverageReportOf(*report);
}

// Gives the three refresh flags without the coverage per status. They are filled by position, so
// their order must match the fields of shopRefreshFacts.
std::optional<shopRefreshFacts> poolOrderCoverage::shopFacts(const tenant::ID& pharmacy) const {
  auto report = lastReport(pharmacy);
  if (!report) return std::nullopt;
  return shopRefreshFacts{report->Replaced, report->Salvaged, report->ReuseUnproven};
}

}  // namespace veltrano::app
