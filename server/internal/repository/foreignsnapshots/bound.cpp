/*
 * Gives a shop and analytics code their foreign data for one fixed source, by turning domain
 * snapshots into JSON records and back. Most records repeat the source digest inside the payload,
 * and a load checks it after the envelope's own check, before it trusts the content. Absent copies
 * come back as an empty optional, damaged ones as errors. Writes that belong together, such as
 * listings with details or a crawl head with its parts, go to the cache as one transaction.
 */
#include <chrono>
#include <set>
#include <utility>

#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"

namespace veltrano::foreignsnapshots {
namespace {

// One status listing without its fetch time: the listings of a payload share one instant, which is
// kept in the envelope and put back on load.
struct storedOrderSnapshot {
  orders::Status status = orders::Status::kNone;
  // Optional so that a load can tell a missing or null list, which is refused, from an empty one,
  // which is a valid listing.
  std::optional<std::vector<shop::Order>> orders;

  static void JsonFields(json::Fields<storedOrderSnapshot>& f) {
    f.Field("status", &storedOrderSnapshot::status);
    f.Field("orders", &storedOrderSnapshot::orders);
  }
};

struct storedOrderSnapshots {
  std::string sourceDigest;
  // A payload without this member is treated as damaged, not as a source without listings.
  std::optional<std::vector<storedOrderSnapshot>> snapshots;

  static void JsonFields(json::Fields<storedOrderSnapshots>& f) {
    f.Field("sourceDigest", &storedOrderSnapshots::sourceDigest);
    f.Field("snapshots", &storedOrderSnapshots::snapshots);
  }
};

// The details of one refresh. The two lists are optional so that a load can refuse a payload that
// lacks them, while empty lists are accepted.
struct storedOrderDetails {
  // Left out of the JSON when empty, so its absence is normal and not a sign of damage.
  std::optional<shop::ReservationQueueSnapshot> pending;
  std::string sourceDigest;
  bool reservationsComplete = false;
  std::optional<std::vector<std::string>> reservationNumbers;
  std::optional<std::vector<shop::Order>> orders;

  static void JsonFields(json::Fields<storedOrderDetails>& f) {
    f.Field("pending", &storedOrderDetails::pending, json::kOmitEmpty);
    f.Field("sourceDigest", &storedOrderDetails::sourceDigest);
    f.Field("reservationsComplete", &storedOrderDetails::reservationsComplete);
    f.Field("reservationNumbers", &storedOrderDetails::reservationNumbers);
    f.Field("orders", &storedOrderDetails::orders);
  }
};

// The JSON form of inventory::CatalogueStockSource; the load and replace methods of the catalogue
// copy it field by field, so a new field has to be added in both.
struct storedStockSource {
  std::string state;
  time::Time generatedAt;
  std::int64_t matched = 0;
  std::int64_t missing = 0;
  std::int64_t ambiguous = 0;

  static void JsonFields(json::Fields<storedStockSource>& f) {
    f.Field("state", &storedStockSource::state);
    f.Field("generatedAt", &storedStockSource::generatedAt);
    f.Field("matched", &storedStockSource::matched);
    f.Field("missing", &storedStockSource::missing);
    f.Field("ambiguous", &storedStockSource::ambiguous);
  }
};

struct storedCatalogue {
  std::string sourceDigest;
  std::optional<std::vector<inventory::CatalogProduct>> rows;
  // Optional in the data as well as in the JSON: a catalogue without it loads normally, whereas
  // missing rows are an error.
  std::optional<storedStockSource> stockSource;

  static void JsonFields(json::Fields<storedCatalogue>& f) {
    f.Field("sourceDigest", &storedCatalogue::sourceDigest);
    f.Field("rows", &storedCatalogue::rows);
    f.Field("stockSource", &storedCatalogue::stockSource, json::kOmitEmpty);
  }
};

// The head document of a crawl; the order rows are kept in the numbered parts.
struct storedOfficeCrawl {
  std::string sourceDigest;
  shop::OfficeCrawl crawl;

