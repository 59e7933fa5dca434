/*
 * Answers the scale routes by turning a request into an action with a wait, running it, and
 * writing the outcome as JSON. QueryScale checks the action and wait, then passes them to the
 * remote control if there is one, or else works on the local balance. Both ways end in a Snapshot,
 * and answerScale picks the view from what the snapshot holds. A device failure travels as a code
 * inside the snapshot and is answered with status 200 and ok false, while a refused request
 * travels as an error. The handlers share one constant ScaleDeps.
 */
#include "server/internal/httpapi/scale.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/scale.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/scalesetup.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// Lower bound for a wait that is not 0: a request for 1 is raised to 3400, while 0 is left as it
// is.
constexpr std::int64_t kShortestWaitMillis = 3400;

// Only "tare" and "zero", in the device's order.
std::vector<std::string> offeredCommands(ScaleBench& balance) {
  std::vector<std::string> out;
  // ScaleCommands returns its list by value, so the strings can be moved out of it. A device
  // offering "zero", "print", "tare" yields "zero", "tare".
  for (auto& c : balance.ScaleCommands())
    if (c == scalecontrol::kActionTare || c == scalecontrol::kActionZero) out.push_back(std::move(c));
  return out;
}

// Just the weight action takes a wait, from 0 to the maximum; the other three need exactly 0, and
// an unknown action is refused. The shortest wait is not enforced here, so a direct call with
// weight and 100 passes.
bool fits(std::string_view action, std::int64_t wait) {
  if (action == scalecontrol::kActionWeight) return wait >= 0 && wait <= scalecontrol::kMaxWaitMillis;
  return (action == scalecontrol::kActionStatus || action == scalecontrol::kActionTare ||
          action == scalecontrol::kActionZero) &&
         wait == 0;
}

std::string stabilityWord(weighing::Stability s) {
  switch (s) {
    case weighing::Stability::kUnstable: return "unstable";
    case weighing::Stability::kStable: return "stable";
    default: return "unknown";
  }
}

}  // namespace

// Commands is optional in this view and is written as null when unset, which is how tare and zero
// answer.
void scaleStatusView::JsonFields(json::Fields<scaleStatusView>& f) {
  f.Field("commands", &scaleStatusView::commands);
  f.Field("ok", &scaleStatusView::ok);
  f.Field("connected", &scaleStatusView::connected);
  f.Field("simulated", &scaleStatusView::simulated);
}

// Grams is written as null when there was no reading, so clients can tell that from a weight of 0.
void scaleWeightView::JsonFields(json::Fields<scaleWeightView>& f) {
  f.Field("commands", &scaleWeightView::commands);
  f.Field("ok", &scaleWeightView::ok);
  f.Field("connected", &scaleWeightView::connected);
  f.Field("simulated", &scaleWeightView::simulated);
  f.Field("grams", &scaleWeightView::grams);
  f.Field("stable", &scaleWeightView::stable);
  f.Field("stability", &scaleWeightView::stability);
  f.Field("ready", &scaleWeightView::ready);
  f.Field("advice", &scaleWeightView::advice);
  f.Field("heldMs", &scaleWeightView::heldMs);
  f.Field("polls", &scaleWeightView::polls);
  f.Field("timedOut", &scaleWeightView::timedOut);
  f.Field("printed", &scaleWeightView::printed);
}

void scaleFaultView::JsonFields(json::Fields<scaleFaultView>& f) {
  f.Field("ok", &scaleFaultView::ok);
  f.Field("code", &scaleFaultView::code);
  f.Field("connected", &scaleFaultView::connected);
  f.Field("simulated", &scaleFaultView::simulated);
}

Result<std::int64_t> scaleWait(const net::Values& query) {
  // Get returns the first of repeated parameters, so "wait=7&wait=x" is read as 7. The string is
  // kept in a local because text is a view into it.
  const std::string first = query.Get("wait");
  std::string_view text = text::TrimSpace(first);
  if (text.empty()) return 0;
  // A leading plus sign is read as the sign of the number, as a decimal integer allows.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t wait = 0;
  // from_chars takes no plus sign, hence the removal above. A lone "+" or a "+-5" keeps its plus
  // and fails here.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wait);
  // On overflow from_chars leaves wait unchanged but moves end past the digits. A number too large
  // for 64 bits is therefore treated as the maximum, provided nothing follows it and it is not
  // negative.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size() && text.front() != '-') {
    return scalecontrol::kMaxWaitMillis;
  }
  // Comparing end with the end of the text refuses trailing characters: "1e3" parses as 1 and
  // stops at the "e".
  if (ec != std::errc() || end != text.data() + text.size() || wait < 0) {
    return Fail(apperr::InvalidParameter("wait"));
  }
  // Must come before the clamp, which would raise 0 to 3400.
  if (wait == 0) return 0;
  return std::clamp(wait, kShortestWaitMillis, scalecontrol::kMaxWaitMillis);
}

