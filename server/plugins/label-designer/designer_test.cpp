/*
 * Tests the layout source that printing asks for a kind's chosen layout, along with the reading of
 * the choices and the small id and revision helpers. The fixture builds a host on a Postgres store
 * and a context that carries the test pharmacy; the layout test writes payloads straight into the
 * plug-in's two collections and reads them back through the designer. Its steps build on each
 * other, because stored versions and recorded log lines add up from one to the next. The helper
 * tests need no store.
 */
#include "server/plugins/label-designer/designer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::plugins::labeldesigner {
namespace {

// Routes the process logger into a recorder for the life of the value.
class capturedLog {
 public:
  // Both members are initialised before the body runs, so the old logger is saved before the
  // recorder takes its place.
  capturedLog() : previous_(log::Default()) { log::SetDefault(log::Logger(recorder)); }
  ~capturedLog() { log::SetDefault(previous_); }
  capturedLog(const capturedLog&) = delete;
  capturedLog& operator=(const capturedLog&) = delete;
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();

 private:
  log::Logger previous_;
};

class ActiveLayoutTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base set-up only leaves that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    host_ = plugin::NewHost(store_, Declaration(), nullptr, plugin::Services{});
    ctx_ = plugin::WithPharmacy(Context(), tenant_);
  }
  void put(const store::Collection& c, const std::string& id, std::string payload) {
    // Version -1 overwrites whatever is stored, which lets a test put the same id several times.
    auto put = store_->Documents().Put(
        Context(), tenant_, c,
        store::PutRequest{.ID = id, .Payload = std::move(payload), .Indexes = {}, .ExpectedVersion = -1});
    ASSERT_TRUE(put) << put.error().Text();
  }

  plugin::Host host_;
  Context ctx_;
};

TEST_F(ActiveLayoutTest, TheChosenLayoutOrTheStandardWithoutAWord) {
  const designer d = newDesigner(host_);
  capturedLog logs;
  auto [none, found, err] = activeLayout(ctx_, host_, "patient");
  EXPECT_FALSE(found);
  EXPECT_FALSE(err) << err.Text();
  auto fresh = d.readActive(ctx_, tenant_);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE(fresh->first.empty());
  EXPECT_EQ(revisionOf(fresh->second), "0");

  // A null map reads as no choices, but the version is now 1 and not 0, because the document
  // exists.
  put(d.active, "active", R"({"layouts":null})");
  auto nulled = d.readActive(ctx_, tenant_);
  ASSERT_TRUE(nulled) << nulled.error().Text();
  EXPECT_TRUE(nulled->first.empty());
  EXPECT_EQ(nulled->second, 1);

  auto layout = json::Marshal(storedLayout{"Hausetikett", plugin::StandardLabelLayout("patient")});
  ASSERT_TRUE(layout);
  put(d.layouts, "0123456789abcdef0123456789abcdef", *layout);
  // One kind has a stored layout, one names a layout that does not exist, and one has an empty id.
  put(d.active, "active",
      R"({"layouts":{"patient":"0123456789abcdef0123456789abcdef","stock":"gone","prescription":""}})");
  auto [chosen, chosenFound, chosenErr] = activeLayout(ctx_, host_, "patient");
  EXPECT_TRUE(chosenFound);
  EXPECT_FALSE(chosenErr);
  EXPECT_EQ(chosen, plugin::StandardLabelLayout("patient"));
  EXPECT_EQ(logs.recorder->Count(), 0U);

  EXPECT_FALSE(std::get<1>(activeLayout(ctx_, host_, "prescription"))) << "an empty id chooses nothing";
  EXPECT_EQ(logs.recorder->Count(), 0U);
  // Asked twice, so that a message given only the first time would fail the count of 2 below.
  for (int i = 0; i < 2; ++i) {
    auto [missing, missingFound, missingErr] = activeLayout(ctx_, host_, "stock");
    EXPECT_FALSE(missingFound);
    EXPECT_FALSE(missingErr);
  }
  ASSERT_EQ(logs.recorder->Count(), 2U) << "every print of the kind tells";
  const log::Record& line = logs.recorder->records[0];
  EXPECT_EQ(line.message, "label-designer: the chosen layout is missing; the standard layout prints");
  ASSERT_EQ(line.attrs.size(), 2U);
  EXPECT_EQ(line.attrs[0].key, "kind");
  EXPECT_EQ(line.attrs[0].value.Text(), "stock");
  EXPECT_EQ(line.attrs[1].key, "layout");
  EXPECT_EQ(line.attrs[1].value.Text(), "gone");

  // Without a pharmacy in the context the caller gets an error, not a silent fall back to the
  // standard layout.
  auto [x, noPharmacyFound, noPharmacy] = activeLayout(Context(), host_, "patient");
  EXPECT_FALSE(noPharmacyFound);
  EXPECT_TRUE(errors::Is(noPharmacy, store::kErrMissingTenantScope)) << noPharmacy.Text();
}

TEST(RevisionQuery, TakesExactlyOneNonEmptyRevision) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"revision=3", "3"},
      {"", std::nullopt},
      {"revision=", std::nullopt},
      {"revision=1&revision=2", std::nullopt},
      {"revision=1&x=2", std::nullopt},
      {"revision=abc", "abc"},
      {"%zz", std::nullopt},
      {"Revision=1", std::nullopt},
  };
  // The text is not checked for being a number: "abc" is returned as it stands, and the comparison
  // with the stored revision refuses it later.
  for (const auto& [query, want] : cases) {
    const http::Request r = http::NewRequest("DELETE", "/layouts/x" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(revisionQuery(r), want) << query;
  }
}

TEST(NewID, ThirtyTwoLowerCaseHexDigits) {
  const std::string a = newID();
  EXPECT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, newID());
}

}  // namespace
}  // namespace veltrano::plugins::labeldesigner
