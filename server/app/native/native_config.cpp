/*
 * Turns the settings, the protected key and the sealed bootstrap files into a Config. Without a
 * key provider the settings are loaded as they stand; with one, the key is read from the vault and
 * handed to a runtime loader. loadProtectedRuntime is such a loader and takes either a bootstrap
 * directory or a single profile file. An active profile then goes through
 * configFromRuntimeProfile, which lays its facts over the settings and loads the result. An
 * installation that is not yet active comes back as a NativeSetupRequired error, and one in
 * recovery is passed to completeNativeBackupRecovery.
 */
#include "server/app/native/native_config.h"

#include <atomic>
#include <limits>

#include "base/net/ip.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/networkclient/networkclient.h"
#include "server/app/pairing/pairing_scope.h"
#include "server/app/recovery/recovery_completion.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/bootstrap/progress.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {

// Gathers the writes to Config's own fields, so that the free functions below need no access of
// their own.
struct ConfigAccess {
  static Config& Set(Config& c, config::Config inner) {
    c.inner_ = std::move(inner);
    return c;
  }
  static void Private(Config& c) { c.privateUser_ = true; }
  static void WipeSecrets(Config& c) {
    secret::Wipe(c.inner_.MasterKey);
    // Only this reference is dropped; the PEM blocks last as long as another holder shares the
    // listener.
    c.nativeServer_.reset();
  }
  static void Bootstrap(Config& c, std::string dir) { c.bootstrapDirectory_ = std::move(dir); }
  static void Listener(Config& c, const bootstrap::ServerListener& l) {
    // Copies of the PEM blocks, never shared with the profile.
    auto copy = std::make_shared<bootstrap::ServerListener>();
    copy->ListenAddr = l.ListenAddr;
    copy->Origin = l.Origin;
    copy->CertificatePEM = bootstrap::SecretBytes(l.CertificatePEM.View());
    copy->PrivateKeyPEM = bootstrap::SecretBytes(l.PrivateKeyPEM.View());
    copy->CACertificatePEM = bootstrap::SecretBytes(l.CACertificatePEM.View());
    copy->CAPrivateKeyPEM = bootstrap::SecretBytes(l.CAPrivateKeyPEM.View());
    c.nativeServer_ = std::move(copy);
  }
};

