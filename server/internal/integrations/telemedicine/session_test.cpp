#include "server/internal/integrations/telemedicine/session.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/integrations/telemedicine/fixture_test.h"

namespace veltrano::telemedicine {
namespace {

using namespace std::chrono_literals;
using dashboardtest::JSON;
using dashboardtest::Reply;

struct viewAnswer {
  std::string name;
  static void JsonFields(json::Fields<viewAnswer>& f) { f.Field("name", &viewAnswer::name); }
};

Reply status(int code, std::string body = "") {
  Reply r;
  r.Status = code;
  r.Body = std::move(body);
  return r;
}

TEST(SessionCall, TurnsEveryStatusIntoItsError) {
  struct Case {
    std::string name;
    Reply reply;
    bool probe;
    bool target;
    std::string err;  // empty: success
    bool loggedOut;
  };
  Reply dropped;
  dropped.Drop = true;
  Reply cut = JSON(R"({"name":"a long enough name to be cut in half"})");
  cut.Cut = true;
  const Case cases[] = {
      {"200 decoded", JSON(R"({"name":"x"})"), false, true, "", false},
      {"200 empty without target", status(200), false, false, "", false},
      {"204 empty without target", status(204), false, false, "", false},
      {"200 empty with target", status(200), false, true,
       "telemedicine: the upstream did not answer: invalid JSON at byte 0", false},
      {"200 wrong type", JSON(R"({"name":5})"), false, true,
       "telemedicine: the upstream did not answer: JSON field viewAnswer.name does not fit string", false},
      {"302", status(302), false, true, "telemedicine: the upstream did not answer: answered 302", false},
      {"401", status(401), false, true, "telemedicine: the upstream rejected the session", true},
      {"401 probe", status(401), true, true, "telemedicine: the upstream rejected the session", false},
      {"403", status(403), false, true, "telemedicine: the upstream refuses this view from this address", false},
      {"404", status(404), false, true, "telemedicine: the upstream has no such record", false},
      {"429", status(429), false, true, "telemedicine: the upstream is rate-limiting", false},
      {"500", status(500), false, true, "telemedicine: the upstream did not answer: answered 500", false},
      {"dropped connection", dropped, false, true, "telemedicine: the upstream did not answer", false},
      {"cut body", cut, false, true, "telemedicine: the upstream did not answer", false},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.s->loggedIn = true;
    f.s->pharmacyID = "4711";
    f.dash.On("/api/view", c.reply);
    viewAnswer out;
    const Error err = f.s->call(Context(), "GET", "/api/view", kJSONAnswerLimit, c.probe, std::nullopt,
                                c.target ? into(out) : jsonTarget());
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(f.s->loggedIn, !c.loggedOut) << c.name;
    EXPECT_EQ(f.s->pharmacyID, c.loggedOut ? "" : "4711") << c.name;
    if (c.err.empty() && c.target) {
      EXPECT_EQ(out.name, "x");
    }
  }
}

TEST(SessionCall, SendsTheRequestAndKeepsCookiesOfEveryStatus) {
  SessionFixture f;
  Reply first = status(404);
  first.Header = {{"Set-Cookie", " b=2; Path=/; Secure"},
                  {"Set-Cookie", "a=1"},
                  {"Set-Cookie", "=nameless"},
                  {"Set-Cookie", "novalue"}};
  f.dash.On("/api/first", first);
  f.dash.On("/api/second", JSON(R"({"name":"x"})"));
  EXPECT_EQ(f.s->call(Context(), "GET", "/api/first", kJSONAnswerLimit, false, std::nullopt, {}), kErrNoSuchRecord);
  viewAnswer out;
  ASSERT_FALSE(f.s->callJSON(Context(), "PUT", "/api/second?page=2", viewAnswer{"sent"}, into(out)));

  const auto seen = f.dash.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header.Get("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(seen[0].Header.Get("Accept"), "application/json");
  EXPECT_FALSE(seen[0].Header.Has("Cookie"));
  EXPECT_FALSE(seen[0].Header.Has("Content-Type"));
  EXPECT_EQ(seen[1].Method, "PUT");
  EXPECT_EQ(seen[1].RequestURI, "/api/second?page=2");
  EXPECT_EQ(seen[1].Header.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(seen[1].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].Body, R"({"name":"sent"})");
}

TEST(SessionCall, AnEndedContextBeatsTheAnswer) {
  SessionFixture f;
  Reply slow = JSON(R"({"name":"x"})");
  slow.Delay = 10s;
  f.dash.On("/api/slow", slow);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    while (f.dash.Count("/api/slow") == 0) std::this_thread::yield();
    cancel();
  });
  viewAnswer out;
  EXPECT_EQ(f.s->callJSONBody(ctx, "GET", "/api/slow", std::nullopt, into(out)), kCanceled);
  canceller.join();

