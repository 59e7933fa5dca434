/*
 * Turns free text about pharmacy goods into the fixed values of the inventory domain and derives
 * product keys and price margins. Inference lower-cases the text first and then searches it, so
 * categoryKind and looksLikeOil depend on their callers for lower case. KindOf asks the category
 * before the name, while TakenByMouth judges the product text by itself, with its own oil rule.
 * The functions share no state, and where nothing can be derived the parsers, keys and margins
 * give an empty optional.
 */
#include "server/internal/domain/inventory/vocabulary.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace veltrano::inventory {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// The rune that ends just before pos, or U+FFFD when the bytes there do not form one.
char32_t runeBefore(std::string_view s, std::size_t pos) {
  std::size_t start = pos;
  // A UTF-8 sequence has at most four bytes; the walk stops at the first byte that is not a
  // continuation byte (10xxxxxx).
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const auto d = text::DecodeRune(s, start);
  // The decoded rune has to end exactly at pos. For "a" followed by a stray continuation byte the
  // walk reaches "a", whose one byte ends too early, so the result is U+FFFD.
  return start + static_cast<std::size_t>(d.size) == pos ? d.rune : text::kRuneError;
}

// The maximal runs of word characters.
std::vector<std::string_view> words(std::string_view s) {
  // The views point into s, so the caller's string must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::DecodeRune(s, i);
    const bool word = isWordRune(d.rune);
    if (word && !inWord) start = i;
    if (!word && inWord) out.push_back(s.substr(start, i - start));
    inWord = word;
    i += static_cast<std::size_t>(d.size);
  }
  // A word that reaches the end of the text meets no closing rune; without this "hanf oil" would
  // lose "oil".
  if (inWord) out.push_back(s.substr(start));
  return out;
}

std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

std::string ToString(Kind k) {
  switch (k) {
    case Kind::kFlower: return "flower";
    case Kind::kExtract: return "extract";
    default: return "undeclared";
  }
}

std::optional<Kind> ParseKind(std::string_view text) {
  const std::string t = lowerTrimmed(text);
  // The whole text has to match, so "blüten" gives nothing here although categoryKind accepts it.
  if (t == "bluete" || t == "blüte" || t == "flower") return Kind::kFlower;
  if (t == "extract" || t == "extrakt") return Kind::kExtract;
  return std::nullopt;
}

int WireValue(Availability a) {
  switch (a) {
    case Availability::kOnline: return 1;
    // The enum holds 2 for offline, so a plain cast would send the wrong number.
    case Availability::kOffline: return 4;
    default: return 0;
  }
}

std::optional<Kind> categoryKind(std::string_view lower) {
  // Asked before flower, so "blüten-extrakt" is an extract.
  if (contains(lower, "extra")) return Kind::kExtract;
  if (contains(lower, "flow") || contains(lower, "blü") || contains(lower, "blue")) return Kind::kFlower;
  return std::nullopt;
}

Kind KindOf(std::string_view first, std::string_view second, std::string_view third, std::string_view name) {
  // Only the first text that is there counts, even when it is blank.
  std::string_view category = third;
  if (!first.empty()) {
    category = first;
  } else if (!second.empty()) {
    category = second;
  }
  // A category that names no kind does not decide: "Sonstiges" with the name "X Öl" still becomes
  // an extract.
  if (auto k = categoryKind(lowerTrimmed(category))) return *k;

  static constexpr std::array<std::string_view, 9> kExtractWords = {
      "lösung", "loesung", "kartusche", "vape", "extrakt", "extract", "tropfen", "spray", "kapsel"};
  const std::string lower = text::ToLower(name);
  // The list matches inside words ("vollextraktion"); "öl" is kept out of it because it needs word
  // boundaries, or "ölbaum" would be an extract.
  if (containsAny(lower, kExtractWords) || looksLikeOil(lower)) return Kind::kExtract;
  return Kind::kFlower;
}

bool ForeignCategory(std::string_view category) {
  const std::string t = lowerTrimmed(category);
  return !t.empty() && !categoryKind(t).has_value();
}

bool TakenByMouth(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kInhaled = {
      "dosierkapsel", "kartusche", "cartridge", "vape", "vapor", "verdampf", "inhalat", "inhalier", "liquid"};
  const std::string lower = text::ToLower(text);
  // Must come before the checks below: "dosierkapsel" also contains "kapsel" and would count as
  // taken by mouth.
  if (containsAny(lower, kInhaled)) return false;
  const auto ws = words(lower);
  for (auto w : ws) {
    // Compared as whole words, since "pen" also occurs inside "suspension".
    if (w == "pen" || w == "pod") return false;
  }
  if (contains(lower, "tropfen") || contains(lower, "kapsel")) return true;
  for (auto w : ws) {
    // "öl" may end a compound such as "cannabisöl", but "oil" has to stand alone because
    // "toiletten" contains it.
    if (w.ends_with("öl") || w == "oel" || w == "oil") return true;
  }
  return false;
}

bool looksLikeOil(std::string_view lower) {
  static constexpr std::string_view kOil = "öl";
  // Each hit is tested by itself: in "cannabisöl öl" the one at byte 8 follows an "s" and fails,
  // the one at byte 12 succeeds.
  for (std::size_t at = lower.find(kOil); at != std::string_view::npos; at = lower.find(kOil, at + 1)) {
    const bool boundaryBefore = at == 0 || !isWordRune(runeBefore(lower, at));
    const std::size_t end = at + kOil.size();
    const bool boundaryAfter = end >= lower.size() || !isWordRune(text::DecodeRune(lower, end).rune);
    if (boundaryBefore && boundaryAfter) return true;
  }
  return false;
}

bool isWordRune(char32_t r) { return text::IsLetter(r) || text::IsDigit(r); }

std::string NormPZN(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they cannot pass for ASCII
    // digits.
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::optional<std::string> ProductKey(std::string_view pzn, std::string_view alternative, std::string_view slug,
                                      std::string_view name) {
  // The choice falls before trimming, so a PZN of blanks is chosen, becomes empty and leads on to
  // the slug.
  const std::string_view id = text::TrimSpace(!pzn.empty() ? pzn : alternative);
  if (!id.empty()) return std::string(id);
  if (auto s = text::TrimSpace(slug); !s.empty()) return std::string(s);
  const std::string lower = text::ToLower(text::TrimSpace(name));
  if (lower.empty()) return std::nullopt;
  std::string key;
  // Splitting at runs of white space keeps double blanks from producing double hyphens.
  for (auto w : text::Fields(lower)) {
    if (!key.empty()) key += '-';
    key += w;
  }
  return key;
}

std::optional<Margin> MarginOf(PricePerGram sale, PricePerGram purchase) {
  // Also keeps the division below from meeting a zero sale price.
  if (sale.Int() <= 0 || purchase.Int() <= 0) return std::nullopt;
  const PricePerGram diff = sale - purchase;
  // Sale 1000 and purchase 750 give 250 / 1000 * 100 = 25; a purchase above the sale price gives a
  // negative margin.
  const double percent = static_cast<double>(diff.Int()) / static_cast<double>(sale.Int()) * 100.0;
  return Margin{diff, roundJS(2, percent)};
}

}  // namespace veltrano::inventory
