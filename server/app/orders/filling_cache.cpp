/*
 * Lot lists of flowers and extracts are kept as one stored snapshot per product, so that reads are
 * answered from the store and only the refresh asks the lot source. refresh takes the products
 * from the held catalogue, puts the due ones in order, then fetches and stores them one by one
 * until the work or the time is used up. Between runs, rounds_ and cursor_ remember per pharmacy
 * and source when the round began and where to go on, both guarded by cursorMu_. They live in
 * memory only, while the age of each list comes from the store. wireFillingCache puts the cache in
 * front of a live source, and refreshFillingLots runs it under a time limit.
 */
#include "server/app/orders/filling_cache.h"

#include <algorithm>
#include <utility>

#include "server/app/common/tables.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::app {

// refresh writes lists under these names and Batches reads them back, so a renamed key no longer
// fits lists that are already stored.
void fillingLotRow::JsonFields(json::Fields<fillingLotRow>& f) {
  f.Field("Charge", &fillingLotRow::Charge);
  f.Field("Slug", &fillingLotRow::Slug);
  f.Field("Name", &fillingLotRow::Name);
  f.Field("Expiry", &fillingLotRow::Expiry);
  f.Field("InitialGrams", &fillingLotRow::InitialGrams);
  f.Field("SoldGrams", &fillingLotRow::SoldGrams);
  f.Field("StockKnown", &fillingLotRow::StockKnown);
  f.Field("EKPricePerGram", &fillingLotRow::EKPricePerGram);
}

// The values are passed by position, here and in batch(). A field added or moved in either type
// has to be followed in both, or values land in the wrong member.
fillingLotRow fillingLotRow::of(const inventory::Batch& b) {
  return fillingLotRow{b.Charge, b.Slug, b.Name, b.Expiry, b.InitialGrams, b.SoldGrams, b.StockKnown, b.EKPricePerGram};
}

inventory::Batch fillingLotRow::batch() const {
  return inventory::Batch{Charge, Slug, Name, Expiry, InitialGrams, SoldGrams, StockKnown, EKPricePerGram};
}

// rows can be absent, which differs from empty: Batches answers an empty list as a valid result
// and treats an absent one as a cold snapshot.
void fillingProductSnapshot::JsonFields(json::Fields<fillingProductSnapshot>& f) {
  f.Field("rows", &fillingProductSnapshot::rows);
  f.Field("fetchedAt", &fillingProductSnapshot::fetchedAt);
}

// The digest names the stored entry, so reading and writing must both build it here. A variant
// gets an extra word, which keeps it apart from a product with the same kind and ID that is none.
// Changing the fields or their order makes existing entries impossible to find.
sourceid::Digest fillingLotIdentity(std::string_view key, const sourceid::Digest& scope,
                                    const inventory::CatalogProduct& product) {
  std::vector<std::string> fields = {sourceid::Hex(scope), inventory::ToString(product.Kind), product.ID};
  if (product.Variant) fields.emplace_back("variant");
  return sourceid::Sum(key, "filling-lots", std::span<const std::string>(fields));
}

namespace {

// refresh and CacheFreshness share this test. If they differed, freshness could wait for a list
// that is never fetched.
bool warmed(inventory::Kind k) { return k == inventory::Kind::kFlower || k == inventory::Kind::kExtract; }

std::string lotKeyOf(const inventory::CatalogProduct& p) { return fillingLotKey(p.Kind, p.ID); }

// Null means that no readable list is held. The pointer leads into the map, so the map must
// outlive it.
const time::Time* heldTime(const fillingHeldTimes& held, const inventory::CatalogProduct& p) {
  auto it = held.find(lotKeyOf(p));
  return it == held.end() ? nullptr : &it->second;
}

// The code of an error for a log line; "unnamed" without one.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : std::string("unnamed");
}

// Rotates the list to begin at the first product of the key; unchanged when none has it.
void rotateTo(std::vector<inventory::CatalogProduct>& list, const std::string& key) {
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& p) { return lotKeyOf(p) == key; });
  if (at != list.end()) std::rotate(list.begin(), at, list.end());
}

}  // namespace

// Products never held come first, those online ahead of the rest, then the held ones from oldest
// to newest. With A held since 10:00, B since 09:00, C never and offline, D never and online, the
// order is D, C, B, A. The stable sort keeps the incoming order among equals.
std::vector<inventory::CatalogProduct> lotRefreshOrder(std::vector<inventory::CatalogProduct> products,
                                                       const fillingHeldTimes& held) {
  std::stable_sort(products.begin(), products.end(), [&held](const auto& a, const auto& b) {
    const time::Time* ha = heldTime(held, a);
    const time::Time* hb = heldTime(held, b);
    if (!ha && !hb) return a.Online && !b.Online;
    if (!ha || !hb) return !ha;
    return *ha < *hb;
  });
  return products;
}

