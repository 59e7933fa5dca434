// The one road by which an order's status changes: the ports through which orders are read and
// written, the options and result of a write, the checked status change, the route that sends a
// write with a customer mail to the platform's web dashboard, and the plan of a bulk status change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::orders {

// Most distinct orders one request may name.
inline constexpr std::int64_t kMaxOrdersPerRequest = 20;

// Stands for the pharmacist's release that must exist before an order may be reported as manufactured.
using ReleaseGuard = std::function<Error(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number)>;

struct WriteOptions {
  std::string ShopID{};  // the platform's identifier of the order
  bool SendMail = false;
  bool SendBcc = false;
  // The mail fields mean something only with SendMail or SendBcc.
  std::string MailTemplateID{};  // empty: the default template
  std::optional<std::string> MailSubject{};
  std::optional<std::string> MailText{};
  std::map<std::string, std::string> MailValues{};
  Status From = Status::kNone;  // the status as read, filled in before writing
  orders::ReleaseGuard ReleaseGuard{};
  bool RequireRelease = false;  // run the guard whatever the target
  bool SkipIntakeApproval = false;
  bool Unattended = false;  // no person at a station made this write
  bool Resend = false;      // send the customer mail of the current status again

  bool Mails() const { return SendMail || SendBcc; }
};

struct StatusResult {
  bool CachePending = false;  // local copies may not show the write yet
  bool Updated = false;       // accepted, or unnecessary because the order had the target already
  orders::Status Status = orders::Status::kNone;
  bool Changed = false;
  bool ViaDashboard = false;
  orders::Status FollowedBy = orders::Status::kNone;  // written right after as a consequence; 0 when none
  Error FollowUpErr{};                                // the follow-up failed; the main write still stands
  bool Simulated = false;
  bool Queued = false;
  std::string JobID{};
};

class Reader {
 public:
  virtual ~Reader() = default;
  // kErrNotFound, possibly wrapped, for a number the platform does not know.
  virtual Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number) = 0;
  virtual Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, Status status,
                                                            const Query& query) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number,
                                         Status target, const WriteOptions& options) = 0;
};

// A writer may offer this besides: it receives the order its caller has already read.
class FromOrderWriter {
 public:
  virtual ~FromOrderWriter() = default;
  virtual Result<StatusResult> SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant, Status target,
                                                  const Order& order, const WriteOptions& options) = 0;
};

class Source : public Reader, public Writer {};

// Reads the order, checks number, pending flag, transition, resend and release, and only then writes.
// Every refusal comes before anything is written.
Result<StatusResult> ChangeStatus(const Context& ctx, const tenant::ID& tenant, Source& source,
                                  const OrderNumber& number, Status target, WriteOptions options);

// The write step alone, for callers that have read and checked the order already. A not-found write
// becomes "order.not_found".
Result<StatusResult> WriteFrom(const Context& ctx, const tenant::ID& tenant, Writer& writer, Status target,
                               const Order& order, const WriteOptions& options);

// Sends writes with a customer mail to the dashboard writer, the only one that can send it; every other
// write to the primary writer.
class StatusRoute final : public Writer {
 public:
  Result<StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number, Status target,
                                 const WriteOptions& options) override;

 private:
  StatusRoute(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> dashboard)
      : primary_(std::move(primary)), dashboard_(std::move(dashboard)) {}
  friend std::shared_ptr<StatusRoute> NewStatusRoute(std::shared_ptr<Writer>, std::shared_ptr<Writer>);

  const std::shared_ptr<Writer> primary_;
  const std::shared_ptr<Writer> dashboard_;  // may be absent
};

std::shared_ptr<StatusRoute> NewStatusRoute(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> dashboard);

// One write of a bulk plan.
struct StatusWrite {
  OrderNumber Number{};
  Status Target = Status::kNone;
  std::string ShopID{};
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID{};
  std::optional<std::string> MailSubject{};
  std::optional<std::string> MailText{};

  friend bool operator==(const StatusWrite&, const StatusWrite&) = default;
};

struct BulkStatusRequest {
  std::vector<OrderNumber> Numbers{};
  Status Target = Status::kNone;
  std::string ShopID{};  // belongs to one order: kept only when one distinct number remains
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID{};
  std::optional<std::string> MailSubject{};
  std::optional<std::string> MailText{};

  // One write per distinct number, in input order.
  Result<std::vector<StatusWrite>> Plan() const;
};

// The items with distinct non-empty numbers, first occurrence kept, in input order: an empty list is
// "validation.required", an empty number fails the whole list as "validation.malformed", and more than
// 20 distinct numbers are "order.too_many".
template <class Item, class Key>
Result<std::vector<Item>> uniqueByNumber(const std::vector<Item>& items, Key&& key) {
  if (items.empty()) return Fail(OrderError(kCodeRequired).ToError());
  std::vector<Item> kept;
  std::set<std::string> seen;
  for (const Item& item : items) {
    const OrderNumber& number = key(item);
    if (number.IsZero()) return Fail(OrderError(kCodeMalformed).ToError());
    if (seen.insert(number.String()).second) kept.push_back(item);
  }
  if (static_cast<std::int64_t>(kept.size()) > kMaxOrdersPerRequest) {
    OrderError e(kCodeTooMany);
    e.Limit = kMaxOrdersPerRequest;
    e.Count = static_cast<std::int64_t>(kept.size());
    return Fail(e.ToError());
  }
  return kept;
}

}  // namespace veltrano::orders
