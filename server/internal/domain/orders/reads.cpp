/*
 * Keeps per-request notes in the context: a memo of order reads and two yes-or-no marks. Setting a
 * note returns a new context, so the one passed in is unchanged, while ForgetReads empties the
 * shared memo in place for every context that carries it.
 */
#include "server/internal/domain/orders/reads.h"

namespace veltrano::orders {

namespace {
const ContextKey<std::shared_ptr<reads_detail::ReadMemo>> kReusedReads;
const ContextKey<bool> kDeferredRefresh;
const ContextKey<bool> kLandingChecked;

bool Marked(const Context& ctx, const ContextKey<bool>& key) {
  // A mark that was never set yields nullptr, which counts as false.
  const bool* set = ctx.Value(key);
  return set != nullptr && *set;
}
}  // namespace

namespace reads_detail {

std::optional<std::any> ReadMemo::Find(const tenant::ID& tenant, const OrderNumber& number) {
  std::lock_guard lock(mu_);
  auto it = values_.find({tenant.String(), number.String()});
  if (it == values_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can inspect it while another task stores or
  // clears.
  return it->second;
}

void ReadMemo::Store(const tenant::ID& tenant, const OrderNumber& number, std::any value) {
  std::lock_guard lock(mu_);
  values_[{tenant.String(), number.String()}] = std::move(value);
}

void ReadMemo::Clear() {
  std::lock_guard lock(mu_);
  values_.clear();
}

ReadMemo* MemoOf(const Context& ctx) {
  const auto* memo = ctx.Value(kReusedReads);
  // The pointer does not own the memo; the context's shared_ptr keeps it alive, so it must not
  // outlive that context.
  return memo == nullptr ? nullptr : memo->get();
}

}  // namespace reads_detail

Context ReuseReads(const Context& ctx) {
  return WithValue(ctx, kReusedReads, std::make_shared<reads_detail::ReadMemo>());
}

void ForgetReads(const Context& ctx) {
  if (reads_detail::ReadMemo* memo = reads_detail::MemoOf(ctx)) memo->Clear();
}

Context DeferCacheRefresh(const Context& ctx) { return WithValue(ctx, kDeferredRefresh, true); }
bool CacheRefreshDeferred(const Context& ctx) { return Marked(ctx, kDeferredRefresh); }

Context LandingChecked(const Context& ctx) { return WithValue(ctx, kLandingChecked, true); }
bool IsLandingChecked(const Context& ctx) { return Marked(ctx, kLandingChecked); }

}  // namespace veltrano::orders
