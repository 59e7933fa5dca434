/*
 * Answers single questions about a pharmacy's settings from the stored JSON body, and changes one
 * member of it, the analytics administrator's hash. A few accessors merge the body with the
 * defaults and pick a field; the others look up just the members they need and choose the fallback
 * themselves. A missing body is never an error for a reader, and most unusable values fall back as
 * well, while failures to read the body or to search it are reported. Accessors that return a pair
 * give a usable value beside the error. The hash is stricter, and its setters load, rewrite and
 * save the whole document.
 */
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/repository/settings/read.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::repository::settings {

namespace domain = ::veltrano::settings;

namespace {

constexpr std::int64_t kDefaultRefreshMinutes = 10;
constexpr std::int64_t kDefaultPINHours = 4;
// Longer stored timeouts are cut to this, not replaced by the default.
constexpr std::int64_t kMaxPINHours = 24;
// Whole days that still fit a duration; anything longer cannot be a retention period.
constexpr double kMaxRetentionDays = 106751;
constexpr std::string_view kChoosePlaceholder = "Bitte wählen";

// The boolean at path in raw, or def when it is missing or not a boolean.
Result<bool> flagIn(std::string_view raw, bool def, const Path& path) {
  auto m = lookup(raw, path);
  if (!m) return Fail(apperr::Internal(m.error()));
  if (!m->found) return def;
  // Compares the member's JSON text, so only the bare words true and false count. A quoted "true"
  // or a 1 gives def.
  if (m->json == "true") return true;
  if (m->json == "false") return false;
  return def;
}

// Turns a failed search into an internal error. A missing member is no failure: it comes back with
// found unset, which callers need to tell it from a stored 0.
Result<Number> numberAt(std::string_view raw, const Path& path) {
  auto n = number(raw, path);
  if (!n) return Fail(apperr::Internal(n.error()));
  return *n;
}

// The same for strings, again leaving it to the caller to look at found.
Result<Text> textAt(std::string_view raw, const Path& path) {
  auto t = text(raw, path);
  if (!t) return Fail(apperr::Internal(t.error()));
  return *t;
}

}  // namespace

// ---- Merged accessors ----

namespace {

// The merged document of a body read, Defaults when none is stored.
Result<domain::Settings> mergedOf(const Result<std::optional<std::string>>& raw) {
  // An error from the body read is passed on as it is, whereas a body that can't be merged becomes
  // an internal error.
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return domain::Defaults();
  auto merged = domain::Merge(**raw);
  if (!merged) return Fail(apperr::Internal(merged.error()));
  return merged;
}

}  // namespace

// Goes through the merged document, so members missing from the body are filled in by the settings
// domain and this accessor needs no fallback of its own.
Result<zeredivawrites::Settings> Repository::ZeredivaQueue(const Context& ctx, const tenant::ID& tenant) const {
  auto s = mergedOf(body(ctx, tenant));
  if (!s) return Fail(s.error());
  return s->ZeredivaQueue.Queue();
}

Result<shelflife::Period> Repository::DefekturShelfLife(const Context& ctx, const tenant::ID& tenant) const {
  auto s = mergedOf(body(ctx, tenant));
  if (!s) return Fail(s.error());
  return s->Cannabis.DefekturShelfLife;
}

Result<shelflife::Period> Repository::LabelShelfLife(const Context& ctx, const tenant::ID& tenant) const {
  auto s = mergedOf(body(ctx, tenant));
  if (!s) return Fail(s.error());
  return s->Cannabis.LabelShelfLife;
}

Result<std::string> Repository::LabelPackageMarking(const Context& ctx, const tenant::ID& tenant) const {
  auto s = mergedOf(body(ctx, tenant));
  if (!s) return Fail(s.error());
  return s->Cannabis.LabelPackageMarking;
}

// ---- Direct accessors ----

Result<time::Duration> Repository::DataRefreshInterval(const Context& ctx, const tenant::ID& tenant) const {
  const time::Duration def = std::chrono::minutes(kDefaultRefreshMinutes);
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return def;
  auto n = numberAt(**raw, {"dataRefresh", "intervalMinutes"});
  if (!n) return Fail(n.error());
  // Accepts whole minutes from 5 to 60. Anything else, such as 7.5, 4 or 61, gives the default of
  // 10 and isn't rounded or moved to the nearest limit. The check also keeps the conversion below
  // within range.
  if (!n->found || std::trunc(n->value) != n->value || n->value < 5 || n->value > 60) return def;
  return std::chrono::minutes(static_cast<std::int64_t>(n->value));
}

Result<settings::DocumentSwitches> Repository::DocumentSwitches(const Context& ctx, const tenant::ID& tenant) const {
  settings::DocumentSwitches out;
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return out;
  // Each row ties a field of out to its path. The pointers refer to the local out, so the table
  // must not outlive it.
  const struct {
    bool* field;
    Path path;
  } switches[] = {
      {&out.Label, {"cannabis", "cannabisEtikettEnabled"}},
      {&out.Protocol, {"cannabis", "protokollEnabled"}},
      {&out.BarcodeOnLabel, {"cannabis", "qrOnEtikettEnabled"}},
      {&out.BarcodeOnPrescription, {"barcodeOnPrescription"}},
  };
  for (const auto& s : switches) {
    // The field's present value is the default passed in, so the defaults of DocumentSwitches
    // apply switch by switch to members that are missing or not boolean.
    auto v = flagIn(**raw, *s.field, s.path);
    if (!v) return Fail(v.error());
    *s.field = *v;
  }
  return out;
}

// Returns details beside the error so that a caller can go on with defaults. Errors after the
// first field has been set return a new ProtocolDetails instead of out, so a half-filled one never
// leaves this method.
std::pair<settings::ProtocolDetails, Error> Repository::ProtocolDetails(const Context& ctx,
                                                                        const tenant::ID& tenant) const {
  settings::ProtocolDetails out;
  auto raw = body(ctx, tenant);
  if (!raw) return {out, raw.error()};
  if (!raw->has_value()) return {out, Error()};
  const std::string& doc = **raw;
  auto boveda = flagIn(doc, true, {"cannabis", "bovedaOnProtocol"});
  if (!boveda) return {settings::ProtocolDetails{}, boveda.error()};
  out.ShowBoveda = *boveda;
  const struct {
    std::string* field;
    std::string_view name;
  } texts[] = {
      {&out.ResponsiblePharmacist, "responsiblePharmacist"},
      {&out.HANumber, "haNumber"},
      {&out.DefaultPackaging, "defaultPackmittel"},
  };
  // The found flag isn't looked at here: whatever textAt gives for a missing member replaces the
  // field's initial value.
  for (const auto& t : texts) {
    auto v = textAt(doc, {"cannabis", t.name});
    if (!v) return {settings::ProtocolDetails{}, v.error()};
    *t.field = v->value;
  }
  auto preselect = flagIn(doc, false, {"cannabis", "preselectFirstPackmittel"});
  if (!preselect) return {settings::ProtocolDetails{}, preselect.error()};
  auto options = lookup(doc, {"cannabis", "packmittelOptions"});
  if (!options) return {settings::ProtocolDetails{}, apperr::Internal(options.error())};
  std::vector<std::string> offered;
  // A list that doesn't parse counts as offering nothing and isn't an error. Clearing it drops
  // entries read before the parse failed.
  if (options->found && json::Unmarshal(options->json, offered)) offered.clear();
  // Has to follow the loop above, because the stored packaging is one of the inputs to the choice.
  out.DefaultPackaging = domain::PreselectedPackaging(*preselect, offered, out.DefaultPackaging).DefaultPackaging;
  // The prompt of a selection box may have been stored as if it were a choice, so it counts as no
  // packaging. Trimming serves the comparison only; any other value keeps its spaces.
  if (text::TrimSpace(out.DefaultPackaging) == kChoosePlaceholder) out.DefaultPackaging.clear();
  return {out, Error()};
}

Result<stations::PaperSize> Repository::ProtocolPaper(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return stations::PaperSize::kDefault;
  auto m = lookup(**raw, {"cannabis", "protokollPageSize"});
  if (!m) return Fail(apperr::Internal(m.error()));
  if (!m->found) return stations::PaperSize::kDefault;
  auto v = json::Parse(m->json);
  // A member that is missing, not a string or not a known size gives the default paper. Only a
  // failed read or search is an error.
  if (!v || !v->IsString()) return stations::PaperSize::kDefault;
  auto paper = stations::ParsePaperSize(v->Text());
  return paper ? *paper : stations::PaperSize::kDefault;
}

// Always returns templates to work with, even beside an error, so a caller can still use the
// defaults.
std::pair<protocoltemplates::Templates, Error> Repository::ProtocolTemplates(const Context& ctx,
                                                                             const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return {protocoltemplates::Defaults(), raw.error()};
  if (!raw->has_value()) return {protocoltemplates::Defaults(), Error()};
  auto m = lookup(**raw, {"protokollVorlagen"});
  if (!m) return {protocoltemplates::Defaults(), apperr::Internal(m.error())};
  // A missing member is handed to Resolve as empty text, which leaves the choice of templates to
  // one place.
  return {protocoltemplates::Resolve(m->found ? m->json : ""), Error()};
}

Result<time::Duration> Repository::StationPINTimeout(const Context& ctx, const tenant::ID& tenant) const {
  const time::Duration def = std::chrono::hours(kDefaultPINHours);
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return def;
  auto n = numberAt(**raw, {"cannabis", "staffPinTimeoutHours"});
  if (!n) return Fail(n.error());
  if (!n->found) return def;
  // Fractions are cut off first: 4.9 becomes 4 hours, and 0.5 becomes 0 and so gives the default
  // of 4. Too large is treated differently from too small, since 30 becomes 24. Both limits are
  // tested before the conversion, so a huge number never reaches it.
  const double hours = std::trunc(n->value);
  if (hours < 1) return def;
  if (hours > kMaxPINHours) return std::chrono::hours(kMaxPINHours);
  return std::chrono::hours(static_cast<std::int64_t>(hours));
}

// The tolerance is either grams per position or a percentage, and an older grams member stands in
// for whichever of them is missing. Values that can't be used lead to the default of the chosen
// kind, never to the other kind.
Result<weighing::Tolerance> Repository::WeighingTolerance(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return weighing::DefaultPercentTolerance();
  const std::string& doc = **raw;
  auto unit = lookup(doc, {"cannabis", "weighToleranceUnit"});
  if (!unit) return Fail(apperr::Internal(unit.error()));
  bool grams = false;
  if (unit->found) {
    auto v = json::Parse(unit->json);
    // Only the exact string "grams" selects grams per position. A missing unit, another word or
    // another JSON type means percent.
    grams = v && v->IsString() && v->Text() == "grams";
  }
  // Read before the branch because both kinds may fall back to it.
  auto legacy = numberAt(doc, {"cannabis", "weighToleranceGrams"});
  if (!legacy) return Fail(legacy.error());
  if (grams) {
    auto perPosition = numberAt(doc, {"cannabis", "weighToleranceGramsPerPosition"});
    if (!perPosition) return Fail(perPosition.error());
    // A stored per-position value wins even when it turns out to be invalid: the older member is
    // used only if the newer one is missing.
    const Number n = perPosition->found ? *perPosition : *legacy;
    if (n.found) {
      if (auto t = weighing::ParseTolerancePerPosition(n.value)) return *t;
    }
    return weighing::DefaultPerPositionTolerance();
  }
  auto percent = numberAt(doc, {"cannabis", "weighTolerancePercent"});
  if (!percent) return Fail(percent.error());
  double value = percent->value;
  if (!percent->found) {
    // The older value is converted only between 0.001 and 5 grams. Outside that range, or without
    // any value, the default percentage applies.
    if (!legacy->found || legacy->value < 0.001 || legacy->value > 5) return weighing::DefaultPercentTolerance();
    value = weighing::PercentFromLegacyGrams(legacy->value);
  }
  // Stored and converted percentages pass the same check, so the conversion can't bring in a value
  // that a stored percentage couldn't have.
  auto t = weighing::ParseTolerancePercent(value);
  return t ? *t : weighing::DefaultPercentTolerance();
}

// The boolean is the fallback handed to flagOr. It is true here, for log sharing and for the
// released product type rule, and false for test mode, stock writes and operator analytics, so
// swapping one changes pharmacies that never set the switch.
std::pair<bool, Error> Repository::BlockStatusOnToleranceDeviation(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, true, {"cannabis", "blockStatusOnToleranceDeviation"});
}

