/*
 * Indexes a product list by normalised PZN and normalised name, and answers lookups from these
 * indexes. NewCatalog fills both with positions in products_, and lookups normalise their argument
 * with the same functions, so stored and searched keys agree. Match tries the exact name first and
 * then compares word sets over names_, returning to the name index for the product itself.
 */
#include "server/internal/domain/inventory/catalog.h"

#include <unordered_set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {

std::string ToString(MatchOutcome m) {
  switch (m) {
    case MatchOutcome::kAmbiguous: return "ambiguous";
    case MatchOutcome::kUnique: return "unique";
    default: return "none";
  }
}

std::vector<std::string> NameTokens(std::string_view text) {
  const std::string lower = text::ToLower(text);
  std::vector<std::string> out;
  std::string current;
  // Offsets refer to the lower-cased copy, whose byte lengths can differ from those of the input.
  for (std::size_t i = 0; i < lower.size();) {
    const auto d = text::DecodeRune(lower, i);
    if (isWordRune(d.rune)) {
      current.append(lower, i, static_cast<std::size_t>(d.size));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word.
      current.clear();
    }
    i += static_cast<std::size_t>(d.size);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string normalizedName(std::string_view text) {
  std::string out;
  for (const auto& t : NameTokens(text)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Word order and repeats do not count. "Kush Pink" matches "Pink Kush 22/1": two words against
// four, and both are in the longer set.
TokenMatch TokenContainmentMatch(std::string_view name, const std::vector<std::string>& candidates) {
  const auto tokens = NameTokens(name);
  if (tokens.size() < 2) return {};
  const std::string* match = nullptr;
  for (const auto& candidate : candidates) {
    const auto theirs = NameTokens(candidate);
    if (theirs.size() < 2) continue;
    const bool candidateLonger = theirs.size() >= tokens.size();
    const auto& longer = candidateLonger ? theirs : tokens;
    const auto& shorter = candidateLonger ? tokens : theirs;
    // The views point into longer, which outlives the set within this round.
    const std::unordered_set<std::string_view> set(longer.begin(), longer.end());
    bool contained = true;
    for (const auto& t : shorter) {
      if (!set.contains(t)) {
        contained = false;
        break;
      }
    }
    if (!contained) continue;
    // The same text listed twice is no ambiguity here; Match finds it through ByName, which counts
    // the products.
    if (match == nullptr) {
      match = &candidate;
    } else if (*match != candidate) {
      return {"", MatchOutcome::kAmbiguous};
    }
  }
  if (match == nullptr) return {};
  return {*match, MatchOutcome::kUnique};
}

Result<Catalog> NewCatalog(std::vector<CatalogProduct> products) {
  if (products.empty()) return Fail(apperr::New("inventory.catalog_unavailable"));
  Catalog c;
  c.products_ = std::move(products);
  for (std::size_t i = 0; i < c.products_.size(); ++i) {
    const CatalogProduct& p = c.products_[i];
    if (text::TrimSpace(p.ID).empty()) return Fail(apperr::New("inventory.unavailable"));
    // A product without a usable PZN or name stays in the list but cannot be found by that key.
    if (auto key = NormPZN(p.PZN); !key.empty()) c.byPZN_[key].push_back(i);
    if (auto key = normalizedName(p.Name); !key.empty()) {
      c.byName_[key].push_back(i);
      c.names_.push_back(p.Name);
    }
  }
  return c;
}

ProductMatch Catalog::lookup(const Index& index, const std::string& key) const {
  const auto it = index.find(key);
  if (it == index.end() || it->second.empty()) return {};
  if (it->second.size() > 1) return {{}, MatchOutcome::kAmbiguous};
  return {products_[it->second.front()], MatchOutcome::kUnique};
}

ProductMatch Catalog::ByPZN(std::string_view pzn) const { return lookup(byPZN_, NormPZN(pzn)); }

ProductMatch Catalog::ByName(std::string_view name) const { return lookup(byName_, normalizedName(name)); }

ProductMatch Catalog::Match(std::string_view name) const {
  // An ambiguous exact name is final too; the looser comparison could not settle it.
  if (auto exact = ByName(name); exact.Outcome != MatchOutcome::kNone) return exact;
  const TokenMatch tokens = TokenContainmentMatch(name, names_);
  if (tokens.Outcome == MatchOutcome::kUnique) return ByName(tokens.Text);
  return {{}, tokens.Outcome};
}

}  // namespace veltrano::inventory