// The input must already be in lotRefreshOrder, since the first held product is taken as the
// border between two groups. Each group is rotated on its own, so the cursor never moves a held
// product ahead of one never held. With A, B, C never held and D, E held, cursor B gives B, C, A,
// D, E, and cursor E gives A, B, C, E, D.
std::vector<inventory::CatalogProduct> continueProducts(std::vector<inventory::CatalogProduct> products,
                                                        const fillingHeldTimes& held,
                                                        const std::optional<std::string>& cursor) {
  if (!cursor) return products;
  auto split = std::find_if(products.begin(), products.end(), [&held](const auto& p) { return heldTime(held, p); });
  std::vector<inventory::CatalogProduct> run(products.begin(), split);
  std::vector<inventory::CatalogProduct> rest(split, products.end());
  rotateTo(run, *cursor);
  rotateTo(rest, *cursor);
  run.insert(run.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return run;
}

// A product is due when it was never held, or when its list is from before the round and not newer
// than the threshold. Take a round start of 10:00 and a threshold of 10:30: a list from 09:50 is
// due, one from 10:10 was fetched in this round but has aged and goes to the second lap, and one
// from 10:45 is left alone. Second-lap products count in notDue as well.
fillingRound roundProducts(const std::vector<inventory::CatalogProduct>& products, const fillingHeldTimes& held,
                           time::Time roundStart, time::Time threshold) {
  fillingRound out;
  for (const inventory::CatalogProduct& p : products) {
    const time::Time* h = heldTime(held, p);
    if (!h || (*h < roundStart && !(*h > threshold))) {
      out.due.push_back(p);
      continue;
    }
    ++out.notDue;
    if (!(*h > threshold)) out.secondLap.push_back(p);
  }
  return out;
}

// log_ is built from opts_, so opts_ has to stay declared before it in the class.
cachedFilling::cachedFilling(fillingCacheOptions options)
    : opts_(std::move(options)), log_(opts_.logger ? *opts_.logger : log::Default()) {
  if (!opts_.clock) opts_.clock = time::SystemClock();
}

Result<std::shared_ptr<const inventory::Catalog>> cachedFilling::Snapshot(const Context& ctx,
                                                                          const tenant::ID& pharmacy) {
  // The identity is resolved only for its error: a caller without a valid one gets that error
  // before the source is asked.
  auto scope = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!scope) return Fail(scope.error());
  if (!opts_.source) return Fail(apperr::New("internal.unavailable"));
  return opts_.source->heldCatalogue(ctx, pharmacy);
}

Result<std::vector<inventory::Batch>> cachedFilling::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                             const httpapi::BatchQuery& query) {
  // Kinds[0] is read further down without a check of its own, so the query check has to stay ahead
  // of it.
  if (Error err = checkFillingQuery(query)) return Fail(err);
  auto scope = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!scope) return Fail(scope.error());
  if (!opts_.source) return Fail(apperr::New("internal.unavailable"));
  auto found = opts_.source->heldProduct(ctx, pharmacy, query.ProductID, query.Kinds[0]);
  if (!found) return Fail(found.error());
  const std::optional<inventory::CatalogProduct>& product = *found;
  // A product missing from the held catalogue is "not found", whereas a known product without a
  // usable list is "cold".
  if (!product) return Fail(apperr::New("resource.not_found"));
  auto key = opts_.login.key(ctx, pharmacy);
  if (!key) return Fail(key.error());
  auto stored =
      readUISnapshot<fillingProductSnapshot>(ctx, opts_.snapshots.get(), pharmacy, foreigncache::Key::kFillingLots,
                                             fillingLotIdentity(key->View(), *scope, *product));
  if (!stored) return Fail(stored.error());
  if (stored->fetchedAt.IsZero() || !stored->rows) return Fail(apperr::New("data.snapshot_cold"));
  std::vector<inventory::Batch> rows;
  rows.reserve(stored->rows->size());
  for (const fillingLotRow& r : *stored->rows) rows.push_back(r.batch());
  return rows;
}

