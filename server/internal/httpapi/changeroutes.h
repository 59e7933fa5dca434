// The change feed over HTTP, and the update routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http/mux.h"
#include "base/time/time.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

class ServerDataChanges;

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

// The timing values of every change stream, fixed for the process; only tests change them.
struct changeStreamTiming {
  time::Duration Heartbeat = std::chrono::seconds(10);
  time::Duration Lifetime = std::chrono::seconds(300);
  time::Duration WriteAllowance = std::chrono::seconds(20);  // the heartbeat and 10 s more, per frame
  time::Duration Recheck = std::chrono::seconds(10);         // the least time between access rechecks
};
changeStreamTiming currentChangeStreamTiming();
// For tests: replaces the values for streams that begin afterwards and returns the previous ones.
changeStreamTiming setChangeStreamTimingForTest(changeStreamTiming timing);

using changeRead = std::function<Result<datachanges::Snapshot>(const Context& ctx, std::string_view cursor)>;
using changeWait = std::function<Error(const Context& ctx, std::string_view cursor, time::Duration limit)>;

// Serves the feed as an event stream until its lifetime passes, the server drains, the client is gone,
// or read, wait or the optional recheck fail. A failing first read is answered as in the poll form.
void streamChanges(http::ResponseWriter& w, http::Request& r, std::string_view cursor, const changeRead& read,
                   const changeWait& wait, const std::function<Error()>& recheck);
// One frame: the snapshot as a data event, or a heartbeat comment.
[[nodiscard]] Error writeChangeFrame(http::ResponseWriter& w, const datachanges::Snapshot& snapshot, bool is_data);

// The server administrator's feed, for the administration surface: require (as background activity)
// before anything, again while a stream stays open.
http::HandlerFn serverDataChanges(std::function<Error(http::Request&, bool background)> require,
                                  std::shared_ptr<ServerDataChanges> changes);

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