  static void JsonFields(json::Fields<storedOfficeCrawl>& f) {
    f.Field("sourceDigest", &storedOfficeCrawl::sourceDigest);
    f.Field("crawl", &storedOfficeCrawl::crawl);
  }
};

// Bounds the listing of stray parts, which pages through the tenant's cache documents, so that
// this cleanup can't hold up a save for longer.
constexpr auto kStraySearchLimit = std::chrono::seconds(5);

// Checked when writing and when reading, so a number outside 1 to 12 is refused in both
// directions.
bool knownStatus(orders::Status s) {
  const auto v = static_cast<unsigned>(s);
  return v >= 1 && v <= 12;
}

// The listings of one refresh as stored: known statuses, none twice, all fetched at the instant t.
std::optional<std::vector<storedOrderSnapshot>> storedListings(const std::vector<shop::OrderStatusSnapshot>& listings,
                                                               time::Time t) {
  std::set<orders::Status> seen;
  std::vector<storedOrderSnapshot> out;
  for (const auto& l : listings) {
    // insert reports false for a status already seen, so two listings of the same status refuse
    // the whole set. The common instant is required because the envelope has room for one fetch
    // time.
    if (!knownStatus(l.Status) || !seen.insert(l.Status).second || l.FetchedAt != t) return std::nullopt;
    // An absent list is written as an empty one, since a load refuses a missing list. Callers that
    // must tell the two apart have to look before this step.
    out.push_back({l.Status, l.Orders.value_or(std::vector<shop::Order>{})});
  }
  return out;
}

// The details as stored; absent lists are written as empty ones.
storedOrderDetails detailsOf(const shop::OrderDetailSnapshot& d, std::string digest, bool complete) {
  // Braces fill the record by position, so the order here must follow the fields of
  // storedOrderDetails.
  return storedOrderDetails{d.Pending, std::move(digest), complete,
                            d.ReservationNumbers.value_or(std::vector<std::string>{}),
                            d.Orders.value_or(std::vector<shop::Order>{})};
}

Result<std::string> encode(Key kind, const auto& record) {
  auto text = json::Marshal(record);
  if (!text) {
    // The caller's data could not be written as JSON; that is reported as an internal error and
    // names the kind.
    return Fail(apperr::Internal(
        errors::Errorf("app: encode local %s snapshot: %w", foreigncache::String(kind), text.error())));
  }
  return text;
}

// Keeps both errors in the chain: callers can test for the unreadable checkpoint, and the cause
// still tells what was wrong.
Error unreadable(const Error& cause) { return errors::Errorf("%w: %w", shop::kErrOfficeCheckpointUnreadable, cause); }

}  // namespace

// A null clock falls back to the system clock and an absent logger to the default one, so the
// methods use both without checking.
BoundShop::BoundShop(std::shared_ptr<const Store> store, const sourceid::Digest& source,
                     std::shared_ptr<time::Clock> clock, std::optional<log::Logger> logger)
    : store_(std::move(store)),
      source_(source),
      clock_(clock ? std::move(clock) : time::SystemClock()),
      logger_(logger ? std::move(*logger) : log::Default()) {}

// ---- order listings and details ----

Result<std::optional<shop::OrderStatusSnapshot>> BoundShop::LoadOrderStatusSnapshot(const Context& ctx,
                                                                                    const tenant::ID& tenant,
                                                                                    orders::Status status) const {
  auto loaded = store_->Load(ctx, tenant, Key::kOrders, source_);
  if (!loaded) return Fail(loaded.error());
  // No stored copy is a normal answer and not an error: the caller gets an empty optional.
  if (!loaded->Stored) return std::optional<shop::OrderStatusSnapshot>();
  auto stored = DecodePayload<storedOrderSnapshots>(Key::kOrders, loaded->Snapshot.Payload);
  if (!stored) return Fail(stored.error());
  // The source is checked before the content, so data of another source is reported as such and
  // not as a damaged listing.
  if (Error err = requirePayloadSource(Key::kOrders, stored->sourceDigest, source_)) return Fail(err);
  if (!stored->snapshots) return Fail(corruptForeignPayload(Key::kOrders, "missing snapshots"));
  std::set<orders::Status> seen;
  for (auto& l : *stored->snapshots) {
    // Listings are checked on the way to the wanted one: an unknown status, a repeated one or a
    // missing list ahead of it fails the load, even if the wanted listing itself is sound.
    if (!knownStatus(l.status) || !seen.insert(l.status).second || !l.orders) {
      return Fail(corruptForeignPayload(Key::kOrders, "invalid status snapshot"));
    }
    // The fetch time comes from the envelope and holds for each listing, because the writers
    // accept a set with one common instant.
    if (l.status == status) {
      return std::optional<shop::OrderStatusSnapshot>(
          shop::OrderStatusSnapshot{l.status, std::move(l.orders), loaded->Snapshot.FetchedAt});
    }
  }
  // The copy exists but has no listing for this status; the caller sees the same answer as for no
  // copy at all.
  return std::optional<shop::OrderStatusSnapshot>();
}

Result<std::optional<shop::OrderDetailSnapshot>> BoundShop::LoadOrderDetailSnapshot(const Context& ctx,
                                                                                    const tenant::ID& tenant) const {
  auto loaded = store_->Load(ctx, tenant, Key::kOrderDetails, source_);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Stored) return std::optional<shop::OrderDetailSnapshot>();
  auto stored = DecodePayload<storedOrderDetails>(Key::kOrderDetails, loaded->Snapshot.Payload);
  if (!stored) return Fail(stored.error());
  if (Error err = requirePayloadSource(Key::kOrderDetails, stored->sourceDigest, source_)) return Fail(err);
  // Empty lists pass and missing ones don't. Whether the reservations are complete is handed on to
  // the caller as stored, not judged here.
  if (!stored->orders || !stored->reservationNumbers) {
    return Fail(corruptForeignPayload(Key::kOrderDetails, "missing completeness fields"));
  }
  return std::optional<shop::OrderDetailSnapshot>(
      shop::OrderDetailSnapshot{std::move(stored->orders), std::move(stored->reservationNumbers),
                                loaded->Snapshot.FetchedAt, stored->reservationsComplete, std::move(stored->pending)});
}

