/*
 * Keeps a pharmacy's products: creates and edits single ones, finds them by key or PZN, and
 * derives sorted lists and margin figures. The rules are free functions and one Product method
 * that work on values in memory; the service methods put a tenant check and repository calls
 * around them. Reads by key go through fetch, which tells an absent product from a failing store.
 * PZN lookups, summaries and option lists load the whole catalogue and compute on that list. New
 * and edited products are saved only after their rule has succeeded, so rejected input leaves the
 * store untouched.
 */
#include "server/internal/domain/inventory/local_catalogue.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/local_catalogue_internal.h"

namespace veltrano::inventory {

namespace {

using detail::isNotFound;
using detail::requirePharmacy;
using detail::sortByGermanKey;
using detail::trimmed;

Error notFound() { return apperr::NotFound("resource.not_found"); }

}  // namespace

std::string String(Source s) {
  switch (s) {
    case Source::kShop: return "shop";
    case Source::kGoodsManagement: return "goods_management";
    case Source::kManual: return "manual";
    // Values outside the enumerators, such as Source(7), match no case and reach the same final
    // return as kUndeclared.
    case Source::kUndeclared: break;
  }
  return "undeclared";
}

Kind classified(std::string_view first, std::string_view second, std::string_view third, std::string_view name,
                Kind current) {
  // The name alone never overrides a known kind: "Öl" with current kFlower stays kFlower, while
  // the category "Extrakte" turns it into kExtract.
  if (current != Kind::kUndeclared && first.empty() && second.empty() && third.empty()) return current;
  return KindOf(first, second, third, name);
}

Result<Product> NewManualProduct(time::Time now, const ManualProductInput& in) {
  // The key is formed before anything else, so a product without usable PZN, slug or name is
  // rejected early. A PZN takes precedence over the name.
  std::optional<std::string> key = ProductKey(in.PZN, "", in.Slug, in.Name);
  if (!key) return Fail(detail::unidentifiedProduct());
  Product p;
  p.Key = std::move(*key);
  p.Source = Source::kManual;
  p.Active = in.Active.value_or(true);
  p.FirstSeenAt = now;
  p.UpdatedAt = now;
  p.Name = trimmed(in.Name);
  p.Slug = trimmed(in.Slug);
  p.PZN = trimmed(in.PZN);
  p.Genetics = trimmed(in.Genetics);
  p.Producer = trimmed(in.Producer);
  p.Strain = trimmed(in.Strain);
  p.THC = trimmed(in.THC);
  p.CBD = trimmed(in.CBD);
  p.Manufacturer = trimmed(in.Manufacturer);
  p.Supplier = trimmed(in.Supplier);
  p.Notes = trimmed(in.Notes);
  p.VKPricePerGram = in.VKPricePerGram;
  p.EKPricePerGram = in.EKPricePerGram;
  // Needs p.Name, so it runs after the texts are set. With no categories and an undeclared current
  // kind, classified cannot return early and the name decides.
  p.Kind = classified("", "", "", p.Name, Kind::kUndeclared);
  return p;
}

Result<Product> Product::ApplyLocalEnrichment(const LocalEnrichment& e, time::Time now) const {
  // Returns before UpdatedAt is touched, so an empty enrichment gives a product equal to the
  // original.
  if (!e.Stated()) return *this;
  // Checked before the copy is made, so a bad price rejects the other stated fields too. Both
  // bounds are allowed, and 0 resets the price to unknown. The error gives its limits in whole
  // currency units, not in cents.
  if (e.EKPricePerGram && (e.EKPricePerGram->Int() < 0 || e.EKPricePerGram->Int() > kMaxPriceCents)) {
    return Fail(apperr::Invalid("validation.out_of_range")
                    .WithParams(apperr::WithField(apperr::MustField("ekPricePerGram"),
                                                  apperr::MustParams({{"min", 0}, {"max", 100000}}))));
  }
  Product p = *this;
  if (e.EKPricePerGram) p.EKPricePerGram = *e.EKPricePerGram;
  // An empty text that is stated clears the field; only an absent optional leaves it alone. Key is
  // not formed again when the PZN changes, so a later save replaces the same record.
  if (e.PZN) p.PZN = trimmed(*e.PZN);
  if (e.Manufacturer) p.Manufacturer = trimmed(*e.Manufacturer);
  if (e.Supplier) p.Supplier = trimmed(*e.Supplier);
  if (e.Notes) p.Notes = trimmed(*e.Notes);
  if (e.Active) p.Active = *e.Active;
  p.UpdatedAt = now;
  return p;
}

// ---- Queries ----

std::string germanSortKey(std::string_view s) {
  // Lower-casing first turns Ä, Ö and Ü into the small letters, so the loop needs to know only
  // four byte pairs.
  const std::string lower = text::ToLower(s);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // ß ä ö ü are two bytes each in UTF-8: C3 9F, C3 A4, C3 B6, C3 BC.
    if (static_cast<unsigned char>(lower[i]) == 0xC3 && i + 1 < lower.size()) {
      const auto next = static_cast<unsigned char>(lower[i + 1]);
      const char* plain = next == 0x9F ? "ss" : next == 0xA4 ? "a" : next == 0xB6 ? "o" : next == 0xBC ? "u" : nullptr;
      if (plain) {
        out += plain;
        // Skips the second byte of the pair; the loop's own increment passes the first. "Straße"
        // becomes "strasse".
        ++i;
        continue;
      }
    }
    // Other letters are copied byte by byte, so "Café" gives "café" with its é intact.
    out.push_back(lower[i]);
  }
  return out;
}

