// Prescription status writes against the fake dashboard: outcomes, marks, take-over and recovery.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::telemedicine {
namespace {

using dashboardtest::JSON;
using dashboardtest::Reply;
using prescriptions::Prescription;
using prescriptions::Status;
using prescriptions::StatusUpdate;

const std::string kView = "/api/v1/views/prescriptions/prescriptions/4711";
const std::string kFirst = "/api/account/dashboard/prescription";
const std::string kNewer = "/api/v1/views/prescriptions/update/4711";

std::string shows(const std::string& status, const std::string& id = "rx-1", const std::string& number = "P-1") {
  return R"({"error":false,"data":{"data":[{"id":")" + id + R"(","partnerId":")" + number + R"(","status":")" + status +
         R"("}],"meta":{"pagination":{"total":1}}}})";
}

Prescription row(std::string id, std::string number, std::string status, bool pending = false) {
  Prescription p;
  p.ID = std::move(id);
  p.PrescriptionNumber = std::move(number);
  p.Status = Status(status);
  p.StatusPending = pending;
  return p;
}

StatusUpdate update(std::string id, std::string status) {
  StatusUpdate u;
  u.PrescriptionID = std::move(id);
  u.Status = Status(status);
  return u;
}

std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : "";
}

struct StatusWrites : ::testing::Test {
  AdapterFixture f;
  dashboardtest::Dashboard dash;
  std::shared_ptr<Zerediva> z;
  std::shared_ptr<zeredivaSession> s;

  void SetUp() override {
    ZeredivaOptions o = onDashboard(f, dash);
    o.PrescriptionHistory = [](const Context&, const tenant::ID&) -> Result<int> { return 30; };
    z = f.adapter(std::move(o));
    s = f.session(*z);
  }

  void hold(std::vector<Prescription> rows) { ASSERT_FALSE(s->publishPrescriptions(Context(), rows, kStart)); }
  Prescription held(const std::string& id) {
    auto [rows, at] = s->heldPrescriptionRows();
    for (const auto& r : *rows) {
      if (r.ID == id) return r;
    }
    return {};
  }
};

Prescription heldIn(zeredivaSession& s, const std::string& id) {
  auto rows = s.prescriptions(Context());
  EXPECT_TRUE(rows) << rows.error().Text();
  for (const auto& r : rows ? *rows : std::vector<Prescription>{}) {
    if (r.ID == id) return r;
  }
  return {};
}

