/*
 * Keeps one stored snapshot of office orders per pharmacy and answers inbox, room display and
 * delivery-option reads from it without going upstream. InvalidateOffice replaces it: refreshStep
 * reads the upstream between two digests of the delivery source, finds the orders that have left,
 * and stores the new snapshot, the handover queue and the sync record in one transaction. Pending
 * marks from the old snapshot survive the replacement. The digest ties a snapshot to its source,
 * so delivery options seen under one connection are not offered under another. The wiring at the
 * end picks the upstream and connects the hooks.
 */
#include "server/app/orders/office_cache.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "server/app/orders/office_enrichment.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/workflow/policy.h"

namespace veltrano::app {

namespace {

// The format has to contain one %w, which keeps the cause inside the new error for errors::Is and
// Unwrap.
Error internalWith(std::string_view format, const Error& err) { return apperr::Internal(errors::Errorf(format, err)); }

// An application error passes unchanged; anything else is an internal read failure.
Error officeReadFailure(const Error& err) {
  // Codes such as data.snapshot_cold must survive, as callers use them to tell a cache that was
  // never filled from a failed read.
  if (apperr::From(err)) return err;
  return internalWith("office cache: read: %w", err);
}

// A parsed value without a name falls back to unrecognized. An unfamiliar payment word in a stored
// row therefore doesn't make the row unreadable, unlike an unfamiliar order status.
orders::PaymentStatus paymentOf(std::string_view text) {
  const orders::PaymentStatus p = orders::ParsePaymentStatus(text);
  return orders::String(p).empty() ? orders::PaymentStatus::kUnrecognized : p;
}

orders::PrescriptionStatus prescriptionOf(std::string_view text) {
  const orders::PrescriptionStatus p = orders::ParsePrescriptionStatus(text);
  return orders::String(p).empty() ? orders::PrescriptionStatus::kUnrecognized : p;
}

// Only the exact stored words count; anything else, a blank included, reads as unknown and not as
// an error.
orders::Channel channelOf(std::string_view text) {
  if (text == "pickup") return orders::Channel::kPickup;
  if (text == "shipping") return orders::Channel::kShipping;
  return orders::Channel::kUnknown;
}

// Carries the pending marks of stored rows onto the fresh rows of the same order.
void carryPending(const std::vector<storedOfficeRow>& stored, std::vector<storedOfficeRow>& fresh) {
  // Works through the pending stored rows only. Say B-1 is stored as pending and confirmed. If the
  // fresh list lacks B-1, the old row is added; if it has B-1 under another shop id, the old row
  // replaces it; if it has the same id and is still confirmed, the mark is set; if its status has
  // changed, the fresh row stands without a mark.
  for (const storedOfficeRow& old : stored) {
    if (!old.StatusPending) continue;
    auto it = std::find_if(fresh.begin(), fresh.end(),
                           [&](const storedOfficeRow& r) { return r.OrderNumber == old.OrderNumber; });
    if (it == fresh.end()) {
      fresh.push_back(old);  // still pending until a refresh sees the order settle
    } else if (it->ShopID != old.ShopID) {
      *it = old;
    } else if (it->Status == old.Status) {
      // An unchanged status means the awaited change hasn't arrived yet. The other fields stay as
      // freshly read.
      it->StatusPending = true;
    }
  }
}

std::vector<storedOfficeRow> storedRowsOf(const std::vector<orders::OfficeRow>& rows) {
  std::vector<storedOfficeRow> out;
  out.reserve(rows.size());
  for (const orders::OfficeRow& r : rows) out.push_back(storedOfficeRow::of(r));
  return out;
}

}  // namespace

void storedShipment::JsonFields(json::Fields<storedShipment>& f) {
  f.Field("tracking", &storedShipment::Tracking);
  f.Field("carrier", &storedShipment::Carrier);
}

// These keys are the stored format: renaming one makes snapshots already in the store lose that
// field on reading. Keys marked kOmitEmpty are left out when empty, and a missing key leaves the
// member at its default.
void storedOfficeRow::JsonFields(json::Fields<storedOfficeRow>& f) {
  f.Field("orderNumber", &storedOfficeRow::OrderNumber);
  f.Field("shopId", &storedOfficeRow::ShopID, json::kOmitEmpty);
  f.Field("intakeFingerprint", &storedOfficeRow::IntakeFingerprint, json::kOmitEmpty);
  f.Field("status", &storedOfficeRow::Status);
  f.Field("statusPending", &storedOfficeRow::StatusPending, json::kOmitEmpty);
  f.Field("payment", &storedOfficeRow::Payment);
  f.Field("prescription", &storedOfficeRow::Prescription);
  f.Field("channel", &storedOfficeRow::Channel);
  f.Field("deliveryType", &storedOfficeRow::DeliveryType, json::kOmitEmpty);
  f.Field("deliveryMethod", &storedOfficeRow::DeliveryMethod, json::kOmitEmpty);
  f.Field("createdAt", &storedOfficeRow::CreatedAt);
  f.Field("firstName", &storedOfficeRow::FirstName, json::kOmitEmpty);
  f.Field("lastName", &storedOfficeRow::LastName, json::kOmitEmpty);
  f.Field("city", &storedOfficeRow::City, json::kOmitEmpty);
  // The value is left out when empty but valueKnown is always written, so a known empty value can
  // still be told from an unknown one.
  f.Field("value", &storedOfficeRow::Value, json::kOmitEmpty);
  f.Field("valueKnown", &storedOfficeRow::ValueKnown);
  f.Field("delivery", &storedOfficeRow::Delivery, json::kOmitEmpty);
  f.Field("paymentAttribute", &storedOfficeRow::PaymentAttribute, json::kOmitEmpty);
  f.Field("shipments", &storedOfficeRow::Shipments, json::kOmitEmpty);
  f.Field("hasCustomerMessage", &storedOfficeRow::HasCustomerMessage, json::kOmitEmpty);
  f.Field("hasInternalNote", &storedOfficeRow::HasInternalNote, json::kOmitEmpty);
}

storedOfficeRow storedOfficeRow::of(const orders::OfficeRow& row) {
  storedOfficeRow s;
  s.OrderNumber = row.Number.String();
  s.ShopID = row.ShopID;
  s.IntakeFingerprint = row.IntakeFingerprint;
  // Status, payment, prescription and channel are stored as words, which officeRow parses back. A
  // status without a name would give a word that officeRow refuses, which is why refreshStep drops
  // such rows first.
  s.Status = orders::String(row.Status);
  s.StatusPending = row.StatusPending;
  s.Payment = orders::String(row.Payment);
  s.Prescription = orders::String(row.Prescription);
  s.Channel = orders::WireString(row.Channel);
  s.DeliveryType = row.DeliveryType;
  s.DeliveryMethod = row.DeliveryMethod;
  s.CreatedAt = row.CreatedAt;
  s.FirstName = row.FirstName;
  s.LastName = row.LastName;
  s.City = row.City;
  s.Value = row.Value;
  s.ValueKnown = row.ValueKnown;
  s.Delivery = row.Delivery;
  s.PaymentAttribute = row.PaymentAttribute;
  for (const orders::Shipment& sh : row.Shipments) s.Shipments.push_back({sh.Tracking, sh.Carrier});
  s.HasCustomerMessage = row.HasCustomerMessage;
  s.HasInternalNote = row.HasInternalNote;
  return s;
}

// The reverse of of(). Number and status are strict and fail the row, since an order without them
// can't be identified or sorted into the inbox; payment, prescription and channel fall back to an
// unrecognized or unknown value.
Result<orders::OfficeRow> storedOfficeRow::officeRow() const {
  auto number = orders::ParseOrderNumber(OrderNumber);
  if (!number) return Fail(number.error());
  auto status = orders::ParseStatus(Status);
  if (!status) return Fail(status.error());
  orders::OfficeRow r;
  r.Number = *number;
  r.ShopID = ShopID;
  r.IntakeFingerprint = IntakeFingerprint;
  r.StatusPending = StatusPending;
  r.Status = *status;
  r.Payment = paymentOf(Payment);
  r.Prescription = prescriptionOf(Prescription);
  r.Channel = channelOf(Channel);
  r.DeliveryMethod = DeliveryMethod;
  r.DeliveryType = DeliveryType;
  r.CreatedAt = CreatedAt;
  r.FirstName = FirstName;
  r.LastName = LastName;
  r.City = City;
  r.Value = Value;
  r.ValueKnown = ValueKnown;
  r.Delivery = Delivery;
  r.PaymentAttribute = PaymentAttribute;
  for (const storedShipment& sh : Shipments) r.Shipments.push_back({sh.Tracking, sh.Carrier});
  r.HasCustomerMessage = HasCustomerMessage;
  r.HasInternalNote = HasInternalNote;
  return r;
}

void storedOfficeSnapshot::JsonFields(json::Fields<storedOfficeSnapshot>& f) {
  f.Field("fetchedAt", &storedOfficeSnapshot::FetchedAt);
  f.Field("rows", &storedOfficeSnapshot::Rows);
  f.Field("displayRows", &storedOfficeSnapshot::DisplayRows, json::kOmitEmpty);
  // Optional in the type: when a snapshot has no list, observedDeliveryOptions derives the options
  // from the rows.
  f.Field("deliveryOptions", &storedOfficeSnapshot::DeliveryOptions);
  // Left out when blank and read back as blank, which equals what digest returns without a
  // delivery source, so such snapshots still match.
  f.Field("deliverySourceDigest", &storedOfficeSnapshot::DeliverySourceDigest, json::kOmitEmpty);
}

// Returns the main rows in stored order and, on request, the display rows that add an order. With
// main rows B-1 and display rows B-1, B-2, B-3, B-3 the result is B-1 and B-2: B-1 is already
// there, and B-3 is ambiguous because it occurs twice.
Result<std::vector<orders::OfficeRow>> storedOfficeSnapshot::officeRows(bool withDisplay) const {
  std::vector<const storedOfficeRow*> picked;
  picked.reserve(Rows.size() + DisplayRows.size());
  for (const storedOfficeRow& r : Rows) picked.push_back(&r);
  if (withDisplay && !DisplayRows.empty()) {
    // The views point into the strings of this snapshot, which doesn't change during the call, so
    // no order number is copied.
    std::set<std::string_view> inRows;
    for (const storedOfficeRow& r : Rows) inRows.insert(r.OrderNumber);
    std::map<std::string_view, int> seen;
    for (const storedOfficeRow& r : DisplayRows) ++seen[r.OrderNumber];
    for (const storedOfficeRow& r : DisplayRows) {
      if (!inRows.contains(r.OrderNumber) && seen[r.OrderNumber] == 1) picked.push_back(&r);
    }
  }
  std::vector<orders::OfficeRow> out;
  out.reserve(picked.size());
  for (const storedOfficeRow* r : picked) {
    auto row = r->officeRow();
    // One row that can't be converted fails the whole read; no shortened list is returned that
    // would look complete.
    if (!row) return Fail(internalWith("office cache: invalid row: %w", row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// The delivery method wins over the delivery type, and the chosen text fills both fields of the
// option. Repeats stay in; mergeObservedDeliveryOptions removes them.
std::vector<orders::DeliveryOption> rowDeliveryOptions(const std::vector<storedOfficeRow>& rows) {
  std::vector<orders::DeliveryOption> out;
  for (const storedOfficeRow& r : rows) {
    const std::string& value = r.DeliveryMethod.empty() ? r.DeliveryType : r.DeliveryMethod;
    out.push_back({value, value});
  }
  return out;
}

std::vector<orders::DeliveryOption> storedOfficeSnapshot::observedDeliveryOptions() const {
  // Merging with an empty list still has an effect: the stored list is filtered, freed of repeats
  // and sorted like a derived one.
  if (DeliveryOptions) return mergeObservedDeliveryOptions(*DeliveryOptions, {});
  return mergeObservedDeliveryOptions(rowDeliveryOptions(Rows), rowDeliveryOptions(DisplayRows));
}

std::vector<orders::DeliveryOption> mergeObservedDeliveryOptions(const std::vector<orders::DeliveryOption>& first,
                                                                 const std::vector<orders::DeliveryOption>& second) {
  // The first entry with a given value is kept, so the first list wins over the second. Values are
  // compared exactly: two spellings that share a delivery key both stay.
  std::vector<orders::DeliveryOption> kept;
  std::set<std::string> values;
  for (const auto* list : {&first, &second}) {
    for (const orders::DeliveryOption& o : *list) {
      // Drops values longer than the limit and those that yield no delivery key.
      if (o.Value.size() > kMaxDeliveryOptionBytes || workflow::DeliveryKey(o.Value).empty()) continue;
      if (values.insert(o.Value).second) kept.push_back(o);
    }
  }
  // The values are unique by now, so the sorted order depends on them alone and not on the order
  // in which the rows arrived.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Value < b.Value; });
  return kept;
}

// log_ is set from opts_, so opts_ has to be declared before it in the class. Without a logger the
// default one is used, and without a clock the system clock.
persistentOfficeCache::persistentOfficeCache(officeCacheOptions options)
    : opts_(std::move(options)), log_(opts_.logger ? *opts_.logger : log::Default()) {
  if (!opts_.clock) opts_.clock = time::SystemClock();
}

Result<storedOfficeSnapshot> persistentOfficeCache::readOfficeSnapshot(const Context& ctx, const tenant::ID& pharmacy) {
  auto doc = opts_.store->Documents().Get(ctx, pharmacy, store::kOfficeCache, kOfficeSnapshotID);
  if (!doc) {
    // A missing document becomes a code of its own. DeliveryOptions and preservePendingOffice take
    // it as nothing stored yet, while the row reads hand it on to the caller.
    if (errors::Is(doc.error(), store::kErrNotFound)) return Fail(apperr::New("data.snapshot_cold"));
    return Fail(doc.error());
  }
  storedOfficeSnapshot snapshot;
  if (Error err = json::Unmarshal(doc->Payload, snapshot)) {
    return Fail(internalWith("office cache: decode: %w", err));
  }
  return snapshot;
}

Result<std::string> persistentOfficeCache::digest(const Context& ctx, const tenant::ID& pharmacy) const {
  // Without a delivery source the digest is blank, so the comparison at the start and end of a
  // refresh holds.
  if (!opts_.deliverySource) return std::string();
  return opts_.deliverySource(ctx, pharmacy);
}

Result<std::vector<orders::OfficeRow>> persistentOfficeCache::readOfficeRows(const Context& ctx,
                                                                             const tenant::ID& pharmacy,
                                                                             bool withDisplay) {
  auto snapshot = readOfficeSnapshot(ctx, pharmacy);
  // Store errors come back raw from readOfficeSnapshot; here they get the internal code, while a
  // cold cache keeps its own.
  if (!snapshot) return Fail(officeReadFailure(snapshot.error()));
  auto rows = snapshot->officeRows(withDisplay);
  if (!rows) return Fail(officeReadFailure(rows.error()));
  return rows;
}

Result<std::vector<orders::OfficeRow>> persistentOfficeCache::OfficeOrders(const Context& ctx,
                                                                           const tenant::ID& pharmacy,
                                                                           const orders::OfficeFilter& filter,
                                                                           time::Time now) {
  auto rows = readOfficeRows(ctx, pharmacy, false);
  if (!rows) return Fail(rows.error());
  // The filter is applied at reading time against the caller's now, so a snapshot gives a
  // different inbox later without a refresh.
  return orders::FilterOfficeInbox(*rows, now, filter);
}

Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>>
persistentOfficeCache::OfficeInbox(const Context& ctx, const tenant::ID& pharmacy, time::Time now) {
  // Read once for both parts, so rows and options come from the same snapshot even if a refresh
  // replaces it meanwhile. Calling OfficeOrders and DeliveryOptions one after the other couldn't
  // promise that.
  auto snapshot = readOfficeSnapshot(ctx, pharmacy);
  if (!snapshot) return Fail(officeReadFailure(snapshot.error()));
  auto rows = snapshot->officeRows(false);
  if (!rows) return Fail(officeReadFailure(rows.error()));
  auto options = deliveryOptionsOf(ctx, pharmacy, *snapshot);
  if (!options) return Fail(options.error());
  return std::pair{orders::FilterOfficeInbox(*rows, now, orders::OfficeFilter{}), std::move(*options)};
}

Result<std::vector<orders::OfficeRow>> persistentOfficeCache::OfficeSnapshotRows(const Context& ctx,
                                                                                 const tenant::ID& pharmacy,
                                                                                 time::Time) {
  // Returns the stored rows unfiltered and ignores the time passed in, because they are as old as
  // the last successful refresh.
  return readOfficeRows(ctx, pharmacy, false);
}

Result<std::vector<orders::OfficeRow>> persistentOfficeCache::RoomDisplayRows(const Context& ctx,
                                                                              const tenant::ID& pharmacy) {
  // Adds the display rows that the main list doesn't have, under the rules of officeRows.
  return readOfficeRows(ctx, pharmacy, true);
}

// Gives at most one time, that of the stored snapshot. A pharmacy never fetched gets an empty
// list, not the cold error of the row reads.
Result<std::vector<time::Time>> persistentOfficeCache::OfficeFetchTimes(const Context& ctx,
                                                                        const tenant::ID& pharmacy) {
  auto doc = opts_.store->Documents().Get(ctx, pharmacy, store::kOfficeCache, kOfficeSnapshotID);
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return std::vector<time::Time>{};
    return Fail(doc.error());
  }
  // Declares just the one key, so the rows are not built to learn the time, and a row that
  // officeRow would refuse doesn't matter here.
  struct fetchedOnly {
    time::Time FetchedAt;
    static void JsonFields(json::Fields<fetchedOnly>& f) { f.Field("fetchedAt", &fetchedOnly::FetchedAt); }
  } fetched;
  if (Error err = json::Unmarshal(doc->Payload, fetched)) return Fail(err);
  if (fetched.FetchedAt.IsZero()) return std::vector<time::Time>{};
  return std::vector<time::Time>{fetched.FetchedAt};
}

Result<std::vector<orders::DeliveryOption>> persistentOfficeCache::deliveryOptionsOf(
    const Context& ctx, const tenant::ID& pharmacy, const storedOfficeSnapshot& snapshot) const {
  auto current = digest(ctx, pharmacy);
  if (!current) return Fail(current.error());
  // The source has changed since the snapshot was stored, so its options may not exist in the new
  // one. An empty list is returned until a refresh stores a snapshot with the current digest.
  if (*current != snapshot.DeliverySourceDigest) return std::vector<orders::DeliveryOption>{};
  return snapshot.observedDeliveryOptions();
}

Result<std::vector<orders::DeliveryOption>> persistentOfficeCache::DeliveryOptions(const Context& ctx,
                                                                                   const tenant::ID& pharmacy) {
  auto snapshot = readOfficeSnapshot(ctx, pharmacy);
  if (!snapshot) {
    // No snapshot means no options observed so far, which is a normal answer here, whereas
    // OfficeInbox fails with the cold code.
    if (apperr::HasCode(snapshot.error(), "data.snapshot_cold")) return std::vector<orders::DeliveryOption>{};
    return Fail(snapshot.error());
  }
  return deliveryOptionsOf(ctx, pharmacy, *snapshot);
}

Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>>
persistentOfficeCache::publishedOfficeDisplay(const Context& ctx, const tenant::ID& pharmacy) {
  // Serves the enriched reader, which gets this method as its source of previous rows through
  // setPrevious. The two lists stay separate here, unlike in RoomDisplayRows.
  auto snapshot = readOfficeSnapshot(ctx, pharmacy);
  if (!snapshot) return Fail(officeReadFailure(snapshot.error()));
  auto current = digest(ctx, pharmacy);
  // A digest that can't be computed counts as a mismatch: without proof that the rows belong to
  // the current source they are not reused.
  if (!current || *current != snapshot->DeliverySourceDigest) return Fail(apperr::New("order.source_mismatch"));
  auto rows = snapshot->officeRows(false);
  if (!rows) return Fail(rows.error());
  // The display rows are placed as main rows of a temporary snapshot, so all of them are
  // converted; officeRows(true) would leave out those already in the main list and the repeated
  // ones.
  storedOfficeSnapshot display;
  display.Rows = snapshot->DisplayRows;
  auto displayRows = display.officeRows(false);
  if (!displayRows) return Fail(displayRows.error());
  return std::pair{std::move(*rows), std::move(*displayRows)};
}

Error persistentOfficeCache::InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) {
  // One refresh at a time: the comparison with the stored snapshot and its replacement belong
  // together. Waiting for the lock ends with an error when the context does.
  if (Error err = mu_.LockContext(ctx)) return err;
  std::string startDigest;
  std::vector<std::string> left;
  // The step writes into the locals above by reference, so refreshRooms has to run it before it
  // returns and must not keep it.
  const shop::OfficeReadFunc step = [&](const Context& c) { return refreshStep(c, pharmacy, startDigest, left); };
  Error result = opts_.refreshRooms ? opts_.refreshRooms(ctx, pharmacy, step).Err : step(ctx).Err;
  // Called after success and failure alike, and still under the lock, so that the records of two
  // refreshes can't interleave. The digest is blank if the step never got as far as computing one.
  recordOfficeSync(ctx, pharmacy, result, startDigest);
  // Released before the booking below, so a slow booking doesn't hold up the next refresh.
  mu_.Unlock();
  if (result) return result;
  // The numbers found went to the stored queue with the snapshot; the booking takes what waits.
  if (opts_.handovers) opts_.handovers->settle(ctx, pharmacy);
  return {};
}

shop::OfficeRowsRead persistentOfficeCache::refreshStep(const Context& ctx, const tenant::ID& pharmacy,
                                                        std::string& startDigest, std::vector<std::string>& left) {
  auto start = digest(ctx, pharmacy);
  if (!start) return {{}, start.error()};
  // Handed out before the steps that may fail, so a failed attempt can still be recorded against
  // its source.
  startDigest = *start;
  // Comes before the read, so that what is stored next was read after the invalidation. If it
  // fails, the stored snapshot stays as it is.
  if (Error err = opts_.invalidate->InvalidateOffice(ctx, pharmacy)) return {{}, err};

  officeDisplayRead read;
  const time::Time at = opts_.clock->Now();
  // An upstream that can deliver display rows is asked for both lists in one read; with any other,
  // the display rows stay empty.
  if (auto* display = dynamic_cast<officeSnapshotWithDisplay*>(opts_.upstream.get())) {
    auto got = display->OfficeSnapshotWithDisplay(ctx, pharmacy, at);
    if (!got) return {{}, got.error()};
    read = std::move(*got);
  } else {
    auto got = opts_.upstream->OfficeSnapshotRows(ctx, pharmacy, at);
    if (!got) return {{}, got.error()};
    read.rows = std::move(*got);
  }

  auto end = digest(ctx, pharmacy);
  if (!end) return {{}, end.error()};
  // If the connection changed during the read, the rows can't be assigned to one source. Nothing
  // is stored and the old snapshot remains.
  if (*end != startDigest) return {{}, apperr::New("order.source_mismatch")};

  // A row without a named status could never be read back: it would make the whole inbox unreadable.
  std::vector<std::string> unnamed;
  for (auto* list : {&read.rows, &read.displayRows}) {
    // The predicate also collects the numbers, and both lists go through it: an order without a
    // named status in both of them is logged twice and counted as two.
    std::erase_if(*list, [&](const orders::OfficeRow& r) {
      if (orders::IsKnown(r.Status)) return false;
      unnamed.push_back(r.Number.String());
      return true;
    });
  }
  if (!unnamed.empty()) {
    std::string numbers;
    for (const std::string& n : unnamed) numbers += (numbers.empty() ? "" : ",") + n;
    log_.Warn("office: rows without a known status were not stored", log::String("pharmacy", pharmacy.String()),
              log::String("orders", numbers), log::Int("count", static_cast<std::int64_t>(unnamed.size())));
  }

  // Has to run before the replacement, because it compares the fresh rows with the snapshot that
  // the next line overwrites.
  std::vector<std::string> gone = leftSincePublished(ctx, pharmacy, read.rows, startDigest);
  if (Error err = replaceOfficeSnapshotForSource(ctx, pharmacy, read, startDigest, gone)) return {read.rows, err};
  left = std::move(gone);
  return {std::move(read.rows), {}};
}

std::vector<std::string> persistentOfficeCache::leftSincePublished(const Context& ctx, const tenant::ID& pharmacy,
                                                                   const std::vector<orders::OfficeRow>& rows,
                                                                   const std::string& digest) {
  if (!opts_.handovers || !opts_.handovers->tracked()) return {};
  auto stored = readOfficeSnapshot(ctx, pharmacy);
  // Without a readable earlier snapshot there is nothing to compare with, so no order counts as
  // gone. The read error is not reported from here.
  if (!stored || stored->FetchedAt.IsZero()) return {};
  // A list of another connection says nothing about the stored orders.
  if (!stored->DeliverySourceDigest.empty() && stored->DeliverySourceDigest != digest) return {};
  // A snapshot stored without a digest gets here too and is compared like one of the same source.
  return leftSince(stored->Rows, rows);
}

// An empty function switches the handovers off: a refresh then queues nothing and settles nothing.
void persistentOfficeCache::setHandoverBooking(handoverBooking book) {
  opts_.handovers =
      book ? std::make_shared<officeHandovers>(opts_.store, std::move(book), officeHandovers::starter{}, log_)
           : nullptr;
}

// Changes the fresh snapshot in place, so it must run before that snapshot is encoded.
Error persistentOfficeCache::preservePendingOffice(const Context& ctx, const tenant::ID& pharmacy,
                                                   storedOfficeSnapshot& fresh) {
  auto stored = readOfficeSnapshot(ctx, pharmacy);
  if (!stored) {
    if (apperr::HasCode(stored.error(), "data.snapshot_cold")) return {};
    // Any other read error stops the replacement, since overwriting the snapshot would lose
    // pending marks that couldn't be read.
    return stored.error();
  }
  // Within one source the options add up over refreshes: if DHL was stored and only a pickup
  // option is seen now, both are kept. After a change of source the list starts again from the
  // fresh rows.
  if (stored->DeliverySourceDigest == fresh.DeliverySourceDigest) {
    fresh.DeliveryOptions = mergeObservedDeliveryOptions(
        stored->observedDeliveryOptions(), fresh.DeliveryOptions.value_or(std::vector<orders::DeliveryOption>{}));
  }
  // Pending marks are carried whatever the digest says, and each list is matched against its own
  // predecessor, so a main row never marks a display row.
  carryPending(stored->Rows, fresh.Rows);
  carryPending(stored->DisplayRows, fresh.DisplayRows);
  return {};
}

Error persistentOfficeCache::replaceOfficeSnapshotForSource(const Context& ctx, const tenant::ID& pharmacy,
                                                            const officeDisplayRead& read, const std::string& digest,
                                                            const std::vector<std::string>& left) {
  storedOfficeSnapshot fresh;
  fresh.FetchedAt = opts_.clock->Now();
  fresh.Rows = storedRowsOf(read.rows);
  fresh.DisplayRows = storedRowsOf(read.displayRows);
  fresh.DeliverySourceDigest = digest;
  // Derived from both lists of this read; preservePendingOffice then merges in the earlier ones.
  fresh.DeliveryOptions =
      mergeObservedDeliveryOptions(rowDeliveryOptions(fresh.Rows), rowDeliveryOptions(fresh.DisplayRows));
  if (Error err = preservePendingOffice(ctx, pharmacy, fresh)) return err;
  auto payload = json::Marshal(fresh);
  if (!payload) return apperr::Internal(payload.error());

  storedOfficeSync ok;
  // Uses the time of the snapshot, so that the sync record and the snapshot written with it agree.
  ok.AttemptedAt = fresh.FetchedAt.UTC();
  ok.Outcome = "ok";
  ok.SourceDigest = digest;
  ok.SupplementCode = read.supplementCode;
  // Snapshot, queue and sync record are committed together or not at all. An error returned from
  // the function undoes the writes before it.
  Error err = opts_.store->InTx(ctx, [&](store::Store& tx) -> Error {
    store::PutRequest put;
    put.ID = std::string(kOfficeSnapshotID);
    put.Payload = *payload;
    put.ExpectedVersion = -1;
    if (auto stored = tx.Documents().Put(ctx, pharmacy, store::kOfficeCache, put); !stored) return stored.error();
    // The next comparison runs against the new snapshot, so orders that left now won't be found
    // again. If their numbers were not queued in this same transaction, a failure in between would
    // lose them.
    if (opts_.handovers) {
      if (Error queued = opts_.handovers->wait(ctx, tx, pharmacy, left)) return queued;
    }
    return putOfficeSync(ctx, tx, pharmacy, ok);
  });
  if (err) return internalWith("office cache: replace: %w", err);
  return {};
}

// The adapters are looked up at each refresh and not once at wiring, so a refresh uses the
// connection bound at that moment. The step is passed through, and the adapters run it as part of
// their own complete refresh.
officeRoomsRefresh refreshOfficeOrders(
    std::function<Result<std::shared_ptr<shop::Adapters>>(const Context&, const tenant::ID&)> boundAdapters) {
  return [bound = std::move(boundAdapters)](const Context& ctx, const tenant::ID& pharmacy,
                                            const shop::OfficeReadFunc& step) -> shop::OfficeRowsRead {
    auto adapters = bound(ctx, pharmacy);
    if (!adapters) return {{}, adapters.error()};
    return (*adapters)->RefreshCompleteOfficeOrders(ctx, pharmacy, step);
  };
}

namespace {

// An office reader as the cache's upstream: its snapshot rows when it offers them, else its office orders.
class officeReaderSnapshots final : public officeSnapshotReader {
 public:
  explicit officeReaderSnapshots(std::shared_ptr<httpapi::OfficeOrderReader> reader) : reader_(std::move(reader)) {}
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time at) override {
    // Calls the free function with the lower-case name, not this method again.
    return officeSnapshotRows(ctx, pharmacy, *reader_, at);
  }

 private:
  std::shared_ptr<httpapi::OfficeOrderReader> reader_;
};

}  // namespace

std::shared_ptr<persistentOfficeCache> wirePersistentOfficeCache(std::shared_ptr<store::Store> store,
                                                                 const officeWiring& wiring) {
  // Returns null when there is no office reader, no invalidator, or a demonstration, so callers
  // have to check the result.
  if (!wiring.office || !wiring.invalidate || wiring.demo) return nullptr;
  officeCacheOptions o;
  o.store = std::move(store);
  std::shared_ptr<enrichedOffice> enriched;
  // With a dashboard the office reader becomes the primary source and the dashboard its
  // supplement. Without one, a reader that offers snapshot rows is used directly, and any other is
  // wrapped.
  if (wiring.dashboard) {
    officeEnrichmentOptions e;
    e.primary = wiring.office;
    e.supplement = wiring.dashboard;
    if (wiring.boundAdapters) e.config = wiring.shopConfig;
    e.includeRooms = wiring.rooms;
    e.logger = wiring.logger;
    enriched = std::make_shared<enrichedOffice>(std::move(e));
    o.upstream = enriched;
  } else if (auto snapshots = std::dynamic_pointer_cast<officeSnapshotReader>(wiring.office)) {
    o.upstream = std::move(snapshots);
  } else {
    o.upstream = std::make_shared<officeReaderSnapshots>(wiring.office);
  }
  o.invalidate = wiring.invalidate;
  o.clock = wiring.clock;
  // Without bound adapters both stay unset: InvalidateOffice then runs the step directly, and the
  // digest is blank throughout.
  if (wiring.boundAdapters) {
    o.refreshRooms = refreshOfficeOrders(wiring.boundAdapters);
    o.deliverySource = wiring.deliverySource;
  }
  o.logger = wiring.logger;
  auto cache = std::make_shared<persistentOfficeCache>(std::move(o));
  // The cache owns its upstream: the hooks back into it hold it weakly.
  const std::weak_ptr<persistentOfficeCache> weak = cache;
  if (enriched) {
    enriched->setPrevious([weak](const Context& ctx, const tenant::ID& pharmacy)
                              -> Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>> {
      auto c = weak.lock();
      // The enriched reader may outlive the cache if someone else holds it; it then gets an error
      // instead of previous rows.
      if (!c) return Fail(apperr::New("internal.unavailable"));
      return c->publishedOfficeDisplay(ctx, pharmacy);
    });
  }
  if (wiring.boundAdapters && wiring.snapshots) {
    wiring.snapshots->OnOrderChange(
        [weak](const Context& ctx, const tenant::ID& pharmacy, const shop::Order& change) -> Error {
          auto c = weak.lock();
          // An order change that arrives after the cache is gone is dropped and reported as
          // success, because there is no snapshot left to keep in step.
          return c ? c->observeOrderChange(ctx, pharmacy, change) : Error{};
        });
  }
  return cache;
}

}  // namespace veltrano::app
