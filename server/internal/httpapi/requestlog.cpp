/*
 * Wraps a handler so that its request is logged whether it returns or throws. logRequests puts a
 * statusRecorder around the writer, inner layers answer and leave notes through it, and
 * logOneRequest turns that state into status, level and attributes before passing the same values
 * to the hook. The recorder lives on the request's stack, so no pointer to it may outlive the
 * handler call.
 */
#include "server/internal/httpapi/requestlog.h"

#include <memory>
#include <vector>

#include "server/internal/apperr/registry.h"

namespace veltrano::httpapi {

// A later status is dropped here and never reaches the inner writer. After a bare Write the answer
// counts as started too, so WriteHeader(500) then changes nothing.
void statusRecorder::WriteHeader(int code) {
  if (written_) return;
  status_ = code;
  written_ = true;
  w_->WriteHeader(code);
}

// Leaves status_ at 200, the status HTTP implies for a body sent without WriteHeader.
Result<std::size_t> statusRecorder::Write(std::string_view data) {
  written_ = true;
  return w_->Write(data);
}

void statusRecorder::NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                                  const tenant::ID& t) {
  activity_ = requestActivity{std::string(user_id), std::string(role), std::string(device_id), t};
  // activity_ is replaced whole, but an empty tenant must not wipe one noted earlier through
  // NoteTenant.
  if (!t.IsZero()) tenant_ = t;
}

void logOneRequest(const log::Logger& logger, const afterRequestLine& after, const http::Request& r,
                   statusRecorder& rec, bool panicking, time::Time start, Clock::time_point started) {
  // An answer that has started keeps its real status; 499 stands only for requests that got none.
  const bool canceled = !panicking && !rec.written() && (rec.canceled() || errors::Is(r.Context().Err(), kCanceled));
  const int status = canceled ? 499 : panicking ? 500 : rec.status();
  log::Level level = status >= 500 ? log::Level::Error : status >= 400 ? log::Level::Warn : log::Level::Info;
  // Covers a 503 written after a noted cancellation: the status stays, the level drops from Error
  // to Info.
  if (!panicking && (rec.canceled() || canceled)) level = log::Level::Info;
  std::string code = canceled ? std::string() : panicking ? std::string("internal.error") : rec.code();

  std::vector<log::Attr> attrs{
      log::String("method", r.Method),
      log::String("path", r.URL.Path),
      log::Int("status", status),
      log::Duration("duration", Clock::now() - started),
      log::String("requestId", rec.Header().Get(httpresponse::kRequestIDHeader)),
  };
  const requestActivity& a = rec.activity();
  if (!a.UserID.empty()) attrs.push_back(log::String("userId", a.UserID));
  if (!a.Role.empty()) attrs.push_back(log::String("role", a.Role));
  if (!a.Tenant.IsZero()) attrs.push_back(log::String("tenant", a.Tenant.String()));
  if (!a.DeviceID.empty()) attrs.push_back(log::String("deviceId", a.DeviceID));
  if (!code.empty()) {
    attrs.push_back(log::String("code", code));
    if (auto n = apperr::NumberOf(code)) attrs.push_back(log::String("number", "VT-" + std::to_string(n->Int())));
  }
  if (panicking) attrs.push_back(log::Bool("panicked", true));
  if (canceled) attrs.push_back(log::Bool("canceled", true));
  if (status == 413 || status == 415) {
    attrs.push_back(log::String("contentType", r.Header.Get("Content-Type")));
    attrs.push_back(log::Int64("contentLength", r.ContentLength));
  }
  logger.LogAttrs(r.Context(), level, "request", std::move(attrs));

  if (after) after(r, rec, requestOutcome{start, r.Method, status, code, panicking, canceled});
}

http::Middleware logRequests(std::optional<log::Logger> logger, afterRequestLine after) {
  return [logger, after](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([logger, after, next](http::ResponseWriter& w, http::Request& r) {
      const log::Logger& l = logger ? *logger : log::Default();
      const time::Time start = time::Now();
      const Clock::time_point started = Clock::now();
      statusRecorder rec(w);
      try {
        next->ServeHTTP(rec, r);
      } catch (...) {
        // Logged before the rethrow, so outer steps still receive the original exception.
        logOneRequest(l, after, r, rec, true, start, started);
        throw;
      }
      logOneRequest(l, after, r, rec, false, start, started);
    });
  };
}

}  // namespace veltrano::httpapi
