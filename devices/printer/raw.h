// The raw TCP printer (port 9100 by default): the document as a plain byte stream, one job at a time
// with a gap for the roll between jobs. The protocol has no answers: a job written completely is
// reported completed but unconfirmed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/errors.h"
#include "devices/printer/printer.h"

namespace veltrano::devices::printer {

inline constexpr std::size_t kJobLogSize = 64;

// The statuses of the last 64 jobs by ID, oldest evicted first.
class jobLog {
 public:
  // Adds id (or replaces its status); returns the ID evicted to make room, if any.
  std::optional<std::string> add(const std::string& id, JobStatus status);
  // Sets the status of an ID still in the log; nothing otherwise.
  void set(const std::string& id, JobStatus status);
  const JobStatus* find(const std::string& id) const;

 private:
  std::unordered_map<std::string, JobStatus> jobs_;
  std::deque<std::string> order_;
};

using clockFunc = std::function<Clock::time_point()>;
using sleepFunc = std::function<Error(const Context&, Clock::duration)>;

// Waits for d or until ctx ends (its error); returns at once for d of zero or less.
[[nodiscard]] Error sleepContext(const Context& ctx, Clock::duration d);

// A connected non-blocking TCP socket to address ("host:port"), honouring the context while it connects;
// the caller owns the descriptor.
Result<int> dialTCPSocket(const Context& ctx, const std::string& address);

// An address that splits into host and port stays; one without ":" gets ":" and port; any other (a bare
// IPv6 literal) is bracketed first.
std::string withDefaultPort(std::string_view address, std::string_view port);

class Raw;
using rawAdjustment = std::function<void(Raw&)>;

class Raw : public Printer, public std::enable_shared_from_this<Raw> {
 public:
  static Result<std::shared_ptr<Raw>> New(const devices::Descriptor& descriptor,
                                          const std::vector<rawAdjustment>& adjustments = {});

  Error Close() override { return {}; }
  devices::Descriptor Descriptor() const override { return descriptor_; }
  Result<JobStatus> Job(const Context& ctx, const std::string& id) override;
  Error Probe(const Context& ctx) override;
  Result<printer::Status> Status(const Context& ctx) override;
  Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) override;

  // Adjustments for tests.
  Clock::duration timeout = std::chrono::seconds(30);
  Clock::duration jobGap = std::chrono::seconds(4);
  clockFunc now = [] { return Clock::now(); };
  sleepFunc sleep = sleepContext;

  const std::string& address() const { return address_; }

 private:
  Raw() = default;
  Result<JobStatus> deliver(const Context& ctx, const printer::Job& job);
  [[nodiscard]] Error waitForRoll(const Context& ctx);
  [[nodiscard]] Error stream(const Context& ctx, const printer::Job& job);

  devices::Descriptor descriptor_;
  std::string address_;
  std::mutex job_;
  std::mutex mu_;
  std::optional<Clock::time_point> lastJobEnd_;
  std::int64_t nextJobID_ = 0;
  jobLog jobs_;
};

// NewRaw: the raw printer on the descriptor's address, port 9100 unless it names one.
Result<std::shared_ptr<Raw>> NewRaw(const devices::Descriptor& descriptor,
                                    const std::vector<rawAdjustment>& adjustments = {});

}  // namespace veltrano::devices::printer
