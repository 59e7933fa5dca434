/*
 * Builds, checks, seals, stores and reloads the workstation's pending pairing record. A new record
 * and one read from disk both end in pairingPendingFromRecord, so the same rules hold for either
 * before a caller gets a PairingPending. Creation asks InspectActivation for the state first,
 * writes only when no pairing is stored yet, then reads the file back and compares it with the
 * record it was given. Failed checks come back as kErrProfile, while errors from reading or
 * writing the file keep their own identity.
 */
#include "server/internal/bootstrap/pairing.h"

#include <algorithm>
#include <array>

#include "base/codec.h"
#include "base/path.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::bootstrap {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kIDBytes = 16;
constexpr std::size_t kMaxInstanceID = 64;

// Takes exactly 32 characters and refuses upper case, so one identifier has one spelling.
bool LowerHex32(std::string_view s) {
  return s.size() == 2 * kIDBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidAuthority(std::string_view instanceID, std::string_view instanceSecret) {
  return pendingSecret(instanceSecret) && networksetup::ValidIdentifier(instanceID) &&
         instanceID.size() <= kMaxInstanceID;
}

// The view borrows the array, so it has to be encoded before the array is wiped. The caller keeps
// from + n within 48.
std::string_view Bytes(const std::array<std::uint8_t, 48>& b, std::size_t from, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + from, n};
}

// 48 bytes from the source, or nothing on a failure or a short read.
bool Read48(rand::Source& entropy, std::array<std::uint8_t, 48>& out) { return !entropy.Read(out); }

}  // namespace

void to_json(json::Writer& w, const PairingInput&) {
  w.BeginObject();
  w.Key("secrets");
  w.String("redacted");
  w.EndObject();
}

// Decodes, then encodes again and compares, so one secret has one accepted text. 32 bytes are 256
// bits, but 43 characters carry 258; the two spare bits must be zero or the second text differs.
bool pendingSecret(std::string_view text) {
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return false;
  SecretBytes bytes(std::move(*raw));
  return bytes.size() == kSecretBytes && SecretText(codec::Base64URLEncode(bytes.View())).View() == text;
}

// Works on the text alone and does not look at the disk. After cleaning, a root is its own parent:
// "/" gives "/" and is refused, while "/srv/app" gives "/srv" and passes.
bool pairingPreconditions(std::string_view dir, std::string_view masterKey) {
  if (masterKey.size() != kMasterKeySize || !dir.starts_with('/')) return false;
  const std::string clean = path::Clean(dir);
  return path::Dir(clean) != clean;
}

// A set Error means failure, so callers write "if (validate())" for the bad case. The connection
// file is checked without a time, which lets a record load after its authority has expired.
Error PairingPending::validate() const {
  if (r_.Version != 2 || !networksetup::ValidDeviceName(r_.DeviceName) || !LowerHex32(r_.DeviceID) ||
      !pendingSecret(r_.Bearer.View()) || !parseServerConnectionStructure(r_.ServerConnection) ||
      !ValidAuthority(r_.InstanceID, r_.InstanceSecret.View()))
    return kErrProfile;
  return Error();
}

bool PairingPending::Demo() const {
  auto s = parseServerConnectionStructure(r_.ServerConnection);
  return s && s->Document.Demo;
}

Result<ServerDescriptor> PairingPending::CurrentServer(time::Time now) const {
  return ParseServerConnection(r_.ServerConnection, now);
}

Result<PairingPending> pairingPendingFromRecord(pairingRecord r) {
  PairingPending p(std::move(r));
  if (p.validate()) return Fail(kErrProfile);
  return p;
}

