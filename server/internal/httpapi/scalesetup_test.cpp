/*
 * Drives the scale routes through a real mux with a recording fake service, and checks the device
 * guard on its own. commissionRig builds the handlers anew for each request, while its fake
 * service keeps its settings and its call log between requests. The tests set ports, report or
 * fail on that fake, send a request through serve, then compare the status, the body and the
 * recorded calls. The call log shows which probe was chosen and that refused requests never
 * reached the service.
 */
#include "server/internal/httpapi/scalesetup.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// A plain commissioning service: ports and the unrestricted sniff only.
class plainCommission : public ScaleCommission {
 public:
  Result<std::vector<scalecommission::Port>> Ports(const Context&) override {
    // Recorded before the failure is returned, so a failing call still shows up in the log.
    calls.emplace_back("ports");
    if (fail) return Fail(fail);
    return ports;
  }
  Result<scalecommission::Report> Sniff(const Context&, std::string_view port) override {
    return answer("sniff " + std::string(port));
  }

  // Common end of all sniff probes: logs the call with its arguments, then returns the configured
  // failure or report. The prefix in the log entry is the only thing that tells the probes apart.
  Result<scalecommission::Report> answer(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return Fail(fail);
    return report;
  }

  std::vector<scalecommission::Port> ports;
  scalecommission::Report report;
  // Empty by default, which means success. Once set, it fails both the port list and every probe.
  Error fail;
  std::vector<std::string> calls;
};

// A service that offers every probe.
class fullCommission final : public plainCommission,
                             public ScaleSBICommission,
                             public ScalePNJCommission,
                             public ScaleDialectCommission {
 public:
  // Implementing this interface is what makes the route's cast succeed; plainCommission lacks it
  // and so covers the unavailable answers.
  Result<scalecommission::Report> SniffSBI(const Context&, std::string_view port) override {
    return answer("sbi " + std::string(port));
  }
  Result<scalecommission::Report> SniffPNJ(const Context&, std::string_view port) override {
    return answer("pnj " + std::string(port));
  }
  Result<scalecommission::Report> SniffDialect(const Context&, std::string_view port,
                                               std::string_view dialect) override {
    return answer("dialect " + std::string(port) + " " + std::string(dialect));
  }
};

struct commissionRig {
  // Held as plainCommission, so that tests can reach ports, report, fail and calls whichever of
  // the two fakes is in place. It can be replaced before serve is called.
  std::shared_ptr<plainCommission> commission = std::make_shared<fullCommission>();
  bool refuse = false;
  bool without_service = false;

  // Registers both routes on a fresh mux and runs one request without a network. Changes to the
  // rig's fields therefore take effect at the next call.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    // Stands in for the real guard and keeps its contract: on refusal it writes the answer itself
    // and returns false, and the handler then adds nothing.
    deviceGuard guard = [this](http::ResponseWriter& w, const http::Request&) {
      if (refuse) {
        response::Error(w, apperr::Forbidden("authz.forbidden"));
        return std::pair{tenant::ID(), false};
      }
      return std::pair{tenant::MustParse("apotheke"), true};
    };
    // Only the handlers see the null pointer. The rig keeps its fake, so a test can still read
    // calls and find it empty.
    std::shared_ptr<ScaleCommission> service = without_service ? nullptr : commission;
    http::ServeMux mux;
    mux.HandleFunc("GET /api/v1/scale/ports", scalePortsHandler(guard, service));
    mux.HandleFunc("POST /api/v1/scale/sniff", scaleSniffHandler(guard, service));
    auto r = http::NewRequest(method, target, std::move(body));
    if (method == "POST") r.Header.Set("Content-Type", "application/json");
    return http::ServeInProcess(mux, std::move(r)).value();
  }
};