Error BoundShop::ReplaceOrderSnapshots(const Context& ctx, const tenant::ID& tenant,
                                       const std::vector<shop::OrderStatusSnapshot>& listings,
                                       const shop::OrderDetailSnapshot& details) const {
  // True when at least one of the two lists has an entry; absent lists count as having none.
  const bool hasEntries = (details.Orders && !details.Orders->empty()) ||
                          (details.ReservationNumbers && !details.ReservationNumbers->empty());
  // Incomplete reservations are accepted here only with both lists present and empty. With
  // ReservationsComplete false and one order, the replacement is refused; with no orders and no
  // numbers it is stored and marked incomplete.
  if (listings.empty() || details.FetchedAt.IsZero() || !details.Orders || !details.ReservationNumbers ||
      (!details.ReservationsComplete && hasEntries)) {
    return corruptForeignPayload(Key::kOrderDetails, "invalid atomic replacement");
  }
  // Measured against the fetch time of the details, so listings and details of different refreshes
  // can't be stored as one.
  auto stored = storedListings(listings, details.FetchedAt);
  // storedListings turns an absent list into an empty one, so this has to look at the original
  // listings to refuse the absent ones.
  const bool absentList = std::any_of(listings.begin(), listings.end(), [](const auto& l) { return !l.Orders; });
  if (!stored || absentList) return corruptForeignPayload(Key::kOrders, "invalid atomic replacement");

  const std::string digest = SourceDigest(source_);
  // Both payloads are encoded before the cache is called, so a failure in the second leaves the
  // stored pair untouched.
  auto listingsJSON = encode(Key::kOrders, storedOrderSnapshots{digest, std::move(*stored)});
  if (!listingsJSON) return listingsJSON.error();
  auto detailsJSON = encode(Key::kOrderDetails, detailsOf(details, digest, details.ReservationsComplete));
  if (!detailsJSON) return detailsJSON.error();
  // One batch, so a reader can't end up with new listings beside old details after a failed write.
  return store_->cache().ReplaceSourceBatch(ctx, tenant, source_,
                                            {{Key::kOrders, {details.FetchedAt, std::move(*listingsJSON)}},
                                             {Key::kOrderDetails, {details.FetchedAt, std::move(*detailsJSON)}}});
}

