/*
 * Keeps one marker per order, saying which batches it was booked from or that it was declined, and
 * raises the sold counts of those batches. Commit does both in a single transaction and insists
 * that the marker is new, so an order is booked at most once. Marker, Markers and Batches read
 * outside any transaction; what they return can be outdated when Commit runs, which is why Commit
 * checks the stock again itself. A marker that cannot be decoded is logged and answered as an
 * internal error, not treated as missing.
 */
#include <algorithm>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/batches/record.h"

namespace veltrano::repository::batches {

using batchproduction::Batch;
using batchproduction::FulfilmentKey;
using batchproduction::FulfilmentRecord;

namespace {

struct allocationRecord {
  std::string batchNumber;
  int packages = 0;

  static void JsonFields(json::Fields<allocationRecord>& f) {
    f.Field("batchNumber", &allocationRecord::batchNumber);
    f.Field("packages", &allocationRecord::packages);
  }
};

// The stored form of a marker. EncodeMarker and DecodeMarker translate between it and the domain
// record, with batch numbers held as text and parsed again on reading.
struct fulfilmentRecord {
  std::string kind;
  std::string key;
  time::Time appliedAt;
  std::vector<allocationRecord> allocations;  // [] when there are none
  bool declined = false;

  static void JsonFields(json::Fields<fulfilmentRecord>& f) {
    f.Field("record", &fulfilmentRecord::kind);
    f.Field("key", &fulfilmentRecord::key);
    f.Field("appliedAt", &fulfilmentRecord::appliedAt);
    f.Field("allocations", &fulfilmentRecord::allocations);
    // Left out of the document when false, so a booked marker has no such field and reads back
    // with the default.
    f.Field("declined", &fulfilmentRecord::declined, json::kOmitEmpty);
  }
};

// The prefix keeps markers apart from batches in the shared collection, and Runs relies on it to
// skip them.
std::string markerID(const FulfilmentKey& key) { return std::string(kFulfilmentPrefix) + key.String(); }

}  // namespace

namespace detail {

Result<std::string> EncodeMarker(const FulfilmentRecord& record) {
  fulfilmentRecord m;
  m.kind = "fulfilment";
  m.key = record.Key.String();
  m.appliedAt = record.AppliedAt;
  for (const batchproduction::Allocation& a : record.Allocations) {
    m.allocations.push_back(allocationRecord{a.Nr.String(), a.Packages});
  }
  m.declined = record.Declined;
  return json::Marshal(m);
}

// Checks the document as a whole before converting any allocation, and returns either a complete
// record or an error.
Result<FulfilmentRecord> DecodeMarker(std::string_view payload, const FulfilmentKey& key) {
  fulfilmentRecord m;
  if (Error err = json::Unmarshal(payload, m)) {
    return Fail(errors::Errorf("batches: unreadable fulfilment marker: %w", err));
  }
  if (m.kind != "fulfilment") return Fail(errors::Errorf("batches: record %q is not a fulfilment marker", m.kind));
  // The key inside the document must match the one it was looked up by. Otherwise another order's
  // bookings would be reported for this one.
  if (m.key != key.String()) {
    return Fail(errors::Errorf("batches: the marker filed under %q names another order", key.String()));
  }
  // A declined order takes no packages, so a marker claiming both contradicts itself and neither
  // half is believed.
  if (m.declined && !m.allocations.empty()) {
    return Fail(errors::Errorf("batches: the marker filed under %q is declined and booked at once", key.String()));
  }
  FulfilmentRecord r;
  r.Key = key;
  r.AppliedAt = m.appliedAt;
  r.Declined = m.declined;
  for (const allocationRecord& a : m.allocations) {
    auto nr = batchproduction::ParseNr(a.batchNumber);
    if (!nr) return Fail(errors::Errorf("batches: unreadable allocation: %w", nr.error()));
    r.Allocations.push_back(batchproduction::Allocation{*nr, a.packages});
  }
  return r;
}

}  // namespace detail

Fulfilments::Fulfilments(std::shared_ptr<store::Store> store, std::optional<log::Logger> logger)
    : store_(std::move(store)), logger_(logger ? std::move(*logger) : log::Default()) {
  // Tests the member, because the parameter has already been moved from.
  if (!store_) throw Panic("batches: nil store");
}

// Both marker reads report through here, so a failed read leaves one log record naming the tenant,
// the order and the document id, and the caller gets the cause wrapped as an internal error.
Error Fulfilments::unreadable(const tenant::ID& pharmacy, const FulfilmentKey& key, const Error& err) const {
  logger_.Error("batches: unreadable Defektur fulfilment marker", log::String("tenant", pharmacy.String()),
                log::String("order", key.String()), log::String("marker", markerID(key)), log::Err(err));
  return apperr::Internal(err);
}

Result<std::optional<FulfilmentRecord>> Fulfilments::Marker(const Context& ctx, const tenant::ID& pharmacy,
                                                            const FulfilmentKey& key) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(detail::Fault(err));
  if (key.IsZero()) return std::optional<FulfilmentRecord>();
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kBatches, markerID(key));
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<FulfilmentRecord>();
    return Fail(detail::Fault(rec.error()));
  }
  auto marker = detail::DecodeMarker(rec->Payload, key);
  if (!marker) return Fail(unreadable(pharmacy, key, marker.error()));
  return std::optional<FulfilmentRecord>(std::move(*marker));
}

