/*
 * Serves requests to the partner write routes and checks the status, error code and JSON body that
 * come back. The first cases put a FakeWriteQueue behind the routes: its jobs, allowance, hold and
 * failure are set as plain fields, and what it was last asked to decide is read back from it. The
 * last case puts the domain's service over a test store there instead, through a thin adapter, so
 * the rules on which job may be decided are the domain's own. The fake cases share the jobs of
 * fixtureJobs, so a change to those moves the golden answer too.
 */
#include "server/internal/httpapi/zeredivawrites_routes.h"

#include <chrono>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/zeredivawrites/zeredivawrites.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;
namespace zw = zeredivawrites;

// A null queue is passed on like any other; AccessThenTheQueue depends on that to reach the
// "unavailable" answer.
areaRoutes writeRoutesOf(std::shared_ptr<ZeredivaWriteQueue> queue) {
  return areaRoutes([&](recordingMux& mux) { RegisterZeredivaWrites(mux, queue); });
}

// A status job on an empty base status, a note job whose base note is not known, an assignment, and a
// settled job with a problem, a resolver and a workstation known only by its id.
std::vector<zw::Job> fixtureJobs() {
  // The empty base status leaves "before" out of the golden answer: the change has just its field
  // and "after".
  auto status = jobOf("job:1", zw::kOrderStatus, "1001", R"({"status":""})", R"({"status":"READY"})");
  status.Attempts = 2;
  // Filled by position: user id, user name, device id, workstation id, workstation name, a value
  // the answer does not carry, source. The device dev-1 is also the one ListGolden sends, which
  // makes this job "mine" there.
  status.Actor = {"u-7", "Anna", "dev-1", "st-1", "Ausgabe", "1.4.0", "pharmacy"};
  status.StartedAt = time::Date(2026, 3, 1, 9, 0, 5);
  // "known":false keeps the old note "alt" out of the answer, and the status beside the new note
  // must not turn up as a target.
  auto note = jobOf("job:2", zw::kInternalNote, "1002", R"({"note":"alt","known":false})",
                    R"({"note":"neu","status":"READY"})");
  note.Actor = {"u-8", "", "dev-2", "", "", "", ""};
  // The order number sits inside "selection" in the request, and the answer lifts it out as a
  // change of the field "order".
  auto assignment = jobOf("job:3", zw::kPrescriptionAssignment, "rx-1");
  assignment.Request = json::RawMessage(R"({"selection":{"orderNumber":"1003"}})");
  assignment.Simulated = true;
  // The expected value is not JSON, so the golden answer has neither target nor change for this
  // job, yet still lists it.
  auto held = jobOf("job:4", zw::kOrderCancel, "1004", R"({"status":"NEW"})", "not json");
  held.State = zw::State::Conflict;
  held.Problem =
      zw::Problem{"zerediva.conflict", json::RawMessage(R"({"field":"status"})"), time::Date(2026, 3, 1, 9, 1, 0)};
  // With no workstation name the view falls back to the id, so "st-9" is what the answer shows.
  held.Actor = {"", "", "", "st-9", "", "", "server"};
  held.Resolver = zw::Actor{"u-9", "Berta", "", "", "Labor", "", ""};
  held.FinishedAt = time::Date(2026, 3, 1, 9, 2, 0);
  return {status, note, assignment, held};
}

