/*
 * Serves past shop orders to the analytics and fills in missing line prices from a second source.
 * The demonstration tenant reads the simulated shop directly; other pharmacies get a range history
 * bound to a digest of their shop and telemedicine login. That history reads through callbacks
 * into this source, which work out the digest again and fail when it has changed. One history per
 * pharmacy is kept under a lock and replaced once the digest differs. openAnalyticsHistory has to
 * run first, as it places the source in the integrations record.
 */
#include "server/app/cycles/analytics_history.h"

#include <string>

#include "base/text.h"
#include "server/app/common/tables.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::app {
namespace {

// Goes into the digest, so changing this text changes the identity under which a pharmacy's
// snapshots are bound.
constexpr std::string_view kHistoryKind = "analytics-history";

// Used when the shop or login is no longer the one a history was bound to, and when a price copy
// carries another order number.
Error sourceMismatch() { return apperr::New("order.source_mismatch"); }

// The catalogue key of a line: its kind with the trimmed slug, for flowers and extracts only.
std::optional<std::string> catalogueKey(const shop::Line& line) {
  const std::string_view slug = text::TrimSpace(line.Slug);
  if (slug.empty()) return std::nullopt;
  if (line.Kind != inventory::Kind::kFlower && line.Kind != inventory::Kind::kExtract) return std::nullopt;
  // With the kind in front, a flower and an extract that share a slug do not match each other.
  return std::to_string(static_cast<int>(line.Kind)) + ":" + std::string(slug);
}

// The key a first-join result takes into the second join: only an unpriced line the first missed.
std::optional<std::string> unpricedLineSlug(const enrichment::Result<shop::Line>& joined) {
  // A line that the first join matched, or that already has a price, gives no key and so finds no
  // partner in the second join.
  if (joined.State != enrichment::State::kMissing || joined.Value.PricePerGram.IsSet()) return std::nullopt;
  const std::string_view slug = text::TrimSpace(joined.Value.Slug);
  if (slug.empty()) return std::nullopt;
  return std::string(slug);
}

// The bound history as a range source that checks the source identity around every read.
class checkedHistoryRange final : public shop::RangeSource {
 public:
  // The source is held weakly because it owns the history, which in turn owns this object. A
  // shared pointer would close a cycle that is never freed.
  checkedHistoryRange(std::weak_ptr<const analyticsHistorySource> source, const shop::RangeSource* inner,
                      const sourceid::Digest& identity)
      : source_(std::move(source)), inner_(inner), identity_(identity) {}

  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override {
    // The locked pointer lives until the call returns. It also keeps inner_ valid, since the
    // source owns that object.
    auto source = source_.lock();
    if (!source) return Fail(apperr::New("internal.unavailable"));
    if (Error err = source->matches(ctx, pharmacy, identity_)) return Fail(err);
    auto orders = inner_->OrdersInRange(ctx, pharmacy, from, to);
    if (!orders) return Fail(orders.error());
    // Catches a shop or login that changed during the read. The orders are then dropped, as they
    // may belong to either side of the change.
    if (Error err = source->matches(ctx, pharmacy, identity_)) return Fail(err);
    return orders;
  }

 private:
  std::weak_ptr<const analyticsHistorySource> source_;
  const shop::RangeSource* inner_;
  sourceid::Digest identity_;
};

}  // namespace

