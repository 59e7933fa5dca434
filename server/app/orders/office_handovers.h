// Orders that left the pharmacy while they still held its goods: found by the office refresh and by
// observed order changes, queued per pharmacy in the store and handed in batches to the Defektur booking.
// The queue is stored, so a restart or a long outage loses no order whose stock is still to be booked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "server/app/orders/defektur_booking.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

struct storedOfficeRow;

inline constexpr std::string_view kOfficeHandoversID = "zerediva-office-handovers-v1";
// The most numbers one booking is handed; the rest wait for the next one.
inline constexpr std::size_t kHandoverBatch = 500;
inline constexpr auto kHandoverBookingLimit = std::chrono::seconds(300);

// A JSON document of the pharmacy with the version it was read at (0 and not found when absent).
template <class T>
struct versionedDocument {
  T value;
  std::int64_t version = 0;
  bool found = false;
};

// Reads a versioned document; a payload that does not decode is an internal error named by what.
template <class T>
Result<versionedDocument<T>> getVersioned(const Context& ctx, store::Store& s, const tenant::ID& pharmacy,
                                          const store::Collection& c, std::string_view id, std::string_view what) {
  auto doc = s.Documents().Get(ctx, pharmacy, c, id);
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return versionedDocument<T>{};
    return Fail(doc.error());
  }
  versionedDocument<T> out;
  out.found = true;
  out.version = doc->Version;
  if (Error err = json::Unmarshal(doc->Payload, out.value)) {
    return Fail(apperr::Internal(errors::Errorf("%s: decode: %w", std::string(what), err)));
  }
  return out;
}

// Writes the document back only over the version it was read at.
template <class T>
[[nodiscard]] Error putVersioned(const Context& ctx, store::Store& s, const tenant::ID& pharmacy,
                                 const store::Collection& c, std::string_view id, const versionedDocument<T>& doc) {
  auto payload = json::Marshal(doc.value);
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest put;
  put.ID = std::string(id);
  put.Payload = *payload;
  put.ExpectedVersion = doc.version;
  auto stored = s.Documents().Put(ctx, pharmacy, c, put);
  return stored ? Error{} : stored.error();
}

// The stored queue of one pharmacy: distinct numbers in arrival order.
struct storedHandovers {
  std::vector<std::string> Numbers;
  static void JsonFields(json::Fields<storedHandovers>& f);
};

// The numbers of stored rows holding goods that are missing from the fresh rows or now delivered or
// complete (a later fresh row of a number wins).
std::vector<std::string> leftSince(const std::vector<storedOfficeRow>& stored,
                                   const std::vector<orders::OfficeRow>& fresh);
// The changed order's number when a settled change to delivered or complete moves a row holding goods.
std::vector<std::string> leftWith(const std::vector<storedOfficeRow>& stored, const shop::Order& change);

class officeHandovers {
 public:
  // Starts a booking task; unset: the queue's own task runner.
  using starter = std::function<void(std::function<void()>)>;

  officeHandovers(std::shared_ptr<store::Store> store, handoverBooking book, starter start = {},
                  log::Logger logger = log::Default());
  ~officeHandovers();
  officeHandovers(const officeHandovers&) = delete;
  officeHandovers& operator=(const officeHandovers&) = delete;

  // Without a booking handovers are not tracked at all.
  bool tracked() const { return static_cast<bool>(book_); }

  // Queues numbers inside the caller's transaction, after what already waits.
  [[nodiscard]] Error wait(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                           const std::vector<std::string>& numbers) const;
  // Starts a booking of the next batch of what waits, unless one of the pharmacy runs: what waits then
  // goes with a later batch. The booking keeps the caller's values, not its cancellation.
  void settle(const Context& ctx, const tenant::ID& pharmacy);

  // What waits for the pharmacy.
  Result<std::vector<std::string>> waiting(const Context& ctx, const tenant::ID& pharmacy) const;
  // Waits for the bookings started on the queue's own runner.
  void Close();

 private:
  void book(const Context& ctx, const tenant::ID& pharmacy);
  [[nodiscard]] Error settleBatch(const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& batch,
                                  const std::vector<std::string>& rest) const;

  const std::shared_ptr<store::Store> store_;
  const handoverBooking book_;
  const starter start_;
  log::Logger log_;
  std::mutex mu_;
  std::map<std::string, bool> running_;  // by pharmacy; guarded by mu_
  std::unique_ptr<sync::TaskRunner> tasks_;
};

}  // namespace veltrano::app
