// The weighing service: its collaborators, the tenant guard every operation runs first, and the scan of
// an order code; the code readers for order numbers and batch numbers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/summaryindex.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::weighing {

// Returned by order sources that know no order with the number.
inline const veltrano::Error kErrOrderUnknown = errors::New("weighing: order unknown");
// Returned by the protocol repository for an order without a record.
inline const veltrano::Error kErrNoProtocolRecord = errors::New("weighing: no protocol record");
inline const veltrano::Error kErrMissingTenantScope = errors::New("weighing: missing tenant scope");

// Capture outcomes: every refusal of a key, request or binding is the one conflict.
inline const veltrano::Error kErrCaptureConflict = errors::New("weighing: capture binding or request conflict");
inline const veltrano::Error kErrCaptureNotFound = errors::New("weighing: capture receipt not found");
inline const veltrano::Error kErrCaptureUnavailable = errors::New("weighing: capture receipts unavailable");

// Where orders come from.
class OrderSource {
 public:
  virtual ~OrderSource() = default;
  // The order; an error holding kErrOrderUnknown when the source knows no such order.
  virtual Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const OrderNumber& number) = 0;
};

// The hash-chained protocol journal: one record per order number and revision.
class ProtocolRepository {
 public:
  virtual ~ProtocolRepository() = default;
  // Files the record as its order's next revision and returns it as stored. Refuses with
  // already_recorded (Order, Measured, RecordedAt of the latest) when a record exists and replace is
  // false; a record carrying a release with already_released when the latest is released, and with
  // release_changed_under_signature when its revision is no longer the latest.
  virtual Result<weighing::Record> Append(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                          bool replace) = 0;
  // Every stored revision of the order's record, oldest first.
  virtual Result<std::vector<weighing::Record>> History(const Context& ctx, const tenant::ID& t,
                                                        const OrderNumber& number) = 0;
  // The newest revision; kErrNoProtocolRecord when there is none.
  virtual Result<weighing::Record> Latest(const Context& ctx, const tenant::ID& t, const OrderNumber& number) = 0;
  // One summary per stored revision of every order of the pharmacy, in any order.
  virtual Result<std::vector<Summary>> Summaries(const Context& ctx, const tenant::ID& t) = 0;
  // The same rows as an index for listing. By default made from Summaries on every call; a repository
  // that keeps its rows answers the index it keeps.
  virtual Result<std::shared_ptr<const SummaryIndex>> IndexedSummaries(const Context& ctx, const tenant::ID& t);
};

// The optional extension of a protocol repository that keeps capture receipts.
class CaptureRepository {
 public:
  virtual ~CaptureRepository() = default;
  virtual Result<weighing::Record> AppendCapture(const Context& ctx, const tenant::ID& t,
                                                 const weighing::Record& record, bool replace,
                                                 const CaptureRequest& request) = 0;
  virtual Result<CaptureReceipt> CancelCapture(const Context& ctx, const tenant::ID& t,
                                               const CaptureRequest& request) = 0;
  virtual Result<CaptureReceipt> Capture(const Context& ctx, const tenant::ID& t, const CaptureKey& key) = 0;
};

// The time source of every stamp and freshness check.
using Clock = time::Clock;

class ReleaseSigner {
 public:
  virtual ~ReleaseSigner() = default;
  virtual Result<weighing::Release> SignProtocol(const ReleaseFacts& facts) = 0;
};

class ReleasePayloads {
 public:
  virtual ~ReleasePayloads() = default;
  // The canonical payload a qualified signature covers (bytes).
  virtual Result<std::string> ProtocolPayload(const ReleaseFacts& facts) = 0;
};

inline const veltrano::Error kErrNoReleaseSigner = errors::New("weighing: no release signer configured");
inline const veltrano::Error kErrNoReleasePayloads = errors::New("weighing: no release payload renderer configured");

