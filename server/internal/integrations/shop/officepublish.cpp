// The complete office refresh of the partner client: the caller's office read under the order-write
// gate, and, when that read crawled the whole office, the office set published into both caches.
#include <cmath>
#include <unordered_map>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/mutationgate.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/vocabularydrift.h"

namespace veltrano::shop {
namespace {

// One code for each disagreement between rows, details and caches; load and write failures come
// back as internal errors instead.
Error mismatch() { return apperr::New(std::string(orders::kCodeSourceMismatch)); }

bool closedStatus(orders::Status s) { return s == orders::Status::kComplete || s == orders::Status::kCanceled; }

// Another order under the same number: both carry an id, or both a pharmacy, and they differ.
bool otherOrder(const shop::Order& cached, const shop::Order& office) {
  // A side without an id, or with pharmacy 0, proves nothing, so it never counts as a difference:
  // cached id "" against office id "a", both with pharmacy 12, is the same order.
  return (!cached.ID.empty() && !office.ID.empty() && cached.ID != office.ID) ||
         (cached.PharmacyID != 0 && office.PharmacyID != 0 && cached.PharmacyID != office.PharmacyID);
}

// Value and PaymentAttribute are left out on purpose of this comparison: publishCompleteOffice
// takes those two from the row, so a difference there is no refusal.
bool sameIdentity(const orders::OfficeRow& a, const orders::OfficeRow& b) {
  return a.Number == b.Number && a.ShopID == b.ShopID && a.Status == b.Status && a.Payment == b.Payment &&
         a.Prescription == b.Prescription && a.CreatedAt.Equal(b.CreatedAt);
}

}  // namespace

OfficeRowsRead Partner::RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                    const OfficeReadFunc& read) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {{}, err};
  if (!read) return {{}, apperr::Internal(kErrMutationCallbackMissing)};
  auto pass = officePassOf(ctx);
  // The pass travels in the context, so the advance, the gate and the callback all work on the
  // same one.
  const Context passCtx = WithValue(ctx, officePassKey, pass);
  advanceOfficeOutsideGate(passCtx, pharmacy, *pass);
  // The wait for the gate is no request's duration.
  if (pass->budget) pass->budget->handedOut = time::Time();
  // Declared outside the callback so the rows outlive a refusal: the caller gets them together
  // with the error when publishing fails.
  OfficeRowsRead out;
  const Error err = orderMutations->hold(passCtx, [&]() -> Error {
    auto reading = std::make_shared<completeOfficeRead>();
    reading->partner = this;
    reading->tenant = pharmacy;
    // Taken before the read starts, so a first snapshot is never dated later than the data in it.
    reading->at = now();
    // The callback reports through the context: it fills details and sets complete on reading. A
    // read that leaves complete false takes the observation path below.
    out = read(WithValue(passCtx, completeOfficeReadKey, reading));
    if (out.Err) return out.Err;
    if (reading->complete) return publishCompleteOffice(passCtx, pharmacy, *reading, out.Rows);
    return publishOfficeObservations(passCtx, pharmacy, out.Rows);
  });
  out.Err = err;
  return out;
}

Error Partner::publishCompleteOffice(const Context& ctx, const tenant::ID& pharmacy, const completeOfficeRead& reading,
                                     const std::vector<orders::OfficeRow>& rows) const {
  // Rows and details are paired by index further down, so a read that answers only some of its
  // orders is refused here.
  if (rows.size() != reading.details.size()) return mismatch();
  const auto [prescriptions, deliveries] = officeVocabularyDrift(reading.details);
  logUnknownVocabulary(ctx, "order prescription status", prescriptions);
  logUnknownVocabulary(ctx, "order delivery type", deliveries);

  // A copy, because reading is const and the rows' values are written over the details.
  std::vector<shop::Order> office = reading.details;
  std::unordered_map<std::string, const shop::Order*> byNumber;
  for (std::size_t i = 0; i < office.size(); ++i) {
    shop::Order& d = office[i];
    auto row = OfficeRowOf(d);
    if (!row) return row.error();
    if (!sameIdentity(*row, rows[i])) return mismatch();
    // A known row value replaces the detail's, and one that is not finite becomes an unset number.
    // An unknown one leaves the detail's value alone.
    if (rows[i].ValueKnown)
      d.Value = std::isfinite(rows[i].Value) ? analytics::NewNum(rows[i].Value) : analytics::Num();
    d.PaymentAttribute = rows[i].PaymentAttribute;
  }
  // The map points into office, so office must not be resized from here on.
  for (const shop::Order& d : office) byNumber[d.Number] = &d;
  const auto conflicts = [&](const shop::Order& cached) {
    auto it = byNumber.find(cached.Number);
    return it != byNumber.end() && otherOrder(cached, *it->second);
  };

  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return apperr::Internal(loaded.error());
  const std::optional<OrderDetailSnapshot>& old = *loaded;
  if (old) {
    // Pending orders are checked as well as the published ones, although they are not carried into
    // the new snapshot.
    for (const shop::Order& o : old->Orders.value_or(std::vector<shop::Order>{}))
      if (conflicts(o)) return mismatch();
    if (old->Pending && old->Pending->Orders) {
      for (const shop::Order& o : *old->Pending->Orders)
        if (conflicts(o)) return mismatch();
    }
  }
  // A held snapshot keeps its date: the closed orders carried over from it are not part of this
  // read, and reading.at would make them look fresher than they are.
  const time::Time at = old ? old->FetchedAt : reading.at;

  StatusLists statusLists;
  for (orders::Status s : orders::AllStatuses()) {
    auto cached = lists->read(ctx, pharmacy, s);
    if (!cached) return apperr::Internal(cached.error());
    // Creates the entry even if nothing is kept, so a status the office no longer has is passed on
    // as an empty list.
    std::vector<shop::Order>& kept = statusLists[s];
    for (shop::Order& o : cached->orders) {
      // An order in the office leaves its old list here and is added under its present status
      // below, so a move never leaves it in two lists. One missing from the office stays only when
      // closed; an open one is dropped, as the complete read no longer has it.
      if (byNumber.count(o.Number) != 0) {
        if (conflicts(o)) return mismatch();
      } else if (closedStatus(s)) {
        kept.push_back(std::move(o));
      }
    }
  }

  OrderDetailSnapshot next;
  next.FetchedAt = at;
  next.ReservationsComplete = true;
  next.Orders.emplace();
  next.ReservationNumbers.emplace();
  if (old && old->Orders) {
    for (const shop::Order& o : *old->Orders) {
      if (byNumber.count(o.Number) == 0 && closedStatus(orders::ClassifyStatus(o.Status))) next.Orders->push_back(o);
    }
  }
  // Office orders follow the closed ones carried over. Only those with an open status count as
  // reservations.
  for (const shop::Order& o : office) {
    const orders::Status s = orders::ClassifyStatus(o.Status);
    statusLists[s].push_back(o);
    next.Orders->push_back(o);
    if (isOpenStatus(s)) next.ReservationNumbers->push_back(o.Number);
  }

  const std::uint64_t listGeneration = lists->generationOf(pharmacy);
  const std::uint64_t detailGeneration = details->generationOf(pharmacy);
  // Each refusal above returns before this call, so a mismatch leaves both caches as they were.
  if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, statusLists, next))
    return apperr::Internal(err);
  return Error();
}

}  // namespace veltrano::shop