std::pair<bool, Error> Repository::TestMode(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, false, {"testMode"});
}

std::pair<bool, Error> Repository::StockWritesEnabled(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, false, {"wawi", "writeEnabled"});
}

std::pair<bool, Error> Repository::StaffOperatorAnalytics(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, false, {"privacy", "staffOperatorAnalyticsEnabled"});
}

std::pair<bool, Error> Repository::LogSharing(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, true, {"privacy", "logSharingEnabled"});
}

std::pair<bool, Error> Repository::RequireReleasedProductTypes(const Context& ctx, const tenant::ID& tenant) const {
  return flagOr(ctx, tenant, true, {"cannabis", "produkttypPflicht"});
}

Result<shipping::RetentionPolicy> Repository::LabelRetention(const Context& ctx, const tenant::ID& tenant) const {
  const shipping::RetentionPolicy def = shipping::DefaultRetention();
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return def;
  auto payload = numberAt(**raw, {"privacy", "labelPayloadRetentionDays"});
  if (!payload) return Fail(payload.error());
  auto marker = numberAt(**raw, {"privacy", "labelMarkerRetentionDays"});
  if (!marker) return Fail(marker.error());
  // The two periods are used only as a pair. Joining one stored period with one default could put
  // them in the wrong order.
  if (!payload->found || !marker->found) return def;
  const double p = std::trunc(payload->value);
  const double m = std::trunc(marker->value);
  // The marker must be kept at least as long as the payload. 30 and 90 days become 720 and 2160
  // hours, whereas 90 and 30 give the default for both. As p is at most m, the upper limit on m
  // bounds both multiplications below.
  if (p <= 0 || m <= 0 || m < p || m > kMaxRetentionDays) return def;
  const auto day = std::chrono::hours(24);
  return shipping::RetentionPolicy{static_cast<std::int64_t>(p) * day, static_cast<std::int64_t>(m) * day};
}

