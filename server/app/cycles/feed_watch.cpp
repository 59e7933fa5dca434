/*
 * Compares signatures of in-memory state with those of the previous tick and publishes a topic
 * when one differs. Jobs are compared per listening pharmacy, installation topics once for the
 * platform scope. A tick replaces the remembered signatures with the ones it has just seen, so a
 * first sighting is recorded without publishing. The started form runs the ticks on its own
 * thread, which has to be joined before the object goes away.
 */
#include "server/app/cycles/feed_watch.h"

#include <chrono>
#include <utility>

#include "server/app/common/guards.h"
#include "server/internal/httpapi/analytics.h"

namespace veltrano::app {

void feedWatch::run(const Context& ctx, const timerFactory& timer) {
  repeatUntilStopped(ctx, timer, [this]() -> time::Duration {
    tick();
    return std::chrono::seconds(1);
  });
}

void feedWatch::tick() {
  compareJobs();
  compareInstallation();
}

void feedWatch::compareJobs() {
  if (!jobs_) return;
  // Built afresh from the current listeners, so a pharmacy nobody listens to is forgotten. When it
  // returns, its old signature cannot cause a publication.
  std::map<tenant::ID, std::string> seen;
  for (const tenant::ID& pharmacy : feed_->Listening()) {
    std::string signature = jobs_(pharmacy);
    auto last = lastJobs_.find(pharmacy);
    if (last != lastJobs_.end() && last->second != signature) feed_->Publish(pharmacy, "data-freshness");
    seen[pharmacy] = std::move(signature);
  }
  lastJobs_ = std::move(seen);
}

void feedWatch::compareInstallation() {
  if (installation_.empty()) return;
  if (!feed_->AnyListening()) {
    // Forgetting the signatures makes the first tick after a listener returns record the state
    // without publishing it.
    lastInstallation_.clear();
    return;
  }
  std::map<std::string, std::string> seen;
  for (const auto& [topic, signature] : installation_) {
    std::string now = signature();
    auto last = lastInstallation_.find(topic);
    // With "current" remembered and "available" now, the topic is published; with no remembered
    // entry it is just stored.
    if (last != lastInstallation_.end() && last->second != now) feed_->Publish(tenant::PlatformScope, topic);
    seen[topic] = std::move(now);
  }
  lastInstallation_ = std::move(seen);
}

runningFeedWatch::runningFeedWatch(feedWatch watch, const Context& ctx, const timerFactory& timer,
                                   const log::Logger* logger)
    : watch_(std::move(watch)) {
  // A panicking pass is logged and the next tick runs; the loop guard stays for the loop itself.
  thread_ = std::thread([this, ctx, timer, logger] {
    loopWithoutPanic(logger, "feed watch", [&] {
      repeatUntilStopped(ctx, timer, [&]() -> time::Duration {
        Error err = passWithoutPanic("feed watch", [&] {
          watch_.tick();
          return Error();
        });
        if (err) logPassFailure(logger ? *logger : log::Default(), "feed watch pass failed", err);
        return std::chrono::seconds(1);
      });
    });
  });
}

// Joins without ending the context, so destruction blocks until the loop has ended by itself.
runningFeedWatch::~runningFeedWatch() { wait(); }

void runningFeedWatch::wait() {
  // Concurrent callers take turns here; after the first join the thread is no longer joinable, so
  // later calls return at once.
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<runningFeedWatch> startFeedWatch(const Context& ctx, std::shared_ptr<watchedFeed> feed,
                                                 std::function<std::string(const tenant::ID&)> jobs,
                                                 installationSignatures installation, const timerFactory& timer,
                                                 const log::Logger* logger) {
  if (!feed) return nullptr;
  return std::make_unique<runningFeedWatch>(feedWatch(std::move(feed), std::move(jobs), std::move(installation)), ctx,
                                            timer, logger);
}

std::unique_ptr<runningFeedWatch> startFeedWatch(const Context& ctx, datachanges::Tracker* tracker,
                                                 installationSignatures installation,
                                                 const httpapi::AnalyticsDeps* analytics, const log::Logger* logger) {
  if (tracker == nullptr) return nullptr;
  std::function<std::string(const tenant::ID&)> jobs;
  if (analytics != nullptr) {
    // The dependencies are captured by value, so members assigned to *analytics afterwards do not
    // reach the watch.
    jobs = [deps = *analytics](const tenant::ID& pharmacy) { return httpapi::JobsSignature(deps, pharmacy); };
  }
  return startFeedWatch(ctx, std::make_shared<trackerFeed>(tracker), std::move(jobs), std::move(installation), {},
                        logger);
}

}  // namespace veltrano::app
