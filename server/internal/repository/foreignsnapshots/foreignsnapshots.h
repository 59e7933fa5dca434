// Typed copies of partner data over the foreign-data cache: every payload names the source digest it
// belongs to, and a copy that is not of that source or not complete is reported as an internal error
// instead of being handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/catalog_snapshot.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/integrations/rangehistory/history.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/integrations/telemedicine/snapshots.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::foreignsnapshots {

using foreigncache::Key;

// 64 lower-case hexadecimal digits, high nibble first.
std::string SourceDigest(const sourceid::Digest& digest);

// A loaded copy; Stored false (and an empty snapshot) when nothing is cached.
struct Loaded {
  foreigncache::Snapshot Snapshot;
  bool Stored = false;
};

// Told when the shop read model records a changed order.
using OrderObserver = std::function<Error(const Context&, const tenant::ID&, const shop::Order&)>;

// "internal.error" with the cause "app: decode local <kind> snapshot: <detail>".
Error corruptForeignPayload(Key kind, std::string_view detail);
// The payload's digest text must be that of source.
[[nodiscard]] Error requirePayloadSource(Key kind, std::string_view payloadDigest, const sourceid::Digest& source);

// Reads one payload record strictly: members it does not declare are refused at every level (but inside
// types with reading rules of their own), and exactly one JSON value. The literal null is an empty
// record. Failures are "internal.error" with the cause "app: decode local <kind> snapshot: ...".
template <class T>
Result<T> DecodePayload(Key kind, std::string_view payload) {
  T out{};
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  if (Error err = json::Unmarshal(payload, out, opts)) {
    return Fail(apperr::Internal(errors::Errorf("app: decode local %s snapshot: %w", foreigncache::String(kind),
                                                foreigncache::detail::ReadingError(payload, err))));
  }
  return out;
}

// The payload of the row copies: the source and its rows; rows are never written as null.
template <class Row>
struct storedRows {
  std::string sourceDigest;
  std::optional<std::vector<Row>> rows;

  static void JsonFields(json::Fields<storedRows>& f) {
    f.Field("sourceDigest", &storedRows::sourceDigest);
    f.Field("rows", &storedRows::rows);
  }
};

class BoundShop;

class Store final : public telemedicine::SnapshotStore, public std::enable_shared_from_this<Store> {
  struct Passkey {};

 public:
  explicit Store(std::shared_ptr<foreigncache::Repository> repo, Passkey);

  // Stored false with no error when nothing is cached; every other failure comes back unchanged.
  Result<Loaded> Load(const Context& ctx, const tenant::ID& tenant, Key kind, const sourceid::Digest& source) const;
  // Writes record as the payload of kind for source; every call writes.
  template <class T>
  [[nodiscard]] Error Replace(const Context& ctx, const tenant::ID& tenant, Key kind, const sourceid::Digest& source,
                              time::Time fetched, const T& record) const {
    auto payload = json::Marshal(record);
    if (!payload) {
      return apperr::Internal(
          errors::Errorf("app: encode local %s snapshot: %w", foreigncache::String(kind), payload.error()));
    }
    return repo_->ReplaceSource(ctx, tenant, kind, source, foreigncache::Snapshot{fetched, std::move(*payload)});
  }

  // The row copies of kind: decodeForeignRows reads (strict, source checked, rows present),
  // replaceForeignRows writes.
  template <class Row>
  Result<telemedicine::RowSnapshot<Row>> decodeForeignRows(const Context& ctx, const tenant::ID& tenant, Key kind,
                                                           const sourceid::Digest& source) const {
    auto loaded = Load(ctx, tenant, kind, source);
    if (!loaded) return Fail(loaded.error());
    if (!loaded->Stored) return telemedicine::RowSnapshot<Row>{};
    auto rows = DecodePayload<storedRows<Row>>(kind, loaded->Snapshot.Payload);
    if (!rows) return Fail(rows.error());
    if (Error err = requirePayloadSource(kind, rows->sourceDigest, source)) return Fail(err);
    if (!rows->rows) return Fail(corruptForeignPayload(kind, "missing rows"));
    return telemedicine::RowSnapshot<Row>{std::move(*rows->rows), loaded->Snapshot.FetchedAt, true};
  }
  template <class Row>
  [[nodiscard]] Error replaceForeignRows(const Context& ctx, const tenant::ID& tenant, Key kind,
                                         const sourceid::Digest& source, const std::vector<Row>& rows,
                                         time::Time fetched) const {
    storedRows<Row> payload{SourceDigest(source), rows};
    return Replace(ctx, tenant, kind, source, fetched, payload);
  }

