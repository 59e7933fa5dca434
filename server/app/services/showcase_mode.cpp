/*
 * Decides at start whether a pharmacy may be switched to showcase mode. applyShowcase checks the
 * configuration, then gives showcase::Apply the sources that count existing records and the step
 * that stores the settings. An error in counting is passed on, not taken as zero, so unreadable
 * data cannot pass for an empty pharmacy.
 */
#include "server/app/services/showcase_mode.h"

#include <string>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/panic.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/weighing/weighing.h"

namespace veltrano::app {
namespace {

// Keeps the member as raw text, so countMembers can judge any JSON kind instead of failing on an
// unexpected one.
struct usersMember {
  json::RawMessage users;
  static void JsonFields(json::Fields<usersMember>& f) { f.Field("users", &usersMember::users); }
};

}  // namespace

std::int64_t countMembers(std::string_view raw) {
  if (raw.empty()) return 0;
  auto value = json::Parse(raw);
  // Text that is no JSON value is something rather than nothing.
  if (!value) return 1;
  // Examples: {"a":{},"b":1} counts 2, [1,2,3] counts 3, and false or 0 counts 1, because a value
  // is there.
  switch (value->kind()) {
    case json::Value::Kind::Null: return 0;
    case json::Value::Kind::Object: return static_cast<std::int64_t>(value->Members().size());
    case json::Value::Kind::Array: return static_cast<std::int64_t>(value->Items().size());
    default: return 1;
  }
}

Result<std::int64_t> countAccounts(const Context& ctx, const repository::settings::Repository& repo,
                                   const tenant::ID& tenant) {
  auto doc = repo.Load(ctx, tenant);
  if (!doc) {
    if (apperr::HasCode(doc.error(), "resource.not_found")) return std::int64_t{0};
    return Fail(doc.error());
  }
  usersMember member;
  // A document that is no object, such as an array, fails here and makes the count an error.
  if (Error err = json::Unmarshal(doc->JSON(), member)) return Fail(err);
  return countMembers(member.users.text);
}

std::vector<showcase::Source> evidenceOf(const std::shared_ptr<store::Store>& store) {
  if (!store) throw Panic("showcase: the evidence needs the store");
  // The sources below capture these shared pointers, so they stay usable after this function
  // returns.
  auto protocols = std::make_shared<repository::weighing::Repository>(store);
  auto batches = std::make_shared<repository::batches::Repository>(store);
  auto settings = std::make_shared<repository::settings::Repository>(store);
  return {
      {"Protokolle",
       [protocols](const Context& ctx, const tenant::ID& t) -> Result<std::int64_t> {
         // One record is enough to prove real data, so the list is limited to 1.
         auto records = protocols->List(ctx, t, 1);
         if (!records) return Fail(records.error());
         return static_cast<std::int64_t>(records->size());
       }},
      {"Defektur-Ans\u00e4tze",
       [batches](const Context& ctx, const tenant::ID& t) -> Result<std::int64_t> {
         auto listed = batches->List(ctx, t);
         if (!listed) return Fail(listed.error());
         return static_cast<std::int64_t>(listed->size());
       }},
      {"Konten", [settings](const Context& ctx, const tenant::ID& t) { return countAccounts(ctx, *settings, t); }},
  };
}

showcase::Decision applyShowcase(const Context& ctx, const std::shared_ptr<store::Store>& store,
                                 std::shared_ptr<const settings::Service> settings, const log::Logger* logger,
                                 const config::Config& cfg) {
  // Returns before the store is touched, so with the mode off it may be null.
  if (!cfg.ShowcaseMode) return showcase::Decision{false, "not_requested", ""};
  const log::Logger lg = logger ? *logger : log::Default();
  auto pharmacy = configuredPharmacy(cfg.Integrations.Pharmacy);
  // Covers both a failed reading of the setting and one that names no pharmacy; past this point
  // the double dereference is valid.
  if (!pharmacy || !*pharmacy) {
    lg.Warn(std::string(kShowcaseNoPharmacy));
    return showcase::Decision{false, "evidence_unavailable", ""};
  }
  // Stays an empty function without a settings service, which Apply reports as a missing writer.
  showcase::SettingsWriter enable;
  if (settings) {
    enable = [settings = std::move(settings)](const Context& c, const tenant::ID& t) -> Error {
      auto enabled = settings->EnableShowcase(c, t);
      return enabled ? Error() : enabled.error();
    };
  }
  // The configuration has already said that the mode is asked for.
  const config::Lookup requested = [](const std::string&) { return std::optional<std::string>("1"); };
  auto [decision, err] = showcase::Apply(ctx, requested, **pharmacy, evidenceOf(store), enable, &lg);
  // Logged in addition to what Apply writes; the decision is returned either way.
  if (err) lg.Error(std::string(kShowcaseNotStored), log::Attr("fehler", log::Value::Error(err)));
  return decision;
}

}  // namespace veltrano::app
