// The print client: the printing device of both programs. It submits one device job to the printer
// bench within a 60 s budget, resubmits only a job that certainly did not reach the printer, refuses the
// same job twice while the first is in flight or just accepted, and follows it to printed, failed or
// pending.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/integrations/printclient/printclient.h"

namespace veltrano::printclient {

inline constexpr std::chrono::seconds kBudget{60};
inline constexpr std::chrono::milliseconds kPollInterval{500};
inline constexpr int kMaxStateQueries = 121;
// An entry accepted more than this long ago is past the window.
inline constexpr std::chrono::nanoseconds kDedupeWindow{7999999999};

inline const Error kErrNotPrinted = errors::New("printclient: the printer took the job and did not print it");
inline const Error kErrMaybeReached = errors::New("printclient: submission may have reached the printer");

using sleepFunc = std::function<Error(const Context&, time::Duration)>;

struct Result {
  bool Accepted = false;
  bool Printed = false;
  bool Pending = false;
  bool Deduplicated = false;
  int Attempts = 0;
  printclient::Ticket Ticket;
};

class Client final : public printing::Dispatcher, public printing::Inventor {
 public:
  // sleep may be absent (a plain wait that ends with the context).
  static veltrano::Result<std::shared_ptr<Client>> New(std::shared_ptr<Bench> bench, std::shared_ptr<time::Clock> clock,
                                                       sleepFunc sleep = nullptr, bool singleSubmission = false);

  // The result also when there is an error (the attempts made, the ticket of an accepted job).
  std::pair<printclient::Result, Error> Print(const Context& ctx, const printing::DeviceJob& job);
  [[nodiscard]] Error Send(const Context& ctx, const printing::DeviceJob& job) override;
  veltrano::Result<printing::Dispatch> Dispatch(const Context& ctx, const printing::DeviceJob& job) override;
  veltrano::Result<printing::Inventory> Printers(const Context& ctx, const tenant::ID& tenant) override;

 private:
  struct dedupeEntry {
    time::Time at;
    bool inFlight = true;
  };
  using entryPtr = std::shared_ptr<dedupeEntry>;
  struct budget {
    const time::Clock* clock;
    time::Time deadline;
    time::Duration left() const;
  };

  Client() = default;
  entryPtr claim(const std::string& key);
  void accept(const std::string& key, const entryPtr& entry);
  void forget(const std::string& key, const entryPtr& entry);
  std::pair<std::string, Error> submit(const Context& ctx, const printing::DeviceJob& job, const budget& b,
                                       int& attempts);
  Error follow(const Context& ctx, const printing::DeviceJob& job, const printclient::Ticket& ticket, const budget& b,
               bool& printed, bool& pending);

  std::shared_ptr<Bench> bench_;
  std::shared_ptr<time::Clock> clock_;
  sleepFunc sleep_;
  bool singleSubmission_ = false;
  std::mutex mu_;
  std::map<std::string, entryPtr> accepted_;
};

// The deduplication key of a job.
std::string keyOf(const printing::DeviceJob& job);
std::string layoutOf(const printing::DeviceJob& job);
[[nodiscard]] Error singleSubmissionFailure(Error err);

}  // namespace veltrano::printclient
