// The consumables collection on the real store.
#include "server/internal/repository/consumables/consumables.h"

#include <set>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::consumables {
namespace {

// Fills every field, so the byte comparison and the round trip cover them all. The umlaut in the
// notes brings in non-ASCII text.
dom::Consumable sample(std::string id, std::string name, std::optional<double> price) {
  dom::Consumable c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Supplier = dom::Supplier{"Glaswerk", "030 1", "info@glas.example", "glas.example"};
  c.PricePerUnit = price;
  c.PerOrder = 1;
  c.Notes = "kühl";
  return c;
}

class Consumables : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp can skip or fail and still return here, so this has to stop before store_ is
    // used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }
  // Reads the payload straight from the store, past the repository. A failed read comes back as
  // its error text in angle brackets, so the comparison fails with the cause in view.
  std::string stored(const tenant::ID& t, const std::string& id) {
    auto rec = store_->Documents().Get(Context(), t, store::kConsumables, id);
    return rec ? rec->Payload : "<" + rec.error().Text() + ">";
  }
  std::shared_ptr<Repository> repo_;
};

TEST_F(Consumables, StoredBytesAndRoundTrip) {
  dom::Consumable priced = sample("vm-1", "Braunglas", 4.5);
  dom::Consumable unpriced = sample("vm-2", "Etikett", std::nullopt);
  unpriced.PerOrder = 2.5;
  ASSERT_FALSE(repo_->Save(Context(), tenant_, priced));
  ASSERT_FALSE(repo_->Save(Context(), tenant_, unpriced));
  // Compares exact bytes, which a round trip alone would not pin down: the field order, 1 without
  // a decimal point and the unescaped umlaut. The second document adds that a missing price is
  // stored as null and not left out.
  EXPECT_EQ(stored(tenant_, "vm-1"),
            R"({"id":"vm-1","name":"Braunglas","supplier":{"name":"Glaswerk","phone":"030 1",)"
            R"("email":"info@glas.example","website":"glas.example"},"pricePerUnit":4.5,"perOrder":1,"notes":"kühl"})");
  EXPECT_EQ(
      stored(tenant_, "vm-2"),
      R"({"id":"vm-2","name":"Etikett","supplier":{"name":"Glaswerk","phone":"030 1",)"
      R"("email":"info@glas.example","website":"glas.example"},"pricePerUnit":null,"perOrder":2.5,"notes":"kühl"})");

  auto got = repo_->Get(Context(), tenant_, "vm-2");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, unpriced);
  EXPECT_FALSE((*got)->PricePerUnit);

  // The last writer wins.
  priced.Name = "Braunglas 10 ml";
  // Saving "vm-1" again replaces its content but not its place: the list goes by creation, so it
  // stays ahead of "vm-2".
  ASSERT_FALSE(repo_->Save(Context(), tenant_, priced));
  auto list = repo_->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<dom::Consumable>{priced, unpriced})) << "in the order first created";
}

