// The print log on the real store: numbering, trimming, paging, the stored form and label dates.
#include "server/internal/repository/printing/log.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::printing {
namespace {

// An error without an application code gives an empty string, so a comparison fails with a
// readable message.
std::string CodeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

// Leaves LabelProducedAt zero, so a successful label with an order number takes its recording time
// as the label date.
Attempt Label(std::string order, bool ok = true) {
  Attempt a;
  a.OrderNumber = std::move(order);
  a.DocType = "label";
  a.Printer = "Zebra";
  a.StationID = "st-1";
  a.Copies = 1;
  a.OK = ok;
  if (!ok) a.Error = "paper out";
  return a;
}

// The 120 milliseconds are there to show how a fraction is stored: "07.12Z".
const time::Time kAt = time::Date(2026, 3, 4, 5, 6, 7, 120000000);

// Each test works on tenants of its own, so numbering starts at "pl-1" and no test sees another's
// entries.
class PrintLog : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skipped or failed base setup may leave no usable store, and New throws on a null one.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }

  // Records through the public path. A failure is reported here, and an empty entry goes back so
  // that the test can carry on.
  Entry Rec(const tenant::ID& t, const Attempt& a, time::Time at = kAt) {
    auto e = repo_->Record(Context(), t, a, at);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : Entry();
  }
  // Returns the raw payload, so tests can compare the exact stored text and not just what decoding
  // makes of it.
  std::string Stored(const tenant::ID& t, std::string_view id) {
    auto rec = store_->Documents().Get(Context(), t, store::kPrintLog, id);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? rec->Payload : "";
  }
  std::vector<std::string> IDs(const tenant::ID& t, const Query& q, std::string* cursor = nullptr) {
    auto page = repo_->List(Context(), t, q);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (!page) return ids;
    for (const Entry& e : page->Entries) ids.push_back(e.ID);
    if (cursor) *cursor = page->NextCursor;
    return ids;
  }
  // The journal's label-date rows of an order.
  std::size_t LabelRows(const tenant::ID& t, const std::string& order) {
    auto rows = store_->Journal().ReadByRef(Context(), t, std::string(kLabelDateRefPrefix) + order);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? rows->size() : 0;
  }

  std::shared_ptr<Repository> repo_;
};

