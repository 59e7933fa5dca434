/*
 * Runs the plug-in's own routes in process against the database fixture's store and judges them by
 * status codes, JSON bodies and what a later list shows. SetUp fills a mux with the routes, and
 * the helpers send requests through it under the fixture's tenant. The tests cover a note's life
 * from pin to removal, its expiry by the retention sweep, the checks on its text and the cap on
 * the list.
 */
#include "server/plugins/pinboard/pinboard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/retention/retention.h"

namespace veltrano::plugins::pinboard {
namespace {

class PinboardTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base's SetUp only returns from that function, so without this
    // check the routes would be built on a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    auto routes = Declaration()->Routes(plugin::NewHost(store_, Declaration(), nullptr, plugin::Services{}));
    ASSERT_TRUE(routes) << routes.error().Text();
    for (const plugin::Route& route : *routes) mux_.HandleFunc(route.Pattern(), route.Handler);
  }

  // A request that cannot be served is recorded as a failure, and a default recorder is returned
  // so that the test can go on.
  http::ResponseRecorder serve(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request r = http::NewRequest(method, "/api/v1/plugins/pinboard" + path, body);
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    r.SetContext(plugin::WithPharmacy(Context(), tenant_));
    auto rec = http::ServeInProcess(mux_, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  }
  // The text of a member; empty when there is none.
  static std::string member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    return m ? m->Text() : std::string();
  }
  static json::Value parsed(const http::ResponseRecorder& rec) {
    auto v = json::Parse(rec.Body);
    EXPECT_TRUE(v.has_value()) << rec.Body;
    return v.value_or(json::Value());
  }
  // The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
  // characters.
  std::string pin(const std::string& text) {
    auto rec = serve("POST", "/notes", R"({"text":")" + text + R"("})");
    EXPECT_EQ(rec.Code, 201) << rec.Body;
    return member(parsed(rec), "id");
  }
  // Keeps the order of the response. The query parameter shows that an unknown one does not upset
  // the list. A missing "notes" member also gives an empty result.
  std::vector<std::string> listedTexts() {
    auto rec = serve("GET", "/notes?any=thing");
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    std::vector<std::string> out;
    const json::Value all = parsed(rec);
    const json::Value* notes = all.Find("notes");
    if (notes == nullptr) return out;
    for (const json::Value& n : notes->Items()) out.push_back(member(n, "text"));
    return out;
  }

  http::ServeMux mux_;
};

TEST_F(PinboardTest, PinsListsAndTakesDownNotes) {
  auto empty = serve("GET", "/notes");
  EXPECT_EQ(empty.Code, 200);
  // The exact body pins down that an empty board gives an empty array, not null or a missing
  // member.
  EXPECT_EQ(empty.Body, "{\"notes\":[]}\n");

  auto pinned = serve("POST", "/notes", R"({"text":"  Kühlschrank abtauen  "})");
  ASSERT_EQ(pinned.Code, 201) << pinned.Body;
  const json::Value note = parsed(pinned);
  const std::string id = member(note, "id");
  EXPECT_EQ(id.size(), 32U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(member(note, "text"), "Kühlschrank abtauen");
  EXPECT_FALSE(member(note, "createdAt").empty());
  EXPECT_EQ(listedTexts(), std::vector<std::string>{"Kühlschrank abtauen"});

  EXPECT_EQ(serve("DELETE", "/notes/" + id).Code, 204);
  auto again = serve("DELETE", "/notes/" + id);
  EXPECT_EQ(again.Code, 404);
  EXPECT_NE(again.Body.find("resource.not_found"), std::string::npos) << again.Body;
  // The id has the right form but was not pinned here, so the 404 is about existence, not syntax.
  EXPECT_EQ(serve("DELETE", "/notes/0123456789abcdef0123456789abcdef").Code, 404);
  EXPECT_TRUE(listedTexts().empty());
}

TEST_F(PinboardTest, TheSweepTakesDownNotesAfterAYear) {
  pin("Kühlschrank abtauen");
  const time::Time pinned = time::Now();
  // The aliasing pointer points at the documents but shares ownership of the store, which keeps
  // the store alive as long as the sweeper needs it.
  const auto sweeper = store::retention::NewSweeper(std::shared_ptr<store::Documents>(store_, &store_->Documents()));
  // The sweep takes its time as an argument, so no waiting is needed: at 364 days the note stays,
  // at 366 it goes.
  auto [early, kept] = sweeper.Sweep(Context(), tenant_, pinned.Add(std::chrono::hours(24 * 364)), {});
  ASSERT_FALSE(kept) << kept.Text();
  EXPECT_EQ(listedTexts(), std::vector<std::string>{"Kühlschrank abtauen"});
  auto [late, swept] = sweeper.Sweep(Context(), tenant_, pinned.Add(std::chrono::hours(24 * 366)), {});
  ASSERT_FALSE(swept) << swept.Text();
  EXPECT_TRUE(listedTexts().empty());
}

TEST_F(PinboardTest, TextsAreCheckedAfterTrimming) {
  std::string longest;
  // Each "ä" is two bytes in UTF-8, so 500 of them make 1000 bytes: the limit must count
  // characters to accept this.
  for (int i = 0; i < 500; ++i) longest += "ä";
  struct Case {
    std::string body;
    int status;
    // Empty when only the status is checked.
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"text":")" + longest + R"("})", 201, ""},
      {R"({"text":")" + longest + R"(a"})", 422, "validation.too_long"},
      {R"({"text":"   "})", 422, "validation.required"},
      {R"({})", 422, "validation.required"},
      {R"({"text":"x","colour":"red"})", 400, ""},
      {R"([])", 400, ""},
  };
  for (const Case& c : cases) {
    auto rec = serve("POST", "/notes", c.body);
    EXPECT_EQ(rec.Code, c.status) << c.body.substr(0, 40) << " " << rec.Body;
    if (!c.code.empty()) {
      EXPECT_NE(rec.Body.find(c.code), std::string::npos) << rec.Body;
    }
  }
  // Only the first case was accepted, so this also shows that refused requests store nothing.
  EXPECT_EQ(listedTexts(), std::vector<std::string>{longest});
}

TEST_F(PinboardTest, TheBoardShowsTheHundredNewest) {
  // Pins 101 notes, 0 to 100, one more than the list shows, so "note 0" drops out.
  for (int i = 0; i <= 100; ++i) pin("note " + std::to_string(i));
  const auto texts = listedTexts();
  ASSERT_EQ(texts.size(), 100U);
  EXPECT_EQ(texts.front(), "note 100");
  EXPECT_EQ(texts.back(), "note 1") << "the oldest is left out";
}

}  // namespace
}  // namespace veltrano::plugins::pinboard
