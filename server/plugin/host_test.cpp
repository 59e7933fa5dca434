#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

CollectionSpec plainCollection(std::string name) {
  return CollectionSpec{.Name = std::move(name),
                        .Class = DataClass::Plain,
                        .Backup = CarryInBackups("the plug-in's records belong to the pharmacy"),
                        .Retention = KeepForever("staff delete them themselves")};
}

// Every collection gets the same plain specification, so only the names differ. The names are
// taken by value and moved into the specs.
std::shared_ptr<const Plugin> definedWith(std::string id, std::vector<std::string> collections) {
  std::vector<CollectionSpec> specs;
  for (auto& name : collections) specs.push_back(plainCollection(std::move(name)));
  return Define(std::move(id), std::nullopt, std::move(specs), nullptr, nullptr, nullptr, {}, nullptr);
}

// Declared once for the whole binary: declarations are process-wide.
const std::shared_ptr<const Plugin>& pickupTerminal() {
  static const auto p = definedWith("pickup-terminal", {"events", "settings"});
  return p;
}
const std::shared_ptr<const Plugin>& pinboard() {
  static const auto p = definedWith("pinboard", {"notes"});
  return p;
}

TEST(Host, TimeAndZone) {
  auto clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0));
  Host host = NewHost(nullptr, pinboard(), clock, Services{});
  EXPECT_EQ(host.Now(), time::Date(2026, 3, 1, 8, 0, 0));
  EXPECT_EQ(host.Location().Name(), "UTC") << "no zone configured";

  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  // The zone is read from Services on each call to Location, so setting it after NewHost still
  // takes effect.
  host.Services.Location = *berlin;
  EXPECT_EQ(host.Location().Name(), "Europe/Berlin");
}

TEST(Host, CollectionsByShortName) {
  const Host host = NewHost(nullptr, pinboard(), nullptr, Services{});
  EXPECT_EQ(host.Collection("notes").String(), "plugin.pinboard.notes");
  // A panic surfaces as a C++ exception, so the test can catch it and compare its text.
  try {
    (void)host.Collection("events");
    // Reached only when Collection returns normally. Without it the test would pass although no
    // panic came.
    ADD_FAILURE() << "an undeclared collection was answered";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), R"(plugin pinboard declares no collection "events")");
  }
}

TEST(PharmacyOf, CarriesWhatTheAdmissionPutIn) {
  EXPECT_TRUE(PharmacyOf(Context()).IsZero());
  const tenant::ID pharmacy = tenant::MustParse("apotheke-am-markt");
  EXPECT_EQ(PharmacyOf(WithPharmacy(Context(), pharmacy)), pharmacy);
}

// Stands in for the order service and keeps every pharmacy and change it is given, so a test can
// check both what arrived and that nothing did.
class RecordingOrders final : public OrderService {
 public:
  Result<StatusChanged> ChangeStatus(const Context&, const tenant::ID& pharmacy, const StatusChange& change) override {
    std::lock_guard lock(mu);
    seen.emplace_back(pharmacy, change);
    // A fixed answer. The job ID lets the caller's test recognise that the service's result came
    // back through the host.
    return StatusChanged{.Changed = true, .Queued = true, .JobID = "job-1"};
  }
  std::mutex mu;
  std::vector<std::pair<tenant::ID, StatusChange>> seen;
};

TEST(Orders, WithoutAServiceTheChangeIsUnavailable) {
  // Services{} leaves the order service null, which ChangeStatus must answer with a coded error
  // instead of a call.
  const Host host = NewHost(nullptr, pickupTerminal(), nullptr, Services{});
  auto changed = host.Orders().ChangeStatus(Context(), tenant::MustParse("p1"), StatusChange{.OrderNumber = "1001"});
  ASSERT_FALSE(changed);
  auto coded = apperr::From(changed.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code(), "internal.unavailable");
  EXPECT_TRUE(coded->Params().empty());
}

