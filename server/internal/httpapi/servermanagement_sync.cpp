// The sync status, data freshness and refresh routes of the administration surface.
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/serversync.h"

namespace veltrano::httpapi {
namespace {

// The sync value's refresh side; nullptr without one.
ServerDataRefresh* dataRefresh(const std::shared_ptr<ServerSync>& sync) {
  return dynamic_cast<ServerDataRefresh*>(sync.get());
}

// The session as the route asks for it, then no query at all, or exactly the one allowed; false once
// answered.
bool syncAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s, bool background,
                std::string_view allowedQuery) {
  if (Error err = s.require(r, background)) {
    response::Error(w, err);
    return false;
  }
  if (!r.URL.RawQuery.empty() && r.URL.RawQuery != allowedQuery) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return false;
  }
  return true;
}

template <class T>
void answerSyncView(http::ResponseWriter& w, const Result<T>& view) {
  if (!view) {
    response::Error(w, analyticsFault(view.error()));
    return;
  }
  noteServerAdministrator(w);
  response::JSON(w, 200, *view);
}

}  // namespace

ServerSyncStatus ServerSyncStatus::WithAdditionalSources(const std::vector<analytics::NamedFreshnessInput>& sources,
                                                         time::Time now) const {
  ServerSyncStatus out = *this;
  out.AdditionalSources = analyticsFreshnessPartViews(analytics::BuildFreshnessPayload(sources, now));
  return out;
}

void ServerSyncStatus::JsonFields(json::Fields<ServerSyncStatus>& f) {
  f.Field("additionalSources", &ServerSyncStatus::AdditionalSources, json::kOmitEmpty);
  f.Field("bound", &ServerSyncStatus::Bound);
  f.Field("snapshot", &ServerSyncStatus::Snapshot);
}

void serverManagementHTTP::syncStatus(http::ResponseWriter& w, http::Request& r) const {
  if (!syncAccess(w, r, *this, true, "")) return;
  if (!sync) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  answerSyncView(w, sync->Status(r.Context()));
}

void serverManagementHTTP::dataFreshness(http::ResponseWriter& w, http::Request& r) const {
  if (!syncAccess(w, r, *this, true, "view=jobs")) return;
  ServerDataRefresh* refresh = dataRefresh(sync);
  if (refresh == nullptr) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  if (r.URL.RawQuery.empty()) {
    answerSyncView(w, refresh->Freshness(r.Context()));
  } else {
    answerSyncView(w, refresh->Jobs(r.Context()));
  }
}

void serverManagementHTTP::refreshData(http::ResponseWriter& w, http::Request& r) const {
  if (!syncAccess(w, r, *this, false, "")) return;
  ServerDataRefresh* refresh = dataRefresh(sync);
  if (refresh == nullptr) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  noteServerAdministrator(w);
  if (Error err = refresh->Refresh(r.Context())) {
    response::Error(w, analyticsFault(err));
    return;
  }
  response::NoContent(w);
}

}  // namespace veltrano::httpapi
