// The pharmacy's view of the prescriptions that reach it through the partner platform's telemedicine
// inbox: the records every source, check and write shares, milligram weights, statuses, the one
// vocabulary of reasons, identifier rules and the package's error values. Pure code.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::prescriptions {

// ---- Error values ----

inline const Error kErrServiceMisconfigured = errors::New("prescriptions: service is misconfigured");
inline const Error kErrAssignmentUnavailable = errors::New("prescription assignment unavailable");
inline const Error kErrAssignmentChanged = errors::New("prescription assignment changed or ineligible");
inline const Error kErrAssignmentNotConfirmed = errors::New("prescription assignment not confirmed by both records");
inline const Error kErrInvalidQuantity = errors::New("prescriptions: invalid quantity");
inline const Error kErrQuantityOutOfRange = errors::New("prescriptions: quantity out of range");
// A selecting source answered without naming a source to list from.
inline const Error kErrNoSelectedSource = errors::New("prescriptions: the selecting source named no source");

// Nothing for a usable tenant; otherwise kErrServiceMisconfigured joined with the tenant's own error.
[[nodiscard]] Error CheckTenant(const tenant::ID& id);

// ---- Named texts ----

namespace detail {
// A text of its own kind; values of different kinds do not mix.
template <class D>
class TextValue {
 public:
  TextValue() = default;
  explicit TextValue(std::string_view v) : value_(v) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const D& a, const D& b) { return a.value_ == b.value_; }
  friend auto operator<=>(const D& a, const D& b) { return a.value_ <=> b.value_; }

 private:
  std::string value_;
};
}  // namespace detail

// The platform status of a prescription.
class Status : public detail::TextValue<Status> {
 public:
  using TextValue::TextValue;
  // A status write may set it: "confirmed", "canceled", "complete".
  bool Writable() const;
  // It ends a prescription without confirming it: "canceled", "complete".
  bool NonConfirming() const;
};
inline const Status kStatusNew{"new"};
inline const Status kStatusConfirmed{"confirmed"};
inline const Status kStatusCanceled{"canceled"};
inline const Status kStatusComplete{"complete"};

// The one vocabulary of reasons of checks, outcomes and load failures.
class Reason : public detail::TextValue<Reason> {
 public:
  using TextValue::TextValue;
  // True for exactly the 26 reasons below.
  bool Valid() const;
};
inline const Reason kReasonAccepted{"accepted"};
inline const Reason kReasonPrescriptionEmpty{"prescription_empty"};
inline const Reason kReasonPrescriptionInvalid{"prescription_invalid"};
inline const Reason kReasonProductUnmatched{"product_unmatched"};
inline const Reason kReasonProductAmbiguous{"product_ambiguous"};
inline const Reason kReasonProductOffline{"product_offline"};
inline const Reason kReasonStockInsufficient{"stock_insufficient"};
inline const Reason kReasonStockUnknown{"stock_unknown"};
inline const Reason kReasonCatalogInvalid{"catalog_invalid"};
inline const Reason kReasonCatalogUnavailable{"catalog_unavailable"};
inline const Reason kReasonCatalogLimitExceeded{"catalog_limit_exceeded"};
inline const Reason kReasonPrescriptionListUnavailable{"prescription_list_unavailable"};
inline const Reason kReasonPrescriptionLimitExceeded{"prescription_limit_exceeded"};
inline const Reason kReasonPrescriptionStale{"prescription_stale"};
inline const Reason kReasonProductsUnassigned{"products_unassigned"};
// The caller's context ended during a load (double l); not the status "canceled".
inline const Reason kReasonCancelled{"cancelled"};
inline const Reason kReasonAcceptanceFailed{"acceptance_failed"};
inline const Reason kReasonAcceptanceNotConfirmed{"acceptance_not_confirmed"};
inline const Reason kReasonRevalidationFailed{"revalidation_failed"};
inline const Reason kReasonLeaseUnavailable{"lease_unavailable"};
inline const Reason kReasonSourceUnavailable{"source_unavailable"};
inline const Reason kReasonSourceUnsupported{"source_unsupported"};
inline const Reason kReasonTestMode{"test_mode"};
inline const Reason kReasonConfirmed{"confirmed"};
inline const Reason kReasonCanceled{"canceled"};
inline const Reason kReasonComplete{"complete"};

// What a prescription source is: "interim" (the partner dashboard), "demo", or anything else.
class SourceMode : public detail::TextValue<SourceMode> {
 public:
  using TextValue::TextValue;
};
inline const SourceMode kModeInterim{"interim"};
inline const SourceMode kModeDemo{"demo"};