// Writes over the snapshot store on PostgreSQL: a second adapter on the same store stands for a restart.
class StoredStatusWrites : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
    z_ = open();
    s_ = sessionOf(*z_);
    ASSERT_TRUE(s_);
  }

  std::shared_ptr<zeredivaSession> sessionOf(Zerediva& z) {
    auto s = z.session(Context(), tenant_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  std::shared_ptr<Zerediva> open() {
    ZeredivaOptions o = storedOnDashboard(f_, dash_, snapshots_);
    o.PrescriptionHistory = [](const Context&, const tenant::ID&) -> Result<int> { return 30; };
    return f_.adapter(std::move(o));
  }

  AdapterFixture f_;
  dashboardtest::Dashboard dash_;
  std::shared_ptr<SnapshotStore> snapshots_;
  std::shared_ptr<Zerediva> z_;
  std::shared_ptr<zeredivaSession> s_;
};

TEST_F(StoredStatusWrites, OutcomesSettleTheMarkAndSurviveARestart) {
  struct Case {
    std::string name;
    std::string status;
    Reply first;
    std::string reread;
    Reply newer;
    bool ok;
    bool updated;
    std::string code;
    bool notSent;
    bool marked;
  };
  const Reply none{};
  const Case cases[] = {
      {"accepted and shown", "confirmed", JSON(R"({"ok":true,"status":"confirmed"})"), "confirmed", none, true, true,
       "", false, false},
      {"ok false", "confirmed", JSON(R"({"ok":false})"), "new", none, true, false, "", false, true},
      {"accepted, not shown yet", "confirmed", JSON(R"({"ok":true})"), "new", none, true, true, "", false, true},
      {"401", "confirmed", Reply{401}, "new", none, false, false, "partner.key_rejected", true, false},
      {"403", "confirmed", Reply{403}, "new", none, false, false, "partner.forbidden", true, false},
      {"429", "confirmed", Reply{429}, "new", none, false, false, "partner.rate_limited", true, false},
      {"422", "confirmed", Reply{422}, "new", none, false, false, "partner.transition_refused", false, false},
      {"500", "confirmed", Reply{500}, "new", none, false, false, "partner.unreachable", false, true},
      {"500 but applied", "confirmed", Reply{500}, "confirmed", none, true, true, "", false, false},
      {"dropped after the request was read", "confirmed", Reply{.Drop = true}, "new", none, false, false,
       "partner.unreachable", false, true},
      {"dropped, but applied", "confirmed", Reply{.Drop = true}, "confirmed", none, true, true, "", false, false},
      {"404 twice", "canceled", Reply{404}, "new", Reply{404}, false, false, "partner.transition_refused", false,
       false},
      {"404, newer route accepts", "canceled", Reply{404}, "new", JSON(R"({"ok":true,"status":"canceled"})"), true,
       true, "", false, true},
      {"404, newer route applied it", "canceled", Reply{404}, "canceled", JSON(R"({"ok":true})"), true, true, "", false,
       false},
      {"404, newer route 500", "canceled", Reply{404}, "new", Reply{500}, false, false, "partner.unreachable", false,
       true},
      {"404, newer route 403", "canceled", Reply{404}, "new", Reply{403}, false, false, "partner.forbidden", true,
       false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(s_->publishPrescriptions(Context(), {row("rx-0", "P-0", "new"), row("rx-1", "P-1", "new")}, kStart));
    dash_.On(kFirst, c.first);
    dash_.On(kNewer, c.newer);
    dash_.On(kView, JSON(shows(c.reread)));
    auto result = z_->UpdatePrescriptionStatus(Context(), tenant_, update(" rx-1 ", c.status));
    EXPECT_EQ(bool(result), c.ok) << c.name << ": " << (result ? "" : result.error().Text());
    if (result) {
      EXPECT_EQ(result->Updated, c.updated) << c.name;
    } else {
      EXPECT_EQ(codeOf(result.error()), c.code) << c.name << ": " << result.error().Text();
      EXPECT_EQ(errors::As<shop::ShipmentNotSentMark>(result.error()) != nullptr, c.notSent) << c.name;
    }
    const std::string shown = c.marked || !c.ok ? "new" : c.status;
    const std::shared_ptr<Zerediva> restarted = open();
    for (const auto& s : {s_, sessionOf(*restarted)}) {
      ASSERT_NE(s, nullptr);
      const std::string when = c.name + (s == s_ ? "" : ", after the restart");
      const Prescription written = heldIn(*s, "rx-1");
      EXPECT_EQ(written.StatusPending, c.marked) << when;
      EXPECT_EQ(written.Status, Status(shown)) << when;
      EXPECT_FALSE(heldIn(*s, "rx-0").StatusPending) << when;
    }
  }
  EXPECT_EQ(dash_.Count(kFirst), std::size(cases)) << "every write reached the first route once";
}

TEST_F(StatusWrites, BodiesAsSent) {
  struct Case {
    std::string name;
    StatusUpdate update;
    std::string body;
  };
  StatusUpdate plain = update("rx-1", "confirmed");
  StatusUpdate customer = update("rx-1", "canceled");
  customer.Mail = prescriptions::MailPolicy{true, false};
  StatusUpdate pairs = update("rx-1", "confirmed");
  pairs.OrderProducts = std::vector<prescriptions::OrderProduct>{{"a"}, {"b"}};
  const Case cases[] = {
      {"no mail policy", plain,
       R"({"status":"confirmed","prescription_id":"rx-1","type":"partnerprescription","sendMailToCustomer":false,)"
       R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":"","orderProducts":[]})"},
      {"customer mail without a template", customer,
       R"({"status":"canceled","prescription_id":"rx-1","type":"partnerprescription","sendMailToCustomer":true,)"
       R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":"","orderProducts":[]})"},
      {"two references", pairs,
       R"({"status":"confirmed","prescription_id":"rx-1","type":"partnerprescription","sendMailToCustomer":false,)"
       R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":"",)"
       R"("orderProducts":[{"id":"a","url":"a"},{"id":"b","url":"b"}]})"},
  };
  dash.On(kFirst, JSON(R"({"ok":true})"));
  for (const Case& c : cases) {
    // Nothing held and no mail prepared: no claim, no login for the mail, no lookup.
    dash.ForgetRequests();
    auto result = z->UpdatePrescriptionStatus(Context(), kPharmacy, c.update);
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    auto sent = dash.RequestsTo(kFirst);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].Body, c.body) << c.name;
    EXPECT_EQ(dash.Count(kView), 0u) << c.name;
  }
}

TEST_F(StatusWrites, AConfirmationWithoutPairsIsNotSentToTheNewerRoute) {
  hold({row("rx-1", "P-1", "new")});
  dash.On(kFirst, Reply{404});
  dash.On(kView, JSON(shows("new")));
  StatusUpdate u = update("rx-1", "confirmed");
  u.OrderProducts = std::vector<prescriptions::OrderProduct>{{"ref-1"}};
  auto result = z->UpdatePrescriptionStatus(Context(), kPharmacy, u);
  ASSERT_FALSE(result);
  EXPECT_EQ(codeOf(result.error()), "partner.transition_refused");
  EXPECT_EQ(dash.Count(kNewer), 0u);
  EXPECT_NE(dash.RequestsTo(kFirst)[0].Body.find(R"("orderProducts":[{"id":"ref-1","url":"ref-1"}])"),
            std::string::npos);
}

