/*
 * Serves the staff analytics of a pharmacy: whether an admin password is set, setting or changing
 * it, and the report it unlocks. Routes and one-shot objects both end in changeStaffPassword and
 * staffReportSnapshot, so the password rules exist once. Each password attempt first takes a
 * reservation, which is then settled as failed, succeeded or released. Where those functions leave
 * it open, the routes' guard or the object's Release has to give it back. An empty stored hash
 * means throughout that no password has been set.
 */
#include "server/internal/httpapi/analytics_staff.h"

#include <utility>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/pin.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {

// The strings are the keys clients see and do not depend on the member names, so a member can be
// renamed without changing the response.
void staffStatusView::JsonFields(json::Fields<staffStatusView>& f) {
  f.Field("configured", &staffStatusView::configured);
  f.Field("operatorAnalyticsEnabled", &staffStatusView::operatorAnalyticsEnabled);
}

void staffPasswordView::JsonFields(json::Fields<staffPasswordView>& f) {
  // True when this request set the first password, false when it replaced one.
  f.Field("created", &staffPasswordView::created);
}

void staffPharmacistView::JsonFields(json::Fields<staffPharmacistView>& f) {
  f.Field("name", &staffPharmacistView::name);
  f.Field("signatures", &staffPharmacistView::signatures);
  f.Field("lastAt", &staffPharmacistView::lastAt);
}

void staffOperatorView::JsonFields(json::Fields<staffOperatorView>& f) {
  f.Field("name", &staffOperatorView::name);
  f.Field("fillings", &staffOperatorView::fillings);
  f.Field("flowers", &staffOperatorView::flowers);
  f.Field("grams", &staffOperatorView::grams);
  f.Field("weighed", &staffOperatorView::weighed);
  f.Field("lastAt", &staffOperatorView::lastAt);
}

void staffShippingView::JsonFields(json::Fields<staffShippingView>& f) {
  f.Field("name", &staffShippingView::name);
  f.Field("shipments", &staffShippingView::shipments);
  f.Field("lastAt", &staffShippingView::lastAt);
}

void staffSampleView::JsonFields(json::Fields<staffSampleView>& f) {
  f.Field("limit", &staffSampleView::limit);
  f.Field("records", &staffSampleView::records);
  f.Field("complete", &staffSampleView::complete);
}

void staffReportView::JsonFields(json::Fields<staffReportView>& f) {
  using V = staffReportView;
  f.Field("fillings", &V::fillings);
  f.Field("flowers", &V::flowers);
  f.Field("grams", &V::grams);
  f.Field("weighed", &V::weighed);
  f.Field("signatures", &V::signatures);
  f.Field("sample", &V::sample);
  f.Field("pharmacists", &V::pharmacists);
  f.Field("operators", &V::operators);
  f.Field("shipping", &V::shipping);
  f.Field("shippingTotal", &V::shippingTotal);
  f.Field("operatorsSkipped", &V::operatorsSkipped);
  f.Field("operatorsIncluded", &V::operatorsIncluded);
}

// Copies the domain report into the view, so the JSON shape stays separate from the analytics
// types.
staffReportView staffReportViewOf(const analytics::StaffReport& report) {
  staffReportView v;
  v.fillings = report.Fillings;
  v.flowers = report.Flowers;
  v.grams = report.Grams;
  v.weighed = report.Weighed;
  v.signatures = report.Signatures;
  // This and the row values below are filled by position. Reordering members of the same type in a
  // view would still compile but swap their values.
  v.sample = {report.Sample.Limit, report.Sample.Records, report.Sample.Complete};
  for (const auto& p : report.Pharmacists) v.pharmacists.push_back({p.Name, p.Signatures, p.LastAt});
  for (const auto& o : report.Operators) {
    v.operators.push_back({o.Name, o.Fillings, o.Flowers, o.Grams, o.Weighed, o.LastAt});
  }
  for (const auto& s : report.Shipping) v.shipping.push_back({s.Name, s.Shipments, s.LastAt});
  v.shippingTotal = report.ShippingTotal;
  v.operatorsSkipped = report.OperatorsSkipped;
  v.operatorsIncluded = report.OperatorsIncluded;
  return v;
}

