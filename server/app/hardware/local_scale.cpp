// The local scale of a workstation: commissioning, queries, the capture entry and its commit, and the
// bench operations of the local hardware service.
#include "server/app/hardware/local_scale.h"

#include <optional>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/secret.h"
#include "server/app/scale/running.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/httpapi/local_weighing_codec.h"
#include "server/internal/httpapi/scalesetup.h"
#include "server/internal/httpapi/weighingcapture.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {
namespace {

// Runs the scale of a workstation: it commissions ports, answers queries, keeps the record's
// capture entry and passes tare, zero and settling to the current bench. Work on the record or on
// a port to be commissioned goes through exclusive(), which holds access_ alone, while plain bench
// calls share it through withScale(). An uncommitted capture blocks tare and zero until
// CommitCapture marks it committed or observeCapture has seen the pan empty. Entries pass between
// their stored text and localCaptureState through captureWire, and valid() holds the rules that
// decoding does not check.
const Error& unavailable() { return keyvault::kErrStorageUnavailable; }
Error invalidParameter() { return apperr::New("request.invalid_parameter"); }
Error internalUnavailable() { return apperr::New("internal.unavailable"); }
Error capturePending() { return apperr::Conflict("scale.capture_pending"); }

// Mass is stored in milligrams and stability as the number of its enumerator, so renumbering
// weighing::Stability would change the meaning of stored entries.
struct captureValueWire {
  std::string id;
  std::int64_t mass = 0;
  std::int64_t stability = 0;
  static void JsonFields(json::Fields<captureValueWire>& f) {
    f.Field("id", &captureValueWire::id);
    f.Field("mass", &captureValueWire::mass);
    f.Field("stability", &captureValueWire::stability);
  }
};

// The entry as stored; the predecessor is an entry of its own, decoded by the same rules.
struct captureWire {
  captureValueWire value;
  std::string tenant;
  bool committed = false;
  bool emptySeen = false;
  std::string request;
  std::string requestDigest;
  std::string intentDigest;
  std::string userId;
  std::string station;
  std::string orderNumber;
  std::optional<json::RawMessage> previous;
  static void JsonFields(json::Fields<captureWire>& f) {
    f.Field("value", &captureWire::value);
    f.Field("tenant", &captureWire::tenant);
    f.Field("committed", &captureWire::committed);
    f.Field("emptySeen", &captureWire::emptySeen);
    // Empty members are left out of the text, so a committed entry, whose request has been
    // cleared, has no "request" member.
    f.Field("request", &captureWire::request, json::kOmitEmpty);
    f.Field("requestDigest", &captureWire::requestDigest, json::kOmitEmpty);
    f.Field("intentDigest", &captureWire::intentDigest, json::kOmitEmpty);
    f.Field("userId", &captureWire::userId, json::kOmitEmpty);
    f.Field("station", &captureWire::station, json::kOmitEmpty);
    f.Field("orderNumber", &captureWire::orderNumber, json::kOmitEmpty);
    f.Field("previous", &captureWire::previous, json::kOmitEmpty);
  }
};

captureWire wireOf(const localCaptureState& s) {
  captureWire w;
  w.value = {s.Value.ID, s.Value.Mass.Milligrams(), static_cast<std::int64_t>(s.Value.Stability)};
  w.tenant = s.Tenant;
  w.committed = s.Committed;
  w.emptySeen = s.EmptySeen;
  w.request = s.Request;
  w.requestDigest = s.RequestDigest;
  w.intentDigest = s.IntentDigest;
  w.userId = s.UserID;
  w.station = s.Station;
  w.orderNumber = s.OrderNumber;
  // The predecessor is encoded through hardwareEntryOf, which comes back to this function for it;
  // the nesting goes as deep as the chain does.
  if (s.Previous) w.previous = json::RawMessage(hardwareEntryOf(*s.Previous).Text);
  return w;
}

// Checks the form alone: strict JSON and the range of stability, for the entry and its
// predecessor. Whether the values belong together is left to valid(), so a caller that needs that
// must ask it too.
Result<localCaptureState> stateOf(std::string_view text) {
  captureWire w;
  if (json::Unmarshal(text, w, json::DecodeOptions::Strict(text.size(), true))) return Fail(keyvault::kErrInvalidKey);
  // Checked before the cast below, so that -1 or 3 is refused and does not become an enumeration
  // value outside 0 to 2.
  if (w.value.stability < 0 || w.value.stability > 2) return Fail(keyvault::kErrInvalidKey);
  localCaptureState s;
  s.Value.ID = std::move(w.value.id);
  s.Value.Mass = weighing::Mass(w.value.mass);
  s.Value.Stability = static_cast<weighing::Stability>(w.value.stability);
  s.Tenant = std::move(w.tenant);
  s.Committed = w.committed;
  s.EmptySeen = w.emptySeen;
  s.Request = std::move(w.request);
  s.RequestDigest = std::move(w.requestDigest);
  s.IntentDigest = std::move(w.intentDigest);
  s.UserID = std::move(w.userId);
  s.Station = std::move(w.station);
  s.OrderNumber = std::move(w.orderNumber);
  if (w.previous) {
    // A predecessor that does not decode rejects the whole entry; it is not dropped.
    auto previous = stateOf(w.previous->text);
    if (!previous) return Fail(previous.error());
    s.Previous = std::make_unique<localCaptureState>(std::move(*previous));
  }
  return s;
}

// Leaves out Previous, which sameCapture compares by walking both chains. A new field of the entry
// must be added here, or two differing entries would count as the same.
bool sameFields(const localCaptureState& a, const localCaptureState& b) {
  return a.Value == b.Value && a.Tenant == b.Tenant && a.Committed == b.Committed && a.EmptySeen == b.EmptySeen &&
         a.Request == b.Request && a.RequestDigest == b.RequestDigest && a.IntentDigest == b.IntentDigest &&
         a.UserID == b.UserID && a.Station == b.Station && a.OrderNumber == b.OrderNumber;
}

// Looks at the first and last character only: "anna " is untrimmed, "an na" is not. Empty text is
// not untrimmed either, which is why valid() tests for an empty user by itself.
bool untrimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

bool validTenant(std::string_view text) {
  auto t = networksetup::ParseServerTenant(text);
  return t && !t->IsPlatform();
}

// The one sniff operation a request needs; none when the service lacks it.
std::function<Result<scalecommission::Report>(const Context&)> snifferFor(httpapi::ScaleCommission& service,
                                                                          const scalecommission::Request& request) {
  // Port and dialect are copied into the returned function, as the request may be gone when it
  // runs. The service is held by pointer or reference and must outlive the function.
  const std::string port = request.Port;
  // Tested first, so SBIOnly decides even when the request names a dialect as well.
  if (request.SBIOnly) {
    // The cast asks whether the service also implements this optional interface. The null function
    // returned otherwise becomes "internal.unavailable" in scaleSniffer.
    auto* sbi = dynamic_cast<httpapi::ScaleSBICommission*>(&service);
    if (sbi == nullptr) return nullptr;
    return [sbi, port](const Context& ctx) { return sbi->SniffSBI(ctx, port); };
  }
  if (request.Dialect.empty()) {
    return [&service, port](const Context& ctx) { return service.Sniff(ctx, port); };
  }
  // This dialect has an interface of its own, so a service may offer it without the general
  // dialect sniffing, or the other way round.
  if (request.Dialect == "pnj") {
    auto* pnj = dynamic_cast<httpapi::ScalePNJCommission*>(&service);
    if (pnj == nullptr) return nullptr;
    return [pnj, port](const Context& ctx) { return pnj->SniffPNJ(ctx, port); };
  }
  auto* dialect = dynamic_cast<httpapi::ScaleDialectCommission*>(&service);
  if (dialect == nullptr) return nullptr;
  return [dialect, port, d = request.Dialect](const Context& ctx) { return dialect->SniffDialect(ctx, port, d); };
}

// Passes each call on to the runningScale, which it co-owns, so the scale lives at least as long
// as this adapter.
class runningLocalScale final : public localScaleRuntime {
 public:
  explicit runningLocalScale(std::shared_ptr<runningScale> scale) : scale_(std::move(scale)) {}
  std::shared_ptr<weighing::Bench> current() const override { return scale_->current(); }
  bool simulated() const override { return scale_->simulated(); }
  bool UsesDevices(const setup::Devices& d) const override { return scale_->UsesDevices(d); }
  bool ApplyDevices(const Context& ctx, const setup::Devices& d) override { return scale_->ApplyDevices(ctx, d); }
  bool runs(const setup::Devices& d) const override { return scale_->runs(d); }
  Error release() override { return scale_->release(); }
  std::string serialPortInUse() const override { return scale_->serialPortInUse(); }
  void Accept(const weighing::Measurement& m) override { scale_->Accept(m); }
  std::shared_ptr<time::Clock> clock() const override { return scale_->clock(); }

