// The per-pharmacy ring of recent request faults, for the diagnostics view: only the method, the path
// without query or fragment and the error code are kept, never a message, query or body.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::monitoring {

inline constexpr std::size_t kRingSize = 100;

// What a caller reports; the message is accepted and never kept.
struct Fault {
  std::string Method;
  std::string Path;
  std::string Code;
  std::string Message;
};

struct Entry {
  time::Time At;
  std::string Method;
  std::string Path;
  std::string Error;  // "Error", or "Error (<code>)" for a well-formed code

  friend bool operator==(const Entry&, const Entry&) = default;
};

class ErrorRing {
 public:
  // now: the ring's clock; the system clock when empty.
  explicit ErrorRing(std::function<time::Time()> now = {});

  // One entry for the pharmacy; an invalid pharmacy id records nothing.
  void Record(const tenant::ID& tenant, const Fault& fault);
  // A copy of the newest entries, newest first; limit clamped to 1..100.
  std::vector<Entry> Entries(const tenant::ID& tenant, int limit) const;

 private:
  std::function<time::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> rings_;
};

std::shared_ptr<ErrorRing> NewErrorRing();

}  // namespace veltrano::monitoring
