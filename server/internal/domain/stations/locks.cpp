/*
 * Keeps order locks as one record per order, judged at a time the caller passes in. A record is
 * free, a counted claim of a station, a lease proved by its id, or a process lock proved by its
 * token. Operations that change a lock read the record, decide on a new one and write it back
 * under the revision they read, starting over when another writer came first. Expiry is decided on
 * reading: an old record stops counting and the next claim overwrites it. Holders of leases are
 * not named in refusals.
 */
#include "server/internal/domain/stations/locks.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/panic.h"
#include "base/text.h"

namespace veltrano::stations {
namespace {

// What a decision asks of the conditional update: a record to write (none: write nothing) and the
// operation's result.
template <class T>
struct Outcome {
  // Without a record nothing is written, yet the operation still succeeds with its value.
  std::optional<LockRecord> write;
  T value;
};

// Start of the whole holding. Renewals and repeated claims move ClaimedAt forward and leave this
// alone; a record without Since falls back on ClaimedAt.
time::Time start(const LockRecord& r) { return r.Since.IsZero() ? r.ClaimedAt : r.Since; }

// A process lock carries an id as well, so the id alone does not make a lease.
bool isLease(const LockRecord& r) { return !r.LeaseID.empty() && !r.Process; }

// Blank but for the order number; the zero ClaimedAt is what makes the record count as free.
LockRecord released(const std::string& order) {
  LockRecord r;
  r.Order = order;
  return r;
}

// Names the blocking holder and its start, except for a lease: then the caller learns only that
// the order is locked.
LockError refusal(const std::string& order, const LockRecord& blocker) {
  LockError e;
  e.Order = order;
  if (!isLease(blocker)) {
    e.HeldBy = blocker.Holder;
    e.Since = start(blocker);
  }
  return e;
}

LockError unnamed(const std::string& order) {
  LockError e;
  e.Order = order;
  return e;
}

// The sizes are compared first because the memory comparison reads a.size() bytes from both sides;
// its duration does not depend on where they differ. Two empty ids are equal, so callers have to
// rule out an empty one themselves.
bool sameLeaseID(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The limit counts bytes, so a number with umlauts reaches it with fewer characters. Control
// characters, DEL and the Unicode line and paragraph separators are refused.
[[nodiscard]] Error checkLockKey(const std::string& order) {
  if (order.empty()) return ValidationError(kCodeRequired, "orderNumber");
  if (order.size() > kMaxOrderNumberBytes) {
    ValidationError e(kCodeTooLong, "orderNumber");
    e.Value = order;
    e.Limit = static_cast<std::int64_t>(kMaxOrderNumberBytes);
    return e;
  }
  for (std::size_t pos = 0; pos < order.size();) {
    const auto [r, size] = text::DecodeRune(order, pos);
    if (r < 0x20 || r == 0x7F || r == 0x2028 || r == 0x2029) {
      ValidationError e(kCodeMalformed, "orderNumber");
      e.Value = order;
      return e;
    }
    pos += static_cast<std::size_t>(size);
  }
  return {};
}

// station: null where the operation names none.
[[nodiscard]] Error checkLockRequest(const StationID* station, const tenant::ID& pharmacy, const std::string& order) {
  if (station != nullptr && station->IsZero()) return ValidationError(kCodeRequired, "stationId");
  if (Error err = pharmacy.Validate()) return errors::Errorf("stations: lock: %w", err);
  return checkLockKey(order);
}

// A zero time would lie before any stored claim and make held locks look free.
[[nodiscard]] Error checkNow(time::Time now) {
  if (now.IsZero()) return kErrLockTimeUnset;
  return {};
}

// Get, decide, Put under the revision read; a lost race starts again at once.
template <class T, class Decide>
Result<T> attempt(LockRecords& records, const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                  Decide&& decide) {
  // decide runs again after each conflict, on the record as it is then. It must not leave anything
  // behind outside its outcome, since the outcome of a lost round is thrown away.
  for (int i = 0; i < kLockAttempts; ++i) {
    auto got = records.Get(ctx, pharmacy, order);
    if (!got) return Fail(got.error());
    Result<Outcome<T>> outcome = decide(got->first);
    if (!outcome) return Fail(outcome.error());
    if (!outcome->write) return std::move(outcome->value);
    Error err = records.Put(ctx, pharmacy, *outcome->write, got->second);
    if (!err) return std::move(outcome->value);
    if (!errors::Is(err, kErrLockConflict)) return Fail(err);
  }
  // Out of tries: reported as a locked order without a holder, because the last record read is
  // already outdated.
  return Fail(unnamed(order));
}

// One give-back of a claim that passed its test: the last one releases the record.
Outcome<bool> giveBack(const std::string& order, const LockRecord& rec) {
  // Example: 2 holds become 1 and the result is false; 1 hold, or a record with 0, is released and
  // the result is true.
  if (rec.Holds < 2) return {released(order), true};
  LockRecord next = rec;
  next.Holds = rec.Holds - 1;
  return {next, false};
}

}  // namespace

std::string LockError::Message() const {
  if (HeldBy) return Sprintf("order %q is locked by station %q", Order, HeldBy->Station.String());
  return Sprintf("order %q is locked", Order);
}

LockRegistry NewLockRegistry(std::shared_ptr<LockRecords> records, LeaseIDFunc mint) {
  // Only the records are required. Without a mint function, claims still work, while operations
  // that need a new id fail.
  if (!records) throw Panic("stations: lock registry requires its records");
  return LockRegistry(std::move(records), std::move(mint));
}

// Both ends count: with a lifetime of 10 minutes, a claim of 09:00 is held from 09:00 through
// 09:10. A claim stamped later than now is not held here; heldAgainst and heldBy deal with that
// case.
bool LockRegistry::held(const LockRecord& r, time::Time now) const {
  return !r.ClaimedAt.IsZero() && !now.Before(r.ClaimedAt) && now.Sub(r.ClaimedAt) <= ttlOf(r);
}

// Also blocks on another station's claim that lies ahead of now, as happens when clocks differ, if
// the gap is within the lifetime. A claim of 09:00:05 thus blocks another station at 09:00:00,
// though not the station that made it.
bool LockRegistry::heldAgainst(const LockRecord& r, const StationID& station, time::Time now) const {
  if (held(r, now)) return true;
  return r.ClaimedAt.After(now) && r.Holder.Station != station && r.ClaimedAt.Sub(now) <= ttlOf(r);
}

// The counterpart for a station's own counted claim, current or stamped ahead of now. Records with
// an id do not qualify, so leases and process locks are left out.
bool LockRegistry::heldBy(const LockRecord& r, const StationID& station, time::Time now) const {
  if (!r.LeaseID.empty() || r.ClaimedAt.IsZero() || r.Holder.Station != station) return false;
  return held(r, now) || (r.ClaimedAt.After(now) && r.ClaimedAt.Sub(now) <= ttlOf(r));
}

Error LockRegistry::checkLease(const tenant::ID& pharmacy, const Lease& lease, const LockRecord& rec,
                               time::Time now) const {
  if (Error err = checkLockRequest(&lease.Station, pharmacy, lease.Order)) return err;
  // A zero lease matches nothing, not even a record without a lease id.
  if (lease.IsZero() || !held(rec, now) || rec.Holder.Station != lease.Station ||
      !sameLeaseID(rec.LeaseID, lease.id_)) {
    // An expired lease, a wrong station and a wrong id give the same answer, so the caller cannot
    // tell which one failed.
    return unnamed(lease.Order);
  }
  return {};
}

// The expiry counts from the last renewal, Since from the start of the holding. The lease id is
// not copied into the view.
Lock LockRegistry::view(const LockRecord& r) const {
  Lock l;
  l.Order = r.Order;
  l.Holder = r.Holder;
  l.ClaimedAt = r.ClaimedAt;
  l.Since = start(r);
  l.ExpiresAt = r.ClaimedAt.Add(ttlOf(r));
  l.Leased = isLease(r);
  l.Process = r.Process;
  return l;
}

Result<stations::Claim> LockRegistry::Claim(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                            const Holder& holder, time::Time now) const {
  if (Error err = checkLockRequest(&holder.Station, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  using Out = Outcome<stations::Claim>;
  return attempt<stations::Claim>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Out> {
    const StationID& me = holder.Station;
    if (held(rec, now)) {
      // The station's own process lock already covers the claim. Nothing is written, and the
      // view's Process flag later tells ReleaseClaim that there is nothing to give back.
      if (rec.Process && rec.Holder.Station == me) return Out{std::nullopt, {view(rec), true}};
      // A lease blocks even the station that holds it: only its id gives access.
      if (rec.Process || isLease(rec) || rec.Holder.Station != me) return Fail(refusal(order, rec));
      LockRecord next = rec;
      next.Holder = holder;
      next.ClaimedAt = now;
      // Claimed at 09:00 and again at 09:05, the record has ClaimedAt 09:05, Since 09:00 and 2
      // holds. Since must not move, as ReleaseClaim recognizes the holding by it.
      next.Since = start(rec);
      // A stored count below 1 stands for one hold, so 0 becomes 2 here.
      next.Holds = std::max<std::int64_t>(rec.Holds, 1) + 1;
      next.LeaseID.clear();
      return Out{next, {view(next), true}};
    }
    // Reached only when the station's own claim is stamped ahead of now. The hold is counted, but
    // ClaimedAt stays, since setting it to now would move it backwards.
    if (heldBy(rec, me, now)) {
      LockRecord next = rec;
      next.Holds = std::max<std::int64_t>(rec.Holds, 1) + 1;
      return Out{next, {view(next), true}};
    }
    if (heldAgainst(rec, me, now)) return Fail(refusal(order, rec));
    // Free or expired: the old record is replaced as a whole, so holds left over from an expired
    // claim are not counted on.
    LockRecord fresh;
    fresh.Order = order;
    fresh.Holder = holder;
    fresh.ClaimedAt = now;
    fresh.Since = now;
    fresh.Holds = 1;
    return Out{fresh, {view(fresh), false}};
  });
}

// Recognizes the claim by station and start instead of asking whether it is still held, so an
// expired claim can be given back while its record stands. If the station has meanwhile started a
// new holding, Since differs and nothing is written. False also means that other holds remain.
Result<bool> LockRegistry::ReleaseClaim(const Context& ctx, const tenant::ID& pharmacy,
                                        const stations::Claim& claim) const {
  const Lock& lock = claim.Lock;
  if (Error err = checkLockRequest(&lock.Holder.Station, pharmacy, lock.Order)) return Fail(err);
  // A claim that rode on the station's process lock took nothing to give back.
  if (lock.Process) return false;
  return attempt<bool>(*records_, ctx, pharmacy, lock.Order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    const bool same = !rec.ClaimedAt.IsZero() && rec.LeaseID.empty() && rec.Holder.Station == lock.Holder.Station &&
                      start(rec) == lock.Since;
    if (!same) return Outcome<bool>{std::nullopt, false};
    return giveBack(lock.Order, rec);
  });
}

// Gives back one hold by station and order alone. Unlike ReleaseClaim it needs a holding that is
// current at now; a lease, a process lock or another station's claim yields false.
Result<bool> LockRegistry::Release(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                   const StationID& station, time::Time now) const {
  if (Error err = checkLockRequest(&station, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  return attempt<bool>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    if (!held(rec, now) || !rec.LeaseID.empty() || rec.Holder.Station != station) {
      return Outcome<bool>{std::nullopt, false};
    }
    return giveBack(order, rec);
  });
}

// Locked orders are collected as rejections and the loop goes on; another error stops it and is
// returned with what was done so far, and the claims already made stay. An order listed twice is
// claimed twice and, as a counted claim, needs two releases.
std::pair<BulkClaim, Error> LockRegistry::ClaimMany(const Context& ctx, const tenant::ID& pharmacy,
                                                    const std::vector<std::string>& orders, const Holder& holder,
                                                    time::Time now) const {
  BulkClaim out;
  for (const std::string& order : orders) {
    auto claim = Claim(ctx, pharmacy, order, holder, now);
    if (claim) {
      out.Claimed.push_back(order);
      continue;
    }
    const auto* locked = errors::As<LockError>(claim.error());
    if (locked == nullptr) return {std::move(out), claim.error()};
    out.Rejected.push_back(Rejection{order, locked->HeldBy});
  }
  return {std::move(out), Error()};
}

// Counts orders that became free, not holds given back: going from 2 holds to 1 adds nothing. The
// first error ends the loop and comes with the count reached.
std::pair<int, Error> LockRegistry::ReleaseMany(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::vector<std::string>& orders, const StationID& station,
                                                time::Time now) const {
  int count = 0;
  for (const std::string& order : orders) {
    auto released = Release(ctx, pharmacy, order, station, now);
    if (!released) return {count, released.error()};
    if (*released) ++count;
  }
  return {count, Error()};
}

// Asks for neither station nor proof and drops all holds at once, whether claim, lease or process
// lock. A record that is not held is left as it is.
Result<bool> LockRegistry::ForceRelease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                        time::Time now) const {
  if (Error err = checkLockRequest(nullptr, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  return attempt<bool>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    if (!held(rec, now)) return Outcome<bool>{std::nullopt, false};
    return Outcome<bool>{released(order), true};
  });
}

Result<Lease> LockRegistry::ClaimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                       const Holder& holder, time::Time now) const {
  if (Error err = checkLockRequest(&holder.Station, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  return attempt<Lease>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Outcome<Lease>> {
    // Covers the station's own current holding as well, so a lease cannot be taken on top of a
    // claim.
    if (heldAgainst(rec, holder.Station, now)) return Fail(refusal(order, rec));
    // Minted after the check, so a refusal uses up no id. After a lost race a new one is minted,
    // and only the id that was stored reaches the caller.
    Result<std::string> id = mint_ ? mint_() : Fail(errors::New("no lease id source"));
    if (!id) return Fail(errors::Errorf("stations: mint lease: %w", id.error()));
    LockRecord next;
    next.Order = order;
    next.Holder = holder;
    next.ClaimedAt = now;
    next.Since = now;
    next.LeaseID = *id;
    next.Holds = 0;
    Lease lease;
    lease.Order = order;
    lease.Station = holder.Station;
    lease.id_ = *id;
    return Outcome<Lease>{next, lease};
  });
}

// Works only while the lease is still held: one that has expired cannot be revived and must be
// claimed again. Moving ClaimedAt to now is what extends it.
Error LockRegistry::RenewLease(const Context& ctx, const tenant::ID& pharmacy, const Lease& lease,
                               time::Time now) const {
  if (Error err = checkNow(now)) return err;
  auto done = attempt<bool>(*records_, ctx, pharmacy, lease.Order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    if (Error err = checkLease(pharmacy, lease, rec, now)) return Fail(err);
    LockRecord next = rec;
    next.ClaimedAt = now;
    next.Since = start(rec);
    return Outcome<bool>{next, true};
  });
  return done ? Error() : done.error();
}