// An internal release, or a drawn one when it carries a drawing.
struct ReleaseRequest {
  OrderNumber Order;
  std::string SignedBy;
  std::shared_ptr<const batchproduction::Account> Account;  // drawn only
  std::shared_ptr<const signatures::Drawing> Drawing;       // drawn only
};

// The card's answer to a qualified signature.
struct QESRelease {
  std::string Value;
  std::string Algorithm;
  signatures::Container Container{};
  std::shared_ptr<const signatures::Certificate> Certificate;
};

struct AttachQESRequest {
  OrderNumber Order;
  std::string SignedBy;
  // The moment fixed when the payload was prepared.
  time::Time SignedAt;
  // The bytes the card signed.
  std::string Payload;
  QESRelease Signature;
};

// The prefix of the system's own order codes; the number follows it in upper case.
inline constexpr std::string_view kOrderCodePrefix = "VELTRANO:ORDER:";

// Offered besides OrderSource by a scan source that can name the orders an order code of the system's
// own may stand for: the code carries the number in upper case, so "a-1" prints as "A-1".
class OrderCodes {
 public:
  virtual ~OrderCodes() = default;
  // The numbers of the pharmacy's known orders whose upper case is the printed text, each once.
  virtual Result<std::vector<OrderNumber>> Named(const Context& ctx, const tenant::ID& t,
                                                 const OrderNumber& printed) = 0;
};

// The running scale's memory of accepted masses.
class PanMemory {
 public:
  virtual ~PanMemory() = default;
  // Told after a weighing was filed or rehearsed without a capture key; must not block.
  virtual void Accept(const Measurement& m) = 0;
};

struct Deps {
  std::shared_ptr<OrderSource> Orders;
  std::shared_ptr<OrderSource> ScanOrders;
  std::shared_ptr<OrderSource> Partner;
  std::shared_ptr<ProtocolRepository> Protocols;
  std::shared_ptr<weighing::Clock> Clock;
  std::shared_ptr<ReleaseSigner> Releases;
  std::shared_ptr<ReleasePayloads> Payloads;
  std::shared_ptr<PanMemory> Pan;
};

// The answer of a scan.
struct ScanResult {
  weighing::Order Order;
  weighing::Target Target;
  std::optional<Record> Existing;
};

// The verification state of the protocol journal's hash chain, carried from the repository to the API.
struct ChainState {
  std::uint64_t Entries = 0;
  std::uint64_t BrokenAt = 0;
  std::string Head;

  bool Valid() const { return BrokenAt == 0; }
};

// The entry point of weighing; immutable after construction and safe to share between requests.
class Service {
 public:
  // Fails without the authoritative order source, the scan order source, the protocols or the clock.
  static Result<std::shared_ptr<const Service>> New(Deps deps);

  time::Time Now() const { return deps_.Clock->Now(); }
  bool CanRelease() const { return deps_.Releases != nullptr; }

  Result<ScanResult> Scan(const Context& ctx, const tenant::ID& t, std::string_view payload, Room room) const;

  // Files the confirmed weighing of an order as its next protocol revision and returns it as stored, or
  // as it would be filed for a rehearsal. On any refusal nothing is filed and the pan memory is not told.
  Result<weighing::Record> Record(const Context& ctx, const tenant::ID& t, const RecordRequest& request) const;

  // Releases the latest revision internally, or drawn when the request carries a drawing; the result is
  // the new revision carrying the release.
  Result<weighing::Record> Release(const Context& ctx, const tenant::ID& t, const ReleaseRequest& request) const;
  // The bytes the card must sign for that signer and moment.
  Result<std::string> QESPayload(const Context& ctx, const tenant::ID& t, const OrderNumber& number,
                                 std::string_view signedBy, time::Time at) const;
  // Files a qualified release over the payload built again for the request's moment.
  Result<weighing::Record> AttachQES(const Context& ctx, const tenant::ID& t, const AttachQESRequest& request) const;

