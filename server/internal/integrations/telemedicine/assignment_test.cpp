// Prescription assignment against the fake dashboard, the patch over the real snapshot store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::telemedicine {
namespace {

using dashboardtest::JSON;
using dashboardtest::Reply;
using prescriptions::AssignmentSelection;
using prescriptions::AssignmentState;
using prescriptions::Prescription;

const std::string kPrescriptionsView = "/api/v1/views/prescriptions/prescriptions/4711";
const std::string kOrdersView = "/api/v1/views/orders/orders/4711";
// Names the very rows that prescriptionRow and orderRow build, so a test breaks the match by
// changing one of those rows.
const AssignmentSelection kSelection{"rx-1", "P-100", "B-200"};

// total is the whole JSON member, not just its number, so a case can pass "total":2 or leave it
// out with an empty string.
std::string rowsAnswer(const std::string& rows, const std::string& total = R"("total":1)") {
  return R"({"error":false,"data":{"data":[)" + rows + R"(],"meta":{"pagination":{)" + total + "}}}}";
}

// The prepaid value is padded and in capitals on purpose: the read has to take " TRUE " as true.
std::string prescriptionRow(const std::string& orderNr, const std::string& status = "confirmed") {
  return R"({"id":"rx-1","partnerId":"P-100","orderNr":")" + orderNr + R"(","userName":"Erika Muster","status":")" +
         status + R"(","prepaid":" TRUE "})";
}

// prescriptionId is inserted as raw JSON, so callers pass null, a bare number or a string with its
// own quotes. The blanks around the last name exercise the trimming.
std::string orderRow(const std::string& prescriptionId) {
  return R"({"orderNr":"B-200","prescriptionId":)" + prescriptionId +
         R"(,"customer":{"firstName":"Erika","lastName":" Muster "}})";
}

// The order number stays empty, so one that shows up later can only have come from the patch.
Prescription held(std::string id, std::string number, std::string status = "new", bool pending = false) {
  Prescription p;
  p.ID = std::move(id);
  p.PrescriptionNumber = std::move(number);
  p.Status = prescriptions::Status(status);
  p.StatusPending = pending;
  return p;
}

// Every adapter of a test shares the snapshot store, credentials and topic recorder, while each
// new adapter starts with no sessions. What a second adapter knows about earlier rows must
// therefore have come through the store.
class Assignment : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store there is nothing to build the snapshots on, so the rest of the setup is
    // skipped.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
    // The pharmacy id served here is the last part of both view paths above, so the three must
    // change together.
    dash_.ServeLogin("4711");
    f_.source->Set({dash_.Addr(), "apotheke@example.org", "first password"});
  }

  // An adapter over the shared store (a fresh one is as after a restart).
  std::shared_ptr<Zerediva> adapter(bool history = false, bool testMode = false) {
    ZeredivaOptions o = f_.options();
    http::TransportOptions t;
    t.RootCAPEM = dash_.CA();
    o.HTTPClient = NewDashboardClient(std::move(t));
    o.Snapshots = snapshots_;
    o.TestMode = testMode;
    // Every adapter gets the same key, so a later one derives the same source digest and finds the
    // rows an earlier one stored.
    o.SourceKey = [](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
      crypto::DerivedKey key;
      std::fill(key.MutableBytes().begin(), key.MutableBytes().end(), '\x42');
      return key;
    };
    // Left unset by default, which is the case where completed prescriptions are dropped from the
    // held rows.
    if (history) o.PrescriptionHistory = [](const Context&, const tenant::ID&) -> Result<int> { return 30; };
    return f_.adapter(std::move(o));
  }

  // Opens the session for the store test's own tenant. The helper in AdapterFixture uses
  // kPharmacy, whose session would not hold these rows.
  std::shared_ptr<zeredivaSession> session(Zerediva& z) {
    auto s = z.session(Context(), tenant_);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  void serve(const std::string& prescriptions, const std::string& orders) {
    dash_.On(kPrescriptionsView, JSON(prescriptions));
    dash_.On(kOrdersView, JSON(orders));
  }

  AdapterFixture f_;
  dashboardtest::Dashboard dash_;
  std::shared_ptr<SnapshotStore> snapshots_;
};

