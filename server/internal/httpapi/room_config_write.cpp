/*
 * Saves the configuration of one room from a JSON body. The handler checks the caller, the room
 * and the configuration service, decodes the body into raw members, and has roomConfigDraftOf turn
 * them into a draft that is saved and answered as a view. A member left out of the body leaves its
 * draft field unset, which differs from sending an empty value. The first unusable member ends the
 * request before anything is saved.
 */
#include "server/internal/httpapi/room_config_write.h"

#include <string_view>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/room_views.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/stations_routes.h"

namespace veltrano::httpapi {

// The members are taken as raw text, so that valueOf can tell a missing one from null and
// roomConfigDraftOf can choose which parameter a refusal names.
void roomConfigBody::JsonFields(json::Fields<roomConfigBody>& f) {
  f.Field("requireIntakeApproval", &roomConfigBody::requireIntakeApproval);
  f.Field("documents", &roomConfigBody::documents);
  f.Field("statuses", &roomConfigBody::statuses);
  f.Field("completionStatuses", &roomConfigBody::completionStatuses);
  f.Field("mailDefaults", &roomConfigBody::mailDefaults);
  f.Field("labelPrint", &roomConfigBody::labelPrint);
  f.Field("skipConfirmation", &roomConfigBody::skipConfirmation);
}

namespace {

// With an empty parameter the refusal carries the code alone and names no member. A cause, when
// given, is wrapped inside it.
Error refused(std::string_view parameter, Error cause = {}) {
  apperr::Error e = parameter.empty() ? apperr::New("request.invalid_parameter") : apperr::InvalidParameter(parameter);
  return cause ? e.Wrap(cause) : e;
}

// The member's value; absent (nullopt) when the body left it out.
std::optional<json::Value> valueOf(const json::RawMessage& raw) {
  if (raw.text.empty()) return std::nullopt;
  auto v = json::Parse(raw.text);
  // Text that does not parse becomes a default Value instead of absent, so the type checks of the
  // caller decide about it.
  return v.has_value() ? std::optional(std::move(*v)) : std::optional(json::Value());
}

// A missing member and one of another type both count as false, so {"single":"yes"} reads as false
// and is not refused.
bool boolMember(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  return v != nullptr && v->IsBool() && v->AsBool();
}

// A status name of 1 to 12 with exact case.
Result<orders::Status> namedStatus(const std::string& name) {
  auto s = orders::ParseStatus(name);
  if (!s.has_value()) return Fail(domainfault::Order(s.error()));
  return *s;
}

// Tells three outcomes apart: no templates when neither key is present, a set value when at least
// one is, and a refusal for a wrong type. For example {"sendMail":true} gives none, while
// {"deliveryTemplates":[]} gives a set value with an empty list.
Result<std::optional<stations::MailTemplates>> templatesOf(const json::Value& value) {
  const json::Value* id = value.Find("templateId");
  const json::Value* byDelivery = value.Find("deliveryTemplates");
  if (id == nullptr && byDelivery == nullptr) return std::optional<stations::MailTemplates>();
  stations::MailTemplates t;
  if (id != nullptr) {
    if (!id->IsString()) return Fail(refused("mailDefaults"));
    t.Default = id->Text();
  }
  if (byDelivery != nullptr) {
    if (!byDelivery->IsArray()) return Fail(refused("mailDefaults"));
    for (const json::Value& entry : byDelivery->Items()) {
      if (!entry.IsObject()) return Fail(refused("mailDefaults"));
      const json::Value* delivery = entry.Find("delivery");
      const json::Value* template_id = entry.Find("templateId");
      // Inside an entry the check is lenient: a missing or non-text member becomes an empty text
      // and the entry is still kept in its place.
      t.ByDelivery.push_back({delivery && delivery->IsString() ? delivery->Text() : "",
                              template_id && template_id->IsString() ? template_id->Text() : ""});
    }
  }
  return std::optional(std::move(t));
}

}  // namespace

// Checks members in the order of this code, not of the body, and stops at the first bad one: with
// {"labelPrint":5,"skipConfirmation":1} the refusal names skipConfirmation.
Result<stations::SavedRoomConfig> roomConfigDraftOf(const roomConfigBody& body) {
  stations::SavedRoomConfig draft;
  if (auto v = valueOf(body.requireIntakeApproval)) {
    // Null is present but no boolean, so it is refused here.
    if (!v->IsBool()) return Fail(refused(""));
    draft.RequireIntakeApproval = v->AsBool();
  }
  if (auto v = valueOf(body.skipConfirmation)) {
    if (!v->IsObject()) return Fail(refused("skipConfirmation"));
    // Both switches are set together: {"single":true} also sets bulk to false.
    draft.SkipConfirmation = stations::SkipConfirmation{boolMember(*v, "single"), boolMember(*v, "bulk")};
  }
  if (auto v = valueOf(body.mailDefaults)) {
    if (!v->IsObject()) return Fail(refused("mailDefaults"));
    std::map<std::string, stations::MailDefault> defaults;
    for (const json::Member& m : v->Members()) {
      if (!m.value.IsObject()) return Fail(refused("mailDefaults"));
      auto templates = templatesOf(m.value);
      if (!templates.has_value()) return Fail(templates.error());
      defaults[m.name] = {boolMember(m.value, "sendMail"), boolMember(m.value, "sendBcc"), std::move(*templates)};
    }
    draft.MailDefaults = std::move(defaults);
  }
  if (auto v = valueOf(body.labelPrint)) {
    if (!v->IsString()) return Fail(refused("labelPrint"));
    auto moment = stations::ParseLabelPrint(v->Text());
    if (!moment.has_value()) return Fail(refused("labelPrint", moment.error()));
    draft.LabelPrint = *moment;
  }
  if (auto v = valueOf(body.completionStatuses)) {
    if (!v->IsObject()) return Fail(refused(""));
    std::map<std::string, orders::Status> statuses;
    for (const json::Member& m : v->Members()) {
      if (!m.value.IsString()) return Fail(refused(""));
      // An empty text means no status. It is stored as kNone and skips the name lookup, so the key
      // stays in the map.
      if (m.value.Text().empty()) {
        statuses[m.name] = orders::Status::kNone;
        continue;
      }
      auto s = namedStatus(m.value.Text());
      if (!s.has_value()) return Fail(refused("", s.error()));
      statuses[m.name] = *s;
    }
    draft.CompletionStatuses = std::move(statuses);
  }
  // Null counts as left out here and for statuses, whereas {} sets an empty map.
  if (auto v = valueOf(body.documents); v && !v->IsNull()) {
    if (!v->IsObject()) return Fail(refused("documents"));
    std::map<stations::Document, bool> documents;
    std::map<std::string, bool> plugins;
    for (const json::Member& m : v->Members()) {
      if (!m.value.IsBool()) return Fail(refused("documents"));
      // Plugin documents are kept under their full name, prefix included, and bypass
      // ParseDocument, which decides on the names of the built-in ones.
      if (m.name.size() >= 7 && m.name.starts_with("plugin:")) {
        plugins[m.name] = m.value.AsBool();
        continue;
      }
      auto doc = stations::ParseDocument(m.name);
      if (!doc.has_value()) return Fail(refused("documents", doc.error()));
      documents[*doc] = m.value.AsBool();
    }
    draft.Documents = std::move(documents);
    // Documents is set even when only plugin switches came: {"plugin:a":true} gives an empty
    // Documents map and one plugin entry. Without plugin switches PluginDocuments stays unset.
    if (!plugins.empty()) draft.PluginDocuments = std::move(plugins);
  }
  // An empty array sets an empty list, while null leaves the field unset. The order and repeats of
  // the body are kept.
  if (auto v = valueOf(body.statuses); v && !v->IsNull()) {
    if (!v->IsArray()) return Fail(refused("statuses"));
    std::vector<orders::Status> statuses;
    for (const json::Value& item : v->Items()) {
      if (!item.IsString()) return Fail(refused("statuses"));
      auto s = namedStatus(item.Text());
      if (!s.has_value()) return Fail(refused("statuses", s.error()));
      statuses.push_back(*s);
    }
    draft.Statuses = std::move(statuses);
  }
  return draft;
}

// The tenant check comes first and the body is read last, so a refused caller never gets its body
// decoded. When a helper that was given w reports false, the handler returns without writing more.
void handleRoomConfigSave(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps) {
  auto [pharmacy, ok] = stationAdminTenant(w, r);
  if (!ok) return;
  if (deps.SharedManaged) {
    response::Error(w, apperr::New("authz.forbidden"));
    return;
  }
  auto [room, known] = stationRoomParam(w, r);
  if (!known) return;
  if (!deps.Config) {
    refuseUnavailable(w);
    return;
  }
  roomConfigBody body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto draft = roomConfigDraftOf(body);
  if (!draft.has_value()) {
    response::Error(w, draft.error());
    return;
  }
  // Reached only with a complete, valid draft, so a bad member cannot leave part of the
  // configuration saved.
  auto saved = deps.Config->Save(r.Context(), pharmacy, room, *draft);
  if (!saved.has_value()) {
    response::Error(w, stationFault(saved.error()));
    return;
  }
  // The view is built from what Save gave back, not from the draft, which may hold only some of
  // the fields.
  response::JSON(w, 200, roomConfigViewOf(room, *saved));
}

}  // namespace veltrano::httpapi
