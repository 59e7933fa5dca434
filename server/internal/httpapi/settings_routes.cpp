/*
 * Serves the pharmacy settings over HTTP: reading and patching them, testing the stored partner
 * access, and taking over pharmacy data from the partner. A handler first settles the pharmacy
 * and, for all but the read, a capability; then come the managed flags where they apply, then the
 * services it needs, and after that the work itself. Each of these steps answers its own refusal,
 * and the handler must then return at once. All handlers share one constant SettingsDeps built by
 * RegisterSettings, in which a null service means that the feature is unavailable. Errors pass
 * through one of two mappings, the stricter one for partner calls.
 */
#include "server/internal/httpapi/settings_routes.h"

#include <utility>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/settings/public/public.h"
#include "server/internal/domain/staff/staff.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/staff_routes.h"

namespace veltrano::httpapi {
namespace {

// The public view with the flag the interface needs to lock the partner blocks.
struct managedSettingsView {
  // answerView fills this struct by position, so the order of the two members matters.
  settings::publicview::Settings view;
  bool partnerConnectionManaged = false;
  static void JsonFields(json::Fields<managedSettingsView>& f) {
    f.Embed(&managedSettingsView::view);
    f.Field("partnerConnectionManaged", &managedSettingsView::partnerConnectionManaged);
  }
};

// Used by two routes: the login test answers an empty list, the pharmacy sync the names of the
// adopted fields.
struct partnerLoginTestView {
  std::vector<std::string> appliedFields;
  static void JsonFields(json::Fields<partnerLoginTestView>& f) {
    f.Field("appliedFields", &partnerLoginTestView::appliedFields);
  }
};

using settingsHandler = void (*)(http::ResponseWriter&, http::Request&, const SettingsDeps&);

// The pharmacy of a request that needs capability; already answered when empty.
std::optional<tenant::ID> settingsTenant(http::ResponseWriter& w, const http::Request& r,
                                         authz::Capability capability) {
  // The pharmacy comes first because the capability is checked against it, and because a request
  // without a session is to get 401 rather than 403.
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return std::nullopt;
  if (!requireCapability(w, r, capability, pharmacy)) return std::nullopt;
  return pharmacy;
}

// Without stations the view keeps what publicview::Of put there; a given map replaces it, even an
// empty one. The patch handlers pass none, so their answers carry no freshly read staff stations.
void answerView(http::ResponseWriter& w, const SettingsDeps& deps, const settings::Settings& s,
                std::optional<std::map<std::string, settings::publicview::StaffStation>> stations = std::nullopt) {
  managedSettingsView v{settings::publicview::Of(s), deps.PartnerConnectionManaged};
  if (stations) v.view.StaffStations = std::move(*stations);
  response::JSON(w, 200, v);
}

void refuseForbidden(http::ResponseWriter& w) { response::Error(w, apperr::Forbidden("authz.forbidden")); }

// Needs a pharmacy session but no capability. The settings service is required, while missing
// staff records merely leave the stations out. If the records exist but cannot be read, the whole
// request fails although the settings were loaded.
void handleSettingsRead(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Service) return refuseUnavailable(w);
  auto loaded = deps.Service->Load(r.Context(), pharmacy);
  if (!loaded.has_value()) return response::Error(w, settingsFault(loaded.error()));
  if (!deps.Staff) return answerView(w, deps, *loaded);
  auto entries = deps.Staff->Entries(r.Context(), pharmacy);
  if (!entries.has_value()) return response::Error(w, staffError(entries.error()));
  answerView(w, deps, *loaded, staffStationsOf(*entries));
}

void handleSettingsPatch(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto pharmacy = settingsTenant(w, r, authz::Capability::ManagePharmacy);
  if (!pharmacy) return;
  // Refused before the body is read, since no content could make the patch acceptable.
  if (deps.SharedManaged) return refuseForbidden(w);
  if (!deps.Service) return refuseUnavailable(w);
  // The patch goes on as sent; it is only checked to be one JSON object.
  auto body = body::detail::ReadChecked(r);
  if (!body.has_value()) return response::Error(w, body.error());
  // Decoding into a map rejects an array or a bare value, and the raw members leave the content of
  // the blocks to the service. It has to come before the block checks, because
  // containsSettingsBlock answers false for a body it cannot parse.
  std::map<std::string, json::RawMessage> members;
  if (veltrano::Error err = json::Unmarshal(*body, members, body::detail::StrictOptions())) {
    return response::Error(w, body::detail::MapDecodeError(err));
  }
  const bool partner = containsSettingsBlock(*body, "zerediva") || containsSettingsBlock(*body, "interim");
  // One managed block refuses the whole patch: with a managed partner connection,
  // {"zerediva":{},"pharmacy":{}} gets 403 and the pharmacy block is not stored either.
  if ((deps.PartnerConnectionManaged && partner) ||
      (deps.PharmacyManaged && containsSettingsBlock(*body, "pharmacy"))) {
    return refuseForbidden(w);
  }
  auto patched = deps.Service->Patch(r.Context(), *pharmacy, *body);
  if (!patched.has_value()) return response::Error(w, settingsFault(patched.error()));
  answerView(w, deps, *patched);
}

// Asks for OperatePharmacy where the general patch asks for ManagePharmacy. The body is decoded
// into a fixed type and turned back into JSON, so both routes store through the same Patch call.
void handleDailyPharmacistPatch(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto pharmacy = settingsTenant(w, r, authz::Capability::OperatePharmacy);
  if (!pharmacy) return;
  if (!deps.Service) return refuseUnavailable(w);
  settings::DailyPharmacistPatch body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto patch = body.ValidatedJSON();
  if (!patch.has_value()) return response::Error(w, patch.error());
  auto patched = deps.Service->Patch(r.Context(), *pharmacy, *patch);
  if (!patched.has_value()) return response::Error(w, settingsFault(patched.error()));
  answerView(w, deps, *patched);
}

void handleSettingsPartnerTest(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto pharmacy = settingsTenant(w, r, authz::Capability::ManagePharmacy);
  if (!pharmacy) return;
  if (deps.PartnerConnectionManaged) return refuseForbidden(w);
  if (!deps.Service || !deps.PartnerAPIKeyTest) return refuseUnavailable(w);
  auto loaded = deps.Service->Load(r.Context(), *pharmacy);
  if (!loaded.has_value()) return response::Error(w, settingsPartnerTestFault(loaded.error()));
  // Tests the stored access data; nothing from the request body is used, so changes must be saved
  // before they can be tested.
  if (veltrano::Error err = deps.PartnerAPIKeyTest->Test(r.Context(), *pharmacy, loaded->Zerediva)) {
    return response::Error(w, settingsPartnerTestFault(err));
  }
  response::NoContent(w);
}

void handleSettingsPartnerLoginTest(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto pharmacy = settingsTenant(w, r, authz::Capability::ManagePharmacy);
  if (!pharmacy) return;
  if (deps.PharmacyManaged || deps.PartnerConnectionManaged) return refuseForbidden(w);
  if (!deps.Service || !deps.PartnerLoginTest) return refuseUnavailable(w);
  auto loaded = deps.Service->Load(r.Context(), *pharmacy);
  if (!loaded.has_value()) return response::Error(w, settingsPartnerTestFault(loaded.error()));
  if (veltrano::Error err = deps.PartnerLoginTest->Test(r.Context(), *pharmacy, loaded->Interim)) {
    return response::Error(w, settingsPartnerTestFault(err));
  }
  // Success is reported with an empty list, as the test itself changes no settings.
  response::JSON(w, 200, partnerLoginTestView{});
}

void handleSettingsPharmacyAdoption(http::ResponseWriter& w, http::Request& r, const SettingsDeps& deps) {
  auto pharmacy = settingsTenant(w, r, authz::Capability::ManagePharmacy);
  if (!pharmacy) return;
  if (deps.PharmacyManaged) return refuseForbidden(w);
  if (!deps.Service || !deps.PartnerPharmacySync) return refuseUnavailable(w);
  auto loaded = deps.Service->Load(r.Context(), *pharmacy);
  if (!loaded.has_value()) return response::Error(w, settingsPartnerTestFault(loaded.error()));
  auto discovered = deps.PartnerPharmacySync->Discover(r.Context(), *pharmacy, loaded->Zerediva);
  if (!discovered.has_value()) return response::Error(w, settingsPartnerTestFault(discovered.error()));
  auto adoption = settings::AdoptPharmacy(loaded->Pharmacy, *discovered);
  if (!adoption.has_value()) return response::Error(w, apperr::Internal(adoption.error()));
  // An empty patch means there is nothing to take over, so the write is skipped and the answer is
  // still 200.
  if (!adoption->Patch.empty()) {
    auto patched = deps.Service->Patch(r.Context(), *pharmacy, adoption->Patch);
    if (!patched.has_value()) return response::Error(w, settingsFault(patched.error()));
  }
  // The logo is fetched again whenever the partner names one, taken over or not.
  if (!text::TrimSpace(discovered->LogoURL).empty()) {
    // The patch is already stored at this point, so an error from the logo step leaves the adopted
    // fields in place.
    if (!deps.Logo) return refuseUnavailable(w);
    auto logo = deps.Logo->Refresh(r.Context(), *pharmacy);
    if (!logo.has_value()) return response::Error(w, settingsPartnerTestFault(logo.error()));
  }
  response::JSON(w, 200, partnerLoginTestView{adoption->Adopted});
}

}  // namespace

