/*
 * Exercises Service::Record, which turns a confirmed measurement and the captures of each order
 * line into a filed protocol revision. Fixture holds the fakes in shared pointers and hands the
 * same ones to each service it builds, so a test sets them up beforehand and reads afterwards what
 * was asked, filed and told to the pan. The large table starts each case from a request that would
 * be filed, varies it, and compares the result or the error. The tests count on the fake clock
 * standing still unless advanced, so ages and moments are compared exactly. The last tests swap in
 * journals that also take captures.
 */
#include <functional>

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::weighing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using weighingtest::FakeOrderSource;
using weighingtest::FakeProtocolRepository;
using weighingtest::RecordingPan;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const Operator kAnna = ParseOperator("Anna Weber").value();
// Serves as a recognisable cause: the fakes fail with it, and the tests then look for it inside
// the wrapped error and at the end of its text.
const veltrano::Error kBoom = errors::New("disk on fire");

OrderNumber number(std::string_view text) { return ParseOrderNumber(text).value(); }

// Builds an order line with a stated target in milligrams, so 30'000 stands for 30 g. Without
// packages it is a whole line; with them it is a split line, whose packages must be captured one
// by one.
Item line(std::string name, Kind kind, std::int64_t target, std::vector<Mass> packages = {}) {
  Item i;
  i.Name = std::move(name);
  i.Kind = kind;
  i.THC = "22 %";
  i.CBD = "<1 %";
  i.Target = Mass(target);
  i.TargetStated = true;
  i.Packages = std::move(packages);
  return i;
}

