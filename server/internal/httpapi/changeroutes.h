// The change feed over HTTP, and the update routes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http/mux.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The pharmacy side of the change feed.
class DataChanges {
 public:
  virtual ~DataChanges() = default;
  virtual Result<datachanges::Snapshot> Read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor) = 0;
  [[nodiscard]] virtual Error Wait(const Context& ctx, const tenant::ID& tenant, std::string_view cursor,
                                   time::Duration limit) = 0;
};

// The cursor of a feed request; a refusal is already answered when the flag is false.
std::pair<std::string, bool> changeCursor(http::ResponseWriter& w, const http::Request& r);
void writeDataChanges(http::ResponseWriter& w, const Result<datachanges::Snapshot>& snapshot);
void registerDataChangeRoutes(http::ServeMux& mux, std::shared_ptr<DataChanges> changes);

struct UpdateProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  static void JsonFields(json::Fields<UpdateProgress>& f);
};

struct ScheduledUpdate {
  std::string version;
  response::Instant notBefore;
  static void JsonFields(json::Fields<ScheduledUpdate>& f);
};

struct UpdateStatus {
  bool enabled = false;
  std::string running;
  std::string latest;
  std::optional<response::Instant> checkedAt;
  std::string phase;
  std::string ready;
  std::optional<UpdateProgress> progress;
  std::string failure;
  bool clientPackages = false;
  std::optional<ScheduledUpdate> scheduled;
  static void JsonFields(json::Fields<UpdateStatus>& f);
};

class Updates {
 public:
  virtual ~Updates() = default;
  virtual Result<UpdateStatus> Check(const Context& ctx) = 0;
  virtual Result<UpdateStatus> Download(const Context& ctx) = 0;
  virtual Result<UpdateStatus> Install(const Context& ctx) = 0;
  virtual UpdateStatus Status() = 0;
};

using updateCall = Result<UpdateStatus> (Updates::*)(const Context& ctx);

// A POST update route: a body without members, the service, the call.
void updateAction(http::ResponseWriter& w, http::Request& r, Updates* updates, updateCall call);
void registerUpdateRoutes(http::ServeMux& mux, std::shared_ptr<Updates> updates);

// An update route of the administration surface: its administrator check (background for the status
// route), the administrator's note, then the pharmacy routes' steps; call empty for the status route.
http::HandlerFn guardedUpdate(std::function<Error(http::Request&, bool background)> require,
                              std::function<void(http::ResponseWriter&)> note_server_administrator,
                              std::shared_ptr<Updates> updates, std::optional<updateCall> call);

}  // namespace veltrano::httpapi
