// The device session against a real loopback TLS server: the strict answer, the actor's checks, the
// session mark and the end of everything bound to a session once it changes.
#include <gtest/gtest.h>

#include "server/app/networkclient/local_fixture_test.h"
#include "server/internal/auth/activity.h"

namespace veltrano::app::networkclient {
namespace {

using namespace testing;

// Replaces the first occurrence. It throws when from is missing, so a changed fixture body cannot
// silently turn a case into the unmodified answer.
std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture: no " + std::string(from));
  return s.replace(at, from.size(), to);
}

TEST(DeviceSession, AnswerMustBeExactlyTheEncodedRecord) {
  const std::string exact = SessionBody();
  const std::string reordered =
      R"( { "workstation":{"hostname":"ws1","id":"filling-1"}, "session":{"sessionVersion":3,"expiresAt":"2026-12-30T13:00:00Z","idleTimeoutSeconds":900},
        "pharmacy":{"language":"de","name":"Nord","id":"apotheke-nord"},"user":{"role":"pharmacist","avatarUrl":"","displayName":"Jana Roth","id":"u-7"},"device_id":"dev-1" } )";
  // Trailing spaces fill the body to exactly 65,536 bytes, the limit for a session answer. White
  // space adds no token and is gone from the canonical bytes, so the padding alone does not spoil
  // the comparison.
  std::string at_limit = exact + std::string(65'536 - exact.size(), ' ');
  // Several refused bodies mean the same as the exact one and fail on form alone. The duplicate
  // has the same canonical bytes but two tokens more, one name and one value. The +00:00 expiry is
  // the same instant as the one with Z, yet encoding the record writes Z. A null avatarUrl comes
  // back as an empty string.
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"exact", exact, true},
      {"reordered", reordered, true},
      {"extra member", Replaced(exact, R"("device_id":"dev-1")", R"("device_id":"dev-1","extra":1)"), false},
      {"case-shifted name", Replaced(exact, R"("device_id")", R"("Device_id")"), false},
      {"duplicate", Replaced(exact, R"("device_id":"dev-1")", R"("device_id":"dev-1","device_id":"dev-1")"), false},
      {"null", Replaced(exact, R"("avatarUrl":"")", R"("avatarUrl":null)"), false},
      {"1.0 version", Replaced(exact, R"("sessionVersion":3)", R"("sessionVersion":1.0)"), false},
      {"trailing text", exact + " x", false},
      {"+00:00 expiry", Replaced(exact, "13:00:00Z", "13:00:00+00:00"), false},
      {"65,536 bytes", at_limit, true},
      {"65,537 bytes", at_limit + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and link for each case, so that neither a cookie nor an answer carries over from
    // the case before.
    Peer peer;
    auto h = LinkTo(peer);
    SignIn(*h, "s1");
    peer.session.body = c.body;
    Verified v(*h);
    if (c.accepted) {
      ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
      EXPECT_EQ(v.v.Actor.UserID, "u-7");
      EXPECT_EQ(v.v.Actor.DeviceID, "dev-1");
      EXPECT_EQ(v.v.Actor.Workstation.String(), "filling-1");
      EXPECT_EQ(v.v.Actor.SessionVersion, 3u);
      EXPECT_EQ(v.v.Actor.Principal.Tenant.String(), "apotheke-nord");
    } else {
      EXPECT_TRUE(errors::Is(v.v.Err, kErrLocalAuthorityUnavailable)) << v.v.Err.Text();
      EXPECT_TRUE(HasSessionCookie(*h)) << "a malformed answer does not sign the window out";
    }
  }
}

TEST(DeviceSession, SendsTokenCookieAndBackgroundMark) {
  Peer peer;
  auto h = LinkTo(peer);
  SignIn(*h, "s1");
  Verified v(*h);
  ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.path, "/api/v1/auth/device-session");
  EXPECT_EQ(peer.authorization, "Bearer device-token");
  EXPECT_EQ(peer.cookie, "veltrano_session=s1");
  EXPECT_EQ(peer.background, "1");
  // Actor and link must derive the same mark from the cookie value, because verifiedLocalActor
  // compares the two.
  EXPECT_EQ(v.v.Actor.sessionMark, auth::ActivityKey("s1"));
  EXPECT_EQ(h->SessionMark(), auth::ActivityKey("s1"));
}

