/*
 * Turns products into JSON documents and back, and serves them from the products collection of the
 * store. Saving encodes the product and puts it without a version check; reading fetches records
 * and decodes them strictly, so an unknown member or word is an error and not a silent default.
 * Kinds, sources and availabilities travel as fixed words or numbers, which the lookup helpers
 * must keep in step with the encoder. The repository methods share only the store pointer, test it
 * before any other step, and turn store and codec failures into application errors.
 */
#include "server/internal/repository/inventory/products.h"

#include "base/format.h"
#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"

namespace veltrano::repository::inventory {

namespace {

// Bounds one List call, not the result: All follows the cursor until the pages end.
constexpr int kPageSize = 200;

// The stored shape, with enums as plain words or numbers. A member absent from a payload keeps its
// default here, so a missing availability reads as 0, while a missing kind stays an empty word
// that kindOf refuses.
struct productRecord {
  std::string key;
  std::string name;
  std::string slug;
  std::string kind;
  std::string genetics;
  std::string thc;
  std::string cbd;
  std::string producer;
  std::string strain;
  bool irradiated = false;
  std::int64_t availability = 0;
  std::string partnerId;
  std::string goodsManagementId;
  std::int64_t vkCentsPerGram = 0;
  std::string pzn;
  std::int64_t ekCentsPerGram = 0;
  std::string manufacturer;
  std::string supplier;
  std::string notes;
  bool active = false;
  std::string source;
  time::Time firstSeenAt;
  time::Time updatedAt;

