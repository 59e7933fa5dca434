// Status writes, cancellations, internal notes and customer mails through the dashboard's order write.
#include <charconv>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::interim {
namespace {

// Shared by both write paths for an answer that cannot be read or does not bear out the write. The
// wrapped sentinel lets callers test for a refusal with errors::Is.
Error refused() { return apperr::New("partner.unexpected_response").Wrap(shop::kErrShopRefused); }

bool endedContext(const Error& err) { return errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded); }

// A decimal number above 0, digits only.
std::optional<std::uint64_t> positiveDecimal(const std::string& s) {
  // Parsing must consume the whole string: "17" gives 17, while "", "0", "-3", "17a" and a value
  // beyond 64 bits all give nullopt.
  std::uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end || v == 0) return std::nullopt;
  return v;
}

// Runs fn as the timing step name and hands its result on.
template <class T, class F>
Result<T> step(const Context& ctx, std::string_view name, F&& fn) {
  // timing::Step only carries an Error, so the full result is kept out here and filled from inside
  // the callback. The dereference at the end relies on Step having run the callback before it
  // returns.
  std::optional<Result<T>> out;
  (void)timing::Step(ctx, name, [&]() -> Error {
    out.emplace(fn());
    return *out ? Error() : out->error();
  });
  return std::move(*out);
}

// Adapts Interim to the orders::Writer interface by copying options into a shop::StatusWrite and
// the outcome back. It shares ownership of the transport, so a writer stays usable after its
// creator lets go of the Interim.
class interimWriter final : public orders::Writer {
 public:
  explicit interimWriter(std::shared_ptr<Interim> transport) : transport_(std::move(transport)) {}

  // The outcome's Simulated stays out of the result: the rehearsal is the dashboard session's own mode.
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override {
    shop::StatusWrite w;
    w.To = target;
    w.From = options.From;
    w.ID = options.ShopID;
    w.SendMail = options.SendMail;
    w.SendBcc = options.SendBcc;
    w.MailTemplateID = options.MailTemplateID;
    w.MailSubject = options.MailSubject;
    w.MailText = options.MailText;
    w.MailValues = options.MailValues;
    auto outcome = transport_->SetStatus(ctx, tenant, number.String(), w);
    if (!outcome) return Fail(shop::NotFoundAsDomain(outcome.error()));
    orders::StatusResult out;
    out.Status = target;
    out.Updated = outcome->Updated;
    // The transport reports a single flag, so Updated and Changed always agree here.
    out.Changed = outcome->Updated;
    out.ViaDashboard = outcome->ViaDashboard;
    out.CachePending = outcome->CachePending;
    return out;
  }

 private:
  std::shared_ptr<Interim> transport_;
};

}  // namespace

// These keys form the body of a status write. The status and order_id sent here are also what the
// answer is compared with in send.
void dashboardWrite::JsonFields(json::Fields<dashboardWrite>& f) {
  f.Field("status", &dashboardWrite::status);
  f.Field("order_id", &dashboardWrite::order_id);
  f.Field("type", &dashboardWrite::type);
  f.Field("sendMailToCustomer", &dashboardWrite::sendMailToCustomer);
  f.Field("sendBccToPharmacy", &dashboardWrite::sendBccToPharmacy);
  f.Field("mailSubject", &dashboardWrite::mailSubject);
  f.Field("mailTxt", &dashboardWrite::mailTxt);
}

// A note travels through the same order write as a status, so the body has to name a status too.
// Here order_id is a number, whereas the status write sends the id as text.
void dashboardNoteWrite::JsonFields(json::Fields<dashboardNoteWrite>& f) {
  f.Field("notesUpdate", &dashboardNoteWrite::notesUpdate);
  f.Field("order_id", &dashboardNoteWrite::order_id);
  f.Field("status", &dashboardNoteWrite::status);
  f.Field("type", &dashboardNoteWrite::type);
}

