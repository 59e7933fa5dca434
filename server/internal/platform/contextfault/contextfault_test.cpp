/*
 * Checks which error Wrap gives back for a marker and a cause, and which class errors can be found
 * behind it. A table test covers the walk through the cause with its depth and budget limits;
 * three smaller tests cover an API fault, an environment error and no error at all as the marker.
 * The helpers build the cause trees, and kMarker is one shared object so that a result can be
 * compared with it.
 */
#include "server/internal/platform/contextfault/contextfault.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/context.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::contextfault {
namespace {

// A database error known by its SQLSTATE; the table expects code 08006 to count as an environment
// failure.
class PgError : public ErrorNode, public SQLStater {
 public:
  explicit PgError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "pg: server error " + code_; }
  std::string TypeName() const override { return "*pgconn.PgError"; }
  std::string SQLState() const override { return code_; }

 private:
  std::string code_;
};

// A foreign kind whose own hooks fail.
class Throwing : public ErrorNode {
 public:
  std::string Message() const override { return "throwing"; }
  std::string TypeName() const override { return "*x.throwing"; }
  bool WrapsMany() const override { return true; }
  std::vector<Error> Causes() const override { throw std::runtime_error("nil dereference"); }
};

const Error kMarker = errors::New("pairing: candidate unavailable");

// Each round adds one wrap, so the leaf ends up that many links below the returned error.
Error Nest(Error leaf, int levels) {
  for (int i = 0; i < levels; ++i) leaf = errors::Errorf("level %d: %w", i, leaf);
  return leaf;
}

// The deadline comes last, so the plain errors use up budget before it. With 200 the walk spends 1
// on the join, 200 on the plain errors and 1 on the deadline, 202 of 256; with 300 the budget is
// gone after 255 plain errors.
Error PlainsThenDeadline(int plains) {
  std::vector<Error> members;
  for (int i = 0; i < plains; ++i) members.push_back(errors::New("plain"));
  members.push_back(kDeadlineExceeded);
  return errors::Join(std::move(members));
}

struct WrapCase {
  const char* name;
  std::function<Error()> cause;
  // The class errors behind the marker; nullopt when Wrap must give the marker itself.
  std::optional<std::vector<Error>> classes;
};

