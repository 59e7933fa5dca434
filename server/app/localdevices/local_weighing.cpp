/*
 * Answers weighing requests from the desktop by passing them to the server, and keeps a local
 * record of each one whose mass comes from the scale. Such a capture is saved before it is
 * submitted, so an answer that gets lost leaves an entry behind, and a later request settles that
 * entry before a new capture is made. An accepted capture is committed locally and a clearly
 * refused one is discarded; in doubt the entry stays. One lock is held from reading the entry to
 * writing the answer, and request and answer bodies are wiped after use.
 */
#include "server/app/localdevices/local_weighing.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/defer.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "base/secret.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {
namespace {

Error capturePending() { return apperr::Conflict("scale.capture_pending"); }

// Passes each call on unchanged. It shares ownership of the handler, so the handler lives at least
// as long as this adapter.
class linkServer final : public desktopWeighingServer {
 public:
  explicit linkServer(std::shared_ptr<networkclient::Handler> link) : link_(std::move(link)) {}
  Result<networkclient::WeighingAnswer> CancelWeighingCapture(const Context& ctx, std::string_view captureID,
                                                              std::string_view requestDigest) override {
    return link_->CancelWeighingCapture(ctx, captureID, requestDigest);
  }
  Result<networkclient::WeighingAnswer> ReadWeighingCapture(const Context& ctx, std::string_view captureID) override {
    return link_->ReadWeighingCapture(ctx, captureID);
  }
  Result<networkclient::WeighingAnswer> SubmitWeighing(const Context& ctx, std::string body) override {
    return link_->SubmitWeighing(ctx, std::move(body));
  }
  Result<networkclient::LocalActor> VerifiedLocalActor(const Context& ctx) override {
    return link_->VerifiedLocalActor(ctx);
  }

 private:
  std::shared_ptr<networkclient::Handler> link_;
};

// The status a failed exchange carries (401 for a refused session), else 0.
int failedStatus(const Error& err) {
  // The 0 for other errors equals no HTTP status, so callers can compare the value with 401
  // directly.
  const auto* f = errors::As<networkclient::ExchangeFailure>(err);
  return f ? f->Status : 0;
}

// Zeroes an answer body once it has been written or inspected.
struct wipedAnswer {
  Result<networkclient::WeighingAnswer> answer;
  // References to the answer must not outlive this object. Instances declared const are wiped too,
  // since members are not const inside a destructor.
  ~wipedAnswer() {
    if (answer) secret::Wipe(answer->Body);
  }
};

}  // namespace

std::shared_ptr<desktopWeighingServer> linkWeighingServer(std::shared_ptr<networkclient::Handler> link) {
  return std::make_shared<linkServer>(std::move(link));
}

struct networkDesktopWeighing::request {
  // Holds references only, so it is valid just for the ServeHTTP call that owns the context, the
  // actor and the decoded request.
  const Context& ctx;
  const networkclient::LocalActor& actor;
  const httpapi::LocalWeighingRequest& weighing;
};

// Names the order whose capture is still open. If the order number cannot be carried as a
// parameter, the plain pending conflict is returned instead.
Error captureOpen(const localCaptureState& entry) {
  auto params = apperr::NewParams({{"orderNumber", entry.OrderNumber}});
  if (!params) return capturePending();
  return apperr::Conflict("scale.capture_open").WithParams(*params);
}

// True only for a 4xx answer whose JSON body has a non-empty error.code. A 409 with
// {"error":{"code":"x"}} counts; a 404 with an HTML page or any 5xx does not, because it leaves
// open what became of the weighing, and the entry has to stay.
bool definitiveWeighingRefusal(int status, std::string_view body, bool /*unsubmitted*/) {
  if (status < 400 || status > 499) return false;
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return false;
  const json::Value* e = v->Find("error");
  if (e == nullptr || !e->IsObject()) return false;
  const json::Value* code = e->Find("code");
  return code != nullptr && code->IsString() && !code->Text().empty();
}

void localWeighingError(http::ResponseWriter& w, const Error& err) {
  // Tested before the application codes, so an ended session is reported as auth.required whatever
  // else the error carries.
  if (errors::Is(err, networkclient::kErrLocalSessionEnded))
    return response::Error(w, apperr::Unauthenticated("auth.required"));
  if (apperr::From(err)) return response::Error(w, err);
  networkDesktopError(w, err, kLocalWeighingAnswerLimit);
}

