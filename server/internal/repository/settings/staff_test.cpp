// Staff records on the real store: ids, the stored form, read-modify-write under concurrency and paging.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/settings/testing.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::settings {
namespace {

namespace storetest = store::storetest;
using testing::codeOf;

constexpr auto kFilling = Position::kFilling;
constexpr auto kShipping = Position::kShipping;
constexpr auto kPharmacist = Position::kPharmacist;

// The two placeholders keep an error without application details apart from one that merely lacks
// the parameter. Integers come back in decimal, so a limit of 128 compares as "128".
std::string paramText(const Error& err, std::string_view name) {
  auto app = apperr::From(err);
  if (!app) return "<no application error>";
  const apperr::ParamValue* v = app->Params().Find(name);
  if (v == nullptr) return "<absent>";
  if (v->kind() == apperr::ParamValue::Kind::Int) return std::to_string(v->AsInt());
  return v->AsString();
}

// Adds a view of the raw stored payload and a repository that counts its writes to the shared
// fixture, so tests can check what reached the store and not only what the repository answers.
class StaffRecords : public testing::RepositoryTest {
 protected:
  // The payload stored for id, or "<absent>".
  std::string stored(const tenant::ID& t, std::string_view id) {
    // Goes to the store directly, past the trimming and decoding in the repository; the id has to
    // be given exactly as stored.
    auto rec = store_->Documents().Get(Context(), t, store::kStaff, id);
    return rec ? rec->Payload : "<absent>";
  }
  // A repository over the real store whose writes are counted.
  std::shared_ptr<Repository> counting(std::atomic<int>& writes) {
    // Counts attempts before their outcome is known; the default Action adds no failure of its
    // own. The counter is held by reference and has to outlive the returned repository.
    auto hooked = std::make_shared<storetest::HookStore>(store_, [&writes](const storetest::Call& call) {
      if (call.op == "Put" || call.op == "Delete") ++writes;
      return storetest::Action{};
    });
    return New(hooked);
  }
};

TEST_F(StaffRecords, AccountIDIsTrimmedAndBounded) {
  // SaveEmployee returns an Error, which is false when there is none, so ASSERT_FALSE here means
  // that the save worked.
  ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {" a1 ", "hash", {kShipping}}));
  EXPECT_EQ(stored(tenant_, "a1"), R"({"pinHash":"hash","positions":["versand"]})");
  // Tab and newline are trimmed as well as spaces, so this finds the record saved as " a1 ".
  auto found = repo_->Employee(Context(), tenant_, "\ta1\n");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (Employee{"a1", "hash", {kShipping}}));

  // Exactly at the limit; the cases below take one byte more.
  const std::string longest(128, 'x');
  ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {longest, "h", {}}));
  EXPECT_TRUE(repo_->Employee(Context(), tenant_, longest));

  // Every operation checks the id before the store is asked anything.
  auto hooked =
      std::make_shared<storetest::HookStore>(store_, [](const storetest::Call&) { return storetest::Action{}; });
  auto repo = New(hooked);
  // Stands in for a change that must not run: the id is refused before the transaction begins.
  // Should it run after all, the test fails.
  const auto never = [](const Employee&, bool) -> Result<EmployeeUpdate> {
    ADD_FAILURE() << "change ran";
    return EmployeeUpdate{};
  };
  struct Case {
    std::string id;
    std::string code;
  };
  // The last id is 131 bytes with its spaces and 129 without. It is still too long after trimming,
  // so the refusal does not come from the padding.
  for (const Case& c : {Case{"   ", "validation.required"}, Case{"", "validation.required"},
                        Case{std::string(129, 'x'), "validation.too_long"},
                        Case{" " + std::string(129, 'y') + " ", "validation.too_long"}}) {
    // The same bad id goes through the four operations that take one, and they have to agree on
    // code and parameters.
    const Error errs[] = {
        repo->Employee(Context(), tenant_, c.id).error(),
        repo->SaveEmployee(Context(), tenant_, {c.id, "h", {}}),
        repo->ChangeEmployee(Context(), tenant_, c.id, never).error(),
        repo->DeleteEmployee(Context(), tenant_, c.id),
    };
    for (const Error& err : errs) {
      EXPECT_EQ(codeOf(err), c.code) << c.id;
      EXPECT_EQ(paramText(err, "field"), "accountId");
      // Only the length error names a limit; a missing id carries the field alone.
      EXPECT_EQ(paramText(err, "max"), c.code == "validation.too_long" ? "128" : "<absent>");
    }
  }
  // Reads would be counted here as well, so 0 shows that the store was not asked at all.
  EXPECT_EQ(hooked->Calls(), 0);
}

