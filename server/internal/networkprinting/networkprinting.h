// Printing of server-rendered documents on a paired workstation's own printers. The workstation sends a
// Call to POST /api/v1/print/local and receives an Answer; after printing it reports a Result. This
// header holds the only definition of these wire records, the digests that bind them and the
// coordinator that serves them; the workstation program speaks the same records by the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/local.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/repository/printing/receipt.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::networkprinting {

// The route turns these into API codes; their causes never cross the package.
inline const Error errInvalidBoundedRequest = errors::New("networkprinting: invalid bounded request");
inline const Error errOutcomeConflict = errors::New("networkprinting: identity, intent or outcome conflict");
inline const Error errPreparationNotFound = errors::New("networkprinting: preparation not found");
inline const Error errCoordinatorUnavailable = errors::New("networkprinting: coordinator unavailable");
inline const Error errCapacityExhausted = errors::New("networkprinting: preparation capacity exhausted");

// Actions of a call.
inline constexpr std::string_view kActionBegin = "begin";
inline constexpr std::string_view kActionNext = "next";
inline constexpr std::string_view kActionComplete = "complete";
inline constexpr std::string_view kActionReceipt = "receipt";
inline constexpr std::string_view kActionCancel = "cancel";

// Kinds of a "begin".
inline constexpr std::string_view kKindSingle = "single";
inline constexpr std::string_view kKindBatch = "batch";
inline constexpr std::string_view kKindReprint = "reprint";
inline constexpr std::string_view kKindProduct = "product";

// States of a reported result (the receipt's states).
inline constexpr std::string_view kResultPrinted = "printed";
inline constexpr std::string_view kResultSimulated = "simulated";
inline constexpr std::string_view kResultDeduplicated = "deduplicated";
inline constexpr std::string_view kResultPending = "pending";
inline constexpr std::string_view kResultUncertain = "uncertain";
inline constexpr std::string_view kResultFailed = "failed";

// States of an answer.
inline constexpr std::string_view kAnswerBegun = "begun";
inline constexpr std::string_view kAnswerPrepared = "prepared";
inline constexpr std::string_view kAnswerCompleted = "completed";
inline constexpr std::string_view kAnswerCancelled = "cancelled";
inline constexpr std::string_view kAnswerUncertain = "uncertain";

// Bounds of the protocol.
inline constexpr std::size_t kMaxCallBytes = 65536;          // canonical encoding of a call
inline constexpr std::size_t kMaxCloneDecodeBytes = 262144;  // strict decoding of a cloned call
inline constexpr std::size_t kMaxIntentBytes = 4194304;
inline constexpr std::size_t kMaxDocumentRecordBytes = 262144;
inline constexpr std::int64_t kMaxDocuments = 5100;  // planned documents of a call; indexes 0 to 5099
inline constexpr std::int64_t kMaxPlanCopies = 20;
inline constexpr std::size_t kMaxReprintIDBytes = 128;
inline constexpr std::size_t kMaxProductBytes = 2047;
inline constexpr std::size_t kMaxProductKeyBytes = 256;
inline constexpr std::size_t kMaxProductDocumentBytes = 128;
inline constexpr std::size_t kCallIDLength = 32;

// Who prints.
struct Actor {
  std::string Tenant;
  std::string DeviceID;
  std::string Workstation;  // station id as resolved for the session
  std::string UserID;
  std::string Generation;  // enrollment generation of the device

  // Tenant, device, workstation and generation equal byte for byte; another user at the same
  // workstation may continue a colleague's call.
  bool SameWorkstation(const Actor& other) const;

  friend bool operator==(const Actor&, const Actor&) = default;
  static void JsonFields(json::Fields<Actor>& f);
};

// The outcome of printing one document.
struct Result {
  std::string State;
  std::string Code;
  std::string Message;
  std::string Reason;
  std::optional<printing::PaperMismatch> PaperMismatch;
  std::optional<printing::MediaSelection> MediaSelection;

