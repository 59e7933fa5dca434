/*
 * Reads and edits the partner connection: the API key plus the interim host and its logins. An
 * edit is first laid over the stored settings document in memory, then passed to proof_ for
 * verification, and only afterwards written under the data gate in one transaction. Verification
 * runs before gate and transaction, so the revision is compared at the start and again inside the
 * transaction. Deferred wipes cover working copies that hold secrets, so an early return after one
 * is set up still clears that copy.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/defer.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/servermanagement/snapshot.h"

namespace veltrano::servermanagement {
namespace {

using rawMembers = std::map<std::string, json::RawMessage>;

// Covers the key and both passwords in their settings form; the same secrets in a setup::Partner
// go through setup::WipeSecrets. A new secret field in these blocks has to be added here too.
void wipeSettingsSecrets(settings::Settings& s) {
  secret::Wipe(s.Zerediva.PartnerAPIKey);
  secret::Wipe(s.Interim.Password);
  secret::Wipe(s.Interim.SitePassword);
}

// Compares exact strings, so a stray space counts as a change, unlike changedPharmacySource, which
// trims. RemoveSiteLogin is not compared: it is an instruction of one edit, not a stored value.
bool sameMembers(const setup::Partner& a, const setup::Partner& b) {
  return a.APIKey == b.APIKey && a.Interim.Host == b.Interim.Host && a.Interim.Email == b.Interim.Email &&
         a.Interim.Password == b.Interim.Password && a.Interim.SiteUser == b.Interim.SiteUser &&
         a.Interim.SitePassword == b.Interim.SitePassword;
}

// Sets every member of block into the document's block of that name.
Error setBlock(rawMembers& document, const std::string& name, const std::string& block) {
  rawMembers members;
  // A missing block or a literal null starts from an empty object. Another value that is not an
  // object fails before the document is touched.
  if (auto it = document.find(name); it != document.end() && it->second.text != "null") {
    std::string_view text = text::TrimSpace(it->second.text);
    if (text.empty() || text.front() != '{' || json::Unmarshal(text, members)) return unavailable();
  }
  rawMembers changes;
  if (json::Unmarshal(block, changes)) return unavailable();
  // Members the block does not name survive: {"url":"a","x":1} with the block {"url":"b"} becomes
  // {"url":"b","x":1}.
  for (auto& [key, value] : changes) members[key] = std::move(value);
  auto encoded = json::Marshal(members);
  if (!encoded) return unavailable(encoded.error());
  document[name] = json::RawMessage(std::move(*encoded));
  return Error();
}

}  // namespace

// Turns the edit into a patch, passes it through settings::Sanitize, lays the resulting blocks
// over the document and reads the effective partner back from the result. Nothing is stored, so
// UpdatePartner can call it again after the probe. On success the caller holds secrets in both
// document and effective and has to wipe them.
Result<partnerSettingsUpdate> updatedPartnerSettings(std::string_view document, const settings::Settings& current,
                                                     const setup::Partner& update) {
  std::string host(text::TrimSpace(update.Interim.Host));
  if (host.empty()) host = current.Interim.URL;
  std::string email(text::TrimSpace(update.Interim.Email));
  if (email.empty()) email = current.Interim.Email;
  std::map<std::string, std::string> interim{{"url", host}, {"email", email}};
  // An empty password is left out of the patch, whereas an empty host or email was filled from
  // current above. Partner() reports only whether a password is set, so a client cannot send the
  // old one back from that view.
  if (!update.Interim.Password.empty()) interim["password"] = update.Interim.Password;
  // Removal writes explicit empty strings, because leaving the members out, as the other branch
  // does for blanks, would put no change in the patch.
  if (update.Interim.RemoveSiteLogin) {
    interim["siteUser"] = "";
    interim["sitePassword"] = "";
  } else {
    const std::string siteUser(text::TrimSpace(update.Interim.SiteUser));
    // Applies even when a site user is already stored: a new site password has to come with its
    // user.
    if (!update.Interim.SitePassword.empty() && siteUser.empty()) {
      auto v = apperr::NewValidation();
      v.Add(apperr::MustField("partner.interim.siteUser"), "validation.required");
      return Fail(v.Err());
    }
    if (!siteUser.empty()) interim["siteUser"] = siteUser;
    if (!update.Interim.SitePassword.empty()) interim["sitePassword"] = update.Interim.SitePassword;
  }
  std::string_view base = host;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::map<std::string, std::string> zerediva{{"apiBase", std::string(base) + "/api/v1"},
                                              {"partnerApiKey", update.APIKey}};
  auto patch = json::Marshal(std::map<std::string, std::map<std::string, std::string>>{
      {"zerediva", std::move(zerediva)}, {"interim", std::move(interim)}});
  if (!patch) return Fail(unavailable(patch.error()));
  secret::WipeOnExit wipePatch(*patch);
  auto sanitised = settings::Sanitize(*patch, current);
  if (!sanitised) return Fail(sanitised.error());
  Defer wipeBlocks([&] {
    for (auto& [name, block] : *sanitised) secret::Wipe(block);
  });

  std::string_view trimmed = text::TrimSpace(document);
  rawMembers members;
  if (trimmed.empty() || trimmed.front() != '{' || json::Unmarshal(document, members)) return Fail(unavailable());
  for (const auto& [name, block] : *sanitised) {
    if (Error err = setBlock(members, name, block)) return Fail(err);
  }
  auto encoded = json::Marshal(members);
  if (!encoded) return Fail(unavailable(encoded.error()));
  partnerSettingsUpdate out;
  out.document = std::move(*encoded);
  // Validation here and verification in UpdatePartner see the merged settings rather than the raw
  // input.
  auto merged = settings::Merge(out.document);
  if (!merged) {
    secret::Wipe(out.document);
    return Fail(merged.error());
  }
  out.effective.APIKey = merged->Zerediva.PartnerAPIKey;
  out.effective.Interim = {merged->Interim.URL,      merged->Interim.Email,        merged->Interim.Password,
                           merged->Interim.SiteUser, merged->Interim.SitePassword, false};
  // Has to precede the wipe below, which would clear the merged secrets and make them look
  // changed.
  out.changed = !(merged->Zerediva == current.Zerediva) || !(merged->Interim == current.Interim);
  wipeSettingsSecrets(*merged);
  if (Error err = out.effective.Validate()) {
    // The caller receives no value on this path, so both copies are cleared here.
    secret::Wipe(out.document);
    setup::WipeSecrets(out.effective);
    return Fail(err);
  }
  return out;
}

void PartnerView::JsonFields(json::Fields<PartnerView>& f) {
  f.Field("revision", &PartnerView::Revision);
  f.Field("host", &PartnerView::Host);
  f.Field("email", &PartnerView::Email);
  f.Field("apiKeyConfigured", &PartnerView::APIKeyConfigured);
  f.Field("passwordConfigured", &PartnerView::PasswordConfigured);
  f.Field("siteUser", &PartnerView::SiteUser);
  f.Field("sitePasswordConfigured", &PartnerView::SitePasswordConfigured);
}

Result<PartnerView> Service::Partner(const Context& ctx) const {
  auto snap = inSnapshot(ctx, store_.get(), readPartnerSnapshot);
  if (!snap) return Fail(safePairingError(snap.error()));
  const settings::Interim& interim = snap->settings.Interim;
  // Key and passwords leave only as flags. The view is filled before the wipes because interim
  // refers into the snapshot they clear.
  PartnerView view{snap->revision(),
                   interim.URL,
                   interim.Email,
                   !snap->settings.Zerediva.PartnerAPIKey.empty(),
                   !interim.Password.empty(),
                   interim.SiteUser,
                   !interim.SitePassword.empty()};
  setup::WipeSecrets(snap->configuration.Partner);
  wipeSettingsSecrets(snap->settings);
  return view;
}

Error Service::UpdatePartner(const Context& ctx, std::string_view revision, const setup::Partner& update) {
  auto snap = inSnapshot(ctx, store_.get(), readPartnerSnapshot);
  if (!snap) return safePairingError(snap.error());
  Defer wipeSnapshot([&] {
    setup::WipeSecrets(snap->configuration.Partner);
    wipeSettingsSecrets(snap->settings);
  });
  if (snap->configuration.Demo) return apperr::Forbidden("authz.forbidden");
  if (revision != snap->revision()) return apperr::Conflict("resource.conflict");
  auto first = updatedPartnerSettings(snap->document.JSON(), snap->settings, update);
  if (!first) return first.error();
  partnerSettingsUpdate next = std::move(*first);
  Defer wipeNext([&] {
    secret::Wipe(next.document);
    setup::WipeSecrets(next.effective);
  });
  if (!proof_) return unavailable();
  auto verified = proof_->Verify(ctx, next.effective);
  if (!verified) return verified.error();
  setup::DiscoveredPharmacy discovered = std::move(verified->first);
  discovered.LogoPreviewDataURL.clear();
  setup::Partner probed = std::move(verified->second);
  Defer wipeFinal([&] { setup::WipeSecrets(probed); });
  // A copy of its own, since next may be replaced below while the later comparisons need the
  // partner as first computed and as probed.
  const setup::Partner effective = next.effective;
  // The probe may answer with another host than the one entered. The url and apiBase in the
  // document were built for the first host, so they are rebuilt from the probed one.
  if (probed.Interim.Host != effective.Interim.Host) {
    setup::Partner again = probed;
    // Blank site fields alone would be left out of the second patch, so the removal has to be
    // requested again.
    again.Interim.RemoveSiteLogin = update.Interim.RemoveSiteLogin;
    auto second = updatedPartnerSettings(snap->document.JSON(), snap->settings, again);
    setup::WipeSecrets(again);
    if (!second) return second.error();
    secret::Wipe(next.document);
    setup::WipeSecrets(next.effective);
    next = std::move(*second);
    setup::WipeSecrets(probed);
    probed = next.effective;
  }
  const setup::Partner& old = snap->configuration.Partner;
  // An edit that changes nothing takes only the read side of the gate.
  const bool exclusive = next.changed || !sameMembers(probed, old);
  auto release = exclusive ? acquireGate(dataGate_.get(), ctx) : readGate(dataGate_.get(), ctx);
  if (!release) return release.error();
  Defer held(std::move(*release));
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto now = readPartnerSnapshot(ctx, tx);
    if (!now) return now.error();
    Defer wipeNow([&] {
      setup::WipeSecrets(now->configuration.Partner);
      wipeSettingsSecrets(now->settings);
    });
    // Another write may have landed while the proof ran or the gate was awaited.
    if (now->revision() != revision) return apperr::Conflict("resource.conflict");
    Configuration config = now->configuration;
    Defer wipeConfig([&] { setup::WipeSecrets(config.Partner); });
    config.Partner = probed;
    config.Discovered = discovered;
    std::string document = next.document;
    secret::WipeOnExit wipeDocument(document);
    if (changedPharmacySource(old, effective) && changedPharmacySource(old, probed)) {
      auto invalidated = invalidatePharmacyLogo(ctx, tx, config, document, *now);
      if (!invalidated) return invalidated.error();
      secret::Wipe(document);
      document = std::move(*invalidated);
    }
    if (Error saved = savePharmacyConfiguration(ctx, tx, now->version, config)) return saved;
    if (now->bound) {
      auto doc = now->document.With(document);
      if (!doc) return doc.error();
      // This shared_ptr has no owner and merely points at tx, so dropping the repository does not
      // delete the transaction's store.
      auto saved = repository::settings::Repository(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &tx))
                       .Save(ctx, now->bound->Tenant, *doc);
      return saved ? Error() : saved.error();
    }
    // Reached only while unbound. A change to the email or site login counts here too, not just
    // host and key.
    if (!sameMembers(old, effective) && !sameMembers(old, probed)) return transferStagedCaches(ctx, tx, tenant::ID());
    return Error();
  });
  return err ? safePairingError(err) : Error();
}

}  // namespace veltrano::servermanagement
