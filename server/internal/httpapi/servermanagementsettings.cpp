/*
 * Serves the shared server settings, the per-room configuration and the workflow presets to a
 * server administrator. Handlers go through settingsAccess first, which answers a refusal itself,
 * and then read on GET or decode a body and write otherwise. Changes carry a revision to the
 * settings service, which sits behind an adapter. Room and preset errors are translated by
 * stationFault before they are answered, while those of the general settings go out as they are.
 */
#include "server/internal/httpapi/servermanagementsettings.h"

#include <string>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/room_config_write.h"
#include "server/internal/httpapi/room_views.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/stations_routes.h"

namespace veltrano::httpapi {

namespace {

// Passes each call on to the shared settings without checking the pointer; NewServerSettings makes
// sure that it is not null.
class sharedServerSettings final : public ServerSettings {
 public:
  explicit sharedServerSettings(std::shared_ptr<servermanagement::SharedSettings> shared)
      : shared_(std::move(shared)) {}

  Result<servermanagement::WorkflowPresetsView> ApplyWorkflowPreset(const Context& ctx, std::string_view revision,
                                                                    std::string_view preset) override {
    return shared_->ApplyWorkflowPreset(ctx, revision, preset);
  }
  Result<servermanagement::SharedSettingsView> Read(const Context& ctx) override { return shared_->Read(ctx); }
  Result<servermanagement::SharedRoomView> Room(const Context& ctx, stations::Room room) override {
    return shared_->Room(ctx, room);
  }
  Result<servermanagement::SharedSettingsView> Update(const Context& ctx, std::string_view revision,
                                                      std::string_view patch) override {
    return shared_->Update(ctx, revision, patch);
  }
  Result<servermanagement::SharedRoomView> UpdateRoom(const Context& ctx, std::string_view revision,
                                                      stations::Room room,
                                                      const stations::SavedRoomConfig& draft) override {
    return shared_->UpdateRoom(ctx, revision, room, draft);
  }
  Result<servermanagement::WorkflowPresetsView> WorkflowPresets(const Context& ctx) override {
    return shared_->WorkflowPresets(ctx);
  }

 private:
  std::shared_ptr<servermanagement::SharedSettings> shared_;
};

// "settings" stays raw so that an absent member (empty) and a JSON null ("null") differ.
struct settingsChange {
  std::string revision;
  json::RawMessage settings;
  static void JsonFields(json::Fields<settingsChange>& f) {
    f.Field("revision", &settingsChange::revision);
    f.Field("settings", &settingsChange::settings);
  }
};

// The configuration is embedded, so its members stand beside "revision" in the same JSON object
// and not under a "body" member.
struct roomChange {
  std::string revision;
  roomConfigBody body;
  static void JsonFields(json::Fields<roomChange>& f) {
    f.Field("revision", &roomChange::revision);
    f.Embed(&roomChange::body);
  }
};

// Mirrors roomChange: the revision and the configuration's members share one object, so a client
// finds them on the level where it sends them.
struct roomAnswer {
  std::string revision;
  roomConfigView config;
  static void JsonFields(json::Fields<roomAnswer>& f) {
    f.Field("revision", &roomAnswer::revision);
    f.Embed(&roomAnswer::config);
  }
};

struct presetApplication {
  std::string revision;
  std::string preset;
  static void JsonFields(json::Fields<presetApplication>& f) {
    f.Field("revision", &presetApplication::revision);
    f.Field("preset", &presetApplication::preset);
  }
};

Error invalidParameter() { return apperr::New("request.invalid_parameter"); }

// Writes a service result as JSON with status 200, or its error. stationErrors selects whether the
// error is translated by stationFault first.
template <class T>
void answer(http::ResponseWriter& w, const Result<T>& result, bool stationErrors) {
  if (!result) {
    response::Error(w, stationErrors ? stationFault(result.error()) : result.error());
    return;
  }
  response::JSON(w, 200, *result);
}

}  // namespace

std::shared_ptr<ServerSettings> NewServerSettings(std::shared_ptr<servermanagement::SharedSettings> shared) {
  // Keeps a missing service null instead of wrapping it, because settingsAccess tests the pointer
  // to answer internal.unavailable.
  if (!shared) return nullptr;
  return std::make_shared<sharedServerSettings>(std::move(shared));
}

// Returns true when the handler may go on; on false the error answer has been written and the
// handler must return at once. The order of session, query and service decides which error is
// shown when several apply.
bool serverManagementHTTP::settingsAccess(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return false;
  }
  // These routes take no query at all. ForceQuery covers a target that ends in a bare "?", where
  // RawQuery is empty.
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
    response::Error(w, invalidParameter());
    return false;
  }
  if (!settings) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  noteServerAdministrator(w);
  return true;
}