TEST_F(PrintLog, NumbersEntriesFromTheCounterOrTheNewestEntry) {
  const tenant::ID fresh = FreshTenant();
  EXPECT_EQ(Rec(fresh, Label("A-1")).ID, "pl-1");
  EXPECT_EQ(Stored(fresh, "counter"), R"({"seq":1})");
  EXPECT_EQ(Rec(fresh, Label("A-1")).ID, "pl-2");

  const tenant::ID behind = FreshTenant();
  Rec(behind, Label("A-1"));
  // The payload still says "pl-1" inside; that does no harm, because the document's own ID is what
  // counts.
  Seed(behind, store::kPrintLog, "pl-9", Stored(behind, "pl-1"));
  Seed(behind, store::kPrintLog, "counter", R"({"seq":5})");
  // The counter says 5 but entry 9 exists, so the number is max(5, 9) + 1 = 10, and the counter
  // moves to 10 as well.
  EXPECT_EQ(Rec(behind, Label("A-1")).ID, "pl-10");
  EXPECT_EQ(Stored(behind, "counter"), R"({"seq":10})");

  const tenant::ID ahead = FreshTenant();
  Rec(ahead, Label("A-1"));
  Seed(ahead, store::kPrintLog, "counter", R"({"seq":20})");
  // Here the counter leads: max(20, 1) + 1 = 21. The numbers in between stay unused.
  EXPECT_EQ(Rec(ahead, Label("A-1")).ID, "pl-21");

  // A counter that does not decode is never overwritten.
  Seed(ahead, store::kPrintLog, "counter", R"({"seq":"x"})");
  auto broken = repo_->Record(Context(), ahead, Label("A-1"), kAt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(CodeOf(broken.error()), "internal.error");
  EXPECT_EQ(Stored(ahead, "counter"), R"({"seq":"x"})");
}

TEST_F(PrintLog, KeepsTheNewestFiveHundred) {
  const tenant::ID t = FreshTenant();
  // 499 recordings written directly (recording each one reads the whole log), then two real ones.
  const std::string ok = encodeEntry(Entry{Label(""), "", kAt}).value();
  const std::string failed = encodeEntry(Entry{Label("", false), "", kAt}).value();
  Error seeded = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    for (int n = 1; n <= 499; ++n) {
      // Odd numbers succeed and even ones fail, which makes 250 successes and 249 failures among
      // 499.
      auto put = tx.Documents().Put(Context(), t, store::kPrintLog,
                                    store::PutRequest{entryID(n), n % 2 == 1 ? ok : failed, {}, 0});
      if (!put) return put.error();
    }
    return Error();
  });
  ASSERT_FALSE(seeded) << seeded.Text();
  // No counter was seeded, so this recording reads the whole log, numbers from 499 and creates the
  // counter. With 499 entries read there is nothing to trim.
  EXPECT_EQ(Rec(t, Label("", false)).ID, "pl-500");
  EXPECT_EQ(IDs(t, Query{500, "", false}).size(), 500u);
  // Now the counter exists, and entry 501 drops number 501 - 500 = 1.
  EXPECT_EQ(Rec(t, Label("")).ID, "pl-501");
  auto all = IDs(t, Query{500, "", false});
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "pl-501");
  EXPECT_EQ(all.back(), "pl-2");
  auto sum = repo_->Summary(Context(), t);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->Total, 500);
  // Dropping "pl-1" takes away one success and "pl-501" adds one, so 250 remain; "pl-500" raises
  // the failures from 249 to 250.
  EXPECT_EQ(sum->OK, 250);
  EXPECT_EQ(sum->Failed, 250);
  EXPECT_EQ(Stored(t, "counter"), R"({"seq":501})");
}

// At the cap each recording drops exactly the entry 500 below it; a recording whose transaction fails
// drops nothing, and the next one takes its number and trims as it would have.
TEST_F(PrintLog, TrimsAcrossAFailedTransaction) {
  const tenant::ID t = FreshTenant();
  const std::string ok = encodeEntry(Entry{Label(""), "", kAt}).value();
  Error seeded = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    for (int n = 1; n <= 500; ++n) {
      auto put = tx.Documents().Put(Context(), t, store::kPrintLog, store::PutRequest{entryID(n), ok, {}, 0});
      if (!put) return put.error();
    }
    // Seeding the counter as well puts the recordings below on the path that drops a single entry
    // by its number.
    auto counter =
        tx.Documents().Put(Context(), t, store::kPrintLog, store::PutRequest{"counter", R"({"seq":500})", {}, 0});
    return counter ? Error() : counter.error();
  });
  ASSERT_FALSE(seeded) << seeded.Text();

  const Error later = errors::New("receipt write failed");
  Error failed = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    // Calls the step directly, as a caller with its own transaction would, and then fails that
    // transaction after the step has succeeded.
    auto e = Repository::recordIn(Context(), tx, t, kAt, Label(""));
    if (!e) return e.error();
    EXPECT_EQ(e->ID, "pl-501");
    return later;
  });
  EXPECT_EQ(failed, later);
  EXPECT_EQ(Stored(t, "pl-1"), ok) << "the failed transaction's trim is undone";
  EXPECT_EQ(Stored(t, "counter"), R"({"seq":500})");

  // The number 501 is free again after the rollback. This recording drops "pl-1" and the next
  // drops "pl-2", so "pl-3" is the oldest left.
  EXPECT_EQ(Rec(t, Label("")).ID, "pl-501");
  EXPECT_EQ(Rec(t, Label("")).ID, "pl-502");
  auto all = IDs(t, Query{500, "", false});
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "pl-502");
  EXPECT_EQ(all.back(), "pl-3");
  EXPECT_EQ(repo_->Summary(Context(), t).value().Total, 500);
}

