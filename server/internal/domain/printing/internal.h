// Helpers the print service's files share; not for other packages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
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

// A station profile slot of its own for a document type, or none (the profile's default applies).
stations::Document stationDocumentOf(documents::Type t);

// Hands the job to the device: a dispatcher's report, else a plain send with an empty report.
std::pair<Dispatch, veltrano::Error> dispatchTo(Device& device, const Context& ctx, const DeviceJob& job);

// The code of the print fault inside err, else fallback.
std::string codeOr(const veltrano::Error& err, std::string_view fallback);

}  // namespace veltrano::printing::internal
