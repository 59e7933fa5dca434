/*
 * Asks the server who stands behind the session cookie held in the jar, and ties the answer to a
 * context that ends when that cookie changes. VerifyLocalActor sends the cookie with the device
 * token, passes the answer through decodeLocalSession and localSessionView::actor, and stamps the
 * resulting actor into the context it returns; verifiedLocalActor reads the stamp back later and
 * checks it against the jar. Sessions are compared by mark, the ActivityKey of the cookie value,
 * so the value itself can be wiped early. The jar is the shared state: it hands out cookies
 * together with a signal, and an update made through replace ends that signal.
 */
#include "server/app/networkclient/local_actor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/defer.h"
#include "base/text.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/auth/activity.h"
#include "server/internal/auth/auth.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app::networkclient {

namespace {

// A single budget for fetching the device token and for the exchange, since both run under the
// same call context.
constexpr std::chrono::seconds kVerifyTimeout{10};
constexpr std::int64_t kSessionAnswerBytes = 65'536;

// Members sorted by name with the last of each name kept, recursively.
json::Value canonicalValue(const json::Value& v) {
  if (v.IsArray()) {
    std::vector<json::Value> items;
    items.reserve(v.Items().size());
    for (const auto& item : v.Items()) items.push_back(canonicalValue(item));
    return json::Value::Array(std::move(items));
  }
  if (!v.IsObject()) return v;
  std::vector<json::Member> members;
  for (const auto& m : v.Members()) {
    auto same = std::find_if(members.begin(), members.end(), [&](const json::Member& o) { return o.name == m.name; });
    // A repeated name overwrites the earlier value, so the resulting object no longer shows that
    // the text held it twice.
    if (same != members.end()) {
      same->value = canonicalValue(m.value);
    } else {
      members.push_back({m.name, canonicalValue(m.value)});
    }
  }
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return json::Value::Object(std::move(members));
}

// Every token of a parsed document, duplicates included: brackets and braces, names and values.
std::size_t tokenCount(const json::Value& v) {
  if (v.IsArray()) {
    std::size_t n = 2;
    for (const auto& item : v.Items()) n += tokenCount(item);
    return n;
  }
  if (v.IsObject()) {
    std::size_t n = 2;
    // One for the name plus the tokens of its value: {"a":[1,2]} gives 2 + 1 + 4 = 7.
    for (const auto& m : v.Members()) n += 1 + tokenCount(m.value);
    return n;
  }
  return 1;
}

// The value of the first non-empty session cookie among cookies.
std::optional<http::Cookie> sessionCookie(const std::vector<http::Cookie>& cookies) {
  // An empty value counts as no session, so an emptied cookie reads the same as a missing one.
  for (const auto& c : cookies)
    if (c.Name == kSessionCookie && !c.Value.empty()) return c;
  return std::nullopt;
}

bool plainUserID(std::string_view id) {
  if (!text::ValidUTF8(id) || id.empty()) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (space(id.front()) || space(id.back())) return false;
  // Control characters: C0, DEL and the two-byte C1 range (U+0080..U+009F as C2 80..C2 9F).
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // In valid UTF-8 the byte C2 is followed by 80..BF, so one comparison with 9F finds the C1
    // range. U+00A0 (C2 A0) passes here and is left to the trim below.
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f) return false;
  }
  // Non-ASCII white space at either end (U+00A0, U+2000.., U+3000 and others).
  const std::string_view trimmed = text::TrimSpace(id);
  return trimmed.size() == id.size();
}

// Watches the jar for one mark: each firing of the signal compares marks and cancels on a change.
struct sessionWatch : std::enable_shared_from_this<sessionWatch> {
  std::shared_ptr<sessionJar> jar;
  net::URL origin;
  std::string mark;
  CancelFunc cancel;
  // Guards signal, id and done, which a firing callback and a stop by the holder may touch at the
  // same time.
  std::mutex mu;
  Context signal;
  std::uint64_t id = 0;
  bool done = false;