// An error takes precedence and the status and body are then ignored, which is why callers may
// pass 0 and an empty body along with one.
void writeLocalWeighingAnswer(http::ResponseWriter& w, int status, std::string_view body, bool /*unsubmitted*/,
                              const Error& err) {
  if (err) return localWeighingError(w, err);
  w.Header().Set("Content-Type", std::string(response::kJSONContentType));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// An empty optional means that no capture is stored, which is different from failing to read it.
// The returned state is separate from the record and carries the request body, which ServeHTTP
// wipes.
Result<std::optional<localCaptureState>> networkLocalHardware::captureState(const Context& ctx) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  // Waiting for the lock can take time, so the context is checked again once the lock is held.
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  if (!record_->capture()) return std::optional<localCaptureState>();
  auto state = localCaptureStateFrom(*record_->capture());
  if (!state) return Fail(state.error());
  return std::optional<localCaptureState>(std::move(*state));
}

// Stores a new capture ahead of its submission. The entry must be valid, uncommitted and carry a
// request, and the scale in use must be a real one that matches the recorded devices.
Error networkLocalHardware::prepareLocalWeighing(const Context& ctx, const localCaptureState& entry) {
  if (!entry.valid() || entry.Committed || entry.EmptySeen || entry.Request.empty())
    return apperr::New("request.invalid_parameter");
  auto use = exclusive(ctx);
  if (!use) return use.error();
  if (scale_ == nullptr || scale_->current() == nullptr || scale_->simulated() ||
      !scale_->UsesDevices(record_->devices())) {
    return apperr::New("scale.agent_not_configured");
  }
  localCaptureState next = entry;
  next.Previous.reset();
  if (record_->capture()) {
    auto held = localCaptureStateFrom(*record_->capture());
    if (!held) return held.error();
    // An uncommitted capture still needs an outcome and must not be overwritten; the same id must
    // not be stored twice.
    if (held->Value.ID == entry.Value.ID || !held->Committed) return capturePending();
    // A committed capture whose empty scale has not been seen yet is kept inside the new one, so a
    // discard can restore it. With A committed, preparing B stores B with A as Previous. A's own
    // Previous is dropped, so the chain is at most one deep.
    if (!held->EmptySeen) {
      held->Previous.reset();
      next.Previous = std::make_unique<localCaptureState>(std::move(*held));
    }
  }
  return record_->saveState(hardwareEntryOf(next), record_->devices());
}

Error networkLocalHardware::discardLocalWeighing(const Context& ctx, std::string_view captureID) {
  auto use = exclusive(ctx);
  if (!use) return use.error();
  if (!record_->capture()) return capturePending();
  auto held = localCaptureStateFrom(*record_->capture());
  if (!held) return held.error();
  // Only the uncommitted capture with this very id may go; a committed one is not undone here.
  if (held->Value.ID != captureID || held->Committed || held->Request.empty()) return capturePending();
  std::optional<hardwareEntry> previous;
  // Without an earlier capture the optional stays empty, and the record is saved with no capture.
  if (held->Previous) previous = hardwareEntryOf(*held->Previous);
  secret::Wipe(held->Request);
  return record_->saveState(previous, record_->devices());
}

