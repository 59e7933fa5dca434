/*
 * Answers the routes for a signed-in user's display name, avatar and interface appearance. An
 * account handler first gets the session key through heldKey, trades it at the session service for
 * a credential where a remote call needs one, and then calls the profile or sync service. Helpers
 * that refuse a request write the answer themselves, so their caller just returns. The changing
 * account routes run inside noteProfileChange, which reads the final status from a changeResponse
 * and decides whether to publish. The appearance routes settle owner and account first and share
 * serveAppearance.
 */
#include "server/internal/httpapi/accountroutes.h"

#include <array>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

namespace {

// Counted in UTF-8 bytes, not characters: 64 letters of two bytes each already fill it.
constexpr std::size_t kMaxDisplayNameBytes = 128;
// The address is the same for each account; the session decides whose picture is served. It also
// has to match the route patterns below and the path that avatarUploadPolicy looks for.
constexpr std::string_view kAvatarURL = "/api/v1/account/avatar";
// Codes of the sync service that a client may see under their own name. translateAvatarError turns
// other codes into internal.unavailable, so a new code has to be added here to get through.
constexpr std::array<std::string_view, 6> kPassedSyncCodes = {"resource.not_found",
                                                              "media.too_large",
                                                              "media.unsupported_format",
                                                              "media.vector_refused",
                                                              "media.dimensions_out_of_range",
                                                              "media.unreadable"};

struct accountView {
  std::string displayName, username, avatarUrl;
  static void JsonFields(json::Fields<accountView>& f) {
    f.Field("displayName", &accountView::displayName);
    f.Field("username", &accountView::username);
    f.Field("avatarUrl", &accountView::avatarUrl);
  }
};

struct accountPatch {
  std::string displayName;
  static void JsonFields(json::Fields<accountPatch>& f) { f.Field("displayName", &accountPatch::displayName); }
};

struct appearanceChange {
  std::string colorVision;
  static void JsonFields(json::Fields<appearanceChange>& f) { f.Field("colorVision", &appearanceChange::colorVision); }
};

// The name is passed separately because callers have a fresher one than the held account: from the
// checked profile, or as the account service just confirmed it.
accountView accountViewOf(std::string display_name, const HeldAccount& account) {
  return accountView{std::move(display_name), account.Username, std::string(kAvatarURL)};
}

log::Logger logOf(const accountDeps& deps) { return deps.Logger.value_or(log::Default()); }

// The session key of a request to a route whose holder is present; answers the refusal otherwise.
std::optional<std::string> heldKey(http::ResponseWriter& w, const http::Request& r, const accountDeps& deps,
                                   bool present) {
  // Availability comes before the session, so a missing service is reported even to a caller who
  // is not signed in. An empty result means the answer has been written and the caller must not
  // write another.
  if (!deps.AccountSessions || !present) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto key = SessionKeyFrom(r.Context());
  if (!key) response::Error(w, apperr::Unauthenticated("auth.required"));
  return key;
}

void account(http::ResponseWriter& w, http::Request& r, const accountDeps& deps) {
  auto key = heldKey(w, r, deps, true);
  if (!key) return;
  // Check can fail with an error of its own, which is translated for the client. The held account
  // is a second lookup that may still come back empty, hence the separate refusal below.
  auto state = deps.AccountSessions->Check(r.Context(), *key);
  if (!state.has_value()) {
    response::Error(w, signin::TranslateError(state.error()));
    return;
  }
  auto held = deps.AccountSessions->Account(*key);
  if (!held) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return;
  }
  response::JSON(w, 200, accountViewOf(state->Profile.User.displayName, *held));
}

// Copies a confirmed name into the local roster. The account service has accepted the change by
// then, so a failure here is logged and does not alter the answer.
void projectAccountName(const Context& ctx, std::string_view name, const HeldAccount& account,
                        const accountDeps& deps) {
  // Optional: a roster that cannot take names keeps the one it recorded at sign-in.
  auto* roster = dynamic_cast<accountNameRoster*>(deps.Roster.get());
  auto session = SessionFrom(ctx);
  // The name is recorded only for a tenant session whose pharmacy is the one the held account
  // belongs to; otherwise it could land in another pharmacy's roster.
  if (roster == nullptr || !session || session->Scope != authz::Scope::Tenant ||
      session->Tenant.String() != account.PharmacyID) {
    return;
  }
  if (Error err = roster->UpdateAccountName(ctx, session->Tenant, account.UserID, name)) {
    logOf(deps).Warn("the confirmed account name could not be recorded locally",
                     log::String("pharmacy", session->Tenant.String()), log::Err(err));
  }
}