// Stores a lookup for the next write on this number, replacing an older one. The age counts from
// this moment, not from the start of the lookup.
void Interim::keepPrepared(const std::string& number, targetedOrder found) const {
  std::lock_guard lock(preparedMu);
  const time::Time at = now();
  if (!prepared) prepared.emplace();
  // Sweeping on each insert keeps the map from growing: prepared mails that are never sent are
  // dropped by a later one.
  std::erase_if(*prepared, [at](const auto& kv) { return at - kv.second.at > kPreparedAge; });
  (*prepared)[number] = preparedOrder{std::move(found), at};
}

// Hands out a kept lookup at most once, since the entry is erased before its age is checked. An
// entry exactly kPreparedAge old still counts; an older one is lost and the caller looks the order
// up again.
std::optional<targetedOrder> Interim::takePrepared(const std::string& number) const {
  std::lock_guard lock(preparedMu);
  if (!prepared) return std::nullopt;
  auto it = prepared->find(number);
  if (it == prepared->end()) return std::nullopt;
  preparedOrder kept = std::move(it->second);
  prepared->erase(it);
  if (now() - kept.at > kPreparedAge) return std::nullopt;
  return std::move(kept.found);
}

// Finds the order for a write by the cheapest way available: a kept lookup first, then a request
// shared with concurrent callers for the same number. If that shared request ended through someone
// else's cancellation while this context is still alive, the lookup is repeated alone.
Result<targetedOrder> Interim::targeted(const Context& ctx, const tenant::ID& pharmacy,
                                        const orders::OrderNumber& number) const {
  if (auto kept = takePrepared(number.String())) {
    timing::Mark(ctx, "preparedLookup");
    return std::move(*kept);
  }
  auto shared = lookups.Do(ctx, number.String(), [&](const Context& c) { return lookupTargeted(c, pharmacy, number); });
  // A lookup kept meanwhile served this write already.
  (void)takePrepared(number.String());
  // The shared request may have run under another caller's context.
  if (!shared && endedContext(shared.error()) && !ctx.Err()) return lookupTargeted(ctx, pharmacy, number);
  return shared;
}

// Looks the order up ahead of time so that the following write can skip that step. It sends
// nothing itself.
Error Interim::PrepareOrderMail(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return err;
  if (number.empty()) return apperr::New("validation.required");
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return parsed.error();
  const std::string key(number);
  auto got = lookups.Do(ctx, key, [&](const Context& c) -> Result<targetedOrder> {
    auto found = lookupTargeted(c, pharmacy, *parsed);
    // Keeping happens inside the shared callback, so it is done once per lookup however many
    // callers wait. A call that joins a lookup started by targeted keeps nothing, because that
    // callback does not store.
    if (found) keepPrepared(key, *found);
    return found;
  });
  return got ? Error() : got.error();
}

// Decides whether mail text must be rendered before the write, and fails early if the session
// cannot do it. A rehearsal answers false, so it never needs a renderer.
Result<bool> Interim::renders(const Context& ctx, const tenant::ID& pharmacy, bool send, const std::string& templateID,
                              const std::optional<std::string>& subject, const std::optional<std::string>& text) const {
  // Presence is what counts for subject and text: an empty string that was passed explicitly still
  // asks for rendering, whereas sending with no template, subject or text does not.
  if (!send || (templateID.empty() && !subject && !text)) return false;
  auto rehearsed = rehearses(ctx, pharmacy);
  if (!rehearsed) return Fail(rehearsed.error());
  if (*rehearsed) return false;
  if (dynamic_cast<orderMailRenderer*>(session.get()) != nullptr) return true;
  return Fail(apperr::New("order.mail_unsupported"));
}

