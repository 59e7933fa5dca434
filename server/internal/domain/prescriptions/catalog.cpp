/*
 * Finds the one catalogue product that a prescription line means. loadStockedCatalog reads the
 * rows, replaces their stock with the partner's figures where those apply, and BuildIndex fills
 * lookup tables by PZN, key, name and partner reference. Index::match uses a line's identifiers
 * and turns to its name only if it has none, while matchAssigned goes by the partner reference.
 * Rows and lines pass through the same normalising functions, and lookups would miss if the two
 * sides differed. Where two products fit, the match is refused as ambiguous instead of picking
 * one.
 */
#include <map>
#include <set>

#include "base/text.h"
#include "server/internal/domain/prescriptions/internal.h"

namespace veltrano::prescriptions {
namespace {

CatalogMatch matched(std::string id) { return CatalogMatch{std::move(id), Reason()}; }
CatalogMatch refused(const Reason& reason) { return CatalogMatch{std::string(), reason}; }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& e : list) {
    if (e == s) return true;
  }
  return false;
}

}  // namespace

// Drops spaces and hyphens and raises the case, so "pzn 123-45" becomes "PZN12345". A value that
// boundedIdentity turns into an empty string stays empty and is not indexed.
std::string normalizedPZN(std::string_view value) {
  const std::string id = boundedIdentity(value);
  std::string out;
  // The index moves by the size of the decoded character, so a multi-byte character is never
  // split.
  for (std::size_t i = 0; i < id.size();) {
    const text::DecodedRune d = text::DecodeRune(id, i);
    i += static_cast<std::size_t>(d.size);
    if (text::IsSpace(d.rune) || d.rune == U'-') continue;
    text::AppendRune(out, text::ToUpper(d.rune));
  }
  return out;
}

std::string normalizedKey(std::string_view value) { return text::ToLower(boundedIdentity(value)); }

// Turns each run of other characters into one space: "Flos-Alpha  22/1" becomes "flos alpha 22 1".
std::string normalizedName(std::string_view value) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < value.size();) {
    const text::DecodedRune d = text::DecodeRune(value, i);
    i += static_cast<std::size_t>(d.size);
    const char32_t r = text::ToLower(d.rune);
    if (!text::IsLetter(r) && !text::IsDigit(r)) {
      gap = true;
      continue;
    }
    // The space is written only once another letter or digit follows, which keeps both ends free
    // of blanks.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    text::AppendRune(out, r);
  }
  return out;
}

// The first usable field wins, so a slug is preferred to a PZN. A row with none gets an id from
// its zero-based position, such as "invalid-1", and can still be found by name.
std::string catalogID(std::size_t position, const CatalogProduct& row) {
  for (const std::string* field : {&row.ID, &row.ProductID, &row.ZeredivaID, &row.ProductKey, &row.Slug, &row.PZN}) {
    std::string id = boundedIdentity(*field);
    if (!id.empty()) return id;
  }
  return Sprintf("invalid-%d", position);
}

std::vector<identifierCandidate> identifiers(const Item& item) {
  using Table = identifierCandidate::Table;
  std::vector<identifierCandidate> out;
  auto add = [&](std::string key, Table table) {
    if (!key.empty()) out.push_back(identifierCandidate{std::move(key), table});
  };
  add(normalizedPZN(item.PZN), Table::byPZN);
  // ZeredivaID stands in for a blank ProductID; if ProductID has text, ZeredivaID is not looked
  // at.
  add(normalizedKey(text::TrimSpace(item.ProductID).empty() ? item.ZeredivaID : item.ProductID), Table::byKey);
  add(normalizedKey(item.ProductKey), Table::byKey);
  return out;
}

// Ignores word order and asks that the shorter name's words all occur in the longer one, whichever
// side that is. "flos alpha 22 1" thus fits "alpha flos 22 1 granulated". Names of one word are
// left out, as they would fit too much. A second, different fitting name makes the result
// ambiguous.
TokenMatch tokenContainmentMatch(std::string_view n, const std::vector<std::string>& names) {
  const std::vector<std::string_view> words = text::Fields(n);
  if (words.size() < 2) return {};
  auto containsAll = [](const std::vector<std::string_view>& set, const std::vector<std::string_view>& of) {
    for (std::string_view w : of) {
      bool found = false;
      for (std::string_view s : set) found = found || s == w;
      if (!found) return false;
    }
    return true;
  };
  TokenMatch result;
  for (const std::string& name : names) {
    // A repeat of the name already found is no second candidate. Whether its rows belong to
    // different products is decided later from byName_.
    if (name == n || (!result.name.empty() && name == result.name)) continue;
    const std::vector<std::string_view> other = text::Fields(name);
    if (other.size() < 2) continue;
    const bool accepted = other.size() >= words.size() ? containsAll(other, words) : containsAll(words, other);
    if (!accepted) continue;
    if (!result.name.empty()) return TokenMatch{std::string(), true};
    result.name = name;
  }
  return result;
}