// A lease that no longer matches is an error here, where the release of a claim or a process lock
// would answer false.
Error LockRegistry::ReleaseLease(const Context& ctx, const tenant::ID& pharmacy, const Lease& lease,
                                 time::Time now) const {
  if (Error err = checkNow(now)) return err;
  auto done = attempt<bool>(*records_, ctx, pharmacy, lease.Order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    if (Error err = checkLease(pharmacy, lease, rec, now)) return Fail(err);
    return Outcome<bool>{released(lease.Order), true};
  });
  return done ? Error() : done.error();
}

// Words are compared exactly; another word fails as malformed and travels in the error.
Result<ProcessStep> ParseProcessStep(std::string_view word) {
  static constexpr std::string_view kSteps[] = {"filling",     "shipping", "pickup",      "status",
                                                "bulk-status", "cancel",   "fulfillment", "assignment"};
  if (std::find(std::begin(kSteps), std::end(kSteps), word) == std::end(kSteps)) {
    ValidationError e(kCodeMalformed, "step");
    e.Value = std::string(word);
    return Fail(e);
  }
  ProcessStep step;
  step.word_ = std::string(word);
  return step;
}

bool LockRegistry::tokenMatches(const LockRecord& r, const StationID& station, const std::string& token,
                                time::Time now) const {
  // The token must not be empty, because two empty ids would compare as equal.
  return held(r, now) && r.Process && r.Holder.Station == station && !token.empty() && sameLeaseID(r.LeaseID, token);
}