  // None for an accepted combination of state, code and message within the text bounds; else
  // errInvalidBoundedRequest.
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const Result&, const Result&) = default;
  static void JsonFields(json::Fields<Result>& f);
};

// One request of the workstation.
struct Call {
  std::string ReprintPrinter;
  std::string Action;
  std::string ID;  // 32 characters of 0-9 and a-f, chosen by the workstation
  std::int64_t Index = 0;
  std::string Kind;
  std::optional<printing::Request> Request;
  std::optional<printing::BatchRequest> Batch;
  std::string ReprintID;
  json::RawMessage Product;
  stations::PrintProfile Profile;
  std::optional<networkprinting::Result> Result;

  static void JsonFields(json::Fields<Call>& f);
};

// The server's answer to every action.
struct Answer {
  std::string ID;
  networkprinting::Actor Actor;  // the actor that began the call
  std::string State;
  std::int64_t Index = 0;
  std::int64_t Total = 0;
  std::vector<printing::Plan> Plans;
  std::string DocumentID;
  std::string RequestDigest;
  std::string DocumentDigest;
  std::optional<printing::PreparedDocument> Prepared;
  std::optional<repository::printing::PrintReceipt> Receipt;
  std::optional<networkprinting::Result> Result;

  static void JsonFields(json::Fields<Answer>& f);
};

// The request digest: 64 lower-case hex digits of the SHA-256 of the canonical encoding of the call as
// a "begin" (index 0, no result), the same for every action of one call.
veltrano::Result<std::string> DigestBegin(const Call& call);

// 64 lower-case hex digits of the SHA-256 of data: the form of every digest of a call and its documents.
std::string sha256Hex(std::string_view data);

// The first 16 bytes of the SHA-256 of call id, ":" and the decimal index, as 32 lower-case hex digits.
std::string DocumentID(std::string_view callID, std::int64_t index);

struct intent;
struct documentRecord;

// The recorded outcomes of documents, one receipt per print attempt key.
class Receipts {
 public:
  virtual ~Receipts() = default;
  virtual veltrano::Result<repository::printing::PrintReceipt> ReadReceipt(
      const Context& ctx, const tenant::ID& tenant, const repository::printing::PrintAttemptKey& key) = 0;
  virtual veltrano::Result<repository::printing::PrintReceipt> RecordOnce(
      const Context& ctx, const tenant::ID& tenant, const repository::printing::PrintAttemptKey& key,
      const repository::printing::PrintCompletion& completion, time::Time at) = 0;
};

// The print log's receipts behind the interface.
std::shared_ptr<Receipts> ReceiptsOf(std::shared_ptr<repository::printing::Repository> repository);

// What a product-type payload renders to: the request it is printed as and the finished document.
struct ProductDocument {
  printing::Request Request;
  printing::Document Document;
};

using ActorFunc = std::function<veltrano::Result<Actor>(const Context&)>;
using ReprintFunc =
    std::function<veltrano::Result<printing::Request>(const Context&, const tenant::ID&, const std::string& entry)>;
using ProductFunc =
    std::function<veltrano::Result<ProductDocument>(const Context&, const tenant::ID&, const json::RawMessage&)>;
using ClockFunc = std::function<time::Time()>;

inline constexpr std::int64_t kDefaultMaxDocumentBytes = 52428800;
inline constexpr std::int64_t kMaxMaxDocumentBytes = 67108864;
// What one slot's cache may be charged, counting twice the largest document about to be rendered.
inline constexpr std::int64_t kMaxSlotBytes = 134217728;
inline constexpr std::size_t kMaxSlots = 4;
inline constexpr time::Duration kSlotIdle = std::chrono::seconds(300);

struct Options {
  std::int64_t MaxDocumentBytes = 0;  // 0: 50 MiB
  std::shared_ptr<store::Store> Store;
  std::optional<printing::Service> Service;
  std::shared_ptr<networkprinting::Receipts> Receipts;
  ActorFunc Actor;      // who calls
  ReprintFunc Reprint;  // without it "reprint" calls are refused
  ProductFunc Product;  // without it "product" calls are refused
  ClockFunc Clock;
};