// Looks up many orders with one store call. The result is keyed by the order key's text, not by
// the document id, and orders without a marker have no entry.
Result<std::map<std::string, FulfilmentRecord>> Fulfilments::Markers(const Context& ctx, const tenant::ID& pharmacy,
                                                                     const std::vector<FulfilmentKey>& keys) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(detail::Fault(err));
  std::map<std::string, FulfilmentKey> byID;
  std::vector<std::string> ids;
  for (const FulfilmentKey& key : keys) {
    if (key.IsZero()) continue;
    // Drops repeated keys and remembers which key belongs to which id: 4711, 4711 and 4712 ask the
    // store for two documents.
    if (byID.emplace(markerID(key), key).second) ids.push_back(markerID(key));
  }
  std::map<std::string, FulfilmentRecord> out;
  if (ids.empty()) return out;
  auto recs = store_->Documents().GetMany(ctx, pharmacy, store::kBatches, ids);
  if (!recs) return Fail(detail::Fault(recs.error()));
  for (const auto& [id, rec] : *recs) {
    auto key = byID.find(id);
    if (key == byID.end()) continue;
    auto marker = detail::DecodeMarker(rec.Payload, key->second);
    // One unreadable marker fails the whole call, since leaving it out would make the order look
    // unbooked.
    if (!marker) return Fail(unreadable(pharmacy, key->second, marker.error()));
    out[key->second.String()] = std::move(*marker);
  }
  return out;
}

// Empty and unknown numbers are left out of the result without an error, so a caller has to notice
// missing entries itself.
Result<std::map<std::string, Batch>> Fulfilments::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                          const std::vector<batchproduction::Nr>& numbers) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(detail::Fault(err));
  std::map<std::string, Batch> out;
  for (const batchproduction::Nr& nr : numbers) {
    if (nr.IsZero()) continue;
    auto rec = store_->Documents().Get(ctx, pharmacy, store::kBatches, nr.String());
    if (!rec) {
      if (errors::Is(rec.error(), store::kErrNotFound)) continue;
      return Fail(detail::Fault(rec.error()));
    }
    auto b = detail::Decode(rec->Payload);
    if (!b) return Fail(apperr::Internal(b.error()));
    out[nr.String()] = std::move(*b);
  }
  return out;
}

namespace {

// The binding stock check, on the transaction's view of every batch named; a batch named twice sees the
// first allocation's write.
Error applyAllocations(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy, const FulfilmentRecord& r) {
  for (const batchproduction::Allocation& a : r.Allocations) {
    if (a.Nr.IsZero()) return apperr::Invalid("batch.number_invalid");
    auto rec = tx.Documents().Get(ctx, pharmacy, store::kBatches, a.Nr.String());
    // Store errors go back unmapped here and at the write below; Commit sorts them once the
    // transaction has ended.
    if (!rec) return rec.error();
    auto b = detail::Decode(rec->Payload);
    if (!b) return apperr::Internal(b.error());
    // With 10 packages and 9 sold, 1 remains, and a request for 2 is refused with that 1 reported.
    // If more were sold than made, the result is 0, not a negative number.
    const int remaining = std::max(b->PackageCount - b->SoldCount, 0);
    if (a.Packages > remaining) {
      batchproduction::Error e(batchproduction::kCodeStockInsufficient);
      e.Nr = a.Nr;
      e.Remaining = remaining;
      return e;
    }
    b->SoldCount += a.Packages;
    b->UpdatedAt = r.AppliedAt;
    auto payload = detail::Encode(*b);
    if (!payload) return apperr::Internal(payload.error());
    store::PutRequest req;
    req.ID = a.Nr.String();
    req.Payload = *payload;
    // If the batch has changed since it was read, the write is a version conflict, which Commit
    // reports as kErrStockMoved.
    req.ExpectedVersion = rec->Version;
    if (auto put = tx.Documents().Put(ctx, pharmacy, store::kBatches, req); !put) return put.error();
  }
  return {};
}

}  // namespace

Error Fulfilments::Commit(const Context& ctx, const tenant::ID& pharmacy,
                          const batchproduction::FulfilmentCommit& commit) {
  if (Error err = store::RequireTenant(pharmacy)) return detail::Fault(err);
  const FulfilmentRecord& record = commit.Record;
  if (record.Key.IsZero()) return apperr::Invalid("batch.order_number_invalid");
  auto payload = detail::EncodeMarker(record);
  if (!payload) return apperr::Internal(payload.error());
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    store::PutRequest req;
    req.ID = markerID(record.Key);
    req.Payload = *payload;
    req.ExpectedVersion = 0;
    // The marker goes in before the stock is looked at. A repeated order therefore fails as
    // already applied, even when its first booking took the last packages and a stock check would
    // have complained instead.
    if (auto put = tx.Documents().Put(ctx, pharmacy, store::kBatches, req); !put) return put.error();
    return applyAllocations(ctx, tx, pharmacy, record);
  });
  if (!err) return {};
  if (errors::Is(err, store::kErrAlreadyExists)) {
    // Only the text of the store's error is carried over, so callers test for the domain error and
    // not for the store's own.
    return errors::Errorf("%w: %v", batchproduction::kErrFulfilmentApplied, err.Text());
  }
  if (errors::Is(err, store::kErrVersionConflict)) {
    return errors::Errorf("%w: %v", batchproduction::kErrStockMoved, err.Text());
  }
  // Everything else, including too little stock, comes out under a general code. The typed error
  // stays inside as the cause, where errors::As finds it.
  return detail::Fault(err);
}

}  // namespace veltrano::repository::batches
