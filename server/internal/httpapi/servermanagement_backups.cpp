// The backup routes: list, manual backup, status and second folder.
#include "server/internal/httpapi/servermanagement_backups.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {
namespace {

// Goes out with every publish from these routes; tests see it as "__platform__/backups", the scope
// followed by the topic.
constexpr std::string_view kBackupsTopic = "backups";

struct serverBackupView {
  std::string name, kind;
  response::Instant createdAt;
  std::int64_t sizeBytes = 0;
  static void JsonFields(json::Fields<serverBackupView>& f) {
    f.Field("name", &serverBackupView::name);
    f.Field("kind", &serverBackupView::kind);
    f.Field("createdAt", &serverBackupView::createdAt);
    f.Field("sizeBytes", &serverBackupView::sizeBytes);
  }
};

// Converts the time to UTC before it goes out, so a backup made at 03:00+01:00 is listed as
// 02:00Z.
serverBackupView viewOf(const ServerBackup& b) {
  return {b.Name, b.Kind, response::Instant(b.CreatedAt.UTC()), b.SizeBytes};
}

struct backupListView {
  std::vector<serverBackupView> backups;
  static void JsonFields(json::Fields<backupListView>& f) { f.Field("backups", &backupListView::backups); }
};

struct backupRunView {
  response::Instant at;
  std::string result;
  static void JsonFields(json::Fields<backupRunView>& f) {
    f.Field("at", &backupRunView::at);
    f.Field("result", &backupRunView::result);
  }
};

// An empty name or error is left out of the answer rather than sent as "". A failed copy without a
// name therefore shows only at, result and error.
struct backupCopyView {
  response::Instant at;
  std::string name, result, error;
  static void JsonFields(json::Fields<backupCopyView>& f) {
    f.Field("at", &backupCopyView::at);
    f.Field("name", &backupCopyView::name, json::kOmitEmpty);
    f.Field("result", &backupCopyView::result);
    f.Field("error", &backupCopyView::error, json::kOmitEmpty);
  }
};

// Serves both as the body a PUT sends and as the answer to GET and PUT.
struct folder {
  std::string path;
  static void JsonFields(json::Fields<folder>& f) { f.Field("path", &folder::path); }
};

// lastCopy stays in the answer as null while there has been no copy, so a client can rely on the
// key.
struct secondaryFolderView {
  std::string path;
  std::optional<backupCopyView> lastCopy;
  static void JsonFields(json::Fields<secondaryFolderView>& f) {
    f.Field("path", &secondaryFolderView::path);
    f.Field("lastCopy", &secondaryFolderView::lastCopy);
  }
};

struct restoreStateView {
  bool allowed = false;
  std::string blocker;
  static void JsonFields(json::Fields<restoreStateView>& f) {
    f.Field("allowed", &restoreStateView::allowed);
    f.Field("blocker", &restoreStateView::blocker, json::kOmitEmpty);
  }
};

struct backupStatusView {
  std::optional<serverBackupView> lastAutomaticBackup;
  std::optional<backupRunView> lastRun;
  secondaryFolderView secondaryFolder;
  restoreStateView restore;
  static void JsonFields(json::Fields<backupStatusView>& f) {
    f.Field("lastAutomaticBackup", &backupStatusView::lastAutomaticBackup);
    f.Field("lastRun", &backupStatusView::lastRun);
    f.Field("secondaryFolder", &backupStatusView::secondaryFolder);
    f.Field("restore", &backupStatusView::restore);
  }
};

std::string_view resultWord(bool failed) { return failed ? "failed" : "ok"; }

// A zero time means that the run or copy has not happened, and the matching optional stays empty
// and goes out as null. Only with a time set is the failed flag turned into "ok" or "failed";
// otherwise a fresh installation would report a successful run.
backupStatusView statusViewOf(const ServerBackupStatus& s) {
  backupStatusView v;
  if (s.LastAutomatic) v.lastAutomaticBackup = viewOf(*s.LastAutomatic);
  if (!s.LastRunAt.IsZero())
    v.lastRun = backupRunView{response::Instant(s.LastRunAt.UTC()), std::string(resultWord(s.LastRunFailed))};
  v.secondaryFolder.path = s.SecondaryFolder;
  if (!s.LastCopyAt.IsZero()) {
    v.secondaryFolder.lastCopy = backupCopyView{response::Instant(s.LastCopyAt.UTC()), s.LastCopyName,
                                                std::string(resultWord(s.LastCopyFailed)), s.LastCopyError};
  }
  v.restore = {s.RestoreAllowed, s.RestoreBlocker};
  return v;
}

// Does nothing without a publisher. The topics sit in a local array, so the span is valid only
// during the call. Handlers call this after the change has succeeded.
void publishBackups(const serverManagementHTTP& s) {
  if (!s.changePublisher) return;
  const std::string_view topics[] = {kBackupsTopic};
  s.changePublisher->Publish(tenant::PlatformScope, topics);
}

}  // namespace

