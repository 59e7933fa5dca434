// Patient-name correction through the real repository on PostgreSQL, and the wrappers over fakes.
#include "server/app/documents/patientnames.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

namespace fixture = store::postgres::fixture;

const Error kErrBroken = errors::New("test: broken");

// For numbers known to be valid, since value() is taken unchecked. Parsing trims the outer blanks
// and keeps inner ones: " A 7 " becomes "A 7".
orders::OrderNumber Num(std::string_view text) { return orders::ParseOrderNumber(text).value(); }

// The platform's details of the orders it knows.
class fakeDetails final : public httpapi::OrderDetailsReader {
 public:
  std::map<std::string, httpapi::OrderDetailsView> known;
  // Empty means no failure. Once set, it wins over known, so even a known order cannot be read.
  Error fail;

  Result<httpapi::OrderDetailsView> OrderDetails(const Context&, const tenant::ID&,
                                                 const orders::OrderNumber& order) override {
    if (fail) return Fail(fail);
    auto it = known.find(order.String());
    if (it == known.end()) return Fail(errors::Errorf("details %q: %w", order.String(), orders::kErrNotFound));
    return it->second;
  }
};

httpapi::OrderDetailsView detailsOf(std::string first, std::string last) {
  httpapi::OrderDetailsView v;
  v.customer.firstName = std::move(first);
  v.customer.lastName = std::move(last);
  return v;
}

// Runs patientNameEditing over the real repository with a faked platform, so history, limits and
// versions are those of the database.
class PatientNameEditing : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so the missing
    // store has to be noticed here before the repository is built on it.
    if (!store_) return;
    repo_ = std::make_shared<repository::patientnames::Repository>(store_);
    details_ = std::make_shared<fakeDetails>();
    details_->known["1001"] = detailsOf("Max", "Muster  Mann");  // two blanks inside
    // The instant 08:30 UTC, shown with an offset of two hours. The stored entry must have offset
    // 0, which proves that the change converts it to UTC.
    editing_ = newPatientNameEditing(repo_, details_, [] { return time::Date(2026, 5, 4, 8, 30, 0).WithOffset(7200); });
    ASSERT_TRUE(editing_);
  }

  // Corrections are made as acc-1 and the resets below as acc-2, so an entry's editor tells which
  // call wrote it.
  Result<orders::PatientNameState> Correct(orders::PatientName name, std::string_view order = "1001") {
    return editing_->CorrectPatientName(Context(), tenant_, Num(order), name,
                                        {.Account = "acc-1", .Name = "Anna Berg"});
  }
  // The length of the stored history. A failed read is reported as a test failure and counted as
  // 0.
  std::size_t Entries(std::string_view order = "1001") {
    auto h = repo_->History(Context(), tenant_, Num(order));
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->size() : 0;
  }

  std::shared_ptr<repository::patientnames::Repository> repo_;
  std::shared_ptr<fakeDetails> details_;
  std::shared_ptr<patientNameEditing> editing_;
};

