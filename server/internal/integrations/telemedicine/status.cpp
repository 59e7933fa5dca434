// The prescription status write: claim the held row, write, settle by re-reading the dashboard.
#include "server/internal/integrations/telemedicine/status.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/assignment.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/integrations/telemedicine/rows.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::Prescription;
using prescriptions::StatusUpdate;
using prescriptions::StatusUpdateResult;

constexpr std::string_view kFirstRoute = "/api/account/dashboard/prescription";
constexpr std::string_view kNewerRoute = "/api/v1/views/prescriptions/update/{pharmacyId}";
constexpr std::chrono::seconds kReleaseLimit{10};

struct orderProductBody {
  std::string id, url;
  static void JsonFields(json::Fields<orderProductBody>& f) {
    f.Field("id", &orderProductBody::id);
    f.Field("url", &orderProductBody::url);
  }
};

template <class Products>
struct prescriptionWriteBody {
  std::string status, prescription_id, type = "partnerprescription";
  bool sendMailToCustomer = false, sendBccToPharmacy = false;
  std::string mailSubject, mailTxt;
  Products orderProducts;

  explicit prescriptionWriteBody(const statusWriteValues& v)
      : status(v.status),
        prescription_id(v.id),
        sendMailToCustomer(v.toCustomer),
        sendBccToPharmacy(v.bccPharmacy),
        mailSubject(v.subject),
        mailTxt(v.text) {}
  static void JsonFields(json::Fields<prescriptionWriteBody>& f) {
    f.Field("status", &prescriptionWriteBody::status);
    f.Field("prescription_id", &prescriptionWriteBody::prescription_id);
    f.Field("type", &prescriptionWriteBody::type);
    f.Field("sendMailToCustomer", &prescriptionWriteBody::sendMailToCustomer);
    f.Field("sendBccToPharmacy", &prescriptionWriteBody::sendBccToPharmacy);
    f.Field("mailSubject", &prescriptionWriteBody::mailSubject);
    f.Field("mailTxt", &prescriptionWriteBody::mailTxt);
    f.Field("orderProducts", &prescriptionWriteBody::orderProducts);
  }
};

struct commitHold {
  contextlock::Mutex& mu;
  ~commitHold() { mu.Unlock(); }
};

bool isStatusPending(const Error& err) { return errors::Is(err, kErrStatusAwaitsReconciliation); }

Error claimRefusal(const Error& err) {
  if (!err) return {};
  if (isStatusPending(err)) return apperr::New("order.status_pending").Wrap(err);
  return notSent(err);
}

bool knownStatus(const prescriptions::Status& s) {
  return s == prescriptions::kStatusNew || s == prescriptions::kStatusConfirmed ||
         s == prescriptions::kStatusCanceled || s == prescriptions::kStatusComplete;
}

}  // namespace

Error notSent(Error cause) { return MakeError<notSentError>(std::move(cause)); }

bool writeRefused(const Error& err) {
  return errors::Is(err, kErrSessionRejected) || errors::Is(err, kErrViewRefused) || errors::Is(err, kErrRateLimited) ||
         refusedRequest(err);
}

Error zeredivaSession::savePrescriptionStatusRows(const Context& ctx, const std::vector<Prescription>& rows,
                                                  time::Time fetched) {
  return publishPrescriptionsLocked(ctx, rows, fetched);
}

std::optional<Prescription> zeredivaSession::readPrescriptionStatus(const Context& ctx, const Prescription& row) {
  const std::string number(text::TrimSpace(row.PrescriptionNumber));
  if (number.empty()) return std::nullopt;
  auto found = lookupPrescription<rawPrescription>(ctx, *this, number);
  if (!found || !*found) return std::nullopt;
  auto mapped = mapPrescription(**found);
  if (!mapped || mapped->ID != row.ID || mapped->PrescriptionNumber != row.PrescriptionNumber ||
      !knownStatus(mapped->Status)) {
    return std::nullopt;
  }
  return mapped;
}

