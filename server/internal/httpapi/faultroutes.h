// The recent server failures of a pharmacy, as the interface's diagnostics read them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct FaultEntry {
  std::string At;
  std::string Method;
  std::string Path;
  std::string Error;
};

// The ring of recent faults per pharmacy.
class FaultRecorder {
 public:
  virtual ~FaultRecorder() = default;
  virtual std::vector<FaultEntry> Recent(const tenant::ID& pharmacy, int limit) = 0;
  virtual void Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
                      std::string_view code) = 0;
};

inline constexpr int kDefaultFaultsLimit = 50;
inline constexpr int kMaxFaultsLimit = 100;

// The "limit" query parameter: 50 when empty, else a decimal integer from 1 to 100.
Result<int> faultsLimit(const http::Request& r);

void registerFaultRoutes(http::ServeMux& mux, std::shared_ptr<FaultRecorder> faults);

}  // namespace veltrano::httpapi
