// The sync credential: the opaque bearer text that the account service hands out with an account
// session. Every printable form of it is redacted; only Authorize puts the text on the wire.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/log/log.h"

namespace veltrano::syncauth {

inline const Error kErrMissing = errors::New("syncauth: credential is missing");

// The kind tag every usable credential starts with.
inline constexpr std::string_view kKindTag = "VTT1.";
inline constexpr std::string_view kRedacted = "<sync credential redacted>";

class Credential final : public log::LogValuer {
 public:
  // The empty credential.
  Credential() = default;

  bool IsZero() const { return text_.empty(); }

  std::string String() const { return std::string(kRedacted); }
  std::string GoString() const { return "syncauth.Credential{<redacted>}"; }
  log::Value LogValue() const override { return log::Value::String(std::string(kRedacted)); }

  // Sets "Authorization: Bearer <credential>", replacing earlier values. An empty credential or no
  // request fails with kErrMissing.
  [[nodiscard]] Error Authorize(http::ClientRequest* req) const;

 private:
  friend Credential New(std::string_view text);
  explicit Credential(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The credential of a wire text, trimmed of surrounding white space; any text without the kind tag gives
// the empty credential.
Credential New(std::string_view text);

// JSON null: a credential is never serialised. Reading takes only null (the empty credential).
void to_json(json::Writer& w, const Credential& c);
Error from_json(const json::Value& j, Credential& c, json::Decoder& d);
// Test output prints the redacted form too.
void PrintTo(const Credential& c, std::ostream* os);

}  // namespace veltrano::syncauth