TEST(DeviceSession, ActorChecks) {
  // Counted from 05:00 on 2026-12-30, the expiry 2027-03-31T05:00:01Z lies 91 days and one second
  // ahead, over the 90-day limit. The year 1 expiry is the zero time and counts as malformed, so
  // the cookie stays, whereas an expiry in the past removes it. The demo cases cover a mismatch in
  // both directions as well as the matching pair.
  const struct {
    const char* name;
    std::string body;
    bool demo;
    Error err;  // empty: accepted
    bool admin;
    bool cookie_kept;
  } cases[] = {
      {"admin", SessionBody("admin"), false, {}, true, true},
      {"pharmacist", SessionBody("pharmacist"), false, {}, false, true},
      {"assistant", SessionBody("assistant"), false, {}, false, true},
      {"guest", SessionBody("guest"), false, kErrUnknownRole, false, true},
      {"expired a moment ago", SessionBody("admin", "2026-12-30T04:59:59.999Z"), false, kErrLocalSessionEnded, false,
       false},
      {"91 days ahead", SessionBody("admin", "2027-03-31T05:00:01Z"), false, kErrLocalAuthorityUnavailable, false,
       true},
      {"no expiry", SessionBody("admin", "0001-01-01T00:00:00Z"), false, kErrLocalAuthorityUnavailable, false, true},
      {"version 0", SessionBody("admin", "2026-12-30T13:00:00Z", "0"), false, kErrLocalAuthorityUnavailable, false,
       true},
      {"demo link, real tenant", SessionBody(), true, kErrLocalAuthorityUnavailable, false, true},
      {"demo tenant, real link", SessionBody("admin", "2026-12-30T13:00:00Z", "3", "demo"), false,
       kErrLocalAuthorityUnavailable, false, true},
      {"demo tenant, demo link", SessionBody("admin", "2026-12-30T13:00:00Z", "3", "demo"), true, {}, true, true},
      {"user id with a space around", Replaced(SessionBody(), R"("id":"u-7")", R"("id":"u-7 ")"), false,
       kErrLocalAuthorityUnavailable, false, true},
      {"negative idle", Replaced(SessionBody(), "900", "-1"), false, kErrLocalAuthorityUnavailable, false, true},
      {"bad station", Replaced(SessionBody(), R"("id":"filling-1")", R"("id":"Filling 1")"), false,
       kErrLocalAuthorityUnavailable, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto h = LinkTo(peer, c.demo);
    SignIn(*h, "s1");
    peer.session.body = c.body;
    Verified v(*h);
    // Checked before the cases part ways: among these bodies only the expired session may cost the
    // window its cookie.
    EXPECT_EQ(HasSessionCookie(*h), c.cookie_kept);
    if (!c.err) {
      ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
      EXPECT_EQ(v.v.Actor.Principal.IsAdmin, c.admin);
      EXPECT_EQ(v.v.Actor.Principal.Role, c.admin ? authz::Role::Admin : authz::Role::Pharmacist);
      EXPECT_EQ(v.v.Actor.Principal.Source, authz::Source::Registry);
      EXPECT_TRUE(v.v.Actor.Principal.Active);
      continue;
    }
    EXPECT_TRUE(errors::Is(v.v.Err, c.err)) << v.v.Err.Text();
    // The actor is assigned at the very end of VerifyLocalActor, so a refused answer must leave it
    // at its defaults.
    EXPECT_TRUE(v.v.Actor.UserID.empty());
  }
}

TEST(DeviceSession, StatusesAndAnswerForm) {
  // 401 and 403 are the server refusing the session, so the cookie goes; the other failures say
  // nothing about the session and keep it. The charset case passes because the media type is
  // compared without its parameters. The Set-Cookie case has a valid body and is refused for the
  // header alone.
  const struct {
    const char* name;
    Answer answer;
    Error err;
    bool cookie_kept;
  } cases[] = {
      {"401", Json(401, "{}"), kErrLocalSessionEnded, false},
      {"403", Json(403, "{}"), kErrLocalSessionEnded, false},
      {"426", Json(426, "{}"), kErrServerVersion, true},
      {"500", Json(500, "{}"), kErrLocalAuthorityUnavailable, true},
      {"text/html", Json(200, SessionBody(), "text/html"), kErrLocalAuthorityUnavailable, true},
      {"json with charset", Json(200, SessionBody(), "application/json; charset=utf-8"), {}, true},
      {"Set-Cookie", Json(200, SessionBody(), "application/json", "veltrano_session=x; Path=/"),
       kErrLocalAuthorityUnavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto h = LinkTo(peer);
    SignIn(*h, "s1");
    peer.session = c.answer;
    Verified v(*h);
    if (c.err) {
      EXPECT_TRUE(errors::Is(v.v.Err, c.err)) << v.v.Err.Text();
    } else {
      EXPECT_FALSE(v.v.Err) << v.v.Err.Text();
    }
    EXPECT_EQ(HasSessionCookie(*h), c.cookie_kept);
  }
}

TEST(DeviceSession, WithoutCookieOrTokenNothingIsAsked) {
  Peer peer;
  auto h = LinkTo(peer);
  // With no cookie the mark is empty, so HardwareContext returns a context that has already ended
  // and the credentials are not asked for.
  Verified none(*h);
  EXPECT_TRUE(errors::Is(none.v.Err, kErrLocalSessionEnded)) << none.v.Err.Text();
  EXPECT_TRUE(none.v.Ctx.Done());

  // This link has a session but a token containing a space, which safeToken turns down before a
  // request is built.
  auto unsafe = New(Options{.Now = FixedNow,
                            .ServerURL = peer.origin,
                            .MaxResponseBytes = 1000,
                            .RootCAs = http::CertPool::FromPEM(peer.pki.ca_pem).value(),
                            .Credentials = [](const Context&) -> Result<std::string> { return std::string("a b"); }})
                    .value();
  SignIn(*unsafe, "s1");
  Verified spaced(*unsafe);
  EXPECT_TRUE(errors::Is(spaced.v.Err, kErrLocalAuthorityUnavailable)) << spaced.v.Err.Text();
  // Both links point at the same peer, so one counter covers the two attempts.
  EXPECT_EQ(peer.requests.load(), 0) << "neither check reached the server";
}

TEST(DeviceSession, SignOutEndsTheAuthorityContextAndTheActor) {
  Peer peer;
  auto h = LinkTo(peer);
  SignIn(*h, "s1");
  Verified v(*h);
  ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
  ASSERT_TRUE(h->verifiedLocalActor(v.v.Ctx));
  EXPECT_FALSE(v.v.Ctx.Done());

  // The window signs in as someone else: the cookie is replaced through a forwarded answer.
  SignIn(*h, "s2");
  EXPECT_TRUE(v.v.Ctx.Done()) << "the watcher cancels on the change signal";
  auto after = h->verifiedLocalActor(v.v.Ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), kCanceled)) << "an ended context reports its own error";
  // The stamp is moved into a new context that no watch cancels. What refuses it now is the
  // comparison of its mark with the jar, not an ended context.
  const Context live =
      WithValue(Context::Background(), localAuthorityContextKey, *v.v.Ctx.Value(localAuthorityContextKey));
  auto stale = h->verifiedLocalActor(live);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), kErrLocalSessionEnded)) << stale.error().Text();
}

