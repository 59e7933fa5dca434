/*
 * Simulates a printer in memory with no background thread: time passes only when a caller asks for
 * something. Submissions, status queries and job queries take mu_ and run advance, which prints
 * the sheets that have fallen due by now_ and updates the job states. Calls that take a context go
 * through guarded with a one-second limit, while the setters and getters lock mu_ and touch the
 * fields directly. A change made by a setter therefore shows in job states at the next call that
 * runs advance.
 */
#include "devices/printer/simulator.h"

#include <algorithm>

#include "base/format.h"
#include "devices/printer/errors.h"
#include "devices/printer/guarded.h"

namespace veltrano::devices::printer {

namespace {

constexpr auto kSimulatorLimit = std::chrono::seconds(1);

bool finished(JobState s) { return s == JobState::kCompleted || s == JobState::kCanceled || s == JobState::kAborted; }

}  // namespace

simulatorOption WithSimulatorClock(clockFunc now) {
  return [now = std::move(now)](Simulator& s) {
    if (now) s.now_ = now;
  };
}

// Options run after the defaults, so they can replace them, and before the pointer is handed out,
// so they need no lock. The object must be owned by a shared_ptr because Submit, Status and Job
// call shared_from_this.
std::shared_ptr<Simulator> Simulator::New(const std::string& name, const std::vector<simulatorOption>& options) {
  std::shared_ptr<Simulator> s(new Simulator());
  s->descriptor_.ID = "printer-sim-" + shortHash(name);
  s->descriptor_.Kind = devices::Kind::kPrinter;
  s->descriptor_.Mode = devices::Mode::kSimulator;
  s->descriptor_.Name = name;
  s->descriptor_.Address = "simulator";
  s->descriptor_.Model = "Veltrano Simulator 1.0";
  s->descriptor_.Capabilities = {"ipp", "duplex", devices::KeyValue("pdl", "application/pdf")};
  for (const auto& option : options) option(*s);
  return s;
}

std::shared_ptr<Simulator> NewSimulator(const std::string& name, const std::vector<simulatorOption>& options) {
  return Simulator::New(name, options);
}

// The caller must hold mu_. Each job has its own timer, so two open jobs print side by side, but
// both draw on the same paper_.
void Simulator::advance() {
  const Clock::time_point now = now_();
  for (auto& [id, job] : jobs_) {
    JobStatus& s = job.status;
    if (finished(s.State)) continue;
    if (!online_) {
      // nextSheet is left alone, so sheets that fall due while the printer is off are caught up by
      // the loop below once it is on again.
      s.State = JobState::kStopped;
      s.Reasons = {"printer-stopped", "shutdown"};
      continue;
    }
    bool printed = false;
    // Catches up in one call: with three copies accepted at 0 s, a first call at 4 s prints the
    // sheets due at 2 s and 4 s and leaves nextSheet at 6 s. Stepping nextSheet from its own
    // value, not from now, keeps late calls from shifting the schedule.
    while (job.remaining > 0 && now >= job.nextSheet) {
      if (paper_ <= 0) {
        s.State = JobState::kStopped;
        s.Reasons = {"printer-stopped", "media-empty"};
        s.Message = "Papierfach leer";
        break;
      }
      --paper_;
      --job.remaining;
      job.nextSheet += jobDuration_;
      printed = true;
    }
    if (job.remaining == 0) {
      s.State = JobState::kCompleted;
      s.Reasons = {"job-completed-successfully"};
      s.Message.clear();
    } else if (s.State == JobState::kStopped && paper_ > 0) {
      // Restart after a stop with no sheet overdue: the next one gets a full duration from now.
      // Switched on at 5 s with sheets due at 2, 4 and 6 s, the loop prints two and this moves the
      // third to 7 s.
      s.State = JobState::kProcessing;
      s.Reasons = {"none"};
      s.Message.clear();
      job.nextSheet = now + jobDuration_;
    } else if ((printed || now >= job.nextSheet - jobDuration_) && s.State != JobState::kStopped) {
      s.State = JobState::kProcessing;
    }
  }
}

// Refusals come before anything is stored, so a refused job uses up no ID. The offline check is
// first, so a rejection set by RejectNextJob stays pending until the printer is on.
Result<JobStatus> Simulator::accept(const printer::Job& job) {
  std::lock_guard lock(mu_);
  advance();
  if (!online_) return Fail(errors::Errorf("%w: the simulated printer is switched off", kErrOffline));
  if (!rejectNext_.empty()) {
    const std::string reason = std::exchange(rejectNext_, std::string());
    return Fail(errors::Errorf("%w: %s", kErrJobRejected, reason));
  }
  if (!supportedFormats_.empty() &&
      std::find(supportedFormats_.begin(), supportedFormats_.end(), job.Format) == supportedFormats_.end()) {
    return Fail(errors::Errorf("%w: document format %q is not supported", kErrJobRejected, job.Format));
  }
  documents_.push_back(job.Document);
  if (documents_.size() > kSimulatorDocuments) documents_.pop_front();
  ++nextID_;
  simJob j;
  j.status.ID = std::to_string(nextID_);
  j.status.State = JobState::kPending;
  j.status.Reasons = {"none"};
  j.copies = job.Copies;
  j.remaining = job.Copies;
  j.nextSheet = now_() + jobDuration_;
  const JobStatus out = j.status;
  jobs_.emplace(out.ID, std::move(j));
  return out;
}

Result<JobStatus> Simulator::Submit(const Context& ctx, const printer::Job& job) {
  auto ready = job.ready();
  if (!ready) return Fail(ready.error());
  auto self = shared_from_this();
  return guarded(ctx, kSimulatorLimit, [self, job = std::move(*ready)](const Context&) { return self->accept(job); });
}

// The caller must hold mu_. Being off outranks empty paper, which outranks open jobs; an empty
// tray still accepts jobs.
printer::Status Simulator::statusNow() {
  advance();
  printer::Status s;
  s.Model = "Veltrano Simulator 1.0";
  s.AcceptingJobs = true;
  if (!online_) {
    s.State = PrinterState::kStopped;
    s.Reasons = {"shutdown"};
    s.AcceptingJobs = false;
  } else if (paper_ < 1) {
    s.State = PrinterState::kStopped;
    s.Reasons = {"media-empty"};
  } else if (std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) {
               const JobState st = j.second.status.State;
               return st == JobState::kPending || st == JobState::kHeld || st == JobState::kProcessing;
             })) {
    s.State = PrinterState::kProcessing;
    s.Reasons = {"none"};
  } else {
    s.State = PrinterState::kIdle;
    s.Reasons = {"none"};
  }
  return s;
}

