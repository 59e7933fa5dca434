// The shop catalogue of one pharmacy at one moment: built once, never changed, looked up by PZN and name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog_product.h"

namespace veltrano::inventory {

enum class MatchOutcome : std::int32_t { kNone = 0, kAmbiguous = 1, kUnique = 2 };
// "none", "ambiguous", "unique"; any other value "none".
std::string ToString(MatchOutcome m);

// A lookup's answer; the product is empty unless the outcome is unique.
struct ProductMatch {
  CatalogProduct Product;
  MatchOutcome Outcome = MatchOutcome::kNone;
};

// The partner stock figures joined into a catalogue.
struct CatalogueStockSource {
  std::string State;  // "ready", "partial", "unavailable", "untracked"
  time::Time GeneratedAt;
  std::int64_t Matched = 0;
  std::int64_t Missing = 0;
  std::int64_t Ambiguous = 0;
};

// The join with a second catalogue source.
struct CatalogueSupplement {
  std::string State;  // "ready", "partial", "unavailable"
  time::Time FetchedAt;
  std::int64_t Matched = 0;
  std::int64_t Missing = 0;
  std::int64_t Ambiguous = 0;
};

// The words of a name: lower-cased and split at every character that is neither a letter nor a decimal
// digit ("Pink Kush® 22/1" gives pink, kush, 22, 1).
std::vector<std::string> NameTokens(std::string_view text);
// The name's tokens joined by single blanks.
std::string normalizedName(std::string_view text);

struct TokenMatch {
  std::string Text;  // the matched candidate; empty unless unique
  MatchOutcome Outcome = MatchOutcome::kNone;
};
// The one candidate whose words contain the name's words or are contained in them; both need at least
// two words. Two different containing candidates are ambiguous.
TokenMatch TokenContainmentMatch(std::string_view name, const std::vector<std::string>& candidates);

class Catalog {
 public:
  // Set by the builder right after construction, before the catalogue is shared; absent otherwise.
  std::shared_ptr<const CatalogueSupplement> Supplement;
  std::shared_ptr<const CatalogueStockSource> StockSource;

  std::size_t Len() const { return products_.size(); }
  // Fresh copies; callers may change them freely.
  std::vector<CatalogProduct> Products() const { return products_; }
  std::vector<std::string> Names() const { return names_; }

  ProductMatch ByPZN(std::string_view pzn) const;
  ProductMatch ByName(std::string_view name) const;
  // The exact normalised name first, then the token containment match.
  ProductMatch Match(std::string_view name) const;
  // The product a stock batch is filled from: by PZN when one is given and known, else by name.
  // Extracts are never filled from a batch, so a unique extract answers none.
  ProductMatch ResolveFillingProduct(std::string_view pzn, std::string_view name) const;
  // Reservation key → StockAvailable of every product with known stock; a later product replaces an
  // earlier one of the same key.
  std::unordered_map<std::string, Grams> StockByKey() const;

 private:
  friend Result<Catalog> NewCatalog(std::vector<CatalogProduct> products);
  using Index = std::unordered_map<std::string, std::vector<std::size_t>>;
  ProductMatch lookup(const Index& index, const std::string& key) const;

  std::vector<CatalogProduct> products_;
  Index byPZN_;
  Index byName_;
  std::vector<std::string> names_;
};

// Copies the list and indexes it. "inventory.catalog_unavailable" for an empty list,
// "inventory.unavailable" when a product's ID is blank.
Result<Catalog> NewCatalog(std::vector<CatalogProduct> products);

}  // namespace veltrano::inventory
