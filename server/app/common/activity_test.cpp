/*
 * Checks the activity log from the exact bytes of a line up to the fault list shown for a
 * pharmacy, and the rotating log file beneath it. Tests of real files write into a TempDir; outage
 * tests use FlakyFile, whose writes fail until told otherwise, and a Recorder that collects what
 * was logged. The two kinds of memory are told apart throughout: health keeps an error after
 * recovery, while outage logging starts afresh after a success.
 */
#include "server/app/common/activity.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/app/common/logfile.h"
#include "server/app/common/testlog_test.h"

namespace veltrano::app {
namespace {

// The process ID separates parallel test runs and the counter separates directories within one
// run. The constructor only forms the path; opening a log there creates the directory. A missing
// file reads as an empty string.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vt-activity-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

// The smallest valid event: the optional members stay empty, so a test sets just what it is about.
httpapi::ActivityEvent event() {
  httpapi::ActivityEvent e;
  // This is 2027-01-15T08:00:00 UTC plus 120 milliseconds, which the line shows as ".12" because
  // trailing zeros are dropped.
  e.Time = time::Time::FromUnix(1'800'000'000, 120'000'000);
  e.Method = "GET";
  e.Status = 200;
  return e;
}

TEST(ActivityLine, MembersInOrderAndEmptiesLeftOut) {
  EXPECT_EQ(activityLine(event()).value(),
            "{\"time\":\"2027-01-15T08:00:00.12Z\",\"method\":\"GET\",\"status\":200}\n");
  httpapi::ActivityEvent full = event();
  // Same instant at an offset of one hour: the local time is 09:00, but the line must still say
  // 08:00 with "Z". With no nanoseconds the fraction disappears altogether.
  full.Time = time::Time::FromUnix(1'800'000'000).WithOffset(3600);
  full.RequestID = "req-1";
  full.UserID = "u-1";
  full.Role = "pharmacist";
  full.TenantID = "apotheke-nord";
  full.DeviceID = "dev-1";
  full.Route = "/api/v1/orders/{id}";
  full.Status = 409;
  full.Code = "resource.locked";
  EXPECT_EQ(activityLine(full).value(),
            "{\"time\":\"2027-01-15T08:00:00Z\",\"requestId\":\"req-1\",\"userId\":\"u-1\",\"role\":\"pharmacist\","
            "\"tenant\":\"apotheke-nord\",\"deviceId\":\"dev-1\",\"method\":\"GET\",\"route\":\"/api/v1/orders/{id}\","
            "\"status\":409,\"code\":\"resource.locked\"}\n");
}

TEST(ActivityLog, RefusesInvalidEventsAndRemembersIt) {
  TempDir dir;
  auto log = OpenActivityLog(dir.str());
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_FALSE((*log)->Record(event()));
  EXPECT_FALSE((*log)->Health());
  const std::string before = dir.read("activity.jsonl");

  // Each entry spoils one member of an otherwise valid event, so the refusal can only come from
  // that member. The values sit just outside the rules: status 99 and 600 around 100 to 599, an ID
  // of 257 bytes against 256, a C1 control character, and a byte that is not UTF-8.
  std::vector<std::function<void(httpapi::ActivityEvent&)>> breaks{
      [](auto& e) { e.Status = 99; },
      [](auto& e) { e.Status = 600; },
      [](auto& e) { e.Time = time::Time(); },
      [](auto& e) { e.Method = ""; },
      [](auto& e) { e.Route = "/api/v1/orders?x=1"; },
      [](auto& e) { e.Route = "/api/v1/orders#x"; },
      [](auto& e) { e.UserID = std::string(257, 'u'); },
      [](auto& e) { e.Role = "phar\tmacist"; },
      [](auto& e) { e.Code = "code\xC2\x85"; },
      [](auto& e) { e.DeviceID = "\xFF"; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    httpapi::ActivityEvent e = event();
    breaks[i](e);
    Error err = (*log)->Record(e);
    EXPECT_EQ(err, kErrInvalidActivityRecord) << i;
  }
  // The same bytes as before the loop: a refused event leaves not even part of a line.
  EXPECT_EQ(dir.read("activity.jsonl"), before);
  EXPECT_EQ((*log)->Health(), kErrInvalidActivityRecord);
  ASSERT_FALSE((*log)->Record(event()));
  EXPECT_EQ((*log)->Health(), kErrInvalidActivityRecord) << "kept after a later success";
  EXPECT_EQ((*log)->Path(), dir.str() + "/activity.jsonl");
  EXPECT_FALSE((*log)->Close());
  EXPECT_EQ((*log)->Record(event()), kErrFileClosed);
  // A log without a file answers like a closed one.
  EXPECT_EQ(ActivityLog(nullptr).Health(), kErrFileClosed);
}

// A log file whose writes fail while told to.
class FlakyFile final : public LogFile {
 public:
  // Atomic because writer threads read it, and true at first so that a test begins in an outage.
  std::atomic<bool> failing{true};
  std::mutex mu;
  std::string written;
  Result<std::size_t> Write(std::string_view record) override {
    if (failing) return Fail(errors::New("write activity.jsonl: no space left on device"));
    std::lock_guard lock(mu);
    written.append(record);
    // Reports the full size; a smaller count would be taken as a short write.
    return record.size();
  }
  Error Close() override { return Error(); }
  std::string Path() const override { return "/logs/activity.jsonl"; }
};

// Follows one recorder through outage, recovery, second outage and an invalid event, counting log
// entries on the way: three failures give one entry, and a failure after a success gives the
// second.
TEST(RuntimeActivity, OneOutagePerRunOfFailures) {
  auto recorder = std::make_shared<Recorder>();
  auto file = std::make_shared<FlakyFile>();
  runtimeActivity activity(log::Logger(recorder), std::make_shared<ActivityLog>(file), Error());
  for (int i = 0; i < 3; ++i) {
    Error err = activity.Record(event());
    EXPECT_TRUE(errors::Is(err, httpapi::kErrActivityUnavailable));
    EXPECT_EQ(err.Text(),
              "httpapi: activity recording unavailable, cause already logged: write activity.jsonl: no space left on "
              "device");
  }
  ASSERT_EQ(recorder->Count(), 1U);
  EXPECT_EQ(recorder->records[0].message, "activity recording unavailable");
  // The order of the attributes is part of the check: the code first, then the cause.
  EXPECT_EQ(recorder->records[0].attrs[0].key, "code");
  EXPECT_EQ(recorder->records[0].attrs[1].key, "error");

  file->failing = false;
  EXPECT_FALSE(activity.Record(event()));
  EXPECT_TRUE(activity.Health()) << "the failure is still reported";
  file->failing = true;
  (void)activity.Record(event());
  EXPECT_EQ(recorder->Count(), 2U);

  // An invalid event is no outage.
  file->failing = false;
  // This success has to come first. It clears the failure state left by the second outage, so if
  // the bad event below were treated as an outage it would add a third entry.
  EXPECT_FALSE(activity.Record(event()));
  httpapi::ActivityEvent bad = event();
  bad.Status = 0;
  EXPECT_EQ(activity.Record(bad), kErrInvalidActivityRecord);
  EXPECT_EQ(recorder->Count(), 2U);
}

TEST(RuntimeActivity, ConcurrentFailuresLogOnceAndLinesNeverInterleave) {
  auto recorder = std::make_shared<Recorder>();
  auto file = std::make_shared<FlakyFile>();
  runtimeActivity activity(log::Logger(recorder), std::make_shared<ActivityLog>(file), Error());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)activity.Record(event());
    });
  }
  for (auto& t : threads) t.join();
  // 400 failures from eight threads, and one entry: a single thread wins the switch to the failing
  // state.
  EXPECT_EQ(recorder->Count(), 1U);

