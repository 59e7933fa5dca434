/*
 * Turns the merged settings into the view that is shown to clients, with stored secrets reduced to
 * flags that say whether one is set. Of builds the view: plain sections are copied, sections with
 * credentials are rebuilt with a flag in place of each, and the free-form agent and user objects
 * are filtered by member name. The JsonFields methods then fix the member names of the output. A
 * new credential needs its flag here, since a section that is copied whole carries its members
 * along.
 */
#include "server/internal/domain/settings/public/public.h"

#include <array>
#include <string>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/raw.h"

namespace veltrano::settings::publicview {

namespace {

constexpr std::string_view kPrefix = "public";

// The elements of raw that are objects, as their members without the secret-like ones; the token read
// before removal goes to token when asked.
std::vector<std::map<std::string, std::string>> objectsWithoutSecrets(std::string_view raw,
                                                                      std::vector<std::string>* tokens) {
  std::vector<std::map<std::string, std::string>> out;
  auto v = json::Parse(raw);
  if (!v || !v->IsArray()) return out;
  // The positions of an item refer to the text that was parsed, so the slice must be cut from that
  // same view. Working on the slice gives the members as their own JSON text.
  for (const json::Value& item : v->Items()) {
    if (!item.IsObject()) continue;
    auto members =
        settings::detail::objectMembers(raw.substr(item.SourceBegin(), item.SourceEnd() - item.SourceBegin()));
    if (!members) continue;
    // The token has to be read before the removal below, which takes it out. One entry is added
    // for each object that is kept, after both skips, so tokens and objects share their index.
    if (tokens != nullptr) {
      auto t = members->find("token");
      tokens->push_back(t == members->end() ? "" : settings::detail::stringOf(t->second));
    }
    std::erase_if(*members, [](const auto& kv) { return IsSecretKey(kv.first); });
    out.push_back(std::move(*members));
  }
  return out;
}

// Pairs each object with the token at the same index and keeps just the fact that it was not
// empty. The token text itself ends with this function.
std::vector<Agent> agentsOf(std::string_view raw) {
  std::vector<std::string> tokens;
  auto objects = objectsWithoutSecrets(raw, &tokens);
  std::vector<Agent> out;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out.push_back(Agent{std::move(objects[i]), !tokens[i].empty()});
  }
  return out;
}

// Users carry no flag for a token, so none is collected and the filtered members are written
// straight back as JSON.
std::vector<json::RawMessage> usersOf(std::string_view raw) {
  std::vector<json::RawMessage> out;
  for (const auto& members : objectsWithoutSecrets(raw, nullptr)) {
    out.emplace_back(settings::detail::writeObject(members, kPrefix));
  }
  return out;
}

// Empty text is not valid JSON and would spoil the output, so it becomes an empty object.
json::RawMessage orEmptyObject(const json::RawMessage& raw) { return raw.empty() ? json::RawMessage("{}") : raw; }

}  // namespace

