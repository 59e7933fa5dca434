// Print receipts on the real store: one receipt and at most one print log entry per attempt key.
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::printing {
namespace {

// Runs the repository against a real store and counts journal rows and log entries after each
// scenario. Key and Printed give a valid pair that tests alter in one respect, so that a refusal
// can be traced to that change. The scenarios cover repeats, conflicts, invalid input, unlogged
// states, two racing threads, a competitor injected through a store hook, and rows written by
// hand. Most take a fresh tenant for each round, which lets them share one attempt ID and expect
// the first log number, "pl-1", again.
const std::string kID = "0123456789abcdef0123456789abcdef";
// The last argument is in nanoseconds: 120000000 is 0.12 s, which appears as "07.12Z" in the
// hand-written rows.
const time::Time kAt = time::Date(2026, 3, 4, 5, 6, 7, 120000000);

// The workstation is empty, so a valid completion for this key must name "dev-1" as its station.
PrintAttemptKey Key() { return PrintAttemptKey{kID, "dev-1", "", "u-1", "g-1"}; }

PrintCompletion Printed() {
  PrintCompletion c;
  c.RequestDigest = std::string(64, 'a');
  c.DocumentDigest = std::string(64, 'b');
  c.State = std::string(kStatePrinted);
  c.Attempt.OrderNumber = "A-1";
  c.Attempt.DocType = "label";
  c.Attempt.Printer = "Zebra";
  c.Attempt.StationID = "dev-1";
  c.Attempt.Copies = 1;
  c.Attempt.OK = true;
  return c;
}

// Sets OK along with the state, because validate refuses a completion in which the two disagree.
PrintCompletion InState(std::string_view state) {
  PrintCompletion c = Printed();
  c.State = std::string(state);
  c.Attempt.OK = state == kStatePrinted;
  return c;
}

class Receipts : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may have skipped or failed the test, and then there may be no store to build
    // on.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }
  // Counts every row under the reference, not just the latest, so a second append would show. A
  // failed read is recorded as a test failure and gives 0.
  std::size_t Rows(const tenant::ID& t, const std::string& id = kID) {
    auto rows = store_->Journal().ReadByRef(Context(), t, std::string(kReceiptRefPrefix) + id);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? rows->size() : 0;
  }
  std::size_t LogEntries(const tenant::ID& t) {
    auto page = repo_->List(Context(), t, Query{500, "", false});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->Entries.size() : 0;
  }
  // Goes past the repository, so rows it would refuse to write can be stored.
  void Append(const tenant::ID& t, const std::string& row) {
    auto e = store_->Journal().Append(Context(), t, std::string(kReceiptRefPrefix) + kID, row);
    ASSERT_TRUE(e) << e.error().Text();
  }

  std::shared_ptr<Repository> repo_;
};

TEST_F(Receipts, TheSameReportTwiceGivesTheFirstReceipt) {
  const tenant::ID t = FreshTenant();
  auto first = repo_->RecordOnce(Context(), t, Key(), Printed(), kAt);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Entry);
  EXPECT_EQ(first->Entry->ID, "pl-1");
  EXPECT_EQ(first->At, kAt);
  // The later time must leave no trace: the answer carries the first receipt's time and entry, and
  // neither count grows.
  auto again = repo_->RecordOnce(Context(), t, Key(), Printed(), kAt.Add(std::chrono::minutes(5)));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->At, first->At);
  ASSERT_TRUE(again->Entry);
  EXPECT_EQ(again->Entry->ID, "pl-1");
  EXPECT_EQ(Rows(t), 1u);
  EXPECT_EQ(LogEntries(t), 1u);
  auto read = repo_->ReadReceipt(Context(), t, Key());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Completion.RequestDigest, Printed().RequestDigest);
}

