// Per-account appearance of the web interface: the colour-vision mode, one document per account and
// pharmacy. The default mode has no document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::appearance {

inline const Error kErrStoreRequired = errors::New("appearance: a store is required");

enum class ColorVision { Standard, Protanopia, Deuteranopia, Tritanopia, Achromatopsia };

// "standard", "protanopia", "deuteranopia", "tritanopia", "achromatopsia".
std::string ToString(ColorVision c);
// Exactly one of the five texts, case-sensitive.
std::optional<ColorVision> ParseColorVision(std::string_view text);

// As its text; reading refuses any other text.
void to_json(json::Writer& w, const ColorVision& c);
Error from_json(const json::Value& j, ColorVision& c, json::Decoder& d);

// {"colorVision": mode}.
struct State {
  appearance::ColorVision ColorVision = ColorVision::Standard;

  static void JsonFields(json::Fields<State>& f) { f.Field("colorVision", &State::ColorVision); }
  friend bool operator==(const State&, const State&) = default;
};

class Preferences;

// Fails with kErrStoreRequired without a store.
Result<std::shared_ptr<Preferences>> New(std::shared_ptr<store::Store> st);

class Preferences {
 public:
  // The stored mode; "standard" without a document or for a stored text that is no mode.
  Result<State> Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) const;
  // Stores the mode (deletes the document for "standard"); never conflicts.
  Result<State> Save(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                     std::string_view colorVision) const;

 private:
  friend Result<std::shared_ptr<Preferences>> New(std::shared_ptr<store::Store> st);
  explicit Preferences(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  std::shared_ptr<store::Store> st_;
};

}  // namespace veltrano::appearance