void SortProducts(std::vector<Product>& products) {
  // Keys are built once per product, not in each comparison, and must stay in step with the
  // products by index.
  std::vector<std::string> keys;
  keys.reserve(products.size());
  for (const Product& p : products) keys.push_back(germanSortKey(p.Name));
  sortByGermanKey<Product>(products, keys, [](const Product& a, const Product& b) {
    // Reached only for equal sort keys. "Arger" and "Ärger" share the key "arger" and are ordered
    // by their bytes, "Arger" first; identical names fall back to Key, which makes the order
    // independent of the input.
    if (a.Name == b.Name) return a.Key < b.Key;
    return a.Name < b.Name;
  });
}

std::vector<std::string> ManufacturerOptions(const std::vector<Product>& products) {
  std::vector<std::string> options;
  std::set<std::string, std::less<>> taken;
  for (const Product& p : products) {
    for (const std::string* s : {&p.Producer, &p.Manufacturer, &p.Supplier}) {
      std::string t = trimmed(*s);
      // The comparison is exact after trimming, so "Auralis" and "auralis" remain two options.
      if (t.empty() || taken.contains(t)) continue;
      // The set takes its copy before the next line moves the text away.
      taken.insert(t);
      options.push_back(std::move(t));
    }
  }
  std::vector<std::string> keys;
  keys.reserve(options.size());
  for (const std::string& o : options) keys.push_back(germanSortKey(o));
  sortByGermanKey<std::string>(options, keys, [](const std::string& a, const std::string& b) { return a < b; });
  return options;
}

Result<Product> FindByPZN(const std::vector<Product>& products, std::string_view pzn) {
  const std::string digits = NormPZN(pzn);
  // Without this check a text with no digits would match the products that have no PZN digits
  // either.
  if (digits.empty()) return Fail(notFound());
  const Product* found = nullptr;
  for (const Product& p : products) {
    if (NormPZN(p.PZN) != digits) continue;
    // The scan continues after the first hit, because only a full pass can show that the match is
    // unique.
    if (found) {
      return Fail(apperr::Conflict("inventory.product_ambiguous").WithParams(apperr::MustParams({{"pzn", digits}})));
    }
    found = &p;
  }
  if (!found) return Fail(notFound());
  return *found;
}

