// A printer around another that waits out printers momentarily unable to print (out of paper, stopped):
// such a job is accepted as pending and retried in the background every 30 s, up to 60 attempts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "devices/printer/printer.h"
#include "devices/printer/raw.h"

namespace veltrano::devices::printer {

// Whether a refusal may be waited out: out of paper or stopped, and nothing suggests the document
// already reached the printer.
bool canWaitOut(const Error& err);

class Queue;
using queueAdjustment = std::function<void(Queue&)>;

class Queue : public Printer {
 public:
  static Result<std::shared_ptr<Queue>> New(std::shared_ptr<Printer> inner,
                                            const std::vector<queueAdjustment>& adjustments = {});
  ~Queue() override;

  // Stops the retries, waits for them, then closes the inner printer.
  Error Close() override;
  devices::Descriptor Descriptor() const override { return inner_->Descriptor(); }
  Result<JobStatus> Job(const Context& ctx, const std::string& id) override;
  Error Probe(const Context& ctx) override { return inner_->Probe(ctx); }
  Result<printer::Status> Status(const Context& ctx) override { return inner_->Status(ctx); }
  Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) override;
  // Returns once no retry task runs, or the context's error.
  [[nodiscard]] Error Idle(const Context& ctx);

  // Adjustments for tests.
  std::int64_t maxAttempts = 60;
  Clock::duration interval = std::chrono::seconds(30);
  std::int64_t warnAfter = 5;
  sleepFunc sleep = sleepContext;

 private:
  explicit Queue(std::shared_ptr<Printer> inner);
  JobStatus remember(JobStatus status, std::int64_t attempts, const std::string& lastError, const std::string& innerID);
  void finish(const std::string& id, JobState state, std::int64_t attempts, const std::string& lastError,
              const JobStatus& given);
  void waiting(const std::string& id, std::int64_t attempts, const std::string& lastError);
  std::vector<std::string> waitingReasons(std::int64_t attempt) const;
  void retry(const std::string& id, const printer::Job& job, Error first);
  void taskBegins();
  void taskEnds();

  std::shared_ptr<Printer> inner_;
  Context life_;
  CancelFunc stop_;
  std::mutex mu_;
  std::int64_t nextID_ = 0;
  jobLog jobs_;
  std::unordered_map<std::string, std::string> handed_;
  std::int64_t active_ = 0;
  sync::Event idle_;
  std::mutex workerMu_;
  std::condition_variable workerDone_;
  std::int64_t workers_ = 0;
  std::once_flag closed_;
  Error closeErr_;
};

Result<std::shared_ptr<Queue>> NewQueue(std::shared_ptr<Printer> inner,
                                        const std::vector<queueAdjustment>& adjustments = {});

}  // namespace veltrano::devices::printer
