// The client of the Zerediva partner API for one pharmacy: one API key, one base address, one rate
// ledger. Every partner operation goes through call (the shipment request uses request alone); this
// file holds what they share: construction, one request and its answer, the fault mapping, the tenant
// rule, the marks that a write did not leave or did not apply, and the status changes the partner
// does not permit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/catalogue.h"
#include "server/internal/integrations/shop/census.h"
#include "server/internal/integrations/shop/deliverymethods.h"
#include "server/internal/integrations/shop/detailcache.h"
#include "server/internal/integrations/shop/freshness.h"
#include "server/internal/integrations/shop/listcache.h"
#include "server/internal/integrations/shop/listing.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/mutationgate.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/integrations/shop/officewindows.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/integrations/shop/pharmacies.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/shop/readmodel.h"
#include "server/internal/integrations/shop/reservationqueue.h"
#include "server/internal/integrations/shop/shoprate/ledger.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Causes of partner faults; each is matched by identity in error chains.
inline const Error kErrShopRefused = errors::New("shop: the shop refused the request");
inline const Error kErrShopDeclined = errors::New("shop: the shop declined the request");
inline const Error kErrShopRedirected = errors::New("shop: the shop answered with a redirect, which is not followed");
inline const Error kErrNotPartnerAnswer = errors::New("shop: the shop's answer is not a Partner API answer");
inline const Error kErrShopUnreachable = errors::New("shop: the shop is not reachable from this server");
inline const Error kErrOtherPharmacy = errors::New("shop: this client belongs to another pharmacy");
inline const Error kErrStatusWriteNotApplied = errors::New("shop: the status write was refused and did not apply");
inline const Error kErrTransitionNotPermitted = errors::New("shop: the shop does not permit this status change");
// The shop's not-found mark; the adapters turn it into the domain's not-found.
inline const Error kErrOrderNotKnown = errors::New("shop: the order is not known to the shop");
// A dashboard writer did not report the target status; the write settles by reading the order.
inline const Error kErrExternalWriteNotConfirmed = errors::New("shop: external status write was not confirmed");
inline const Error kErrCannotNotify = errors::New("shop: this transport cannot notify the customer");
inline const Error kErrCannotWriteStatus =
    errors::Errorf("shop: this transport cannot write that status (%w)", orders::kErrWriteRefusedNotLost);
// A status write the partner answered with "updated" false: it did not apply, the order is unknown.
inline const Error kErrStatusWriteNotAppliedUnknown =
    errors::Errorf("%w: %w", kErrStatusWriteNotApplied, kErrOrderNotKnown);

// The longest answer body read, and the most of an unread rest drained.
inline constexpr std::int64_t kMaxAnswerBytes = 4 << 20;

// The version of the partner API this client speaks. One version exists; every value reads as it.
class PartnerVersion {
 public:
  constexpr PartnerVersion() = default;
  constexpr explicit PartnerVersion(std::uint8_t v) : v_(v) {}
  std::string String() const { return "1.12"; }
  // The epoch of cached partner data; part of the shop configuration's fingerprint.
  std::string CacheEpoch() const { return "1.11"; }
  bool WritesEveryStatus() const { return true; }
  bool PublishesATransitionMatrix() const { return true; }
  bool CarriesDeliveryAddress() const { return true; }
  bool SellsPostage() const { return true; }
  bool DocumentsTheCatalogPath() const { return true; }
  bool SupportsExtendedReads() const { return true; }
  std::uint8_t Value() const { return v_; }

 private:
  std::uint8_t v_ = 0;
};

// Answered by an error that certainly never reached the partner with a shipment request.
class ShipmentNotSentMark {
 public:
  virtual ~ShipmentNotSentMark() = default;
  virtual bool ShipmentNotSent() const = 0;
};

// Marks a shipment request that never left this server; its text is the cause's.
class notSentRefusal final : public ErrorNode, public ShipmentNotSentMark {
 public:
  explicit notSentRefusal(Error cause) : cause(std::move(cause)) {}
  std::string Message() const override { return cause.Text(); }
  std::string TypeName() const override { return "shop.notSentRefusal"; }
  std::vector<Error> Causes() const override { return {cause}; }
  bool ShipmentNotSent() const override { return true; }

  Error cause;
};
Error NotSent(Error cause);

using BackgroundFunc = std::function<void(std::function<void()>)>;
using RehearsingFunc = std::function<Result<bool>(const Context&, const tenant::ID&)>;
using WriteLandsFunc = std::function<Result<bool>(const Context&, const tenant::ID&, const std::string&)>;

