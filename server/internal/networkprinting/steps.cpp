// The document steps of a call: "receipt" reads a document's recorded state, "next" hands documents out
// in order (rendered once, the same bytes on every repetition), "complete" stores a result and records
// its receipt once.
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkprinting/internal.h"
#include "server/internal/networkprinting/slot.h"

namespace veltrano::networkprinting {
namespace {

constexpr std::string_view kRecipientIncomplete = "shipping.recipient_incomplete";
constexpr std::size_t kMaxRecipientReasonBytes = 256;
constexpr std::string_view kUnestablished = "The authoritative document outcome could not be established.";

// The bytes are overwritten before clear(), which resets the size but leaves the contents in the
// allocation. The vector is empty afterwards, so a caller that needs the length must read it
// first.
void wipe(std::vector<std::uint8_t>& bytes) {
  secret::Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

// The starting answer for one document. It carries the state of the intent, which callers replace
// once they know the state of the document itself.
Answer documentAnswer(const intent& in, std::int64_t index) {
  Answer a = answerOf(in);
  a.Index = index;
  a.DocumentID = DocumentID(in.call.ID, index);
  return a;
}

// A workstation that does not parse as a station id yields the default StationID instead of a
// failure.
stations::StationID stationOf(const Actor& actor) {
  auto station = stations::ParseStationID(actor.Workstation);
  return station ? *station : stations::StationID();
}

void logGaveUp(std::string_view reason, const Error& err) {
  if (err) {
    log::Warn("print: preparation given up before dispatch", log::String("reason", std::string(reason)), log::Err(err));
  } else {
    log::Warn("print: preparation given up before dispatch", log::String("reason", std::string(reason)));
  }
}

}  // namespace

// The code of a failure and whether it states what went wrong.
std::pair<std::string, bool> statedFailure(const Error& err) {
  // A printing::Error is looked for first, then an application error, and what remains gets
  // kCodeFailed. A failure counts as not stated when its code is the generic one, is
  // kCodeAgentUnreachable or starts with "internal.", and that flag decides in failureResult
  // between failed and uncertain.
  if (const auto* p = errors::As<printing::Error>(err)) {
    return {p->Code, p->Code != printing::kCodeFailed && p->Code != printing::kCodeAgentUnreachable};
  }
  if (auto a = apperr::From(err)) return {a->Code(), !a->Code().starts_with("internal.")};
  return {std::string(printing::kCodeFailed), false};
}

// The missing part of an incomplete recipient, when the failure names one within its bound.
std::string recipientReason(const Error& err) {
  auto a = apperr::From(err);
  if (!a || a->Code() != kRecipientIncomplete) return "";
  const apperr::ParamValue* missing = a->Params().Find("missing");
  // A parameter that is absent, not a string or outside the bound gives an empty reason; the
  // failure code is still stored.
  if (missing == nullptr || missing->kind() != apperr::ParamValue::Kind::String ||
      !textBound(missing->AsString(), kMaxRecipientReasonBytes)) {
    return "";
  }
  return missing->AsString();
}

// The result a failed preparation is stored with. A chargeable document whose failure is not stated
// may have been produced anyway, so its outcome stays uncertain.
Result failureResult(const Error& err, bool chargeable) {
  const auto [code, stated] = statedFailure(err);
  Result r;
  // For example, an error that is neither a printing nor an application error gives a
  // non-chargeable document "failed" with kCodeFailed, while a chargeable one gets the uncertain
  // state with kCodeAgentUnreachable and the fixed message.
  if (!chargeable || stated) {
    r.State = std::string(kResultFailed);
    r.Code = code;
    r.Reason = recipientReason(err);
    return r;
  }
  r.State = std::string(kResultUncertain);
  r.Code = std::string(printing::kCodeAgentUnreachable);
  r.Message = std::string(kUnestablished);
  return r;
}

// The facts the plan at index should have produced: no document, not simulated.
printing::PreparedDocument expectedFacts(std::int64_t index, const intent& in) {
  printing::PreparedDocument facts;
  // The index must lie within in.plans; it is not checked here.
  facts.Plan = in.plans[static_cast<std::size_t>(index)];
  // A single call keeps its whole request. For the other kinds the request is rebuilt from the
  // plan, so fields the plan does not supply here, such as ItemIndex and Charges, stay at their
  // defaults.
  if (in.call.Kind == kKindSingle && in.call.Request) {
    facts.Request = *in.call.Request;
  } else {
    facts.Request.Order = facts.Plan.Order;
    facts.Request.Doc = facts.Plan.Doc;
    facts.Request.Printer = facts.Plan.Printer;
    facts.Request.Copies = facts.Plan.Copies;
    facts.Request.Blank = facts.Plan.Blank;
  }
  facts.Request.Station = stationOf(in.actor);
  return facts;
}

// Clearing orderIndex and orderFailure matters as much as closing: render compares orderIndex to
// decide whether it must take a hold, and would otherwise repeat an old failure. The prepared
// batch is kept, so the next order can be held without preparing it again.
void Coordinator::preparation::releaseHold(const Context& ctx) {
  if (order) (void)order->Close(ctx);
  order.reset();
  orderIndex = -1;
  orderFailure = Error();
  (void)lease.Close(ctx);
  lease = printing::PreparationLease();
}

void Coordinator::preparation::dropCache() {
  for (auto& [index, facts] : cache) wipe(facts.Document.Bytes);
  cache.clear();
  bytes = 0;
}

void Coordinator::preparation::drop(std::int64_t index) {
  auto it = cache.find(index);
  if (it == cache.end()) return;
  // The size must be read before wipe empties the vector. A document of 1000 bytes gives back
  // 2000, the amount prepare added for it.
  bytes -= 2 * static_cast<std::int64_t>(it->second.Document.Bytes.size());
  wipe(it->second.Document.Bytes);
  cache.erase(it);
}

void Coordinator::preparation::close(const Context& ctx) {
  releaseHold(ctx);
  dropCache();
  // With fresh cleared, next answers uncertain for a document that has no result yet instead of
  // rendering it.
  fresh = false;
}

// An order's hold takes precedence over a lease, since batches use the former and the other kinds
// the latter. Having neither is reported as an error, so callers treat it like a hold that was
// lost.
Error Coordinator::preparation::renew(const Context& ctx) const {
  if (order) return order->Renew(ctx);
  if (!lease.IsZero()) return lease.Renew(ctx);
  return errOutcomeConflict;
}

veltrano::Result<Answer> Coordinator::receipt(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                              const intent& in) const {
  Answer a = documentAnswer(in, index);
  auto record = readDocument(ctx, tenant, index, in);
  if (!record) {
    // A document without a record is not a failure: the answer then carries just the intent's
    // state, its index and its id.
    if (errors::Is(record.error(), errPreparationNotFound)) return a;
    return Fail(record.error());
  }
  a.DocumentDigest = record->documentDigest;
  a.Prepared = record->facts;
  a.Result = record->result;
  auto got = opts_.Receipts->ReadReceipt(ctx, tenant, receiptKey(index, in));
  if (got) {
    // A receipt counts for this document when both digests agree, that of the request and that of
    // the rendered bytes. A mismatch is a conflict, not a missing receipt.
    if (got->Completion.RequestDigest != in.digest || got->Completion.DocumentDigest != record->documentDigest) {
      return Fail(errOutcomeConflict);
    }
    a.Receipt = std::move(*got);
    a.State = std::string(kAnswerCompleted);
    return a;
  }
  if (!errors::Is(got.error(), repository::printing::kErrReceiptNotFound)) return Fail(got.error());
  // Only a begun intent is raised to prepared here; other states pass through unchanged.
  if (in.state == kAnswerBegun) a.State = std::string(kAnswerPrepared);
  return a;
}

veltrano::Result<Answer> Coordinator::next(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                           const intent& in, const slotPtr& p) {
  auto a = receipt(ctx, tenant, index, in);
  // A recorded receipt settles the document, so a repeated request gets the recorded answer and
  // touches neither the cache nor the hold.
  if (!a || a->Receipt || in.state != kAnswerBegun) return a;
  // Receipts are never removed, so indexes confirmed once stay confirmed.
  for (std::int64_t earlier = p->confirmed; earlier < index; ++earlier) {
    if (!opts_.Receipts->ReadReceipt(ctx, tenant, receiptKey(earlier, in))) return Fail(errOutcomeConflict);
    p->confirmed = earlier + 1;
  }
  // A result without a receipt means that completion stopped between its two writes. It is
  // finished with the stored result, since a different one would be refused as a conflict.
  if (a->Result) return complete(ctx, tenant, index, in, a->Result, p);
  if (auto it = p->cache.find(index); it != p->cache.end()) {
    // The cached bytes go out again only if the hold can be renewed. Otherwise the answer is
    // uncertain and describes the document without its bytes.
    if (Error err = p->renew(ctx)) {
      logGaveUp("hold lost on repeat", err);
      a->State = std::string(kAnswerUncertain);
      a->Prepared = factsWithoutBytes(it->second);
      return a;
    }
    a->State = std::string(kAnswerPrepared);
    a->Prepared = it->second;
    return a;
  }
  // A stored record with no cached bytes shows that the document was rendered before. It is not
  // rendered a second time, because the first copy may already have been handed out.
  if (!p->fresh || a->Prepared) {
    logGaveUp("preparation no longer live (restart, eviction or failed write)", Error());
    a->State = std::string(kAnswerUncertain);
    return a;
  }
  return prepare(ctx, tenant, index, in, p);
}

veltrano::Result<Answer> Coordinator::prepare(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                              const intent& in, const slotPtr& p) {
  // The real size is known only after rendering, so room for a document of the maximum size is
  // required beforehand, counted twice like the cached ones. With a maximum of 10 and 30 already
  // in use, 50 must fit. Nothing has been stored at this point.
  if (2 * opts_.MaxDocumentBytes + p->bytes > kMaxSlotBytes) return Fail(errCapacityExhausted);
  auto [facts, err] = render(ctx, tenant, index, in, *p);
  const printing::Plan& planned = in.plans[static_cast<std::size_t>(index)];
  // An empty document type means that rendering stopped before it identified a document. The facts
  // are then taken from the intent, and the failure below is treated as not chargeable, hence
  // failed and not uncertain.
  const bool knownType = !facts.Plan.Doc.String().empty();
  if (!knownType) {
    wipe(facts.Document.Bytes);
    facts = expectedFacts(index, in);
  }
  // What was rendered must match the plan fixed in the intent. On a difference the bytes are
  // discarded and the conflict replaces any earlier error.
  if (!(facts.Plan == planned)) {
    err = errOutcomeConflict;
    wipe(facts.Document.Bytes);
    facts = expectedFacts(index, in);
  }
  std::vector<std::uint8_t>& bytes = facts.Document.Bytes;
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  documentRecord record;
  record.actor = in.actor;
  record.id = in.call.ID;
  record.index = index;
  record.requestDigest = in.digest;
  // The digest has to be taken here, while the bytes are intact: body is a view into them, and the
  // failure paths below wipe them.
  record.documentDigest = sha256Hex(body);
  // The stored record holds no document bytes; these live in the slot's cache, so losing the slot
  // loses them.
  record.facts = factsWithoutBytes(facts);
  if (static_cast<std::int64_t>(bytes.size()) > opts_.MaxDocumentBytes) err = errInvalidBoundedRequest;
  if (err) {
    record.result = failureResult(err, knownType && planned.Doc.Chargeable());
    log::Warn("print: document could not be prepared", log::String("doc", planned.Doc.String()),
              log::String("code", statedFailure(err).first), log::String("outcome", record.result->State));
  }
  // Rendering has happened by now, so its outcome must be recorded even if the caller has gone
  // away. If the write fails, clearing fresh keeps a later request from rendering the document
  // again.
  const Context keep = WithoutCancel(ctx);
  if (Error stored = storeDocument(keep, tenant, in, record)) {
    wipe(bytes);
    p->fresh = false;
    return Fail(stored);
  }
  // A failed document is completed at once with the result just stored, so it gets a receipt and
  // does not block the documents after it.
  if (err) {
    wipe(bytes);
    return complete(keep, tenant, index, in, record.result, p);
  }

  Answer a = documentAnswer(in, index);
  a.State = std::string(kAnswerPrepared);
  a.DocumentDigest = record.documentDigest;
  // The answer takes its own copy, bytes included, before facts is moved into the cache. The size
  // is likewise added before the move.
  a.Prepared = facts;
  p->bytes += 2 * static_cast<std::int64_t>(bytes.size());
  p->cache[index] = std::move(facts);
  // Rendering may have outlasted the hold, so it is renewed before the bytes leave. On failure the
  // copy in the answer is wiped and the stored record, which has no bytes, is answered as
  // uncertain.
  if (Error renewed = p->renew(ctx)) {
    logGaveUp("hold lost after rendering", renewed);
    wipe(a.Prepared->Document.Bytes);
    auto now = receipt(keep, tenant, index, in);
    if (!now) return now;
    now->State = std::string(kAnswerUncertain);
    return now;
  }
  return a;
}

std::pair<printing::PreparedDocument, Error> Coordinator::render(const Context& ctx, const tenant::ID& tenant,
                                                                 std::int64_t index, const intent& in, preparation& p) {
  const stations::StationID station = stationOf(in.actor);
  printing::Intent asked{"", false, true};
  const printing::Service& service = *opts_.Service;
  // The lease goes into the slot even when the preparation failed, so that releaseHold can close
  // it later.
  auto held = [&](printing::LocalPrepared lp) -> std::pair<printing::PreparedDocument, Error> {
    p.lease = lp.Lease;
    return {std::move(lp.Prepared), std::move(lp.Err)};
  };
  if (in.call.Kind == kKindSingle && in.call.Request) {
    printing::Request request = *in.call.Request;
    request.Station = station;
    return held(service.PrepareLocal(ctx, tenant, request, asked, in.profile));
  }
  if (in.call.Kind == kKindProduct && opts_.Product) {
    auto product = opts_.Product(ctx, tenant, in.call.Product);
    if (!product) return {{}, product.error()};
    product->Request.Station = station;
    auto prepared = service.PrepareLocalDocument(ctx, tenant, product->Request, product->Document, asked, in.profile);
    // The source bytes are wiped as soon as the service returns, whether or not the preparation
    // succeeded.
    wipe(product->Document.Bytes);
    return held(std::move(prepared));
  }
  if (in.call.Kind == kKindReprint) {
    asked.ReprintPrinter = in.call.ReprintPrinter;
    return held(service.PrepareLocalReprint(ctx, tenant, in.call.ReprintID, station, asked, in.profile));
  }
  if (in.call.Kind != kKindBatch || !in.call.Batch) return {{}, errInvalidBoundedRequest};
  // The batch is prepared once per slot and reused for its later documents.
  if (!p.batch) {
    auto batch = service.PrepareLocalBatch(ctx, tenant, *in.call.Batch, asked, in.profile);
    if (!batch) return {{}, batch.error()};
    p.batch = std::move(*batch);
  }
  const std::vector<printing::OrderJobs> orders = p.batch->Orders();
  // The call's index is mapped to an order and a job within it. With orders of 2 and 3 jobs, index
  // 3 skips the first order, sets first to 2 and renders job 1 of the second.
  std::int64_t first = 0;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const auto count = static_cast<std::int64_t>(orders[o].Jobs.size());
    if (index >= first + count) {
      first += count;
      continue;
    }
    const auto position = static_cast<std::int64_t>(o);
    // A new order is held only after the previous hold is closed. A failed attempt is remembered
    // with its position, so the remaining documents of that order report the same failure without
    // trying the hold again.
    if (position != p.orderIndex) {
      if (p.order) (void)p.order->Close(ctx);
      p.order.reset();
      p.orderIndex = position;
      auto order = p.batch->HoldOrder(ctx, position);
      p.orderFailure = order ? Error() : order.error();
      if (order) p.order = std::move(*order);
    }
    if (p.orderFailure) return {{}, p.orderFailure};
    p.orderFirst = first;
    return p.order->Render(ctx, index - first);
  }
  return {{}, errInvalidBoundedRequest};
}

// Called with a reported result, and by next and prepare with a stored one. The result is written
// first, the receipt second, and the slot is cleaned up last; next relies on this order to finish
// an interrupted completion.
veltrano::Result<Answer> Coordinator::complete(const Context& ctx, const tenant::ID& tenant, std::int64_t index,
                                               const intent& in, const std::optional<networkprinting::Result>& result,
                                               const slotPtr& p) {
  if (!result || result->Validate()) return Fail(errInvalidBoundedRequest);
  auto record = readDocument(ctx, tenant, index, in);
  if (!record) return Fail(record.error());
  // Repeating the same result is accepted and continues to the receipt; a different one is
  // refused.
  if (record->result && !(*record->result == *result)) return Fail(errOutcomeConflict);
  const bool simulated = result->State == kResultSimulated;
  if (simulated && !record->facts.Simulated) return Fail(errOutcomeConflict);
  // A simulated document accepts another kind of result only if that result is already stored, as
  // happens when prepare records a failure.
  if (record->facts.Simulated && !simulated && !record->result) return Fail(errOutcomeConflict);
  record->result = *result;
  if (Error err = storeDocument(ctx, tenant, in, *record)) return Fail(err);

  const printing::Plan& plan = record->facts.Plan;
  const printing::Request& request = record->facts.Request;
  repository::printing::PrintCompletion completion;
  completion.RequestDigest = in.digest;
  completion.DocumentDigest = record->documentDigest;
  completion.State = result->State;
  repository::printing::Attempt& attempt = completion.Attempt;
  attempt.OrderNumber = request.Order;
  attempt.DocType = plan.Doc.String();
  attempt.Printer = plan.Printer;
  attempt.StationID = in.actor.Workstation;
  attempt.Copies = plan.Copies;
  attempt.ItemIndex = request.ItemIndex;
  attempt.Charges = request.Charges;
  if (plan.Doc == documents::kLabel) {
    attempt.LabelProducedAt = request.LabelProducedAt;
    attempt.LabelShelfLife = request.LabelShelfLife;
  }
  attempt.OK = result->State == kResultPrinted;
  attempt.Error = result->Message;
  // A failed preparation carries a code but no message, so its attempt shows the code as the
  // error. A simulated result without a message is neither OK nor given an error text.
  if (attempt.Error.empty() &&
      (result->State == kResultFailed || result->State == kResultPending || result->State == kResultUncertain)) {
    attempt.Error = result->Code;
  }
  auto recorded = opts_.Receipts->RecordOnce(ctx, tenant, receiptKey(index, in), completion, opts_.Clock());
  if (!recorded) return Fail(recorded.error());

  Answer a = documentAnswer(in, index);
  a.State = std::string(kAnswerCompleted);
  a.DocumentDigest = record->documentDigest;
  a.Prepared = record->facts;
  a.Result = record->result;
  a.Receipt = std::move(*recorded);

  p->drop(index);
  // Only a document of the order being held is released there.
  if (p->order && index >= p->orderFirst && in.plans[static_cast<std::size_t>(p->orderFirst)].Order == plan.Order) {
    (void)p->order->ReleaseDocument(index - p->orderFirst);
  }
  const auto total = static_cast<std::int64_t>(in.plans.size());
  const bool last = index == total - 1;
  // Testing last first keeps index + 1 within the plans. For plans of orders A, A, B, completing
  // index 0 keeps the hold, while index 1 releases it and empties the cache.
  if (last || in.plans[static_cast<std::size_t>(index + 1)].Order != plan.Order) {
    p->releaseHold(ctx);
    p->dropCache();
  }
  // The intent is marked completed only after the last receipt exists. If that write fails, the
  // slot is not closed or forgotten here.
  if (last) {
    intent done = in;
    done.state = std::string(kAnswerCompleted);
    if (Error err = appendJSONWithin(ctx, *opts_.Store, tenant, intentRef(in.call.ID), kMaxIntentBytes, done)) {
      return Fail(err);
    }
    p->close(ctx);
    forget(tenant, in.call.ID, p);
  }
  return a;
}

}  // namespace veltrano::networkprinting
