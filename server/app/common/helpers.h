// Small helpers the composition root hands to the domain services: random identifiers, a clock over
// a plain function and the joining of stage errors without repetitions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::app {

// 16 bytes of the system's cryptographic random source as 32 lower-case hex digits.
std::string mintIdentifier();
// mintIdentifier as a lease-id source; never fails.
Result<std::string> mintLeaseID();

// The clock of the domain packages over a function that reads the time.
class clockFunc final : public time::Clock {
 public:
  explicit clockFunc(std::function<time::Time()> now) : now_(std::move(now)) {}
  time::Time Now() const override { return now_(); }

 private:
  std::function<time::Time()> now_;
};

// One joined error of the distinct errors of the list (joined ones flattened, the first of each text
// kept, in order); no error when nothing is left.
Error joinDistinct(const std::vector<Error>& errs);

}  // namespace veltrano::app
