/*
 * Turns stored terminal events into order status changes and pickup mails. A pass hands the due
 * events, oldest first, to apply, which picks the rule for the event's direction, resolves the
 * order, asks the host for the status change and writes the outcome into the event; the caller
 * then saves it. A retry sends one failed event down the same path, while a resend asks for the
 * mail again, provided no later event has superseded the stored one. These three entry points
 * share one process-wide lock that is not recursive, so none of them may call another; apply and
 * superseded run under it without taking it.
 */
#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/plugin/answers.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;

// An event read longer ago than this is not picked up by a pass any more, even if it is still
// pending.
constexpr time::Duration kDueWindow = 48h;
constexpr std::size_t kMaxDue = 50;
constexpr std::int64_t kBackedOffAttempts = 5;
constexpr std::string_view kCodePlaceholder = "PICKUP_TERMINAL_CODE";

// Due processing, retries and resends of the whole process, one at a time.
std::mutex& ProcessingLock() {
  static std::mutex mu;
  return mu;
}

bool Due(const Event& e, time::Time now) {
  // A failed event is due only when it carries a next attempt and that moment has come, the exact
  // instant included; without one it waits for a retry by hand.
  if (e.Outcome == kPending) return true;
  return e.Outcome == kFailed && e.NextAttemptAt && !e.NextAttemptAt->After(now);
}

plugin::OrderMail MailOf(const Rule& rule, const std::string& pickupCode) {
  return plugin::OrderMail{.TemplateID = rule.MailTemplateID,
                           .Bcc = rule.SendBcc,
                           .Subject = rule.MailSubject,
                           .Text = rule.MailText,
                           .Values = {{std::string(kCodePlaceholder), pickupCode}}};
}

void Skip(Event& e, std::string_view code) {
  e.Outcome = std::string(kSkipped);
  e.Code = std::string(code);
}

}  // namespace

Error Terminal::processDue(const Context& ctx, const tenant::ID& pharmacy, const Settings& s) const {
  const std::lock_guard lock(ProcessingLock());
  const time::Time now = host.Now();
  // Read time follows creation order, so the scan may stop at the first event read before the window;
  // the claim time would stop before the events of a file claimed long ago and read only now.
  const time::Time oldest = now.Add(-kDueWindow);
  std::vector<StoredEvent> due;
  // Events arrive newest first, and returning false ends the scan.
  if (Error err = scan(ctx, pharmacy, [&](const StoredEvent& e) {
        if (e.Event.ReadAt.Before(oldest)) return false;
        if (Due(e.Event, now)) due.push_back(e);
        return true;
      })) {
    return err;
  }
  // Oldest first, so that changes are applied in the order the events were read. The cut then
  // drops the newest: of 60 due events the 50 oldest are applied and 10 stay due for a later pass.
  std::reverse(due.begin(), due.end());
  if (due.size() > kMaxDue) due.resize(kMaxDue);
  for (StoredEvent& e : due) {
    // Each event is saved before the next is applied, so a cancelled context or a failed save
    // leaves the earlier outcomes stored.
    if (Error err = ctx.Err()) return err;
    apply(ctx, pharmacy, e.Event, s);
    if (Error err = save(ctx, pharmacy, e)) return err;
  }
  return {};
}

// Failures are written into the event as its outcome and not returned, so the caller must save the
// event whatever happened.
void Terminal::apply(const Context& ctx, const tenant::ID& pharmacy, Event& e, const Settings& s) const {
  const time::Time now = host.Now().UTC();
  ++e.Attempts;
  e.ProcessedAt = now;
  // Clears what the previous attempt left. OrderNumber and Reference are kept, since a resolved
  // order stays valid for later attempts.
  e.NextAttemptAt.reset();
  e.Code.clear();
  e.Reason.clear();
  e.Status.clear();
  e.Mailed = false;

  // Any direction other than "in" takes the Out rule.
  const Rule& rule = e.Direction == "in" ? s.In : s.Out;
  if (!rule.Enabled) return Skip(e, "plugin.pickup-terminal.direction_disabled");
  if (!rule.DeviceStatuses.empty() &&
      std::find(rule.DeviceStatuses.begin(), rule.DeviceStatuses.end(), e.DeviceStatus) == rule.DeviceStatuses.end()) {
    return Skip(e, "plugin.pickup-terminal.device_status_ignored");
  }
  // A rule without a status ends here, before any mail is considered; this is why ValidateRule
  // demands a status once SendMail is on.
  if (rule.Status.empty()) {
    e.Outcome = std::string(kDone);
    return;
  }
  // No next attempt is set, so passes leave this event alone from now on.
  if (rule.SendMail && e.PickupCode.empty()) {
    e.Outcome = std::string(kFailed);
    e.Code = "plugin.pickup-terminal.pickup_code_missing";
    return;
  }

  auto fail = [&](const Error& err) {
    e.Outcome = std::string(kFailed);
    e.Code = plugin::CodeOf(err);
    e.Reason = plugin::ReasonOf(err);
    // The wait doubles: 1, 2, 4, 8 and 16 minutes after attempts one to five. The sixth failure
    // sets no time. Attempts made through retry count as well.
    if (e.Attempts <= kBackedOffAttempts) e.NextAttemptAt = now.Add(60s * (std::int64_t{1} << (e.Attempts - 1)));
  };
  // Reference keeps the field as it was read, while OrderNumber may be replaced by the order
  // found. A failed lookup leaves Reference empty, so the next attempt looks again.
  if (e.Reference.empty()) {
    const std::string field = OrderFieldOf(e);
    Result<std::string> order = orderOf(ctx, pharmacy, field, e.PickupCode);
    if (!order) return fail(order.error());
    if (*order != field) e.OrderNumber = std::move(*order);
    e.Reference = field;
  }
  std::optional<plugin::OrderMail> mail;
  if (rule.SendMail) mail = MailOf(rule, e.PickupCode);
  Result<plugin::StatusChanged> changed = host.Orders().ChangeStatus(ctx, pharmacy,
                                                                     plugin::StatusChange{.OrderNumber = e.OrderNumber,
                                                                                          .Status = rule.Status,
                                                                                          .Mail = std::move(mail),
                                                                                          .Unattended = true,
                                                                                          .Resend = false});
  if (!changed) return fail(changed.error());
  e.Status = rule.Status;
  // A queued change ends the event's processing, but Mailed stays false; it is set only when the
  // change was made directly.
  if (changed->Queued) {
    e.Outcome = std::string(kDone);
  } else if (changed->Changed) {
    e.Outcome = std::string(kDone);
    e.Mailed = rule.SendMail;
  } else {
    e.Outcome = std::string(kUnchanged);
  }
}