void serverManagementHTTP::sharedSettings(http::ResponseWriter& w, http::Request& r) const {
  if (!settingsAccess(w, r)) return;
  if (r.Method == "GET") {
    answer(w, settings->Read(r.Context()), false);
    return;
  }
  settingsChange req;
  if (!response::DecodeJSON(w, r, req)) return;
  // An absent "settings" is empty and refused here, whereas a JSON null arrives as the text
  // "null", passes this test and is left to the service.
  if (req.revision.empty() || req.settings.empty()) {
    response::Error(w, invalidParameter());
    return;
  }
  // The patch is handed over as raw JSON text, so its members are not interpreted in this handler.
  answer(w, settings->Update(r.Context(), req.revision, req.settings.text), false);
}

void serverManagementHTTP::sharedRoomList(http::ResponseWriter& w, http::Request& r) const {
  if (!settingsAccess(w, r)) return;
  // The list is built without asking the service, yet settingsAccess still refuses the request
  // when no service is set.
  response::JSON(w, 200, roomListViewOf());
}

void serverManagementHTTP::sharedRoom(http::ResponseWriter& w, http::Request& r) const {
  if (!settingsAccess(w, r)) return;
  // Returns without writing when the room is not known, so it relies on stationRoomParam, which is
  // given the writer, for the answer.
  auto [room, known] = stationRoomParam(w, r);
  if (!known) return;
  // A starting value that both branches replace; the early returns below leave before it could be
  // used.
  Result<servermanagement::SharedRoomView> view = Fail(apperr::New("internal.unavailable"));
  if (r.Method == "GET") {
    view = settings->Room(r.Context(), room);
  } else {
    roomChange req;
    if (!response::DecodeJSON(w, r, req)) return;
    if (req.revision.empty()) {
      response::Error(w, invalidParameter());
      return;
    }
    // Turns the decoded body into a draft before the service is called. An error from this step is
    // answered as it is, while errors from the service pass through stationFault below.
    auto draft = roomConfigDraftOf(req.body);
    if (!draft) {
      response::Error(w, draft.error());
      return;
    }
    view = settings->UpdateRoom(r.Context(), req.revision, room, *draft);
  }
  if (!view) {
    response::Error(w, stationFault(view.error()));
    return;
  }
  // A read and a successful update share this answer, so after a write the client gets the
  // revision and configuration the service returned, not an echo of its own request.
  response::JSON(w, 200, roomAnswer{view->Revision, roomConfigViewOf(room, view->Config)});
}

void serverManagementHTTP::workflowPresets(http::ResponseWriter& w, http::Request& r) const {
  if (!settingsAccess(w, r)) return;
  if (r.Method == "GET") {
    answer(w, settings->WorkflowPresets(r.Context()), true);
    return;
  }
  presetApplication req;
  if (!response::DecodeJSON(w, r, req)) return;
  // Revision and preset go to the service as decoded. A member left out of the body arrives there
  // as an empty string, since this handler does not test for it.
  answer(w, settings->ApplyWorkflowPreset(r.Context(), req.revision, req.preset), true);
}

}  // namespace veltrano::httpapi