// Checks the body before asking for a credential, so a bad name costs no call to the session
// service.
void changeDisplayName(http::ResponseWriter& w, http::Request& r, const accountDeps& deps) {
  auto key = heldKey(w, r, deps, deps.AccountProfiles != nullptr);
  if (!key) return;
  accountPatch patch;
  if (!response::DecodeJSON(w, r, patch)) return;
  if (Error err = validateDisplayName(patch.displayName)) {
    response::Error(w, err);
    return;
  }
  auto credential = deps.AccountSessions->ProfileCredential(r.Context(), *key);
  if (!credential.has_value()) {
    response::Error(w, signin::TranslateError(credential.error()));
    return;
  }
  // Looked up before the change is sent. Done afterwards, a missing account would answer with a
  // refusal although the name had already been changed.
  auto held = deps.AccountSessions->Account(*key);
  if (!held) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return;
  }
  // From here on the name returned by the service counts, not the one the client typed: it goes to
  // the session, the roster and the answer.
  auto user = deps.AccountProfiles->ChangeProfile(r.Context(), credential->first, patch.displayName);
  if (!user.has_value()) {
    response::Error(w, user.error());
    return;
  }
  (void)deps.AccountSessions->ApplyDisplayName(*key, user->displayName);
  projectAccountName(r.Context(), user->displayName, *held, deps);
  response::JSON(w, 200, accountViewOf(user->displayName, *held));
}

// Gets the credential for the sync service. On failure the response has already been written, so
// callers check only whether there is a value.
Result<syncauth::Credential> avatarCredential(http::ResponseWriter& w, const http::Request& r,
                                              const accountDeps& deps) {
  auto key = heldKey(w, r, deps, deps.Avatars != nullptr);
  // This error is never sent; it merely marks the request as answered by heldKey.
  if (!key) return Fail(errors::New("answered"));
  auto credential = deps.AccountSessions->SyncCredential(r.Context(), *key);
  if (!credential.has_value()) {
    response::Error(w, signin::TranslateError(credential.error()));
    return Fail(credential.error());
  }
  return credential->first;
}

void getAvatar(http::ResponseWriter& w, http::Request& r, const accountDeps& deps) {
  auto credential = avatarCredential(w, r, deps);
  if (!credential.has_value()) return;
  auto avatar = deps.Avatars->GetAvatar(r.Context(), *credential);
  if (!avatar.has_value()) {
    response::Error(w, translateAvatarError(avatar.error()));
    return;
  }
  w.Header().Set("Content-Type", avatar->ContentType);
  // Another session gets another picture from the same address, so no copy may be stored and
  // reused.
  w.Header().Set("Cache-Control", "private, no-store");
  if (!avatar->ETag.empty()) w.Header().Set("ETag", avatar->ETag);
  // The headers have to be set before this call. The status is out afterwards, which is why a
  // failed body write can no longer be turned into an error answer.
  w.WriteHeader(200);
  (void)w.Write(avatar->Bytes);
}

// Goes from cheap to costly: media type, then session and credential, and only then the body, so a
// refused caller does not make the server read up to 2 MiB.
void putAvatar(http::ResponseWriter& w, http::Request& r, const accountDeps& deps) {
  if (Error err = body::RawMediaType(r, avatarUploadPolicy())) {
    response::Error(w, err);
    return;
  }
  auto credential = avatarCredential(w, r, deps);
  if (!credential.has_value()) return;
  auto picture = readAvatar(r);
  if (!picture.has_value()) {
    response::Error(w, picture.error());
    return;
  }
  if (auto receipt = deps.Avatars->PutAvatar(r.Context(), *credential, *picture); !receipt.has_value()) {
    response::Error(w, translateAvatarError(receipt.error()));
    return;
  }
  response::NoContent(w);
}