// Matches parts of names without regard to case, so "pinHash" and "partnerApiKey" are both caught.
// The match is broad: "mapping" contains "pin" and is dropped too, which matters when a new member
// of an agent or user is named.
bool IsSecretKey(std::string_view name) {
  const std::string lower = text::ToLower(name);
  for (std::string_view word : {"hash", "password", "token", "secret", "apikey", "pin"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Values in the map are JSON text, hence the bare words true and false. The token is erased again
// because Fields can be filled by other code, and the flag overwrites any stored member of the
// same name.
Result<std::string> Agent::MarshalJSON() const {
  std::map<std::string, std::string> members = Fields;
  members.erase("token");
  members["hasToken"] = HasToken ? "true" : "false";
  return settings::detail::encodeObject(members);
}

// On failure the error is left with the writer, and null takes the place of the value that was
// due.
void to_json(json::Writer& w, const Agent& a) {
  auto text = a.MarshalJSON();
  if (!text) {
    w.Fail(text.error());
    w.Null();
    return;
  }
  w.Raw(*text);
}

void Zerediva::JsonFields(json::Fields<Zerediva>& f) {
  f.Field("syncEnabled", &Zerediva::SyncEnabled);
  f.Field("source", &Zerediva::Source);
  f.Field("apiBase", &Zerediva::APIBase);
  f.Field("catalogPath", &Zerediva::CatalogPath);
  f.Field("orderWindowDays", &Zerediva::OrderWindowDays);
  f.Field("hasPartnerApiKey", &Zerediva::HasPartnerAPIKey);
}

void QesAgent::JsonFields(json::Fields<QesAgent>& f) {
  f.Field("url", &QesAgent::URL);
  f.Field("hasToken", &QesAgent::HasToken);
}

void Hub::JsonFields(json::Fields<Hub>& f) {
  f.Field("url", &Hub::URL);
  f.Field("hasKey", &Hub::HasKey);
  f.Field("autoPush", &Hub::AutoPush);
  f.Field("autoPushMinutes", &Hub::AutoPushMinutes);
}

void Interim::JsonFields(json::Fields<Interim>& f) {
  f.Field("url", &Interim::URL);
  f.Field("email", &Interim::Email);
  f.Field("hasPassword", &Interim::HasPassword);
  f.Field("siteUser", &Interim::SiteUser);
  f.Field("hasSitePassword", &Interim::HasSitePassword);
}

void StaffStation::JsonFields(json::Fields<StaffStation>& f) {
  f.Field("positions", &StaffStation::Positions);
  f.Field("hasPin", &StaffStation::HasPin);
}

// These names are what clients read, and some differ from the C++ members: hasAuswertungAdmin
// comes from HasAnalyticsAdmin, and protokollVorlagen is written from the templates through their
// own encoder.
void Settings::JsonFields(json::Fields<Settings>& f) {
  f.Field("pharmacy", &Settings::Pharmacy);
  f.Field("cannabis", &Settings::Cannabis);
  f.Field("workflow", &Settings::Workflow);
  f.Field("watermark", &Settings::Watermark);
  f.Field("barcodeOnPrescription", &Settings::BarcodeOnPrescription);
  f.Field("print", &Settings::Print);
  f.Computed("printAgents", [](const Settings& s) { return s.PrintAgents; });
  f.Computed("scaleAgents", [](const Settings& s) { return s.ScaleAgents; });
  f.Field("stationProfiles", &Settings::StationProfiles);
  f.Field("roomConfig", &Settings::RoomConfig);
  f.Computed("protokollVorlagen",
             [](const Settings& s) { return json::RawMessage(protocoltemplates::ToJSON(s.ProtocolTemplates)); });
  f.Field("zerediva", &Settings::Zerediva);
  f.Field("qesAgent", &Settings::QesAgent);
  f.Field("privacy", &Settings::Privacy);
  f.Field("hub", &Settings::Hub);
  f.Field("interim", &Settings::Interim);
  f.Field("wawi", &Settings::Wawi);
  f.Field("tables", &Settings::Tables);
  f.Field("orderLocks", &Settings::OrderLocks);
  f.Field("plugins", &Settings::Plugins);
  f.Field("users", &Settings::Users);
  f.Field("staffStations", &Settings::StaffStations);
  f.Field("theme", &Settings::Theme);
  f.Field("hasPassword", &Settings::HasPassword);
  f.Field("hasAuswertungAdmin", &Settings::HasAnalyticsAdmin);
}

// A flag is true when the stored secret is not empty, so it tells that something is set and not
// that it is valid.
Settings Of(const settings::Settings& s) {
  Settings out;
  out.Pharmacy = s.Pharmacy;
  out.Cannabis = s.Cannabis;
  out.Workflow = s.Workflow;
  out.Watermark = s.Watermark;
  out.BarcodeOnPrescription = s.BarcodeOnPrescription;
  out.Print = s.Print;
  out.PrintAgents = agentsOf(s.PrintAgents.text);
  // Scale agents are held as separate entries and are first joined into one array, so they pass
  // through the same filter as the print agents.
  out.ScaleAgents = agentsOf(settings::detail::scaleAgentsArray(s, kPrefix));
  out.StationProfiles = orEmptyObject(s.StationProfiles);
  out.RoomConfig = orEmptyObject(s.RoomConfig);
  out.ProtocolTemplates = s.ProtocolTemplates;
  // The values are given by position, so their order must follow the members of the struct.
  // Swapping two strings would still compile and would show one under the name of the other.
  out.Zerediva = Zerediva{s.Zerediva.SyncEnabled, s.Zerediva.Source,          s.Zerediva.APIBase,
                          s.Zerediva.CatalogPath, s.Zerediva.OrderWindowDays, !s.Zerediva.PartnerAPIKey.empty()};
  out.QesAgent = QesAgent{s.QesAgent.URL, !s.QesAgent.Token.empty()};
  out.Privacy = s.Privacy;
  // The view shows the interval in effect, not the stored one: a stored value far below zero
  // appears as 5 minutes.
  out.Hub = Hub{s.Hub.URL, !s.Hub.Key.empty(), s.Hub.AutoPush, s.Hub.EffectiveAutoPushMinutes()};
  out.Interim = Interim{s.Interim.URL, s.Interim.Email, !s.Interim.Password.empty(), s.Interim.SiteUser,
                        !s.Interim.SitePassword.empty()};
  out.Wawi = s.Wawi;
  out.Tables = s.Tables;
  out.OrderLocks = s.OrderLocks;
  out.Plugins = s.Plugins;
  out.Users = usersOf(s.Users.text);
  // Stations keep their id as key, and the PIN hash is reduced to whether one exists.
  for (const auto& [id, st] : s.StaffStations) out.StaffStations[id] = StaffStation{st.Positions, !st.PinHash.empty()};
  out.Theme = s.Theme;
  out.HasPassword = !s.ToolPasswordHash.empty();
  out.HasAnalyticsAdmin = !s.AuswertungAdminHash.empty();
  return out;
}

}  // namespace veltrano::settings::publicview
