/*
 * Serves the staff list, PIN administration and station check-in of a pharmacy. The route handlers
 * turn a request into a session's pharmacy and trimmed account, then work on StaffRecords, and the
 * same AdministerPIN serves the route and the server administration. Check-in holds two throttle
 * reservations, one for the address and one for the account, from before the record is read until
 * the PIN has been judged. Records carry positions as integers, which are converted to domain
 * positions or words on the way out. PIN hashes never go into an answer, only whether one is set.
 */
#include "server/internal/httpapi/staff_routes.h"

#include <utility>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/pin.h"
#include "server/internal/auth/staff.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/staff/staff.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {

// Default for a record source that cannot look up one account. Check-in passes this error on as it
// is, because only "resource.not_found" is treated as a failed login, so the throttle reservations
// are released and not counted.
Result<StaffEntry> StaffRecords::Entry(const Context&, const tenant::ID&, std::string_view) {
  return Fail(apperr::New("internal.unavailable"));
}

// Default for a source without write access. The change function is not called, so a PIN change
// fails with nothing stored.
Result<StaffEntry> StaffRecords::ChangeEntry(const Context&, const tenant::ID&, std::string_view,
                                             const std::function<StaffEntry(const StaffEntry&)>&) {
  return Fail(apperr::New("internal.unavailable"));
}

// The order of these calls is the order of the keys in the answer, and the route test compares
// whole bodies, so reordering them breaks it.
void StaffAccess::JsonFields(json::Fields<StaffAccess>& f) {
  f.Field("accountId", &StaffAccess::accountId);
  f.Field("positions", &StaffAccess::positions);
  f.Field("hasPin", &StaffAccess::hasPin);
}

