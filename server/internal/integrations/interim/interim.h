// The shop operations of one pharmacy through the partner's web dashboard instead of the partner API:
// every request goes through the pharmacy's logged-in dashboard session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/shop/readmodel.h"
#include "server/internal/integrations/shop/wire.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::interim {

inline const Error kErrNeedOwner = errors::New("shop: the interim transport needs the pharmacy it belongs to");
inline const Error kErrNeedSession = errors::New("shop: the interim transport needs a dashboard session");
inline const Error kErrNeedClock = errors::New("shop: the interim transport needs a clock");
// The transport's own not-found for documents; wrapped with what is missing.
inline const Error kErrNoSuchDocument = errors::New("shop: the shop holds no such document");

// The pharmacy's logged-in dashboard session. Bodies and answers are JSON texts.
class InterimSession {
 public:
  virtual ~InterimSession() = default;
  // GET of an absolute dashboard path ("{pharmacyId}" filled in) naming an https link; the linked bytes.
  // A missing record is "document.not_found".
  virtual Result<std::string> Document(const Context& ctx, std::string_view path) = 0;
  // POST of request to "/api/v1/views/<view>/<dashboard id>"; the answer (at most 4 MiB). A missing
  // record is "resource.not_found".
  virtual Result<json::RawMessage> View(const Context& ctx, std::string_view view, const json::RawMessage& request) = 0;
  // PUT of body to an absolute dashboard path ("{pharmacyId}" filled in); the answer. A missing route
  // or record is "resource.not_found".
  virtual Result<json::RawMessage> Write(const Context& ctx, std::string_view path, const json::RawMessage& body) = 0;
};

// A JSON object as the dashboard sent it.
using RawRow = std::unordered_map<std::string, json::Value>;

// The subject and text of a customer mail.
struct OrderMail {
  std::string Subject;
  std::string Text;
};

// A session that renders customer mails from an order row with the dashboard's templates.
class orderMailRenderer {
 public:
  virtual ~orderMailRenderer() = default;
  // values are absent for cancellations.
  virtual Result<OrderMail> RenderOrderMail(const Context& ctx, const RawRow& row, const std::string& templateID,
                                            const std::optional<std::string>& subject,
                                            const std::optional<std::string>& text,
                                            const std::optional<std::map<std::string, std::string>>& values) = 0;
};

// A session that fetches the PDF of an order's express label.
class expressLabeler {
 public:
  virtual ~expressLabeler() = default;
  virtual Result<std::string> ExpressLabel(const Context& ctx, std::string_view number) = 0;
};

// Whether writes of the pharmacy are only rehearsed.
using Rehearsing = std::function<Result<bool>(const Context&, const tenant::ID&)>;
// The pharmacy's order history window.
using History = std::function<Result<shop::OrderHistoryWindow>(const Context&, const tenant::ID&)>;

// One order found by number; row only when the answer proved that exactly one order carries it.
struct targetedOrder {
  shop::Order order;
  std::optional<RawRow> row;
};

// The orders the dashboard lists for one number.
struct targetedResult {
  std::vector<shop::Order> orders;
  bool hasMore = false;
  std::vector<RawRow> rows;
  bool exactlyOne = false;
};

// Tells whether an error says the route does not exist on this dashboard.
using RouteJudge = bool (*)(const Error&);

// The choice between the account routes and the view routes; one flag per transport, not stored.
class dashboardRoutes {
 public:
  // The first attempt by the flag; the other one only when judge calls the first one's error a missing
  // route, and the flag turns only when that other attempt succeeds.
  template <class T, class Account, class View>
  Result<T> call(RouteJudge judge, Account&& account, View&& view) {
    const bool viewFirst = november.load();
    Result<T> first = viewFirst ? view() : account();
    if (first || !judge(first.error())) return first;
    Result<T> second = viewFirst ? account() : view();
    if (second) november.store(!viewFirst);
    return second;
  }

  std::atomic<bool> november{false};
};

// The first application error's code is "resource.not_found".
bool routeNotFound(const Error& err);
// routeNotFound, "document.not_found" or the transport's own no-such-document error.
bool documentRouteMissing(const Error& err);
// "resource.not_found" as "order.not_found" caused by the refused write of an unknown order; any other
// error unchanged.
Error unknownOrderOnWrite(Error err);

// The row a write answer echoes.
struct dashboardWrittenRow {
  shop::text id;
  std::string reservation;
  static void JsonFields(json::Fields<dashboardWrittenRow>& f);
};

