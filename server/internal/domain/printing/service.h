// The print service: one document request becomes a file or paper. It plans the job for the caller's
// workstation, dates labels and protocols from the order's first label, renders the document, and hands
// it back or sends it to a printer device under the order's print lease; every job that reaches a device
// is written to the print log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing {

// ---- Print log records as the service sees them ----

struct LogEntry {
  std::string Order;
  documents::Type Doc;
  std::string Printer;
  std::string Station;
  std::int64_t Copies = 0;
  std::optional<std::int64_t> ItemIndex;
  std::optional<std::map<std::string, std::string>> Charges;
  time::Time LabelProducedAt;
  shelflife::Period LabelShelfLife;
  bool OK = false;
  std::string Error;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Record : LogEntry {
  std::string ID;  // assigned by the log
  time::Time At;   // when the entry was recorded

  // The label date of a logged print: a label's production date, else the time it was logged; zero for
  // every other type.
  time::Time LabelDate() const;
};

struct LogQuery {
  std::int64_t Limit = 0;
  std::string After;  // empty: from the newest
  bool OnlyFailed = false;
};

struct LogSummary {
  std::int64_t Total = 0;
  std::int64_t OK = 0;
  std::int64_t Failed = 0;
};

struct LogPage {
  std::vector<printing::Record> Records;  // newest first
  std::string NextCursor;                 // empty on the last page
  LogSummary Summary;
};

// What the shop reports for an order of a batch run; only Number is read.
struct BatchOrder {
  std::string Number;
  bool Ready = false;
  stations::Channel Channel = stations::Channel{0};
};

// ---- Collaborators ----

class Profiles {
 public:
  virtual ~Profiles() = default;
  virtual Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                      const stations::StationID& station) = 0;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Faults that must reach the caller with a code are reported as Error.
  virtual Result<Document> Render(const Context& ctx, const tenant::ID& pharmacy, const Request& request) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // No error: the printer path accepted the job. A printer that did not answer in time wraps
  // ErrPrinterDeadline; the device's own refusals are Error.
  [[nodiscard]] virtual veltrano::Error Send(const Context& ctx, const DeviceJob& job) = 0;
};

// A device that reports what became of a job.
class Dispatcher : public virtual Device {
 public:
  virtual Result<printing::Dispatch> Dispatch(const Context& ctx, const DeviceJob& job) = 0;
};