 private:
  std::shared_ptr<runningScale> scale_;
};

}  // namespace

std::shared_ptr<localScaleRuntime> localScaleOf(std::shared_ptr<runningScale> scale) {
  // Null stays null because the service tests scale_ against nullptr. An adapter around nothing
  // would pass those tests and then fail at its first call.
  if (scale == nullptr) return nullptr;
  return std::make_shared<runningLocalScale>(std::move(scale));
}

// ---- The entry ----

localCaptureState::localCaptureState(const localCaptureState& other)
    : Value(other.Value),
      Tenant(other.Tenant),
      Committed(other.Committed),
      EmptySeen(other.EmptySeen),
      Request(other.Request),
      RequestDigest(other.RequestDigest),
      IntentDigest(other.IntentDigest),
      UserID(other.UserID),
      Station(other.Station),
      OrderNumber(other.OrderNumber),
      Previous(other.Previous ? std::make_unique<localCaptureState>(*other.Previous) : nullptr) {}

localCaptureState& localCaptureState::operator=(const localCaptureState& other) {
  // Copies into a temporary and then moves it in, so a copy that throws leaves the target as it
  // was. The right-hand side must select a move assignment; without one this line would call
  // itself without end.
  if (this != &other) *this = localCaptureState(other);
  return *this;
}

