/*
 * Binds the server to its first pharmacy inside the caller's transaction. It writes the binding
 * record, builds the settings document from the installation's drafts and saves it, hands the
 * drafts on, and finally moves the staged partner data into the tenant. The first error ends the
 * sequence with earlier writes already made in tx, so the caller must roll back on an error.
 */
#include "base/secret.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/shared.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/setup/setup.h"

namespace veltrano::servermanagement {

namespace {

// The settings document of the new pharmacy from the installation's drafts. Every intermediate text
// carries the partner credentials and is wiped.
Result<std::string> initialDocument(const Configuration& config, const storedCandidate& candidate) {
  setup::Pharmacy address;
  address.Street = config.Discovered.Street;
  address.PostalCode = config.Discovered.PostalCode;
  address.City = config.Discovered.City;
  auto payload =
      setup::InitialSettingsPayload(candidate.PharmacyName, address, config.Discovered, config.Partner, false);
  if (!payload) return payload;
  std::string document = std::move(*payload);
  if (config.PharmacyDraft) {
    auto replaced = replacePharmacy(document, *config.PharmacyDraft);
    // Wiped before the result is checked, so the failing return leaves no credentials behind
    // either; on success the document then takes over the new text.
    secret::Wipe(document);
    if (!replaced) return replaced;
    document = std::move(*replaced);
  }
  // A draft without settings changes nothing and skips validation and merging.
  if (config.SharedDraft && !config.SharedDraft->Settings.empty()) {
    std::string known = knownSharedDraft(config.SharedDraft->Settings.text);
    secret::WipeOnExit wipeKnown(known);
    if (Error err = validateSharedPatch(known)) {
      secret::Wipe(document);
      return Fail(err);
    }
    auto merged = mergeSharedAt("", document, known);
    secret::Wipe(document);
    if (!merged) return merged;
    document = std::move(*merged);
  }
  return document;
}

}  // namespace

Error firstBinding(const Context& ctx, store::Store& tx, std::string_view origin, const Configuration& config,
                   const storedCandidate& candidate) {
  auto pharmacy = tenant::Parse(candidate.Tenant);
  // A tenant that does not parse or a binding that cannot be encoded is refused before anything is
  // written.
  if (!pharmacy) return unavailable();
  storedBinding binding{kBindingSchema, candidate.Tenant, candidate.PharmacyName, std::string(origin), config.Language};
  auto encoded = encodePairing(binding);
  if (!encoded) return unavailable();
  if (Error err = putPairingRecord(ctx, tx, kBindingID, std::move(*encoded), 0)) return err;

  auto document = initialDocument(config, candidate);
  if (!document) return document.error();
  // Covers each return from here on, failed saves included.
  secret::WipeOnExit wipeDocument(*document);
  auto doc = repository::settings::NewDocument(*document);
  if (!doc) return doc.error();
  auto saved = repository::settings::Repository(borrowedStore(tx)).Save(ctx, *pharmacy, *doc);
  if (!saved) return saved.error();

  if (Error err = adoptPharmacyDraft(ctx, tx, *pharmacy, config)) return err;
  if (Error err = adoptSharedDraft(ctx, tx, *pharmacy, config)) return err;
  // A staged id that already exists in the pharmacy fails the whole binding here.
  return transferStagedCaches(ctx, tx, *pharmacy);
}

}  // namespace veltrano::servermanagement