TEST_F(Receipts, AnotherKeyOrCompletionForTheSameIDConflicts) {
  const tenant::ID t = FreshTenant();
  ASSERT_TRUE(repo_->RecordOnce(Context(), t, Key(), Printed(), kAt));
  const struct {
    const char* name;
    PrintAttemptKey key;
    PrintCompletion completion;
  } cases[] = {
      {"generation", {kID, "dev-1", "", "u-1", "g-2"}, Printed()},
      {"user", {kID, "dev-1", "", "u-2", "g-1"}, Printed()},
      {"device",
       {kID, "dev-2", "", "u-1", "g-1"},
       [] {
         // The station follows the changed device. Otherwise validate would refuse the report as
         // invalid before the stored key was compared.
         auto c = Printed();
         c.Attempt.StationID = "dev-2";
         return c;
       }()},
      {"workstation",
       {kID, "dev-1", "ws-1", "u-1", "g-1"},
       [] {
         // With a workstation in the key, the station must be "ws-1" even though the device is
         // unchanged.
         auto c = Printed();
         c.Attempt.StationID = "ws-1";
         return c;
       }()},
      {"state", Key(), InState(kStateFailed)},
      {"document digest", Key(),
       [] {
         auto c = Printed();
         c.DocumentDigest = std::string(64, 'c');
         return c;
       }()},
  };
  // Each case is valid in itself and so reaches the stored row. The first four fail there on the
  // key, the last two on the completion's bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = repo_->RecordOnce(Context(), t, c.key, c.completion, kAt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrReceiptConflict)) << r.error().Text();
  }
  // Reading conflicts too: the reference holds only the ID, so the row of generation "g-1" is
  // found and then refused for "g-2".
  auto other = repo_->ReadReceipt(Context(), t, PrintAttemptKey{kID, "dev-1", "", "u-1", "g-2"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrReceiptConflict));
  EXPECT_EQ(Rows(t), 1u);
  EXPECT_EQ(LogEntries(t), 1u);
}

TEST_F(Receipts, RefusesInvalidInputBeforeTheStore) {
  const tenant::ID t = FreshTenant();
  // Applies one change to a valid completion, so that each case built with it breaks a single
  // rule.
  auto with = [](auto change) {
    PrintCompletion c = Printed();
    change(c);
    return c;
  };
  const struct {
    const char* name;
    PrintAttemptKey key;
    PrintCompletion completion;
  } cases[] = {
      {"printed but not ok", Key(), with([](PrintCompletion& c) { c.Attempt.OK = false; })},
      {"failed but ok", Key(), with([](PrintCompletion& c) { c.State = "failed"; })},
      {"unknown state", Key(), with([](PrintCompletion& c) { c.State = "lost"; })},
      {"station is not the device", Key(), with([](PrintCompletion& c) { c.Attempt.StationID = "dev-2"; })},
      {"station is not the workstation", {kID, "dev-1", "ws-1", "u-1", "g-1"}, Printed()},
      {"bell in the error", Key(), with([](PrintCompletion& c) { c.Attempt.Error = "jam\a"; })},
      {"control in the charges", Key(), with([](PrintCompletion& c) {
         c.Attempt.Charges = Charges{{"a\n", "1"}};
       })},
      {"blank document type", Key(), with([](PrintCompletion& c) { c.Attempt.DocType = " "; })},
      {"negative copies", Key(), with([](PrintCompletion& c) { c.Attempt.Copies = -1; })},
      {"negative item", Key(), with([](PrintCompletion& c) { c.Attempt.ItemIndex = -1; })},
      {"upper-case digest", Key(), with([](PrintCompletion& c) { c.RequestDigest[0] = 'A'; })},
      {"id of 31", {kID.substr(1), "dev-1", "", "u-1", "g-1"}, Printed()},
      {"id of 33", {kID + "0", "dev-1", "", "u-1", "g-1"}, Printed()},
      {"upper-case id", {"0123456789ABCDEF0123456789abcdef", "dev-1", "", "u-1", "g-1"}, Printed()},
      {"identity of 129 bytes", {kID, "dev-1", "", std::string(129, 'u'), "g-1"}, Printed()},
      {"trailing blank", {kID, "dev-1", "", "u-1", "g-1 "}, Printed()},
      {"over 1 MiB", Key(), with([](PrintCompletion& c) { c.Attempt.Printer = std::string(kMaxReceiptBytes, 'p'); })},
  };
  // Most cases fail in the validation of key or completion. The one over 1 MiB passes both: its
  // printer name alone fills the 1048576 bytes, and the JSON around it takes the encoded
  // completion over the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = repo_->RecordOnce(Context(), t, c.key, c.completion, kAt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidReceipt)) << r.error().Text();
  }
  // Stands outside the table because the loop passes the valid time kAt.
  auto zero = repo_->RecordOnce(Context(), t, Key(), Printed(), time::Time());
  EXPECT_TRUE(!zero && errors::Is(zero.error(), kErrInvalidReceipt));
  EXPECT_EQ(Rows(t), 0u);
  EXPECT_EQ(LogEntries(t), 0u);

  // A missing tenant has its own error code, apart from the receipt errors.
  auto noTenant = repo_->RecordOnce(Context(), tenant::ID(), Key(), Printed(), kAt);
  ASSERT_FALSE(noTenant);
  EXPECT_EQ(apperr::From(noTenant.error())->Code(), "internal.error");

  // Tabs and line breaks are fine in the error text.
  PrintCompletion failed = InState(kStateFailed);
  failed.Attempt.Error = "paper out\r\n\tat tray 2";
  auto ok = repo_->RecordOnce(Context(), t, Key(), failed, kAt);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Completion.Attempt.Error, failed.Attempt.Error);
}

