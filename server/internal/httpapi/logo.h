// The pharmacy logo as the logo routes show it and the service behind them.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// A stored pharmacy logo.
struct StoredLogo {
  std::string ContentType;
  std::string Body;
  std::string SourceURL;
  time::Time FetchedAt;

  friend bool operator==(const StoredLogo&, const StoredLogo&) = default;
};

class LogoService {
 public:
  virtual ~LogoService() = default;
  // The stored logo; found is false when none was fetched yet.
  virtual Result<std::pair<StoredLogo, bool>> Current(const Context& ctx, const tenant::ID& tenant) = 0;
  // Fetches the logo afresh and stores it.
  virtual Result<StoredLogo> Refresh(const Context& ctx, const tenant::ID& tenant) = 0;
};

}  // namespace veltrano::httpapi
