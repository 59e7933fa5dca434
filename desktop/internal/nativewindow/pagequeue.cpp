/*
 * Push adds scripts at the back and Take moves them out in order while the page has room, with
 * Done giving that room back. Push asks for a pump at most once until the next Take.
 */
#include "desktop/internal/nativewindow/pagequeue.h"

namespace veltrano::nativewindow {

bool pageQueue::Push(std::string script, std::string key) {
  std::lock_guard lock(mu_);
  // At 256 waiting, an unkeyed script that finds nothing keyed to drop is still queued, so the
  // queue can then exceed the limit.
  if (waiting_.size() >= kMaxWaitingPageEvents && !dropOne(key) && !key.empty()) {
    ++dropped_;  // only unkeyed events wait: the newest keyed one gives way
    return false;
  }
  waiting_.push_back(event{std::move(script), std::move(key)});
  if (scheduled_ || running_ >= kMaxRunningPageEvents) return false;
  scheduled_ = true;
  return true;
}

// With keys a, b waiting, a new b drops the old b although a is older; a new c drops a.
bool pageQueue::dropOne(const std::string& key) {
  auto oldest_keyed = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->key.empty()) continue;
    if (!key.empty() && it->key == key) {
      oldest_keyed = it;
      break;
    }
    if (oldest_keyed == waiting_.end()) oldest_keyed = it;
  }
  if (oldest_keyed == waiting_.end()) return false;
  waiting_.erase(oldest_keyed);
  ++dropped_;
  return true;
}

std::vector<std::string> pageQueue::Take() {
  std::lock_guard lock(mu_);
  scheduled_ = false;
  std::vector<std::string> out;
  while (running_ < kMaxRunningPageEvents && !waiting_.empty()) {
    out.push_back(std::move(waiting_.front().script));
    waiting_.pop_front();
    ++running_;
  }
  return out;
}

void pageQueue::Done() {
  std::lock_guard lock(mu_);
  // A surplus Done must not push the count below zero and widen the limit.
  if (running_ > 0) --running_;
}

std::size_t pageQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::uint64_t pageQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace veltrano::nativewindow
