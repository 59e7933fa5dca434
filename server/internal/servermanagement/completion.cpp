/*
 * Admits, checks and stores the first setup of an installation. Both public steps pass the same
 * admission check, so a completed installation gets a conflict. Completion validates the input and
 * encodes the configuration before it opens a transaction, then writes the credential, the demo
 * record if asked for, the management record and the preset inside it, so that one failure undoes
 * them together.
 */
#include <chrono>
#include <mutex>
#include <utility>

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/workflowpreset/workflowpreset.h"
#include "server/internal/serveradmin/credentials.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::servermanagement {
namespace {

std::optional<workflowpreset::Preset> presetOf(std::string_view key) {
  for (const workflowpreset::Preset& p : workflowpreset::All()) {
    if (p.Key == key) return p;
  }
  return std::nullopt;
}

// A transaction's failure as the caller sees it: a lost race is a completed setup.
Error completionError(const Error& err) {
  if (errors::Is(err, store::kErrAlreadyExists) || errors::Is(err, store::kErrVersionConflict))
    return apperr::Conflict("setup.already_completed").Wrap(err);
  // Rebuilt from code and parameters, so whatever else the store's failure carried stays behind.
  if (auto app = apperr::From(err)) return apperr::New(app->Code()).WithParams(app->Params());
  return unavailable(err);
}

}  // namespace

Error Service::admitSetup(const Context& ctx) const {
  auto required = Required(ctx);
  if (!required) return required.error();
  if (!*required) return apperr::Conflict("setup.already_completed");
  return Error();
}

Result<setup::DiscoveredPharmacy> Service::CheckPartner(const Context& ctx, const setup::Partner& partner) {
  if (Error err = admitSetup(ctx)) return Fail(err);
  if (!proof_) return Fail(unavailable());
  return proof_->Check(ctx, partner);
}

Error Service::CompleteSetup(const Context& ctx, const SetupCompletion& input) {
  // Orders completions within this process; a rival elsewhere is caught by the state read inside
  // the transaction.
  std::lock_guard lock(mu_);
  if (Error err = admitSetup(ctx)) return err;
  auto problems = apperr::NewValidation();
  if (!setup::SupportedLanguage(input.Language)) problems.Add(apperr::MustField("language"), "validation.malformed");
  std::optional<workflowpreset::Preset> preset;
  // An empty key means no preset was chosen; an unknown one is a field problem, reported together
  // with a bad language.
  if (!input.Preset.empty()) {
    preset = presetOf(input.Preset);
    if (!preset) problems.Add(apperr::MustField("preset"), "validation.malformed");
  }
  if (Error err = problems.Err()) return err;

  Configuration config;
  config.Demo = input.Demo;
  config.Language = input.Language;
  if (input.Demo) {
    config.Discovered.Name = std::string(setup::kDemoPharmacyName);
  } else {
    // Name and credentials come from the proof, not from the input.
    auto proven = proof_->Require(input.Partner);
    if (!proven) return proven.error();
    config.Discovered = std::move(proven->first);
    config.Partner = std::move(proven->second);
  }
  config.Discovered.LogoPreviewDataURL.clear();
  config.CompletedAt = now_().UTC().Truncate(std::chrono::seconds(1));
  auto encoded = encodeConfiguration(config);
  // Wiped before the result is checked, so that the failure path leaves no credentials in config
  // either.
  setup::WipeSecrets(config.Partner);
  if (!encoded) return unavailable(encoded.error());
  secret::WipeOnExit wipeEncoded(*encoded);
  if (!entropy_) return unavailable();

  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Read again here, because the answer of admitSetup may be outdated once the transaction runs.
    auto state = readManagementState(ctx, tx);
    if (!state) return state.error();
    if (!state->required) return apperr::Conflict("setup.already_completed");
    if (Error e = serveradmin::Credentials(&tx, entropy_).Initialize(ctx, input.Password)) return e;
    if (input.Demo) {
      setup::Config demo;
      demo.Demo = true;
      demo.Language = input.Language;
      demo.ManagedStorage = setup::Database{std::string(setup::kDriverPostgres), ""};
      // This shared_ptr has no owner and merely points at tx, so the repository must not outlive
      // the lambda.
      auto records = setup::NewRepository(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &tx), nullptr);
      if (Error e = records->Complete(ctx, demo)) return e;
    }
    // Expected version 0 means the record must be new; a lost race surfaces in completionError.
    if (Error e = putPairingRecord(ctx, tx, kManagementID, *encoded, 0)) return e;
    if (preset) return presetWriter_ ? presetWriter_(ctx, tx, *preset) : writeWorkflowPreset(ctx, tx, *preset);
    return Error();
  });
  return err ? completionError(err) : Error();
}

}  // namespace veltrano::servermanagement