// The status of one manual outcome: "failed", "simulated", or the status the action set.
class OutcomeStatus : public detail::TextValue<OutcomeStatus> {
 public:
  using TextValue::TextValue;
};
inline const OutcomeStatus kOutcomeFailed{"failed"};
inline const OutcomeStatus kOutcomeSimulated{"simulated"};
inline const OutcomeStatus kOutcomeConfirmed{"confirmed"};
inline const OutcomeStatus kOutcomeCanceled{"canceled"};
inline const OutcomeStatus kOutcomeComplete{"complete"};

// Named texts travel as plain JSON strings.
template <class D>
void to_json(json::Writer& w, const detail::TextValue<D>& v) {
  w.String(v.String());
}
template <class D>
requires std::derived_from<D, detail::TextValue<D>> Error from_json(const json::Value& j, D& out, json::Decoder& d) {
  if (j.IsNull()) return Error();
  if (!j.IsString()) return d.TypeError(j, "string");
  out = D(j.Text());
  return Error();
}
template <class D>
bool json_is_empty(const detail::TextValue<D>& v) {
  return v.empty();
}

// ---- Weights and quantities ----

// A mass in milligrams.
class Weight {
 public:
  constexpr Weight() = default;
  constexpr explicit Weight(std::int64_t mg) : mg_(mg) {}

  constexpr std::int64_t Milligrams() const { return mg_; }
  // Grams for people: "12.5 g", "0.005 g", "-0.25 g", "3 g", "0 g".
  std::string String() const;

  friend constexpr bool operator==(Weight, Weight) = default;
  friend constexpr auto operator<=>(Weight, Weight) = default;

 private:
  std::int64_t mg_ = 0;
};

inline constexpr std::int64_t kMaxQuantityGrams = 1000000;
inline constexpr std::int64_t kMaxQuantityDecimals = 3;

// A decimal number of grams ("12,5", "0.005", ".5") as milligrams. No trimming, signs or exponents;
// at most three decimals; at most 1,000,000 g.
Result<Weight> ParseWeight(std::string_view text);

// A quantity exactly as received.
struct Quantity {
  std::string Raw;
  bool Present = false;  // a quantity was given at all

  // The parsed weight; an absent quantity is invalid whatever Raw holds.
  Result<prescriptions::Weight> Weight() const;
  bool IsZero() const { return Raw.empty() && !Present; }

  static void JsonFields(json::Fields<Quantity>& f);
  friend bool operator==(const Quantity&, const Quantity&) = default;
};

// ---- Prescriptions and catalogue rows (stored in the partner-data snapshots) ----

// One prescribed line.
struct Item {
  std::string ID;
  std::string Name;
  std::string ProductID;
  std::string ZeredivaID;
  std::string ProductKey;
  std::string PZN;
  prescriptions::Quantity Quantity;

  static void JsonFields(json::Fields<Item>& f);
  friend bool operator==(const Item&, const Item&) = default;
};

// One partner product assigned to a prescription on the dashboard.
struct ZeredivaProduct {
  std::string ID;
  std::string URL;
  std::string ZeredivaID;
  std::string Name;
  std::string Category;  // lower case; "flower" or "extract" when known
  prescriptions::Quantity Quantity;

  // The trimmed URL, or the trimmed ID when the URL is blank.
  std::string reference() const;

  static void JsonFields(json::Fields<ZeredivaProduct>& f);
  friend bool operator==(const ZeredivaProduct&, const ZeredivaProduct&) = default;
};

// One prescription as a source delivers it. Lists are absent (null) apart from empty.
struct Prescription {
  std::string ID;
  std::string Name;
  prescriptions::Status Status;
  bool StatusPending = false;
  std::string PrescriptionNumber;
  std::string OrderNumber;
  std::string CreatedAt;  // as the platform sends it
  std::string CustomerName;
  std::string DoctorName;
  bool Prepaid = false;
  std::string Telemediziner;
  std::string TelemedicineProvider;
  std::string Platform;
  std::string DocumentID;
  std::optional<std::vector<Item>> Products;
  std::optional<std::vector<ZeredivaProduct>> ZeredivaProducts;
  // The dashboard's own order products, JSON kept verbatim; empty when none.
  json::RawMessage DashboardOrderProducts;

  // The assigned partner products are complete: at least one, each with a quantity and a reference.
  bool assignment() const;
  // The dashboard's newer form: some assigned product carries a quantity, a name or a category.
  bool novemberAssignment() const;

  static void JsonFields(json::Fields<Prescription>& f);
  friend bool operator==(const Prescription&, const Prescription&) = default;
};