veltrano::Error settingsFault(const veltrano::Error& err) {
  if (!err) return {};
  // An error that carries a code keeps it along with its details; others become internal errors
  // with the original as cause.
  if (apperr::From(err)) return err;
  return apperr::Internal(err);
}

veltrano::Error settingsPartnerTestFault(const veltrano::Error& err) {
  if (!err) return {};
  // Checked before the code, so an expired deadline is reported as a timeout even if the error
  // also carries a code.
  if (errors::Is(err, kDeadlineExceeded)) return apperr::New("internal.timeout");
  // Nothing the partner platform answered reaches the client but its code.
  if (auto api = apperr::From(err)) return apperr::New(api->Code());
  return apperr::New("internal.error");
}

// Looks at the names on the top level and ignores the values: {"pharmacy":null} contains the
// block, {"a":{"pharmacy":{}}} does not. A body that is no JSON object contains none.
bool containsSettingsBlock(std::string_view body, std::string_view block) {
  auto tree = json::Parse(body);
  if (!tree.has_value() || !tree->IsObject()) return false;
  for (const auto& m : tree->Members()) {
    if (m.name == block) return true;
  }
  return false;
}

std::map<std::string, settings::publicview::StaffStation> staffStationsOf(const std::vector<StaffEntry>& entries) {
  std::map<std::string, settings::publicview::StaffStation> out;
  for (const auto& e : entries) {
    settings::publicview::StaffStation station;
    // Numbers without a known word are skipped, so the list can be shorter than the stored one or
    // empty.
    for (int p : e.Positions) {
      auto word = staff::String(static_cast<staff::Position>(p));
      if (!word.empty()) station.Positions.emplace_back(word);
    }
    // The view learns whether a PIN is set, while the hash itself stays on the server.
    station.HasPin = !e.PINHash.empty();
    // If an account appears twice, the later entry replaces the earlier one.
    out[e.AccountID] = std::move(station);
  }
  return out;
}

