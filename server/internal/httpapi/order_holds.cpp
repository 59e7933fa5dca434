/*
 * Guards orders against edits from two stations at once and serves the routes with which a client
 * lists, claims, renews and releases locks. holderOf turns the station in the request's context
 * into a holder; holdOrder and refuseHeldElsewhere use it around single edits, the lock routes for
 * leases that last over several requests. Lock errors from the registry become refusals in
 * orderLockFault, which names the holder where it can. Without a registry edits go ahead
 * unguarded, while the lock routes answer that the service is unavailable.
 */
#include "server/internal/httpapi/order_holds.h"

#include <set>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {

void lockClaimRequest::JsonFields(json::Fields<lockClaimRequest>& f) {
  f.Field("step", &lockClaimRequest::step);
  f.Field("orderNumbers", &lockClaimRequest::orderNumbers);
}

void lockLeaseView::JsonFields(json::Fields<lockLeaseView>& f) {
  f.Field("orderNumber", &lockLeaseView::orderNumber);
  f.Field("leaseId", &lockLeaseView::leaseId);
  f.Field("expiresAt", &lockLeaseView::expiresAt);
}

// The claim route sets just the first two fields; the two durations go out with the initial values
// of the type, also when nothing was claimed.
void lockClaimAnswer::JsonFields(json::Fields<lockClaimAnswer>& f) {
  f.Field("held", &lockClaimAnswer::held);
  f.Field("leases", &lockClaimAnswer::leases);
  f.Field("renewAfterSeconds", &lockClaimAnswer::renewAfterSeconds);
  f.Field("ttlSeconds", &lockClaimAnswer::ttlSeconds);
}

void lockLeaseRef::JsonFields(json::Fields<lockLeaseRef>& f) {
  f.Field("orderNumber", &lockLeaseRef::orderNumber);
  f.Field("leaseId", &lockLeaseRef::leaseId);
}

void lockLeasesRequest::JsonFields(json::Fields<lockLeasesRequest>& f) {
  f.Field("leases", &lockLeasesRequest::leases);
}

// A lease that was processed is listed by its order number in one of the two lists, so a client
// can drop the lost ones and keep the rest.
void lockRenewAnswer::JsonFields(json::Fields<lockRenewAnswer>& f) {
  f.Field("renewed", &lockRenewAnswer::renewed);
  f.Field("lost", &lockRenewAnswer::lost);
}

// Label, reason and user name are left out when empty; the other fields are written in any case.
void orderLockRow::JsonFields(json::Fields<orderLockRow>& f) {
  f.Field("orderNumber", &orderLockRow::orderNumber);
  f.Field("stationId", &orderLockRow::stationId);
  f.Field("stationLabel", &orderLockRow::stationLabel, json::kOmitEmpty);
  f.Field("reason", &orderLockRow::reason, json::kOmitEmpty);
  f.Field("claimedAt", &orderLockRow::claimedAt);
  f.Field("leased", &orderLockRow::leased);
  f.Field("userName", &orderLockRow::userName, json::kOmitEmpty);
  f.Field("since", &orderLockRow::since);
  f.Field("expiresAt", &orderLockRow::expiresAt);
  f.Field("process", &orderLockRow::process);
  f.Field("own", &orderLockRow::own);
}

void orderLockAnswer::JsonFields(json::Fields<orderLockAnswer>& f) {
  f.Field("locks", &orderLockAnswer::locks);
  f.Field("count", &orderLockAnswer::count);
}

// The flag is false, with an empty holder, when the station is blank or cannot be parsed. Callers
// treat both as a request without a station, not as an error.
std::pair<stations::Holder, bool> holderOf(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                                           std::string_view reason) {
  const std::string sent(text::TrimSpace(station::From(r.Context())));
  if (sent.empty()) return {{}, false};
  auto id = stations::ParseStationID(sent);
  if (!id.has_value()) return {{}, false};
  stations::Holder holder;
  holder.Station = *id;
  // The text as sent is the fallback label; it stays when there is no identity lookup or the
  // lookup knows no label.
  holder.Label = sent;
  holder.Reason = std::string(reason);
  if (deps.LockIdentity) {
    // Looked up with the parsed ID, not with the text that was sent.
    LockIdentity identity = deps.LockIdentity(r.Context(), pharmacy, holder.Station.String());
    if (!identity.StationLabel.empty()) holder.Label = std::move(identity.StationLabel);
    holder.UserID = std::move(identity.UserID);
    holder.UserName = std::move(identity.UserName);
  }
  return {std::move(holder), true};
}

