// Notes a station request carries for the order source: a memo of order reads, so that each order is
// read from the platform at most once until a write makes the memo stale, and two marks that tell the
// shop integration how to treat a write made in this request. Code that sets none of them behaves as
// without them.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::orders {

namespace reads_detail {

// Values of any type under (tenant, number text); each use reads back the type it stored.
class ReadMemo {
 public:
  std::optional<std::any> Find(const tenant::ID& tenant, const OrderNumber& number);
  void Store(const tenant::ID& tenant, const OrderNumber& number, std::any value);
  void Clear();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::any> values_;
};

// The memo the context carries, or nullptr.
ReadMemo* MemoOf(const Context& ctx);

}  // namespace reads_detail

// A context with a new, empty read memo for everything below it.
Context ReuseReads(const Context& ctx);

// read(ctx), or the value a former read of the same order gave within this request. A failed read is
// not remembered; a value of another type is read again and replaced. The memo is not locked while
// read runs, so two tasks that miss at once both read.
template <class T, class Read>
veltrano::Result<T> ReadOnce(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number, Read&& read) {
  reads_detail::ReadMemo* memo = reads_detail::MemoOf(ctx);
  if (memo == nullptr) return read(ctx);
  if (std::optional<std::any> held = memo->Find(tenant, number)) {
    if (const T* value = std::any_cast<T>(&*held)) return *value;
  }
  veltrano::Result<T> got = read(ctx);
  if (got) memo->Store(tenant, number, std::any(*got));
  return got;
}

// Empties the memo the context carries, which stays and fills again; nothing without one.
void ForgetReads(const Context& ctx);

// The shop integration defers the reconciliation of its caches after a successful write.
Context DeferCacheRefresh(const Context& ctx);
bool CacheRefreshDeferred(const Context& ctx);

// The caller has confirmed that the order's pending status change is the one it carries out now, so
// the shop integration may write although the order shows as pending.
Context LandingChecked(const Context& ctx);
bool IsLandingChecked(const Context& ctx);

}  // namespace veltrano::orders
