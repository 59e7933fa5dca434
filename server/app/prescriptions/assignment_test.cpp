#include "server/app/prescriptions/assignment.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-rezepte");

// Both partner records of one prescription and one order; a write links them.
class fakeSource final : public prescriptions::AssignmentSource {
 public:
  prescriptions::AssignmentState state;
  int reads = 0, writes = 0;
  prescriptions::Capabilities Capabilities() override {
    return {.Mode = prescriptions::kModeInterim, .TestMode = false};
  }
  Result<prescriptions::AssignmentState> ReadAssignment(const Context&, const tenant::ID&,
                                                        const prescriptions::AssignmentSelection&) override {
    ++reads;
    return state;
  }
  Error WriteAssignment(const Context&, const tenant::ID&, const prescriptions::AssignmentState& s) override {
    ++writes;
    state.LinkedOrderNumber = s.OrderNumber;
    state.OrderPrescriptionID = s.PrescriptionID;
    return Error();
  }
};

class runningLease final : public prescriptions::Lease {
 public:
  std::vector<std::string> names;
  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID&, std::string_view name,
                                      const Work& work) override {
    names.emplace_back(name);
    return {true, work(ctx)};
  }
};

class fakeInterim final : public assignmentInterim {
 public:
  bool dry = false;
  bool DryRun() const override { return dry; }
};

class fakeAdapters final : public assignmentAdapters {
 public:
  bool handled = false;
  Error fail;
  int calls = 0;
  std::pair<bool, Error> RefreshOrderFrom(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                          std::shared_ptr<assignmentInterim> observation) override {
    ++calls;
    EXPECT_NE(observation, nullptr);
    return {handled, fail};
  }
};

class fakePool final : public assignmentShopPool {
 public:
  std::shared_ptr<fakeAdapters> adapters = std::make_shared<fakeAdapters>();
  Result<std::shared_ptr<assignmentAdapters>> boundAdapters(const Context&, const tenant::ID&) override {
    return std::shared_ptr<assignmentAdapters>(adapters);
  }
};

class fakeCache final : public assignmentOfficeCache {
 public:
  Error fail;
  std::vector<std::pair<std::string, int>> refreshed;
  Error RefreshAssignedOrder(const Context&, const tenant::ID&, const orders::OrderNumber& order,
                             std::shared_ptr<assignmentInterim>, int days) override {
    refreshed.emplace_back(order.String(), days);
    return fail;
  }
};

const prescriptions::AssignmentSelection kSelection{"rx-1", "RX-0001", "1001"};

struct fixture {
  std::shared_ptr<fakeSource> source = std::make_shared<fakeSource>();
  std::shared_ptr<runningLease> lease = std::make_shared<runningLease>();
  std::shared_ptr<fakeInterim> interim = std::make_shared<fakeInterim>();
  std::shared_ptr<fakePool> pool = std::make_shared<fakePool>();
  std::shared_ptr<fakeCache> cache = std::make_shared<fakeCache>();
  Result<bool> testMode = false;
  Result<int> history = 21;
  std::shared_ptr<prescriptionAssignment> assignment;

  fixture() {
    source->state.PrescriptionID = kSelection.PrescriptionID;
    source->state.PrescriptionNumber = kSelection.PrescriptionNumber;
    source->state.OrderNumber = kSelection.OrderNumber;
    assignment = newPrescriptionAssignment(
        false, prescriptions::AssignmentService{source, lease}, cache, interim, pool,
        [this](const Context&, const tenant::ID&) { return history; },
        [this](const Context&, const tenant::ID&) { return testMode; });
  }

  std::string version() {
    auto preview = assignment->Preview(Context(), kPharmacy, kSelection);
    EXPECT_TRUE(preview) << preview.error().Text();
    return preview ? preview->Version : "";
  }
};

TEST(PrescriptionAssignment, RefusesBeforeThePartnerIsTouched) {
  struct tc {
    std::string name;
    std::function<void(fixture&)> arrange;
    prescriptions::AssignmentSelection selection;
    std::function<void(const Error&)> check;
  };
  const Error unreadable = errors::New("settings: unreadable");
  const auto rehearsal = [](const Error& err) {
    EXPECT_EQ(err.Text(), "app: no assignment while rehearsing: prescription assignment unavailable");
    EXPECT_TRUE(errors::Is(err, prescriptions::kErrAssignmentUnavailable));
    EXPECT_TRUE(apperr::HasCode(domainfault::Prescription(err), "internal.unavailable"));
  };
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
    fixture f;
    c.arrange(f);
    auto got = f.assignment->Assign(Context(), kPharmacy, c.selection, std::string(64, 'a'));
    ASSERT_FALSE(got);
    c.check(got.error());
    EXPECT_EQ(f.source->reads, 0);
    EXPECT_TRUE(f.lease->names.empty());
  }

  fixture rehearsing;
  rehearsing.testMode = true;
  EXPECT_TRUE(rehearsing.assignment->Preview(Context(), kPharmacy, kSelection)) << "a preview still answers";
}

TEST(PrescriptionAssignment, TheDomainsRefusalComesBackWithTheZeroState) {
  fixture f;
  auto [state, err] = f.assignment->assign(Context(), kPharmacy, kSelection, "short");
  EXPECT_TRUE(errors::Is(err, prescriptions::kErrAssignmentChanged));
  EXPECT_EQ(state, prescriptions::AssignmentState{});
  EXPECT_EQ(f.source->writes, 0);
  EXPECT_TRUE(f.cache->refreshed.empty());
}

TEST(PrescriptionAssignment, RefreshesTheAssignedOrder) {
  {
    fixture f;
    auto got = f.assignment->Assign(Context(), kPharmacy, kSelection, f.version());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->LinkedOrderNumber, "1001");
    EXPECT_EQ(f.lease->names, std::vector<std::string>{"prescription-acceptance"});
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
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "shop source" : "office cache");
    fixture f;
    f.pool->adapters->handled = handled;
    if (handled) f.pool->adapters->fail = offline;
    f.cache->fail = offline;
    const std::string version = f.version();
    auto [state, err] = f.assignment->assign(Context(), kPharmacy, kSelection, version);
    EXPECT_TRUE(apperr::HasCode(err, "resource.precondition_failed"));
    EXPECT_TRUE(errors::Is(err, offline));
    EXPECT_EQ(state.LinkedOrderNumber, "1001");
    EXPECT_EQ(f.source->writes, 1);

    const auto* standing = errors::As<standingAssignment>(err);
    ASSERT_NE(standing, nullptr) << "the error alone, as the interface answers it, still carries the state";
    EXPECT_EQ(standing->State, state);
  }
}

TEST(PrescriptionAssignment, BuiltOnlyWithEveryCollaborator) {
  fixture f;
  const prescriptions::AssignmentService service{f.source, f.lease};
  EXPECT_NE(newPrescriptionAssignment(false, service, f.cache, f.interim, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(true, service, f.cache, f.interim, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, {nullptr, f.lease}, f.cache, f.interim, f.pool, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, nullptr, f.interim, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, f.cache, nullptr, f.pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(newPrescriptionAssignment(false, service, f.cache, f.interim, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace veltrano::app
