// Local print dispatch: the at-most-once hand-over of one document to a workstation printer, the print
// state it keeps in the sealed record, and the printers runtime.
#include "server/app/localdevices/local_print_dispatch.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "devices/printer/raster.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/config/paths.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::app {
namespace {

// A limit in bytes, not characters, for the document name, the printer and the device media.
constexpr std::size_t kMaxLocalPrintTextBytes = 1024;
constexpr std::string_view kPendingMessage = "The local print queue accepted the document; output is not confirmed.";
constexpr std::string_view kFailedMessage = "The local printer refused the document.";
constexpr std::string_view kUncertainMessage =
    "The local printer outcome is unknown; do not submit the document again automatically.";

Error invalidParameter() { return apperr::New("request.invalid_parameter"); }

// Releases a context lock taken before it, on every way out.
struct heldLock {
  // Build it only after LockContext has succeeded. The constructor does not lock, and the
  // destructor unlocks unconditionally.
  explicit heldLock(contextlock::Mutex& m) : mu(m) {}
  contextlock::Mutex& mu;
  // A copy would unlock the same mutex a second time.
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;
  ~heldLock() { mu.Unlock(); }
};

// Runs before any lock is taken or state is read. A document of 52428800 bytes passes and one byte
// more fails; copies run from 1 to 20.
bool validJob(const localPrintIdentity& identity, const printing::DeviceJob& job) {
  if (!identity.valid() || identity.Tenant != job.Tenant.String()) return false;
  const auto& doc = job.Document;
  if (doc.Bytes.empty() || doc.Bytes.size() > kMaxLocalPrintDocumentBytes) return false;
  if (doc.Format != "pdf" && doc.Format != "application/pdf") return false;
  if (!localPrintText(doc.Name, kMaxLocalPrintTextBytes)) return false;
  if (job.Copies < 1 || job.Copies > kMaxLocalPrintCopies) return false;
  // A printer name of blanks only is refused, whereas the device media below has no such check.
  if (!localPrintText(job.Printer, kMaxLocalPrintTextBytes) || text::TrimSpace(job.Printer).empty()) return false;
  return localPrintText(job.DeviceMedia, kMaxLocalPrintTextBytes);
}

// Builds the plain failure first and adds the printer's own details only when the error chain
// holds a printing::Error.
localPrintResult failedResult(const Error& err) {
  localPrintResult r;
  r.State = std::string(networkprinting::kResultFailed);
  r.Code = "print.failed";
  r.Message = std::string(kFailedMessage);
  if (const auto* p = errors::As<printing::Error>(err)) {
    // Details go into a copy, so if they make the result invalid the plain failure is still intact
    // to return.
    localPrintResult coded = r;
    if (!p->Code.empty()) coded.Code = p->Code;
    coded.Reason = p->Reason;
    coded.PaperMismatch = p->PaperMismatch;
    coded.MediaSelection = p->MediaSelection;
    if (coded.valid()) return coded;
  }
  return r;
}

}  // namespace

// Hashes the document first, then a JSON text of the job that holds this hash. The result is
// compared with a digest kept in the sealed record, so key names, their order and the enum numbers
// must stay stable, or a repeated job would no longer be recognised.
Result<localPrintDigests> localPrintJobDigest(const printing::DeviceJob& job) {
  const std::string_view bytes(reinterpret_cast<const char*>(job.Document.Bytes.data()), job.Document.Bytes.size());
  localPrintDigests out;
  out.Document = networkprinting::sha256Hex(bytes);
  json::Writer w;
  w.BeginObject();
  w.Key("Job");
  w.BeginObject();
  w.Key("DeviceMedia");
  w.String(job.DeviceMedia);
  // Written as an empty object, so the tenant does not affect this digest. validJob ties the
  // tenant to the identity, which is compared separately.
  w.Key("Tenant");
  w.BeginObject();
  w.EndObject();
  w.Key("Printer");
  w.String(job.Printer);
  w.Key("Copies");
  w.Int(job.Copies);
  w.Key("Document");
  w.BeginObject();
  w.Key("Name");
  w.String(job.Document.Name);
  w.Key("Format");
  w.String(job.Document.Format);
  // The bytes stay out of the JSON; DocumentDigest below makes two documents differ.
  w.Key("Bytes");
  w.Null();
  w.EndObject();
  w.Key("Paper");
  w.Int(static_cast<std::int64_t>(job.Paper));
  w.Key("Scale");
  w.Int(static_cast<std::int64_t>(job.Scale));
  w.Key("Orientation");
  w.Int(static_cast<std::int64_t>(job.Orientation));
  w.EndObject();
  w.Key("DocumentDigest");
  w.String(out.Document);
  w.EndObject();
  std::string text = w.Take();
  // The text carries the document and printer names. The guard stands before the failure check so
  // that both ways out wipe it.
  secret::WipeOnExit wipe(text);
  if (w.Failed()) return Fail(w.Err());
  out.Job = networkprinting::sha256Hex(text);
  return out;
}