TEST_F(Receipts, StatesThatAreNoPrintLeaveTheLogAlone) {
  const tenant::ID t = FreshTenant();
  auto missing = repo_->ReadReceipt(Context(), t, Key());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrReceiptNotFound));

  for (std::string_view state : {kStateDeduplicated, kStateSimulated}) {
    SCOPED_TRACE(state);
    PrintAttemptKey key = Key();
    // 31 zeros and one digit make a valid ID of 32 characters. The two states get different IDs,
    // since under a single one the second report would conflict with the first.
    key.ID = std::string(31, '0') + (state == kStateDeduplicated ? "1" : "2");
    auto r = repo_->RecordOnce(Context(), t, key, InState(state), kAt);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Entry);
    auto row = store_->Journal().LatestByRef(Context(), t, std::string(kReceiptRefPrefix) + key.ID);
    ASSERT_TRUE(row);
    // The member must be absent altogether; a null would also contain the searched name.
    EXPECT_EQ(row->Payload.find("\"entry\""), std::string::npos);
  }
  EXPECT_EQ(LogEntries(t), 0u);
}

TEST_F(Receipts, TwoReportersOfOneAttempt) {
  for (bool identical : {true, false}) {
    SCOPED_TRACE(identical ? "identical" : "different");
    const tenant::ID t = FreshTenant();
    // Each thread writes its own slot, and both are read only after the joins, so no lock is
    // needed.
    Result<PrintReceipt> got[2];
    std::thread a([&] { got[0] = repo_->RecordOnce(Context(), t, Key(), Printed(), kAt); });
    std::thread b([&] {
      PrintCompletion c = Printed();
      if (!identical) c.RequestDigest = std::string(64, 'd');
      // The times differ by a second, so equal times in the two answers show that both came from
      // one receipt.
      got[1] = repo_->RecordOnce(Context(), t, Key(), c, kAt.Add(std::chrono::seconds(1)));
    });
    a.join();
    b.join();
    EXPECT_EQ(Rows(t), 1u);
    EXPECT_EQ(LogEntries(t), 1u);
    if (identical) {
      ASSERT_TRUE(got[0]) << got[0].error().Text();
      ASSERT_TRUE(got[1]) << got[1].error().Text();
      EXPECT_EQ(got[0]->At, got[1]->At) << "both answer with the winner's receipt";
      EXPECT_EQ(got[0]->Entry->ID, got[1]->Entry->ID);
    } else {
      // Which thread wins is left open; exactly one must succeed.
      ASSERT_NE(got[0].has_value(), got[1].has_value());
      const Error& lost = got[0] ? got[1].error() : got[0].error();
      EXPECT_TRUE(errors::Is(lost, kErrReceiptConflict)) << lost.Text();
    }
  }
}

// A report whose print log number is taken by a competitor at the last moment answers with the
// competitor's receipt, or with its own failure when the competitor left none.
TEST_F(Receipts, AdoptsTheCompetitorsReceipt) {
  const struct {
    const char* name;
    bool competitor;
    std::string digest;  // the competitor's request digest
  } cases[] = {
      {"identical competitor", true, std::string(64, 'a')},
      {"different competitor", true, std::string(64, 'e')},
      {"no receipt left", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tenant::ID t = FreshTenant();
    // The hook strikes when the log entry "pl-1" is put, which is after RecordOnce has looked for
    // a receipt and found none. That is the gap in which a competitor can get in.
    auto hooked = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
      store::storetest::Action a;
      if (call.op != "Put" || call.id != "pl-1") return a;
      a.fail = errors::Errorf("%w: version 1", store::kErrAlreadyExists);
      if (c.competitor) {
        a.before = [&] {
          PrintCompletion other = Printed();
          other.RequestDigest = c.digest;
          // The competitor uses repo_, built on the plain store, so its own put of "pl-1" does not
          // set off the hook again. Its time, 9 seconds later, marks its receipt.
          auto won = repo_->RecordOnce(Context(), t, Key(), other, kAt.Add(std::chrono::seconds(9)));
          ASSERT_TRUE(won) << won.error().Text();
        };
      }
      return a;
    });
    auto r = New(hooked)->RecordOnce(Context(), t, Key(), Printed(), kAt);
    if (!c.competitor) {
      ASSERT_FALSE(r);
      // With no receipt to adopt, the caller gets the store's original error, not a conflict or a
      // not-found.
      EXPECT_TRUE(errors::Is(r.error(), store::kErrAlreadyExists)) << r.error().Text();
      EXPECT_EQ(Rows(t), 0u);
    } else if (c.digest == Printed().RequestDigest) {
      ASSERT_TRUE(r) << r.error().Text();
      // The time is the competitor's, which proves that its receipt was returned and not one built
      // from this report.
      EXPECT_EQ(r->At, kAt.Add(std::chrono::seconds(9)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), kErrReceiptConflict)) << r.error().Text();
    }
  }
}