TEST(DeviceSession, StampOfAnotherLinkIsRefused) {
  Peer peer;
  auto a = LinkTo(peer);
  auto b = LinkTo(peer);
  // Both links hold the same cookie value and therefore the same mark, which leaves the owner
  // pointer of the stamp as the one difference.
  SignIn(*a, "s1");
  SignIn(*b, "s1");
  Verified v(*a);
  ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
  auto other = b->verifiedLocalActor(v.v.Ctx);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrLocalAuthorityUnavailable));
  // A context without a stamp gets the same error as one with a foreign stamp.
  auto plain = a->verifiedLocalActor(Context::Background());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), kErrLocalAuthorityUnavailable));
}

TEST(DeviceSession, ClosedLinkAndReleaseEndTheContext) {
  Peer peer;
  auto h = LinkTo(peer);
  SignIn(*h, "s1");
  Verified v(*h);
  ASSERT_FALSE(v.v.Err) << v.v.Err.Text();
  h->Close();
  EXPECT_TRUE(v.v.Ctx.Done());
  // The cookie is still in the jar, but the ended lifecycle is checked before the mark, so the
  // result is kCanceled and not an ended session.
  Verified closed(*h);
  EXPECT_TRUE(errors::Is(closed.v.Err, kCanceled)) << closed.v.Err.Text();
}

TEST(SessionMark, HardwareContextAndWait) {
  Peer peer;
  auto h = LinkTo(peer);
  auto [stale, cancel_stale] = h->HardwareContext(Context::Background(), "");
  EXPECT_TRUE(stale.Done()) << "no mark: ended at once";
  cancel_stale();

  SignIn(*h, "s1");
  const std::string mark = h->SessionMark();
  auto [ctx, cancel] = h->HardwareContext(Context::Background(), mark);
  SignIn(*h, "s1");  // the same cookie set again: the signal fires, the mark stays
  EXPECT_FALSE(ctx.Done());
  // Returns without waiting because the marks differ already; on a background context a matching
  // mark would block here until the session changed.
  EXPECT_EQ(h->WaitSessionChange(Context::Background(), "another"), Error{});
  h->clearLocalSession("not-the-mark");
  EXPECT_FALSE(ctx.Done()) << "a cookie of another mark is not removed";
  // Removing the cookie fires the jar's signal, and the watch finds no session left and cancels
  // ctx before the call returns.
  h->clearLocalSession(mark);
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(HasSessionCookie(*h));
  EXPECT_EQ(h->SessionMark(), "");
  cancel();

  auto [ended, stop] = WithCancel(Context::Background());
  stop();
  // The jar is empty by now, so the empty mark matches and there is no change to report; that
  // leaves the ended context to decide.
  EXPECT_TRUE(errors::Is(h->WaitSessionChange(ended, ""), kCanceled));
}

}  // namespace
}  // namespace veltrano::app::networkclient