Result<std::optional<Prescription>> zeredivaSession::beginPrescriptionStatus(const Context& ctx, const std::string& id,
                                                                             bool takeOver, bool persist) {
  if (auto rows = snapshotRows(ctx); !rows) {
    if (apperr::HasCode(rows.error(), "data.snapshot_cold")) return std::optional<Prescription>{};
    return Fail(rows.error());
  }
  if (Error err = commit.LockContext(ctx)) return Fail(err);
  commitHold unlock{commit};
  auto [held, fetched] = heldPrescriptionRows();
  std::vector<Prescription> rows = held ? *held : std::vector<Prescription>{};
  std::optional<Prescription> claim;
  for (Prescription& row : rows) {
    if (row.ID != id) continue;
    if ((row.StatusPending && !takeOver) || claim) return Fail(kErrStatusAwaitsReconciliation);
    claim = row;
    row.StatusPending = true;
  }
  if (claim && persist) {
    if (Error err = savePrescriptionStatusRows(ctx, rows, fetched)) return Fail(err);
  }
  return claim;
}

void zeredivaSession::releasePrescriptionStatus(const Context& ctx, const std::optional<Prescription>& claim,
                                                const std::optional<Prescription>& current) {
  if (!claim) return;
  auto [bounded, cancel] = WithTimeout(WithoutCancel(ctx), kReleaseLimit);
  if (commit.LockContext(bounded)) {
    cancel();
    return;
  }
  {
    commitHold unlock{commit};
    auto [held, fetched] = heldPrescriptionRows();
    std::vector<Prescription> rows;
    bool changed = false;
    for (const Prescription& row : held ? *held : std::vector<Prescription>{}) {
      if (row.ID != claim->ID || (!row.StatusPending && !current)) {
        rows.push_back(row);
        continue;
      }
      changed = true;
      if (!current) {
        rows.push_back(row);
        rows.back().StatusPending = false;
      } else if (opts.PrescriptionHistory || current->Status == prescriptions::kStatusNew) {
        rows.push_back(*current);
      }
    }
    if (changed) (void)savePrescriptionStatusRows(bounded, rows, fetched);
  }
  cancel();
}

std::pair<bool, bool> zeredivaSession::reconcilePrescriptionStatus(const Context& ctx,
                                                                   const prescriptions::Status& requested,
                                                                   const Prescription& claim) {
  const std::optional<Prescription> current = readPrescriptionStatus(ctx, claim);
  if (!current || current->Status != requested) return {false, false};
  if (commit.LockContext(ctx)) return {true, true};
  commitHold unlock{commit};
  auto [held, fetched] = heldPrescriptionRows();
  std::vector<Prescription> rows;
  bool found = false;
  for (const Prescription& row : held ? *held : std::vector<Prescription>{}) {
    if (row.ID == claim.ID && row.StatusPending) {
      found = true;
      if (opts.PrescriptionHistory || current->Status == prescriptions::kStatusNew) rows.push_back(*current);
      continue;
    }
    rows.push_back(row);
  }
  if (!found) return {true, false};
  return {true, static_cast<bool>(savePrescriptionStatusRows(ctx, rows, fetched))};
}

Result<std::pair<std::string, std::string>> zeredivaSession::prepareStatusMail(const Context& ctx,
                                                                               const std::string& id, bool takeOver,
                                                                               const StatusUpdate& update) {
  const bool wanted = update.Mail && (update.Mail->ToCustomer || update.Mail->BccPharmacy);
  if (!wanted || (update.MailTemplateID.empty() && !update.MailSubject && !update.MailText)) {
    return std::pair<std::string, std::string>{};
  }
  if (Error err = login(ctx)) return Fail(notSent(err));
  auto rows = prescriptions(ctx);
  if (!rows) return Fail(notSent(rows.error()));
  std::string number;
  for (const Prescription& row : *rows) {
    if (row.ID != id) continue;
    if (!number.empty()) return Fail(notSent(mailFault()));
    if (row.StatusPending && !takeOver)
      return Fail(apperr::New("order.status_pending").Wrap(kErrStatusAwaitsReconciliation));
    number = row.PrescriptionNumber;
  }
  auto mail = renderPrescriptionMail(ctx, number, id, update.MailTemplateID, update.MailSubject, update.MailText);
  if (!mail) return Fail(notSent(mail.error()));
  return std::pair{std::move(mail->Subject), std::move(mail->Text)};
}

