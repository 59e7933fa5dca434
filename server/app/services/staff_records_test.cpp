/*
 * Checks the position and entry conversions and the null repository without a database, then runs
 * the opened dependencies against a migrated store. The StaffRecordsPg fixture keeps both the
 * repository and the dependencies built over it, so a test can write through one and read through
 * the other. The last test is a sequence on one account, acc-1, where each step relies on what the
 * step before left stored.
 */
#include "server/app/services/staff_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/scale/wiring.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/staff.h"
#include "server/internal/httpapi/staff_routes.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using repository::settings::Employee;
using repository::settings::Position;

TEST(StaffConversions, PositionsByNumberOthersDropped) {
  // The unknown 3 stands between two known positions, so the expected {4, 1} shows that it is
  // dropped and that the rest is not sorted.
  const Employee stored{"acc-1", "hash", {Position::kPharmacist, static_cast<Position>(3), Position::kFilling}};
  const httpapi::StaffEntry entry = staffEntryOf(stored);
  EXPECT_EQ(entry.AccountID, "acc-1");
  EXPECT_EQ(entry.PINHash, "hash");
  EXPECT_EQ(entry.Positions, (std::vector<int>{4, 1}));

  // The way back drops 9 in the same manner, and an empty PIN hash passes through as it is.
  const Employee back = storedEmployeeOf({"acc-2", "", {2, 9}});
  EXPECT_EQ(back, (Employee{"acc-2", "", {Position::kShipping}}));
  // Ties the number 2 to the repository's own text for the shipping position.
  EXPECT_EQ(repository::settings::String(back.Positions[0]), "versand");

  // 3 and 5 are sums of known positions (1 + 2 and 1 + 4) and must still be refused, as positions
  // are single values and not bit sets.
  for (int n : {0, 3, 5, 8, -1, 256}) {
    EXPECT_FALSE(storedPositionOf(n)) << n;
    EXPECT_FALSE(staffPositionOf(static_cast<Position>(n))) << n;
  }
}

TEST(OpenStaff, NeedsTheSettingsRepository) {
  // The key has a valid length of 32 bytes, so only the missing repository can cause the failure.
  auto none = openStaff(nullptr, std::string(32, 'k'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "app: the station surface needs the pharmacy's staff records");
}

// Opens the staff dependencies over the fixture's store before each test.
class StaffRecordsPg : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::settings::Repository>(store_);
    auto deps = openStaff(repo_, std::string(32, 'k'));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use deps_
    // without checking it again.
    ASSERT_TRUE(deps) << deps.error().Text();
    deps_ = *deps;
  }
  std::shared_ptr<repository::settings::Repository> repo_;
  httpapi::StaffDeps deps_;
};

TEST_F(StaffRecordsPg, OpenedAsTheStationSurfaceNeeds) {
  EXPECT_FALSE(deps_.ManagementPINOnly);
  EXPECT_TRUE(deps_.Records);
  EXPECT_TRUE(deps_.Tokens);
  ASSERT_TRUE(deps_.Throttle);
  EXPECT_EQ(deps_.Throttle->Kind(), auth::Kind::Password);
  ASSERT_TRUE(deps_.Timeouts);
  // Compared with the repository's answer and not with a fixed duration, so the test does not
  // depend on the configured lifetime.
  auto lifetime = deps_.Timeouts->StationPINTimeout(Context(), tenant_);
  auto stored = repo_->StationPINTimeout(Context(), tenant_);
  ASSERT_TRUE(lifetime && stored);
  EXPECT_EQ(*lifetime, *stored);

  // One byte below the minimum. Comparing with the signer's own text shows that openStaff passes
  // the error on unchanged.
  auto shortKey = openStaff(repo_, std::string(31, 'k'));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Text(), auth::NewStaffSigner(std::string(31, 'k')).error().Text());
}

