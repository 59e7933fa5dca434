/*
 * Finds, opens and caches printers, submits documents to them, follows the jobs and lists the
 * inventory. A job goes from name resolution through an optional media check to the driver, and
 * the errors on that path are sorted by whether the document may have reached the printer.
 * Resolved printers sit in a cache shared by submitting, following, explaining faults and reading
 * capabilities, with one opening at a time per name. The mode word chooses between discovered
 * printers and a simulator, and both end up as the same bench built from an opener and a lister.
 */
#include "server/app/printers/bench.h"

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "base/log/log.h"
#include "base/net/ip.h"
#include "base/net/lookup.h"
#include "base/text.h"
#include "devices/printer/cups_port.h"
#include "devices/printer/errors.h"
#include "devices/printer/ipp.h"
#include "devices/printer/local.h"
#include "devices/printer/queue.h"
#include "devices/printer/raw.h"
#include "devices/printer/simulator.h"
#include "devices/printer/spooler.h"

namespace veltrano::app {

namespace dp = devices::printer;

namespace {

using printerPtr = std::shared_ptr<dp::Printer>;

bool isNetworkError(const Error& err) {
  // Name lookup and address errors are recognised by type; the others are told apart by their
  // system error number.
  if (errors::As<net::DNSError>(err) != nullptr || errors::As<net::AddrError>(err) != nullptr) return true;
  switch (errors::ErrnoOf(err)) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ETIMEDOUT:
    case EPIPE: return true;
    default: return false;
  }
}

std::string stateWord(dp::JobState s) { return dp::ToString(s); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---- classification ----

Error transportFailure(Error err) {
  if (!err) return err;
  if (errors::Is(err, dp::kErrOffline) || errors::Is(err, dp::kErrMalformedResponse) || isNetworkError(err)) {
    // Both errors are wrapped, so callers can test for the general "not reached" as well as for
    // the exact cause.
    return errors::Errorf("%w: %w", printclient::kErrNotReached, err);
  }
  return err;
}

// Tests for a possibly sent document before looking at transport errors. A lost answer would
// otherwise pass as "not reached", although the printer may already be printing; it becomes a
// printer deadline instead.
Error submissionFailure(Error err) {
  if ((errors::Is(err, dp::kErrAnswerLost) || errors::Is(err, dp::kErrMaybeSent)) &&
      !errors::Is(err, printing::ErrPrinterDeadline)) {
    return errors::Errorf("%w: %w", printing::ErrPrinterDeadline, err);
  }
  return transportFailure(std::move(err));
}

// Adds the mark that the document was not handed over. An error that already carries it, or no
// error, comes back as it is, so repeated calls do not stack.
Error notSubmitted(Error err) {
  if (!err || errors::Is(err, printclient::kErrNotHandedOver)) return err;
  return errors::Errorf("%w: %w", printclient::kErrNotHandedOver, err);
}

Error guardTimeout(Error err) {
  // A timeout leaves the outcome of the job open, so it gets the same deadline mark as a lost
  // answer; the second test avoids wrapping twice.
  if (errors::Is(err, devices::kErrTimeout) && !errors::Is(err, printing::ErrPrinterDeadline)) {
    return errors::Errorf("%w: %w", printing::ErrPrinterDeadline, err);
  }
  return err;
}

std::optional<printing::Error> printerFault(const dp::Status& status) {
  // Without a remedy for the reported reasons there is no fault to show, and callers keep their
  // own error.
  const auto remedy = dp::RemedyFor(status.Reasons);
  if (!remedy) return std::nullopt;
  static const std::map<std::string, std::string_view, std::less<>> codes = {
      {"out_of_paper", "print.out_of_paper"}, {"media_jam", "print.media_jam"},
      {"cover_open", "print.cover_open"},     {"ink_empty", "print.ink_empty"},
      {"label_slot", "print.label_slot"},     {"offline", "print.agent_unreachable"},
  };
  const auto it = codes.find(remedy->Key);
  // A known key maps to its own code, such as media_jam to print.media_jam. An unknown key falls
  // back to the general code, and the printer's reason is kept in both cases.
  printing::Error fault(it == codes.end() ? std::string_view("print.printer_reason") : it->second);
  fault.Reason = remedy->Reason;
  return fault;
}

// ---- steps ----

Error stageOutcome(std::string_view stage, const std::string& printer, Clock::duration limit, Clock::time_point start,
                   Error err) {
  // The internal marker for an expired step is replaced by a timeout that names the step and its
  // limit. This comes before logging, so the log and the caller see the same text.
  if (err == kErrStepBound) {
    err = errors::Errorf("%w: print step %q did not finish within %s", devices::kErrTimeout, std::string(stage),
                         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (err) {
    log::Warn("print: step failed", log::String("stage", std::string(stage)), log::String("printer", printer),
              log::Duration("duration", took), log::String("error", err.Text()));
  } else {
    log::Info("print: step finished", log::String("stage", std::string(stage)), log::String("printer", printer),
              log::Duration("duration", took));
  }
  return err;
}

// ---- resolving ----

printerBench::claim printerBench::claimResolution(const std::string& name) {
  // Lookup and claim share one lock, so two callers asking for the same name cannot both start
  // opening it. The result holds one of three things: a cached printer, an event to wait for, or
  // the claim itself.
  std::lock_guard lock(mu_);
  claim c;
  if (const auto it = cache_.find(name); it != cache_.end()) {
    c.cached = it->second;
    return c;
  }
  if (const auto it = resolving_.find(name); it != resolving_.end()) {
    c.wait = it->second;
    return c;
  }
  c.claimed.emplace();
  // The map and the claimant each hold a copy of the event; waking the waiters relies on those
  // copies sharing one signal.
  resolving_.emplace(name, *c.claimed);
  return c;
}

// Ends a claim, whether or not the opening worked. A null printer is not cached, so the next
// caller may try again.
void printerBench::finishResolution(const std::string& name, const sync::Event& done, const printerPtr& opened) {
  {
    std::lock_guard lock(mu_);
    resolving_.erase(name);
    if (opened) cache_[name] = opened;
  }
  // Set only after the map has changed. A waiter woken earlier could still find the old entry and
  // go round the loop again for nothing.
  done.Set();
}

Result<printerPtr> printerBench::printerFor(const Context& ctx, std::string_view requested) {
  // Trimmed before the lookup, so a name with stray spaces shares the cache entry of the plain
  // one.
  const std::string name(text::TrimSpace(requested));
  // A waiter does not take over the other caller's result. It goes round again and either finds
  // the cached printer or, if that opening failed, claims the name and tries itself.
  while (true) {
    claim c = claimResolution(name);
    if (c.cached) return c.cached;
    if (c.claimed) {
      // Runs outside the lock, so a slow discovery for one printer does not hold up callers asking
      // for another.
      Result<printerPtr> opened =
          open_ ? open_(ctx, name) : Result<printerPtr>(Fail(printing::Error("print.agent_not_configured")));
      // Must follow a failed opening too; otherwise waiters would be held until their own contexts
      // end.
      finishResolution(name, *c.claimed, opened ? *opened : nullptr);
      return opened;
    }
    // Ends this caller's wait only; the opening it waited for goes on.
    if (Error err = c.wait->Wait(ctx)) return Fail(err);
  }
}

// ---- submit and follow ----

std::string mediaKeyword(stations::PaperSize paper) {
  using P = stations::PaperSize;
  // These are media names with the size written into them. The label sizes use the exact measure
  // where it differs from the rounded one, so 59x102 is sent as 58.76x101.6 mm.
  switch (paper) {
    case P::kA4: return "iso_a4_210x297mm";
    case P::kA5: return "iso_a5_148x210mm";
    case P::kA6: return "iso_a6_105x148mm";
    case P::kA7: return "iso_a7_74x105mm";
    case P::kLetter: return "na_letter_8.5x11in";
    case P::kLabel36x89: return "oe_label_89x36mm";
    case P::kDHL100x150: return "oe_shipping-label_100x150mm";
    case P::kDHL104x210: return "oe_shipping-label_104x210mm";
    case P::kLabel59x102: return "custom_58.76x101.6mm_58.76x101.6mm";
    case P::kLabel104x159: return "custom_104.39x159.43mm_104.39x159.43mm";
    default: return "";
  }
}

// Works in up to three timed steps: resolve, capabilities if a device medium is named, and submit.
// Failures of the first two are marked as not handed over, because no document has left yet.
Result<printclient::Ticket> printerBench::Submit(const Context& ctx, const printing::DeviceJob& job) {
  auto resolved = printStage<printerPtr>(
      ctx, "resolve", job.Printer, kResolveLimit,
      [self = shared_from_this(), name = job.Printer](const Context& c) { return self->printerFor(c, name); });
  if (!resolved) return Fail(notSubmitted(transportFailure(resolved.error())));
  const printerPtr p = *resolved;

  std::string media;
  bool fit = false;
  // A medium picked from the printer's own list is checked against what the printer reports now,
  // since that may have changed after the choice.
  if (!job.DeviceMedia.empty()) {
    auto status = printStage<dp::Status>(ctx, "capabilities", job.Printer, kCapabilitiesLimit,
                                         [p](const Context& c) { return p->Status(c); });
    if (!status) return Fail(notSubmitted(transportFailure(status.error())));
    bool listed = false;
    for (const auto& m : status->Capabilities.Media) {
      // The name must match exactly and the size must be known; a listed medium with a width of 0
      // does not count.
      listed = listed || (m.Name == job.DeviceMedia && m.WidthMM > 0 && m.HeightMM > 0);
    }
    if (!listed) {
      printing::Error unavailable("print.paper_unavailable");
      unavailable.MediaSelection = printing::MediaSelection{job.Printer, job.DeviceMedia};
      // Joined so that callers can find both the code with the rejected selection and the driver's
      // "not supported".
      return Fail(errors::Join({unavailable, dp::kErrNotSupported}));
    }
    media = job.DeviceMedia;
  } else {
    media = mediaKeyword(job.Paper);
    // Fitting applies to the two DHL sizes unless scaling is switched off. For a medium named by
    // the device it stays false.
    fit = (job.Paper == stations::PaperSize::kDHL100x150 || job.Paper == stations::PaperSize::kDHL104x210) &&
          job.Scale != stations::PrintScale::kNoScale;
  }

  dp::Job driverJob;
  driverJob.Name = job.Document.Name;
  driverJob.Document.assign(job.Document.Bytes.begin(), job.Document.Bytes.end());
  driverJob.Format = job.Document.Format;
  driverJob.Copies = job.Copies;
  driverJob.Media = media;
  // The driver takes 1 for portrait, 2 for landscape and 0 when the job states neither.
  driverJob.Orientation = job.Orientation == stations::PrintOrientation::kPortrait    ? 1
                          : job.Orientation == stations::PrintOrientation::kLandscape ? 2
                                                                                      : 0;
  const auto scale = static_cast<std::uint8_t>(job.Scale);
  // Only 1 to 3 pass through; a value such as 4 becomes 0.
  driverJob.Scaling = scale >= 1 && scale <= 3 ? scale : 0;
  driverJob.Fit = dp::FitPolicy{fit, 0};

  // The step borrows the driver job by reference, so it has to be over before this method returns.
  // The earlier steps own what they capture.
  auto submitted = printStage<dp::JobStatus>(ctx, "submit", job.Printer, Clock::duration::zero(),
                                             [p, &driverJob](const Context& c) { return p->Submit(c, driverJob); });
  if (!submitted) {
    // The order matters: lost answers and timeouts first become deadlines, then an error that says
    // nothing was sent gets the "not handed over" mark. Only after that is the printer asked what
    // is wrong.
    Error e = guardTimeout(submissionFailure(submitted.error()));
    if (errors::Is(e, dp::kErrNotSent)) e = notSubmitted(e);
    return Fail(explain(ctx, job.Printer, e));
  }
  // The driver accepted the call, but the job has already ended badly. That is a failure without
  // the "not handed over" mark, because the printer did receive the job.
  if (submitted->State == dp::JobState::kCanceled || submitted->State == dp::JobState::kAborted) {
    return Fail(
        explain(ctx, job.Printer, errors::New("printer: " + stateWord(submitted->State) + " " + submitted->Message)));
  }
  return printclient::Ticket{submitted->ID};
}

std::pair<printclient::JobState, Error> printerBench::Job(const Context& ctx, const printing::DeviceJob& job,
                                                          const printclient::Ticket& ticket) {
  using S = printclient::JobState;
  // Without a job ID there is nothing to ask for, so the printer is not contacted.
  if (ticket.ID.empty()) return {S::kUnknown, printclient::kErrCannotReport};
  auto resolved = printStage<printerPtr>(
      ctx, "resolve", job.Printer, kResolveLimit,
      [self = shared_from_this(), name = job.Printer](const Context& c) { return self->printerFor(c, name); });
  if (!resolved) return {S::kUnknown, resolved.error()};
  // Called directly rather than as a timed step, so the caller's context is the limit passed to
  // it.
  auto status = (*resolved)->Job(ctx, ticket.ID);
  if (!status) {
    // A driver that cannot report jobs is told apart from a query that failed. Both leave the
    // state unknown, since neither says how the job ended.
    if (errors::Is(status.error(), dp::kErrNotSupported)) return {S::kUnknown, printclient::kErrCannotReport};
    return {S::kUnknown, status.error()};
  }
  switch (status->State) {
    case dp::JobState::kCompleted: return {S::kPrinted, {}};
    case dp::JobState::kCanceled:
    case dp::JobState::kAborted:
      return {S::kFailed, explain(ctx, job.Printer,
                                  errors::Errorf("printer: job %s %s (%s): %s", ticket.ID, stateWord(status->State),
                                                 joined(status->Reasons), status->Message))};
    // Any state other than completed, canceled or aborted counts as still under way.
    default: return {S::kPending, {}};
  }
}

// Adds the printer's own explanation to an error without losing the original, which stays in the
// result on every path.
Error printerBench::explain(const Context& ctx, const std::string& printer, Error err) {
  if (!err) return err;
  // A paper mismatch already explains itself, so the printer is not asked for its status.
  if (const auto* mismatch = errors::As<dp::PaperMismatchError>(err)) {
    // If either actual dimension is not above zero, the loaded paper is unknown: 0x0 gives
    // paper_unconfirmed, while 105x148 against an expected 210x297 gives paper_mismatch.
    const bool unconfirmed = !(mismatch->ActualWidthMM > 0) || !(mismatch->ActualHeightMM > 0);
    printing::Error e(unconfirmed ? "print.paper_unconfirmed" : "print.paper_mismatch");
    e.PaperMismatch = printing::PaperMismatch{printer,
                                              mismatch->Media,
                                              mismatch->ExpectedWidthMM,
                                              mismatch->ExpectedHeightMM,
                                              mismatch->ActualWidthMM,
                                              mismatch->ActualHeightMM};
    return errors::Join({e, err});
  }
  auto p = printerFor(ctx, printer);
  // The extra question is best effort: if the printer cannot be opened or gives no status, the
  // first error is returned alone.
  if (!p) return err;
  auto status = (*p)->Status(ctx);
  if (!status) return err;
  if (auto fault = printerFault(*status)) return errors::Join({*fault, err});
  return err;
}

// ---- opening ----

driverOpeners& defaultDriverOpeners() {
  // Built once and handed out by mutable reference, so an opener replaced here holds for later
  // users of the same set. Each entry turns its concrete driver into the common printer pointer.
  static driverOpeners openers{
      [](const devices::Descriptor& d) -> Result<printerPtr> {
        auto p = dp::NewIPP(d);
        if (!p) return Fail(p.error());
        return printerPtr(*p);
      },
      [](const devices::Descriptor& d) -> Result<printerPtr> {
        auto s = dp::NewSpooler(d);
        if (!s) return Fail(s.error());
        return printerPtr(*s);
      },
      [](const devices::Descriptor& d) -> Result<printerPtr> {
        auto r = dp::NewRaw(d);
        if (!r) return Fail(r.error());
        return printerPtr(*r);
      },
  };
  return openers;
}

Result<printerPtr> openProtocol(const devices::Descriptor& d, const driverOpeners& with) {
  // The first word that names a protocol decides, so spooler before ipp opens the spooler. Other
  // words are passed over, and raw is used when none matches.
  for (const auto& word : d.Capabilities) {
    if (word == "ipp" || word == "ipps") return with.ipp(d);
    if (word == "spooler") {
      auto s = with.spooler(d);
      // Any spooler failure is reported as an unsupported queue; the driver's own error is not
      // passed on.
      if (!s) return Fail(printing::Error("print.queue_unsupported"));
      return s;
    }
  }
  return with.raw(d);
}

// Puts a queue around whichever driver was chosen, so callers get the queue and not the bare
// driver.
Result<printerPtr> openDescriptor(const devices::Descriptor& d, const driverOpeners& with) {
  auto p = openProtocol(d, with);
  if (!p) return Fail(p.error());
  auto q = dp::NewQueue(*p);
  if (!q) return Fail(q.error());
  return printerPtr(*q);
}

bool descriptorNameMatches(const devices::Descriptor& d, std::string_view name) {
  // Only the discovered name is trimmed here; the wanted name must arrive trimmed, as the resolver
  // passes it. Case is ignored.
  return text::EqualFold(text::TrimSpace(d.Name), name);
}

std::pair<std::vector<devices::Descriptor>, Error> discoverAll(devices::Discoverer& d, const Context& ctx) {
  // A combined search can return printers together with an error. The general interface returns
  // one or the other, so the cast is needed to keep a partial result.
  if (auto* combined = dynamic_cast<dp::Combined*>(&d)) {
    auto [found, err] = combined->Find(ctx);
    return {std::move(found.Printers), std::move(err)};
  }
  auto list = d.Discover(ctx);
  if (!list) return {{}, list.error()};
  return {std::move(*list), {}};
}

std::string discoveryCodeOf(const Error& err) {
  if (errors::Is(err, dp::kErrNoLocalPrintService)) return "print.no_local_print_service";
  if (errors::Is(err, dp::kErrDiscoveryIncomplete)) return "print.discovery_incomplete";
  return "print.inventory_unavailable";
}

Error discoveryFault(Error err) {
  // The printing code and the cause are both wrapped, so the user-facing code and the exact
  // discovery error can each be found.
  return errors::Errorf("%w: %w", veltrano::Error(printing::Error(discoveryCodeOf(err))), err);
}

printing::Inventory simulatedInventory() {
  printing::Inventory inv;
  inv.Reachable = true;
  // This flag makes the inventory return at once, without asking for capabilities.
  inv.Simulated = true;
  printing::PrinterInfo p;
  p.Name = kSimulatorName;
  p.Model = "Veltrano";
  p.Default = true;
  inv.Printers.push_back(std::move(p));
  return inv;
}

std::shared_ptr<printerBench> benchFrom(const discovererFactory& factory) {
  // Opening and listing each get their own discoverer, kept alive by the function that captures
  // it.
  std::shared_ptr<devices::Discoverer> opening = factory(), listing = factory();
  printerOpener open = [opening](const Context& ctx, const std::string& name) -> Result<printerPtr> {
    auto [found, err] = discoverAll(*opening, ctx);
    // An error with some printers found is not final: the wanted one may be among them.
    if (err && found.empty()) return Fail(err);
    for (const auto& d : found) {
      // An empty name takes the first printer found.
      if (name.empty() || descriptorNameMatches(d, name)) return openDescriptor(d);
    }
    return Fail(printing::Error("print.agent_not_configured"));
  };
  printerLister list = [listing](const Context& ctx) -> Result<printing::Inventory> {
    auto [found, err] = discoverAll(*listing, ctx);
    if (err && found.empty()) return Fail(discoveryFault(err));
    printing::Inventory inv;
    inv.Reachable = true;
    // Some printers were found despite an error, so the list is returned as partial with the
    // problem's code instead of being refused.
    if (err) {
      inv.Partial = true;
      inv.Problem = discoveryCodeOf(err);
    }
    for (const auto& d : found) {
      printing::PrinterInfo p;
      p.Name = d.Name;
      p.Model = d.Model;
      p.Media = printing::PrinterMedia{d.Media.Name, d.Media.WidthMM, d.Media.HeightMM};
      inv.Printers.push_back(std::move(p));
    }
    return inv;
  };
  return std::make_shared<printerBench>(std::move(open), std::move(list));
}

std::shared_ptr<printerBench> simulatedBench(const std::shared_ptr<time::Clock>& clock) {
  std::vector<dp::simulatorOption> options;
  if (clock) {
    // The simulator counts in the monotonic clock; the bench clock moves it by its own offset.
    const auto base = Clock::now();
    // Taken next to the base so that both mark the same moment. If the bench clock later stands
    // five minutes past this origin, the simulator sees the base plus five minutes.
    const auto origin = clock->Now();
    options.push_back(dp::WithSimulatorClock(
        [clock, base, origin] { return base + std::chrono::duration_cast<Clock::duration>(clock->Now() - origin); }));
  }
  printerPtr printer;
  auto queue = dp::NewQueue(dp::NewSimulator(kSimulatorName, options));
  if (queue) {
    printer = *queue;
  } else {
    log::Error("app: the print queue could not be built", log::Err(queue.error()));
    // The simulator also works without the queue, so a failed queue costs only the wrapper and not
    // the whole bench.
    printer = dp::NewSimulator(kSimulatorName, options);
  }
  // The name is ignored: every request gets the same simulated printer.
  printerOpener open = [printer](const Context&, const std::string&) -> Result<printerPtr> { return printer; };
  printerLister list = [](const Context&) -> Result<printing::Inventory> { return simulatedInventory(); };
  return std::make_shared<printerBench>(std::move(open), std::move(list));
}

std::shared_ptr<devices::Discoverer> localPrinters() {
  return std::make_shared<dp::LocalQueueDiscoverer>(std::make_shared<dp::cupsQueues>());
}

std::shared_ptr<devices::Discoverer> networkPrinters() {
  // The DNS-SD discoverer joins here once it is built; until then the local queues alone.
  return dp::NewCombinedDiscoverer(std::make_shared<dp::cupsQueues>(), nullptr);
}

Error printerBench::closeDevices() {
  // Held while the printers close, so no caller can take one from the cache in the meantime.
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<Error> failures;
  for (auto& [name, printer] : cache_) {
    if (printer == nullptr) continue;
    // Failures are collected rather than returned at once, so one printer that will not close does
    // not keep the others open.
    if (Error err = printer->Close()) failures.push_back(err);
  }
  // A later request for the same name opens the printer anew instead of getting a closed one.
  cache_.clear();
  return errors::Join(std::move(failures));
}

std::pair<std::shared_ptr<printerBench>, std::string> openPrinterBench(std::string_view mode,
                                                                       const std::shared_ptr<time::Clock>& clock) {
  // Case and surrounding spaces do not matter, so " Network " selects the network mode.
  const std::string m = text::ToLower(text::TrimSpace(mode));
  if (m.empty() || m == "local") return {benchFrom(localPrinters), "local"};
  if (m == "network") return {benchFrom(networkPrinters), "network"};
  // An unknown word is logged and then runs the simulator. The returned mode is "simulated", not
  // the word that was given.
  if (m != "simulated") {
    log::Error(
        "app: VELTRANO_PRINTING_MODE names a printing mode this build does not know; running the simulator, "
        "which prints nothing",
        log::String("mode", m), log::String("known", "local, network, simulated"));
  }
  return {simulatedBench(clock), "simulated"};
}

std::pair<std::shared_ptr<printclient::Client>, std::string> openPrinters(std::string_view mode,
                                                                          const std::shared_ptr<time::Clock>& clock) {
  auto [bench, name] = openPrinterBench(mode, clock);
  auto client = printclient::Client::New(bench, clock);
  if (!client) {
    log::Error("app: the print client could not be built", log::String("error", client.error().Text()));
    // The mode name is returned even without a client, so callers must test the pointer.
    return {nullptr, name};
  }
  return {*client, name};
}

// ---- inventory ----

std::optional<printing::PrinterCapabilities> printerBench::capabilitiesOf(const Context& ctx, const std::string& name) {
  auto p = printerFor(ctx, name);
  // Any failure here means only that the capabilities are unknown; the printer stays in the
  // inventory.
  if (!p) return std::nullopt;
  auto status = (*p)->Status(ctx);
  if (!status) return std::nullopt;
  printing::PrinterCapabilities caps;
  for (const auto& m : status->Capabilities.Media) {
    // The same size rule as in the submit check, so a medium offered here is not turned down there
    // for lack of a size.
    if (m.WidthMM > 0 && m.HeightMM > 0) caps.Media.push_back(printing::PrinterMedia{m.Name, m.WidthMM, m.HeightMM});
  }
  // Without a single usable medium the whole answer is dropped, including the scaling and default
  // values.
  if (caps.Media.empty()) return std::nullopt;
  caps.DefaultMedia = status->Capabilities.MediaDefault;
  caps.ReadyMedia = status->Capabilities.MediaReady;
  caps.Scaling = status->Capabilities.ScalingSupported;
  return caps;
}

Result<printing::Inventory> printerBench::Printers(const Context& ctx, const tenant::ID&) {
  if (!list_) return Fail(printclient::kErrCannotList);
  auto searched = boundedStep<printing::Inventory>(ctx, kSearchLimit, list_);
  // The internal marker is turned into a timeout here, because this search does not pass through
  // the logged print steps.
  if (!searched && searched.error() == kErrStepBound) {
    return Fail(errors::Errorf("%w: the printer search did not finish within %s", devices::kErrTimeout,
                               FormatDuration(std::chrono::nanoseconds(kSearchLimit))));
  }
  if (!searched || !open_ || searched->Simulated) return searched;

  // Shared by pointer with detached threads, which may still be running after this method has
  // returned.
  struct collected {
    std::mutex mu;
    std::vector<std::optional<printing::PrinterCapabilities>> results;
  };
  auto shared = std::make_shared<collected>();
  // Sized before any thread starts, so each thread writes to its own index and the vector does not
  // grow under them.
  shared->results.resize(searched->Printers.size());
  // One limit for the whole round of questions, not one per printer.
  auto [phase, cancel] = WithTimeout(ctx, kCapabilityPhaseLimit);
  auto slots = std::make_shared<sync::Semaphore>(kCapabilitySlots);
  auto remaining = std::make_shared<std::atomic<std::size_t>>(searched->Printers.size());
  sync::Event done;
  // With no printers no thread would set the event, and the wait would last until the limit.
  if (searched->Printers.empty()) done.Set();
  for (std::size_t i = 0; i < searched->Printers.size(); ++i) {
    // Everything is captured by value, and the bench through a shared pointer, so a thread that
    // outlasts this call still has valid objects.
    std::thread([self = shared_from_this(), shared, slots, remaining, done, phase = phase, i,
                 name = searched->Printers[i].Name] {
      // An empty error means that a slot was obtained. A thread that gets none before the limit
      // skips its question but still counts itself off below.
      if (!slots->Acquire(phase)) {
        sync::SemaphoreGuard held(*slots, 1);
        if (auto caps = self->capabilitiesOf(phase, name)) {
          std::lock_guard lock(shared->mu);
          // Once the results have been swapped out the vector is empty, so this test drops an
          // answer that comes too late.
          if (i < shared->results.size()) shared->results[i] = std::move(caps);
        }
      }
      // The call returns the value before the subtraction: with three printers the threads see 3,
      // 2 and 1, and the one that sees 1 is the last.
      if (remaining->fetch_sub(1) == 1) done.Set();
    }).detach();
  }
  (void)done.Wait(phase);
  // Tells threads still waiting or asking that their answers are no longer wanted.
  cancel();
  std::vector<std::optional<printing::PrinterCapabilities>> results;
  {
    std::lock_guard lock(shared->mu);
    // Taken under the lock, so a late thread writes either before the swap, and is included, or
    // finds an empty vector.
    results.swap(shared->results);
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A printer that did not answer in time stays in the list without capabilities.
    if (results[i]) searched->Printers[i].Capabilities = std::move(results[i]);
  }
  return searched;
}

}  // namespace veltrano::app
