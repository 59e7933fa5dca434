/*
 * Turns shop orders into the order, office row and station order of the domain, and serves them
 * through adapters over an order source. A call checks that the source is set, fetches, translates
 * or passes on the error, and converts what came back; SetStatus also converts on the way in, from
 * domain options to a StatusWrite. The room adapter gathers the orders of several statuses in load
 * before converting them. OfficeRowOf builds on orderOf and inherits its refusal of an unreadable
 * number, while stationOrderOf has no error result.
 */
#include "server/internal/integrations/shop/orderadapter.h"

#include <array>
#include <set>
#include <tuple>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/fingerprint.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// The channel of the order by its delivery type, and for shipped orders its carrier.
analytics::OrderChannel channelOf(const shop::Order& o) {
  analytics::Order a;
  a.DeliveryType = o.DeliveryType;
  a.CarrierFields = o.Carrier;
  return analytics::ChannelOf(a);
}

// The flag keeps an unset value apart from a real zero: unset gives {0, false}, a value of 0 gives
// {0, true}.
std::pair<double, bool> valueOf(const shop::Order& o) {
  if (!o.Value.IsSet()) return {0, false};
  return {o.Value.Value(), true};
}

bool hasText(std::string_view s) { return !text::TrimSpace(s).empty(); }

Error noSource() { return apperr::Internal(kErrNeedOrderSource); }

}  // namespace

std::string Order::SourceDeliveryValue() const {
  return Carrier.ShippingMethod.empty() ? DeliveryType : Carrier.ShippingMethod;
}

Result<orders::Order> orderOf(const shop::Order& o) {
  auto number = orders::ParseOrderNumber(o.Number);
  if (!number) return Fail(number.error());
  orders::Order out;
  out.Number = std::move(*number);
  out.IntakeFingerprint = intakeFingerprint(o);
  out.ShopID = o.ID;
  out.StatusPending = o.StatusPending;
  out.CreatedAt = o.CreatedAt;
  out.Status = orders::ClassifyStatus(o.Status);
  out.Payment = orders::ParsePaymentStatus(o.Payment);
  out.Prescription = orders::ParsePrescriptionStatus(o.Prescription);
  // Taken from the delivery type alone; the carrier texts that channelOf adds play no part here.
  out.Channel = orders::ChannelOf(o.DeliveryType);
  out.DeliveryMethod = o.SourceDeliveryValue();
  out.DeliveryType = o.DeliveryType;
  return out;
}

// The shipping method decides first, then a delivery type of MACHINE, then the channel. A method
// of " ExpressPlus " gives "expressplus"; an unlisted method falls through, so an order on the
// shipping channel ends as "express" with DHL Express and as "standard" with another carrier.
std::string officeDeliveryOf(const shop::Order& o) {
  static constexpr std::array<std::string_view, 6> kMethods = {"PICKUP",   "EXPRESS",  "MACHINE",
                                                               "DELIVERY", "STANDARD", "EXPRESSPLUS"};
  const std::string method = text::ToUpper(text::TrimSpace(o.Carrier.ShippingMethod));
  // The whole word has to match, so EXPRESS doesn't catch EXPRESSPLUS and the order of the list
  // doesn't matter.
  for (std::string_view m : kMethods) {
    if (method == m) return text::ToLowerASCII(m);
  }
  // Tested before the channel, because the switch below has no result for a machine and the word
  // would be lost.
  if (text::EqualFold(o.DeliveryType, "MACHINE")) return "machine";
  const analytics::OrderChannel ch = channelOf(o);
  switch (ch.Channel) {
    case orders::Channel::kPickup: return "pickup";
    case orders::Channel::kShipping: return ch.Carrier == shipping::Carrier::kDHLExpress ? "express" : "standard";
    default: return "unknown";
  }
}

