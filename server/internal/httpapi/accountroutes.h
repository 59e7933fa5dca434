// The signed-in user's own account: display name and avatar at the account and sync services, and the
// colour-vision appearance of the interface, kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/log/log.h"
#include "server/internal/appearance/appearance.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/syncclient/syncclient.h"

namespace veltrano::httpapi {

// The account the server administrator acts as in the platform scope.
inline constexpr std::string_view kServerOwnerAccount = "server-administrator";

inline constexpr std::int64_t kMaxAvatarBytes = 2097152;

class AccountProfileService {
 public:
  virtual ~AccountProfileService() = default;
  virtual Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& credential,
                                                  std::string_view display_name) = 0;
};

class AvatarService {
 public:
  virtual ~AvatarService() = default;
  virtual Result<syncclient::Avatar> GetAvatar(const Context& ctx, const syncauth::Credential& credential) = 0;
  virtual Result<syncclient::Upload> PutAvatar(const Context& ctx, const syncauth::Credential& credential,
                                               std::string_view picture) = 0;
  [[nodiscard]] virtual Error DeleteAvatar(const Context& ctx, const syncauth::Credential& credential) = 0;
};

// The sync service's client as the avatar store.
std::shared_ptr<AvatarService> syncAvatars(std::shared_ptr<const syncclient::Client> client);

// A roster that can also take a confirmed display name.
class accountNameRoster {
 public:
  virtual ~accountNameRoster() = default;
  [[nodiscard]] virtual Error UpdateAccountName(const Context& ctx, const tenant::ID& pharmacy,
                                                std::string_view account_id, std::string_view name) = 0;
};

// Tells the change feed which topics of a pharmacy moved.
class ChangePublisher {
 public:
  virtual ~ChangePublisher() = default;
  virtual void Publish(const tenant::ID& pharmacy, std::span<const std::string_view> topics) = 0;
};

class AppearancePreferences {
 public:
  virtual ~AppearancePreferences() = default;
  virtual Result<appearance::State> Read(const Context& ctx, const tenant::ID& owner, std::string_view account) = 0;
  virtual Result<appearance::State> Save(const Context& ctx, const tenant::ID& owner, std::string_view account,
                                         std::string_view color_vision) = 0;
};

// The stored preferences as the appearance routes use them.
std::shared_ptr<AppearancePreferences> storedAppearance(std::shared_ptr<const appearance::Preferences> preferences);

struct accountDeps {
  std::shared_ptr<AccountSessionService> AccountSessions;
  std::shared_ptr<AccountProfileService> AccountProfiles;
  std::shared_ptr<AvatarService> Avatars;
  std::shared_ptr<AccountRoster> Roster;
  std::shared_ptr<httpapi::ChangePublisher> ChangePublisher;
  std::optional<log::Logger> Logger;
};

struct Options;
accountDeps accountDepsOf(const Options& options);

void registerAccountRoutes(http::ServeMux& mux, const std::shared_ptr<const accountDeps>& deps);
void registerAppearanceRoutes(http::ServeMux& mux, std::shared_ptr<AppearancePreferences> preferences);
void serveAppearance(http::ResponseWriter& w, http::Request& r, AppearancePreferences* preferences,
                     const tenant::ID& owner, std::string_view account);

// The server window's appearance: require refuses anything but the server administrator's session.
http::HandlerFn serverAppearance(std::function<Error(http::Request&, bool background)> require,
                                 std::function<void(http::ResponseWriter&)> note_server_administrator,
                                 std::shared_ptr<AppearancePreferences> preferences);

// The upload rule of the avatar route, also given to the body guard.
const body::RawPolicy& avatarUploadPolicy();
Error mediaTooLarge();
Error translateAvatarError(const Error& err);
// The whole avatar body within the size limit.
Result<std::string> readAvatar(http::Request& r);
// At most one problem: required, too long (over 128 bytes), malformed.
Error validateDisplayName(std::string_view name);

// Keeps the first status written (200 for a body without one, 0 while nothing is written); the notes
// for the request log pass through to the writer it wraps.
class changeResponse final : public http::ResponseWriter,
                             public http::Unwrapper,
                             public response::ErrorCodeNoter,
                             public response::TenantNoter,
                             public response::ActivityNoter,
                             public httpresponse::CancellationNoter {
 public:
  explicit changeResponse(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  http::ResponseWriter* Unwrap() override { return &inner_; }
  void NoteErrorCode(std::string_view code) override;
  void NoteTenant(const tenant::ID& pharmacy) override;
  void NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                    const tenant::ID& pharmacy) override;
  void NoteRequestCancellation() override;
  int Status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace veltrano::httpapi
