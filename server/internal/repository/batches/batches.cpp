/*
 * Stores a pharmacy's batches as documents and hands out the sequence numbers for new ones. An
 * operation first demands a tenant, then checks its arguments, and only then goes to the store.
 * Listing, counting a day's packages and numbering all rest on one walk, Runs, which leaves out
 * the counters and fulfilment markers kept in the same collection. Create and Update do their
 * reading and writing inside one transaction, while Save writes without looking at what is stored.
 * Store errors are turned into application codes before they leave, with the cause kept inside.
 */
#include "server/internal/repository/batches/batches.h"

#include <algorithm>
#include <limits>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/batches/record.h"
#include "server/internal/repository/internal/reserve/reserve.h"

namespace veltrano::repository::batches {

using batchproduction::Batch;
using batchproduction::Nr;

namespace detail {

// An empty error stays empty, which lets Delete pass its result through here without testing for
// success first.
Error Fault(const Error& err) {
  if (!err) return {};
  if (errors::Is(err, store::kErrMissingTenantScope)) return apperr::Forbidden("tenant.unknown").Wrap(err);
  return apperr::Internal(err);
}

// Collects all pages in memory before returning, so callers get the complete set or an error,
// never a partial list that would make a package count too low.
Result<std::vector<Batch>> Runs(const Context& ctx, store::Store& st, const tenant::ID& pharmacy) {
  std::vector<Batch> out;
  store::ListQuery q;
  q.Limit = 200;
  q.Descending = true;
  // Counters and markers are not batches. Without this exclusion they would reach Decode, and its
  // first error ends the walk.
  q.ExcludeIDPrefixes = {std::string(kSequencePrefix), std::string(kFulfilmentPrefix)};
  for (;;) {
    auto page = st.Documents().List(ctx, pharmacy, store::kBatches, q);
    if (!page) return Fail(errors::Errorf("batches: list runs: %w", page.error()));
    for (const store::Record& r : page->Records) {
      auto b = Decode(r.Payload);
      if (!b) return Fail(b.error());
      out.push_back(std::move(*b));
    }
    // Either sign of the end is enough: a page without records stops the loop even if it carries a
    // cursor.
    if (page->NextCursor.empty() || page->Records.empty()) return out;
    q.After = page->NextCursor;
  }
}

}  // namespace detail

namespace {

using detail::Fault;
using detail::Runs;

// The least a batch needs before it is written, shared by Create, Save and Update. The number
// becomes the document id, so an empty one could not be filed.
Error createable(const Batch& b) {
  if (b.Nr.IsZero()) return apperr::Invalid("batch.number_invalid");
  if (b.Charge.IsZero()) return apperr::Invalid("batch.charge_required");
  return {};
}

// An empty day would match only batches that have no day either, and the count would come out too
// low for the ceiling to mean anything.
Error requireDay(const production::Day& day) {
  if (!day.IsZero()) return {};
  return apperr::Internal(
      errors::New("batches: no calendar day given; the daily ceiling cannot be counted against none"));
}

// Sums the packages that count against the same limit on that day, leaving out the batch numbered
// excluded. If two matching batches hold 5 and 7 packages and a third with 4 does not share the
// limit, the sum is 12, or 7 when the first is excluded.
int packagesOf(const std::vector<Batch>& batches, const production::Day& day, const Nr& excluded,
               const batchproduction::Product& product) {
  int sum = 0;
  for (const Batch& b : batches) {
    if (b.Day == day && b.Nr != excluded && b.Product.SharesLimitWith(product)) sum += b.PackageCount;
  }
  return sum;
}

// The stored form of a charge's counter. The strings in JsonFields are the field names in
// documents already written, so renaming one cuts the link to existing counters.
struct reservationRecord {
  std::string kind;
  std::string sourceBatch;
  std::int64_t reserved = 0;