Result<orders::OfficeRow> OfficeRowOf(const shop::Order& o) {
  auto base = orderOf(o);
  if (!base) return Fail(base.error());
  orders::OfficeRow row;
  static_cast<orders::Order&>(row) = std::move(*base);
  row.FirstName = o.Customer.FirstName;
  row.LastName = o.Customer.LastName;
  row.City = o.CustomerCity;
  std::tie(row.Value, row.ValueKnown) = valueOf(o);
  row.Delivery = officeDeliveryOf(o);
  row.PaymentAttribute = std::string(text::TrimSpace(o.PaymentAttribute));
  row.Shipments.reserve(o.Shipments.size());
  for (const OrderShipment& s : o.Shipments) row.Shipments.push_back(orders::Shipment{s.Tracking, s.Carrier});
  row.HasCustomerMessage = hasText(o.CustomerMessage);
  row.HasInternalNote = hasText(o.InternalNotes);
  row.DetailRead = !o.LinesReadAt.IsZero();
  return row;
}

// The number is copied without parsing, so an order that orderOf refuses still becomes a station
// order.
stations::Order stationOrderOf(const shop::Order& o) {
  stations::Order out;
  out.StatusPending = o.StatusPending;
  out.ID = o.ID;
  out.CreatedAt = o.CreatedAt;
  out.Number = o.Number;
  out.IntakeFingerprint = intakeFingerprint(o);
  // A throwaway row lends its CustomerName, so the station shows the name that an office row
  // builds from the same two fields.
  orders::OfficeRow names;
  names.FirstName = o.Customer.FirstName;
  names.LastName = o.Customer.LastName;
  out.DisplayName = names.CustomerName();
  std::tie(out.Value, out.ValueKnown) = valueOf(o);
  out.DeliveryMethod = o.SourceDeliveryValue();
  out.Delivery = officeDeliveryOf(o);
  out.PaymentAttribute = std::string(text::TrimSpace(o.PaymentAttribute));
  out.Reservation = orders::ClassifyStatus(o.Status);
  // A word that can't be parsed leaves the field at its default and doesn't drop the order.
  if (auto p = stations::ParsePaymentStatus(o.Payment)) out.Payment = *p;
  if (auto p = stations::ParsePrescriptionStatus(o.Prescription)) out.Prescription = *p;
  const analytics::OrderChannel ch = channelOf(o);
  switch (ch.Channel) {
    case orders::Channel::kPickup: out.Channel = stations::Channel::kPickup; break;
    case orders::Channel::kShipping: out.Channel = stations::Channel::kShipping; break;
    default: out.Channel = stations::Channel::kUnknown;
  }
  out.Express = ch.Carrier == shipping::Carrier::kDHLExpress;
  out.HasCustomerMessage = hasText(o.CustomerMessage);
  out.HasInternalNote = hasText(o.InternalNotes);
  out.Items.reserve(o.Lines.size());
  for (const Line& l : o.Lines) {
    stations::OrderItem item;
    item.Name = l.Name;
    item.PZN = l.PZN;
    item.ProductKey = l.Slug;
    item.Grams = number64(l.Amount).first;
    out.Items.push_back(std::move(item));
  }
  return out;
}

// Errors other than an unknown order pass unchanged. When the error also carries
// kErrStatusWriteNotApplied, both marks are wrapped, so a caller can still tell with errors::Is
// that the write wasn't applied.
Error NotFoundAsDomain(const Error& err) {
  if (!errors::Is(err, kErrOrderNotKnown)) return err;
  // The source's own text is dropped: the domain answers every source's unknown order alike.
  if (errors::Is(err, kErrStatusWriteNotApplied))
    return errors::Errorf("%w (%w)", orders::kErrNotFound, kErrStatusWriteNotApplied);
  return errors::Errorf("%w", orders::kErrNotFound);
}

Result<orders::Order> OrderAdapter::Order(const Context& ctx, const tenant::ID& tenant,
                                          const orders::OrderNumber& number) {
  if (src == nullptr) return Fail(noSource());
  auto got = src->Order(ctx, tenant, number.String());
  if (!got) return Fail(NotFoundAsDomain(got.error()));
  return orderOf(*got);
}

