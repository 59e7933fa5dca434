/*
 * Keeps the tutorial version each account has completed as a JSON document in the store, under
 * tenant and account. Read and Complete check the account first and share ReadIn for loading.
 * Complete reads and writes inside one transaction and writes only when the new version is higher
 * than the stored one.
 */
#include "server/internal/tutorial/tutorial.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::tutorial {
namespace {

Error CheckAccount(std::string_view account) {
  // Trimming serves only the check for blank text; the account is used as given. The limit of 128
  // counts bytes.
  if (text::TrimSpace(account).empty() || account.size() > 128) return apperr::InvalidParameter("account");
  return Error();
}

// The stored state in s (a transaction-bound store inside Complete).
Result<State> ReadIn(const Context& ctx, store::Store& s, const tenant::ID& tenant, std::string_view account) {
  auto rec = s.Documents().Get(ctx, tenant, store::kTutorialProgress, account);
  if (!rec) {
    // An account without a record is no failure: it gets the default state.
    if (errors::Is(rec.error(), store::kErrNotFound)) return State{};
    return Fail(rec.error());
  }
  State state;
  if (Error err = json::Unmarshal(rec->Payload, state)) return Fail(apperr::Internal(err));
  return state;
}

}  // namespace

Result<std::shared_ptr<Progress>> New(std::shared_ptr<store::Store> st) {
  if (!st) return Fail(kErrStoreRequired);
  return std::shared_ptr<Progress>(new Progress(std::move(st)));
}

Result<State> Progress::Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) const {
  if (Error err = CheckAccount(account)) return Fail(err);
  return ReadIn(ctx, *st_, tenant, account);
}

Result<State> Progress::Complete(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                                 std::int64_t version) const {
  if (Error err = CheckAccount(account)) return Fail(err);
  if (version < kMinVersion || version > kMaxVersion) return Fail(apperr::InvalidParameter("version"));
  // Encoded before the transaction opens, so a failure here leaves the store untouched.
  auto payload = json::Marshal(State{version});
  if (!payload) return Fail(payload.error());
  State answer;
  Error err = st_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto stored = ReadIn(ctx, tx, tenant, account);
    if (!stored) return stored.error();
    // Set before the early return, so the caller learns the stored state: with 3 stored,
    // completing 2 writes nothing and answers 3.
    answer = *stored;
    if (stored->CompletedVersion >= version) return Error();
    auto put = tx.Documents().Put(ctx, tenant, store::kTutorialProgress,
                                  store::PutRequest{std::string(account), *payload, {}, -1});
    if (!put) return put.error();
    answer = State{version};
    return Error();
  });
  if (err) return Fail(err);
  return answer;
}

}  // namespace veltrano::tutorial