// The request is a capture body: wiped with the entry.
localCaptureState::~localCaptureState() { secret::Wipe(Request); }

// Encoding the decoded bytes again must give the same text, so each digest has one accepted
// spelling. Hex in the other letter case decodes to the same 32 bytes but is refused, which lets
// digests be compared as plain strings.
bool localCaptureDigest(std::string_view text) {
  if (text.size() != 64) return false;
  auto decoded = codec::HexDecode(text);
  return decoded && decoded->size() == 32 && codec::HexEncode(*decoded) == text;
}

bool localCaptureState::valid() const {
  if (!validTenant(Tenant) || !Value.Valid()) return false;
  // Only an uncommitted entry may have a predecessor, and that one must be committed and have none
  // itself. The chain is thus at most two entries long, and the nested valid() call ends after one
  // step.
  if (Previous && (Committed || !Previous->Committed || Previous->Previous || !Previous->valid())) return false;
  if (!stations::ParseStationID(Station) || UserID.empty() || untrimmed(UserID)) return false;
  if (!localCaptureDigest(RequestDigest) || !localCaptureDigest(IntentDigest)) return false;
  if (!weighing::ParseOrderNumber(OrderNumber)) return false;
  // CommitCapture wipes the request, so a committed entry has nothing left to match against its
  // digest and must hold no request text at all.
  if (Committed) return Request.empty();
  // For an open capture the request must hash to the stored digest and also describe this very
  // capture: its ID, order number and measurement. Either check alone would let the stored fields
  // drift from the request.
  auto digest = httpapi::WeighingCaptureDigest(Request);
  return digest && *digest == RequestDigest &&
         httpapi::MatchLocalWeighingCapture(Request, Value.ID, OrderNumber, Value.Measurement());
}

bool localCaptureState::awaitsSettlement(std::string_view intentDigest) const {
  if (UserID.empty()) return false;
  // An uncommitted entry waits whatever the intent. A committed one waits just for its own intent
  // and until the pan was seen empty: the same digest with EmptySeen false gives true, another
  // digest gives false.
  return !Committed || (IntentDigest == intentDigest && !EmptySeen);
}

bool sameCapture(const localCaptureState* a, const localCaptureState* b) {
  // Two missing entries are equal, one missing entry is not. This also ends the recursion over the
  // predecessors.
  if (a == nullptr || b == nullptr) return a == b;
  return sameFields(*a, *b) && sameCapture(a->Previous.get(), b->Previous.get());
}