// The client's own background tasks: one runner shared by every copy of the client. Its context ends
// when the client closes; the last copy to go closes it too.
struct partnerTasks {
  partnerTasks() = default;
  partnerTasks(const partnerTasks&) = delete;
  partnerTasks& operator=(const partnerTasks&) = delete;
  ~partnerTasks() { runner.Shutdown(); }

  sync::TaskRunner runner;
};

struct PartnerSettings {
  tenant::ID Pharmacy;
  std::string Base;
  std::string Key;
  OrderHistoryWindow History;
  PartnerVersion Version;
  RehearsingFunc Rehearsing;  // may be absent
  WriteLandsFunc WriteLands;  // may be absent
  std::string Catalog;
  Clock Now;           // required: the business clock
  Clock RefreshClock;  // the pacing clock; the system clock when absent
  // Sends the requests; a client with a 15 s limit when absent. Redirects are never followed.
  std::optional<http::Client> HTTP;
  PaceFunc Pace;  // waitFor when absent
  time::Duration ListTTL{0};
  std::shared_ptr<OrderSnapshotStore> Snapshots;  // may be absent
  std::shared_ptr<OfficeCrawlStore> OfficeCrawl;  // an in-memory store when absent
  BackgroundFunc Background;                      // a task of the client's own runner when absent
  std::shared_ptr<OrderReadModel> ReadModel;      // may be absent
};

// Holds a contextlock::Mutex taken with LockContext and gives it back when it goes.
class heldLock {
 public:
  heldLock() = default;
  explicit heldLock(contextlock::Mutex* mu) : mu_(mu) {}
  heldLock(heldLock&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
  heldLock& operator=(heldLock&& o) noexcept {
    if (this != &o) {
      release();
      mu_ = std::exchange(o.mu_, nullptr);
    }
    return *this;
  }
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;
  ~heldLock() { release(); }
  void release() {
    if (mu_ != nullptr) std::exchange(mu_, nullptr)->Unlock();
  }

 private:
  contextlock::Mutex* mu_ = nullptr;
};

// mu taken, or the context's error when it ends first.
Result<heldLock> lockWithin(const Context& ctx, contextlock::Mutex& mu);

// The Partner API's id of the own pharmacy, learned once (0 until then) and shared by the client's
// copies.
struct ownPharmacy {
  contextlock::Mutex mu;
  std::int64_t id = 0;
};

// The office crawl store kept in memory when none is given.
class memoryOfficeCrawlStore final : public OfficeCrawlStore {
 public:
  Result<std::optional<OfficeCrawl>> LoadOfficeCrawl(const Context& ctx, const tenant::ID& tenant) const override;
  Result<std::vector<Order>> LoadOfficeCrawlPart(const Context& ctx, const tenant::ID& tenant,
                                                 std::int64_t part) const override;
  [[nodiscard]] Error SaveOfficeCrawl(const Context& ctx, const tenant::ID& tenant, const OfficeCrawl& crawl,
                                      const std::map<std::int64_t, std::vector<Order>>& parts,
                                      const std::vector<std::int64_t>& remove) const override;

 private:
  mutable std::mutex mu;
  mutable std::map<tenant::ID, OfficeCrawl> crawls;
  mutable std::map<tenant::ID, std::map<std::int64_t, std::vector<Order>>> parts;
};

// A JSON body or answer that call leaves out.
struct NoJSON {};

// One entry of a batch read; Order absent when the partner answered null for that number.
struct BatchOrder {
  std::string OrderNumber;
  std::optional<shop::Order> Order;
};

// The most numbers one batch read may name, and the longest number in characters.
inline constexpr std::size_t kMaxBatchNumbers = 50;
inline constexpr std::size_t kMaxBatchNumberRunes = 80;

// The reuse plan of one refresh: held reservation details, the orders changed since the oldest
// proof, and whether the change listing was complete.
struct detailReuse {
  time::Time provenAt;
  std::unordered_map<std::string, shop::Order> held;
  std::set<std::string> changed;
  bool usable = false;
  bool unproven = false;