  static void JsonFields(json::Fields<reservationRecord>& f) {
    f.Field("record", &reservationRecord::kind);
    f.Field("sourceBatch", &reservationRecord::sourceBatch);
    f.Field("reserved", &reservationRecord::reserved);
  }
};

// Describes the counter document of one charge to the reserve package: charge "A" is filed under
// "sequence:A". The two functions capture the name by value because they outlive this call.
reserve::Counter reservationOf(const batchproduction::Charge& charge) {
  const std::string name = charge.String();
  reserve::Counter c;
  c.Collection = store::kBatches;
  c.ID = std::string(kSequencePrefix) + name;
  c.Decode = [name](std::string_view payload) -> Result<std::int64_t> {
    reservationRecord r;
    if (Error err = json::Unmarshal(payload, r)) {
      return Fail(errors::Errorf("batches: unreadable reservation for %s: %w", name, err));
    }
    // Refuses a document of another kind, so that its contents are not taken for a count.
    if (r.kind != "sequence")
      return Fail(errors::Errorf("batches: record %q under the reservation of %s", r.kind, name));
    return r.reserved;
  };
  c.Encode = [name](std::int64_t value) -> Result<store::Bytes> {
    auto text = json::Marshal(reservationRecord{"sequence", name, value});
    if (!text) return Fail(errors::Errorf("batches: reservation for %s: %w", name, text.error()));
    return *text;
  };
  return c;
}

// The highest sequence among the stored numbers of the charge; numbers whose rest is no plain decimal
// sequence count for nothing.
Result<std::int64_t> highestStored(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                                   const batchproduction::Charge& charge) {
  auto runs = Runs(ctx, st, pharmacy);
  if (!runs) return Fail(runs.error());
  // For charge "A" the prefix is "A-D": "A-D07" leaves "07" and yields 7, while "AB-D03" belongs
  // to another charge and is passed over.
  const std::string prefix = charge.String() + "-D";
  std::int64_t highest = 0;
  for (const Batch& b : *runs) {
    const std::string& number = b.Nr.String();
    if (number.size() <= prefix.size() || number.compare(0, prefix.size(), prefix) != 0) continue;
    std::int64_t value = 0;
    bool ok = true;
    for (std::size_t i = prefix.size(); i < number.size() && ok; ++i) {
      const char c = number[i];
      // Tests for overflow before multiplying. With a 32-bit int, 214748364 may still be followed
      // by a 7, giving 2147483647, but an 8 makes the number count for nothing.
      if (c < '0' || c > '9' || value > (std::numeric_limits<int>::max() - (c - '0')) / 10) {
        ok = false;
      } else {
        value = value * 10 + (c - '0');
      }
    }
    if (ok && value > 0) highest = std::max(highest, value);
  }
  return highest;
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("batches: nil store");
}

// Absence is no error here: an empty number and an unknown one both give success with an empty
// optional, so callers must test the optional as well as the result.
Result<std::optional<Batch>> Repository::Get(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(Fault(err));
  if (nr.IsZero()) return std::optional<Batch>();
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kBatches, nr.String());
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<Batch>();
    return Fail(Fault(rec.error()));
  }
  auto b = detail::Decode(rec->Payload);
  if (!b) return Fail(apperr::Internal(b.error()));
  return std::optional<Batch>(std::move(*b));
}

Result<std::vector<Batch>> Repository::List(const Context& ctx, const tenant::ID& pharmacy) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(Fault(err));
  auto runs = Runs(ctx, *store_, pharmacy);
  if (!runs) return Fail(Fault(runs.error()));
  // Newest first; batches created at the same moment are ordered by number as text, descending,
  // which puts "A-D9" before "A-D10".
  std::stable_sort(runs->begin(), runs->end(), [](const Batch& a, const Batch& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.Nr.String() > b.Nr.String();
  });
  return std::move(*runs);
}

Result<int> Repository::PackagesOfProductOnDay(const Context& ctx, const tenant::ID& pharmacy,
                                               const production::Day& day, const batchproduction::Product& product) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(Fault(err));
  if (Error err = requireDay(day)) return Fail(err);
  auto runs = Runs(ctx, *store_, pharmacy);
  if (!runs) return Fail(Fault(runs.error()));
  // An empty number excludes nothing, as createable keeps batches without a number from being
  // written.
  return packagesOf(*runs, day, Nr(), product);
}

Error Repository::Create(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch, const production::Day& day,
                         const batchproduction::CreateCheck& ceiling) {
  if (Error err = store::RequireTenant(pharmacy)) return Fault(err);
  if (!ceiling) return apperr::Internal(errors::New("batches: a run was created with no ceiling to check it against"));
  if (Error err = requireDay(day)) return err;
  if (Error err = createable(batch)) return err;
  // Encoded once, ahead of the transaction. The function below may run again on a retry, so it
  // copies the payload instead of moving it away.
  auto payload = detail::Encode(batch);
  if (!payload) return apperr::Internal(payload.error());
  // Counting and inserting in one serialisable transaction: two creations racing for a day's last
  // packages cannot both pass, the store retries the loser and its retry counts the winner.
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto runs = Runs(ctx, tx, pharmacy);
    if (!runs) return Fault(runs.error());
    // The ceiling is given what the day already holds, without the new batch: with 12 packages
    // stored it receives 12, whatever this batch adds. Its error ends the transaction and reaches
    // the caller unchanged.
    if (Error err = ceiling(packagesOf(*runs, day, batch.Nr, batch.Product))) return err;
    store::PutRequest req;
    req.ID = batch.Nr.String();
    req.Payload = *payload;
    // Zero demands that no document has this id yet, so a taken number is refused instead of
    // overwritten.
    req.ExpectedVersion = 0;
    auto put = tx.Documents().Put(ctx, pharmacy, store::kBatches, req);
    if (put) return {};
    if (errors::Is(put.error(), store::kErrAlreadyExists) || errors::Is(put.error(), store::kErrVersionConflict)) {
      return apperr::Internal(
          errors::Errorf("batches: the run number %s is already taken; the numbering sequence was bypassed: %w",
                         batch.Nr.String(), put.error()));
    }
    return Fault(put.error());
  });
}

