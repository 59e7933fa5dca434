// The pharmacy logo as the logo routes show it and the service behind them.
#pragma once

#include <string>
#include <tuple>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct StoredLogo {
  std::string ContentType;
  std::string Body;
  std::string SourceURL;
  response::Instant FetchedAt;

  friend bool operator==(const StoredLogo&, const StoredLogo&) = default;
};

class LogoService {
 public:
  virtual ~LogoService() = default;
  // The stored logo and whether there is one.
  virtual std::tuple<StoredLogo, bool, Error> Current(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<StoredLogo> Refresh(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

}  // namespace veltrano::httpapi