// Takes the process lock on a free order, continues one the holder already has, or turns the
// station's own counted claim into one. Another station's holding or a lease leads to a refusal.
Result<ProcessLease> LockRegistry::Acquire(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                           const Holder& holder, time::Time now) const {
  if (Error err = checkLockRequest(&holder.Station, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  using Out = Outcome<ProcessLease>;
  return attempt<ProcessLease>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Out> {
    LockRecord next;
    next.Order = order;
    next.Holder = holder;
    next.ClaimedAt = now;
    next.Since = now;
    next.Process = true;
    if (held(rec, now)) {
      if (rec.Process && rec.Holder.Continues(holder)) {
        // Continuing keeps the stored holder, start and token; only the expiry moves.
        next = rec;
        next.ClaimedAt = now;
      } else if (rec.LeaseID.empty() && !rec.Process && rec.Holder.Station == holder.Station) {
        // The claim's start is carried over, its count is not. A later ReleaseClaim for that claim
        // finds a record with an id and writes nothing.
        next.Since = start(rec);
      } else {
        return Fail(refusal(order, rec));
      }
    } else if (heldAgainst(rec, holder.Station, now)) {
      return Fail(refusal(order, rec));
    }
    // Only a continued lock has its token by now, so a repeated call hands out the token the
    // caller already knows.
    if (next.LeaseID.empty()) {
      Result<std::string> token = mint_ ? mint_() : Fail(errors::New("no lease id source"));
      if (!token) return Fail(errors::Errorf("stations: mint process lease: %w", token.error()));
      next.LeaseID = *token;
    }
    return Out{next, ProcessLease{view(next), next.LeaseID}};
  });
}

// All or nothing for the locks this call creates: the first failure gives them back and returns
// that failure. Errors while giving back are ignored, and a lock that cannot be released lasts
// until it expires.
Result<std::vector<ProcessLease>> LockRegistry::AcquireAll(const Context& ctx, const tenant::ID& pharmacy,
                                                           const std::vector<std::string>& orders, const Holder& holder,
                                                           time::Time now) const {
  std::vector<ProcessLease> out;
  std::vector<std::size_t> created;  // indexes into out
  auto undo = [&](Error err) -> Result<std::vector<ProcessLease>> {
    // Given back even when the caller has gone: they would block the orders until they expire.
    const Context background = WithoutCancel(ctx);
    for (std::size_t i : created) {
      (void)ReleaseProcess(background, pharmacy, out[i].Lock.Order, holder.Station, out[i].Token, now);
    }
    return Fail(std::move(err));
  };
  for (const std::string& order : orders) {
    // Read before acquiring, because afterwards a new process lock and a continued one look alike.
    auto before = Held(ctx, pharmacy, order, now);
    if (!before) return undo(before.error());
    auto lease = Acquire(ctx, pharmacy, order, holder, now);
    if (!lease) return undo(lease.error());
    // A process lock that lived before this call is not this call's to undo.
    if (!before->second || !before->first.Process) created.push_back(out.size());
    out.push_back(std::move(*lease));
  }
  return out;
}

// Extends the lock for whoever has the token. A mismatch or an expired lock is an error, so the
// caller learns that the order is no longer its own.
Result<Lock> LockRegistry::RenewProcess(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                        const StationID& station, const std::string& token, time::Time now) const {
  if (Error err = checkNow(now)) return Fail(err);
  using Out = Outcome<Lock>;
  return attempt<Lock>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Out> {
    if (Error err = checkLockRequest(&station, pharmacy, order)) return Fail(err);
    if (!tokenMatches(rec, station, token, now)) return Fail(unnamed(order));
    LockRecord next = rec;
    next.ClaimedAt = now;
    next.Since = start(rec);
    return Out{next, view(next)};
  });
}