namespace {

// A missing setting and a blank one both give an empty string.
std::string trimmed(const config::Lookup& lookup, const char* key) {
  auto v = config::Ask(lookup, key);
  return v ? std::string(text::TrimSpace(*v)) : std::string();
}
std::string untrimmed(const config::Lookup& lookup, const char* key) { return config::Ask(lookup, key).value_or(""); }
bool present(const config::Lookup& lookup, const char* key) { return config::Ask(lookup, key).has_value(); }

// The first sealed file of the installation that does not open with the key, in the order the
// inspection reads them; empty when each opens on its own (the set as a whole is then at fault).
std::string sealedFileAtFault(std::string_view dir, std::string_view key, std::string_view role) {
  const std::string runtimePath = bootstrap::profileLocation(dir);
  auto runtime = keyvault::ReadCiphertext(runtimePath, bootstrap::kProfileFileCap);
  // A profile that cannot be read is not named here; the search moves on to the pairing files.
  if (runtime) {
    const bootstrap::SecretBytes runtimeBytes(std::move(*runtime));
    if (!bootstrap::Unseal(key, role, runtimeBytes.View())) return runtimePath;
    const std::string activationPath = bootstrap::activationLocation(dir);
    if (auto activation = keyvault::ReadCiphertext(activationPath, bootstrap::kActivationFileCap); activation) {
      const bootstrap::SecretBytes activationBytes(std::move(*activation));
      // The activation is verified against the profile's bytes, so it can be judged only after the
      // profile itself has opened.
      if (bootstrap::verifyActivation(key, role, runtimeBytes.View(), activationBytes.View())) return activationPath;
    }
  }
  if (role != bootstrap::kRoleDesktop) return "";
  // A file that is simply absent is no fault; only one that exists and fails to load is.
  auto unreadable = [](const Error& err) { return !errors::Is(err, keyvault::kErrKeyMissing); };
  // Without a pending pairing the search ends here, and the attempt and progress files are not
  // looked at.
  if (auto pending = bootstrap::LoadPairingPending(dir, key); !pending) {
    return unreadable(pending.error()) ? bootstrap::filePath(dir, bootstrap::kPairingFileName) : "";
  }
  if (auto attempt = bootstrap::LoadPairingAttempt(dir, key); !attempt && unreadable(attempt.error()))
    return bootstrap::filePath(dir, bootstrap::kAttemptFileName);
  if (auto progress = bootstrap::LoadNetworkActivationIdentity(dir, key); !progress && unreadable(progress.error()))
    return bootstrap::filePath(dir, bootstrap::kNetworkActivationFileName);
  return "";
}

// The inspection's refusal with the sealed file it could not use, else with the bootstrap directory.
Error namedProfileFault(const Error& err, std::string_view dir, std::string_view key, std::string_view role) {
  // An unknown role or a key of the wrong size is no fault of the files.
  if (!bootstrap::activationPreconditions(dir, key, role)) return err;
  const std::string file = sealedFileAtFault(dir, key, role);
  // The refusal is wrapped with %w, so callers can still match the original error.
  if (!file.empty()) return errors::Errorf("%w (sealed file: %s)", err, file);
  return errors::Errorf("%w (in %s)", err, std::string(dir));
}

// substr stops at the end of the string, so a key shorter than the prefix just compares unequal:
// "P" does not start with "PG".
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string Config::ProbeAddr() const {
  const std::string listen = ListenAddr();
  auto split = net::SplitHostPort(listen);
  if (!split) return listen;
  std::string host = split->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + split->port;
  return host + ":" + split->port;
}

Error Config::withNetworkConnection(const bootstrap::ServerConnection& connection, std::int64_t maxResponseBytes) {
  // Cleared first, so a refused connection leaves the Config with none rather than with the
  // previous one.
  network_.reset();
  // A throwaway profile around the connection, built so that the profile's own validation applies
  // here too.
  bootstrap::Profile profile;
  profile.Version = 1;
  profile.Role = std::string(bootstrap::kRoleDesktop);
  profile.Mode = std::string(bootstrap::kModeNetwork);
  profile.Connection = connection;
  if (Error err = profile.Validate()) return err;
  // The largest 64-bit value is refused as well, so one more than the limit can still be computed
  // without overflow.
  if (maxResponseBytes < 1 || maxResponseBytes >= std::numeric_limits<std::int64_t>::max())
    return networkclient::kErrResponseLimitRequired;
  auto network = std::make_shared<NetworkConnection>();
  network->server = connection;
  network->responseLimit = maxResponseBytes;
  network_ = std::move(network);
  return {};
}

bool desktopHardwareSetting(std::string_view key) {
  // The scale settings match by prefix, the others only by their full name.
  if (startsWith(key, "VELTRANO_SCALE_")) return true;
  for (std::string_view k :
       {"VELTRANO_QES_STATION", "VELTRANO_QES_STATION_READER", "VELTRANO_PRINTING_MODE", "VELTRANO_RELEASE_AGENT_URL",
        "VELTRANO_RELEASE_AGENT_TOKEN_FILE", "VELTRANO_RELEASE_CARD_READER_VERIFIED"}) {
    if (key == k) return true;
  }
  return false;
}

config::Lookup runtimeProfileLookup(const config::Lookup& lookup, const bootstrap::Profile& profile, bool workstation) {
  struct Facts {
    bool server, listener, workstation, demo;
    std::string origin, role;
    bootstrap::SecretText dsn;
  };
  // The facts are copied out of the profile, so the lookup may outlive it. Copies of the lookup
  // share this one block, and with it the one DSN.
  auto f = std::make_shared<Facts>();
  f->server = profile.Role == bootstrap::kRoleServer;
  f->listener = f->server && profile.Listener.has_value();
  f->workstation = workstation;
  f->demo = profile.Connection && profile.Connection->Demo;
  f->origin = profile.Listener ? profile.Listener->Origin : std::string();
  f->role = profile.Role;
  if (profile.Postgres) f->dsn = profile.Postgres->DSN;
  // The first match decides. Returning nullopt hides a setting even when the outer lookup has it;
  // only keys that reach the last line are answered from outside.
  return [f, outer = lookup](const std::string& key) -> std::optional<std::string> {
    using Answer = std::optional<std::string>;
    if (f->server && desktopHardwareSetting(key)) return std::nullopt;
    // With a listener in the profile, the outer settings can change neither the inner address nor
    // the public origin or the proxy trust. A server without one still takes its listen address
    // from outside.
    if (f->listener) {
      if (key == "VELTRANO_TRUST_PROXY") return Answer("false");
      if (key == "VELTRANO_DEVICE_TOKEN") return std::nullopt;
      if (key == "VELTRANO_PUBLIC_ORIGIN") return f->origin;
      if (key == "VELTRANO_LISTEN_ADDRESS") return std::string(kInnerListenAddr);
      if (key == "VELTRANO_ALLOW_NON_LOOPBACK") return Answer("false");
    }
    // The database comes from the profile alone; without a Postgres section the DSN is empty, and
    // an outer one is not used in its place.
    if (key == "VELTRANO_DB_DSN") return std::string(f->dsn.View());
    if (key == "VELTRANO_DB_DRIVER") return Answer("postgres");
    if (key == "VELTRANO_DEPLOYMENT") return f->role;
    if (key == "VELTRANO_DB_APP_ROLE") return std::nullopt;
    if (f->workstation) {
      // PostgreSQL's client library reads its defaults from variables such as PGHOST and
      // PGPASSWORD. A workstation reports all names with this prefix as unset.
      if (startsWith(key, "PG")) return std::nullopt;
      if (key == "VELTRANO_DEMO") return Answer(f->demo ? "true" : "false");
      if (key == "VELTRANO_SHOWCASE_MODE") return Answer("false");
      if (key == "VELTRANO_LISTEN_ADDRESS") return std::string(kInnerListenAddr);
      if (key == "VELTRANO_ALLOW_NON_LOOPBACK") return Answer("false");
      // These count as unset on a workstation, whatever its environment says.
      if (key == "VELTRANO_DEVICE_TOKEN" || key == "VELTRANO_DB_MAX_OPEN_CONNS" || key == "VELTRANO_PHARMACY" ||
          key == "VELTRANO_CARRIER" || key == "VELTRANO_CARRIER_DRY_RUN" || startsWith(key, "VELTRANO_SHOP_") ||
          startsWith(key, "VELTRANO_TELEMEDICINE_") || startsWith(key, "VELTRANO_INTERIM_")) {
        return std::nullopt;
      }
    }
    return config::Ask(outer, key);
  };
}

Result<Config> configFromRuntimeProfile(const config::Lookup& lookup, std::string_view key,
                                        const bootstrap::Profile& profile) {
  // Has to come first, since the workstation branch below dereferences Connection without a test
  // of its own.
  if (Error err = profile.Validate()) return Fail(err);
  const bool workstation = profile.Role == bootstrap::kRoleDesktop && profile.Mode == bootstrap::kModeNetwork;
  auto inner = config::LoadWithProtectedKey(runtimeProfileLookup(lookup, profile, workstation), key);
  if (!inner) return Fail(inner.error());
  // The mark is set for the server role only.
  inner->Database.SealedDSN = profile.Role == bootstrap::kRoleServer;
  Config c;
  ConfigAccess::Set(c, std::move(*inner));
  // Read from the outer settings, so it stays empty for a profile that was loaded from a single
  // file.
  ConfigAccess::Bootstrap(c, trimmed(lookup, "VELTRANO_BOOTSTRAP_DIR"));
  if (profile.Listener) ConfigAccess::Listener(c, *profile.Listener);
  if (workstation) {
    if (Error err = c.withNetworkConnection(*profile.Connection, kNetworkResponseLimit)) return Fail(err);
  }
  return c;
}

Result<bootstrap::Activation> inspectActivatedRuntime(const config::Lookup& lookup, std::string_view key,
                                                      std::string_view bootstrapDirectory) {
  // A bootstrap directory and a separate profile file exclude each other; setting both is refused
  // before any file is read.
  if (present(lookup, "VELTRANO_RUNTIME_PROFILE")) return Fail(bootstrap::kErrProfile);
  return bootstrap::InspectActivation(text::TrimSpace(bootstrapDirectory), key,
                                      untrimmed(lookup, "VELTRANO_DEPLOYMENT"));
}

Result<Config> loadActivatedRuntime(const config::Lookup& lookup, std::string_view key,
                                    std::string_view bootstrapDirectory) {
  // A workstation stopped while it discarded a pairing its server had refused finishes that first; a
  // failure leaves the files to the inspection, which tells what is wrong.
  if (untrimmed(lookup, "VELTRANO_DEPLOYMENT") == bootstrap::kRoleDesktop &&
      !present(lookup, "VELTRANO_RUNTIME_PROFILE"))
    (void)resumeRevokedPairing(text::TrimSpace(bootstrapDirectory), key);
  auto activation = inspectActivatedRuntime(lookup, key, bootstrapDirectory);
  if (!activation) {
    // Recovery is not an error at this point: the completion decides whether a Config or a failure
    // comes out.
    if (errors::Is(activation.error(), bootstrap::kErrRecoveryMaintenance)) {
      return completeNativeBackupRecovery(lookup, key, text::TrimSpace(bootstrapDirectory));
    }
    // When the separate profile setting is present, it caused the refusal itself, so no sealed
    // file is searched for or named.
    if (errors::Is(activation.error(), bootstrap::kErrProfile) && !present(lookup, "VELTRANO_RUNTIME_PROFILE")) {
      return Fail(namedProfileFault(activation.error(), text::TrimSpace(bootstrapDirectory), key,
                                    untrimmed(lookup, "VELTRANO_DEPLOYMENT")));
    }
    return Fail(activation.error());
  }
  if (activation->State == bootstrap::kStateActive) {
    if (!activation->Profile) return Fail(bootstrap::kErrProfile);
    return configFromRuntimeProfile(lookup, key, *activation->Profile);
  }
  // In any state other than these two both flags stay false. The deployment goes along so that the
  // caller knows which kind of setup is due.
  auto setup = std::make_shared<NativeSetupRequired>();
  setup->Deployment = untrimmed(lookup, "VELTRANO_DEPLOYMENT");
  setup->Prepared = activation->State == bootstrap::kStateAwaitingActivation;
  setup->PairingPending = activation->State == bootstrap::kStateAwaitingPairing;
  return Fail(Error(std::move(setup)));
}

Result<Config> loadProtectedRuntime(const config::Lookup& lookup, std::string_view key) {
  // The directory takes precedence. A profile file set next to it is not ignored but leads to a
  // refusal in inspectActivatedRuntime.
  if (auto dir = config::Ask(lookup, "VELTRANO_BOOTSTRAP_DIR")) return loadActivatedRuntime(lookup, key, *dir);
  if (auto path = config::Ask(lookup, "VELTRANO_RUNTIME_PROFILE")) {
    auto profile = bootstrap::LoadFile(text::TrimSpace(*path), key, untrimmed(lookup, "VELTRANO_DEPLOYMENT"));
    if (!profile) return Fail(profile.error());
    return configFromRuntimeProfile(lookup, key, *profile);
  }
  return Fail(bootstrap::kErrProfile);
}

Result<std::string> readConfiguredOSKey(const config::Lookup& lookup, const OpenVault& openVault) {
  auto store = openVault(trimmed(lookup, "VELTRANO_KEY_VAULT_DIR"), trimmed(lookup, "VELTRANO_DEPLOYMENT"));
  if (!store) return Fail(store.error());
  return keyvault::Load(*store, false);
}

Result<Config> loadConfiguredKeyWithRuntime(const config::Lookup& lookup, const OpenVault& openVault,
                                            const LoadRuntime& loadRuntime) {
  const std::string provider = trimmed(lookup, "VELTRANO_KEY_PROVIDER");
  if (provider.empty()) {
    // Both settings depend on the protected key. Without a provider they are refused instead of
    // being passed over, so the program does not start on plain settings by mistake.
    if (present(lookup, "VELTRANO_BOOTSTRAP_DIR")) return Fail(kErrBootstrapNeedsProvider);
    if (present(lookup, "VELTRANO_RUNTIME_PROFILE")) return Fail(kErrProfileNeedsProvider);
    auto inner = config::Load(lookup);
    if (!inner) return Fail(inner.error());
    Config c;
    ConfigAccess::Set(c, std::move(*inner));
    return c;
  }
  if (provider != "os") return Fail(kErrUnknownKeyProvider);
  auto key = readConfiguredOSKey(lookup, openVault);
  if (!key) return Fail(key.error());
  // Wipes the key on every way out, including a failed load, so loadRuntime must not leave a view
  // of it in the Config.
  secret::WipeOnExit wipe(*key);
  auto c = loadRuntime(lookup, *key);
  if (!c) return Fail(c.error());
  ConfigAccess::Private(*c);
  return c;
}

// Reads the recovery record from disk again and accepts it only if it continues the one this
// Config was loaded with. Every mismatch gives the same kErrProfile, without telling which field
// differed.
Result<bootstrap::ServerRecovery> inspectRecovery(const Config& c) {
  const std::shared_ptr<ServerRecovery>& record = c.Recovery();
  if (!record || !c.PersonalInstallation() || c.MasterKeyEphemeral()) return Fail(bootstrap::kErrProfile);
  // Held from the read to the update, so that two inspections cannot compare against a state the
  // other is replacing.
  std::lock_guard lock(record->mu);
  auto current = bootstrap::InspectServerRecovery(record->bootstrapDirectory, c.Inner().MasterKey);
  if (!current) return Fail(bootstrap::kErrProfile);
  const bootstrap::ServerRecovery& known = record->state;
  // A version of zero never matches, even if the remaining fields are equal.
  const bool same = current->Version != 0 && current->Installation == known.Installation &&
                    current->Activation == known.Activation && current->Generation == known.Generation &&
                    current->Evidence == known.Evidence;
  // The source must still be the database this Config uses, and the target must not have moved
  // since the last inspection.
  if (!same || current->SourceDSN != c.Inner().Database.DSN || current->TargetDSN != known.TargetDSN) {
    return Fail(bootstrap::kErrProfile);
  }
  // The imported phase is not left again: once it is known, an earlier phase on disk or another
  // digest is refused. From an earlier known phase, a step to imported is accepted.
  if (known.Phase == bootstrap::kPhaseImported &&
      (current->Phase != bootstrap::kPhaseImported || current->TargetDigest != known.TargetDigest)) {
    return Fail(bootstrap::kErrProfile);
  }
  // Replaced only after every check has passed; a refusal keeps the last accepted state for the
  // next comparison.
  record->state = *current;
  return current;
}

// Takes and returns the Config by value, so the caller's own object changes only if the result is
// assigned back to it.
Config withPersonalInstallation(Config c) {
  ConfigAccess::Private(c);
  return c;
}

// Clears the two private keys and leaves the certificates, the address and the origin usable.
void wipeListenerKeys(bootstrap::Profile& p) {
  if (!p.Listener) return;
  p.Listener->PrivateKeyPEM.Clear();
  p.Listener->CAPrivateKeyPEM.Clear();
}

void wipeConfigSecrets(Config& c) { ConfigAccess::WipeSecrets(c); }

Result<std::string> InstallConfig(std::string_view deployment) {
  // Checked before the installer runs, so an unknown name fails without reaching it. The
  // comparison is exact: "Desktop" or a name with spaces is refused.
  if (deployment != "desktop" && deployment != "server") {
    return Fail(errors::Errorf("app: unknown deployment %q", deployment));
  }
  return installNativeUserConfig(deployment);
}

}  // namespace veltrano::app
