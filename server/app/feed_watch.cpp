/*
 * Turns polled state into feed events: each tick compares the current signatures with those of the
 * tick before and publishes a topic when one differs. A signature met for the first time is only
 * recorded, because there is nothing to compare it with. Job signatures are kept per listening
 * pharmacy, installation signatures per topic.
 */
#include "server/app/feed_watch.h"

#include <chrono>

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
  std::map<tenant::ID, std::string> seen;
  for (const tenant::ID& pharmacy : feed_->Listening()) {
    std::string signature = jobs_(pharmacy);
    auto last = lastJobs_.find(pharmacy);
    if (last != lastJobs_.end() && last->second != signature) feed_->Publish(pharmacy, "data-freshness");
    seen[pharmacy] = std::move(signature);
  }
  // Replacing the map drops pharmacies that no longer listen, so their return counts as a first
  // sighting.
  lastJobs_ = std::move(seen);
}

void feedWatch::compareInstallation() {
  if (installation_.empty()) return;
  if (!feed_->AnyListening()) {
    lastInstallation_.clear();
    return;
  }
  std::map<std::string, std::string> seen;
  for (const auto& [topic, signature] : installation_) {
    std::string now = signature();
    auto last = lastInstallation_.find(topic);
    if (last != lastInstallation_.end() && last->second != now) feed_->Publish(tenant::PlatformScope, topic);
    seen[topic] = std::move(now);
  }
  lastInstallation_ = std::move(seen);
}

}  // namespace veltrano::app
