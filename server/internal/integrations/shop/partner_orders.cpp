// The partner's order operations: cached lists, one order, a batch of orders, the status write, the
// cancellation and the shipment request.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/wire.h"

namespace veltrano::shop {
namespace {

// The number is escaped as one path segment: "A/1 b" gives "/orders/A%2F1%20b". The rest is
// appended as it stands, so its slashes stay separators and it must not carry caller text.
std::string orderPath(std::string_view number, std::string_view rest = "") {
  std::string path = "/orders/" + net::PathEscape(number);
  path.append(rest);
  return path;
}

Error required() { return apperr::New(std::string(orders::kCodeRequired)); }
Error mismatch() { return apperr::New(std::string(orders::kCodeSourceMismatch)); }

// A null order and a missing one both leave the optional empty, which readOrder reports as
// kErrOrderNotKnown.
struct orderAnswer {
  std::optional<wireOrder> order;
  static void JsonFields(json::Fields<orderAnswer>& f) { f.Field("order", &orderAnswer::order); }
};

struct batchRequest {
  std::vector<std::string> orderNumbers;
  static void JsonFields(json::Fields<batchRequest>& f) { f.Field("orderNumbers", &batchRequest::orderNumbers); }
};

// The order stays raw text so that OrderBatch can tell a missing field, which fails the batch,
// from an explicit null, which is a valid entry without an order.
struct batchEntry {
  std::string orderNumber;
  json::RawMessage order;  // empty when absent
  static void JsonFields(json::Fields<batchEntry>& f) {
    f.Field("orderNumber", &batchEntry::orderNumber);
    f.Field("order", &batchEntry::order);
  }
};

struct batchAnswer {
  std::vector<batchEntry> orders;
  static void JsonFields(json::Fields<batchAnswer>& f) { f.Field("orders", &batchAnswer::orders); }
};

struct statusRequest {
  std::string reservationStatus;
  static void JsonFields(json::Fields<statusRequest>& f) {
    f.Field("reservationStatus", &statusRequest::reservationStatus);
  }
};

// An answer that leaves out updated counts as not applied, since the flag starts false. The two
// strings may stay empty; they are compared only when the partner fills them.
struct statusAnswer {
  std::string orderNumber;
  std::string reservationStatus;
  bool updated = false;
  static void JsonFields(json::Fields<statusAnswer>& f) {
    f.Field("orderNumber", &statusAnswer::orderNumber);
    f.Field("reservationStatus", &statusAnswer::reservationStatus);
    f.Field("updated", &statusAnswer::updated);
  }
};

// The length is counted in runes, not bytes, so umlauts cost one each. The UTF-8 check has to come
// first for that count to mean anything.
bool validBatchNumber(const std::string& n) {
  if (n.empty() || !::veltrano::text::ValidUTF8(n)) return false;
  return ::veltrano::text::RuneCount(n) <= kMaxBatchNumberRunes;
}

}  // namespace

// The read time goes with the lines; left in place, it would make the row look like an order that
// was read and had none.
Order withoutLines(Order o) {
  o.Lines.clear();
  o.LinesReadAt = time::Time();
  return o;
}

// Serves a stored list and makes no order request of its own. Rows keep the list's order; a limit
// of zero or below returns all of them.
Result<std::vector<shop::Order>> Partner::OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                         orders::Status status, time::Time since, int limit) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  // The range check leans on the enumerator order: new kinds of status have to sit between kNew
  // and kOnHoldOther to be accepted.
  if (status < orders::Status::kNew || status > orders::Status::kOnHoldOther)
    return Fail(apperr::New(std::string(orders::kCodeStatusUnknown)));
  // A time filter is refused rather than ignored, or the caller would take the full list for a
  // filtered one.
  if (!since.IsZero()) return Fail(apperr::New("order.filter_unsupported"));
  auto list = readModel ? readModel->read(ctx, pharmacy, status) : lists->read(ctx, pharmacy, status);
  if (!list) return Fail(apperr::Internal(list.error()));
  // A list that is not present is an error, while one that is present but empty succeeds with no
  // rows.
  if (!list->present) return Fail(apperr::New("data.snapshot_cold"));
  std::vector<shop::Order> rows;
  std::size_t keep = list->orders.size();
  // The sign is tested before the cast, because a negative limit would turn into a huge size. With
  // 8 orders, limit 5 keeps 5 and limit 20 keeps 8.
  if (limit > 0 && static_cast<std::size_t>(limit) < keep) keep = static_cast<std::size_t>(limit);
  rows.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    shop::Order row = withoutLines(std::move(list->orders[i]));
    row.Delivery = shipping::Address();
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<shop::Order>> Partner::OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                         orders::Status status, const ListQuery& query) const {
  // Clamping keeps the cast to int from wrapping; a limit of -1 becomes 0, which means no limit.
  const std::int64_t limit = std::clamp<std::int64_t>(query.Limit, 0, std::numeric_limits<int>::max());
  return OrdersByStatus(ctx, pharmacy, status, query.UpdatedSince, static_cast<int>(limit));
}

