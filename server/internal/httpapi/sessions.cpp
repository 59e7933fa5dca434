/*
 * Carries a request's session in its context and decides on the way how long it holds.
 * authenticateSession must run first, since it turns the cookie into the carried session that the
 * other middlewares read; enforceIdleTimeout may take it away again, and trustedWorkstation and
 * noteWriteIdentity add the station and the lookups for names. Handlers then ask the helpers here
 * for the tenant, a capability or the author of a write. Helpers that return false have already
 * written the refusal, so their caller must only return.
 */
#include "server/internal/httpapi/sessions.h"

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/activity.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/networkpairing/clientversion.h"

namespace veltrano::httpapi {

namespace {

// An empty pointer is the marker of a request that goes on without its session.
const ContextKey<std::shared_ptr<const carriedSession>> kSessionKey;
const ContextKey<std::string> kDeviceIDKey;

// Holds functions and not names, so the account and the station are looked up only when a write
// needs its author.
struct writeIdentity {
  std::function<LockIdentity(const Context&, std::string_view)> station;
  std::function<std::string(const Context&)> user;
};
const ContextKey<writeIdentity> kWriteIdentityKey;

constexpr std::string_view kDemoUserName = "Demo-Benutzer";

// Splits the treatment of a lost session: API paths get an error, other paths are served without a
// session.
bool isAPIPath(const http::Request& r) { return r.URL.Path.starts_with(kAPIPrefix); }

// The data-changes path is background whatever its header says, so listening for changes does not
// prolong a session.
bool isBackground(const http::Request& r) {
  return auth::ActivityKindOf(r.Header.Get(kBackgroundHeader)) == auth::ActivityKind::Background ||
         r.URL.Path == "/api/v1/data-changes";
}

// Either sign is enough, the scope or the platform tenant.
bool isPlatformSession(const auth::Session& s) { return s.Scope == authz::Scope::Platform || s.Tenant.IsPlatform(); }

// Exact paths. They skip the workstation lookup, so signing in and out still works when that
// lookup fails.
bool passesWorkstationUnchanged(std::string_view path) {
  return path == "/api/v1/auth/login" || path == "/api/v1/auth/pin-login" || path == "/api/v1/auth/logout" ||
         path == "/api/v1/auth/password";
}

// The caller's request keeps its own context; only the copy passed on carries the new one.
void serveWith(http::Handler& next, http::ResponseWriter& w, const http::Request& r, Context ctx) {
  http::Request copy = r.WithContext(std::move(ctx));
  next.ServeHTTP(w, copy);
}

void serveWithoutSession(http::Handler& next, http::ResponseWriter& w, const http::Request& r) {
  http::Request copy = withoutSession(r);
  next.ServeHTTP(w, copy);
}

apperr::Params stationParams(const stations::ValidationError& v) {
  apperr::ParamMap map;
  // A field name that LookupField does not know is left out, while the error keeps its code.
  if (auto field = apperr::LookupField(v.Field)) map.emplace("field", field->String());
  if (v.Limit > 0) map.emplace("limit", v.Limit);
  // The bounds depend on the code and not on their values, because 0 can be a real bound; a limit
  // of 0, in contrast, means none.
  if (v.Code == stations::kCodeOutOfRange) {
    map.emplace("min", v.Min);
    map.emplace("max", v.Max);
  }
  auto params = apperr::NewParams(map);
  if (!params.has_value()) {
    // The error is still answered with its code, only without parameters.
    log::Error("httpapi: station error parameters were dropped", log::Err(params.error()));
    return {};
  }
  return *params;
}

}  // namespace

// Two cases mean no session: the key was never set, or it holds the empty pointer that
// withoutSession puts there.
std::optional<carriedSession> carriedFrom(const Context& ctx) {
  const auto* carried = ctx.Value(kSessionKey);
  if (carried == nullptr || *carried == nullptr) return std::nullopt;
  return **carried;
}

std::optional<auth::Session> SessionFrom(const Context& ctx) {
  auto carried = carriedFrom(ctx);
  if (!carried) return std::nullopt;
  return carried->session;
}

std::optional<std::string> SessionKeyFrom(const Context& ctx) {
  auto carried = carriedFrom(ctx);
  if (!carried) return std::nullopt;
  return carried->key;
}

Context withCarriedSession(const Context& ctx, carriedSession carried) {
  return WithValue(ctx, kSessionKey, std::make_shared<const carriedSession>(std::move(carried)));
}

// An outer context value cannot be removed, so an empty pointer is laid over it and hides the
// session from everything further in.
http::Request withoutSession(const http::Request& r) {
  return r.WithContext(WithValue(r.Context(), kSessionKey, std::shared_ptr<const carriedSession>()));
}

Context withDeviceID(const Context& ctx, std::string device_id) {
  return WithValue(ctx, kDeviceIDKey, std::move(device_id));
}

std::string deviceIDFrom(const Context& ctx) {
  const std::string* id = ctx.Value(kDeviceIDKey);
  return id ? *id : std::string();
}

// Must run before the answer is written, as it works through headers. The extra header tells the
// client that its session ended, which a mere missing cookie would not.
void clearSession(http::ResponseWriter& w, const SessionOptions& options) {
  w.Header().Set(kSessionEndedHeader, "1");
  http::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Path = "/";
  // A negative age makes the browser delete the cookie, which it finds by name and path.
  c.MaxAge = -1;
  c.HttpOnly = true;
  c.SameSiteMode = http::Cookie::SameSite::kLax;
  c.Secure = options.Cookie.Secure;
  // Add and not Set, so that other cookies of the same answer are kept.
  w.Header().Add("Set-Cookie", c.String());
}

authz::Principal principalFrom(const Context&, const auth::Session& session) {
  authz::Principal p;
  p.Source = authz::Source::Registry;
  p.Role = session.Role;
  p.IsAdmin = session.Role == authz::Role::Admin;
  p.Scope = authz::Scope::Tenant;
  p.Tenant = session.Tenant;
  p.Active = true;
  return p;
}

// Returns the pharmacy only for a session of tenant scope with a valid tenant. The platform case
// is tested before the general one, so that a platform administrator gets the specific code and
// not "authz.forbidden".
std::pair<tenant::ID, bool> pharmacyTenant(http::ResponseWriter& w, const http::Request& r) {
  auto s = SessionFrom(r.Context());
  Error refusal;
  if (!s) {
    refusal = apperr::Unauthenticated("auth.required");
  } else if (isPlatformSession(*s)) {
    refusal = apperr::Forbidden("authz.platform_admin_has_no_tenant_data");
  } else if (s->Scope != authz::Scope::Tenant || s->Tenant.Validate()) {
    refusal = apperr::Forbidden("authz.forbidden");
  } else {
    return {s->Tenant, true};
  }
  response::Error(w, refusal);
  return {tenant::ID(), false};
}

// Stricter in its answers than in its test: each session that is not bound to a pharmacy gets the
// same code, also one whose tenant is empty.
std::pair<tenant::ID, bool> sessionTenantOrNoTenantData(http::ResponseWriter& w, const http::Request& r) {
  auto s = SessionFrom(r.Context());
  if (!s) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return {tenant::ID(), false};
  }
  if (s->Scope == authz::Scope::Tenant && !s->Tenant.IsZero() && !s->Tenant.IsPlatform()) return {s->Tenant, true};
  response::Error(w, apperr::Forbidden("authz.platform_admin_has_no_tenant_data"));
  return {tenant::ID(), false};
}

