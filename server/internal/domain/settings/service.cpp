/*
 * Reads, patches and saves a pharmacy's settings document, and derives values from settings. Each
 * write starts with current, which loads and merges the stored text, and ends with save, which
 * hands the store the version that was read, so a write based on outdated text is refused. Patch
 * in between sanitizes the client's text, lays it over the encoded settings and validates the
 * result. AdoptPharmacy and ValidatedJSON produce patch texts of the shape Patch takes, while the
 * pharmacist and agent functions only compute from the settings they are given.
 */
#include "server/internal/domain/settings/service.h"

#include <map>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/raw.h"

namespace veltrano::settings {

namespace {

// Both objects: one object of the base's members with the patch's laid over them, names in byte order;
// otherwise the patch replaces the base.
std::string mergeOneLevel(const std::string& base, const std::string& patch) {
  auto b = detail::objectMembers(base);
  auto p = detail::objectMembers(patch);
  if (!b || !p) return patch;
  // A nested object is replaced whole: {"a":{"x":1,"y":2}} patched with {"a":{"x":3}} loses y.
  // Members the patch does not name keep the base's value.
  for (auto& [name, raw] : *p) (*b)[name] = std::move(raw);
  return detail::writeObject(*b);
}

}  // namespace

Service::Service(std::shared_ptr<Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("settings: nil store");
}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store) {
  return std::make_shared<Service>(std::move(store));
}

Result<Stored> Service::read(const Context& ctx, const tenant::ID& pharmacy) const {
  // A bad id is reported as an internal error, not as invalid input, and the store is not asked.
  if (Error err = pharmacy.Validate()) return Fail(apperr::Internal(err));
  return store_->Load(ctx, pharmacy);
}

Result<Service::Current> Service::current(const Context& ctx, const tenant::ID& pharmacy) const {
  auto stored = read(ctx, pharmacy);
  if (!stored) return Fail(stored.error());
  auto merged = Merge(stored->Document);
  if (!merged) return Fail(merged.error());
  // Settings and version travel together, because a later save must name the version these
  // settings came from.
  return Current{std::move(*merged), stored->Version};
}

Result<Settings> Service::save(const Context& ctx, const tenant::ID& pharmacy, std::int64_t version,
                               const Settings& s) const {
  auto text = Encode(s);
  if (!text) return Fail(apperr::Internal(text.error()));
  // The store's error is passed on as it is, so callers can still recognise "resource.conflict".
  if (Error err = store_->Save(ctx, pharmacy, *text, version)) return Fail(err);
  return s;
}

Result<Settings> Service::Load(const Context& ctx, const tenant::ID& pharmacy) const {
  auto cur = current(ctx, pharmacy);
  if (!cur) return Fail(cur.error());
  return std::move(cur->settings);
}

// The order matters: the patch is sanitized against the settings just read, since the stored
// secrets and addresses come from them, and validation waits until patch and stored values are
// joined.
Result<Settings> Service::Patch(const Context& ctx, const tenant::ID& pharmacy, std::string_view patch) const {
  auto cur = current(ctx, pharmacy);
  if (!cur) return Fail(cur.error());
  auto sanitized = Sanitize(patch, cur->settings);
  if (!sanitized) return Fail(sanitized.error());

  // The base is the encoding of the merged settings, not the stored text, so the patch meets the
  // document in the form Encode gives it.
  auto encoded = Encode(cur->settings);
  if (!encoded) return Fail(apperr::Internal(encoded.error()));
  auto document = detail::objectMembers(*encoded);
  if (!document) return Fail(apperr::Internal(errors::New("settings: the encoded document is not an object")));
  for (const auto& [name, raw] : *sanitized) {
    auto it = document->find(name);
    (*document)[name] = it == document->end() ? raw : mergeOneLevel(it->second, raw);
  }
  auto text = detail::encodeObject(*document);
  if (!text) return Fail(apperr::Internal(text.error()));

  // Both rules look at the complete document, so a patch can be refused for how it combines with
  // values stored earlier. Nothing has been saved at this point.
  if (Error err = ValidatePackagingRules(*text)) return Fail(err);
  if (Error err = ValidatePackageMarking(*text)) return Fail(err);
  auto merged = Merge(*text);
  if (!merged) return Fail(merged.error());
  return save(ctx, pharmacy, cur->version, *merged);
}

Result<Settings> Service::EnableShowcase(const Context& ctx, const tenant::ID& pharmacy) const {
  auto cur = current(ctx, pharmacy);
  if (!cur) return Fail(cur.error());
  // The fields are set directly because Sanitize would drop both "testMode" and the zerediva
  // "source" from a patch.
  Settings s = std::move(cur->settings);
  s.Zerediva.Source = "demo";
  s.TestMode = true;
  s.Cannabis.LabelEnabled = true;
  s.Cannabis.QROnLabelEnabled = true;
  s.Cannabis.ProtocolEnabled = true;
  return save(ctx, pharmacy, cur->version, s);
}

// ---- Derived values ----

bool Discovered::Identified() const {
  return !text::TrimSpace(Name).empty() || !text::TrimSpace(Street).empty() || !text::TrimSpace(City).empty();
}

