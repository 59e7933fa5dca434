/*
 * Stores and checks the administrator's password as an Argon2id text in one platform record. Reads
 * go through loadCredential, which tells a missing record from an undecodable one; writes go
 * through writeCredential, which names the version it expects so that of two competing writers one
 * is refused. Between them a password is derived under the stored salt for a check, or under a
 * fresh one for a write. Cheap input checks come before store access, and store access before the
 * costly derivation. Salts, keys and encoded texts are wiped once they are no longer needed.
 */
#include "server/internal/serveradmin/credentials.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <argon2.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/serveradmin/internal.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::serveradmin {

namespace {

using detail::kKeySize;
using detail::kSaltSize;

// The derivation cost: two passes over 19456 KiB, which is 19 MiB, in one lane. The stored text
// states the same figures in its fixed prefix, so the two must change together; otherwise a record
// still decodes but its key no longer matches.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
// Offsets in the stored text. 16 salt bytes take 22 unpadded base64 characters and 32 key bytes
// take 43, so the whole is 31 + 22 + 1 + 43 = 97 bytes.
constexpr std::size_t kSaltAt = detail::kCredentialPrefix.size();  // 31
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kSeparatorAt = kSaltAt + kSaltChars;  // 53
constexpr std::size_t kKeyAt = kSeparatorAt + 1;            // 54

// Compared with the comparison form of a new password, as whole strings.
constexpr std::array<std::string_view, 19> kRefusedWords = {
    "admin",        "administrator", "changeme",       "password",         "password123",
    "password1234", "veltrano",      "administrator1", "administrator123", "apotheke1234",
    "zerediva1234", "passwort1234",  "passwort12345",  "veltrano1234",     "veltrano12345",
    "123456789012", "qwertzuiopas",  "111111111111",   "letmein12345",
};

// One answer for a wrong user, a wrong password and a missing record, so the caller cannot tell
// them apart.
Error invalidCredentials() { return apperr::Unauthenticated("auth.invalid_credentials"); }

// A store failure as the surface answers it: the lost-ownership sentinel passes unchanged.
Error storeFailure(const Error& err) {
  if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable)) return err;
  return detail::unavailable(err);
}

// At most 1024 bytes, valid UTF-8 and at most 256 code points: what sign-in accepts before it derives.
bool withinCaps(std::string_view password) {
  // The two caps meet at 256 code points of four bytes each, which make exactly 1024 bytes.
  return password.size() <= detail::kMaxPasswordBytes && text::ValidUTF8(password) &&
         text::RuneCount(password) <= detail::kMaxPasswordRunes;
}

// Appends the unpadded standard base64 of secret bytes without leaving a second copy behind.
void appendBase64(std::string& out, std::string_view bytes) {
  std::string encoded = codec::Base64RawEncode(bytes);
  secret::WipeOnExit wipe(encoded);
  out += encoded;
}

// Decodes one field strictly to exactly size bytes and checks that it is spelt canonically.
bool decodeField(std::string_view field, std::size_t size, std::string& out) {
  // The 22 salt characters carry 132 bits for 128 bits of data, and the 43 key characters 258 for
  // 256. Encoding the result again and comparing catches a field whose spare bits are not zero, so
  // that each value has one accepted spelling.
  auto decoded = codec::Base64RawDecode(field);
  if (!decoded) return false;
  secret::WipeOnExit wipe_decoded(*decoded);
  if (decoded->size() != size) return false;
  std::string again = codec::Base64RawEncode(*decoded);
  secret::WipeOnExit wipe_again(again);
  if (again != field) return false;
  // A copy, because the decoded buffer is wiped on return; wiping out is left to the caller.
  out.assign(*decoded);
  return true;
}

// The offered password against the stored key, with the context checked around the derivation.
Error checkPassword(const Context& ctx, const detail::SaltAndKey& stored, std::string_view password) {
  if (Error err = ctx.Err()) return detail::unavailable(err);
  auto key = detail::deriveCredential(password, stored.salt);
  if (!key) return detail::unavailable(key.error());
  secret::WipeOnExit wipe(*key);
  // The derivation takes time and does not watch the context, so a request that ended meanwhile is
  // reported as such and not as a wrong password.
  if (Error err = ctx.Err()) return detail::unavailable(err);
  if (!crypto::EqualSecretString(*key, stored.key)) return invalidCredentials();
  return {};
}

