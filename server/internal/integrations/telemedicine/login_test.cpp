#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using namespace std::chrono_literals;
using dashboardtest::JSON;
using dashboardtest::Reply;

Reply withCookies(int status, std::vector<std::string> cookies) {
  Reply r;
  r.Status = status;
  for (auto& c : cookies) r.Header.emplace_back("Set-Cookie", std::move(c));
  return r;
}

TEST(SessionCookieName, ReducesPrefixesOnceInOrder) {
  struct Case {
    std::string name, reduced;
  };
  const Case cases[] = {
      {"__Secure-next-auth.session-token.0", "session-token"},
      {"__Secure-authjs.session-token.1", "session-token"},
      {"__Host-next-auth.csrf-token", "csrf-token"},
      {"next-auth.callback-url", "callback-url"},
      {"authjs.session-token.12", "session-token"},
      {"__Secure-__Host-x", "x"},
      {"__Host-__Secure-x", "__Secure-x"},
      {"authjs.next-auth.x", "next-auth.x"},
      {"next-auth.next-auth.x", "next-auth.x"},
      {"token.1.2", "token.1"},
      {"token.", "token."},
      {"token.1a", "token.1a"},
      {"session", "session"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionCookieName(c.name), c.reduced) << c.name;
}

TEST(CookieJar, KeepsNameAndValueOnlyAndSortsTheLine) {
  cookieJar jar;
  http::Header h;
  h.Add("Set-Cookie", "  c=3 ; Path=/; HttpOnly");
  h.Add("Set-Cookie", "a=1");
  h.Add("Set-Cookie", "b=");
  h.Add("Set-Cookie", "=anonymous");
  h.Add("Set-Cookie", "flag; Secure");
  h.Add("Set-Cookie", "a=2; Max-Age=0");
  jar.merge(h);
  EXPECT_EQ(jar.header(), "a=2; b=; c=3");
  EXPECT_TRUE(jar.authenticated());
  jar.clear();
  EXPECT_TRUE(jar.empty());
  EXPECT_EQ(jar.header(), "");
  EXPECT_FALSE(jar.authenticated());
}

TEST(LoginBreaker, RecordsOnlyRefusalsAndBlocks) {
  const Credentials c{"dash.example", "a@example.org", "one"};
  const Credentials other{"dash.example", "a@example.org", "two"};
  loginBreaker b;
  EXPECT_FALSE(b.blockedBy(c, kStart));
  b.record(c, errors::Errorf("x: %w", kErrNoAnswer), kStart);
  EXPECT_FALSE(b.blockedBy(c, kStart));
  b.record(c, errors::Errorf("x: %w", kErrCredentialsRefused), kStart);
  EXPECT_EQ(b.blockedBy(c, kStart), kErrCredentialsRefused);
  EXPECT_FALSE(b.blockedBy(other, kStart));
  EXPECT_EQ(b.refused.size(), 64u);
  EXPECT_EQ(b.refused.find(c.Password), std::string::npos);
  b.record(other, kErrTemporarilyBlocked, kStart);
  EXPECT_EQ(b.blockedBy(other, kStart + 15min - 1ns), kErrTemporarilyBlocked);
  EXPECT_EQ(b.blockedBy(c, kStart + 15min), kErrCredentialsRefused) << "the lock-out is tested first, then passes";
  b.record(c, Error(), kStart + 15min);
  EXPECT_FALSE(b.blockedBy(c, kStart + 15min));
  EXPECT_TRUE(b.lockedOutUntil.IsZero());
  EXPECT_NE(fingerprint(c), fingerprint(Credentials{"dash.exampl", "ea@example.org", "one"}));
}

// Every login outcome at the fake, with the captured logs and error texts searched for the password.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = log::Default();
    log::SetDefault(log::Logger(records_));
  }
  void TearDown() override {
    log::SetDefault(before_);
    std::lock_guard lock(records_->mu);
    for (const log::Record& r : records_->records) {
      EXPECT_EQ(r.message.find(kPassword), std::string::npos);
      for (const log::Attr& a : r.attrs) EXPECT_EQ(a.value.Text().find(kPassword), std::string::npos);
    }
    for (const std::string& text : errors_) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  Error login(SessionFixture& f) {
    Error err = f.s->login(Context());
    errors_.push_back(err.Text());
    errors_.push_back(upstreamFault(err).Text());
    return err;
  }

 private:
  std::shared_ptr<log::Recorder> records_ = std::make_shared<log::Recorder>();
  log::Logger before_ = log::Default();
  std::vector<std::string> errors_;
};