TEST(Orders, MailPlaceholdersMustCarryThePluginsPrefix) {
  // A format string: each refused case fills in its own key, so the expected text names the exact
  // placeholder.
  const std::string refused =
      "plugin pickup-terminal: the placeholder %s is not one of the plugin's (PICKUP_TERMINAL_…)";
  struct Case {
    std::optional<OrderMail> mail;
    std::string want;  // "" passes
  };
  const auto mail = [](std::map<std::string, std::string> values) {
    return OrderMail{.TemplateID = "abholbereit", .Bcc = false, .Subject = {}, .Text = {}, .Values = std::move(values)};
  };
  // With the prefix PICKUP_TERMINAL_ cut off, "CODE" and "BOX_2" pass. "code" fails for its lower
  // case, "" because at least one word is needed, and "_CODE" because a word cannot start with an
  // underscore. OTHER_CODE already fails on the prefix. No mail and a mail without values both
  // pass.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {mail({}), ""},
      {mail({{"PICKUP_TERMINAL_CODE", "4711"}, {"PICKUP_TERMINAL_BOX_2", "B"}}), ""},
      {mail({{"PICKUP_TERMINAL_code", "4711"}}), Sprintf(refused, "PICKUP_TERMINAL_code")},
      {mail({{"PICKUP_TERMINAL_", "4711"}}), Sprintf(refused, "PICKUP_TERMINAL_")},
      {mail({{"PICKUP_TERMINAL__CODE", "4711"}}), Sprintf(refused, "PICKUP_TERMINAL__CODE")},
      {mail({{"OTHER_CODE", "4711"}}), Sprintf(refused, "OTHER_CODE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new recorder for each case, so the counts below cover one change only.
    auto service = std::make_shared<RecordingOrders>();
    const Host host = NewHost(nullptr, pickupTerminal(), nullptr, Services{.Orders = service});
    const StatusChange change{
        .OrderNumber = "1001", .Status = "pickupready", .Mail = c.mail, .Unattended = true, .Resend = false};
    auto changed = host.Orders().ChangeStatus(Context(), tenant::MustParse("p1"), change);
    if (c.want.empty()) {
      ASSERT_TRUE(changed) << changed.error().Text();
      EXPECT_EQ(changed->JobID, "job-1");
      ASSERT_EQ(service->seen.size(), 1u);
      EXPECT_EQ(service->seen[0].first, tenant::MustParse("p1"));
      EXPECT_EQ(service->seen[0].second.Status, "pickupready");
      EXPECT_TRUE(service->seen[0].second.Unattended);
    } else {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().Text(), c.want);
      // The check must run before the service is called; a refusal afterwards would leave the
      // order changed.
      EXPECT_TRUE(service->seen.empty()) << "no change was attempted";
    }
  }
}