namespace {

// currentPassword matters only when a password is already stored; for a first setting it is not
// looked at.
struct staffPasswordRequest {
  std::string newPassword, currentPassword;
  static void JsonFields(json::Fields<staffPasswordRequest>& f) {
    f.Field("newPassword", &staffPasswordRequest::newPassword);
    f.Field("currentPassword", &staffPasswordRequest::currentPassword);
  }
};

struct staffReportRequest {
  std::string password;
  static void JsonFields(json::Fields<staffReportRequest>& f) { f.Field("password", &staffReportRequest::password); }
};

// Both the password change and the report answer a wrong password with this same error.
veltrano::Error invalidCredentials() { return apperr::Unauthenticated("auth.invalid_credentials"); }

// The retry header has to be set first, because response::Error sends the status and body.
void answerWithRetry(http::ResponseWriter& w, const veltrano::Error& err) {
  writeRetryAfter(w, err);
  response::Error(w, err);
}

// The reservation of a one-shot object, or the refusal: an ended context, a bad pharmacy, or missing
// collaborators.
Result<auth::Reservation> oneShotReservation(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view client_key, bool needs_report) {
  // The checks run before Reserve, so a call refused here takes up no attempt.
  if (ctx.Done()) return Fail(ctx.Err());
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  // Staff is needed only by the report reader. An empty client key is refused because it would put
  // every caller without a key into the same bucket.
  if (!deps.Password || !deps.StaffAdmin || client_key.empty() || (needs_report && !deps.Staff)) {
    return Fail(apperr::New("internal.unavailable"));
  }
  return deps.Password->Reserve(auth::BucketKey(auth::Kind::Password, client_key));
}

}  // namespace

// An empty result means the password is acceptable. Empty input is tested first so that it reports
// required and not too_short. Length is counted in characters, not bytes: in UTF-8 an umlaut takes
// two bytes but counts once.
veltrano::Error analyticsPasswordPolicy(std::string_view password) {
  if (password.empty()) return apperr::Invalid("validation.required");
  if (text::RuneCount(password) < kStaffPasswordMinLength) return apperr::Invalid("validation.too_short");
  return {};
}

// For the routes, which have a request to pass on. The one-shot objects have only a client key and
// go through oneShotReservation.
Result<auth::Reservation> reserve(const AnalyticsDeps& deps, const http::Request& r) {
  return reservePassword(deps.Password.get(), r);
}

Result<bool> changeStaffPassword(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view next, std::string_view current,
                                 const auth::Reservation& reservation) {
  // The reservation is settled only on a wrong password, a write conflict or success. Every other
  // return leaves it open, and the caller has to release it.
  if (!deps.StaffAdmin) return Fail(apperr::New("internal.unavailable"));
  auto stored = deps.StaffAdmin->AnalyticsAdminHash(ctx, pharmacy);
  if (!stored.has_value()) return Fail(analyticsFault(stored.error()));
  // VerifyPIN gives an error when the password does not match, so a true result is the refusal.
  // With no stored hash there is nothing to check and the first password may be set.
  if (!stored->empty() && auth::VerifyPIN(current, *stored)) {
    reservation.Fail();
    return Fail(invalidCredentials());
  }
  // Checked only after the current password. A caller with a wrong one therefore gets
  // invalid_credentials even if the new password is also too short.
  if (veltrano::Error err = analyticsPasswordPolicy(next)) return Fail(err);
  auto hash = auth::HashPIN(next);
  if (!hash.has_value()) return Fail(apperr::Internal(hash.error()));
  // Compared inside the store's versioned write: a parallel first setting, or a change checked against
  // an older password, must not silently replace the password that stands now.
  if (veltrano::Error err = deps.StaffAdmin->SetAnalyticsAdminHashIf(ctx, pharmacy, *stored, *hash)) {
    // Two parallel first settings both read an empty hash; the one that writes second ends here.
    // Its password was not wrong, so the attempt is released and not counted as a failure.
    if (apperr::HasCode(err, "resource.conflict")) {
      reservation.Release();
      return Fail(apperr::Conflict("resource.conflict").Wrap(err));
    }
    return Fail(analyticsFault(err));
  }
  reservation.Succeed();
  // stored still holds the value read before the write, so empty means that this call created the
  // password.
  return stored->empty();
}

