/*
 * Checks which backend setupPrescriptionSource reaches, using a real connector and a real
 * simulator. The connector's login source refuses every pharmacy, so live calls fail; its counter
 * and the simulator's read counter tell where a call went. Tests switch installations by changing
 * the demo field, which the source reads again on each call.
 */
#include "server/app/integrations/setup_prescriptions.h"

#include <atomic>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

// The live connector's login source: it answers no pharmacy and counts the asks, which shows that a
// call reached the live connector.
class countingLogins final : public telemedicine::CredentialSource {
 public:
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context&, const tenant::ID&) const override {
    ++asked;
    return Fail(telemedicine::kErrNotConfigured);
  }
  // Mutable because the logins are asked for through a const method.
  mutable std::atomic<int> asked{0};
};

// One source with both its backends, kept reachable so that tests can compare pointers and
// counters. The flag function captures this, so an instance must stay where it was built; a copy's
// source would go on reading the original's demo field.
struct sources {
  std::shared_ptr<countingLogins> logins = std::make_shared<countingLogins>();
  std::shared_ptr<telemedicine::Zerediva> live;
  std::shared_ptr<telemedicine::Simulator> simulator;
  Result<bool> demo = false;
  std::shared_ptr<setupPrescriptionSource> source;

  explicit sources(telemedicine::SimulatorOptions sim = {}) {
    telemedicine::ZeredivaOptions o;
    o.Credentials = logins;
    o.Now = [] { return time::Date(2026, 3, 10, 12, 0, 0); };
    o.TestMode = true;
    live = *telemedicine::NewZerediva(std::move(o));
    simulator = std::make_shared<telemedicine::Simulator>(std::move(sim));
    source = std::make_shared<setupPrescriptionSource>(
        live, [this](const Context&) { return demo; }, simulator);
  }
};

const tenant::ID kNorth = tenant::MustParse("apotheke-nord");

TEST(SetupPrescriptionSource, DemonstrationServesOnlyTheDemoPharmacy) {
  sources s;
  s.demo = true;
  auto selected = s.source->SelectedSource(Context(), tenant::Demo());
  ASSERT_TRUE(selected) << selected.error().Text();
  EXPECT_EQ(selected->get(), s.simulator.get());
  auto page = s.source->ListPrescriptions(Context(), tenant::Demo(), prescriptions::PageRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_GT(s.simulator->PrescriptionReads(), 0);

  auto other = s.source->ListPrescriptions(Context(), kNorth, prescriptions::PageRequest{});
  ASSERT_FALSE(other);
  EXPECT_TRUE(apperr::HasCode(other.error(), "authz.forbidden"));
  EXPECT_TRUE(apperr::HasCode(s.source->RefreshCatalogue(Context(), kNorth), "authz.forbidden"));

  // Assignments stay the live connector's in a demonstration too.
  auto read = s.source->ReadAssignment(Context(), tenant::Demo(), prescriptions::AssignmentSelection{"rx", "RX", "1"});
  EXPECT_FALSE(read);
  // The failed read alone could also be a refusal by the wrapper; the counter shows that the live
  // connector was asked for its login.
  EXPECT_GT(s.logins->asked, 0);
  EXPECT_EQ(s.simulator->Capabilities(), s.source->Capabilities());
}

TEST(SetupPrescriptionSource, LiveInstallationServesEveryPharmacyLive) {
  sources s;
  auto selected = s.source->SelectedSource(Context(), tenant::Demo());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->get(), s.live.get());
  // Fails because the login source has no credentials, not because of the routing. The two
  // counters below confirm that the connector was reached and the simulator was not.
  EXPECT_FALSE(s.source->ListPrescriptions(Context(), tenant::Demo(), prescriptions::PageRequest{}));
  EXPECT_GT(s.logins->asked, 0);
  EXPECT_EQ(s.simulator->PrescriptionReads(), 0);
  EXPECT_EQ(s.source->Capabilities(), (prescriptions::Capabilities{prescriptions::kModeInterim, true}));

  // An unreadable flag: every call fails with it; the capabilities say "other".
  s.demo = Fail(apperr::New("setup.incomplete"));
  EXPECT_EQ(s.source->Capabilities(), (prescriptions::Capabilities{prescriptions::SourceMode("other"), false}));
  auto failed = s.source->ListPrescriptionInbox(Context(), kNorth, prescriptions::PageRequest{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "setup.incomplete"));
}

// The simulator has no open-prescription refresh: the full refresh runs in its place.
TEST(SetupPrescriptionSource, OpenRefreshFallsBackToTheFullRefresh) {
  telemedicine::SimulatorOptions o;
  // Makes the simulator's refresh fail with a text of its own, which serves as the trace that the
  // refresh ran.
  o.FaultText = "simulated dashboard down";
  sources s(std::move(o));
  s.demo = true;
  const Error open = s.source->RefreshOpenPrescriptions(Context(), tenant::Demo());
  const Error full = s.source->RefreshPrescriptions(Context(), tenant::Demo());
  ASSERT_TRUE(open);
  EXPECT_EQ(open.Text(), full.Text());
  // Equal texts would also result if both calls were refused for a missing interface. Ruling out
  // that code leaves the simulator's own failure as the common answer.
  EXPECT_FALSE(apperr::HasCode(open, "internal.unavailable")) << open.Text();
}

}  // namespace
}  // namespace veltrano::app
