/*
 * Checks the office rows, the list filter, the filling sequence and the patient names, mostly
 * through tables of named cases. The filter cases start from one confirmed, paid row that Row
 * builds, change a detail of it and ask Keep for its verdict against a fixed current time. The
 * list and filling tests also compare their input before and after the call. The patient name
 * tests cover normalizing and the choice between the platform's name and a correction.
 */
#include "server/internal/domain/orders/office.h"

#include <functional>

#include <gtest/gtest.h>

namespace veltrano::orders {
namespace {

// A fixed time makes ages exact, so the limit between 71 and 72 hours can be tested without
// depending on the clock.
const time::Time kNow = time::Date(2026, 3, 10, 12, 0, 0);

// Builds a filter with a single condition set. M and V are deduced separately, so a plain int such
// as 3 can be assigned to the 64-bit MinAgeDays.
template <class M, class V>
OfficeFilter With(M OfficeFilter::*member, V value) {
  OfficeFilter f;
  f.*member = std::move(value);
  return f;
}

// The shared starting row. Many filter cases depend on these exact values, so a change here can
// turn their expected results around. The number has to be one that ParseOrderNumber accepts,
// because its value is taken without a check.
OfficeRow Row(std::string_view number) {
  OfficeRow r;
  r.Number = ParseOrderNumber(number).value();
  r.Status = Status::kConfirmed;
  r.Payment = PaymentStatus::kPaid;
  r.Prescription = PrescriptionStatus::kReceived;
  r.Channel = Channel::kShipping;
  // DeliveryMethod stays unset, so SourceDeliveryValue falls back to this type; cases that set the
  // method to "DHL" show that it takes precedence.
  r.DeliveryType = "STANDARD";
  // Exactly 240 hours, which is 10 whole days: the combined filter below asks for at least 10 and
  // would fail if this were an hour less.
  r.CreatedAt = kNow - std::chrono::hours(24 * 10);
  // The outer blanks here and in the city make the query cases depend on trimming: "jörg özd" and
  // "özdemir, köln" match only once the parts are trimmed and joined.
  r.FirstName = " Jörg ";
  r.LastName = "Özdemir";
  r.City = " Köln ";
  r.Delivery = "standard";
  return r;
}

TEST(OfficeRow, NamesAndDelivery) {
  struct Case {
    std::string first, last, city, full, search;
  };
  // Each part is left blank in turn, to show that a missing part takes its separator with it: no
  // first name gives "Berg" and not " Berg", and a city alone gives "Ulm" without a comma.
  for (const Case& c : std::vector<Case>{
           {" Anna ", "  Berg", " Ulm ", "Anna Berg", "Anna Berg, Ulm"},
           {"Anna", " ", "Ulm", "Anna", "Anna, Ulm"},
           {"", "Berg", "  ", "Berg", "Berg"},
           {" ", "", " Ulm ", "", "Ulm"},
           {"", "", "", "", ""},
       }) {
    OfficeRow r;
    r.FirstName = c.first, r.LastName = c.last, r.City = c.city;
    EXPECT_EQ(r.CustomerName(), c.full) << c.first << "|" << c.last;
    EXPECT_EQ(r.DisplayName(), c.full);
    EXPECT_EQ(r.SearchName(), c.search) << c.first << "|" << c.last << "|" << c.city;
  }

  struct DeliveryCase {
    std::string delivery;
    Channel channel;
    std::string name;
  };
  // The label and the channel disagree on purpose in several cases, to show which one wins. A
  // known label beats the channel, as " expressplus " on a pickup order gives "express"; an
  // unknown one such as "courier" leaves the decision to the channel.
  for (const DeliveryCase& c : std::vector<DeliveryCase>{
           {"pickup", Channel::kShipping, "pickup"},
           {" machine ", Channel::kNone, "machine"},
           {" expressplus ", Channel::kPickup, "express"},
           {"express", Channel::kPickup, "express"},
           {"Express", Channel::kShipping, "standard"},
           {"courier", Channel::kPickup, "pickup"},
           {"", Channel::kUnknown, "unknown"},
           {"", Channel::kNone, "unknown"},
       }) {
    OfficeRow r;
    r.Delivery = c.delivery, r.Channel = c.channel;
    EXPECT_EQ(r.DeliveryName(), c.name) << "'" << c.delivery << "'";
  }
}

TEST(OfficeFilter, Keep) {
  struct Case {
    std::string name;
    OfficeFilter filter;
    std::function<void(OfficeRow&)> row;
    bool keep;
  };
  // Leaves the starting row as it is, for cases in which only the filter matters.
  const auto none = [](OfficeRow&) {};
  // The inner function captures h by value because it runs in the loop further down, long after
  // the call to age has returned.
  const auto age = [](std::chrono::hours h) { return [h](OfficeRow& r) { r.CreatedAt = kNow - h; }; };
  const auto pay = [](PaymentStatus p) { return [p](OfficeRow& r) { r.Payment = p; }; };
  OfficeFilter all;
  // Sets every condition at once, each to a value the starting row just meets, so the case fails
  // if a single condition wrongly rejects. The query "vt" is found in the number "VT-0042" without
  // regard to case.
  all.Status = Status::kConfirmed, all.Payment = "paid", all.Prescription = "received", all.DeliveryValue = "STANDARD";
  all.Delivery = "standard", all.MinAgeDays = 10, all.Query = "vt";
  // Conditions are mostly tried in pairs, one row that passes and one that does not, so that a
  // condition which is ignored or always fails shows up. The case name is printed on failure and
  // should say what is expected.
  const std::vector<Case> cases = {
      {"empty filter", {}, none, true},
      {"status 13 sets no condition", With(&OfficeFilter::Status, Status::kUnrecognized), none, true},
      {"status 200 sets no condition", With(&OfficeFilter::Status, static_cast<Status>(200)), none, true},
      {"status 5 drops status 2", With(&OfficeFilter::Status, Status::kPickupReady), none, false},
      {"status 5 keeps status 5", With(&OfficeFilter::Status, Status::kPickupReady),
       [](OfficeRow& r) { r.Status = Status::kPickupReady; }, true},
      {"paid keeps billed", With(&OfficeFilter::Payment, std::string("paid")), pay(PaymentStatus::kBilled), true},
      {"unpaid keeps open", With(&OfficeFilter::Payment, std::string("unpaid")), pay(PaymentStatus::kOpen), true},
      {"unpaid drops paid", With(&OfficeFilter::Payment, std::string("unpaid")), none, false},
      {"unknown keeps 0", With(&OfficeFilter::Payment, std::string("unknown")), pay(PaymentStatus::kNone), true},
      {"unknown keeps 6", With(&OfficeFilter::Payment, std::string("unknown")), pay(PaymentStatus::kUnrecognized),
       true},
      {"initiated", With(&OfficeFilter::Payment, std::string("initiated")), pay(PaymentStatus::kInitiated), true},
      {"cancelled", With(&OfficeFilter::Payment, std::string("cancelled")), pay(PaymentStatus::kCancelled), true},
      {"Paid keeps nothing", With(&OfficeFilter::Payment, std::string("Paid")), none, false},
      {"prescription ok is received", With(&OfficeFilter::Prescription, std::string("received")),
       [](OfficeRow& r) { r.Prescription = PrescriptionStatus::kOk; }, true},
      {"prescription open", With(&OfficeFilter::Prescription, std::string("open")), none, false},
      {"prescription unknown", With(&OfficeFilter::Prescription, std::string("unknown")),
       [](OfficeRow& r) { r.Prescription = PrescriptionStatus::kUnrecognized; }, true},
      {"delivery value is the method first", With(&OfficeFilter::DeliveryValue, std::string("STANDARD")),
       [](OfficeRow& r) { r.DeliveryMethod = "DHL"; }, false},
      {"delivery value matches", With(&OfficeFilter::DeliveryValue, std::string("DHL")),
       [](OfficeRow& r) { r.DeliveryMethod = "DHL"; }, true},
      {"expressplus is express", With(&OfficeFilter::Delivery, std::string("express")),
       [](OfficeRow& r) { r.Delivery = " expressplus "; }, true},
      {"Express on shipping is standard", With(&OfficeFilter::Delivery, std::string("standard")),
       [](OfficeRow& r) { r.Delivery = "Express"; }, true},
      {"Express is not express", With(&OfficeFilter::Delivery, std::string("express")),
       [](OfficeRow& r) { r.Delivery = "Express"; }, false},
      {"age 3 drops 71 hours", With(&OfficeFilter::MinAgeDays, 3), age(std::chrono::hours(71)), false},
      {"age 3 keeps 72 hours", With(&OfficeFilter::MinAgeDays, 3), age(std::chrono::hours(72)), true},
      {"age 3 drops no creation time", With(&OfficeFilter::MinAgeDays, 3), [](OfficeRow& r) { r.CreatedAt = {}; },
       false},
      {"age 0 keeps no creation time", With(&OfficeFilter::MinAgeDays, 0), [](OfficeRow& r) { r.CreatedAt = {}; },
       true},
      {"capital query against non-ASCII name", With(&OfficeFilter::Query, std::string("  ÖZDEMIR ")), none, true},
      {"query over first and last name", With(&OfficeFilter::Query, std::string("jörg özd")), none, true},
      {"query over name and city", With(&OfficeFilter::Query, std::string("özdemir, köln")), none, true},
      {"city only", With(&OfficeFilter::Query, std::string("ulm")),
       [](OfficeRow& r) { r.FirstName = " ", r.LastName = "", r.City = " Ulm "; }, true},
      {"part of the number", With(&OfficeFilter::Query, std::string("-0042")), none, true},
      {"no match", With(&OfficeFilter::Query, std::string("berg")), none, false},
      {"blank query passes", With(&OfficeFilter::Query, std::string(" \t ")), none, true},
      {"conditions all hold", all, none, true},
  };
  for (const Case& c : cases) {
    // A fresh row for each case keeps one case's change from reaching the next.
    OfficeRow r = Row("VT-0042");
    c.row(r);
    EXPECT_EQ(c.filter.Keep(kNow, r), c.keep) << c.name;
  }
}

TEST(OfficeFilter, ListsKeepOrderAndInboxCandidates) {
  std::vector<OfficeRow> rows;
  // Runs past both ends of the range 1 to 12, and the number repeats the status, so the expected
  // lists below can be read as statuses.
  for (int s = 0; s <= 14; ++s) {
    OfficeRow r = Row("N-" + std::to_string(s));
    r.Status = static_cast<Status>(s);
    rows.push_back(r);
  }
  // Three rows share a name: 3 and 9 are inbox candidates, 7 is not. The full list therefore finds
  // three of them and the inbox two.
  rows[3].LastName = "Keller";
  rows[9].LastName = "Keller";
  rows[7].LastName = "Keller";
  const std::vector<OfficeRow> before = rows;

  std::vector<std::string> inbox;
  for (const OfficeRow& r : FilterOfficeInbox(rows, kNow, {})) inbox.push_back(r.Number.String());
  // 0, 7, 8, 13 and 14 are missing, and the rest keep the order of the input.
  EXPECT_EQ(inbox, (std::vector<std::string>{"N-1", "N-2", "N-3", "N-4", "N-5", "N-6", "N-9", "N-10", "N-11", "N-12"}));

  std::vector<std::string> kept;
  // The capitals in the query must still find "Keller".
  for (const OfficeRow& r : FilterOffice(rows, kNow, With(&OfficeFilter::Query, std::string("KELLER"))))
    kept.push_back(r.Number.String());
  EXPECT_EQ(kept, (std::vector<std::string>{"N-3", "N-7", "N-9"}));
  EXPECT_EQ(FilterOfficeInbox(rows, kNow, With(&OfficeFilter::Query, std::string("KELLER"))).size(), 2u);
  // Filtering hands out copies and must leave the source rows as they were.
  EXPECT_EQ(rows, before);
}

TEST(Filling, Sequence) {
  const time::Time day1 = time::Date(2026, 3, 1), day2 = time::Date(2026, 3, 2), day3 = time::Date(2026, 3, 3);
  const time::Time day4 = time::Date(2026, 3, 4);
  using Numbers = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string mode;
    std::vector<FillingCandidate> candidates;
    Numbers want;
  };
  // C and D have the same day, so only their input order separates them; B has no time and must
  // come last although it stands second.
  const std::vector<FillingCandidate> aged = {
      {"A", day3, {"x"}}, {"B", {}, {"x"}}, {"C", day1, {"y"}}, {"D", day1, {"z"}}};
  // Product cases start at the oldest order and compare with the last pick only. In the greedy
  // case P{x} leads to R{x,y} with one shared product, R leads to S{y} with one, and Q{z} remains,
  // although Q is older than both. In the case with a repeated product, "twice" lists x two times
  // but shares one product with "first", so "two" with x and y goes ahead.
  const std::vector<Case> cases = {
      {"oldest first, unknown last, ties in input order", "oldest", aged, {"C", "D", "A", "B"}},
      {"an unparsed mode is oldest", "Product", aged, {"C", "D", "A", "B"}},
      {"nothing shared equals oldest",
       "product",
       {{"A", day3, {"a"}}, {"B", {}, {"b"}}, {"C", day1, {"c"}}, {"D", day1, {"d"}}},
       {"C", "D", "A", "B"}},
      {"two shared beat one shared and age",
       "product",
       {{"old", day1, {"x", "y"}}, {"one", day2, {"x"}}, {"both", day3, {"y", "x"}}},
       {"old", "both", "one"}},
      {"greedy from the last chosen",
       "product",
       {{"P", day1, {"x"}}, {"Q", day2, {"z"}}, {"R", day3, {"x", "y"}}, {"S", day4, {"y"}}},
       {"P", "R", "S", "Q"}},
      {"a product listed twice counts once",
       "product",
       {{"first", day1, {"x", "x", "y"}}, {"twice", day2, {"x", "x"}}, {"two", day3, {"x", "y"}}},
       {"first", "two", "twice"}},
      {"ties go to the earliest",
       "product",
       {{"a", day1, {"x"}}, {"b", day3, {"x"}}, {"c", day2, {"x"}}},
       {"a", "c", "b"}},
      {"empty", "product", {}, {}},
  };
  for (const Case& c : cases) {
    // Kept to show that neither sorting nor removing duplicate products reaches the caller's
    // candidates.
    const std::vector<FillingCandidate> input = c.candidates;
    EXPECT_EQ(FillingSequence(c.mode, c.candidates), c.want) << c.name;
    EXPECT_EQ(c.candidates, input) << c.name;
  }