TEST_F(Assignment, AReadReportsBothSidesWithTheLookupBodies) {
  auto z = adapter();
  // Neither side names the other: the prescription points at B-999, and the order's null is read
  // as an empty id.
  serve(rowsAnswer(prescriptionRow("B-999")), rowsAnswer(orderRow("null")));
  auto state = z->ReadAssignment(Context(), tenant_, kSelection);
  ASSERT_TRUE(state) << state.error().Text();
  AssignmentState want{
      "rx-1", "P-100", "B-200", "B-999", "", "Erika Muster", "Erika  Muster", prescriptions::Status("confirmed"), true};
  EXPECT_EQ(*state, want);
  auto rx = dash_.RequestsTo(kPrescriptionsView);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].Body,
            R"({"pagination":{"page":1,"pageSize":50},"filters":{"items":[{"field":"partnerId","operator":"contains",)"
            R"("value":"P-100"}],"logicOperator":"and","quickFilterValues":[],"quickFilterLogicOperator":"and"}})");
  auto orders = dash_.RequestsTo(kOrdersView);
  ASSERT_EQ(orders.size(), 1u);
  // Orders are searched with "is" where prescriptions use "contains", so the operator is part of
  // what is checked.
  EXPECT_NE(orders[0].Body.find(R"({"field":"orderNr","operator":"is","value":"B-200"})"), std::string::npos);
  EXPECT_TRUE(f_.topics->Published().empty()) << "a link to another order patches nothing";
}

TEST_F(Assignment, AnythingButAUniqueMatchingHitIsAChangedAssignment) {
  struct Case {
    std::string name, prescriptions, orders;
  };
  // Each case breaks one condition of a unique match: the error member, the total, the number of
  // rows, or an exact id or number. The B-2000 and P-1000 rows are single hits that merely contain
  // the wanted number.
  const Case cases[] = {
      {"two order rows", rowsAnswer(prescriptionRow("")),
       rowsAnswer(orderRow("1") + "," + orderRow("2"), R"("total":2)")},
      {"order total missing", rowsAnswer(prescriptionRow("")), rowsAnswer(orderRow("1"), "")},
      {"order error missing", rowsAnswer(prescriptionRow("")),
       R"({"data":{"data":[)" + orderRow("1") + R"(],"meta":{"pagination":{"total":1}}}})"},
      {"another order number", rowsAnswer(prescriptionRow("")),
       rowsAnswer(R"({"orderNr":"B-2000","prescriptionId":"rx-1"})")},
      {"no prescription", rowsAnswer("", R"("total":0)"), rowsAnswer(orderRow("1"))},
      {"another prescription id", rowsAnswer(R"({"id":"rx-2","partnerId":"P-100"})"), rowsAnswer(orderRow("1"))},
      {"a longer prescription number", rowsAnswer(R"({"id":"rx-1","partnerId":"P-1000"})"), rowsAnswer(orderRow("1"))},
  };
  auto z = adapter();
  for (const Case& c : cases) {
    serve(c.prescriptions, c.orders);
    auto state = z->ReadAssignment(Context(), tenant_, kSelection);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error(), prescriptions::kErrAssignmentChanged) << c.name << ": " << state.error().Text();
  }
  // A selection with a blank member is refused before a session is opened.
  for (AssignmentSelection blank : {AssignmentSelection{"", "P-100", "B-200"}, AssignmentSelection{"rx-1", "", "B-200"},
                                    AssignmentSelection{"rx-1", "P-100", ""}}) {
    EXPECT_EQ(z->ReadAssignment(Context(), tenant_, blank).error(), prescriptions::kErrAssignmentChanged);
  }
  // A refused request must keep its own code and not look like a changed assignment.
  dash_.On(kPrescriptionsView, Reply{403});
  EXPECT_EQ(apperr::From(z->ReadAssignment(Context(), tenant_, kSelection).error())->Code(), "partner.forbidden");
}