// The answer is all or nothing: one warmed product without a usable list makes the whole answer
// cold, and times already gathered are left out. Cold means the default window with no fetch
// times.
Result<analytics::FreshnessInput> cachedFilling::CacheFreshness(const Context& ctx, const tenant::ID& pharmacy) {
  analytics::FreshnessInput cold;
  cold.CacheWindow = staleWarningDefault;
  auto scope = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!scope) return Fail(scope.error());
  if (!opts_.source) return Fail(apperr::New("internal.unavailable"));
  auto catalog = opts_.source->heldCatalogue(ctx, pharmacy);
  if (!catalog) {
    // Both codes mean that there is no catalogue to measure against, which is a cold cache and not
    // a failure. Other errors pass through.
    if (apperr::HasCode(catalog.error(), "data.snapshot_cold") ||
        apperr::HasCode(catalog.error(), "inventory.catalog_unavailable"))
      return cold;
    return Fail(catalog.error());
  }
  auto key = opts_.login.key(ctx, pharmacy);
  if (!key) return Fail(key.error());
  const time::Time now = opts_.clock->Now();
  analytics::FreshnessInput input = cold;
  for (const inventory::CatalogProduct& p : (*catalog)->Products()) {
    if (!warmed(p.Kind)) continue;
    if (!opts_.snapshots) return cold;
    auto loaded = opts_.snapshots->Load(ctx, pharmacy, foreigncache::Key::kFillingLots,
                                        fillingLotIdentity(key->View(), *scope, p));
    if (!loaded) return Fail(loaded.error());
    const time::Time at = loaded->Snapshot.FetchedAt;
    // A fetch time later than now cannot give an age, so it counts as cold too.
    if (!loaded->Stored || at.IsZero() || at.After(now)) return cold;
    input.FetchedAt.push_back(at);
  }
  // The identity is checked again after the loads, so times read for one source are not reported
  // once the login has moved to another.
  if (Error err = uiSnapshotMatches(ctx, opts_.login, pharmacy, *scope)) return Fail(err);
  return input;
}

Error cachedFilling::Refresh(const Context& ctx, const tenant::ID& pharmacy) {
  // The work uses c, the context that flight_ hands in, not the caller's ctx. There is no value to
  // return, so only the error is passed on.
  auto done = flight_.Do(ctx, pharmacy, [this, &pharmacy](const Context& c) -> Result<std::monostate> {
    if (Error err = refresh(c, pharmacy)) return Fail(err);
    return std::monostate{};
  });
  return done ? Error() : done.error();
}

// The payload is decoded only to see whether it can be read. The time itself comes from the stored
// entry. Without a snapshot store the map is empty and all products count as never held.
fillingHeldTimes cachedFilling::heldTimes(const Context& ctx, const tenant::ID& pharmacy, std::string_view key,
                                          const sourceid::Digest& scope,
                                          const std::vector<inventory::CatalogProduct>& products) {
  fillingHeldTimes held;
  if (!opts_.snapshots) return held;
  for (const inventory::CatalogProduct& p : products) {
    // Stopping here leaves a partial map in which held products look cold. refresh therefore
    // checks the context right after this call and does not use it.
    if (ctx.Done()) break;
    const foreigncache::Key kind = foreigncache::Key::kFillingLots;
    auto loaded = opts_.snapshots->Load(ctx, pharmacy, kind, fillingLotIdentity(key, scope, p));
    Error err = loaded ? Error() : loaded.error();
    // A list that does not decode is never served, so it counts as never held and is fetched again.
    if (!err && loaded->Stored) {
      auto decoded = foreignsnapshots::DecodePayload<fillingProductSnapshot>(kind, loaded->Snapshot.Payload);
      if (!decoded) err = decoded.error();
    }
    if (err) {
      // Once the context has ended, a load error says nothing about the stored list, so it is not
      // logged.
      if (!ctx.Done()) {
        log_.Warn("filling lots: a stored lot list is unreadable and is fetched again",
                  log::String("tenant", pharmacy.String()), log::String("code", codeOf(err)));
      }
      continue;
    }
    if (loaded->Stored) held[lotKeyOf(p)] = loaded->Snapshot.FetchedAt;
  }
  return held;
}

// An open round keeps its start until it is older than kFillingRoundLimit; at exactly the limit it
// still counts. Otherwise now becomes the start, but it is not stored until keepRound is called.
time::Time cachedFilling::takeRound(const fillingWarmupScope& scope, time::Time now) {
  std::lock_guard lock(cursorMu_);
  if (auto it = rounds_.find(scope); it != rounds_.end() && !(now - it->second > kFillingRoundLimit)) {
    return it->second;
  }
  return now;
}

