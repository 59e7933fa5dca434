// The recovery-key routes over the real record, and the reduced surface of a recovering server.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagementtest_test.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/version/version.h"

namespace veltrano::httpapi {
namespace {

using smhttptest::errorCode;
using smhttptest::kPassword;
using smhttptest::recordedKey;

// Fixture for the recovery-key routes. It offers the key through the options, completes the
// installation and signs in, so each test starts with a session token and no recorded reveal.
class RecoveryKeyRoutes : public smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    // A skip or fatal failure in the base setup only leaves that function, so it has to be asked
    // for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The clock is a closure over now_, so a test moves time for the record by assigning now_.
    key_ = std::make_shared<recordedKey>(store_, [this] { return now_; });
    options_.ServerRecoveryKey = key_;
    // The key must be in the options before build(), because the routes exist only when it is set,
    // and the installation must be completed before login().
    build();
    install();
    token_ = login();
    ASSERT_FALSE(token_.empty());
  }

  // The password is spliced into the JSON as it stands, so it must hold no quote or backslash.
  http::ResponseRecorder reveal(std::string_view password) {
    return serve("POST", "/api/v1/server-management/recovery-key/reveal",
                 R"({"password":")" + std::string(password) + R"("})", token_);
  }
  // Builds the exact status text, final newline included. With no time given, confirmedAt is left
  // out entirely: statusBody(false) yields confirmed and fingerprint and nothing else.
  std::string statusBody(bool confirmed, std::string_view at = "") const {
    std::string body = std::string(R"({"confirmed":)") + (confirmed ? "true" : "false");
    if (!at.empty()) body += R"(,"confirmedAt":")" + std::string(at) + "\"";
    return body + R"(,"fingerprint":")" + key_->fingerprint() + "\"}\n";
  }

  std::shared_ptr<recordedKey> key_;
  std::string token_;
};

// Walks one key through its life: unconfirmed, confirmation refused before a reveal, reveal
// refused for a wrong password, revealed, confirmed. The steps build on one another, so their
// order matters.
TEST_F(RecoveryKeyRoutes, RevealsOnlyAfterThePasswordThenConfirms) {
  auto status = serve("GET", "/api/v1/server-management/recovery-key", "", token_);
  EXPECT_EQ(status.Code, 200);
  EXPECT_EQ(status.Body, statusBody(false));
  // The empty object is an acceptable body, so the conflict comes from the key not having been
  // revealed yet.
  auto early = serve("POST", "/api/v1/server-management/recovery-key/confirm", "{}", token_);
  EXPECT_EQ(early.Code, 409);
  EXPECT_EQ(errorCode(early), "resource.conflict");

  auto wrong = reveal("not the password");
  EXPECT_EQ(wrong.Code, 401);
  EXPECT_EQ(errorCode(wrong), "auth.invalid_credentials");
  // The refusal must carry no key text, so the whole body is searched for the mark VTR1.
  EXPECT_EQ(wrong.Body.find("VTR1"), std::string::npos);
  auto shown = reveal(kPassword);
  ASSERT_EQ(shown.Code, 200) << shown.Body;
  // The answer holds the key itself, so no cache may keep it.
  EXPECT_EQ(shown.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(shown.Body, R"({"recoveryKey":")" + *recoverykey::Encode(key_->master) + R"(","fingerprint":")" +
                            key_->fingerprint() + R"(","revealedAt":"2026-03-04T05:06:07.1234567Z"})" + "\n");

  // Moving the clock by one minute tells the two times apart: the reveal is stamped 05:06:07 and
  // the confirmation 05:07:07, with the fraction of a second kept to seven digits.
  now_ = now_ + std::chrono::minutes(1);
  // An unknown member is refused with 400, while the next call shows that a body may also be
  // missing.
  EXPECT_EQ(serve("POST", "/api/v1/server-management/recovery-key/confirm", R"({"x":1})", token_).Code, 400);
  auto confirmed = serve("POST", "/api/v1/server-management/recovery-key/confirm", "", token_);
  EXPECT_EQ(confirmed.Code, 200) << confirmed.Body;
  EXPECT_EQ(confirmed.Body, statusBody(true, "2026-03-04T05:07:07.1234567Z"));
  // Reads the status again to show that the confirmation was stored, not just echoed.
  EXPECT_EQ(serve("GET", "/api/v1/server-management/recovery-key", "", token_).Body,
            statusBody(true, "2026-03-04T05:07:07.1234567Z"));

  // Every route needs the session; a foreign cookie reaches none of them.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/server-management/recovery-key"},
                                                        {"POST", "/api/v1/server-management/recovery-key/reveal"},
                                                        {"POST", "/api/v1/server-management/recovery-key/confirm"}}) {
    EXPECT_EQ(errorCode(serve(method, target, "{}", "not-a-session")), "auth.required") << target;
  }
}

