// The request log step: one record "request" for every request that passes the handler, with its
// status, duration, acting user and error code, written also while a panic passes through. The status
// recorder it puts around the writer collects what inner layers note about the answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// Who acted in a request, as the activity note tells the recorder.
struct requestActivity {
  std::string UserID;
  std::string Role;
  std::string DeviceID;
  tenant::ID Tenant;
};

// The writer of the request log step. Only the first status counts; the notes of inner layers are
// kept for the request line. Single-threaded: a budgeted writer beneath serialises its own calls.
class statusRecorder final : public http::ResponseWriter,
                             public http::Unwrapper,
                             public response::ErrorCodeNoter,
                             public response::TenantNoter,
                             public response::ActivityNoter,
                             public httpresponse::CancellationNoter,
                             public httpresponse::DiagnosticRouter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(&w) {}

  http::Header& Header() override { return w_->Header(); }
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  http::ResponseWriter* Unwrap() override { return w_; }

  void NoteErrorCode(std::string_view code) override { code_ = code; }
  void NoteRequestCancellation() override { canceled_ = true; }
  std::string DiagnosticRoute() const override { return route_; }
  void NoteTenant(const tenant::ID& t) override { tenant_ = t; }
  void NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                    const tenant::ID& t) override;
  // The registered route pattern, set by the route note.
  void SetRoute(std::string route) { route_ = std::move(route); }

  const requestActivity& activity() const { return activity_; }
  const std::string& route() const { return route_; }
  int status() const { return status_; }
  bool written() const { return written_; }
  bool canceled() const { return canceled_; }
  const std::string& code() const { return code_; }
  const tenant::ID& tenant() const { return tenant_; }

 private:
  http::ResponseWriter* w_;
  requestActivity activity_;
  std::string route_;
  int status_ = 200;
  bool written_ = false;
  bool canceled_ = false;
  std::string code_;
  tenant::ID tenant_;
};

// What the request line said, handed on after it was written.
struct requestOutcome {
  time::Time Start;  // when the request log step began
  std::string Method;
  int Status = 0;
  std::string Code;
  bool Panicking = false;
  bool Canceled = false;
};

// Runs after the request line: the activity recording and the fault note.
using afterRequestLine =
    std::function<void(const http::Request& r, const statusRecorder& rec, const requestOutcome& outcome)>;

// The request log step; after (may be empty) runs once the line is written.
http::Middleware logRequests(std::optional<log::Logger> logger, afterRequestLine after);

// Writes the request line for r and calls after; the request-log steps of other chains call it too.
void logOneRequest(const log::Logger& logger, const afterRequestLine& after, const http::Request& r,
                   statusRecorder& rec, bool panicking, time::Time start, Clock::time_point started);

}  // namespace veltrano::httpapi
