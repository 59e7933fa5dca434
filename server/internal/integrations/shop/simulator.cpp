/*
 * Answers one pharmacy's shop reads and writes from a state held in memory. Every operation passes
 * enter first, which refuses an ended context or another pharmacy, then checks its own arguments,
 * and takes mu only after that, so a refused call never waits for the lock. Order numbers are
 * resolved by find, whose pointer leads into the locked state and may be used only while the lock
 * is held. Writes change that state in place, so later reads see them, while reads hand out
 * copies.
 */
#include "server/internal/integrations/shop/simulator.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/fingerprint.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/readmodel.h"

namespace veltrano::shop {

// Vectors copy their elements, so a plain copy owns every list; the intake evidence is immutable.
DemoPharmacy DemoPharmacy::Clone() const { return *this; }

// The constructor checks nothing, so the tenant and the clock are checked here. The tenant comes
// first: an invalid pharmacy without a clock gets the tenant's error.
Result<std::shared_ptr<Simulator>> NewSimulator(const tenant::ID& pharmacy, const DemoPharmacy& seed, Clock now) {
  if (Error err = pharmacy.Validate()) return Fail(err);
  if (!now) return Fail(kErrSimulatorNeedsClock);
  return std::make_shared<Simulator>(pharmacy, seed.Clone(), std::move(now));
}

// Runs without the lock, because no operation changes owner. The context is checked first, so an
// ended call for another pharmacy reports the context's error.
Error Simulator::enter(const Context& ctx, const tenant::ID& pharmacy) const {
  if (ctx.Done()) return ctx.Err();
  return RequireTenant(owner, pharmacy);
}

// The caller must hold mu, and must drop the pointer before releasing it. The pointer is writable
// although the method is const, because state is mutable; SetStatus writes through it. Only the
// asked text is trimmed and case counts: "  N2 \t" finds "N2", "n2" does not.
shop::Order* Simulator::find(std::string_view number) const {
  const std::string_view wanted = text::TrimSpace(number);
  // Without this check a blank text would match a stored order whose number is empty.
  if (wanted.empty()) return nullptr;
  for (shop::Order& o : state.Orders) {
    if (o.Number == wanted) return &o;
  }
  return nullptr;
}

Result<shop::Order> Simulator::Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  std::lock_guard lock(mu);
  const shop::Order* o = find(number);
  if (o == nullptr) return Fail(kErrOrderNotKnown);
  // The copy is made before the guard releases mu, so no write can change the order halfway
  // through.
  return *o;
}

Result<shop::Order> Simulator::LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                          std::string_view number) const {
  // Takes no lock of its own: Order locks mu, and a std::mutex must not be locked twice by one
  // thread.
  return Order(ctx, pharmacy, number);
}

Result<std::vector<shop::Order>> Simulator::OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                           orders::Status status, const ListQuery& query) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  // Relies on the enum's order: the statuses that can be listed lie between kNew and kOnHoldOther,
  // and kNone and kUnrecognized fall outside.
  if (status < orders::Status::kNew || status > orders::Status::kOnHoldOther)
    return Fail(apperr::New(std::string(orders::kCodeStatusUnknown)));
  // Refused rather than ignored, so that a caller never takes an unfiltered list for a filtered
  // one.
  if (!query.UpdatedSince.IsZero()) return Fail(apperr::New("order.filter_unsupported"));
  const std::string wire = orders::String(status);
  std::lock_guard lock(mu);
  std::vector<shop::Order> rows;
  for (const shop::Order& o : state.Orders) {
    // Checked before a row is added: with a limit of 2 and five matches, the loop stops on
    // reaching the order after the second match. A limit of 0 or less means no limit.
    if (query.Limit > 0 && static_cast<std::int64_t>(rows.size()) >= query.Limit) break;
    if (o.Status != wire) continue;
    shop::Order row = o;
    // The row carries the full order's intake evidence, so that both have one fingerprint.
    row.Intake.reset();
    // Must come before withoutLines, while the row still has the lines of the full order.
    attachIntakeEvidence(row);
    rows.push_back(withoutLines(std::move(row)));
  }
  return rows;
}

Result<StatusOutcome> Simulator::SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                           const StatusWrite& write) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  // Checked before the lookup, so a status that cannot be set gives the same error for known and
  // unknown numbers. write.From is not read.
  if (!orders::IsSettable(write.To))
    return Fail(apperr::New(std::string(orders::kCodeStatusNotSettable)).Wrap(kErrCannotWriteStatus));
  std::lock_guard lock(mu);
  shop::Order* o = find(number);
  if (o == nullptr) return Fail(kErrOrderNotKnown);
  o->Status = orders::String(write.To);
  StatusOutcome out;
  out.Updated = true;
  return out;
}