// One row of the partner catalogue.
struct CatalogProduct {
  std::string PartnerProductID;
  std::string Producer;
  std::string Genetics;
  std::string ID;
  std::string ProductID;
  std::string ZeredivaID;
  std::string ProductKey;
  std::string Slug;
  std::string PZN;
  std::string Name;
  std::string Category;
  bool Online = false;  // orderable
  Quantity StockAvailable;
  Quantity StockTotal;
  std::string PurchasePrice;
  std::string OrderStatus;
  bool Variant = false;
  bool StockUnknown = false;
  Reason PartnerRefusal;  // set when the partner stock overlay refuses the row

  static void JsonFields(json::Fields<CatalogProduct>& f);
  friend bool operator==(const CatalogProduct&, const CatalogProduct&) = default;
};

// ---- Sources, stock and paging ----

struct Capabilities {
  SourceMode Mode;
  bool TestMode = false;  // writes are only simulated

  // "interim" and "demo" take manual writes, in test mode too.
  bool AllowsManualWrites() const;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Live partner stock of one product.
struct PartnerStock {
  std::string Kind;  // "flower", "extract" or another word
  std::string ID;
  Weight Available;
  bool Known = false;  // Available is meaningful
  bool Online = false;

  friend bool operator==(const PartnerStock&, const PartnerStock&) = default;
};

// The weight of one catalogue product that an accepted prescription takes.
struct Allocation {
  std::string CatalogID;
  Weight Quantity;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// What the confirmations already made in one batch hold, by catalogue id.
struct Reservations {
  std::map<std::string, Weight, std::less<>> ByCatalogID;

  void Add(const Allocation& a);
  // The reserved weight of id; zero when nothing is reserved.
  Weight Of(std::string_view id) const;
};

struct PageRequest {
  int Page = 1;  // from 1
  int PageSize = 0;
};

struct PrescriptionPage {
  std::vector<Prescription> Rows;
  int PageCount = 0;  // pages of the whole listing
};

struct CatalogPage {
  time::Time FetchedAt;  // time of the underlying data
  std::vector<CatalogProduct> Rows;
  int PageCount = 0;
};

// ---- Outcomes and checks ----

// The result of one manual action on one prescription.
struct Outcome {
  bool CachePending = false;  // accepted, the local copy catches up later
  std::string PrescriptionID;
  bool OK = false;  // the platform confirmed the write
  OutcomeStatus Status;
  prescriptions::Reason Reason;
  bool Simulated = false;
  bool Queued = false;  // waits in the partner write queue
  std::string JobID;
  std::vector<std::string> UnknownStock;  // catalogue ids whose unknown stock was accepted

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The verdict on one prescribed line.
struct ItemVerdict {
  int Position = 0;  // 0-based line index
  std::string Name;
  std::string CatalogID;  // empty when unmatched
  bool OK = false;
  prescriptions::Reason Reason;
  Weight Requested;
  Weight Available;

  friend bool operator==(const ItemVerdict&, const ItemVerdict&) = default;
};

// The result of checking one prescription without writing.
struct PrescriptionCheck {
  std::string PrescriptionID;
  bool Found = false;
  prescriptions::Reason Reason;  // empty when found and fully assigned
  std::vector<ItemVerdict> Items;

  friend bool operator==(const PrescriptionCheck&, const PrescriptionCheck&) = default;
};

// ---- Status writes ----

struct MailPolicy {
  bool ToCustomer = false;
  bool BccPharmacy = false;

  static void JsonFields(json::Fields<MailPolicy>& f);
  friend bool operator==(const MailPolicy&, const MailPolicy&) = default;
};

// One partner product reference sent with a confirmation.
struct OrderProduct {
  std::string Reference;

  static void JsonFields(json::Fields<OrderProduct>& f);
  friend bool operator==(const OrderProduct&, const OrderProduct&) = default;
};

// One status write to the platform; the partner write queue stores it as JSON.
struct StatusUpdate {
  std::string PrescriptionID;
  prescriptions::Status Status;
  std::optional<MailPolicy> Mail;
  std::string MailTemplateID;
  std::optional<std::string> MailSubject;
  std::optional<std::string> MailText;
  std::optional<std::vector<OrderProduct>> OrderProducts;
  // The write applies only while the prescription still has this status; empty for none.
  prescriptions::Status RequireCurrent;
  // May take over a write pending at the platform; set only by the queue's executor.
  bool TakeOverPending = false;

  static void JsonFields(json::Fields<StatusUpdate>& f);
  friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};

// The platform's answer to a status write.
struct StatusUpdateResult {
  bool CachePending = false;
  bool Updated = false;  // the platform applied the write
  prescriptions::Status Status;