// Puts records straight into the store and checks what the status route makes of them. A reveal
// alone does not count as confirmed, a confirmation for another key id does not count for this
// one, and a record of version 2 is answered as unavailable instead of being taken for a fresh
// start.
TEST_F(RecoveryKeyRoutes, AnswersFromTheStoredRecord) {
  const std::string fp = key_->fingerprint();
  struct recordCase {
    const char* name;
    std::string stored;  // empty: none
    int code;
    std::string body;  // the status answer, or the error code
  };
  // The version 2 case has to stay last, because the checks after the loop work on the record it
  // leaves behind.
  const std::vector<recordCase> cases = {
      {"fresh", "", 200, statusBody(false)},
      {"revealed", R"({"version":1,"keyId":")" + fp + R"(","revealedAt":"2026-03-01T10:00:00Z"})", 200,
       statusBody(false)},
      {"confirmed",
       R"({"version":1,"keyId":")" + fp +
           R"(","revealedAt":"2026-03-01T10:00:00Z","confirmedAt":"2026-03-01T10:05:00.5Z"})",
       200, statusBody(true, "2026-03-01T10:05:00.5Z")},
      {"another key id",
       R"({"version":1,"keyId":"00112233445566ff","revealedAt":"2026-03-01T10:00:00Z","confirmedAt":"2026-03-01T10:05:00Z"})",
       200, statusBody(false)},
      {"version 2", R"({"version":2,"keyId":")" + fp + R"("})", 503, "internal.unavailable"},
  };
  for (const recordCase& c : cases) {
    // Each round starts from an emptied store and a completed installation, so no record leaks
    // into the next case. The token from the setup goes on working, as the expected 200 answers
    // show.
    clear();
    install();
    if (!c.stored.empty()) seedPlatform(servermanagement::kRecoveryKeyID, c.stored);
    auto rec = serve("GET", "/api/v1/server-management/recovery-key", "", token_);
    EXPECT_EQ(rec.Code, c.code) << c.name << ": " << rec.Body;
    // One column serves both outcomes: the full body for a success, the error code for a failure.
    EXPECT_EQ(c.code == 200 ? rec.Body : errorCode(rec), c.body) << c.name;
  }
  // The unreadable record also stops the reveal and the confirmation, and stays as it was.
  auto shown = reveal(kPassword);
  EXPECT_EQ(shown.Code, 503);
  // Even with the right password, an unreadable record must not let the key out.
  EXPECT_EQ(shown.Body.find("VTR1"), std::string::npos);
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/recovery-key/confirm", "{}", token_)),
            "internal.unavailable");
}

// The reveal and the sign-in count failures together, so guessing at one also closes the other.
TEST_F(RecoveryKeyRoutes, WrongPasswordsAtTheRevealBlockSignIn) {
  // All five wrong attempts are still answered as wrong credentials. The block shows from the
  // sixth attempt on, here a sign-in with the right password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(errorCode(reveal("no")), "auth.invalid_credentials");
  auto blocked = serve("POST", "/api/v1/server-management/login", loginBody());
  EXPECT_EQ(blocked.Code, 429);
  EXPECT_FALSE(blocked.HeaderMap.Get("Retry-After").empty());
  // The block holds at the reveal too, and the right password does not lift it.
  EXPECT_EQ(reveal(kPassword).Code, 429);
}

TEST_F(RecoveryKeyRoutes, WithoutARecoveryKeyThePathsDoNotExist) {
  // Rebuilding without the key leaves the routes out altogether, so the answer is a plain 404 and
  // not a refusal that would show the feature exists.
  options_.ServerRecoveryKey = nullptr;
  build();
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/server-management/recovery-key"},
                                                        {"POST", "/api/v1/server-management/recovery-key/reveal"},
                                                        {"POST", "/api/v1/server-management/recovery-key/confirm"}}) {
    auto rec = serve(method, target, "{}", token_);
    EXPECT_EQ(rec.Code, 404) << target;
    EXPECT_EQ(errorCode(rec), "resource.not_found") << target;
  }
}

