/*
 * Keeps a 32-byte key sealed on disk and hands it out after checking it. AccountID turns a
 * directory and a role into one identifier, which Open uses both as the vault file's name and as
 * the entropy of the seal, so a blob is tied to the place it was made for. Load and ReplaceKey
 * work through the Store interface and read the key back after writing. ValidateVaultContents
 * stands apart: it lists the directory and opens the file without unsealing it.
 */
#include "server/internal/keyvault/vault.h"

#include <array>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/internal/keyvault/guard.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::keyvault {
namespace {

using detail::SameBytes;
using detail::Wipe;
using detail::WipeOnExit;

bool KnownRole(std::string_view role) { return role == "server" || role == "desktop"; }

// The vault file: the key sealed for this user with the account identifier as entropy.
class SealedFile final : public Store, public KeyReplacer {
 public:
  SealedFile(std::string path, std::string entropy, DataProtection protection)
      : path_(std::move(path)), entropy_(std::move(entropy)), protection_(std::move(protection)) {}

  Error Create(std::string_view key) override {
    if (key.size() != kMasterKeySize) return kErrInvalidKey;
    auto blob = Seal(key);
    if (!blob) return blob.error();
    Error err = CreateCiphertext(path_, *blob, kVaultFileLimit);
    Wipe(*blob);
    return err;
  }

  Result<std::string> Read() override {
    auto blob = ReadCiphertext(path_, kVaultFileLimit);
    // The read error goes up unchanged: Load tells a missing key from other failures by it and
    // creates one just for the former.
    if (!blob) return blob;
    auto key = Unseal(*blob);
    Wipe(*blob);
    return key;
  }

  Error ReplaceKey(std::string_view old_key, std::string_view new_key) override {
    if (old_key.size() != kMasterKeySize || new_key.size() != kMasterKeySize) return kErrInvalidKey;
    auto blob = ReadCiphertext(path_, kVaultFileLimit);
    if (!blob) return blob.error();
    // The blob is needed until the replacement below, with several returns in between, so its wipe
    // is tied to the scope.
    WipeOnExit blob_wipe(*blob);
    auto stored = Unseal(*blob);
    if (!stored) return stored.error();
    const bool same = SameBytes(*stored, old_key);
    Wipe(*stored);
    if (!same) return kErrReadbackFailed;
    auto next = Seal(new_key);
    if (!next) return next.error();
    // From exactly the bytes just read: a file changed meanwhile is left as it is.
    Error err = ReplaceCiphertext(path_, *blob, *next, kVaultFileLimit);
    Wipe(*next);
    return err;
  }

 private:
  Result<std::string> Seal(std::string_view key) const { return protection_.Protect(key, entropy_); }

  Result<std::string> Unseal(std::string_view blob) const {
    auto key = protection_.Unprotect(blob, entropy_);
    if (key && key->size() != kMasterKeySize) {
      Wipe(*key);
      return Fail(kErrInvalidKey);
    }
    return key;
  }