Error zeredivaSession::requireCurrentStatus(const Context& ctx, const std::optional<Prescription>& claim,
                                            const prescriptions::Status& required) {
  const std::optional<Prescription> current = claim ? readPrescriptionStatus(ctx, *claim) : std::nullopt;
  if (!current) return notSent(kErrNoAnswer);
  if (current->Status == required) return {};
  releasePrescriptionStatus(ctx, claim, current);
  return notSent(apperr::New("order.status_transition_invalid")
                     .Wrap(errors::New(Sprintf("telemedicine: prescription is %s at Zerediva, not %s",
                                               current->Status.String(), required.String()))));
}

Result<std::optional<Prescription>> zeredivaSession::claimStatusWrite(const Context& ctx, const std::string& id,
                                                                      bool takeOver, const StatusUpdate& update) {
  prescriptions::Status required = update.RequireCurrent;
  if (required.empty()) {
    auto claim = beginPrescriptionStatus(ctx, id, takeOver, true);
    if (!claim) return Fail(claimRefusal(claim.error()));
    if (Error err = login(ctx)) {
      releasePrescriptionStatus(ctx, *claim, std::nullopt);
      return Fail(notSent(err));
    }
    return claim;
  }
  auto checked = beginPrescriptionStatus(ctx, id, takeOver, false);
  if (!checked) return Fail(claimRefusal(checked.error()));
  if (Error err = login(ctx)) return Fail(notSent(err));
  if (Error err = requireCurrentStatus(ctx, *checked, required)) return Fail(err);
  auto claim = beginPrescriptionStatus(ctx, id, takeOver, true);
  if (!claim) return Fail(claimRefusal(claim.error()));
  return claim;
}

Result<StatusUpdateResult> zeredivaSession::writeStatus(const Context& ctx, const std::string& id,
                                                        const StatusUpdate& requested) {
  if (Error err = conn.lock(ctx)) return Fail(notSent(ctx.Err() ? ctx.Err() : err));
  struct connHold {
    connGate& gate;
    ~connHold() { gate.unlock(); }
  } hold{conn};
  StatusUpdate update = requested;
  // A person's retry takes over a stuck mark: the status before the earlier write is the one required.
  if (update.TakeOverPending && update.RequireCurrent.empty()) {
    auto [held, at] = heldPrescriptionRows();
    if (held) {
      for (const Prescription& row : *held) {
        if (row.ID == id && row.StatusPending) {
          update.RequireCurrent = row.Status;
          break;
        }
      }
    }
  }
  const bool takeOver = update.TakeOverPending && !update.RequireCurrent.empty();
  auto mail = prepareStatusMail(ctx, id, takeOver, update);
  if (!mail) return Fail(mail.error());
  auto claimed = claimStatusWrite(ctx, id, takeOver, update);
  if (!claimed) return Fail(claimed.error());
  const std::optional<Prescription>& claim = *claimed;

  statusWriteValues values{update.Status.String(), id, false, false, mail->first, mail->second};
  if (update.Mail) {
    values.toCustomer = update.Mail->ToCustomer;
    values.bccPharmacy = update.Mail->BccPharmacy;
  }
  prescriptionWriteBody<std::vector<orderProductBody>> body(values);
  if (update.OrderProducts) {
    for (const auto& p : *update.OrderProducts) body.orderProducts.push_back({p.Reference, p.Reference});
  }
  prescriptionWriteAnswer answer;
  Error err = callJSON(ctx, "PUT", kFirstRoute, body, into(answer));
  if (errors::Is(err, kErrNoSuchRecord)) err = putViewsPrescriptionStatus(ctx, claim, answer, values);
  return settleStatusWrite(ctx, claim, answer, update, err);
}

