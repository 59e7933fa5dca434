/*
 * Checks each way idleTimeout can end, with a policy that gives one fixed answer and a log handler
 * that collects the levels. The log matters as much as the result: only the damaged policy may
 * write an entry.
 */
#include "server/internal/httpapi/sessionoptions.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// Load repeats the given answer, value or error; Save accepts and drops its value.
class FixedPolicy final : public sessionpolicy::SessionPolicy {
 public:
  explicit FixedPolicy(Result<std::int64_t> answer) : answer_(std::move(answer)) {}
  Result<std::int64_t> Load(const Context&) override { return answer_; }
  Error Save(const Context&, std::int64_t) override { return {}; }

 private:
  Result<std::int64_t> answer_;
};

SessionOptions With(Result<std::int64_t> answer) {
  SessionOptions o;
  o.Policy = std::make_shared<FixedPolicy>(std::move(answer));
  return o;
}

TEST(IdleTimeout, DefaultsStoredValuesAndFailures) {
  auto levels = std::make_shared<Levels>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(levels));

  // value_or(0s) turns an unexpected failure into 0, which then fails the comparison with 15
  // minutes.
  EXPECT_EQ(idleTimeout(nullptr, Context()).value_or(0s), 15min);
  SessionOptions none;
  EXPECT_EQ(idleTimeout(&none, Context()).value_or(0s), 15min);

  SessionOptions stored = With(600);
  EXPECT_EQ(idleTimeout(&stored, Context()).value_or(0s), 10min);

  const Error failed = apperr::Internal(errors::New("store: connection refused"));
  SessionOptions broken = With(Fail(failed));
  auto got = idleTimeout(&broken, Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), failed)) << "a store failure is returned unchanged";
  // Neither the defaults, the stored 600 seconds nor the failed store have logged anything up to
  // here.
  EXPECT_TRUE(levels->levels.empty());

  SessionOptions invalid = With(45);
  got = idleTimeout(&invalid, Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error"));

  // The damage is wrapped in another error, so this also shows that errors::Is looks through the
  // wrapping.
  SessionOptions damaged = With(Fail(apperr::New("internal.unavailable").Wrap(sessionpolicy::kErrDamaged)));
  EXPECT_EQ(idleTimeout(&damaged, Context()).value_or(0s), 15min) << "a damaged policy must not lock staff out";
  ASSERT_EQ(levels->levels.size(), 1u);
  EXPECT_EQ(levels->levels[0], log::Level::Error);

  log::SetDefault(previous);
}

}  // namespace
}  // namespace veltrano::httpapi