Result<std::vector<shop::Order>> Simulator::LocalReservationOrders(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  std::lock_guard lock(mu);
  std::vector<shop::Order> out;
  for (const shop::Order& o : state.Orders) {
    // An order whose status text does not parse is left out instead of failing the whole list.
    auto status = orders::ParseStatus(o.Status);
    if (status && orders::ReservesStock(*status)) out.push_back(o);
  }
  return out;
}

Result<std::vector<shop::Order>> Simulator::OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  std::lock_guard lock(mu);
  return state.Orders;
}

Result<FilteredPage> Simulator::OrderPage(const Context& ctx, const tenant::ID& pharmacy,
                                          const orders::OrderNumber& number) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  // A zero number is an error, unlike a number that no order has.
  if (number.IsZero()) return Fail(apperr::New(std::string(orders::kCodeRequired)));
  std::lock_guard lock(mu);
  FilteredPage page;
  // At most one row, since find stops at the first match; the page's other fields keep their
  // defaults.
  if (const shop::Order* o = find(number.String())) page.Rows.push_back(*o);
  return page;
}

Result<std::vector<shop::Order>> Simulator::OrdersInRange(const Context& ctx, const tenant::ID& pharmacy,
                                                          time::Time from, time::Time to) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  // An empty range, with from equal to to, is refused like a reversed one.
  if (!to.After(from)) return Fail(apperr::New(std::string(orders::kCodeOutOfRange)));
  std::lock_guard lock(mu);
  std::vector<shop::Order> out;
  for (const shop::Order& o : state.Orders) {
    // The zero check matters when from is itself the zero time: an order without a creation time
    // would otherwise pass both bounds.
    if (!o.CreatedAt.IsZero() && !o.CreatedAt.Before(from) && o.CreatedAt.Before(to)) out.push_back(o);
  }
  return out;
}

Result<std::vector<inventory::CatalogProduct>> Simulator::Products(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  std::lock_guard lock(mu);
  // An empty product list is reported as an error, not as an empty answer.
  if (state.Products.empty()) return Fail(apperr::New("inventory.catalog_unavailable"));
  return state.Products;
}

Result<std::vector<Lot>> Simulator::Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                         inventory::Kind) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  const std::string id(text::TrimSpace(productID));
  if (id.empty()) return Fail(apperr::New(std::string(orders::kCodeRequired)));
  std::lock_guard lock(mu);
  auto it = state.Lots.find(id);
  // A product without an entry gets an empty list, so the caller cannot tell an unknown product
  // from one without lots.
  if (it == state.Lots.end()) return std::vector<Lot>{};
  return it->second;
}

Result<std::vector<PlatformListing>> Simulator::PlatformListings(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const std::string& productID) const {
  if (Error err = enter(ctx, pharmacy)) return Fail(err);
  std::lock_guard lock(mu);
  // The id is looked up exactly as given, while Lots trims it first: " p1" and "p1" are different
  // keys here.
  auto it = state.Platforms.find(productID);
  if (it == state.Platforms.end()) return std::vector<PlatformListing>{};
  return it->second;
}

Error Simulator::SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                 const inventory::AvailabilityChange& change) {
  if (Error err = enter(ctx, pharmacy)) return err;
  if (Error err = change.Validate()) return err;
  std::lock_guard lock(mu);
  for (inventory::CatalogProduct& p : state.Products) {
    if (p.ID != change.ProductID) continue;
    // Both fields are overwritten together, so a change that only switches the product on or off
    // must still carry the price to keep. Lots and platform listings stay as they are.
    p.Online = change.Availability == inventory::Availability::kOnline;
    p.VKPricePerGram = change.PricePerGram;
    return Error();
  }
  return apperr::NotFound("resource.not_found");
}

Error Simulator::AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                             const inventory::StockAdjustment& adjustment) {
  if (Error err = enter(ctx, pharmacy)) return err;
  if (Error err = adjustment.Validate()) return err;
  std::lock_guard lock(mu);
  auto it = state.Lots.find(adjustment.ProductID);
  if (it != state.Lots.end()) {
    for (Lot& lot : it->second) {
      if (lot.Charge != adjustment.Charge) continue;
      // The quantity replaces the old amount and is not added to it: 40'000 with a quantity of 0
      // becomes 0. The lot's other fields are untouched.
      lot.Remaining = adjustment.Quantity;
      return Error();
    }
  }
  // Reached for an unknown product as well as for an unknown charge; both give the same code and
  // the same wrapped error.
  return apperr::NotFound("resource.not_found").Wrap(kErrLotUnknown);
}

}  // namespace veltrano::shop
