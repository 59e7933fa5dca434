/*
 * Checks the classification rules on small hand-built error trees. The helpers make a coded, a
 * plain and an environment error, wrap an error a given number of times, or provide nodes that
 * throw from their own methods. The Trees table pairs each tree with the record's code and the
 * answer StaysLocal must give; the other tests cover the code table, the visit budget and the
 * refresh rule.
 */
#include "agentkit/classification/classification.h"

#include <cerrno>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::sentry {
namespace {

Error Coded(const std::string& code) { return apperr::New(code); }
Error Plain() { return errors::New("plain failure"); }
Error Env() { return errors::FromErrno(ENOSPC); }

// Each turn adds one single-cause wrapper, so the original error ends up at a depth equal to
// times.
Error Wrapped(Error err, int times) {
  for (int i = 0; i < times; ++i) err = errors::Errorf("layer %d: %w", i, err);
  return err;
}

// Holds a code carrier without being one.
class Converting : public ErrorNode, public FailureCoderConverter {
 public:
  explicit Converting(std::string code) : carrier_(std::move(code)) {}
  std::string Message() const override { return "converting"; }
  std::string TypeName() const override { return "*x.converting"; }
  const FailureCoder* AsFailureCoder() const override { return &carrier_; }

 private:
  // A member, which meets the interface's demand that the carrier live as long as the node.
  apperr::Error carrier_;
};

// A coded node whose code cannot be read; the exception must end as a reported failure and not
// leave StaysLocal.
class ThrowingCode : public ErrorNode, public FailureCoder {
 public:
  std::string Message() const override { return "throwing"; }
  std::string TypeName() const override { return "*x.throwing"; }
  std::string FailureCode() const override { throw std::runtime_error("nil dereference"); }
};

// Faults when Inspect asks for the causes, not when a code is read.
class ThrowingCauses : public ErrorNode {
 public:
  std::string Message() const override { return "throwing"; }
  std::string TypeName() const override { return "*x.throwingCauses"; }
  std::vector<Error> Causes() const override { throw std::runtime_error("nil dereference"); }
};

// Repeats the table by hand, so that dropping or renaming a code there fails here.
TEST(ClassifyFailure, CustomerActionCodes) {
  for (const char* code : {"analytics.source_unsupported",
                           "data.reservations_incomplete",
                           "data.run_budget_spent",
                           "data.snapshot_cold",
                           "database.restart_required",
                           "inventory.endpoint_missing",
                           "partner.forbidden",
                           "partner.key_rejected",
                           "partner.locked_out",
                           "partner.not_configured",
                           "partner.rate_limited",
                           "partner.unreachable",
                           "partner.upstream",
                           "print.agent_not_configured",
                           "print.agent_unreachable",
                           "print.cover_open",
                           "print.discovery_incomplete",
                           "print.ink_empty",
                           "print.inventory_unavailable",
                           "print.label_slot",
                           "print.media_jam",
                           "print.no_local_print_service",
                           "print.out_of_paper",
                           "print.paper_mismatch",
                           "print.paper_unavailable",
                           "print.paper_unconfirmed",
                           "print.printer_reason",
                           "print.queue_unsupported",
                           "scale.agent_not_configured",
                           "scale.agent_unreachable",
                           "scale.port_in_use"}) {
    EXPECT_EQ(ClassifyFailure(code), kCustomerAction) << code;
  }
  // Near misses: a bare prefix, a trailing blank, another case and a missing last letter must not
  // match, since the lookup is by exact text.
  for (const char* code : {"", "internal.error", "data.refresh_incomplete", "print", "print.out_of_paper ",
                           "PRINT.OUT_OF_PAPER", "scale.port_in_us"}) {
    EXPECT_EQ(ClassifyFailure(code), kProductFault) << code;
  }
}

TEST(StaysLocal, Trees) {
  struct Case {
    const char* name;
    const char* code;
    std::function<Error()> make;
    bool local;
  };
  const Case cases[] = {
      {"customer code, no error", "print.out_of_paper", [] { return Error(); }, true},
      {"customer code, plain error", "print.out_of_paper", [] { return Plain(); }, true},
      {"no code, environment", "", [] { return errors::Errorf("write: %w", Env()); }, true},
      {"no code, plain", "", [] { return Plain(); }, false},
      {"no code, no error", "", [] { return Error(); }, false},
      {"refresh cut short by cancellation and deadline", "data.refresh_incomplete",
       [] {
         // No node here carries a code, so JoinedVerdict stays open and IncompleteByDesign finds
         // two interrupted leaves.
         return errors::Errorf("refresh: %w", errors::Join({kCanceled, errors::Errorf("x: %w", kDeadlineExceeded)}));
       },
       true},
      {"refresh with one other leaf", "data.refresh_incomplete",
       [] {
         // One plain leaf is enough to fail OnlyInterruption for the whole join.
         return errors::Join({kCanceled, Plain()});
       },
       false},
      {"refresh without error", "data.refresh_incomplete", [] { return Error(); }, false},
      {"join of two customer codes", "",
       [] {
         return errors::Join({Coded("print.out_of_paper"), Coded("partner.unreachable")});
       },
       true},
      {"join of customer code and plain", "print.out_of_paper",
       [] {
         // The plain branch makes the verdict false before the record's customer code is asked.
         return errors::Join({Coded("print.out_of_paper"), Plain()});
       },
       false},
      {"join of customer code and cancellation", "",
       [] {
         // The cancellation passes as an interruption and the coded branch sets code_seen, so the
         // tree decides although the record has no code.
         return errors::Join({Coded("print.out_of_paper"), kCanceled});
       },
       true},
      {"join of two cancellations, code decides: product", "",
       [] {
         // No branch carries a code; this row and the next differ only in the record's own code.
         return errors::Join({kCanceled, kCanceled});
       },
       false},
      {"join of two cancellations, code decides: customer", "scale.port_in_use",
       [] {
         return errors::Join({kCanceled, kCanceled});
       },
       true},
      {"join of internal.error and environment", "",
       [] {
         // The environment failure sits in another branch, so it cannot excuse internal.error.
         return errors::Join({Coded("internal.error"), Env()});
       },
       false},
      {"join of coded environment failure and cancellation", "",
       [] {
         // Here the environment failure lies under the coded node, and ExpectedCode accepts
         // internal.error because of it.
         return errors::Join({apperr::New("internal.error").Wrap(Env()), kCanceled});
       },
       true},
      {"join of coded environment failure and plain", "",
       [] {
         // The coded branch passes as in the row above, but the plain one still gets the failure
         // reported.
         return errors::Join({apperr::New("internal.error").Wrap(Env()), Plain()});
       },
       false},
      {"coded refresh cut short inside a join", "",
       [] {
         // ExpectedCode hands the wrapped cancellation to IncompleteByDesign, so this branch
         // passes although its code is not in the table.
         return errors::Join({apperr::New("data.refresh_incomplete").Wrap(kCanceled), Coded("print.ink_empty")});
       },
       true},
      {"annotated without join, code decides: product", "",
       [] { return errors::Errorf("a: %w, b: %w", Coded("print.out_of_paper"), Plain()); }, false},
      {"annotated without join, code decides: customer", "print.out_of_paper",
       [] { return errors::Errorf("a: %w, b: %w", Plain(), Plain()); }, true},
      {"annotated in join: the coded cause decides its branch", "",
       [] {
         // The plain cause comes first and fails, but Annotated drops that result once the second
         // cause turns out to carry a code.
         return errors::Join(
             {errors::Errorf("a: %w, b: %w", Plain(), Coded("partner.rate_limited")), Coded("print.ink_empty")});
       },
       true},
      {"annotated in join: the first coded cause decides", "",
       [] {
         // Order matters: internal.error is met first and fails the branch, and
         // partner.rate_limited is not looked at.
         return errors::Join(
             {errors::Errorf("a: %w, b: %w", Coded("internal.error"), Coded("partner.rate_limited")), kCanceled});
       },
       false},
      {"conversion to a code carrier", "",
       [] {
         // The code is reached through AsFailureCoder, since Converting is no FailureCoder itself.
         return errors::Join({MakeError<Converting>("print.media_jam"), kCanceled});
       },
       true},
      {"join below 64 wrappers", "print.out_of_paper",
       [] {
         // The join sits at depth 65, out of reach of the walk, which ends exhausted before it can
         // see the two expected branches.
         return Wrapped(errors::Join({Coded("print.out_of_paper"), kCanceled}), 65);
       },
       false},
      {"64 wrappers, customer code", "print.out_of_paper", [] { return Wrapped(Plain(), 64); }, false},
      {"63 wrappers, customer code", "print.out_of_paper", [] { return Wrapped(Plain(), 63); }, true},
      {"63 wrappers, no code", "", [] { return Wrapped(Plain(), 63); }, false},
      {"throwing code in a join", "print.out_of_paper",
       [] {
         // The cancellation beside it and the customer code on the record do not make up for a
         // code that throws.
         return errors::Join({MakeError<ThrowingCode>(), kCanceled});
       },
       false},
      {"throwing causes", "print.out_of_paper", [] { return errors::Errorf("x: %w", MakeError<ThrowingCauses>()); },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StaysLocal(c.code, c.make()), c.local) << c.name;
  }
}

TEST(StaysLocal, JoinedErrorBeyondTheBudgetIsReported) {
  std::vector<Error> kids;
  for (int i = 0; i < 300; ++i) kids.push_back(Coded("print.out_of_paper"));
  // The join itself takes one of the 256 visits, so the budget is spent after 255 of the 300
  // children.
  EXPECT_FALSE(StaysLocal("print.out_of_paper", errors::Join(std::move(kids))));

  std::vector<Error> few;
  for (int i = 0; i < 200; ++i) few.push_back(Coded("print.out_of_paper"));
  // 201 visits fit the budget, and the empty record code shows that the answer comes from the
  // tree.
  EXPECT_TRUE(StaysLocal("", errors::Join(std::move(few))));
}

TEST(IncompleteByDesign, OnlyInterruptions) {
  EXPECT_TRUE(IncompleteByDesign("data.refresh_incomplete", kDeadlineExceeded));
  EXPECT_FALSE(IncompleteByDesign("data.refresh_incomplete", MakeError<JoinError>(std::vector<Error>{})));
  // At depth 64 the cancellation is out of reach; the next line takes one wrapper away and brings
  // it back in.
  EXPECT_FALSE(IncompleteByDesign("data.refresh_incomplete", Wrapped(kCanceled, 64)));
  EXPECT_TRUE(IncompleteByDesign("data.refresh_incomplete", Wrapped(kCanceled, 63)));
  // An interruption alone is not enough without the refresh code.
  EXPECT_FALSE(IncompleteByDesign("data.snapshot_cold", kCanceled));
  // OnlyInterruption catches the exception, so this call returns false instead of throwing.
  EXPECT_FALSE(IncompleteByDesign("data.refresh_incomplete", errors::Errorf("x: %w", MakeError<ThrowingCauses>())));
}

}  // namespace
}  // namespace veltrano::sentry
