/*
 * Checks which requests the gate refuses and what a refusal shows to the client and to the log. A
 * helper puts the gate in front of a handler that only notes that it was reached, serves one
 * request and returns the outcome. The table test runs it with local device support on and off;
 * the second test looks at the error itself and at the log records of a refused request.
 */
#include "server/app/workstations/network_device_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/log/log.h"
#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

// passed tells whether the handler behind the gate ran; status and body are what the client
// received from either side.
struct gateRun {
  bool passed = false;
  int status = 0;
  std::string body;
};

gateRun run(bool support, std::string_view method, std::string_view target) {
  gateRun out;
  // The handler writes to out through a reference, which works because the request is served
  // before run returns.
  auto next = http::MakeHandler([&out](http::ResponseWriter& w, http::Request&) {
    out.passed = true;
    w.WriteHeader(204);
  });
  auto gate = networkHardwareGate(next, support);
  auto r = http::NewRequest(method, target);
  http::ResponseRecorder rec;
  gate->ServeHTTP(rec, r);
  out.status = rec.Code;
  out.body = rec.Body;
  return out;
}

TEST(NetworkHardwareGate, TableWithSupportOnAndOff) {
  struct row {
    const char* method;
    const char* target;
    bool refusedOn;
    bool refusedOff;
  };
  // The last two columns are the expected refusals with support on and off. "?print=&print=1"
  // passes with support on because only the first value of print counts, and it is empty.
  const std::vector<row> rows = {
      {"GET", "/api/v1/scale", true, true},
      {"HEAD", "/api/v1/scale", true, true},
      {"GET", "/api/v1/scale/weight", true, true},
      {"POST", "/api/v1/scale/tare", true, true},
      {"POST", "/api/v1/scale/zero", true, true},
      {"GET", "/api/v1/scale/ports", true, true},
      {"POST", "/api/v1/scale/sniff", true, true},
      {"GET", "/api/v1/qes-station", true, true},
      {"GET", "/api/v1/qes-station/identify", true, true},
      {"POST", "/api/v1/qes-station/sign", true, true},
      {"POST", "/api/v1/print/documents", false, true},
      {"POST", "/api/v1/print/documents?print=1", true, true},
      {"POST", "/api/v1/print/documents?print=", false, true},
      {"POST", "/api/v1/print/documents?print=&print=1", false, true},
      {"POST", "/api/v1/print/batch", true, true},
      {"POST", "/api/v1/print/log/17/reprint", true, true},
      {"GET", "/api/v1/print/printers", true, true},
      {"GET", "/api/v1/print/status", true, true},
      {"GET", "/api/v1/print/test", true, true},
      {"POST", "/api/v1/print/test", true, true},
      {"POST", "/api/v1/product-types/flower/documents/label", false, true},
      {"POST", "/api/v1/product-types/flower/documents/label?print=yes", true, true},
      {"GET", "/api/v1/devices", true, true},
      {"PUT", "/api/v1/devices", true, true},
      {"POST", "/api/v1/scan/weight", false, true},
      // Not in the table: another method, a longer path, an empty wildcard segment.
      {"DELETE", "/api/v1/scale", false, false},
      {"POST", "/api/v1/devices", false, false},
      {"GET", "/api/v1/scale/weight/x", false, false},
      {"GET", "/api/v1/scale/", false, false},
      {"POST", "/api/v1/print/log//reprint", false, false},
      {"GET", "/api/v1/orders", false, false},
  };
  for (const auto& c : rows) {
    for (bool support : {true, false}) {
      const bool refused = support ? c.refusedOn : c.refusedOff;
      auto got = run(support, c.method, c.target);
      EXPECT_EQ(got.passed, !refused) << c.method << " " << c.target << " support " << support;
      if (refused) {
        EXPECT_EQ(got.status, 503) << c.target;
        EXPECT_NE(got.body.find("\"internal.unavailable\""), std::string::npos) << c.target;
        // The response carries the code alone; the wrapped cause must not leak into the body.
        EXPECT_EQ(got.body.find("local device service"), std::string::npos) << "the cause stays in the log";
        EXPECT_EQ(got.body.find("\"params\""), std::string::npos);
      }
    }
  }
}

TEST(NetworkHardwareGate, CauseNamesThePatternAndIsAnEnvironmentFailure) {
  auto r = http::NewRequest("HEAD", "/api/v1/scale");
  // No gate runs here, so the pattern is set by hand. The method is HEAD while the pattern says
  // GET, which shows that the text comes from Pattern.
  r.Pattern = "GET /api/v1/scale";
  Error err = localDeviceRoute(r);
  EXPECT_TRUE(apperr::HasCode(err, "internal.unavailable"));
  EXPECT_TRUE(faultclass::IsEnvironment(err));
  EXPECT_NE(err.Text().find("app: GET /api/v1/scale is served by the workstation's local device service, not by "
                            "the shared server"),
            std::string::npos)
      << err.Text();

  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger saved = log::Default();
  // The default logger is shared by the whole process, so it is replaced just for this one request
  // and put back before the checks.
  log::SetDefault(log::Logger(recorder));
  run(true, "POST", "/api/v1/qes-station/sign");
  log::SetDefault(saved);
  bool named = false;
  // The recorder's records are guarded by its mutex, so it is held while they are read.
  std::lock_guard lock(recorder->mu);
  for (const auto& rec : recorder->records) {
    for (const auto& a : rec.attrs) {
      if (a.value.Text().find("app: POST /api/v1/qes-station/sign is served by the workstation's local device "
                              "service, not by the shared server") != std::string::npos)
        named = true;
    }
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace veltrano::app