Error zeredivaSession::putViewsPrescriptionStatus(const Context& ctx, const std::optional<Prescription>& claim,
                                                  prescriptionWriteAnswer& answer, const statusWriteValues& first) {
  const std::string products =
      claim && !claim->DashboardOrderProducts.text.empty() ? claim->DashboardOrderProducts.text : "[]";
  if (first.status == prescriptions::kStatusConfirmed.String() &&
      (!claim || !prescriptions::DashboardPairsAssigned(products))) {
    return upstreamStatusError(422);
  }
  auto path = withPharmacy(kNewerRoute);
  if (!path) return path.error();
  prescriptionWriteBody<json::RawMessage> body(first);
  body.orderProducts = json::RawMessage(products);
  answer = {};
  return callJSON(ctx, "PUT", *path, body, into(answer));
}

Result<StatusUpdateResult> zeredivaSession::settleStatusWrite(const Context& ctx,
                                                              const std::optional<Prescription>& claim,
                                                              const prescriptionWriteAnswer& answer,
                                                              const StatusUpdate& update, const Error& writeErr) {
  StatusUpdateResult reported;
  if (!writeErr) reported = answer.result(update.Status);
  if (claim) {
    if (auto [settled, cachePending] = reconcilePrescriptionStatus(ctx, update.Status, *claim); settled) {
      return StatusUpdateResult{cachePending, true, update.Status};
    }
  }
  if (writeErr && writeRefused(writeErr)) {
    releasePrescriptionStatus(ctx, claim, std::nullopt);
    if (refusedRequest(writeErr)) return Fail(apperr::New("partner.transition_refused").Wrap(writeErr));
    return Fail(notSent(writeErr));
  }
  if (writeErr) return Fail(writeErr);
  return StatusUpdateResult{reported.Updated && reported.Status == update.Status, reported.Updated, reported.Status};
}

Result<std::vector<Prescription>> zeredivaSession::recoverPendingPrescriptionStatuses(const Context& ctx,
                                                                                      std::vector<Prescription> fresh) {
  auto current = prescriptions(ctx);
  if (!current) {
    if (apperr::HasCode(current.error(), "data.snapshot_cold")) return fresh;
    return Fail(current.error());
  }
  constexpr int kReadBudget = 20;
  int reads = 0;
  const auto freshIndex = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].ID == id) return i;
    }
    return std::nullopt;
  };
  for (const Prescription& marked : *current) {
    if (!marked.StatusPending) continue;
    std::optional<std::size_t> at = freshIndex(marked.ID);
    if (at && fresh[*at].PrescriptionNumber == marked.PrescriptionNumber && fresh[*at].Status != marked.Status) {
      continue;
    }
    if (reads < kReadBudget && !marked.PrescriptionNumber.empty()) {
      ++reads;
      const std::optional<Prescription> read = readPrescriptionStatus(ctx, marked);
      if (read && read->Status != marked.Status) {
        if (at) fresh.erase(fresh.begin() + static_cast<std::ptrdiff_t>(*at));
        if (opts.PrescriptionHistory || read->Status == prescriptions::kStatusNew) fresh.push_back(*read);
        continue;
      }
    }
    if (!at) {
      fresh.push_back(marked);
    } else if (fresh[*at].PrescriptionNumber == marked.PrescriptionNumber) {
      fresh[*at].StatusPending = true;
    } else {
      fresh[*at] = marked;
    }
  }
  return fresh;
}

// ---------------------------------------------------------------------------------------------------

Result<StatusUpdateResult> Zerediva::UpdatePrescriptionStatus(const Context& ctx, const tenant::ID& tenant,
                                                              const StatusUpdate& update) {
  auto id = checkStatusUpdate(update);
  if (!id) return Fail(id.error());
  auto s = session(ctx, tenant);
  if (!s) return Fail(upstreamFault(s.error()));
  auto result = (*s)->writeStatus(ctx, *id, update);
  if (!result) return Fail(upstreamFault(result.error()));
  return result;
}

}  // namespace veltrano::telemedicine
