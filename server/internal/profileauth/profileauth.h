// The profile credential: the short-lived token the account service issues for a signed-in user. It
// travels as a bearer credential and is verified locally against the trusted service keys; every
// printable form of it is redacted.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountwire/accountwire.h"

namespace veltrano::profileauth {

inline const Error kErrMissing = errors::New("profileauth: credential is missing");
inline const Error kErrInvalid = errors::New("profileauth: credential is not valid");

inline constexpr std::string_view kRedacted = "<profile credential redacted>";
inline constexpr std::size_t kMaxTokenBytes = 4096;
inline constexpr time::Duration kMaxFutureSkew = std::chrono::seconds(300);

class Credential final : public log::LogValuer {
 public:
  // The zero credential.
  Credential() = default;

  bool IsZero() const { return text_.empty(); }

  std::string String() const { return std::string(kRedacted); }
  std::string GoString() const { return "profileauth.Credential{<redacted>}"; }
  log::Value LogValue() const override { return log::Value::String(std::string(kRedacted)); }

  // Sets "Authorization: Bearer <token>", replacing earlier values; a zero credential or no request
  // fails with kErrMissing and changes nothing.
  [[nodiscard]] Error Authorize(http::ClientRequest* req) const;

  // VerifyWithFutureSkew with no tolerance.
  Result<accountwire::ProfileToken> Verify(std::string_view public_key, time::Time now) const;
  // The token's form, signature and lifetime, then its times against now: issued no later than
  // now + tolerance (0 to 300 s), not yet expired. Every refusal is kErrInvalid, whatever the reason.
  Result<accountwire::ProfileToken> VerifyWithFutureSkew(std::string_view public_key, time::Time now,
                                                         time::Duration tolerance) const;

 private:
  friend Credential New(std::string_view text);
  explicit Credential(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The credential of a token text, trimmed of surrounding white space; a text without the "VTP1."
// prefix gives the zero credential.
Credential New(std::string_view text);

// JSON null: a credential is never serialised. Reading takes only null (the zero credential).
void to_json(json::Writer& w, const Credential& c);
Error from_json(const json::Value& j, Credential& c, json::Decoder& d);
// Test output prints the redacted form too.
void PrintTo(const Credential& c, std::ostream* os);

}  // namespace veltrano::profileauth
