// The coordinator's entry point, "begin" with its planning, the preparation slots, the ownership check
// and "cancel".
#include "base/log/log.h"
#include "server/internal/networkprinting/internal.h"
#include "server/internal/networkprinting/slot.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::networkprinting {
namespace {

// Decoded intents kept for repeated reads: one per slot and as many for calls read without one.
constexpr std::size_t kMaxKeptIntents = 2 * kMaxSlots;

// Anything but begun counts as finished, so completed and cancelled calls take the same paths
// through callBegin, callStep and cancel.
bool finished(std::string_view state) { return state != kAnswerBegun; }

// Indexes both slots_ and intents_. The tenant prefix keeps two tenants that use the same call ID
// apart.
std::string slotKey(const tenant::ID& tenant, std::string_view callID) {
  return tenant.String() + ":" + std::string(callID);
}

// The payload members that only a "begin" may carry.
bool carriesPayload(const networkprinting::Call& c) {
  return !c.Kind.empty() || c.Request || c.Batch || !c.ReprintID.empty() || !c.ReprintPrinter.empty() ||
         !c.Product.empty();
}

bool knownAction(std::string_view a) {
  return a == kActionBegin || a == kActionNext || a == kActionComplete || a == kActionReceipt || a == kActionCancel;
}

class repositoryReceipts final : public Receipts {
 public:
  explicit repositoryReceipts(std::shared_ptr<repository::printing::Repository> r) : r_(std::move(r)) {}
  veltrano::Result<repository::printing::PrintReceipt> ReadReceipt(
      const Context& ctx, const tenant::ID& tenant, const repository::printing::PrintAttemptKey& key) override {
    return r_->ReadReceipt(ctx, tenant, key);
  }
  veltrano::Result<repository::printing::PrintReceipt> RecordOnce(
      const Context& ctx, const tenant::ID& tenant, const repository::printing::PrintAttemptKey& key,
      const repository::printing::PrintCompletion& completion, time::Time at) override {
    return r_->RecordOnce(ctx, tenant, key, completion, at);
  }

 private:
  std::shared_ptr<repository::printing::Repository> r_;
};

}  // namespace

// A missing repository yields null instead of an adapter that would dereference it later; New then
// refuses the options with errCoordinatorUnavailable.
std::shared_ptr<Receipts> ReceiptsOf(std::shared_ptr<repository::printing::Repository> repository) {
  if (!repository) return nullptr;
  return std::make_shared<repositoryReceipts>(std::move(repository));
}

// Built from the stored intent alone. Actor is therefore the one who began the call, even when
// another user at the same workstation asks.
Answer answerOf(const intent& in) {
  Answer a;
  a.ID = in.call.ID;
  a.Actor = in.actor;
  a.State = in.state;
  a.Total = static_cast<std::int64_t>(in.plans.size());
  a.Plans = in.plans;
  a.RequestDigest = in.digest;
  return a;
}

veltrano::Result<std::shared_ptr<Coordinator>> Coordinator::New(Options options) {
  // Reprint and Product may stay unset; plan then refuses just those two kinds.
  if (!options.Store || !options.Service || !options.Receipts || !options.Actor || !options.Clock) {
    return Fail(errCoordinatorUnavailable);
  }
  // Zero selects the default before the range check, so 0 is accepted, a negative size is refused
  // and kMaxMaxDocumentBytes itself is still allowed.
  if (options.MaxDocumentBytes == 0) options.MaxDocumentBytes = kDefaultMaxDocumentBytes;
  if (options.MaxDocumentBytes < 1 || options.MaxDocumentBytes > kMaxMaxDocumentBytes) {
    return Fail(errInvalidBoundedRequest);
  }
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(options)));
}

Coordinator::Coordinator(Options options) : opts_(std::move(options)) {}

// A decoded intent and the payload it came from.
struct Coordinator::decodedIntent {
  std::string payload;
  intent value;
};

// Asks the journal on each read and saves only the decoding, so a state written by another
// coordinator on the same store is seen at once. A missing entry becomes errPreparationNotFound,
// which tells begin an unknown call from a failing store.
veltrano::Result<intent> Coordinator::readIntent(const Context& ctx, store::Store& store, const tenant::ID& tenant,
                                                 std::string_view callID) const {
  auto entry = store.Journal().LatestByRef(ctx, tenant, intentRef(callID));
  if (!entry) {
    if (errors::Is(entry.error(), store::kErrNotFound)) return Fail(errPreparationNotFound);
    return Fail(entry.error());
  }
  const std::string key = slotKey(tenant, callID);
  std::shared_ptr<const decodedIntent> kept;
  {
    std::lock_guard lock(intentsMu_);
    if (auto it = intents_.find(key); it != intents_.end()) kept = it->second;
  }
  if (kept && kept->payload == entry->Payload) return kept->value;
  auto in = intentFrom(entry->Payload, tenant, callID);
  if (!in) return in;
  auto decoded = std::make_shared<const decodedIntent>(decodedIntent{std::move(entry->Payload), *in});
  std::lock_guard lock(intentsMu_);
  // At the limit the first entry of the map goes, not the least used one; that costs one decoding.
  // Replacing a key already present evicts nothing.
  if (intents_.size() >= kMaxKeptIntents && !intents_.contains(key)) intents_.erase(intents_.begin());
  intents_[key] = std::move(decoded);
  return in;
}