TEST_F(PrintLog, ConcurrentRecordingsNeverShareANumber) {
  const tenant::ID t = FreshTenant();
  // Creates the counter first, so the threads compete on the usual path and not on the first full
  // read.
  Rec(t, Label(""));
  constexpr int kThreads = 4, kEach = 5;
  // Each thread writes to its own slot, so the results need no lock; they are read after all
  // threads have been joined.
  std::vector<std::vector<std::string>> won(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        auto e = repo_->Record(Context(), t, Label(""), kAt);
        // A loser fails as a whole; the store's cause stays reachable.
        if (e) {
          won[i].push_back(e->ID);
        } else {
          EXPECT_EQ(CodeOf(e.error()), "internal.error") << e.error().Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Starts with the entry recorded before the threads, which is also why wins starts at 1.
  std::set<std::string> ids{"pl-1"};
  std::size_t wins = 1;
  for (const auto& w : won) {
    ids.insert(w.begin(), w.end());
    wins += w.size();
  }
  // A number given out twice would shrink the set but not the count of wins.
  EXPECT_EQ(ids.size(), wins) << "no number twice";
  // At most 21 entries can exist, far below the cap, so trimming cannot hide a difference.
  auto listed = IDs(t, Query{500, "", false});
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids) << "nothing of a loser kept";
}

TEST_F(PrintLog, ListsByCursor) {
  const tenant::ID t = FreshTenant();
  // Entries 3, 6, up to 120 fail, which gives the 40 that the last case expects.
  for (int i = 1; i <= 120; ++i) Rec(t, Label("", i % 3 != 0));  // every third one fails
  std::string cursor;
  const struct {
    const char* name;
    Query q;
    // The cursor is empty when nothing follows: 120 entries with a limit of 120 fill the page
    // exactly and still end the listing. With limit 0 the page holds 120 down to 21, and "pl-21"
    // is the cursor.
    std::size_t want;
    std::string first, last, cursor;
  } cases[] = {
      {"limit 0 is 100", {0, "", false}, 100, "pl-120", "pl-21", "pl-21"},
      {"limit 1000 is 500", {1000, "", false}, 120, "pl-120", "pl-1", ""},
      {"exact page size", {120, "", false}, 120, "pl-120", "pl-1", ""},
      {"after pl-7", {0, "pl-7", false}, 6, "pl-6", "pl-1", ""},
      {"failed after a cursor", {2, "pl-100", true}, 2, "pl-99", "pl-96", "pl-96"},
      {"failed, all", {0, "", true}, 40, "pl-120", "pl-3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = IDs(t, c.q, &cursor);
    ASSERT_EQ(ids.size(), c.want);
    EXPECT_EQ(ids.front(), c.first);
    EXPECT_EQ(ids.back(), c.last);
    EXPECT_EQ(cursor, c.cursor);
  }
  // "counter" is a real document in the collection, yet it is refused as a cursor like any other
  // text that is not an entry ID.
  for (const char* bad : {"pl-0", "pl-", "x-5", "counter", "pl-abc"}) {
    SCOPED_TRACE(bad);
    auto page = repo_->List(Context(), t, Query{0, bad, false});
    ASSERT_FALSE(page);
    auto app = apperr::From(page.error());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Code(), "request.invalid_parameter");
    ASSERT_NE(app->Params().Find("parameter"), nullptr);
    EXPECT_EQ(app->Params().Find("parameter")->AsString(), "after");
  }
}

TEST_F(PrintLog, GetAndInvalidInput) {
  const tenant::ID t = FreshTenant();
  Attempt shelf = Label("A-1");
  shelf.LabelShelfLife = shelflife::Period{8, "weeks"};
  Entry recorded = Rec(t, shelf);
  auto got = repo_->Get(Context(), t, "pl-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->LabelShelfLife.IsZero()) << "the shelf life is not kept in the entry";
  // The entry returned by the recording still has its shelf life, so it is cleared before the two
  // are compared.
  recorded.LabelShelfLife = {};
  EXPECT_EQ(*got, recorded);

  const struct {
    std::string id;
    std::string code;
  } cases[] = {
      {"   ", "validation.required"}, {"counter", "resource.not_found"}, {"pl-abc", "resource.not_found"},
      {"pl-2", "resource.not_found"}, {"pl--1", "resource.not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = repo_->Get(Context(), t, c.id);
    ASSERT_FALSE(e);
    EXPECT_EQ(CodeOf(e.error()), c.code);
  }
  auto blankID = apperr::From(repo_->Get(Context(), t, "  ").error());
  EXPECT_EQ(blankID->Params().Find("field")->AsString(), "entryId");

  Attempt noType = Label("A-1");
  // White space alone counts as missing, so a tab and a blank are refused just as an empty type
  // is.
  noType.DocType = " \t";
  auto refused = repo_->Record(Context(), t, noType, kAt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "validation.required");
  EXPECT_EQ(apperr::From(refused.error())->Params().Find("field")->AsString(), "docType");
  auto noTenant = repo_->Record(Context(), tenant::ID(), Label("A-1"), kAt);
  ASSERT_FALSE(noTenant);
  EXPECT_EQ(CodeOf(noTenant.error()), "internal.error");
  // The public code is the general internal error, while the store's own cause can still be
  // matched beneath it.
  EXPECT_TRUE(errors::Is(noTenant.error(), store::kErrMissingTenantScope));

  // One undecodable entry fails the reads that reach it and is left as it is; a recording reads no
  // entry, so the print is still logged.
  Seed(t, store::kPrintLog, "pl-5", "{not json");
  auto list = repo_->List(Context(), t, Query{});
  ASSERT_FALSE(list);
  EXPECT_EQ(CodeOf(list.error()), "internal.error");
  EXPECT_FALSE(repo_->Summary(Context(), t));
  // Numbering looks only at the newest entry's ID: the counter stands at 1 and the newest is 5, so
  // the broken payload still leads to 6.
  EXPECT_EQ(Rec(t, Label("A-1")).ID, "pl-6");
  EXPECT_EQ(Stored(t, "pl-5"), "{not json");
}

TEST_F(PrintLog, StoredEntryForm) {
  const tenant::ID t = FreshTenant();
  Attempt a = Label("A-1");
  a.Copies = 2;
  a.Charges = Charges{{"b", "2"}, {"a", "1"}};
  // The instant is 08:00 UTC shown at +02:00. The entry keeps "10:00:00+02:00", while the journal
  // row below holds "08:00:00Z".
  a.LabelProducedAt = time::Date(2026, 3, 1, 8, 0, 0).WithOffset(2 * 3600);
  a.LabelShelfLife = shelflife::Period{56, "days"};
  // The recording time is passed with an offset of one hour and must still be stored in UTC.
  Rec(t, a, kAt.WithOffset(3600));
  EXPECT_EQ(Stored(t, "pl-1"),
            R"({"id":"pl-1","ts":"2026-03-04T05:06:07.12Z","orderNumber":"A-1","doctype":"label",)"
            R"("printer":"Zebra","agentLabel":"","agentUrl":"","stationId":"st-1","copies":2,"itemIndex":null,)"
            R"("charges":{"a":"1","b":"2"},"labelProducedAt":"2026-03-01T10:00:00+02:00","ok":true,"error":""})");
  auto rows = store_->Journal().ReadByRef(Context(), t, "patient-label-date:A-1");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Payload,
            R"({"kind":"patient-label-date","version":1,"orderNumber":"A-1","producedAt":"2026-03-01T08:00:00Z",)"
            R"("shelfLife":{"amount":56,"unit":"days"}})");

  Attempt bare = Label("");
  // Index 0 is a real item and must be stored as 0, distinct from the null of a whole-order print.
  bare.ItemIndex = 0;
  Rec(t, bare, time::Date(2026, 3, 4, 5, 6, 7));
  // Without a production date the labelProducedAt member is missing altogether, whereas absent
  // charges appear as null.
  EXPECT_EQ(Stored(t, "pl-2"),
            R"({"id":"pl-2","ts":"2026-03-04T05:06:07Z","orderNumber":"","doctype":"label","printer":"Zebra",)"
            R"("agentLabel":"","agentUrl":"","stationId":"st-1","copies":1,"itemIndex":0,"charges":null,)"
            R"("ok":true,"error":""})");
  auto back = repo_->Get(Context(), t, "pl-2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ItemIndex, std::optional<std::int64_t>(0));
  EXPECT_FALSE(back->Charges.has_value());
}

TEST_F(PrintLog, KeepsEachOrdersFirstLabelDate) {
  const tenant::ID t = FreshTenant();
  const time::Time first = time::Date(2026, 5, 10, 9, 0, 0);
  Rec(t, Label("A-1"), first);
  // The reprint a day later has no production date of its own, so its recording time is compared
  // and loses to the first.
  Rec(t, Label("A-1"), first.Add(std::chrono::hours(24)));
  EXPECT_EQ(LabelRows(t, "A-1"), 1u) << "a reprint keeps the first date";

  Attempt earlier = Label("A-1");
  // Two days before the first date, though recorded three days after it: the production date
  // decides, not the order of recording.
  earlier.LabelProducedAt = first.Add(-std::chrono::hours(48));
  earlier.LabelShelfLife = shelflife::Period{3, "months"};
  Rec(t, earlier, first.Add(std::chrono::hours(72)));
  EXPECT_EQ(LabelRows(t, "A-1"), 2u);
  auto basis = repo_->OriginalLabelBasis(Context(), t, "A-1");
  ASSERT_TRUE(basis) << basis.error().Text();
  EXPECT_EQ(basis->first, earlier.LabelProducedAt);
  // The shelf life must come from the same row as the date; the first label had none.
  EXPECT_EQ(basis->second, earlier.LabelShelfLife);

  // Failed, orderless and other documents add none; the stored key of the label counts as the label.
  Rec(t, Label("B-1", false));
  Rec(t, Label("  "));
  Attempt invoice = Label("C-1");
  invoice.DocType = "invoice";
  Rec(t, invoice);
  Attempt stored = Label("D-1");
  stored.DocType = "etikett";
  Rec(t, stored);
  EXPECT_EQ(LabelRows(t, "B-1"), 0u);
  EXPECT_EQ(LabelRows(t, "  "), 0u);
  EXPECT_EQ(LabelRows(t, "C-1"), 0u);
  EXPECT_EQ(LabelRows(t, "D-1"), 1u);
  auto none = repo_->OriginalLabelBasis(Context(), t, "B-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.IsZero());

  // A row that names another order is damaged data.
  auto foreign = store_->Journal().Append(
      Context(), t, "patient-label-date:E-1",
      R"({"kind":"patient-label-date","version":1,"orderNumber":"E-2","producedAt":"2026-05-10T09:00:00Z"})");
  ASSERT_TRUE(foreign);
  auto bad = repo_->OriginalLabelBasis(Context(), t, "E-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "internal.error");
  EXPECT_TRUE(errors::Is(bad.error(), kErrInvalidLabelDate));
  // Recording looks up the kept date inside its transaction, so the damaged row fails the whole
  // recording, entry included.
  EXPECT_FALSE(repo_->Record(Context(), t, Label("E-1"), first)) << "the print fails rather than guess";
  EXPECT_EQ(CodeOf(repo_->OriginalLabelBasis(Context(), tenant::ID(), "A-1").error()), "internal.error");
}

}  // namespace
}  // namespace veltrano::repository::printing
