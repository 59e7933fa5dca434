/*
 * Completes office rows from a primary source with facts from a second source, the supplement.
 * enrichedOffice reads the primary first and asks the supplement if the configured mode allows it
 * and a row lacks something or room rows are wanted. The two lists are joined by order number, and
 * the supplement's own rows travel along as display rows. A failing primary fails the read, while
 * a failing supplement leaves a code in the result and falls back to earlier facts. The functions
 * at the end turn the different transports into a supplement.
 */
#include "server/app/orders/office_enrichment.h"

#include <algorithm>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::app {

// The primary wins throughout, and just the value and the payment attribute can be filled in. If
// both rows have a shop ID and the IDs differ, such as s1 and s2, they are different records under
// one number and nothing is taken over. A missing ID on either side does not prevent the merge.
orders::OfficeRow supplementOfficeDisplay(const orders::OfficeRow& primary, const orders::OfficeRow& supplement) {
  if (!primary.ShopID.empty() && !supplement.ShopID.empty() && primary.ShopID != supplement.ShopID) return primary;
  orders::OfficeRow out = primary;
  // The flag is tested and not the number, because a known value of 0 is a fact that must not be
  // replaced.
  if (!out.ValueKnown && supplement.ValueKnown) {
    out.Value = supplement.Value;
    out.ValueKnown = true;
  }
  if (text::TrimSpace(out.PaymentAttribute).empty()) out.PaymentAttribute = supplement.PaymentAttribute;
  return out;
}

std::vector<orders::OfficeRow> joinOfficeSupplement(const std::vector<orders::OfficeRow>& primary,
                                                    const std::vector<orders::OfficeRow>& supplement) {
  // A row without a number gets no key. An empty key would be shared by all such rows and pair
  // unrelated orders.
  auto key = [](const orders::OfficeRow& r) -> std::optional<std::string> {
    std::string number = r.Number.String();
    if (number.empty()) return std::nullopt;
    return number;
  };
  auto joined = enrichment::Join(primary, supplement, key, key, supplementOfficeDisplay);
  std::vector<orders::OfficeRow> out;
  out.reserve(joined.size());
  for (auto& j : joined) out.push_back(std::move(j.Value));
  return out;
}

// Prefers the full snapshot if the reader offers one, because OfficeOrders may answer with the
// inbox alone. The cast gives null for other readers, which are then asked with an empty filter.
Result<std::vector<orders::OfficeRow>> officeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                          httpapi::OfficeOrderReader& reader, time::Time now) {
  if (auto* snapshot = dynamic_cast<officeSnapshotReader*>(&reader))
    return snapshot->OfficeSnapshotRows(ctx, pharmacy, now);
  return reader.OfficeOrders(ctx, pharmacy, orders::OfficeFilter{}, now);
}

// The options have been moved into opts_, so the logger must be taken from there, and opts_ has to
// be declared before log_ in the class.
enrichedOffice::enrichedOffice(officeEnrichmentOptions options)
    : opts_(std::move(options)), log_(opts_.logger ? *opts_.logger : log::Default()) {}

Result<std::vector<orders::OfficeRow>> enrichedOffice::readSupplement(const Context& ctx, const tenant::ID& pharmacy,
                                                                      time::Time now) {
  if (!opts_.supplement) return Fail(apperr::New("internal.unavailable"));
  // The invalidation comes first so that the read after it does not return what the supplement
  // held before. If it fails, no rows are read.
  if (Error err = opts_.supplement->InvalidateOffice(ctx, pharmacy)) return Fail(err);
  if (opts_.includeRooms) {
    // Room rows need a supplement that can deliver display rows. One that cannot is read through
    // the ordinary snapshot instead of failing.
    if (auto* display = dynamic_cast<officeDisplayRows*>(opts_.supplement.get())) {
      return display->OfficeDisplaySnapshotRows(ctx, pharmacy, now);
    }
  }
  return opts_.supplement->OfficeSnapshotRows(ctx, pharmacy, now);
}

