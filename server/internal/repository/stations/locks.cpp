// Order lock and print lease records in the "order-locks" collection.
#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::repository::stations {
namespace {

// Keeps lock records as JSON documents and uses the store's version as the revision that guards
// them. A caller reads a record with Get and passes its revision to Put, which succeeds only if
// nobody wrote in between; a key never written reads as released at revision 0, and 0 is also what
// creates it. Order locks and print leases share one class and one collection and differ only in
// the ID prefix, so All has to filter by it. orderLockRecord stands between the domain type and
// the payload and fixes the stored names.
constexpr int kListPage = 200;

// encodeLock fills this struct by position, so the member order is part of its contract: swapping
// two neighbouring strings would still compile and store them under each other's names.
struct orderLockRecord {
  std::string order;
  std::string station;
  std::string label;
  std::string reason;
  time::Time claimedAt;
  std::string leaseId;
  time::Time since;
  bool process = false;
  std::string userId;
  std::string user;  // the display name
  std::int64_t holds = 0;
  static void JsonFields(json::Fields<orderLockRecord>& f) {
    f.Field("order", &orderLockRecord::order);
    f.Field("station", &orderLockRecord::station);
    // Fields without kOmitEmpty are written even when empty; a zero time becomes
    // 0001-01-01T00:00:00Z.
    f.Field("label", &orderLockRecord::label);
    f.Field("reason", &orderLockRecord::reason);
    f.Field("claimedAt", &orderLockRecord::claimedAt);
    f.Field("leaseId", &orderLockRecord::leaseId, json::kOmitEmpty);
    f.Field("since", &orderLockRecord::since);
    f.Field("process", &orderLockRecord::process, json::kOmitEmpty);
    f.Field("userId", &orderLockRecord::userId, json::kOmitEmpty);
    f.Field("user", &orderLockRecord::user, json::kOmitEmpty);
    f.Field("holds", &orderLockRecord::holds, json::kOmitEmpty);
  }
};

// A stored station that does not parse (empty in a released record) leaves the holder without one.
domain::LockRecord lockFrom(orderLockRecord r) {
  domain::LockRecord out;
  out.Order = std::move(r.order);
  if (auto st = domain::ParseStationID(r.station)) out.Holder.Station = *st;
  out.Holder.Label = std::move(r.label);
  out.Holder.Reason = std::move(r.reason);
  out.Holder.UserID = std::move(r.userId);
  out.Holder.UserName = std::move(r.user);
  out.ClaimedAt = r.claimedAt;
  out.LeaseID = std::move(r.leaseId);
  out.Since = r.since;
  out.Process = r.process;
  out.Holds = r.holds;
  return out;
}

}  // namespace

Result<std::string> encodeLock(const domain::LockRecord& r) {
  orderLockRecord s{
      r.Order,   r.Holder.Station.String(), r.Holder.Label,    r.Holder.Reason, r.ClaimedAt, r.LeaseID, r.Since,
      r.Process, r.Holder.UserID,           r.Holder.UserName, r.Holds};
  return json::Marshal(s);
}

Result<domain::LockRecord> decodeLock(std::string_view payload) {
  // Fields absent from the payload keep the defaults set here.
  orderLockRecord r;
  if (Error err = json::Unmarshal(payload, r)) return Fail(err);
  return lockFrom(std::move(r));
}

OrderLocks::OrderLocks(std::shared_ptr<store::Store> store, std::string prefix)
    : store_(std::move(store)), prefix_(std::move(prefix)) {
  // Tests the member, because the parameter of the same purpose has already been moved from.
  if (!store_) throw Panic("stations: nil store");
}

std::shared_ptr<OrderLocks> NewOrderLocks(std::shared_ptr<store::Store> store) {
  return std::make_shared<OrderLocks>(std::move(store), std::string(kOrderLockPrefix));
}

std::shared_ptr<OrderLocks> NewPrintLeases(std::shared_ptr<store::Store> store) {
  return std::make_shared<OrderLocks>(std::move(store), std::string(kPrintLeasePrefix));
}

Result<std::pair<domain::LockRecord, domain::Revision>> OrderLocks::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                                        const std::string& order) {
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kOrderLocks, lockID(order));
  if (!rec) {
    // Absence is not an error: the caller gets a released record and can pass revision 0 straight
    // to Put to create it.
    if (errors::Is(rec.error(), store::kErrNotFound)) {
      domain::LockRecord released;
      released.Order = order;
      return std::pair{std::move(released), domain::Revision{0}};
    }
    return Fail(errors::Errorf("stations: read the lock on %q: %w", order, rec.error()));
  }
  auto r = decodeLock(rec->Payload);
  if (!r) return Fail(errors::Errorf("stations: read the lock on %q: %w", order, r.error()));
  return std::pair{std::move(*r), domain::Revision{rec->Version}};
}

Error OrderLocks::Put(const Context& ctx, const tenant::ID& pharmacy, const domain::LockRecord& record,
                      domain::Revision revision) {
  auto payload = encodeLock(record);
  if (!payload) return errors::Errorf("stations: write the lock on %q: %w", record.Order, payload.error());
  store::PutRequest req;
  req.ID = lockID(record.Order);
  req.Payload = std::move(*payload);
  // For example, 0 creates the record at version 1, and the next write must pass 1.
  req.ExpectedVersion = revision;
  auto put = store_->Documents().Put(ctx, pharmacy, store::kOrderLocks, req);
  if (put) return Error();
  // Creating over an existing record and writing at a stale version both mean that another writer
  // came first, so they become one conflict without the store's error. A positive revision for a
  // missing record is neither, and comes back wrapped below.
  if (errors::Is(put.error(), store::kErrVersionConflict) || errors::Is(put.error(), store::kErrAlreadyExists)) {
    return domain::kErrLockConflict;
  }
  return errors::Errorf("stations: write the lock on %q: %w", record.Order, put.error());
}

Result<std::vector<domain::LockRecord>> OrderLocks::All(const Context& ctx, const tenant::ID& pharmacy) {
  std::vector<domain::LockRecord> out;
  store::ListQuery q;
  q.Limit = kListPage;
  for (;;) {
    auto page = store_->Documents().List(ctx, pharmacy, store::kOrderLocks, q);
    if (!page) return Fail(errors::Errorf("stations: list locks: %w", page.error()));
    for (const store::Record& rec : page->Records) {
      // Filtering happens after paging, so a full page may add nothing; only an empty cursor ends
      // the loop.
      if (!rec.ID.starts_with(prefix_)) continue;
      auto r = decodeLock(rec.Payload);
      // One unreadable record under this prefix fails the whole listing, so a lock is not silently
      // left out.
      if (!r) return Fail(errors::Errorf("stations: list locks: %w", r.error()));
      out.push_back(std::move(*r));
    }
    if (page->NextCursor.empty()) return out;
    q.After = page->NextCursor;
  }
}

}  // namespace veltrano::repository::stations
