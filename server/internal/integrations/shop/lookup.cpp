/*
 * Answers order lookups along separate paths. The authoritative reader forwards a number to the
 * bound source, and the local lookup filters, sorts and cuts the snapshots that source holds.
 * LookupOrder fetches a page filtered by number and leaves the decision to SelectTargeted, which
 * answers only if the page proves a single order. Errors from a source are passed on as they are;
 * the checks made here add coded ones.
 */
#include "server/internal/integrations/shop/lookup.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

Error required() { return apperr::New("validation.required"); }

// Trimming after the join removes the blank left by a missing half: "" and "Muster" give "Muster".
// CustomerName counts only when both halves are blank.
std::string lookupName(const shop::Order& o) {
  std::string name(text::TrimSpace(o.Customer.FirstName + " " + o.Customer.LastName));
  if (name.empty()) name = std::string(text::TrimSpace(o.CustomerName));
  return name;
}

}  // namespace

Result<shop::Order> AuthoritativeReader::read(const Context& ctx, const tenant::ID& pharmacy,
                                              std::string_view number) const {
  // Only a truly empty number stops here; " " is not trimmed and reaches the source.
  if (number.empty()) return Fail(required());
  if (src == nullptr) return Fail(apperr::Internal(kErrNeedOrderSource));
  return src->Order(ctx, pharmacy, number);
}

Result<shop::Order> AuthoritativeReader::StatusChange(const Context& ctx, const tenant::ID& pharmacy,
                                                      std::string_view number, std::string_view knownID) const {
  auto got = read(ctx, pharmacy, number);
  if (got && got->ID.empty()) got->ID = std::string(knownID);
  return got;
}

Result<httpapi::OrderLookupResult> localOrderLookup::LookupOrders(const Context& ctx, const tenant::ID& tenant,
                                                                  std::string_view query) {
  if (Error err = tenant.Validate()) return Fail(err);
  const std::string q = text::ToLower(text::TrimSpace(query));
  // Comes before the source check, so a blank search gives an empty result even where no snapshots
  // can be had.
  if (q.empty()) return httpapi::OrderLookupResult{};
  if (src == nullptr) return Fail(apperr::New("data.snapshot_cold"));
  auto snapshots = src->OrderSnapshots(ctx, tenant);
  if (!snapshots) return Fail(snapshots.error());

  std::vector<httpapi::OrderLookupRow> rows;
  std::set<std::string> listed;
  for (const shop::Order& o : *snapshots) {
    // Checked for each row, so a cancelled search ends with the context's error and not with
    // partial rows.
    if (Error err = ctx.Err()) return Fail(err);
    if (!orders::ParseOrderNumber(o.Number) || listed.contains(o.Number)) continue;
    std::string name = lookupName(o);
    const bool match =
        text::ToLower(o.Number).find(q) != std::string::npos || text::ToLower(name).find(q) != std::string::npos;
    if (!match) continue;
    // Recorded only after a match: a repeated number whose first row did not match can still be
    // listed by a later row.
    listed.insert(o.Number);
    rows.push_back(httpapi::OrderLookupRow{o.Number, std::move(name), o.Status,
                                           orders::WireString(orders::ChannelOf(o.DeliveryType))});
  }
  std::sort(rows.begin(), rows.end(), [&q](const httpapi::OrderLookupRow& a, const httpapi::OrderLookupRow& b) {
    const bool ea = text::EqualFold(a.orderNumber, q);
    const bool eb = text::EqualFold(b.orderNumber, q);
    if (ea != eb) return ea;
    return a.orderNumber < b.orderNumber;
  });
  httpapi::OrderLookupResult out;
  // Read before the cut, and the cut comes after the sort, so exact matches are kept first.
  out.truncated = rows.size() > kMaxLookupRows;
  if (out.truncated) rows.resize(kMaxLookupRows);
  out.orders = std::move(rows);
  return out;
}

Result<shop::Order> LookupOrder(const Context& ctx, const tenant::ID& pharmacy, const TargetedSource& src,
                                const orders::OrderNumber& number) {
  // Validate answers an error, so a true value here means an invalid ID.
  if (pharmacy.IsZero() || pharmacy.Validate()) return Fail(apperr::New("tenant.unknown"));
  if (number.IsZero()) return Fail(required());
  auto page = src.OrderPage(ctx, pharmacy, number);
  if (!page) return Fail(page.error());
  return SelectTargeted(page->Rows, page->HasMore, number);
}

Result<shop::Order> SelectTargeted(const std::vector<shop::Order>& rows, bool hasMore,
                                   const orders::OrderNumber& number) {
  // Compared byte for byte: asked for "A-1", a page holding "A-12" or " A-1" is refused as
  // unfiltered.
  const bool foreign =
      std::any_of(rows.begin(), rows.end(), [&number](const shop::Order& o) { return o.Number != number.String(); });
  if (rows.size() > kMaxTargetedRows || foreign)
    return Fail(apperr::New("order.source_mismatch").Wrap(kErrFilterNotApplied));
  const Error ambiguous = apperr::New("order.ambiguous").Wrap(kErrAmbiguousNumber);
  // Refused even if the rows at hand agree, since the rows left out could belong to another order.
  if (hasMore) return Fail(ambiguous);
  if (rows.empty()) return Fail(kErrOrderNotKnown);
  const std::string& id = rows.front().ID;
  // The shop listed one order more than once only when every row carries the same identifier.
  const bool one = std::all_of(rows.begin(), rows.end(), [&id](const shop::Order& o) { return o.ID == id; });
  // A single row needs no identifier; two rows without one cannot be shown to be the same order.
  if (rows.size() > 1 && (id.empty() || !one)) return Fail(ambiguous);
  return rows.front();
}

std::shared_ptr<AuthoritativeReader> Adapters::Authoritative() const {
  return std::make_shared<AuthoritativeReader>(orders);
}

std::shared_ptr<httpapi::OrderLookupReader> Adapters::Lookup() const {
  // The cast gives null when the source holds no snapshots, which LookupOrders reports as
  // "data.snapshot_cold".
  return std::make_shared<localOrderLookup>(std::dynamic_pointer_cast<orderSnapshotSource>(orders));
}

}  // namespace veltrano::shop