Result<officeDisplayRead> enrichedOffice::OfficeSnapshotWithDisplay(const Context& ctx, const tenant::ID& pharmacy,
                                                                    time::Time now) {
  if (!opts_.primary) return Fail(apperr::New("internal.unavailable"));
  auto rows = officeSnapshotRows(ctx, pharmacy, *opts_.primary, now);
  if (!rows) return Fail(rows.error());
  officeDisplayRead out;
  out.rows = std::move(*rows);
  // Without a config callback the mode is not checked. With one, any mode other than kPartnerAPI
  // returns the primary rows as they are.
  if (opts_.config) {
    auto config = opts_.config(ctx, pharmacy);
    if (!config) return Fail(config.error());
    if (config->Mode() != shop::Mode::kPartnerAPI) return out;
  }
  // One row without a value or payment attribute is enough to read the supplement for all. With no
  // rows and no rooms wanted, any_of is false and the call is saved.
  const bool needed = opts_.includeRooms || std::any_of(out.rows.begin(), out.rows.end(), [](const auto& r) {
                        return !r.ValueKnown || text::TrimSpace(r.PaymentAttribute).empty();
                      });
  if (!needed) return out;
  auto supplement = readSupplement(ctx, pharmacy, now);
  if (!supplement) {
    // A cancelled or expired context also makes the supplement fail. It is returned as an error
    // here so that it is not reported as a fault of the supplement.
    if (Error err = ctx.Err()) return Fail(err);
    log_.Warn(
        "office: the Interim supplement failed; the last known display facts are kept and the sync outcome says so",
        log::Err(supplement.error()));
    out.supplementCode = officeFailureCode(supplement.error());
    // The earlier rows fill the same gaps the supplement would have filled, and the earlier
    // display rows are passed on. If they cannot be read, the primary rows go out with the code
    // alone.
    if (previous_) {
      if (auto previous = previous_(ctx, pharmacy)) {
        out.rows = joinOfficeSupplement(out.rows, previous->first);
        out.displayRows = std::move(previous->second);
      }
    }
    return out;
  }
  if (Error err = ctx.Err()) return Fail(err);
  out.rows = joinOfficeSupplement(out.rows, *supplement);
  // The join reads the supplement's rows, so they can be moved out only after it.
  out.displayRows = std::move(*supplement);
  return out;
}

// Keeps the rows alone, so a caller of this method does not learn that the supplement failed.
Result<std::vector<orders::OfficeRow>> enrichedOffice::OfficeSnapshotRows(const Context& ctx,
                                                                          const tenant::ID& pharmacy, time::Time now) {
  auto read = OfficeSnapshotWithDisplay(ctx, pharmacy, now);
  if (!read) return Fail(read.error());
  return std::move(read->rows);
}

Result<std::vector<orders::OfficeRow>> enrichedOffice::OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                                    const orders::OfficeFilter& filter,
                                                                    time::Time now) {
  // Filtering comes after the join, so the filter sees the completed rows.
  auto rows = OfficeSnapshotRows(ctx, pharmacy, now);
  if (!rows) return Fail(rows.error());
  return orders::FilterOfficeInbox(*rows, now, filter);
}

namespace {

// The office reads of the pharmacy's dashboard transport, found by lookup for each call.
class transportOfficeSupplement final : public officeDisplaySnapshot, public officeDisplayRows {
 public:
  using lookup = std::function<Result<std::shared_ptr<interim::Interim>>(const Context&, const tenant::ID&)>;
  // A successful lookup must give a non-null transport, since the methods dereference it without a
  // check.
  explicit transportOfficeSupplement(lookup transport) : transport_(std::move(transport)) {}
  Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) override {
    auto t = transport_(ctx, pharmacy);
    if (!t) return t.error();
    return (*t)->InvalidateOffice(ctx, pharmacy);
  }
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time at) override {
    auto t = transport_(ctx, pharmacy);
    if (!t) return Fail(t.error());
    return (*t)->OfficeSnapshotRows(ctx, pharmacy, at);
  }
  Result<std::vector<orders::OfficeRow>> OfficeDisplaySnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                   time::Time at) override {
    auto t = transport_(ctx, pharmacy);
    if (!t) return Fail(t.error());
    return (*t)->OfficeDisplaySnapshotRows(ctx, pharmacy, at);
  }

 private:
  lookup transport_;
};

}  // namespace

// Without a transport there is no supplement, and readSupplement answers that with
// internal.unavailable. The callback shares ownership, so the transport lives as long as the
// supplement built on it.
std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(std::shared_ptr<setupInterim> transport) {
  if (!transport) return nullptr;
  return std::make_shared<transportOfficeSupplement>(
      [transport = std::move(transport)](const Context& ctx, const tenant::ID& pharmacy) {
        return transport->forTenant(ctx, pharmacy);
      });
}

std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(std::shared_ptr<interim::Interim> transport) {
  if (!transport) return nullptr;
  // The transport acts only for its own pharmacy and refuses any other itself.
  return std::make_shared<transportOfficeSupplement>(
      [transport = std::move(transport)](
          const Context&, const tenant::ID&) -> Result<std::shared_ptr<interim::Interim>> { return transport; });
}

// A setupInterim is resolved per tenant on each call, so it must be recognised before the fixed
// case. Any other seam goes through fixedInterimTransport, and a null from there gives no
// supplement.
std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(const std::shared_ptr<dashboardInterim>& seam) {
  if (auto lazy = std::dynamic_pointer_cast<setupInterim>(seam)) return officeSupplementOf(std::move(lazy));
  return officeSupplementOf(fixedInterimTransport(seam));
}

}  // namespace veltrano::app