// Takes the verdict of renders as its flag. When that is false the mail stays empty and the write
// goes out without custom text.
Result<OrderMail> Interim::renderMail(const Context& ctx, bool rendered, const std::string& templateID,
                                      const std::optional<std::string>& subject, const std::optional<std::string>& text,
                                      const std::optional<std::map<std::string, std::string>>& values,
                                      const targetedOrder& target) const {
  if (!rendered) return OrderMail{};
  // Rendering needs the order's full row. A target built from a bare dashboard id has none, which
  // is why writeTarget does a lookup whenever a mail is rendered.
  if (!target.row) return Fail(apperr::New("partner.unexpected_response").Wrap(shop::kErrAmbiguousNumber));
  auto* renderer = dynamic_cast<orderMailRenderer*>(session.get());
  if (renderer == nullptr) return Fail(apperr::New("order.mail_unsupported"));
  return step<OrderMail>(
      ctx, "render", [&] { return renderer->RenderOrderMail(ctx, *target.row, templateID, subject, text, values); });
}

// Settles which dashboard order is written. A known id with no mail to render needs no request;
// otherwise the order is looked up by number.
Result<targetedOrder> Interim::writeTarget(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                           const std::string& dashboardID, bool rendered) const {
  if (!dashboardID.empty() && !rendered) {
    targetedOrder only;
    only.order.Number = number;
    only.order.ID = dashboardID;
    return only;
  }
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return Fail(parsed.error());
  auto found = step<targetedOrder>(ctx, "lookup", [&] { return targeted(ctx, pharmacy, *parsed); });
  // With both an id and a number, the two must name the same order. If the id is 17 and the lookup
  // finds 18, the write stops here, before a mail is built from the wrong order.
  if (!dashboardID.empty()) {
    if (!found) return Fail(customermail::Unsent(found.error()));
    if (found->order.ID != dashboardID) return Fail(customermail::Unsent(apperr::New("order.source_mismatch")));
    return found;
  }
  if (!found) return found;
  // Without an id there is nothing the write could address, so the order is refused before a
  // request is made.
  if (found->order.ID.empty()) return Fail(apperr::New("order.cancel_not_possible").Wrap(shop::kErrShopRefused));
  return found;
}

// The returned bool says whether this was a rehearsal, not whether it worked: true means nothing
// was sent, false means the dashboard confirmed the write.
Result<bool> Interim::send(const Context& ctx, const tenant::ID& pharmacy, const dashboardWrite& body) const {
  auto rehearsed = rehearses(ctx, pharmacy);
  if (!rehearsed) return Fail(rehearsed.error());
  if (*rehearsed) return true;
  auto text = json::Marshal(body);
  if (!text) return Fail(apperr::Internal(text.error()));
  auto answer = step<json::RawMessage>(ctx, "write", [&] { return writeOrder(ctx, json::RawMessage(*text)); });
  if (!answer) return Fail(unknownOrderOnWrite(answer.error()));
  dashboardWriteAnswer judged;
  // A successful request is not enough. The answer must be readable and confirm both the status
  // and the order id, or the write counts as refused.
  if (json::Unmarshal(answer->text, judged) || !judged.confirms(body.status, body.order_id)) return Fail(refused());
  return false;
}

// Runs the checks, the lookup and the rendering before the write, so a failure in any of them
// leaves the order untouched. Those later failures are marked Unsent, while errors from send pass
// through unmarked because the request may already have reached the dashboard.
Result<shop::StatusOutcome> Interim::SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                               const shop::StatusWrite& write) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  if (!orders::IsSettable(write.To)) {
    return Fail(apperr::New("order.status_not_settable").Wrap(shop::kErrCannotWriteStatus));
  }
  auto rendered =
      renders(ctx, pharmacy, write.SendMail || write.SendBcc, write.MailTemplateID, write.MailSubject, write.MailText);
  if (!rendered) return Fail(customermail::Unsent(rendered.error()));
  auto target = writeTarget(ctx, pharmacy, std::string(number), write.ID, *rendered);
  if (!target) return Fail(shop::Unsent(target.error()));
  auto mail =
      renderMail(ctx, *rendered, write.MailTemplateID, write.MailSubject, write.MailText, write.MailValues, *target);
  if (!mail) return Fail(customermail::Unsent(mail.error()));
  dashboardWrite body;
  body.status = orders::String(write.To);
  body.order_id = target->order.ID;
  body.sendMailToCustomer = write.SendMail;
  body.sendBccToPharmacy = write.SendBcc;
  body.mailSubject = std::move(mail->Subject);
  body.mailTxt = std::move(mail->Text);
  auto rehearsed = send(ctx, pharmacy, body);
  if (!rehearsed) return Fail(rehearsed.error());
  shop::StatusOutcome out;
  out.Updated = true;
  out.ViaDashboard = true;
  // Updated is also true for a rehearsal, so this flag is the only thing that tells it from a real
  // write.
  out.Simulated = *rehearsed;
  return out;
}