Result<StoredEvent> Terminal::retry(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  const std::lock_guard lock(ProcessingLock());
  Result<StoredEvent> e = load(ctx, pharmacy, id);
  if (!e) return Fail(e.error());
  // The state is checked under the lock, so an event that a pass has settled meanwhile answers
  // with a conflict instead of being applied twice.
  if (e->Event.Outcome != kFailed) return Fail(plugin::ErrVersionConflict);
  auto loaded = loadSettings(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  apply(ctx, pharmacy, e->Event, loaded->second);
  if (Error err = save(ctx, pharmacy, *e)) return Fail(err);
  return e;
}

Result<bool> Terminal::superseded(const Context& ctx, const tenant::ID& pharmacy, const StoredEvent& e) const {
  const BoxKeys own = KeysOf(e.Event);
  BoxKeys later;
  bool found = false;
  // IDs fall during the scan, so the first one not above the event's own ends it. Later "out"
  // events count whatever their outcome, "in" events only when they were not skipped.
  if (Error err = scan(ctx, pharmacy, [&](const StoredEvent& other) {
        if (other.ID <= e.ID) return false;
        if (other.Event.Direction == "out" || (other.Event.Direction == "in" && other.Event.Outcome != kSkipped)) {
          const BoxKeys keys = KeysOf(other.Event);
          later.insert(keys.begin(), keys.end());
          found = AnyIn(own, later);
        }
        return !found;
      })) {
    return Fail(err);
  }
  return found;
}

Result<bool> Terminal::stillResendable(const Context& ctx, const tenant::ID& pharmacy, const StoredEvent& e) const {
  if (!ResendableKind(e.Event)) return false;
  Result<bool> over = superseded(ctx, pharmacy, e);
  if (!over) return Fail(over.error());
  return !*over;
}

Result<Resent> Terminal::resend(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  const std::lock_guard lock(ProcessingLock());
  Result<StoredEvent> e = load(ctx, pharmacy, id);
  if (!e) return Fail(e.error());
  Result<bool> resendable = stillResendable(ctx, pharmacy, *e);
  if (!resendable) return Fail(resendable.error());
  if (!*resendable) return Fail(plugin::ErrVersionConflict);
  auto loaded = loadSettings(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  const Rule& in = loaded->second.In;
  if (!in.SendMail) return Fail(plugin::ErrNotConfigured);
  // The status is the one this event set at the time, whereas template, subject and text come from
  // the current In rule.
  Result<plugin::StatusChanged> changed =
      host.Orders().ChangeStatus(ctx, pharmacy,
                                 plugin::StatusChange{.OrderNumber = e->Event.OrderNumber,
                                                      .Status = e->Event.Status,
                                                      .Mail = MailOf(in, e->Event.PickupCode),
                                                      .Unattended = true,
                                                      .Resend = true});
  if (!changed) return Fail(changed.error());
  if (changed->Queued) return Resent{std::move(*e), true, changed->JobID};
  if (!changed->Changed) return Fail(plugin::ErrVersionConflict);
  e->Event.ResentAt = host.Now().UTC();
  e->Event.Mailed = true;
  // The mail went out; a failed save must not report otherwise.
  (void)save(ctx, pharmacy, *e);
  return Resent{std::move(*e), false, ""};
}

}  // namespace veltrano::plugins::pickupterminal
