/*
 * Turns a pairing challenge into an enrolled device and later rebuilds account access from what
 * was stored. Redeem signs the user in first, then runs one transaction in which the registry
 * redeems the challenge, an instance claim and a credential record are written, and the caller's
 * optional step runs. AccountsFor goes the other way: it compares the device with the registry,
 * checks the claim, reads the secret and hands it to the factory. Both records lie in the pairing
 * collection under keys built from the instance id, and from the device id with its enrollment
 * generation.
 */
#include "server/internal/networkenrollment/networkenrollment.h"

#include <openssl/crypto.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/secret.h"
#include "server/internal/platform/contextfault/contextfault.h"

namespace veltrano::networkenrollment {

namespace {

constexpr int kSchema = 1;
constexpr std::size_t kSecretBytes = 32;
// Upper bound for a stored payload, checked before parsing and passed to the decoder as well.
constexpr std::size_t kMaxStoredBytes = 4096;

// Holds the complete device, not just its id, so that a credential is usable solely with the exact
// device record it was written for.
struct storedCredential {
  int Schema = 0;
  networkpairing::Device Device;
  std::string Secret;

  static void JsonFields(json::Fields<storedCredential>& f) {
    f.Field("schema", &storedCredential::Schema);
    f.Field("device", &storedCredential::Device);
    f.Field("secret", &storedCredential::Secret);
  }
};

// Stored under the instance id and naming the device that holds it, so one instance can belong to
// one device at a time.
struct storedInstance {
  int Schema = 0;
  std::string DeviceID;
  std::string InstanceID;