// Every error comes with manual completion, so a caller that goes on despite the error doesn't
// complete orders by itself.
std::pair<orders::ShippedCompletion, Error> Repository::ShippedOrderCompletion(const Context& ctx,
                                                                               const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return {orders::ShippedCompletion::kManual, raw.error()};
  if (!raw->has_value()) return {orders::ShippedCompletion::kManual, Error()};
  auto t = textAt(**raw, {"cannabis", "shippedOrderCompletion"});
  if (!t) return {orders::ShippedCompletion::kManual, t.error()};
  return {orders::ParseShippedCompletion(t->value), Error()};
}

Result<std::string> Repository::PrescriptionWatermark(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return std::string();
  auto enabled = boolean(**raw, {"watermark", "enabled"});
  if (!enabled) return Fail(apperr::Internal(enabled.error()));
  // A switched-off watermark ends here, before its text is read, so an empty result means that
  // nothing is to be printed.
  if (!*enabled) return std::string();
  auto t = textAt(**raw, {"watermark", "text"});
  if (!t) return Fail(t.error());
  // A stored text is returned even if it is empty. Only a missing one is replaced by the default
  // text, trimmed.
  if (t->found) return t->value;
  return std::string(text::TrimSpace(domain::Defaults().Watermark.Text));
}

// ---- The analytics administrator's hash ----

