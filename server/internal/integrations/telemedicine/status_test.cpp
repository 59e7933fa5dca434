// Prescription status writes against the fake dashboard: outcomes, marks, take-over and recovery.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/integrations/telemedicine/session.h"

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

TEST_F(StatusWrites, OutcomesSettleTheMark) {
  struct Case {
    std::string name;
    Reply first;
    std::string reread;
    Reply newer;
    bool ok;
    bool updated;
    std::string code;
    bool notSent;
    bool marked;
  };
  const Case cases[] = {
      {"accepted and shown", JSON(R"({"ok":true,"status":"confirmed"})"), "confirmed", Reply{}, true, true, "", false,
       false},
      {"ok false", JSON(R"({"ok":false})"), "new", Reply{}, true, false, "", false, true},
      {"accepted, not shown yet", JSON(R"({"ok":true})"), "new", Reply{}, true, true, "", false, true},
      {"403", Reply{403}, "new", Reply{}, false, false, "partner.forbidden", true, false},
      {"429", Reply{429}, "new", Reply{}, false, false, "partner.rate_limited", true, false},
      {"422", Reply{422}, "new", Reply{}, false, false, "partner.transition_refused", false, false},
      {"500", Reply{500}, "new", Reply{}, false, false, "partner.unreachable", false, true},
      {"500 but applied", Reply{500}, "confirmed", Reply{}, true, true, "", false, false},
      {"404 twice", Reply{404}, "new", Reply{404}, false, false, "partner.transition_refused", false, false},
      {"404 then newer route", Reply{404}, "new", JSON(R"({"ok":true,"status":"canceled"})"), true, true, "", false,
       true},
  };
  for (const Case& c : cases) {
    hold({row("rx-0", "P-0", "new"), row("rx-1", "P-1", "new")});
    dash.On(kFirst, c.first);
    dash.On(kNewer, c.newer);
    dash.On(kView, JSON(shows(c.reread)));
    const std::string status = c.name == "404 then newer route" ? "canceled" : "confirmed";
    auto result = z->UpdatePrescriptionStatus(Context(), kPharmacy, update(" rx-1 ", status));
    EXPECT_EQ(bool(result), c.ok) << c.name << ": " << (result ? "" : result.error().Text());
    if (result) {
      EXPECT_EQ(result->Updated, c.updated) << c.name;
    } else {
      EXPECT_EQ(codeOf(result.error()), c.code) << c.name << ": " << result.error().Text();
      EXPECT_EQ(errors::As<notSentError>(result.error()) != nullptr, c.notSent) << c.name;
    }
    EXPECT_EQ(held("rx-1").StatusPending, c.marked) << c.name;
    EXPECT_FALSE(held("rx-0").StatusPending) << c.name;
  }
  auto first = dash.RequestsTo(kFirst);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].Method, "PUT");
  EXPECT_EQ(first[0].Body,
            R"({"status":"confirmed","prescription_id":"rx-1","type":"partnerprescription","sendMailToCustomer":false,)"
            R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":"","orderProducts":[]})");
  auto newer = dash.RequestsTo(kNewer);
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(newer.back().Body,
            R"({"status":"canceled","prescription_id":"rx-1","type":"partnerprescription","sendMailToCustomer":false,)"
            R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":"","orderProducts":[]})");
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
