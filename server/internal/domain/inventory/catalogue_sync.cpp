// How the shop catalogue, order lines and goods-management rows feed the local catalogue, each source
// writing only the fields it owns, and how a PZN is kept for a shop catalogue entry.
#include <functional>
#include <unordered_map>

#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/inventory/local_catalogue_internal.h"

namespace veltrano::inventory {

namespace {

using detail::isNotFound;
using detail::requirePharmacy;
using detail::trimmed;

// A source text overwrites the field only when it is not blank.
void writeGiven(std::string& field, std::string_view source) {
  // The trimmed text is what gets stored, so " Bedrocan " becomes "Bedrocan". A blank source
  // cannot clear a field this way.
  if (std::string t = trimmed(source); !t.empty()) field = std::move(t);
}

// The PZN is the pharmacy's own once set: sources fill it only while it is empty.
void fillPZN(std::string& field, std::string_view source) {
  // Inner spelling such as "PZN 1357-9024" is kept, and the goods-management matching normalises
  // it when it builds its index. Once the field has been cleared, the next source that brings a
  // PZN fills it again.
  if (field.empty()) field = trimmed(source);
}

Product newShopProduct(std::string key, time::Time now) {
  Product p;
  p.Key = std::move(key);
  p.Source = Source::kShop;
  p.Active = true;
  p.FirstSeenAt = now;
  p.UpdatedAt = now;
  return p;
}

// The row's name is not applied, so a stored product keeps its own. The ID is replaced on each
// match, so the latest row wins.
Product applyGoodsManagementRow(Product p, const GoodsManagementRow& row, time::Time now) {
  p.GoodsManagementID = trimmed(row.ID);
  p.Kind = classified("", row.Category, "", p.Name, p.Kind);
  fillPZN(p.PZN, row.PZN);
  p.UpdatedAt = now;
  return p;
}

// The key is the PZN's digits when the row has them, else the prefix with the row ID: A7 without a
// PZN gives goods-management-A7. Name must be set before the row is applied, because the
// classification there reads it.
Product newFromGoodsManagementRow(const GoodsManagementRow& row, time::Time now) {
  Product p;
  p.Key = NormPZN(row.PZN);
  if (p.Key.empty()) p.Key = "goods-management-" + trimmed(row.ID);
  p.Source = Source::kGoodsManagement;
  p.Active = true;
  p.FirstSeenAt = now;
  p.UpdatedAt = now;
  p.Name = trimmed(row.Name);
  p.PZN = trimmed(row.PZN);
  return applyGoodsManagementRow(std::move(p), row, now);
}

// Saves the incoming product, or applies the same source record to the stored one of its key, so that
// the stored product keeps its key, source, first sighting and local fields. True when created.
Result<bool> merge(ProductRepository& repo, const Context& ctx, const tenant::ID& pharmacy, const Product& incoming,
                   const std::function<Product(const Product&)>& apply) {
  Result<Product> stored = repo.Get(ctx, pharmacy, incoming.Key);
  if (stored) {
    if (Error err = repo.Save(ctx, pharmacy, apply(*stored))) return Fail(err);
    return false;
  }
  // Only a not-found answer may lead to a create. Treating another read failure the same way could
  // let a fresh product replace a stored one and its local fields.
  if (!isNotFound(stored.error())) return Fail(apperr::Internal(stored.error()));
  if (Error err = repo.Save(ctx, pharmacy, incoming)) return Fail(err);
  return true;
}

// Runs one batch, given a build function and the matching Product method. Each record has its own
// read and save, so a second record with the same key updates what the first created. A build
// error skips the record; a store error ends the run but keeps the counts and saves made so far.
// The failing record is already in Scanned, so the other counts then add up to one less.
template <class Record>
SyncOutcome syncRecords(ProductRepository& repo, const Context& ctx, const tenant::ID& pharmacy,
                        const std::vector<Record>& records, time::Time now,
                        Result<Product> (*build)(time::Time, const Record&),
                        Product (Product::*apply)(time::Time, const Record&) const) {
  SyncOutcome out;
  if (Error err = requirePharmacy(pharmacy)) {
    out.Err = err;
    return out;
  }
  for (const Record& r : records) {
    ++out.Counts.Scanned;
    Result<Product> incoming = build(now, r);
    if (!incoming) {
      ++out.Counts.Skipped;
      continue;
    }
    Result<bool> created =
        merge(repo, ctx, pharmacy, *incoming, [&](const Product& stored) { return (stored.*apply)(now, r); });
    if (!created) {
      out.Err = created.error();
      return out;
    }
    ++(*created ? out.Counts.Created : out.Counts.Updated);
  }
  return out;
}

}  // namespace

// Works on a copy, so nothing changes in the store until the caller saves the result. Key, Source,
// Active and FirstSeenAt are left alone, which lets the method serve both updates and new
// products.
Product Product::ApplyCatalogEntry(time::Time now, const CatalogProduct& entry) const {
  Product p = *this;
  writeGiven(p.Name, entry.Name);
  writeGiven(p.Slug, entry.Slug);
  // Name is written before this line because the classification of an undeclared entry reads it.
  p.Kind = entry.Kind != Kind::kUndeclared ? entry.Kind : classified("", "", "", p.Name, p.Kind);
  writeGiven(p.Genetics, entry.Genetics);
  writeGiven(p.Producer, entry.Producer);
  writeGiven(p.Strain, entry.Strain);
  writeGiven(p.THC, entry.THC);
  writeGiven(p.CBD, entry.CBD);
  // The two flags have no unknown state, so they overwrite on each sync, whereas a price of 0
  // means unknown and is passed over.
  p.Irradiated = entry.Irradiated;
  p.Availability = entry.Online ? Availability::kOnline : Availability::kOffline;
  if (entry.VKPricePerGram.Int() > 0) p.VKPricePerGram = entry.VKPricePerGram;
  writeGiven(p.PartnerID, entry.ID);
  fillPZN(p.PZN, entry.PZN);
  p.UpdatedAt = now;
  return p;
}

Product Product::ApplyOrderItem(time::Time now, const OrderItemFields& item) const {
  Product p = *this;
  writeGiven(p.Name, item.Name);
  writeGiven(p.Slug, item.Slug);
  p.Kind = classified(item.Type, "", "", p.Name, p.Kind);
  writeGiven(p.THC, item.THC);
  writeGiven(p.CBD, item.CBD);
  if (item.VKPricePerGram.Int() > 0) p.VKPricePerGram = item.VKPricePerGram;
  fillPZN(p.PZN, item.PZN);
  p.UpdatedAt = now;
  return p;
}

Result<Product> NewProductFromCatalogEntry(time::Time now, const CatalogProduct& entry) {
  // The PZN slot is passed empty, so the key comes from slug or name even when the entry has a
  // PZN. Order lines do pass theirs: the same goods with slug blue-dream and PZN 12345678 are
  // stored under two keys.
  std::optional<std::string> key = ProductKey("", "", entry.Slug, entry.Name);
  if (!key) return Fail(detail::unidentifiedProduct());
  return newShopProduct(std::move(*key), now).ApplyCatalogEntry(now, entry);
}

Result<Product> NewProductFromOrderItem(time::Time now, const OrderItemFields& item) {
  std::optional<std::string> key = ProductKey(item.PZN, "", item.Slug, item.Name);
  if (!key) return Fail(detail::unidentifiedProduct());
  return newShopProduct(std::move(*key), now).ApplyOrderItem(now, item);
}

GoodsManagementChanges SyncFromGoodsManagement(const std::vector<Product>& products,
                                               const std::vector<GoodsManagementRow>& rows, time::Time now) {
  std::vector<Product> working = products;
  // The maps hold positions, not pointers, since push_back may move the products. try_emplace
  // keeps the first product seen for a PZN or name, so duplicates resolve to that one.
  std::unordered_map<std::string, std::size_t> byPZN, byName;
  auto index = [&](std::size_t i) {
    if (std::string digits = NormPZN(working[i].PZN); !digits.empty()) byPZN.try_emplace(std::move(digits), i);
    if (std::string name = normalizedName(working[i].Name); !name.empty()) byName.try_emplace(std::move(name), i);
  };
  for (std::size_t i = 0; i < working.size(); ++i) index(i);

  GoodsManagementChanges out;
  for (const GoodsManagementRow& row : rows) {
    const std::string pzn = NormPZN(row.PZN);
    const std::string name = normalizedName(row.Name);
    if (pzn.empty() && name.empty()) continue;
    std::optional<std::size_t> found;
    if (!pzn.empty()) {
      if (const auto it = byPZN.find(pzn); it != byPZN.end()) found = it->second;
    }
    if (!found && !name.empty()) {
      if (const auto it = byName.find(name); it != byName.end()) found = it->second;
    }
    if (found) {
      working[*found] = applyGoodsManagementRow(std::move(working[*found]), row, now);
      // The row may just have filled an empty PZN, and later rows must find the product by it.
      index(*found);
      // A copy is recorded per row, so a product hit twice is listed twice, and saving in list
      // order leaves the latest state.
      out.Updated.push_back(working[*found]);
    } else {
      working.push_back(newFromGoodsManagementRow(row, now));
      index(working.size() - 1);
      out.Created.push_back(working.back());
    }
  }
  return out;
}

// An empty result is valid and means no PZN, while nullopt means malformed. One leading hyphen is
// dropped: "-1234567" gives "1234567" and a lone hyphen gives an empty text, but "--1234567" fails
// on its second hyphen.
std::optional<std::string> NormalizePZN(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.starts_with('-')) t.remove_prefix(1);
  if (t.empty()) return std::string();
  if (t.size() != 7 && t.size() != 8) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(t);
}

