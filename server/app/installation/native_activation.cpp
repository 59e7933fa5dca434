/*
 * Takes a server from the installation page's input to a committed activation record. A new
 * server, the resume of a prepared one and a recovery each come in through their own checks and
 * meet in publishNativeServer, which seals the profile if needed, reads key and profile back and
 * commits last. The state in the inspection decides which route is open. A recovery key enters the
 * vault after the location and database checks, because publication compares the vault's answer
 * with the key in the inspection. When a later step fails, restoreFreshKey tries to return the
 * earlier key.
 */
#include "server/app/installation/native_activation.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net/ip.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/keyvault/vault.h"
#include "server/internal/platform/pgdsn/pgdsn.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/servermanagement/installation.h"

namespace veltrano::app {

// Conflicting options are refused at once with a single code, while field problems are collected
// in v so that the page can show them together.
Error validateNativeServerRequest(const nativeServerRequest& r) {
  // At most one of reset, schema owner and recovery key may be set. The first clause catches reset
  // with owner, the second a recovery key with either of them.
  if ((r.resetDatabase && r.schemaOwner) || (!r.recoveryKey.empty() && (r.resetDatabase || r.schemaOwner))) {
    return apperr::New("request.invalid_parameter");
  }
  auto v = apperr::NewValidation();
  r.database.validate(v);
  if (r.schemaOwner) r.schemaOwner->validate(v);
  const bool addrBlank = text::TrimSpace(r.listenAddr).empty();
  const bool originBlank = text::TrimSpace(r.origin).empty();
  if (addrBlank) v.Add(apperr::MustField("listenAddr"), "validation.required");
  if (originBlank) v.Add(apperr::MustField("origin"), "validation.required");
  // The pair is checked together, and only when everything else holds.
  if (v.Len() == 0 && bootstrap::ValidateServerListenerAddress(r.listenAddr, r.origin)) {
    // The pair check does not say which half failed, so both fields are marked.
    v.Add(apperr::MustField("listenAddr"), "validation.malformed");
    v.Add(apperr::MustField("origin"), "validation.malformed");
  }
  return v.Err();
}

// getifaddrs gives one entry per address, so an interface can appear several times. Entries are
// grouped by name, with flags and index taken from the first one seen.
Result<std::vector<nativeNetworkInterface>> discoverNativeServerInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return Fail(errors::Errorf("app: list network interfaces: %w", errors::FromErrno(errno)));
  std::vector<nativeNetworkInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      nativeNetworkInterface i;
      i.name = a->ifa_name;
      // The index later ranks the candidates in nativeNetworkDefaults. if_nametoindex answers 0
      // when the lookup fails.
      i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(i));
      // push_back may reallocate and leave the old iterator dangling, so it is taken again from
      // the end.
      it = std::prev(out.end());
    }
    // An entry may carry no address. Its interface has been recorded by now and simply gains
    // nothing.
    if (a->ifa_addr == nullptr) continue;
    std::optional<net::Addr> addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      addr = net::Addr::From4(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      addr = net::Addr::From16(b);
    }
    // Other families, such as link-layer entries, leave addr empty and contribute only the
    // interface itself.
    if (addr) it->addresses.push_back(addr->String());
  }
  ::freeifaddrs(list);
  return out;
}

// The listen address is fixed and only the origin depends on the machine. Without a lister, after
// a failed listing or with no usable address the origin stays empty, which
// validateNativeServerRequest would refuse as required.
nativeServerDefaults nativeNetworkDefaults(const nativeServerSetup& setup) {
  nativeServerDefaults d{std::string(kNativeDefaultListenHost) + ":" + std::string(kNativeDefaultPort), ""};
  if (!setup.interfaces) return d;
  auto interfaces = setup.interfaces();
  if (!interfaces) return d;
  struct candidate {
    bool isPrivate;
    int index;
    net::Addr addr;
  };
  std::vector<candidate> found;
  for (const auto& i : *interfaces) {
    if (!i.up || i.loopback || i.pointToPoint) continue;
    for (const auto& text : i.addresses) {
      auto parsed = net::ParseAddr(text);
      if (!parsed) continue;
      const net::Addr a = parsed->Unmap();
      if (!a.Is4() || !a.IsGlobalUnicast()) continue;
      found.push_back({a.IsPrivate(), i.index, a});
    }
  }
  if (found.empty()) return d;
  std::sort(found.begin(), found.end(), [](const candidate& x, const candidate& y) {
    if (x.isPrivate != y.isPrivate) return x.isPrivate;
    if (x.index != y.index) return x.index < y.index;
    return x.addr < y.addr;
  });
  d.origin = "https://" + found.front().addr.String() + ":" + std::string(kNativeDefaultPort);
  return d;
}