  file->failing = false;
  // The joined threads are dropped so that the second join loop meets only the new ones.
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      httpapi::ActivityEvent e = event();
      // Each thread fills its request ID with its own letter, from "a" to "h", so a line mixed
      // from two writers would show.
      e.RequestID = std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) ASSERT_FALSE(activity.Record(e));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(file->written);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // Rebuilds the expected line from the first letter of its request ID, which stands 13
    // characters after the start of the key: that is the length of the quoted key, the colon and
    // the opening quote. A torn or mixed line can't equal the rebuilt one.
    ASSERT_EQ(activityLine([&] {
                httpapi::ActivityEvent e = event();
                e.RequestID = std::string(200, line[line.find("\"requestId\":\"") + 13]);
                return e;
              }())
                  .value(),
              line + "\n");
  }
  // Eight threads with 50 events each, none lost.
  EXPECT_EQ(n, 400);
}

// An empty directory makes the opening fail, yet a usable recorder comes back. Record and Health
// give the same stored error, the one log entry comes from the opening, and Close has nothing to
// close.
TEST(RuntimeActivity, AFailedOpeningIsPermanent) {
  auto recorder = std::make_shared<Recorder>();
  auto activity = openRuntimeActivity(log::Logger(recorder), "");
  Error err = activity->Record(event());
  EXPECT_TRUE(errors::Is(err, httpapi::kErrActivityUnavailable));
  EXPECT_NE(err.Text().find("app: no log directory configured; set VELTRANO_LOG_DIR"), std::string::npos);
  EXPECT_EQ(activity->Health(), err);
  EXPECT_EQ(recorder->Count(), 1U);
  EXPECT_FALSE(activity->Close());
}