// Runs the write under a hold for the request's station, or after a plain check when there is
// none. Callers have to look at both results: when another station has the order, the outcome can
// say so while the error is empty, and the write has not run.
std::pair<stations::HoldOutcome, Error> holdOrder(const OrdersDeps& deps, const http::Request& r,
                                                  const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                                  std::string_view reason, const stations::HoldWork& write) {
  if (!deps.Locks) return {stations::HoldOutcome{}, write(r.Context())};
  auto [holder, named] = holderOf(deps, r, pharmacy, reason);
  if (named) {
    // The request borrows the registry as a plain pointer; deps owns it and has to outlive the
    // call.
    stations::HoldRequest request{pharmacy, number.String(), std::move(holder), deps.Locks.get(), deps.now()};
    auto outcome = stations::Hold(r.Context(), request, write);
    if (!outcome.has_value()) return {stations::HoldOutcome{}, outcome.error()};
    return {*outcome, Error()};
  }
  // Without a station there is nobody to hold the order for, so the lock is checked and the write
  // runs without a hold of its own.
  if (Error err = heldElsewhere(deps, r, pharmacy, number, stations::StationID())) {
    if (const auto* locked = errors::As<stations::LockError>(err)) {
      // Reported as an outcome, not an error, so that callers can name the holder and the start of
      // the lock.
      return {stations::HoldOutcome{true, locked->HeldBy, locked->Since}, Error()};
    }
    return {stations::HoldOutcome{}, err};
  }
  return {stations::HoldOutcome{}, write(r.Context())};
}

// An empty error means that the order is free to edit; a LockError describes who has it, and other
// errors are failures of the check itself.
Error heldElsewhere(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                    const orders::OrderNumber& number, const stations::StationID& station) {
  if (!deps.Locks) return Error();
  Error err = deps.Locks->Check(r.Context(), pharmacy, number.String(), station, deps.now());
  // A number that the registry does not accept as a key counts as free, so orders with such
  // numbers can still be edited. Validation errors about other fields are returned.
  if (const auto* invalid = errors::As<stations::ValidationError>(err); invalid && invalid->Field == "orderNumber") {
    return Error();
  }
  return err;
}

// Checks without taking a hold. A lock becomes a refusal ready for the client; other errors come
// back as they are, so the caller still has to map them.
Error refuseHeldElsewhere(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy,
                          const orders::OrderNumber& number) {
  // The reason is empty because just the station of this holder is used.
  auto [holder, named] = holderOf(deps, r, pharmacy, "");
  Error err = heldElsewhere(deps, r, pharmacy, number, named ? holder.Station : stations::StationID());
  if (const auto* locked = errors::As<stations::LockError>(err)) {
    return orderLockFault(number.String(), true, locked->HeldBy, locked->Since);
  }
  return err;
}

// Gives one of two refusals: "station.order_held" with the holder's details, or the plain lock
// code with just the order number when the holder is unknown, has no label or cannot be put into
// params.
Error orderLockFault(std::string_view order, bool, const std::optional<stations::Holder>& holder, time::Time since) {
  const apperr::Error locked =
      apperr::New(std::string(stations::kCodeLocked)).WithParams(apperr::MustParams({{"orderNumber", order}}));
  if (!holder || holder->Label.empty()) return locked;
  apperr::ParamMap map{{"orderNumber", order},
                       {"stationId", holder->Station.String()},
                       {"stationLabel", apperr::ClipParamString(holder->Label)}};
  if (!holder->UserName.empty()) map.emplace("userName", apperr::ClipParamString(holder->UserName));
  // The holder's reason goes out under the name "step"; in a claim it is the parsed process step.
  if (!holder->Reason.empty()) map.emplace("step", holder->Reason);
  if (!since.IsZero()) map.emplace("since", since);
  auto params = apperr::NewParams(map);
  // A problem with the details must not lift the refusal: it is logged and the plain one is
  // returned.
  if (!params.has_value()) {
    log::Warn("httpapi: the holder of an order could not be named in the refusal",
              log::String("orderNumber", std::string(order)), log::String("stationId", holder->Station.String()),
              log::Err(params.error()));
    return locked;
  }
  return apperr::New("station.order_held").WithParams(*params);
}