// The result is raw key material, so each caller puts it under a WipeOnExit. A checksum mismatch
// keeps its own code, which lets the page tell a slip of the finger from text that is no key.
Result<std::string> decodeNativeRecoveryKey(std::string_view recoveryKey) {
  auto key = recoverykey::Decode(recoveryKey);
  if (!key) {
    const bool typo = errors::Is(key.error(), recoverykey::kErrChecksumMismatch);
    return Fail(apperr::New(typo ? "setup.recovery_key_typo" : "setup.recovery_key_invalid"));
  }
  return key;
}

Result<std::string> nativeRecoveryKeyFingerprint(std::string_view recoveryKey) {
  auto key = decodeNativeRecoveryKey(recoveryKey);
  if (!key) return Fail(key.error());
  // Covers the failure return below as well as the normal one, so the decoded key does not outlive
  // the call.
  secret::WipeOnExit wipe(*key);
  auto fingerprint = recoverykey::Fingerprint(*key);
  if (!fingerprint) return Fail(apperr::New("setup.recovery_key_invalid").Wrap(fingerprint.error()));
  return *fingerprint;
}

namespace {

// Guards the replaceable commit function, which is shared by the whole process.
std::mutex commitMu;
// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
NativeActivationCommit& commitSeam() {
  static NativeActivationCommit commit;
  return commit;
}

// The function is copied under the lock and called outside it, so a slow commit does not block
// setNativeActivationCommit. An empty function means the real bootstrap commit.
Error commitActivation(std::string_view dir, std::string_view key, std::string_view role) {
  NativeActivationCommit commit;
  {
    std::lock_guard lock(commitMu);
    commit = commitSeam();
  }
  return commit ? commit(dir, key, role) : bootstrap::CommitActivation(dir, key, role);
}

// Preparing, inspecting and committing must work on the same directory, so they take it from here.
// An unset variable gives an empty string.
std::string bootstrapDirOf(const config::Lookup& lookup) {
  return std::string(text::TrimSpace(config::Ask(lookup, "VELTRANO_BOOTSTRAP_DIR").value_or("")));
}

// The answer carries a general code, while the cause stays in the error chain.
Error unavailable(const Error& cause) { return apperr::New("internal.unavailable").Wrap(cause); }

// A location the guard refused names what it found, so the window can say what stands in the way.
Error locationRefused(const Error& cause) {
  const auto* found = errors::As<foreignInstallationEntries>(cause);
  if (found == nullptr) return unavailable(cause);
  std::string listed = found->listed();
  // Parameters have a maximum length. Cutting three bytes below it leaves room for the dots, so a
  // shortened list is exactly at the limit.
  if (listed.size() > apperr::kMaxParamStringLength)
    listed = listed.substr(0, apperr::kMaxParamStringLength - 3) + "...";
  auto params = apperr::NewParams({{"entries", listed}});
  if (!params) return unavailable(cause);
  return apperr::New("internal.unavailable").WithParams(std::move(*params)).Wrap(cause);
}

// Declared early because adoptRecoveryKey calls it ahead of its definition further down.
Error replaceVaultKey(const config::Lookup& lookup, const OpenVault& open, std::string_view from, std::string_view to);

// Holds a reference, so it clears what the optional contains when the scope ends, even if the
// profile was filled in after the guard was made.
struct profileWiper {
  std::optional<bootstrap::Profile>& p;
  ~profileWiper() { clearNativeServerProfile(p); }
};

// The profile of a new server: the DSN from the form, a new listener, the location guarded.
Error newServerProfile(const nativeServerSetup& setup, const config::Lookup& lookup, const nativeDatabaseFields& db,
                       std::string_view listenAddr, std::string_view origin, std::optional<bootstrap::Profile>& out) {
  const auto& c = db.credentials;
  auto dsn = pgdsn::FromFields(c.host, c.user, c.password, db.name);
  // The parse error itself is not passed on; it comes from input that includes the password.
  if (!dsn) return nativeDatabaseInputError();
  if (!setup.clock || !setup.entropy) return apperr::New("internal.unavailable");
  auto listener = bootstrap::GenerateServerListener(listenAddr, origin, setup.clock(), setup.entropy.get());
  if (!listener) return unavailable(listener.error());
  // out is filled before the location check, so a refusal can leave the DSN and listener in it.
  // Callers must set up their profileWiper before calling.
  out = bootstrap::Profile{};
  out->Version = 1;
  out->Role = std::string(bootstrap::kRoleServer);
  out->Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(std::move(*dsn))};
  out->Listener = std::move(*listener);
  if (Error err = guardNativeInstallationData(lookup)) return locationRefused(err);
  return Error();
}

}  // namespace