TEST(RecentFaults, TheBrokenLogComesFirst) {
  // The five nanoseconds check that fault times are cut to whole seconds.
  auto ring = std::make_shared<monitoring::ErrorRing>([] { return time::Time::FromUnix(1'800'000'000, 5); });
  auto faults = std::make_shared<faultRing>(ring);
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  faults->Record(pharmacy, "post", "/api/v1/orders?x", "resource.locked");
  faults->Record(pharmacy, "GET", "/api/v1/batches", "internal.error");
  auto entries = faults->Recent(pharmacy, 10);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].At, "2027-01-15T08:00:00Z");
  // The POST was recorded first and comes second, so the newest fault leads. The ring has also put
  // the method in capitals and cut the query from the path.
  EXPECT_EQ(entries[1].Method, "POST");
  EXPECT_EQ(entries[1].Path, "/api/v1/orders");
  EXPECT_EQ(entries[1].Error, "Error (resource.locked)");

  Error health = errors::New("broken");
  // The health callback reads the local variable by reference, so clearing it further down ends
  // the outage for this same object. The clock is 100 seconds after the ring's, hence 08:01:40.
  activityFaults recent(
      faults, [&] { return health; }, [] { return time::Time::FromUnix(1'800'000'100, 999); });
  // With room for one entry the note takes it and both stored faults give way.
  auto one = recent.Recent(pharmacy, 1);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].At, "2027-01-15T08:01:40Z");
  EXPECT_EQ(one[0].Method, "WRITE");
  EXPECT_EQ(one[0].Path, "activity.jsonl");
  EXPECT_EQ(one[0].Error, "Error (internal.unavailable)");
  EXPECT_EQ(recent.Recent(pharmacy, 2).size(), 2U);
  // The note and both stored faults; the limit of 10 isn't reached.
  EXPECT_EQ(recent.Recent(pharmacy, 10).size(), 3U);
  // No pharmacy means no note, even while the log is broken.
  EXPECT_TRUE(recent.Recent(tenant::ID(), 10).empty());
  EXPECT_EQ(recent.Recent(pharmacy, 0).size(), 1U) << "the ring's own entry, clamped to one";
  health = Error();
  EXPECT_EQ(recent.Recent(pharmacy, 10).size(), 2U);
  EXPECT_TRUE(faultRing(nullptr).Recent(pharmacy, 10).empty());
}

TEST(LogFile, RotatesKeepingFiveOlderFiles) {
  TempDir dir;
  auto file = openNamedLogFile(dir.str(), "veltrano.log", false);
  ASSERT_TRUE(file) << file.error().Text();
  // Just over half the limit, so two records never fit into one file and each write after the
  // first rotates. Of the writes 0 to 7, the current file holds 7, the older files hold 6 down to
  // 2, and 0 and 1 are gone.
  const std::string big(kLogFileLimit / 2 + 1, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*file)->Write(std::to_string(i) + big));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(std::filesystem::exists(dir.str() + "/veltrano.log." + std::to_string(i))) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/veltrano.log.6"));
  EXPECT_EQ(dir.read("veltrano.log")[0], '7');
  EXPECT_EQ(dir.read("veltrano.log.1")[0], '6');
  EXPECT_EQ(dir.read("veltrano.log.5")[0], '2');

  auto strict = openNamedLogFile(dir.str(), "activity.jsonl", true);
  ASSERT_TRUE(strict);
  // One byte over the limit: the strict file refuses the record as a whole.
  auto tooLarge = (*strict)->Write(std::string(kLogFileLimit + 1, 'y'));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), kErrRecordTooLarge);
  EXPECT_FALSE((*strict)->Close());
  // Closing twice is no error, but writing after it is.
  EXPECT_FALSE((*strict)->Close());
  EXPECT_EQ((*strict)->Write("z").error(), kErrFileClosed);

  EXPECT_EQ(openNamedLogFile("", "x.log", true).error().Text(),
            "app: no log directory configured; set VELTRANO_LOG_DIR");
  { std::ofstream(dir.str() + "/plain") << "x"; }
  // "plain" is an ordinary file, so no directory can be created beneath it. Only the start of the
  // message is compared; the reason after the colon is left open.
  auto notDir = openNamedLogFile(dir.str() + "/plain/sub", "x.log", true);
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().Text().starts_with("app: cannot create the log directory " + dir.str() + "/plain/sub: "));
}

}  // namespace
}  // namespace veltrano::app