// Verifies the actor before reading the body. Each path writes exactly one answer, either here or
// in the method it hands over to.
void networkDesktopWeighing::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.Context();
  auto actor = api_->VerifiedLocalActor(ctx);
  if (!actor) return localWeighingError(w, actor.error());
  auto raw = r.ReadAll();
  if (!raw) {
    if (const auto* big = errors::As<http::MaxBytesError>(raw.error())) {
      return response::Error(
          w, apperr::New("request.body_too_large").WithParams(apperr::MustParams({{"limit", big->Limit}})));
    }
    return localWeighingError(w, raw.error());
  }
  secret::WipeOnExit wipeRaw(*raw);
  auto decoded = httpapi::DecodeLocalWeighingRequest(*raw);
  if (!decoded) return localWeighingError(w, decoded.error());
  secret::WipeOnExit wipeBody(decoded->Body);
  const request q{ctx, *actor, *decoded};

  // A mass that does not come from the scale needs no local capture, so it goes to the server
  // without the lock and without touching the record.
  if (decoded->Measurement.Source() != weighing::Source::kScale) {
    const wipedAnswer sent{api_->SubmitWeighing(ctx, decoded->Body)};
    if (!sent.answer) return localWeighingError(w, sent.answer.error());
    return writeLocalWeighingAnswer(w, sent.answer->Status, sent.answer->Body, sent.answer->Unsubmitted, {});
  }

  // A caller that gives up while waiting for its turn is answered at once.
  if (Error err = hardware_.captureMu.LockContext(ctx)) return localWeighingError(w, err);
  // Held until the answer is written. Otherwise two requests could both find no open capture and
  // both try to store one.
  const Defer unlock([&] { hardware_.captureMu.Unlock(); });
  auto entry = hardware_.captureState(ctx);
  if (!entry) return localWeighingError(w, entry.error());
  if (*entry && (*entry)->awaitsSettlement(decoded->IntentDigest)) {
    const Defer forget([&] { secret::Wipe((*entry)->Request); });
    if (settleOpenCapture(w, q, **entry)) return;
  }
  captureNew(w, q);
}

// Returns true when the answer has been written. False means that the old capture is settled and
// the caller may go on with a new one.
bool networkDesktopWeighing::settleOpenCapture(http::ResponseWriter& w, const request& q,
                                               const localCaptureState& entry) {
  const std::string& id = entry.Value.ID;
  // The entry belongs to another tenant or workstation, so the server is not asked about it on
  // behalf of this actor.
  if (entry.Tenant != q.actor.Principal.Tenant.String() || entry.Station != q.actor.Workstation.String()) {
    localWeighingError(w, capturePending());
    return true;
  }
  wipedAnswer read{api_->ReadWeighingCapture(q.ctx, id)};
  if (!read.answer) {
    localWeighingError(w, read.answer.error());
    return true;
  }
  // The server does not know the capture and the scale has been seen empty since, so it is
  // cancelled under its id and digest. The answer to the cancellation then takes the place of the
  // 404 in the checks below.
  if (read.answer->Status == 404 && !entry.Committed && entry.EmptySeen) {
    wipedAnswer cancelled{api_->CancelWeighingCapture(q.ctx, id, entry.RequestDigest)};
    if (!cancelled.answer) {
      localWeighingError(w, cancelled.answer.error());
      return true;
    }
    std::swap(read.answer, cancelled.answer);
  }
  const networkclient::WeighingAnswer& a = *read.answer;
  const bool sameIntent = entry.IntentDigest == q.weighing.IntentDigest;
  if (a.Status == 200 && httpapi::LocalCaptureCancelled(a.Body, id, entry.RequestDigest)) {
    // A confirmed cancellation clears the entry only if it is uncommitted and the scale was seen
    // empty; in other cases it stays and the caller gets a conflict.
    if (entry.Committed || !entry.EmptySeen) {
      localWeighingError(w, captureOpen(entry));
      return true;
    }
    if (Error err = hardware_.discardLocalWeighing(q.ctx, id)) {
      localWeighingError(w, err);
      return true;
    }
    return false;
  }
  if (a.Status == 200) {
    if (Error err = accept(q, entry, a.Body)) {
      localWeighingError(w, err);
      return true;
    }
    // With another intent the old capture is now settled and the new weighing can proceed. With
    // the same intent this is a repeat of the lost request, so it gets the stored outcome with
    // 201, as a first submission would.
    if (!sameIntent) return false;
    writeLocalWeighingAnswer(w, 201, a.Body, false, {});
    return true;
  }
  // Only the user who made the capture can send it again, and only for the same intent.
  if (a.Status == 404 && !entry.Committed && sameIntent && entry.UserID == q.actor.UserID) {
    resubmitStored(w, q, entry);
    return true;
  }
  localWeighingError(w, captureOpen(entry));
  return true;
}