namespace {

struct staffCandidateView {
  std::string accountId;
  bool hasPin = false;
  std::vector<std::string> positions;
  static void JsonFields(json::Fields<staffCandidateView>& f) {
    f.Field("accountId", &staffCandidateView::accountId);
    f.Field("hasPin", &staffCandidateView::hasPin);
    f.Field("positions", &staffCandidateView::positions);
  }
};

struct staffListView {
  std::vector<staffCandidateView> staff;
  static void JsonFields(json::Fields<staffListView>& f) { f.Field("staff", &staffListView::staff); }
};

// An optional PIN keeps "leave it" apart from "remove it": absent or null leaves the optional
// empty, while "" is a present value. Positions have no such difference, so a body without the
// list clears them.
struct staffPINRequest {
  std::optional<std::string> pin;
  std::vector<std::string> positions;
  static void JsonFields(json::Fields<staffPINRequest>& f) {
    f.Field("pin", &staffPINRequest::pin);
    f.Field("positions", &staffPINRequest::positions);
  }
};

struct staffCheckInRequest {
  std::string accountId, pin;
  static void JsonFields(json::Fields<staffCheckInRequest>& f) {
    f.Field("accountId", &staffCheckInRequest::accountId);
    f.Field("pin", &staffCheckInRequest::pin);
  }
};

struct staffCheckInView {
  std::string accountId;
  response::Instant expiresAt;
  std::vector<std::string> positions;
  std::string staffToken;
  static void JsonFields(json::Fields<staffCheckInView>& f) {
    f.Field("accountId", &staffCheckInView::accountId);
    f.Field("expiresAt", &staffCheckInView::expiresAt);
    f.Field("positions", &staffCheckInView::positions);
    f.Field("staffToken", &staffCheckInView::staffToken);
  }
};

staff::Entry domainEntry(const StaffEntry& e) {
  staff::Entry out{e.AccountID, e.PINHash, {}};
  for (int p : e.Positions) out.Positions.push_back(static_cast<staff::Position>(p));
  return out;
}

// Codes for which staff::String has no word are left out, so the result can be shorter than the
// stored list.
std::vector<std::string> positionWords(const std::vector<int>& positions) {
  std::vector<std::string> words;
  for (int p : positions) {
    auto word = staff::String(static_cast<staff::Position>(p));
    if (!word.empty()) words.emplace_back(word);
  }
  return words;
}

StaffAccess accessOf(const StaffEntry& e) { return {e.AccountID, positionWords(e.Positions), !e.PINHash.empty()}; }

// The optional position of the list's filter; a refusal is answered when the flag is false.
std::pair<std::optional<staff::Position>, bool> staffPositionFilter(http::ResponseWriter& w, std::string_view text) {
  // Blank text means no filter, but the comparison below uses the untrimmed text and is
  // case-sensitive: "filling" matches, "Filling" is answered with 400.
  if (text::TrimSpace(text).empty()) return {std::nullopt, true};
  for (auto p : {staff::Position::kFilling, staff::Position::kShipping, staff::Position::kPharmacist}) {
    if (staff::String(p) == text) return {p, true};
  }
  response::Error(w, apperr::InvalidParameter("position"));
  return {std::nullopt, false};
}

// The pharmacy of an administrator's request: a pharmacy session holding the staff capability.
std::pair<tenant::ID, bool> staffAdminScope(http::ResponseWriter& w, const http::Request& r) {
  // Each check writes its own refusal, so a caller that gets false must return without writing
  // anything more.
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return {pharmacy, false};
  if (!requireCapability(w, r, authz::Capability::ManageStaff, pharmacy)) return {pharmacy, false};
  return {pharmacy, true};
}

void answerWithRetry(http::ResponseWriter& w, const veltrano::Error& err) {
  // The header has to be set before response::Error sends the status and body.
  writeRetryAfter(w, err);
  response::Error(w, err);
}

void listStaff(http::ResponseWriter& w, http::Request& r, const StaffDeps& deps) {
  if (!deps.Records) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  auto [position, valid] = staffPositionFilter(w, r.URL.Query().Get("position"));
  if (!valid) return;
  auto entries = deps.Records->Entries(r.Context(), pharmacy);
  if (!entries.has_value()) return response::Error(w, staffError(entries.error()));
  std::vector<staff::Entry> domain;
  domain.reserve(entries->size());
  for (const auto& e : *entries) domain.push_back(domainEntry(e));
  staffListView view;
  // hasPin is a constant here and not read from the hash, so the answer relies on
  // staff::Selectable passing only accounts with a PIN.
  for (const auto& c : staff::Selectable(domain, position)) view.staff.push_back({c.AccountID, true, c.Positions});
  response::JSON(w, 200, view);
}

void setPIN(http::ResponseWriter& w, http::Request& r, const StaffDeps& deps) {
  // Refused before the session or the body is looked at. AdministerPIN does not check this flag,
  // which leaves the server administration able to set PINs.
  if (deps.ManagementPINOnly) return response::Error(w, apperr::Forbidden("authz.forbidden"));
  if (!deps.Records) return refuseUnavailable(w);
  auto [pharmacy, ok] = staffAdminScope(w, r);
  if (!ok) return;
  const std::string account(text::TrimSpace(r.PathValue("accountId")));
  // AdministerPIN tests this too; doing it here answers a blank account with 400 before the body
  // is decoded.
  if (account.empty()) return response::Error(w, apperr::MissingParameter("accountId"));
  staffPINRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto done = AdministerPIN(deps, r.Context(), {pharmacy, account, body.pin, body.positions});
  // AdministerPIN has already turned storage errors into API errors, so the error can be answered
  // directly.
  if (!done.has_value()) return response::Error(w, done.error());
  if (done->Removed) return response::NoContent(w);
  response::JSON(w, 200, done->Access);
}

void checkIn(http::ResponseWriter& w, http::Request& r, const StaffDeps& deps) {
  if (!deps.Records || !deps.Tokens || !deps.Throttle) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  // The address is reserved before the body is read, so a blocked address is refused without any
  // parsing. From here each early return gives the reservation back through the guard; that is why
  // malformed bodies do not count towards the block.
  auto address = reservePassword(deps.Throttle.get(), r);
  if (!address.has_value()) return answerWithRetry(w, address.error());
  releaseUnlessSettled addressGuard(*address);
  staffCheckInRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  const std::string account(text::TrimSpace(body.accountId));
  // Reserved second and per pharmacy and account, which catches guesses at one account spread over
  // many addresses. If this is refused, the address guard releases the first reservation.
  auto bucket = deps.Throttle->Reserve(staffAccountBucket(pharmacy, account));
  if (!bucket.has_value()) return answerWithRetry(w, bucket.error());
  releaseUnlessSettled accountGuard(*bucket);
  auto entry = deps.Records->Entry(r.Context(), pharmacy, account);
  // Kept as a flag because the entry is empty in this case: the test below must check it first,
  // before it dereferences the entry.
  const bool unknown = !entry.has_value() && apperr::HasCode(entry.error(), "resource.not_found");
  if (!entry.has_value() && !unknown) return response::Error(w, staffError(entry.error()));
  // An unknown account and a wrong PIN answer alike.
  if (unknown || entry->PINHash.empty() || auth::VerifyPIN(body.pin, entry->PINHash)) {
    // VerifyPIN tests true when the PIN does not match, so this is the failure branch. Both
    // buckets are charged, also for an unknown account or one without a PIN.
    address->Fail();
    bucket->Fail();
    return response::Error(w, apperr::Unauthenticated("auth.invalid_credentials"));
  }
  // Settled as soon as the PIN is right, so that a later error with the lifetime or the token is
  // not counted as a wrong PIN.
  address->Succeed();
  bucket->Succeed();
  auto lifetime = checkInLifetime(r.Context(), deps, pharmacy);
  if (!lifetime.has_value()) return response::Error(w, lifetime.error());
  auto token = deps.Tokens->IssueFor({entry->AccountID, pharmacy, entry->PINHash}, *lifetime);
  if (!token.has_value()) return response::Error(w, apperr::Internal(token.error()));
  // The fresh token is read back to take the expiry from the token itself. The time shown to the
  // client is then the one the signer will apply, even if it differs from the lifetime asked for.
  auto issued = deps.Tokens->Verify(*token);
  if (!issued.has_value()) return response::Error(w, apperr::Internal(issued.error()));
  response::JSON(w, 200,
                 staffCheckInView{entry->AccountID, response::Instant(issued->ExpiresAt),
                                  positionWords(entry->Positions), *token});
}

}  // namespace