TEST_F(StaffRecords, StoredFormOfPositions) {
  struct Case {
    std::vector<Position> positions;
    std::string payload;
  };
  // The order given is the order stored, not that of the codes: kPharmacist (4) stays ahead of
  // kFilling (1). Repeats are kept, and no positions are written as an empty list, not left out.
  const Case cases[] = {
      {{kPharmacist, kFilling}, R"({"pinHash":"$argon2id$x","positions":["apotheker","abfueller"]})"},
      {{}, R"({"pinHash":"$argon2id$x","positions":[]})"},
      {{kShipping, kShipping}, R"({"pinHash":"$argon2id$x","positions":["versand","versand"]})"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {"acc", "$argon2id$x", c.positions}));
    EXPECT_EQ(stored(tenant_, "acc"), c.payload);
    // Reading back has to give the same vector, so encoding and decoding are checked against each
    // other.
    auto back = repo_->Employee(Context(), tenant_, "acc");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Positions, c.positions);
  }
  EXPECT_EQ(String(kFilling), "abfueller");
  // 3 is the bits of kFilling and kShipping together. A Position is one code and not a set, so the
  // combination has no word.
  EXPECT_EQ(String(static_cast<Position>(3)), "");
}

TEST_F(StaffRecords, ReadingSkipsWordsThatNameNoPosition) {
  struct Case {
    std::string payload;
    std::vector<Position> want;
  };
  // "chef" is unknown and "Versand" differs in its capital letter, so both are passed over while
  // the words around them keep their order and repeats. A null or missing list reads as no
  // positions.
  const Case cases[] = {
      {R"({"pinHash":"h","positions":["apotheker","chef","versand"]})", {kPharmacist, kShipping}},
      {R"({"pinHash":"h","positions":["Versand","versand","abfueller","versand"]})", {kShipping, kFilling, kShipping}},
      {R"({"pinHash":"h","positions":null})", {}},
      {R"({"pinHash":"h"})", {}},
  };
  for (const Case& c : cases) {
    // Seeding writes the payload as it stands, which allows forms that SaveEmployee would never
    // produce.
    Seed(tenant_, store::kStaff, "r", c.payload);
    auto e = repo_->Employee(Context(), tenant_, "r");
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->Positions, c.want) << c.payload;
    EXPECT_EQ(e->AccountID, "r");
  }
  // Unknown words are tolerated but a wrong shape is not: a string where the list belongs fails to
  // decode and is an internal error, since the caller did not cause it.
  Seed(tenant_, store::kStaff, "r", R"({"pinHash":"h","positions":"apotheker"})");
  auto bad = repo_->Employee(Context(), tenant_, "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "internal.error");
  // The listing decodes with the same rules, so this one record fails all of it.
  auto all = repo_->Employees(Context(), tenant_, {});
  ASSERT_FALSE(all);
  EXPECT_EQ(codeOf(all.error()), "internal.error");
}

TEST_F(StaffRecords, InvalidPositionIsRefusedFirst) {
  // No bit, two bits together, and a single bit that has no position: none of them is in the table
  // of words.
  for (auto bad : {static_cast<Position>(0), static_cast<Position>(3), static_cast<Position>(8)}) {
    // Even a missing pharmacy comes second to the caller's bad position.
    Error err = repo_->SaveEmployee(Context(), tenant::ID(), {"a", "h", {kFilling, bad}});
    // The tenant is empty as well, which alone would give internal.error. The malformed code shows
    // that the positions are checked first.
    EXPECT_EQ(codeOf(err), "validation.malformed");
    EXPECT_EQ(paramText(err, "field"), "positions");
    EXPECT_EQ(codeOf(repo_->SaveEmployee(Context(), tenant_, {"a", "h", {bad}})), "validation.malformed");
  }
  // The valid kFilling next to the bad code was not saved on its own either.
  EXPECT_EQ(stored(tenant_, "a"), "<absent>");
}

