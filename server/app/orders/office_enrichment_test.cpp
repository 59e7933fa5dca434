/*
 * Checks how rows of a primary office reader gain facts from dashboard rows, with fakes in place
 * of both sources. The rig shares its fakes, log recorder and mode with each office it builds, so
 * a test changes them between calls and the next read sees the change. The supplement fake notes
 * which of its two reads was taken, which lets a test prove that a read did not happen. Failures
 * are set as error codes on the fakes and followed into the result, the log or the returned error.
 */
#include "server/app/orders/office_enrichment.h"

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time kNow = time::Date(2026, 3, 2, 9, 0, 0);

orders::OfficeRow officeRow(std::string_view number, std::string shopID = "", bool valued = true,
                            std::string attribute = "prepaid") {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.Status = orders::Status::kNew;
  r.ShopID = std::move(shopID);
  r.Value = valued ? 10 : 0;
  r.ValueKnown = valued;
  r.PaymentAttribute = std::move(attribute);
  return r;
}

orders::OfficeRow facts(std::string_view number, double value, std::string attribute, std::string shopID = "") {
  orders::OfficeRow r = officeRow(number, std::move(shopID), true, std::move(attribute));
  r.Value = value;
  return r;
}

// Ignores the filter and the time, so whatever filtering a result shows was done by the
// enrichment. A set failure wins over the rows.
class fakePrimary final : public httpapi::OfficeOrderReader {
 public:
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const tenant::ID&, const orders::OfficeFilter&,
                                                      time::Time) override {
    if (failure) return Fail(failure);
    return rows;
  }
  std::vector<orders::OfficeRow> rows;
  Error failure;
};

// Offers the windowed and the display read over the same rows, so only the recorded word tells
// which one the enrichment chose.
class fakeSupplement final : public officeDisplaySnapshot, public officeDisplayRows {
 public:
  Error InvalidateOffice(const Context&, const tenant::ID&) override {
    ++invalidated;
    return {};
  }
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context&, const tenant::ID&, time::Time) override {
    reads.push_back("window");
    // Runs before the failure is returned, so a test can end the caller's context in the middle of
    // a failing read.
    if (onRead) onRead();
    if (failure) return Fail(failure);
    return rows;
  }
  Result<std::vector<orders::OfficeRow>> OfficeDisplaySnapshotRows(const Context&, const tenant::ID&,
                                                                   time::Time) override {
    reads.push_back("display");
    if (failure) return Fail(failure);
    return rows;
  }
  std::vector<orders::OfficeRow> rows;
  Error failure;
  int invalidated = 0;
  std::vector<std::string> reads;
  std::function<void()> onRead;
};

struct enrichmentRig {
  std::shared_ptr<fakePrimary> primary = std::make_shared<fakePrimary>();
  std::shared_ptr<fakeSupplement> supplement = std::make_shared<fakeSupplement>();
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  shop::Mode mode = shop::Mode::kPartnerAPI;

  enrichedOffice office(bool rooms = false) {
    officeEnrichmentOptions o;
    o.primary = primary;
    o.supplement = supplement;
    // Reads the mode at call time through the captured rig: a later change also reaches an office
    // built earlier, and the rig has to outlive the office.
    o.config = [this](const Context&, const tenant::ID&) -> Result<shop::Config> {
      shop::Config c;
      // Off is expressed as no forced mode plus a disabled sync, while the other modes are forced
      // directly.
      c.Forced = mode == shop::Mode::kOff ? shop::Mode::kNone : mode;
      c.SyncDisabled = mode == shop::Mode::kOff;
      c.APIKey = "key";
      return c;
    };
    o.includeRooms = rooms;
    o.logger = log::Logger(logs);
    return enrichedOffice(std::move(o));
  }
};

TEST(OfficeEnrichment, ReadsTheDashboardOnlyWhenFactsAreMissingInPartnerAPIMode) {
  enrichmentRig rg;
  rg.primary->rows = {officeRow("B-1", "", false), officeRow("B-2")};
  rg.supplement->rows = {facts("B-1", 42, "invoice")};
  // B-1 has no known value, so the mode alone keeps the dashboard from being read.
  for (shop::Mode m : {shop::Mode::kSimulated, shop::Mode::kOff}) {
    rg.mode = m;
    auto read = rg.office().OfficeSnapshotWithDisplay(Context(), kPharmacy, kNow);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->rows, rg.primary->rows) << "untouched outside partner-api mode";
    EXPECT_TRUE(read->displayRows.empty());
  }
  EXPECT_TRUE(rg.supplement->reads.empty());

  rg.mode = shop::Mode::kPartnerAPI;
  rg.primary->rows = {officeRow("B-2")};
  EXPECT_TRUE(rg.office().OfficeSnapshotWithDisplay(Context(), kPharmacy, kNow).value().displayRows.empty());
  EXPECT_TRUE(rg.supplement->reads.empty()) << "all facts present and no rooms: no dashboard read";

  // The facts of B-2 are known, so it is the room option that causes this read.
  auto rooms = rg.office(true).OfficeSnapshotWithDisplay(Context(), kPharmacy, kNow);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rg.supplement->reads, std::vector<std::string>{"display"}) << "rooms take the display rows";
  EXPECT_EQ(rg.supplement->invalidated, 1);
  EXPECT_EQ(rooms->displayRows, rg.supplement->rows);
}