// An empty function brings the default commit back.
void setNativeActivationCommit(NativeActivationCommit commit) {
  std::lock_guard lock(commitMu);
  commitSeam() = std::move(commit);
}

// A dry run: it builds the TLS and runtime configuration to see that both succeed and keeps
// neither. Passing it also guarantees that Postgres and Listener are set, which later dereferences
// rely on.
Error validateNativeServerProfile(const config::Lookup& lookup, std::string_view key, const bootstrap::Profile& profile,
                                  time::Time now) {
  if (profile.Role != bootstrap::kRoleServer || !profile.Postgres || !profile.Listener) {
    return apperr::New("request.invalid_parameter");
  }
  if (auto tls = profile.Listener->TLSConfig(now); !tls) return unavailable(tls.error());
  auto config = configFromRuntimeProfile(lookup, key, profile);
  if (!config) return unavailable(config.error());
  // Only the fact that the configuration could be built matters, and it holds secrets by now.
  wipeConfigSecrets(*config);
  return Error();
}

Error verifyNativeServer(const Context& ctx, const nativeServerSetup& setup, const config::Lookup& lookup,
                         std::string_view key, const bootstrap::Profile& profile) {
  const time::Time now = setup.clock ? setup.clock() : time::Now();
  // Has to come before the probe, which dereferences profile.Postgres.
  if (Error err = validateNativeServerProfile(lookup, key, profile, now)) return err;
  if (!setup.probe) return apperr::New("internal.unavailable");
  return setup.probe(ctx, profile.Postgres->DSN.View(), key);
}

// Runs as verify, seal, read back, verify again, commit. in.key must be the key the vault holds at
// this point, which is why the recovery route swaps it beforehand.
Error publishNativeServer(const Context& ctx, const nativeServerSetup& setup, const nativeInstallationInspection& in,
                          const bootstrap::Profile& profile) {
  if (Error err = verifyNativeServer(ctx, setup, in.lookup, in.key, profile)) return err;
  const std::string dir = bootstrapDirOf(in.lookup);
  // A resume arrives in awaiting-activation with its profile already sealed, so there is nothing
  // to write.
  if (in.state == bootstrap::kStateAwaitingChoice) {
    if (Error err = bootstrap::PrepareActivation(dir, in.key, profile)) return nativeServerPublicationError(err);
  }
  auto readBack = readConfiguredOSKey(in.lookup, in.open);
  if (!readBack) return unavailable(readBack.error());
  std::string key = std::move(*readBack);
  secret::WipeOnExit wipeKey(key);
  // The profile was sealed under in.key. Committing while the vault answers another key would tie
  // the installation to a key that does not open it.
  if (key != in.key) return unavailable(errors::New("app: the key vault answers another key"));
  auto inspected = bootstrap::InspectActivation(dir, key, bootstrap::kRoleServer);
  if (!inspected) return unavailable(inspected.error());
  std::optional<bootstrap::Profile> sealed = std::move(inspected->Profile);
  struct wipeProfile {
    std::optional<bootstrap::Profile>& p;
    ~wipeProfile() { clearNativeServerProfile(p); }
  } wipeSealed{sealed};
  // The sealed copy must equal the profile that was just verified, and the state must show that no
  // commit has happened yet.
  if (inspected->State != bootstrap::kStateAwaitingActivation || !sealed || !(*sealed == profile)) {
    return unavailable(errors::New("app: the sealed runtime profile is not the one being published"));
  }
  // The second check uses the key and profile as read back, not the values held in memory.
  if (Error err = verifyNativeServer(ctx, setup, in.lookup, key, *sealed)) return err;
  // Committing last means that a failure here leaves a sealed profile in awaiting-activation,
  // which a resume can finish.
  return nativeServerPublicationError(commitActivation(dir, key, bootstrap::kRoleServer));
}