  // The telemedicine connector's snapshot store.
  Result<telemedicine::RowSnapshot<prescriptions::Prescription>> LoadPrescriptions(
      const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const override;
  Error ReplacePrescriptions(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                             const std::vector<prescriptions::Prescription>& rows, time::Time fetched) const override;
  Error DeletePrescriptions(const Context& ctx, const tenant::ID& tenant,
                            const sourceid::Digest& source) const override;
  Result<telemedicine::RowSnapshot<prescriptions::CatalogProduct>> LoadCatalogue(
      const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const override;
  Error ReplaceCatalogue(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                         const std::vector<prescriptions::CatalogProduct>& rows, time::Time fetched) const override;
  Error DeleteCatalogue(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const override;

  // The snapshot store of one shop connection; reads nothing.
  BoundShop BindShop(const sourceid::Digest& source, std::shared_ptr<time::Clock> clock = nullptr) const;
  // Replaces the observer. Set during wiring, before any concurrent use, and only read afterwards: no lock.
  void OnOrderChange(OrderObserver observer) { orderChanged_ = std::move(observer); }

  const foreigncache::Repository& cache() const { return *repo_; }
  const OrderObserver& orderObserver() const { return orderChanged_; }

 private:
  friend std::shared_ptr<Store> New(std::shared_ptr<foreigncache::Repository> repo);

  std::shared_ptr<foreigncache::Repository> repo_;
  OrderObserver orderChanged_;
};

// A store over the cache; a missing repository is a wiring fault (panic "app: nil foreign snapshot
// repository").
std::shared_ptr<Store> New(std::shared_ptr<foreigncache::Repository> repo);

// The snapshot store of one shop connection: its listings and details, catalogue, office crawl and
// range history under the connection's source digest. Immutable; callers pass only the pharmacy.
class BoundShop final : public shop::OrderSnapshotStore,
                        public shop::OrderChangeObserver,
                        public inventory::CatalogSnapshotStore,
                        public shop::OfficeCrawlStore,
                        public rangehistory::HistoryStore {
 public:
  // clock stamps office crawl saves; the system clock when null. logger: the default when empty.
  BoundShop(std::shared_ptr<const Store> store, const sourceid::Digest& source,
            std::shared_ptr<time::Clock> clock = nullptr, std::optional<log::Logger> logger = std::nullopt);

  const sourceid::Digest& Source() const { return source_; }

  Result<std::optional<shop::OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context& ctx, const tenant::ID& tenant,
                                                                           orders::Status status) const override;
  Result<std::optional<shop::OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context& ctx,
                                                                           const tenant::ID& tenant) const override;
  Error ReplaceOrderSnapshots(const Context& ctx, const tenant::ID& tenant,
                              const std::vector<shop::OrderStatusSnapshot>& listings,
                              const shop::OrderDetailSnapshot& details) const override;
  Error DeleteOrderSnapshots(const Context& ctx, const tenant::ID& tenant) const override;
  // One of the two order documents alone.
  [[nodiscard]] Error ReplaceOrderStatusSnapshots(const Context& ctx, const tenant::ID& tenant,
                                                  const std::vector<shop::OrderStatusSnapshot>& listings) const;
  [[nodiscard]] Error DeleteOrderStatusSnapshots(const Context& ctx, const tenant::ID& tenant) const;
  [[nodiscard]] Error ReplaceOrderDetailSnapshot(const Context& ctx, const tenant::ID& tenant,
                                                 const shop::OrderDetailSnapshot& details) const;
  [[nodiscard]] Error DeleteOrderDetailSnapshot(const Context& ctx, const tenant::ID& tenant) const;

  Error ObserveOrderChange(const Context& ctx, const tenant::ID& tenant, const shop::Order& order) const override;

  Result<std::optional<inventory::CatalogSnapshot>> LoadCatalogSnapshot(const Context& ctx,
                                                                        const tenant::ID& tenant) const override;
  Error ReplaceCatalogSnapshot(const Context& ctx, const tenant::ID& tenant,
                               const inventory::CatalogSnapshot& snapshot) const override;
  Error DeleteCatalogSnapshot(const Context& ctx, const tenant::ID& tenant) const override;

  Result<std::optional<shop::OfficeCrawl>> LoadOfficeCrawl(const Context& ctx, const tenant::ID& tenant) const override;
  Result<std::vector<shop::Order>> LoadOfficeCrawlPart(const Context& ctx, const tenant::ID& tenant,
                                                       std::int64_t part) const override;
  Error SaveOfficeCrawl(const Context& ctx, const tenant::ID& tenant, const shop::OfficeCrawl& crawl,
                        const std::map<std::int64_t, std::vector<shop::Order>>& parts,
                        const std::vector<std::int64_t>& remove) const override;

  Result<std::optional<rangehistory::HistorySnapshot>> LoadHistory(const Context& ctx,
                                                                   const tenant::ID& tenant) const override;
  Error SaveHistory(const Context& ctx, const tenant::ID& tenant,
                    const rangehistory::HistorySnapshot& history) const override;

 private:
  // Appends to remove the stored parts the checkpoint no longer references and clears its flag; on a
  // listing failure logs and leaves both as they are.
  void strayOfficeCrawlParts(const Context& ctx, const tenant::ID& tenant, shop::OfficeCrawl& crawl,
                             std::vector<std::int64_t>& remove) const;

  std::shared_ptr<const Store> store_;
  sourceid::Digest source_;
  std::shared_ptr<time::Clock> clock_;
  log::Logger logger_;
};

}  // namespace veltrano::foreignsnapshots