struct dashboardAnswer {
  std::optional<bool> ok;
  std::optional<bool> error;
  json::RawMessage data;
  json::RawMessage message;
  static void JsonFields(json::Fields<dashboardAnswer>& f);

  // The row from "message"."data", else from "data"; none when neither holds one.
  std::optional<dashboardWrittenRow> writtenRow() const;
};

// The answer of a status or cancellation write.
struct dashboardWriteAnswer : dashboardAnswer {
  bool confirms(std::string_view status, std::string_view dashboardID) const;
};
// The answer of an internal-note write.
struct dashboardNoteAnswer : dashboardAnswer {
  bool refuses(std::string_view dashboardID) const;
};
Error from_json(const json::Value& j, dashboardWriteAnswer& out, json::Decoder& d);
Error from_json(const json::Value& j, dashboardNoteAnswer& out, json::Decoder& d);

// The cut-off of a history window of days at now: 00:00 UTC of the date days calendar days before now
// in now's own zone; the zero time for no window.
time::Time OfficeCutoff(time::Time now, std::int64_t days);

// The statuses of the office read, in order ("complete" is not read).
const std::vector<orders::Status>& officeStatuses();

// How many rows an office page holds and how deep a status is read.
inline constexpr std::int64_t kOfficePageSize = 50;
inline constexpr std::int64_t kOfficeMaxPages = 60;
inline constexpr time::Duration kOfficeCacheAge = std::chrono::seconds(90);

// A lookup kept for a following write.
struct preparedOrder {
  targetedOrder found;
  time::Time at;
};
inline constexpr time::Duration kPreparedAge = std::chrono::seconds(60);

// The body of a status or cancellation write.
struct dashboardWrite {
  std::string status;
  std::string order_id;
  std::string type = "reservation";
  bool sendMailToCustomer = false;
  bool sendBccToPharmacy = false;
  std::string mailSubject;
  std::string mailTxt;
  static void JsonFields(json::Fields<dashboardWrite>& f);
};

// The body of an internal-note write; order_id is written as a bare number.
struct dashboardNoteWrite {
  std::string notesUpdate;
  std::uint64_t order_id = 0;
  std::string status;
  std::string type = "reservation";
  static void JsonFields(json::Fields<dashboardNoteWrite>& f);
};

// "document.not_found" (404) caused by the no-such-document error with detail.
Error documentNotFound(std::string_view detail);
// The largest express label PDF taken.
inline constexpr std::size_t kMaxExpressPDF = 10 * 1024 * 1024;

class Interim;

// The order documents the dashboard keeps; the shape of the API's order document source.
class interimDocuments {
 public:
  explicit interimDocuments(std::shared_ptr<const Interim> transport) : transport_(std::move(transport)) {}
  Result<std::string> Invoice(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number);
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& pharmacy,
                                        const orders::OrderNumber& number);
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number);
  Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& pharmacy, std::string_view key);

 private:
  std::shared_ptr<const Interim> transport_;
};

// The document ids of an order's invoice and confirmation; empty when it has none.
std::string invoiceDocumentIDOf(const shop::Order& o);
std::string confirmationDocumentIDOf(const shop::Order& o);

// The label of a dashboard order: none when it has no shipment.
Result<shipping::Label> dashboardLabel(const targetedOrder& found);