// A device that lists its printers.
class Inventor : public virtual Device {
 public:
  virtual Result<Inventory> Printers(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// A document let in by a device: the context for all further work on it and the function that ends
// the admission.
struct Admission {
  Context Ctx;
  std::function<void()> Finish;
};

// A device that admits each document before it is dated, rendered and delivered.
class DocumentAdmission {
 public:
  virtual ~DocumentAdmission() = default;
  virtual Result<Admission> BeginDocument(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

class Log {
 public:
  virtual ~Log() = default;
  virtual Result<printing::Record> Get(const Context& ctx, const tenant::ID& pharmacy, const std::string& id) = 0;
  virtual Result<LogPage> List(const Context& ctx, const tenant::ID& pharmacy, const LogQuery& query) = 0;
  // Assigns the id and keeps the entry so that Get returns it.
  [[nodiscard]] virtual veltrano::Error Record(const Context& ctx, const tenant::ID& pharmacy, const LogEntry& entry,
                                               time::Time at) = 0;
};

// The production date and shelf life of an order's first patient label.
struct LabelBasis {
  time::Time Date;  // zero: none known
  shelflife::Period ShelfLife;
};

// A log that keeps the first label of each order.
class OriginalLabelBasisReader {
 public:
  virtual ~OriginalLabelBasisReader() = default;
  virtual Result<LabelBasis> OriginalLabelBasis(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::string& order) = 0;
};

// Print leases of orders. A claim fails while another holder keeps a live lease of the order; a
// renewal fails once the lease is no longer this holder's; a release frees the order at once.
class Locks {
 public:
  virtual ~Locks() = default;
  virtual Result<stations::Lease> ClaimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                             const stations::Holder& holder, time::Time now) = 0;
  [[nodiscard]] virtual veltrano::Error ReleaseLease(const Context& ctx, const tenant::ID& pharmacy,
                                                     const stations::Lease& lease, time::Time now) = 0;
  [[nodiscard]] virtual veltrano::Error RenewLease(const Context& ctx, const tenant::ID& pharmacy,
                                                   const stations::Lease& lease, time::Time now) = 0;
};

// The print-lease registry of the stations as the service's lease store.
std::shared_ptr<Locks> LeaseLocks(stations::LockRegistry registry);

// The shop's view of an order; an order it does not know is an error that is or wraps ErrUnknownOrder,
// any other error means the shop was not reachable.
class Orders {
 public:
  virtual ~Orders() = default;
  virtual Result<printing::BatchOrder> BatchOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                  const std::string& order) = 0;
};

class Specimens {
 public:
  virtual ~Specimens() = default;
  virtual Result<Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key) = 0;
};

using ClockFunc = std::function<time::Time()>;
using SwitchFunc = std::function<Result<bool>(const Context&, const tenant::ID&)>;
using ShelfLifeFunc = std::function<Result<shelflife::Period>(const Context&, const tenant::ID&)>;

struct Dependencies {
  std::shared_ptr<printing::Profiles> Profiles;         // required
  std::shared_ptr<printing::Renderer> Renderer;         // required
  std::shared_ptr<printing::Renderer> PreviewRenderer;  // required: read-only downloads of forms
  std::shared_ptr<printing::Device> Device;             // without it nothing is printed
  std::shared_ptr<printing::Log> Log;                   // required
  std::shared_ptr<printing::Locks> Locks;               // without it no lease is taken
  std::shared_ptr<printing::RunBoard> Runs;             // progress of batch runs
  std::shared_ptr<printing::Orders> Orders;             // the shop, for batch runs
  std::shared_ptr<printing::Specimens> Specimens;       //
  ClockFunc Clock;                                      // required
  SwitchFunc TestMode;                                  // required: rehearsal, nothing is sent
  ShelfLifeFunc LabelShelfLife;                         // else 56 days
  SwitchFunc LabelsPrinted;                             // else yes
};

// The delivery timeout of log writes that follow a device's answer, which outlive the caller.
inline constexpr time::Duration kRecordTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kPendingText = "the printer accepted the job and has not produced it yet";

// Workstation-local preparation (local.h).
class PreparationLease;
class BatchPreparation;
class OrderPreparation;
struct LocalPrepared;
struct Bench;
class TestPrinter;

// Built once and shared by all requests; copies share the collaborators.
class Service {
 public:
  // A service without the collaborators the server always has is not built.
  static Result<Service> New(Dependencies deps);

  // Plans, dates, renders and delivers one document.
  Result<Outcome> Do(const Context& ctx, const tenant::ID& pharmacy, Request request, const Intent& intent) const;
  // Delivers a document the caller has rendered already.
  Result<Outcome> Send(const Context& ctx, const tenant::ID& pharmacy, const Request& request, const Document& document,
                       const Intent& intent) const;
  // A copy that prints on another device.
  Result<Service> WithDevice(std::shared_ptr<printing::Device> device) const;

  // Batch runs.
  Result<BatchRun> Batch(const Context& ctx, const tenant::ID& pharmacy, const BatchRequest& request,
                         const Intent& intent) const;
  std::pair<RunProgress, bool> BatchProgress(const tenant::ID& pharmacy, const std::string& run) const;

  // The printers the device reaches and where the station's profile sends each document.
  Result<printing::Bench> Bench(const Context& ctx, const tenant::ID& pharmacy,
                                const stations::StationID& station) const;

  // A test printer over the service's profiles, device, clock, rehearsal switch and label shelf life; its
  // test pages are the caller's to wire.
  std::shared_ptr<printing::TestPrinter> TestPrinter() const;
  // A sample document, for download only.
  Result<Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key,
                            const Intent& intent) const;

