// A pharmacy may have delivered orders completed at once: a wrapper around the order source follows
// every successful change to delivered with a write to complete, retried for a short while while the
// platform still reports the first change as pending. The policy (whether, with which mail, how long
// to wait) is the server's; this wrapper owns the sequence, the deadline arithmetic and the result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/writes.h"

namespace veltrano::orders {

inline const Error kErrNoTimeLeft = errors::New("orders: no time left to complete the shipped order");

// A completing write is started only with this much of the caller's deadline left beyond its wait.
inline constexpr std::chrono::seconds kCompletionReserve{15};

enum class ShippedCompletion : std::uint8_t {
  kManual = 0,     // "manual": stays delivered until someone completes it
  kImmediate = 1,  // "immediate": completed right away
};
std::string String(ShippedCompletion c);
// "immediate" for exactly that text; "manual" for everything else, the empty text included.
ShippedCompletion ParseShippedCompletion(std::string_view text);

class ShippedCompletionPolicy {
 public:
  virtual ~ShippedCompletionPolicy() = default;
  // The options of the completing write when this delivered order is to be completed now; nothing when not.
  virtual Result<std::optional<WriteOptions>> FollowDelivery(const Context& ctx, const tenant::ID& tenant,
                                                             const Order& order) = 0;
  // The delay before the next try of a failed completing write, or nothing to give up; attempt counts
  // the failed attempts before this one, from 0.
  virtual std::optional<time::Duration> RetryAfter(const Error& err, int attempt) = 0;
  // The completion was given up.
  virtual void CompletionMissed(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number,
                                const Error& err) = 0;
};

// The source whose successful writes of status 6 are followed by a write of 7 when the policy says so.
// A failed completion never turns the delivered write into a failure: it shows in FollowUpErr.
std::shared_ptr<Source> CompleteShipped(std::shared_ptr<Source> source,
                                        std::shared_ptr<ShippedCompletionPolicy> policy);

// The follow-up of a queued write of status 6 that the partner write queue has carried out.
using LandedCompletion = std::function<StatusResult(const Context& ctx, const tenant::ID& tenant,
                                                    const std::string& shop_id, const Order& order)>;
LandedCompletion CompleteLanded(std::shared_ptr<Source> source, std::shared_ptr<ShippedCompletionPolicy> policy);

}  // namespace veltrano::orders
