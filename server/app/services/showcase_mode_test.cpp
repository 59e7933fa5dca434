/*
 * Checks when showcase mode is granted, refused or left alone, and which log lines tell the
 * operator why. The tests without a database pass a null store, so reaching the evidence would
 * stop them. The others run applyShowcase against a real store and go through the sources of real
 * data, unreadable settings, and a missing or failing settings writer. Within a test the stored
 * data builds up from step to step, so their order matters.
 */
#include "server/app/services/showcase_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/services/workflow_settings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

TEST(CountMembers, ByKind) {
  struct Case {
    std::string raw;
    std::int64_t want;
  };
  // Covers the empty text, null, and containers with and without members. The last three are
  // scalars: 0 and false must count 1 like any other value, not as nothing.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"null", 0},
                                         {"{}", 0},
                                         {R"({"a":{},"b":1})", 2},
                                         {"[]", 0},
                                         {"[1,2,3]", 3},
                                         {R"("anna")", 1},
                                         {"0", 1},
                                         {"false", 1}}) {
    EXPECT_EQ(countMembers(c.raw), c.want) << c.raw;
  }
}

TEST(ApplyShowcase, ModeOffTouchesNothing) {
  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger logger(recorder);
  config::Config cfg;
  cfg.Integrations.Pharmacy = "apotheke-am-markt";
  // No store: any access would stop the program.
  auto d = applyShowcase(Context(), nullptr, nullptr, &logger, cfg);
  // Inactive with an empty message and no log line: a normal installation shows no trace of the
  // mode.
  EXPECT_FALSE(d.Active);
  EXPECT_EQ(d.Reason, "not_requested");
  EXPECT_EQ(d.Message, "");
  EXPECT_EQ(recorder->Count(), 0u);
}

TEST(ApplyShowcase, NoValidPharmacyNoEvidence) {
  // An empty name, blanks, a malformed name and "demo" are all refused in the same way. The null
  // store proves that the refusal comes before any evidence is gathered.
  for (std::string pharmacy : {"", "   ", "Not A Tenant!", "demo"}) {
    SCOPED_TRACE(pharmacy);
    auto recorder = std::make_shared<log::Recorder>();
    const log::Logger logger(recorder);
    config::Config cfg;
    cfg.ShowcaseMode = true;
    cfg.Integrations.Pharmacy = pharmacy;
    auto d = applyShowcase(Context(), nullptr, nullptr, &logger, cfg);
    EXPECT_FALSE(d.Active);
    EXPECT_EQ(d.Reason, "evidence_unavailable");
    EXPECT_EQ(d.Message, "");
    // Exactly one warning is expected, so the operator learns why a requested mode is off.
    ASSERT_EQ(recorder->Count(), 1u);
    EXPECT_EQ(recorder->records[0].level, log::Level::Warn);
    EXPECT_EQ(recorder->records[0].message,
              "showcase: NICHT aktiviert \u2014 VELTRANO_SHOWCASE_MODE ist gesetzt, aber VELTRANO_PHARMACY nennt "
              "keinen g\u00fcltigen Mandanten");
  }
}

// A settings store whose writes fail.
class refusingStore final : public settings::Store {
 public:
  // Loading succeeds with an empty result, so the failure the test sees comes from the write.
  Result<settings::Stored> Load(const Context&, const tenant::ID&) override { return settings::Stored{}; }
  Error Save(const Context&, const tenant::ID&, std::string_view, std::int64_t) override {
    return errors::New("settings store: read only");
  }
};

// The marker for a missing attribute differs from an empty text, so a test can tell the two apart.
std::string attrText(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value.Text();
  }
  return "<absent>";
}

class ShowcasePg : public store::postgres::fixture::AppStoreTest {
 protected:
  // Every run gets a recorder of its own, so counts and positions of log lines refer to that run
  // alone.
  struct outcome {
    showcase::Decision decision;
    std::shared_ptr<log::Recorder> log = std::make_shared<log::Recorder>();
  };
  // Chooses the enabling step: a working service, none at all, or one whose store refuses to save.
  enum class enabling { kService, kNone, kFailing };

