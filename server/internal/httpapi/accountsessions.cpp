/*
 * Lets the routes use the sign-in package's holder through the AccountSessionService interface.
 * Each call goes straight to the shared holder, which keeps all the state and answers for unknown
 * keys. Only Account reshapes its result, so that routes see a flat HeldAccount.
 */
#include "server/internal/httpapi/accountsessions.h"

namespace veltrano::httpapi {

namespace {

class heldSessions final : public AccountSessionService {
 public:
  explicit heldSessions(std::shared_ptr<signin::Holder> holder) : holder_(std::move(holder)) {}
  void Adopt(std::string_view key, const signin::Account& account, std::shared_ptr<signin::AccountSession> session,
             time::Time expires) override {
    holder_->Adopt(key, account, std::move(session), expires);
  }
  void End(std::string_view key) override { holder_->End(key); }
  Result<signin::SessionState> Check(const Context& ctx, std::string_view key) override {
    return holder_->Check(ctx, key);
  }
  std::optional<HeldAccount> Account(std::string_view key) override {
    auto held = holder_->Account(key);
    if (!held) return std::nullopt;
    // Filled by position, so the order must follow HeldAccount's declaration. All five fields are
    // strings, and swapped values would still compile. The display name comes from the held entry,
    // not from its Account.
    return HeldAccount{held->Account.UserID, held->Account.PharmacyID, held->Account.Username, held->Account.Role,
                       held->DisplayName};
  }
  bool ApplyDisplayName(std::string_view key, std::string_view name) override {
    return holder_->ApplyDisplayName(key, name);
  }
  Result<std::pair<profileauth::Credential, signin::SessionState>> ProfileCredential(const Context& ctx,
                                                                                     std::string_view key) override {
    return holder_->ProfileCredential(ctx, key);
  }
  Result<std::pair<syncauth::Credential, signin::SessionState>> SyncCredential(const Context& ctx,
                                                                               std::string_view key) override {
    return holder_->SyncCredential(ctx, key);
  }

 private:
  // Shared ownership keeps the holder alive as long as this service.
  std::shared_ptr<signin::Holder> holder_;
};

}  // namespace

std::shared_ptr<AccountSessionService> heldAccountSessions(std::shared_ptr<signin::Holder> holder) {
  return std::make_shared<heldSessions>(std::move(holder));
}

}  // namespace veltrano::httpapi
