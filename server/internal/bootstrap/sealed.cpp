/*
 * Encrypts JSON text under a key ring built from the master key for each call, and keeps changing
 * records as numbered files. A write lists the existing generations, takes the highest number plus
 * one, has the caller build the JSON for that number, seals it, creates the file and only then
 * prunes. A read goes the other way, from file to plaintext, and needs the same label. Failures
 * mostly collapse into kErrProfile; a missing private file and a failed creation keep the key
 * vault's error.
 */
#include "server/internal/bootstrap/sealed.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <dirent.h>
#include <openssl/sha.h>

#include "base/format.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::bootstrap {

void to_json(json::Writer& w, const SecretBytes& b) { w.Bytes(b.Span()); }

Error from_json(const json::Value& j, SecretBytes& out, json::Decoder& d) {
  std::vector<std::uint8_t> raw;
  Error err = json::detail::DecodeBytes(j, raw, d);
  if (!err) out = SecretBytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Runs on failure as well, so that decoded secret bytes do not linger in the vector's freed
  // memory.
  secret::Wipe(raw.data(), raw.size());
  return err;
}

void to_json(json::Writer& w, const SecretText& t) { w.String(t.View()); }

Error from_json(const json::Value& j, SecretText& out, json::Decoder& d) {
  // JSON null is accepted and leaves the target as it was.
  if (j.IsNull()) return Error();
  if (!j.IsString()) return d.TypeError(j, "string");
  out = SecretText(j.Text());
  return Error();
}

void to_json(json::Writer& w, const Digest& d) {
  w.BeginArray();
  for (std::uint8_t b : d.bytes) w.Uint(b);
  w.EndArray();
}

Error from_json(const json::Value& j, Digest& out, json::Decoder& d) {
  if (j.IsNull()) return Error();
  if (!j.IsArray()) return d.TypeError(j, "[32]uint8");
  const auto& items = j.Items();
  if (items.size() != out.bytes.size())
    return d.InvalidValue("[32]uint8", errors::Errorf("%d elements", static_cast<std::int64_t>(items.size())));
  // Elements are collected in a separate digest, so one that fails to decode leaves out unchanged.
  Digest next;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint8_t b = 0;
    if (Error err = d.Decode(items[i], b)) return err;
    next.bytes[i] = b;
  }
  out = next;
  return Error();
}

Digest SHA256(std::string_view data) {
  Digest d;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.bytes.data());
  return d;
}

Result<crypto::Keyring> profileKeyring(std::string_view masterKey) {
  if (masterKey.size() != kMasterKeySize) return Fail(kErrProfile);
  auto key = crypto::NewMasterKey(masterKey);
  if (!key) return Fail(kErrProfile);
  auto ring = crypto::NewKeyring(*key);
  if (!ring) return Fail(kErrProfile);
  return ring;
}

Result<SecretBytes> sealJSON(std::string_view masterKey, std::string_view label, std::size_t limit,
                             std::string_view json) {
  auto ring = profileKeyring(masterKey);
  if (!ring) return Fail(ring.error());
  // The limit applies to the plaintext; text of exactly limit bytes is accepted.
  if (json.size() > limit) return Fail(kErrProfile);
  auto sealed = ring->SealIn(tenant::PlatformScope, crypto::Purpose::kDocument, label, json);
  if (!sealed) return Fail(kErrProfile);
  return SecretBytes(std::move(*sealed));
}

Result<SecretBytes> openDocument(std::string_view masterKey, std::string_view label, std::string_view sealed) {
  auto ring = profileKeyring(masterKey);
  if (!ring) return Fail(ring.error());
  auto plain = ring->OpenIn(tenant::PlatformScope, crypto::Purpose::kDocument, label, sealed);
  if (!plain) return Fail(kErrProfile);
  return SecretBytes(std::move(*plain));
}

std::string filePath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string sealedGenerationName(std::string_view prefix, std::uint64_t n) {
  return Sprintf("%s%020d.sealed", prefix, n);
}