// Each row sends one body and names the status, the error code and the single service call it must
// lead to. The rows cover the order of the checks, the choice of probe and the services that lack
// one.
TEST(ScaleCommissionRoutes, SniffChecksAndProbes) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    // An empty code also switches off the check of the error body, as in the "unknown member" row,
    // which fixes only the status 400.
    std::string code;  // of the error; "" for success
    std::string call;  // the service call, "" for none
    // Uses the fake without optional probes, where only a request without dialect and sbiOnly can
    // succeed.
    bool plain = false;
    bool refuse = false;
    bool without_service = false;
  };
  const std::vector<Case> cases = {
      {"guard refuses", R"({"port":"/dev/ttyUSB0"})", 403, "authz.forbidden", "", false, true},
      {"no service", R"({"port":"/dev/ttyUSB0"})", 409, "scale.agent_not_configured", "", false, false, true},
      {"unknown member", R"({"port":"/dev/ttyUSB0","baud":9600})", 400, "", ""},
      {"plain sniff", R"({"port":"/dev/ttyUSB0"})", 200, "", "sniff /dev/ttyUSB0"},
      {"sbi dialect, trimmed port", R"({"port":"  /dev/ttyS1 ","dialect":"sbi"})", 200, "", "sbi /dev/ttyS1"},
      {"sbiOnly", R"({"port":"/dev/ttyS1","sbiOnly":true})", 200, "", "sbi /dev/ttyS1"},
      {"pnj", R"({"port":"/dev/ttyS1","dialect":"pnj"})", 200, "", "pnj /dev/ttyS1"},
      {"mtsics", R"({"port":"/dev/ttyS1","dialect":"mtsics"})", 200, "", "dialect /dev/ttyS1 mtsics"},
      {"kcp", R"({"port":"/dev/ttyS1","dialect":"kcp"})", 200, "", "dialect /dev/ttyS1 kcp"},
      {"dialect in capitals", R"({"port":"/dev/ttyS1","dialect":"SBI"})", 400, "request.invalid_parameter", ""},
      {"sbi with sbiOnly", R"({"port":"/dev/ttyS1","dialect":"sbi","sbiOnly":true})", 400, "request.invalid_parameter",
       ""},
      {"blank port", R"({"port":"   ","dialect":"kcp"})", 400, "request.invalid_parameter", ""},
      {"no port", R"({})", 400, "request.invalid_parameter", ""},
      {"no pnj probe", R"({"port":"/dev/ttyS1","dialect":"pnj"})", 503, "internal.unavailable", "", true},
      {"no sbi probe", R"({"port":"/dev/ttyS1","sbiOnly":true})", 503, "internal.unavailable", "", true},
      {"no dialect probe", R"({"port":"/dev/ttyS1","dialect":"kcp"})", 503, "internal.unavailable", "", true},
      {"plain service still sniffs", R"({"port":"/dev/ttyS1"})", 200, "", "sniff /dev/ttyS1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commissionRig rig;
    // Swapped before serve, because the handlers take their copy of the pointer there.
    if (c.plain) rig.commission = std::make_shared<plainCommission>();
    rig.refuse = c.refuse;
    rig.without_service = c.without_service;
    auto got = rig.serve("POST", "/api/v1/scale/sniff", c.body);
    EXPECT_EQ(got.Code, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(got), c.code);
      EXPECT_EQ(ErrorParams(got.Body), "{}");
    }
    // Compares the whole log, so a second call or a fallback to another probe fails the test. For
    // an empty call the log must be empty: the request was stopped before the service.
    EXPECT_EQ(rig.commission->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// An API error from the service keeps its own status and code, whereas any other error becomes 502
// with scale.agent_unreachable. Both routes must translate alike.
TEST(ScaleCommissionRoutes, ServiceErrors) {
  struct Case {
    Error fail;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {apperr::Conflict("scale.port_in_use"), 409, "scale.port_in_use"},
      {errors::New("serial: not a terminal"), 502, "scale.agent_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    commissionRig rig;
    rig.commission->fail = c.fail;
    auto sniff = rig.serve("POST", "/api/v1/scale/sniff", R"({"port":"/etc/passwd"})");
    EXPECT_EQ(sniff.Code, c.status);
    EXPECT_EQ(ErrorCode(sniff), c.code);
    auto ports = rig.serve("GET", "/api/v1/scale/ports");
    EXPECT_EQ(ports.Code, c.status);
    EXPECT_EQ(ErrorCode(ports), c.code);
    // One entry per request, in the order sent: a failure is not tried again.
    EXPECT_EQ(rig.commission->calls, (std::vector<std::string>{"sniff /etc/passwd", "ports"}));
  }
  // The original error must remain attached as the cause and not be lost in the translation.
  EXPECT_FALSE(apperr::From(commissionFault(errors::New("x")))->Cause().Text().empty());
}

// Compares complete bodies as text, which fixes the names and the order of the members as well as
// the values. An empty port list must appear as [] and an empty best as "".
TEST(ScaleCommissionRoutes, PortsView) {
  struct Case {
    std::string name;
    std::vector<scalecommission::Port> ports;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"none", {}, R"({"ok":true,"ports":[],"best":""})"},
      {"first usable wins over a higher score",
       {{"A", "USB", 1, true}, {"B", "", 9, false}, {"C", "FTDI", 5, true}},
       R"({"ok":true,"ports":[{"device":"A","description":"USB","score":1,"usable":true},)"
       R"({"device":"B","description":"","score":9,"usable":false},)"
       R"({"device":"C","description":"FTDI","score":5,"usable":true}],"best":"A"})"},
      {"usable without a name is passed over",
       {{"", "", 7, true}, {"D", "", 3, true}},
       R"({"ok":true,"ports":[{"device":"","description":"","score":7,"usable":true},)"
       R"({"device":"D","description":"","score":3,"usable":true}],"best":"D"})"},
      {"none usable",
       {{"E", "", 0, false}},
       R"({"ok":true,"ports":[{"device":"E","description":"","score":0,)"
       R"("usable":false}],"best":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commissionRig rig;
    rig.commission->ports = c.ports;
    auto got = rig.serve("GET", "/api/v1/scale/ports");
    EXPECT_EQ(got.Code, 200);
    // The answer ends with a line feed after the JSON text.
    EXPECT_EQ(got.Body, c.body + "\n");
  }
  commissionRig refused;
  // The port list passes the same admission as the sniff, so both refusals are repeated for it.
  refused.refuse = true;
  EXPECT_EQ(refused.serve("GET", "/api/v1/scale/ports").Code, 403);
  commissionRig absent;
  absent.without_service = true;
  EXPECT_EQ(ErrorCode(absent.serve("GET", "/api/v1/scale/ports")), "scale.agent_not_configured");
}

// Checks that every field of a report arrives under its own name. The two results differ in most
// fields: one is readable, the other empty with an error.
TEST(ScaleCommissionRoutes, SniffView) {
  commissionRig rig;
  // Filled by position: port, outcome, baud rate, dialect, then the results.
  rig.commission->report = {"/dev/ttyS1",
                            "matched",
                            9600,
                            "sbi",
                            {{9600, "sbi", "1b50", 12, "+ 12.5 g", "2b", {"+ 12.5 g"}, true, ""},
                             {4800, "sbi", "1b50", 0, "", "", {}, false, "timeout"}}};
  auto got = rig.serve("POST", "/api/v1/scale/sniff", R"({"port":"/dev/ttyS1"})");
  EXPECT_EQ(got.Code, 200);
  EXPECT_EQ(got.Body,
            R"({"ok":true,"port":"/dev/ttyS1","verdict":{"outcome":"matched","baudRate":9600,"dialect":"sbi"},)"
            R"("results":[{"baudRate":9600,"probe":"sbi","commandHex":"1b50","bytes":12,"text":"+ 12.5 g",)"
            R"("hex":"2b","lines":["+ 12.5 g"],"readable":true,"error":""},)"
            R"({"baudRate":4800,"probe":"sbi","commandHex":"1b50","bytes":0,"text":"","hex":"","lines":[],)"
            R"("readable":false,"error":"timeout"}]})"
            "\n");
  // A report without any match is still a success: status "silent", baud rate 0 and an empty
  // result list rather than an error.
  rig.commission->report = {"/dev/ttyS1", "silent", 0, "", {}};
  EXPECT_EQ(rig.serve("POST", "/api/v1/scale/sniff", R"({"port":"/dev/ttyS1"})").Body,
            R"({"ok":true,"port":"/dev/ttyS1","verdict":{"outcome":"silent","baudRate":0,"dialect":""},"results":[]})"
            "\n");
}

// Calls deviceConfigurationTenant directly, without mux or service. A missing session gives 401, a
// platform administrator 403, and a pharmacy member gets the tenant. Each session is tried with
// and without the local device mark, which must not change the outcome.
TEST(ScaleCommissionRoutes, DeviceConfigurationGuard) {
  auth::Session pharmacist;
  pharmacist.Subject = "user-1";
  pharmacist.Scope = authz::Scope::Tenant;
  pharmacist.Tenant = tenant::MustParse("apotheke");
  pharmacist.Role = authz::Role::Pharmacist;
  // Copied first and then overwritten, so the two sessions differ only in scope, tenant and role.
  auth::Session platform = pharmacist;
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::PlatformScope;
  platform.Role = authz::Role::Admin;
  struct Case {
    std::string name;
    std::optional<auth::Session> session;
    bool local;
    int status;  // 0: let through
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, false, 401},         {"no session, local", std::nullopt, true, 401},
      {"platform administrator", platform, false, 403}, {"platform administrator, local", platform, true, 403},
      {"pharmacy member", pharmacist, false, 0},        {"pharmacy member on the local device", pharmacist, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    // Session and local mark are carried in the request's context, so both must be in place before
    // the request is built from it.
    if (c.session) ctx = withCarriedSession(ctx, carriedSession{*c.session, "key"});
    if (c.local) ctx = withLocalDevice(ctx);
    EXPECT_EQ(isLocalDevice(ctx), c.local);
    auto r = http::NewRequest("GET", "/api/v1/scale/ports").WithContext(ctx);
    http::ResponseRecorder w;
    auto [pharmacy, ok] = deviceConfigurationTenant(w, r);
    EXPECT_EQ(ok, c.status == 0);
    if (ok) {
      // The tenant is checked only after success; otherwise the recorded status is what counts.
      EXPECT_EQ(pharmacy.String(), "apotheke");
    } else {
      EXPECT_EQ(w.Code, c.status);
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
