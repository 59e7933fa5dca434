// The stored office snapshot kept current between refreshes: observed order changes and the targeted
// re-read of one assigned order patch its rows under the version they were read at.
#include <utility>

#include "server/app/orders/office_cache.h"
#include "server/app/orders/office_enrichment.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/orderadapter.h"

namespace veltrano::app {

namespace {

using snapshotRead = versionedDocument<storedOfficeSnapshot>;

// Names the collection, document ID and label once, so both writers in this file read the same
// snapshot document. The result carries a found flag beside the value, and callers must test it
// before using the rows.
Result<snapshotRead> readVersioned(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  return getVersioned<storedOfficeSnapshot>(ctx, s, pharmacy, store::kOfficeCache, kOfficeSnapshotID, "office cache");
}

// Writes back the object readVersioned returned, changed in place. Build no fresh snapshotRead for
// this, since the version to write under travels inside the one that was read.
Error putSnapshot(const Context& ctx, store::Store& s, const tenant::ID& pharmacy, const snapshotRead& read) {
  return putVersioned(ctx, s, pharmacy, store::kOfficeCache, kOfficeSnapshotID, read);
}

// Complete and canceled orders leave the list; so does a row without a named status, which could never
// be read back.
bool keptInList(orders::Status s) {
  return orders::IsKnown(s) && s != orders::Status::kComplete && s != orders::Status::kCanceled;
}

}  // namespace

// Merges a newly read row with the stored one. A customer message flag once set stays set: stored
// true and fresh false give true. The internal note flag falls back to the stored value only when
// the fresh row came without its detail; after a detail read, a fresh false is an answer and the
// stored flag must not override it.
orders::OfficeRow carryOfficeRow(const orders::OfficeRow& fresh, const orders::OfficeRow& stored) {
  orders::OfficeRow out = supplementOfficeDisplay(fresh, stored);
  out.HasCustomerMessage = fresh.HasCustomerMessage || stored.HasCustomerMessage;
  if (!fresh.DetailRead) out.HasInternalNote = fresh.HasInternalNote || stored.HasInternalNote;
  return out;
}

// Builds a new row list with one order change applied and leaves the input untouched, so a failure
// midway costs nothing. With rows A and B, a completed B gives A alone; a change for an unlisted
// open order C gives A, B, C when addAllowed is true and A, B when it is false.
Result<std::vector<storedOfficeRow>> patchOfficeMutation(const std::vector<storedOfficeRow>& rows, bool addAllowed,
                                                         const shop::Order& change, bool earlierAttemptChecked) {
  std::vector<storedOfficeRow> out;
  out.reserve(rows.size() + 1);
  bool seen = false;
  for (const storedOfficeRow& row : rows) {
    if (row.OrderNumber != change.Number) {
      out.push_back(row);
      continue;
    }
    // Two rows with the same order number leave no way to tell which one the change belongs to, so
    // the whole patch fails.
    if (seen) return Fail(apperr::New("order.source_mismatch"));
    seen = true;
    // The IDs are compared only when both sides have one; a row or change without an ID is matched
    // by order number alone.
    if (!row.ShopID.empty() && !change.ID.empty() && row.ShopID != change.ID) {
      return Fail(apperr::New("order.source_mismatch"));
    }
    if (change.StatusPending) {
      // A second mark is refused, unless the writer checked the attempt that left the first one: then
      // the mark it sets is that same mark.
      if (row.StatusPending && !earlierAttemptChecked) return Fail(apperr::New("resource.precondition_failed"));
      // A pending change carries over nothing but its mark. The row keeps its stored status and
      // display fields, and a pending change for an order not in the list adds no row.
      storedOfficeRow pending = row;
      pending.StatusPending = true;
      out.push_back(std::move(pending));
      continue;
    }
    auto fresh = shop::OfficeRowOf(change);
    if (!fresh) return Fail(fresh.error());
    // The row is dropped by not copying it. This comes before the stored row is decoded, so a
    // stored row that cannot be decoded does not keep a finished order in the list.
    if (!keptInList(fresh->Status)) continue;
    auto stored = row.officeRow();
    if (!stored) return Fail(stored.error());
    out.push_back(storedOfficeRow::of(carryOfficeRow(*fresh, *stored)));
  }
  if (!seen && !change.StatusPending && addAllowed) {
    auto fresh = shop::OfficeRowOf(change);
    if (!fresh) return Fail(fresh.error());
    if (keptInList(fresh->Status)) out.push_back(storedOfficeRow::of(*fresh));
  }
  return out;
}

// Patches both row lists of the snapshot in one transaction. Only Rows may gain an order;
// DisplayRows is patched with adding switched off. Both patches are computed before either is
// assigned, so an error in the second leaves the stored snapshot as it was.
Error persistentOfficeCache::observeOrderChange(const Context& ctx, const tenant::ID& pharmacy,
                                                const shop::Order& change) {
  auto number = orders::ParseOrderNumber(change.Number);
  if (!number) return number.error();
  return opts_.store->InTx(ctx, [&](store::Store& tx) -> Error {
    auto read = readVersioned(ctx, tx, pharmacy);
    if (!read) return read.error();
    // Without a snapshot that has been fetched there is nothing to keep current, and the change
    // counts as observed.
    if (!read->found || read->value.FetchedAt.IsZero()) return {};
    const bool checked = orders::IsLandingChecked(ctx);
    auto rows = patchOfficeMutation(read->value.Rows, true, change, checked);
    if (!rows) return rows.error();
    auto display = patchOfficeMutation(read->value.DisplayRows, false, change, checked);
    if (!display) return display.error();
    // Must run before the assignments below: it compares the change with the rows as they stood,
    // and those are gone once the patched list replaces them.
    const std::vector<std::string> left = leftWith(read->value.Rows, change);
    read->value.Rows = std::move(*rows);
    read->value.DisplayRows = std::move(*display);
    if (Error err = putSnapshot(ctx, tx, pharmacy, *read)) return err;
    // Queued with the patch, so no crash falls between finding the handover and keeping it.
    if (opts_.handovers) return opts_.handovers->wait(ctx, tx, pharmacy, left);
    return {};
  });
}

// Reads one order through the given reader and replaces its row in Rows. The mutex is held from
// the snapshot read to the write, including the reader's call. Unlike observeOrderChange it does
// not merge with the stored row.
Error persistentOfficeCache::RefreshAssignedOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                  const orders::OrderNumber& order,
                                                  std::shared_ptr<assignmentInterim> reader, int historyDays) {
  if (!reader || order.IsZero()) return apperr::New("internal.unavailable");
  if (Error err = mu_.LockContext(ctx)) return err;
  // Declared only after the lock was obtained, so a failed LockContext never leads to an Unlock,
  // while each return below releases the mutex.
  struct unlock {
    contextlock::Mutex& mu;
    ~unlock() { mu.Unlock(); }
  } release{mu_};

  auto read = readVersioned(ctx, *opts_.store, pharmacy);
  if (!read) return read.error();
  if (!read->found || read->value.FetchedAt.IsZero()) return {};
  const std::string& number = order.String();
  for (const storedOfficeRow& r : read->value.Rows) {
    if (r.OrderNumber == number && r.StatusPending) return {};  // a status write is under way
  }
  auto answer = reader->Order(ctx, pharmacy, number);
  if (!answer) return answer.error();
  if (answer->Number != number) return apperr::New("order.source_mismatch");
  auto fresh = shop::OfficeRowOf(*answer);
  if (!fresh) return fresh.error();

  // Removes every row with this number and then adds at most one, so duplicates collapse and the
  // order moves to the end of the list.
  std::erase_if(read->value.Rows, [&](const storedOfficeRow& r) { return r.OrderNumber == number; });
  const time::Time cutoff = interim::OfficeCutoff(opts_.clock->Now(), historyDays);
  // A zero cutoff means no limit. Otherwise the creation time must be known and not before the
  // cutoff: with a cutoff at noon, an order created at noon stays and one created a second earlier
  // goes.
  const bool inWindow = cutoff.IsZero() || (!fresh->CreatedAt.IsZero() && !fresh->CreatedAt.Before(cutoff));
  if (inWindow && keptInList(fresh->Status)) read->value.Rows.push_back(storedOfficeRow::of(*fresh));
  return putSnapshot(ctx, *opts_.store, pharmacy, *read);
}

}  // namespace veltrano::app