TEST_F(Login, A302WithASessionCookieLogsIn) {
  SessionFixture f;
  f.dash.ServeLogin("4711");
  ASSERT_FALSE(login(f));
  EXPECT_TRUE(f.s->loggedIn);
  EXPECT_EQ(f.s->pharmacyID, "4711");

  const auto seen = f.dash.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Method + " " + seen[0].Path, "GET /api/auth/csrf");
  EXPECT_EQ(seen[1].Method + " " + seen[1].Path, "POST /api/auth/callback/credentials");
  EXPECT_EQ(seen[1].Header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].Body,
            "csrfToken=fake-csrf&email=apotheke%40example.org&json=true&password=p%C3%A4+ss%26w%3Drd-S3cret");
  EXPECT_EQ(seen[2].Method + " " + seen[2].Path, "GET /api/auth/session");
  EXPECT_EQ(seen[2].Header.Get("Cookie"), "__Secure-next-auth.session-token=fake-session");
  EXPECT_EQ(seen[3].Method + " " + seen[3].Path, "GET /api/account/me");

  // Logged in: nothing more is sent.
  ASSERT_FALSE(login(f));
  EXPECT_EQ(f.dash.Count(), 4u);
}

TEST_F(Login, TheSessionCheckRefusesOnlyAnAnswerWithoutUser) {
  struct Case {
    std::string name;
    Reply answer;
    bool refused;
  };
  const Case cases[] = {
      {"user null", JSON(R"({"user":null})"), true},
      {"user empty object", JSON(R"({"user":{}})"), true},
      {"user empty string", JSON(R"({"user":""})"), true},
      {"no user", JSON(R"({"expires":"2026-04-01"})"), true},
      {"user of other case", JSON(R"({"USER":{"id":1}})"), false},
      {"user", JSON(R"({"user":{"id":1}})"), false},
      {"not JSON", JSON("<html>signed in</html>"), false},
      {"an array", JSON("[]"), false},
      {"another status", JSON(R"({"user":null})", 500), false},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.dash.ServeLogin("4711");
    f.dash.On("/api/auth/session", c.answer);
    const Error err = login(f);
    EXPECT_EQ(err, c.refused ? kErrCredentialsRefused : Error()) << c.name << ": " << err.Text();
    EXPECT_EQ(f.s->loggedIn, !c.refused) << c.name;
    EXPECT_EQ(f.dash.Count("/api/account/me"), c.refused ? 0u : 1u) << c.name;
  }
}

TEST_F(Login, CSRFAndCallbackCookiesAloneAreNoSession) {
  const std::vector<std::vector<std::string>> jars = {
      {"next-auth.csrf-token=t", "next-auth.callback-url=u"},
      {"__Host-next-auth.csrf-token=t; Path=/", "__Secure-next-auth.callback-url=u"},
      {"__Host-authjs.csrf-token=t", "__Secure-authjs.callback-url=u"},
      {},
  };
  for (const auto& cookies : jars) {
    SessionFixture f;
    f.dash.ServeLogin();
    f.dash.On("/api/auth/callback/credentials", withCookies(302, cookies));
    EXPECT_EQ(login(f), kErrCredentialsRefused) << cookies.size();
    EXPECT_FALSE(f.s->loggedIn);
  }
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/auth/callback/credentials",
            withCookies(200, {"__Host-authjs.csrf-token=t", "__Secure-authjs.session-token.1=part"}));
  EXPECT_FALSE(login(f));
}

TEST_F(Login, RefusedCredentialsAreNotSentAgainUntilTheyChange) {
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/auth/callback/credentials", withCookies(401, {}));
  EXPECT_EQ(login(f), kErrCredentialsRefused);
  EXPECT_EQ(upstreamFault(kErrCredentialsRefused).Text(),
            "apperr: partner.key_rejected: telemedicine: the upstream refused the credentials");
  const std::size_t sent = f.dash.Count();
  f.now = kStart + 24h;
  EXPECT_EQ(login(f), kErrCredentialsRefused);
  EXPECT_EQ(f.dash.Count(), sent) << "the second attempt sends nothing";

  f.setPassword("the new one");
  f.dash.ServeLogin();
  ASSERT_FALSE(login(f));
  EXPECT_TRUE(f.s->loggedIn);
  EXPECT_TRUE(f.s->breaker.refused.empty());
}

TEST_F(Login, ABlockedAddressWaitsFifteenMinutesWhateverTheCredentials) {
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/auth/callback/credentials", withCookies(403, {}));
  EXPECT_EQ(login(f), kErrTemporarilyBlocked);
  const std::size_t sent = f.dash.Count();
  f.setPassword("another one");
  f.dash.ServeLogin();
  for (time::Duration later : std::vector<time::Duration>{0s, 1min, 15min - 1ns}) {
    f.now = kStart + later;
    EXPECT_EQ(login(f), kErrTemporarilyBlocked) << later.count();
  }
  EXPECT_EQ(f.dash.Count(), sent);
  f.now = kStart + 15min;
  ASSERT_FALSE(login(f));
  EXPECT_TRUE(f.s->loggedIn);
}