Error BoundShop::DeleteOrderSnapshots(const Context& ctx, const tenant::ID& tenant) const {
  // The two copies written as a pair are also removed as a pair; either may be absent.
  return store_->cache().DeleteSourceBatch(ctx, tenant, source_, {Key::kOrders, Key::kOrderDetails});
}

Error BoundShop::ReplaceOrderStatusSnapshots(const Context& ctx, const tenant::ID& tenant,
                                             const std::vector<shop::OrderStatusSnapshot>& listings) const {
  // An empty set has no instant to store, so it removes the copy instead. This must come before
  // front(), which needs at least one listing.
  if (listings.empty()) return DeleteOrderStatusSnapshots(ctx, tenant);
  const time::Time t = listings.front().FetchedAt;
  auto stored = storedListings(listings, t);
  // The first listing sets the instant and the others must match it, so checking this one for zero
  // covers the set. An absent order list is accepted here and stored as empty, unlike in
  // ReplaceOrderSnapshots.
  if (!stored || t.IsZero()) return corruptForeignPayload(Key::kOrders, "invalid replacement batch");
  return store_->Replace(ctx, tenant, Key::kOrders, source_, t,
                         storedOrderSnapshots{SourceDigest(source_), std::move(*stored)});
}

Error BoundShop::DeleteOrderStatusSnapshots(const Context& ctx, const tenant::ID& tenant) const {
  return store_->cache().DeleteSource(ctx, tenant, Key::kOrders, source_);
}

Error BoundShop::ReplaceOrderDetailSnapshot(const Context& ctx, const tenant::ID& tenant,
                                            const shop::OrderDetailSnapshot& details) const {
  // Stricter than the paired replacement: incomplete reservations are refused here even when both
  // lists are empty.
  if (details.FetchedAt.IsZero() || !details.ReservationsComplete || !details.Orders || !details.ReservationNumbers) {
    return corruptForeignPayload(Key::kOrderDetails, "invalid replacement snapshot");
  }
  // The check above has already required completeness, hence the constant true.
  return store_->Replace(ctx, tenant, Key::kOrderDetails, source_, details.FetchedAt,
                         detailsOf(details, SourceDigest(source_), true));
}

Error BoundShop::DeleteOrderDetailSnapshot(const Context& ctx, const tenant::ID& tenant) const {
  return store_->cache().DeleteSource(ctx, tenant, Key::kOrderDetails, source_);
}

Error BoundShop::ObserveOrderChange(const Context& ctx, const tenant::ID& tenant, const shop::Order& order) const {
  const auto& observer = store_->orderObserver();
  // Without an observer the change counts as handled, so callers need not know whether one is set.
  return observer ? observer(ctx, tenant, order) : Error();
}

// ---- shop catalogue ----

Result<std::optional<inventory::CatalogSnapshot>> BoundShop::LoadCatalogSnapshot(const Context& ctx,
                                                                                 const tenant::ID& tenant) const {
  auto loaded = store_->Load(ctx, tenant, Key::kShopCatalogue, source_);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Stored) return std::optional<inventory::CatalogSnapshot>();
  auto stored = DecodePayload<storedCatalogue>(Key::kShopCatalogue, loaded->Snapshot.Payload);
  if (!stored) return Fail(stored.error());
  if (Error err = requirePayloadSource(Key::kShopCatalogue, stored->sourceDigest, source_)) return Fail(err);
  // Missing rows are damage; an empty list of rows is an empty catalogue and loads normally.
  if (!stored->rows) return Fail(corruptForeignPayload(Key::kShopCatalogue, "missing rows"));
  // Starts without a stock source and gains one below if the payload has it, so its absence
  // survives a round trip.
  inventory::CatalogSnapshot out{std::move(*stored->rows), loaded->Snapshot.FetchedAt, std::nullopt};
  if (const auto& s = stored->stockSource) {
    out.StockSource = inventory::CatalogueStockSource{s->state, s->generatedAt, s->matched, s->missing, s->ambiguous};
  }
  return std::optional<inventory::CatalogSnapshot>(std::move(out));
}