// A closed round is erased, so the next run starts a new one. An open one keeps its start, which
// lets the next run tell what was already fetched in it.
void cachedFilling::keepRound(const fillingWarmupScope& scope, time::Time start, bool closed) {
  std::lock_guard lock(cursorMu_);
  if (closed) {
    rounds_.erase(scope);
  } else {
    rounds_[scope] = start;
  }
}

std::optional<std::string> cachedFilling::cursorOf(const fillingWarmupScope& scope) {
  std::lock_guard lock(cursorMu_);
  if (auto it = cursor_.find(scope); it != cursor_.end()) return it->second;
  return std::nullopt;
}

// A missing key clears the entry, and the next run then follows the plain refresh order.
void cachedFilling::rememberNext(const fillingWarmupScope& scope, std::optional<std::string> key) {
  std::lock_guard lock(cursorMu_);
  if (key) {
    cursor_[scope] = std::move(*key);
  } else {
    cursor_.erase(scope);
  }
}

Error cachedFilling::refresh(const Context& ctx, const tenant::ID& pharmacy) {
  auto digest = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!digest) return digest.error();
  const fillingWarmupScope scope{pharmacy, *digest};
  auto catalog = Snapshot(ctx, pharmacy);
  if (!catalog) {
    // Before the first catalogue is stored there is nothing to do, so the run ends without an
    // error.
    if (apperr::HasCode(catalog.error(), "data.snapshot_cold")) {
      log_.Info("filling lots: no catalogue is stored yet, nothing to warm", log::String("tenant", pharmacy.String()));
      return {};
    }
    return catalog.error();
  }
  auto key = opts_.login.key(ctx, pharmacy);
  if (!key) return key.error();
  // The source can be used here without a null test because Snapshot above fails when there is
  // none.
  if (!opts_.source->lots()) return apperr::New("internal.unavailable");
  std::vector<inventory::CatalogProduct> products;
  for (inventory::CatalogProduct& p : (*catalog)->Products()) {
    if (warmed(p.Kind)) products.push_back(std::move(p));
  }
  const fillingHeldTimes held = heldTimes(ctx, pharmacy, key->View(), scope.source, products);
  if (Error err = ctx.Err()) return err;

  // The expected total is all warmed products. Those not due are advanced at once, the due ones as
  // they are stored. With 10 products of which 4 are not due, that is 4 now and 6 later.
  progress::Expect(ctx, static_cast<std::int64_t>(products.size()));
  std::int64_t cold = 0;
  for (const auto& p : products) cold += heldTime(held, p) ? 0 : 1;
  progress::Tally(ctx, "cold", cold);

  const time::Time now = opts_.clock->Now();
  const time::Time start = takeRound(scope, now);
  time::Duration interval = opts_.interval ? opts_.interval() : time::Duration{0};
  // A missing, zero or negative setting falls back to the default, since the threshold must lie
  // before now.
  if (interval <= time::Duration{0}) interval = kFillingDefaultInterval;
  fillingRound round = roundProducts(products, held, start, now - interval);
  progress::Advance(ctx, round.notDue);

  // The cursor applies to the due products only. Aged products of the second lap follow in their
  // own order and are reached only if time is left.
  std::vector<inventory::CatalogProduct> work =
      continueProducts(lotRefreshOrder(std::move(round.due), held), held, cursorOf(scope));
  const std::size_t dueCount = work.size();
  for (auto& p : lotRefreshOrder(std::move(round.secondLap), held)) work.push_back(std::move(p));
  std::size_t remaining = dueCount;

  std::vector<Error> errs;
  // Each early exit goes through here. If the time is up, the context error is reported only while
  // due products are open, so a stop in the second lap adds no error, and the err passed in is
  // dropped. If not, err joins the earlier failures. The round is saved either way and closes only
  // when no due product is left.
  auto budgetOr = [&](Error err) {
    std::vector<Error> all = errs;
    if (ctx.Done()) {
      if (remaining > 0) all.push_back(ctx.Err());
    } else {
      all.push_back(std::move(err));
    }
    keepRound(scope, start, remaining == 0);
    return errors::Join(std::move(all));
  };

  // Only the reads of lots use this context; identity checks, writes and the test for the end of
  // time stay on ctx.
  const Context yielding = telemedicine::Yielding(ctx);
  const std::size_t n = work.size();
  for (std::size_t i = 0; i < n; ++i) {
    const inventory::CatalogProduct& p = work[i];
    if (ctx.Done()) return budgetOr(ctx.Err());
    // The next product is noted before this one is read. If the time runs out during a slow read,
    // the next run goes on behind it and does not get stuck on it again. The modulo leads from the
    // last product back to the first.
    rememberNext(scope, lotKeyOf(work[(i + 1) % n]));
    // The time is taken before the read, so a list is never shown as younger than its data. It is
    // also not before the round start, which is how roundProducts knows the product was done in
    // this round.
    const time::Time fetched = opts_.clock->Now();
    auto lots = readLots(yielding, *opts_.source->lots(), pharmacy, p);
    // One failed product does not end the run. It is not taken off remaining, so a failed due
    // product keeps the round open and is due again in the next run.
    if (!lots) {
      if (ctx.Done()) return budgetOr(ctx.Err());
      progress::Tally(ctx, "failed", 1);
      errs.push_back(lots.error());
      continue;
    }
    // The login may have changed during the read. These lots would then belong to another source
    // than the entry they are stored under, so the run stops.
    if (Error err = uiSnapshotMatches(ctx, opts_.login, pharmacy, scope.source)) return budgetOr(err);
    fillingProductSnapshot payload;
    // This creates an empty list before filling it, so a product without lots is stored as known
    // to have none and is not served as cold.
    payload.rows.emplace();
    for (const inventory::Batch& b : fillingBatchesOf(*lots, p)) payload.rows->push_back(fillingLotRow::of(b));
    payload.fetchedAt = fetched;
    // The same time goes into the entry and into the payload: heldTimes and CacheFreshness use the
    // first, Batches checks the second. Unlike a failed read, a failed write ends the run.
    if (Error err = writeUISnapshot(ctx, opts_.snapshots.get(), pharmacy, foreigncache::Key::kFillingLots,
                                    fillingLotIdentity(key->View(), scope.source, p), fetched, payload)) {
      return budgetOr(err);
    }
    // Products from index dueCount on are second-lap ones. They were already advanced with notDue,
    // so counting them again would exceed the expected total.
    if (i < dueCount) {
      progress::Advance(ctx, 1);
      --remaining;
    }
    if (!heldTime(held, p)) progress::Tally(ctx, "coldWarmed", 1);
  }
  // After a full pass there is no place to resume from. The round can still stay open, when some
  // due product failed.
  rememberNext(scope, std::nullopt);
  keepRound(scope, start, remaining == 0);
  return errors::Join(std::move(errs));
}

