/*
 * Tests the report's helper functions on their own and then staffReportSource over in-memory
 * fakes, without a database. The record helper builds protocol records that differ in order,
 * revision, source and weight. fakeProtocols and fakeShipments return what a test puts in them, or
 * an error once fail is set, and note how they were called. The sources share these fakes by
 * pointer, so a test can change the data or the error between two reports of the same source.
 */
#include "server/app/services/staff_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Builds a signed record weighing mg milligrams. An empty order leaves the order number unset,
// which newestRevisions treats as not mergeable.
weighing::Record record(std::string_view order, int revision, weighing::Source source = weighing::Source::kScale,
                        std::int64_t mg = 0) {
  weighing::Record r;
  if (!order.empty()) r.Order = weighing::ParseOrderNumber(order).value();
  r.Revision = revision;
  r.Source = source;
  r.Measured = weighing::Mass(mg);
  r.Operator = weighing::ParseOperator("Ben Bauer").value();
  // Half a second and a two-hour offset, to show that both are gone from the formatted text. The
  // expected 14:07:09Z means that the offset changes the zone shown and not the instant.
  r.RecordedAt = time::Date(2024, 5, 3, 14, 7, 9, 500'000'000).WithOffset(7200);
  r.Release.SignedBy = "Dr. Anna Berger";
  r.Release.SignedAt = time::Date(2024, 5, 3, 15, 0, 0);
  return r;
}

// Returns all its records whatever the limit, and only remembers the limit it was asked for.
class fakeProtocols final : public staffProtocols {
 public:
  std::vector<weighing::Record> records;
  Error fail;
  int askedLimit = 0;
  Result<std::vector<weighing::Record>> List(const Context&, const tenant::ID&, int limit) override {
    askedLimit = limit;
    // A default Error counts as no failure, so the fake succeeds until a test sets one.
    if (fail) return Fail(fail);
    return records;
  }
};

// Counts each call, failed ones included, so a test can prove that the log was not touched.
class fakeShipments final : public staffShipments {
 public:
  std::vector<shipping::OperatorRow> rows;
  Error fail;
  int calls = 0;
  Result<std::vector<shipping::OperatorRow>> All(const Context&, const tenant::ID&, bool allowed) override {
    ++calls;
    // The report may ask the log only after the privacy switch said yes, so a false here is a
    // failure in any test.
    EXPECT_TRUE(allowed);
    if (fail) return Fail(fail);
    return rows;
  }
};

TEST(StaffTimestamp, ZeroIsEmptyElseUTCToTheSecond) {
  EXPECT_EQ(staffTimestamp(time::Time()), "");
  // Rounding would give second 10; the expected 09 shows that the fraction is cut.
  EXPECT_EQ(staffTimestamp(time::Date(2024, 5, 3, 14, 7, 9, 999'000'000).WithOffset(7200)), "2024-05-03T14:07:09Z");
}

TEST(NewestRevisions, EachOrderAtItsFirstPosition) {
  // Order 1001 comes as revisions 1, 3, 2, so the newest is neither first nor last. It must take
  // the first slot, ahead of 2002, while both records without an order stay.
  const std::vector<weighing::Record> in = {record("1001", 1), record("2002", 1), record("", 1),    record("1001", 3),
                                            record("1001", 2), record("", 1),     record("2002", 1)};
  std::vector<std::pair<std::string, int>> got;
  for (const auto& r : newestRevisions(in)) got.emplace_back(r.Order.String(), r.Revision);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"1001", 3}, {"2002", 1}, {"", 1}, {"", 1}}));

  // On equal revisions the first one stays.
  auto first = record("3003", 2);
  first.Release.SignedBy = "first";
  auto second = record("3003", 2);
  second.Release.SignedBy = "second";
  EXPECT_EQ(newestRevisions({first, second})[0].Release.SignedBy, "first");
}