  static void JsonFields(json::Fields<storedInstance>& f) {
    f.Field("schema", &storedInstance::Schema);
    f.Field("deviceId", &storedInstance::DeviceID);
    f.Field("instanceId", &storedInstance::InstanceID);
  }
};

// The marker with only the failure classes of the causes.
Error wrap(const Error& marker, std::vector<Error> causes) {
  return contextfault::Wrap(marker, errors::Join(std::move(causes)));
}

// Validate returns an Error, which is true on failure; the negation therefore means a valid
// tenant.
bool pharmacyScope(const tenant::ID& tenant) { return !tenant.Validate() && !tenant.IsPlatform(); }

std::string credentialKey(const networkpairing::Device& d) {
  // The generation is part of the key, so a new enrollment of the same device gets a record of its
  // own instead of meeting the old secret.
  return "credential:" + d.ID + ":" + d.EnrollmentGeneration;
}
std::string instanceKey(std::string_view instanceID) { return "instance:" + std::string(instanceID); }

template <class T>
bool decodeStored(std::string_view payload, T& out) {
  if (payload.size() > kMaxStoredBytes) return false;
  const std::size_t first = payload.find_first_not_of(" \t\r\n");
  // The payload must be an object: an array, a string or null is refused before the decoder sees
  // it. JSON's four blank characters may precede the brace.
  if (first == std::string_view::npos || payload[first] != '{') return false;
  if (json::Unmarshal(payload, out, json::DecodeOptions::Strict(kMaxStoredBytes))) return false;
  // Schema starts at 0, so a payload that did not set it fails here like one with a foreign
  // number.
  return out.Schema == kSchema;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Two empty secrets do not count as equal. The sizes are compared first because CRYPTO_memcmp
  // takes one length for both; its running time does not tell where the bytes differ.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> decodeCredentials(std::string_view payload, const networkpairing::Device& device) {
  storedCredential c;
  const bool decoded = decodeStored(payload, c);
  Result<std::string> out = Fail(kErrCredentialsUnavailable);
  // 32 bytes are 256 bits, and at 6 bits per character that makes 43 characters without padding.
  if (decoded && c.Device == device && c.Secret.size() == 43) {
    auto raw = codec::Base64URLDecode(c.Secret);
    // The 43 characters carry 258 bits, two more than needed, so several texts could decode to the
    // same bytes. Encoding again and comparing accepts just the one spelling the encoder produces.
    if (raw && raw->size() == kSecretBytes && codec::Base64URLEncode(*raw) == c.Secret) {
      out = std::move(*raw);
    } else if (raw) {
      secret::Wipe(*raw);
    }
  }
  // Reached on success and refusal alike, so the encoded text does not stay in memory; the decoded
  // bytes leave through the result.
  secret::Wipe(c.Secret);
  return out;
}

// The claim of this device on its instance; a read failure comes back unchanged, "store: not found" among them.
Error verifyInstanceClaim(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                          const networkpairing::Device& device) {
  auto rec = docs.Get(ctx, tenant, store::kNetworkPairing, instanceKey(device.InstanceID));
  if (!rec) return rec.error();
  storedInstance claim;
  // The ids inside the payload are compared too, so a record lying under the right key but naming
  // another device or instance is refused.
  if (!decodeStored(rec->Payload, claim) || claim.DeviceID != device.ID || claim.InstanceID != device.InstanceID) {
    return kErrCredentialsUnavailable;
  }
  return Error();
}

Error insert(store::Documents& docs, const Context& ctx, const tenant::ID& tenant, std::string id,
             std::string payload) {
  store::PutRequest req;
  req.ID = std::move(id);
  req.Payload = std::move(payload);
  // Both callers come here after a read answered "not found", and the expected version 0 goes with
  // that state.
  req.ExpectedVersion = 0;
  auto put = docs.Put(ctx, tenant, store::kNetworkPairing, req);
  // The payload may contain the encoded secret. The request is kept in this function so that it
  // can be wiped after a successful or a failed Put.
  secret::Wipe(req.Payload);
  return put ? Error() : put.error();
}

// Repeatable for the same device: an existing claim of its own is success without a write. Just
// "not found" leads to an insert; a claim of another device or a failed read ends the enrollment.
Error claimInstance(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                    const networkpairing::Device& device) {
  Error verified = verifyInstanceClaim(docs, ctx, tenant, device);
  if (!verified) return Error();
  if (!errors::Is(verified, store::kErrNotFound)) return wrap(kErrCredentialsUnavailable, {verified});
  auto text = json::Marshal(storedInstance{kSchema, device.ID, device.InstanceID});
  if (!text) return kErrCredentialsUnavailable;
  return insert(docs, ctx, tenant, instanceKey(device.InstanceID), std::move(*text));
}

Error persistCredentials(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                         const networkpairing::Device& device, std::string_view secretBytes) {
  if (device.EnrollmentGeneration.empty() || device.RevokedAt) return kErrCredentialsUnavailable;
  // The claim comes before the credential. A device that cannot hold the instance must not get as
  // far as storing a secret for it.
  if (Error err = claimInstance(docs, ctx, tenant, device)) return err;
  auto existing = docs.Get(ctx, tenant, store::kNetworkPairing, credentialKey(device));
  if (existing) {
    auto stored = decodeCredentials(existing->Payload, device);
    const bool same = stored && sameSecret(*stored, secretBytes);
    if (stored) secret::Wipe(*stored);
    // A repeated redemption with the same secret succeeds without writing. A different secret is
    // refused, and the stored one is not replaced.
    return same ? Error() : kErrCredentialsUnavailable;
  }
  if (!errors::Is(existing.error(), store::kErrNotFound)) return wrap(kErrCredentialsUnavailable, {existing.error()});
  storedCredential record{kSchema, device, codec::Base64URLEncode(secretBytes)};
  auto text = json::Marshal(record);
  // Wiped before the result of Marshal is looked at, so the failure path is covered too; insert
  // wipes the serialized text.
  secret::Wipe(record.Secret);
  if (!text) return kErrCredentialsUnavailable;
  return insert(docs, ctx, tenant, credentialKey(device), std::move(*text));
}

Result<std::string> readCredentials(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                                    const networkpairing::Device& device) {
  if (device.EnrollmentGeneration.empty()) return Fail(kErrCredentialsUnavailable);
  if (Error err = verifyInstanceClaim(docs, ctx, tenant, device)) return Fail(wrap(kErrCredentialsUnavailable, {err}));
  auto rec = docs.Get(ctx, tenant, store::kNetworkPairing, credentialKey(device));
  if (!rec) return Fail(wrap(kErrCredentialsUnavailable, {rec.error()}));
  auto out = decodeCredentials(rec->Payload, device);
  // The decoded secret is a separate string, so the stored text can be cleared before returning.
  secret::Wipe(rec->Payload);
  return out;
}

// A store handle that the transaction owns.
std::shared_ptr<store::Store> borrowed(store::Store& tx) {
  // The aliasing constructor with an empty owner yields a pointer that deletes nothing. The handle
  // must therefore not be used after the transaction body ends.
  return std::shared_ptr<store::Store>(std::shared_ptr<void>(), &tx);
}

}  // namespace

void PrintTo(const Request& r, std::ostream* os) { *os << r.String(); }

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                              std::shared_ptr<rand::Source> entropy, Factory factory, Commit commit) {
  if (!store || !now || !entropy || !factory) return Fail(kErrCredentialsUnavailable);
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->now_ = std::move(now);
  s->entropy_ = std::move(entropy);
  s->factory_ = std::move(factory);
  s->commit_ = std::move(commit);
  return s;
}