void Index::add(Table& table, const std::string& key, const std::string& id) {
  if (key.empty()) return;
  auto [it, inserted] = table.try_emplace(key, lookup{id, false});
  // The first id stays and the mark is never cleared. Adding the same id again changes nothing.
  if (!inserted && it->second.catalogID != id) it->second.ambiguous = true;
}

Index BuildIndex(const std::vector<CatalogProduct>& rows) {
  Index index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CatalogProduct& row = rows[i];
    const std::string c = catalogID(i, row);
    // For a repeated id the first row is kept, but the later row's identifiers and name still lead
    // to that id.
    index.rows_.try_emplace(c, row);
    Index::add(index.byPZN_, normalizedPZN(row.PZN), c);
    // These fields share one table, so a line's product key can also meet a row's slug.
    for (const std::string* field : {&row.ID, &row.ProductID, &row.ZeredivaID, &row.ProductKey, &row.Slug}) {
      Index::add(index.byKey_, normalizedKey(*field), c);
    }
    const std::string_view reference = text::TrimSpace(row.PartnerProductID);
    if (!reference.empty()) {
      std::vector<std::string>& ids = index.byReference_[std::string(reference)];
      if (!contains(ids, c)) ids.push_back(c);
    }
    std::string name = normalizedName(row.Name);
    if (!name.empty()) {
      // The name has to be added before it is moved into names_.
      Index::add(index.byName_, name, c);
      index.names_.push_back(std::move(name));
    }
  }
  return index;
}

// The pointer leads into the index and must not outlive it.
const CatalogProduct* Index::row(std::string_view id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : &it->second;
}

CatalogMatch Index::match(const Item& item) const {
  const std::vector<identifierCandidate> candidates = identifiers(item);
  if (candidates.empty()) return matchByName(item.Name);
  std::string id;
  // Each identifier has to be known and all have to agree. If the PZN belongs to a and the key to
  // b, the line is ambiguous.
  for (const identifierCandidate& candidate : candidates) {
    const Table& table = candidate.table == identifierCandidate::Table::byPZN ? byPZN_ : byKey_;
    auto it = table.find(candidate.key);
    // An identifier the catalogue lacks is never rescued by the name.
    if (it == table.end()) return refused(kReasonProductUnmatched);
    if (it->second.ambiguous) return refused(kReasonProductAmbiguous);
    if (!id.empty() && it->second.catalogID != id) return refused(kReasonProductAmbiguous);
    id = it->second.catalogID;
  }
  return matched(id);
}

CatalogMatch Index::matchByName(std::string_view name) const {
  const std::string n = normalizedName(name);
  if (n.empty()) return refused(kReasonProductUnmatched);
  auto entry = [&](const std::string& key) {
    auto it = byName_.find(key);
    if (it == byName_.end()) return refused(kReasonProductUnmatched);
    if (it->second.ambiguous) return refused(kReasonProductAmbiguous);
    return matched(it->second.catalogID);
  };
  // An exact name ends the search even when it is ambiguous; containment is not tried after it.
  if (byName_.contains(n)) return entry(n);
  const TokenMatch token = tokenContainmentMatch(n, names_);
  if (token.ambiguous) return refused(kReasonProductAmbiguous);
  if (token.name.empty()) return refused(kReasonProductUnmatched);
  return entry(token.name);
}

// Several products may share a reference, and the category then tells them apart. With a category
// given, rows of another or no category are skipped; without one, a second row makes the match
// ambiguous. The name of the assigned product is not used.
CatalogMatch Index::matchAssigned(const ZeredivaProduct& product) const {
  const std::string reference = product.reference();
  if (reference.empty()) return refused(kReasonProductUnmatched);
  const std::string category = text::ToLower(text::TrimSpace(product.Category));
  auto it = byReference_.find(reference);
  if (it == byReference_.end()) return refused(kReasonProductUnmatched);
  std::string kept;
  for (const std::string& id : it->second) {
    const CatalogProduct* r = row(id);
    if (r == nullptr) continue;
    if (!category.empty() && !text::EqualFold(text::TrimSpace(r->Category), category)) continue;
    if (!kept.empty()) return refused(kReasonProductAmbiguous);
    kept = id;
  }
  if (kept.empty()) return refused(kReasonProductUnmatched);
  return matched(kept);
}