TEST(ZeredivaWrites, ListGolden) {
  auto queue = std::make_shared<FakeWriteQueue>();
  queue->jobs = fixtureJobs();
  // Size 30, used 4, the interval and the time the next place is free. The interval of 90.9
  // seconds is answered as 90: it is cut to whole seconds, not rounded.
  queue->allowance = {30, 4, std::chrono::duration_cast<time::Duration>(90900ms), time::Date(2026, 3, 1, 9, 3, 0)};
  // The flag beside the time says whether the hold is in force; with true the time is answered as
  // heldUntil.
  queue->throttled = {time::Date(2026, 3, 1, 9, 10, 0), true};
  auto rec = writeRoutesOf(queue).serve("GET", "/api/v1/zerediva-writes", "", asWho::pharmacist, "dev-1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The whole body is compared, so the order of the keys counts as well. Counts such as
  // "attempts":0 are written out, while empty texts, unset times and false flags are left out.
  EXPECT_EQ(rec.Body,
            R"({"jobs":[)"
            R"({"id":"job:1","kind":"order-status","subject":"1001","state":"queued","attempts":2,"target":"READY",)"
            R"("change":{"field":"status","after":"READY"},)"
            R"("actor":{"userName":"Anna","workstation":"Ausgabe","deviceId":"dev-1","source":"pharmacy"},)"
            R"("acceptedAt":"2026-03-01T09:00:00Z","startedAt":"2026-03-01T09:00:05Z","mine":true},)"
            R"({"id":"job:2","kind":"internal-note","subject":"1002","state":"queued","attempts":0,)"
            R"("change":{"field":"note","after":"neu"},"actor":{"deviceId":"dev-2"},)"
            R"("acceptedAt":"2026-03-01T09:00:00Z"},)"
            R"({"id":"job:3","kind":"prescription-assignment","subject":"rx-1","state":"queued","attempts":0,)"
            R"("change":{"field":"order","after":"1003"},"actor":{},"acceptedAt":"2026-03-01T09:00:00Z",)"
            R"("simulated":true},)"
            R"({"id":"job:4","kind":"order-cancel","subject":"1004","state":"conflict","attempts":0,)"
            R"("problem":{"code":"zerediva.conflict","params":{"field":"status"},"at":"2026-03-01T09:01:00Z"},)"
            R"("actor":{"workstation":"st-9","source":"server"},"resolver":{"userName":"Berta","workstation":"Labor"},)"
            R"("acceptedAt":"2026-03-01T09:00:00Z","finishedAt":"2026-03-01T09:02:00Z"}],)"
            R"("limit":{"heldUntil":"2026-03-01T09:10:00Z","used":4,"size":30,"intervalSeconds":90,)"
            R"("nextFreeAt":"2026-03-01T09:03:00Z"}})"
            "\n");
}

TEST(ZeredivaWrites, LimitOfAnUnusedQueueAndHoldsThatLapsed) {
  auto queue = std::make_shared<FakeWriteQueue>();
  // Nothing used means no time at which a place becomes free, so nextFreeAt is missing while
  // "used":0 stays.
  queue->allowance = {30, 0, 60s, {}};
  // A hold that has run out is reported with its time but not held: nothing is shown.
  queue->throttled = {time::Date(2026, 3, 1, 9, 10, 0), false};
  auto rec = writeRoutesOf(queue).serve("GET", "/api/v1/zerediva-writes");
  EXPECT_EQ(rec.Body, R"({"jobs":[],"limit":{"used":0,"size":30,"intervalSeconds":60}})"
                      "\n");
  // Without a request device no job is the caller's own.
  queue->jobs = fixtureJobs();
  rec = writeRoutesOf(queue).serve("GET", "/api/v1/zerediva-writes");
  // A false flag is not written at all, so looking for the key is enough.
  EXPECT_EQ(rec.Body.find("\"mine\""), std::string::npos);
}

TEST(ZeredivaWrites, DecisionsAndTheirRefusals) {
  auto queue = std::make_shared<FakeWriteQueue>();
  queue->jobs = fixtureJobs();
  const areaRoutes routes = writeRoutesOf(queue);

  // Device dev-5 appears in none of the fixture jobs, so finding it in decidedBy shows that the
  // actor is taken from the request and not from the job.
  auto rec = routes.serve("POST", "/api/v1/zerediva-writes/job:4/retry", "", asWho::pharmacist, "dev-5");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(queue->decidedID, "job:4");
  EXPECT_EQ(queue->decidedBy.DeviceID, "dev-5");
  EXPECT_EQ(queue->decidedBy.UserID, "user-1");
  EXPECT_NE(rec.Body.find(R"("id":"job:4","kind":"order-cancel")"), std::string::npos) << rec.Body;

  struct Case {
    std::string path;
    Error failure;
    // 0 leaves the HTTP status unchecked, and the error code alone is compared.
    int status;
    std::string code;
  };
  // The first case sets no failure: job:404 is simply not among the fake's jobs. The second wraps
  // kErrNotHeld, so the route has to find it inside another error. In the third the application
  // error's own code comes through.
  const std::vector<Case> cases = {
      {"/api/v1/zerediva-writes/job:404/discard", {}, 404, "resource.not_found"},
      {"/api/v1/zerediva-writes/job:4/discard", errors::Errorf("store: %w", zw::kErrNotHeld), 409, "resource.conflict"},
      {"/api/v1/zerediva-writes/job:4/retry", apperr::New("data.snapshot_cold"), 0, "data.snapshot_cold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Set anew for each case, so a failure from one case cannot reach the next.
    queue->failure = c.failure;
    rec = routes.serve("POST", c.path);
    if (c.status) {
      EXPECT_EQ(rec.Code, c.status);
    }
    EXPECT_EQ(ErrorCode(rec), c.code);
  }
}

TEST(ZeredivaWrites, AccessThenTheQueue) {
  const areaRoutes none = writeRoutesOf(nullptr);
  auto queue = std::make_shared<FakeWriteQueue>();
  const areaRoutes some = writeRoutesOf(queue);
  // The routes are mounted even without a queue, so a caller gets a proper error code and not an
  // unknown path.
  EXPECT_EQ(none.registered, mountList("zerediva-writes"));
  for (const std::string& pattern : mountList("zerediva-writes")) {
    SCOPED_TRACE(pattern);
    // A pattern is a method, a space and a path: "GET /api/v1/zerediva-writes" splits at 3 into
    // "GET" and the rest from 4.
    const auto blank = pattern.find(' ');
    const std::string method = pattern.substr(0, blank);
    std::string target = pattern.substr(blank + 1);
    // 7 is the length of "{jobId}".
    if (auto at = target.find("{jobId}"); at != std::string::npos) target.replace(at, 7, "job:1");
    EXPECT_EQ(ErrorCode(none.serve(method, target)), "internal.unavailable");
    EXPECT_EQ(ErrorCode(some.serve(method, target, "", asWho::platform)), "authz.platform_admin_has_no_tenant_data");
  }
  // The refused platform calls must not have touched the queue, neither to list nor to decide.
  EXPECT_EQ(queue->pendingCalls, 0);
  EXPECT_TRUE(queue->decidedID.empty());
}

// The domain's write queue as the routes see it.
class serviceQueue final : public ZeredivaWriteQueue {
 public:
  explicit serviceQueue(std::shared_ptr<zw::Service> s) : s_(std::move(s)) {}
  zw::Allowance Allowance(const Context& ctx, const tenant::ID& t) override { return s_->Allowance(ctx, t); }
  Result<zw::Job> Discard(const Context& ctx, const tenant::ID& t, std::string_view id, const zw::Actor& a) override {
    return s_->Discard(ctx, t, id, a);
  }
  Result<std::vector<zw::Job>> Pending(const Context& ctx, const tenant::ID& t) override { return s_->Pending(ctx, t); }
  Result<std::vector<zw::Job>> Recent(const Context& ctx, const tenant::ID& t, int limit) override {
    return s_->Recent(ctx, t, limit);
  }
  Result<zw::Job> Retry(const Context& ctx, const tenant::ID& t, std::string_view id, const zw::Actor& a) override {
    return s_->Retry(ctx, t, id, a);
  }
  std::pair<time::Time, bool> ThrottledUntil(const tenant::ID& t) override { return s_->ThrottledUntil(t); }

 private:
  std::shared_ptr<zw::Service> s_;
};

class StoredWriteQueue : public repository::repotest::StoreTest {};

// Takes a finished and a failed job through the routes, the service and the store together.
TEST_F(StoredWriteQueue, DecisionsFollowTheQueueRules) {
  auto repo = repository::zeredivawrites::New(store_);
  auto done = jobOf("job:00000000000000000001:0123456789ab", zw::kOrderStatus, "1001", "", R"({"status":"READY"})");
  done.State = zw::State::Done;
  done.FinishedAt = time::Date(2026, 3, 1, 9, 1, 0);
  auto failed = jobOf("job:00000000000000000002:0123456789ab", zw::kOrderStatus, "1002", "", R"({"status":"READY"})");
  failed.State = zw::State::Failed;
  // Not zero, so that the retry's reset to 0 can be seen further down.
  failed.Attempts = 3;
  ASSERT_TRUE(repo->Insert(Context(), tenant_, done).has_value());
  ASSERT_TRUE(repo->Insert(Context(), tenant_, failed).has_value());
  zw::Options options;
  options.Store = repo;
  areaRoutes routes = writeRoutesOf(std::make_shared<serviceQueue>(zw::New(std::move(options))));
  // The caller must belong to the tenant the jobs were inserted under, as the queue is asked by
  // tenant.
  routes.pharmacy = tenant_;

  // A finished job is not held, so there is nothing to decide and the answer is a conflict.
  auto rec = routes.serve("POST", "/api/v1/zerediva-writes/" + done.ID + "/retry");
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "resource.conflict");
  // The id has the form of the stored ones but belongs to no job, so this is "not found" and not a
  // conflict.
  rec = routes.serve("POST", "/api/v1/zerediva-writes/job:00000000000000000009:0123456789ab/discard");
  EXPECT_EQ(rec.Code, 404) << rec.Body;
  rec = routes.serve("POST", "/api/v1/zerediva-writes/" + failed.ID + "/retry");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("state":"queued","attempts":0)"), std::string::npos) << rec.Body;
  // Runs after the retry on purpose: the failed job is queued again and listed, the finished one
  // is not.
  rec = routes.serve("GET", "/api/v1/zerediva-writes");
  EXPECT_NE(rec.Body.find(failed.ID), std::string::npos) << rec.Body;
  EXPECT_EQ(rec.Body.find(done.ID), std::string::npos) << rec.Body;
}

}  // namespace
}  // namespace veltrano::httpapi