  auto [ended, end] = WithCancel(Context());
  end();
  EXPECT_EQ(f.s->call(ended, "GET", "/api/slow", kJSONAnswerLimit, false, std::nullopt, into(out)), kCanceled);
}

TEST(SessionCall, CutsAnOversizedAnswerAtTheLimit) {
  SessionFixture f;
  std::string big = R"({"name":")" + std::string(5 << 20, 'x') + R"("})";
  f.dash.On("/api/big", JSON(big));
  viewAnswer out;
  const Error err = f.s->callJSONBody(Context(), "POST", "/api/big", std::string("{}"), into(out));
  EXPECT_EQ(err.Text(), "telemedicine: the upstream did not answer: invalid JSON at byte 4194304");
}

TEST(SessionCall, ARateLimitDelaysTheNextStart) {
  SessionFixture f;
  Reply limited = status(429);
  limited.Header = {{"Retry-After", "30"}};
  f.dash.On("/api/limited", limited);
  f.dash.On("/api/next", status(204));
  EXPECT_EQ(f.s->callJSONBody(Context(), "GET", "/api/limited", std::nullopt, {}), kErrRateLimited);
  EXPECT_EQ(f.s->coordinator->ThrottledUntil(), kStart + 30s);
  EXPECT_FALSE(f.s->callJSONBody(Context(), "GET", "/api/next", std::nullopt, {}));
  EXPECT_EQ(f.pace->Slept(), std::vector<time::Duration>{30s});
}

TEST(SessionGetRaw, ReturnsOnlyA200sBytes) {
  struct Case {
    Reply reply;
    std::string err;
  };
  const Case cases[] = {
      {status(200, "<html>" + std::string(100, 'x')), ""},
      {status(201, "<html>"), "telemedicine: the upstream did not answer: answered 201"},
      {status(302), "telemedicine: the upstream did not answer: answered 302"},
      {status(401), "telemedicine: the upstream did not answer: answered 401"},
      {status(404), "telemedicine: the upstream has no such record"},
      {status(429, "retry in 12"), "telemedicine: the upstream is rate-limiting"},
      {status(503), "telemedicine: the upstream did not answer: answered 503"},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.s->loggedIn = true;
    f.dash.On("/page", c.reply);
    auto page = f.s->getRaw(Context(), "/page", 64);
    EXPECT_EQ(page ? "" : page.error().Text(), c.err) << c.reply.Status;
    if (page) {
      EXPECT_EQ(*page, "<html>" + std::string(58, 'x')) << "cut at the limit";
    }
    EXPECT_TRUE(f.s->loggedIn) << "a raw read never logs out";
    if (c.reply.Status == 429) {
      EXPECT_EQ(f.s->coordinator->ThrottledUntil(), kStart + 12s);
    }
  }
}

TEST(SessionGetRaw, TheStorageHostIsASecondListenerOnTheSameCA) {
  SessionFixture f;
  dashboardtest::Host& storage = f.dash.Storage();
  EXPECT_EQ(&storage, &f.dash.Storage());
  EXPECT_NE(storage.Addr(), f.dash.Addr());
  storage.On("/files/doc.pdf", status(200, "%PDF-1.7"));
  f.s->address.set(storage.Addr());
  auto doc = f.s->getRaw(Context(), "/files/doc.pdf?sig=1", kStartPageLimit);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, "%PDF-1.7");
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_EQ(storage.Requests()[0].RequestURI, "/files/doc.pdf?sig=1");
  EXPECT_EQ(f.dash.Count(), 0u);
}

