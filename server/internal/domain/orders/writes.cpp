/*
 * Turns a request for a new order status into at most one write. ChangeStatus checks the input,
 * reads the order once, judges the change against the status just read and hands the prepared
 * options to WriteFrom, which picks the writer's entry point and unifies not-found errors. A
 * StatusRoute may stand behind the Writer port and choose between two writers by whether a mail is
 * wanted. BulkStatusRequest::Plan only expands a list into single writes; it neither reads nor
 * writes.
 */
#include "server/internal/domain/orders/writes.h"

#include "server/internal/domain/orders/reads.h"

namespace veltrano::orders {

namespace {

OrderError StatusRefusal(std::string_view code, Status to) {
  OrderError e(code);
  e.To = to;
  e.Value = String(to);
  return e;
}

// "order.status_unknown" or "order.status_not_settable" for a target no status change may have.
Error CheckTarget(Status target) {
  // Range first, so IsSettable is asked only about 1 to 12: 0, 13 and 200 are all "unknown", never
  // "not settable".
  const auto value = static_cast<unsigned>(target);
  if (value == 0 || value > 12) return StatusRefusal(kCodeStatusUnknown, target).ToError();
  if (!IsSettable(target)) return StatusRefusal(kCodeStatusNotSettable, target).ToError();
  return Error();
}

}  // namespace

Result<StatusResult> ChangeStatus(const Context& ctx, const tenant::ID& tenant, Source& source,
                                  const OrderNumber& number, Status target, WriteOptions options) {
  if (Error err = tenant.Validate()) return Fail(std::move(err));
  if (number.IsZero()) return Fail(OrderError(kCodeMalformed).ToError());
  if (Error err = CheckTarget(target)) return Fail(std::move(err));

  Result<Order> read = source.Order(ctx, tenant, number);
  if (!read) {
    // Only not-found gets an order code; other read errors pass through as they are, so errors::Is
    // still finds them.
    if (!errors::Is(read.error(), kErrNotFound)) return Fail(read.error());
    OrderError e(kCodeNotFound);
    e.Value = number.String();
    e.Cause = read.error();
    return Fail(e.ToError());
  }
  const Order& order = *read;
  // The write below takes its number from the order read, so an answer for A-1000 to a question
  // about A-100 would change the wrong order.
  if (order.Number.String() != number.String()) {
    OrderError e(kCodeSourceMismatch);
    e.Value = number.String();
    return Fail(e.ToError());
  }
  if (order.StatusPending) return Fail(OrderError(kCodeStatusPending).ToError());
  const Status current = order.Status;
  if (Error err = CheckTransition(current, target)) return Fail(std::move(err));

  const bool resends = options.Resend && options.Mails();
  // A resend repeats the mail of the current status, so it may not move the order as well.
  if (resends && target != current) {
    OrderError e = StatusRefusal(kCodeTransitionInvalid, target);
    e.From = current;
    return Fail(e.ToError());
  }
  // Must stay ahead of the shortcut below: an order already manufactured still needs its release
  // confirmed when reported as manufactured again.
  if ((target == Status::kManufactured || options.RequireRelease) && options.ReleaseGuard) {
    if (Error err = options.ReleaseGuard(ctx, tenant, number)) return Fail(std::move(err));
  }
  if (target == current && !resends) {
    StatusResult nothing;
    nothing.Updated = true;
    nothing.Status = target;
    return nothing;
  }

  // options is this function's own copy; whatever From the caller set is replaced by the status
  // just read.
  options.From = current;
  if (!options.Mails()) {
    options.MailTemplateID.clear();
    options.MailSubject.reset();
    options.MailText.reset();
    options.MailValues.clear();
  }
  // Whatever is read after the write must come fresh from the platform.
  ForgetReads(ctx);
  return WriteFrom(ctx, tenant, source, target, order, options);
}

Result<StatusResult> WriteFrom(const Context& ctx, const tenant::ID& tenant, Writer& writer, Status target,
                               const Order& order, const WriteOptions& options) {
  Result<StatusResult> written = [&] {
    // Writer and FromOrderWriter are unrelated types, so only a runtime cast can tell whether this
    // object implements both.
    if (auto* from_order = dynamic_cast<FromOrderWriter*>(&writer)) {
      return from_order->SetStatusFromOrder(ctx, tenant, target, order, options);
    }
    return writer.SetStatus(ctx, tenant, order.Number, target, options);
  }();
  // An OrderError that merely has not-found as its cause keeps its own, more precise code.
  if (!written && errors::Is(written.error(), kErrNotFound) && errors::As<OrderError>(written.error()) == nullptr) {
    OrderError e(kCodeNotFound);
    e.Value = order.Number.String();
    e.Cause = written.error();
    return Fail(e.ToError());
  }
  return written;
}

std::shared_ptr<StatusRoute> NewStatusRoute(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> dashboard) {
  return std::shared_ptr<StatusRoute>(new StatusRoute(std::move(primary), std::move(dashboard)));
}

Result<StatusResult> StatusRoute::SetStatus(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number,
                                            Status target, const WriteOptions& options) {
  // Checked before the mail branch, so a route without a primary refuses mail writes too.
  if (!primary_) return Fail(OrderError(kCodeInternal).ToError());
  if (!options.Mails()) return primary_->SetStatus(ctx, tenant, number, target, options);
  if (!dashboard_) return Fail(OrderError(kCodeMailUnsupported).ToError());
  Result<StatusResult> written = dashboard_->SetStatus(ctx, tenant, number, target, options);
  if (written) written->ViaDashboard = true;
  return written;
}

Result<std::vector<StatusWrite>> BulkStatusRequest::Plan() const {
  if (Error err = CheckTarget(Target)) return Fail(std::move(err));
  auto numbers = uniqueByNumber(Numbers, [](const OrderNumber& n) -> const OrderNumber& { return n; });
  if (!numbers) return Fail(numbers.error());
  std::vector<StatusWrite> writes;
  writes.reserve(numbers->size());
  for (const OrderNumber& number : *numbers) {
    writes.push_back(StatusWrite{
        .Number = number,
        .Target = Target,
        .ShopID = numbers->size() == 1 ? ShopID : std::string(),
        .SendMail = SendMail,
        .SendBcc = SendBcc,
        .MailTemplateID = MailTemplateID,
        .MailSubject = MailSubject,
        .MailText = MailText,
    });
  }
  return writes;
}

}  // namespace veltrano::orders
