/*
 * Turns a validated identity into a prefixed, MAC-sealed session token and back, and derives
 * signers bound to one workstation of one pharmacy. Issuing encodes the identity with whole-second
 * times and seals it; verifying goes the other way, from prefix to envelope, decoding, binding,
 * stated times and finally expiry. A device-bound signer works under its own derived key and
 * label, and puts a random nonce before the payload. Signers are set up completely before they are
 * handed out as const. After that, the random source shared by a parent and its derived signers is
 * read under one lock.
 */
#include <mutex>

#include "base/codec.h"
#include "base/format.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/labels.h"
#include "server/internal/auth/payload.h"

namespace veltrano::auth {

// The one mutable part of a signer family: the main signer and every device-bound signer derived from
// it read nonces through one record.
struct Signer::Entropy {
  // Serializes reads of source, since parent and derived signers may issue on different threads at
  // once.
  std::mutex mu;
  std::shared_ptr<rand::Source> source;
};

namespace {

constexpr std::size_t kMaxDeviceIDBytes = 128;
constexpr std::size_t kEnrollmentHexDigits = 32;

// Space sorts below '!' and is refused. Bytes from 0x80 up fail one bound or the other, whether
// char is signed or not. An empty string passes, so the caller tests for that itself.
bool PrintableASCII(std::string_view s) {
  for (const char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool IsLowerHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Signer::Signer() : now_([] { return time::Now(); }), entropy_(std::make_shared<Entropy>()) {
  entropy_->source = rand::SystemSource();
}

// Exactly kMaxLifetime is allowed, the same limit Verify applies to stated times. A later lifetime
// option replaces an earlier one.
SignerOption WithLifetime(time::Duration d) {
  return [d](Signer& s) -> Error {
    if (d <= time::Duration::zero()) return errors::Errorf("%w: lifetime %v is not positive", kErrUnusableSigner, d);
    if (d > kMaxLifetime) {
      return errors::Errorf("%w: lifetime %v exceeds the absolute maximum %v", kErrUnusableSigner, d, kMaxLifetime);
    }
    s.lifetime_ = d;
    return {};
  };
}

// The null test runs when the option is applied, so NewSigner reports the error instead of the
// first call that needs the time.
SignerOption WithClock(Clock now) {
  return [now = std::move(now)](Signer& s) -> Error {
    if (!now) return errors::Errorf("%w: nil clock", kErrUnusableSigner);
    s.now_ = now;
    return {};
  };
}

SignerOption WithRandom(std::shared_ptr<rand::Source> source) {
  return [source = std::move(source)](Signer& s) -> Error {
    if (!source) return errors::Errorf("%w: nil random source", kErrUnusableSigner);
    s.entropy_->source = source;
    return {};
  };
}

Result<std::shared_ptr<const Signer>> NewSigner(std::string_view key, const std::vector<SignerOption>& options) {
  if (key.size() < kMinKeySize) {
    return Fail(errors::Errorf("%w: signing key is %d bytes, at least %d required", kErrUnusableSigner, key.size(),
                               kMinKeySize));
  }
  std::shared_ptr<Signer> s(new Signer());
  s->envelope_ = macEnvelope(std::string(key), detail::kSessionLabel);
  // Options run in the given order, and the first error discards the half-configured signer.
  for (const auto& option : options) {
    if (Error err = option(*s)) return Fail(err);
  }
  return std::shared_ptr<const Signer>(std::move(s));
}

// A failed read wipes whatever was written to the buffer and returns the bare sentinel, without
// the source's own error text.
Result<std::string> Signer::nonce() const {
  std::string buf(kNonceSize, '\0');
  std::lock_guard lock(entropy_->mu);
  if (Error err = entropy_->source->Read(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()))) {
    secret::Wipe(buf);
    return Fail(kErrUnusableSigner);
  }
  return buf;
}

Result<std::string> Signer::Issue(const Identity& identity) const {
  if (Error err = identity.Validate()) return Fail(err);
  // Verify repeats this test, so a device-bound signer neither issues nor accepts a session
  // outside its pharmacy.
  if (DeviceBound() && (identity.Scope != authz::Scope::Tenant || identity.Tenant != device_tenant_)) {
    return Fail(kErrUnusableSigner);
  }
  // The payload stores whole seconds, so the fraction goes before the lifetime is added:
  // 12:00:00.9 is issued as 12:00:00 and expires a full lifetime after that.
  const time::Time issued = now_().UTC().Truncate(std::chrono::seconds(1));
  const time::Time expires = issued + lifetime_;
  auto payload = detail::encodePayload(identity, issued.Unix(), expires.Unix());
  if (!payload) return Fail(payload.error());
  std::string_view prefix = kSessionPrefix;
  if (DeviceBound()) {
    auto n = nonce();
    if (!n) return Fail(n.error());
    *payload = std::move(*n) + *payload;
    prefix = kDeviceSessionPrefix;
  }
  auto sealed = envelope_.seal(*payload);
  if (!sealed) return Fail(sealed.error());
  return std::string(prefix) + *sealed;
}

Result<Session> Signer::Verify(std::string_view token) const {
  const std::string_view prefix = DeviceBound() ? kDeviceSessionPrefix : kSessionPrefix;
  if (!token.starts_with(prefix)) return Fail(detail::BadToken("wrong format prefix"));
  auto opened = envelope_.open(token.substr(prefix.size()));
  if (!opened) return Fail(opened.error());
  // This view points into opened, which has to stay alive until decoding is done.
  std::string_view payload = *opened;
  if (DeviceBound()) {
    if (payload.size() < kNonceSize) return Fail(detail::BadToken("device nonce is missing"));
    payload.remove_prefix(kNonceSize);
  }
  auto raw = detail::decodePayload(payload);
  if (!raw) return Fail(raw.error());
  if (DeviceBound() && (raw->identity.Scope != authz::Scope::Tenant || raw->identity.Tenant != device_tenant_)) {
    return Fail(kErrUnreadableToken);
  }
  // The limit is the absolute maximum, not lifetime_, so shortening the configured lifetime does
  // not refuse tokens issued earlier under a longer one.
  const std::int64_t now_s = now_().UTC().Unix();
  const auto max_life =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxLifetime).count());
  if (Error err = detail::CheckStatedTimes(raw->issued, raw->expires, now_s, max_life,
                                           "lifetime exceeds the absolute maximum")) {
    return Fail(err);
  }
  // Expiry is exclusive: the second equal to expires is already too late.
  if (now_s >= raw->expires) return Fail(apperr::Unauthenticated("auth.session_expired").Wrap(kErrSessionExpired));
  Session s;
  s.Subject = std::move(raw->identity.Subject);
  s.Scope = raw->identity.Scope;
  s.Tenant = std::move(raw->identity.Tenant);
  s.Role = raw->identity.Role;
  s.Version = raw->identity.Version;
  s.IssuedAt = time::Time::FromUnix(raw->issued);
  s.ExpiresAt = time::Time::FromUnix(raw->expires);
  return s;
}

Result<std::shared_ptr<const Signer>> Signer::ForEnrollment(const tenant::ID& pharmacy, std::string_view device_id,
                                                            std::string_view enrollment_id) const {
  // Exactly the text that 16 bytes encode to; upper-case digits are a different text.
  if (enrollment_id.size() != kEnrollmentHexDigits || !IsLowerHex(enrollment_id)) return Fail(kErrUnusableSigner);
  return forDeviceBinding(pharmacy, device_id, &enrollment_id);
}

// A null enrollment_id means no enrollment, which derives a different key from the same device id.
// A device-bound signer cannot be the parent, so derivation stays one level deep.
Result<std::shared_ptr<const Signer>> Signer::forDeviceBinding(const tenant::ID& pharmacy, std::string_view device_id,
                                                               const std::string_view* enrollment_id) const {
  if (envelope_.key().size() < kMinKeySize || DeviceBound() || pharmacy.Validate() || pharmacy.IsPlatform() ||
      device_id.empty() || device_id.size() > kMaxDeviceIDBytes || !PrintableASCII(device_id)) {
    return Fail(kErrUnusableSigner);
  }
  // Without an enrollment id, a device id ending in the marker and an enrollment id would derive the
  // key of that enrollment.
  if (enrollment_id == nullptr && device_id.find(detail::kEnrollmentMarker) != std::string_view::npos) {
    return Fail(kErrUnusableSigner);
  }
  // The length is given explicitly because a string_view made from the literal "\0" alone would be
  // empty. The zero byte ends the pharmacy text before the device id, and a printable device id
  // cannot contain one.
  static constexpr char kZero[1] = {0};
  const std::string_view zero(kZero, 1);
  Result<std::array<std::uint8_t, 32>> sum =
      enrollment_id != nullptr
          ? detail::HMACSHA256(envelope_.key(), {detail::kDeviceKeyLabel, zero, pharmacy.String(), zero, device_id,
                                                 detail::kEnrollmentMarker, *enrollment_id})
          : detail::HMACSHA256(envelope_.key(), {detail::kDeviceKeyLabel, zero, pharmacy.String(), zero, device_id});
  if (!sum) return Fail(sum.error());
  std::string derived(reinterpret_cast<const char*>(sum->data()), sum->size());
  secret::Wipe(sum->data(), sum->size());
  secret::WipeOnExit wipe(derived);
  // NewSigner gives the child a plain session envelope and its own random record; both are
  // replaced below before anyone else holds the child.
  auto child = NewSigner(derived, {WithClock(now_), WithLifetime(lifetime_)});
  if (!child) return Fail(child.error());
  // The object was created non-const, so casting the const away for this last setup is defined
  // behavior.
  auto s = std::const_pointer_cast<Signer>(*child);
  s->device_tenant_ = pharmacy;
  s->envelope_ = macEnvelope(derived, detail::kDeviceSessionLabel);
  s->entropy_ = entropy_;
  return std::shared_ptr<const Signer>(std::move(s));
}

}  // namespace veltrano::auth