Result<staffReportView> staffReportSnapshot(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                            std::string_view password,
                                            const std::optional<auth::Reservation>& reservation) {
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  // A missing reservation is refused like a missing collaborator, so no password is checked here
  // without a reserved attempt.
  if (!deps.StaffAdmin || !deps.Staff || !reservation) return Fail(apperr::New("internal.unavailable"));
  auto stored = deps.StaffAdmin->AnalyticsAdminHash(ctx, pharmacy);
  if (!stored.has_value()) return Fail(analyticsFault(stored.error()));
  // Without a stored password there is nothing to guess, so the attempt is given back and the
  // caller is told that a password must be set first.
  if (stored->empty()) {
    reservation->Release();
    return Fail(apperr::Forbidden("analytics.admin_password_unset"));
  }
  if (auth::VerifyPIN(password, *stored)) {
    auto err = invalidCredentials();
    settleFailure(*reservation, err);
    return Fail(err);
  }
  // Settled before the report is loaded: the password was right, and a failure in the analytics
  // store must not change that.
  reservation->Succeed();
  auto report = deps.Staff->StaffReport(ctx, pharmacy);
  if (!report.has_value()) return Fail(analyticsFault(report.error()));
  return staffReportViewOf(*report);
}

Result<StaffStatus> StaffStatusSnapshot(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy) {
  // Needs no password and no reservation, since it tells only whether a hash exists and not the
  // hash itself.
  if (veltrano::Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  if (!deps.StaffAdmin) return Fail(apperr::New("internal.unavailable"));
  auto stored = deps.StaffAdmin->AnalyticsAdminHash(ctx, pharmacy);
  if (!stored.has_value()) return Fail(analyticsFault(stored.error()));
  // Operator analytics counts as disabled until StaffPrivacy says otherwise, and that includes a
  // setup without StaffPrivacy.
  StaffStatus status{!stored->empty(), false};
  if (deps.StaffPrivacy) {
    auto enabled = deps.StaffPrivacy(ctx, pharmacy);
    // A failed lookup fails the whole status instead of reporting the setting as disabled.
    if (!enabled.has_value()) return Fail(analyticsFault(enabled.error()));
    status.OperatorAnalyticsEnabled = *enabled;
  }
  return status;
}

// ---- One-shot objects ----

Result<bool> StaffPasswordChanger::Change(const Context& ctx, std::string_view current, std::string_view next) {
  // Held for the whole change, so a second call waits and then finds the object used.
  std::lock_guard lock(mu_);
  if (used_) return Fail(apperr::New("internal.unavailable"));
  // Set before the context check, so a call with an ended context uses up the object too. Its
  // reservation then stays open until Release.
  used_ = true;
  if (ctx.Done()) return Fail(ctx.Err());
  return changeStaffPassword(deps_, ctx, pharmacy_, next, current, reservation_);
}

// Marks the object as used, so no later Change can work with a reservation that was given back.
// Because of the shared lock it also waits for a running Change to finish.
void StaffPasswordChanger::Release() {
  std::lock_guard lock(mu_);
  used_ = true;
  reservation_.Release();
}

Result<staffReportView> StaffReportReader::Read(const Context& ctx, std::string_view password) {
  std::lock_guard lock(mu_);
  if (used_) return Fail(apperr::New("internal.unavailable"));
  // Any first call counts, including one with a wrong password; another try needs a new reader and
  // with it a new reservation.
  used_ = true;
  if (ctx.Done()) return Fail(ctx.Err());
  return staffReportSnapshot(deps_, ctx, pharmacy_, password, reservation_);
}

// Works as in StaffPasswordChanger: it waits for a running Read and blocks later ones.
void StaffReportReader::Release() {
  std::lock_guard lock(mu_);
  used_ = true;
  reservation_.Release();
}

Result<std::shared_ptr<StaffPasswordChanger>> NewStaffPasswordChanger(const AnalyticsDeps& deps, const Context& ctx,
                                                                      const tenant::ID& pharmacy,
                                                                      std::string_view client_key) {
  // The false means a changer can be made without the Staff collaborator, which only the report
  // needs.
  auto reservation = oneShotReservation(deps, ctx, pharmacy, client_key, false);
  if (!reservation.has_value()) return Fail(reservation.error());
  // From here on the object holds the reservation, and whoever has the object must call Release if
  // Change is never called or leaves it open.
  return std::make_shared<StaffPasswordChanger>(deps, pharmacy, std::move(*reservation));
}

Result<std::shared_ptr<StaffReportReader>> NewStaffReportReader(const AnalyticsDeps& deps, const Context& ctx,
                                                                const tenant::ID& pharmacy,
                                                                std::string_view client_key) {
  // The true makes a missing Staff collaborator fail here, before an attempt is reserved.
  auto reservation = oneShotReservation(deps, ctx, pharmacy, client_key, true);
  if (!reservation.has_value()) return Fail(reservation.error());
  return std::make_shared<StaffReportReader>(deps, pharmacy, std::move(*reservation));
}

// Creates, uses and releases a reader in one call, for callers that have the password at hand.
Result<staffReportView> ReadStaffReport(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                        std::string_view password, std::string_view client_key) {
  auto reader = NewStaffReportReader(deps, ctx, pharmacy, client_key);
  if (!reader.has_value()) return Fail(reader.error());
  // The result is kept so that Release runs after a failed read as well. A read that stops at the
  // hash lookup, for example, leaves the reservation open.
  auto view = (*reader)->Read(ctx, password);
  (*reader)->Release();
  return view;
}

// ---- Routes ----

void handleStaffStatus(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps) {
  auto call = deps.begin(w, r);
  // begin has already answered when it returns nothing, so the handler must not write a second
  // response. The other two routes rely on this as well.
  if (!call) return;
  if (!deps.StaffAdmin) return refuseUnavailable(w);
  auto status = StaffStatusSnapshot(deps, r.Context(), call->Tenant);
  if (!status.has_value()) return response::Error(w, status.error());
  response::JSON(w, 200, staffStatusView{status->Configured, status->OperatorAnalyticsEnabled});
}

void handleStaffPassword(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps) {
  // Refused before begin runs, so in this mode the answer does not depend on the caller's session.
  if (deps.ManagementReportsOnly) return response::Error(w, apperr::Forbidden("authz.forbidden"));
  auto call = deps.begin(w, r);
  if (!call) return;
  if (!deps.StaffAdmin) return refuseUnavailable(w);
  // Writes its own refusal. It comes before reserve, so a caller without the capability takes up
  // no password attempt.
  if (!requireCapability(w, r, authz::Capability::ManageStaff, call->Tenant)) return;
  auto reservation = reserve(deps, r);
  if (!reservation.has_value()) return answerWithRetry(w, reservation.error());
  // Covers the exits that settle nothing, such as an unreadable body or a new password that is too
  // short. It has to stand before the body is decoded.
  releaseUnlessSettled guard(*reservation);
  staffPasswordRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto created =
      changeStaffPassword(deps, r.Context(), call->Tenant, body.newPassword, body.currentPassword, *reservation);
  if (!created.has_value()) return response::Error(w, created.error());
  response::JSON(w, 200, staffPasswordView{*created});
}

void handleStaffReport(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps) {
  auto call = deps.begin(w, r);
  if (!call) return;
  if (!deps.StaffAdmin || !deps.Staff) return refuseUnavailable(w);
  // Reserved before the body is read, so a client that is out of attempts is turned away with the
  // retry hint without its password being looked at.
  auto reservation = reserve(deps, r);
  if (!reservation.has_value()) return answerWithRetry(w, reservation.error());
  releaseUnlessSettled guard(*reservation);
  staffReportRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Runs the same check and settlement as the one-shot reader; the guard above only acts on what
  // this leaves open.
  auto view = staffReportSnapshot(deps, r.Context(), call->Tenant, body.password, *reservation);
  if (!view.has_value()) return response::Error(w, view.error());
  response::JSON(w, 200, *view);
}

}  // namespace veltrano::httpapi
