// The pharmacy's stored office inbox: one document per pharmacy holding the last complete list of its
// partner orders, which every inbox, room and freshness read is answered from, replaced whole by a
// refresh; beside it the outcome of the last refresh.
#pragma once

#include <functional>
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
#include "server/app/orders/office_handovers.h"
#include "server/app/prescriptions/assignment.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/analytics_sources.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kOfficeSnapshotID = "zerediva-office-v1";
inline constexpr std::string_view kOfficeSyncID = "zerediva-office-sync-v1";
// The longest delivery value offered as an option.
inline constexpr std::size_t kMaxDeliveryOptionBytes = 128;

struct storedShipment {
  std::string Tracking;
  std::string Carrier;
  static void JsonFields(json::Fields<storedShipment>& f);
};

struct storedOfficeRow {
  std::string OrderNumber;
  std::string ShopID;
  std::string IntakeFingerprint;
  std::string Status;
  bool StatusPending = false;
  std::string Payment;
  std::string Prescription;
  std::string Channel;
  std::string DeliveryType;
  std::string DeliveryMethod;
  time::Time CreatedAt;
  std::string FirstName;
  std::string LastName;
  std::string City;
  double Value = 0;
  bool ValueKnown = false;
  std::string Delivery;
  std::string PaymentAttribute;
  std::vector<storedShipment> Shipments;
  bool HasCustomerMessage = false;
  bool HasInternalNote = false;

  static storedOfficeRow of(const orders::OfficeRow& row);
  // No status write under way and a named status that reserves stock.
  bool holdsGoods() const;
  // The office row; a malformed number or a status outside the twelve names fails.
  Result<orders::OfficeRow> officeRow() const;
  static void JsonFields(json::Fields<storedOfficeRow>& f);
};

struct storedOfficeSnapshot {
  time::Time FetchedAt;
  std::vector<storedOfficeRow> Rows;
  std::vector<storedOfficeRow> DisplayRows;
  // Absent (or null) only in snapshots written before the options were kept.
  std::optional<std::vector<orders::DeliveryOption>> DeliveryOptions;
  std::string DeliverySourceDigest;

  // The rows, with the display rows whose number is unique among them and absent from the rows.
  Result<std::vector<orders::OfficeRow>> officeRows(bool withDisplay) const;
  std::vector<orders::DeliveryOption> observedDeliveryOptions() const;
  static void JsonFields(json::Fields<storedOfficeSnapshot>& f);
};

struct storedOfficeSync {
  time::Time AttemptedAt;
  std::string Outcome;  // "result"
  std::string Code;
  std::string SourceDigest;
  std::string SupplementCode;
  static void JsonFields(json::Fields<storedOfficeSync>& f);
};

// The options of first then second: a value with a delivery key, at most 128 bytes, first label per
// exact value; sorted by value.
std::vector<orders::DeliveryOption> mergeObservedDeliveryOptions(const std::vector<orders::DeliveryOption>& first,
                                                                 const std::vector<orders::DeliveryOption>& second);
// One option per row: its delivery method, else its delivery type, as value and label.
std::vector<orders::DeliveryOption> rowDeliveryOptions(const std::vector<storedOfficeRow>& rows);

// The upstream's unfiltered office rows.
class officeSnapshotReader {
 public:
  virtual ~officeSnapshotReader() = default;
  virtual Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                    time::Time at) = 0;
};

// An upstream that also reads the dashboard supplement; a failed supplement read only gives its code.
struct officeDisplayRead {
  std::vector<orders::OfficeRow> rows;
  std::vector<orders::OfficeRow> displayRows;
  std::string supplementCode;
};
class officeSnapshotWithDisplay {
 public:
  virtual ~officeSnapshotWithDisplay() = default;
  virtual Result<officeDisplayRead> OfficeSnapshotWithDisplay(const Context& ctx, const tenant::ID& pharmacy,
                                                              time::Time at) = 0;
};

