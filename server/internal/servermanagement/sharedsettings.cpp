/*
 * Answers the shared part of the settings together with a revision, and applies patches to it
 * under optimistic concurrency. Reads go through readSharedSnapshot, which lays an unbound draft
 * over the document and resolves the result. Update validates the patch, takes the gate and checks
 * the revision on one snapshot, then repeats read and check inside a transaction before
 * saveSharedPatch writes and a last read builds the answer. Delivery options come from the
 * catalogue, outside that transaction.
 */
#include "server/internal/servermanagement/sharedsettings.h"

#include <optional>
#include <utility>

#include "base/defer.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/shared.h"

namespace veltrano::servermanagement {

void SharedSettingsView::JsonFields(json::Fields<SharedSettingsView>& f) {
  f.Field("revision", &SharedSettingsView::Revision);
  f.Field("settings", &SharedSettingsView::Settings);
  f.Field("deliveryOptions", &SharedSettingsView::DeliveryOptions);
}

Result<SharedSettingsView> sharedSnapshot::view() const {
  auto projection = sharedProjection(settings);
  if (!projection) return Fail(projection.error());
  SharedSettingsView v;
  v.Revision = revision();
  v.Settings = json::RawMessage(std::move(*projection));
  return v;
}

Result<sharedSnapshot> readSharedSnapshot(const Context& ctx, store::Store& st) {
  auto pharmacy = readPharmacySnapshot(ctx, st);
  if (!pharmacy) return Fail(pharmacy.error());
  sharedSnapshot snap;
  // Assigns only the base part; the settings it brings along are replaced below, once the draft
  // has been laid over the document.
  static_cast<pharmacySnapshot&>(snap) = std::move(*pharmacy);
  std::string working = snap.document.JSON();
  if (const auto& draft = snap.configuration.SharedDraft) {
    // Comes before the look into the draft, so a bound record is refused even when its draft holds
    // no settings.
    if (snap.bound) return Fail(unavailable());
    if (!draft->Settings.empty()) {
      auto merged = mergeSharedJSON(working, draft->Settings.text);
      if (!merged) return Fail(merged.error());
      working = std::move(*merged);
    }
  }
  auto resolved = settings::Merge(working);
  if (!resolved) return Fail(resolved.error());
  snap.settings = std::move(*resolved);
  // Keeps the working text as it was before resolving. Patches are merged into this text, so a
  // bound write does not fill the document with resolved defaults.
  snap.raw = std::move(working);
  return snap;
}

Error saveSharedPatch(const Context& ctx, store::Store& st, std::string_view patch, const sharedSnapshot& snap) {
  auto merged = mergeSharedJSON(snap.raw, patch);
  if (!merged) return merged.error();
  auto resolved = settings::Merge(*merged);
  if (!resolved) return resolved.error();
  // The resolved settings hold normalised values but also members nobody submitted, so
  // projectSubmitted takes back just what the patch named. With "  immediate " for
  // shippedOrderCompletion, the resolved value is "immediate", and that one member is kept.
  auto encoded = settings::Encode(*resolved);
  if (!encoded) return unavailable(encoded.error());
  auto kept = projectSubmitted(patch, *encoded);
  if (!kept) return kept.error();
  if (snap.bound) {
    // A bound snapshot has no draft, so raw is the document's own text here and can be written
    // back with the kept members merged in.
    auto next = mergeSharedJSON(snap.raw, *kept);
    if (!next) return next.error();
    auto doc = snap.document.With(*next);
    if (!doc) return doc.error();
    auto saved = settingsOn(st).Save(ctx, snap.bound->Tenant, *doc);
    return saved ? Error() : saved.error();
  }
  Configuration config = snap.configuration;
  // config is a full copy, partner secrets included; the copy is wiped on every way out, after the
  // save has used it.
  Defer wipe([&] { setup::WipeSecrets(config.Partner); });
  SharedDraft& draft = config.SharedDraft ? *config.SharedDraft : config.SharedDraft.emplace();
  // Merges into the draft's own settings and not into raw, which also contains the document
  // beneath the draft. A draft without settings starts from {}.
  auto next = mergeSharedJSON(draft.Settings.empty() ? std::string_view("{}") : draft.Settings.text, *kept);
  if (!next) return next.error();
  draft.Settings = json::RawMessage(std::move(*next));
  return savePharmacyConfiguration(ctx, st, snap.version, config);
}

Error sharedSettingsError(const Error& err) {
  // Both types pass unchanged, so the caller can still find them with errors::As; whatever is
  // neither these nor a conflict goes through safePairingError.
  if (errors::As<stations::ValidationError>(err) != nullptr || errors::As<stations::RoomError>(err) != nullptr)
    return err;
  if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists))
    return apperr::Conflict("resource.conflict");
  return safePairingError(err);
}