TEST_F(Login, OtherCredentialAnswers) {
  struct Case {
    std::string name;
    Reply answer;
    std::string err;
  };
  Reply limited = withCookies(429, {});
  limited.Body = "retry in 20";
  const Case cases[] = {
      {"rate limited", limited, "telemedicine: the upstream is rate-limiting"},
      {"server error", withCookies(500, {"__Secure-next-auth.session-token=x"}),
       "telemedicine: the upstream did not answer"},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.dash.ServeLogin();
    f.dash.On("/api/auth/callback/credentials", c.answer);
    EXPECT_EQ(login(f).Text(), c.err) << c.name;
    EXPECT_FALSE(f.s->loggedIn) << c.name;
    EXPECT_TRUE(f.s->breaker.refused.empty()) << c.name;
    if (c.answer.Status == 429) {
      EXPECT_EQ(f.s->coordinator->ThrottledUntil(), kStart + 20s);
    }
  }
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/auth/csrf", JSON(R"({"csrfToken":""})"));
  EXPECT_EQ(login(f).Text(), "telemedicine: the upstream did not answer: no CSRF token");
  EXPECT_EQ(f.dash.Count(), 1u);
}

TEST_F(Login, TheJarIsEmptiedBeforeEachAttempt) {
  SessionFixture f;
  f.s->jar.values["__Secure-next-auth.session-token"] = "__Secure-next-auth.session-token=stale";
  f.dash.ServeLogin();
  f.dash.On("/api/auth/callback/credentials", withCookies(302, {}));
  EXPECT_EQ(login(f), kErrCredentialsRefused);
  EXPECT_FALSE(f.dash.RequestsTo("/api/auth/csrf").at(0).Header.Has("Cookie"));
}

TEST_F(Login, ThePharmacyIdIsANumberOrANumericString) {
  const std::vector<std::string> answers = {R"({"pharmacy":{"id":4711}})", R"({"pharmacy":{"id":"4711"}})",
                                            R"({"pharmacy":{"id":" 4711 "}})"};
  for (const std::string& answer : answers) {
    SessionFixture f;
    f.dash.ServeLogin();
    f.dash.On("/api/account/me", JSON(answer));
    ASSERT_FALSE(login(f)) << answer;
    EXPECT_EQ(f.s->pharmacyID, "4711") << answer;
    EXPECT_EQ(f.dash.Count("/"), 0u);
  }
}

std::string startPage(std::string_view data, std::size_t padding) {
  return "<html><head><script id=\"__NEXT_DATA__\" type=\"application/json\">" + std::string(data) +
         "</script></head><body>" + std::string(padding, 'x') + "</body></html>";
}

TEST_F(Login, DiscoveryFallsBackToTheStartPage) {
  struct Case {
    std::string name;
    Reply account;
    Reply page;
    std::string id;
    std::string err;
  };
  const std::string data = R"({"props":{"pageProps":{"pageContext":{"pharmacy":{"id":99}}}}})";
  const Case cases[] = {
      {"account without id, page larger than 2 MiB", JSON(R"({"pharmacy":{}})"), JSON(startPage(data, 3 << 20)), "99",
       ""},
      {"account refused", JSON("", 404), JSON(startPage(data, 10)), "99", ""},
      {"account probe rejected", JSON("", 401), JSON(startPage(data, 10)), "99", ""},
      {"account not JSON", JSON("<html>"), JSON(startPage(data, 10)), "99", ""},
      {"page without data", JSON("", 404), JSON("<html></html>"), "",
       "telemedicine: the pharmacy could not be identified"},
      {"page data without id", JSON("", 404), JSON(startPage(R"({"props":{}})", 10)), "",
       "telemedicine: the pharmacy could not be identified"},
      {"page missing", JSON("", 404), JSON("", 404), "", "telemedicine: the pharmacy could not be identified"},
      {"page forbidden", JSON("", 404), JSON("", 403), "", "telemedicine: the pharmacy could not be identified"},
      {"page failing", JSON("", 404), JSON("", 502), "", "telemedicine: the upstream did not answer: answered 502"},
      {"page rate limited", JSON("", 404), JSON("", 429), "", "telemedicine: the upstream is rate-limiting"},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.dash.ServeLogin();
    f.dash.On("/api/account/me", c.account);
    f.dash.On("/", c.page);
    const Error err = login(f);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(f.s->pharmacyID, c.id) << c.name;
    EXPECT_EQ(f.s->loggedIn, c.err.empty()) << c.name;
    if (c.err == "telemedicine: the pharmacy could not be identified") {
      EXPECT_EQ(apperr::From(upstreamFault(err))->Code(), "partner.not_configured");
    }
  }
}

TEST_F(Login, OnlyTheAccountLookupIsPaced) {
  SessionFixture f;
  f.dash.ServeLogin();
  ASSERT_FALSE(f.s->coordinator->Schedule(Context(), [](const Context&) { return Error(); }));
  ASSERT_FALSE(login(f));
  // One gap: between the start above and the account lookup; the other login steps bypass the pacing.
  EXPECT_EQ(f.pace->Slept(), std::vector<time::Duration>{1050ms});
}

}  // namespace
}  // namespace veltrano::telemedicine
