// The server window's change feed: the tracker followed for the pharmacy the server is bound to (the
// staging scope while none is, the platform scope until the first read), administrative topics
// included, with the paired workstations' presence refreshed at most every 10 s.
#pragma once

#include <functional>
#include <memory>

#include "base/time/time.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/servermanagement/servermanagement.h"

namespace veltrano::app {

inline constexpr time::Duration kPresenceRefreshEvery = std::chrono::seconds(10);

class serverDataChanges final : public httpapi::ServerDataChanges {
 public:
  // refreshPresence may be absent; now: the system clock when null.
  serverDataChanges(std::shared_ptr<servermanagement::ReadRepository> bound, std::shared_ptr<datachanges::Tracker> feed,
                    std::function<Error(const Context&)> refreshPresence, std::shared_ptr<time::Clock> now = nullptr);

  Result<datachanges::Snapshot> Read(const Context& ctx, std::string_view cursor) override;
  [[nodiscard]] Error Wait(const Context& ctx, std::string_view cursor, time::Duration limit) override;

 private:
  tenant::ID scopeLocked() const;

  contextlock::Mutex mu_;
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<datachanges::Tracker> feed_;
  std::function<Error(const Context&)> refreshPresence_;
  std::shared_ptr<time::Clock> now_;
  tenant::ID scope_;
  time::Time refreshedAt_;
};

}  // namespace veltrano::app
