/*
 * Exercises the prescription assignment against in-memory collaborators. The tests follow one
 * path: a preview gives a version, the assignment checks its preconditions, writes the link under
 * the lease, then refreshes the order through the shop source or, if that did not handle it, the
 * office cache. Counters and recorded calls in the fixture show how far a run got. Refusals must
 * leave those records untouched, while a refresh that fails after the write must still report the
 * linked state.
 */
#include "server/app/prescriptions/assignment.h"

#include <gtest/gtest.h>

#include "server/app/prescriptions/assignment_fakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"

namespace veltrano::app {
namespace {

using namespace assignmentfakes;

TEST(PrescriptionAssignment, RefusesBeforeThePartnerIsTouched) {
  struct tc {
    std::string name;
    std::function<void(fixture&)> arrange;
    prescriptions::AssignmentSelection selection;
    std::function<void(const Error&)> check;
  };
  const Error unreadable = errors::New("settings: unreadable");
  // Both rehearsal causes must look alike: the same text, the same sentinel, and the same public
  // code once the domain fault mapping has run.
  const auto rehearsal = [](const Error& err) {
    EXPECT_EQ(err.Text(), "app: no assignment while rehearsing: prescription assignment unavailable");
    EXPECT_TRUE(errors::Is(err, prescriptions::kErrAssignmentUnavailable));
    EXPECT_TRUE(apperr::HasCode(domainfault::Prescription(err), "internal.unavailable"));
  };
  // The checks capture the error above by reference, which works because the table is used up
  // within this test.
  const std::vector<tc> cases = {
      {"transport runs dry", [](fixture& f) { f.interim->dry = true; }, kSelection, rehearsal},
      {"shop connection in test mode", [](fixture& f) { f.testMode = true; }, kSelection, rehearsal},
      {"test mode unreadable", [&](fixture& f) { f.testMode = Fail(unreadable); }, kSelection,
       [&](const Error& err) { EXPECT_TRUE(errors::Is(err, unreadable)); }},
      {"history unreadable", [&](fixture& f) { f.history = Fail(unreadable); }, kSelection,
       [&](const Error& err) { EXPECT_TRUE(errors::Is(err, unreadable)); }},
      {"order number malformed",
       [](fixture&) {},
       {"rx-1", "RX-0001", "10\n01"},
       [](const Error& err) { EXPECT_EQ(err.Text(), orders::ParseOrderNumber("10\n01").error().Text()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so counters start at zero and one arrangement cannot leak into
    // the next.
    fixture f;
    c.arrange(f);
    // The version is a filler of 64 letters; the refusal has to come before it could be compared
    // with the partner's records.
    auto got = f.assignment->Assign(Context(), kPharmacy, c.selection, std::string(64, 'a'));
    // Leaves the test on an unexpected success, because the next line needs a result that holds an
    // error.
    ASSERT_FALSE(got);
    c.check(got.error());
    // No read and no lease together mean that the refusal was decided from local settings and
    // input alone.
    EXPECT_EQ(f.source->reads, 0);
    EXPECT_TRUE(f.lease->names.empty());
  }

  // Test mode stops the assignment but not the preview, which only reads.
  fixture rehearsing;
  rehearsing.testMode = true;
  EXPECT_TRUE(rehearsing.assignment->Preview(Context(), kPharmacy, kSelection)) << "a preview still answers";
}

TEST(PrescriptionAssignment, TheDomainsRefusalComesBackWithTheZeroState) {
  fixture f;
  // The lower-case method returns state and error side by side, so the state can be checked even
  // on failure. The version "short" does not match the current records, which counts as a change
  // since the preview.
  auto [state, err] = f.assignment->assign(Context(), kPharmacy, kSelection, "short");
  EXPECT_TRUE(errors::Is(err, prescriptions::kErrAssignmentChanged));
  EXPECT_EQ(state, prescriptions::AssignmentState{});
  // Nothing was written, so there is nothing to refresh either.
  EXPECT_EQ(f.source->writes, 0);
  EXPECT_TRUE(f.cache->refreshed.empty());
}

TEST(PrescriptionAssignment, RefreshesTheAssignedOrder) {
  {
    fixture f;
    // The version comes from a preview of the same fixture just before, so it matches the
    // unchanged records.
    auto got = f.assignment->Assign(Context(), kPharmacy, kSelection, f.version());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->LinkedOrderNumber, "1001");
    EXPECT_EQ(f.lease->names, std::vector<std::string>{"prescription-acceptance"});
    // The shop source is asked first. It answers "not handled" by default, so the cache then
    // refreshes order 1001 with the 21 days of history.
    EXPECT_EQ(f.pool->adapters->calls, 1);
    EXPECT_EQ(f.cache->refreshed, (std::vector<std::pair<std::string, int>>{{"1001", 21}}));
  }
  {
    fixture f;
    f.pool->adapters->handled = true;
    ASSERT_TRUE(f.assignment->Assign(Context(), kPharmacy, kSelection, f.version()));
    EXPECT_TRUE(f.cache->refreshed.empty()) << "the shop source's refresh is final";
  }
}

TEST(PrescriptionAssignment, AFailedRefreshStillAnswersTheStandingState) {
  const Error offline = errors::New("shop: offline");
  // Covers both places where the refresh can fail: with handled true the shop source ends it, with
  // false the office cache does.
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "shop source" : "office cache");
    fixture f;
    f.pool->adapters->handled = handled;
    // In the unhandled run the shop source must report no error of its own, so that the failure
    // comes from the cache.
    if (handled) f.pool->adapters->fail = offline;
    f.cache->fail = offline;
    const std::string version = f.version();
    auto [state, err] = f.assignment->assign(Context(), kPharmacy, kSelection, version);
    EXPECT_TRUE(apperr::HasCode(err, "resource.precondition_failed"));
    EXPECT_TRUE(errors::Is(err, offline));
    EXPECT_EQ(state.LinkedOrderNumber, "1001");
    // The write happened once and stands; the failed refresh does not undo it.
    EXPECT_EQ(f.source->writes, 1);

    // The upper-case method can return only an error on failure, so the state has to travel inside
    // that error and be found through its chain.
    const auto* standing = errors::As<standingAssignment>(err);
    ASSERT_NE(standing, nullptr) << "the error alone, as the interface answers it, still carries the state";
    EXPECT_EQ(standing->State, state);
  }
}

// The two settings callbacks may be null, as the first expectation shows. A true first argument or
// a null collaborator yields no assignment.
TEST(PrescriptionAssignment, BuiltOnlyWithEveryCollaborator) {
  fixture f;
  const prescriptions::AssignmentService service{f.source, f.lease};
  EXPECT_NE(newPrescriptionAssignment(false, service, f.cache, f.interim, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(true, service, f.cache, f.interim, f.pool, nullptr, nullptr), nullptr);
  // The service counts as incomplete when its source is null, even though the lease is there.
  EXPECT_EQ(newPrescriptionAssignment(false, {nullptr, f.lease}, f.cache, f.interim, f.pool, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, nullptr, f.interim, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, f.cache, nullptr, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, f.cache, f.interim, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace veltrano::app
