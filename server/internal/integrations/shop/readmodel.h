// What the partner order operations need of the shop order read model: the cached order lists of one
// status and the one-order mutation that marks, writes and settles. The read model implements it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// The status write handed to SetStatus; the partner client sends none of its mail fields.
struct StatusWrite {
  orders::Status To = orders::Status::kNone;
  orders::Status From = orders::Status::kNone;
  std::string ID;
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID;
  std::optional<std::string> MailSubject;
  std::optional<std::string> MailText;
  std::map<std::string, std::string> MailValues;
};

// What a one-order mutation reports: whether its re-read found the new status and adopted it, and
// whether the cached order still carries its pending mark. err is the mutation's error.
struct MutationOutcome {
  bool adopted = false;
  bool pending = false;
  Error err;
};

class OrderReadModel {
 public:
  virtual ~OrderReadModel() = default;
  // The cached list of one status, copies the caller owns; present false when none is cached. Never
  // asks the partner.
  struct ListRead {
    std::vector<Order> orders;
    bool present = false;
  };
  virtual Result<ListRead> read(const Context& ctx, const tenant::ID& pharmacy, orders::Status status) const = 0;

  using WriteFunc = std::function<Error(const Context&)>;
  // Under the order mutation gate: marks the cached order pending, runs write and settles the cache.
  virtual MutationOutcome mutateOneOrder(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                         const WriteFunc& write, const StatusWrite& change) const = 0;
};

// The list-row form of an order: without its lines and their read time; the intake evidence stays.
Order withoutLines(Order o);

}  // namespace veltrano::shop