  static void JsonFields(json::Fields<StatusUpdateResult>& f);
  friend bool operator==(const StatusUpdateResult&, const StatusUpdateResult&) = default;
};

// The caller's mail choice.
struct MailOptions {
  std::optional<MailPolicy> Policy;
  std::string TemplateID;
  std::optional<std::string> Subject;
  std::optional<std::string> Text;

  // The update with the mail fields, only when a policy with a flag set is given; otherwise unchanged.
  StatusUpdate apply(StatusUpdate update) const;

  friend bool operator==(const MailOptions&, const MailOptions&) = default;
};

struct ConfirmOptions {
  MailOptions Mail;
  bool AcceptUnknownStock = false;  // confirm even when a product's stock is unknown

  friend bool operator==(const ConfirmOptions&, const ConfirmOptions&) = default;
};

// ---- Assignment of prescriptions to orders ----

struct AssignmentSelection {
  std::string PrescriptionID;
  std::string PrescriptionNumber;
  std::string OrderNumber;

  static void JsonFields(json::Fields<AssignmentSelection>& f);
  friend bool operator==(const AssignmentSelection&, const AssignmentSelection&) = default;
};

// What both records say about an assignment.
struct AssignmentState {
  std::string PrescriptionID;
  std::string PrescriptionNumber;
  std::string OrderNumber;
  std::string LinkedOrderNumber;    // already linked on the prescription; empty when none
  std::string OrderPrescriptionID;  // already linked on the order; empty when none
  std::string PrescriptionCustomer;
  std::string OrderCustomer;
  prescriptions::Status Status;
  bool Prepaid = false;

  static void JsonFields(json::Fields<AssignmentState>& f);
  friend bool operator==(const AssignmentState&, const AssignmentState&) = default;
};

struct AssignmentPreview {
  AssignmentState State;
  std::string Reason;   // empty when the assignment may be made
  std::string Version;  // 64 lower-case hexadecimal digits

  static void JsonFields(json::Fields<AssignmentPreview>& f);
  friend bool operator==(const AssignmentPreview&, const AssignmentPreview&) = default;
};

// ---- Identifiers ----

inline constexpr std::size_t kMaxPrescriptionIDs = 20;
inline constexpr std::size_t kMaxPrescriptionIDUnits = 128;  // UTF-16 code units

// The request's prescription ids, trimmed and checked, in order and case as given.
Result<std::vector<std::string>> NormalizePrescriptionIDs(const std::vector<std::string>& ids);
// Both reduce to the same usable identifier, compared byte for byte.
bool SamePrescriptionID(std::string_view a, std::string_view b);
// The identifier to compare and key by: trimmed; empty when blank, longer than 128 UTF-16 units or
// holding a C0 control character or DEL.
std::string boundedIdentity(std::string_view text);

// ---- Failures ----

inline constexpr std::string_view kFieldPrescriptionIDs = "prescriptionIds";
inline constexpr std::string_view kFieldStatus = "status";
inline constexpr std::string_view kFieldAssignment = "assignment";

// A refused request: an API code, the request member, the offending element (-1 for the whole member)
// and the bound that was exceeded (0 when none).
class RequestError final : public ErrorNode {
 public:
  std::string Code;
  std::string Field;
  std::int64_t Index = -1;
  std::int64_t Limit = 0;

  RequestError() = default;
  RequestError(std::string code, std::string field, std::int64_t index, std::int64_t limit = 0)
      : Code(std::move(code)), Field(std::move(field)), Index(index), Limit(limit) {}

  veltrano::Error ToError() const { return MakeError<RequestError>(*this); }

  std::string Message() const override;
  std::string TypeName() const override { return "*prescriptions.RequestError"; }
};

// A bounded load that failed or hit its bounds.
class BoundaryFailure final : public ErrorNode {
 public:
  prescriptions::Reason Reason;
  veltrano::Error Err;  // the underlying failure, when there is one
  bool Final = false;   // refreshing the source will not help
  std::int64_t Pages = 0;
  std::int64_t Rows = 0;
  std::int64_t Limit = 0;  // above 0 only for limit failures

  veltrano::Error ToError() const { return MakeError<BoundaryFailure>(*this); }