void deleteAvatar(http::ResponseWriter& w, http::Request& r, const accountDeps& deps) {
  auto credential = avatarCredential(w, r, deps);
  if (!credential.has_value()) return;
  if (Error err = deps.Avatars->DeleteAvatar(r.Context(), *credential)) {
    response::Error(w, translateAvatarError(err));
    return;
  }
  response::NoContent(w);
}

// Publishes "accounts" after a change that may have reached the account service: every success and
// every server error, since the service may have applied the change before failing.
http::HandlerFn noteProfileChange(std::shared_ptr<const accountDeps> deps, http::HandlerFn inner) {
  // Without a publisher the handler stays unwrapped. This test must come before deps is moved into
  // the closure.
  if (!deps->ChangePublisher) return inner;
  return [deps = std::move(deps), inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    changeResponse recorded(w);
    inner(recorded, r);
    auto session = SessionFrom(r.Context());
    const int status = recorded.Status();
    // A 204 or a 503 publishes; a 422 does not, nor does status 0, which means the handler wrote
    // nothing.
    if (!session || !((status >= 200 && status <= 299) || status >= 500)) return;
    // The span given to Publish points at this local array, so it is valid only until that call
    // returns.
    constexpr std::array<std::string_view, 1> kTopics = {"accounts"};
    deps->ChangePublisher->Publish(session->Tenant, kTopics);
  };
}

// Adapts the sync client to the AvatarService interface by plain forwarding; errors leave here
// untranslated, and the handlers pass them through translateAvatarError.
class syncAvatarService final : public AvatarService {
 public:
  explicit syncAvatarService(std::shared_ptr<const syncclient::Client> client) : client_(std::move(client)) {}
  Result<syncclient::Avatar> GetAvatar(const Context& ctx, const syncauth::Credential& credential) override {
    return client_->GetAvatar(ctx, credential);
  }
  Result<syncclient::Upload> PutAvatar(const Context& ctx, const syncauth::Credential& credential,
                                       std::string_view picture) override {
    return client_->PutAvatar(ctx, credential, picture);
  }
  Error DeleteAvatar(const Context& ctx, const syncauth::Credential& credential) override {
    return client_->DeleteAvatar(ctx, credential);
  }

 private:
  std::shared_ptr<const syncclient::Client> client_;
};

class storedAppearancePreferences final : public AppearancePreferences {
 public:
  explicit storedAppearancePreferences(std::shared_ptr<const appearance::Preferences> p) : p_(std::move(p)) {}
  Result<appearance::State> Read(const Context& ctx, const tenant::ID& owner, std::string_view account) override {
    return p_->Read(ctx, owner, account);
  }
  Result<appearance::State> Save(const Context& ctx, const tenant::ID& owner, std::string_view account,
                                 std::string_view color_vision) override {
    return p_->Save(ctx, owner, account, color_vision);
  }

 private:
  std::shared_ptr<const appearance::Preferences> p_;
};

}  // namespace

void changeResponse::WriteHeader(int code) {
  // Later codes are still forwarded but not recorded: after 404 and then 500, Status() stays 404.
  if (status_ == 0) status_ = code;
  inner_.WriteHeader(code);
}

Result<std::size_t> changeResponse::Write(std::string_view data) {
  // A body written without a status counts as 200, so noteProfileChange treats it as a success.
  if (status_ == 0) status_ = 200;
  return inner_.Write(data);
}

// The notes are found by a cast on the writer. This wrapper therefore has to offer each of these
// interfaces itself and pass the note inward, or the request log would lose it on the wrapped
// routes. An inner writer that does not take the note is skipped.
void changeResponse::NoteErrorCode(std::string_view code) {
  if (auto* n = dynamic_cast<response::ErrorCodeNoter*>(&inner_)) n->NoteErrorCode(code);
}

void changeResponse::NoteTenant(const tenant::ID& pharmacy) {
  if (auto* n = dynamic_cast<response::TenantNoter*>(&inner_)) n->NoteTenant(pharmacy);
}