// The office invalidator in place before the cache: checks that the pharmacy's shop can be reached.
class officeInvalidator {
 public:
  virtual ~officeInvalidator() = default;
  [[nodiscard]] virtual Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The pharmacy's connection digest: changes with its shop settings and dashboard login.
using officeDigestFunc = std::function<Result<std::string>(const Context& ctx, const tenant::ID& pharmacy)>;
// Runs a refresh step inside the shop's complete office read.
using officeRoomsRefresh = std::function<shop::OfficeRowsRead(const Context& ctx, const tenant::ID& pharmacy,
                                                              const shop::OfficeReadFunc& step)>;

struct officeCacheOptions {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<officeSnapshotReader> upstream;
  std::shared_ptr<officeInvalidator> invalidate;
  std::shared_ptr<time::Clock> clock;
  officeRoomsRefresh refreshRooms;             // may be empty
  officeDigestFunc deliverySource;             // may be empty: the digest is ""
  std::shared_ptr<officeHandovers> handovers;  // may be absent: handovers are not tracked
  std::optional<log::Logger> logger;
};

class persistentOfficeCache final : public httpapi::OfficeOrderReader,
                                    public httpapi::OfficeInboxReader,
                                    public httpapi::OfficeOrderRefresher,
                                    public officeInvalidator,
                                    public servermanagement::DeliveryCatalogue,
                                    public assignmentOfficeCache {
 public:
  explicit persistentOfficeCache(officeCacheOptions options);

  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OfficeFilter& filter, time::Time now) override;
  Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> OfficeInbox(
      const Context& ctx, const tenant::ID& pharmacy, time::Time now) override;
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time at);
  Result<std::vector<orders::OfficeRow>> RoomDisplayRows(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::vector<time::Time>> OfficeFetchTimes(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context& ctx, const tenant::ID& pharmacy) override;
  // The stored rows and display rows, each as stored, only under the current connection.
  Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>> publishedOfficeDisplay(
      const Context& ctx, const tenant::ID& pharmacy);

  // Refreshes the snapshot; the orders that left the pharmacy go to the handovers.
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) override;

  // Patches the stored snapshot with an order change the shop's read model stores; an order that
  // leaves the pharmacy with it is queued for the handover booking in the same transaction.
  [[nodiscard]] Error observeOrderChange(const Context& ctx, const tenant::ID& pharmacy, const shop::Order& change);
  // Replaces the stored row of one order with the dashboard's answer.
  [[nodiscard]] Error RefreshAssignedOrder(const Context& ctx, const tenant::ID& pharmacy,
                                           const orders::OrderNumber& order, std::shared_ptr<assignmentInterim> reader,
                                           int historyDays) override;
  // The orders holding goods that the fresh rows no longer hold, under the stored snapshot's connection.
  std::vector<std::string> leftSincePublished(const Context& ctx, const tenant::ID& pharmacy,
                                              const std::vector<orders::OfficeRow>& rows, const std::string& digest);
  // Sets the handover booking; during wiring, before use.
  void setHandoverBooking(handoverBooking book);
  const std::shared_ptr<officeHandovers>& handovers() const { return opts_.handovers; }

  // The sync record, found only under the current connection.
  Result<std::optional<storedOfficeSync>> officeSync(const Context& ctx, const tenant::ID& pharmacy);

  // Internal, reachable by tests.
  Result<storedOfficeSnapshot> readOfficeSnapshot(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::string> digest(const Context& ctx, const tenant::ID& pharmacy) const;
  // The new snapshot with the pending marks and options carried over from the stored one.
  [[nodiscard]] Error preservePendingOffice(const Context& ctx, const tenant::ID& pharmacy,
                                            storedOfficeSnapshot& fresh);
  void recordOfficeSync(const Context& ctx, const tenant::ID& pharmacy, const Error& err,
                        const std::string& startDigest);

 private:
  struct refreshed {
    std::vector<orders::OfficeRow> rows;
    std::vector<std::string> left;
  };
  Result<std::vector<orders::OfficeRow>> readOfficeRows(const Context& ctx, const tenant::ID& pharmacy,
                                                        bool withDisplay);
  Result<std::vector<orders::DeliveryOption>> deliveryOptionsOf(const Context& ctx, const tenant::ID& pharmacy,
                                                                const storedOfficeSnapshot& snapshot) const;
  shop::OfficeRowsRead refreshStep(const Context& ctx, const tenant::ID& pharmacy, std::string& startDigest,
                                   std::vector<std::string>& left);
  [[nodiscard]] Error replaceOfficeSnapshotForSource(const Context& ctx, const tenant::ID& pharmacy,
                                                     const officeDisplayRead& read, const std::string& digest,
                                                     const std::vector<std::string>& left);

  officeCacheOptions opts_;
  log::Logger log_;
  contextlock::Mutex mu_;
};

