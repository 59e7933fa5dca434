/*
 * Drives the search registry through Start, Fail and Snapshot, and checks the warning a failure
 * leaves and the limit on kept jobs. The log is read back from a recorder.
 */
#include "server/app/services/search_jobs.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/common/testlog_test.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Time stands still, so no job can run out during a test and a missing one was pushed out by the
// limit.
class fixedClock final : public time::Clock {
 public:
  time::Time Now() const override { return time::Time::FromUnix(1767225600); }
};

orders::SearchFilter filter() {
  orders::SearchFilter f;
  f.MinAgeDays = 30;
  return f;
}

// A map makes the comparison independent of the order in which the attributes were logged.
std::map<std::string, std::string> attrsOf(const log::Record& r) {
  std::map<std::string, std::string> out;
  for (const log::Attr& a : r.attrs) out[a.key] = a.value.AsString();
  return out;
}

TEST(SearchJobs, AFailureIsLoggedWithItsCode) {
  struct Case {
    std::string name;
    Error err;
    std::string code;
  };
  // The first error carries a code of its own; the second has none and must fall back to
  // "unclassified".
  for (const Case& c : {Case{"an application error", apperr::New("partner.unavailable"), "partner.unavailable"},
                        Case{"a plain error", errors::New("connection reset"), "unclassified"}}) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto jobs = openSearchJobs(std::make_shared<fixedClock>(), std::make_shared<log::Logger>(recorder));
    auto id = jobs->Start(kPharmacy, filter());
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->size(), 32U) << "a minted identifier";
    ASSERT_TRUE(jobs->Fail(kPharmacy, *id, c.err));
    ASSERT_EQ(recorder->records.size(), 1U);
    const log::Record& r = recorder->records[0];
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.message, "order search failed");
    // Comparing the whole map also catches an additional attribute, not just a missing or wrong
    // one.
    EXPECT_EQ(attrsOf(r),
              (std::map<std::string, std::string>{
                  {"code", c.code}, {"tenant", kPharmacy.String()}, {"jobId", *id}, {"cause", c.err.Text()}}));
  }
}

TEST(SearchJobs, NothingWithoutALoggerOrAnError) {
  auto recorder = std::make_shared<Recorder>();
  const log::Logger logger(recorder);
  logSearchFailure(&logger, kPharmacy, "job", Error());
  logSearchFailure(nullptr, kPharmacy, "job", errors::New("lost"));
  EXPECT_TRUE(recorder->records.empty());
  // The registry must also work without a logger: the job still fails properly, and the callback
  // stays silent.
  auto jobs = openSearchJobs(std::make_shared<fixedClock>(), nullptr);
  auto id = jobs->Start(kPharmacy, filter());
  ASSERT_TRUE(id);
  EXPECT_TRUE(jobs->Fail(kPharmacy, *id, errors::New("lost")));
}

TEST(SearchJobs, AtMostTwentyJobs) {
  auto jobs = openSearchJobs(std::make_shared<fixedClock>(), nullptr);
  std::vector<orders::JobID> ids;
  // The bound is inclusive, so with a limit of 20 this starts 21 jobs, and each start must
  // succeed.
  for (int i = 0; i <= kSearchJobLimit; ++i) {
    auto id = jobs->Start(kPharmacy, filter());
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  EXPECT_FALSE(jobs->Snapshot(kPharmacy, ids[0])) << "the oldest made room";
  // The second job is still there, so the one surplus start did not push out two.
  EXPECT_TRUE(jobs->Snapshot(kPharmacy, ids[1]));
}

}  // namespace
}  // namespace veltrano::app