Result<PairingPending> NewPairingPending(const PairingInput& input, time::Time now, rand::Source* entropy) {
  if (now.IsZero() || entropy == nullptr || !networksetup::ValidDeviceName(input.DeviceName)) return Fail(kErrProfile);
  auto server = ParseServerConnection(input.ServerConnection, now);
  if (!server) return Fail(kErrProfile);
  pairingRecord r;
  r.Version = 2;
  r.DeviceName = input.DeviceName;
  r.ServerConnection = input.ServerConnection;

  // Each array is split the same way: bytes 0 to 15 become the identifier, bytes 16 to 47 the
  // secret.
  std::array<std::uint8_t, 48> authority{}, device{};
  // Declared after the arrays and so destroyed before them; every return below, failed reads
  // included, wipes both.
  struct Wipe {
    std::array<std::uint8_t, 48>& a;
    std::array<std::uint8_t, 48>& b;
    ~Wipe() {
      secret::Wipe(a.data(), a.size());
      secret::Wipe(b.data(), b.size());
    }
  } wipe{authority, device};

  // A demonstration server gets a generated identity and refuses a supplied one. "demo-" and 32
  // hex digits make 37 characters, within the limit of 64.
  if (server->Demo()) {
    if (!input.InstanceID.empty() || !input.InstanceSecret.empty()) return Fail(kErrProfile);
    if (!Read48(*entropy, authority)) return Fail(kErrProfile);
    r.InstanceID = "demo-" + codec::HexEncode(Bytes(authority, 0, kIDBytes));
    r.InstanceSecret = SecretText(codec::Base64URLEncode(Bytes(authority, kIDBytes, kSecretBytes)));
  } else {
    r.InstanceID = input.InstanceID;
    r.InstanceSecret = input.InstanceSecret;
  }
  // Runs before the second read, so a refused identity draws no device bytes.
  if (!ValidAuthority(r.InstanceID, r.InstanceSecret.View())) return Fail(kErrProfile);
  if (!Read48(*entropy, device)) return Fail(kErrProfile);
  r.DeviceID = codec::HexEncode(Bytes(device, 0, kIDBytes));
  r.Bearer = SecretText(codec::Base64URLEncode(Bytes(device, kIDBytes, kSecretBytes)));
  return pairingPendingFromRecord(std::move(r));
}

Result<SecretBytes> sealPairing(std::string_view masterKey, const PairingPending& pending) {
  if (pending.validate()) return Fail(kErrProfile);
  return sealDocument(masterKey, label::kPairingPending, kPairingJSONLimit, pending.record());
}

Result<PairingPending> LoadPairingPending(std::string_view dir, std::string_view masterKey) {
  if (!pairingPreconditions(dir, masterKey)) return Fail(kErrProfile);
  auto read = keyvault::ReadCiphertext(filePath(dir, kPairingFileName), kPairingFileCap);
  // Passed on unchanged, so a caller can tell a missing file from a damaged one.
  if (!read) return Fail(read.error());
  const SecretBytes sealed(std::move(*read));
  auto plain = openDocument(masterKey, label::kPairingPending, sealed.View());
  if (!plain || plain->size() > kPairingJSONLimit) return Fail(kErrProfile);
  pairingRecord r;
  if (decodeDocument(plain->View(), r)) return Fail(kErrProfile);
  // Canonical form: the record writes back to exactly the stored plaintext.
  auto again = documentJSON(r);
  // Text with other spacing or member order fails here even if it decodes to the same values.
  if (!again || again->View() != plain->View()) return Fail(kErrProfile);
  return pairingPendingFromRecord(std::move(r));
}

Error CreatePairingPending(std::string_view dir, std::string_view masterKey, const PairingPending& pending) {
  if (pending.validate()) return kErrProfile;
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  // In any other state the time for a first record is over, and even an identical one is refused.
  if (state->State != kStateAwaitingChoice && state->State != kStateAwaitingPairing) return keyvault::kErrKeyExists;
  if (state->State == kStateAwaitingChoice) {
    auto sealed = sealPairing(masterKey, pending);
    if (!sealed) return sealed.error();
    Error err = vaultWrites().Create(filePath(dir, kPairingFileName), sealed->View(), kPairingFileCap);
    // The file may have appeared since the inspection. That is not yet a failure: the comparison
    // below decides.
    if (err && !errors::Is(err, keyvault::kErrKeyExists)) return err;
  }
  auto stored = LoadPairingPending(dir, masterKey);
  if (!stored) return stored.error();
  auto a = documentJSON(stored->record());
  auto b = documentJSON(pending.record());
  // Compares the plaintext documents, so a repeated call with the same record succeeds without a
  // second write.
  if (!a || !b || a->View() != b->View()) return keyvault::kErrKeyExists;
  return Error();
}

// Hashes the sealed bytes and needs no master key, so a digest does not show that the file opens.
Result<Digest> pendingDigest(std::string_view dir) {
  auto read = keyvault::ReadCiphertext(filePath(dir, kPairingFileName), kPairingFileCap);
  if (!read) return Fail(read.error());
  const SecretBytes sealed(std::move(*read));
  return SHA256(sealed.View());
}

}  // namespace veltrano::bootstrap