TEST_F(StaffRecords, SaveOverwritesAndMissingRecordsAreNotFound) {
  auto missing = repo_->Employee(Context(), tenant_, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "resource.not_found");
  // The store's own error remains reachable under the application code.
  EXPECT_TRUE(errors::Is(missing.error(), store::kErrNotFound));
  EXPECT_EQ(codeOf(repo_->DeleteEmployee(Context(), tenant_, "ghost")), "resource.not_found");

  // Two saves under one id need no version, and the second replaces the record whole: hash and
  // positions both come from it.
  ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {"p", "first", {kFilling}}));
  ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {"p", "second", {kPharmacist}}));
  EXPECT_EQ(*repo_->Employee(Context(), tenant_, "p"), (Employee{"p", "second", {kPharmacist}}));
  // Deleting trims the id in the same way as saving and reading.
  ASSERT_FALSE(repo_->DeleteEmployee(Context(), tenant_, " p "));
  EXPECT_EQ(codeOf(repo_->Employee(Context(), tenant_, "p").error()), "resource.not_found");

  // The id is valid in each call below, so only the missing tenant can be the reason for the
  // refusal.
  const tenant::ID none;
  EXPECT_EQ(codeOf(repo_->Employee(Context(), none, "p").error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->SaveEmployee(Context(), none, {"p", "h", {}})), "internal.error");
  EXPECT_EQ(codeOf(repo_->DeleteEmployee(Context(), none, "p")), "internal.error");
  EXPECT_EQ(codeOf(repo_->Employees(Context(), none, {}).error()), "internal.error");
  // This change would succeed if it ran, so the error can only come from the tenant check.
  auto change = repo_->ChangeEmployee(Context(), none, "p", [](const Employee& e, bool) -> Result<EmployeeUpdate> {
    return EmployeeUpdate{e, false};
  });
  EXPECT_EQ(codeOf(change.error()), "internal.error");
  EXPECT_TRUE(errors::Is(change.error(), store::kErrMissingTenantScope));
}

TEST_F(StaffRecords, ChangeOfAnAbsentRecord) {
  // Declared ahead of the repository, whose hook keeps a reference to it.
  std::atomic<int> writes = 0;
  auto repo = counting(writes);

  // Removing what does not exist answers removed and writes nothing.
  auto removed = repo->ChangeEmployee(Context(), tenant_, " new ", [](const Employee& cur, bool exists) {
    EXPECT_FALSE(exists);
    // The change sees the trimmed id and otherwise an empty employee, not the text the caller
    // passed.
    EXPECT_EQ(cur, (Employee{"new", "", {}}));
    return Result<EmployeeUpdate>(EmployeeUpdate{cur, true});
  });
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(removed->Remove);
  // The count settles it: an attempted delete would have been counted even if it found nothing.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(stored(tenant_, "new"), "<absent>");

  // A change cannot rename: the record is written under the requested id.
  auto created = repo->ChangeEmployee(Context(), tenant_, "new", [](const Employee&, bool) {
    return Result<EmployeeUpdate>(EmployeeUpdate{Employee{"someone-else", "h", {kPharmacist}}, false});
  });
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(created->Remove);
  // The answer holds the corrected id as well, so it equals what was stored and not what the
  // change returned.
  EXPECT_EQ(created->Employee, (Employee{"new", "h", {kPharmacist}}));
  EXPECT_EQ(stored(tenant_, "new"), R"({"pinHash":"h","positions":["apotheker"]})");
  EXPECT_EQ(stored(tenant_, "someone-else"), "<absent>");
}