  // The detail reads a list of this status will cost: every row without a reusable held detail.
  std::int64_t freshRows(orders::Status status, const std::vector<shop::Order>& rows) const;
  // The held order of number when the plan proves it still valid for a row of status; else null.
  const shop::Order* reusable(orders::Status status, const std::string& number) const;
};

// What the detail load of a refresh draws on: the run's budget, its reuse plan, and whether the
// reservation lists were read whole, which alone allows optional reads.
struct detailLoad {
  orderRefreshBudget& budget;
  const detailReuse& plan;
  bool optional = false;
};

// What one refresh or reservation continuation hands to every caller that joined it.
struct refreshResult {
  OrderRefreshReport report;
  Error err;
};
using refreshGroup = singleflight::Group<tenant::ID, refreshResult>;

class Partner final : public StockReader,
                      public OrderSource,
                      public CatalogueSource,
                      public PostageEndpoint,
                      public orders::Canceller,
                      public orders::OrderMutationCoordinator,
                      public orders::OrderStatusMutationCoordinator,
                      public OrderCoverageReader,
                      public orderSnapshotSource,
                      public cachedReadRefresher,
                      public fullArchiveRefresher,
                      public reservationContinuation,
                      public reservationProgressReader,
                      public orderObservationRefresh,
                      public orders::OrderInvalidator,
                      public LocalOrderDetails,
                      public PendingLocalOrderDetails,
                      public CachedReads,
                      public RangeSource,
                      public officeCrawlProgressReader,
                      public officeObservationRefresh,
                      public completeOfficeRefresh,
                      public httpapi::OfficeOrderReader {
 public:
  const tenant::ID& Owner() const { return owner; }
  PartnerVersion Version() const { return version; }
  // The rate ledger every request of this client is recorded in.
  shoprate::Ledger& Rate() const { return *rate; }
  // Ends the client's background work, for every copy: a series pausing between attempts stops at
  // once, an attempt in flight is cut short, none starts afterwards; returns when all have ended.
  void Close();

  // Builds one request without sending it.
  Result<http::ClientRequest> request(const Context& ctx, std::string_view method, std::string_view path,
                                      const net::Values& query, const std::optional<std::string>& body) const;

  // One request: body encoded as JSON (none for NoJSON), the answer's "data" decoded into out (none
  // for NoJSON). A "data" of null leaves out unchanged.
  template <class Body = NoJSON, class Out = NoJSON>
  [[nodiscard]] Error call(const Context& ctx, std::string_view method, std::string_view path, const net::Values& query,
                           const Body* body = nullptr, Out* out = nullptr) const {
    std::optional<std::string> encoded;
    if constexpr (!std::is_same_v<Body, NoJSON>) {
      if (body != nullptr) {
        auto text = json::Marshal(*body);
        if (!text) return apperr::Internal(text.error());
        encoded = std::move(*text);
      }
    }
    DataReader read;
    if constexpr (!std::is_same_v<Out, NoJSON>) {
      if (out != nullptr) read = [out](const json::Value& data, json::Decoder& d) { return d.Decode(data, *out); };
    }
    return callEncoded(ctx, method, path, query, encoded, read);
  }

  // ---- Catalogue ----

  // The catalogue's products; a catalogue of several pharmacies or without a usable row is refused.
  Result<std::vector<inventory::CatalogProduct>> Products(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  // The partner's stock of one pharmacy; the query is checked before any request.
  Result<PartnerInventory> Inventory(const Context& ctx, const tenant::ID& pharmacy,
                                     const PartnerInventoryQuery& query) const override;

  // ---- Pharmacies, prescriptions and access ----

  // The pharmacies this key may see, checked as a whole.
  Result<std::vector<PartnerPharmacy>> Pharmacies(const Context& ctx, const tenant::ID& pharmacy) const;
  // One checked page of prescriptions; the query is checked before any request.
  Result<PartnerPrescriptionPage> Prescriptions(const Context& ctx, const tenant::ID& pharmacy,
                                                const PartnerPrescriptionQuery& query) const;
  // A light read of the order listing; only transport errors fail it.
  Result<shop::Probe> Probe(const Context& ctx, const tenant::ID& pharmacy) const;
  // The own pharmacy once the probe, a prescriptions page, the pharmacies and the inventory were read.
  Result<PartnerPharmacy> CheckReadAccess(const Context& ctx, const tenant::ID& pharmacy) const;

  // ---- Orders ----

  // The cached list rows of one status (without lines and delivery address); never asks the partner.
  Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy, orders::Status status,
                                                  time::Time since, int limit) const;
  Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy, orders::Status status,
                                                  const ListQuery& query) const override;
  // One order by number, once per read-reuse memo of ctx.
  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const override;
  // Several orders in one request, in the order asked.
  Result<std::vector<BatchOrder>> OrderBatch(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::vector<std::string>& numbers) const;
  // Writes a reservation status through the read model's one-order mutation.
  Result<StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                  const StatusWrite& write) const override;
  // Sets the order canceled; cannot notify the customer.
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) const;
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) override;
  // Books a shipment with the carrier's body, outside call: not counted, status not mapped. Every
  // answer status comes back with its body; only failures before sending carry the not-sent mark.
  Result<ShipmentAnswer> CreateShipment(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                        std::string body) const override;

  // Every row of one filtered listing of at most 60 pages, under a fresh refresh budget.
  Result<std::vector<shop::Order>> FilteredOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                  const PartnerOrderFilter& filter) const;
  // The listing itself: pages 1.. up to ceiling, each request granted by budget.
  Result<std::vector<shop::Order>> filteredOrders(const Context& ctx, orderRefreshBudget& budget, std::int64_t ceiling,
                                                  const PartnerOrderFilter& filter) const;
  // At most 60 requests, spent within 75 s of now, paced by the rate ledger.
  std::unique_ptr<orderRefreshBudget> newOrderRefreshBudget() const;

  Result<shop::Order> readOrder(const Context& ctx, const std::string& number) const;
  // The status request shared by SetStatus and CancelOrder; answers the partner's "updated".
  Result<bool> writeReservationStatus(const Context& ctx, std::string_view number, orders::Status status) const;

  // ---- Created-range census ----

  // The own pharmacy's orders created in [from, to), to capped at now; refused as a whole when an
  // order carries no pharmacy or a number twice.
  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override;
  // One census, or two cut at settle when it lies strictly inside.
  Result<std::vector<shop::Order>> settledCensus(const Context& ctx, time::Time from, time::Time to,
                                                 time::Time settle) const;
  // One listing of [from, to) on a budget of its own, cut when it is too long.
  Result<std::vector<shop::Order>> censusWindow(const Context& ctx, time::Time from, time::Time to) const;
  Result<std::vector<shop::Order>> splitCensus(const Context& ctx, time::Time from, time::Time to,
                                               std::int64_t pages) const;
  // The own pharmacy's id, looked up once; a failed lookup is tried again by the next call.
  Result<std::int64_t> ownPharmacyID(const Context& ctx, const tenant::ID& pharmacy) const;
  // The own pharmacy, looked up on every call.
  Result<PartnerPharmacy> selectOwnPharmacy(const Context& ctx, const tenant::ID& pharmacy) const;

  // ---- Office crawl ----

  // The last saved crawl's progress; takes no turn.
  Result<shop::OfficeCrawlProgress> OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const override;
  // The checkpoint; an unreadable one is logged and starts over empty, with its parts flagged stray.
  Result<OfficeCrawl> loadOfficeCrawl(const Context& ctx, const tenant::ID& pharmacy) const;
  // Saves crawl with the pass's parts, also when ctx has ended: on a context of its own of 15 s.
  [[nodiscard]] Error saveOfficeCrawl(const Context& ctx, const tenant::ID& pharmacy, const OfficeCrawl& crawl,
                                      const pendingParts& pending) const;
  // A part of this pass before the stored ones.
  Result<std::vector<shop::Order>> loadPart(const Context& ctx, const tenant::ID& pharmacy, std::int64_t part,
                                            const pendingParts& pending) const;
  Result<std::vector<std::vector<shop::Order>>> loadParts(const Context& ctx, const tenant::ID& pharmacy,
                                                          const std::vector<std::int64_t>& parts,
                                                          const pendingParts& pending) const;
  // One pass of the office crawl: the complete office with delivery methods resolved, or why not.
  Result<std::vector<shop::Order>> crawlOffice(const Context& ctx, const tenant::ID& pharmacy) const;
  // Reads the split windows of the run under way before the order-write gate is taken; failures are
  // kept in the pass.
  void advanceOfficeOutsideGate(const Context& ctx, const tenant::ID& pharmacy, officePass& pass) const;
  // The window loop on crawl; at most one new part, on every way out.
  [[nodiscard]] Error advanceCrawl(const Context& ctx, const tenant::ID& pharmacy, OfficeCrawl& crawl,
                                   pendingParts& pending, officePass& pass, std::int64_t reserve, crawlMode mode) const;
  // The context's pass, or a new one on a run budget (not put into ctx).
  std::shared_ptr<officePass> officePassOf(const Context& ctx) const;
  // The office budget, ending early enough to leave the caller a third of its time, at most 120 s.
  std::unique_ptr<orderRefreshBudget> newOfficeRunBudget(const Context& ctx) const;
  // The office turn, or the context's error when it ends first.
  Result<heldLock> officeTurn(const Context& ctx) const;

  // One listing of window of at most pages pages; the too-long report instead when it is longer.
  Result<officeWindowListing> listOfficeWindow(const Context& ctx, orderRefreshBudget& budget, std::int64_t pages,
                                               const OfficeCrawlWindow& window) const;
  // The detailed copies of listed orders, read in batches and checked against the listing.
  Result<std::vector<shop::Order>> detailsForListedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                          const std::vector<shop::Order>& listed,
                                                          orderRefreshBudget& budget) const;
  // The office inbox rows that match filter, read from the partner: one status listed and checked
  // against its batch details, or every status through the office crawl.
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OfficeFilter& filter, time::Time now) override;
  // The rows of every status from one office crawl, unfiltered; the context's complete office read
  // of this client and pharmacy receives the crawled orders.
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time now) const;
  // Only the pharmacy check: the client keeps no office cache of its own.
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) const;
  // The office orders of one status (0 or above 12: every status, through the crawl) with full details.
  Result<std::vector<shop::Order>> readPartnerOffice(const Context& ctx, const tenant::ID& pharmacy,
                                                     orders::Status status) const;
  // The orders updated or created since since, once each; kErrTooManyOfficeChanges when a listing is
  // longer than it may read.
  Result<std::vector<shop::Order>> officeChanges(const Context& ctx, time::Time since,
                                                 orderRefreshBudget& budget) const;
  // Removes closed and unknown orders from set and adds the full details of the others.
  Result<officeChangesApplied> applyOfficeChanges(const Context& ctx, const tenant::ID& pharmacy, officeSet& set,
                                                  const std::vector<shop::Order>& changes,
                                                  orderRefreshBudget& budget) const;
  // The changes since the run began; too many discard the run.
  Result<std::vector<shop::Order>> catchUpOffice(const Context& ctx, OfficeCrawl& crawl, pendingParts& pending,
                                                 orderRefreshBudget& budget) const;
  // Whether an order of the old base is missing from set, or the old base cannot be compared.
  bool mayMissMoves(const Context& ctx, const tenant::ID& pharmacy, const std::optional<OfficeCrawlBase>& oldBase,
                    const officeSet& set, const pendingParts& pending) const;
  // The new base from a run whose windows are all read; its complete set.
  Result<std::vector<shop::Order>> finishCrawl(const Context& ctx, const tenant::ID& pharmacy, OfficeCrawl& crawl,
                                               pendingParts& pending, orderRefreshBudget& budget, time::Time now) const;
  // Brings the base up to date; its complete set.
  Result<std::vector<shop::Order>> refreshBase(const Context& ctx, const tenant::ID& pharmacy, OfficeCrawl& crawl,
                                               pendingParts& pending, orderRefreshBudget& budget) const;

  // ---- Office publication ----

  // The caller's read under the order-write gate, its rows published as office observations; the
  // rows come back also when the read, the publication or the gate failed.
  OfficeRowsRead RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                     const OfficeReadFunc& read) const override;
  // The split windows read outside the gate, then the caller's read inside it on one office pass; a
  // read that crawled the whole office replaces both caches with it, any other is observed.
  OfficeRowsRead RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                             const OfficeReadFunc& read) const override;
  // Merges rows into the cached lists and the reservation queue; the detail snapshot becomes an
  // incomplete one holding only the queue.
  [[nodiscard]] Error publishOfficeObservations(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::vector<orders::OfficeRow>& rows) const;
  // Replaces both caches with the office of reading, checked against rows; closed cached orders stay.
  [[nodiscard]] Error publishCompleteOffice(const Context& ctx, const tenant::ID& pharmacy,
                                            const completeOfficeRead& reading,
                                            const std::vector<orders::OfficeRow>& rows) const;

  // ---- Order caches ----

  // The methods the cached orders hold, with those kept across an invalidation.
  HeldMethods heldMethods(const Context& ctx, const tenant::ID& pharmacy) const;
  // Stores a new state of both caches while the generations are current; held orders restore the
  // methods of orders never read on their own (from the caches when null).
  [[nodiscard]] Error storeOrderCaches(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                       std::uint64_t detailGeneration, const StatusLists& lists,
                                       const HeldMethods* held, const OrderDetailSnapshot& details) const;
  // Keeps the held methods, then empties both caches.
  [[nodiscard]] Error invalidateOrderCaches(const Context& ctx, const tenant::ID& pharmacy) const;
  // Resolves the generic deliveries of list in place from held methods and at most 25 single-order
  // reads within budget; read failures never reach the caller.
  [[nodiscard]] Error resolveOfficeMethods(const Context& ctx, const tenant::ID& pharmacy,
                                           std::vector<shop::Order>& list, orderRefreshBudget& budget) const;
  // ---- Refresh of cached reads ----

  // One page of a status list and its paging data.
  struct statusPage {
    std::vector<shop::Order> rows;
    std::int64_t page = 0, pageSize = 0, pageCount = 0, total = 0;
  };
  // The rows of one status list, and whether the list was cut short by the page ceiling or reserve.
  struct crawledList {
    std::vector<shop::Order> rows;
    bool truncated = false;
  };
  Result<statusPage> ordersPage(const Context& ctx, orders::Status status, std::int64_t page, time::Time since) const;
  Result<crawledList> crawlStatus(const Context& ctx, orders::Status status, std::int64_t windowDays,
                                  orderRefreshBudget& budget, bool storedDetails) const;
  // Reservation rows whose details were read within the last day, and how many were read "in the future".
  std::pair<std::unordered_map<std::string, shop::Order>, std::int64_t> reusableReservationRows(
      const Context& ctx, const tenant::ID& pharmacy, time::Time at) const;
  // The numbers changed since since, at most 6 pages; complete false when the listing could not prove
  // them all. Only the context's end is an error.
  Result<std::pair<std::set<std::string>, bool>> crawlChanges(const Context& ctx, time::Time since,
                                                              orderRefreshBudget& budget) const;
  Result<detailReuse> planDetailReuse(const Context& ctx, const tenant::ID& pharmacy, time::Time at,
                                      orderRefreshBudget& budget) const;
  // A refresh with the configured history window; the report is only remembered.
  [[nodiscard]] Error RefreshCachedReads(const Context& ctx, const tenant::ID& pharmacy) const override;
  // The same, with its report.
  refreshResult RefreshOrders(const Context& ctx, const tenant::ID& pharmacy) const;
  // A refresh with the given window; 0 days or less reads the closed lists whole. The report only
  // without an error: refreshOrdersWithin gives both.
  Result<OrderRefreshReport> RefreshOrdersWithin(const Context& ctx, const tenant::ID& pharmacy,
                                                 OrderHistoryWindow window) const override;
  // Joins or starts the pharmacy's run in the refresh group, as a background pass of the gate, and
  // remembers a report with coverage.
  refreshResult refreshOrdersWithin(const Context& ctx, const tenant::ID& pharmacy, std::int64_t days) const;
  // One run: reconciliation, the twelve lists within budget, the detail load and the replacement or
  // salvage of both caches.
  refreshResult refreshCachedReads(const Context& ctx, const tenant::ID& pharmacy, std::int64_t days) const;
  // The end of a run that cannot claim a complete picture: the salvage, unless the context ended.
  refreshResult withoutItsClaim(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                std::uint64_t detailGeneration, const StatusLists& fresh, OrderRefreshReport report,
                                time::Time at, Error err) const;
  // Stores what a run without a complete picture can keep; salvaged true when the run's own lists
  // went in with an empty detail snapshot.
  std::pair<bool, Error> salvageListings(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                         std::uint64_t detailGeneration, const StatusLists& fresh, time::Time at,
                                         const std::vector<OrderCoverage>& coverage) const;
  // Settles the oldest pending order changes before a run reads anything.
  [[nodiscard]] Error reconcilePendingOrderChanges(const Context& ctx, const tenant::ID& pharmacy) const;
  // A patch of the cached picture with number marked pending, and the cached order (blank but its
  // number when absent); no patch when no detail snapshot is cached.
  struct observation {
    std::optional<orderStatusPatch> patch;
    shop::Order cached;
  };
  Result<observation> prepareOrderObservation(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                              bool absentAllowed) const;
  // Under the gate as an interactive party: read's order replaces the cached one.
  [[nodiscard]] Error RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                       const OrderReadFunc& read) const override;
  // One status write under the gate: the order marked pending, fn, then the settlement; a write that
  // is not confirmed yet is reconciled in the background after the gate is released.
  MutationOutcome mutateOneOrder(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                 const OrderReadModel::WriteFunc& fn, const StatusWrite& write) const;
  // A write made by the caller's writer, settled like mutateOneOrder's.
  Result<orders::StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& number, orders::Status from,
                                                 orders::Status to, const orders::StatusMutationWork& work) override;
  // Reconciles number now when an earlier write deferred it; whether it was deferred.
  std::pair<bool, Error> catchUp(const Context& ctx, const tenant::ID& pharmacy, const std::string& number) const;
  // Reconciles number when it carries a pending mark; whether it still does.
  std::pair<bool, Error> reconcileIfPending(const Context& ctx, const tenant::ID& pharmacy,
                                            const std::string& number) const;
  // Hands the series of number to the background runner, with the client's context to end it.
  void startReconciliation(const tenant::ID& pharmacy, const std::string& number) const;
  // Attempts at once and after pauses of 2, 5, 15 and 30 s until the mark is settled; the end of life
  // (the client's close) cuts a pause short and stops the series.
  void reconcileChangedOrder(const Context& life, const tenant::ID& pharmacy, const std::string& number) const;
  // One attempt as an interactive party on a fresh context of 30 s that also ends with life.
  std::pair<bool, Error> reconcileAttempt(const Context& life, const tenant::ID& pharmacy,
                                          const std::string& number) const;
  // The list cache's store as order-change observer; null when it has no such capability.
  const OrderChangeObserver* orderObserver() const;
  // Stores a patch under the generations it was taken at.
  [[nodiscard]] Error storeOrderPatch(const Context& ctx, const tenant::ID& pharmacy,
                                      const orderStatusPatch& patch) const;
  // Stores the patch and tells the observer of order: a settled order first to the observer, a pending
  // one first to the caches; a pending mark the observer refuses is withdrawn.
  [[nodiscard]] Error saveOrderChange(const Context& ctx, const tenant::ID& pharmacy, orderStatusPatch& patch,
                                      const shop::Order& order) const;
  void deferReconciliation(const std::string& number) const;
  // Whether number was deferred; it is not any more.
  bool takeDeferred(const std::string& number) const;
  // Whether a write of number may still land; true without the check or when it fails.
  bool writeMayLand(const Context& ctx, const tenant::ID& pharmacy, const std::string& number) const;
  // A patch of the cached picture and its pending orders, least recently read first; no patch when no
  // detail snapshot is cached.
  struct pendingChanges {
    std::optional<orderStatusPatch> patch;
    std::vector<shop::Order> pending;
  };
  Result<pendingChanges> pendingOrderChanges(const Context& ctx, const tenant::ID& pharmacy) const;
  // Reads one pending order and settles or renews its mark in patch; whether it stays pending. Read
  // failures keep the mark and are no error.
  std::pair<bool, Error> reconcilePendingOrder(const Context& ctx, const tenant::ID& pharmacy, orderStatusPatch& patch,
                                               const shop::Order& pending) const;
  // Replaces both caches with fresh lists and details under the generations, carrying over every
  // pending mark of the current caches that the fresh data does not prove settled.
  [[nodiscard]] Error replaceOrderCaches(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                         std::uint64_t detailGeneration, const StatusLists& lists,
                                         const OrderDetailSnapshot& details) const;
  // The detail snapshot of the reservation orders of lists, read or proven within the load's budget;
  // carries every detail into its list row.
  Result<OrderDetailSnapshot> loadDetailSnapshot(const Context& ctx, const tenant::ID& pharmacy, StatusLists& lists,
                                                 time::Time fetchedAt, const detailLoad& load) const;
  [[nodiscard]] Error askForDetail(const Context& ctx, orderRefreshBudget& budget, bool required) const;
  // Reuses what the plan proves and reads up to 40 further reservation details within budget; the
  // held count and the number of candidates.
  std::pair<std::int64_t, std::int64_t> advanceReservationReads(const Context& ctx, const tenant::ID& pharmacy,
                                                                StatusLists& lists,
                                                                const std::vector<detailCandidate>& candidates,
                                                                const detailReuse& plan,
                                                                orderRefreshBudget& budget) const;
  // Reads further details of the stored reservation queue in the pharmacy's refresh group, as a
  // background pass of the gate.
  [[nodiscard]] Error ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const override;
  // One pass over the queue: at most 40 reads, each stored at once; a queue read whole becomes the
  // complete detail snapshot.
  [[nodiscard]] Error continueReservationDetails(const Context& ctx, const tenant::ID& pharmacy) const;
  // How many queued orders are read, and of how many when the queue is known whole; absent without
  // a queue.
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context& ctx,
                                                                            const tenant::ID& pharmacy) const override;
  // Every cached row of the twelve statuses; "data.snapshot_cold" when one is not cached.
  Result<std::vector<shop::Order>> OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const override;
  // A mutation without a change: both caches are dropped until the next refresh stores them.
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) override;
  // The last refresh's coverage report; found false before the first and for another pharmacy.
  std::pair<OrderRefreshReport, bool> LastOrderCoverage(const tenant::ID& pharmacy) const override;

  // ---- Local order details and freshness ----

  // One order by number from the caches alone; "data.snapshot_cold" when they cannot prove it, and
  // "resource.conflict" for an unsettled status write unless accepted.
  Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view number) const override;
  Result<shop::Order> LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                 std::string_view number) const override;
  Result<shop::Order> localOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                 bool acceptPending) const;
  // The orders of the complete snapshot's reservation numbers, in their order.
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  // The list cache's time to live.
  time::Duration CacheWindow() const override;
  // Twelve list times and the complete snapshot's, or none when a list is cold.
  Result<std::vector<time::Time>> FetchTimes(const Context& ctx, const tenant::ID& pharmacy) const override;

  // Runs work under the mutation gate as an interactive party, after invalidating the caches.
  [[nodiscard]] Error MutateOrders(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::MutationWork& work) override;

  using DataReader = std::function<Error(const json::Value& data, json::Decoder& d)>;
  [[nodiscard]] Error callEncoded(const Context& ctx, std::string_view method, std::string_view path,
                                  const net::Values& query, const std::optional<std::string>& body,
                                  const DataReader& read) const;

 private:
  Partner() = default;
  friend Result<std::shared_ptr<Partner>> NewPartner(PartnerSettings settings);

 public:
  // Fields, in their order; all set at construction and never replaced.
  tenant::ID owner;
  net::URL base;
  std::string key;
  std::string catalog;
  PartnerVersion version;
  OrderHistoryWindow history;
  RehearsingFunc rehearsing;
  WriteLandsFunc writeLands;
  std::shared_ptr<http::Client> http;
  Clock now;
  PaceFunc pace;
  Clock refreshClock;
  std::shared_ptr<listCache> lists;
  std::shared_ptr<detailCache> details;
  std::shared_ptr<orderMutationGate> orderMutations;
  std::shared_ptr<shoprate::Ledger> rate;
  BackgroundFunc background;  // absent: the tasks' runner
  std::shared_ptr<partnerTasks> tasks;
  std::shared_ptr<std::mutex> deferredMu;
  std::shared_ptr<std::set<std::string>> deferred;
  std::shared_ptr<OfficeCrawlStore> officeCrawl;
  std::shared_ptr<contextlock::Mutex> officeCrawlTurn;
  std::shared_ptr<ownPharmacy> own;
  std::shared_ptr<OrderReadModel> readModel;  // may be absent: nothing cached, writes unmarked
  std::shared_ptr<shop::keptMethods> keptMethods;
  std::shared_ptr<shop::methodAttempts> methodAttempts;
  std::shared_ptr<lastCoverage> coverage;
  std::shared_ptr<refreshGroup> refresh;
};