SyncOutcome LocalCatalogue::SyncCatalog(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::vector<CatalogProduct>& entries, time::Time now) const {
  return syncRecords(*repo_, ctx, pharmacy, entries, now, &NewProductFromCatalogEntry, &Product::ApplyCatalogEntry);
}

SyncOutcome LocalCatalogue::SyncOrderItems(const Context& ctx, const tenant::ID& pharmacy,
                                           const std::vector<OrderItemFields>& items, time::Time now) const {
  return syncRecords(*repo_, ctx, pharmacy, items, now, &NewProductFromOrderItem, &Product::ApplyOrderItem);
}

SyncOutcome LocalCatalogue::SyncGoodsManagement(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::vector<GoodsManagementRow>& rows, time::Time now) const {
  if (Error err = requirePharmacy(pharmacy)) return {{}, err};
  if (rows.empty()) return {};
  Result<std::vector<Product>> all = repo_->All(ctx, pharmacy);
  if (!all) return {{}, all.error()};
  const GoodsManagementChanges changes = SyncFromGoodsManagement(*all, rows, now);
  // Created goes first: a product created by one row and matched by a later one is in both lists,
  // and its updated state must be saved last. A failed save returns zero counts, though earlier
  // saves remain.
  for (const auto* list : {&changes.Created, &changes.Updated}) {
    for (const Product& p : *list) {
      if (Error err = repo_->Save(ctx, pharmacy, p)) return {{}, err};
    }
  }
  SyncCounts counts;
  counts.Scanned = static_cast<int>(rows.size());
  counts.Created = static_cast<int>(changes.Created.size());
  counts.Updated = static_cast<int>(changes.Updated.size());
  // A row adds to at most one list, so the remainder is the rows with neither PZN digits nor a
  // name: 4 rows with 3 updates leave 1.
  counts.Skipped = counts.Scanned - counts.Created - counts.Updated;
  return {counts, {}};
}