// Rows as stored by hand: the stored form read back, and damaged rows refused.
TEST_F(Receipts, StoredRows) {
  const std::string key = R"({"id":")" + kID + R"(","deviceId":"dev-1","userId":"u-1","generation":"g-1"})";
  // Shows the defaults in stored form: an unset item index and unset charges are null, a zero
  // label date is written out, and a zero shelf life is left out. OK is false, which suits both
  // "failed" and "deduplicated".
  const std::string attempt =
      R"({"OrderNumber":"A-1","DocType":"label","Printer":"Zebra","AgentLabel":"","AgentURL":"",)"
      R"("StationID":"dev-1","Copies":1,"ItemIndex":null,"Charges":null,"LabelProducedAt":"0001-01-01T00:00:00Z",)"
      R"("OK":false,"Error":"paper out"})";
  auto completion = [&](std::string_view state, const std::string& att) {
    return R"({"requestDigest":")" + std::string(64, 'a') + R"(","documentDigest":")" + std::string(64, 'b') +
           R"(","state":")" + std::string(state) + R"(","attempt":)" + att + "}";
  };
  // The extra text goes inside the receipt object, after "at", so an undeclared member is tested
  // below the top level.
  auto row = [&](std::string_view state, const std::string& entry, const std::string& extra = "") {
    return R"({"kind":"print-outcome","version":1,"receipt":{"key":)" + key + R"(,"completion":)" +
           completion(state, attempt) + entry + R"(,"at":"2026-03-04T05:06:07.12Z")" + extra + "}}";
  };
  // Drops the attempt's opening brace and keeps its closing one, so its members follow ID and At
  // in one flat object.
  const std::string entry =
      R"(,"entry":{"ID":"pl-1","At":"2026-03-04T05:06:07.12Z",)" + attempt.substr(1, attempt.size() - 1);

  // For the one-byte case, substr(1, size - 4) drops the opening brace and the last three
  // characters, the t of "out", the quote and the brace. Adding T, quote and brace gives "paper
  // ouT", so the entry is well formed but no longer equals the completion's attempt.
  const struct {
    const char* name;
    std::string row;
    bool ok;
  } cases[] = {
      {"logged, zero label date", row("failed", entry), true},
      {"not logged, zero label date", row("deduplicated", ""), true},
      {"undeclared member", row("deduplicated", "", R"(,"note":"x")"), false},
      {"entry where none belongs", row("deduplicated", entry), false},
      {"entry missing", row("failed", ""), false},
      {"entry differs by one byte",
       row("failed",
           R"(,"entry":{"ID":"pl-1","At":"2026-03-04T05:06:07.12Z",)" + attempt.substr(1, attempt.size() - 4) + "T\"}"),
       false},
      {"entry at another time",
       row("failed", R"(,"entry":{"ID":"pl-1","At":"2026-03-04T05:06:08Z",)" + attempt.substr(1, attempt.size() - 1)),
       false},
      {"trailing value", row("deduplicated", "") + " {}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tenant::ID t = FreshTenant();
    Append(t, c.row);
    auto r = repo_->ReadReceipt(Context(), t, Key());
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidReceipt)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Completion.Attempt.LabelProducedAt.IsZero());
    EXPECT_EQ(r->At, kAt);

    // The same report recorded afresh is written byte for byte as the hand-written row.
    const tenant::ID fresh = FreshTenant();
    // Rebuilds the report from the same defaults as the hand-written attempt; only the state and
    // the error text need setting.
    PrintCompletion report = InState(r->Completion.State);
    report.Attempt.Error = "paper out";
    auto recorded = repo_->RecordOnce(Context(), fresh, Key(), report, kAt);
    ASSERT_TRUE(recorded) << recorded.error().Text();
    auto written = store_->Journal().LatestByRef(Context(), fresh, std::string(kReceiptRefPrefix) + kID);
    ASSERT_TRUE(written);
    // Fixes member names, their order, omitted members and the time format at once. A change to
    // any of them in the record types fails here.
    EXPECT_EQ(written->Payload, c.row);
    // And the hand-written receipt answers the same report.
    auto repeated = repo_->RecordOnce(Context(), t, Key(), report, kAt.Add(std::chrono::hours(1)));
    ASSERT_TRUE(repeated) << repeated.error().Text();
    // Still the stored time, although the repeat came an hour later.
    EXPECT_EQ(repeated->At, kAt);
  }
}

}  // namespace
}  // namespace veltrano::repository::printing