// The server side of workstation-local printing: one entry point for every call, a few preparation
// slots in memory, and the journal for everything that must outlive them.
class Coordinator {
 public:
  // Missing collaborators are errCoordinatorUnavailable; a document bound outside 1 byte to 64 MiB is
  // errInvalidBoundedRequest.
  static veltrano::Result<std::shared_ptr<Coordinator>> New(Options options);

  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  veltrano::Result<Answer> Call(const Context& ctx, const networkprinting::Call& call);

  // The package's own steps on the document records of a call.

  // The latest record of the document at index, checked against the intent; errPreparationNotFound
  // when there is none.
  veltrano::Result<documentRecord> readDocument(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                                const intent& in) const;
  // Journals the record without its document bytes, at most twice: once prepared, once with its result.
  // A record that differs from the stored one, or another result, is errOutcomeConflict.
  [[nodiscard]] Error storeDocument(const Context& ctx, const tenant::ID& tenant, const intent& in,
                                    const documentRecord& record) const;

 private:
  struct preparation;
  using slotPtr = std::shared_ptr<preparation>;

  explicit Coordinator(Options options);

  veltrano::Result<Answer> callBegin(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station,
                                     const Actor& actor, networkprinting::Call call);
  veltrano::Result<Answer> begin(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station,
                                 const Actor& actor, networkprinting::Call call, preparation& p);
  veltrano::Result<std::vector<printing::Plan>> plan(const Context& ctx, const tenant::ID& tenant,
                                                     const stations::StationID& station, networkprinting::Call& call,
                                                     const stations::PrintProfile& profile) const;
  veltrano::Result<Answer> callStep(const Context& ctx, const tenant::ID& tenant, const Actor& actor,
                                    const networkprinting::Call& call);
  veltrano::Result<intent> owned(const Context& ctx, const tenant::ID& tenant, const Actor& actor,
                                 std::string_view callID) const;
  veltrano::Result<slotPtr> slot(const tenant::ID& tenant, std::string_view callID);
  // The call's slot when one is open, else a fresh one outside the map that counts against no limit.
  slotPtr openSlot(const tenant::ID& tenant, std::string_view callID);
  void forget(const tenant::ID& tenant, std::string_view callID, const slotPtr& p);
  veltrano::Result<Answer> cancel(const Context& ctx, const tenant::ID& tenant, intent in, const slotPtr& p);

  veltrano::Result<Answer> receipt(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                   const intent& in) const;
  veltrano::Result<Answer> next(const Context& ctx, const tenant::ID& tenant, std::int64_t index, const intent& in,
                                const slotPtr& p);
  veltrano::Result<Answer> prepare(const Context& ctx, const tenant::ID& tenant, std::int64_t index, const intent& in,
                                   const slotPtr& p);
  std::pair<printing::PreparedDocument, Error> render(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                                      const intent& in, preparation& p);
  veltrano::Result<Answer> complete(const Context& ctx, const tenant::ID& tenant, std::int64_t index, const intent& in,
                                    const std::optional<networkprinting::Result>& result, const slotPtr& p);

  // readIntentIn, with the decoding of a payload read before kept: every action reads its call's intent
  // again, and a batch's intent holds thousands of plans.
  veltrano::Result<intent> readIntent(const Context& ctx, store::Store& store, const tenant::ID& tenant,
                                      std::string_view callID) const;

  Options opts_;
  std::mutex mu_;  // guards slots_ only
  std::map<std::string, slotPtr> slots_;
  struct decodedIntent;
  mutable std::mutex intentsMu_;  // guards intents_ only; never held while another lock is taken
  mutable std::map<std::string, std::shared_ptr<const decodedIntent>> intents_;
};

}  // namespace veltrano::networkprinting
