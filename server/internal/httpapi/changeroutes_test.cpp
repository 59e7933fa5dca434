#include "server/internal/httpapi/changeroutes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// The tracker itself behind the pharmacy feed.
class trackerFeed final : public DataChanges {
 public:
  Result<datachanges::Snapshot> Read(const Context& ctx, const tenant::ID& t, std::string_view cursor) override {
    if (fail) return std::unexpected(apperr::New("internal.error"));
    return tracker.Read(ctx, t, cursor);
  }
  Error Wait(const Context& ctx, const tenant::ID& t, std::string_view cursor, time::Duration limit) override {
    return tracker.Wait(ctx, t, cursor, limit);
  }
  datachanges::Tracker tracker;
  bool fail = false;
};

TEST(DataChanges, CursorQuery) {
  struct Case {
    std::string query;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"?cursor=", true},
      {"?cursor=" + std::string(256, 'a'), true},
      {"?cursor=" + std::string(257, 'a'), false},
      {"?cursor=a&cursor=b", false},
      {"?since=a", false},
      {"?cursor=a&x=1", false},
      {"?cursor=a;b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::ResponseRecorder w;
    auto [cursor, ok] = changeCursor(w, http::NewRequest("GET", "/api/v1/data-changes" + c.query));
    EXPECT_EQ(ok, c.ok);
    if (!ok) EXPECT_EQ(ErrorCode(w), "request.invalid_parameter");
  }
}

TEST(DataChanges, PollFromResetToCursor) {
  auto feed = std::make_shared<trackerFeed>();
  Options o;
  o.DataChanges = feed;
  served api{o};
  auto first = api.serve("GET", "/api/v1/data-changes");
  EXPECT_EQ(first.Code, 200);
  EXPECT_EQ(first.HeaderMap.Get("Cache-Control"), "private, no-store");
  datachanges::Snapshot snapshot;
  ASSERT_FALSE(json::Unmarshal(first.Body, snapshot));
  EXPECT_TRUE(snapshot.Reset);
  EXPECT_TRUE(snapshot.Changed.empty());
  auto again = api.serve("GET", "/api/v1/data-changes?cursor=" + snapshot.Cursor);
  EXPECT_NE(again.Body.find(R"("reset":false,"changed":[])"), std::string::npos) << again.Body;
  feed->fail = true;
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/data-changes")), "internal.error");
  EXPECT_EQ(ErrorCode(served{Options{}}.serve("GET", "/api/v1/data-changes?cursor=a&x=1")),
            "request.invalid_parameter");  // the query before the dependency
}

class fakeUpdates final : public Updates {
 public:
  Result<UpdateStatus> Check(const Context&) override {
    ++checks;
    return Status();
  }
  Result<UpdateStatus> Download(const Context&) override { return std::unexpected(apperr::New("internal.error")); }
  Result<UpdateStatus> Install(const Context&) override {
    ++installs;
    return Status();
  }
  UpdateStatus Status() override {
    UpdateStatus s;
    s.enabled = true;
    s.running = "1.2.3";
    s.phase = "idle";
    s.checkedAt = response::Instant(time::Time::FromUnix(1700000000));
    return s;
  }
  int checks = 0, installs = 0;
};

TEST(UpdateRoutes, BodyServiceAndCall) {
  auto updates = std::make_shared<fakeUpdates>();
  Options o;
  o.Updates = updates;
  served api{o};
  EXPECT_EQ(api.serve("GET", "/api/v1/updates").Body,
            R"({"enabled":true,"running":"1.2.3","checkedAt":"2023-11-14T22:13:20Z","phase":"idle",)"
            R"("clientPackages":false})"
            "\n");
  auto empty = http::NewRequest("POST", "/api/v1/updates/check");
  empty.Header.Set("Cookie", api.cookie);
  EXPECT_EQ(api.serve(std::move(empty)).Code, 200);
  EXPECT_EQ(api.serve("POST", "/api/v1/updates/check", true, "{}").Code, 200);
  EXPECT_EQ(updates->checks, 2);
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/updates/check", true, R"({"force":true})")),
            "request.invalid_parameter");
  EXPECT_EQ(updates->checks, 2);
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/updates/download")), "internal.error");
  EXPECT_EQ(api.serve("POST", "/api/v1/updates/install").Code, 404);

  served none{Options{}};
  EXPECT_EQ(ErrorCode(none.serve("POST", "/api/v1/updates/check", true, R"({"force":true})")),
            "request.invalid_parameter");  // the body before the dependency
  EXPECT_EQ(ErrorCode(none.serve("POST", "/api/v1/updates/check")), "internal.unavailable");

  // The administrator's routes: the status route is background activity, the actions are not.
  std::vector<bool> backgrounds;
  auto require = [&backgrounds](http::Request&, bool background) {
    backgrounds.push_back(background);
    return Error();
  };
  auto status = guardedUpdate(require, nullptr, updates, std::nullopt);
  auto install = guardedUpdate(require, nullptr, updates, &Updates::Install);
  EXPECT_EQ(http::ServeInProcess(*http::MakeHandler(status), http::NewRequest("GET", "/x"))->Code, 200);
  auto post = http::NewRequest("POST", "/x", "{}");
  post.Header.Set("Content-Type", "application/json");
  EXPECT_EQ(http::ServeInProcess(*http::MakeHandler(install), std::move(post))->Code, 200);
  EXPECT_EQ(backgrounds, (std::vector<bool>{true, false}));
  EXPECT_EQ(updates->installs, 1);
}

}  // namespace
}  // namespace veltrano::httpapi
