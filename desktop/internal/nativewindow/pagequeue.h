// The events on their way into the page: a bounded wait, and a bounded number being evaluated by the
// page at once, so that a page that falls behind holds a fixed amount of memory in the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace veltrano::nativewindow {

inline constexpr std::size_t kMaxWaitingPageEvents = 256;
inline constexpr int kMaxRunningPageEvents = 8;

class pageQueue {
 public:
  // Queues a script. A script with a key may give way when the queue is full: first to a newer one of
  // the same key, else as the oldest keyed one; a script without a key is always delivered. True when
  // the caller must schedule a pump (none is scheduled and the page has room).
  bool Push(std::string script, std::string key = {});
  // The pump: the scripts to hand to the page now, in their order; each must be followed by Done.
  std::vector<std::string> Take();
  // One script handed out by Take has run in the page.
  void Done();

  std::size_t Waiting() const;
  std::uint64_t Dropped() const;

 private:
  struct event {
    std::string script;
    std::string key;
  };
  // Under mu_, with the queue full: drops one keyed event; false when none waits.
  bool dropOne(const std::string& key);

  mutable std::mutex mu_;
  std::deque<event> waiting_;
  int running_ = 0;
  bool scheduled_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace veltrano::nativewindow