// The steps run on one order and build on each other, so their sequence matters and entries is the
// running total: 0, 0, 1, 1, 2, 3, 4, 4.
TEST_F(PatientNameEditing, AppendsOnlyEffectiveChanges) {
  const orders::PatientName platformOneBlank{"Max", "Muster Mann"};
  struct Step {
    std::string what;
    std::optional<orders::PatientName> correct;  // none: reset
    // Entries in the history after this step, and below it the name then in force, empty when the
    // platform's applies.
    std::size_t entries;
    orders::PatientName current;
  };
  // A step that leaves the current name as it was keeps the count. Going back to the platform's
  // name while corrected adds an entry with an empty name, just like a reset. A difference in case
  // alone is a real correction.
  const std::vector<Step> steps = {
      {"the platform's name without a correction", platformOneBlank, 0, {}},
      {"a reset without a correction", std::nullopt, 0, {}},
      {"a correction", orders::PatientName{"Maximilian", "Muster Mann"}, 1, {"Maximilian", "Muster Mann"}},
      {"the same correction again", orders::PatientName{"Maximilian", "Muster Mann"}, 1, {"Maximilian", "Muster Mann"}},
      {"the platform's name while corrected", platformOneBlank, 2, {}},
      {"a case-only difference", orders::PatientName{"max", "muster mann"}, 3, {"max", "muster mann"}},
      {"a reset", std::nullopt, 4, {}},
      {"a reset again", std::nullopt, 4, {}},
  };
  for (const auto& step : steps) {
    auto state = step.correct ? Correct(*step.correct)
                              : editing_->ResetPatientName(Context(), tenant_, Num("1001"), "acc-2", "Ben Kurz");
    ASSERT_TRUE(state) << step.what << ": " << state.error().Text();
    // The platform's name comes back untouched with both blanks, even when the comparison used its
    // normalised form.
    EXPECT_EQ(state->Zerediva, (orders::PatientName{"Max", "Muster  Mann"})) << step.what;
    EXPECT_EQ(state->Correction.Name, step.current) << step.what;
    EXPECT_EQ(Entries(), step.entries) << step.what;
    auto current = editing_->PatientNameCorrection(Context(), tenant_, Num("1001"));
    ASSERT_TRUE(current);
    // What the change returned must equal what a fresh read finds, with editor and time, also for
    // the steps that wrote nothing.
    EXPECT_EQ(*current, state->Correction) << step.what;
  }
  auto history = repo_->History(Context(), tenant_, Num("1001"));
  ASSERT_TRUE(history);
  // The history runs from oldest to newest: the front is the first correction by acc-1, the back
  // the reset by acc-2.
  const auto& first = history->front();
  EXPECT_EQ(first.Original, (orders::PatientName{"Max", "Muster  Mann"}));  // unchanged, not normalised
  EXPECT_EQ(first.CorrectedBy, "acc-1");
  EXPECT_EQ(first.CorrectedByName, "Anna Berg");
  EXPECT_EQ(first.CorrectedAt, time::Date(2026, 5, 4, 8, 30, 0));
  EXPECT_EQ(first.CorrectedAt.Offset(), 0);
  EXPECT_EQ(history->back().CorrectedBy, "acc-2");
}

