/*
 * Issues, checks and ends the administrator's tokens. A token passes when the signer accepts it,
 * its claims name an administrator of the current generation, and the activity tracker still
 * counts it as active. Issue sends a new token through that same check, which is what enters it in
 * the tracker. InvalidateAll raises the generation and exchanges the tracker; mu_ keeps it apart
 * from a running Issue, activityMu_ from a running check.
 */
#include "server/internal/serveradmin/sessions.h"

#include <span>

#include "base/codec.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/serveradmin/internal.h"

namespace veltrano::serveradmin {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSubjectBytes = 32;
// 32 bytes are 256 bits, which take 43 symbols of 6 bits (258), so the last symbol has two spare
// bits.
constexpr std::size_t kSubjectChars = 43;  // unpadded base64url of kSubjectBytes

Error sessionRequired() { return apperr::Unauthenticated("auth.required"); }

// n bytes from source, all of them or an error; the caller wipes them.
Result<std::string> readRandom(rand::Source& source, std::size_t n) {
  std::string out(n, '\0');
  if (Error err = source.Read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))) {
    // A failed read may already have filled part of the buffer.
    secret::Wipe(out);
    return Fail(err);
  }
  return out;
}

Result<std::shared_ptr<auth::Activity>> newActivity(const auth::Clock& now) {
  return auth::NewActivity({auth::WithActivityClock(now), auth::WithIdleTimeout(kSessionIdleWindow),
                            auth::WithActivityCapacity(kSessionCapacity)});
}

}  // namespace

Result<std::shared_ptr<Sessions>> NewSessions(auth::Clock now, std::shared_ptr<rand::Source> entropy) {
  if (!now || !entropy) return Fail(detail::unavailable());
  auto key = readRandom(*entropy, kKeyBytes);
  if (!key) return Fail(detail::unavailable(key.error()));
  // The signer keeps its own copy.
  auto signer = auth::NewSigner(*key, {auth::WithClock(now), auth::WithLifetime(kSessionLifetime)});
  // Wiped before the signer's result is looked at, so the key goes on the failing path too.
  secret::Wipe(*key);
  if (!signer) return Fail(detail::unavailable(signer.error()));
  auto activity = newActivity(now);
  if (!activity) return Fail(detail::unavailable(activity.error()));
  // The constructor is private, which rules out make_shared; this function is a friend.
  std::shared_ptr<Sessions> s(new Sessions());
  s->signer_ = std::move(*signer);
  s->activity_ = std::move(*activity);
  s->entropy_ = std::move(entropy);
  s->now_ = std::move(now);
  return s;
}

Result<std::string> Sessions::Issue() {
  if (!signer_ || !entropy_) return Fail(detail::unavailable());
  // Held through the check below: were the generation raised between signing and checking, the new
  // token would fail its own first check.
  std::lock_guard lock(mu_);
  auto bytes = readRandom(*entropy_, kSubjectBytes);
  if (!bytes) return Fail(detail::unavailable(bytes.error()));
  auth::Identity identity;
  // Sized once, so that appending leaves no partial copy behind.
  identity.Subject.reserve(kSessionSubjectPrefix.size() + kSubjectChars);
  identity.Subject = kSessionSubjectPrefix;
  codec::Base64URLAppend(identity.Subject, *bytes);
  secret::Wipe(*bytes);
  secret::WipeOnExit wipe_subject(identity.Subject);
  identity.Scope = authz::Scope::Platform;
  identity.Role = authz::Role::Admin;
  identity.Version = generation_.load();
  auto token = signer_->Issue(identity);
  if (!token) return Fail(detail::unavailable(token.error()));
  // Enters the token in the tracker and starts its idle window. A token that cannot be tracked is
  // wiped and not handed out.
  if (Error err = RequireWithTimeout(*token, false, kSessionIdleWindow)) {
    secret::Wipe(*token);
    return Fail(err);
  }
  return token;
}

Error Sessions::Require(std::string_view token, bool background) {
  return RequireWithTimeout(token, background, kSessionIdleWindow);
}

Error Sessions::RequireWithTimeout(std::string_view token, bool background, time::Duration idle) {
  // Shared, so checks run side by side, yet neither the tracker nor the generation can change
  // between verify and Seen.
  std::shared_lock lock(activityMu_);
  auto session = verify(token);
  if (!session) return session.error();
  const std::string key = auth::ActivityKey(token);
  // An existing entry keeps its last activity; a full tracker stays reachable as the cause.
  if (Error err = activity_->Configure(key, session->ExpiresAt, idle)) return detail::unavailable(err);
  const auto kind = background ? auth::ActivityKind::Background : auth::ActivityKind::Foreground;
  if (Error err = activity_->Seen(key, session->ExpiresAt, kind)) {
    // Errors that already carry a code, such as the idle timeout, pass unchanged; the others
    // become "internal.unavailable".
    if (apperr::From(err)) return err;
    return detail::unavailable(err);
  }
  return {};
}

void Sessions::InvalidateAll() {
  std::lock_guard lock(mu_);
  std::unique_lock swap(activityMu_);
  generation_.fetch_add(1);
  // Without a fresh tracker the old one stays; the new generation refuses its tokens all the same.
  if (auto fresh = newActivity(now_)) activity_ = std::move(*fresh);
}

// Verifying first keeps garbage out of the tracker. The ended entry stays there, so later checks
// of the token report an idle timeout.
void Sessions::End(std::string_view token) {
  std::shared_lock lock(activityMu_);
  auto session = verify(token);
  if (!session) return;
  activity_->End(auth::ActivityKey(token), session->ExpiresAt);
}

time::Duration Sessions::Lifetime() const { return signer_ ? signer_->Lifetime() : time::Duration::zero(); }

Result<auth::Session> Sessions::verify(std::string_view token) const {
  if (!signer_ || !activity_ || token.empty() || token.size() > kMaxSessionTokenBytes) {
    return Fail(sessionRequired());
  }
  auto session = signer_->Verify(token);
  // The signer's own error is passed on, which keeps an expired session distinct from a missing
  // one.
  if (!session) return Fail(session.error());
  const std::string_view subject = session->Subject;
  if (!subject.starts_with(kSessionSubjectPrefix)) return Fail(sessionRequired());
  auto random = codec::Base64URLDecode(subject.substr(kSessionSubjectPrefix.size()));
  if (!random) return Fail(sessionRequired());
  // Only the length matters, so the decoded bytes are wiped before any of the returns below.
  const bool sized = random->size() == kSubjectBytes;
  secret::Wipe(*random);
  if (!sized || session->Scope != authz::Scope::Platform || !session->Tenant.IsZero() ||
      session->Role != authz::Role::Admin || session->Version != generation_.load()) {
    return Fail(sessionRequired());
  }
  return session;
}

}  // namespace veltrano::serveradmin