CatalogueSummary SummarizeProducts(const std::vector<Product>& products) {
  CatalogueSummary s;
  double sum = 0;
  for (const Product& p : products) {
    ++s.Products;
    if (p.Active) ++s.Active;
    // Products without a margin count in Products but not in the average, so they do not pull it
    // towards zero.
    if (std::optional<Margin> m = p.Margin()) {
      ++s.Priced;
      sum += m->Percent;
    }
  }
  if (s.Priced > 0) {
    // A plain mean of the percentages, not weighted by price: margins of 40 and 50 give 45. The
    // check above prevents a division by zero and leaves AverageMarginKnown false for an empty
    // list.
    s.AverageMarginPercent = roundJS(2, sum / s.Priced);
    s.AverageMarginKnown = true;
  }
  return s;
}

// ---- Service ----

Result<std::vector<Product>> LocalCatalogue::All(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = requirePharmacy(pharmacy)) return Fail(err);
  // Listing errors are passed on as they come, unlike those of fetch.
  return repo_->All(ctx, pharmacy);
}

// Does not check the pharmacy, so callers must do that first.
Result<Product> LocalCatalogue::fetch(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const {
  Result<Product> p = repo_->Get(ctx, pharmacy, key);
  // Not-found stays recognisable for callers; other read errors become internal errors that still
  // carry their cause.
  if (!p && !isNotFound(p.error())) return Fail(apperr::Internal(p.error()));
  return p;
}

Result<Product> LocalCatalogue::Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const {
  if (Error err = requirePharmacy(pharmacy)) return Fail(err);
  return fetch(ctx, pharmacy, key);
}

Result<Product> LocalCatalogue::ByPZN(const Context& ctx, const tenant::ID& pharmacy, std::string_view pzn) const {
  // All checks the pharmacy, so it is not repeated here.
  Result<std::vector<Product>> all = All(ctx, pharmacy);
  if (!all) return Fail(all.error());
  return FindByPZN(*all, pzn);
}

Result<CatalogueSummary> LocalCatalogue::Summary(const Context& ctx, const tenant::ID& pharmacy) const {
  Result<std::vector<Product>> all = All(ctx, pharmacy);
  if (!all) return Fail(all.error());
  return SummarizeProducts(*all);
}

Result<std::vector<std::string>> LocalCatalogue::ManufacturerOptions(const Context& ctx,
                                                                     const tenant::ID& pharmacy) const {
  Result<std::vector<Product>> all = All(ctx, pharmacy);
  if (!all) return Fail(all.error());
  // The namespace is needed because inside the class the plain name finds the member function,
  // which takes other arguments.
  return inventory::ManufacturerOptions(*all);
}

Result<Product> LocalCatalogue::UpdateLocal(const Context& ctx, const tenant::ID& pharmacy, std::string_view key,
                                            const LocalEnrichment& e, time::Time now) const {
  Result<Product> stored = Get(ctx, pharmacy, key);
  // Nothing stated means no save. A missing product is reported even then, because the read comes
  // first.
  if (!stored || !e.Stated()) return stored;
  Result<Product> changed = stored->ApplyLocalEnrichment(e, now);
  if (!changed) return changed;
  if (Error err = repo_->Save(ctx, pharmacy, *changed)) return Fail(err);
  return changed;
}

Result<Product> LocalCatalogue::CreateManual(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                                             const ManualProductInput& in) const {
  if (Error err = requirePharmacy(pharmacy)) return Fail(err);
  Result<Product> p = NewManualProduct(now, in);
  if (!p) return p;
  // Here not-found is the wanted answer. A product under the key is a conflict, and a failed read
  // stops the creation, since saving then could replace an existing record.
  Result<Product> existing = fetch(ctx, pharmacy, p->Key);
  if (existing) {
    return Fail(apperr::Conflict("resource.conflict").WithParams(apperr::MustParams({{"product", p->Key}})));
  }
  if (!isNotFound(existing.error())) return Fail(existing.error());
  if (Error err = repo_->Save(ctx, pharmacy, *p)) return Fail(err);
  return p;
}

Error LocalCatalogue::Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const {
  if (Error err = requirePharmacy(pharmacy)) return err;
  return repo_->Delete(ctx, pharmacy, key);
}

}  // namespace veltrano::inventory