Result<SecretBytes> readPrivateFile(const std::string& path, std::int64_t cap) {
  auto read = keyvault::ReadCiphertext(path, cap);
  // Absence stays distinguishable, because callers may treat a missing file as a normal state.
  if (!read) return Fail(errors::Is(read.error(), keyvault::kErrKeyMissing) ? read.error() : kErrProfile);
  return SecretBytes(std::move(*read));
}

Result<std::vector<std::string>> directoryNames(std::string_view dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(std::string(dir).c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Fail(kErrProfile);
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    out.emplace_back(e->d_name);
  }
  // Saved before closedir, which may overwrite errno.
  const int listErr = errno;
  ::closedir(d);
  if (listErr != 0) return Fail(kErrProfile);
  return out;
}

Result<std::vector<std::uint64_t>> sealedGenerations(std::string_view dir, std::string_view prefix) {
  auto names = directoryNames(dir);
  if (!names) return Fail(names.error());
  constexpr std::string_view kSuffix = ".sealed";
  std::vector<std::uint64_t> out;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // A name without the ending passes this point and is dropped by the comparison with the
    // rebuilt name.
    if (rest.size() >= kSuffix.size() && rest.ends_with(kSuffix)) rest.remove_suffix(kSuffix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // For an unsigned number from_chars takes neither a sign nor leading space, and the end check
    // rejects trailing characters.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || n == 0) continue;
    // Rebuilding the name admits one spelling per number: "tls-1.sealed" parses as 1 but is
    // rebuilt with 20 digits.
    if (sealedGenerationName(prefix, n) != name) continue;
    out.push_back(n);
  }
  // Directory order is arbitrary; the writer relies on back() being the newest and on ascending
  // order for pruning.
  std::sort(out.begin(), out.end());
  return out;
}

Result<SecretBytes> openSealedGeneration(std::string_view dir, std::string_view prefix, std::string_view label,
                                         std::uint64_t n, std::string_view masterKey) {
  const std::string p = filePath(dir, sealedGenerationName(prefix, n));
  Result<std::string> read = Fail(kErrProfile);
  // Three reads with two pauses of 150 ms add at most 300 ms of waiting; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < detail::kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(detail::kReadRetryPause);
    read = keyvault::ReadCiphertext(p, kGenerationFileCap);
    if (read || !errors::Is(read.error(), keyvault::kErrStorageUnavailable)) break;
  }
  // A missing generation gives kErrProfile too, unlike readPrivateFile.
  if (!read) return Fail(kErrProfile);
  SecretBytes sealed(std::move(*read));
  return openDocument(masterKey, label, sealed.View());
}

Error writeSealedGenerationJSON(std::string_view dir, std::string_view prefix, std::string_view label,
                                std::string_view masterKey,
                                const std::function<Result<SecretBytes>(std::uint64_t)>& build) {
  auto listed = sealedGenerations(dir, prefix);
  if (!listed) return listed.error();
  // Counts from the highest listed name, readable or not, so gaps left by pruning are not
  // refilled.
  const std::uint64_t n = listed->empty() ? 1 : listed->back() + 1;
  if (n > kMaxGeneration) return kErrProfile;
  auto json = build(n);
  if (!json) return kErrProfile;
  if (json->size() > kGenerationJSONLimit) return kErrProfile;
  auto sealed = sealJSON(masterKey, label, kGenerationJSONLimit, json->View());
  if (!sealed) return sealed.error();
  // The error is returned as it is, so a caller can recognise a name that already exists, and the
  // older generations stay untouched.
  if (Error err =
          vaultWrites().Create(filePath(dir, sealedGenerationName(prefix, n)), sealed->View(), kGenerationFileCap))
    return err;
  for (std::uint64_t m : *listed) {
    // With n = 5 the loop handles 1 and 2 and breaks at 3, since 3 + 3 > 5. Adding to m avoids the
    // unsigned wrap that n - 3 would have for small n.
    if (m + kKeptGenerations > n) break;
    // Only files that open under this key and label are ours to remove; anything else stays.
    if (!openSealedGeneration(dir, prefix, label, m, masterKey)) continue;
    (void)vaultWrites().Remove(filePath(dir, sealedGenerationName(prefix, m)));
  }
  return Error();
}

}  // namespace veltrano::bootstrap
