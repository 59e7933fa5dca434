/*
 * Drives the settings, room configuration and workflow preset routes with in-process requests and
 * checks the status, error code and revision of the answers. SetUp builds the surface on a seeded
 * store and signs in once; the cookie it keeps is what later requests send unless a test passes
 * another. The tests share one pattern: read a revision, try refused changes, make one accepted
 * change with that revision, then repeat with the old one and expect a conflict. Refused attempts
 * must leave the revision usable, or the accepted change that follows would fail.
 */
#include "server/internal/httpapi/servermanagementsettings.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::httpapi {
namespace {

// Spliced unescaped into the JSON login body, so it must stay free of quotes and backslashes; it
// also has to match the password of the seeded credential.
constexpr std::string_view kPassword = "correct horse battery";
// Ends with a slash because the tests pass paths such as "settings" relative to it.
constexpr std::string_view kBase = "/api/v1/server-management/";

// The surface over the real shared settings service of a completed, unbound installation.
class SharedSettingsRoutes : public servermanagement::smtest::PlatformTest {
 protected:
  // The order matters: the credential and configuration are seeded before the sign-in, and build()
  // needs the service, sessions and options before it can make the handler that answers the
  // sign-in.
  void SetUp() override {
    PlatformTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so without
    // this check the code below would go on with a store that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    seedCredential();
    seedConfiguration(servermanagement::smtest::pharmacyConfiguration());
    auto service = servermanagement::New(
        store_, rand::SystemSource(), [] { return servermanagement::smtest::kMark; },
        std::make_shared<servermanagement::smtest::noProofs>());
    ASSERT_TRUE(service) << service.error().Text();
    auto sessions = serveradmin::NewSessions([] { return servermanagement::smtest::kMark; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    auto throttle = auth::NewThrottle(auth::Kind::Login, {});
    ASSERT_TRUE(throttle) << throttle.error().Text();
    options_.SetupServer = true;
    options_.SocketlessNative = true;
    options_.WebFS =
        std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
    options_.LoginThrottle = *throttle;
    options_.ServerSettings = NewServerSettings(servermanagement::NewSharedSettings(store_, nullptr));
    service_ = *service;
    sessions_ = *sessions;
    build();
    // Calls the overload with an explicit empty cookie, since no session exists yet.
    auto rec = serve("POST", "login", R"({"username":"admin","password":")" + std::string(kPassword) + R"("})", "");
    ASSERT_EQ(rec.Code, 204) << rec.Body;
    for (const http::Cookie& c : http::ParseSetCookies(rec.HeaderMap)) {
      if (c.Name == kServerAdministrationCookie) cookie_ = c.Value;
    }
    // An empty token here would otherwise show up later as a row of 401 answers in the tests, far
    // from its cause.
    ASSERT_FALSE(cookie_.empty());
  }

  // Split from SetUp so that a test can change options_ and build again. service_ and sessions_
  // are passed on unchanged, so a cookie from before the rebuild still signs in.
  void build() {
    auto h = newServerManagement(service_, sessions_, nullptr, nullptr, nullptr, options_);
    ASSERT_TRUE(h) << h.error().Text();
    handler_ = *h;
  }

  // Sends the session of SetUp; the overload below takes another cookie, or an empty one for a
  // request without a session.
  http::ResponseRecorder serve(std::string_view method, std::string_view path, std::string body = "") {
    return serve(method, path, std::move(body), cookie_);
  }
  http::ResponseRecorder serve(std::string_view method, std::string_view path, std::string body,
                               std::string_view cookie) {
    auto r = http::NewRequest(method, std::string(kBase) + std::string(path), std::move(body));
    r.RemoteAddr.clear();
    // GET requests go out without a content type; the other methods declare JSON even when the
    // body is empty.
    if (method != "GET") r.Header.Set("Content-Type", "application/json");
    if (!cookie.empty()) r.Header.Set("Cookie", std::string(kServerAdministrationCookie) + "=" + std::string(cookie));
    auto rec = http::ServeInProcess(*handler_, std::move(r));
    EXPECT_TRUE(rec) << rec.error().Text();
    // A delivery failure is recorded by the expectation above, and the default recorder lets the
    // calling test run on to its own checks.
    return rec.value_or(http::ResponseRecorder{});
  }

  // Gives "" when the body does not parse, is not an object, or has no text member "revision", so
  // a bad answer fails a check instead of stopping the test.
  std::string revisionOf(const http::ResponseRecorder& rec) {
    auto parsed = json::Parse(rec.Body);
    const json::Value* v = parsed && parsed->IsObject() ? parsed->Find("revision") : nullptr;
    return v && v->IsString() ? v->Text() : "";
  }

  Options options_;
  std::shared_ptr<servermanagement::Service> service_;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::shared_ptr<http::Handler> handler_;
  std::string cookie_;
};

// Reads error.code from an answer such as {"error":{"code":"resource.conflict"}}, and "" for a
// body of any other shape, including a successful one.
std::string errorCode(const http::ResponseRecorder& rec) {
  auto parsed = json::Parse(rec.Body);
  const json::Value* problem = parsed && parsed->IsObject() ? parsed->Find("error") : nullptr;
  const json::Value* code = problem && problem->IsObject() ? problem->Find("code") : nullptr;
  return code && code->IsString() ? code->Text() : "";
}

struct route {
  std::string method, path;
};
// The room paths name an existing room, so that an unknown room cannot be the reason for a refusal
// in the loops over this table.
const std::vector<route> kRoutes = {
    {"GET", "settings"},
    {"PUT", "settings"},
    {"GET", "rooms"},
    {"GET", "rooms/filling/config"},
    {"PUT", "rooms/filling/config"},
    {"GET", "workflow-presets"},
    {"POST", "workflow-presets/apply"},
};

// The body "{}" is no valid change, yet the answers are 401 without a session and 503 without a
// settings service. Both are therefore decided before the body is judged.
TEST_F(SharedSettingsRoutes, AccessStepComesFirst) {
  for (const route& r : kRoutes) {
    const std::string body = r.method == "GET" ? "" : "{}";
    auto rec = serve(r.method, r.path, body, "");
    EXPECT_EQ(rec.Code, 401) << r.method << " " << r.path << ": " << rec.Body;
    rec = serve(r.method, r.path + "?x=1", body);
    EXPECT_EQ(rec.Code, 400) << r.method << " " << r.path;
    EXPECT_EQ(errorCode(rec), "request.invalid_parameter") << r.method << " " << r.path;
    // A bare "?" has no parameters but is refused like "?x=1": the presence of a query counts, not
    // its content.
    rec = serve(r.method, r.path + "?", body);
    EXPECT_EQ(errorCode(rec), "request.invalid_parameter") << r.method << " " << r.path << " with an empty query";
  }
  // The service is dropped and the handler rebuilt while the session stays valid, so the answer
  // must be 503 and not 401.
  options_.ServerSettings = nullptr;
  build();
  for (const route& r : kRoutes) {
    auto rec = serve(r.method, r.path, r.method == "GET" ? "" : "{}");
    EXPECT_EQ(rec.Code, 503) << r.method << " " << r.path << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), "internal.unavailable") << r.method << " " << r.path;
  }
}

TEST_F(SharedSettingsRoutes, SettingsReadAndChange) {
  auto read = serve("GET", "settings");
  ASSERT_EQ(read.Code, 200) << read.Body;
  const std::string revision = revisionOf(read);
  // Nothing has been changed yet, so the revision ends in 0; the "unbound:" prefix belongs to an
  // installation that is not bound.
  EXPECT_TRUE(revision.starts_with("unbound:") && revision.ends_with(":0")) << revision;
  EXPECT_NE(read.Body.find(R"("deliveryOptions":[])"), std::string::npos) << read.Body;

  struct refusal {
    std::string body, code;
  };
  // The first four bodies are wrong in shape: null settings, no settings, an empty revision, an
  // unknown setting. The last is well formed but its interval of 1 is not accepted, which gives
  // the separate code validation.failed.
  for (const refusal& c : std::vector<refusal>{
           {R"({"revision":")" + revision + R"(","settings":null})", "request.invalid_parameter"},
           {R"({"revision":")" + revision + R"("})", "request.invalid_parameter"},
           {R"({"revision":"","settings":{"wawi":{"writeEnabled":true}}})", "request.invalid_parameter"},
           {R"({"revision":")" + revision + R"(","settings":{"theme":"dark"}})", "request.invalid_parameter"},
           {R"({"revision":")" + revision + R"(","settings":{"dataRefresh":{"intervalMinutes":1}}})",
            "validation.failed"},
       }) {
    auto rec = serve("PUT", "settings", c.body);
    EXPECT_EQ(errorCode(rec), c.code) << c.body << ": " << rec.Body;
  }
  // The revision "x" matches nothing, yet the answer is 400 and not 409: the shape of the body is
  // judged before the revision is compared.
  EXPECT_EQ(serve("PUT", "settings", R"({"revision":"x","settings":{},"extra":1})").Code, 400);

  // The tail of a request body. It starts with the quote that closes the revision, so it only
  // works directly after the revision text, and it serves both the accepted and the stale request.
  const std::string change = R"(","settings":{"watermark":{"text":"Muster"}}})";
  auto changed = serve("PUT", "settings", R"({"revision":")" + revision + change);
  ASSERT_EQ(changed.Code, 200) << changed.Body;
  EXPECT_NE(revisionOf(changed), revision);
  EXPECT_NE(changed.Body.find(R"("text":"Muster")"), std::string::npos);
  // Exactly the body that was accepted above. Its revision is now outdated, so it conflicts even
  // though the stored text already equals the requested one.
  auto stale = serve("PUT", "settings", R"({"revision":")" + revision + change);
  EXPECT_EQ(stale.Code, 409);
  EXPECT_EQ(errorCode(stale), "resource.conflict");
}