void changeResponse::NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                                  const tenant::ID& pharmacy) {
  if (auto* n = dynamic_cast<response::ActivityNoter*>(&inner_)) n->NoteActivity(user_id, role, device_id, pharmacy);
}

void changeResponse::NoteRequestCancellation() {
  if (auto* n = dynamic_cast<httpresponse::CancellationNoter*>(&inner_)) n->NoteRequestCancellation();
}

std::shared_ptr<AvatarService> syncAvatars(std::shared_ptr<const syncclient::Client> client) {
  return std::make_shared<syncAvatarService>(std::move(client));
}

std::shared_ptr<AppearancePreferences> storedAppearance(std::shared_ptr<const appearance::Preferences> preferences) {
  return std::make_shared<storedAppearancePreferences>(std::move(preferences));
}

// Looks the rule up once and returns a reference that stays valid for the life of the program.
// Method and path must match exactly; if no entry does, the result is a default policy.
const body::RawPolicy& avatarUploadPolicy() {
  static const body::RawPolicy policy = [] {
    for (const auto& p : body::APIRawBodies()) {
      if (p.Method == "PUT" && p.Path == kAvatarURL) return p;
    }
    return body::RawPolicy{};
  }();
  return policy;
}

// Used both for a body refused here and for one the sync client calls too large, so the client
// gets the same code and limit either way.
Error mediaTooLarge() {
  return apperr::New("media.too_large").WithParams(apperr::MustParams({{"limit", kMaxAvatarBytes}}));
}

Error translateAvatarError(const Error& err) {
  // Tested before the fault codes because this answer carries the limit; a media.too_large code
  // arriving as a fault is passed on without it.
  if (errors::Is(err, syncclient::kErrUploadTooLarge)) return mediaTooLarge();
  if (auto fault = syncclient::AsFault(err)) {
    for (std::string_view code : kPassedSyncCodes) {
      // A new fault is built from the code alone, with the original error as its cause, so the
      // service's own parameters are not taken over.
      if (fault->Code == code) return apperr::New(fault->Code).Wrap(err);
    }
  }
  return apperr::New("internal.unavailable").Wrap(err);
}

Result<std::string> readAvatar(http::Request& r) {
  // A declared length over the limit is refused before anything is read. It is only a shortcut:
  // the bytes that really arrive are measured again below.
  if (r.ContentLength > kMaxAvatarBytes) return Fail(mediaTooLarge());
  auto picture = r.ReadAll(kMaxAvatarBytes);
  if (!picture.has_value()) {
    // Passing the limit while reading is reported as too large; other read failures become
    // media.unreadable.
    if (errors::As<http::MaxBytesError>(picture.error()) != nullptr) return Fail(mediaTooLarge());
    return Fail(apperr::New("media.unreadable").Wrap(picture.error()));
  }
  if (picture->empty()) return Fail(apperr::New("media.unreadable"));
  // Exactly 2097152 bytes are accepted, one more is refused.
  if (picture->size() > static_cast<std::size_t>(kMaxAvatarBytes)) return Fail(mediaTooLarge());
  return picture;
}

// Returns no error for a good name. The order of the branches decides which problem is reported:
// 130 bytes containing a line break are too long, not malformed.
Error validateDisplayName(std::string_view name) {
  const auto field = apperr::MustField("displayName");
  auto v = apperr::NewValidation();
  bool malformed = !text::ValidUTF8(name);
  // The bytes must be unsigned. With a signed char, each byte of a multi-byte letter would be
  // negative, fall below 0x20 and make names with umlauts malformed.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) malformed = true;
  }
  if (name.empty()) {
    v.Add(field, "validation.required");
  } else if (name.size() > kMaxDisplayNameBytes) {
    v.AddWithParams(field, "validation.too_long",
                    apperr::MustParams({{"max", static_cast<std::int64_t>(kMaxDisplayNameBytes)}}));
  } else if (malformed) {
    v.Add(field, "validation.malformed");
  }
  return v.Err();
}