hardwareEntry hardwareEntryOf(const localCaptureState& state) {
  captureWire wire = wireOf(state);
  auto text = json::Marshal(wire);
  // The wire form holds its own copy of the request, which the entry's destructor does not reach.
  // It is wiped before the check below, so the failing path is covered too.
  secret::Wipe(wire.request);
  if (!text) Panicf("app: a capture entry does not encode");
  return hardwareEntry{std::move(*text)};
}

Result<localCaptureState> localCaptureStateFrom(const hardwareEntry& entry) { return stateOf(entry.Text); }

// Joins the two stages, form by stateOf and content by valid(); an entry must pass both.
bool localHardwareEntries::validCapture(std::string_view json) const {
  auto state = stateOf(json);
  return state && state->valid();
}

bool localHardwareEntries::validProfile(std::string_view json) const { return validStoredProfile(json); }

// Text that does not decode counts as not committed.
bool localHardwareEntries::committed(const hardwareEntry& capture) const {
  auto state = localCaptureStateFrom(capture);
  return state && state->Committed;
}

// ---- The service's scale operations ----

Result<networkLocalHardware::exclusiveUse> networkLocalHardware::exclusive(const Context& ctx) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::unique_lock<std::shared_mutex> access(access_);
  // Looked at after the lock, since the wait for it may have outlasted the request.
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  // The lock moves into the result and is held as long as the caller keeps it. Within that time
  // the caller must not call an operation that takes access_ again, such as Tare or Accept.
  return exclusiveUse{std::move(*op), std::move(access)};
}

Result<scalecommission::Report> networkLocalHardware::scaleSniffer(const Context& ctx,
                                                                   const scalecommission::Request& request) {
  // A port the running scale has open is refused before any sniffing starts, as a second reader on
  // it would disturb the weighing.
  if (scale_ != nullptr && sameSerialPort(scale_->serialPortInUse(), request.Port)) {
    return Fail(apperr::Conflict("scale.port_in_use"));
  }
  // Dereferences commission_ without a test, so callers must have ruled out null, as
  // commissionScale does.
  auto sniff = snifferFor(*commission_, request);
  if (!sniff) return Fail(internalUnavailable());
  return sniff(ctx);
}

Result<scalecommission::Result> networkLocalHardware::commissionScale(const Context& ctx,
                                                                      const scalecommission::Request& request) {
  // Needs nothing from the service's state, so a malformed request is turned away before it waits
  // for the lock.
  if (!request.Valid()) return Fail(invalidParameter());
  auto use = exclusive(ctx);
  if (!use) return Fail(use.error());
  const Context& opCtx = use->op.ctx();
  if (commission_ == nullptr) return Fail(internalUnavailable());
  scalecommission::Result result;
  // The result extends the request; copying that base part returns action, port and dialect
  // together with the answer.
  static_cast<scalecommission::Request&>(result) = request;
  if (request.Action == scalecommission::kActionPorts) {
    auto ports = commission_->Ports(opCtx);
    if (!ports) return Fail(ports.error());
    result.Ports = std::move(*ports);
  } else {
    auto report = scaleSniffer(opCtx, request);
    if (!report) return Fail(report.error());
    result.Report = std::move(*report);
  }
  if (Error err = opCtx.Err()) return Fail(err);
  // Checks the service's answer together with the request it belongs to. An answer that does not
  // fit is reported as unavailable and not passed on.
  if (!result.Valid()) return Fail(internalUnavailable());
  return result;
}

Result<scalecommission::Report> networkLocalHardware::sniffScale(const Context& ctx, std::string_view port,
                                                                 bool sbiOnly, std::string_view dialect) {
  scalecommission::Request request{std::string(scalecommission::kActionSniff), std::string(port), sbiOnly,
                                   std::string(dialect)};
  auto result = commissionScale(ctx, request);
  if (!result) return Fail(result.error());
  // Report is set here, because a sniff request takes the branch of commissionScale that fills it
  // or fails.
  return std::move(*result->Report);
}

Result<std::vector<scalecommission::Port>> networkLocalHardware::Ports(const Context& ctx) {
  auto result =
      commissionScale(ctx, scalecommission::Request{std::string(scalecommission::kActionPorts), {}, false, {}});
  if (!result) return Fail(result.error());
  return std::move(*result->Ports);
}

