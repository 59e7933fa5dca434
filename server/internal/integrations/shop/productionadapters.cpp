/*
 * Reads one shop order by number and translates it into the record that batch production, weighing
 * or shipping labels work with. The batch production and weighing adapters each pass a read
 * callback to a template shared by their live and local variants. The template calls it at most
 * once, turns not-found into the domain's own error, passes other errors on and copies the fields.
 * Weighing can also hold the answer against an order check before mapping it. Shipments are mapped
 * in place and keep the source's errors.
 */
#include "server/internal/integrations/shop/productionadapters.h"

#include <string>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// Answered by both local adapters when they hold a null source, so a missing local store gives a
// coded error instead of a null dereference.
Error noLocalDetails() { return apperr::New("data.snapshot_cold"); }

// The batch-production order read by number; unknown orders and numbers the orders domain refuses
// are the batch production's not-found.
template <class Read>
Result<batchproduction::SourceOrder> productionOrder(std::string_view number, const Read& read) {
  // Parsing comes first, so a refused number never reaches the source, and the source is asked for
  // the parsed form: "  A-100\t" is read as "A-100".
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return Fail(batchproduction::kErrOrderNotFound);
  Result<shop::Order> got = read(parsed->String());
  if (!got) return Fail(isNotFound(got.error()) ? batchproduction::kErrOrderNotFound : got.error());
  batchproduction::SourceOrder out;
  // The shop's own text, not the parsed number; it is not compared with the number asked for.
  out.Number = got->Number;
  out.Status = orders::ClassifyStatus(got->Status);
  out.Customer.FirstName = got->Customer.FirstName;
  out.Customer.LastName = got->Customer.LastName;
  out.Items.reserve(got->Lines.size());
  for (const Line& l : got->Lines) {
    batchproduction::OrderItem item;
    item.Name = l.Name;
    item.PZN = l.PZN;
    item.ProductKey = l.Slug;
    // The planner refuses a 0 g line as unidentifiable, so an unreadable amount is not an error here.
    item.Grams = batchproduction::Milligrams(number64(l.Amount).first.Int());
    out.Items.push_back(std::move(item));
  }
  return out;
}

// A kind without a weighing counterpart, such as kUndeclared, becomes kUnknown; the line itself
// stays in the order.
weighing::Kind weighingKindOf(inventory::Kind k) {
  switch (k) {
    case inventory::Kind::kFlower: return weighing::Kind::kFlowers;
    case inventory::Kind::kExtract: return weighing::Kind::kExtract;
    default: return weighing::Kind::kUnknown;
  }
}

weighing::Order weighingOrderOf(const weighing::OrderNumber& number, const shop::Order& o) {
  weighing::Order out;
  // The asked number, not the answer's. Without a check nothing compares the two.
  out.Number = number;
  out.Customer.FirstName = o.Customer.FirstName;
  out.Customer.LastName = o.Customer.LastName;
  out.CustomerMessage = std::string(text::TrimSpace(o.CustomerMessage));
  out.InternalNotes = std::string(text::TrimSpace(o.InternalNotes));
  out.Delivery = o.SourceDeliveryValue();
  out.Items.reserve(o.Lines.size());
  for (const Line& l : o.Lines) {
    weighing::Item item;
    item.Name = l.Name;
    item.PZN = l.PZN;
    item.THC = l.THC;
    item.CBD = l.CBD;
    item.Kind = weighingKindOf(l.Kind);
    // 12.5 g gives a target of 12'500 mg. An unset amount, or one MassIn refuses such as -1 g or
    // 10'000.5 g, keeps the line with TargetStated false.
    if (l.Amount.IsSet()) {
      // Without a stated target the weighing domain treats the line's target as unknown.
      if (auto mass = weighing::MassIn(weighing::Unit::kGrams, l.Amount.Value())) {
        item.Target = *mass;
        item.TargetStated = true;
      }
    }
    out.Items.push_back(std::move(item));
  }
  return out;
}

// The weighing order read by number and, with a check, admitted only when the source answered the
// asked order.
template <class Read>
Result<weighing::Order> weighingOrder(const Context& ctx, const tenant::ID& pharmacy,
                                      const weighing::OrderNumber& number, const OrderCheck& check, const Read& read) {
  Result<shop::Order> got = read(number.String());
  // A failed read skips the check and falls through to the error mapping below.
  if (got && check) {
    auto domain = orderOf(*got);
    if (!domain) return Fail(domain.error());
    // Compared before the check runs, so the check never sees another order. Both sides are
    // validated forms, so a shop number " A-100 " matches "A-100".
    if (domain->Number.String() != number.String())
      return Fail(orders::OrderError(orders::kCodeSourceMismatch).ToError());
    if (Error err = check(ctx, pharmacy, *domain)) return Fail(err);
  }
  // Only read errors are translated here; the check's own errors have already returned.
  if (!got) return Fail(isNotFound(got.error()) ? weighing::kErrOrderUnknown : got.error());
  return weighingOrderOf(number, *got);
}

}  // namespace