Result<Adoption> AdoptPharmacy(const Pharmacy& current, const Discovered& discovered) {
  Adoption out;
  // A find with only a zip, phone, email or logo is not enough to adopt anything; the result is
  // then an empty patch, not an error.
  if (!discovered.Identified()) return out;
  // In each pair the current value comes first and the discovered one second; swapping them would
  // turn the test below around. The order of the rows is the order of the names in Adopted.
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> blanks[] = {
      {"name", {&current.Name, &discovered.Name}},
      {"officialName", {&current.OfficialName, &discovered.OfficialName}},
      {"street", {&current.Street, &discovered.Street}},
      {"zip", {&current.ZIP, &discovered.ZIP}},
      {"city", {&current.City, &discovered.City}},
      {"phone", {&current.Phone, &discovered.Phone}},
      {"email", {&current.Email, &discovered.Email}},
  };
  std::map<std::string, std::string> adopted;
  for (const auto& [name, values] : blanks) {
    const std::string_view found = text::TrimSpace(*values.second);
    if (!found.empty() && text::TrimSpace(*values.first).empty()) {
      adopted[name] = json::Quoted(found);
      out.Adopted.emplace_back(name);
    }
  }
  const std::string_view logo = text::TrimSpace(discovered.LogoURL);
  // Unlike the members above, the logo also replaces a value that is already set. An empty
  // discovered logo never clears the current one.
  if (!logo.empty() && logo != text::TrimSpace(current.LogoURL)) {
    adopted["logoUrl"] = json::Quoted(logo);
    out.Adopted.emplace_back("logoUrl");
  }
  if (adopted.empty()) return out;
  auto pharmacy = detail::encodeObject(adopted);
  if (!pharmacy) return Fail(pharmacy.error());
  // Wrapping the members under "pharmacy" makes the text a settings patch, for example
  // {"pharmacy":{"city":"Bonn"}} when only the city was blank.
  auto patch = detail::encodeObject({{"pharmacy", *pharmacy}});
  if (!patch) return Fail(patch.error());
  out.Patch = std::move(*patch);
  return out;
}

namespace {

struct civilDate {
  int year = 0, month = 0, day = 0;
};

// A calendar date written exactly as YYYY-MM-DD, naming a day that exists.
std::optional<civilDate> parseDate(std::string_view s) {
  // The length is tested first, which keeps the fixed positions below in range. It also rules out
  // forms such as 2024-3-1.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of year, month and day.
  const std::pair<std::size_t, std::size_t> spans[] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < spans[i].second; ++k) {
      const char c = s[spans[i].first + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const civilDate d{parts[0], parts[1], parts[2]};
  // The month has to be in range before it is used as an index into kDays.
  if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000-02-29 passes, 1900-02-29 does
  // not.
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  const int last = d.month == 2 && leap ? 29 : kDays[d.month - 1];
  if (d.day > last) return std::nullopt;
  return d;
}

}  // namespace

void DailyPharmacistNomination::JsonFields(json::Fields<DailyPharmacistNomination>& f) {
  f.Field("dailyPharmacistName", &DailyPharmacistNomination::Name);
  f.Field("dailyPharmacistDate", &DailyPharmacistNomination::Date);
}

void DailyPharmacistPatch::JsonFields(json::Fields<DailyPharmacistPatch>& f) {
  f.Field("cannabis", &DailyPharmacistPatch::Cannabis);
}

Result<std::string> DailyPharmacistPatch::ValidatedJSON() const {
  const std::string_view name = text::TrimSpace(Cannabis.Name);
  const std::string_view date = text::TrimSpace(Cannabis.Date);
  if (name.empty() || date.empty()) return Fail(apperr::Invalid("validation.required"));
  if (!parseDate(date)) return Fail(apperr::Invalid("validation.malformed"));
  // The output is built from the trimmed values, so the spaces tolerated on input do not reach the
  // document.
  const DailyPharmacistPatch checked{{std::string(name), std::string(date)}};
  return json::Marshal(checked);
}

std::string ResponsiblePharmacist(const Settings& s, time::Time now, const std::optional<time::Zone>& location) {
  const std::string standing(text::TrimSpace(s.Cannabis.ResponsiblePharmacist));
  if (!location) return standing;
  const std::string_view nominated = text::TrimSpace(s.Cannabis.DailyPharmacistName);
  if (nominated.empty()) return standing;
  // A stored date that cannot be read falls back to the standing pharmacist instead of failing.
  auto day = parseDate(text::TrimSpace(s.Cannabis.DailyPharmacistDate));
  if (!day) return standing;
  // The day is taken in the pharmacy's zone: 23:30 UTC on 1 March is already 2 March at UTC+1, so
  // a nomination for 2 March applies.
  const time::Civil local = time::InZone(now, *location);
  if (local.year == day->year && local.month == day->month && local.day == day->day) return std::string(nominated);
  return standing;
}

std::optional<StationAgent> ResolveStationAgent(const std::vector<StationAgent>& agents, std::string_view station) {
  const std::string_view id = text::TrimSpace(station);
  if (!id.empty()) {
    for (const StationAgent& a : agents) {
      // A disabled agent with the station's id is passed over, and the second loop may then return
      // an agent with another id.
      if (a.ID == id && a.IsEnabled()) return a;
    }
  }
  for (const StationAgent& a : agents) {
    if (a.IsEnabled()) return a;
  }
  return std::nullopt;
}

namespace {

std::vector<StationAgent> agentList(std::string_view raw) {
  std::vector<StationAgent> agents;
  // Unmarshal returns an error when it fails; the list, possibly half filled, is then discarded.
  // Unreadable text thus behaves like no agents, and the lookup gives nullopt.
  if (raw.empty() || json::Unmarshal(raw, agents)) return {};
  return agents;
}

}  // namespace

std::optional<StationAgent> PrintAgentFor(const Settings& s, std::string_view station) {
  return ResolveStationAgent(agentList(s.PrintAgents.text), station);
}

std::optional<StationAgent> ScaleAgentFor(const Settings& s, std::string_view station) {
  // Uses the same scaleAgentsArray call as Sanitize, so lookup and token matching work on one
  // list.
  return ResolveStationAgent(agentList(detail::scaleAgentsArray(s, "settings")), station);
}

}  // namespace veltrano::settings