TEST(ProtocolRecordOf, GramsOnlyWhenWeighedAndTheBatchText) {
  auto scale = record("1001", 1, weighing::Source::kScale, 12'345);
  // The middle item keeps an empty batch number and must leave no second space in "A1 B2".
  scale.Items.resize(3);
  scale.Items[0].BatchNumber = "A1";
  scale.Items[2].BatchNumber = "B2";
  const analytics::ProtocolRecord p = protocolRecordOf(scale);
  EXPECT_EQ(p.SignedBy, "Dr. Anna Berger");
  EXPECT_EQ(p.SignedAt, "2024-05-03T15:00:00Z");
  EXPECT_EQ(p.RecordedAt, "2024-05-03T14:07:09Z");
  EXPECT_EQ(p.OperatorName, "Ben Bauer");
  EXPECT_EQ(p.BatchNumber, "A1 B2");
  ASSERT_TRUE(p.MeasuredGrams.IsSet());
  // 12,345 mg are 12.345 g.
  EXPECT_DOUBLE_EQ(p.MeasuredGrams.Value(), 12.345);

  // The weight is the same as above, so the source alone decides that it is not reported.
  for (auto source : {weighing::Source::kNotWeighed, weighing::Source::kSimulated, weighing::Source::kUnset}) {
    EXPECT_FALSE(protocolRecordOf(record("1001", 1, source, 12'345)).MeasuredGrams.IsSet());
  }
  // A weight entered by hand counts, even one of a single milligram.
  EXPECT_TRUE(protocolRecordOf(record("1001", 1, weighing::Source::kManual, 1)).MeasuredGrams.IsSet());

  auto unsigned_ = record("1001", 1);
  // Clearing the release resets the signing time to zero, which is reported as an empty text.
  unsigned_.Release = {};
  EXPECT_EQ(protocolRecordOf(unsigned_).SignedAt, "");
}

TEST(StaffReportSource, OperatorsOnlyWithThePrivacySwitch) {
  auto protocols = std::make_shared<fakeProtocols>();
  // Three revisions of one order at 2, 3 and 4 g, with the newest in the middle. Only 3.0 g is
  // right: the first would give 2, the last 4 and the sum 9.
  protocols->records = {record("1001", 1, weighing::Source::kScale, 2'000),
                        record("1001", 3, weighing::Source::kScale, 3'000),
                        record("1001", 2, weighing::Source::kScale, 4'000)};
  auto shipments = std::make_shared<fakeShipments>();
  // One row standing for three shipments, which the report must expand and count as 3.
  shipments->rows = {{"Carla Kurz", 3, time::Date(2024, 5, 2, 8, 0, 0)}};

  // No privacy function at all must act like a switch that is off.
  staffReportSource closed(protocols, shipments, nullptr, kStaffReportLimit);
  auto report = closed.StaffReport(Context(), kPharmacy);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(protocols->askedLimit, kStaffReportLimit);
  EXPECT_EQ(report->Fillings, 1) << "only the newest revision of the order";
  EXPECT_DOUBLE_EQ(report->Grams, 3.0);
  EXPECT_FALSE(report->OperatorsIncluded);
  EXPECT_TRUE(report->Operators.empty());
  EXPECT_TRUE(report->Shipping.empty());
  EXPECT_EQ(shipments->calls, 0) << "the operator log is not read";
  EXPECT_EQ(report->Sample.Limit, kStaffReportLimit);
  EXPECT_EQ(report->Sample.Records, 3) << "counted before the revisions are merged";
  EXPECT_TRUE(report->Sample.Complete);

  bool allowed = false;
  // The lambda reads allowed by reference, so the same source can be switched on later. This also
  // shows that the switch is asked for each report and not remembered.
  staffReportSource switched(
      protocols, shipments, [&](const Context&, const tenant::ID&) -> Result<bool> { return allowed; },
      kStaffReportLimit);
  ASSERT_TRUE(switched.StaffReport(Context(), kPharmacy));
  // Still zero: a switch that answers no keeps the log unread, just like a missing one.
  EXPECT_EQ(shipments->calls, 0);

  allowed = true;
  report = switched.StaffReport(Context(), kPharmacy);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_TRUE(report->OperatorsIncluded);
  ASSERT_EQ(report->Operators.size(), 1u);
  // The weighing operator comes from the protocol records, while the shipping operator appears
  // only in the shipping rows.
  EXPECT_EQ(report->Operators[0].Name, "Ben Bauer");
  ASSERT_EQ(report->Shipping.size(), 1u);
  EXPECT_EQ(report->Shipping[0].Name, "Carla Kurz");
  EXPECT_EQ(report->Shipping[0].Shipments, 3);
  EXPECT_EQ(report->Shipping[0].LastAt, "2024-05-02T08:00:00Z");
  EXPECT_EQ(report->ShippingTotal, 3);

  // Without an operator log there are no shipping rows.
  staffReportSource noLog(
      protocols, nullptr, [](const Context&, const tenant::ID&) -> Result<bool> { return true; }, kStaffReportLimit);
  report = noLog.StaffReport(Context(), kPharmacy);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Shipping.empty());
  // Operators from the protocols are still named, as they do not depend on the log.
  EXPECT_EQ(report->Operators.size(), 1u);
}

TEST(StaffReportSource, TheSampleSaysWhetherTheLimitCutTheHistory) {
  auto protocols = std::make_shared<fakeProtocols>();
  // Orders 10000 to 11999 are all different, so exactly as many records are read as the limit
  // allows.
  for (int i = 0; i < kStaffReportLimit; ++i) protocols->records.push_back(record(std::to_string(10'000 + i), 1));
  staffReportSource source(protocols, nullptr, nullptr, kStaffReportLimit);
  auto full = source.StaffReport(Context(), kPharmacy);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Sample.Records, 2000);
  EXPECT_FALSE(full->Sample.Complete);
  // The source holds the same fake, so its next report reads one record fewer and falls below the
  // limit.
  protocols->records.pop_back();
  auto one = source.StaffReport(Context(), kPharmacy);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Sample.Records, 1999);
  EXPECT_TRUE(one->Sample.Complete);
}

TEST(StaffReportSource, ReadFailuresFailTheReport) {
  auto protocols = std::make_shared<fakeProtocols>();
  protocols->records = {record("1001", 1)};
  auto shipments = std::make_shared<fakeShipments>();
  const auto on = [](const Context&, const tenant::ID&) -> Result<bool> { return true; };

  const Error privacyDown = apperr::Internal(errors::New("settings unreadable"));
  // The protocols and the log would both succeed here, so the error can only come from the privacy
  // switch.
  staffReportSource privacyFails(
      protocols, shipments, [&](const Context&, const tenant::ID&) -> Result<bool> { return Fail(privacyDown); },
      kStaffReportLimit);
  EXPECT_EQ(privacyFails.StaffReport(Context(), kPharmacy).error().Text(), privacyDown.Text());

  // The switch is on, so the log is read and its refusal must keep its code on the way out.
  shipments->fail = apperr::Forbidden("authz.forbidden");
  staffReportSource logFails(protocols, shipments, on, kStaffReportLimit);
  EXPECT_TRUE(apperr::HasCode(logFails.StaffReport(Context(), kPharmacy).error(), "authz.forbidden"));

  // The log still fails as well, but the protocols are read before it, so their error is the one
  // reported.
  protocols->fail = errors::New("journal unreadable");
  EXPECT_EQ(logFails.StaffReport(Context(), kPharmacy).error().Text(), "journal unreadable");
}

}  // namespace
}  // namespace veltrano::app
