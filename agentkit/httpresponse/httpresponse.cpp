/*
 * Sets the headers and request id of an HTTP answer and writes the log record for a refused or
 * failed one. The logging functions first make sure that the answer has a request id, so that the
 * record and the answer carry the same one, and then ask whether the error is nothing but a
 * cancellation, which overrides status and level. That question is settled by a bounded walk over
 * the error tree. The route is looked up along the chain of wrapped writers, while the
 * cancellation is noted only on the writer passed in.
 */
#include "agentkit/httpresponse/httpresponse.h"

#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "base/panic.h"
#include "base/rand.h"

namespace veltrano::httpresponse {
namespace {

constexpr int kMaxDepth = 64;
constexpr int kMaxWriters = 16;

// Compares by identity at each link. Depth starts at 0 and 64 is refused, so a cancellation under
// 63 wrappers still counts and one under 64 does not.
bool OnlyEnded(const Error& err, int depth, bool count_deadline) {
  if (!err || depth >= kMaxDepth) return false;
  if (err == kCanceled) return true;
  if (count_deadline && err == kDeadlineExceeded) return true;
  std::vector<Error> causes = err.node()->Causes();
  if (err.node()->WrapsMany()) {
    // Without this check a join with no causes would pass the loop untested and count as an
    // interruption.
    if (causes.empty()) return false;
    for (const Error& c : causes) {
      // Every branch must have ended this way: a cancellation joined with a real failure has to
      // stay visible as a failure.
      if (!OnlyEnded(c, depth + 1, count_deadline)) return false;
    }
    return true;
  }
  if (!causes.empty()) return OnlyEnded(causes.front(), depth + 1, count_deadline);
  return false;
}

bool OnlyEndedSafe(const Error& err, bool count_deadline) {
  try {
    return OnlyEnded(err, 0, count_deadline);
  } catch (...) {
    // Causes may be a foreign method that throws. Answering false keeps the error logged as a
    // failure instead of hiding it as a cancellation.
    return false;
  }
}

// Only the caller's cancellation (a deadline is the server's own doing and stays a failure).
bool NoteCancellation(http::ResponseWriter& w, const Error& err) {
  if (!OnlyEndedSafe(err, false)) return false;
  // The result does not depend on this cast: a writer that cannot take the note still gets its
  // record logged as a cancellation.
  if (auto* n = dynamic_cast<CancellationNoter*>(&w)) n->NoteRequestCancellation();
  return true;
}

// Goes from the outermost writer inwards and takes the first route that is not empty. The limit of
// 16 writers also ends the search if writers unwrap in a circle.
void AppendRoute(std::vector<log::Attr>& attrs, http::ResponseWriter& w) {
  http::ResponseWriter* cur = &w;
  for (int i = 0; cur != nullptr && i < kMaxWriters; ++i) {
    if (const auto* r = dynamic_cast<const DiagnosticRouter*>(cur)) {
      std::string route = r->DiagnosticRoute();
      if (!route.empty()) {
        attrs.push_back(log::String("route", std::move(route)));
        return;
      }
    }
    auto* u = dynamic_cast<http::Unwrapper*>(cur);
    if (u == nullptr) return;
    cur = u->Unwrap();
  }
}

bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

void BaseHeaders(http::ResponseWriter& w) {
  http::Header& h = w.Header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

void APIHeaders(http::ResponseWriter& w) {
  BaseHeaders(w);
  http::Header& h = w.Header();
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  h.Set("Cache-Control", "no-store");
  // Keeps an id that AdoptRequestID has set before.
  EnsureRequestID(w);
}

std::string NewRequestID() {
  Result<std::string> id = rand::HexToken(16);
  // Without a working random source nothing secure can be made; treat it as the broken platform it is.
  if (!id) Panicf("httpresponse.NewRequestID: random source failed: %v", id.error());
  return *id;
}

bool AcceptableRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Works on bytes, so each byte of a non-ASCII character fails, as do spaces and line breaks.
  for (char c : id) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

std::string EnsureRequestID(http::ResponseWriter& w) {
  http::Header& h = w.Header();
  std::string id = h.Get(kRequestIDHeader);
  if (!id.empty()) return id;
  id = NewRequestID();
  h.Set(kRequestIDHeader, id);
  return id;
}

std::string AdoptRequestID(http::ResponseWriter& w, const http::Request& r) {
  std::string id = r.Header.Get(kRequestIDHeader);
  // A missing header reads as empty, which is not acceptable, and so leads to a new id as well.
  if (!AcceptableRequestID(id)) id = NewRequestID();
  w.Header().Set(kRequestIDHeader, id);
  return id;
}

bool OnlyInterruption(const Error& err) { return OnlyEndedSafe(err, true); }

void LogProblem(http::ResponseWriter& w, std::string_view code, int status, const Error& err, const Error& cause) {
  const std::string id = EnsureRequestID(w);
  std::vector<log::Attr> attrs{log::String("requestId", id), log::String("code", std::string(code)),
                               log::Int("status", status)};
  AppendRoute(attrs, w);
  log::Logger logger = log::Default();
  // Must come before the status test: a cancelled request answered with 500 is logged at info, not
  // as an error.
  if (NoteCancellation(w, err)) {
    logger.LogAttrs(Context(), log::Level::Info, "response: request canceled", std::move(attrs));
    return;
  }
  if (status < 500) {
    if (cause) {
      attrs.push_back(log::String("error", cause.Text()));
      logger.LogAttrs(Context(), log::Level::Info, "response: request refused", std::move(attrs));
    } else {
      logger.LogAttrs(Context(), log::Level::Debug, "response: request refused", std::move(attrs));
    }
    return;
  }
  // An empty err gets a fixed text, so a record at error level always has an "error" attribute.
  attrs.push_back(log::Err(err ? err : errors::New("missing server error diagnostic")));
  logger.LogAttrs(Context(), log::Level::Error, "response: request failed", std::move(attrs));
}

void LogInternal(http::ResponseWriter& w, std::string_view code, const Error& err) {
  const std::string id = EnsureRequestID(w);
  std::vector<log::Attr> attrs{log::String("requestId", id), log::String("code", std::string(code))};
  log::Logger logger = log::Default();
  if (NoteCancellation(w, err)) {
    logger.LogAttrs(Context(), log::Level::Info, "response: request canceled", std::move(attrs));
    return;
  }
  attrs.push_back(log::Err(err ? err : errors::New("nil error passed to response.Error")));
  // Comes after the cancellation branch, so a cancelled record here has no route, unlike the one
  // from LogProblem.
  AppendRoute(attrs, w);
  logger.LogAttrs(Context(), log::Level::Error, "response: unhandled error", std::move(attrs));
}

}  // namespace veltrano::httpresponse