  // Reprints and the print history.
  Result<LogPage> History(const Context& ctx, const tenant::ID& pharmacy, const LogQuery& query) const;
  Result<Outcome> Reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                          const Intent& intent) const;
  Result<Outcome> ReprintAt(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                            const stations::StationID& station, const Intent& intent) const;

  // Preparation of documents that a workstation prints on its own printer: planned from the
  // workstation's profile, dated, rendered (or given) and held under the order's print lease.
  LocalPrepared PrepareLocal(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                             const Intent& intent, const stations::PrintProfile& profile) const;
  LocalPrepared PrepareLocalDocument(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                                     const Document& document, const Intent& intent,
                                     const stations::PrintProfile& profile) const;
  LocalPrepared PrepareLocalReprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                    const stations::StationID& station, const Intent& intent,
                                    const stations::PrintProfile& profile) const;
  Result<BatchPreparation> PrepareLocalBatch(const Context& ctx, const tenant::ID& pharmacy,
                                             const BatchRequest& request, const Intent& intent,
                                             const stations::PrintProfile& profile) const;

  // Label dating at the clock's time and at a given one.
  Result<Request> withLabelDate(const Context& ctx, const tenant::ID& pharmacy, Request request) const;
  Result<Request> withLabelDateAt(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                                  Request request) const;
  // The first label of an order; found false when none is known.
  Result<std::pair<LabelBasis, bool>> originalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                    const std::string& order) const;
  // Empty when the order may be printed; else the code that stops it.
  std::string checkOrder(const Context& ctx, const tenant::ID& pharmacy, const std::string& order) const;

  time::Time now() const { return clock_(); }
  printing::Locks* leases() const { return locks_.get(); }

 private:
  friend class PreparationLease;
  friend class BatchPreparation;
  friend class OrderPreparation;

  Service() = default;

  struct prepared {
    printing::Delivery Delivery = Delivery::kNone;
    printing::Plan Plan;
  };
  Result<prepared> prepare(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                           const Intent& intent) const;
  Result<Admission> beginDocument(const Context& ctx, const tenant::ID& pharmacy, bool toDevice) const;
  Result<Outcome> deliver(const Context& ctx, const tenant::ID& pharmacy, printing::Delivery delivery,
                          const Request& request, const printing::Plan& plan, const Document& document) const;
  // The order's print lease for station; the registry's refusal comes back as it is.
  Result<hold> claimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                          const stations::StationID& station, std::string_view reason) const;
  // Gives a held lease back, also when the caller has hung up; a failed release is left to the lease's
  // time to live.
  void giveBack(const Context& ctx, const tenant::ID& pharmacy, const hold& held) const;
  std::pair<printing::Dispatch, veltrano::Error> dispatch(const Context& ctx, const DeviceJob& job) const;
  [[nodiscard]] veltrano::Error recordSent(const Context& ctx, const tenant::ID& pharmacy, const veltrano::Error& err,
                                           bool pending, const Request& request, const printing::Plan& plan) const;
  Result<shelflife::Period> currentLabelShelfLife(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<bool> printsLabels(const Context& ctx, const tenant::ID& pharmacy) const;

  OrderOutcome runOrder(const Context& ctx, const tenant::ID& pharmacy, bool simulated, const BatchRequest& request,
                        const OrderJobs& jobs) const;
  std::string sendOne(const Context& ctx, const tenant::ID& pharmacy, time::Time now, bool simulated,
                      const Request& request, const printing::Plan& plan, DocumentOutcome& outcome) const;
  std::pair<PreparationLease, veltrano::Error> localHold(const Context& ctx, const tenant::ID& pharmacy,
                                                         std::string_view reason, const Request& request) const;
  LocalPrepared prepareLocal(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                             const Document* given, const Intent& intent, const stations::PrintProfile& profile) const;
  Result<Outcome> reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                          const stations::StationID& station, const Intent& intent) const;

  std::shared_ptr<printing::Profiles> profiles_;
  std::shared_ptr<printing::Renderer> renderer_;
  std::shared_ptr<printing::Renderer> previewRenderer_;
  std::shared_ptr<printing::Device> device_;
  std::shared_ptr<printing::Log> log_;
  std::shared_ptr<printing::Locks> locks_;
  std::shared_ptr<printing::RunBoard> runs_;
  std::shared_ptr<printing::Orders> orders_;
  std::shared_ptr<printing::Specimens> specimens_;
  ClockFunc clock_;
  SwitchFunc testMode_;
  ShelfLifeFunc labelShelfLife_;
  SwitchFunc labelsPrinted_;
};

// The request a logged print is printed again with.
Request reprintRequest(const Record& record, const stations::StationID& station, const std::string& printer);

// The logged types that may be printed again: label, barcode and QR code.
bool Reprintable(documents::Type t);

}  // namespace veltrano::printing
