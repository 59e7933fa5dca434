/*
 * Answers two stock questions for one pharmacy: which lots exist, and how many grams the orders
 * hold. The batch read takes the catalogue snapshot, filters its products and turns each product's
 * lots into batches. The reservation read adds up order lines by reservation key and gives no sums
 * at all once one amount is unreadable. Such a refusal is logged through a process-wide memo,
 * which a later complete read clears, so that repeated reads do not repeat the warning.
 */
#include "server/internal/integrations/shop/inventoryadapters.h"

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/integrations/shop/adapters.h"

namespace veltrano::shop {
namespace {

// Pharmacy → "number/slug" of the line last reported unreadable.
struct unreadableMemo {
  std::mutex mu;
  std::unordered_map<tenant::ID, std::string> last;
};

unreadableMemo& memo() {
  // Built on first use, which C++ makes thread-safe; from then on the mutex guards the map.
  static unreadableMemo m;
  return m;
}

Error unreadableAmount(const std::string& number) {
  const apperr::Error fault = apperr::New("data.reservation_amount_unreadable");
  // A number the parameter rules refuse still refuses the read, only without naming it.
  auto params = apperr::NewParams({{"orderNumber", number}});
  if (!params) return fault;
  return fault.WithParams(*params);
}

}  // namespace

void reportUnreadableReservation(const Context& /*ctx*/, const tenant::ID& pharmacy, std::string_view number,
                                 std::string_view slug) {
  std::string line = std::string(number) + "/" + std::string(slug);
  {
    unreadableMemo& m = memo();
    // The lock covers compare and replace as one step, so two threads refusing the same line
    // cannot both log it. The logging itself runs after the release.
    std::lock_guard lock(m.mu);
    // A pharmacy without an entry gets an empty string here, which no line equals, since each line
    // holds at least the slash.
    std::string& previous = m.last[pharmacy];
    if (previous == line) return;
    previous = std::move(line);
  }
  log::Default().Warn("shop: reserved order line has no readable amount; stock refused",
                      log::String("tenant", pharmacy.String()), log::String("order", std::string(number)),
                      log::String("line", std::string(slug)));
}

void forgetUnreadableReservation(const tenant::ID& pharmacy) {
  unreadableMemo& m = memo();
  std::lock_guard lock(m.mu);
  m.last.erase(pharmacy);
}

Result<std::vector<inventory::Batch>> batchAdapter::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                            const httpapi::BatchQuery& query) {
  auto cat = catalogue->Snapshot(ctx, pharmacy);
  if (!cat) return Fail(cat.error());
  const std::set<inventory::Kind> kinds(query.Kinds.begin(), query.Kinds.end());
  std::vector<inventory::Batch> out;
  Error last;
  bool read = false;
  for (const inventory::CatalogProduct& p : (*cat)->Products()) {
    if (!query.ProductID.empty() && p.ID != query.ProductID) continue;
    if (!kinds.empty() && !kinds.contains(p.Kind)) continue;
    auto got = lots->Lots(ctx, pharmacy, p.ID, p.Kind);
    if (!got) {
      if (!query.ProductID.empty()) return Fail(got.error());
      last = got.error();
      continue;
    }
    read = true;
    for (const Lot& l : *got) {
      inventory::Batch b;
      b.Charge = l.Charge;
      b.Slug = p.Slug;
      b.Name = p.Name;
      b.Expiry = l.Expiry;
      b.InitialGrams = l.Remaining;
      b.StockKnown = l.RemainingKnown;
      b.EKPricePerGram = l.EKPricePerGram;
      out.push_back(std::move(b));
    }
  }
  // When no product matched, last is unset and the answer is an empty list, not an error. Once one
  // product was read, the failures of the others are dropped.
  if (!read && last) return Fail(last);
  return out;
}

Result<inventory::Reservations> reservationAdapter::ReservedGrams(const Context& ctx, const tenant::ID& pharmacy) {
  if (src == nullptr) return Fail(apperr::New("data.snapshot_cold"));
  auto orders = src->LocalReservationOrders(ctx, pharmacy);
  if (!orders) return Fail(orders.error());
  inventory::Reservations sums;
  for (const shop::Order& o : *orders) {
    for (const Line& l : o.Lines) {
      auto [grams, ok] = number64(l.Amount);
      if (!ok) {
        reportUnreadableReservation(ctx, pharmacy, o.Number, l.Slug);
        return Fail(unreadableAmount(o.Number));
      }
      // A new key starts at zero, so lines of 1.5 g and 10.0 g on one slug end as 11.5 g.
      sums[inventory::ReservationKey(l.Slug, l.Name)] += grams;
    }
  }
  forgetUnreadableReservation(pharmacy);
  return sums;
}

std::shared_ptr<inventory::ReservationSource> Adapters::Reservations() const {
  // Not null even without local order details, unlike the two ports below: the adapter then
  // answers the cold error itself.
  return std::make_shared<reservationAdapter>(LocalOrderDetails());
}

std::shared_ptr<httpapi::Catalogue> Adapters::Catalogue() const {
  if (catalogue == nullptr) return nullptr;
  return std::make_shared<catalogueAdapter>(catalogue, catCache);
}

std::shared_ptr<httpapi::BatchSource> Adapters::Batches() const {
  if (catalogue == nullptr || lots == nullptr) return nullptr;
  return std::make_shared<batchAdapter>(Catalogue(), lots);
}

}  // namespace veltrano::shop
