/*
 * Turns the mail members of a write body into the mail part of an order write, and answers the
 * administration surface's list of mail templates. orderWrite does not check the byte bounds, so a
 * caller has to run validate first.
 */
#include "server/internal/httpapi/customer_mail.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void mailRequest::JsonFields(json::Fields<mailRequest>& f) {
  f.Field("sendMail", &mailRequest::sendMail);
  f.Field("sendBcc", &mailRequest::sendBcc);
  f.Field("mailTemplateId", &mailRequest::mailTemplateId);
  f.Field("mailSubject", &mailRequest::mailSubject);
  f.Field("mailText", &mailRequest::mailText);
}

Error mailRequest::validate() const {
  if (mailTemplateId.size() > kMaxMailTemplateIDBytes || (mailSubject && mailSubject->size() > kMaxMailSubjectBytes) ||
      (mailText && mailText->size() > kMaxMailTextBytes)) {
    return apperr::New("request.invalid_parameter");
  }
  return Error();
}

orders::StatusWrite mailRequest::orderWrite(std::string shop_id) const {
  orders::StatusWrite write;
  write.ShopID = std::move(shop_id);
  write.SendMail = sendMail.value_or(false);
  // An unset sendBcc follows sendMail, while an explicit false stands: sendMail alone gives both,
  // with "sendBcc":false just the mail.
  write.SendBcc = sendBcc.value_or(write.SendMail);
  if (write.SendMail || write.SendBcc) {
    write.MailTemplateID = std::string(text::TrimSpace(mailTemplateId));
    // Still optional, so an empty subject stays distinct from one not sent.
    write.MailSubject = mailSubject;
    write.MailText = mailText;
  }
  return write;
}

void mailTemplateList(http::ResponseWriter& w, http::Request& r, const serverMailTemplateDeps& deps) {
  if (!deps.require) {
    refuseUnavailable(w);
    return;
  }
  if (Error err = deps.require(r, false)) {
    response::Error(w, err);
    return;
  }
  auto [kind, valid] = mailTemplateKind(w, r);
  if (!valid) return;
  // Checked after the query, so a bad type is a 400 even without a template source.
  if (!deps.templates) {
    refuseUnavailable(w);
    return;
  }
  noteServerAdministrator(w);
  writeMailTemplates(w, deps.templates->MailTemplates(r.Context(), kind));
}

}  // namespace veltrano::httpapi
