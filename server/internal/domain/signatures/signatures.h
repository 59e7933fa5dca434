// The vocabulary every kind of pharmacist release shares: how a card delivered its signature, the signing
// certificate, and the signature a pharmacist draws on screen. No collaborators, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"

namespace veltrano::signatures {

// How a card signature value was packaged.
enum class Container : std::uint8_t {
  kUnknown = 0,
  kRawPKCS11 = 1,  // a bare signature value from the card over PKCS #11
  kSimulated = 2,  // the simulated card station
  kCAdES = 3,      // a CAdES signature container
};

// "unknown", "raw-pkcs11", "simulated", "cades"; any value outside these prints "unknown".
std::string String(Container c);
// Only a CAdES container holds a qualified signature.
bool Qualified(Container c);

// The certificate a qualified signature was made with.
struct Certificate {
  std::string Subject;  // distinguished name, attributes separated by commas
  std::string Serial;
  // Standard base64 of each certificate's DER encoding, the signer's own first.
  std::vector<std::string> Chain;

  // A copy with a list of its own.
  Certificate Clone() const { return *this; }

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// The clone of no certificate is none.
std::optional<Certificate> Clone(const std::optional<Certificate>& c);

// Every refusal of a drawing; no finer reason is given.
inline const Error kErrInvalidDrawing = errors::New("signatures: invalid drawn signature");

// Limits of a drawing: the decoded PNG, its padded base64 text, and the pad's size in pixels.
inline constexpr std::size_t kMaxDrawingBytes = 262144;
inline constexpr std::size_t kMaxDrawingText = 349528;
inline constexpr std::uint32_t kMaxDrawingWidth = 1600;
inline constexpr std::uint32_t kMaxDrawingHeight = 600;

// A drawn signature: a PNG in standard base64 with padding. JSON: {"image": "..."}.
struct Drawing {
  std::string Image;

  // The image passes the decoding rules.
  [[nodiscard]] Error Validate() const;
  // The image passes the decoding rules and is already in the form ParseDrawing writes.
  [[nodiscard]] Error ValidateCanonical() const;
  // The stored PNG bytes (decoded, never re-encoded) of a drawing that passes Validate.
  Result<std::string> PNG() const;
  Drawing Clone() const { return *this; }

  static void JsonFields(json::Fields<Drawing>& f) { f.Field("image", &Drawing::Image); }
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

// A drawing as a client sent it, checked and rewritten in canonical form.
Result<Drawing> ParseDrawing(std::string_view text);

// A missing drawing fails with kErrInvalidDrawing; the clone of none is none.
[[nodiscard]] Error Validate(const std::optional<Drawing>& d);
[[nodiscard]] Error ValidateCanonical(const std::optional<Drawing>& d);
Result<std::string> PNG(const std::optional<Drawing>& d);
std::optional<Drawing> Clone(const std::optional<Drawing>& d);

}  // namespace veltrano::signatures