// Builds the change without applying it. Positions are parsed into codes and always replace the
// old list; the PIN has three cases: a value is validated and hashed, "" becomes an empty hash,
// absent leaves the hash unset so that the stored one survives. A PIN that fails validation
// returns an error before anything is stored.
Result<StaffEntryChange> staffChangeFor(const std::optional<std::string>& pin,
                                        const std::vector<std::string>& positions) {
  std::vector<int> codes;
  for (auto p : staff::ParsePositions(positions)) codes.push_back(static_cast<int>(p));
  std::optional<std::string> hash;
  if (pin && !pin->empty()) {
    if (veltrano::Error err = staff::ValidatePIN(*pin)) return Fail(err);
    auto hashed = auth::HashPIN(*pin);
    if (!hashed.has_value()) return Fail(apperr::Internal(hashed.error()));
    hash = std::move(*hashed);
  } else if (pin) {
    hash = std::string();
  }
  // Captured by copy because the function outlives these locals. It changes only its own copy of
  // the entry, so running it again on the same entry gives the same result.
  return StaffEntryChange([codes, hash](const StaffEntry& current) {
    StaffEntry next = current;
    next.Positions = codes;
    if (hash) next.PINHash = *hash;
    return next;
  });
}

// The NUL bytes keep the parts apart: without them pharmacy "ab" with account "c" and pharmacy "a"
// with account "bc" would share a bucket. They are pushed as characters because a C string literal
// would end at the NUL.
std::string staffAccountBucket(const tenant::ID& pharmacy, std::string_view account_id) {
  std::string subject = "station-account";
  subject.push_back('\0');
  subject += pharmacy.String();
  subject.push_back('\0');
  subject += account_id;
  return auth::BucketKey(auth::Kind::Password, subject);
}