Result<std::vector<orders::Order>> OrderAdapter::OrdersByStatus(const Context& ctx, const tenant::ID& tenant,
                                                                orders::Status status, const orders::Query& query) {
  if (src == nullptr) return Fail(noSource());
  auto got = src->OrdersByStatus(ctx, tenant, status, ListQuery{query.UpdatedSince, query.Limit});
  if (!got) return Fail(got.error());
  std::vector<orders::Order> out;
  out.reserve(got->size());
  for (const shop::Order& o : *got) {
    // An order whose number can't be parsed is left out and the rest still go through, so the
    // answer can be shorter than the source's list, even below the limit.
    if (auto converted = orderOf(o)) out.push_back(std::move(*converted));
  }
  return out;
}

Result<orders::StatusResult> OrderAdapter::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                     const orders::OrderNumber& number, orders::Status target,
                                                     const orders::WriteOptions& options) {
  if (src == nullptr) return Fail(noSource());
  StatusWrite write;
  write.To = target;
  write.From = options.From;
  write.ID = options.ShopID;
  write.SendMail = options.SendMail;
  write.SendBcc = options.SendBcc;
  write.MailTemplateID = options.MailTemplateID;
  write.MailSubject = options.MailSubject;
  write.MailText = options.MailText;
  write.MailValues = options.MailValues;
  auto outcome = src->SetStatus(ctx, tenant, number.String(), write);
  if (!outcome) return Fail(NotFoundAsDomain(outcome.error()));
  orders::StatusResult r;
  r.CachePending = outcome->CachePending;
  r.Updated = outcome->Updated;
  r.ViaDashboard = outcome->ViaDashboard;
  r.Simulated = outcome->Simulated;
  // This is the status asked for, not one read back; Updated and Changed both carry what the
  // source reported as updated.
  r.Status = target;
  r.Changed = outcome->Updated;
  return r;
}

// One failing status fails the whole load, so callers never get a partial list. Orders come in the
// order of the statuses, and within a status in that of the source.
Result<std::vector<shop::Order>> roomAdapter::load(const Context& ctx, const tenant::ID& tenant,
                                                   const std::vector<orders::Status>& statuses) const {
  if (src == nullptr) return Fail(noSource());
  std::vector<shop::Order> kept;
  std::set<std::string> seen;
  for (orders::Status s : statuses) {
    auto got = src->OrdersByStatus(ctx, tenant, s, ListQuery{});
    if (!got) return Fail(got.error());
    for (shop::Order& o : *got) {
      // An order that changes status between two reads can come back under both; the first copy
      // wins. The set takes its own copy of the number before the order is moved from.
      if (o.Number.empty() || !seen.insert(o.Number).second) continue;
      kept.push_back(std::move(o));
    }
  }
  return kept;
}

// The room is ignored; the statuses passed in decide what is shown.
Result<std::vector<stations::Order>> roomAdapter::RoomOrders(const Context& ctx, const tenant::ID& tenant,
                                                             stations::Room /*room*/,
                                                             const std::vector<orders::Status>& statuses) {
  auto loaded = load(ctx, tenant, statuses);
  if (!loaded) return Fail(loaded.error());
  std::vector<stations::Order> out;
  out.reserve(loaded->size());
  for (const shop::Order& o : *loaded) out.push_back(stationOrderOf(o));
  return out;
}

Result<std::vector<orders::OfficeRow>> roomAdapter::OfficeOrders(const Context& ctx, const tenant::ID& tenant,
                                                                 const orders::OfficeFilter& filter, time::Time now) {
  auto loaded = load(ctx, tenant, stations::InboxStatuses(stations::Room::kOffice));
  if (!loaded) return Fail(loaded.error());
  std::vector<orders::OfficeRow> rows;
  rows.reserve(loaded->size());
  for (const shop::Order& o : *loaded) {
    auto row = OfficeRowOf(o);
    // The listing a row came from isn't relied on: its own status word is classified again, and
    // unknown, complete and canceled rows are dropped along with orders whose number can't be
    // parsed.
    if (!row || !orders::IsKnown(row->Status)) continue;
    if (row->Status == orders::Status::kComplete || row->Status == orders::Status::kCanceled) continue;
    rows.push_back(std::move(*row));
  }
  return orders::FilterOffice(rows, now, filter);
}

}  // namespace veltrano::shop