Error BoundShop::ReplaceCatalogSnapshot(const Context& ctx, const tenant::ID& tenant,
                                        const inventory::CatalogSnapshot& snapshot) const {
  // The products are copied into the record, and the fetch time goes separately to the envelope.
  storedCatalogue stored{SourceDigest(source_), snapshot.Products, std::nullopt};
  if (const auto& s = snapshot.StockSource) {
    stored.stockSource = storedStockSource{s->State, s->GeneratedAt, s->Matched, s->Missing, s->Ambiguous};
  }
  return store_->Replace(ctx, tenant, Key::kShopCatalogue, source_, snapshot.FetchedAt, stored);
}

Error BoundShop::DeleteCatalogSnapshot(const Context& ctx, const tenant::ID& tenant) const {
  return store_->cache().DeleteSource(ctx, tenant, Key::kShopCatalogue, source_);
}

// ---- office crawl ----

Result<std::optional<shop::OfficeCrawl>> BoundShop::LoadOfficeCrawl(const Context& ctx,
                                                                    const tenant::ID& tenant) const {
  auto loaded = store_->Load(ctx, tenant, Key::kOfficeCrawl, source_);
  if (!loaded) {
    // An undecodable envelope becomes the unreadable-checkpoint error, so the caller can tell a
    // damaged checkpoint from a store that failed; other errors pass unchanged.
    if (errors::Is(loaded.error(), foreigncache::kErrUndecodable)) return Fail(unreadable(loaded.error()));
    return Fail(loaded.error());
  }
  if (!loaded->Stored) return std::optional<shop::OfficeCrawl>();
  auto stored = DecodePayload<storedOfficeCrawl>(Key::kOfficeCrawl, loaded->Snapshot.Payload);
  // Faults in the payload and a wrong source inside it get the same wrapping as a damaged
  // envelope, so callers have one error to test for.
  if (!stored) return Fail(unreadable(stored.error()));
  if (Error err = requirePayloadSource(Key::kOfficeCrawl, stored->sourceDigest, source_)) return Fail(unreadable(err));
  return std::optional<shop::OfficeCrawl>(std::move(stored->crawl));
}

Result<std::vector<shop::Order>> BoundShop::LoadOfficeCrawlPart(const Context& ctx, const tenant::ID& tenant,
                                                                std::int64_t part) const {
  auto snap = store_->cache().LoadSourcePart(ctx, tenant, Key::kOfficeCrawl, source_, part);
  if (!snap) {
    // Unlike an absent head, which is an empty result, an absent part is an error: the caller
    // asked for it by number.
    if (errors::Is(snap.error(), foreigncache::kErrCold)) {
      return Fail(errors::Errorf("%w: %w", shop::kErrOfficeCrawlPartMissing, snap.error()));
    }
    if (errors::Is(snap.error(), foreigncache::kErrUndecodable)) return Fail(unreadable(snap.error()));
    return Fail(snap.error());
  }
  auto rows = DecodePayload<storedRows<shop::Order>>(Key::kOfficeCrawl, snap->Payload);
  if (!rows) return Fail(unreadable(rows.error()));
  if (Error err = requirePayloadSource(Key::kOfficeCrawl, rows->sourceDigest, source_)) return Fail(unreadable(err));
  // An empty part is valid and gives an empty vector; a part without its rows is unreadable.
  if (!rows->rows) return Fail(unreadable(corruptForeignPayload(Key::kOfficeCrawl, "missing rows")));
  return std::move(*rows->rows);
}

