// The goods vocabulary: product kinds and their inference, shop availability, the route of
// administration, PZN normalisation, product keys and margins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/domain/inventory/quantities.h"

namespace veltrano::inventory {

// The kinds of product the pharmacy prepares. The numbers are stored and sent as they are.
enum class Kind : std::int32_t { kUndeclared = 0, kFlower = 1, kExtract = 2 };
// "flower", "extract"; any other value "undeclared".
std::string ToString(Kind k);
// Trimmed and lower-cased: "bluete", "blüte", "flower" and "extract", "extrakt"; nothing otherwise.
std::optional<Kind> ParseKind(std::string_view text);

// A product's availability in the partner shop.
enum class Availability : std::int32_t { kNone = 0, kOnline = 1, kOffline = 2 };
// The partner platform's number: 1 for online, 4 for offline, 0 otherwise.
int WireValue(Availability a);

// The kind that a lower-case category text names: "extra" gives extract, else "flow", "blü" or "blue"
// give flower.
std::optional<Kind> categoryKind(std::string_view lower);
// The kind of a product from its category texts (only the first non-empty one is consulted) and, when
// that names none, from its name. Never undeclared: anything not recognised as an extract is a flower.
Kind KindOf(std::string_view first, std::string_view second, std::string_view third, std::string_view name);
// True for a non-blank category that names neither kind (accessories, vouchers ...).
bool ForeignCategory(std::string_view category);
// True when the product text describes something taken by mouth (drops, capsules, oil), false for
// anything inhaled.
bool TakenByMouth(std::string_view text);
// True when "öl" stands as a word of its own somewhere in the lower-case text.
bool looksLikeOil(std::string_view lower);
// A Unicode letter or decimal digit.
bool isWordRune(char32_t r);
// The ASCII digits of the text, in order.
std::string NormPZN(std::string_view text);
// The key of a product: its PZN (or alternative identifier) as given, else its slug, else its name as
// lower-case words joined by "-". Nothing when all are blank.
std::optional<std::string> ProductKey(std::string_view pzn, std::string_view alternative, std::string_view slug,
                                      std::string_view name);

struct Margin {
  PricePerGram Absolute;  // sale minus purchase price
  double Percent = 0;     // that difference in percent of the sale price, two decimals

  friend bool operator==(const Margin&, const Margin&) = default;
};
// The margin between two positive prices; nothing when either is zero or negative.
std::optional<Margin> MarginOf(PricePerGram sale, PricePerGram purchase);

}  // namespace veltrano::inventory