  outcome apply(enabling how) {
    outcome out;
    const log::Logger logger(out.log);
    config::Config cfg;
    cfg.ShowcaseMode = true;
    cfg.Integrations.Pharmacy = tenant_.String();
    // Stays null for kNone, which leaves applyShowcase without a writer.
    std::shared_ptr<const settings::Service> service;
    if (how == enabling::kService) service = settings::NewService(std::make_shared<settingsDocuments>(repo_));
    if (how == enabling::kFailing) service = settings::NewService(std::make_shared<refusingStore>());
    out.decision = applyShowcase(Context(), store_, service, &logger, cfg);
    return out;
  }
  // Writes the document over the stored one, if any.
  void saveSettings(const std::string& json) {
    // A failed load is taken to mean that there is no document yet, and a new one is made.
    auto stored = repo_->Load(Context(), tenant_);
    auto doc = stored ? stored->With(json) : repository::settings::NewDocument(json);
    ASSERT_TRUE(doc) << doc.error().Text();
    ASSERT_TRUE(repo_->Save(Context(), tenant_, *doc));
  }
  void SetUp() override {
    AppStoreTest::SetUp();
    // Skipping or failing in the base setup does not leave this function by itself, so the check
    // keeps the repository from being built on a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::settings::Repository>(store_);
  }
  std::shared_ptr<repository::settings::Repository> repo_;
};

// The common start of the refusal lines; the tests append the reason's own message to it.
constexpr std::string_view kRefused = "showcase: NICHT aktiviert \u2014 ";

// The one case that ends active: no records of any source, and a service that can store the
// settings.
TEST_F(ShowcasePg, AnEmptyPharmacyBecomesTheShowroom) {
  auto got = apply(enabling::kService);
  EXPECT_TRUE(got.decision.Active);
  EXPECT_EQ(got.decision.Reason, "requested");
  EXPECT_EQ(got.decision.Message, "");
  ASSERT_EQ(got.log->Count(), 1u);
  const log::Record& line = got.log->records[0];
  EXPECT_EQ(line.level, log::Level::Info);
  EXPECT_EQ(line.message, "showcase: aktiv \u2014 alle Daten sind Beispieldaten");
  EXPECT_EQ(attrText(line, "env"), "VELTRANO_SHOWCASE_MODE");
  EXPECT_EQ(attrText(line, "mandant"), tenant_.String());
  auto stored = repo_->Load(Context(), tenant_);
  ASSERT_TRUE(stored) << "the demonstration settings are stored";
  // Reads the flag back from the store, so the decision is backed by what was really saved.
  EXPECT_EQ(repo_->TestMode(Context(), tenant_).first, true);
}