// The order keeps the challenge untouched until the user is known: tenant, secret size, sign-in
// and account scope are checked before the transaction opens, so their refusals cost no attempt.
Result<networkpairing::Device> Service::Redeem(const Context& ctx, const tenant::ID& tenant, const Request& req) const {
  if (!pharmacyScope(tenant) || req.Secret.size() != kSecretBytes || ctx.Done()) {
    return Fail(wrap(networkpairing::kErrInvalidInput, {ctx.Err()}));
  }
  // The factory gets its own copy because the request's secret is needed again when the credential
  // is stored.
  auto accounts = factory_(tenant, req.Device, std::string(req.Secret));
  if (!accounts || !*accounts) {
    return Fail(wrap(kErrCredentialsUnavailable, {accounts ? Error() : accounts.error(), ctx.Err()}));
  }
  if (ctx.Done()) return Fail(wrap(kErrCredentialsUnavailable, {ctx.Err()}));
  auto signedIn = (*accounts)->SignIn(ctx, req.User);
  // Passed on unchanged, so the caller sees the account service's own refusal and not the marker
  // of this package.
  if (!signedIn) return Fail(signedIn.error());
  auto scope = signedIn->Scope();
  // The tenant name alone is not enough: an account naming the demonstration tenant without the
  // demonstration flag is denied, and so is the flag with another tenant.
  if (!scope || *scope != tenant || signedIn->Demo != tenant.IsDemo() || ctx.Done()) {
    return Fail(wrap(networkpairing::kErrPairingDenied, {scope ? Error() : scope.error(), ctx.Err()}));
  }
  const std::string userID = signedIn->Account.UserID;

  // Carries a refusal out of the transaction body. Returning it as the body's error would roll
  // back the attempt the registry has just counted.
  Error setAside;
  networkpairing::Device enrolled;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    setAside = Error();
    // Read once, so every time the registry takes within this transaction is the same instant.
    const time::Time instant = now_().UTC();
    auto registry = networkpairing::Registry::New(
        borrowed(tx), [instant] { return instant; }, entropy_);
    if (!registry) return registry.error();
    auto device = (*registry)->Redeem(ctx, tenant, req.ChallengeID, req.Code, req.Device, req.Bearer);
    if (!device) {
      if (errors::Is(device.error(), networkpairing::kErrPairingDenied) ||
          errors::Is(device.error(), networkpairing::kErrInvalidInput)) {
        setAside = device.error();
        // No error here lets the transaction commit, which keeps a wrong code counted.
        return Error();
      }
      return device.error();
    }
    // An error from here on leaves the body, so the redeemed device, the claim and the credential
    // disappear together.
    if (Error e = persistCredentials(tx.Documents(), ctx, tenant, *device, req.Secret)) return e;
    if (commit_) {
      if (Error e = commit_(ctx, tx, tenant, userID, *device)) return e;
    }
    enrolled = std::move(*device);
    return Error();
  });
  // Looked at before the refusal set aside: if the commit itself failed, the attempt was not
  // recorded, and the caller gets the unavailable marker.
  if (err) return Fail(wrap(kErrCredentialsUnavailable, {err}));
  if (setAside) return Fail(setAside);
  return enrolled;
}

Result<std::shared_ptr<Accounts>> Service::AccountsFor(const Context& ctx, const tenant::ID& tenant,
                                                       const networkpairing::Device& device) const {
  if (!pharmacyScope(tenant) || device.RevokedAt || ctx.Done()) {
    return Fail(wrap(kErrCredentialsUnavailable, {ctx.Err()}));
  }
  if (!store_ || !now_ || !entropy_) return Fail(kErrCredentialsUnavailable);
  auto registry = networkpairing::Registry::New(store_, now_, entropy_);
  if (!registry) return Fail(kErrCredentialsUnavailable);
  auto current = (*registry)->Lookup(ctx, tenant, device.ID);
  if (!current) return Fail(wrap(kErrCredentialsUnavailable, {current.error(), ctx.Err()}));
  // The caller's copy must equal the registry's record in full; a stale copy is refused even if
  // its id is still enrolled.
  if (*current != device) return Fail(kErrCredentialsUnavailable);
  auto secretBytes = readCredentials(store_->Documents(), ctx, tenant, device);
  if (!secretBytes) return Fail(wrap(kErrCredentialsUnavailable, {secretBytes.error(), ctx.Err()}));
  auto accounts = factory_(tenant, device, std::move(*secretBytes));
  if (!accounts || !*accounts) {
    return Fail(wrap(kErrCredentialsUnavailable, {accounts ? Error() : accounts.error(), ctx.Err()}));
  }
  if (ctx.Done()) return Fail(wrap(kErrCredentialsUnavailable, {ctx.Err()}));
  return *accounts;
}

Error RequireUnclaimedInstance(const Context& ctx, store::Store* store, const tenant::ID& tenant,
                               std::string_view instanceID) {
  if (store == nullptr || !pharmacyScope(tenant) || instanceID.empty() || ctx.Done()) {
    return wrap(kErrCredentialsUnavailable, {ctx.Err()});
  }
  auto rec = store->Documents().Get(ctx, tenant, store::kNetworkPairing, instanceKey(instanceID));
  if (!rec) {
    // "Not found" is the good case here. Other read failures must not pass for an unclaimed
    // instance.
    return errors::Is(rec.error(), store::kErrNotFound) ? Error() : wrap(kErrCredentialsUnavailable, {rec.error()});
  }
  storedInstance claim;
  // Three outcomes: no record means free, a readable claim means denied, and a record that cannot
  // be decoded or does not fit its key means unavailable, so damage does not free an instance.
  if (decodeStored(rec->Payload, claim) && claim.InstanceID == instanceID && !claim.DeviceID.empty()) {
    return networkpairing::kErrPairingDenied;
  }
  return kErrCredentialsUnavailable;
}

}  // namespace veltrano::networkenrollment