Result<scalecommission::Report> networkLocalHardware::Sniff(const Context& ctx, std::string_view port) {
  return sniffScale(ctx, port, false, "");
}

Result<scalecommission::Report> networkLocalHardware::SniffSBI(const Context& ctx, std::string_view port) {
  return sniffScale(ctx, port, true, "");
}

Result<scalecommission::Report> networkLocalHardware::SniffPNJ(const Context& ctx, std::string_view port) {
  return sniffScale(ctx, port, false, "pnj");
}

Result<scalecommission::Report> networkLocalHardware::SniffDialect(const Context& ctx, std::string_view port,
                                                                   std::string_view dialect) {
  // SBI is chosen by the flag and not by a dialect name, so the name is translated here. Without
  // this line snifferFor would look for it in the general dialect interface.
  if (dialect == "sbi") return sniffScale(ctx, port, true, "");
  return sniffScale(ctx, port, false, dialect);
}

Result<scalecontrol::Snapshot> networkLocalHardware::QueryScale(const Context& ctx,
                                                                const scalecontrol::Request& request) {
  // A query takes the exclusive lock as well, because observeCapture may write the record at the
  // end.
  auto use = exclusive(ctx);
  if (!use) return Fail(use.error());
  std::optional<localCaptureState> open;
  if (record_->capture()) {
    auto state = localCaptureStateFrom(*record_->capture());
    if (!state) return Fail(state.error());
    open = std::move(*state);
  }
  const bool command = request.Action == scalecontrol::kActionTare || request.Action == scalecontrol::kActionZero;
  // Tare and zero would shift the scale under a capture that is still open, so they are answered
  // with a pending code, as a snapshot and not as an error, without touching the scale. An invalid
  // request goes on to the query below.
  if (open && !open->Committed && !open->EmptySeen && command && request.Valid()) {
    scalecontrol::Snapshot pending;
    pending.Code = "scale.capture_pending";
    return pending;
  }
  httpapi::ScaleDeps deps;
  if (scale_ != nullptr) {
    if (auto bench = scale_->current()) deps.Bench = std::make_shared<scaleBenchHandle>(std::move(bench));
    deps.Simulated = scale_->simulated();
    deps.Now = scale_->clock();
  }
  // With no scale, or one without a clock, the system clock serves, so the query has a time source
  // in every case.
  if (deps.Now == nullptr) deps.Now = time::SystemClock();
  auto snapshot = deps.QueryScale(use->op.ctx(), request.Action, request.WaitMillis);
  if (!snapshot) return Fail(snapshot.error());
  return observeCapture(std::move(*snapshot));
}

// May save the capture entry, so the caller must hold access_ exclusively.
Result<scalecontrol::Snapshot> networkLocalHardware::observeCapture(scalecontrol::Snapshot snapshot) {
  if (!record_->capture()) return snapshot;
  auto state = localCaptureStateFrom(*record_->capture());
  if (!state) return Fail(state.error());
  // Once the empty pan is noted there is nothing left to record, which also spares a write at each
  // later query.
  if (state->EmptySeen) return snapshot;
  // Only a real scale's reading without an error code counts as proof of an empty pan; a simulated
  // or failed one leaves the entry as it is.
  if (!snapshot.Simulated && snapshot.Code.empty() && snapshot.Reading &&
      snapshot.Reading->Advice == weighing::Advice::kPanEmpty) {
    state->EmptySeen = true;
    // The predecessor was weighed on the same pan, so an empty pan now settles it too.
    if (state->Previous) state->Previous->EmptySeen = true;
    if (Error err = record_->saveState(hardwareEntryOf(*state), record_->devices())) return Fail(err);
    return snapshot;
  }
  // While the capture is open and its load may still be on the pan, the reading is withheld, so it
  // cannot be taken for a new weighing. A snapshot that already carries a code keeps it.
  if (!state->Committed && snapshot.Code.empty()) {
    snapshot.Code = "scale.capture_pending";
    snapshot.Reading.reset();
  }
  return snapshot;
}