// Looks only for a tenant that is set, not at the scope; a session without one is
// "tenant.unknown".
std::pair<tenant::ID, bool> sessionTenantOrUnknown(http::ResponseWriter& w, const http::Request& r) {
  auto s = SessionFrom(r.Context());
  if (!s) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return {tenant::ID(), false};
  }
  if (!s->Tenant.IsZero()) return {s->Tenant, true};
  response::Error(w, apperr::New("tenant.unknown"));
  return {tenant::ID(), false};
}

bool requireCapability(http::ResponseWriter& w, const http::Request& r, authz::Capability capability,
                       const tenant::ID& pharmacy) {
  auto s = SessionFrom(r.Context());
  authz::Principal p = principalFrom(r.Context(), s.value_or(auth::Session{}));
  if (Error err = authz::Require(p, capability, pharmacy)) {
    response::Error(w, err);
    return false;
  }
  return true;
}

void refuseUnavailable(http::ResponseWriter& w) { response::Error(w, apperr::New("internal.unavailable")); }

zeredivawrites::Actor WriteActor(const Context& ctx) {
  // An actor already in the context wins, so work done on behalf of someone keeps that author.
  if (auto [carried, found] = zeredivawrites::ActorFrom(ctx); found) return carried;
  zeredivawrites::Actor a;
  a.DeviceID = deviceIDFrom(ctx);
  a.WorkstationID = std::string(text::TrimSpace(station::From(ctx)));
  a.ClientVersion = networkpairing::ClientVersionFrom(ctx);
  if (auto s = SessionFrom(ctx)) a.UserID = s->Subject;
  if (const writeIdentity* identity = ctx.Value(kWriteIdentityKey)) {
    if (identity->user) a.UserName = identity->user(ctx);
    // The ID is parsed first, so an empty or malformed one does not start a station lookup. The ID
    // itself is kept in the actor either way.
    if (identity->station && stations::ParseStationID(a.WorkstationID).has_value()) {
      a.Workstation = identity->station(ctx, a.WorkstationID).StationLabel;
    }
  }
  // With neither user nor device the write is the server's own; a workstation ID alone does not
  // change that.
  if (a.UserID.empty() && a.DeviceID.empty()) a.Source = "server";
  return a;
}

