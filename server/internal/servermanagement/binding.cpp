/*
 * Finds out which pharmacy the installation is bound to and checks the records that tell of it
 * against each other. readBoundState works inside a transaction: it leaves demo installations to
 * readDemoBound and otherwise compares the pairing pool with the stored binding, failing when the
 * two disagree. loadBoundState runs it in a snapshot, converts its errors and wipes the partner
 * secrets. LoadBound and LoadData build on that and differ in their answer when nothing is bound.
 */
#include "server/internal/servermanagement/binding.h"

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/setup/setup.h"

namespace veltrano::servermanagement {

namespace {

// A pool without a candidate list matches nothing.
bool anyCandidate(const pairingPool& pool, const std::function<bool(const storedCandidate&)>& test) {
  if (!pool.Candidates) return false;
  for (const auto& c : *pool.Candidates) {
    if (test(c)) return true;
  }
  return false;
}

// The bound pharmacy's settings must load and merge; faults that the caller must tell apart pass.
Error checkPharmacySettings(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy) {
  // Points at tx without owning it: the aliasing constructor with an empty owner never deletes the
  // store. The pointer must therefore not outlive this call.
  const std::shared_ptr<store::Store> bound(std::shared_ptr<store::Store>(), &tx);
  auto doc = repository::settings::Repository(bound).Load(ctx, pharmacy);
  if (!doc) {
    const Error& err = doc.error();
    if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable) || errors::Is(err, kCanceled) ||
        errors::Is(err, kDeadlineExceeded))
      return err;
    return unavailable(err);
  }
  // The merged settings are dropped; only whether they merge counts.
  if (!settings::Merge(doc->JSON())) return unavailable();
  return Error();
}

}  // namespace

void storedBinding::JsonFields(json::Fields<storedBinding>& f) {
  f.Field("Schema", &storedBinding::Schema);
  f.Field("Tenant", &storedBinding::Tenant);
  f.Field("Name", &storedBinding::Name);
  f.Field("AccountOrigin", &storedBinding::AccountOrigin);
  f.Field("Language", &storedBinding::Language);
}

// Judges the record by itself; readBoundState then compares its origin with the pool.
bool wellFormed(const storedBinding& b) {
  return b.Schema == kBindingSchema && storedPairingTenant(b.Tenant).has_value() &&
         pairingText(b.Name, kMaxPharmacyName) && pairingOrigin(b.AccountOrigin) &&
         setup::SupportedLanguage(b.Language);
}

Result<boundState> readBoundState(const Context& ctx, store::Store& tx) {
  auto state = readManagementState(ctx, tx);
  if (!state) return Fail(state.error());
  // Unfinished setup is a conflict of its own, kept apart from the "unavailable" that inconsistent
  // records give.
  if (state->required) return Fail(apperr::Conflict("setup.incomplete"));
  Configuration& config = state->config;
  if (config.Demo) {
    auto demo = readDemoBound(ctx, tx, config);
    if (!demo) return Fail(demo.error());
    return boundState{std::move(demo->config), std::move(demo->pool), std::move(demo->bound)};
  }

  auto pool = readPairingPool(ctx, tx);
  if (!pool) return Fail(pool.error());
  // Demo installations have returned above, so a candidate for the demo tenant contradicts the
  // configuration here.
  if (anyCandidate(*pool, [](const storedCandidate& c) { return c.Tenant == tenant::Demo().String(); }))
    return Fail(unavailable());

  auto doc = tx.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kBindingID);
  if (!doc) {
    if (!errors::Is(doc.error(), store::kErrNotFound)) return Fail(doc.error());
    // A missing record means "not bound" only if the pool agrees. One consumed candidate without a
    // record is a contradiction, and reporting it as unbound would hide that.
    if (pool->Bound || anyCandidate(*pool, [](const storedCandidate& c) { return c.Consumed; }))
      return Fail(unavailable());
    return boundState{std::move(config), std::move(*pool), std::nullopt};
  }
  // Covers every return below, the failing ones included.
  secret::WipeOnExit wipe(doc->Payload);
  storedBinding record;
  // decodePairing returns an error, so true means failure, and wellFormed sees only a record that
  // was decoded.
  if (decodePairing(doc->Payload, record) || !wellFormed(record)) return Fail(unavailable());
  // The reverse check: a record needs a bound pool with a nonzero version and the same origin.
  if (!pool->Bound || pool->version == 0 || record.AccountOrigin != pool->Origin) return Fail(unavailable());
  auto pharmacy = tenant::Parse(record.Tenant);
  if (!pharmacy) return Fail(unavailable());
  if (Error err = checkPharmacySettings(ctx, tx, *pharmacy)) return Fail(err);
  BoundInstallation bound{*pharmacy, record.Name, record.AccountOrigin, record.Language, false};
  return boundState{std::move(config), std::move(*pool), std::move(bound)};
}

namespace {

// The bound state in one transaction, the binding and whether there is one; errors as they may leave.
Result<boundState> loadBoundState(const Context& ctx, store::Store* st) {
  auto state = inSnapshot(ctx, st, readBoundState);
  if (!state) return Fail(safePairingError(state.error()));
  // Wiped here, before the state reaches either of the two callers.
  setup::WipeSecrets(state->config.Partner);
  return state;
}

}  // namespace

Result<std::pair<BoundInstallation, bool>> StoreReadRepository::LoadBound(const Context& ctx) {
  auto state = loadBoundState(ctx, store_.get());
  if (!state) return Fail(state.error());
  // Not being bound is a regular answer, an empty installation with false, and not an error.
  if (!state->bound) return std::pair{BoundInstallation{}, false};
  return std::pair{std::move(*state->bound), true};
}

Result<std::pair<BoundInstallation, bool>> StoreReadRepository::LoadData(const Context& ctx) {
  auto state = loadBoundState(ctx, store_.get());
  if (!state) return Fail(state.error());
  if (state->bound) return std::pair{std::move(*state->bound), true};
  // Without a binding the staging tenant stands in, with the discovered name, the configured
  // language and no account origin; the false beside it tells the caller that this is no binding.
  auto staging = tenant::ParseStored(kStagingTenant);
  if (!staging) return Fail(unavailable());
  return std::pair{BoundInstallation{*staging, state->config.Discovered.Name, "", state->config.Language, false},
                   false};
}

}  // namespace veltrano::servermanagement
