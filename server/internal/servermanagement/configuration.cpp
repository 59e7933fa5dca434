/*
 * Writes and reads the management record and decides from stored state whether an installation is
 * fresh, completed or damaged. The administrator credential and the record must be both present or
 * both missing; with both missing, no other trace may exist. readManagementState applies this rule
 * inside a caller's transaction, and the repository runs it through inSnapshot and reduces its
 * failures to "internal.unavailable". Buffers that held credentials are wiped along the way.
 */
#include "server/internal/servermanagement/configuration.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/serveradmin/credentials.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

namespace {

// The store's restart guard passes unchanged; everything else is "internal.unavailable".
Error stateFailure(const Error& err) {
  if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable)) return err;
  return unavailable(err);
}

// No error when the document is absent; the rule's failure otherwise.
Error requireAbsent(const Context& ctx, store::Store& tx, const tenant::ID& scope, const store::Collection& c,
                    std::string_view id) {
  auto doc = tx.Documents().Get(ctx, scope, c, id);
  if (doc) {
    // Finding the document is already the failure, so its content is wiped unread.
    secret::Wipe(doc->Payload);
    return unavailable();
  }
  // Just this error proves absence; a failed read must not pass for a fresh installation.
  if (errors::Is(doc.error(), store::kErrNotFound)) return Error();
  return stateFailure(doc.error());
}

Error requireEmpty(const Context& ctx, store::Store& tx, const tenant::ID& scope, const store::Collection& c) {
  store::ListQuery q;
  // One record is enough to prove that the collection is not empty.
  q.Limit = 1;
  auto page = tx.Documents().List(ctx, scope, c, q);
  if (!page) return stateFailure(page.error());
  for (auto& r : page->Records) secret::Wipe(r.Payload);
  return page->Records.empty() ? Error() : unavailable();
}

// Step 5 of the state rule: a fresh installation holds no other trace.
Error requireUntouched(const Context& ctx, store::Store& tx) {
  if (Error err = requireAbsent(ctx, tx, tenant::PlatformScope, store::kPharmacyLogo, kLogoID)) return err;
  for (std::string_view id : {kPairingPoolID, kBindingID, kPharmacySyncID}) {
    if (Error err = requireAbsent(ctx, tx, tenant::PlatformScope, store::kSettings, id)) return err;
  }
  auto staging = tenant::ParseStored(kStagingTenant);
  if (!staging) return unavailable();
  for (const store::Collection* c : {&store::kOrderCache, &store::kOfficeCache}) {
    if (Error err = requireEmpty(ctx, tx, *staging, *c)) return err;
  }
  return Error();
}

Error checkConfiguration(const Configuration& c) {
  if (!setup::SupportedLanguage(c.Language) || c.CompletedAt.IsZero()) return unavailable();
  // A demo must carry no partner data at all, and a real installation needs a partner that
  // validates. A demo with nothing but an API key is therefore refused.
  if (c.Demo ? !c.Partner.IsZero() : static_cast<bool>(c.Partner.Validate())) return unavailable();
  return Error();
}

}  // namespace

Error unavailable() { return apperr::New("internal.unavailable"); }

// A cancellation in the cause can still be found with errors::Is, while the store's restart guard
// cannot.
Error unavailable(const Error& cause) { return contextfault::Wrap(unavailable(), cause); }

// Takes the payload by value and wipes the request's copy on every way out. The new version
// reaches stored, if given, after a successful put; on failure stored is untouched.
Error putPairingRecord(const Context& ctx, store::Store& tx, std::string_view id, std::string payload,
                       std::int64_t expected, std::int64_t* stored) {
  store::PutRequest req;
  req.ID = std::string(id);
  req.Payload = std::move(payload);
  req.ExpectedVersion = expected;
  secret::WipeOnExit wipe(req.Payload);
  auto put = tx.Documents().Put(ctx, tenant::PlatformScope, store::kSettings, req);
  if (!put) return put.error();
  // The store's answer carries the payload as well.
  secret::Wipe(put->Payload);
  if (stored != nullptr) *stored = put->Version;
  return Error();
}