TEST(SessionRenewal, RenewsAnExpiredLoginAtMostEvery600Seconds) {
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/view", status(401));
  f.s->loggedIn = true;
  f.s->pharmacyID = "4711";
  viewAnswer out;

  // The first rejection renews the login and repeats once; the repeat is rejected too.
  Error err = f.s->getJSONRenewingProbe(Context(), "/api/view", kJSONAnswerLimit, into(out));
  EXPECT_EQ(err.Text(), "telemedicine: the upstream did not answer: answered 401");
  EXPECT_EQ(f.dash.Count("/api/auth/csrf"), 1u);
  EXPECT_EQ(f.dash.Count("/api/view"), 2u);
  EXPECT_EQ(f.s->probeRenewedAt, kStart);
  EXPECT_TRUE(f.s->loggedIn) << "a probe's 401 does not log out";

  // Within 600 s: no login, upstreamStatus 401 at once.
  f.now = kStart + 599s;
  err = f.s->postJSONProbe(Context(), "/api/view", viewAnswer{"q"}, into(out));
  EXPECT_EQ(err.Text(), "telemedicine: the upstream did not answer: answered 401");
  EXPECT_EQ(f.dash.Count("/api/auth/csrf"), 1u);
  EXPECT_EQ(f.dash.Count("/api/view"), 3u);

  // 600 s on, the login is renewed again and the repeat succeeds.
  f.now = kStart + 600s;
  f.dash.OnSequence("/api/view", {status(401), JSON(R"({"name":"renewed"})")});
  ASSERT_FALSE(f.s->getJSONRenewingProbe(Context(), "/api/view", kJSONAnswerLimit, into(out)));
  EXPECT_EQ(out.name, "renewed");
  EXPECT_EQ(f.dash.Count("/api/auth/csrf"), 2u);
  EXPECT_EQ(f.s->probeRenewedAt, kStart + 600s);
}

TEST(SessionRenewal, AFailedRenewalEndsWithTheLoginsError) {
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/auth/callback/credentials", status(401));
  f.dash.On("/api/view", status(401));
  f.s->loggedIn = true;
  const Error err = f.s->getJSONRenewingProbe(Context(), "/api/view", kJSONAnswerLimit, {});
  EXPECT_EQ(err, kErrCredentialsRefused);
  EXPECT_EQ(f.s->probeRenewedAt, kStart) << "set before the login";
  EXPECT_FALSE(f.s->loggedIn);
  EXPECT_EQ(f.dash.Count("/api/view"), 1u);
}

TEST(SessionRenewal, AWriteRejectedOnlyLogsOut) {
  SessionFixture f;
  f.dash.ServeLogin();
  f.dash.On("/api/write", status(401));
  f.s->loggedIn = true;
  f.s->pharmacyID = "4711";
  EXPECT_EQ(f.s->callJSON(Context(), "PUT", "/api/write", viewAnswer{"w"}, {}), kErrSessionRejected);
  EXPECT_FALSE(f.s->loggedIn);
  EXPECT_EQ(f.dash.Count("/api/auth/csrf"), 0u);
  ASSERT_FALSE(f.s->login(Context()));
  EXPECT_TRUE(f.s->loggedIn);
  EXPECT_EQ(f.s->pharmacyID, "4711");
}

}  // namespace
}  // namespace veltrano::telemedicine