Result<std::string> Repository::AnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return std::string();
  // Unlike the other readers, this one insists that the body is an object, so a damaged document
  // isn't mistaken for one without a hash.
  if (Error err = checkObject(**raw)) return Fail(apperr::Internal(err));
  auto m = lookup(**raw, {"auswertungAdminHash"});
  if (!m) return Fail(apperr::Internal(m.error()));
  if (!m->found) return std::string();
  auto v = json::Parse(m->json);
  // A hash of the wrong type is an error and not an empty string, because an empty string tells
  // the caller that no hash is set.
  if (!v || !v->IsString()) {
    return Fail(apperr::Internal(errors::New("settings: the analytics admin hash is not a string")));
  }
  return v->Text();
}

// Without an expected value the stored hash is replaced unseen.
Error Repository::SetAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant, std::string_view hash) const {
  return setAnalyticsAdminHash(ctx, tenant, std::nullopt, hash);
}

// Writes only if the stored hash equals expected. An empty expected value matches a document that
// has no hash yet, which allows setting the first one.
Error Repository::SetAnalyticsAdminHashIf(const Context& ctx, const tenant::ID& tenant, std::string_view expected,
                                          std::string_view hash) const {
  return setAnalyticsAdminHash(ctx, tenant, expected, hash);
}