// Writes the credential for password under salt at the expected version. A write refused with race_a
// or race_b answers lost.
Error writeCredential(const Context& ctx, store::Store* st, std::string_view password, std::string_view salt,
                      std::int64_t expected, const Error& race_a, const Error& race_b, const Error& lost) {
  store::PutRequest req;
  req.ID = std::string(kCredentialID);
  req.ExpectedVersion = expected;
  // Bound while the payload is still empty, so that it covers each return after the text is moved
  // in.
  secret::WipeOnExit wipe_payload(req.Payload);
  auto text = detail::encodeCredential(password, salt);
  if (!text) return detail::unavailable(text.error());
  req.Payload = std::move(*text);
  // Last check before the write: a request that ended during the derivation stores nothing.
  if (Error err = ctx.Err()) return detail::unavailable(err);
  auto put = st->Documents().Put(ctx, tenant::PlatformScope, store::kSettings, req);
  if (put) {
    // The store hands back the written record, whose payload is the credential again.
    secret::Wipe(put->Payload);
    return {};
  }
  if (errors::Is(put.error(), race_a) || errors::Is(put.error(), race_b)) return lost;
  return storeFailure(put.error());
}

}  // namespace

namespace detail {

// Without a cause the bare marker is returned; with one, the cause stays reachable through
// errors::Is, which is how a caller recognises a cancelled context.
Error unavailable(const Error& cause) {
  const apperr::Error marker = apperr::New("internal.unavailable");
  if (!cause) return marker;
  return contextfault::Wrap(marker.Wrap(cause), cause);
}

// The same password and salt always give the same key, which is what makes a later check possible.
// On success the caller owns the key and has to wipe it.
Result<std::string> deriveCredential(std::string_view password, std::string_view salt) {
  std::string key(kKeySize, '\0');
  const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    secret::Wipe(key);
    return Fail(errors::Errorf("%w: %s", kErrDerivation, argon2_error_message(rc)));
  }
  return key;
}

Result<std::string> encodeCredential(std::string_view password, std::string_view salt) {
  auto key = deriveCredential(password, salt);
  if (!key) return Fail(key.error());
  secret::WipeOnExit wipe(*key);
  std::string text;
  // Reserved once, so that no reallocation leaves a partial copy in freed memory.
  text.reserve(kCredentialSize);
  text += kCredentialPrefix;
  appendBase64(text, salt);
  text += '$';
  appendBase64(text, *key);
  return text;
}

// The length is tested first, which keeps the index of the separator in range. The prefix must
// match as a whole, so a text with another version or other costs is refused and never derived
// with the wrong figures.
std::optional<SaltAndKey> decodeCredential(std::string_view payload) {
  if (payload.size() != kCredentialSize || !payload.starts_with(kCredentialPrefix) || payload[kSeparatorAt] != '$') {
    return std::nullopt;
  }
  SaltAndKey out;
  if (!decodeField(payload.substr(kSaltAt, kSaltChars), kSaltSize, out.salt) ||
      !decodeField(payload.substr(kKeyAt), kKeySize, out.key)) {
    // The salt may already be filled when the key turns out to be bad.
    secret::Wipe(out.salt);
    secret::Wipe(out.key);
    return std::nullopt;
  }
  return out;
}

// The order decides which code is reported: too long, malformed, too short, refused word. An
// invalid byte counts as one code point, so 257 of them are too long before they are malformed.
Error credentialPasswordPolicy(std::string_view password) {
  const auto refuse = [](std::string code, apperr::Params params = {}) {
    return apperr::NewValidation().AddWithParams(apperr::MustField("password"), std::move(code), params).Err();
  };
  const std::size_t runes = text::RuneCount(password);
  if (password.size() > kMaxPasswordBytes || runes > kMaxPasswordRunes) {
    return refuse("validation.too_long", apperr::MustParams({{"maxLength", kMaxPasswordRunes}}));
  }
  if (!text::ValidUTF8(password)) return refuse("validation.malformed");
  if (runes < kMinPasswordRunes) {
    return refuse("validation.too_short", apperr::MustParams({{"minLength", kMinPasswordRunes}}));
  }
  std::string form = crypto::Normalize(password);
  secret::WipeOnExit wipe(form);
  // Blanks count towards the length but not in the comparison. "A D M I N I S T R A T O R" has 25
  // code points and passes the length test, then becomes "administrator" and is refused.
  std::erase(form, ' ');
  if (std::find(kRefusedWords.begin(), kRefusedWords.end(), form) != kRefusedWords.end()) {
    return refuse("auth.password_policy_violated");
  }
  return {};
}