// Follows the same path as SetStatus with the target status fixed to canceled, so the IsSettable
// check does not apply. Cancel options carry no template values, hence the nullopt for the
// renderer.
Error Interim::CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                           const orders::CancelOptions& options) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return err;
  if (target.Number.IsZero()) return orders::OrderError("validation.malformed").ToError();
  auto rendered = renders(ctx, pharmacy, options.SendMail || options.SendBcc, options.MailTemplateID,
                          options.MailSubject, options.MailText);
  if (!rendered) return customermail::Unsent(rendered.error());
  auto found = writeTarget(ctx, pharmacy, target.Number.String(), target.ShopID, *rendered);
  if (!found) return found.error();
  auto mail =
      renderMail(ctx, *rendered, options.MailTemplateID, options.MailSubject, options.MailText, std::nullopt, *found);
  if (!mail) return customermail::Unsent(mail.error());
  dashboardWrite body;
  body.status = orders::String(orders::Status::kCanceled);
  body.order_id = found->order.ID;
  body.sendMailToCustomer = options.SendMail;
  body.sendBccToPharmacy = options.SendBcc;
  body.mailSubject = std::move(mail->Subject);
  body.mailTxt = std::move(mail->Text);
  auto sent = send(ctx, pharmacy, body);
  // The test is on success, not on the bool inside: a real write holds false and still returns no
  // error, and a rehearsal ends the same way.
  return sent ? Error() : sent.error();
}

// Unlike a status write, a note is refused outright in a rehearsal and is not reported as done.
Error Interim::SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                               const std::string& note) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return err;
  if (number.empty()) return apperr::New("validation.required");
  auto rehearsed = rehearses(ctx, pharmacy);
  if (!rehearsed) return rehearsed.error();
  if (*rehearsed) return apperr::New("order.internal_note_unsupported");
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return parsed.error();
  // Asks the dashboard directly and bypasses kept lookups. The status found here is written back,
  // so a stale one could undo a change made in the meantime.
  auto found = step<targetedOrder>(ctx, "lookup", [&] { return lookupTargeted(ctx, pharmacy, *parsed); });
  if (!found) return found.error();
  auto id = positiveDecimal(found->order.ID);
  if (!id) return apperr::New("order.source_mismatch");
  // A status that cannot be parsed or is not known stops the note, because the write would have to
  // send it back.
  auto status = orders::ParseStatus(found->order.Status);
  if (!status || !orders::IsKnown(*status)) return apperr::New("order.status_unknown");

  dashboardNoteWrite body{note, *id, found->order.Status};
  auto text = json::Marshal(body);
  if (!text) return apperr::Internal(text.error());
  auto answer = step<json::RawMessage>(ctx, "write", [&] { return writeOrder(ctx, json::RawMessage(*text)); });
  if (!answer) return unknownOrderOnWrite(answer.error());
  dashboardNoteAnswer judged;
  // The note answer is judged by whether it refuses this order, not by a confirmation as in send.
  // An unreadable answer counts as a refusal too.
  if (json::Unmarshal(answer->text, judged) || judged.refuses(found->order.ID)) return refused();
  return Error();
}

// shared_from_this needs the Interim to be owned by a shared_ptr already; on any other object it
// throws.
std::shared_ptr<orders::Writer> Interim::Writer() { return std::make_shared<interimWriter>(shared_from_this()); }

}  // namespace veltrano::interim