SharedSettings::SharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate)
    : store_(std::move(store)), gate_(std::move(gate)) {}

std::shared_ptr<SharedSettings> NewSharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate) {
  return std::make_shared<SharedSettings>(std::move(store), std::move(gate));
}

SharedSettings& SharedSettings::WithDeliveryCatalogue(std::shared_ptr<DeliveryCatalogue> catalogue) {
  catalogue_ = std::move(catalogue);
  return *this;
}

Result<sharedSnapshot> SharedSettings::snapshot(const Context& ctx) const {
  return inSnapshot(ctx, store_.get(), readSharedSnapshot);
}

Result<std::vector<orders::DeliveryOption>> SharedSettings::readDeliveryOptions(const Context& ctx,
                                                                                const tenant::ID& tenant) const {
  if (!catalogue_) return std::vector<orders::DeliveryOption>{};
  auto options = catalogue_->DeliveryOptions(ctx, tenant);
  if (!options) return Fail(options.error());
  return std::vector<orders::DeliveryOption>(*options);
}

Result<std::function<void()>> SharedSettings::hold(const Context& ctx) const {
  if (!gate_) return std::function<void()>([] {});
  return gate_->Read(ctx);
}

Result<SharedSettingsView> SharedSettings::Read(const Context& ctx) const {
  auto snap = snapshot(ctx);
  if (!snap) return Fail(safePairingError(snap.error()));
  auto view = snap->view();
  if (!view) return Fail(safePairingError(view.error()));
  auto options = readDeliveryOptions(ctx, snap->scope());
  if (!options) return Fail(safePairingError(options.error()));
  view->DeliveryOptions = std::move(*options);
  return view;
}

Result<settings::Settings> SharedSettings::Resolved(const Context& ctx) const {
  auto snap = snapshot(ctx);
  if (!snap) return Fail(safePairingError(snap.error()));
  return std::move(snap->settings);
}

Result<SharedSettingsView> SharedSettings::Update(const Context& ctx, std::string_view revision,
                                                  std::string_view patch) {
  // Runs before the gate and any read, so a malformed patch is refused as such even when its
  // revision is stale too.
  if (Error err = validateSharedPatch(patch)) return Fail(err);
  auto release = hold(ctx);
  if (!release) return Fail(release.error());
  // Held until Update returns, so across the first snapshot and the whole transaction.
  Defer held(std::move(*release));
  auto before = snapshot(ctx);
  if (!before) return Fail(sharedSettingsError(before.error()));
  if (before->revision() != revision) return Fail(apperr::Conflict("resource.conflict"));
  // One check outside the transaction is enough: the write goes ahead only if the revision, and
  // with it the text checked here, is still the same.
  if (Error err = validSharedPackagingRules(before->raw, patch)) return Fail(sharedSettingsError(err));
  // Asked before the transaction, so a failing catalogue refuses the update while nothing has been
  // written.
  auto options = readDeliveryOptions(ctx, before->scope());
  if (!options) return Fail(sharedSettingsError(options.error()));
  if (!store_) return Fail(unavailable());
  std::optional<SharedSettingsView> view;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto now = readSharedSnapshot(ctx, tx);
    if (!now) return now.error();
    // Catches a write that landed between the first snapshot and this transaction.
    if (now->revision() != revision) return apperr::Conflict("resource.conflict");
    if (Error saved = saveSharedPatch(ctx, tx, patch, *now)) return saved;
    // The save moved a version on, so the new revision has to be read back, on tx to see this very
    // change.
    auto after = readSharedSnapshot(ctx, tx);
    if (!after) return after.error();
    auto built = after->view();
    if (!built) return built.error();
    view.emplace(std::move(*built));
    return Error();
  });
  if (err) return Fail(sharedSettingsError(err));
  view->DeliveryOptions = std::move(*options);
  return std::move(*view);
}

}  // namespace veltrano::servermanagement
