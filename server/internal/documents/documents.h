// Document types the server can produce: the built-in ones and those that plug-ins register at run
// time. A type is a small number with a profile; other packages name it by its wire key, plug-in keys
// read "plugin:<id>/<key>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"

namespace veltrano::documents {

class Type {
 public:
  constexpr Type() = default;
  constexpr explicit Type(std::uint8_t n) : n_(n) {}

  constexpr std::uint8_t Number() const { return n_; }
  // The key the type travels under; empty for a number without profile.
  std::string String() const;
  // The profile's flags: canonical documents are the pharmacy's own, batch-printable ones may join a run.
  bool Canonical() const;
  bool BatchPrintable() const;
  // Only carrier labels are charged to the pharmacy.
  bool Chargeable() const;
  // The German name staff see; a plug-in type shows its caption.
  std::string Label() const;
  // The stations' paper word the type prints on unless a station says otherwise ("A4", "label59x102").
  std::string Paper() const;
  // The plug-in identifier and document key, and whether the type belongs to a plug-in at all.
  std::tuple<std::string, std::string, bool> Plugin() const;

  friend constexpr bool operator==(Type, Type) = default;
  friend constexpr auto operator<=>(Type, Type) = default;

 private:
  std::uint8_t n_ = 0;
};

inline constexpr Type kLabel{1};
inline constexpr Type kProtocol{2};
inline constexpr Type kPrescription{3};
inline constexpr Type kInvoice{4};
inline constexpr Type kShippingLabel{5};
inline constexpr Type kBarcode{7};
inline constexpr Type kQR{8};
inline constexpr Type kProductTypeDocument{9};
inline constexpr Type kOrderConfirmation{10};
inline constexpr Type kOrderDetailsLabel{11};

class UnknownTypeError final : public ErrorNode {
 public:
  std::string Text;

  explicit UnknownTypeError(std::string text) : Text(std::move(text)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*documents.UnknownTypeError"; }

  operator veltrano::Error() const { return MakeError<UnknownTypeError>(*this); }  // NOLINT: implicit on purpose
};

// Every type with a profile in table order: 1, 11, 2, 3, 4, 10, 5, 7, 8, 9, then the registered plug-ins.
std::vector<Type> Table();

// The type whose wire key equals text byte for byte; UnknownTypeError otherwise.
Result<Type> Parse(std::string_view text);
// The type whose stored key equals text byte for byte.
Result<Type> ParseStoredKey(std::string_view text);

// The type number a plug-in document would get, or why it cannot be registered: an identifier or key
// that is not kebab-case, a blank caption, a wire name that is registered already, a caption that
// another type shows, or no number left.
Result<Type> CheckPlugin(std::string_view plugin, std::string_view key, std::string_view caption);
// Checks as CheckPlugin, then registers the type: batch-printable on the label's paper, the caption as
// its label. A wire name registered before and unregistered since comes back under its old number.
Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key, std::string_view caption);
// Forgets every type of the plug-in; its keys no longer parse. The numbers stay reserved.
void UnregisterPlugin(std::string_view plugin);

// The moment a document is issued and the zone its dates are written in; a clock nobody set has neither.
struct Clock {
  time::Time Instant;
  std::optional<time::Zone> Zone;
};
// The instant shown in zone; a zero time stays zero.
Clock At(time::Time t, const time::Zone& zone);

inline const Error ErrInvalidPDF = errors::New("documents: invalid PDF");
inline constexpr std::size_t kMaxIncomingPDFBytes = 26214400;
// Accepts what can be a PDF handed in from outside: more than 4 bytes, at most 25 MiB, the PDF header.
[[nodiscard]] Error CheckIncomingPDF(std::string_view bytes);

// Written and read as its number.
void to_json(json::Writer& w, const Type& t);
Error from_json(const json::Value& j, Type& t, json::Decoder& d);

}  // namespace veltrano::documents