TEST_F(StaffRecords, ChangeOfAStoredRecord) {
  ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {"e", "h1", {kFilling}}));
  auto changed = repo_->ChangeEmployee(Context(), tenant_, "e", [](const Employee& cur, bool exists) {
    EXPECT_TRUE(exists);
    // Starts from the current record, because what a change returns replaces the stored one whole;
    // a fresh Employee would lose the hash.
    Employee next = cur;
    next.Positions.push_back(kShipping);
    return Result<EmployeeUpdate>(EmployeeUpdate{next, false});
  });
  ASSERT_TRUE(changed) << changed.error().Text();
  // The hash h1 survived and "versand" was added behind "abfueller".
  EXPECT_EQ(stored(tenant_, "e"), R"({"pinHash":"h1","positions":["abfueller","versand"]})");

  // Refusals of the change itself, and its bad positions, leave the record as it was.
  const Error refusal = apperr::Forbidden("authz.forbidden");
  struct Case {
    EmployeeChange change;
    std::string code;
  };
  const Case cases[] = {
      {[&](const Employee&, bool) -> Result<EmployeeUpdate> { return Fail(refusal); }, "authz.forbidden"},
      {[](const Employee& cur, bool) -> Result<EmployeeUpdate> {
         // 16 is outside the table of words. The new hash "x" goes with it, so a partial write
         // would show in the comparison after the loop.
         return EmployeeUpdate{Employee{cur.AccountID, "x", {static_cast<Position>(16)}}, false};
       },
       "validation.malformed"},
  };
  for (const Case& c : cases) {
    auto r = repo_->ChangeEmployee(Context(), tenant_, "e", c.change);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
  }
  EXPECT_EQ(stored(tenant_, "e"), R"({"pinHash":"h1","positions":["abfueller","versand"]})");

  auto removed = repo_->ChangeEmployee(Context(), tenant_, "e", [](const Employee& cur, bool) {
    return Result<EmployeeUpdate>(EmployeeUpdate{cur, true});
  });
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(removed->Remove);
  // After a removal the answer carries the employee the change returned, here the record as it was
  // before the delete.
  EXPECT_EQ(removed->Employee.PINHash, "h1");
  EXPECT_EQ(stored(tenant_, "e"), "<absent>");
}

TEST_F(StaffRecords, ChangeNeverOverwritesAConcurrentWriterUnseen) {
  // A store of its own for the second writer, so that its save is not part of the transaction that
  // ChangeEmployee has open on store_.
  auto second = OpenApp();
  ASSERT_TRUE(second);
  auto other = New(second);
  // Both ways to lose the race: with a record stored, the write expects the version that was read;
  // without one, it expects that there is still none.
  for (const bool seeded : {true, false}) {
    SCOPED_TRACE(seeded ? "record stored before" : "record absent before");
    const tenant::ID t = FreshTenant();
    if (seeded) {
      ASSERT_FALSE(repo_->SaveEmployee(Context(), t, {"c", "h0", {kFilling}}));
    }
    // One entry for each run of the change, holding the hash it was given. This tells whether the
    // store repeated the transaction.
    std::vector<std::string> seen;
    auto r = repo_->ChangeEmployee(Context(), t, "c", [&](const Employee& cur, bool) -> Result<EmployeeUpdate> {
      seen.push_back(cur.PINHash);
      // The other writer commits between this run's read and its write.
      if (seen.size() == 1) {
        EXPECT_FALSE(other->SaveEmployee(Context(), t, {"c", "other", {kShipping}}));
      }
      // Builds on the hash just read, so the stored text shows which state the change started
      // from: "h0+mine" would mean that the other writer was overwritten.
      return EmployeeUpdate{Employee{cur.AccountID, cur.PINHash + "+mine", cur.Positions}, false};
    });
    auto now = repo_->Employee(Context(), t, "c");
    ASSERT_TRUE(now);
    // Either ending is correct: the store repeats the transaction or reports the conflict. In both
    // the other writer's save must not be lost.
    if (r) {
      // The first run cannot have been the one that was written, as its read came before the other
      // save.
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.back(), "other");
      // The repeated run read "other" and appended to it, and the positions are the other
      // writer's, taken over from the second read.
      EXPECT_EQ(*now, (Employee{"c", "other+mine", {kShipping}}));
    } else {
      EXPECT_EQ(codeOf(r.error()), "resource.conflict") << r.error().Text();
      // After a conflict nothing of this change may remain.
      EXPECT_EQ(*now, (Employee{"c", "other", {kShipping}}));
    }
  }
  (void)second->Close();
}