bool isLockError(const Error& err) { return errors::As<stations::LockError>(err) != nullptr; }

// A lock error names the holder, an error known to stationFault keeps its mapping, and the rest
// becomes an internal error with its cause.
Error lockRefusal(const Error& err) {
  if (const auto* locked = errors::As<stations::LockError>(err)) {
    return orderLockFault(locked->Order, true, locked->HeldBy, locked->Since);
  }
  Error mapped = stationFault(err);
  // stationFault can hand back an error that is not an application error; this test tells the two
  // apart.
  if (apperr::From(mapped)) return mapped;
  return apperr::Internal(err);
}

void refuseOrderNumbers(http::ResponseWriter& w) { response::Error(w, apperr::InvalidParameter("orderNumbers")); }

// When the flag is false the response has already been written, so the caller must return without
// answering again.
std::pair<std::vector<orders::OrderNumber>, bool> distinctOrderNumbers(http::ResponseWriter& w,
                                                                       const std::vector<std::string>& list,
                                                                       std::size_t limit) {
  // The limit counts the entries as sent, before repeats are removed: with a limit of 2, three
  // copies of one number are refused.
  if (list.empty() || list.size() > limit) {
    refuseOrderNumbers(w);
    return {{}, false};
  }
  std::vector<orders::OrderNumber> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : list) {
    auto number = orders::ParseOrderNumber(entry);
    if (!number.has_value()) {
      response::Error(w, domainfault::Order(number.error()));
      return {{}, false};
    }
    // Repeats are found by the parsed form and the first one keeps its place, so A-3, A-1, A-3
    // gives A-3, A-1. The text is taken before the number is moved.
    if (seen.insert(number->String()).second) out.push_back(std::move(*number));
  }
  return {std::move(out), true};
}

// Uses the default limit of distinctOrderNumbers and passes its flag on; when that is false the
// list is empty and the response is written.
std::pair<std::vector<std::string>, bool> lockOrderNumbers(http::ResponseWriter& w,
                                                           const std::vector<std::string>& list) {
  auto [numbers, ok] = distinctOrderNumbers(w, list);
  std::vector<std::string> keys;
  keys.reserve(numbers.size());
  for (const auto& n : numbers) keys.push_back(n.String());
  return {std::move(keys), ok};
}

// Leaves own untouched, because that depends on who asks; handleOrderLocks sets it.
orderLockRow orderLockRowOf(const stations::Lock& lock) {
  orderLockRow row;
  row.orderNumber = lock.Order;
  row.stationId = lock.Holder.Station.String();
  row.stationLabel = lock.Holder.Label;
  row.reason = lock.Holder.Reason;
  row.claimedAt = response::Instant(lock.ClaimedAt);
  row.leased = lock.Leased;
  row.userName = lock.Holder.UserName;
  row.since = response::Instant(lock.Since);
  row.expiresAt = response::Instant(lock.ExpiresAt);
  row.process = lock.Process;
  return row;
}

void handleOrderLocks(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Locks) {
    refuseUnavailable(w);
    return;
  }
  auto locks = deps.Locks->List(r.Context(), pharmacy, deps.now());
  if (!locks.has_value()) {
    response::Error(w, apperr::Internal(locks.error()));
    return;
  }
  auto [requester, named] = holderOf(deps, r, pharmacy, "");
  orderLockAnswer answer;
  for (const stations::Lock& lock : *locks) {
    orderLockRow row = orderLockRowOf(lock);
    // Without a station no row is marked as own, and the empty requester is not compared at all.
    row.own = named && lock.Holder.Continues(requester);
    answer.locks.push_back(std::move(row));
  }
  answer.count = static_cast<int>(answer.locks.size());
  response::JSON(w, 200, answer);
}