  // Every stored revision of the order, oldest first, as the protocol repository answers.
  Result<std::vector<weighing::Record>> History(const Context& ctx, const tenant::ID& t,
                                                const OrderNumber& number) const;
  // One row per revision that matches the query, newest first, IsLatest on each order's newest
  // revision; at most limit rows when limit is above 0.
  Result<std::vector<Summary>> Protocols(const Context& ctx, const tenant::ID& t, int limit,
                                         std::string_view query) const;
  // One row per order with any matching revision: its newest revision, with the count of all of them.
  Result<std::vector<Summary>> ProtocolOrders(const Context& ctx, const tenant::ID& t, std::string_view query) const;

  // The receipt stored for the capture; kErrCaptureNotFound when none is.
  Result<CaptureReceipt> Capture(const Context& ctx, const tenant::ID& t, const CaptureKey& key) const;
  // Cancels a capture not filed yet; a filed capture answers its receipt unchanged.
  Result<CaptureReceipt> CancelCapture(const Context& ctx, const tenant::ID& t, const CaptureRequest& request) const;
  // The variant for weighings from workstation scales: every scale weighing must carry a capture, and no
  // pan memory is told. kErrCaptureUnavailable when the protocols keep no receipts.
  Result<std::shared_ptr<const Service>> WithLocalCaptureReceipts() const;

 private:
  // A recording answered from its capture receipt, without filing anything.
  struct Replay {
    bool Replayed = false;
    weighing::Record Record;
  };
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  // The tenant guard: the zero tenant, or one that fails its check joined with the cause.
  static veltrano::Error requireTenant(const tenant::ID& t);
  // The order read from source, with the unknown order mapped and other failures wrapped.
  // The capture receipts behind the protocols, after the context check; kErrCaptureUnavailable when the
  // protocols keep none.
  Result<CaptureRepository*> captures(const Context& ctx) const;
  static Result<weighing::Order> readOrder(OrderSource& source, const Context& ctx, const tenant::ID& t,
                                           const OrderNumber& number);
  // The order an order code of the system's own names: the one known order whose upper case is the
  // printed number; the printed number itself when the scan source cannot name orders or knows none.
  Result<OrderNumber> codedOrder(const Context& ctx, const tenant::ID& t, const OrderNumber& printed) const;

  // The answer stored for the request's capture, when there is one to give.
  Result<Replay> captureReplay(const Context& ctx, const tenant::ID& t, const RecordRequest& request) const;
  // The finished record appended as its order's next revision, with the capture receipt when the
  // request carries a capture. The repository's error is returned unchanged.
  Result<weighing::Record> appendRecord(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                        const RecordRequest& request) const;

  // The latest revision, checked that it may be released, and the trimmed signer.
  struct Releasable {
    weighing::Record Record;
    std::string Signer;
  };
  Result<Releasable> releasable(const Context& ctx, const tenant::ID& t, const OrderNumber& number,
                                std::string_view signedBy) const;
  // The release validated, set into the record and appended as its next revision.
  Result<weighing::Record> file(const Context& ctx, const tenant::ID& t, weighing::Record record,
                                weighing::Release release) const;

  // The collaborators as given; the required four are present.
  Deps deps_;
  // Set only in the variant for workstation captures.
  bool require_capture_ = false;
};

namespace detail {
// An error whose first weighing Error has no order yet, as a copy with the order set (wrappers kept);
// any other error unchanged.
veltrano::Error withOrder(const veltrano::Error& err, const OrderNumber& number);
// Whether the trimmed payload begins with kOrderCodePrefix (in any case): an order code of the system's
// own, read to its end.
bool isOrderCode(std::string_view payload);
}  // namespace detail

// The order number in a scanned payload: the whole rest of the system's own order code, a JSON object's
// "orderNumber", an "order:" or "order/" prefix, the year-letters-code pattern, or the whole payload
// when it is one word.
Result<OrderNumber> ParseQR(std::string_view payload);

// A scanned or typed batch number in canonical form: without a scanner's symbology prefix and leading
// punctuation, upper case.
std::string CanonicalBatch(std::string_view text);

}  // namespace veltrano::weighing
