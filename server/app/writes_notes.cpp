/*
 * Writes an order's internal note to the partner dashboard, directly or through the write queue.
 * queuedNotes picks the road: with a queue and both readers, queuedNoteWriter turns a note into a
 * job, and internalNoteExecutor later compares it with a fresh read and writes it through
 * internalNoteEditor. Otherwise the editor is used alone. The job carries the request, the note
 * known at submission and the note expected afterwards, all as JSON.
 */
#include "server/app/writes_notes.h"

#include "server/app/writes_queue.h"
#include "server/app/zerediva_writes.h"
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

// queuedNoteWriter writes this form into the job and internalNoteExecutor reads it back, so both
// depend on these names.
void internalNoteRequest::JsonFields(json::Fields<internalNoteRequest>& f) {
  f.Field("number", &internalNoteRequest::Number);
  f.Field("note", &internalNoteRequest::Note);
}

// known tells a note that is really empty from one that could not be read locally.
void noteState::JsonFields(json::Fields<noteState>& f) {
  f.Field("note", &noteState::Note);
  f.Field("known", &noteState::Known);
}

Result<std::string> internalNoteEditor::SetInternalNote(const Context& ctx, const tenant::ID& pharmacy,
                                                        const orders::OrderNumber& number, std::string_view text) {
  std::string note(text);
  // A refused write returns here, so no read-back is started for a note that was not saved.
  if (Error err = dashboard_->SetInternalNote(ctx, pharmacy, number.String(), note)) return Fail(std::move(err));
  // The read-back needs both functions. The task captures copies and not this object, so it may
  // outlive the editor.
  if (refresh_ && background_) {
    // The request that wrote the note does not wait for the read-back, nor end it.
    background_([refresh = refresh_, log = log_, detached = WithoutCancel(ctx), pharmacy, number] {
      auto [limited, cancel] = WithTimeout(detached, kNoteReadBackLimit);
      // Failure is only logged, because the note itself is already saved and its writer has been
      // answered.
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
  // Inside a running queue job the note goes straight to the editor; submitting again would queue
  // a job from within a job.
  if (zeredivawrites::Admitted(ctx)) return editor_->SetInternalNote(ctx, pharmacy, number, text);
  auto request = json::Marshal(internalNoteRequest{number.String(), std::string(text)});
  if (!request) return Fail(apperr::Internal(request.error()));
  noteState base;
  // A local note "A" gives {"note":"A","known":true}; with none found the base stays
  // {"note":"","known":false}.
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
  auto job = submitWrite(ctx, *writes_, pharmacy, std::move(spec));
  if (!job) return Fail(job.error());
  return std::string(text);
}

zeredivawrites::Result internalNoteExecutor::Run(const Context& ctx, const tenant::ID& pharmacy,
                                                 const zeredivawrites::Job& job,
                                                 const zeredivawrites::ConflictPolicy& policy) {
  internalNoteRequest request;
  // A request or number that cannot be read ends the job before the partner is called.
  if (Error err = json::Unmarshal(job.Request.text, request)) return undecodable(err);
  auto number = orders::ParseOrderNumber(request.Number);
  if (!number) return failedUnsent(domainfault::Order(number.error()));
  auto fresh = fresh_(ctx, pharmacy, *number);
  if (!fresh) return writeVerdict(domainfault::Order(fresh.error()));
  // The note is already there, perhaps from an earlier attempt with an uncertain end, so nothing
  // is written twice.
  if (*fresh == request.Note) return writeResult(Outcome::Done);
  noteState base;
  // A missing or undecodable base counts as unknown and cannot raise a conflict.
  const bool known = !job.Base.empty() && !json::Unmarshal(job.Base.text, base) && base.Known;
  // With base "A", fresh "B" and request "C", kRefreshFirst stops with a conflict, while another
  // policy overwrites "B". If fresh is still "A", the write goes ahead.
  if (known && base.Note != *fresh && policy == zeredivawrites::kRefreshFirst) {
    return writeResult(Outcome::Conflict, apperr::New("resource.conflict"));
  }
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
  if (!writes || !readers.fresh || !readers.local) return editor;
  // Registered before the writer is handed out, so the kind has its executor when the first note
  // is submitted. Both share one editor.
  writes->Register(zeredivawrites::kInternalNote,
                   std::make_shared<internalNoteExecutor>(editor, std::move(readers.fresh)));
  return std::make_shared<queuedNoteWriter>(std::move(writes), std::move(readers.local), std::move(editor));
}

}  // namespace veltrano::app