// The real store behind a hook that notes every call.
class HostDocuments : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself before it uses store_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The hook notes operation and collection, then returns a default action, with which the call
    // goes on to the real store. The lambda keeps a pointer to the fixture, so the store must not
    // be called once the fixture is gone.
    hooked_ = std::make_shared<store::storetest::HookStore>(store_, [this](const store::storetest::Call& call) {
      std::lock_guard lock(mu_);
      calls_.push_back(call.op + " " + call.collection);
      return store::storetest::Action{};
    });
    host_ = NewHost(hooked_, pinboard(), std::make_shared<time::FakeClock>(), Services{});
    // Needs host_ to be built first, because the collection is looked up through its plug-in.
    notes_ = host_.Collection("notes");
  }

  // Returns a copy made under the lock, so tests can inspect it while the hook may still append.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // An expected version of 0 creates the record, and a higher one must equal the stored version.
  // The host is a parameter so that the same helper writes outside a transaction or through the
  // host bound to one.
  Result<store::Record> put(const Host& host, std::string id, std::int64_t expected, std::string payload = "{}") {
    return host.Documents().Put(
        Context(), tenant_, notes_,
        store::PutRequest{
            .ID = std::move(id), .Payload = std::move(payload), .Indexes = {}, .ExpectedVersion = expected});
  }

  std::shared_ptr<store::storetest::HookStore> hooked_;
  Host host_;
  store::Collection notes_;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(HostDocuments, ForeignCollectionsAreRefusedBeforeTheStore) {
  const plugin::Documents docs = host_.Documents();
  // Three ways to be foreign: declared by another plug-in, belonging to the application itself,
  // and carrying pinboard's prefix without being declared by it. The last shows that the prefix
  // alone grants nothing.
  const std::vector<store::Collection> foreign = {pickupTerminal()->Collection("events"), store::kProducts,
                                                  store::Collection("plugin.pinboard.other")};
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.String());
    const std::string want =
        "plugin: the collection belongs to somebody else: " + c.String() + " is not a collection of pinboard";
    auto got = docs.Get(Context(), tenant_, c, "a");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrForeignCollection));
    EXPECT_EQ(got.error().Text(), want);
    auto put = docs.Put(Context(), tenant_, c,
                        store::PutRequest{.ID = "a", .Payload = "{}", .Indexes = {}, .ExpectedVersion = -1});
    EXPECT_TRUE(!put && errors::Is(put.error(), ErrForeignCollection));
    EXPECT_TRUE(errors::Is(docs.Delete(Context(), tenant_, c, "a"), ErrForeignCollection));
    auto list = docs.List(Context(), tenant_, c, store::ListQuery{});
    EXPECT_TRUE(!list && errors::Is(list.error(), ErrForeignCollection));
  }
  // The refused calls all came from the loop above, so a single entry would mean that one method
  // reached the store before checking ownership.
  EXPECT_TRUE(calls().empty()) << "the store saw a call";
}

TEST_F(HostDocuments, BlindIndexesAreRefusedOnTheOwnCollection) {
  auto put = host_.Documents().Put(
      Context(), tenant_, notes_,
      store::PutRequest{
          .ID = "n1", .Payload = R"({"text":"Kühlschrank"})", .Indexes = {{"email", "a@b.de"}}, .ExpectedVersion = 0});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "plugin pinboard: blind indexes are not available to plugins");
  // Has to precede the Get below, which itself reaches the store and would be noted.
  EXPECT_TRUE(calls().empty());
  auto got = host_.Documents().Get(Context(), tenant_, notes_, "n1");
  EXPECT_TRUE(!got && errors::Is(got.error(), ErrNotFound)) << "nothing was written";
}