TEST_F(Consumables, ReservedAndBlankIDs) {
  // Draws a number first so that the counter document exists. Without it, Get and Delete would
  // find nothing under "sequence:vm" even if the id were not refused.
  ASSERT_TRUE(repo_->NextSequence(Context(), tenant_));
  for (const char* id : {"sequence:vm", "", "   "}) {
    SCOPED_TRACE(id);
    auto got = repo_->Get(Context(), tenant_, id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(*got);
    auto del = repo_->Delete(Context(), tenant_, id);
    ASSERT_TRUE(del) << del.error().Text();
    EXPECT_FALSE(*del);
    veltrano::Error save = repo_->Save(Context(), tenant_, sample(id, "x", std::nullopt));
    // Get and Delete treat such an id as absent, but Save has to report it, or the caller would
    // believe the consumable was stored.
    EXPECT_TRUE(apperr::HasCode(save, "validation.required")) << save.Text();
    EXPECT_TRUE(apperr::From(save)->Params().empty());
  }
  // Still 1 after the attempts above, so neither Delete nor Save reached the document.
  EXPECT_EQ(stored(tenant_, "sequence:vm"), R"({"record":"sequence","reserved":1})") << "the counter untouched";
  auto list = repo_->List(Context(), tenant_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "the counter is never listed";

  // Ids are used as given, not trimmed.
  ASSERT_FALSE(repo_->Save(Context(), tenant_, sample(" vm-3", "x", std::nullopt)));
  EXPECT_FALSE(*repo_->Get(Context(), tenant_, "vm-3"));
  EXPECT_TRUE(*repo_->Get(Context(), tenant_, " vm-3"));
  EXPECT_FALSE(*repo_->Delete(Context(), tenant_, "vm-3"));
  EXPECT_TRUE(*repo_->Delete(Context(), tenant_, " vm-3"));
  EXPECT_FALSE(*repo_->Delete(Context(), tenant_, " vm-3"));
}

TEST_F(Consumables, NextSequence) {
  // Each want is the larger of the counter and the highest "vm-" number, plus one. Counter 5 with
  // "vm-9" gives 10, and counter 12 with "vm-3" gives 13. "vm-+007" reads as 7 and beats
  // "vm-0004", so the next is 8. The ignored ids leave both at zero, which gives 1.
  const struct {
    const char* name;
    const char* counter;  // nullptr: none stored
    std::vector<std::string> ids;
    std::int64_t want;
  } cases[] = {
      {"first", nullptr, {}, 1},
      {"stored number ahead", R"({"record":"sequence","reserved":5})", {"vm-9"}, 10},
      {"counter ahead", R"({"record":"sequence","reserved":12})", {"vm-3"}, 13},
      {"leading zeros and plus", nullptr, {"vm-+007", "vm-0004"}, 8},
      {"ignored ids", nullptr, {"VM-3", "vm-0", "vm-7a", "vm--5", "vm-", "vm-1_0", "xvm-9", "vm- 4"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant of its own for each case, so ids and counters of one case cannot raise the numbers
    // of the next.
    const tenant::ID t = FreshTenant();
    if (c.counter) Seed(t, store::kConsumables, "sequence:vm", c.counter);
    for (const std::string& id : c.ids) Seed(t, store::kConsumables, id, json::Marshal(sample(id, "x", 1)).value());
    auto n = repo_->NextSequence(Context(), t);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.want);
    EXPECT_EQ(stored(t, "sequence:vm"), Sprintf(R"({"record":"sequence","reserved":%d})", c.want));
    // No consumable is saved between the two draws, so the second can only be higher if the first
    // one was recorded in the counter.
    auto again = repo_->NextSequence(Context(), t);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.want + 1);
  }
}

TEST_F(Consumables, Failures) {
  // An unreadable counter, a stored consumable that does not decode, and a number beyond any next one.
  const tenant::ID badCounter = FreshTenant();
  // reserved is a string where a number is needed, so decoding the counter fails.
  Seed(badCounter, store::kConsumables, "sequence:vm", R"({"record":"sequence","reserved":"x"})");
  auto n = repo_->NextSequence(Context(), badCounter);
  ASSERT_FALSE(n);
  EXPECT_TRUE(apperr::HasCode(n.error(), "internal.error"));
  // The wrapped text must survive the conversion to an application error, so that the cause can
  // still be read.
  EXPECT_NE(n.error().Text().find("consumables: unreadable reservation: "), std::string::npos) << n.error().Text();

  const tenant::ID full = FreshTenant();
  // The id carries the largest 64-bit signed number while the payload says "vm-1": the floor goes
  // by the document id. No number follows it, so the draw must fail and not wrap round to a
  // negative one.
  Seed(full, store::kConsumables, "vm-9223372036854775807", json::Marshal(sample("vm-1", "x", 1)).value());
  auto top = repo_->NextSequence(Context(), full);
  ASSERT_FALSE(top);
  EXPECT_TRUE(apperr::HasCode(top.error(), "internal.error")) << top.error().Text();

  Seed(tenant_, store::kConsumables, "vm-1", json::Marshal(sample("vm-1", "a", 1)).value());
  // The price is text. One such document fails the whole List, although "vm-1" before it is
  // readable.
  Seed(tenant_, store::kConsumables, "vm-2", R"({"id":"vm-2","pricePerUnit":"teuer"})");
  auto list = repo_->List(Context(), tenant_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(apperr::HasCode(list.error(), "internal.error")) << list.error().Text();
  auto get = repo_->Get(Context(), tenant_, "vm-2");
  ASSERT_FALSE(get);
  EXPECT_TRUE(apperr::HasCode(get.error(), "internal.error"));

  auto noTenant = repo_->List(Context(), tenant::ID());
  ASSERT_FALSE(noTenant);
  EXPECT_TRUE(apperr::HasCode(noTenant.error(), "tenant.unknown"));
  EXPECT_TRUE(apperr::HasCode(repo_->NextSequence(Context(), tenant::ID()).error(), "tenant.unknown"));
}

TEST_F(Consumables, ListsEveryPage) {
  // More than a page, so the cursor is followed.
  for (int i = 1; i <= 205; ++i) ASSERT_FALSE(repo_->Save(Context(), tenant_, sample(Sprintf("vm-%d", i), "x", 1)));
  auto list = repo_->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 205u);
  // Creation order puts "vm-205" last, on the second page.
  EXPECT_EQ(list->back().ID, "vm-205");
  // Save does not move the counter, so 206 comes from the scan alone. A scan that stopped after
  // the first 200 would give 201.
  auto n = repo_->NextSequence(Context(), tenant_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 206) << "the floor walks every page";
}

TEST_F(Consumables, ConcurrentReservationsNeverShareANumber) {
  constexpr int kPerThread = 10;
  const auto all = repotest::DrawTwoAtOnce(kPerThread, [&] { return repo_->NextSequence(Context(), tenant_); });
  // Two callers with ten draws each give 20 numbers. 20 distinct values mean that none was shared,
  // and a last value of 20 that none was skipped.
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 2u * kPerThread) << "no number twice";
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.rbegin(), 2 * kPerThread);
}

}  // namespace
}  // namespace veltrano::repository::consumables
