/*
 * Answers requests for workstation hardware with an error instead of passing them to the handler
 * behind the gate. The gate walks a fixed table of method-and-path patterns; a matching entry is
 * stored in the request as its pattern, and the error built from that pattern is written as the
 * response. A request without a match goes on to the next handler unchanged, and so do plain
 * print-document and scan-weight requests when local device support is on.
 */
#include "server/app/workstations/network_device_gate.h"

#include <array>
#include <string>
#include <string_view>

#include "agentkit/faultclass/faultclass.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kPrintDocuments = "POST /api/v1/print/documents";
constexpr std::string_view kProductDocuments = "POST /api/v1/product-types/{key}/documents/{document}";
constexpr std::string_view kScanWeight = "POST /api/v1/scan/weight";

constexpr std::array<std::string_view, 20> kLocalDeviceRoutes = {
    "GET /api/v1/scale",
    "GET /api/v1/scale/weight",
    "POST /api/v1/scale/tare",
    "POST /api/v1/scale/zero",
    "GET /api/v1/scale/ports",
    "POST /api/v1/scale/sniff",
    "GET /api/v1/qes-station",
    "GET /api/v1/qes-station/identify",
    "POST /api/v1/qes-station/sign",
    kPrintDocuments,
    "POST /api/v1/print/batch",
    "POST /api/v1/print/log/{entryId}/reprint",
    "GET /api/v1/print/printers",
    "GET /api/v1/print/status",
    "GET /api/v1/print/test",
    "POST /api/v1/print/test",
    kProductDocuments,
    "GET /api/v1/devices",
    "PUT /api/v1/devices",
    kScanWeight,
};

// The first value of the query parameter "print" is not empty.
bool asksToPrint(const http::Request& r) { return !r.URL.Query().Get("print").empty(); }

// Whole-path match of one pattern: a braced segment matches one non-empty segment; GET also matches HEAD.
bool matches(std::string_view pattern, const http::Request& r) {
  // An entry is split at its first blank: the method stands before it, the path after it.
  const std::size_t blank = pattern.find(' ');
  const std::string_view method = pattern.substr(0, blank);
  if (r.Method != method && !(method == "GET" && r.Method == "HEAD")) return false;
  std::string_view want = pattern.substr(blank + 1);
  std::string_view have = r.URL.Path;
  // Each round takes one segment from both sides. /api/v1/print/log/17/reprint matches because 17
  // fills {entryId}; /api/v1/scale/ does not match /api/v1/scale, since its last slash is still
  // unread when the pattern runs out.
  while (!want.empty() && !have.empty()) {
    if (want.front() != '/' || have.front() != '/') return false;
    want.remove_prefix(1);
    have.remove_prefix(1);
    const std::string_view w = want.substr(0, want.find('/'));
    const std::string_view h = have.substr(0, have.find('/'));
    const bool wildcard = w.size() > 2 && w.front() == '{' && w.back() == '}';
    if (wildcard ? h.empty() : w != h) return false;
    want.remove_prefix(w.size());
    have.remove_prefix(h.size());
  }
  return want.empty() && have.empty();
}

}  // namespace

Error localDeviceRoute(const http::Request& r) {
  return apperr::New("internal.unavailable")
      .Wrap(faultclass::NewEnvironmentError("app: " + r.Pattern +
                                            " is served by the workstation's local device service, not by the "
                                            "shared server"));
}

std::shared_ptr<http::Handler> networkHardwareGate(std::shared_ptr<http::Handler> next, bool localDeviceSupport) {
  return http::MakeHandler([next, localDeviceSupport](http::ResponseWriter& w, http::Request& r) {
    for (std::string_view route : kLocalDeviceRoutes) {
      if (localDeviceSupport && route == kScanWeight) continue;
      if (!matches(route, r)) continue;
      // The request is already identified, so the search ends and it goes on to next. With print=1
      // in the query it falls through to the refusal instead.
      if (localDeviceSupport && (route == kPrintDocuments || route == kProductDocuments) && !asksToPrint(r)) break;
      // localDeviceRoute reads Pattern, so this must come before the call. HEAD /api/v1/scale is
      // therefore reported as GET /api/v1/scale.
      r.Pattern = std::string(route);
      return response::Error(w, localDeviceRoute(r));
    }
    next->ServeHTTP(w, r);
  });
}

}  // namespace veltrano::app