// A PIN set through the staff administration is what the check-in and the scale station read.
TEST_F(StaffRecordsPg, APINSetIsReadByTheEntryAndTheStationCheck) {
  // Positions go in by name, pharmacist first, and are read back below as {1, 4}, filling first.
  auto set =
      httpapi::AdministerPIN(deps_, Context(), {tenant_, "acc-7", std::string("4711"), {"pharmacist", "filling"}});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_FALSE(set->Removed);

  auto entry = deps_.Records->Entry(Context(), tenant_, "acc-7");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->AccountID, "acc-7");
  EXPECT_FALSE(entry->PINHash.empty());
  EXPECT_EQ(entry->Positions, (std::vector<int>{1, 4}));
  auto employee = repo_->Employee(Context(), tenant_, "acc-7");
  ASSERT_TRUE(employee);
  EXPECT_EQ(employee->Positions, (std::vector<Position>{Position::kFilling, Position::kPharmacist}));

  auto all = deps_.Records->Entries(Context(), tenant_);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  // The list and the single read must agree on the hash, as both convert the same stored record.
  EXPECT_EQ((*all)[0].PINHash, entry->PINHash);

  weighingParts parts;
  // The scale station gets the same signer and records as the API, so a token issued here is
  // checked against the PIN set above.
  parts.StaffSigner = deps_.Tokens;
  parts.Staff = deps_.Records;
  auto stations = weighingDeps(parts).Stations;
  ASSERT_TRUE(stations);
  // Issued with the hash just read from the entry, not with the PIN itself.
  auto token = deps_.Tokens->Issue({"acc-7", tenant_, entry->PINHash});
  ASSERT_TRUE(token) << token.error().Text();
  auto op = stations->StationOperator(Context(), tenant_, *token);
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(*op, "acc-7");

  EXPECT_TRUE(apperr::HasCode(deps_.Records->Entry(Context(), tenant_, "acc-8").error(), "resource.not_found"));
}

TEST_F(StaffRecordsPg, ChangesKeepTheAccountAndRemoveEmptyEntries) {
  // Nothing stored and an empty result: nothing is written.
  int runs = 0;
  // The callback runs even though nothing is stored: it is given an entry with the requested
  // account id and no other content.
  auto nothing = deps_.Records->ChangeEntry(Context(), tenant_, "acc-1", [&](const httpapi::StaffEntry& current) {
    ++runs;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void and this lambda
    // returns an entry.
    EXPECT_EQ(current.AccountID, "acc-1");
    EXPECT_TRUE(current.PINHash.empty() && current.Positions.empty());
    return current;
  });
  ASSERT_TRUE(nothing) << nothing.error().Text();
  // One run is enough without a conflict.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(apperr::HasCode(repo_->Employee(Context(), tenant_, "acc-1").error(), "resource.not_found"));

  // A change that names another account still changes this one.
  auto moved = deps_.Records->ChangeEntry(Context(), tenant_, "acc-1", [](const httpapi::StaffEntry&) {
    // Two deviations in one change: a foreign account id, and position 9, which the store does not
    // know.
    return httpapi::StaffEntry{"acc-2", "hash-1", {2, 9}};
  });
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->AccountID, "acc-1");
  EXPECT_EQ(moved->Positions, (std::vector<int>{2, 9})) << "the caller gets the result as changed";
  // The stored record has lost the 9 but kept the hash, under the id that was asked for.
  EXPECT_EQ(repo_->Employee(Context(), tenant_, "acc-1").value(), (Employee{"acc-1", "hash-1", {Position::kShipping}}));
  EXPECT_TRUE(apperr::HasCode(repo_->Employee(Context(), tenant_, "acc-2").error(), "resource.not_found"));

  // Clearing PIN and positions removes the record.
  auto cleared = deps_.Records->ChangeEntry(Context(), tenant_, "acc-1", [](const httpapi::StaffEntry& current) {
    return httpapi::StaffEntry{current.AccountID, "", {}};
  });
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(apperr::HasCode(repo_->Employee(Context(), tenant_, "acc-1").error(), "resource.not_found"));

  // The account id's own refusal gives an empty entry.
  auto blank = deps_.Records->ChangeEntry(Context(), tenant_, "  ", [](const httpapi::StaffEntry& e) { return e; });
  // The repository's refusal reaches the caller as an error, and the prepared entry is not
  // returned.
  ASSERT_FALSE(blank);
  EXPECT_TRUE(apperr::HasCode(blank.error(), "validation.required")) << blank.error().Text();
}

}  // namespace
}  // namespace veltrano::app
