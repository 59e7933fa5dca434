// Scale commissioning routes: the serial ports a balance may hang on and the protocol sniff of one port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/httpapi/devices.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/scalecommission/scalecommission.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// Optional probes of a commissioning service; the sniff route asks for each when it needs it.
class ScaleSBICommission {
 public:
  virtual ~ScaleSBICommission() = default;
  // Called by the sniff route with a port that is trimmed and not empty.
  virtual Result<scalecommission::Report> SniffSBI(const Context& ctx, std::string_view port) = 0;
};
class ScalePNJCommission {
 public:
  virtual ~ScalePNJCommission() = default;
  // Reached only for dialect "pnj". A service without this interface makes that request fail as
  // unavailable.
  virtual Result<scalecommission::Report> SniffPNJ(const Context& ctx, std::string_view port) = 0;
};
class ScaleDialectCommission {
 public:
  virtual ~ScaleDialectCommission() = default;
  // The sniff route passes only "mtsics" or "kcp" as dialect, because the other two names have
  // probes of their own.
  virtual Result<scalecommission::Report> SniffDialect(const Context& ctx, std::string_view port,
                                                       std::string_view dialect) = 0;
};

using deviceGuard = std::function<std::pair<tenant::ID, bool>(http::ResponseWriter&, const http::Request&)>;

// API errors unchanged; anything else is "scale.agent_unreachable" with the error as cause.
Error commissionFault(const Error& err);

// The defaults stand for members the request leaves out. A missing port therefore arrives as an
// empty string and is refused like a blank one.
struct scaleSniffBody {
  std::string port;
  // May not be combined with a dialect that is not empty.
  bool sbiOnly = false;
  std::string dialect;
  static void JsonFields(json::Fields<scaleSniffBody>& f);
};

// Filled by position in scalePortsViewOf, so the order of the fields matters.
struct scalePortView {
  std::string device;
  std::string description;
  // Passed on for display; it does not influence the choice of best.
  std::int64_t score = 0;
  bool usable = false;
  static void JsonFields(json::Fields<scalePortView>& f);
};

struct scalePortsView {
  // Stays true, since failures are answered as errors and not with this view.
  bool ok = true;
  std::vector<scalePortView> ports;
  // Device name of the first usable port that has one, or empty if there is none.
  std::string best;
  static void JsonFields(json::Fields<scalePortsView>& f);
};

struct scaleSniffVerdict {
  std::string outcome;
  std::int64_t baudRate = 0;
  std::string dialect;
  static void JsonFields(json::Fields<scaleSniffVerdict>& f);
};

// One entry of the report. Filled by position in scaleSniffViewOf, where several neighbouring
// fields are strings, so reordering them would mix up values without a compile error.
struct scaleSniffResultView {
  std::int64_t baudRate = 0;
  std::string probe;
  std::string commandHex;
  std::int64_t bytes = 0;
  std::string text;
  std::string hex;
  std::vector<std::string> lines;
  bool readable = false;
  // Trouble with a single attempt is reported here, while the answer as a whole stays a success.
  std::string error;
  static void JsonFields(json::Fields<scaleSniffResultView>& f);
};

struct scaleSniffView {
  bool ok = true;
  std::string port;
  scaleSniffVerdict verdict;
  std::vector<scaleSniffResultView> results;
  static void JsonFields(json::Fields<scaleSniffView>& f);
};

scalePortsView scalePortsViewOf(const std::vector<scalecommission::Port>& ports);
scaleSniffView scaleSniffViewOf(const scalecommission::Report& report);

// GET "/api/v1/scale/ports" and POST "/api/v1/scale/sniff" over commission (absent: 409).
http::HandlerFn scalePortsHandler(deviceGuard guard, std::shared_ptr<ScaleCommission> commission);
http::HandlerFn scaleSniffHandler(deviceGuard guard, std::shared_ptr<ScaleCommission> commission);

}  // namespace veltrano::httpapi