TEST_F(ShowcasePg, EachSourceOfRealDataKeepsItOff) {
  // Every refusal over real data carries this message; the source is named in the log attribute
  // instead.
  const std::string realData(showcase::kMessageRealData);
  // Accounts of every JSON kind that counts.
  for (const auto& [users, counts] : std::vector<std::pair<std::string, bool>>{
           {R"({"u1":{},"u2":{}})", true}, {R"("anna")", true}, {"null", false}, {"[]", false}}) {
    SCOPED_TRACE(users);
    saveSettings(R"({"users":)" + users + "}");
    // Without a writer even the uncounted cases end inactive, so no demonstration settings are
    // stored that would affect the next round.
    auto got = apply(enabling::kNone);
    EXPECT_FALSE(got.decision.Active);
    if (!counts) {
      // This reason can come up only after the evidence was found empty, so it proves that null
      // and [] count as no account.
      EXPECT_EQ(got.decision.Reason, "overrides_not_stored") << "no account: on to the enabling step";
    } else {
      EXPECT_EQ(got.decision.Reason, "real_data_present");
      EXPECT_EQ(got.decision.Message, realData);
      ASSERT_EQ(got.log->Count(), 1u);
      EXPECT_EQ(got.log->records[0].level, log::Level::Warn);
      EXPECT_EQ(got.log->records[0].message, std::string(kRefused) + realData);
      EXPECT_EQ(attrText(got.log->records[0], "quelle"), "Konten");
      EXPECT_EQ(attrText(got.log->records[0], "env"), "VELTRANO_SHOWCASE_MODE");
    }
    // Removes the accounts again, so the batch saved after the loop is the only real data left.
    saveSettings("{}");
  }

  repository::batches::Repository batches(store_);
  ASSERT_FALSE(batches.Save(
      Context(), tenant_, batchproduction::batchproductiontest::OpenBatch("A-D01", 5'000, 2, time::Date(2027, 1, 1))));
  auto got = apply(enabling::kService);
  // A working service is wired this time, so it is the batch alone that keeps the mode off.
  EXPECT_EQ(got.decision.Reason, "real_data_present");
  EXPECT_EQ(attrText(got.log->records.at(0), "quelle"), "Defektur-Ans\u00e4tze");

  // The first source that counts decides: the protocols before the batches.
  repository::weighing::Repository protocols(store_);
  // The batch stays stored, so two sources now count and the name in the log shows which was asked
  // first.
  ASSERT_TRUE(protocols.Append(Context(), tenant_, repository::weighing::testing::ScaleRecord("R-1"), false));
  got = apply(enabling::kService);
  EXPECT_EQ(got.decision.Reason, "real_data_present");
  EXPECT_EQ(attrText(got.log->records.at(0), "quelle"), "Protokolle");
  // Two runs had a working service, yet the test mode must still be off in the store.
  EXPECT_FALSE(repo_->TestMode(Context(), tenant_).first) << "nothing was enabled";
}

TEST_F(ShowcasePg, UnreadableSettingsAndTheEnablingStep) {
  // A settings document that is no object cannot be counted.
  ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
    store::PutRequest req;
    req.ID = std::string(repository::settings::kDocumentID);
    // Written through the store directly, as the settings repository is not needed to place a
    // payload of the wrong shape.
    req.Payload = R"(["not","an","object"])";
    req.ExpectedVersion = -1;
    auto put = tx.Documents().Put(Context(), tenant_, store::kSettings, req);
    return put ? Error() : put.error();
  }));
  auto got = apply(enabling::kService);
  // The account count fails instead of giving zero, and the mode stays off although a working
  // service was wired.
  EXPECT_EQ(got.decision.Reason, "evidence_unavailable");
  EXPECT_EQ(got.decision.Message, std::string(showcase::kMessageEvidenceUnavailable));
  ASSERT_EQ(got.log->Count(), 1u);
  EXPECT_EQ(got.log->records[0].level, log::Level::Warn);
  EXPECT_EQ(attrText(got.log->records[0], "quelle"), "Konten");
  EXPECT_NE(attrText(got.log->records[0], "fehler"), "<absent>");
  // Removes the unreadable document; a missing one counts 0, so the next runs get past the
  // evidence.
  ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
    return tx.Documents().Delete(Context(), tenant_, store::kSettings, repository::settings::kDocumentID);
  }));

  got = apply(enabling::kNone);
  EXPECT_FALSE(got.decision.Active);
  EXPECT_EQ(got.decision.Reason, "overrides_not_stored");
  EXPECT_EQ(got.decision.Message, std::string(showcase::kMessageNoWriter));
  // Two lines: the refusal comes from Apply, and applyShowcase adds its own line with the error it
  // was handed.
  ASSERT_EQ(got.log->Count(), 2u);
  EXPECT_EQ(got.log->records[0].level, log::Level::Error);
  EXPECT_EQ(got.log->records[0].message, std::string(kRefused) + showcase::kMessageNoWriter);
  EXPECT_EQ(got.log->records[1].level, log::Level::Error);
  EXPECT_EQ(got.log->records[1].message, "showcase: die Demo-Einstellungen konnten nicht gespeichert werden");
  EXPECT_EQ(attrText(got.log->records[1], "fehler"),
            "showcase: VELTRANO_SHOWCASE_MODE is set but no settings writer was wired");

  // The writer exists now but its save is refused, which gives the same reason as a missing writer
  // and a different message.
  got = apply(enabling::kFailing);
  EXPECT_FALSE(got.decision.Active);
  EXPECT_EQ(got.decision.Reason, "overrides_not_stored");
  EXPECT_EQ(got.decision.Message, std::string(showcase::kMessageWriteFailed));
  ASSERT_EQ(got.log->Count(), 2u);
  EXPECT_EQ(got.log->records[0].level, log::Level::Error);
  EXPECT_EQ(got.log->records[0].message, std::string(kRefused) + showcase::kMessageWriteFailed);
  EXPECT_NE(attrText(got.log->records[0], "fehler"), "<absent>");
  EXPECT_EQ(got.log->records[1].message, "showcase: die Demo-Einstellungen konnten nicht gespeichert werden");
  // Both lines must name the same cause, so the error from the store is not replaced on its way
  // up.
  EXPECT_EQ(attrText(got.log->records[1], "fehler"), attrText(got.log->records[0], "fehler"));
}

}  // namespace
}  // namespace veltrano::app
