/*
 * Runs the settings documents and the values read from them against a migrated Postgres database,
 * and once without a repository. The tests follow a document from its absence through a first save
 * to refused saves, then read it back through workflowSettings. Each test uses a pharmacy of its
 * own.
 */
#include "server/app/services/workflow_settings.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

class SettingsDocumentsOnPostgres : public store::postgres::fixture::MigratedTest {
 protected:
  std::shared_ptr<repository::settings::Repository> repository() {
    return std::make_shared<repository::settings::Repository>(OpenApp());
  }
};

TEST_F(SettingsDocumentsOnPostgres, LoadSaveAndAStaleVersion) {
  const tenant::ID pharmacy = tenant::MustParse("workflow-settings-a");
  settingsDocuments documents(repository());
  auto empty = documents.Load(Context(), pharmacy);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Document, "");
  EXPECT_EQ(empty->Version, 0);

  // An Error is true when something failed, so ASSERT_FALSE means that the save went through.
  // Version 0 is the one Load gave for the absent document.
  ASSERT_FALSE(documents.Save(Context(), pharmacy, R"({"cannabis":{"intakeApprovalEnabled":false}})", 0));
  auto stored = documents.Load(Context(), pharmacy);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_NE(stored->Document.find("intakeApprovalEnabled"), std::string::npos);
  EXPECT_GT(stored->Version, 0);

  // The first save raised the version above 0, so a second save at 0 is based on an outdated read
  // and must conflict.
  Error stale = documents.Save(Context(), pharmacy, "{}", 0);
  EXPECT_TRUE(errors::Is(stale, apperr::New("resource.conflict"))) << stale.Text();
  // The version is current this time, which leaves the array in place of an object as the reason
  // for the refusal.
  EXPECT_TRUE(documents.Save(Context(), pharmacy, "[1]", stored->Version)) << "no JSON object";

  workflowSettings workflow(repository());
  auto enabled = workflow.IntakeApprovalEnabled(Context(), pharmacy);
  ASSERT_TRUE(enabled) << enabled.error().Text();
  // The default is true, as the next test shows, so false can only come from the stored document.
  EXPECT_FALSE(*enabled);
}

TEST_F(SettingsDocumentsOnPostgres, APharmacyWithoutADocumentReadsTheDefaults) {
  const tenant::ID pharmacy = tenant::MustParse("workflow-settings-b");
  workflowSettings workflow(repository());
  auto policy = workflow.Workflow(Context(), pharmacy);
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(*policy, settings::Defaults().Workflow);
  auto enabled = workflow.IntakeApprovalEnabled(Context(), pharmacy);
  ASSERT_TRUE(enabled) << enabled.error().Text();
  EXPECT_TRUE(*enabled);
}

TEST(WorkflowSettings, NoRepository) {
  const tenant::ID pharmacy = tenant::MustParse("workflow-settings-c");
  workflowSettings workflow(nullptr);
  auto policy = workflow.Workflow(Context(), pharmacy);
  ASSERT_FALSE(policy);
  EXPECT_TRUE(errors::Is(policy.error(), apperr::New("internal.unavailable"))) << policy.error().Text();
  auto enabled = workflow.IntakeApprovalEnabled(Context(), pharmacy);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(errors::Is(enabled.error(), apperr::New("internal.unavailable")));
}

}  // namespace
}  // namespace veltrano::app