localPrintResult uncertainLocalPrint() {
  localPrintResult r;
  r.State = std::string(networkprinting::kResultUncertain);
  r.Code = "print.agent_unreachable";
  r.Message = std::string(kUncertainMessage);
  return r;
}

localPrintResult localPrintDispatchResult(const printing::Dispatch& flags, const Error& err) {
  // At most one flag can describe an outcome. Printed together with Pending gives 2, a
  // contradiction, and is reported as uncertain even without an error.
  const int n = int{flags.Printed} + int{flags.Pending} + int{flags.Deduplicated};
  if (n >= 2) return uncertainLocalPrint();
  if (err) {
    // These errors do not prove that nothing reached the printer, and neither does any other error
    // that comes with one flag set. Only an unlisted error with no flag, n == 0, counts as a
    // definite failure.
    if (errors::Is(err, printclient::kErrMaybeReached) || errors::Is(err, printing::ErrPrinterDeadline) ||
        errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded) || n == 1) {
      return uncertainLocalPrint();
    }
    return failedResult(err);
  }
  localPrintResult r;
  if (flags.Printed) {
    r.State = std::string(networkprinting::kResultPrinted);
  } else if (flags.Deduplicated) {
    r.State = std::string(networkprinting::kResultDeduplicated);
  } else {
    // Also reached with no flag and no error: silence is taken as pending, not as printed.
    r.State = std::string(networkprinting::kResultPending);
    r.Code = "print.pending";
    r.Message = std::string(kPendingMessage);
  }
  return r;
}

// ---- The print state of the hardware ----

std::pair<localPrintResult, Error> networkLocalHardware::dispatchLocalPrint(const Context& ctx,
                                                                            const localPrintIdentity& identity,
                                                                            const printing::DeviceJob& job) {
  if (!validJob(identity, job)) return {{}, invalidParameter()};
  auto op = begin(ctx);
  if (!op) return {{}, op.error()};
  // Held until the method returns, printer call included, so hand-overs run one at a time and
  // localPrintState never sees one halfway.
  if (Error err = printMu.LockContext(op->ctx())) return {{}, err};
  heldLock printing(printMu);
  // The context may have ended while the lock was being obtained; nothing has been stored or sent
  // yet.
  if (Error err = op->ctx().Err()) return {{}, err};

  // The digest and the hand-over use the same private copy, and the guard below wipes its bytes on
  // every return.
  printing::DeviceJob copy = job;
  struct wipeBytes {
    std::vector<std::uint8_t>& bytes;
    ~wipeBytes() { secret::Wipe(bytes.data(), bytes.size()); }
  } wipe{copy.Document.Bytes};
  auto digests = localPrintJobDigest(copy);
  // The identity must name these very bytes, or the stored state would vouch for a different
  // document.
  if (!digests || digests->Document != identity.DocumentDigest) return {{}, invalidParameter()};

  // Result stays unset on purpose: saved like this, the state says that a hand-over began and its
  // outcome is not known.
  app::localPrintState next;
  next.Identity = identity;
  next.JobDigest = digests->Job;
  {
    std::unique_lock<std::shared_mutex> access(access_);
    if (Error err = record_->check()) return {{}, err};
    const std::optional<app::localPrintState>& stored = record_->print();
    if (stored && stored->Identity == identity && stored->JobDigest == next.JobDigest) {
      // A repeat of a finished job gets the stored answer and does not reach the printer again.
      if (stored->Result) return {*stored->Result, Error()};
      // An earlier hand-over of this very job whose outcome was never recorded.
      next.Result = uncertainLocalPrint();
      // The uncertain result is returned along with any save error, and again nothing is printed.
      return {*next.Result, saveLocalPrint(next)};
    }
    // A print not yet acknowledged blocks every other job. Once it is acknowledged, a new ID may
    // proceed, but the same ID with a different identity or job digest is still refused.
    if (stored && (!stored->Acknowledged || stored->Identity.ID == identity.ID)) {
      return {{}, kErrLocalPrintUnreceipted};
    }
    // Must succeed before Dispatch. If the process stops between the two, the record still shows
    // the attempt, and a repeat is answered as uncertain instead of printing twice.
    if (Error err = saveLocalPrint(next)) return {{}, err};
  }

  // access_ has been released here so that a slow printer does not block its other users; printMu
  // is still held.
  auto dispatched = Dispatch(op->ctx(), copy);
  const Error dispatchErr = dispatched ? Error() : dispatched.error();
  // A failed dispatch is judged with all flags false, so its error alone decides between failed
  // and uncertain.
  next.Result = localPrintDispatchResult(dispatched ? *dispatched : printing::Dispatch{}, dispatchErr);
  if (dispatchErr) {
    log::Warn("print: local dispatch failed", log::String("printer", job.Printer),
              log::String("state", next.Result->State), log::String("code", next.Result->Code), log::Err(dispatchErr));
  }
  // The stored print is still the one saved above, since the other methods here that change it
  // need printMu as well.
  std::unique_lock<std::shared_mutex> access(access_);
  // The printer may have printed: a lost save leaves the outcome uncertain.
  if (Error err = saveLocalPrint(next)) return {uncertainLocalPrint(), err};
  return {*next.Result, Error()};
}