// The source comes back unchanged unless there is a snapshot store and the provider matches. A
// plain live source is replaced by the cache. A setup source stays the outer object and only its
// live part is swapped, so holders of the setup source get the cache as well.
std::shared_ptr<httpapi::FillingSource> wireFillingCache(std::shared_ptr<httpapi::FillingSource> filling,
                                                         std::string_view provider, fillingCacheOptions options) {
  if (!options.snapshots || provider != "zerediva-interim") return filling;
  if (auto live = std::dynamic_pointer_cast<dashboardFilling>(filling)) {
    options.source = std::move(live);
    return std::make_shared<cachedFilling>(std::move(options));
  }
  if (auto setup = std::dynamic_pointer_cast<setupFilling>(filling)) {
    if (auto live = std::dynamic_pointer_cast<dashboardFilling>(setup->live())) {
      options.source = std::move(live);
      setup->setLive(std::make_shared<cachedFilling>(std::move(options)));
    }
  }
  return filling;
}

Error refreshFillingLots(const Context& ctx, const std::shared_ptr<httpapi::FillingSource>& filling,
                         const tenant::ID& pharmacy) {
  std::shared_ptr<httpapi::FillingSource> chosen = filling;
  // A setup source decides per pharmacy which source applies, so the choice has to be made before
  // testing for a cache.
  if (auto setup = std::dynamic_pointer_cast<setupFilling>(filling)) {
    auto picked = setup->source(ctx, pharmacy);
    if (!picked) return picked.error();
    chosen = std::move(*picked);
  }
  auto cached = std::dynamic_pointer_cast<cachedFilling>(chosen);
  // A source without a cache has nothing to warm, which counts as success.
  if (!cached) return {};
  // The limit covers the refresh only, not the choice of source above. When it runs out, refresh
  // keeps its cursor and round, so the next call goes on from there.
  auto [limited, cancel] = WithTimeout(ctx, kFillingStageLimit);
  Error err = cached->Refresh(limited, pharmacy);
  cancel();
  return err;
}

}  // namespace veltrano::app