// Adds the leftover parts of a discarded checkpoint to the removals of the save in progress. It
// changes the caller's copy of the crawl and its list, not the store.
void BoundShop::strayOfficeCrawlParts(const Context& ctx, const tenant::ID& tenant, shop::OfficeCrawl& crawl,
                                      std::vector<std::int64_t>& remove) const {
  auto [limited, cancel] = WithTimeout(ctx, kStraySearchLimit);
  auto numbers = store_->cache().SourcePartNumbers(limited, tenant, Key::kOfficeCrawl, source_);
  // Released before the result is looked at, so the error path below gives the timer back too.
  cancel();
  if (!numbers) {
    logger_.Warn(
        "Zerediva office crawl: the parts of a discarded checkpoint could not be listed; the next save tries again",
        log::Err(numbers.error()));
    // A failed search doesn't fail the save. The flag stays set on the crawl and remove is
    // unchanged, so the save goes on without the cleanup.
    return;
  }
  crawl.StrayParts = false;
  // StrayAmong picks from the listed numbers those the crawl has no place for. A number that this
  // save also writes does no harm here, since ReplaceSourceParts skips the deletion of parts it
  // rewrites.
  for (std::int64_t n : crawl.StrayAmong(*numbers)) remove.push_back(n);
}

Error BoundShop::SaveOfficeCrawl(const Context& ctx, const tenant::ID& tenant, const shop::OfficeCrawl& crawl,
                                 const std::map<std::int64_t, std::vector<shop::Order>>& parts,
                                 const std::vector<std::int64_t>& remove) const {
  // Working copies, because the search for stray parts changes the crawl and the removals while
  // the arguments stay as the caller gave them.
  shop::OfficeCrawl saved = crawl;
  std::vector<std::int64_t> removals = remove;
  // Must run before the head is encoded, since it may clear StrayParts and the head has to record
  // that.
  if (saved.StrayParts) strayOfficeCrawlParts(ctx, tenant, saved, removals);

  // Read once, so the head and the parts of one save carry the same time.
  const time::Time t = clock_->Now().UTC();
  const std::string digest = SourceDigest(source_);
  auto head = json::Marshal(storedOfficeCrawl{digest, saved});
  if (!head) return apperr::Internal(errors::Errorf("app: encode office crawl: %w", head.error()));
  std::map<std::int64_t, foreigncache::Snapshot> snapshots;
  for (const auto& [n, orders] : parts) {
    auto body = json::Marshal(storedRows<shop::Order>{digest, orders});
    if (!body) return apperr::Internal(errors::Errorf("app: encode office crawl part: %w", body.error()));
    // The parts keep their numbers; one below 1 is refused later by the cache, before its
    // transaction starts.
    snapshots.emplace(n, foreigncache::Snapshot{t, std::move(*body)});
  }
  // Removals, parts and head are committed together, so a failed save leaves the earlier
  // checkpoint as it was.
  return store_->cache().ReplaceSourceParts(ctx, tenant, Key::kOfficeCrawl, source_,
                                            foreigncache::Snapshot{t, std::move(*head)}, snapshots, removals);
}

// ---- range history ----

Result<std::optional<rangehistory::HistorySnapshot>> BoundShop::LoadHistory(const Context& ctx,
                                                                            const tenant::ID& tenant) const {
  // Goes to the cache directly, so the cold error has to be turned into the empty result here.
  auto snap = store_->cache().LoadSource(ctx, tenant, Key::kAnalyticsHistory, source_);
  if (!snap) {
    if (errors::Is(snap.error(), foreigncache::kErrCold)) return std::optional<rangehistory::HistorySnapshot>();
    return Fail(snap.error());
  }
  rangehistory::HistorySnapshot history;
  // The history has no digest of its own in the payload; the envelope's check is what ties it to
  // the source. A payload that doesn't fit is returned as the reader's plain error.
  if (Error err = json::Unmarshal(snap->Payload, history)) return Fail(err);
  return std::optional<rangehistory::HistorySnapshot>(std::move(history));
}

Error BoundShop::SaveHistory(const Context& ctx, const tenant::ID& tenant,
                             const rangehistory::HistorySnapshot& history) const {
  auto payload = json::Marshal(history);
  if (!payload) return payload.error();
  // The envelope takes the history's own ReadAt and not the clock, so a history without a read
  // time is refused by the cache as a zero fetched time.
  return store_->cache().ReplaceSource(ctx, tenant, Key::kAnalyticsHistory, source_,
                                       foreigncache::Snapshot{history.ReadAt, std::move(*payload)});
}

}  // namespace veltrano::foreignsnapshots