// Checks the step and the numbers before the station, so faulty input is refused even when the
// request could not have claimed anything.
void handleOrderLockClaim(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Locks) {
    refuseUnavailable(w);
    return;
  }
  lockClaimRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto step = stations::ParseProcessStep(body.step);
  if (!step.has_value()) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  auto [orders, valid] = lockOrderNumbers(w, body.orderNumbers);
  if (!valid) return;
  // The parsed step becomes the holder's reason, which other stations see in the list and in
  // refusals.
  auto [holder, named] = holderOf(deps, r, pharmacy, step->String());
  lockClaimAnswer answer;
  // A request without a usable station is no error: it gets a 200 with held false and no leases.
  if (!named) {
    response::JSON(w, 200, answer);
    return;
  }
  auto leases = deps.Locks->AcquireAll(r.Context(), pharmacy, orders, holder, deps.now());
  if (!leases.has_value()) {
    response::Error(w, lockRefusal(leases.error()));
    return;
  }
  answer.held = true;
  for (const stations::ProcessLease& lease : *leases) {
    // The token is the lease's ID; the client has to send it back with the order number to renew
    // or release.
    answer.leases.push_back({lease.Lock.Order, lease.Token, response::Instant(lease.Lock.ExpiresAt)});
  }
  response::JSON(w, 200, answer);
}

namespace {

// The leases of a renew or release body, checked; the station is zero when the request names none.
struct lockLeases {
  std::vector<lockLeaseRef> leases;
  stations::StationID station;
  tenant::ID pharmacy;
};

// An empty result means that the response has been written. The numbers are all checked before the
// caller touches a lease, so a bad one at the end of the list does not leave the earlier ones half
// processed.
std::optional<lockLeases> readLockLeases(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return std::nullopt;
  if (!deps.Locks) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  lockLeasesRequest body;
  if (!response::DecodeJSON(w, r, body)) return std::nullopt;
  // Only the upper bound is checked; unlike in a claim, an empty list is accepted and leads to an
  // empty renewal or release.
  if (body.leases.size() > kMaxLockOrderNumbers) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return std::nullopt;
  }
  for (const lockLeaseRef& lease : body.leases) {
    // Parsed just for the check; the leases keep the number as the client sent it.
    if (auto number = orders::ParseOrderNumber(lease.orderNumber); !number.has_value()) {
      response::Error(w, domainfault::Order(number.error()));
      return std::nullopt;
    }
  }
  auto [holder, named] = holderOf(deps, r, pharmacy, "");
  lockLeases out{std::move(body.leases), named ? holder.Station : stations::StationID(), pharmacy};
  // Without a station the list is emptied, so the callers' loops do nothing and the zero station
  // does not reach the registry.
  if (!named) out.leases.clear();
  return out;
}

}  // namespace

void handleOrderLockRenew(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto read = readLockLeases(w, r, deps);
  if (!read) return;
  lockRenewAnswer answer;
  for (const lockLeaseRef& lease : read->leases) {
    // The number as sent: the lease belongs to the key the claim answered with.
    auto renewed = deps.Locks->RenewProcess(r.Context(), read->pharmacy, lease.orderNumber, read->station,
                                            lease.leaseId, deps.now());
    if (renewed.has_value()) {
      answer.renewed.push_back(lease.orderNumber);
    } else if (isLockError(renewed.error())) {
      // A lost lease is part of the answer and does not stop the loop, so the remaining ones are
      // still renewed.
      answer.lost.push_back(lease.orderNumber);
    } else {
      // Leases renewed before this point stay renewed, although the error answer does not list
      // them.
      response::Error(w, apperr::Internal(renewed.error()));
      return;
    }
  }
  response::JSON(w, 200, answer);
}

// Answers with 204 and no body once all leases are dealt with, whether or not they were still
// held.
void handleOrderLockRelease(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto read = readLockLeases(w, r, deps);
  if (!read) return;
  for (const lockLeaseRef& lease : read->leases) {
    auto released = deps.Locks->ReleaseProcess(r.Context(), read->pharmacy, lease.orderNumber, read->station,
                                               lease.leaseId, deps.now());
    // A lease that is already lost needs no release, so a lock error is passed over; other errors
    // stop the loop.
    if (!released.has_value() && !isLockError(released.error())) {
      response::Error(w, apperr::Internal(released.error()));
      return;
    }
  }
  response::NoContent(w);
}

}  // namespace veltrano::httpapi
