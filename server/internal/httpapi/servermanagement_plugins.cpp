// The plug-in, specimen and update routes of the administration surface: the plug-ins' state and switch
// for the bound pharmacy with the administration pages they bring, the blank sample documents, and the
// server's update.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagement_routes.h"

namespace veltrano::httpapi {
namespace {

// One plug-in as the routes answer it, used by the list and as the answer to a switch. changedAt
// and blocked are optional, so "no change recorded" and "not blocked" stay distinct from a zero
// date or an empty text.
struct pluginView {
  std::string id;
  std::vector<std::string> requirements;
  bool enabled = false;
  std::int64_t revision = 0;
  std::optional<response::Instant> changedAt;
  std::string changedBy;
  bool effective = false;
  std::optional<std::string> blocked;
  static void JsonFields(json::Fields<pluginView>& f) {
    f.Field("id", &pluginView::id);
    f.Field("requires", &pluginView::requirements);
    f.Field("enabled", &pluginView::enabled);
    f.Field("revision", &pluginView::revision);
    f.Field("changedAt", &pluginView::changedAt);
    f.Field("changedBy", &pluginView::changedBy);
    f.Field("effective", &pluginView::effective);
    f.Field("blocked", &pluginView::blocked);
  }
};

struct pluginListAnswer {
  std::vector<pluginView> plugins;
  static void JsonFields(json::Fields<pluginListAnswer>& f) { f.Field("plugins", &pluginListAnswer::plugins); }
};

// The only thing a switch request carries in its body. The plug-in comes from the path and the
// direction from the route, so a body cannot contradict either.
struct pluginSwitchRequest {
  std::int64_t revision = 0;
  static void JsonFields(json::Fields<pluginSwitchRequest>& f) { f.Field("revision", &pluginSwitchRequest::revision); }
};

pluginView pluginViewOf(const pluginhost::Status& status) {
  pluginView v;
  v.id = status.ID;
  v.requirements = status.Requires;
  v.enabled = status.Enabled;
  v.revision = status.Revision;
  // A zero time leaves changedAt unset instead of handing out the zero date as if it were a real
  // change.
  if (!status.ChangedAt.IsZero()) v.changedAt = response::Instant(status.ChangedAt);
  v.changedBy = status.ChangedBy;
  v.effective = status.Effective;
  // An empty reason becomes no value at all, so a client can test for presence alone.
  if (!status.Blocked.empty()) v.blocked = std::string(status.Blocked);
  return v;
}

bool pluginsReady(http::ResponseWriter& w, const serverManagementHTTP& s) {
  return administrationReady(w, s.plugins != nullptr);
}

// The list and switch routes take no query; a plug-in's own routes leave it to the plug-in.
bool pluginsAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  // The checks run left to right and stop at the first refusal, which has then already answered
  // the request. The session comes first, so a caller without one learns nothing about the query
  // rule or whether plug-ins are available.
  return administratorForeground(w, r, s) && !refusedAnyQuery(w, r) && pluginsReady(w, s);
}

bool pluginAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  return administratorForeground(w, r, s) && pluginsReady(w, s);
}

// A failed listing is answered as the service's own error. An empty list is still a success and
// gives an answer with no plug-ins in it.
void pluginList(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!pluginsAccess(w, r, s)) return;
  auto list = s.plugins->List(r.Context());
  if (!list) return response::Error(w, list.error());
  pluginListAnswer answer;
  for (const pluginhost::Status& status : *list) answer.plugins.push_back(pluginViewOf(status));
  response::JSON(w, 200, answer);
}

// Shared by both switch routes, which differ only in enable. The body is decoded after the access
// checks, and the revision from it goes to Switch beside the id, so the service can compare it
// with the one it holds. The answer is the status Switch returned, which spares the client a
// second list call.
void pluginSwitch(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s, bool enable) {
  if (!pluginsAccess(w, r, s)) return;
  pluginSwitchRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto status = s.plugins->Switch(r.Context(), r.PathValue("id"), enable, body.revision);
  if (!status) return response::Error(w, status.error());
  response::JSON(w, 200, pluginViewOf(*status));
}

void pluginEnable(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  pluginSwitch(w, r, s, true);
}

void pluginDisable(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  pluginSwitch(w, r, s, false);
}

// Wraps a plug-in's own page handler in the administrator check. The plug-in's name and handler
// are copied into the closure and the surface is held by shared pointer, because the closure
// outlives the registration loop that passes route by reference.
http::HandlerFn pluginAdministration(std::shared_ptr<const serverManagementHTTP> s, const PluginRoute& route) {
  return [s = std::move(s), plugin = route.Plugin, inner = route.Handler](http::ResponseWriter& w, http::Request& r) {
    if (!pluginAccess(w, r, *s)) return;
    // Admission is asked on each request, not at registration. The route therefore stays
    // registered whatever the plug-in's state, and a refusal appears as an error answer.
    auto admitted = s->plugins->Admit(r.Context(), plugin);
    if (!admitted) return response::Error(w, admitted.error());
    // The plug-in's handler must see the context that Admit returned, not the request's original
    // one. The copy is a named local because handlers take the request by non-const reference.
    http::Request carried = r.WithContext(*admitted);
    inner(w, carried);
  };
}

// Answers a sample document by its name in the path. Errors from the specimen service pass through
// printFault first.
void specimen(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!administratorForeground(w, r, s) || refusedAnyQuery(w, r)) return;
  if (!administrationReady(w, s.specimens != nullptr)) return;
  auto document = s.specimens->Specimen(r.Context(), r.PathValue("name"));
  if (!document) return response::Error(w, printFault(document.error()));
  printWritePDF(w, document->Name, document->Format, document->Bytes);
}

}  // namespace

void registerSpecimens(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s) {
  mux.HandleFunc("GET /api/v1/server-management/specimens/{name}", administrationHandler(s, specimen));
}

void registerUpdates(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s) {
  // Captures the shared pointer by value, since the guarded handlers keep this check after
  // registration has returned. The background flag is passed through, so the guard decides how the
  // request counts for the session.
  auto check = [s](http::Request& r, bool background) { return s->require(r, background); };
  // Captures by reference, which holds only because it is called inside this function and not
  // kept.
  auto route = [&](std::string pattern, std::optional<updateCall> call) {
    mux.HandleFunc(std::move(pattern), guardedUpdate(check, noteServerAdministrator, s->updates, call));
  };
  // The plain read passes no call. The three posts below each name the Updates member to run, so
  // all four share one guard.
  route("GET /api/v1/server-management/updates", std::nullopt);
  route("POST /api/v1/server-management/updates/check", &Updates::Check);
  route("POST /api/v1/server-management/updates/download", &Updates::Download);
  route("POST /api/v1/server-management/updates/install", &Updates::Install);
}

void registerPlugins(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s) {
  mux.HandleFunc("GET /api/v1/server-management/plugins", administrationHandler(s, pluginList));
  mux.HandleFunc("POST /api/v1/server-management/plugins/{id}/enable", administrationHandler(s, pluginEnable));
  mux.HandleFunc("POST /api/v1/server-management/plugins/{id}/disable", administrationHandler(s, pluginDisable));
  // These patterns come from the plug-ins themselves, and each is wrapped by pluginAdministration,
  // so a plug-in's page cannot be reached without the administrator check and admission.
  for (const PluginRoute& route : s->pluginRoutes) mux.HandleFunc(route.Pattern, pluginAdministration(s, route));
}

}  // namespace veltrano::httpapi