Result<std::vector<shop::Order>> poolRanges::OrdersInRange(const Context& ctx, const tenant::ID& pharmacy,
                                                           time::Time from, time::Time to) const {
  // Asks the pool on each call instead of keeping a binding, and fails when the bound adapters
  // offer no range reading.
  auto bound = pool_->bind(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  auto range = bound->adapters->Range();
  if (!range) return Fail(missingShopSeamError());
  return range->OrdersInRange(ctx, pharmacy, from, to);
}

// Takes over only the price per gram, and only for a line without one. Both amounts must be set,
// positive and exactly equal: an unpriced line of 10 takes the price of a historical line of 10,
// but not that of a line of 5. A historical price of zero is accepted, a negative one is not.
shop::Line withHistoricalLinePrice(const shop::Line& line, const shop::Line& historical) {
  if (line.PricePerGram.IsSet()) return line;
  if (!line.Amount.IsSet() || !historical.Amount.IsSet()) return line;
  if (!(line.Amount.Value() > 0) || line.Amount.Value() != historical.Amount.Value()) return line;
  if (!historical.PricePerGram.IsSet() || !(historical.PricePerGram.Value() >= 0)) return line;
  shop::Line out = line;
  out.PricePerGram = historical.PricePerGram;
  return out;
}

// Joins in two steps: first by kind and slug against the supplement's lines, then the lines still
// unmatched and unpriced by slug alone against its other lines. Lines without a partner stay as
// they were.
shop::Order supplementAnalyticsOrderPrices(const shop::Order& order, const shop::Order& supplement) {
  // Two empty numbers would be equal, so an empty one is turned away before unrelated orders can
  // be mixed.
  if (order.Number.empty() || order.Number != supplement.Number) return order;
  auto first = enrichment::Join(order.Lines, supplement.Lines, catalogueKey, catalogueKey, withHistoricalLinePrice);
  if (!supplement.OtherLines.empty()) {
    const auto otherSlug = [](const shop::Line& line) -> std::optional<std::string> {
      if (line.Slug.empty()) return std::nullopt;
      return line.Slug;
    };
    // Changes only the value and keeps the first join's result around it, so both steps end in the
    // same type.
    const auto merge = [](const enrichment::Result<shop::Line>& joined, const shop::Line& other) {
      enrichment::Result<shop::Line> out = joined;
      out.Value = withHistoricalLinePrice(joined.Value, other);
      return out;
    };
    auto second = enrichment::Join(first, supplement.OtherLines, unpricedLineSlug, otherSlug, merge);
    // The second join wraps each first result once more. Taking out the inner value restores the
    // earlier shape, and the last loop can serve both paths.
    first.clear();
    for (auto& result : second) first.push_back(std::move(result.Value));
  }
  // Only the lines are rebuilt; the other fields stay those of the given order, not of the
  // supplement.
  shop::Order out = order;
  out.Lines.clear();
  for (auto& result : first) out.Lines.push_back(std::move(result.Value));
  return out;
}

analyticsHistorySource::analyticsHistorySource(analyticsHistoryInputs in) : in_(std::move(in)) {
  // Fills in the system clock once, so that resolve can pass now on without testing it.
  if (!in_.now) in_.now = [] { return time::SystemClock()->Now(); };
}

// Works out which shop and login a pharmacy uses at present and condenses them into one keyed
// digest. The binding is returned with it, so resolve uses the adapters that belong to the same
// look.
Result<std::pair<shopBinding, sourceid::Digest>> analyticsHistorySource::identity(const Context& ctx,
                                                                                  const tenant::ID& pharmacy) const {
  auto bound = in_.pool->bind(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  // Only a shop bound through the partner API has a history here; in another mode the call fails
  // before the login is read.
  if (bound->mode != shop::Mode::kPartnerAPI) return Fail(apperr::New("internal.unavailable"));
  auto login = in_.credentials->TelemedicineCredentials(ctx, pharmacy);
  if (!login) return Fail(login.error());
  if (!in_.sourceKey) return Fail(kErrPoolNeedsSourceKey);
  auto key = in_.sourceKey(ctx, pharmacy);
  if (!key) return Fail(key.error());
  const std::string shopIdentity = foreignsnapshots::SourceDigest(bound->identity);
  const sourceid::Digest digest =
      sourceid::Sum(key->View(), kHistoryKind,
                    std::initializer_list<std::string_view>{shopIdentity, login->Host, login->Email, login->Password});
  return std::pair{std::move(*bound), digest};
}

// Repeats the whole identity lookup, so it can also fail because the binding, the login or the key
// cannot be read. Such an error is passed on as it is and not reported as a mismatch.
Error analyticsHistorySource::matches(const Context& ctx, const tenant::ID& pharmacy,
                                      const sourceid::Digest& expected) const {
  auto current = identity(ctx, pharmacy);
  if (!current) return current.error();
  if (current->second != expected) return sourceMismatch();
  return Error();
}

Result<std::shared_ptr<rangehistory::RangeHistory>> analyticsHistorySource::resolve(const Context& ctx,
                                                                                    const tenant::ID& pharmacy) const {
  // Done before the lock is taken, so a slow lookup for one pharmacy does not hold up the others.
  auto current = identity(ctx, pharmacy);
  if (!current) return Fail(current.error());
  auto& [bound, digest] = *current;

  std::lock_guard lock(mu_);
  // The same digest gives the same history object, with whatever state it holds. A different
  // digest leads to a new history; callers still holding the old one get a mismatch from its
  // checks.
  if (auto it = bound_.find(pharmacy); it != bound_.end() && it->second.identity == digest) return it->second.history;

  // The callbacks below hold the source weakly for the same reason as the range does. This
  // requires the source to be owned by a shared pointer, as openAnalyticsHistory arranges;
  // otherwise each lock fails and reads end as unavailable.
  std::weak_ptr<const analyticsHistorySource> self = weak_from_this();
  rangehistory::HistoryOptions opts;
  opts.Source = std::make_shared<checkedHistoryRange>(self, in_.source.get(), digest);
  opts.Store = std::make_shared<foreignsnapshots::BoundShop>(in_.snapshots->BindShop(digest));
  opts.Now = in_.now;
  // The history keeps this binding's adapters alive, and detail checks the digest before it uses
  // them, so they are not read once the shop or login has changed.
  opts.Detail = [self, digest, adapters = bound.adapters](const Context& c, const tenant::ID& p,
                                                          const std::string& number) -> Result<shop::Order> {
    auto source = self.lock();
    if (!source) return Fail(apperr::New("internal.unavailable"));
    return source->detail(c, p, digest, adapters, number);
  };
  opts.Supplement = [self, digest](const Context& c, const tenant::ID& p,
                                   const shop::Order& order) -> Result<shop::Order> {
    auto source = self.lock();
    if (!source) return Fail(apperr::New("internal.unavailable"));
    return source->supplementPrices(c, p, digest, order);
  };
  opts.Location = in_.location.value_or(time::Zone::UTC());
  if (auto local = bound.adapters->LocalOrderDetails()) {
    // Local details are used only if they also implement the range interface; otherwise the option
    // is left unset.
    if (auto rangeLocal = std::dynamic_pointer_cast<const shop::RangeLocalDetails>(local)) opts.Local = rangeLocal;
  }
  // Matches supplementPrices, which hands an order back unchanged when there is no interim source.
  opts.NoPriceSource = in_.interim == nullptr;

  auto history = std::make_shared<rangehistory::RangeHistory>(std::move(opts));
  // Replaces an older binding of the pharmacy while the lock is still held, so two callers cannot
  // each install a history for the same digest.
  bound_[pharmacy] = binding{digest, history};
  return history;
}

// Has three outcomes: a null range for a pharmacy that is not the demonstration, which sends the
// caller on to the history; a range to read directly; or an error.
Result<std::shared_ptr<shop::RangeSource>> analyticsHistorySource::demoRange(const Context& ctx,
                                                                             const tenant::ID& pharmacy) const {
  if (!pharmacy.IsDemo()) return std::shared_ptr<shop::RangeSource>();
  auto bound = in_.pool->bind(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  auto range = bound->adapters->Range();
  // A demonstration tenant bound to anything but the simulated shop fails, so it never reads
  // orders from a real one.
  if (bound->mode != shop::Mode::kSimulated || !range) return Fail(apperr::New("internal.unavailable"));
  return range;
}

Result<shop::Order> analyticsHistorySource::detail(const Context& ctx, const tenant::ID& pharmacy,
                                                   const sourceid::Digest& expected,
                                                   const std::shared_ptr<shop::Adapters>& adapters,
                                                   std::string_view number) const {
  if (Error err = matches(ctx, pharmacy, expected)) return Fail(err);
  // A number that cannot be parsed fails here and never reaches the shop, which is asked with the
  // parsed form and not the raw text.
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return Fail(parsed.error());
  return adapters->Authoritative()->Details(ctx, pharmacy, parsed->String());
}

// Dereferences the interim source without a test, so the caller must have checked that it is
// there, as supplementPrices does.
Result<shop::Order> analyticsHistorySource::priceSupplement(const Context& ctx, const tenant::ID& pharmacy,
                                                            std::string_view number) const {
  return in_.interim->Order(telemedicine::Yielding(ctx), pharmacy, number);
}

Result<shop::Order> analyticsHistorySource::supplementPrices(const Context& ctx, const tenant::ID& pharmacy,
                                                             const sourceid::Digest& expected,
                                                             const shop::Order& order) const {
  if (Error err = matches(ctx, pharmacy, expected)) return Fail(err);
  // Comes after the identity check, so a changed source is reported even when there are no prices
  // to add.
  if (!in_.interim) return order;
  auto copy = priceSupplement(ctx, pharmacy, order.Number);
  if (!copy) return Fail(copy.error());
  // The first check cannot cover the time spent fetching the copy. Without this one, prices read
  // under another login could end up in the order.
  if (Error err = matches(ctx, pharmacy, expected)) return Fail(err);
  if (copy->Number != order.Number) return Fail(sourceMismatch());
  return supplementAnalyticsOrderPrices(order, *copy);
}

Result<std::vector<shop::Order>> analyticsHistorySource::OrdersInRange(const Context& ctx, const tenant::ID& pharmacy,
                                                                       time::Time from, time::Time to) const {
  auto demo = demoRange(ctx, pharmacy);
  if (!demo) return Fail(demo.error());
  // The demonstration's orders come straight from the simulated range, with no digest, snapshots
  // or price supplement.
  if (*demo) return (*demo)->OrdersInRange(ctx, pharmacy, from, to);
  auto history = resolve(ctx, pharmacy);
  if (!history) return Fail(history.error());
  return (*history)->OrdersInRange(ctx, pharmacy, from, to);
}

std::pair<std::vector<shop::Order>, Error> analyticsHistorySource::ContinueRange(const Context& ctx,
                                                                                 const tenant::ID& pharmacy) {
  auto demo = demoRange(ctx, pharmacy);
  if (!demo) return {{}, demo.error()};
  // There is no history to continue for the demonstration, so the answer is no orders and no
  // error.
  if (*demo) return {};
  auto history = resolve(ctx, pharmacy);
  if (!history) return {{}, history.error()};
  return (*history)->ContinueRange(ctx, pharmacy);
}

Error analyticsHistorySource::AcknowledgeRange(const Context& ctx, const tenant::ID& pharmacy) {
  auto demo = demoRange(ctx, pharmacy);
  if (!demo) return demo.error();
  // Likewise nothing to acknowledge, which counts as success.
  if (*demo) return Error();
  auto history = resolve(ctx, pharmacy);
  if (!history) return history.error();
  return (*history)->AcknowledgeRange(ctx, pharmacy);
}

Result<std::optional<analytics::HistoryProgress>> analyticsHistorySource::historyProgress(
    const Context& ctx, const tenant::ID& pharmacy) const {
  auto demo = demoRange(ctx, pharmacy);
  if (!demo) return Fail(demo.error());
  // An empty optional says that there is no progress to speak of, which differs from an error and
  // from a progress of default values.
  if (*demo) return std::optional<analytics::HistoryProgress>();
  auto history = resolve(ctx, pharmacy);
  if (!history) return Fail(history.error());
  return (*history)->HistoryProgress(ctx, pharmacy);
}

Result<analytics::HistoryProgress> analyticsHistorySource::HistoryProgress(const Context& ctx,
                                                                           const tenant::ID& pharmacy) {
  auto progress = historyProgress(ctx, pharmacy);
  if (!progress) return Fail(progress.error());
  // This form has no way to say none, so the demonstration's empty answer becomes a default
  // progress.
  return progress->value_or(analytics::HistoryProgress{});
}

Result<std::optional<analytics::HistoryProgress>> historyProgressOf(const analyticsHistorySource* source,
                                                                    const Context& ctx, const tenant::ID& pharmacy) {
  // A missing source reads like the demonstration: no progress and no error.
  if (source == nullptr) return std::optional<analytics::HistoryProgress>();
  return source->historyProgress(ctx, pharmacy);
}

Error openAnalyticsHistory(integrations& rec, const integrationOpening& in, std::shared_ptr<dashboardInterim> interim,
                           std::shared_ptr<const telemedicine::CredentialSource> credentials) {
  auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool);
  auto snapshots = std::dynamic_pointer_cast<foreignsnapshots::Store>(in.inputs.snapshots);
  // A cast to the wrong type gives null, so a part of another kind is refused like an absent one,
  // and the record is left untouched. A missing interim source is allowed and only means that no
  // prices are added.
  if (!pool || !rec.rangeSource || !snapshots || !credentials)
    return errors::New("app: the analytics history needs the shop pool, its ranges, the snapshots and the login");
  analyticsHistoryInputs parts;
  parts.source = rec.rangeSource;
  parts.interim = std::move(interim);
  parts.pool = std::move(pool);
  parts.credentials = std::move(credentials);
  parts.snapshots = std::move(snapshots);
  parts.sourceKey = rec.sourceKey;
  // Without a clock, now stays empty and the constructor puts in the system clock.
  if (auto clock = in.inputs.clock) parts.now = [clock] { return clock->Now(); };
  parts.location = in.inputs.zone;
  auto source = std::make_shared<analyticsHistorySource>(std::move(parts));
  // Both entries share one source, so the cycle that continues the history and the readers of
  // ranges work on the same bound histories.
  rec.history = source;
  rec.ranges = std::make_shared<shop::RangeAdapter>(source);
  return Error();
}

}  // namespace veltrano::app