// The three packages add up to 30'000, the target of the Bedrocan line they are used for.
const std::vector<Mass> kThreeOfTen = {Mass(10'000), Mass(10'000), Mass(10'000)};

// Order 1001: 30 g Bedrocan split into three packages of 10 g, then 20 g Pedanios.
weighing::Order order(std::string_view n, std::vector<Item> items) {
  weighing::Order o;
  o.Number = number(n);
  o.Customer = Customer{"Jörg", "Müller"};
  o.Items = std::move(items);
  return o;
}

// The targets add up to 50'000, the mass confirmed in Fixture::request(), so an unchanged request
// matches its order exactly.
weighing::Order fixtureOrder() {
  return order("1001",
               {line("Bedrocan", Kind::kFlowers, 30'000, kThreeOfTen), line("Pedanios", Kind::kExtract, 20'000)});
}

// The first mass repeats what the order states for a package, as in kThreeOfTen, and stays 10'000
// whatever mg was weighed. The empty last string leaves the Boveda to the request.
PackageCapture package(std::int64_t mg, std::string packmittel) {
  return PackageCapture{Mass(10'000), true, Mass(mg), true, std::move(packmittel), ""};
}

Measurement manual(std::int64_t mg) { return NewMeasurement(Source::kManual, Mass(mg), Stability::kUnknown); }

// The sources differ on purpose: 1001, 1003 and 1004 are known to orders, 1002 to scan alone.
// Fakes and services share ownership, so a fake can still be changed or made to fail after a
// service was built on it.
struct Fixture {
  std::shared_ptr<FakeOrderSource> orders = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeOrderSource> scan = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeProtocolRepository> protocols = std::make_shared<FakeProtocolRepository>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<RecordingPan> pan = std::make_shared<RecordingPan>();
  // Counts the runs of the hook set in request(). It sits behind a shared pointer so that a const
  // method can hand it out and copies of the request still count into the same number.
  std::shared_ptr<int> before_append = std::make_shared<int>(0);

  Fixture() {
    orders->Put(kPharmacy, fixtureOrder());
    orders->Put(kPharmacy, order("1003", {}));
    orders->Put(kPharmacy, order("1004", {line("Pedanios", Kind::kExtract, 20'000),
                                          line("Bedrocan", Kind::kFlowers, 30'000, kThreeOfTen)}));
    scan->Put(kPharmacy, order("1002", {line("Pedanios", Kind::kExtract, 20'000)}));
  }

  // Builds a new service on each call. What was filed lives in the fakes, so two services of one
  // fixture see the same journal.
  std::shared_ptr<const Service> service() const {
    return Service::New(Deps{orders, scan, nullptr, protocols, clock, {}, {}, pan}).value();
  }

  // Dates the confirmation back from the fake clock, so a negative ago puts it in the future.
  // Build it after the clock was advanced, or it will be older than intended.
  Confirmation confirmed(time::Duration ago, const Measurement& m) const {
    return ConfirmedBy(kAnna, clock->Now() - ago, m).value();
  }

  // A full weighing of order 1001: packages with materials A, A and B, the second line with none.
  RecordRequest request() const {
    RecordRequest r;
    r.Order = number("1001");
    r.Confirmation = confirmed(seconds(10), manual(50'000));
    r.Tolerance = DefaultPerPositionTolerance();
    // The blanks around this and the product name are there to be trimmed: the record must hold C
    // and Bedrocan Blüten.
    r.Packmittel = " C ";
    r.Boveda = "Boveda 62 %";
    // Differs on purpose from the 4 that are filed, which shows that the count is worked out from
    // the captures and not taken over from the request.
    r.PackageCount = 7;
    r.ProductName = "  Bedrocan Blüten ";
    // The returned empty error means go on. The hook captures the counter itself and not the
    // fixture, so the request may be copied freely.
    r.BeforeAppend = [calls = before_append](const Context&) {
      ++*calls;
      return veltrano::Error();
    };
    // The captures follow the lines of the order: 30'000 for the split and 20'000 for the whole
    // line, together the confirmed 50'000. Changing one of them alone makes the sum disagree with
    // the total.
    ItemCapture split;
    split.Measured = Mass(30'000);
    split.MeasuredSet = true;
    // Filed as AB-123: the leading ]C1 is dropped and the letters become capitals. The proposal
    // becomes AB-124, so the two still differ and the line counts as deviating.
    split.BatchNumber = "]C1ab-123";
    split.BatchProposed = "ab-124";
    // The padded A must merge with the plain one, so that the line lists A, B and not the same
    // material twice.
    split.Packages = {package(10'000, "A"), package(10'000, " A "), package(10'000, "B")};
    ItemCapture whole;
    whole.Measured = Mass(20'000);
    whole.MeasuredSet = true;
    whole.BatchProposed = "xy-1";
    r.Items = {split, whole};
    return r;
  }
};

// Describes the fields of an expected weighing Error. Masses are milligrams, lines count from 1,
// and the zero defaults mean that the error names no line, mass or moment.
struct Want {
  std::string code;
  std::string order = "1001";
  int line = 0;
  std::int64_t measured = 0;
  std::int64_t target = 0;
  time::Time recorded_at{};
};

// A failed ASSERT_NE leaves this helper but not the calling test. The name goes into each message
// because the table calls it many times from one place.
void expectFields(const veltrano::Error& err, const Want& want, const std::string& name) {
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr) << name << ": " << err.Text();
  EXPECT_EQ(e->Code, want.code) << name << ": " << err.Text();
  EXPECT_EQ(e->Order, want.order) << name;
  EXPECT_EQ(e->Line, want.line) << name;
  EXPECT_EQ(e->Measured, Mass(want.measured)) << name;
  EXPECT_EQ(e->Target, Mass(want.target)) << name;
  EXPECT_EQ(e->RecordedAt, want.recorded_at) << name;
}

TEST(ServiceRecord, FilesTheFixtureOrderAsRevisionOne) {
  Fixture f;
  auto got = f.service()->Record(Context(), kPharmacy, f.request());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Revision, 1);
  EXPECT_EQ(f.protocols->Filed(), 1U);
  // Shows that the order was looked up once, and in the first source.
  EXPECT_EQ(f.orders->Asked(), std::vector<std::string>{"1001"});
  EXPECT_EQ(*f.before_append, 1);
  EXPECT_EQ(f.pan->Accepted(), std::vector<Measurement>{manual(50'000)});

  EXPECT_EQ(got->Order, number("1001"));
  EXPECT_EQ(got->RecordedAt, f.clock->Now());
  EXPECT_EQ(got->Operator, kAnna);
  EXPECT_EQ(got->Source, Source::kManual);
  EXPECT_EQ(got->Customer, (Customer{"Jörg", "Müller"}));
  EXPECT_EQ(got->Kind, Kind::kFlowers);
  EXPECT_EQ(got->Measured, Mass(50'000));
  EXPECT_EQ(got->Comparison.Status, ToleranceStatus::kWithin);
  EXPECT_EQ(got->Comparison.Target, Mass(50'000));
  // Collects the materials over all lines: A and B from the packages, then C from the request for
  // the line without packages.
  EXPECT_EQ(got->Packmittel, "A, B, C");
  EXPECT_EQ(got->Boveda, "Boveda 62 %");
  EXPECT_EQ(got->PackageCount, 4) << "three packages and one whole line";
  EXPECT_EQ(got->ProductName, "Bedrocan Blüten");
  EXPECT_TRUE(got->Release.IsZero());

  ASSERT_EQ(got->Items.size(), 2U);
  const RecordItem& split = got->Items[0];
  EXPECT_EQ(split.Name, "Bedrocan");
  EXPECT_EQ(split.Kind, Kind::kFlowers);
  EXPECT_EQ(split.THC, "22 %");
  EXPECT_EQ(split.Target, Mass(30'000));
  EXPECT_TRUE(split.TargetStated);
  EXPECT_EQ(split.BatchNumber, "AB-123");
  EXPECT_EQ(split.BatchProposed, "AB-124");
  EXPECT_TRUE(split.BatchDeviates());
  EXPECT_EQ(split.Packmittel, "A, B");
  EXPECT_EQ(split.Boveda, "Boveda 62 %");
  ASSERT_EQ(split.Packages.size(), 3U);
  // The package was captured with a padded material and no Boveda of its own; the record holds the
  // trimmed A and the Boveda of the request.
  EXPECT_EQ(split.Packages[1], (RecordPackage{Mass(10'000), Mass(10'000), true, "A", "Boveda 62 %"}));
  const RecordItem& whole = got->Items[1];
  EXPECT_EQ(whole.BatchNumber, "");
  EXPECT_EQ(whole.BatchProposed, "") << "no proposal without a batch used";
  EXPECT_EQ(whole.Packmittel, "C");
  EXPECT_TRUE(whole.Packages.empty());

  // Reads the journal back, since the returned record alone would not prove what was stored.
  auto stored = f.protocols->Latest(Context(), kPharmacy, number("1001"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Packmittel, "A, B, C");
}

TEST(ServiceRecord, AlreadyRecordedUntilReplaced) {
  Fixture f;
  const auto service = f.service();
  auto first = service->Record(Context(), kPharmacy, f.request());
  ASSERT_TRUE(first) << first.error().Text();
  // Kept for the comparison below: the refusal must give the moment of the filed record, not that
  // of the second attempt.
  const time::Time first_at = f.clock->Now();

  f.clock->Advance(std::chrono::minutes(5));
  // The request is built anew because its confirmation is dated from the clock. The first one
  // would now be 310 s old, over the limit of 300 s, and would be refused as expired before the
  // duplicate was noticed.
  auto again = service->Record(Context(), kPharmacy, f.request());
  ASSERT_FALSE(again);
  expectFields(again.error(), Want{"weighing.already_recorded", "1001", 0, 50'000, 0, first_at}, "again");
  EXPECT_EQ(f.protocols->Filed(), 1U);
  EXPECT_EQ(f.pan->Accepted().size(), 1U);

  // A released revision is replaced by an unreleased one.
  Record released = *first;
  released.Release.Kind = ReleaseKind::kInternal;
  released.Release.SignedBy = "Dr. Brandt";
  // Files the released copy as revision 2, straight into the journal, so the replacement below
  // must come out as revision 3.
  ASSERT_TRUE(f.protocols->Append(Context(), kPharmacy, released, true));
  auto request = f.request();
  request.Replace = true;
  auto replaced = service->Record(Context(), kPharmacy, request);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->Revision, 3);
  EXPECT_TRUE(replaced->Release.IsZero());
  EXPECT_EQ(replaced->RecordedAt, f.clock->Now());
}

// Walks through the checks of Record, with limits tested on both sides: 300 s of age and 2 s ahead
// still pass, one millisecond more does not.
TEST(ServiceRecord, EveryStepInOrder) {
  using Prepare = std::function<void(Fixture&, RecordRequest&)>;
  // Taken from a throwaway fixture. The cases build their own, so the moments expected below hold
  // only as long as each new FakeClock starts at the same time.
  const time::Time now = Fixture().clock->Now();
  const time::Time earlier = now - std::chrono::hours(1);
  // Changes the age of the confirmation and keeps its measurement, so nothing but the date can
  // cause the refusal.
  auto fresh = [](time::Duration ago) {
    return [ago](Fixture& f, RecordRequest& r) { r.Confirmation = f.confirmed(ago, r.Confirmation.Measurement()); };
  };
  auto lines = [](std::int64_t measured, std::int64_t first, std::int64_t second, bool second_set) {
    return [=](Fixture& f, RecordRequest& r) {
      r.Confirmation = f.confirmed(seconds(1), manual(measured));
      r.Items[0].Measured = Mass(first);
      r.Items[0].Packages = {package(first - 1'000, ""), package(500, ""), package(500, "")};
      r.Items[1].Measured = Mass(second);
      r.Items[1].MeasuredSet = second_set;
    };
  };
  auto notWeighed = [](Fixture& f, RecordRequest& r) {
    r.Confirmation = f.confirmed(seconds(1), NewMeasurement(Source::kNotWeighed, Mass(), Stability::kUnknown));
  };
  // The closure keeps the view and not a copy, so n must outlive the table; the string literals
  // passed here do. Captures are cleared because those of 1001 would not fit another order.
  auto otherOrder = [](std::string_view n) {
    return [n](Fixture&, RecordRequest& r) {
      r.Order = number(n);
      r.Items.clear();
    };
  };
  // A case expects a failure if want.code or text is set, and a filed or rehearsed record
  // otherwise. A cause in `is` is checked on top and does not by itself mark a case as failing.
  struct Case {
    const char* name;
    Prepare prepare;
    Want want;             // code empty: filed
    std::string text{};    // the whole text, for errors that are no weighing Error
    veltrano::Error is{};  // a cause the error must hold
    int revision = 1;      // of a filed record
  } cases[] = {
      {"confirmed exactly 300 s ago", fresh(seconds(300)), {}},
      {"confirmed 300.001 s ago", fresh(seconds(300) + milliseconds(1)), {"weighing.confirmation_expired"}},
      {"dated exactly 2 s ahead", fresh(-seconds(2)), {}},
      {"dated 2.001 s ahead", fresh(-(seconds(2) + milliseconds(1))), {"weighing.clock_mismatch"}},
      {"no order number", [](Fixture&, RecordRequest& r) { r.Order = OrderNumber(); }, {"validation.malformed", ""}},
      {"not confirmed",
       [](Fixture&, RecordRequest& r) { r.Confirmation = Confirmation(); },
       {"weighing.not_confirmed"}},
      {"negative package count", [](Fixture&, RecordRequest& r) { r.PackageCount = -1; }, {"validation.malformed"}},
      {"already recorded",
       [&](Fixture& f, RecordRequest& r) {
         // The older record has its own mass and moment, so that the error can be seen to report
         // what is filed, 49'000 an hour ago, and not the new 50'000.
         Record old;
         old.Order = r.Order;
         old.Measured = Mass(49'000);
         old.RecordedAt = earlier;
         ASSERT_TRUE(f.protocols->Append(Context(), kPharmacy, old, false));
       },
       {"weighing.already_recorded", "1001", 0, 49'000, 0, earlier}},
      {"protocol unreadable",
       [](Fixture& f, RecordRequest&) { f.protocols->FailWith(FakeProtocolRepository::Op::kLatest, kBoom); },
       {},
       "weighing: reading the protocol: disk on fire",
       kBoom},
      {"order known only to the scan source", otherOrder("1002"), {"order.not_found", "1002"}},
      {"fewer captures than lines",
       [](Fixture&, RecordRequest& r) { r.Items.pop_back(); },
       {"weighing.weight_invalid"}},
      {"captured mass above 10 kg",
       [](Fixture&, RecordRequest& r) { r.Items[1].Measured = Mass(10'000'001); },
       {"weighing.weight_invalid", "1001", 0, 10'000'001}},
      {"lines disagree with the total",
       lines(5'000, 2'000, 2'999, true),
       {"weighing.weight_invalid", "1001", 0, 4'999}},
      {"a line without mass: no sum, no filing",
       lines(5'000, 2'000, 2'999, false),
       {"weighing.item_weight_missing", "1001", 2}},
      {"split no longer as captured",
       [](Fixture&, RecordRequest& r) { r.Items[0].Packages.pop_back(); },
       {"weighing.package_split_changed", "1001", 1}},
      {"split order weighed as one total",
       [](Fixture&, RecordRequest& r) { r.Items.clear(); },
       {"weighing.item_weight_missing", "1001", 1}},
      {"split on the second line", otherOrder("1004"), {"weighing.item_weight_missing", "1004", 2}},
      {"two whole lines weighed as one total",
       [](Fixture& f, RecordRequest& r) {
         // The targets add up to the confirmed 50'000, and still a total is not accepted for two
         // lines: each needs a mass of its own.
         f.orders->Put(kPharmacy, order("1005", {line("Pedanios", Kind::kExtract, 20'000),
                                                 line("Bedrocan", Kind::kFlowers, 30'000)}));
         r.Order = number("1005");
         r.Items.clear();
       },
       {"weighing.item_weight_missing", "1005", 1}},
      {"one whole line weighed as its total",
       [](Fixture& f, RecordRequest& r) {
         // With a single line that is not split, the confirmed total can stand for the line, so no
         // capture is needed.
         f.orders->Put(kPharmacy, order("1005", {line("Pedanios", Kind::kExtract, 50'000)}));
         r.Order = number("1005");
         r.Items.clear();
       },
       {}},
      {"a line outside its band",
       [](Fixture& f, RecordRequest& r) {
         r.Confirmation = f.confirmed(seconds(1), manual(50'150));
         r.Items[1].Measured = Mass(20'150);
       },
       {"weighing.item_tolerance_exceeded", "1001", 2, 20'150, 20'000, now}},
      {"an order without lines", otherOrder("1003"), {"weighing.target_unknown", "1003", 0, 50'000, 0, now}},
      {"an order without lines, not weighed",
       [&](Fixture& f, RecordRequest& r) {
         otherOrder("1003")(f, r);
         notWeighed(f, r);
       },
       {}},
      {"not weighed, whatever was captured",
       [&](Fixture& f, RecordRequest& r) {
         // A package without mass and a line of 99 mg would each stop a weighed request; here they
         // must be ignored.
         notWeighed(f, r);
         r.Items[0].Packages[2].MeasuredSet = false;
         r.Items[1].Measured = Mass(99);
       },
       {}},
      {"not weighed, zero tolerance",
       [&](Fixture& f, RecordRequest& r) {
         // A request that is not weighed still needs a usable tolerance, although no mass is
         // compared with it.
         notWeighed(f, r);
         r.Tolerance = Tolerance();
       },
       {"validation.malformed"}},
      {"rehearsal", [](Fixture&, RecordRequest& r) { r.Rehearsal = true; }, {}, "", {}, 0},
      {"hook refuses",
       [](Fixture&, RecordRequest& r) { r.BeforeAppend = [](const Context&) { return kBoom; }; },
       {},
       "disk on fire",
       kBoom},
      {"journal refuses",
       [](Fixture& f, RecordRequest&) { f.protocols->FailWith(FakeProtocolRepository::Op::kAppend, kBoom); },
       {},
       "weighing: appending the protocol: disk on fire",
       kBoom},
      {"capture without receipts",
       [](Fixture& f, RecordRequest& r) {
         // The fixture's journal keeps no receipts, so a request with a capture must fail rather
         // than be filed as an ordinary record.
         r.Confirmation = f.confirmed(seconds(1), NewMeasurement(Source::kScale, Mass(50'000), Stability::kStable));
         r.Capture = CaptureRequest{CaptureKey{std::string(32, 'a'), "waage-1", "anna"}, std::string(64, 'b')};
       },
       {},
       "weighing: capture receipts unavailable",
       kErrCaptureUnavailable},
  };
  for (const auto& c : cases) {
    Fixture f;
    RecordRequest request = f.request();
    c.prepare(f, request);
    // Read after prepare, since the case of the existing record files one itself. The checks below
    // compare with this count and not with zero.
    const std::size_t filed = f.protocols->Filed();
    auto got = f.service()->Record(Context(), kPharmacy, request);

    const bool fails = !c.want.code.empty() || !c.text.empty();
    if (!fails) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Revision, c.revision) << c.name;
      // Revision 0 marks a rehearsal: it returns a record but files nothing.
      EXPECT_EQ(f.protocols->Filed(), filed + (c.revision == 0 ? 0 : 1)) << c.name;
      EXPECT_EQ(*f.before_append, c.revision == 0 ? 0 : 1) << c.name << ": a rehearsal runs no hook";
      // Holds for the rehearsal too, which tells the pan although it files nothing.
      EXPECT_EQ(f.pan->Accepted().size(), 1U) << c.name;
      if (!got->HasWeight()) {
        EXPECT_EQ(got->Measured, Mass()) << c.name;
        EXPECT_EQ(got->Comparison.Status, ToleranceStatus::kNotApplicable) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (!c.want.code.empty()) expectFields(got.error(), c.want, c.name);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text) << c.name;
    }
    if (c.is) {
      EXPECT_TRUE(errors::Is(got.error(), c.is)) << c.name;
    }
    EXPECT_EQ(f.protocols->Filed(), filed) << c.name << ": nothing filed";
    EXPECT_TRUE(f.pan->Accepted().empty()) << c.name << ": the pan is not told";
  }
}

// The empty request also lacks an order number, so getting the tenant error shows that this check
// comes before the others. No order may be looked up for an unknown tenant.
TEST(ServiceRecord, TenantGuardFirst) {
  Fixture f;
  auto got = f.service()->Record(Context(), tenant::ID(), RecordRequest{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrMissingTenantScope);
  EXPECT_TRUE(f.orders->Asked().empty());
}

// A journal that also keeps capture receipts: it remembers what it was asked and files like the fake.
class ReceiptJournal final : public ProtocolRepository, public CaptureRepository {
 public:
  FakeProtocolRepository journal;
  // Each entry pairs the request with the replace flag it came with.
  std::vector<std::pair<CaptureRequest, bool>> captured;

  Result<weighing::Record> Append(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                  bool replace) override {
    return journal.Append(ctx, t, record, replace);
  }
  Result<std::vector<weighing::Record>> History(const Context& ctx, const tenant::ID& t,
                                                const OrderNumber& n) override {
    return journal.History(ctx, t, n);
  }
  Result<weighing::Record> Latest(const Context& ctx, const tenant::ID& t, const OrderNumber& n) override {
    return journal.Latest(ctx, t, n);
  }
  Result<std::vector<Summary>> Summaries(const Context& ctx, const tenant::ID& t) override {
    return journal.Summaries(ctx, t);
  }
  Result<weighing::Record> AppendCapture(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                         bool replace, const CaptureRequest& request) override {
    // Noted before filing, so a capture shows up here even if the journal refuses it. Both ways of
    // filing end in the same journal, so their revisions count on together.
    captured.emplace_back(request, replace);
    return journal.Append(ctx, t, record, replace);
  }
  // No test here cancels or looks up a capture, so both lookups simply answer that there is none.
  Result<CaptureReceipt> CancelCapture(const Context&, const tenant::ID&, const CaptureRequest&) override {
    return Fail(kErrCaptureNotFound);
  }
  Result<CaptureReceipt> Capture(const Context&, const tenant::ID&, const CaptureKey&) override {
    return Fail(kErrCaptureNotFound);
  }
};

TEST(ServiceRecord, CaptureFilesThroughTheReceiptJournal) {
  Fixture f;
  auto receipts = std::make_shared<ReceiptJournal>();
  auto service = Service::New(Deps{f.orders, f.scan, nullptr, receipts, f.clock, {}, {}, f.pan}).value();
  const CaptureRequest capture{CaptureKey{std::string(32, 'a'), "waage-1", "anna"}, std::string(64, 'b')};

  auto plain = service->Record(Context(), kPharmacy, f.request());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(receipts->captured.empty()) << "without a capture the record goes through Append";
  EXPECT_EQ(f.pan->Accepted().size(), 1U);

  // Order 1001 is filed already by the plain call, so the capture has to replace it and becomes
  // revision 2.
  auto request = f.request();
  request.Capture = capture;
  request.Replace = true;
  request.Confirmation = f.confirmed(seconds(1), NewMeasurement(Source::kScale, Mass(50'000), Stability::kStable));
  auto got = service->Record(Context(), kPharmacy, request);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Revision, 2);
  ASSERT_EQ(receipts->captured.size(), 1U);
  EXPECT_EQ(receipts->captured[0], std::make_pair(capture, true));
  EXPECT_EQ(f.pan->Accepted().size(), 1U) << "a capture is never told to the pan";
}

TEST(ServiceRecord, CaptureIsNeverToldToThePan) {
  Fixture f;
  auto request = f.request();
  // A rehearsal without a capture does tell the pan, as the table above shows. Here the pan must
  // stay silent, so it is the capture that makes the difference.
  request.Rehearsal = true;
  request.Capture = CaptureRequest{CaptureKey{std::string(32, 'a'), "waage-1", "anna"}, std::string(64, 'b')};
  request.Confirmation = f.confirmed(seconds(1), NewMeasurement(Source::kScale, Mass(50'000), Stability::kStable));
  auto receipts = std::make_shared<weighingtest::FakeCaptureRepository>();
  auto service = Service::New(Deps{f.orders, f.scan, nullptr, receipts, f.clock, {}, {}, f.pan}).value();
  auto got = service->Record(Context(), kPharmacy, request);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Revision, 0);
  EXPECT_EQ(receipts->Filed(), 0U);
  EXPECT_TRUE(f.pan->Accepted().empty());
}

}  // namespace
}  // namespace veltrano::weighing