// Both failures come from the platform's details, which are read before any write. The history
// must stay empty, and the original error must still be recognisable.
TEST_F(PatientNameEditing, UnreadableDetailsWriteNothing) {
  auto unknown = Correct({"Eva", "Neu"}, "9999");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), orders::kErrNotFound));
  EXPECT_EQ(Entries("9999"), 0U);

  details_->fail = kErrBroken;
  auto broken = Correct({"Eva", "Neu"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(errors::Is(broken.error(), kErrBroken));
  EXPECT_EQ(Entries(), 0U);
}

// Each name differs from the one before, so all 51 calls append. With a limit of 50 the oldest
// entry, "Name 1", drops out, the history starts at "Name 2", and the current name is still the
// last one written.
TEST_F(PatientNameEditing, KeepsTheNewestFifty) {
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(Correct({"Max", "Name " + std::to_string(i)}));
  auto history = repo_->History(Context(), tenant_, Num("1001"));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 50U);
  EXPECT_EQ(history->front().Name.LastName, "Name 2");
  auto current = editing_->PatientNameCorrection(Context(), tenant_, Num("1001"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Name.LastName, "Name 51");
}

// Two outcomes are right: the changes run one after the other and both are stored, or they meet
// and one is refused. The checks therefore compare with the number of successes and not with a
// fixed 2.
TEST_F(PatientNameEditing, ConcurrentChangesNeverShareAVersion) {
  std::atomic<int> written = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop goes on while the thread runs; the rest is
    // shared by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      auto state = Correct({"Max", i == 0 ? "Erster" : "Zweiter"});
      if (state) {
        ++written;
      } else {
        // Depending on where the two meet, the loser sees a changed version or an aborted
        // transaction. Any other error is a failure.
        EXPECT_TRUE(errors::Is(state.error(), store::kErrVersionConflict) ||
                    errors::Is(state.error(), store::kErrTransactionConflict))
            << state.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two refusals would mean that the changes blocked each other; one has to get through.
  ASSERT_GE(written.load(), 1);
  // Each write that succeeded is one entry of its own: none overwrote the other.
  EXPECT_EQ(Entries(), static_cast<std::size_t>(written.load()));
  auto rec = store_->Documents().Get(Context(), tenant_, store::kOrderPatientNames, "1001");
  ASSERT_TRUE(rec);
  // The version rises by one per stored change, so it is 1 or 2 here and equal to the number of
  // entries.
  EXPECT_EQ(rec->Version, written.load());
}

// ---- The wrappers ----

class fakeNames final : public patientNameSource {
 public:
  orders::PatientNameCorrection correction;
  Error fail;
  // The orders asked for, noted even when the call then fails. It is mutable because Current is
  // const.
  mutable std::vector<std::string> asked;
  Result<orders::PatientNameCorrection> Current(const Context&, const tenant::ID&,
                                                const orders::OrderNumber& order) const override {
    asked.push_back(order.String());
    if (fail) return Fail(fail);
    return correction;
  }
};

// Hands out its one order whatever number is asked for, so the order's own Number can differ from
// the requested one.
class fakeOrders final : public weighing::OrderSource {
 public:
  weighing::Order order;
  Error fail;
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber&) override {
    if (fail) return Fail(fail);
    return order;
  }
};

// Original holds the same "Max Platform" that the fake readers deliver, as it would after a real
// correction.
orders::PatientNameCorrection activeCorrection() {
  orders::PatientNameCorrection c;
  c.Name = {"Maxi", "Korrekt"};
  c.Original = {"Max", "Platform"};
  c.CorrectedByName = "Anna Berg";
  c.CorrectedAt = time::Date(2026, 5, 4, 6, 30, 0);
  return c;
}

weighing::OrderNumber WNum(std::string_view text) { return weighing::ParseOrderNumber(text).value(); }

// Runs patientNameOrders over a source and a names reader that can each be made to fail. Where an
// error is expected, the wanted customer is left empty and not compared.
TEST(PatientNameWrappers, Orders) {
  struct Case {
    std::string what;
    std::string number;  // as the source delivers it
    orders::PatientNameCorrection correction;
    Error namesFail;
    Error sourceFail;
    weighing::Customer want;
    Error wantErr;
  };
  const Error namesBroken = errors::New("names broken");
  const Error sourceBroken = errors::New("source broken");
  // In the last case the names reader would fail if it were asked. The call succeeds with the
  // platform's name, which shows that an order without a valid number skips the lookup. The case
  // with a last name only expects an empty first name and not "Max".
  const std::vector<Case> cases = {
      {"active", "1001", activeCorrection(), {}, {}, {"Maxi", "Korrekt"}, {}},
      {"inactive", "1001", {}, {}, {}, {"Max", "Platform"}, {}},
      {"only a last name",
       "1001",
       [] {
         orders::PatientNameCorrection c;
         c.Name.LastName = "Nur";
         return c;
       }(),
       {},
       {},
       {"", "Nur"},
       {}},
      {"names failing", "1001", activeCorrection(), namesBroken, {}, {}, namesBroken},
      {"source failing", "1001", activeCorrection(), {}, sourceBroken, {}, sourceBroken},
      {"no number in the order read", "", activeCorrection(), namesBroken, {}, {"Max", "Platform"}, {}},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<fakeOrders>();
    source->order.Customer = {"Max", "Platform"};
    // One item, so the check below can see that the rest of the order passes through the wrapper
    // unchanged.
    source->order.Items.emplace_back().Name = "Blüte";
    source->fail = c.sourceFail;
    auto names = std::make_shared<fakeNames>();
    names->correction = c.correction;
    names->fail = c.namesFail;
    patientNameOrders wrapped(source, names);
    // Left at its default for the case without a number, although the call below asks for 1001:
    // the wrapper goes by the number in the order it read.
    if (!c.number.empty()) source->order.Number = WNum(c.number);
    auto got = wrapped.Order(Context(), tenant::ID(), WNum("1001"));
    if (c.wantErr) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(errors::Is(got.error(), c.wantErr)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->Customer, c.want) << c.what;
    EXPECT_EQ(got->Items.size(), 1U) << c.what;
  }
}

// Checks that the wrapper alone decides what is shown as a correction, whatever the reader beneath
// it had set.
TEST(PatientNameWrappers, Details) {
  struct Case {
    std::string what;
    orders::PatientNameCorrection correction;
    std::optional<httpapi::PatientNameCorrectionView> innerSet;
    Error namesFail;
    orders::PatientName want;
    std::optional<httpapi::PatientNameCorrectionView> wantView;
  };
  // A correction the inner reader already set. It must be replaced by an active one and removed
  // when there is none.
  const httpapi::PatientNameCorrectionView stale{"Alt", "Alt", "Jemand", std::nullopt};
  auto undated = activeCorrection();
  // A zero time must lead to an empty correctedAt in the view, not to a formatted zero date.
  undated.CorrectedAt = time::Time();
  const Error namesBroken = errors::New("names broken");
  const std::vector<Case> cases = {
      {"active",
       activeCorrection(),
       std::nullopt,
       {},
       {"Maxi", "Korrekt"},
       httpapi::PatientNameCorrectionView{"Max", "Platform", "Anna Berg",
                                          response::Instant(time::Date(2026, 5, 4, 6, 30, 0))}},
      {"active without a time",
       undated,
       stale,
       {},
       {"Maxi", "Korrekt"},
       httpapi::PatientNameCorrectionView{"Max", "Platform", "Anna Berg", std::nullopt}},
      {"inactive over a reader that set one", {}, stale, {}, {"Max", "Platform"}, std::nullopt},
      {"names failing", activeCorrection(), stale, namesBroken, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<fakeDetails>();
    auto view = detailsOf("Max", "Platform");
    view.patientNameCorrection = c.innerSet;
    // A field the wrapper has no business with; it must arrive unchanged.
    view.deliveryType = "shipping";
    inner->known["A 7"] = view;
    auto names = std::make_shared<fakeNames>();
    names->correction = c.correction;
    names->fail = c.namesFail;
    patientNameDetails wrapped(inner, names);
    // The outer blanks are gone once parsed, so the inner reader finds "A 7".
    auto got = wrapped.OrderDetails(Context(), tenant::ID(), Num(" A 7 "));
    if (c.namesFail) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(errors::Is(got.error(), c.namesFail)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->customer.firstName, c.want.FirstName) << c.what;
    EXPECT_EQ(got->customer.lastName, c.want.LastName) << c.what;
    EXPECT_EQ(got->patientNameCorrection, c.wantView) << c.what;
    EXPECT_EQ(got->deliveryType, "shipping") << c.what;
    // One lookup per read, with the parsed number.
    EXPECT_EQ(names->asked, std::vector<std::string>{"A 7"}) << c.what;
  }

  // An unknown order: the reader's error, and no correction is asked for.
  auto inner = std::make_shared<fakeDetails>();
  // The names reader is fresh, so an empty asked list proves that the reader's error ended the
  // call before any lookup.
  auto names = std::make_shared<fakeNames>();
  patientNameDetails wrapped(inner, names);
  auto got = wrapped.OrderDetails(Context(), tenant::ID(), Num("404"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), orders::kErrNotFound));
  EXPECT_TRUE(names->asked.empty());
}

// No source is a valid setup: the given names come back and the call does not fail.
TEST(PatientNameWrappers, CorrectedCustomerWithoutSource) {
  auto got = correctedCustomer(Context(), nullptr, tenant::ID(), "1001", "Max", "Platform");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair<std::string, std::string>{"Max", "Platform"}));
}

}  // namespace
}  // namespace veltrano::app