// A wrong token or a lock already gone yields false, so a second release changes nothing.
Result<bool> LockRegistry::ReleaseProcess(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                          const StationID& station, const std::string& token, time::Time now) const {
  if (Error err = checkNow(now)) return Fail(err);
  return attempt<bool>(*records_, ctx, pharmacy, order, [&](const LockRecord& rec) -> Result<Outcome<bool>> {
    if (Error err = checkLockRequest(&station, pharmacy, order)) return Fail(err);
    if (!tokenMatches(rec, station, token, now)) return Outcome<bool>{std::nullopt, false};
    return Outcome<bool>{released(order), true};
  });
}

// Only reads. Where nothing is held, the flag is false and the lock is blank.
Result<std::pair<Lock, bool>> LockRegistry::Held(const Context& ctx, const tenant::ID& pharmacy,
                                                 const std::string& order, time::Time now) const {
  if (Error err = checkLockRequest(nullptr, pharmacy, order)) return Fail(err);
  if (Error err = checkNow(now)) return Fail(err);
  auto got = records_->Get(ctx, pharmacy, order);
  if (!got) return Fail(got.error());
  if (!held(got->first, now)) return std::pair<Lock, bool>{Lock{}, false};
  return std::pair<Lock, bool>{view(got->first), true};
}