void SharedDraft::JsonFields(json::Fields<SharedDraft>& f) {
  f.Field("settings", &SharedDraft::Settings, json::kOmitEmpty);
  f.Field("rooms", &SharedDraft::Rooms, json::kOmitEmpty);
}

void Configuration::JsonFields(json::Fields<Configuration>& f) {
  // The order of these calls is the order of members in the stored text.
  f.Field("sharedDraft", &Configuration::SharedDraft, json::kOmitEmpty);
  f.Field("pharmacyDraft", &Configuration::PharmacyDraft, json::kOmitEmpty);
  f.Field("demo", &Configuration::Demo, json::kOmitEmpty);
  f.Field("language", &Configuration::Language);
  f.Field("partner", &Configuration::Partner);
  f.Field("discovered", &Configuration::Discovered);
  f.Field("completedAt", &Configuration::CompletedAt);
}

// Works on a copy, so the caller's configuration keeps its secrets and the caller has to wipe
// them, as well as the returned text.
Result<std::string> encodeConfiguration(const Configuration& config) {
  storedConfiguration stored{kManagementVersion, config};
  stored.Config.Discovered.LogoPreviewDataURL.clear();
  auto text = json::Marshal(stored);
  setup::WipeSecrets(stored.Config.Partner);
  if (!text) return Fail(unavailable());
  return text;
}

Result<Configuration> load(const Context& ctx, store::Store& tx) {
  // The store's own error is returned, since readManagementState must tell a missing record from
  // an unreadable one.
  auto doc = tx.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kManagementID);
  if (!doc) return Fail(doc.error());
  secret::WipeOnExit wipe(doc->Payload);
  storedConfiguration stored;
  // Cleared before decoding, so that a document without a version is refused instead of passing
  // with a preset one.
  stored.Version = 0;
  if (json::Unmarshal(doc->Payload, stored) || stored.Version != kManagementVersion) {
    // Decoding may have filled in the partner before it failed.
    setup::WipeSecrets(stored.Config.Partner);
    return Fail(unavailable());
  }
  if (Error err = checkConfiguration(stored.Config)) {
    setup::WipeSecrets(stored.Config.Partner);
    return Fail(err);
  }
  return std::move(stored.Config);
}

Result<managementState> readManagementState(const Context& ctx, store::Store& tx) {
  auto credentialMissing = serveradmin::ReadRequired(ctx, &tx);
  if (!credentialMissing) return Fail(stateFailure(credentialMissing.error()));

  bool configMissing = false;
  auto config = load(ctx, tx);
  if (!config) {
    if (!errors::Is(config.error(), store::kErrNotFound)) return Fail(stateFailure(config.error()));
    configMissing = true;
  }
  // A credential without a record, or a record without a credential, is a half installation: false
  // against true, or true against false, ends here.
  if (*credentialMissing != configMissing) {
    if (config) setup::WipeSecrets(config->Partner);
    return Fail(unavailable());
  }
  if (!configMissing) return managementState{false, std::move(*config)};
  if (Error err = requireUntouched(ctx, tx)) return Fail(err);
  return managementState{true, Configuration{}};
}

Result<bool> StoreReadRepository::Required(const Context& ctx) const {
  auto state = inSnapshot(ctx, store_.get(), readManagementState);
  if (!state) return Fail(unavailable(state.error()));
  // The flag alone leaves this method, so the credentials read along with it are wiped.
  setup::WipeSecrets(state->config.Partner);
  return state->required;
}

Result<Configuration> StoreReadRepository::Load(const Context& ctx) const {
  auto state = inSnapshot(ctx, store_.get(), readManagementState);
  // Also covers the restart guard, which readManagementState lets through.
  if (!state) return Fail(unavailable(state.error()));
  if (state->required) return Fail(apperr::Conflict("setup.incomplete"));
  return std::move(state->config);
}

}  // namespace veltrano::servermanagement