// Rebuilds the document with one member changed: it takes the members apart as raw text, compares
// the old hash if asked to, sets the new one and saves the result.
Error Repository::setAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant,
                                        std::optional<std::string_view> expected, std::string_view hash) const {
  auto loaded = Load(ctx, tenant);
  Document doc;
  if (loaded) {
    doc = std::move(*loaded);
  } else if (apperr::HasCode(loaded.error(), "resource.not_found")) {
    // Only a document reported as not found starts from an empty object. Any other load error ends
    // the call, since going on would replace the pharmacy's settings with just the hash.
    auto fresh = NewDocument("{}");
    if (!fresh) return apperr::Internal(fresh.error());
    doc = std::move(*fresh);
  } else {
    return loaded.error();
  }

  // Kept in a variable because the positions in the parsed tree are used to cut pieces out of this
  // very text.
  const std::string current = doc.JSON();
  auto tree = json::Parse(current);
  if (!tree || !tree->IsObject()) {
    return apperr::Internal(tree ? errors::New("settings: the document is not an object") : tree.error());
  }
  // Sorted by name, so the saved document lists its members alphabetically whatever their order
  // was before.
  std::map<std::string, std::string> members;
  for (const json::Member& m : tree->Members()) {
    // Copies each value's source text unparsed, so numbers and nested objects keep their exact
    // spelling. If a name occurs twice, the last value wins.
    members.insert_or_assign(m.name,
                             current.substr(m.value.SourceBegin(), m.value.SourceEnd() - m.value.SourceBegin()));
  }
  if (expected) {
    // Stays empty when the member is missing, which is what makes an empty expected value match.
    std::string stored;
    if (auto it = members.find("auswertungAdminHash"); it != members.end()) {
      auto v = json::Parse(it->second);
      if (!v || !v->IsString()) {
        return apperr::Internal(errors::New("settings: the analytics admin hash is not a string"));
      }
      stored = v->Text();
    }
    // A differing hash is reported as a conflict before anything is written.
    if (stored != *expected) return apperr::Conflict("resource.conflict");
  }
  // Adds the member or replaces it. The map holds raw JSON, so the hash must be quoted and escaped
  // first.
  members["auswertungAdminHash"] = json::Quoted(hash);
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    w.Raw(value);
  }
  w.EndObject();
  // Checked once after the last write, so a failure at any step stops the call before the text is
  // used.
  if (w.Failed()) return apperr::Internal(w.Err());

  // The new text is applied to the document that was loaded and compared above, not to a
  // separately read one.
  auto next = doc.With(w.Text());
  if (!next) return apperr::Internal(next.error());
  auto saved = Save(ctx, tenant, *next);
  if (!saved) return saved.error();
  return Error();
}

}  // namespace veltrano::repository::settings
