/*
 * Reads and saves one account's colour-vision mode as a small JSON document in the store. Both
 * directions check the account before they touch the store, and saving also parses the mode text
 * first, so refused input changes nothing. Saving the default removes the document, and reading
 * maps a missing document back to the default, so the two halves must agree on which mode that is.
 * Nothing is cached between calls.
 */
#include "server/internal/appearance/appearance.h"

#include <array>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::appearance {
namespace {

// The position in this list is the enum's numeric value, so the order must match ColorVision.
// Index 3, for example, is Tritanopia in both; reordering one side alone would change the meaning
// of stored texts.
constexpr std::array<std::string_view, 5> kNames = {"standard", "protanopia", "deuteranopia", "tritanopia",
                                                    "achromatopsia"};

// The stored form; the mode stays text so that an unknown stored mode reads as the default.
struct Stored {
  std::string colorVision;
  static void JsonFields(json::Fields<Stored>& f) { f.Field("colorVision", &Stored::colorVision); }
};

// Trimming serves only the blank test. The limit counts bytes of the untrimmed text, and the
// account is later used as the document key with its spaces intact.
Error CheckAccount(std::string_view account) {
  if (text::TrimSpace(account).empty() || account.size() > 128) return apperr::InvalidParameter("account");
  return Error();
}

}  // namespace

std::string ToString(ColorVision c) {
  auto i = static_cast<std::size_t>(c);
  // An enum value cast from a number outside the list yields "standard" instead of reading past
  // the array.
  return i < kNames.size() ? std::string(kNames[i]) : std::string(kNames[0]);
}

std::optional<ColorVision> ParseColorVision(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ColorVision>(i);
  }
  return std::nullopt;
}

void to_json(json::Writer& w, const ColorVision& c) { json::EncodeEnumText(w, c); }

Error from_json(const json::Value& j, ColorVision& c, json::Decoder& d) {
  return json::DecodeEnumText(j, c, d, "appearance.ColorVision", [](std::string_view text) -> Result<ColorVision> {
    if (auto mode = ParseColorVision(text)) return *mode;
    return Fail(errors::Errorf("unknown colour-vision mode %q", text));
  });
}

Result<std::shared_ptr<Preferences>> New(std::shared_ptr<store::Store> st) {
  if (!st) return Fail(kErrStoreRequired);
  return std::shared_ptr<Preferences>(new Preferences(std::move(st)));
}

Result<State> Preferences::Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) const {
  if (Error err = CheckAccount(account)) return Fail(err);
  auto rec = st_->Documents().Get(ctx, tenant, store::kAppearancePreferences, account);
  if (!rec) {
    // Only a missing document means the default. Other store errors go back to the caller, so an
    // outage is not mistaken for a preference.
    if (errors::Is(rec.error(), store::kErrNotFound)) return State{};
    return Fail(rec.error());
  }
  Stored stored;
  // A payload of the wrong shape is an internal error: {"colorVision":7} fails here, whereas
  // {"colorVision":"sepia"} decodes and becomes Standard on the next line.
  if (Error err = json::Unmarshal(rec->Payload, stored)) return Fail(apperr::Internal(err));
  return State{ParseColorVision(stored.colorVision).value_or(ColorVision::Standard)};
}

Result<State> Preferences::Save(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                                std::string_view colorVision) const {
  if (Error err = CheckAccount(account)) return Fail(err);
  auto mode = ParseColorVision(colorVision);
  if (!mode) return Fail(apperr::InvalidParameter("colorVision"));
  if (*mode == ColorVision::Standard) {
    Error err = st_->Documents().Delete(ctx, tenant, store::kAppearancePreferences, account);
    // Saving the default twice, or before any other mode, finds no document to delete; that counts
    // as success.
    if (err && !errors::Is(err, store::kErrNotFound)) return Fail(err);
    return State{};
  }
  auto payload = json::Marshal(State{*mode});
  if (!payload) return Fail(payload.error());
  store::PutRequest req{std::string(account), std::move(*payload), {}, -1};
  auto put = st_->Documents().Put(ctx, tenant, store::kAppearancePreferences, req);
  if (!put) return Fail(put.error());
  return State{*mode};
}

}  // namespace veltrano::appearance