// Takes mu_ and then each slot's mutex, the reverse of the order in which callBegin and cancel
// reach forget, so no call may still be running.
Coordinator::~Coordinator() {
  std::lock_guard lock(mu_);
  for (auto& [key, p] : slots_) {
    std::lock_guard slotLock(p->mu);
    p->close(Context());
  }
}

veltrano::Result<Answer> Coordinator::Call(const Context& ctx, const networkprinting::Call& original) {
  // Works on a copy because plan writes the station into the request or batch.
  auto call = cloneCall(original);
  if (!call) return Fail(errInvalidBoundedRequest);
  auto actor = opts_.Actor(ctx);
  if (!actor) return Fail(actor.error());
  auto tenant = networksetup::ParseServerTenant(actor->Tenant);
  auto station = stations::ParseStationID(actor->Workstation);
  // Validate yields an Error that is true when set, so a key that fails validation is refused
  // before the ID is used in a journal reference or a slot key.
  if (!tenant || tenant->IsPlatform() || attemptKey(call->ID, *actor).Validate() || !station) {
    return Fail(errInvalidBoundedRequest);
  }
  // A general bound, as the number of plans is unknown until the intent is read; callStep checks
  // the index against them.
  if (call->Index < 0 || call->Index >= kMaxDocuments || !knownAction(call->Action)) {
    return Fail(errInvalidBoundedRequest);
  }
  if (call->Action != kActionBegin && carriesPayload(*call)) return Fail(errInvalidBoundedRequest);
  if (call->Action != kActionComplete && call->Result) return Fail(errInvalidBoundedRequest);
  if (call->Action == kActionBegin) return callBegin(ctx, *tenant, *station, *actor, std::move(*call));
  return callStep(ctx, *tenant, *actor, *call);
}

// A finished call is answered from the journal without a slot, so repeating its "begin" uses up no
// capacity. An error of this first read is not returned: begin reads again under the slot's mutex.
veltrano::Result<Answer> Coordinator::callBegin(const Context& ctx, const tenant::ID& tenant,
                                                const stations::StationID& station, const Actor& actor,
                                                networkprinting::Call call) {
  auto stored = readIntent(ctx, *opts_.Store, tenant, call.ID);
  if (stored && finished(stored->state)) {
    auto digest = DigestBegin(call);
    if (!digest || call.Index != 0) return Fail(errInvalidBoundedRequest);
    if (!stored->actor.SameWorkstation(actor) || stored->digest != *digest) return Fail(errOutcomeConflict);
    return answerOf(*stored);
  }
  auto p = slot(tenant, call.ID);
  if (!p) return Fail(p.error());
  std::lock_guard lock((*p)->mu);
  (*p)->last = opts_.Clock();
  const std::string id = call.ID;
  auto answer = begin(ctx, tenant, station, actor, std::move(call), **p);
  // A refused begin, say one of an unknown kind, leaves no intent, and its slot must go or a few
  // such calls would fill kMaxSlots. On a conflict the intent exists, and the slot stays with the
  // call begun earlier.
  if (!answer) {
    // The caller's cancellation may be what made begin fail; the cleanup has to read and close
    // regardless.
    const Context keep = WithoutCancel(ctx);
    auto again = readIntent(keep, *opts_.Store, tenant, id);
    if (!again && errors::Is(again.error(), errPreparationNotFound)) {
      (*p)->close(keep);
      forget(tenant, id, *p);
    }
  }
  return answer;
}

