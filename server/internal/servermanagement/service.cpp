#include "server/internal/servermanagement/service.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/serveradmin/credentials.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> store, std::shared_ptr<rand::Source> entropy,
                                     std::function<time::Time()> now,
                                     std::shared_ptr<setup::PartnerVerification> proof) {
  if (!store || !entropy || !now || !proof) return Fail(unavailable());
  auto clients = NewClients(store, now, entropy);
  if (!clients) return Fail(clients.error());
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->entropy_ = std::move(entropy);
  s->now_ = std::move(now);
  s->proof_ = std::move(proof);
  s->clients_ = std::move(*clients);
  return s;
}

Result<bool> Service::Required(const Context& ctx) const { return StoreReadRepository(store_).Required(ctx); }

Error Service::Authenticate(const Context& ctx, std::string_view username, std::string_view password) const {
  auto required = Required(ctx);
  if (!required) return required.error();
  if (*required) return apperr::Conflict("setup.incomplete");
  if (!store_ || !entropy_) return unavailable();
  return serveradmin::Credentials(store_.get(), entropy_).Verify(ctx, username, password);
}

Result<std::string> Service::Login(const Context& ctx, std::string_view username, std::string_view password,
                                   serveradmin::Sessions* sessions) {
  if (!sessions) return Fail(unavailable());
  std::lock_guard lock(mu_);
  if (Error err = Authenticate(ctx, username, password)) return Fail(err);
  auto token = sessions->Issue();
  if (token || !errors::Is(token.error(), auth::kErrActivity)) return token;
  sessions->InvalidateAll();
  return sessions->Issue();
}

Error Service::ChangePassword(const Context& ctx, std::string_view current, std::string_view next,
                              serveradmin::Sessions* sessions) {
  if (!sessions) return unavailable();
  std::lock_guard lock(mu_);
  if (!store_ || !entropy_) return unavailable();
  if (Error err = serveradmin::Credentials(store_.get(), entropy_).Change(ctx, current, next)) return err;
  sessions->InvalidateAll();
  return {};
}

Result<Configuration> Service::Load(const Context& ctx) const { return StoreReadRepository(store_).Load(ctx); }

}  // namespace veltrano::servermanagement