// Expects the caller to have authorised the request. Owner and account come in as arguments and
// are never taken from the request, so a client cannot name someone else's.
void serveAppearance(http::ResponseWriter& w, http::Request& r, AppearancePreferences* preferences,
                     const tenant::ID& owner, std::string_view account) {
  if (preferences == nullptr) {
    refuseUnavailable(w);
    return;
  }
  // These routes take no query at all; ForceQuery also catches an address ending in a bare
  // question mark.
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  Result<appearance::State> state;
  // Any method other than PUT is treated as a read, so the binding has to limit the methods. Both
  // branches end in a state, which means a save answers with what was stored.
  if (r.Method == "PUT") {
    appearanceChange change;
    if (!response::DecodeJSON(w, r, change)) return;
    state = preferences->Save(r.Context(), owner, account, change.colorVision);
  } else {
    state = preferences->Read(r.Context(), owner, account);
  }
  if (!state.has_value()) {
    response::Error(w, state.error());
    return;
  }
  response::JSON(w, 200, *state);
}

// Members may stay null. The handlers answer for a missing service, a missing roster or publisher
// is simply skipped, and a missing logger falls back to the default one.
accountDeps accountDepsOf(const Options& options) {
  accountDeps d;
  d.AccountSessions = options.AccountSessions;
  d.AccountProfiles = options.AccountProfiles;
  d.Avatars = options.Avatars;
  d.Roster = options.Roster;
  d.ChangePublisher = options.ChangePublisher;
  d.Logger = options.Logger;
  return d;
}

void registerAccountRoutes(http::ServeMux& mux, const std::shared_ptr<const accountDeps>& deps) {
  auto bind = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const accountDeps&)) -> http::HandlerFn {
    // The handler keeps its own copy of the shared pointer. The outer lambda holds deps by
    // reference, which is enough while the routes are being registered but not afterwards.
    return [deps, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, *deps); };
  };
  mux.HandleFunc("GET /api/v1/account", bind(account));
  // Only the changing routes are wrapped; the two reads have nothing to publish.
  mux.HandleFunc("PATCH /api/v1/account", noteProfileChange(deps, bind(changeDisplayName)));
  mux.HandleFunc("GET /api/v1/account/avatar", bind(getAvatar));
  mux.HandleFunc("PUT /api/v1/account/avatar", noteProfileChange(deps, bind(putAvatar)));
  mux.HandleFunc("DELETE /api/v1/account/avatar", noteProfileChange(deps, bind(deleteAvatar)));
}

void registerAppearanceRoutes(http::ServeMux& mux, std::shared_ptr<AppearancePreferences> preferences) {
  auto handler = [preferences = std::move(preferences)](http::ResponseWriter& w, http::Request& r) {
    auto session = SessionFrom(r.Context());
    // Tenant and subject become the key under which the preference is stored, so a session lacking
    // either one is refused.
    if (!session || session->Tenant.IsZero() || session->Subject.empty()) {
      response::Error(w, apperr::Unauthenticated("auth.required"));
      return;
    }
    if (!requireCapability(w, r, authz::Capability::OwnAccount, session->Tenant)) return;
    serveAppearance(w, r, preferences.get(), session->Tenant, session->Subject);
  };
  // Both registrations copy the handler and so share the same preferences object.
  mux.HandleFunc("GET /api/v1/account/appearance", handler);
  mux.HandleFunc("PUT /api/v1/account/appearance", handler);
}

// Unlike the routes above, this handler uses a fixed owner and account, so who may reach them
// rests entirely on require.
http::HandlerFn serverAppearance(std::function<Error(http::Request&, bool background)> require,
                                 std::function<void(http::ResponseWriter&)> note_server_administrator,
                                 std::shared_ptr<AppearancePreferences> preferences) {
  return [require = std::move(require), note = std::move(note_server_administrator),
          preferences = std::move(preferences)](http::ResponseWriter& w, http::Request& r) {
    const bool background = r.Header.Has(kBackgroundHeader);
    if (Error err = require(r, background)) {
      response::Error(w, err);
      return;
    }
    // Runs before the response is started, and only for a request that require has accepted.
    if (note) note(w);
    serveAppearance(w, r, preferences.get(), tenant::PlatformScope, kServerOwnerAccount);
  };
}

}  // namespace veltrano::httpapi