  // These names are the stored format. Decoding refuses names not listed here, so renaming or
  // dropping one makes the records already written with it unreadable.
  static void JsonFields(json::Fields<productRecord>& f) {
    using R = productRecord;
    f.Field("key", &R::key);
    f.Field("name", &R::name);
    f.Field("slug", &R::slug);
    f.Field("kind", &R::kind);
    f.Field("genetics", &R::genetics);
    f.Field("thc", &R::thc);
    f.Field("cbd", &R::cbd);
    f.Field("producer", &R::producer);
    f.Field("strain", &R::strain);
    f.Field("irradiated", &R::irradiated);
    f.Field("availability", &R::availability);
    f.Field("partnerId", &R::partnerId);
    f.Field("goodsManagementId", &R::goodsManagementId);
    f.Field("vkCentsPerGram", &R::vkCentsPerGram);
    f.Field("pzn", &R::pzn);
    f.Field("ekCentsPerGram", &R::ekCentsPerGram);
    f.Field("manufacturer", &R::manufacturer);
    f.Field("supplier", &R::supplier);
    f.Field("notes", &R::notes);
    f.Field("active", &R::active);
    f.Field("source", &R::source);
    f.Field("firstSeenAt", &R::firstSeenAt);
    f.Field("updatedAt", &R::updatedAt);
  }
};

Error unavailable() { return apperr::New("internal.unavailable"); }

Error missingKey() { return repoerr::MissingField(apperr::MustField("key")); }

// Trims for the test only; callers go on using the key with its spaces.
bool blank(std::string_view key) { return text::TrimSpace(key).empty(); }

// The match is exact, so "Flower" is refused. A new kind needs its word here as well as in
// dom::ToString, or saved products could not be read again.
Result<dom::Kind> kindOf(std::string_view word) {
  if (word == "flower") return dom::Kind::kFlower;
  if (word == "extract") return dom::Kind::kExtract;
  if (word == "undeclared") return dom::Kind::kUndeclared;
  return Fail(errors::New(Sprintf("stored product kind %q is outside the vocabulary", word)));
}

Result<dom::Source> sourceOf(std::string_view word) {
  if (word == "shop") return dom::Source::kShop;
  if (word == "goods_management") return dom::Source::kGoodsManagement;
  if (word == "manual") return dom::Source::kManual;
  if (word == "undeclared") return dom::Source::kUndeclared;
  return Fail(errors::New(Sprintf("stored product source %q is outside the vocabulary", word)));
}

// The numbers have a gap: 2 and 3 are refused like any other unlisted value, not rounded to a
// neighbour.
Result<dom::Availability> availabilityOf(std::int64_t wire) {
  switch (wire) {
    case 0: return dom::Availability::kNone;
    case 1: return dom::Availability::kOnline;
    case 4: return dom::Availability::kOffline;
    default: break;
  }
  return Fail(errors::New(Sprintf("stored product availability %d is outside the vocabulary", wire)));
}

// Wraps every decoding failure as an internal error, so Get and All report an unreadable record in
// the same way.
Result<dom::Product> read(const store::Record& rec) {
  auto p = DecodeProduct(rec.Payload);
  if (!p) return Fail(apperr::Internal(p.error()));
  return p;
}

}  // namespace

Result<std::string> EncodeProduct(const dom::Product& p) {
  productRecord r;
  r.key = p.Key;
  r.name = p.Name;
  r.slug = p.Slug;
  r.kind = dom::ToString(p.Kind);
  r.genetics = p.Genetics;
  r.thc = p.THC;
  r.cbd = p.CBD;
  r.producer = p.Producer;
  r.strain = p.Strain;
  r.irradiated = p.Irradiated;
  r.availability = dom::WireValue(p.Availability);
  r.partnerId = p.PartnerID;
  r.goodsManagementId = p.GoodsManagementID;
  r.vkCentsPerGram = p.VKPricePerGram.Int();
  r.pzn = p.PZN;
  r.ekCentsPerGram = p.EKPricePerGram.Int();
  r.manufacturer = p.Manufacturer;
  r.supplier = p.Supplier;
  r.notes = p.Notes;
  r.active = p.Active;
  r.source = dom::String(p.Source);
  // Only the instant is kept, not the zone: 10:00 in Berlin in January is stored as 09:00Z.
  r.firstSeenAt = p.FirstSeenAt.UTC();
  r.updatedAt = p.UpdatedAt.UTC();
  return json::Marshal(r);
}

Result<dom::Product> DecodeProduct(std::string_view payload) {
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  productRecord r;
  // Strict decoding refuses both unknown members and anything after the first value. On failure a
  // second pass finds out which of the two it was, for the sake of a clearer message.
  if (Error err = json::Unmarshal(payload, r, strict)) {
    // A first value that reads on its own means something follows it.
    productRecord first;
    json::DecodeOptions firstOnly = strict;
    firstOnly.parse.trailing = json::Trailing::kIgnore;
    // Still failing with the tail ignored means the first value itself is at fault, so the
    // original error is returned. For a good record followed by " {}" this pass succeeds, and the
    // message can name the key it read.
    if (json::Unmarshal(payload, first, firstOnly)) return Fail(err);
    return Fail(errors::New(Sprintf("stored product %q carries trailing content", first.key)));
  }
  // The checks run in the order kind, source, availability and stop at the first failure, so a
  // record with a bad kind and a bad source reports the kind.
  auto kind = kindOf(r.kind);
  if (!kind) return Fail(kind.error());
  auto source = sourceOf(r.source);
  if (!source) return Fail(source.error());
  auto availability = availabilityOf(r.availability);
  if (!availability) return Fail(availability.error());

  dom::Product p;
  p.Key = std::move(r.key);
  p.Name = std::move(r.name);
  p.Slug = std::move(r.slug);
  p.Kind = *kind;
  p.Genetics = std::move(r.genetics);
  p.THC = std::move(r.thc);
  p.CBD = std::move(r.cbd);
  p.Producer = std::move(r.producer);
  p.Strain = std::move(r.strain);
  p.Irradiated = r.irradiated;
  p.Availability = *availability;
  p.VKPricePerGram = dom::PricePerGram(r.vkCentsPerGram);
  p.PartnerID = std::move(r.partnerId);
  p.GoodsManagementID = std::move(r.goodsManagementId);
  p.PZN = std::move(r.pzn);
  p.EKPricePerGram = dom::PricePerGram(r.ekCentsPerGram);
  p.Manufacturer = std::move(r.manufacturer);
  p.Supplier = std::move(r.supplier);
  p.Notes = std::move(r.notes);
  p.Active = r.active;
  p.Source = *source;
  p.FirstSeenAt = r.firstSeenAt;
  p.UpdatedAt = r.updatedAt;
  return p;
}

Result<std::vector<dom::Product>> Products::All(const Context& ctx, const tenant::ID& pharmacy) {
  if (!store_) return Fail(unavailable());
  std::vector<dom::Product> out;
  store::ListQuery q;
  q.Limit = kPageSize;
  while (true) {
    auto page = store_->Documents().List(ctx, pharmacy, store::kProducts, q);
    if (!page) return Fail(repoerr::Fault(page.error()));
    for (const store::Record& rec : page->Records) {
      auto p = read(rec);
      // One unreadable record fails the whole listing; no partial catalogue is returned.
      if (!p) return Fail(p.error());
      out.push_back(std::move(*p));
    }
    // A cursor that does not move would list the same page for ever.
    if (page->Records.empty() || page->NextCursor.empty() || page->NextCursor == q.After) break;
    q.After = std::move(page->NextCursor);
  }
  // Sorting waits until all pages are in, since sorting page by page would not order the whole
  // list.
  dom::SortProducts(out);
  return out;
}

Result<dom::Product> Products::Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) {
  if (!store_) return Fail(unavailable());
  if (blank(key)) return Fail(missingKey());
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kProducts, key);
  if (!rec) {
    // Wrapping keeps the store's error in the chain, so callers can test for the application code
    // or for kErrNotFound.
    if (errors::Is(rec.error(), store::kErrNotFound))
      return Fail(apperr::NotFound("resource.not_found").Wrap(rec.error()));
    return Fail(repoerr::Fault(rec.error()));
  }
  return read(*rec);
}

Error Products::Save(const Context& ctx, const tenant::ID& pharmacy, const dom::Product& product) {
  if (!store_) return unavailable();
  if (blank(product.Key)) return missingKey();
  auto payload = EncodeProduct(product);
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = product.Key;
  req.Payload = std::move(*payload);
  // -1 switches off the store's version check, so the put creates or replaces and the last writer
  // wins.
  req.ExpectedVersion = -1;
  auto put = store_->Documents().Put(ctx, pharmacy, store::kProducts, req);
  if (!put) return repoerr::Fault(put.error());
  return {};
}

Error Products::Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) {
  if (!store_) return unavailable();
  if (blank(key)) return missingKey();
  Error err = store_->Documents().Delete(ctx, pharmacy, store::kProducts, key);
  if (errors::Is(err, store::kErrNotFound)) return apperr::NotFound("resource.not_found").Wrap(err);
  // A successful delete also passes through here: Fault gives back no error for an empty one.
  return repoerr::Fault(err);
}

}  // namespace veltrano::repository::inventory