// The vault is touched last, so each refusal before that leaves its key as it was.
Result<std::string> adoptRecoveryKey(const Context& ctx, const nativeServerSetup& setup,
                                     const nativeInstallationInspection& in, const nativeServerRequest& request) {
  if (Error err = validateNativeServerRequest(request)) return Fail(err);
  auto decoded = decodeNativeRecoveryKey(request.recoveryKey);
  if (!decoded) return Fail(decoded.error());
  std::string key = std::move(*decoded);
  secret::WipeOnExit wipeOnFailure(key);
  const auto& c = request.database.credentials;
  auto dsn = pgdsn::FromFields(c.host, c.user, c.password, request.database.name);
  if (!dsn) return Fail(nativeDatabaseInputError());
  if (Error err = guardNativeInstallationData(in.lookup)) return Fail(locationRefused(err));
  if (setup.installation) {
    // No error means that the database holds an installation this key opens, so success is a
    // reason to refuse here. kErrNoInstallation is the answer expected of a free database.
    Error inspected = setup.installation(ctx, *dsn, key);
    if (!inspected) return Fail(apperr::New("setup.database_has_installation"));
    if (errors::Is(inspected, servermanagement::kErrForeignInstallation)) {
      return Fail(apperr::New("setup.database_foreign_installation"));
    }
  }
  if (key != in.key) {
    if (Error err = replaceVaultKey(in.lookup, in.open, in.key, key)) return Fail(unavailable(err));
  }
  // Despite its name the guard wipes key on success too, so the caller receives a separate copy.
  std::string out = key;
  return out;
}

// One timeout covers the whole route, and cancelAtEnd releases it on each return.
Error activateNativeServer(const Context& parent, const nativeServerSetup& setup, nativeInstallationInspection& in,
                           const nativeServerRequest* request) {
  auto [ctx, cancel] = WithTimeout(parent, kNativeDatabaseRouteTimeout);
  struct cancelAtEnd {
    CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } cancelled{cancel};
  if (in.state == bootstrap::kStateAwaitingActivation) {
    // A resume uses the stored profile, so a request sent along with it is refused instead of
    // being silently ignored.
    if (request != nullptr || !in.profile) return apperr::New("request.invalid_parameter");
    if (Error err = guardNativeInstallationData(in.lookup)) return locationRefused(err);
    return publishNativeServer(ctx, setup, in, *in.profile);
  }
  if (in.state != bootstrap::kStateAwaitingChoice || request == nullptr)
    return apperr::New("request.invalid_parameter");
  if (Error err = validateNativeServerRequest(*request)) return err;
  // Adoption overwrites in.key, so the starting key is kept for putting back after a failure.
  std::string fresh = in.key;
  secret::WipeOnExit wipeFresh(fresh);
  if (!request->recoveryKey.empty()) {
    auto adopted = adoptRecoveryKey(ctx, setup, in, *request);
    if (!adopted) return adopted.error();
    // Assigning over the string would not clear its old bytes, so they are wiped first.
    secret::Wipe(in.key);
    in.key = std::move(*adopted);
  }
  Error err = activateNewServer(ctx, setup, in, request);
  // Without an adopted key both values are equal and this does nothing.
  if (err) restoreFreshKey(in.lookup, in.open, fresh, in.key);
  return err;
}

// The profile is built and checked before the schema is touched, so bad input cannot cost the user
// a database reset.
Error activateNewServer(const Context& ctx, const nativeServerSetup& setup, nativeInstallationInspection& in,
                        const nativeServerRequest* request) {
  std::optional<bootstrap::Profile> profile;
  profileWiper wipeNew{profile};
  if (Error err =
          newServerProfile(setup, in.lookup, request->database, request->listenAddr, request->origin, profile)) {
    return err;
  }
  // setup.clock can be called here because newServerProfile has refused an empty one.
  if (Error err = validateNativeServerProfile(in.lookup, in.key, *profile, setup.clock())) return err;
  // A view into the profile's DSN, valid only while profile is alive and unchanged.
  const std::string_view url = profile->Postgres->DSN.View();
  // A fresh key must not take over another installation's sealed records.
  if (!request->resetDatabase && !request->schemaOwner && setup.installation &&
      errors::Is(setup.installation(ctx, url, in.key), servermanagement::kErrForeignInstallation)) {
    return apperr::New("setup.database_foreign_installation");
  }
  Error prepared;
  // validateNativeServerRequest has ruled out reset together with owner, so the order of these
  // branches hides no choice. Neither of the two runs the foreign-installation check above.
  if (request->resetDatabase) {
    prepared =
        setup.resetSchema ? setup.resetSchema(ctx, url, in.key, true) : apperr::New("database.reset_permissions");
  } else if (request->schemaOwner) {
    prepared = setup.prepareSchema(ctx, url, in.key, true, *request->schemaOwner);
  } else {
    prepared = setup.prepareSelfSchema(ctx, url, in.key, true);
  }
  if (prepared) return prepared;
  return publishNativeServer(ctx, setup, in, *profile);
}