  void fire() {
    auto [cookies, changed] = jar->snapshot(origin);
    auto c = sessionCookie(cookies);
    if (!c || auth::ActivityKey(c->Value) != mark) {
      stop();
      cancel();
      return;
    }
    watch(changed);
  }
  void watch(const Context& changed) {
    {
      // mu is not held across OnDone: should the callback run during that call, fire leads back to
      // watch or stop, and both lock mu.
      std::lock_guard lock(mu);
      if (done) return;
    }
    // The callback owns a reference, so the watch stays alive while it is registered.
    const std::uint64_t n = changed.OnDone([w = shared_from_this()] { w->fire(); });
    std::lock_guard lock(mu);
    // A stop that ran between the two locks could not know n yet, so the new registration is
    // withdrawn here.
    if (done) {
      changed.RemoveOnDone(n);
      return;
    }
    signal = changed;
    id = n;
  }
  void stop() {
    Context s;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mu);
      done = true;
      s = signal;
      n = id;
    }
    s.RemoveOnDone(n);
  }
};

}  // namespace

void wipe(std::string& s) {
  if (!s.empty()) {
    // Writing through a volatile pointer keeps the zeros from being dropped as dead stores,
    // although the string is emptied right after.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  s.clear();
}

void localSessionView::User::JsonFields(json::Fields<User>& f) {
  f.Field("id", &User::id).Field("displayName", &User::displayName).Field("avatarUrl", &User::avatarUrl);
  f.Field("role", &User::role);
}
void localSessionView::Pharmacy::JsonFields(json::Fields<Pharmacy>& f) {
  f.Field("id", &Pharmacy::id).Field("name", &Pharmacy::name).Field("language", &Pharmacy::language);
}
void localSessionView::Session::JsonFields(json::Fields<Session>& f) {
  f.Field("expiresAt", &Session::expiresAt).Field("idleTimeoutSeconds", &Session::idleTimeoutSeconds);
  f.Field("sessionVersion", &Session::sessionVersion);
}
void localSessionView::Workstation::JsonFields(json::Fields<Workstation>& f) {
  f.Field("id", &Workstation::id).Field("hostname", &Workstation::hostname);
}
void localSessionView::JsonFields(json::Fields<localSessionView>& f) {
  f.Field("device_id", &localSessionView::device_id).Field("user", &localSessionView::user);
  f.Field("pharmacy", &localSessionView::pharmacy).Field("session", &localSessionView::session);
  f.Field("workstation", &localSessionView::workstation);
}

Result<canonicalJSON> canonicalSessionJSON(std::string_view bytes) {
  // Tokens are counted on the parsed value, before canonicalValue folds repeated names:
  // {"a":1,"a":1} counts 6 while its canonical bytes are those of a 4-token object.
  auto parsed = json::Parse(bytes, json::ParseOptions::Strict());
  if (!parsed) return Fail(kErrLocalAuthorityUnavailable);
  return canonicalJSON{.bytes = canonicalValue(*parsed).Marshal(), .tokens = tokenCount(*parsed)};
}

bool sameCanonicalJSON(std::string_view received, std::string_view reencoded) {
  auto a = canonicalSessionJSON(received);
  auto b = canonicalSessionJSON(reencoded);
  // Equal bytes alone would let a repeated member through, hence the token counts. A text that
  // does not parse is never the same as another.
  const bool same = a && b && a->tokens == b->tokens && a->bytes == b->bytes;
  if (a) wipe(a->bytes);
  if (b) wipe(b->bytes);
  return same;
}

Result<localSessionView> decodeLocalSession(std::string_view bytes) {
  localSessionView view;
  // Unmarshal yields an error, so true means failure. What the lenient decoder tolerates must
  // still survive the comparison below: an extra member, for instance, is absent from the
  // re-encoded text.
  if (json::Unmarshal(bytes, view, json::DecodeOptions::Lenient())) return Fail(kErrLocalAuthorityUnavailable);
  auto again = json::Marshal(view);
  if (!again) return Fail(kErrLocalAuthorityUnavailable);
  const bool same = sameCanonicalJSON(bytes, *again);
  wipe(*again);
  if (!same) return Fail(kErrLocalAuthorityUnavailable);
  return view;
}

// The order of the checks decides what happens to the cookie. VerifyLocalActor clears it on
// kErrLocalSessionEnded, and that result is reached only once device, tenant, station and role
// have passed; the other failures leave the window signed in.
Result<localSessionView::Checked> localSessionView::actor(time::Time now, bool demo) const {
  if (!networksetup::ValidIdentifier(device_id)) return Fail(kErrLocalAuthorityUnavailable);
  auto tenant = networksetup::ParseServerTenant(pharmacy.id);
  if (!tenant || tenant->IsDemo() != demo) return Fail(kErrLocalAuthorityUnavailable);
  auto station = stations::ParseStationID(workstation.id);
  if (!station) return Fail(kErrLocalAuthorityUnavailable);
  authz::Role role{};
  if (user.role == "admin") {
    role = authz::Role::Admin;
  } else if (user.role == "pharmacist" || user.role == "assistant") {
    role = authz::Role::Pharmacist;
  } else {
    return Fail(kErrUnknownRole);
  }
  // An expiry equal to now has already ended. A zero expiry is let past here and refused below as
  // a malformed answer, so it does not cost the window its cookie.
  if (!session.expiresAt.IsZero() && !session.expiresAt.After(now)) return Fail(kErrLocalSessionEnded);
  const auth::Identity identity{.Subject = user.id,
                                .Scope = authz::Scope::Tenant,
                                .Tenant = *tenant,
                                .Role = role,
                                .Version = session.sessionVersion};
  if (identity.Validate() || !plainUserID(user.id)) return Fail(kErrLocalAuthorityUnavailable);
  // The limit of 7,776,000 seconds is 90 days of 86,400 seconds; exactly 90 days ahead still
  // passes.
  if (session.expiresAt.IsZero() || session.expiresAt.Sub(now) > kMaxSessionAhead)
    return Fail(kErrLocalAuthorityUnavailable);
  if (session.idleTimeoutSeconds < 0) return Fail(kErrLocalAuthorityUnavailable);
  // sessionMark stays empty here because the answer does not contain it; VerifyLocalActor fills it
  // in.
  Checked out;
  out.deadline = session.expiresAt;
  out.actor.Principal = authz::Principal{.Source = authz::Source::Registry,
                                         .Role = role,
                                         .IsAdmin = role == authz::Role::Admin,
                                         .Scope = authz::Scope::Tenant,
                                         .Tenant = *tenant,
                                         .Active = true};
  out.actor.UserID = user.id;
  out.actor.DisplayName = user.displayName;
  out.actor.DeviceID = device_id;
  out.actor.Workstation = *station;
  out.actor.SessionVersion = session.sessionVersion;
  out.actor.ExpiresAt = session.expiresAt;
  return out;
}

std::pair<std::vector<http::Cookie>, Context> sessionJar::snapshot(const net::URL& u) {
  // Cookies and signal must come from one locked read. With a signal fetched later, an update in
  // between would go unnoticed by whoever waits on it.
  std::lock_guard lock(mu_);
  return {next_.Cookies(u), changed_};
}

void sessionJar::replace(const net::URL& u,
                         const std::function<std::optional<http::Cookie>(const std::vector<http::Cookie>&)>& pick) {
  // Filled under the lock but called after it, because a watcher woken by the signal calls
  // snapshot, which locks mu_ too.
  CancelFunc fired;
  {
    std::lock_guard lock(mu_);
    // pick runs under the lock, so its decision and the write are one step; it must not call back
    // into the jar. Without a removal no signal fires.
    auto removal = pick(next_.Cookies(u));
    if (!removal) return;
    next_.SetCookies(u, {*removal});
    fired = std::move(signal_);
    std::tie(changed_, signal_) = WithCancel(Context::Background());
  }
  fired();
}

Handler::sessionState Handler::sessionSnapshot() const {
  auto [cookies, changed] = jar_->snapshot(target_);
  sessionState s;
  s.changed = changed;
  s.cookie = sessionCookie(cookies);
  if (s.cookie) s.mark = auth::ActivityKey(s.cookie->Value);
  // s.cookie is a copy of its own and survives this; the caller has to wipe it.
  for (auto& c : cookies) wipe(c.Value);
  return s;
}

std::string Handler::SessionMark() const {
  sessionState s = sessionSnapshot();
  if (s.cookie) wipe(s.cookie->Value);
  return s.mark;
}

Error Handler::WaitSessionChange(const Context& ctx, std::string_view mark) const {
  for (;;) {
    sessionState s = sessionSnapshot();
    if (s.cookie) wipe(s.cookie->Value);
    // Compared before ctx is looked at, so a change that has already happened counts as success
    // even when ctx has ended.
    if (s.mark != mark) return {};
    if (ctx.Err()) return ctx.Err();
    // Either ending wakes the wait: the signal ends at the next cookie update.
    auto [both, stop] = WithCancel(ctx);
    const std::uint64_t id = s.changed.OnDone(stop);
    both.Wait();
    s.changed.RemoveOnDone(id);
    stop();
    // If both have ended, another round compares the marks first, so a real change wins over the
    // ended context. An update that leaves the mark alone just starts the next wait.
    if (ctx.Err() && !s.changed.Done()) return ctx.Err();
  }
}

std::pair<Context, CancelFunc> Handler::HardwareContext(const Context& ctx, std::string_view mark) const {
  auto [child, cancel] = WithCancel(ctx);
  sessionState s = sessionSnapshot();
  if (s.cookie) wipe(s.cookie->Value);
  // An empty or outdated mark yields a context that has already ended, so the caller needs no
  // separate error path.
  if (mark.empty() || s.mark != mark) {
    cancel();
    return {child, cancel};
  }
  auto w = std::make_shared<sessionWatch>();
  w->jar = jar_;
  w->origin = target_;
  w->mark = std::string(mark);
  w->cancel = cancel;
  w->watch(s.changed);
  // The caller has to run this function: until then the registered callback keeps the watch and
  // its jar alive, even after the parent context ends, for as long as the session stays the same.
  return {child, [w, cancel] {
            w->stop();
            cancel();
          }};
}

void Handler::clearLocalSession(std::string_view mark) const {
  // Mark check and removal happen under the jar's lock, so a cookie from a newer sign-in is left
  // in place when a late answer refuses the old session.
  jar_->replace(target_, [&](const std::vector<http::Cookie>& cookies) -> std::optional<http::Cookie> {
    for (const auto& c : cookies) {
      if (c.Name != kSessionCookie || auth::ActivityKey(c.Value) != mark) continue;
      // A cookie is deleted by setting one of the same name and path with a negative MaxAge.
      return http::Cookie{
          .Name = std::string(kSessionCookie), .Path = "/", .MaxAge = -1, .Secure = true, .HttpOnly = true};
    }
    return std::nullopt;
  });
}

Result<LocalActor> Handler::verifiedLocalActor(const Context& ctx) const {
  if (ctx.Err()) return Fail(ctx.Err());
  const localAuthorityStamp* stamp = ctx.Value(localAuthorityContextKey);
  if (stamp == nullptr || stamp->owner != this) return Fail(kErrLocalAuthorityUnavailable);
  // The jar is asked directly, so a stamp copied into a context without a watch is refused too
  // once the session has changed.
  if (stamp->actor.sessionMark.empty() || stamp->actor.sessionMark != SessionMark()) return Fail(kErrLocalSessionEnded);
  return stamp->actor;
}

// A failed result also carries Ctx and Release, and the caller must run Release in either case to
// let go of the contexts opened here. Actor is filled in only on success.
Handler::verifiedActor Handler::VerifyLocalActor(const Context& ctx) const {
  auto [request, release_request] = requestContext(ctx);
  sessionState first = sessionSnapshot();
  const Defer forget([&] {
    if (first.cookie) wipe(first.cookie->Value);
  });
  auto [session, cancel_session] = HardwareContext(request, first.mark);
  verifiedActor out{.Ctx = session, .Release = [cancel_session, release_request] {
                      cancel_session();
                      release_request();
                    }};
  auto fail = [&](Error err) {
    out.Err = std::move(err);
    return out;
  };
  if (ctx.Err() || lifecycle_.Done()) return fail(session.Err() ? session.Err() : kCanceled);
  if (first.mark.empty() || !first.cookie) return fail(kErrLocalSessionEnded);
  if (!credentials_) return fail(kErrLocalAuthorityUnavailable);

  auto [call, cancel_call] = WithTimeout(session, kVerifyTimeout);
  const Defer end_call(cancel_call);
  Result<std::string> token = Fail(kErrLocalAuthorityUnavailable);
  try {
    // If the callback throws, token keeps its preset failure and the result is an unavailable
    // authority.
    token = credentials_(call);
  } catch (...) {
  }
  const Defer forget_token([&] {
    if (token) wipe(*token);
  });
  if (!token || token->empty() || !safeToken(*token)) return fail(kErrLocalAuthorityUnavailable);
  // Fetching the token can take time; when the session was replaced meanwhile, the old cookie is
  // not sent.
  if (SessionMark() != first.mark) return fail(kErrLocalSessionEnded);

  http::ClientRequest req;
  req.URL = target_;
  req.URL.Path = "/api/v1/auth/device-session";
  req.Header.Set("Authorization", "Bearer " + *token);
  req.Header.Set("Accept", "application/json");
  req.Header.Set("X-Veltrano-Background", "1");
  req.Header.Set("Cookie", std::string(kSessionCookie) + "=" + first.cookie->Value);
  auto resp = exchange(WithValue(call, BoundedReadKey, kSessionAnswerBytes), std::move(req), kVerifyTimeout);
  if (!resp) {
    // A changed session cancels call and so makes the exchange fail. If the mark moved while the
    // caller's context is live, the ended session is reported instead of the transport error.
    if (SessionMark() == first.mark || ctx.Err()) return fail(classified(resp.error()));
    return fail(kErrLocalSessionEnded);
  }
  const Defer forget_body([&] { wipe(resp->Body); });
  if (resp->StatusCode == 426) return fail(kErrServerVersion);
  if (resp->StatusCode == 401 || resp->StatusCode == 403) {
    clearLocalSession(first.mark);
    return fail(kErrLocalSessionEnded);
  }
  if (!jsonAnswer(*resp, resp->StatusCode == 200, kSessionAnswerBytes)) return fail(kErrLocalAuthorityUnavailable);
  // Content-Length may be missing, which jsonAnswer accepts, so the body itself is measured as
  // well.
  if (static_cast<std::int64_t>(resp->Body.size()) > kSessionAnswerBytes) return fail(kErrLocalAuthorityUnavailable);
  auto view = decodeLocalSession(resp->Body);
  if (!view) return fail(kErrLocalAuthorityUnavailable);
  auto checked = view->actor(Now(), demo_);
  if (!checked) {
    if (checked.error() == kErrLocalSessionEnded) {
      clearLocalSession(first.mark);
      return fail(kErrLocalSessionEnded);
    }
    return fail(checked.error() == kErrUnknownRole ? kErrUnknownRole : kErrLocalAuthorityUnavailable);
  }
  if (call.Err()) return fail(call.Err());
  if (SessionMark() != first.mark) return fail(kErrLocalSessionEnded);

  checked->actor.sessionMark = first.mark;
  // The deadline is a calendar time while the context runs on Clock, so only the remaining span is
  // carried over: at 05:00 an expiry of 13:00 becomes Clock::now() plus eight hours.
  const auto ahead = std::chrono::duration_cast<Clock::duration>(checked->deadline.Sub(Now()));
  // Built on session rather than call, because end_call cancels call when this method returns.
  auto [bounded_ctx, cancel_authority] = WithDeadline(session, Clock::now() + ahead);
  out.Actor = checked->actor;
  out.Ctx = WithValue(bounded_ctx, localAuthorityContextKey, localAuthorityStamp{.owner = this, .actor = out.Actor});
  // The capture copies the earlier Release before the assignment replaces it, so the new one wraps
  // the old and does not call itself.
  out.Release = [cancel_authority, release = out.Release] {
    cancel_authority();
    release();
  };
  return out;
}

}  // namespace veltrano::app::networkclient