// Gives the subject and the display name, both empty without a session.
std::pair<std::string, std::string> sessionUserOf(const Context& ctx, const Options& options) {
  auto carried = carriedFrom(ctx);
  if (!carried) return {};
  const auth::Session& s = carried->session;
  // The demo tenant gets a fixed name and needs no held account.
  if (s.Tenant.IsDemo()) return {s.Subject, std::string(kDemoUserName)};
  std::string name;
  // If no account is held under the session's key, the name stays empty and the subject is still
  // returned.
  if (options.AccountSessions) {
    if (auto held = options.AccountSessions->Account(carried->key))
      name = std::string(text::TrimSpace(held->DisplayName));
  }
  return {s.Subject, std::move(name)};
}

// Tries the current workstation first, which spares the list when the ID is its own and has a
// label. Failures and unknown IDs give an empty label and no error, so a missing name does not
// stop the caller.
std::string stationLabelOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view station_id,
                           const Options& options) {
  if (options.Workstation) {
    auto state = options.Workstation->Current(ctx, pharmacy);
    if (state.has_value() && state->Station.ID.String() == station_id && !state->Station.Label.empty()) {
      return state->Station.Label;
    }
  }
  if (!options.Stations) return "";
  auto list = options.Stations->List(ctx, pharmacy);
  if (!list.has_value()) return "";
  for (const auto& st : *list) {
    if (st.ID.String() == station_id) return st.Label;
  }
  return "";
}

LockIdentity lockIdentityOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view station_id,
                            const Options& options) {
  auto [user_id, user_name] = sessionUserOf(ctx, options);
  return LockIdentity{stationLabelOf(ctx, pharmacy, station_id, options), std::move(user_id), std::move(user_name)};
}

// Gives station errors their application code and keeps the original wrapped inside for the log.
// An error that already has a code passes unchanged, which makes a second call harmless; an
// unknown one is returned as it is.
Error stationFault(const Error& err) {
  if (!err) return err;
  if (apperr::From(err)) return err;
  if (const auto* v = errors::As<stations::ValidationError>(err)) {
    return apperr::New(v->Code).WithParams(stationParams(*v)).Wrap(err);
  }
  if (const auto* room = errors::As<stations::RoomError>(err)) return apperr::New(room->Code).Wrap(err);
  if (const auto* st = errors::As<stations::StationError>(err)) return apperr::New(st->Code).Wrap(err);
  return err;
}

http::Middleware authenticateSession(std::shared_ptr<const SessionOptions> options) {
  return [options = std::move(options)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // Without a signer no wrapper is added, and requests go on without a carried session.
    if (!options || !options->Signer) return next;
    return http::MakeHandler([options, next](http::ResponseWriter& w, http::Request& r) {
      auto cookie = r.GetCookie(kSessionCookie);
      // No cookie is an ordinary anonymous request: nothing is cleared and no end of session is
      // announced.
      if (!cookie || cookie->Value.empty()) {
        next->ServeHTTP(w, r);
        return;
      }
      auto session = options->Signer->Verify(cookie->Value);
      if (!session.has_value()) {
        // A cookie that fails verification is deleted, but the request goes on without a session.
        // Public routes still answer, and the others refuse for want of one.
        clearSession(w, *options);
        next->ServeHTTP(w, r);
        return;
      }
      // The key is derived from the cookie's value; the idle tracker and the held accounts are
      // looked up by it.
      serveWith(*next, w, r,
                withCarriedSession(r.Context(), carriedSession{*session, auth::ActivityKey(cookie->Value)}));
    });
  };
}