// Replaces only the print; the capture, profile, flow and devices are passed back as the record
// holds them. Callers hold access_, so those parts cannot change in between.
Error networkLocalHardware::saveLocalPrint(const app::localPrintState& state) {
  // An error from this hook returns before the record is touched, just as a lost save would look
  // to the caller.
  if (printSaveFault_) {
    if (Error err = printSaveFault_(state)) return err;
  }
  return record_->saveWorkflowState(record_->capture(), record_->profile(), state, record_->flow(), record_->devices());
}

Result<std::optional<app::localPrintState>> networkLocalHardware::localPrintState(const Context& ctx) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  if (Error err = printMu.LockContext(op->ctx())) return Fail(err);
  heldLock printing(printMu);
  std::unique_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  // No stored print is a normal answer, not an error.
  if (!record_->print()) return std::optional<app::localPrintState>();
  app::localPrintState copy = *record_->print();
  // With printMu held no hand-over is running, so a missing result means an earlier one was cut
  // off. It is saved as uncertain before it is returned, so later calls see the same outcome.
  if (!copy.Result) {
    copy.Result = uncertainLocalPrint();
    if (Error err = saveLocalPrint(copy)) return Fail(err);
  }
  return std::optional<app::localPrintState>(std::move(copy));
}

Error networkLocalHardware::acknowledgeLocalPrint(const Context& ctx, const app::localPrintState& received) {
  // A state without a result cannot be acknowledged, because its outcome is still open.
  if (!received.Result || !validLocalPrint(received)) return invalidParameter();
  auto op = begin(ctx);
  if (!op) return op.error();
  if (Error err = printMu.LockContext(op->ctx())) return err;
  heldLock printing(printMu);
  std::unique_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return err;
  if (Error err = record_->check()) return err;
  if (!record_->print()) return kErrLocalPrintUnreceipted;
  // The same print whatever its flag: acknowledging again saves it again.
  app::localPrintState stored = *record_->print();
  app::localPrintState acknowledged = received;
  // Both flags are set before the comparison so that they cannot cause a mismatch; any other
  // difference sameLocalPrint finds refuses the receipt.
  stored.Acknowledged = true;
  acknowledged.Acknowledged = true;
  if (!sameLocalPrint(stored, acknowledged)) return kErrLocalPrintUnreceipted;
  // Once saved as acknowledged, this print no longer blocks a job with a new ID.
  return saveLocalPrint(acknowledged);
}

// ---- Room printers and label artwork ----

Result<std::map<stations::Document, stations::PrintConfig>> networkRoomPrinters::RoomPrinters(
    const Context& ctx, const tenant::ID& tenant, const stations::StationID& station, stations::Room room) {
  if (api_ == nullptr || profiles_ == nullptr) return Fail(apperr::New("internal.unavailable"));
  auto policy = api_->ReadRoomPrintPolicy(ctx, tenant, station, room);
  if (!policy) {
    // An ended session asks for a new sign-in; every other failure to read the policy is reported
    // as unavailable.
    if (errors::Is(policy.error(), networkclient::kErrLocalSessionEnded)) return Fail(apperr::New("auth.required"));
    return Fail(apperr::New("internal.unavailable"));
  }
  auto profile = profiles_->PrintProfile(ctx, tenant, station);
  // Unlike a policy error, a profile error is passed on unchanged.
  if (!profile) return Fail(profile.error());
  // Only these documents are looked up, so a policy entry for any other kind is ignored.
  static constexpr stations::Document kOrder[] = {
      stations::Document::kLabel,        stations::Document::kOrderDetailsLabel, stations::Document::kProtocol,
      stations::Document::kPrescription, stations::Document::kInvoice,           stations::Document::kOrderConfirmation,
      stations::Document::kDHL,
  };
  std::map<stations::Document, stations::PrintConfig> printers;
  for (stations::Document doc : kOrder) {
    const auto it = policy->Documents.find(doc);
    // The entry must be present and true; a document listed as false gets no printer.
    if (it != policy->Documents.end() && it->second) printers[doc] = stations::ResolvePrintConfig(*profile, doc);
  }
  // Checked after both reads, so an actor who lost access in the meantime gets no printers. A
  // returned Error converts to true on failure.
  if (api_->VerifiedLocalActor(ctx)) return Fail(apperr::New("auth.required"));
  return printers;
}

