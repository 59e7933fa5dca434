/*
 * Turns a token text into a credential that can be put on a request or checked against a public
 * key and a given time. New lets through only prefixed text; the rest becomes the zero credential,
 * which Authorize refuses with kErrMissing and verification with kErrInvalid. JSON output is null,
 * so the token does not survive a round trip through a record.
 */
#include "server/internal/profileauth/profileauth.h"

#include <ostream>

#include "base/text.h"

namespace veltrano::profileauth {

Credential New(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (!trimmed.starts_with(accountwire::kProfileTokenPrefix)) return Credential();
  return Credential(std::string(trimmed));
}

Error Credential::Authorize(http::ClientRequest* req) const {
  if (text_.empty() || req == nullptr) return kErrMissing;
  req->Header.Set("Authorization", "Bearer " + text_);
  return Error();
}

Result<accountwire::ProfileToken> Credential::Verify(std::string_view public_key, time::Time now) const {
  return VerifyWithFutureSkew(public_key, now, time::Duration::zero());
}

Result<accountwire::ProfileToken> Credential::VerifyWithFutureSkew(std::string_view public_key, time::Time now,
                                                                   time::Duration tolerance) const {
  // Both limits are inclusive: 4096 bytes and a tolerance of exactly 300 s still pass.
  if (text_.empty() || text_.size() > kMaxTokenBytes || now.IsZero() || tolerance < time::Duration::zero() ||
      tolerance > kMaxFutureSkew) {
    return Fail(kErrInvalid);
  }
  // The wire package's reason stays here: a forger learns nothing about which part was wrong.
  auto token = accountwire::VerifyProfileToken(text_, public_key);
  if (!token) return Fail(kErrInvalid);
  // The tolerance widens the issue time alone. A token that expires at exactly now is already
  // refused.
  if (token->issuedAt.Plain().After(now.Add(tolerance))) return Fail(kErrInvalid);
  if (!now.Before(token->expiresAt.Plain())) return Fail(kErrInvalid);
  return token;
}

void to_json(json::Writer& w, const Credential&) { w.Null(); }

Error from_json(const json::Value& j, Credential& c, json::Decoder& d) {
  if (!j.IsNull()) return d.TypeError(j, "profileauth.Credential");
  c = Credential();
  return Error();
}

void PrintTo(const Credential& c, std::ostream* os) { *os << c.GoString(); }

}  // namespace veltrano::profileauth
