/*
 * Builds the routes an administrator can use while an installation is being recovered.
 * Construction fills one surface value marked as recovering, binds the handlers to a shared copy
 * of it and passes them through the common administration handler. Each request meets the status
 * gate first, so a failing status read is answered as unavailable before any session is looked at.
 * Behind the gate, the state routes also need a completed installation, and the progress route
 * needs a session.
 */
#include "server/internal/httpapi/servermanagement_recovery.h"

#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {
namespace {

// Runs next only while the recovery status can be read.
http::HandlerFn gated(ServerRecoveryStatusReader status, http::HandlerFn next) {
  // The status is read anew for each request and its value dropped, as only success counts. The
  // reader's own error is replaced by internal.unavailable.
  return [status = std::move(status), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!status(r.Context())) {
      response::Error(w, apperr::New("internal.unavailable"));
      return;
    }
    next(w, r);
  };
}

}  // namespace

bool recoveryManagementReady(http::ResponseWriter& w, http::Request& r, const servermanagement::Service* service) {
  if (service == nullptr) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  auto required = service->Required(r.Context());
  // A recovering installation is always a completed one.
  if (!required || *required) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  return true;
}

std::shared_ptr<http::ServeMux> serverManagementHTTP::recoveryRoutes(ServerRecoveryStatusReader status) const {
  auto mux = std::make_shared<http::ServeMux>();
  // The handlers share a copy of this object, so they stay valid after the object the method was
  // called on is gone.
  auto self = std::make_shared<const serverManagementHTTP>(*this);
  auto bind = [&](serverManagementMethod fn) { return bindServerManagement(self, fn); };
  auto ready = [&](serverManagementMethod fn) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) {
      if (recoveryManagementReady(w, r, self->service.get())) ((*self).*fn)(w, r);
    };
  };
  auto check = [self](http::Request& r, bool background) { return self->require(r, background); };
  auto recovery = [self, status](http::ResponseWriter& w, http::Request& r) {
    // Passing true marks the request as a background check, so a window that polls progress does
    // not keep its session from going idle.
    if (Error err = self->require(r, true)) {
      response::Error(w, err);
      return;
    }
    noteServerAdministrator(w);
    // The reader's own failure is not the window's business.
    auto current = status(r.Context());
    // The gate has already read the status once, but this is a second read and can fail on its
    // own.
    if (!current) {
      response::Error(w, apperr::New("internal.unavailable"));
      return;
    }
    response::JSON(w, 200, *current);
  };

  mux->HandleFunc("GET /api/v1/setup/state", gated(status, ready(&serverManagementHTTP::shellState)));
  mux->HandleFunc("GET /api/v1/server-management/state", gated(status, ready(&serverManagementHTTP::state)));
  mux->HandleFunc("POST /api/v1/server-management/login", gated(status, bind(&serverManagementHTTP::login)));
  mux->HandleFunc("POST /api/v1/server-management/logout", gated(status, bind(&serverManagementHTTP::logout)));
  mux->HandleFunc("GET /api/v1/server-management/data-changes", gated(status, serverDataChanges(check, changes)));
  mux->HandleFunc("GET /api/v1/server-management/recovery", gated(status, recovery));
  return mux;
}

Result<std::shared_ptr<http::Handler>> NewServerRecoveryManagement(
    std::shared_ptr<servermanagement::Service> service, std::shared_ptr<serveradmin::Sessions> sessions,
    std::shared_ptr<servermanagement::ReadRepository> bound, ServerRecoveryStatusReader status,
    const Options& options) {
  // Both are checked before anything is built, because the gate would otherwise call an empty
  // function.
  if (!bound || !status) return Fail(errors::New("httpapi: server recovery status is required"));
  serverManagementHTTP s;
  s.recovering = true;
  s.service = std::move(service);
  s.sessions = std::move(sessions);
  s.throttle = options.LoginThrottle;
  s.bound = std::move(bound);
  s.changes = options.ServerDataChanges;
  // Without session options the policy keeps its default value.
  if (options.Sessions) s.policy = options.Sessions->Policy;
  auto surface = std::make_shared<const serverManagementHTTP>(std::move(s));
  return serverManagementHandler(surface->recoveryRoutes(std::move(status)), options, surface);
}

}  // namespace veltrano::httpapi
