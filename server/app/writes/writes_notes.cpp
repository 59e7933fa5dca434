/*
 * Saves an order's internal note on the partner dashboard, at once or as a job on the write queue,
 * then has the order read back into the local caches. queuedNotes picks the writer: with a queue
 * and both readers, a note becomes a job whose base is the locally read note. The executor later
 * compares that base with a fresh read before it passes the note to the editor. The executor has
 * to be registered before the queued writer submits its first job. internalNotesOf builds the
 * readers, the refresh and the task runner from the integrations record.
 */
#include "server/app/writes/writes_notes.h"

#include "base/sync/sync.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/interim_session.h"
#include "server/app/writes/writes_queue.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"

namespace veltrano::app {

namespace {

using zeredivawrites::Outcome;

Result<std::string> marshalled(const noteState& s) {
  auto text = json::Marshal(s);
  if (!text) return Fail(apperr::Internal(text.error()));
  return std::move(*text);
}

}  // namespace

// The queued writer marshals a job's request under these names and the executor decodes it with
// them, so a rename also affects jobs that are still waiting.
void internalNoteRequest::JsonFields(json::Fields<internalNoteRequest>& f) {
  f.Field("number", &internalNoteRequest::Number);
  f.Field("note", &internalNoteRequest::Note);
}

// "known" separates an order whose note was read and is empty from one whose note could not be
// read; both have an empty "note".
void noteState::JsonFields(json::Fields<noteState>& f) {
  f.Field("note", &noteState::Note);
  f.Field("known", &noteState::Known);
}

Result<std::string> internalNoteEditor::SetInternalNote(const Context& ctx, const tenant::ID& pharmacy,
                                                        const orders::OrderNumber& number, std::string_view text) {
  // The same copy goes to the dashboard and back to the caller, so the answer is the text as sent,
  // not as the dashboard may have stored it.
  std::string note(text);
  if (Error err = dashboard_->SetInternalNote(ctx, pharmacy, number.String(), note)) return Fail(std::move(err));
  // Either callable may be empty; the write then succeeds without a read-back.
  if (refresh_ && background_) {
    // The request that wrote the note does not wait for the read-back, nor end it.
    background_([refresh = refresh_, log = log_, detached = WithoutCancel(ctx), pharmacy, number] {
      // The limit starts with the task, not with the write, so waiting in the runner does not use
      // it up. Refresh and logger are captured by copy, so the task does not need the editor to be
      // alive.
      auto [limited, cancel] = WithTimeout(detached, kNoteReadBackLimit);
      if (Error err = refresh(limited, pharmacy, number)) {
        log.Warn("orders: the saved internal note was not read back", log::Err(err));
      }
      cancel();
    });
  }
  return note;
}

Result<std::string> queuedNoteWriter::SetInternalNote(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OrderNumber& number, std::string_view text) {
  // Without this branch a write made from within a job would submit yet another job.
  if (zeredivawrites::Admitted(ctx)) return editor_->SetInternalNote(ctx, pharmacy, number, text);
  auto request = json::Marshal(internalNoteRequest{number.String(), std::string(text)});
  if (!request) return Fail(apperr::Internal(request.error()));
  noteState base;
  // A failed local read does not stop the write. The base then stays {"", false}, which turns off
  // the executor's conflict check, whereas an empty note that was read is {"", true} and is
  // compared.
  if (auto current = local_(ctx, pharmacy, number)) base = {std::move(*current), true};
  auto baseText = marshalled(base);
  if (!baseText) return Fail(baseText.error());
  auto expectText = marshalled({std::string(text), true});
  if (!expectText) return Fail(expectText.error());
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kInternalNote;
  spec.Subject = number.String();
  spec.Request = json::RawMessage(std::move(*request));
  spec.Base = json::RawMessage(std::move(*baseText));
  spec.Expect = json::RawMessage(std::move(*expectText));
  // The answer is the requested text, not something read from the job. An error passes through
  // unchanged, including the one that says the job is still queued.
  auto job = submitWrite(ctx, *writes_, pharmacy, std::move(spec));
  if (!job) return Fail(job.error());
  return std::string(text);
}

zeredivawrites::Result internalNoteExecutor::Run(const Context& ctx, const tenant::ID& pharmacy,
                                                 const zeredivawrites::Job& job,
                                                 const zeredivawrites::ConflictPolicy& policy) {
  internalNoteRequest request;
  if (Error err = json::Unmarshal(job.Request.text, request)) return undecodable(err);
  auto number = orders::ParseOrderNumber(request.Number);
  // The number is parsed before anything is read or written, so the verdict can state that nothing
  // was sent.
  if (!number) return failedUnsent(domainfault::Order(number.error()));
  auto fresh = fresh_(ctx, pharmacy, *number);
  if (!fresh) return writeVerdict(domainfault::Order(fresh.error()));
  // This comes before the conflict check: if someone else, or an earlier attempt, already set the
  // same text, the job is done without a second write.
  if (*fresh == request.Note) return writeResult(Outcome::Done);
  noteState base;
  // json::Unmarshal returns an error, so the negation means the base was decoded. A missing,
  // undecodable or unknown base all lead to a write without a conflict check.
  const bool known = !job.Base.empty() && !json::Unmarshal(job.Base.text, base) && base.Known;
  // With base "alt", fresh "fremd" and request "neu", refreshing first ends in a conflict, while
  // another policy goes on to write "neu".
  if (known && base.Note != *fresh && policy == zeredivawrites::kRefreshFirst) {
    return writeResult(Outcome::Conflict, apperr::New("resource.conflict"));
  }
  // Going through the editor also starts the read-back, so the job needs no refresh of its own.
  auto written = editor_->SetInternalNote(ctx, pharmacy, *number, request.Note);
  return writeVerdict(written ? Error() : domainfault::Order(written.error()));
}

std::shared_ptr<httpapi::OrderInternalNoteWriter> queuedNotes(std::shared_ptr<zeredivawrites::Service> writes,
                                                              noteReaders readers,
                                                              std::shared_ptr<internalNoteDashboard> dashboard,
                                                              orderRefresh refresh, backgroundTask background,
                                                              log::Logger logger) {
  auto editor = std::make_shared<internalNoteEditor>(std::move(dashboard), std::move(refresh), std::move(background),
                                                     std::move(logger));
  // One missing reader is enough to do without the queue, because the executor calls fresh and the
  // queued writer calls local without testing them.
  if (!writes || !readers.fresh || !readers.local) return editor;
  writes->Register(zeredivawrites::kInternalNote,
                   std::make_shared<internalNoteExecutor>(editor, std::move(readers.fresh)));
  return std::make_shared<queuedNoteWriter>(std::move(writes), std::move(readers.local), std::move(editor));
}

namespace {

// The pharmacy's bound shop adapters; "internal.unavailable" when the pool answers none.
Result<std::shared_ptr<shop::Adapters>> adaptersOf(app::shopPool& pool, const Context& ctx,
                                                   const tenant::ID& pharmacy) {
  auto adapters = pool.boundAdapters(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  if (!*adapters) return Fail(apperr::New("internal.unavailable"));
  return std::move(*adapters);
}

}  // namespace

std::shared_ptr<httpapi::OrderInternalNoteWriter> internalNotesOf(const integrations& rec, log::Logger logger) {
  // The closures below hold the pool through their own shared pointers and do not refer to rec, so
  // they can outlive it.
  std::shared_ptr<app::shopPool> pool = rec.shopPool;
  if (rec.demo || !pool) return nullptr;
  auto dashboard = interimNoteDashboard(rec.interim);
  if (!dashboard) return nullptr;

  noteReaders readers;
  readers.fresh = [pool](const Context& ctx, const tenant::ID& pharmacy,
                         const orders::OrderNumber& number) -> Result<std::string> {
    auto adapters = adaptersOf(*pool, ctx, pharmacy);
    if (!adapters) return Fail(adapters.error());
    auto order = (*adapters)->Authoritative()->read(ctx, pharmacy, number.String());
    if (!order) return Fail(order.error());
    return std::move(order->InternalNotes);
  };
  readers.local = [pool](const Context& ctx, const tenant::ID& pharmacy,
                         const orders::OrderNumber& number) -> Result<std::string> {
    auto adapters = adaptersOf(*pool, ctx, pharmacy);
    if (!adapters) return Fail(adapters.error());
    auto local = (*adapters)->LocalOrderDetails();
    // For the queued writer this error just means an unknown base; the note is still submitted.
    if (!local) return Fail(apperr::New("internal.unavailable"));
    auto order = local->LocalOrder(ctx, pharmacy, number.String());
    if (!order) return Fail(order.error());
    return std::move(order->InternalNotes);
  };
  orderRefresh refresh = [pool](const Context& ctx, const tenant::ID& pharmacy,
                                const orders::OrderNumber& number) -> Error {
    auto adapters = adaptersOf(*pool, ctx, pharmacy);
    if (!adapters) return adapters.error();
    const std::string n = number.String();
    auto reader = (*adapters)->Authoritative();
    // The caches are refreshed from an authoritative read; the first half of the pair is dropped,
    // and its error decides whether the editor logs a warning.
    return (*adapters)
        ->RefreshOrderFrom(ctx, pharmacy, n, [&](const Context& c) { return reader->read(c, pharmacy, n); })
        .second;
  };
  // The record's task runner is shut down with the background, so a read-back never outlives the server;
  // without one there is no read-back.
  backgroundTask background;
  if (rec.searchRunner)
    background = [runner = rec.searchRunner](std::function<void()> work) { runner->Go(std::move(work)); };
  return queuedNotes(rec.writes, std::move(readers), std::move(dashboard), std::move(refresh), std::move(background),
                     std::move(logger));
}

}  // namespace veltrano::app