veltrano::Error staffError(const veltrano::Error& err) {
  if (!err) return {};
  if (apperr::From(err)) return err;
  return apperr::Internal(err);
}

// The pharmacy's setting wins when there is a source for it; otherwise the signer's own TTL, and
// without a signer the default. An error from the setting fails the check-in and does not fall
// back to a default.
Result<time::Duration> checkInLifetime(const Context& ctx, const StaffDeps& deps, const tenant::ID& pharmacy) {
  if (!deps.Timeouts) return deps.Tokens ? deps.Tokens->TTL() : auth::kStaffDefaultLifetime;
  auto lifetime = deps.Timeouts->StationPINTimeout(ctx, pharmacy);
  if (!lifetime.has_value()) return Fail(staffError(lifetime.error()));
  return *lifetime;
}

// Unlike the station's list this returns every entry, also those without a PIN. It checks only
// that the scope is a pharmacy; who is asking must be settled by the caller.
Result<std::vector<StaffAccess>> AdministrationEntries(const StaffDeps& deps, const Context& ctx,
                                                       const tenant::ID& pharmacy) {
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  if (!deps.Records) return Fail(apperr::New("internal.unavailable"));
  auto entries = deps.Records->Entries(ctx, pharmacy);
  if (!entries.has_value()) return Fail(staffError(entries.error()));
  std::vector<StaffAccess> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(accessOf(e));
  return out;
}

// Validates scope, account and PIN before ChangeEntry, so a refused request leaves the record as
// it was. Callers must have checked the staff capability themselves, as setPIN does.
Result<AdministeredPIN> AdministerPIN(const StaffDeps& deps, const Context& ctx, const StaffPINChange& change) {
  if (veltrano::Error err = forbiddenUnlessPharmacy(change.Tenant)) return Fail(err);
  if (!deps.Records) return Fail(apperr::New("internal.unavailable"));
  const std::string account(text::TrimSpace(change.AccountID));
  if (account.empty()) return Fail(apperr::MissingParameter("accountId"));
  auto apply = staffChangeFor(change.PIN, change.Positions);
  if (!apply.has_value()) return Fail(apply.error());
  auto stored = deps.Records->ChangeEntry(ctx, change.Tenant, account, *apply);
  if (!stored.has_value()) return Fail(staffError(stored.error()));
  // Removal is judged by the stored result and not by the request. An empty position list without
  // a PIN field removes an entry that has no PIN, but leaves one that has a PIN in place with no
  // positions.
  if (stored->PINHash.empty() && stored->Positions.empty()) return AdministeredPIN{{account, {}, false}, true};
  return AdministeredPIN{accessOf(*stored), false};
}

// Dependencies may be null: the handlers check those they need and answer as unavailable, so the
// routes are mounted either way.
void RegisterStaff(recordingMux& mux, bool management_pin_only, std::shared_ptr<StaffRecords> records,
                   std::shared_ptr<auth::StaffSigner> tokens, std::shared_ptr<StationTimeouts> timeouts,
                   std::shared_ptr<auth::Throttle> throttle) {
  auto deps = std::make_shared<const StaffDeps>(
      StaffDeps{management_pin_only, std::move(records), std::move(tokens), std::move(timeouts), std::move(throttle)});
  // The inner handler holds its own shared pointer to the dependencies because it lives on in the
  // mux after this function and its locals are gone.
  auto route = [&](std::string pattern, void (*handle)(http::ResponseWriter&, http::Request&, const StaffDeps&)) {
    mux.HandleFunc(std::move(pattern),
                   [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, *deps); });
  };
  route("GET /api/v1/staff", listStaff);
  route("PUT /api/v1/staff/{accountId}/pin", setPIN);
  route("POST /api/v1/staff/checkin", checkIn);
}

}  // namespace veltrano::httpapi