bool isNotFound(const Error& err) {
  return errors::Is(err, kErrOrderNotKnown) || errors::Is(err, orders::kErrNotFound);
}

// The flag separates a real zero from an amount that is unset or refused by GramsFromFloat. The
// grams count in thousandths: 12.5 gives an Int() of 12'500.
std::pair<inventory::Grams, bool> number64(const analytics::Num& value) {
  if (!value.IsSet()) return {inventory::Grams(), false};
  auto grams = inventory::GramsFromFloat(value.Value());
  if (!grams) return {inventory::Grams(), false};
  return {*grams, true};
}

Result<batchproduction::SourceOrder> batchProductionAdapter::Order(const Context& ctx, const tenant::ID& pharmacy,
                                                                   std::string_view number) {
  return productionOrder(number, [&](const std::string& n) { return reader.read(ctx, pharmacy, n); });
}

Result<batchproduction::SourceOrder> localBatchProductionAdapter::Order(const Context& ctx, const tenant::ID& pharmacy,
                                                                        std::string_view number) {
  return productionOrder(number, [&](const std::string& n) -> Result<shop::Order> {
    // Tested inside the callback, so a refused number is still answered as not found when there is
    // no source.
    if (src == nullptr) return Fail(noLocalDetails());
    return src->LocalOrder(ctx, pharmacy, n);
  });
}

Result<weighing::Order> WeighingAdapter::Order(const Context& ctx, const tenant::ID& pharmacy,
                                               const weighing::OrderNumber& number) {
  return weighingOrder(ctx, pharmacy, number, check, [&](const std::string& n) -> Result<shop::Order> {
    if (src == nullptr) return Fail(apperr::Internal(kErrNeedOrderSource));
    return src->Order(ctx, pharmacy, n);
  });
}

Result<weighing::Order> LocalWeighingAdapter::Order(const Context& ctx, const tenant::ID& pharmacy,
                                                    const weighing::OrderNumber& number) {
  return weighingOrder(ctx, pharmacy, number, check, [&](const std::string& n) -> Result<shop::Order> {
    if (src == nullptr) return Fail(noLocalDetails());
    // Pending orders are an optional capability, looked up by cast on each call; details without
    // it answer through LocalOrder.
    if (const auto* pending = dynamic_cast<const PendingLocalOrderDetails*>(src.get()))
      return pending->LocalOrderIncludingPending(ctx, pharmacy, n);
    return src->LocalOrder(ctx, pharmacy, n);
  });
}

Result<shippinglabels::Shipment> shipmentAdapter::Shipment(const Context& ctx, const tenant::ID& tenant,
                                                           const orders::OrderNumber& order) {
  auto got = reader.read(ctx, tenant, order.String());
  if (!got) return Fail(got.error());
  shippinglabels::Shipment out;
  out.Carrier = shipping::CarrierOf(got->Carrier.Raw());
  out.Address = got->Delivery;
  std::string_view phone = text::TrimSpace(got->Delivery.Phone);
  // The customer's phone stands in only when the delivery phone is blank after trimming; both may
  // be blank, which leaves the phone empty.
  if (phone.empty()) phone = text::TrimSpace(got->Customer.Phone);
  // Has to follow the address copy, which would otherwise put the untrimmed delivery phone back.
  out.Address.Phone = std::string(phone);
  out.WeightGrams = kShipmentWeightGrams;
  out.Pickup = orders::ChannelOf(got->DeliveryType) == orders::Channel::kPickup;
  out.Authoritative = true;
  return out;
}

std::shared_ptr<batchproduction::OrderSource> Adapters::BatchProduction() const {
  return std::make_shared<batchProductionAdapter>(AuthoritativeReader(orders));
}

std::shared_ptr<shippinglabels::ShipmentSource> Adapters::Shipments() const {
  return std::make_shared<shipmentAdapter>(AuthoritativeReader(orders));
}

// Built without a check. The concrete type is returned so that callers can add one through
// WithOrderCheck.
std::shared_ptr<WeighingAdapter> Adapters::Weighing() const { return std::make_shared<WeighingAdapter>(orders); }

}  // namespace veltrano::shop