TEST_F(SharedSettingsRoutes, RoomsAnswerWithTheirRevision) {
  auto list = serve("GET", "rooms");
  ASSERT_EQ(list.Code, 200) << list.Body;
  auto parsed = json::Parse(list.Body);
  ASSERT_TRUE(parsed && parsed->IsObject());
  for (const char* member : {"rooms", "documents", "orderStatuses"}) EXPECT_NE(parsed->Find(member), nullptr) << member;

  // "kitchen" is no room at all, while "Filling" differs from an existing one only in case: room
  // names are matched exactly.
  for (const char* unknown : {"kitchen", "Filling"}) {
    auto rec = serve("GET", std::string("rooms/") + unknown + "/config");
    EXPECT_EQ(rec.Code, 404) << unknown;
    EXPECT_EQ(errorCode(rec), "resource.not_found") << unknown;
  }

  auto room = serve("GET", "rooms/filling/config");
  ASSERT_EQ(room.Code, 200) << room.Body;
  const std::string revision = revisionOf(room);
  // The room's name is part of its revision, followed by 0 while the room is unchanged.
  EXPECT_TRUE(revision.ends_with(":filling:0")) << revision;
  EXPECT_NE(room.Body.find(R"("room":"filling")"), std::string::npos) << room.Body;

  // The path already names the room, so a "room" member in the body is refused even when both
  // agree. A body copied from the read answer must drop it.
  auto withRoom = serve("PUT", "rooms/filling/config", R"({"revision":")" + revision + R"(","room":"filling"})");
  EXPECT_EQ(withRoom.Code, 400) << withRoom.Body;
  EXPECT_EQ(errorCode(serve("PUT", "rooms/filling/config", R"({"revision":"","labelPrint":"after"})")),
            "request.invalid_parameter");
  auto malformed = serve("PUT", "rooms/filling/config", R"({"revision":")" + revision + R"(","labelPrint":"soon"})");
  EXPECT_EQ(malformed.Code, 400) << malformed.Body;

  // Still uses the revision from the first read, which shows that the three refusals above have
  // stored nothing.
  auto changed =
      serve("PUT", "rooms/filling/config", R"({"revision":")" + revision + R"(","documents":{"label":false}})");
  ASSERT_EQ(changed.Code, 200) << changed.Body;
  EXPECT_NE(revisionOf(changed), revision);
  EXPECT_NE(changed.Body.find(R"("label":false)"), std::string::npos) << changed.Body;
  // An empty "documents" asks for no change, but an outdated revision conflicts all the same.
  auto stale = serve("PUT", "rooms/filling/config", R"({"revision":")" + revision + R"(","documents":{}})");
  EXPECT_EQ(errorCode(stale), "resource.conflict");
}

