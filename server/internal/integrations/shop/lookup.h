// Three ways of finding one order: the authoritative read straight from the bound source, the local
// search over the orders the server holds, and the targeted listing that must name exactly one order.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrAmbiguousNumber = errors::New("shop: more than one order carries this number");
inline const Error kErrFilterNotApplied =
    errors::New("shop: the shop did not apply the order-number filter unambiguously");

// One order by number from the bound source, with no cache of its own in between.
class AuthoritativeReader {
 public:
  explicit AuthoritativeReader(std::shared_ptr<OrderSource> src) : src(std::move(src)) {}

  // The source's answer unchanged; only an empty number is refused here.
  Result<shop::Order> read(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const;
  Result<shop::Order> Invoice(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
    return read(ctx, pharmacy, number);
  }
  Result<shop::Order> ShippingLabel(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
    return read(ctx, pharmacy, number);
  }
  Result<shop::Order> Details(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
    return read(ctx, pharmacy, number);
  }
  // An order the shop hands out without its identifier keeps the one the caller already knows.
  Result<shop::Order> StatusChange(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                   std::string_view knownID) const;

  std::shared_ptr<OrderSource> src;
};

// The search box over the orders the source already holds.
class localOrderLookup final : public httpapi::OrderLookupReader {
 public:
  explicit localOrderLookup(std::shared_ptr<orderSnapshotSource> src) : src(std::move(src)) {}

  // Exact number matches first, then by number; at most 50 rows.
  Result<httpapi::OrderLookupResult> LookupOrders(const Context& ctx, const tenant::ID& tenant,
                                                  std::string_view query) override;

  std::shared_ptr<orderSnapshotSource> src;  // absent: "data.snapshot_cold"
};

// How many rows a search answers at most.
inline constexpr std::size_t kMaxLookupRows = 50;
// More rows than this on a page filtered by number means the filter was not applied.
inline constexpr std::size_t kMaxTargetedRows = 15;

struct FilteredPage {
  std::vector<shop::Order> Rows;
  bool HasMore = false;  // more rows exist than were returned
};

// A transport that lists orders filtered by number.
class TargetedSource {
 public:
  virtual ~TargetedSource() = default;
  virtual Result<FilteredPage> OrderPage(const Context& ctx, const tenant::ID& pharmacy,
                                         const orders::OrderNumber& number) const = 0;
};

Result<shop::Order> LookupOrder(const Context& ctx, const tenant::ID& pharmacy, const TargetedSource& src,
                                const orders::OrderNumber& number);
// The one order of a page filtered by number; a page that shows the filter was ignored or that names
// several orders is refused.
Result<shop::Order> SelectTargeted(const std::vector<shop::Order>& rows, bool hasMore,
                                   const orders::OrderNumber& number);

}  // namespace veltrano::shop