// The gate each handler here passes first. On false the error response is already written, so the
// caller must return without writing another. On true both service and backups are set and may be
// dereferenced unchecked.
bool serverManagementHTTP::backupsReady(http::ResponseWriter& w, http::Request& r, bool background) const {
  if (Error err = require(r, background)) {
    response::Error(w, err);
    return false;
  }
  // Runs only once require has accepted the request.
  noteServerAdministrator(w);
  if (!service) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  // Only the error matters here. Because this comes before the check of backups, an unfinished
  // installation is reported as such even when backups is null as well.
  if (auto loaded = service->Load(r.Context()); !loaded) {
    response::Error(w, loaded.error());
    return false;
  }
  if (!backups) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  return true;
}

// Passes true as background: polling the list must not keep a session alive.
void serverManagementHTTP::backupList(http::ResponseWriter& w, http::Request& r) const {
  if (!backupsReady(w, r, true)) return;
  auto listed = backups->List(r.Context());
  if (!listed) {
    response::Error(w, listed.error());
    return;
  }
  backupListView view;
  view.backups.reserve(listed->size());
  for (const ServerBackup& b : *listed) view.backups.push_back(viewOf(b));
  response::JSON(w, 200, view);
}

// Passes false, since making a backup is a deliberate act and counts as use of the session.
void serverManagementHTTP::backupCreate(http::ResponseWriter& w, http::Request& r) const {
  if (!backupsReady(w, r, false)) return;
  emptyRequest req;
  // Decoding comes before Create, so a body with unknown content is refused without a backup being
  // made.
  if (!response::DecodeJSON(w, r, req)) return;
  auto made = backups->Create(r.Context());
  if (!made) {
    response::Error(w, made.error());
    return;
  }
  // Reached only after a successful Create; a failed attempt announces nothing.
  publishBackups(*this);
  response::JSON(w, 201, viewOf(*made));
}

void serverManagementHTTP::backupStatus(http::ResponseWriter& w, http::Request& r) const {
  if (!backupsReady(w, r, true)) return;
  auto status = backups->Status(r.Context());
  if (!status) {
    response::Error(w, status.error());
    return;
  }
  response::JSON(w, 200, statusViewOf(*status));
}

void serverManagementHTTP::backupSecondaryFolder(http::ResponseWriter& w, http::Request& r) const {
  const bool put = r.Method == "PUT";
  // A GET counts as background and a PUT does not, which is why the method is looked at before the
  // gate.
  if (!backupsReady(w, r, !put)) return;
  if (put) {
    folder req;
    if (!response::DecodeJSON(w, r, req)) return;
    if (Error err = backups->SetSecondaryFolder(r.Context(), req.path)) {
      response::Error(w, err);
      return;
    }
    // Announced before the read-back below, so listeners hear of the stored change even if that
    // read fails.
    publishBackups(*this);
  }
  // Both methods answer what is stored, not what was sent. A PUT of "  /mnt/nas  " can thus answer
  // "/mnt/nas".
  auto stored = backups->SecondaryFolder(r.Context());
  if (!stored) {
    response::Error(w, stored.error());
    return;
  }
  response::JSON(w, 200, folder{*stored});
}

void serverManagementHTTP::registerBackups(http::ServeMux& mux,
                                           const std::shared_ptr<const serverManagementHTTP>& self) const {
  // Captures self by reference, which is fine only because bind is used within this call and not
  // kept.
  auto bind = [&self](serverManagementMethod fn) { return bindServerManagement(self, fn); };
  mux.HandleFunc("GET /api/v1/server-management/backups", bind(&serverManagementHTTP::backupList));
  mux.HandleFunc("POST /api/v1/server-management/backups", bind(&serverManagementHTTP::backupCreate));
  mux.HandleFunc("GET /api/v1/server-management/backups/status", bind(&serverManagementHTTP::backupStatus));
  mux.HandleFunc("GET /api/v1/server-management/backups/secondary-folder",
                 bind(&serverManagementHTTP::backupSecondaryFolder));
  // Shares its handler with the GET above; the handler tells them apart by r.Method.
  mux.HandleFunc("PUT /api/v1/server-management/backups/secondary-folder",
                 bind(&serverManagementHTTP::backupSecondaryFolder));
  mux.HandleFunc("GET /api/v1/server-management/backups/{name}/file", bind(&serverManagementHTTP::backupDownload));
  mux.HandleFunc("POST /api/v1/server-management/backups/restore", bind(&serverManagementHTTP::backupRestore));
}

}  // namespace veltrano::httpapi