TEST_F(SharedSettingsRoutes, PresetsApplyOnceWithTheirRevision) {
  auto presets = serve("GET", "workflow-presets");
  ASSERT_EQ(presets.Code, 200) << presets.Body;
  const std::string revision = revisionOf(presets);
  // Unlike the settings and room revisions, this one is checked by its length alone and has to be
  // treated as opaque.
  EXPECT_EQ(revision.size(), 32u);
  EXPECT_NE(presets.Body.find(R"("presets":[{"key":"shipping","matches":)"), std::string::npos) << presets.Body;

  // Preset keys are matched exactly too, but an unknown one is an invalid parameter here and not a
  // 404, since it comes in the body and not in the path.
  EXPECT_EQ(
      errorCode(serve("POST", "workflow-presets/apply", R"({"revision":")" + revision + R"(","preset":"Pickup"})")),
      "request.invalid_parameter");
  auto applied = serve("POST", "workflow-presets/apply", R"({"revision":")" + revision + R"(","preset":"pickup"})");
  ASSERT_EQ(applied.Code, 200) << applied.Body;
  EXPECT_NE(applied.Body.find(R"({"key":"pickup","matches":true})"), std::string::npos) << applied.Body;

  // The room is read after the preset was applied, so that its edit carries a current revision.
  auto room = serve("GET", "rooms/pickup/config");
  ASSERT_EQ(room.Code, 200);
  auto changed =
      serve("PUT", "rooms/pickup/config", R"({"revision":")" + revisionOf(room) + R"(","documents":{"label":false}})");
  ASSERT_EQ(changed.Code, 200) << changed.Body;

  // Since this revision was read, the preset has been applied and a room edited. The repeat must
  // be refused, or it could overwrite the room's own label choice with the preset again.
  auto again = serve("POST", "workflow-presets/apply", R"({"revision":")" + revision + R"(","preset":"pickup"})");
  EXPECT_EQ(again.Code, 409) << again.Body;
  EXPECT_EQ(errorCode(again), "resource.conflict");
}

}  // namespace
}  // namespace veltrano::httpapi