printing::LabelArtwork networkLabelArtwork::LabelArtwork(const Context& ctx, const tenant::ID& pharmacy) {
  // Without a server link the standard label is the normal case, so the failure flag stays
  // untouched and nothing is logged.
  if (api_ == nullptr) return printing::StandardLabelArtwork();
  auto artwork = api_->ReadLabelArtwork(ctx, pharmacy);
  if (artwork) {
    // exchange returns the previous value. Over fail, fail, success, success, the first failure
    // turns false into true and warns, the second finds true and stays quiet, the first success
    // logs the recovery, and the last is silent.
    if (failing_->exchange(false)) log::Info("app: the Server names its patient label again");
    return *artwork;
  }
  if (!failing_->exchange(true)) {
    log::Warn("app: the Server named no patient label; the print settings judge the standard label",
              log::String("error", artwork.error().Text()));
  }
  return printing::StandardLabelArtwork();
}

// ---- The printers runtime ----

Result<printing::Dispatch> networkPrinterRuntime::Dispatch(const Context& ctx, const printing::DeviceJob& job) {
  return client_->Dispatch(ctx, job);
}

Error networkPrinterRuntime::Send(const Context& ctx, const printing::DeviceJob& job) {
  return client_->Send(ctx, job);
}

Result<printing::Inventory> networkPrinterRuntime::Printers(const Context& ctx, const tenant::ID& tenant) {
  return client_->Printers(ctx, tenant);
}

std::pair<printclient::Result, Error> networkPrinterRuntime::Print(const Context& ctx, const printing::DeviceJob& job) {
  return client_->Print(ctx, job);
}

// Only the bench is closed here; a runtime built without one closes without an error.
Error networkPrinterRuntime::Close() { return bench_ ? bench_->closeDevices() : Error(); }

Result<std::shared_ptr<localPrintersRuntime>> openNetworkPrinters(std::string_view mode,
                                                                  const std::shared_ptr<time::Clock>& clock) {
  auto [bench, name] = openPrinterBench(mode, clock);
  auto client = printclient::Client::New(bench, clock, nullptr, true);
  if (!client) return Fail(client.error());
  // The runtime keeps the bench next to the client because Close needs it.
  return std::shared_ptr<localPrintersRuntime>(std::make_shared<networkPrinterRuntime>(*client, bench));
}

Result<std::shared_ptr<localPrintersRuntime>> openLocalNetworkPrinters(const std::shared_ptr<time::Clock>& clock,
                                                                       std::function<Error(const Context&)> warm) {
  auto runtime = openNetworkPrinters("local", clock);
  if (!runtime) return Fail(runtime.error());
  // Reached only when the printers opened, and not waited for: the runtime is returned while the
  // warm-up may still be running, and a failed warm-up is only logged.
  startPrintRasterWarmup(config::CurrentPlatform(), std::move(warm));
  return runtime;
}

void startPrintRasterWarmup(std::string_view os, std::function<Error(const Context&)> warm) {
  // An empty function has to be stopped here, since calling it in the thread would throw and end
  // the process.
  if ((os != "windows" && os != "linux") || !warm) return;
  // The thread is detached and can outlive the caller, so it owns warm and captures nothing by
  // reference. Its background context means no caller can cancel it.
  std::thread([warm = std::move(warm)] {
    // A steady clock keeps the logged duration right when the system time is changed during the
    // warm-up.
    const auto start = std::chrono::steady_clock::now();
    const Error err = warm(Context::Background());
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (err) {
      log::Warn("print: PDF engine warm-up failed", log::Duration("duration", took), log::Err(err));
    } else {
      log::Info("print: PDF engine warmed up", log::Duration("duration", took));
    }
  }).detach();
}

}  // namespace veltrano::app