veltrano::Result<Answer> Coordinator::begin(const Context& ctx, const tenant::ID& tenant,
                                            const stations::StationID& station, const Actor& actor,
                                            networkprinting::Call call, preparation& p) {
  if (call.Index != 0) return Fail(errInvalidBoundedRequest);
  // Taken before plan fills in the station, so that a repeat with the same payload gives the same
  // digest.
  auto digest = DigestBegin(call);
  if (!digest) return Fail(digest.error());
  auto existing = readIntent(ctx, *opts_.Store, tenant, call.ID);
  if (existing) {
    if (!existing->actor.SameWorkstation(actor) || existing->digest != *digest) return Fail(errOutcomeConflict);
    return answerOf(*existing);
  }
  if (!errors::Is(existing.error(), errPreparationNotFound)) return Fail(existing.error());
  auto profile = stations::AcceptPrintProfile(station, call.Profile);
  if (!profile) return Fail(profile.error());
  auto plans = plan(ctx, tenant, station, call, *profile);
  if (!plans) return Fail(plans.error());

  intent in;
  in.actor = actor;
  in.call = std::move(call);
  in.digest = *digest;
  in.profile = std::move(*profile);
  in.plans = std::move(*plans);
  in.state = std::string(kAnswerBegun);
  in.at = opts_.Clock();

  bool created = false;
  Error err = opts_.Store->InTx(ctx, [&](store::Store& tx) -> Error {
    created = false;
    // The slot's mutex orders begins within this coordinator only. Another one on the same store
    // may have written the intent since the first read; if it matches, it replaces the one built
    // here and nothing is appended.
    auto raced = readIntent(ctx, tx, tenant, in.call.ID);
    if (raced) {
      if (!raced->actor.SameWorkstation(actor) || raced->digest != in.digest) return errOutcomeConflict;
      in = std::move(*raced);
      return Error();
    }
    if (!errors::Is(raced.error(), errPreparationNotFound)) return raced.error();
    if (Error appended = appendJSONWithin(ctx, tx, tenant, intentRef(in.call.ID), kMaxIntentBytes, in)) {
      return appended;
    }
    created = true;
    return Error();
  });
  if (err) return Fail(err);
  // True only if this call appended the intent; when another begin won the race it is false.
  p.fresh = created;
  return answerOf(in);
}

// Checks that the call carries just the members of its kind and turns it into one flat list of
// plans. A step's index is a position in that list.
veltrano::Result<std::vector<printing::Plan>> Coordinator::plan(const Context& ctx, const tenant::ID& tenant,
                                                                const stations::StationID& station,
                                                                networkprinting::Call& call,
                                                                const stations::PrintProfile& profile) const {
  auto one = [&](const printing::Request& request) -> veltrano::Result<std::vector<printing::Plan>> {
    auto planned = printing::PlanJob(profile, request);
    if (!planned) return Fail(planned.error());
    return std::vector<printing::Plan>{std::move(*planned)};
  };
  if (call.Kind == kKindSingle) {
    if (!call.Request || call.Batch || !call.ReprintID.empty() || !call.ReprintPrinter.empty() ||
        !call.Product.empty()) {
      return Fail(errInvalidBoundedRequest);
    }
    if (!call.Request->LabelProducedAt.IsZero() || !call.Request->LabelShelfLife.IsZero()) {
      return Fail(errInvalidBoundedRequest);
    }
    call.Request->Station = station;
    return one(*call.Request);
  }
  if (call.Kind == kKindBatch) {
    if (!call.Batch || call.Request || !call.ReprintID.empty() || !call.ReprintPrinter.empty() ||
        !call.Product.empty()) {
      return Fail(errInvalidBoundedRequest);
    }
    call.Batch->Station = station;
    auto orders = printing::PlanBatch(profile, *call.Batch);
    if (!orders) return Fail(orders.error());
    std::vector<printing::Plan> plans;
    // Flattened order by order: two orders with two documents each become indexes 0 to 3, the
    // first order at 0 and 1, the second at 2 and 3.
    for (const printing::OrderJobs& o : *orders) plans.insert(plans.end(), o.Jobs.begin(), o.Jobs.end());
    return plans;
  }
  if (call.Kind == kKindReprint) {
    if (call.ReprintID.empty() || call.ReprintID.size() > kMaxReprintIDBytes || !opts_.Reprint || call.Request ||
        call.Batch || !call.Product.empty()) {
      return Fail(errInvalidBoundedRequest);
    }
    auto request = opts_.Reprint(ctx, tenant, call.ReprintID);
    if (!request) return Fail(request.error());
    if (!printing::Reprintable(request->Doc)) return Fail(errInvalidBoundedRequest);
    request->Station = station;
    // The printer chosen now wins over the one in the looked-up request, even when it is empty.
    request->Printer = call.ReprintPrinter;
    return one(*request);
  }
  if (call.Kind == kKindProduct) {
    if (!validProduct(call.Product) || !opts_.Product || call.Request || call.Batch || !call.ReprintID.empty() ||
        !call.ReprintPrinter.empty()) {
      return Fail(errInvalidBoundedRequest);
    }
    printing::Request request;
    request.Doc = documents::kProductTypeDocument;
    request.Station = station;
    return one(request);
  }
  return Fail(errInvalidBoundedRequest);
}