Error networkLocalHardware::CommitCapture(const Context& ctx, const tenant::ID& tenant, std::string_view captureID,
                                          const weighing::Measurement& measurement) {
  const scalecontrol::Capture capture{std::string(captureID), measurement.Mass(), measurement.Stability()};
  if (tenant.Validate() || tenant.IsPlatform() || !capture.Valid() ||
      measurement.Source() != weighing::Source::kScale) {
    return invalidParameter();
  }
  auto use = exclusive(ctx);
  if (!use) return use.error();
  // A commit needs a real scale that is running with the devices the record names; otherwise the
  // measurement could be credited to a different instrument.
  if (scale_ == nullptr || scale_->current() == nullptr || scale_->simulated() ||
      !scale_->UsesDevices(record_->devices())) {
    return apperr::New("scale.agent_not_configured");
  }
  if (!record_->capture()) return capturePending();
  auto state = localCaptureStateFrom(*record_->capture());
  if (!state) return state.error();
  // ID, mass, stability and tenant must all match the stored entry. With another capture stored,
  // the answer is the pending conflict and the entry stays untouched.
  if (state->Value != capture || state->Tenant != tenant.String()) return capturePending();
  // Repeating a commit succeeds without a second write and without telling the scale again, so a
  // caller that lost the first answer can retry.
  if (state->Committed) return Error();
  state->Committed = true;
  // Wiped before clear(), which resets the length but need not erase the bytes. valid() also
  // demands that a committed entry has neither request nor predecessor.
  secret::Wipe(state->Request);
  state->Request.clear();
  state->Previous.reset();
  if (Error err = record_->saveState(hardwareEntryOf(*state), record_->devices())) return err;
  // Reached after a successful save, so the scale does not learn of a commit that the record
  // lacks. If the pan was already seen empty, the load is gone and the scale is not told. The
  // runtime is called directly, as the service's own Accept would take access_ again.
  if (!state->EmptySeen) scale_->Accept(measurement);
  return Error();
}

Error networkLocalHardware::withScale(const Context& ctx,
                                      const std::function<Error(const Context&, weighing::Bench&)>& fn) {
  auto op = begin(ctx);
  if (!op) return op.error();
  // Shared, so bench calls can run side by side, while commissioning, queries and commits, which
  // take access_ alone, wait for them and keep them out.
  std::shared_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return err;
  // The local pointer keeps the bench alive until fn returns, even if the runtime replaces its
  // current one meanwhile.
  std::shared_ptr<weighing::Bench> bench = scale_ != nullptr ? scale_->current() : nullptr;
  if (bench == nullptr) return unavailable();
  return fn(op->ctx(), *bench);
}

weighing::Settlement networkLocalHardware::Settle(const Context& ctx, time::Duration limit) {
  weighing::Settlement out;
  Error err = withScale(ctx, [&](const Context& opCtx, weighing::Bench& bench) {
    out = bench.Settle(opCtx, limit);
    return Error();
  });
  // Set just when the bench could not be reached; an error that the bench reported itself is
  // already in out.
  if (err) out.Err = err;
  return out;
}

Error networkLocalHardware::Tare(const Context& ctx) {
  return withScale(ctx, [](const Context& opCtx, weighing::Bench& bench) { return bench.Tare(opCtx); });
}

Error networkLocalHardware::Zero(const Context& ctx) {
  return withScale(ctx, [](const Context& opCtx, weighing::Bench& bench) { return bench.Zero(opCtx); });
}

// The error of withScale is dropped, so an empty answer can mean no reading yet, no bench or a
// service that takes no more operations.
std::optional<time::Time> networkLocalHardware::LastReading() {
  std::optional<time::Time> last;
  (void)withScale(Context::Background(), [&](const Context&, weighing::Bench& bench) {
    last = bench.LastReading();
    return Error();
  });
  return last;
}

// As with LastReading, an unreachable bench is not reported as an error; the list is simply empty.
std::vector<std::string> networkLocalHardware::ScaleCommands() {
  std::vector<std::string> commands;
  (void)withScale(Context::Background(), [&](const Context&, weighing::Bench& bench) {
    commands = bench.ScaleCommands();
    return Error();
  });
  return commands;
}

Error networkLocalHardware::Accept(const Context& ctx, const weighing::Measurement& measurement) {
  // The bench argument goes unused, but withScale has made sure that scale_ is set and has a
  // current bench before it is dereferenced here.
  return withScale(ctx, [&](const Context&, weighing::Bench&) {
    scale_->Accept(measurement);
    return Error();
  });
}

}  // namespace veltrano::app