// The id is part of the submitted body and the digest belongs to that body, so both are fixed
// before the entry is stored. Nothing is submitted if storing fails.
void networkDesktopWeighing::captureNew(http::ResponseWriter& w, const request& q) {
  auto id = rand::HexToken(16);
  if (!id) return localWeighingError(w, id.error());
  auto body = q.weighing.CaptureBody(*id);
  if (!body) return localWeighingError(w, body.error());
  localCaptureState entry;
  entry.Value = {*id, q.weighing.Measurement.Mass(), q.weighing.Measurement.Stability()};
  entry.Tenant = q.actor.Principal.Tenant.String();
  entry.Request = std::move(body->first);
  entry.RequestDigest = std::move(body->second);
  entry.IntentDigest = q.weighing.IntentDigest;
  entry.UserID = q.actor.UserID;
  entry.Station = q.actor.Workstation.String();
  entry.OrderNumber = q.weighing.OrderNumber;
  const Defer forget([&] { secret::Wipe(entry.Request); });
  if (Error err = hardware_.prepareLocalWeighing(q.ctx, entry)) return localWeighingError(w, err);
  submitNew(w, q, entry);
}

void networkDesktopWeighing::submitNew(http::ResponseWriter& w, const request& q, const localCaptureState& entry) {
  const wipedAnswer sent{api_->SubmitWeighing(q.ctx, entry.Request)};
  Error result;
  if (!sent.answer) {
    result = sent.answer.error();
    // In these two cases the entry is dropped at once. After any other error the weighing may have
    // arrived, so the entry stays for a later request to settle.
    if (networkclient::Unsubmitted(result) || failedStatus(result) == 401) {
      // Runs on the lifetime of the hardware with its own time limit, because the request's
      // context may already be cancelled and the entry would then stay behind.
      auto [ctx, cancel] = WithTimeout(hardware_.lifetime(), kLocalWeighingDiscardLimit);
      if (Error err = hardware_.discardLocalWeighing(ctx, entry.Value.ID)) result = err;
      cancel();
    }
    return writeLocalWeighingAnswer(w, 0, "", true, result);
  }
  const networkclient::WeighingAnswer& a = *sent.answer;
  if (a.Status == 201) {
    result = accept(q, entry, a.Body);
  } else if (definitiveWeighingRefusal(a.Status, a.Body, a.Unsubmitted)) {
    // A status that is neither 201 nor a definitive refusal, such as 500, reaches neither branch:
    // the entry stays and the answer is passed on.
    result = hardware_.discardLocalWeighing(q.ctx, entry.Value.ID);
  }
  writeLocalWeighingAnswer(w, a.Status, a.Body, a.Unsubmitted, result);
}

// Sends the stored bytes again, with the same capture id and digest as before. A refusal does not
// discard the entry here, since an earlier attempt may have arrived.
void networkDesktopWeighing::resubmitStored(http::ResponseWriter& w, const request& q, const localCaptureState& entry) {
  const wipedAnswer sent{api_->SubmitWeighing(q.ctx, entry.Request)};
  if (!sent.answer) return writeLocalWeighingAnswer(w, 0, "", false, sent.answer.error());
  const networkclient::WeighingAnswer& a = *sent.answer;
  Error result;
  if (a.Status == 201) result = accept(q, entry, a.Body);
  writeLocalWeighingAnswer(w, a.Status, a.Body, a.Unsubmitted, result);
}

// The answer must fit the id, digest, order number and mass of the entry before anything changes
// locally. A simulated outcome discards the entry instead of committing it.
Error networkDesktopWeighing::accept(const request& q, const localCaptureState& entry, std::string_view body) {
  auto outcome =
      httpapi::LocalCaptureOutcome(body, entry.Value.ID, entry.RequestDigest, entry.OrderNumber, entry.Value.Mass);
  if (!outcome) return outcome.error();
  if (outcome->Simulated) return hardware_.discardLocalWeighing(q.ctx, entry.Value.ID);
  if (!outcome->Committed) return capturePending();
  auto tenant = networksetup::ParseServerTenant(entry.Tenant);
  if (!tenant) return tenant.error();
  // Mass and stability come from the stored entry, not from the current request, which may carry a
  // different weighing while an older one is being settled.
  return hardware_.CommitCapture(
      q.ctx, *tenant, entry.Value.ID,
      weighing::NewMeasurement(weighing::Source::kScale, entry.Value.Mass, entry.Value.Stability));
}

}  // namespace veltrano::app