// Needs the carried session, so it must sit inside authenticateSession; requests without one pass
// untouched.
http::Middleware enforceIdleTimeout(std::shared_ptr<const SessionOptions> options) {
  return [options = std::move(options)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    if (!options || !options->Activity) return next;
    return http::MakeHandler([options, next](http::ResponseWriter& w, http::Request& r) {
      auto carried = carriedFrom(r.Context());
      if (!carried) {
        next->ServeHTTP(w, r);
        return;
      }
      const auth::ActivityKind kind = isBackground(r) ? auth::ActivityKind::Background : auth::ActivityKind::Foreground;
      Error refusal;
      if (options->Policy) {
        auto window = idleTimeout(options.get(), r.Context());
        if (!window.has_value()) {
          Error err = window.error();
          // Gives a plain error a code before it is answered.
          if (!apperr::From(err)) err = apperr::Internal(err);
          if (isAPIPath(r)) {
            response::Error(w, err);
          } else {
            // The session is only hidden for this request and the cookie stays, because the policy
            // failed to load and the session itself has not ended.
            serveWithoutSession(*next, w, r);
          }
          return;
        }
        // Comes before Seen, so that the request is judged by the current window: after a change
        // from 15 to 10 minutes the next request already meets 10. If this step refuses, Seen is
        // not called.
        refusal = options->Activity->Configure(carried->key, carried->session.ExpiresAt, *window);
      }
      if (!refusal) refusal = options->Activity->Seen(carried->key, carried->session.ExpiresAt, kind);
      if (!refusal) {
        next->ServeHTTP(w, r);
        return;
      }
      // Here the session itself is refused, so the cookie goes, and it must go before either
      // answer below is written.
      clearSession(w, *options);
      if (isAPIPath(r)) {
        response::Error(w, refusal);
      } else {
        serveWithoutSession(*next, w, r);
      }
    });
  };
}

http::Middleware trustedWorkstation(std::shared_ptr<const stations::Workstation> workstation) {
  return [workstation = std::move(workstation)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // Without a workstation service, station::Resolve settles the station.
    if (!workstation) return station::Resolve(std::move(next));
    return http::MakeHandler([workstation, next](http::ResponseWriter& w, http::Request& r) {
      auto s = SessionFrom(r.Context());
      if (passesWorkstationUnchanged(r.URL.Path) || !s || isPlatformSession(*s)) {
        next->ServeHTTP(w, r);
        return;
      }
      auto state = workstation->Current(r.Context(), s->Tenant);
      // The request ends here when the station cannot be determined, so the handler does not run
      // without one.
      if (!state.has_value()) {
        response::Error(w, stationFault(state.error()));
        return;
      }
      // WriteActor later reads this ID through station::From.
      serveWith(*next, w, r, station::WithID(r.Context(), state->Station.ID.String()));
    });
  };
}

http::Middleware noteWriteIdentity(std::shared_ptr<const Options> options) {
  return [options = std::move(options)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    if (!options) return next;
    return http::MakeHandler([options, next](http::ResponseWriter& w, http::Request& r) {
      auto s = SessionFrom(r.Context());
      if (!s) {
        next->ServeHTTP(w, r);
        return;
      }
      writeIdentity identity;
      // The tenant is copied and the options are shared, so the function stays valid wherever the
      // context is carried.
      identity.station = [options, pharmacy = s->Tenant](const Context& ctx, std::string_view id) {
        return lockIdentityOf(ctx, pharmacy, id, *options);
      };
      // Reads the session from the context given at the call, not from this request, so a context
      // without a session gives an empty name.
      identity.user = [options](const Context& ctx) { return sessionUserOf(ctx, *options).second; };
      serveWith(*next, w, r, WithValue(r.Context(), kWriteIdentityKey, std::move(identity)));
    });
  };
}

}  // namespace veltrano::httpapi