// A missing record is a normal result with required set, not an error. When a record is found, the
// caller must wipe the salt and key it receives.
Result<LoadedCredential> loadCredential(const Context& ctx, store::Store* st) {
  if (st == nullptr) return Fail(unavailable());
  auto rec = st->Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kCredentialID);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) {
      LoadedCredential none;
      none.required = true;
      return none;
    }
    return Fail(storeFailure(rec.error()));
  }
  secret::WipeOnExit wipe(rec->Payload);
  auto decoded = decodeCredential(rec->Payload);
  if (!decoded) return Fail(unavailable(kErrUndecodable));
  LoadedCredential out;
  out.stored = std::move(*decoded);
  out.version = rec->Version;
  return out;
}

}  // namespace detail

Result<bool> ReadRequired(const Context& ctx, store::Store* st) {
  auto loaded = detail::loadCredential(ctx, st);
  if (!loaded) return Fail(loaded.error());
  // Just the flag is wanted, but the record had to be decoded to rule out an undecodable one.
  secret::Wipe(loaded->stored.salt);
  secret::Wipe(loaded->stored.key);
  return loaded->required;
}

Result<bool> Credentials::Required(const Context& ctx) const {
  if (!usable()) return Fail(detail::unavailable());
  return ReadRequired(ctx, st_);
}

Result<std::string> Credentials::readSalt(const Context& ctx) {
  std::string salt(kSaltSize, '\0');
  Error err;
  {
    std::lock_guard lock(entropyMu_);
    err = entropy_->Read(std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  // A failure of the random source takes precedence over an ended context. Either way the possibly
  // half-filled salt is wiped.
  if (!err) err = ctx.Err();
  if (err) {
    secret::Wipe(salt);
    return Fail(detail::unavailable(err));
  }
  return salt;
}

Error Credentials::Initialize(const Context& ctx, std::string_view password) {
  if (Error err = detail::credentialPasswordPolicy(password)) return err;
  auto required = Required(ctx);
  if (!required) return required.error();
  const Error completed = apperr::Conflict("setup.already_completed");
  // Ends before the salt and the derivation, so a repeated setup costs one read.
  if (!*required) return completed;
  auto salt = readSalt(ctx);
  if (!salt) return salt.error();
  secret::WipeOnExit wipe(*salt);
  // Version 0 asks for a creation. If another one got in after the read above, the store refuses
  // and the answer is the same as for an existing record.
  return writeCredential(ctx, st_, password, *salt, 0, store::kErrAlreadyExists, store::kErrVersionConflict, completed);
}

// The user name and the caps are checked before anything is read, so such input gets the same
// answer even when the store is unusable.
Error Credentials::Verify(const Context& ctx, std::string_view username, std::string_view password) const {
  if (username != kAdministratorUser || !withinCaps(password)) return invalidCredentials();
  if (!usable()) return detail::unavailable();
  auto loaded = detail::loadCredential(ctx, st_);
  if (!loaded) return loaded.error();
  secret::WipeOnExit wipe_salt(loaded->stored.salt);
  secret::WipeOnExit wipe_key(loaded->stored.key);
  if (loaded->required) return invalidCredentials();
  return checkPassword(ctx, loaded->stored, password);
}

// The new password is judged before the current one, so a policy error appears even if the current
// password is wrong. Writing at the version that was loaded ties the write to the very record the
// current password was checked against.
Error Credentials::Change(const Context& ctx, std::string_view current, std::string_view next) {
  if (!usable()) return detail::unavailable();
  if (Error err = detail::credentialPasswordPolicy(next)) return err;
  if (!withinCaps(current)) return invalidCredentials();
  auto loaded = detail::loadCredential(ctx, st_);
  if (!loaded) return loaded.error();
  secret::WipeOnExit wipe_salt(loaded->stored.salt);
  secret::WipeOnExit wipe_key(loaded->stored.key);
  if (loaded->required) return invalidCredentials();
  if (Error err = checkPassword(ctx, loaded->stored, current)) return err;
  auto salt = readSalt(ctx);
  if (!salt) return salt.error();
  secret::WipeOnExit wipe(*salt);
  // The record changed or vanished since it was read: another change won.
  return writeCredential(ctx, st_, next, *salt, loaded->version, store::kErrVersionConflict, store::kErrNotFound,
                         invalidCredentials());
}

}  // namespace veltrano::serveradmin