Result<scalecontrol::Snapshot> ScaleDeps::QueryScale(const Context& ctx, std::string_view action,
                                                     std::int64_t wait_millis) const {
  // Checked before the choice of device, so a bad combination reaches neither the remote nor the
  // balance.
  if (!fits(action, wait_millis)) return Fail(apperr::New("request.invalid_parameter"));
  // The remote's result is returned untouched, so its own code and simulated flag stand.
  if (Remote) return Remote->QueryScale(ctx, scalecontrol::Request{std::string(action), wait_millis});
  // The function is asked on each query and may return another balance next time. Bench is used
  // just when no function is set; a null from the function does not fall back to it. The local
  // pointer keeps the balance alive during the operation.
  std::shared_ptr<ScaleBench> balance = Balance ? Balance() : Bench;
  scalecontrol::Snapshot snap;
  snap.Simulated = Simulated;
  if (!balance) {
    snap.Code = "scale.agent_not_configured";
    return snap;
  }
  Error failed;
  if (action == scalecontrol::kActionTare) {
    failed = balance->Tare(ctx);
  } else if (action == scalecontrol::kActionZero) {
    failed = balance->Zero(ctx);
  } else if (action == scalecontrol::kActionStatus) {
    snap.Commands = offeredCommands(*balance);
  } else {
    // This branch is the weight action, as fits lets no fifth action through.
    weighing::Settlement settled = balance->Settle(ctx, std::chrono::milliseconds(wait_millis));
    const weighing::State& s = settled.State;
    // A pan below its tare without a reading is a state to show, not a failure.
    if (settled.Err && weighing::CodeOf(settled.Err) == weighing::kCodeBelowTare &&
        s.Advice == weighing::Advice::kBelowTare && !s.HasReading && !s.Ready)
      settled.Err = Error();
    // When the below-tare error was cleared above, failed stays empty and the snapshot gets a
    // Reading without a mass.
    failed = settled.Err;
    if (!failed) {
      snap.Reading = s;
      snap.Commands = offeredCommands(*balance);
    }
  }
  // Worked out after the operation, so that a reading taken by it counts. Without a clock the
  // scale is shown as not connected.
  snap.Connected = Now && weighing::ScaleConnected(balance->LastReading(), Now->Now());
  if (failed) {
    log::Warn("httpapi: the balance operation failed", log::String("error", failed.Text()));
    auto coded = apperr::From(failed);
    // A coded error keeps its code for the client. Other errors share one general code, and their
    // text goes to the log alone.
    snap.Code = coded ? std::string(coded->Code()) : std::string("scale.agent_unreachable");
    snap.Commands.clear();
  }
  return snap;
}

void answerScale(http::ResponseWriter& w, std::string_view action, const Result<scalecontrol::Snapshot>& result) {
  if (!result.has_value()) {
    response::Error(w, result.error());
    return;
  }
  const scalecontrol::Snapshot& s = *result;
  // Tested before the reading, so a snapshot with both a code and a reading is answered as a
  // fault.
  if (!s.Code.empty()) {
    response::JSON(w, 200, scaleFaultView{false, s.Code, s.Connected, s.Simulated});
    return;
  }
  if (s.Reading) {
    const weighing::State& r = *s.Reading;
    scaleWeightView v;
    v.commands = s.Commands;
    v.connected = s.Connected;
    v.simulated = s.Simulated;
    if (r.HasReading) v.grams = r.Mass.Grams();
    v.stable = r.Stable;
    v.stability = stabilityWord(r.Stability);
    v.ready = r.Ready;
    v.advice = weighing::ToString(r.Advice);
    // The cast drops fractions: 3,200,900 microseconds become 3200 milliseconds.
    v.heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Held).count();
    v.polls = r.Polls;
    v.timedOut = r.TimedOut;
    v.printed = r.Printed;
    response::JSON(w, 200, v);
    return;
  }
  // Reached for a snapshot with neither code nor reading, which includes a weight query whose
  // remote sent no reading.
  scaleStatusView v;
  v.connected = s.Connected;
  v.simulated = s.Simulated;
  // A tare or zero shows no command list.
  if (action != scalecontrol::kActionTare && action != scalecontrol::kActionZero) v.commands = s.Commands;
  response::JSON(w, 200, v);
}

void RegisterScale(recordingMux& mux, std::shared_ptr<ScaleControl> remote, std::shared_ptr<ScaleBench> bench,
                   std::function<std::shared_ptr<ScaleBench>()> balance, bool simulated,
                   std::shared_ptr<time::Clock> now, std::shared_ptr<ScaleCommission> commission) {
  auto deps = std::make_shared<const ScaleDeps>(ScaleDeps{std::move(remote), std::move(bench), std::move(balance),
                                                          simulated, std::move(now), std::move(commission)});
  // Makes a handler that owns its action name and passes a wait of 0, the one value fits accepts
  // for these actions. A wait parameter in the query is not looked at.
  auto fixed = [deps](std::string action) {
    return [deps, action = std::move(action)](http::ResponseWriter& w, http::Request& r) {
      answerScale(w, action, deps->QueryScale(r.Context(), action, 0));
    };
  };
  mux.HandleFunc("GET /api/v1/scale", fixed(std::string(scalecontrol::kActionStatus)));
  mux.HandleFunc("GET /api/v1/scale/weight", [deps](http::ResponseWriter& w, http::Request& r) {
    auto wait = scaleWait(r.URL.Query());
    // Returns before QueryScale, so a refused wait does not touch the device.
    if (!wait.has_value()) {
      response::Error(w, wait.error());
      return;
    }
    answerScale(w, scalecontrol::kActionWeight, deps->QueryScale(r.Context(), scalecontrol::kActionWeight, *wait));
  });
  mux.HandleFunc("POST /api/v1/scale/tare", fixed(std::string(scalecontrol::kActionTare)));
  mux.HandleFunc("POST /api/v1/scale/zero", fixed(std::string(scalecontrol::kActionZero)));
  // Read from deps because the commission parameter was moved from above.
  mux.HandleFunc("GET /api/v1/scale/ports", scalePortsHandler(deviceConfigurationTenant, deps->Commission));
  mux.HandleFunc("POST /api/v1/scale/sniff", scaleSniffHandler(deviceConfigurationTenant, deps->Commission));
}

}  // namespace veltrano::httpapi