Result<Product> LocalCatalogue::SetCataloguePZN(const Context& ctx, const tenant::ID& pharmacy, std::string_view pzn,
                                                const CatalogProduct& entry, time::Time now) const {
  if (Error err = requirePharmacy(pharmacy)) return Fail(err);
  const std::string id = trimmed(entry.ID);
  if (id.empty() || (entry.Kind != Kind::kFlower && entry.Kind != Kind::kExtract)) {
    return Fail(detail::unidentifiedProduct());
  }
  std::optional<std::string> normalized = NormalizePZN(pzn);
  if (!normalized) return Fail(apperr::NewValidation().Add(apperr::MustField("pzn"), "validation.malformed").Err());

  Result<std::vector<Product>> all = repo_->All(ctx, pharmacy);
  if (!all) return Fail(apperr::Internal(all.error()));
  std::optional<Product> product;
  for (const Product& p : *all) {
    if (p.Kind == entry.Kind && trimmed(p.PartnerID) == id) {
      product = p;
      break;
    }
  }
  if (!product) {
    Result<Product> created = NewProductFromCatalogEntry(now, entry);
    if (!created) return created;
    // Replaces the key derived from slug or name with one from kind and ID, such as
    // catalogue:extract:42. An entry with neither slug nor name has already been refused, as no
    // first key could be built.
    created->Key = "catalogue:" + ToString(entry.Kind) + ":" + id;
    product = std::move(*created);
  }
  LocalEnrichment e;
  // Unlike the syncs, this replaces a PZN that is already set, and an empty one clears it.
  e.PZN = std::move(*normalized);
  Result<Product> changed = product->ApplyLocalEnrichment(e, now);
  if (!changed) return changed;
  if (Error err = repo_->Save(ctx, pharmacy, *changed)) return Fail(err);
  return changed;
}

}  // namespace veltrano::inventory
