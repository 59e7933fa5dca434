// Helpers the print service's files share; not for other packages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing::internal {

// Runs a function once when the scope ends, whichever way it ends.
class atExit {
 public:
  explicit atExit(std::function<void()> f) : f_(std::move(f)) {}
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;
  ~atExit() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// What the device receives for a planned job.
DeviceJob deviceJob(const Plan& plan, const tenant::ID& pharmacy, const Document& document);

// The request of one planned document of a batch run.
Request documentRequest(const BatchRequest& run, const std::string& order, const Plan& plan);

// The code of the print fault inside err, else fallback.
std::string codeOr(const veltrano::Error& err, std::string_view fallback);

}  // namespace veltrano::printing::internal