TEST_F(Assignment, ALinkCompleteOnBothSidesPatchesTheHeldAndStoredRows) {
  // An hour before the fixture's time, so a patch that wrongly stamped the rows with the current
  // time would show.
  const time::Time fetched = kStart - std::chrono::hours(1);
  {
    // The scope ends the first adapter, so only its stored rows remain.
    auto z = adapter();
    ASSERT_FALSE(session(*z)->publishPrescriptions(Context(), {held("rx-0", "P-0"), held("rx-1", "P-100")}, fetched));
  }
  // After a restart nothing is held: the patch loads the stored rows.
  auto z = adapter();
  serve(rowsAnswer(prescriptionRow("B-200")), rowsAnswer(orderRow(R"("rx-1")")));
  // Taken after the first publish, so the difference of one below belongs to the patch alone.
  const std::size_t published = f_.topics->Published().size();
  auto state = z->ReadAssignment(Context(), tenant_, kSelection);
  ASSERT_TRUE(state) << state.error().Text();
  auto s = session(*z);
  auto [rows, at] = s->heldPrescriptionRows();
  // A patch is no fetch: the rows keep their old fetch time, so they do not appear fresher than
  // they are.
  EXPECT_EQ(at, fetched);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, "rx-0");
  EXPECT_EQ((*rows)[1].OrderNumber, "B-200");
  EXPECT_EQ((*rows)[1].Status, prescriptions::kStatusConfirmed);
  EXPECT_EQ(f_.topics->Published().size(), published + 1);
  EXPECT_EQ(f_.topics->Published().back(), tenant_.String() + ":prescriptions");

  // A third adapter has only the store to read from, which proves the patch was saved as well as
  // held.
  auto again = session(*adapter());
  auto stored = again->prescriptions(Context());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *rows);
}

TEST_F(Assignment, ThePatchKeepsPendingRowsDropsCompletedOnesWithoutHistoryAndRefusesConflicts) {
  struct Case {
    std::string name;
    std::vector<Prescription> before;
    std::string status;
    bool history;
    std::vector<std::string> idsAfter;  // empty with code: refused
    // Empty: the read succeeds.
    std::string code;
    // Compared only if rx-1 is still among the rows, so it stays empty for cases that drop it or
    // never held it.
    std::string statusAfter;
  };
  // A pending row keeps "new" although the dashboard says "confirmed". A completed row goes unless
  // history is on. A held row with the same id but another number is a conflict, and so is the id
  // held twice, even if the second row has no number. An id that is not held changes nothing and
  // the read still succeeds.
  const Case cases[] = {
      {"pending", {held("rx-1", "P-100", "new", true)}, "confirmed", false, {"rx-1"}, "", "new"},
      {"complete without history", {held("rx-0", "P-0"), held("rx-1", "P-100")}, "complete", false, {"rx-0"}, "", ""},
      {"complete with history", {held("rx-1", "P-100")}, "complete", true, {"rx-1"}, "", "complete"},
      {"another number", {held("rx-1", "P-7")}, "confirmed", false, {}, "resource.precondition_failed", ""},
      {"twice", {held("rx-1", "P-100"), held("rx-1", "")}, "confirmed", false, {}, "resource.precondition_failed", ""},
      {"not held", {held("rx-0", "P-0")}, "confirmed", false, {"rx-0"}, "", ""},
  };
  for (const Case& c : cases) {
    auto z = adapter(c.history);
    auto s = session(*z);
    // The store is shared by all cases, so this replaces the rows the previous case left behind.
    ASSERT_FALSE(s->publishPrescriptions(Context(), c.before, kStart));
    serve(rowsAnswer(prescriptionRow("B-200", c.status)), rowsAnswer(orderRow(R"("rx-1")")));
    auto state = z->ReadAssignment(Context(), tenant_, kSelection);
    auto [rows, at] = s->heldPrescriptionRows();
    EXPECT_EQ(at, kStart) << c.name;
    if (!c.code.empty()) {
      ASSERT_FALSE(state) << c.name;
      EXPECT_EQ(apperr::From(state.error())->Code(), c.code) << c.name;
      // A refusal must leave the held rows exactly as they were, with no partial patch.
      EXPECT_EQ(*rows, c.before) << c.name;
      continue;
    }
    ASSERT_TRUE(state) << c.name << ": " << state.error().Text();
    std::vector<std::string> ids;
    for (const auto& p : *rows) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.idsAfter) << c.name;
    for (const auto& p : *rows) {
      if (p.ID == "rx-1") {
        EXPECT_EQ(p.Status.String(), c.statusAfter) << c.name;
      }
    }
  }
}

