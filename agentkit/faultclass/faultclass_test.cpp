/*
 * Checks how errors are sorted into environment failures and everything else, using small foreign
 * error kinds defined here that carry an SQLSTATE, a network or name resolution kind, or methods
 * that throw. A table feeds whole error trees to IsEnvironment, and separate tests pin its limits
 * on depth and on the number of links. IsEnvironmentLink gets the same sort of errors with and
 * without a wrapper, to show that it never looks beneath the link it is given. The last test
 * covers the two ways of making an environment failure: MarkEnvironment, which keeps text and
 * chain, and NewEnvironmentError, which makes sentinels compared by identity.
 */
#include "agentkit/faultclass/faultclass.h"

#include <cerrno>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/context.h"

namespace veltrano::faultclass {
namespace {

// A leaf error that reaches the classifier only through the SQLStater capability, so the verdict
// for it rests on the code passed in.
class PgError : public ErrorNode, public SQLStater {
 public:
  explicit PgError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "pg: " + code_; }
  std::string TypeName() const override { return "*pgconn.PgError"; }
  std::string SQLState() const override { return code_; }

 private:
  std::string code_;
};

// Says for itself that it is no environment failure, although its SQLSTATE would say otherwise.
class SelfJudgingPgError : public PgError, public EnvironmentFailer {
 public:
  // The SQLSTATE and the error's own answer are set separately so that they can contradict each
  // other: "08006" with false must class as no environment failure, "23505" with true as one.
  SelfJudgingPgError(std::string code, bool env) : PgError(std::move(code)), env_(env) {}
  bool EnvironmentFailure() const override { return env_; }

 private:
  bool env_;
};

// Unlike Dns, this kind has a cause of its own, so it stands for a link with more of the chain
// beneath it.
class NetOp : public ErrorNode, public NetworkOpError {
 public:
  std::string Message() const override { return "dial tcp 10.0.0.1:5432: connection refused"; }
  std::string TypeName() const override { return "*net.OpError"; }
  std::vector<Error> Causes() const override { return {errors::FromErrno(ECONNREFUSED)}; }
};

class Dns : public ErrorNode, public NameResolutionError {
 public:
  std::string Message() const override { return "lookup db.local: no such host"; }
  std::string TypeName() const override { return "*net.DNSError"; }
};

// A foreign kind whose own methods throw.
class Throwing : public ErrorNode, public SQLStater {
 public:
  explicit Throwing(bool in_causes) : in_causes_(in_causes) {}
  std::string Message() const override { return "throwing"; }
  std::string TypeName() const override { return "*x.throwing"; }
  // The throw must count as "no" for this link alone; the walk still has to go on to Causes.
  std::string SQLState() const override { throw std::runtime_error("nil dereference"); }
  std::vector<Error> Causes() const override {
    // With in_causes_ set both methods throw, so nothing is left to judge by and the verdict must
    // be false. Without it the ENOSPC beneath can still be reached.
    if (in_causes_) throw std::runtime_error("nil dereference");
    return {errors::FromErrno(ENOSPC)};
  }