// Checks tenant and number first, then reads through ReadOnce, so a context with a memo can reuse
// an earlier read of the same order.
Result<shop::Order> Partner::Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view raw) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const std::string number(::veltrano::text::TrimSpace(raw));
  if (number.empty()) return Fail(required());
  // The memo is keyed by the domain's order number; a text that is none cannot name an order.
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return Fail(parsed.error());
  return orders::ReadOnce<shop::Order>(ctx, pharmacy, *parsed, [&](const Context& c) { return readOrder(c, number); });
}

Result<shop::Order> Partner::readOrder(const Context& ctx, const std::string& number) const {
  orderAnswer answer;
  if (Error err = call(ctx, "GET", orderPath(number), net::Values(), static_cast<const NoJSON*>(nullptr), &answer))
    return Fail(err);
  if (!answer.order) return Fail(kErrOrderNotKnown);
  shop::Order o = answer.order->Order(time::Zone::UTC());
  // An order naming another number is refused, but one naming none is taken as the one asked for
  // and gets the requested number.
  if (!o.Number.empty() && o.Number != number) return Fail(mismatch());
  o.Number = number;
  o.MethodReadAt = now();
  return o;
}

// All or nothing: the answer must mirror the request in count and sequence, so a number asked for
// twice must come back twice. One bad entry fails the whole batch.
Result<std::vector<BatchOrder>> Partner::OrderBatch(const Context& ctx, const tenant::ID& pharmacy,
                                                    const std::vector<std::string>& numbers) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  if (numbers.empty() || numbers.size() > kMaxBatchNumbers)
    return Fail(apperr::New(std::string(orders::kCodeMalformed)));
  for (const auto& n : numbers) {
    if (!validBatchNumber(n)) return Fail(apperr::New(std::string(orders::kCodeMalformed)));
  }
  const batchRequest body{numbers};
  batchAnswer answer;
  if (Error err = call(ctx, "POST", "/orders/batch", net::Values(), &body, &answer)) return Fail(err);
  const auto refused = [] { return apperr::New("partner.unexpected_response").Wrap(kErrShopRefused); };
  if (answer.orders.size() != numbers.size()) return Fail(refused());
  // This pass checks each position before any order is decoded. Its failures carry
  // kErrShopRefused; those of the decoding pass below do not.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (answer.orders[i].orderNumber != numbers[i] || answer.orders[i].order.empty()) return Fail(refused());
  }
  std::vector<BatchOrder> out;
  out.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    BatchOrder entry{numbers[i], std::nullopt};
    const std::string_view raw = ::veltrano::text::TrimSpace(answer.orders[i].order.text);
    // The raw text is trimmed first, so " null " still counts as null.
    if (raw != "null") {
      wireOrder w;
      if (Error err = json::Unmarshal(raw, w)) return Fail(apperr::New("partner.unexpected_response"));
      entry.Order = w.Order(time::Zone::UTC());
      // Stricter than readOrder: an order without a number fails here too.
      if (entry.Order->Number != numbers[i]) return Fail(apperr::New("partner.unexpected_response"));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Shared by SetStatus and CancelOrder, which check tenant and number beforehand. A false result is
// the partner's answer that nothing was updated, not a failed call.
Result<bool> Partner::writeReservationStatus(const Context& ctx, std::string_view raw, orders::Status status) const {
  const std::string number(::veltrano::text::TrimSpace(raw));
  const statusRequest body{orders::String(status)};
  statusAnswer answer;
  if (Error err = call(ctx, "PATCH", orderPath(number, "/status"), net::Values(), &body, &answer)) {
    // A 4xx answer: the write certainly did not apply, and the partner code stays.
    if (errors::Is(err, kErrShopDeclined)) return Fail(Unsent(err));
    // Other failures stay unmarked, because the write may have gone through.
    return Fail(err);
  }
  if (!answer.orderNumber.empty() && answer.orderNumber != number) return Fail(mismatch());
  if (!answer.reservationStatus.empty() && answer.reservationStatus != body.reservationStatus) return Fail(mismatch());
  return answer.updated;
}

Result<StatusOutcome> Partner::SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view raw,
                                         const StatusWrite& write) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const std::string number(::veltrano::text::TrimSpace(raw));
  if (number.empty()) return Fail(required());
  if (!orders::IsSettable(write.To))
    return Fail(apperr::New(std::string(orders::kCodeStatusNotSettable)).Wrap(kErrCannotWriteStatus));
  if (Error err = refusePartnerTransition(version, write.From, write.To)) return Fail(err);

  // The callback holds this flag and the number by reference, so it has to run before SetStatus
  // returns.
  bool updated = false;
  const OrderReadModel::WriteFunc run = [&](const Context& c) -> Error {
    auto done = writeReservationStatus(c, number, write.To);
    if (!done) return done.error();
    // Turned into an error so that the mutation does not take an unapplied write for a finished
    // one.
    if (!*done) return kErrStatusWriteNotAppliedUnknown;
    updated = true;
    return Error();
  };
  MutationOutcome m;
  if (readModel) {
    m = readModel->mutateOneOrder(ctx, pharmacy, number, run, write);
  } else {
    m = mutateOneOrder(ctx, pharmacy, number, run, write);
  }
  if (m.err) return Fail(m.err);
  StatusOutcome out;
  // After a failed answer updated stays false, yet the outcome is still Updated if the mutation
  // adopted the new status it found.
  out.Updated = updated || m.adopted;
  out.CachePending = out.Updated && m.pending;
  return out;
}

