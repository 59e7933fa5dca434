// The feed watch: states the interface shows that live in memory, not in stored documents, are
// compared once a second and published on the change feed when they changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The change tracker as the watch sees it.
class watchedFeed {
 public:
  virtual ~watchedFeed() = default;
  virtual bool AnyListening() const = 0;
  virtual std::vector<tenant::ID> Listening() const = 0;
  virtual void Publish(const tenant::ID& scope, std::string_view topic) = 0;
};

class trackerFeed final : public watchedFeed {
 public:
  explicit trackerFeed(datachanges::Tracker* tracker) : tracker_(tracker) {}
  bool AnyListening() const override { return tracker_->AnyListening(); }
  std::vector<tenant::ID> Listening() const override { return tracker_->Listening(); }
  void Publish(const tenant::ID& scope, std::string_view topic) override { tracker_->Publish(scope, {topic}); }

 private:
  datachanges::Tracker* tracker_;
};

using installationSignatures = std::map<std::string, std::function<std::string()>>;

class feedWatch {
 public:
  // jobs: a pharmacy's refresh and fill-job signature; may be absent.
  feedWatch(std::shared_ptr<watchedFeed> feed, std::function<std::string(const tenant::ID&)> jobs,
            installationSignatures installation)
      : feed_(std::move(feed)), jobs_(std::move(jobs)), installation_(std::move(installation)) {}

  // Ticks every second on timer (realTimer when empty) until ctx ends.
  void run(const Context& ctx, const timerFactory& timer = {});
  // One tick.
  void tick();

 private:
  void compareJobs();
  void compareInstallation();

  std::shared_ptr<watchedFeed> feed_;
  std::function<std::string(const tenant::ID&)> jobs_;
  installationSignatures installation_;
  std::map<tenant::ID, std::string> lastJobs_;
  std::map<std::string, std::string> lastInstallation_;
};

// The watch running on a thread of its own under the panic guard; the background stop waits for it, so
// it never outlives the tracker it reads.
class runningFeedWatch {
 public:
  runningFeedWatch(feedWatch watch, const Context& ctx, const timerFactory& timer, const log::Logger* logger);
  ~runningFeedWatch();
  runningFeedWatch(const runningFeedWatch&) = delete;
  runningFeedWatch& operator=(const runningFeedWatch&) = delete;
  // Blocks until the watch has ended (its context ended, or it panicked and was stopped).
  void wait();

 private:
  feedWatch watch_;
  std::mutex mu_;
  std::thread thread_;
};

// Nothing without a tracker. The analytics dependencies, when given, are copied; their jobs signature is
// compared per listening pharmacy.
std::unique_ptr<runningFeedWatch> startFeedWatch(const Context& ctx, datachanges::Tracker* tracker,
                                                 installationSignatures installation,
                                                 const httpapi::AnalyticsDeps* analytics,
                                                 const log::Logger* logger = nullptr);
// The same over any feed, on the given timer (realTimer when empty).
std::unique_ptr<runningFeedWatch> startFeedWatch(const Context& ctx, std::shared_ptr<watchedFeed> feed,
                                                 std::function<std::string(const tenant::ID&)> jobs,
                                                 installationSignatures installation, const timerFactory& timer,
                                                 const log::Logger* logger = nullptr);

}  // namespace veltrano::app