// Follows one status write through three adapters: the first leaves it undecided, the second is
// refused and then takes it over, and the third reads the settled row from the store.
TEST_F(Assignment, APendingStatusMarkSurvivesARestart) {
  {
    auto z = adapter(true);
    ASSERT_FALSE(session(*z)->publishPrescriptions(Context(), {held("rx-1", "P-100")}, kStart));
    // The write fails with 500 and the view still shows "new", so nothing confirms it. The row
    // keeps its old status and is marked pending.
    dash_.On("/api/account/dashboard/prescription", Reply{500});
    dash_.On(kPrescriptionsView, JSON(rowsAnswer(prescriptionRow("", "new"))));
    prescriptions::StatusUpdate u;
    u.PrescriptionID = "rx-1";
    u.Status = prescriptions::kStatusConfirmed;
    EXPECT_EQ(apperr::From(z->UpdatePrescriptionStatus(Context(), tenant_, u).error())->Code(), "partner.unreachable");
  }
  auto z = adapter(true);
  auto rows = session(*z)->prescriptions(Context());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].StatusPending);
  EXPECT_EQ((*rows)[0].Status, prescriptions::kStatusNew);

  // Without TakeOverPending, a second write on a pending row is refused, even for the same status.
  prescriptions::StatusUpdate again;
  again.PrescriptionID = "rx-1";
  again.Status = prescriptions::kStatusConfirmed;
  EXPECT_EQ(apperr::From(z->UpdatePrescriptionStatus(Context(), tenant_, again).error())->Code(),
            "order.status_pending");
  // From here the dashboard shows "confirmed", so the earlier write, or someone else's, has
  // arrived.
  dash_.On("/api/account/dashboard/prescription", JSON(R"({"ok":true,"status":"confirmed"})"));
  dash_.On(kPrescriptionsView, JSON(rowsAnswer(prescriptionRow("", "confirmed"))));
  again.TakeOverPending = true;
  auto taken = z->UpdatePrescriptionStatus(Context(), tenant_, again);
  EXPECT_FALSE(taken) << "the dashboard now shows another status than the one before the write";
  // The takeover returned an error, yet it settled the row: the mark is gone and the dashboard's
  // status is stored.
  auto after = session(*adapter(true))->prescriptions(Context());
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)[0].StatusPending);
  EXPECT_EQ((*after)[0].Status, prescriptions::kStatusConfirmed);
}