Error Partner::CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                           const orders::CancelOptions& options) {
  // as_const selects the const overload; without it this function would call itself without end.
  return std::as_const(*this).CancelOrder(ctx, pharmacy, target, options);
}

// Writes the status directly, since SetStatus refuses kCanceled as not settable. No cached list is
// touched here.
Error Partner::CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                           const orders::CancelOptions& options) const {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  if (target.Number.String().empty()) return orders::OrderError(orders::kCodeMalformed).ToError();
  if (options.SendMail || options.SendBcc) return apperr::New("order.mail_unsupported").Wrap(kErrCannotNotify);
  // A rehearsal reports success without a request, but only after the checks above have passed. If
  // the hook itself fails, the cancellation stops.
  if (rehearsing) {
    auto rehearsed = rehearsing(ctx, pharmacy);
    if (!rehearsed) return rehearsed.error();
    if (*rehearsed) return Error();
  }
  auto updated = writeReservationStatus(ctx, target.Number.String(), orders::Status::kCanceled);
  if (!updated) return updated.error();
  if (!*updated) return apperr::New("order.cancel_not_possible").Wrap(kErrOrderNotKnown);
  return Error();
}

// Any HTTP status the partner returns is a successful result, 409 included. Errors carry the
// NotSent mark only up to the built request; after Do the shipment may exist.
Result<ShipmentAnswer> Partner::CreateShipment(const Context& ctx, const tenant::ID& pharmacy, std::string_view raw,
                                               std::string body) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(NotSent(err));
  const std::string number(::veltrano::text::TrimSpace(raw));
  if (number.empty()) return Fail(NotSent(required()));
  auto req = request(ctx, "POST", orderPath(number, "/shipments"), net::Values(), std::move(body));
  if (!req) return Fail(NotSent(req.error()));
  auto sent = http->Do(ctx, std::move(*req));
  if (!sent) {
    // The status arrived and the body did not: the status goes back without an answer.
    if (const auto* partial = errors::As<http::BodyReadError>(sent.error()))
      return ShipmentAnswer{partial->Response.StatusCode, ""};
    // The context's own error comes first, so a cancelled or timed-out call is not reported as an
    // unreachable partner.
    if (Error done = ctx.Err()) return Fail(done);
    return Fail(apperr::New("partner.unreachable").Wrap(kErrShopUnreachable));
  }
  ShipmentAnswer out{sent->StatusCode, std::move(sent->Body)};
  // A longer body is cut without an error, so cut JSON may no longer parse.
  if (out.Body.size() > static_cast<std::size_t>(kMaxAnswerBytes)) out.Body.resize(kMaxAnswerBytes);
  return out;
}

}  // namespace veltrano::shop