// Covers the ways a value can end up in text or a log: both format verbs, GoString, the stream
// operator and the log value. Each must give the same fixed text, so a newly added way of printing
// belongs here too.
TEST(RecoveryKeyReveal, NeverPrintsTheKey) {
  RecoveryKeyReveal r;
  r.RecoveryKey = "VTR1-SECRET";
  r.Fingerprint = "0011223344556677";
  EXPECT_EQ(Sprintf("%v", r), "httpapi.RecoveryKeyReveal(redacted)");
  EXPECT_EQ(Sprintf("%s", r), "httpapi.RecoveryKeyReveal(redacted)");
  EXPECT_EQ(r.GoString(), "httpapi.RecoveryKeyReveal(redacted)");
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "httpapi.RecoveryKeyReveal(redacted)");
  EXPECT_EQ(r.LogValue().AsString(), "httpapi.RecoveryKeyReveal(redacted)");
}

// A recovering server: its own sessions, a status reader the test controls.
class RecoverySurface : public smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // These sessions are separate from the ones the full surface uses, which lets a test show that
    // a token from one is not accepted by the other.
    auto sessions = serveradmin::NewSessions([this] { return now_; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    recoverySessions_ = *sessions;
    buildRecovery();
  }

  void buildRecovery() {
    auto h = NewServerRecoveryManagement(service_, recoverySessions_, binding_, reader(), options_);
    ASSERT_TRUE(h) << h.error().Text();
    recovery_ = *h;
  }
  ServerRecoveryStatusReader reader() {
    // The closure reads failing_ and status_ on each call, so a test can change them without
    // building the surface again. The failure it returns is resource.not_found, unlike the
    // internal.unavailable the routes must answer, so a reader's error that slipped through would
    // be noticed.
    return [this](const Context&) -> Result<ServerRecoveryStatus> {
      if (failing_) return Fail(apperr::New("resource.not_found"));
      return status_;
    };
  }
  http::ResponseRecorder recover(std::string_view method, std::string_view target, std::string body = "",
                                 std::string_view cookie = "") {
    auto rec = http::ServeInProcess(*recovery_, request(method, target, std::move(body), cookie));
    EXPECT_TRUE(rec) << rec.error().Text();
    // A failed call is recorded as a test failure and yields an empty recorder, so the caller's
    // checks run on instead of reading a missing value.
    return rec.value_or(http::ResponseRecorder{});
  }
  std::string recoveryLogin() { return sessionToken(recover("POST", "/api/v1/server-management/login", loginBody())); }

  std::shared_ptr<serveradmin::Sessions> recoverySessions_;
  std::shared_ptr<http::Handler> recovery_;
  // The backup id is empty on purpose of the answer check: an unknown member must still appear, as
  // an empty text.
  ServerRecoveryStatus status_{"imported", "op-1", "", "safety-1"};
  bool failing_ = false;
};

// A missing reader and a missing repository give the same error text. The third case passes that
// check and fails later, in the common administration handler, for want of a login throttle.
TEST_F(RecoverySurface, ConstructionNeedsTheReadRepositoryAndTheStatus) {
  EXPECT_EQ(NewServerRecoveryManagement(service_, recoverySessions_, binding_, nullptr, options_).error().Text(),
            "httpapi: server recovery status is required");
  EXPECT_EQ(NewServerRecoveryManagement(service_, recoverySessions_, nullptr, reader(), options_).error().Text(),
            "httpapi: server recovery status is required");
  Options o = options_;
  o.LoginThrottle = nullptr;
  EXPECT_EQ(NewServerRecoveryManagement(service_, recoverySessions_, binding_, reader(), o).error().Text(),
            "httpapi: local server administration dependencies are required");
}

