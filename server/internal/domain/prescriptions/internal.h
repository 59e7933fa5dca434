// Package-internal steps of loading, matching and judging prescriptions, shared by the manual service
// and the tests. Not for callers outside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {

// ---- Bounded loading ----

// The bounds and reasons of one listing.
struct PageBounds {
  int PageSize = 0;
  int PageBound = 0;
  Reason Unavailable;
  Reason Invalid;
  Reason Limit;
};

inline const PageBounds kPrescriptionBounds{50, 100, kReasonPrescriptionListUnavailable,
                                            kReasonPrescriptionListUnavailable, kReasonPrescriptionLimitExceeded};
inline const PageBounds kInboxBounds{50, 400, kReasonPrescriptionListUnavailable, kReasonPrescriptionListUnavailable,
                                     kReasonPrescriptionLimitExceeded};
inline const PageBounds kCatalogBounds{50, 80, kReasonCatalogUnavailable, kReasonCatalogInvalid,
                                       kReasonCatalogLimitExceeded};

// One fetched page: its rows and the page count of the whole listing.
template <class Row>
struct FetchedPage {
  std::vector<Row> Rows;
  int PageCount = 0;
};

template <class Row>
using PageFetch = std::function<Result<FetchedPage<Row>>(int page, int pageSize)>;

// The context ended, or the error wraps its cancellation or deadline.
bool isCancellation(const Error& err);
// The reason to show for a load failure: the first BoundaryFailure's, else "cancelled" for a
// cancellation, else "acceptance_failed".
Reason reasonOf(const Error& err);

inline Error boundaryFailure(Reason reason, Error err = Error(), std::int64_t pages = 0, std::int64_t rows = 0,
                             std::int64_t limit = 0) {
  BoundaryFailure f;
  f.Reason = std::move(reason);
  f.Err = std::move(err);
  f.Pages = pages;
  f.Rows = rows;
  f.Limit = limit;
  return f.ToError();
}

// Reads a listing whole, page by page; a listing over its bounds is refused, never cut. Only page 1
// decides how many pages there are.
template <class Row>
Result<std::vector<Row>> loadBounded(const Context& ctx, const PageBounds& bounds, const PageFetch<Row>& fetch) {
  const std::int64_t rowBound = static_cast<std::int64_t>(bounds.PageSize) * bounds.PageBound;
  std::vector<Row> rows;
  int expected = 1;
  for (int page = 1; page <= expected; ++page) {
    if (Error err = ctx.Err()) return Fail(boundaryFailure(kReasonCancelled, err));
    Result<FetchedPage<Row>> got = fetch(page, bounds.PageSize);
    if (!got) {
      Error err = got.error();
      return Fail(boundaryFailure(isCancellation(err) ? kReasonCancelled : bounds.Unavailable, err));
    }
    if (page == 1) {
      if (got->PageCount <= 0) return Fail(boundaryFailure(bounds.Invalid, Error(), got->PageCount));
      if (got->PageCount > bounds.PageBound) {
        return Fail(boundaryFailure(bounds.Limit, Error(), got->PageCount, static_cast<std::int64_t>(got->Rows.size()),
                                    bounds.PageBound));
      }
      expected = got->PageCount;
    }
    if (static_cast<std::int64_t>(rows.size() + got->Rows.size()) > rowBound) {
      return Fail(boundaryFailure(bounds.Limit, Error(), expected,
                                  static_cast<std::int64_t>(rows.size() + got->Rows.size()), rowBound));
    }
    rows.insert(rows.end(), std::make_move_iterator(got->Rows.begin()), std::make_move_iterator(got->Rows.end()));
  }
  return rows;
}

// The source that serves the tenant now: selecting sources are followed at most 4 times.
Result<std::shared_ptr<Source>> resolveSource(const Context& ctx, const tenant::ID& tenant,
                                              const std::shared_ptr<Source>& source);
// The whole partner catalogue of the given source (not resolved); an empty one is refused.
Result<std::vector<CatalogProduct>> loadCatalogRows(const Context& ctx, const tenant::ID& tenant,
                                                    const std::shared_ptr<Source>& source);
// The one listed prescription with this id, when it is new and has no status write pending.
std::optional<Prescription> findUniqueNew(const std::vector<Prescription>& prescriptions, std::string_view id);
// Refreshes the catalogue, then the open (or all) prescriptions of the source.
[[nodiscard]] Error refreshAuthoritativeAcceptance(const Context& ctx, const tenant::ID& tenant,
                                                   const std::shared_ptr<Source>& source);

// ---- Matching ----

std::string normalizedPZN(std::string_view text);
std::string normalizedKey(std::string_view text);
std::string normalizedName(std::string_view text);

// The first usable identifier of the row, else "invalid-<position>".
std::string catalogID(std::size_t position, const CatalogProduct& row);

struct identifierCandidate {
  enum class Table { byPZN, byKey };
  std::string key;
  Table table = Table::byKey;

  friend bool operator==(const identifierCandidate&, const identifierCandidate&) = default;
};
// The item's identifier keys in matching order, at most 3.
std::vector<identifierCandidate> identifiers(const Item& item);

struct TokenMatch {
  std::string name;        // the one accepted name; empty for none
  bool ambiguous = false;  // a second, different name was accepted too
};
// A name whose words contain the words of n (or the other way round); n needs at least 2 words.
TokenMatch tokenContainmentMatch(std::string_view n, const std::vector<std::string>& names);

// ---- Partner stock ----

struct partnerIdentity {
  std::string kind;  // "flower" or "extract"
  std::string id;

  friend auto operator<=>(const partnerIdentity&, const partnerIdentity&) = default;
};
std::optional<partnerIdentity> identityOf(std::string_view kind, std::string_view id);

// The catalogue rows with the partner's stock laid over them, one per row, in order.
std::vector<CatalogProduct> overlayPartnerStock(const std::vector<CatalogProduct>& rows,
                                                const std::vector<PartnerStock>& stock);
// The catalogue index, with the partner's stock (live or cached) when the source is the partner
// dashboard and a stock source is given.
Result<Index> loadStockedCatalog(const Context& ctx, const tenant::ID& tenant, const std::shared_ptr<Source>& source,
                                 const std::shared_ptr<StockSource>& stock, bool live);

// ---- Acceptance ----

inline constexpr std::size_t kMaxAcceptanceLines = 100;
inline constexpr std::int64_t kMaxLineMilligrams = 1000000;

struct acceptanceLine {
  std::string name;
  prescriptions::Quantity quantity;
  std::function<CatalogMatch(const Index&)> match;
};
// One line per assigned partner product when the assignment is complete, else one per item.
std::vector<acceptanceLine> acceptanceLines(const Prescription& p);

struct StockFigure {
  Weight Available;
  prescriptions::Reason Reason;  // "catalog_invalid" when the row has no usable figure
};
StockFigure knownStock(const CatalogProduct& row);

// Check mode: each of the first 100 lines judged on its own against the full stock.
std::vector<ItemVerdict> evaluatePrescriptionItems(const Index& index, const Prescription& p);

struct Availability {
  bool Accepted = false;
  prescriptions::Reason Reason;
  std::vector<Allocation> Allocations;    // ascending catalogue id; only when accepted
  std::vector<std::string> UnknownStock;  // ascending catalogue id
};
// Confirmation mode: the whole prescription against the stock left after the batch's reservations.
Availability evaluateAvailability(const Index& index, const Reservations& reserved, const Prescription& p,
                                  bool acceptUnknownStock);

// The prescription must not be confirmed yet: its partner products are not fully assigned.
bool productsUnassigned(const Prescription& p);

}  // namespace veltrano::prescriptions