Result<printer::Status> Simulator::Status(const Context& ctx) {
  auto self = shared_from_this();
  return guarded(ctx, kSimulatorLimit, [self](const Context&) -> Result<printer::Status> {
    std::lock_guard lock(self->mu_);
    return self->statusNow();
  });
}

Error Simulator::Probe(const Context& ctx) {
  auto s = Status(ctx);
  if (!s) return s.error();
  if (s->AcceptingJobs) return {};
  return s->Err();
}

Result<JobStatus> Simulator::Job(const Context& ctx, const std::string& id) {
  auto self = shared_from_this();
  return guarded(ctx, kSimulatorLimit, [self, id](const Context&) -> Result<JobStatus> {
    std::lock_guard lock(self->mu_);
    self->advance();
    const auto it = self->jobs_.find(id);
    if (it == self->jobs_.end()) return Fail(errors::Errorf("%w: no job %q", kErrNotSupported, id));
    return it->second.status;
  });
}

Result<std::vector<devices::Descriptor>> Simulator::Discover(const Context& ctx) {
  const devices::Descriptor d = descriptor_;
  return guarded(ctx, kSimulatorLimit,
                 [d](const Context&) -> Result<std::vector<devices::Descriptor>> { return std::vector{d}; });
}

void Simulator::SetOnline(bool online) {
  std::lock_guard lock(mu_);
  online_ = online;
}

void Simulator::LoadPaper(std::int64_t sheets) {
  std::lock_guard lock(mu_);
  paper_ += sheets;
}

std::int64_t Simulator::PaperLeft() {
  std::lock_guard lock(mu_);
  // The count is as of the last advance; sheets due since then are not yet taken off.
  return paper_;
}

void Simulator::RejectNextJob(const std::string& reason) {
  std::lock_guard lock(mu_);
  // An empty rejectNext_ means that no rejection is pending, so an empty reason needs a substitute
  // text.
  rejectNext_ = reason.empty() ? "job rejected" : reason;
}

std::vector<std::string> Simulator::Documents() {
  std::lock_guard lock(mu_);
  return {documents_.begin(), documents_.end()};
}

}  // namespace veltrano::devices::printer