// Fetch times are answered from the stored snapshot, found by the current login, without a session
// having been opened first.
TEST_F(Assignment, FetchTimesCountOnlyTheStoredSnapshotWithAStore) {
  {
    auto z = adapter();
    ASSERT_FALSE(session(*z)->publishPrescriptions(Context(), {held("rx-1", "P-100")}, kStart));
  }
  auto z = adapter();
  EXPECT_EQ(z->CacheWindow(), std::chrono::seconds(120));
  EXPECT_EQ(z->CatalogueCacheWindow(), std::chrono::seconds(300));
  EXPECT_EQ(*z->PrescriptionFetchTimes(Context(), tenant_), std::vector<time::Time>{kStart}) << "no session yet";
  // Only prescriptions were published, so the catalogue has no time to report.
  EXPECT_TRUE(z->CatalogueFetchTimes(Context(), tenant_)->empty());
  EXPECT_EQ(z->FetchTimes(tenant_), std::vector<time::Time>{kStart});
  EXPECT_EQ(z->PrescriptionFetchTimes(Context(), tenant::ID()).error(), kErrPharmacyRequired);
  // The password enters the digest, so after a change the old snapshot no longer counts as this
  // login's.
  f_.source->SetPassword("another password");
  EXPECT_TRUE(z->PrescriptionFetchTimes(Context(), tenant_)->empty()) << "another login, another digest";
  f_.source->Refuse(kErrNotConfigured);
  // FetchTimes returns a plain list with no place for an error, so refused credentials show as an
  // empty one.
  EXPECT_TRUE(z->FetchTimes(tenant_).empty());
}

TEST_F(Assignment, WritesFallBackOnceToTheNewerRoute) {
  const AssignmentState state{"rx-1", "P-100", "B-200", "", "", "", "", prescriptions::Status("confirmed"), false};
  const std::string body = R"({"orderNr":"B-200","prescription_id":"rx-1","status":"confirmed"})";
  auto z = adapter();
  // The first route has no reply set, and the fallback relies on that being answered as not found.
  // Both routes must then carry the same body.
  dash_.On("/api/v1/views/prescriptions/update/4711", JSON(R"({"error":false})"));
  ASSERT_FALSE(z->WriteAssignment(Context(), tenant_, state));
  auto first = dash_.RequestsTo("/api/account/dashboard/prescription");
  auto second = dash_.RequestsTo("/api/v1/views/prescriptions/update/4711");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Method, "PUT");
  EXPECT_EQ(first[0].Body, body);
  EXPECT_EQ(second[0].Body, body);

  dash_.On("/api/account/dashboard/prescription", JSON(R"({"error":true})"));
  EXPECT_EQ(z->WriteAssignment(Context(), tenant_, state), prescriptions::kErrAssignmentNotConfirmed);
  // A JSON array is a valid reply but no object, so the decoding error comes back without an
  // application code.
  dash_.On("/api/account/dashboard/prescription", JSON(R"([1])"));
  Error notObject = z->WriteAssignment(Context(), tenant_, state);
  EXPECT_TRUE(notObject);
  EXPECT_FALSE(apperr::From(notObject)) << notObject.Text();
  dash_.On("/api/account/dashboard/prescription", Reply{401});
  EXPECT_EQ(apperr::From(z->WriteAssignment(Context(), tenant_, state))->Code(), "partner.key_rejected");
  // One request for each of the four calls so far: not found, error true, the array and the 401. A
  // repeated write would raise the count.
  EXPECT_EQ(dash_.RequestsTo("/api/account/dashboard/prescription").size(), 4u) << "a write is never sent twice";

  AssignmentState blank = state;
  blank.Status = {};
  EXPECT_EQ(z->WriteAssignment(Context(), tenant_, blank), prescriptions::kErrAssignmentChanged);
  const std::size_t sent = dash_.Count();
  // The state is still blank here, so getting kErrAssignmentUnavailable shows that test mode is
  // decided first. The unchanged count shows that not even a login was sent.
  EXPECT_EQ(adapter(false, true)->WriteAssignment(Context(), tenant_, blank), prescriptions::kErrAssignmentUnavailable);
  EXPECT_EQ(dash_.Count(), sent);
}

}  // namespace
}  // namespace veltrano::telemedicine