// Ownership goes by workstation, not by user, so a colleague there may continue the call; any
// other workstation gets errOutcomeConflict.
veltrano::Result<intent> Coordinator::owned(const Context& ctx, const tenant::ID& tenant, const Actor& actor,
                                            std::string_view callID) const {
  auto in = readIntent(ctx, *opts_.Store, tenant, callID);
  if (!in) return in;
  if (!in->actor.SameWorkstation(actor)) return Fail(errOutcomeConflict);
  return in;
}

veltrano::Result<Answer> Coordinator::callStep(const Context& ctx, const tenant::ID& tenant, const Actor& actor,
                                               const networkprinting::Call& call) {
  // Checked before a slot is taken, so an unknown ID or a foreign workstation cannot occupy one.
  auto in = owned(ctx, tenant, actor, call.ID);
  if (!in) return Fail(in.error());
  const auto below = [&](const intent& i) { return call.Index < static_cast<std::int64_t>(i.plans.size()); };
  // Answered without a slot, so a receipt query does not wait for a step that holds the slot's
  // mutex.
  if (call.Action == kActionReceipt) {
    if (!below(*in)) return Fail(errInvalidBoundedRequest);
    return receipt(ctx, tenant, call.Index, *in);
  }
  // A finished call renders nothing: unless a slot of its own is still open, it answers on one that is
  // not counted, so that polling finished calls cannot hold the process's slots.
  veltrano::Result<slotPtr> p = finished(in->state) ? openSlot(tenant, call.ID) : slot(tenant, call.ID);
  if (!p) return Fail(p.error());
  std::lock_guard lock((*p)->mu);
  (*p)->last = opts_.Clock();
  in = owned(ctx, tenant, actor, call.ID);
  // The intent was read again under the slot's mutex, because the step that held it before may
  // have completed or cancelled the call.
  if (!in) return Fail(in.error());
  if (call.Action == kActionCancel) return cancel(ctx, tenant, std::move(*in), *p);
  if (!below(*in)) return Fail(errInvalidBoundedRequest);
  if (call.Action == kActionComplete) return complete(ctx, tenant, call.Index, *in, call.Result, *p);
  if (call.Action == kActionNext) return next(ctx, tenant, call.Index, *in, *p);
  return Fail(errInvalidBoundedRequest);
}

// Sweeps idle slots before the lookup and the count. An expired slot of the same call is thus
// replaced by an empty one, while a live one is returned even when all are taken.
veltrano::Result<Coordinator::slotPtr> Coordinator::slot(const tenant::ID& tenant, std::string_view callID) {
  std::lock_guard lock(mu_);
  const time::Time now = opts_.Clock();
  for (auto it = slots_.begin(); it != slots_.end();) {
    const slotPtr p = it->second;  // outlives the lock taken on its mutex below
    // Must not block: callBegin and cancel hold a slot's mutex when forget asks for mu_, so
    // waiting here with mu_ held could deadlock. A slot whose mutex is taken is in use and stays.
    std::unique_lock slotLock(p->mu, std::try_to_lock);
    if (slotLock.owns_lock() && now - p->last > kSlotIdle) {
      p->close(Context());
      it = slots_.erase(it);
      continue;
    }
    ++it;
  }
  const std::string key = slotKey(tenant, callID);
  if (auto it = slots_.find(key); it != slots_.end()) return it->second;
  if (slots_.size() >= kMaxSlots) return Fail(errCapacityExhausted);
  auto p = std::make_shared<preparation>();
  p->last = now;
  slots_.emplace(key, p);
  return p;
}

// A slot made here is not entered in slots_ and lives as long as the step that uses it. One
// already listed is preferred, so that cancel can close and remove it.
Coordinator::slotPtr Coordinator::openSlot(const tenant::ID& tenant, std::string_view callID) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(slotKey(tenant, callID)); it != slots_.end()) return it->second;
  auto p = std::make_shared<preparation>();
  p->last = opts_.Clock();
  return p;
}

void Coordinator::forget(const tenant::ID& tenant, std::string_view callID, const slotPtr& p) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(slotKey(tenant, callID));
  // Compares the pointer as well, since the sweep may have put a newer slot under the same key.
  if (it != slots_.end() && it->second == p) slots_.erase(it);
}

veltrano::Result<Answer> Coordinator::cancel(const Context& ctx, const tenant::ID& tenant, intent in,
                                             const slotPtr& p) {
  // A finished call keeps its state: cancelling a completed one writes nothing and answers
  // completed.
  if (!finished(in.state)) {
    in.state = std::string(kAnswerCancelled);
    // Written before the slot is closed, so that a failed write leaves the call begun and its slot
    // usable for another try.
    if (Error err = appendJSONWithin(ctx, *opts_.Store, tenant, intentRef(in.call.ID), kMaxIntentBytes, in)) {
      return Fail(err);
    }
  }
  p->close(ctx);
  forget(tenant, in.call.ID, p);
  return answerOf(in);
}

}  // namespace veltrano::networkprinting
