// Order holds and process locks: the hold every order write takes first, the claim protocol with which
// a station keeps orders for a longer piece of work, the lock list, and the refusal that names the
// holder of an order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::size_t kMaxLockOrderNumbers = 100;
inline constexpr int kLockRenewAfterSeconds = 30;
inline constexpr int kLockTTLSeconds = 120;

struct lockClaimRequest {
  std::string step;
  std::vector<std::string> orderNumbers;
  static void JsonFields(json::Fields<lockClaimRequest>& f);
};

struct lockLeaseView {
  std::string orderNumber, leaseId;
  response::Instant expiresAt;
  static void JsonFields(json::Fields<lockLeaseView>& f);
};

struct lockClaimAnswer {
  bool held = false;
  std::vector<lockLeaseView> leases;
  int renewAfterSeconds = kLockRenewAfterSeconds;
  int ttlSeconds = kLockTTLSeconds;
  static void JsonFields(json::Fields<lockClaimAnswer>& f);
};

struct lockLeaseRef {
  std::string orderNumber, leaseId;
  static void JsonFields(json::Fields<lockLeaseRef>& f);
};

struct lockLeasesRequest {
  std::vector<lockLeaseRef> leases;
  static void JsonFields(json::Fields<lockLeasesRequest>& f);
};

struct lockRenewAnswer {
  std::vector<std::string> renewed, lost;
  static void JsonFields(json::Fields<lockRenewAnswer>& f);
};

struct orderLockRow {
  std::string orderNumber, stationId, stationLabel, reason;
  response::Instant claimedAt;
  bool leased = false;
  std::string userName;
  response::Instant since, expiresAt;
  bool process = false;
  bool own = false;
  static void JsonFields(json::Fields<orderLockRow>& f);
};

struct orderLockAnswer {
  std::vector<orderLockRow> locks;
  int count = 0;
  static void JsonFields(json::Fields<orderLockAnswer>& f);
};

// The requester as a holder with reason, and whether the request names a valid station.
std::pair<stations::Holder, bool> holderOf(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                                           std::string_view reason);

// Runs write under the order's hold for the requesting station. The outcome is not Held when another
// holder blocked the order (the write did not run); the error is the write's or the lock store's.
std::pair<stations::HoldOutcome, Error> holdOrder(const OrdersDeps& deps, const http::Request& r,
                                                  const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                                  std::string_view reason, const stations::HoldWork& write);

// The LockError when another holder than station holds the order, a store error, or none. A malformed
// lock key counts as not held, so that the write's own validation reports it.
Error heldElsewhere(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                    const orders::OrderNumber& number, const stations::StationID& station);

// The held-order refusal when another station holds the order, a store failure as it came, else none.
// Takes no lock.
Error refuseHeldElsewhere(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                          const orders::OrderNumber& number);

// The refusal of a held order: "station.order_held" naming the holder, or "resource.locked" when the
// holder cannot be named.
Error orderLockFault(std::string_view order, bool refused, const std::optional<stations::Holder>& holder,
                     time::Time since);

bool isLockError(const Error& err);
// A registry error as an API error: a refusal names its holder, station faults keep their codes,
// anything else is "internal.error".
Error lockRefusal(const Error& err);

// Answers an empty or too long list of order numbers.
void refuseOrderNumbers(http::ResponseWriter& w);
// 1 to limit order numbers, each parsed, duplicates after trimming dropped, first order kept; a fault is
// answered and gives false.
std::pair<std::vector<orders::OrderNumber>, bool> distinctOrderNumbers(http::ResponseWriter& w,
                                                                       const std::vector<std::string>& list,
                                                                       std::size_t limit = kMaxLockOrderNumbers);
// distinctOrderNumbers as the registry's keys.
std::pair<std::vector<std::string>, bool> lockOrderNumbers(http::ResponseWriter& w,
                                                           const std::vector<std::string>& list);

// A lock as a row of the lock list, "own" false.
orderLockRow orderLockRowOf(const stations::Lock& lock);

void handleOrderLocks(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderLockClaim(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderLockRenew(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderLockRelease(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