 private:
  bool in_causes_;
};

Error Pg(const std::string& code) { return MakeError<PgError>(code); }
Error Plain() { return errors::New("plain failure"); }

// Puts err exactly times links below the root. Layer 0 is the innermost, so two rounds give the
// text "layer 1: layer 0: ..." with err at depth 2.
Error Wrapped(Error err, int times) {
  for (int i = 0; i < times; ++i) err = errors::Errorf("layer %d: %w", i, err);
  return err;
}

TEST(IsEnvironment, Trees) {
  struct Case {
    const char* name;
    // A factory rather than a finished error, so each error is built inside the loop that judges
    // it.
    std::function<Error()> make;
    bool want;
  };
  // The SQLSTATE rows include close neighbours with opposite verdicts, such as 57P03 and 57P04 or
  // XX001 and XX000, so matching on the two-character class alone would fail here. The depth rows
  // pin the limit: an error 63 links below the root is still judged, one at 64 is not.
  const Case cases[] = {
      {"empty", [] { return Error(); }, false},
      {"plain", [] { return Plain(); }, false},
      {"permission sentinel", [] { return errors::kErrPermission; }, true},
      {"wrapped permission sentinel", [] { return errors::Errorf("open x: %w", errors::kErrPermission); }, true},
      {"EACCES", [] { return errors::FromErrno(EACCES); }, true},
      {"EPERM", [] { return errors::FromErrno(EPERM); }, true},
      {"ENOSPC in a path error", [] { return errors::Errorf("write /data/x: %w", errors::FromErrno(ENOSPC)); }, true},
      {"EDQUOT", [] { return errors::FromErrno(EDQUOT); }, true},
      {"EROFS", [] { return errors::FromErrno(EROFS); }, true},
      {"ENOENT", [] { return errors::FromErrno(ENOENT); }, false},
      {"EEXIST", [] { return errors::FromErrno(EEXIST); }, false},
      {"network operation", [] { return errors::Errorf("connect: %w", MakeError<NetOp>()); }, true},
      {"name resolution", [] { return MakeError<Dns>(); }, true},
      {"marked plain", [] { return MarkEnvironment(Plain()); }, true},
      {"environment sentinel wrapped", [] { return Wrapped(NewEnvironmentError("db: unreachable"), 3); }, true},
      {"pg 08006", [] { return Pg("08006"); }, true},
      {"pg 28P01", [] { return Pg("28P01"); }, true},
      {"pg 53300", [] { return Pg("53300"); }, true},
      {"pg 58030", [] { return Pg("58030"); }, true},
      {"pg 57P01", [] { return Pg("57P01"); }, true},
      {"pg 57P03", [] { return Pg("57P03"); }, true},
      {"pg XX001", [] { return Pg("XX001"); }, true},
      {"pg XX002", [] { return Pg("XX002"); }, true},
      {"pg 57P04", [] { return Pg("57P04"); }, false},
      {"pg XX000", [] { return Pg("XX000"); }, false},
      {"pg 57014", [] { return Pg("57014"); }, false},
      {"pg 40001", [] { return Pg("40001"); }, false},
      {"pg 40P01", [] { return Pg("40P01"); }, false},
      {"pg 23505", [] { return Pg("23505"); }, false},
      {"pg empty state", [] { return Pg(""); }, false},
      {"own answer false before SQLSTATE", [] { return MakeError<SelfJudgingPgError>("08006", false); }, false},
      {"own answer true before SQLSTATE", [] { return MakeError<SelfJudgingPgError>("23505", true); }, true},
      {"join of 08006 and cancellation",
       [] {
         // A bare cancellation beside an environment failure does not spoil the verdict of a join.
         return errors::Join({Pg("08006"), kCanceled});
       },
       true},
      {"join of 08006 and deadline",
       [] {
         // The tolerated member comes first here, so the walk must not settle on the first branch
         // it sees.
         return errors::Join({kDeadlineExceeded, Pg("08006")});
       },
       true},
      {"join of 08006 and plain",
       [] {
         // One ordinary defect among the causes is enough to make the whole join a defect; the
         // next row swaps the two to show that order does not matter.
         return errors::Join({Pg("08006"), Plain()});
       },
       false},
      {"join of plain and 08006",
       [] {
         return errors::Join({Plain(), Pg("08006")});
       },
       false},
      {"join of two cancellations",
       [] {
         // Cancellations are tolerated but prove nothing: without a real environment failure
         // beside them the join stays false.
         return errors::Join({kCanceled, kCanceled});
       },
       false},
      {"bare cancellation", [] { return kCanceled; }, false},
      {"join of wrapped cancellation and 08006",
       [] {
         // The tolerance covers the bare sentinel only. Once wrapped, the cancellation counts like
         // any other failure that is not of the environment.
         return errors::Join({errors::Errorf("op: %w", kCanceled), Pg("08006")});
       },
       false},
      {"annotated with two causes", [] { return errors::Errorf("a: %w, b: %w", errors::FromErrno(ENOSPC), kCanceled); },
       true},
      {"empty join list", [] { return MakeError<JoinError>(std::vector<Error>{}); }, false},
      {"environment 63 deep", [] { return Wrapped(errors::FromErrno(ENOSPC), 63); }, true},
      {"environment 64 deep", [] { return Wrapped(errors::FromErrno(ENOSPC), 64); }, false},
      {"throwing link, environment cause", [] { return MakeError<Throwing>(false); }, true},
      {"throwing causes", [] { return errors::Errorf("x: %w", MakeError<Throwing>(true)); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsEnvironment(c.make()), c.want) << c.name;
  }
}

// Depth is no obstacle in these trees; the number of links visited is what decides.
TEST(IsEnvironment, BudgetOfLinksForTheWholeTree) {
  // 300 plain leaves before the environment failure: the shared budget of 256 runs out first.
  auto build = [](int plains_before) {
    std::vector<Error> kids;
    // Bare cancellations are neutral in a join, so the verdict hangs on whether the walk gets as
    // far as the ENOSPC leaf added last.
    for (int i = 0; i < plains_before; ++i) kids.push_back(kCanceled);
    kids.push_back(errors::FromErrno(ENOSPC));
    return errors::Join(std::move(kids));
  };
  // The join, 200 cancellations and the last leaf make 202 links, within the budget of 256. With
  // 300 cancellations the budget is spent before the last leaf, and an unfinished walk must answer
  // false.
  EXPECT_TRUE(IsEnvironment(build(200)));
  EXPECT_FALSE(IsEnvironment(build(300)));

  // The budget is shared across branches: each branch alone is shallow.
  std::vector<Error> branches;
  for (int i = 0; i < 30; ++i) branches.push_back(Wrapped(kCanceled, 9));
  branches.push_back(errors::FromErrno(EROFS));
  EXPECT_FALSE(IsEnvironment(errors::Join(std::move(branches))));
}

// Callers that walk a chain themselves rely on this: a wrapper that answered for its cause would
// blur which link is the environment failure.
TEST(IsEnvironmentLink, JudgesOnlyTheLinkItself) {
  EXPECT_FALSE(IsEnvironmentLink(Error()));
  EXPECT_TRUE(IsEnvironmentLink(errors::FromErrno(ENOSPC)));
  EXPECT_FALSE(IsEnvironmentLink(errors::Errorf("write: %w", errors::FromErrno(ENOSPC))));
  // The sentinel itself only, not an errno that matches it.
  EXPECT_TRUE(IsEnvironmentLink(errors::kErrPermission));
  EXPECT_FALSE(IsEnvironmentLink(errors::Errorf("open: %w", errors::kErrPermission)));
  EXPECT_TRUE(IsEnvironmentLink(MarkEnvironment(Plain())));
  // The exception from SQLState becomes false, and the ENOSPC cause, which makes IsEnvironment
  // true for the same error, is not consulted.
  EXPECT_FALSE(IsEnvironmentLink(MakeError<Throwing>(false)));
}

TEST(MarkEnvironment, KeepsTextAndChain) {
  // An empty error must not turn into a failure by being marked, so callers can mark a result
  // without testing it first.
  EXPECT_FALSE(MarkEnvironment(Error()));
  const Error cause = Plain();
  const Error marked = MarkEnvironment(errors::Errorf("store: %w", cause));
  EXPECT_EQ(marked.Text(), "store: plain failure");
  // Is has to pass through the mark and the "store" layer to reach cause, which works only while
  // the mark exposes the wrapped error as its cause.
  EXPECT_TRUE(errors::Is(marked, cause));

  const Error sentinel = NewEnvironmentError("app: the configured database is unreachable");
  EXPECT_EQ(sentinel.Text(), "app: the configured database is unreachable");
  EXPECT_TRUE(errors::Is(errors::Errorf("open: %w", sentinel), sentinel));
  // A second error with the very same text is a different sentinel: matching goes by identity, not
  // by text.
  EXPECT_FALSE(errors::Is(NewEnvironmentError("app: the configured database is unreachable"), sentinel));
}

}  // namespace
}  // namespace veltrano::faultclass