TEST_F(StaffRecords, ChangeMapsStoreFailures) {
  struct Case {
    Error fail;
    std::string code;
  };
  // The first three wrap their cause, so they are recognised through the chain and not by
  // comparing the text. They mean that the record moved under the change; any other failure is
  // internal.
  const Case cases[] = {
      {errors::Errorf("postgres: put: %w", store::kErrVersionConflict), "resource.conflict"},
      {errors::Errorf("postgres: put: %w", store::kErrAlreadyExists), "resource.conflict"},
      {errors::Errorf("postgres: put: %w", store::kErrNotFound), "resource.conflict"},
      {errors::New("disk on fire"), "internal.error"},
  };
  for (const Case& c : cases) {
    auto hooked = std::make_shared<storetest::HookStore>(store_, [&](const storetest::Call& call) {
      storetest::Action a;
      // Only writes fail. The read goes through and finds no record, so the change runs and the
      // failure arises at the put.
      if (call.op == "Put") a.fail = c.fail;
      return a;
    });
    auto r = New(hooked)->ChangeEmployee(Context(), tenant_, "m", [](const Employee& cur, bool) {
      return Result<EmployeeUpdate>(EmployeeUpdate{cur, false});
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code) << c.fail.Text();
    // The mapping replaces the code but keeps the cause for whoever inspects the error.
    EXPECT_TRUE(errors::Is(r.error(), c.fail));
  }
}

// Reduces a page to its ids in order, so that one comparison covers both which records came back
// and how they are sorted.
std::vector<std::string> idsOf(const EmployeePage& p) {
  std::vector<std::string> ids;
  for (const auto& e : p.Employees) ids.push_back(e.AccountID);
  return ids;
}

TEST_F(StaffRecords, PagesInAccountIDOrder) {
  // Created out of order, so that creation order is not what the pages follow.
  for (const char* id : {"b", "c", "a"}) ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {id, "h", {}}));
  struct Case {
    EmployeeQuery query;
    std::vector<std::string> ids;
    std::string next;
  };
  // Limits below 1 take the default. Limit 3 fits the three records exactly and names no next
  // page, while limit 2 stops at "b" and names it. "aa" is not stored and still starts at "b", and
  // from the last id on the page is empty.
  const Case cases[] = {
      {{0, ""}, {"a", "b", "c"}, ""}, {{-5, ""}, {"a", "b", "c"}, ""},
      {{3, ""}, {"a", "b", "c"}, ""}, {{2, ""}, {"a", "b"}, "b"},
      {{2, "b"}, {"c"}, ""},          {{1, "a"}, {"b"}, "b"},
      {{5, "aa"}, {"b", "c"}, ""},    {{5, "c"}, {}, ""},
      {{5, "zzz"}, {}, ""},
  };
  for (const Case& c : cases) {
    auto page = repo_->Employees(Context(), tenant_, c.query);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(idsOf(*page), c.ids) << c.query.Limit << " after " << c.query.After;
    EXPECT_EQ(page->NextAfter, c.next) << c.query.Limit << " after " << c.query.After;
  }
  // Three records exist under the other tenant, so this also shows that a listing stays within its
  // own.
  auto empty = repo_->Employees(Context(), FreshTenant(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Employees.empty());
}

TEST_F(StaffRecords, ReadsEveryStorePage) {
  // More records than one list page of the store holds, and more than the default page size.
  constexpr int kCount = 230;
  std::vector<std::string> want;
  // Saved from s229 down to s000, so the order of creation is the reverse of the order expected.
  for (int i = kCount - 1; i >= 0; --i) {
    // Padding to three digits makes byte order equal to numeric order; without it "s10" would come
    // before "s2".
    const std::string id = Sprintf("s%03d", i);
    ASSERT_FALSE(repo_->SaveEmployee(Context(), tenant_, {id, "h", {kFilling}}));
    want.push_back(id);
  }
  std::sort(want.begin(), want.end());
  auto first = repo_->Employees(Context(), tenant_, {0, ""});
  ASSERT_TRUE(first) << first.error().Text();
  // Limit 0 falls back to 100, although the 230 records were all read.
  EXPECT_EQ(first->Employees.size(), 100u);
  // The ids count from 0, so the hundredth is s099, and the next page would start after it.
  EXPECT_EQ(first->NextAfter, want[99]);
  // The limit is above the total, so the result needs the first 200 records and the 30 behind the
  // store's cursor, and there is no next page.
  auto all = repo_->Employees(Context(), tenant_, {1000, ""});
  ASSERT_TRUE(all);
  EXPECT_EQ(idsOf(*all), want);
  EXPECT_EQ(all->NextAfter, "");
}

}  // namespace
}  // namespace veltrano::repository::settings