// Validates the settings and builds the client; see PartnerSettings for the defaults.
Result<std::shared_ptr<Partner>> NewPartner(PartnerSettings settings);

// Whether a single-order read failure ends a walk of method reads: the partner refuses the key or the
// rate, is unreachable, or the context ended.
bool endsMethodReads(const Error& err);

// Nothing, or "tenant.unknown" when pharmacy is empty, invalid or not owner.
[[nodiscard]] Error RequireTenant(const tenant::ID& owner, const tenant::ID& pharmacy);

// The partner code of an answer status outside 200..299.
Error faultFor(int status);
// An answer that is not a Partner API answer.
Error unreadable();

// err marked as a status write that certainly did not apply; keeps err's code.
Error Unsent(Error err);

// Waits span or until ctx ends; the default pace.
[[nodiscard]] Error waitFor(const Context& ctx, time::Duration span);

// Whether the partner permits moving an order from `from` to `to`.
bool PartnerAllowsTransition(orders::Status from, orders::Status to);
// Nothing, or "partner.transition_refused".
[[nodiscard]] Error refusePartnerTransition(PartnerVersion version, orders::Status from, orders::Status to);

// The member of obj that decoding would take for name: exact match, else without regard to case;
// the last such member wins. nullptr when there is none.
const json::Value* FindMember(const json::Value& obj, std::string_view name);

}  // namespace veltrano::shop