void RegisterSettings(recordingMux& mux, bool partner_connection_managed, bool pharmacy_managed, bool shared_managed,
                      std::shared_ptr<SettingsService> service, std::shared_ptr<PartnerAPIKeyTest> api_key_test,
                      std::shared_ptr<PartnerLoginTest> login_test, std::shared_ptr<PartnerPharmacySync> pharmacy_sync,
                      std::shared_ptr<LogoService> logo, std::shared_ptr<StaffRecords> staff) {
  // Filled by position, with three flags of the same type in a row, so a swap would still compile.
  // The routes share ownership of this object and keep it alive.
  auto deps = std::make_shared<const SettingsDeps>(SettingsDeps{
      partner_connection_managed, pharmacy_managed, shared_managed, std::move(service), std::move(api_key_test),
      std::move(login_test), std::move(pharmacy_sync), std::move(logo), std::move(staff)});
  auto route = [&](std::string pattern, settingsHandler handle) {
    mux.HandleFunc(std::move(pattern),
                   [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, *deps); });
  };
  route("GET /api/v1/settings", handleSettingsRead);
  route("PATCH /api/v1/settings", handleSettingsPatch);
  // A path of its own, so that it can ask for a different capability than the general patch.
  route("PATCH /api/v1/settings/daily-pharmacist", handleDailyPharmacistPatch);
  route("POST /api/v1/settings/partner/test-api-key", handleSettingsPartnerTest);
  route("POST /api/v1/settings/partner/test-login", handleSettingsPartnerLoginTest);
  route("POST /api/v1/settings/partner/sync-pharmacy", handleSettingsPharmacyAdoption);
}

}  // namespace veltrano::httpapi