// An empty error means that the station may work on the order: nothing stands against it, or it
// holds the order itself. Nothing is reserved by asking.
Error LockRegistry::Check(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                          const StationID& station, time::Time now) const {
  if (Error err = checkLockRequest(nullptr, pharmacy, order)) return err;
  // Without a clock every holding would look expired and the check would pass.
  if (Error err = checkNow(now)) return err;
  auto got = records_->Get(ctx, pharmacy, order);
  if (!got) return got.error();
  const LockRecord& rec = got->first;
  if (!heldAgainst(rec, station, now)) return {};
  // An unset station does not count as the holder. A lease refuses its own station too, since no
  // id is presented here.
  if (!station.IsZero() && rec.Holder.Station == station && (rec.LeaseID.empty() || rec.Process)) return {};
  return refusal(order, rec);
}

Result<std::vector<Lock>> LockRegistry::List(const Context& ctx, const tenant::ID& pharmacy, time::Time now) const {
  // An invalid pharmacy has no locks to show: an empty list, not an error.
  if (pharmacy.Validate()) return std::vector<Lock>{};
  auto all = records_->All(ctx, pharmacy);
  if (!all) return Fail(all.error());
  std::vector<Lock> out;
  for (const LockRecord& rec : *all) {
    if (held(rec, now)) out.push_back(view(rec));
  }
  // Compared as text, so order "10" comes before "9".
  std::sort(out.begin(), out.end(), [](const Lock& a, const Lock& b) { return a.Order < b.Order; });
  return out;
}

}  // namespace veltrano::stations