// Gives the key on which catalogue and partner stock meet. Kinds other than flower and extract
// have none, so such rows are refused as unmatched in the overlay.
std::optional<partnerIdentity> identityOf(std::string_view kind, std::string_view id) {
  std::string k = text::ToLower(text::TrimSpace(kind));
  if (k != "flower" && k != "extract") return std::nullopt;
  std::string bounded = boundedIdentity(id);
  if (bounded.empty()) return std::nullopt;
  return partnerIdentity{std::move(k), std::move(bounded)};
}

std::vector<CatalogProduct> overlayPartnerStock(const std::vector<CatalogProduct>& rows,
                                                const std::vector<PartnerStock>& stock) {
  std::map<partnerIdentity, std::vector<const PartnerStock*>> entries;
  for (const PartnerStock& e : stock) {
    if (auto identity = identityOf(e.Kind, e.ID)) entries[*identity].push_back(&e);
  }
  // Counts the rows per identity, because giving one partner figure to two rows would offer the
  // same stock twice.
  std::map<partnerIdentity, int> shared;
  for (const CatalogProduct& row : rows) {
    if (auto identity = identityOf(row.Category, row.PartnerProductID)) ++shared[*identity];
  }
  std::vector<CatalogProduct> out;
  out.reserve(rows.size());
  for (const CatalogProduct& row : rows) {
    CatalogProduct& r = out.emplace_back(row);
    // Only the partner's figure counts here, never the catalogue's own.
    r.StockAvailable = Quantity{};
    // Holds until a known figure replaces it below, so a row that leaves the loop early stays
    // unknown.
    r.StockUnknown = true;
    const auto identity = identityOf(row.Category, row.PartnerProductID);
    const auto found = identity ? entries.find(*identity) : entries.end();
    if (found == entries.end()) {
      r.PartnerRefusal = kReasonProductUnmatched;
      continue;
    }
    // An entry was found, so identity is set here and the first loop over the rows has already
    // counted it.
    if (found->second.size() > 1 || shared[*identity] > 1) {
      r.PartnerRefusal = kReasonProductAmbiguous;
      continue;
    }
    const PartnerStock& e = *found->second.front();
    // The product has to be online on both sides.
    r.Online = row.Online && e.Online;
    if (e.Known && e.Available.Milligrams() >= 0) {
      const std::int64_t mg = e.Available.Milligrams();
      // Writes milligrams as grams with three decimals: 12345 becomes "12.345" and 0 becomes
      // "0.000". The check for a negative figure comes first because the remainder would carry the
      // sign too.
      r.StockAvailable = Quantity{Sprintf("%d.%03d", mg / 1000, mg % 1000), true};
      r.StockUnknown = false;
    }
  }
  return out;
}

Result<Index> loadStockedCatalog(const Context& ctx, const tenant::ID& tenant, const std::shared_ptr<Source>& source,
                                 const std::shared_ptr<StockSource>& stock, bool live) {
  Result<std::vector<CatalogProduct>> rows = loadCatalogRows(ctx, tenant, source);
  if (!rows) return Fail(rows.error());
  // In the other modes, or without a stock source, the catalogue's own figures are indexed.
  if (stock && source->Capabilities().Mode == kModeInterim) {
    Result<PartnerStockAnswer> answer = live ? stock->LivePartnerStock(ctx, tenant) : stock->PartnerStock(ctx, tenant);
    if (!answer) {
      BoundaryFailure failure;
      failure.Err = answer.error();
      if (isCancellation(failure.Err)) {
        failure.Reason = kReasonCancelled;
      } else {
        failure.Reason = kReasonCatalogUnavailable;
        failure.Final = true;  // refreshing the prescription source cannot repair the stock source
      }
      return Fail(failure.ToError());
    }
    // If the answer is flagged as not available, the catalogue's own figures count as well.
    if (answer->Available) return BuildIndex(overlayPartnerStock(*rows, answer->Stock));
  }
  return BuildIndex(*rows);
}

}  // namespace veltrano::prescriptions