TEST_F(RecoverySurface, ServesExactlyItsSixRoutesBehindTheStatus) {
  install();
  // Sign-in has to come before failing_ is set, because the login route stands behind the same
  // gate.
  const std::string token = recoveryLogin();
  ASSERT_FALSE(token.empty());
  struct route {
    std::string method, target, body;
  };
  const std::vector<route> six = {
      {"GET", "/api/v1/setup/state", ""},
      {"GET", "/api/v1/server-management/state", ""},
      {"POST", "/api/v1/server-management/login", R"({"username":"admin","password":"correct horse battery"})"},
      {"POST", "/api/v1/server-management/logout", "{}"},
      {"GET", "/api/v1/server-management/data-changes", ""},
      {"GET", "/api/v1/server-management/recovery", ""},
  };
  // With the reader failing, all six routes must answer 503, sign-in and sign-out included,
  // although the token and the bodies are good.
  failing_ = true;
  for (const route& r : six) {
    auto rec = recover(r.method, r.target, r.body, token);
    EXPECT_EQ(rec.Code, 503) << r.target << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), "internal.unavailable") << r.target;
  }
  failing_ = false;
  // The loop also posted a logout with this token. That the token still works shows the gate
  // stopped the request before the handler could end the session.
  EXPECT_EQ(recover("GET", "/api/v1/server-management/recovery", "", token).Code, 200) << "the session outlived";

  // These routes belong to the full surface. With a good session they answer 404, so they are
  // absent here and not just refused.
  for (const route& r :
       std::vector<route>{{"POST", "/api/v1/server-management/password",
                           R"({"currentPassword":"correct horse battery","newPassword":"another good secret"})"},
                          {"GET", "/api/v1/server-management/recovery-key", ""},
                          {"GET", "/api/v1/server-management/tutorial", ""},
                          {"POST", "/api/v1/server-management/setup/complete", "{}"}}) {
    auto rec = recover(r.method, r.target, r.body, token);
    EXPECT_EQ(rec.Code, 404) << r.target << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), "resource.not_found") << r.target;
  }
  auto put = recover("PUT", "/api/v1/server-management/recovery", "{}", token);
  EXPECT_EQ(put.Code, 405);
  // The route is registered for GET alone, and the router serves HEAD along with it, so both are
  // listed.
  EXPECT_EQ(put.HeaderMap.Get("Allow"), "GET, HEAD");
  // The chain's own guard holds here too.
  auto direct = request("GET", "/api/v1/setup/state");
  // A request that arrives from a network peer is refused, even from the same machine. It goes
  // straight to ServeHTTP so that this peer address is the one the guard sees.
  direct.RemoteAddr = "127.0.0.1:5000";
  http::ResponseRecorder remote;
  recovery_->ServeHTTP(remote, direct);
  EXPECT_EQ(errorCode(remote), "authz.forbidden");
}

// No install() here, so setup is still required and the state routes answer 503, although the
// status reader works.
TEST_F(RecoverySurface, TheStateRoutesNeedACompletedInstallation) {
  for (std::string_view target : {"/api/v1/setup/state", "/api/v1/server-management/state"}) {
    auto rec = recover("GET", target);
    EXPECT_EQ(rec.Code, 503) << target << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), "internal.unavailable") << target;
  }
}

TEST_F(RecoverySurface, TheWindowSignsInAgainAndFollowsTheRecovery) {
  install();
  // This token comes from the full surface. The recovery surface answers its state without an
  // error but as not authenticated, and refuses it on the progress route.
  const std::string full = login();
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(recover("GET", "/api/v1/setup/state").Body,
            R"({"setupRequired":false,"serverAdministration":true,"serverRecovery":true})"
            "\n");
  EXPECT_EQ(recover("GET", "/api/v1/server-management/state", "", full).Body,
            R"({"setupRequired":false,"authenticated":false,"recoveryRequired":true})"
            "\n");
  auto refused = recover("GET", "/api/v1/server-management/recovery", "", full);
  EXPECT_EQ(refused.Code, 401);
  EXPECT_EQ(errorCode(refused), "auth.required") << "the full surface's session does not carry over";
  EXPECT_EQ(errorCode(recover("GET", "/api/v1/server-management/recovery")), "auth.required");

  const std::string token = recoveryLogin();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(
      recover("GET", "/api/v1/server-management/state", "", token).Body,
      R"({"setupRequired":false,"authenticated":true,"username":"admin","pharmacyBinding":"pending","recoveryRequired":true,"version":")" +
          version::Current().Version + "\"}\n");
  auto polled = recover("GET", "/api/v1/server-management/recovery", "", token);
  EXPECT_EQ(polled.Code, 200);
  EXPECT_EQ(polled.Body, R"({"phase":"imported","operationId":"op-1","backupId":"","safetyBackupId":"safety-1"})"
                         "\n");
  // Polling is a background check: it keeps no idle window alive.
  for (int i = 0; i < 15; ++i) {
    now_ = now_ + std::chrono::minutes(1);
    recover("GET", "/api/v1/server-management/recovery", "", token);
  }
  EXPECT_EQ(errorCode(recover("GET", "/api/v1/server-management/recovery", "", token)), "auth.session_idle_timeout");
}

}  // namespace
}  // namespace veltrano::httpapi