namespace {

// The vault of the installation, its key replaced by another with an exact read-back check.
Error replaceVaultKey(const config::Lookup& lookup, const OpenVault& open, std::string_view from, std::string_view to) {
  if (!open) return errors::New("app: no key vault");
  auto vault = open(std::string(text::TrimSpace(config::Ask(lookup, "VELTRANO_KEY_VAULT_DIR").value_or(""))),
                    config::Ask(lookup, "VELTRANO_DEPLOYMENT").value_or(""));
  if (!vault) return vault.error();
  return keyvault::ReplaceKey(*vault, from, to);
}

}  // namespace

// Best effort, with no result: the caller reports its original error whether or not the key could
// be put back.
void restoreFreshKey(const config::Lookup& lookup, const OpenVault& open, std::string_view fresh,
                     std::string_view adopted) {
  if (fresh == adopted) return;
  auto inspected = bootstrap::InspectActivation(bootstrapDirOf(lookup), adopted, bootstrap::kRoleServer);
  if (!inspected) return;
  // Inspection may have opened a profile, but only the state is of interest.
  clearNativeServerProfile(inspected->Profile);
  // Once a profile is sealed under the adopted key, that key has to stay. After a failed commit
  // the state is awaiting-activation, and a resume still needs the key to open the profile.
  if (inspected->State != bootstrap::kStateAwaitingChoice) return;
  (void)replaceVaultKey(lookup, open, adopted, fresh);
}

// Unlike a new server, a recovery leaves the schema unprepared and demands an installation that
// the recovery key opens. The vault is changed only after that is shown.
Error recoverNativeServer(const Context& parent, const nativeServerSetup& setup, nativeInstallationInspection& in,
                          const nativeServerRecoveryRequest& request) {
  auto [ctx, cancel] = WithTimeout(parent, kNativeDatabaseRouteTimeout);
  struct cancelAtEnd {
    CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } cancelled{cancel};
  if (in.state != bootstrap::kStateAwaitingChoice) return apperr::New("request.invalid_parameter");
  // Borrows the new-server check for the shared fields. The recovery key is left out and decoded
  // separately below.
  nativeServerRequest asNew;
  asNew.database = request.database;
  asNew.listenAddr = request.listenAddr;
  asNew.origin = request.origin;
  if (Error err = validateNativeServerRequest(asNew)) return err;
  auto decoded = decodeNativeRecoveryKey(request.recoveryKey);
  if (!decoded) return decoded.error();
  std::string key = std::move(*decoded);
  secret::WipeOnExit wipeKey(key);
  std::optional<bootstrap::Profile> profile;
  profileWiper wipeNew{profile};
  if (Error err = newServerProfile(setup, in.lookup, request.database, request.listenAddr, request.origin, profile)) {
    return err;
  }
  if (Error err = validateNativeServerProfile(in.lookup, key, *profile, setup.clock())) return err;
  if (!setup.installation) return apperr::New("internal.unavailable");
  // Here no error is the wanted answer, the reverse of adoptRecoveryKey. A foreign installation
  // means that the typed key belongs to another server.
  Error inspected = setup.installation(ctx, profile->Postgres->DSN.View(), key);
  if (errors::Is(inspected, servermanagement::kErrForeignInstallation))
    return apperr::New("setup.recovery_key_mismatch");
  if (errors::Is(inspected, servermanagement::kErrNoInstallation)) return apperr::New("setup.recovery_no_installation");
  if (inspected) return inspected;
  if (key != in.key) {
    if (Error err = replaceVaultKey(in.lookup, in.open, in.key, key)) return unavailable(err);
  }
  // Publication reads the vault back and compares it with the key in use: the recovery key now.
  std::string fresh = in.key;
  // Keeps the starting key for restoreFreshKey.
  secret::WipeOnExit wipeFresh(fresh);
  // publishNativeServer compares the vault with in.key, so the recovery key has to sit there
  // during the call. Swapping back returns it to key, where wipeKey clears it.
  std::swap(in.key, key);
  Error published = publishNativeServer(ctx, setup, in, *profile);
  std::swap(in.key, key);
  if (published) restoreFreshKey(in.lookup, in.open, fresh, key);
  return published;
}

// errors::Is looks through wrapping, so kErrKeyExists is recognized even below other errors, and
// the cause stays attached.
Error nativeServerPublicationError(const Error& err) {
  if (!err) return err;
  if (errors::Is(err, keyvault::kErrKeyExists)) return apperr::New("setup.already_completed").Wrap(err);
  return apperr::New("internal.unavailable").Wrap(err);
}

}  // namespace veltrano::app