TEST(OfficeEnrichment, JoinsOnlyUniqueNumbersOfTheSameShopOrder) {
  // One case per number: B-1 has an attribute of a single space, B-2 and B-5 carry shop ids to
  // compare, B-3 stands twice here, B-4 twice in the supplement, and B-9 exists only there.
  const std::vector<orders::OfficeRow> primary = {officeRow("B-1", "", false, " "), officeRow("B-2", "s2", false),
                                                  officeRow("B-3", "", false),      officeRow("B-3", "", false),
                                                  officeRow("B-4", "", false),      officeRow("B-5", "s5", false, "")};
  const std::vector<orders::OfficeRow> supplement = {
      facts("B-1", 42, "invoice"), facts("B-2", 7, "x", "other"), facts("B-3", 9, "y"), facts("B-4", 1, "a"),
      facts("B-4", 2, "b"),        facts("B-5", 5, "card", "s5"), facts("B-9", 1, "z")};
  auto joined = joinOfficeSupplement(primary, supplement);
  ASSERT_EQ(joined.size(), primary.size()) << "supplement rows without a partner are not added";
  EXPECT_EQ(joined[0].Value, 42);
  EXPECT_TRUE(joined[0].ValueKnown);
  EXPECT_EQ(joined[0].PaymentAttribute, "invoice") << "a blank attribute is taken";
  EXPECT_EQ(joined[1], primary[1]) << "another shop id";
  EXPECT_EQ(joined[2], primary[2]) << "twice among the primary rows";
  EXPECT_EQ(joined[3], primary[3]);
  EXPECT_EQ(joined[4], primary[4]) << "twice among the supplement rows";
  EXPECT_EQ(joined[5].PaymentAttribute, "card");
  EXPECT_EQ(joined[5].Value, 5);

  orders::OfficeRow known = officeRow("B-1", "", true, "prepaid");
  // The two sides differ in both facts, 10 against 99 and prepaid against invoice, so an
  // overwritten one would show.
  EXPECT_EQ(supplementOfficeDisplay(known, facts("B-1", 99, "invoice")), known) << "known facts stay";
}

TEST(OfficeEnrichment, ADashboardFailureKeepsTheLastStoredDisplayFacts) {
  enrichmentRig rg;
  rg.primary->rows = {officeRow("B-1", "", false)};
  rg.supplement->failure = apperr::New("partner.unreachable");
  enrichedOffice office = rg.office();
  const std::vector<orders::OfficeRow> display = {facts("B-1", 42, "invoice"), facts("B-7", 1, "x")};
  office.setPrevious(
      [&](const Context&,
          const tenant::ID&) -> Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>> {
        // The stored rows come first and the display rows second. The display rows are passed on
        // whole, including B-7, which the primary does not list, while B-1's unknown value becomes
        // 42.
        return std::pair{std::vector<orders::OfficeRow>{facts("B-1", 42, "invoice")}, display};
      });
  auto read = office.OfficeSnapshotWithDisplay(Context(), kPharmacy, kNow);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->supplementCode, "partner.unreachable");
  EXPECT_EQ(read->rows[0].Value, 42);
  EXPECT_EQ(read->displayRows, display);
  ASSERT_EQ(rg.logs->Count(), 1u);
  EXPECT_EQ(
      rg.logs->records[0].message,
      "office: the Interim supplement failed; the last known display facts are kept and the sync outcome says so");

  // No usable previous snapshot (another connection): no display rows.
  office.setPrevious(
      [](const Context&,
         const tenant::ID&) -> Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>> {
        return Fail(apperr::New("data.snapshot_cold"));
      });
  // The supplement still fails, and with nothing to fall back on the primary rows pass unchanged
  // and the read succeeds.
  read = office.OfficeSnapshotWithDisplay(Context(), kPharmacy, kNow);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->displayRows.empty());
  EXPECT_EQ(read->rows, rg.primary->rows);

  // After the caller's context ended the context's error comes back instead.
  auto [ctx, cancel] = WithCancel(Context());
  // The fake cancels the context and still answers partner.unreachable, so kCanceled has to come
  // from the caller's context. The hook sits in the windowed read, which this office takes because
  // it was built without rooms.
  rg.supplement->onRead = cancel;
  auto ended = office.OfficeSnapshotWithDisplay(ctx, kPharmacy, kNow);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), kCanceled));

  // A primary failure ends the read.
  rg.supplement->onRead = nullptr;
  rg.primary->failure = apperr::New("partner.forbidden");
  EXPECT_TRUE(apperr::HasCode(office.OfficeOrders(Context(), kPharmacy, {}, kNow).error(), "partner.forbidden"));
}

TEST(OfficeEnrichment, TheInboxFiltersTheEnrichedRows) {
  enrichmentRig rg;
  orders::OfficeRow done = officeRow("B-2");
  done.Status = orders::Status::kComplete;
  rg.primary->rows = {officeRow("B-1"), done};
  // The empty filter still drops the completed order, while the snapshot read below keeps both
  // rows.
  auto inbox = rg.office().OfficeOrders(Context(), kPharmacy, {}, kNow);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].Number.String(), "B-1");
  EXPECT_EQ(rg.office().OfficeSnapshotRows(Context(), kPharmacy, kNow).value().size(), 2u);
}

}  // namespace
}  // namespace veltrano::app