// Neither reads the stored batch nor counts the day's packages, so no ceiling applies. A change
// that depends on the stored state belongs in Update.
Error Repository::Save(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch) {
  if (Error err = store::RequireTenant(pharmacy)) return Fault(err);
  if (Error err = createable(batch)) return err;
  auto payload = detail::Encode(batch);
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = batch.Nr.String();
  req.Payload = *payload;
  req.ExpectedVersion = -1;
  auto put = store_->Documents().Put(ctx, pharmacy, store::kBatches, req);
  if (!put) return Fault(put.error());
  return {};
}

// Reads, changes and writes back in one transaction. The store may retry it, so change can be
// called more than once and should have no effects beyond the batch it returns.
Result<Batch> Repository::Update(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr,
                                 const batchproduction::BatchChange& change) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(Fault(err));
  if (nr.IsZero()) return Fail(apperr::Invalid("batch.number_invalid"));
  if (!change) return Fail(apperr::Internal(errors::New("batches: a run was updated with nothing to apply to it")));
  Batch stored;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto rec = tx.Documents().Get(ctx, pharmacy, store::kBatches, nr.String());
    if (!rec) {
      if (errors::Is(rec.error(), store::kErrNotFound)) return apperr::NotFound("batch.not_found").Wrap(rec.error());
      return Fault(rec.error());
    }
    auto current = detail::Decode(rec->Payload);
    if (!current) return apperr::Internal(current.error());
    auto changed = change(std::move(*current));
    if (!changed) return changed.error();
    if (Error bad = createable(*changed)) return bad;
    // The document stays filed under nr, so a batch that came back with a different number would
    // no longer match its own id.
    if (changed->Nr != nr) {
      return apperr::Internal(
          errors::Errorf("batches: an update of %s produced the run %s", nr.String(), changed->Nr.String()));
    }
    auto payload = detail::Encode(*changed);
    if (!payload) return apperr::Internal(payload.error());
    store::PutRequest req;
    req.ID = nr.String();
    req.Payload = *payload;
    // Ties the write to the version read above, so a change made in between is not silently
    // overwritten.
    req.ExpectedVersion = rec->Version;
    auto put = tx.Documents().Put(ctx, pharmacy, store::kBatches, req);
    if (!put) return Fault(put.error());
    stored = std::move(*changed);
    return {};
  });
  if (err) return Fail(err);
  return stored;
}

Error Repository::Delete(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) {
  if (Error err = store::RequireTenant(pharmacy)) return Fault(err);
  Error err = store_->Documents().Delete(ctx, pharmacy, store::kBatches, nr.String());
  if (errors::Is(err, store::kErrNotFound)) return apperr::NotFound("batch.not_found").Wrap(err);
  return Fault(err);
}

// Passes reserve::Next the charge's counter together with a floor, the highest sequence found on
// stored batches, which is read on the store that Next supplies.
Result<int> Repository::NextBatchSequence(const Context& ctx, const tenant::ID& pharmacy,
                                          const batchproduction::Charge& charge) {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(Fault(err));
  if (charge.IsZero()) return Fail(apperr::Invalid("batch.charge_required"));
  const reserve::Floor floor = [&](const Context& c, store::Store& tx) {
    return highestStored(c, tx, pharmacy, charge);
  };
  auto next = reserve::Next(ctx, *store_, pharmacy, floor, reservationOf(charge));
  if (!next) return Fail(Fault(next.error()));
  // The counter has 64 bits and the result is an int, so the range is checked before the cast.
  if (*next > std::numeric_limits<int>::max()) {
    return Fail(apperr::Internal(errors::Errorf("batches: no sequence left for the charge %s", charge.String())));
  }
  return static_cast<int>(*next);
}

}  // namespace veltrano::repository::batches
