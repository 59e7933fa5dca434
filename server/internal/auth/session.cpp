/*
 * Turns an identity and its two times into the token's binary payload and back, and answers what a
 * verified session may be used for. Encoder and decoder share the wire tables and must agree on
 * the byte offsets. Identity::Validate covers rules the encoder leaves out, such as a non-empty
 * subject and a tenant that fits the scope, while the decoder tests these again on the way in. The
 * Session methods then compare the revocation counter and the pharmacy, and CookieOptionsFor
 * derives the cookie's attributes.
 */
#include <array>

#include "base/codec.h"
#include "base/format.h"
#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/payload.h"

namespace veltrano::auth {

namespace detail {

namespace {

// Both tables and their inverses are fixed: a token's wire codes must read the same in every build.
constexpr std::array<std::pair<authz::Scope, std::uint8_t>, 2> kScopeWire = {
    {{authz::Scope::Platform, 1}, {authz::Scope::Tenant, 2}}};
// A role missing here can be neither validated nor encoded. A new one needs an unused code, since
// FromWire returns the first match and issued tokens already carry the existing codes.
constexpr std::array<std::pair<authz::Role, std::uint8_t>, 2> kRoleWire = {
    {{authz::Role::Admin, 1}, {authz::Role::Pharmacist, 2}}};

template <class T, std::size_t N>
std::optional<T> FromWire(const std::array<std::pair<T, std::uint8_t>, N>& table, std::uint8_t code) {
  for (const auto& [value, wire] : table) {
    if (wire == code) return value;
  }
  return std::nullopt;
}

template <class T, std::size_t N>
std::optional<std::uint8_t> ToWire(const std::array<std::pair<T, std::uint8_t>, N>& table, T value) {
  for (const auto& [v, wire] : table) {
    if (v == value) return wire;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> ScopeWire(authz::Scope s) { return ToWire(kScopeWire, s); }
std::optional<std::uint8_t> RoleWire(authz::Role r) { return ToWire(kRoleWire, r); }

// Does not refuse an empty subject, a zero Version or a tenant at odds with the scope, though
// decodePayload would; run Identity::Validate first.
Result<std::string> encodePayload(const Identity& id, std::int64_t issued, std::int64_t expires) {
  const auto scope = ScopeWire(id.Scope);
  if (!scope) return Fail(errors::Errorf("%w: scope %v has no wire code", kErrUnusableSigner, authz::String(id.Scope)));
  const auto role = RoleWire(id.Role);
  if (!role) return Fail(errors::Errorf("%w: role %v has no wire code", kErrUnusableSigner, authz::String(id.Role)));
  // The limit also keeps the length within the single byte written for it below.
  if (id.Subject.size() > kMaxSubjectBytes) {
    return Fail(errors::Errorf("%w: subject is %d bytes", kErrUnusableSigner, id.Subject.size()));
  }
  const std::string& t = id.Tenant.String();
  if (t.size() > kMaxTenantBytes) return Fail(errors::Errorf("%w: tenant is %d bytes", kErrUnusableSigner, t.size()));
  std::string p;
  // The fixed 29 bytes are three codes, three 8-byte integers and two length bytes; a 5-byte
  // subject without a tenant gives 34.
  p.reserve(kPayloadFixedSize + id.Subject.size() + t.size());
  p.push_back(1);
  p.push_back(static_cast<char>(*scope));
  p.push_back(static_cast<char>(*role));
  // The order fixes the offsets decodePayload reads: Version at 3, issued at 11, expires at 19,
  // subject length at 27.
  p += codec::BigEndian(id.Version);
  p += codec::BigEndian(static_cast<std::uint64_t>(issued));
  p += codec::BigEndian(static_cast<std::uint64_t>(expires));
  p.push_back(static_cast<char>(id.Subject.size()));
  p += id.Subject;
  p.push_back(static_cast<char>(t.size()));
  p += t;
  return p;
}

Result<RawSession> decodePayload(std::string_view p) {
  // Makes the fixed offsets below safe to read and leaves at least one byte in rest.
  if (p.size() < kPayloadFixedSize) return Fail(BadToken("payload too short"));
  if (static_cast<std::uint8_t>(p[0]) != 1) return Fail(BadToken("unknown payload version"));
  const auto scope = FromWire(kScopeWire, static_cast<std::uint8_t>(p[1]));
  if (!scope) return Fail(BadToken("unknown scope code"));
  const auto role = FromWire(kRoleWire, static_cast<std::uint8_t>(p[2]));
  if (!role) return Fail(BadToken("unknown role code"));
  RawSession s;
  s.identity.Scope = *scope;
  s.identity.Role = *role;
  s.identity.Version = codec::ReadBigEndian(p.substr(3, 8));
  // MatchesVersion never holds for 0, so such a session could not be used anyway.
  if (s.identity.Version == 0) return Fail(BadToken("session version zero"));
  s.issued = static_cast<std::int64_t>(codec::ReadBigEndian(p.substr(11, 8)));
  s.expires = static_cast<std::int64_t>(codec::ReadBigEndian(p.substr(19, 8)));
  // The cast through uint8_t matters where char is signed: a byte of 128 or more would otherwise
  // become a huge size.
  const std::size_t subject_len = static_cast<std::uint8_t>(p[27]);
  const std::string_view rest = p.substr(28);
  // The extra 1 is the tenant's length byte: a 5-byte subject needs at least 6 bytes in rest.
  if (rest.size() < subject_len + 1) return Fail(BadToken("truncated subject"));
  const std::size_t tenant_len = static_cast<std::uint8_t>(rest[subject_len]);
  const std::string_view tenant_text = rest.substr(subject_len + 1);
  // Equality rather than a minimum, so bytes after the tenant are refused as well as missing ones.
  if (tenant_text.size() != tenant_len) return Fail(BadToken("truncated or trailing tenant"));
  if (*scope == authz::Scope::Platform) {
    if (!tenant_text.empty()) return Fail(BadToken("platform session carries a tenant"));
  } else {
    auto t = tenant::ParseStored(tenant_text);
    if (!t) return Fail(BadToken("tenant does not parse"));
    s.identity.Tenant = std::move(*t);
  }
  if (subject_len == 0) return Fail(BadToken("empty subject"));
  s.identity.Subject = std::string(rest.substr(0, subject_len));
  return s;
}

}  // namespace detail

Error Identity::Validate() const {
  if (Subject.empty()) return errors::Errorf("%w: no subject", kErrUnusableSigner);
  if (Subject.size() > kMaxSubjectBytes) {
    return errors::Errorf("%w: subject is %d bytes, at most %d", kErrUnusableSigner, Subject.size(), kMaxSubjectBytes);
  }
  if (!detail::RoleWire(Role)) {
    return errors::Errorf("%w: role %v has no wire code", kErrUnusableSigner, authz::String(Role));
  }
  if (Version == 0) return errors::Errorf("%w: session version must be greater than zero", kErrUnusableSigner);
  // There is no default case: a scope outside both values drops to the error after the switch.
  switch (Scope) {
    case authz::Scope::Platform:
      if (!Tenant.IsZero()) return errors::Errorf("%w: a platform session carries no tenant", kErrUnusableSigner);
      return {};
    case authz::Scope::Tenant:
      if (Error err = Tenant.Validate()) return errors::Errorf("%w: %w", kErrUnusableSigner, err);
      // Such a session would be useless: BindsTenant refuses the platform identifier under tenant
      // scope.
      if (Tenant.IsPlatform()) {
        return errors::Errorf("%w: tenant scope holds the platform identifier", kErrUnusableSigner);
      }
      return {};
  }
  return errors::Errorf("%w: scope was never set", kErrUnusableSigner);
}

// Without the test for 0, a default-constructed Session, whose Version is 0, would match a current
// value of 0.
bool Session::MatchesVersion(std::uint64_t current) const { return current != 0 && current == Version; }

// Raising the current counter ends older sessions: a token with Version 3 is refused once current
// is 4.
Error Session::RequireVersion(std::uint64_t current) const {
  if (MatchesVersion(current)) return {};
  return apperr::Unauthenticated("auth.session_invalidated").Wrap(kErrSessionRevoked);
}

// A platform session binds the platform identifier only, not the individual pharmacies; a tenant
// session binds its own pharmacy only. A zero ID or an unset scope binds nothing.
bool Session::BindsTenant(const tenant::ID& pharmacy) const {
  if (pharmacy.IsZero()) return false;
  switch (Scope) {
    case authz::Scope::Platform: return pharmacy.IsPlatform();
    case authz::Scope::Tenant: return !pharmacy.IsPlatform() && pharmacy == Tenant;
  }
  return false;
}

CookieOptions CookieOptionsFor(std::string_view public_origin, const Signer* signer) {
  CookieOptions o;
  o.Lifetime = signer != nullptr ? signer->Lifetime() : kDefaultLifetime;
  // Secure stays true for an empty origin and for one that does not parse, so a bad setting does
  // not weaken the cookie.
  if (!public_origin.empty()) {
    auto u = net::ParseURL(public_origin);
    if (u && u->Scheme == "http") o.Secure = false;
  }
  return o;
}

}  // namespace veltrano::auth
