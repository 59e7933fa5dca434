#include "server/app/native/native_window.h"

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/app/common/native_testhome_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/testpairing.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NativeWindowLifecycle, FinishWithoutStartUpReturnsAtOnce) {
  auto h = NativeServerWindowLifecycle([](const Context&) { return Error{}; }, [](const Context&) {}, nullptr);
  const Error run = errors::New("window failed");
  EXPECT_EQ(h.finish(run), run);
}

TEST(NativeWindowLifecycle, ALoopEndingByItselfClosesTheWindowAndNamesTheCause) {
  std::promise<void> exited;
  auto h = NativeServerWindowLifecycle([](const Context&) { return errors::New("listener: address in use"); },
                                       [&](const Context&) { exited.set_value(); }, nullptr);
  h.startUp(Context());
  h.startUp(Context());  // only the first call acts
  exited.get_future().wait();
  Error err = h.finish({});
  EXPECT_EQ(err.Text(), "native server stopped unexpectedly: listener: address in use");
  EXPECT_NE(errors::As<NativeServerStoppedError>(err), nullptr);

  // A requested shutdown ends the loop quietly.
  bool closed = false;
  auto quiet = NativeServerWindowLifecycle(
      [](const Context& serve) {
        serve.WaitFor(std::chrono::seconds(10));
        return Error{};
      },
      [&](const Context&) { closed = true; }, nullptr);
  quiet.startUp(Context());
  quiet.shutDown(Context());
  EXPECT_FALSE(quiet.finish({}));
  EXPECT_FALSE(closed);
}

TEST(DesktopCookies, TheWindowKeepsItsCookies) {
  auto next = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/login") {
      w.Header().Add("Set-Cookie", "session=s1; Path=/; HttpOnly");
      w.Header().Add("Set-Cookie", "old=x; Path=/; Max-Age=0");
      return;  // nothing written: stored at the end
    }
    (void)w.Write(r.Header.Get("Cookie"));
  });
  desktopCookieHandler h(next);
  auto serve = [&](std::string path, std::string cookie = "") {
    http::Request r = http::NewRequest("GET", path);
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    return http::ServeInProcess(h, std::move(r)).value().Body;
  };
  EXPECT_EQ(serve("/api/v1/me"), "");
  serve("/login");
  EXPECT_EQ(serve("/api/v1/me"), "session=s1");
  EXPECT_EQ(serve("/api/v1/me", "session=own"), "session=own");
  EXPECT_EQ(serve("/api/v1/me", "theme=dark"), "theme=dark; session=s1");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DatabaseUnavailable, EscapesTheMessage) {
  EXPECT_EQ(nativePageEscape(R"(a & b < c > d " e ' f)"), "a &amp; b &lt; c &gt; d &#34; e &#39; f");
}

TEST(DatabaseUnavailable, PageMessagesAndAnswers) {
  struct Case {
    Error err;
    std::string want;  // a piece of the message, empty for no page
  } cases[] = {
      {apperr::New("database.unreachable"), "nicht vorhanden oder nicht erreichbar"},
      {apperr::New("database.authentication_failed"), "Anmeldung an der PostgreSQL-Datenbank wurde abgelehnt"},
      {apperr::New("database.setup_permissions"), "nicht die benötigten Berechtigungen"},
      {errors::Errorf("open: %w", store::postgres::kErrSetupPermissions), "nicht die benötigten Berechtigungen"},
      {apperr::New("database.not_prepared"), "nicht für diesen Veltrano Server vorbereitet"},
      {errors::Errorf("open: %w", store::postgres::kErrRuntimeContract),
       "nicht für diesen Veltrano Server vorbereitet"},
      {errors::New("disk full"), ""},
  };
  for (const auto& c : cases) {
    auto [h, ok] = NativeServerDatabaseUnavailable(c.err, Config());
    EXPECT_EQ(ok, !c.want.empty()) << c.err.Text();
    if (!ok) continue;
    auto page = http::ServeInProcess(*h, http::NewRequest("GET", "/")).value();
    EXPECT_THAT(page.Body, HasSubstr(c.want)) << c.err.Text();
  }

  auto [h, ok] = NativeServerDatabaseUnavailable(apperr::New("database.unreachable"), Config());
  ASSERT_TRUE(ok);
  auto page = http::ServeInProcess(*h, http::NewRequest("GET", "/")).value();
  EXPECT_EQ(page.Code, 200);
  EXPECT_EQ(page.HeaderMap.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Body, ReadFile(std::string(VT_APP_TESTDATA) + "/database_unavailable.html"));
  for (auto [method, path] : {std::pair{"HEAD", "/"}, {"GET", "/api/v1/setup/state"}, {"POST", "/"}}) {
    auto other = http::ServeInProcess(*h, http::NewRequest(method, path)).value();
    EXPECT_EQ(other.Code, 503) << method << " " << path;
    EXPECT_EQ(other.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(other.Body, "Server database unavailable\n");
    }
    EXPECT_EQ(other.HeaderMap.Get("Cache-Control"), "no-store");
    EXPECT_EQ(other.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(other.HeaderMap.Get("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  }
}

// The page names the configured database server, as the installed (sealed) and a plain connection
// string give it, and never the login, its password or the database.
TEST(DatabaseUnavailable, NamesTheConfiguredServerWithoutItsLogin) {
  bootstrap::Profile sealed = bootstrap::testing::ServerProfile();
  sealed.Postgres->DSN =
      bootstrap::SecretText("postgres://veltrano:geheim-1@db.apotheke.example:6543/rezeptur?sslmode=verify-full");
  auto installed = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"}}),
                                            bootstrap::testing::kMasterKey, sealed);
  ASSERT_TRUE(installed) << installed.error().Text();
  auto plain = loadConfiguredKeyWithRuntime(
      testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                      {"VELTRANO_DB_DSN", "host=10.0.0.7 port=5433 user=app password=geheim-2 dbname=rezeptur"}}),
      nullptr, nullptr);
  ASSERT_TRUE(plain) << plain.error().Text();
  const struct {
    Config config;
    std::string named;  // empty: no server named
  } cases[] = {
      {*installed, "<p>Konfigurierte Datenbank: Server db.apotheke.example, Port 6543</p>"},
      {*plain, "<p>Konfigurierte Datenbank: Server 10.0.0.7, Port 5433</p>"},
      {Config(), ""},
  };
  for (const auto& c : cases) {
    auto [h, ok] = NativeServerDatabaseUnavailable(apperr::New("database.authentication_failed"), c.config);
    ASSERT_TRUE(ok);
    const std::string page = http::ServeInProcess(*h, http::NewRequest("GET", "/")).value().Body;
    if (c.named.empty()) {
      EXPECT_THAT(page, Not(HasSubstr("Konfigurierte Datenbank"))) << page;
    } else {
      EXPECT_THAT(page, HasSubstr("Prüfen Sie die konfigurierten Datenbank-Zugangsdaten und Berechtigungen.</p>\n" +
                                  c.named + "\n<p>Das Fenster bleibt geöffnet."));
    }
    for (std::string_view secret : {"geheim", "veltrano:", "rezeptur"})
      EXPECT_THAT(page, Not(HasSubstr(std::string(secret)))) << page;
  }
}

}  // namespace
}  // namespace veltrano::app
