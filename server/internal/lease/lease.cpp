#include "server/internal/lease/lease.h"

#include "base/panic.h"
#include "base/rand.h"

namespace veltrano::lease {
namespace {

bool usableName(std::string_view name) { return !name.empty() && name.size() <= kMaxNameLength; }

// Gives the lease back when the operation ends in any way, a panic passing through included.
class releaseOnExit {
 public:
  explicit releaseOnExit(std::function<void()> f) : f_(std::move(f)) {}
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;
  ~releaseOnExit() { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace

Result<std::string> MintLeaseID() { return rand::HexToken(16); }

Leases::Leases(std::shared_ptr<Records> records, Mint mint, std::shared_ptr<time::Clock> clock, time::Duration ttl)
    : records_(std::move(records)), mint_(std::move(mint)), now_(std::move(clock)), ttl_(ttl) {
  if (records_ == nullptr) throw Panic("lease: nil records");
  if (!mint_) throw Panic("lease: nil mint");
  if (now_ == nullptr) now_ = time::SystemClock();
}

std::shared_ptr<Leases> New(std::shared_ptr<Records> records, Mint mint) {
  return std::make_shared<Leases>(std::move(records), std::move(mint), time::SystemClock(), kTTL);
}

std::pair<bool, Error> Leases::RunExclusive(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                            const Operation& op) const {
  if (Error e = tenant.Validate()) return {false, errors::Errorf("lease: %w", e)};
  if (Error e = ctx.Err()) return {false, e};
  if (!op) return {false, errors::New("lease: a lease needs an operation")};
  if (!usableName(name)) return {false, Error()};

  auto holder = acquire(ctx, tenant, name);
  if (!holder) return {false, holder.error()};
  if (holder->empty()) return {false, Error()};

  Error err;
  {
    releaseOnExit guard([&] { release(ctx, tenant, name, *holder); });
    err = op(ctx);
  }
  return {true, err};
}

Result<std::string> Leases::acquire(const Context& ctx, const tenant::ID& tenant, std::string_view name) const {
  auto got = records_->Get(ctx, tenant, name);
  if (!got) return Fail(errors::Errorf("lease: read the %q lease: %w", name, got.error()));
  // Whoever holds it, a live lease is never entered, not even from inside its own operation.
  if (got->Record.Held(now_->Now())) return std::string();

  auto holder = mint_();
  if (!holder) return Fail(errors::Errorf("lease: name the holder of the %q lease: %w", name, holder.error()));

  Record taken{std::string(name), *holder, now_->Now().Add(ttl_)};
  if (Error e = records_->Put(ctx, tenant, taken, got->Revision)) {
    if (errors::Is(e, kErrAnotherWriter)) return std::string();
    return Fail(errors::Errorf("lease: take the %q lease: %w", name, e));
  }
  return *holder;
}

void Leases::release(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                     const std::string& holder) const noexcept {
  // A cancelled operation still gives its lease back; a failed release ends by expiry instead.
  try {
    const Context keep = WithoutCancel(ctx);
    auto got = records_->Get(keep, tenant, name);
    if (!got) return;
    // Taken over after expiry: the newer holder's record stays untouched.
    if (got->Record.Owner != holder) return;
    (void)records_->Put(keep, tenant, Record{std::string(name), "", time::Time()}, got->Revision);
  } catch (...) {
    // Nothing of the release may escape: it can run while a panic unwinds.
  }
}

}  // namespace veltrano::lease