// One per pharmacy, built by NewInterim: Writer and Documents hand out views that share its ownership.
class Interim final : public shop::TargetedSource,
                      public orders::Canceller,
                      public shop::LotSource,
                      public shop::VariantLotSource,
                      public std::enable_shared_from_this<Interim> {
 public:
  Interim(tenant::ID owner, std::shared_ptr<InterimSession> session, shop::Clock now, bool dryRun,
          Rehearsing rehearsing, History history)
      : owner(std::move(owner)),
        session(std::move(session)),
        now(std::move(now)),
        dryRun(dryRun),
        rehearsing(std::move(rehearsing)),
        history(std::move(history)) {}

  bool DryRun() const { return dryRun; }

  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const;
  Result<shop::FilteredPage> OrderPage(const Context& ctx, const tenant::ID& pharmacy,
                                       const orders::OrderNumber& number) const override;

  // The office cached for 90 s, every status limited to the history window; at is not used.
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time at);
  // The office read afresh, only finished orders limited to the history window; at is not used.
  Result<std::vector<orders::OfficeRow>> OfficeDisplaySnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                   time::Time at) const;
  // Drops the cached office; the next snapshot reads the dashboard.
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy);

  // Writes through the dashboard, each accepted only when the answer confirms it.
  Result<shop::StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                        const shop::StatusWrite& write);
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) override;
  [[nodiscard]] Error SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                      const std::string& note);
  // Looks the order up ahead of a write with a mail, and keeps the lookup for 60 s.
  [[nodiscard]] Error PrepareOrderMail(const Context& ctx, const tenant::ID& pharmacy, std::string_view number);
  // The domain's status writer over this transport.
  std::shared_ptr<orders::Writer> Writer();

  Result<targetedOrder> targeted(const Context& ctx, const tenant::ID& pharmacy,
                                 const orders::OrderNumber& number) const;
  void keepPrepared(const std::string& number, targetedOrder found) const;
  std::optional<targetedOrder> takePrepared(const std::string& number) const;
  Result<bool> renders(const Context& ctx, const tenant::ID& pharmacy, bool send, const std::string& templateID,
                       const std::optional<std::string>& subject, const std::optional<std::string>& text) const;
  Result<OrderMail> renderMail(const Context& ctx, bool rendered, const std::string& templateID,
                               const std::optional<std::string>& subject, const std::optional<std::string>& text,
                               const std::optional<std::map<std::string, std::string>>& values,
                               const targetedOrder& target) const;
  Result<targetedOrder> writeTarget(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                    const std::string& dashboardID, bool rendered) const;
  // Whether the write was only rehearsed.
  Result<bool> send(const Context& ctx, const tenant::ID& pharmacy, const dashboardWrite& body) const;

  std::shared_ptr<interimDocuments> Documents() const { return std::make_shared<interimDocuments>(shared_from_this()); }
  // The label the dashboard created for the order, and whether there is one; withPDF fetches an express
  // label's PDF.
  Result<std::pair<shipping::Label, bool>> ExternalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                         const orders::OrderNumber& number, bool withPDF) const;
  Result<std::vector<shop::Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                      inventory::Kind kind) const override;
  Result<std::vector<shop::Lot>> VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::string& variantID, inventory::Kind kind) const override;

  Result<std::string> document(const Context& ctx, const std::string& accountPath, const std::string& viewPath) const;
  Result<shipping::Label> lookupLabel(const Context& ctx, const tenant::ID& pharmacy,
                                      const orders::OrderNumber& number) const;
  Result<std::vector<shop::Lot>> lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                      inventory::Kind kind, std::int64_t variant) const;

  // Whether a write of pharmacy is only rehearsed.
  Result<bool> rehearses(const Context& ctx, const tenant::ID& pharmacy) const;
  // An order write through the route choice; the answer's text.
  Result<json::RawMessage> writeOrder(const Context& ctx, const json::RawMessage& body) const;
  Result<targetedResult> targetedPage(const Context& ctx, const orders::OrderNumber& number) const;
  Result<targetedOrder> lookupTargeted(const Context& ctx, const tenant::ID& pharmacy,
                                       const orders::OrderNumber& number) const;

  enum class officeMode { snapshot, display };
  Result<std::vector<orders::OfficeRow>> readOffice(const Context& ctx, officeMode mode) const;
  Result<time::Time> officeHistoryCutoff(const Context& ctx) const;

  const tenant::ID owner;
  const std::shared_ptr<InterimSession> session;
  const shop::Clock now;
  const bool dryRun;
  const Rehearsing rehearsing;  // may be absent: never rehearsed
  const History history;        // may be absent: no cut-off

  contextlock::Mutex officeMu;
  std::vector<orders::OfficeRow> officeRows;  // guarded by officeMu
  time::Time officeReadAt;                    // guarded by officeMu; zero: none

  mutable singleflight::Group<std::string, targetedOrder> lookups;
  mutable dashboardRoutes routes;

  mutable std::mutex preparedMu;
  mutable std::optional<std::unordered_map<std::string, preparedOrder>> prepared;  // guarded by preparedMu
};

// Checks owner, session and clock in that order; rehearsing and history may be absent.
Result<std::shared_ptr<Interim>> NewInterim(tenant::ID owner, std::shared_ptr<InterimSession> session, shop::Clock now,
                                            bool dryRun, Rehearsing rehearsing = nullptr, History history = nullptr);

}  // namespace veltrano::interim