TEST(Wrap, KeepsTheMarkerAndAddsOnlyTheClassesOfTheCause) {
  // The walk stops at depth 64: a deadline 60 wraps down is reached, while one 70 down is cut off
  // and counts as independent, which alone gives the marker back.
  const std::vector<WrapCase> cases = {
      {"plain cause", [] { return errors::New("pg: syntax error"); }, std::nullopt},
      {"no cause", [] { return Error(); }, std::nullopt},
      {"deadline two levels deep", [] { return Nest(kDeadlineExceeded, 2); }, std::vector{kDeadlineExceeded}},
      {"cancelled joined with a lost database link",
       [] {
         return errors::Join({kCanceled, MakeError<PgError>("08006")});
       },
       std::vector{kCanceled, kErrEnvironment}},
      {"disk full", [] { return errors::Errorf("write: %w", errors::FromErrno(ENOSPC)); },
       std::vector{kErrEnvironment}},
      {"deadline beside an error of its own",
       [] {
         // The plain error is met first, yet the deadline is listed first, because Fault adds its
         // class errors in a fixed order.
         return errors::Join({errors::New("bad row"), Nest(kDeadlineExceeded, 1)});
       },
       std::vector{kDeadlineExceeded, kErrIndependent}},
      {"budget used up before the deadline", [] { return PlainsThenDeadline(300); }, std::nullopt},
      {"deadline within the budget", [] { return PlainsThenDeadline(200); },
       std::vector{kDeadlineExceeded, kErrIndependent}},
      {"deadline 70 links deep", [] { return Nest(kDeadlineExceeded, 70); }, std::nullopt},
      {"deadline 60 links deep", [] { return Nest(kDeadlineExceeded, 60); }, std::vector{kDeadlineExceeded}},
      {"empty list", [] { return MakeError<JoinError>(std::vector<Error>{}); }, std::nullopt},
      {"kind whose causes throw", [] { return MakeError<Throwing>(); }, std::nullopt},
      {"kind whose causes throw beside a cancellation",
       [] {
         // The throw is caught at that one member, so the walk goes on and still finds the
         // cancellation beside it.
         return errors::Join({MakeError<Throwing>(), kCanceled});
       },
       std::vector{kCanceled, kErrIndependent}},
      {"a fault of another service",
       [] {
         // The inner Fault passes on only its classes. Its marker "inner" is not walked, or
         // independent would show up as well.
         return errors::Errorf("admin: %w",
                               Wrap(errors::New("inner"), errors::Join({kCanceled, MakeError<PgError>("08006")})));
       },
       std::vector{kCanceled, kErrEnvironment}},
  };
  const std::vector<Error> all = {kCanceled, kDeadlineExceeded, kErrEnvironment, kErrIndependent};
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = Wrap(kMarker, c.cause());
    if (!c.classes) {
      EXPECT_EQ(got, kMarker);
      continue;
    }
    ASSERT_NE(got, kMarker);
    EXPECT_EQ(got.Text(), kMarker.Text());
    EXPECT_EQ(got.TypeName(), "*contextfault.fault");
    EXPECT_TRUE(errors::Is(got, kMarker));
    std::vector<Error> want = {kMarker};
    want.insert(want.end(), c.classes->begin(), c.classes->end());
    EXPECT_EQ(errors::Causes(got), want);
    for (const Error& cls : all) {
      bool present = std::find(c.classes->begin(), c.classes->end(), cls) != c.classes->end();
      EXPECT_EQ(errors::Is(got, cls), present) << cls.Text();
    }
    bool environment = std::find(c.classes->begin(), c.classes->end(), kErrEnvironment) != c.classes->end();
    EXPECT_EQ(faultclass::IsEnvironment(got), environment);
    // A Fault wraps many errors, so asking for a single cause gives nothing.
    EXPECT_FALSE(errors::Unwrap(got));
  }
}

// Lookups by type and by code must reach the marker through the Fault, and AsFailureCoder must
// answer from the marker's chain, not from the deadline.
TEST(Wrap, ApiFaultAsMarkerStaysFindable) {
  Error marker = apperr::New("internal.unavailable").WithParams(apperr::MustParams({{"attempt", 2}}));
  Error got = Wrap(marker, errors::Errorf("pairing: dial: %w", kDeadlineExceeded));
  ASSERT_NE(got, marker);
  auto found = apperr::From(got);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Code(), "internal.unavailable");
  EXPECT_TRUE(apperr::HasCode(got, "internal.unavailable"));
  EXPECT_TRUE(errors::Is(got, kDeadlineExceeded));
  EXPECT_EQ(got.Text(), "apperr: internal.unavailable");
  const auto* converter = dynamic_cast<const sentry::FailureCoderConverter*>(got.node());
  ASSERT_NE(converter, nullptr);
  ASSERT_NE(converter->AsFailureCoder(), nullptr);
  EXPECT_EQ(converter->AsFailureCoder()->FailureCode(), "internal.unavailable");
}

// The cause adds only the cancelled class, so the Fault's own EnvironmentFailure is false; the
// environment shows only through the marker in its cause list.
TEST(Wrap, EnvironmentMarkerStaysEnvironmentUnderACancellation) {
  Error marker = faultclass::NewEnvironmentError("keyvault: storage unavailable");
  Error got = Wrap(marker, kCanceled);
  ASSERT_NE(got, marker);
  EXPECT_TRUE(faultclass::IsEnvironment(got));
  EXPECT_TRUE(errors::Is(got, kCanceled));
}

// With neither marker nor cause the result is the empty Error, which stands for success.
TEST(Wrap, WithoutMarkerGivesTheCauseBack) {
  Error cause = Nest(kCanceled, 1);
  EXPECT_EQ(Wrap(Error(), cause), cause);
  EXPECT_FALSE(Wrap(Error(), Error()));
}

}  // namespace
}  // namespace veltrano::contextfault
