// A printer that prints nothing: it accepts jobs, keeps the last documents, moves each job through its
// states on a clock (one sheet per copy every 2 s, using simulated paper), and can be switched off, run
// out of paper, refilled and told to refuse the next job.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/devices.h"
#include "devices/printer/printer.h"
#include "devices/printer/raw.h"

namespace veltrano::devices::printer {

inline constexpr std::size_t kSimulatorDocuments = 8;

class Simulator;
using simulatorOption = std::function<void(Simulator&)>;

// Replaces the simulator's clock when now is given.
simulatorOption WithSimulatorClock(clockFunc now);

class Simulator : public Printer, public devices::Discoverer, public std::enable_shared_from_this<Simulator> {
 public:
  static std::shared_ptr<Simulator> New(const std::string& name, const std::vector<simulatorOption>& options = {});

  Error Close() override { return {}; }
  devices::Descriptor Descriptor() const override { return descriptor_; }
  Result<std::vector<devices::Descriptor>> Discover(const Context& ctx) override;
  Result<JobStatus> Job(const Context& ctx, const std::string& id) override;
  Error Probe(const Context& ctx) override;
  Result<printer::Status> Status(const Context& ctx) override;
  Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) override;

  void SetOnline(bool online);
  void LoadPaper(std::int64_t sheets);
  std::int64_t PaperLeft();
  // The next submission fails with reason ("job rejected" when empty).
  void RejectNextJob(const std::string& reason);
  // Copies of the documents of the last accepted jobs, oldest first.
  std::vector<std::string> Documents();

 private:
  friend simulatorOption WithSimulatorClock(clockFunc now);
  struct simJob {
    JobStatus status;
    std::int64_t copies = 0;
    std::int64_t remaining = 0;
    Clock::time_point nextSheet;
  };
  Simulator() = default;
  void advance();
  Result<JobStatus> accept(const printer::Job& job);
  printer::Status statusNow();

  devices::Descriptor descriptor_;
  clockFunc now_ = [] { return Clock::now(); };
  std::mutex mu_;
  bool online_ = true;
  std::int64_t paper_ = 250;
  Clock::duration jobDuration_ = std::chrono::seconds(2);
  std::vector<std::string> supportedFormats_;
  std::string rejectNext_;
  std::int64_t nextID_ = 0;
  std::map<std::string, simJob> jobs_;
  std::deque<std::string> documents_;
};

std::shared_ptr<Simulator> NewSimulator(const std::string& name, const std::vector<simulatorOption>& options = {});

}  // namespace veltrano::devices::printer