// The refresh step inside the complete office read of the pharmacy's bound shop adapters.
officeRoomsRefresh refreshOfficeOrders(
    std::function<Result<std::shared_ptr<shop::Adapters>>(const Context&, const tenant::ID&)> boundAdapters);

class officeDisplaySnapshot;
// The pharmacy's shop settings.
using officeShopConfig = std::function<Result<shop::Config>(const Context&, const tenant::ID&)>;

// What the domain wiring hands the cache.
struct officeWiring {
  std::shared_ptr<httpapi::OfficeOrderReader> office;  // the integration set's office reader
  std::shared_ptr<officeInvalidator> invalidate;       // the office invalidator before the cache
  // The dashboard transport when it offers office snapshots: the office list is enriched from it.
  std::shared_ptr<officeDisplaySnapshot> dashboard;
  bool rooms = false;  // a room order reader exists
  bool demo = false;
  std::shared_ptr<time::Clock> clock;
  // With a shop pool: its bound adapters, the connection digest, the shop settings for the enrichment's
  // mode check and the partner-data snapshot store whose order changes patch the cache.
  std::function<Result<std::shared_ptr<shop::Adapters>>(const Context&, const tenant::ID&)> boundAdapters;
  officeDigestFunc deliverySource;
  officeShopConfig shopConfig;
  std::shared_ptr<foreignsnapshots::Store> snapshots;
  std::optional<log::Logger> logger;
};

// The cache that replaces the office reader and invalidator, or none without them or in a demonstration.
std::shared_ptr<persistentOfficeCache> wirePersistentOfficeCache(std::shared_ptr<store::Store> store,
                                                                 const officeWiring& wiring);

// The fresh row of a settled change with the stored facts it lacks, its message flags carried over and,
// unless its details were read, its note flag too.
orders::OfficeRow carryOfficeRow(const orders::OfficeRow& fresh, const orders::OfficeRow& stored);
// The rows with the order change applied: a pending mark set, a settled row merged in place or removed
// when the order left the list, a missing settled order appended only when adding is allowed. A pending
// mark on a row that carries one is refused unless the writer checked the earlier attempt.
Result<std::vector<storedOfficeRow>> patchOfficeMutation(const std::vector<storedOfficeRow>& rows, bool addAllowed,
                                                         const shop::Order& change, bool earlierAttemptChecked = false);

// The outcome text of a failed refresh ("failed" or "incomplete") and its code.
std::pair<std::string, std::string> officeSyncOutcome(const Error& err);
std::string officeFailureCode(const Error& err);
[[nodiscard]] Error putOfficeSync(const Context& ctx, store::Store& s, const tenant::ID& pharmacy,
                                  const storedOfficeSync& record);

// The progress of a pharmacy's office crawl, none when no crawl runs or it cannot be read.
using officeProgressFunc = std::function<std::optional<shop::OfficeCrawlProgress>(const Context&, const tenant::ID&)>;

// The order sync state of the data-freshness answer.
class officeSyncSource final : public httpapi::OrderSyncSource {
 public:
  officeSyncSource(std::shared_ptr<persistentOfficeCache> cache, officeProgressFunc progress, log::Logger logger)
      : cache_(std::move(cache)), progress_(std::move(progress)), log_(std::move(logger)) {}
  Result<std::optional<httpapi::OrderSyncStatus>> OrderSync(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<persistentOfficeCache> cache_;
  officeProgressFunc progress_;  // empty without a shop pool
  log::Logger log_;
};

// The interactive refresh: a crawl that paused counts as success, the stored inbox answers.
class pausedOfficeProgress final : public httpapi::OfficeOrderRefresher {
 public:
  explicit pausedOfficeProgress(std::shared_ptr<httpapi::OfficeOrderRefresher> refresh)
      : refresh_(std::move(refresh)) {}
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<httpapi::OfficeOrderRefresher> refresh_;
};

}  // namespace veltrano::app