TEST_F(StatusWrites, TheNotSentMarkIsFoundThroughWrapsAndJoins) {
  hold({row("rx-1", "P-1", "new")});
  dash.On(kFirst, Reply{403});
  dash.On(kView, JSON(shows("new")));
  auto refused = z->UpdatePrescriptionStatus(Context(), kPharmacy, update("rx-1", "confirmed"));
  ASSERT_FALSE(refused);
  const Error wrapped =
      errors::Join({errors::Errorf("queue: %w", errors::Errorf("job: %w", refused.error())), errors::New("other")});
  const auto* mark = errors::As<shop::ShipmentNotSentMark>(wrapped);
  ASSERT_NE(mark, nullptr) << wrapped.Text();
  EXPECT_TRUE(mark->ShipmentNotSent());

  dash.On(kFirst, Reply{500});
  auto open = z->UpdatePrescriptionStatus(Context(), kPharmacy, update("rx-1", "confirmed"));
  ASSERT_FALSE(open);
  EXPECT_EQ(errors::As<shop::ShipmentNotSentMark>(open.error()), nullptr) << "an open outcome may have been applied";
}

TEST_F(StatusWrites, ChecksComeBeforeAnyTraffic) {
  const std::size_t before = dash.Count();
  EXPECT_TRUE(errors::Is(z->UpdatePrescriptionStatus(Context(), kPharmacy, update("rx\t1", "confirmed")).error(),
                         kErrUnusablePrescriptionID));
  EXPECT_TRUE(errors::Is(z->UpdatePrescriptionStatus(Context(), kPharmacy, update("rx-1", "new")).error(),
                         kErrStatusNotWritable));
  EXPECT_EQ(dash.Count(), before);
}

TEST_F(StatusWrites, APersonsRetryTakesOverAStuckMark) {
  // A cancel timed out earlier: the row still shows "new" with the mark.
  hold({row("rx-1", "P-1", "new", true)});
  dash.On(kFirst, JSON(R"({"ok":true,"status":"canceled"})"));
  dash.On(kView, JSON(shows("new")));
  auto plain = z->UpdatePrescriptionStatus(Context(), kPharmacy, update("rx-1", "canceled"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(codeOf(plain.error()), "order.status_pending");
  EXPECT_EQ(dash.Count(kFirst), 0u);

  StatusUpdate retry = update("rx-1", "canceled");
  retry.TakeOverPending = true;
  dash.OnSequence(kView, {JSON(shows("new")), JSON(shows("canceled"))});
  auto taken = z->UpdatePrescriptionStatus(Context(), kPharmacy, retry);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_TRUE(taken->Updated);
  EXPECT_FALSE(held("rx-1").StatusPending);
  EXPECT_EQ(held("rx-1").Status, Status("canceled"));

  hold({row("rx-1", "P-1", "new", true)});
  dash.On(kView, JSON(shows("complete")));
  const std::size_t writes = dash.Count(kFirst);
  auto moved = z->UpdatePrescriptionStatus(Context(), kPharmacy, retry);
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), "order.status_transition_invalid");
  EXPECT_NE(errors::As<notSentError>(moved.error()), nullptr);
  EXPECT_EQ(dash.Count(kFirst), writes);
  EXPECT_FALSE(held("rx-1").StatusPending);
  EXPECT_EQ(held("rx-1").Status, Status("complete"));
}

TEST_F(StatusWrites, RecoveryReadsAtMostTwentyRowsAndCarriesTheRest) {
  std::vector<Prescription> marked;
  for (int i = 1; i <= 25; ++i) marked.push_back(row("rx-" + std::to_string(i), "P-" + std::to_string(i), "new", true));
  hold(marked);
  dash.On(kView, JSON(R"({"error":false,"data":{"data":[],"meta":{"pagination":{"total":0}}}})"));
  ASSERT_FALSE(s->conn.lock(Context()));
  ASSERT_FALSE(s->login(Context()));
  auto out = s->recoverPendingPrescriptionStatuses(Context(), {row("rx-1", "P-1", "confirmed")});
  s->conn.unlock();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(dash.Count(kView), 20u);
  ASSERT_EQ(out->size(), 25u);
  EXPECT_EQ((*out)[0].Status, Status("confirmed")) << "the change arrived with the crawl";
  EXPECT_FALSE((*out)[0].StatusPending);
  for (std::size_t i = 1; i < out->size(); ++i) EXPECT_TRUE((*out)[i].StatusPending) << (*out)[i].ID;
}

}  // namespace
}  // namespace veltrano::telemedicine