  EXPECT_EQ(ParseFillingMode("product"), (std::pair<std::string, bool>{"product", true}));
  EXPECT_EQ(ParseFillingMode("oldest"), (std::pair<std::string, bool>{"oldest", true}));
  // The mode is matched as written: capitals, a leading blank and empty text are all refused.
  for (std::string_view bad : {"Product", " oldest", ""}) {
    EXPECT_EQ(ParseFillingMode(bad), (std::pair<std::string, bool>{"", false})) << bad;
  }
}

TEST(PatientNames, Normalize) {
  using Faults = std::vector<PatientNameFault>;
  struct Case {
    std::string name;
    std::string first, last;
    std::string want_first, want_last;
    Faults faults;
  };
  // Exactly the permitted length; the case that appends one letter must fail.
  const std::string letters100(100, 'a');
  std::string umlauts101;
  // "ä" takes two bytes in UTF-8, so this holds 101 letters in 202 bytes. Cutting two bytes off
  // later removes exactly one letter, and the remaining 100 must pass although they fill 200
  // bytes.
  for (int i = 0; i < 101; ++i) umlauts101 += "ä";
  // One empty part is allowed, but two are a fault on each. White space, line feeds included, is
  // collapsed, while other control characters and broken UTF-8 are refused. A fault in one part
  // empties both returned names, so "Berg" is not handed back beside a malformed first name.
  const std::vector<Case> cases = {
      {"inner and outer runs", "  Anna   Maria \t ", "", "Anna Maria", "", {}},
      {"both empty",
       "",
       " \u3000 ",
       "",
       "",
       {{"firstName", "validation.required", 0}, {"lastName", "validation.required", 0}}},
      {"line feed collapsed", "Anna\nMaria", "Berg\r\n", "Anna Maria", "Berg", {}},
      {"bell refused", "An\anna", "Berg", "", "", {{"firstName", "validation.malformed", 0}}},
      {"C1 control refused", "Anna", "Be\u0090rg", "", "", {{"lastName", "validation.malformed", 0}}},
      {"100 letters pass", "", letters100, "", letters100, {}},
      {"101 letters too long", "Anna", letters100 + "b", "", "", {{"lastName", "validation.too_long", 100}}},
      {"code points, not bytes", umlauts101.substr(2), "", umlauts101.substr(2), "", {}},
      {"both parts faulty, first name first",
       "A\x7f",
       umlauts101,
       "",
       "",
       {{"firstName", "validation.malformed", 0}, {"lastName", "validation.too_long", 100}}},
      {"bytes that are not UTF-8", "Anna", "Be\xffrg", "", "", {{"lastName", "validation.malformed", 0}}},
  };
  for (const Case& c : cases) {
    const auto [first, last, faults] = NormalizePatientName(c.first, c.last);
    EXPECT_EQ(first, c.want_first) << c.name;
    EXPECT_EQ(last, c.want_last) << c.name;
    EXPECT_EQ(faults, c.faults) << c.name;
  }
}

TEST(PatientNames, CorrectionAndPrinting) {
  EXPECT_EQ((PatientName{"Anna", "Berg"}).Full(), "Anna Berg");
  EXPECT_EQ((PatientName{"", "Berg"}).Full(), "Berg");
  EXPECT_EQ((PatientName{"Anna", ""}).Full(), "Anna");
  EXPECT_TRUE(PatientName{}.IsZero());

  const PatientName platform{"Ana", "Berk"};
  PatientNameState state{platform, {}};
  // The original name and the operator's account alone do not make a correction active; only the
  // corrected name counts, so the platform's name is still printed.
  state.Correction.Original = platform;
  state.Correction.CorrectedBy = "acct-1";
  EXPECT_FALSE(state.Correction.Active());
  EXPECT_EQ(state.Printed(), platform);

  // A correction replaces the name as a whole: its empty first name stays empty and is not filled
  // with "Ana" from the platform.
  state.Correction.Name = {"", "Berg"};
  EXPECT_TRUE(state.Correction.Active());
  EXPECT_EQ(state.Printed(), (PatientName{"", "Berg"}));
  EXPECT_EQ(state.Printed().Full(), "Berg");
}

}  // namespace
}  // namespace veltrano::orders