  std::string path_;
  std::string entropy_;
  DataProtection protection_;
};

// The store's key, which must be exactly 32 bytes.
Result<std::string> ReadValidKey(Store& store) {
  // SealedFile checks the length already, but another Store may return anything: 31 bytes are
  // wiped here and become kErrInvalidKey.
  auto key = store.Read();
  if (key && key->size() != kMasterKeySize) {
    Wipe(*key);
    return Fail(kErrInvalidKey);
  }
  return key;
}

Result<std::string> SHA256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return Fail(kErrStorageUnavailable);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// Compares cleaned paths as text; dir must have no trailing slash. For dir /a/vault, /a/vault/x is
// inside and /a/vault-secret/x is not, because the byte after the prefix is '-'. The size test
// comes first so that this byte exists.
bool Inside(std::string_view p, std::string_view dir) {
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

}  // namespace

Result<std::string> AccountID(std::string_view dir, std::string_view role) {
  if (!KnownRole(role)) return Fail(kErrStorageUnavailable);
  auto cleaned = detail::LocalVaultPath(dir);
  if (!cleaned) return Fail(cleaned.error());
  std::string input(kAccountPrefix);
  input += role;
  // Appended as a char: a string literal would end at its NUL and add nothing.
  input += '\0';
  // The folding goes into the digest alone; Open builds the file path from the directory in its
  // own case.
  input += text::ToLower(*cleaned);
  auto digest = SHA256Hex(input);
  if (!digest) return Fail(digest.error());
  return std::string(role) + "." + *digest;
}

Result<std::shared_ptr<Store>> Open(std::string_view dir, std::string_view role, ProtectionOptions protection) {
  auto id = AccountID(dir, role);
  if (!id) return Fail(id.error());
  auto cleaned = detail::LocalVaultPath(dir);
  if (!cleaned) return Fail(cleaned.error());
  auto sealer = DataProtection::New(std::move(protection));
  if (!sealer) return Fail(sealer.error());
  // The vault directory may hold the vault file alone.
  auto secret = detail::LocalVaultPath(sealer->SecretPath());
  if (!secret || Inside(*secret, *cleaned)) return Fail(kErrStorageUnavailable);
  // Built before id is moved into the entropy below, so the two lines must keep this order.
  std::string file = *cleaned + "/" + *id + std::string(kVaultFileSuffix);
  return std::make_shared<SealedFile>(std::move(file), std::move(*id), std::move(*sealer));
}

Result<std::string> Load(const std::shared_ptr<Store>& store, bool create) {
  if (!store) return Fail(kErrStorageUnavailable);
  auto key = ReadValidKey(*store);
  if (key) return key;
  // A key that is present but cannot be opened ends here, so creation is not tried over it.
  if (!errors::Is(key.error(), kErrKeyMissing)) return key;
  if (!create) return Fail(kErrKeyMissing);
  auto drawn = rand::Bytes(kMasterKeySize);
  if (!drawn) return Fail(kErrStorageUnavailable);
  WipeOnExit drawn_wipe(*drawn);
  const Error created = store->Create(*drawn);
  // Another process that created the key first wins; its key is the one to use.
  if (created && !errors::Is(created, kErrKeyExists)) return Fail(created);
  auto back = ReadValidKey(*store);
  if (!back) return back;
  // After kErrKeyExists the stored key is another writer's and would differ from the drawn one, so
  // the comparison is made just for a create that succeeded.
  if (!created && !SameBytes(*back, *drawn)) {
    Wipe(*back);
    return Fail(kErrReadbackFailed);
  }
  return back;
}

Error ReplaceKey(const std::shared_ptr<Store>& store, std::string_view old_key, std::string_view new_key) {
  if (old_key.size() != kMasterKeySize || new_key.size() != kMasterKeySize) return kErrInvalidKey;
  // A cast from a null pointer gives null, so an empty store and one that cannot replace end in
  // the same error.
  auto* replacer = dynamic_cast<KeyReplacer*>(store.get());
  if (replacer == nullptr) return kErrStorageUnavailable;
  if (Error err = replacer->ReplaceKey(old_key, new_key)) return err;
  // The new key is already written by now: an error from here on does not mean that the old one is
  // still stored.
  auto back = ReadValidKey(*store);
  if (!back) return back.error();
  const bool same = SameBytes(*back, new_key);
  Wipe(*back);
  return same ? Error() : kErrReadbackFailed;
}

Error ValidateVaultContents(std::string_view dir, std::string_view role) {
  auto id = AccountID(dir, role);
  if (!id) return id.error();
  const std::string file = *id + std::string(kVaultFileSuffix);
  auto guard = detail::GuardDirectory(dir, false);
  if (!guard) return guard.error();
  // The listing gets its own descriptor: closedir closes it, the guard keeps its own.
  const int copy = openat(guard->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return kErrStorageUnavailable;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    (void)close(copy);
    return kErrStorageUnavailable;
  }
  Error result;
  bool found = false;
  for (;;) {
    // readdir returns null both at the end and on failure. errno tells them apart, and it is
    // cleared before each call because a success need not reset it.
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = kErrStorageUnavailable;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name != file) {
      result = kErrInvalidKey;
      break;
    }
    found = true;
  }
  (void)closedir(listing);
  if (result || !found) return result;
  // The right name is not enough: the file must also open as a private one, which a group-readable
  // mode fails.
  auto opened = detail::OpenPrivateFile(guard->get(), file);
  return opened ? Error() : opened.error();
}

}  // namespace veltrano::keyvault