TEST_F(HostDocuments, TheStoresAnswersAndSentinelsPassThrough) {
  // The versions run 0 to 1 to 2. After that, expecting 0 fails because the record exists, and
  // expecting 1 fails because version 2 is stored.
  auto first = put(host_, "n1", 0, R"({"text":"eins"})");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Version, 1);
  auto second = put(host_, "n1", 1, R"({"text":"zwei"})");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Version, 2);

  auto exists = put(host_, "n1", 0);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(errors::Is(exists.error(), ErrAlreadyExists));
  // The same error matches both the plug-in package's sentinel and the store's, so callers may
  // test against either.
  EXPECT_TRUE(errors::Is(exists.error(), store::kErrAlreadyExists)) << "the store's own sentinel";
  auto stale = put(host_, "n1", 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), ErrVersionConflict));

  auto got = host_.Documents().Get(Context(), tenant_, notes_, "n1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Payload, R"({"text":"zwei"})");
  auto page = host_.Documents().List(Context(), tenant_, notes_, store::ListQuery{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Records.size(), 1u);

  // Delete returns an Error that is false on success, so ASSERT_FALSE means the record was
  // removed. The second call then finds nothing.
  ASSERT_FALSE(host_.Documents().Delete(Context(), tenant_, notes_, "n1"));
  const Error gone = host_.Documents().Delete(Context(), tenant_, notes_, "n1");
  EXPECT_TRUE(errors::Is(gone, ErrNotFound));
  auto missing = host_.Documents().Get(Context(), tenant_, notes_, "n1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), store::kErrNotFound));
  EXPECT_FALSE(calls().empty()) << "the calls reached the store";
}

TEST_F(HostDocuments, AFailedTransactionLeavesNothingWritten) {
  const Error boom = errors::New("pinboard: the note does not fit");
  // Writes one record directly and one in a nested transaction, then fails on purpose, so both
  // writes must vanish together.
  const Error err = host_.InTx(Context(), [&](const Host& tx) -> Error {
    if (auto r = put(tx, "inside", 0); !r) return r.error();
    // A nested transaction joins the open one and goes down with it.
    if (Error nested = tx.InTx(Context(), [&](const Host& inner) -> Error {
          auto r = put(inner, "nested", 0);
          return r ? Error() : r.error();
        })) {
      return nested;
    }
    // Reading the nested record through the outer host shows that it is visible in the open
    // transaction, so its later absence comes from the rollback and not from a write that never
    // happened.
    auto seen = tx.Documents().Get(Context(), tenant_, notes_, "nested");
    if (!seen) return seen.error();
    return boom;
  });
  // Compares for equality: the callback's error comes back as it was, not wrapped in another.
  EXPECT_EQ(err, boom);
  for (const char* id : {"inside", "nested"}) {
    auto got = host_.Documents().Get(Context(), tenant_, notes_, id);
    EXPECT_TRUE(!got && errors::Is(got.error(), ErrNotFound)) << id;
  }

  // The counterpart that succeeds: an empty Error commits. It also checks that the bound host
  // keeps the plug-in and clock of the host it was copied from.
  ASSERT_FALSE(host_.InTx(Context(), [&](const Host& tx) -> Error {
    EXPECT_EQ(tx.Plugin, host_.Plugin);
    EXPECT_EQ(tx.Clock, host_.Clock);
    auto r = put(tx, "kept", 0);
    return r ? Error() : r.error();
  }));
  EXPECT_TRUE(host_.Documents().Get(Context(), tenant_, notes_, "kept"));
}

TEST_F(HostDocuments, AConflictingTransactionRunsAgain) {
  ASSERT_TRUE(put(host_, "counter", 0, R"({"n":0})"));
  // A second store, because the competing write must not join the transaction that is open on the
  // first.
  auto other = OpenApp();
  ASSERT_TRUE(other);
  const Host outside = NewHost(other, pinboard(), nullptr, Services{});
  // Declared outside the callback so that the count survives the rerun.
  int attempts = 0;
  const Error err = host_.InTx(Context(), [&](const Host& tx) -> Error {
    ++attempts;
    auto read = tx.Documents().Get(Context(), tenant_, notes_, "counter");
    if (!read) return read.error();
    // Only the first attempt is disturbed. Interfering on every run would make each attempt
    // conflict.
    if (attempts == 1) {
      // Another connection changes the record between this transaction's read and its write.
      if (auto w = put(outside, "counter", read->Version, R"({"n":1})"); !w) return w.error();
    }
    // On the first attempt this expects version 1 while the other store has already written 2, so
    // the transaction conflicts. The second attempt reads 2 and its write succeeds.
    auto w = put(tx, "counter", read->Version, R"({"n":2})");
    return w ? Error() : w.error();
  });
  (void)other->Close();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(attempts, 2);
  auto got = host_.Documents().Get(Context(), tenant_, notes_, "counter");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, R"({"n":2})");
  // Creation gives version 1, the outside write 2 and the second attempt 3. The first attempt's
  // write leaves no version behind.
  EXPECT_EQ(got->Version, 3);
}

}  // namespace
}  // namespace veltrano::plugin