  std::string Message() const override;
  std::string TypeName() const override { return "*prescriptions.BoundaryFailure"; }
  std::vector<veltrano::Error> Causes() const override;
};

// ---- Prescription sources ----
//
// Implemented outside the package (the telemedicine connector, the set-up source). Sources are shared
// by all requests and accept concurrent calls. The capability interfaces below are optional and are
// found on a source with dynamic_cast.

class Source {
 public:
  virtual ~Source() = default;
  virtual prescriptions::Capabilities Capabilities() = 0;
  // The source's stored order data is out of date.
  [[nodiscard]] virtual Error InvalidateOrders(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                    const PageRequest& page) = 0;
  virtual Result<PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                     const PageRequest& page) = 0;
  virtual Result<StatusUpdateResult> UpdatePrescriptionStatus(const Context& ctx, const tenant::ID& tenant,
                                                              const StatusUpdate& update) = 0;
};

// The inbox listing; every row it yields counts, whatever its status.
class InboxSource {
 public:
  virtual ~InboxSource() = default;
  virtual Result<PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                         const PageRequest& page) = 0;
};

// A source that only switches between other sources names the one serving the tenant now.
class SelectingSource {
 public:
  virtual ~SelectingSource() = default;
  virtual Result<std::shared_ptr<Source>> SelectedSource(const Context& ctx, const tenant::ID& tenant) = 0;
};

// Brings the source's stored copies up to date from the platform.
class AuthoritativeAcceptanceRefresher {
 public:
  virtual ~AuthoritativeAcceptanceRefresher() = default;
  [[nodiscard]] virtual Error RefreshCatalogue(const Context& ctx, const tenant::ID& tenant) = 0;
  [[nodiscard]] virtual Error RefreshPrescriptions(const Context& ctx, const tenant::ID& tenant) = 0;
};

// A refresh of only the open prescriptions.
class OpenPrescriptionRefresher {
 public:
  virtual ~OpenPrescriptionRefresher() = default;
  [[nodiscard]] virtual Error RefreshOpenPrescriptions(const Context& ctx, const tenant::ID& tenant) = 0;
};

// Every prescription of the source that can be confirmed: status exactly "new", no status write
// pending, a usable id; in listing order. Failures are BoundaryFailure values.
Result<std::vector<Prescription>> LoadNewPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                       const std::shared_ptr<Source>& source);
// The inbox for display.
Result<std::vector<Prescription>> LoadPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                        const std::shared_ptr<Source>& source);

// ---- Partner stock ----

struct PartnerStockAnswer {
  std::vector<prescriptions::PartnerStock> Stock;
  bool Available = false;  // false: the partner has no stock figures; the catalogue keeps its own
};

// The partner's own stock figures; implemented by the application's acceptance stock.
class StockSource {
 public:
  virtual ~StockSource() = default;
  // May answer from a cache.
  virtual Result<PartnerStockAnswer> PartnerStock(const Context& ctx, const tenant::ID& tenant) = 0;
  // Reads the partner now.
  virtual Result<PartnerStockAnswer> LivePartnerStock(const Context& ctx, const tenant::ID& tenant) = 0;
};

// ---- Catalogue index and matching ----

// One catalogue id, or the reason no single row matched; exactly one of the two is set.
struct CatalogMatch {
  std::string CatalogID;
  prescriptions::Reason Reason;

  friend bool operator==(const CatalogMatch&, const CatalogMatch&) = default;
};

// The partner catalogue keyed for matching; built once per check or confirmation, then only read.
class Index {
 public:
  struct lookup {
    std::string catalogID;
    bool ambiguous = false;  // two rows with different ids gave the key; catalogID stays the first
  };

  // Prescription lines by PZN and product identifiers; by name only when the item carries none.
  CatalogMatch match(const Item& item) const;
  // Assigned partner products by their reference only, narrowed by category.
  CatalogMatch matchAssigned(const ZeredivaProduct& product) const;
  CatalogMatch matchByName(std::string_view name) const;

  // The row of a catalogue id, or nullptr.
  const CatalogProduct* row(std::string_view catalogID) const;
  bool empty() const { return rows_.empty(); }

 private:
  friend Index BuildIndex(const std::vector<CatalogProduct>& rows);
  using Table = std::map<std::string, lookup, std::less<>>;
  static void add(Table& table, const std::string& key, const std::string& catalogID);

  std::map<std::string, CatalogProduct, std::less<>> rows_;
  Table byPZN_;
  Table byKey_;
  Table byName_;
  std::vector<std::string> names_;  // normalised names in row order, repeats kept
  std::map<std::string, std::vector<std::string>, std::less<>> byReference_;
};

Index BuildIndex(const std::vector<CatalogProduct>& rows);

// ---- Acceptance ----

// The partner product references a confirmation sends along: non-empty ones, at most 100.
std::vector<OrderProduct> ConfirmationOrderProducts(const Prescription& p);
// The dashboard's order products (a JSON array) pair every element with an assigned partner product.
bool DashboardPairsAssigned(std::string_view raw);

}  // namespace veltrano::prescriptions
