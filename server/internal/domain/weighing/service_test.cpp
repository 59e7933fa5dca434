/*
 * Exercises the weighing service against fakes: which collaborators it needs, how a scan picks its
 * order source, how payloads and batch codes are read, and how an order number is added to an
 * error. A scan test fills the fakes of one Fixture, builds a service over them and checks the
 * result, in places also the numbers each source was asked for. The fakes are shared by pointer,
 * so orders, records and faults set in one step still hold for later steps of the same test.
 * ParseQR, CanonicalBatch and withOrder are called directly, without a fixture.
 */
#include "server/internal/domain/weighing/service.h"

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::weighing {
namespace {

using weighingtest::FakeOrderSource;
using weighingtest::FakeProtocolRepository;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

OrderNumber number(std::string_view text) { return ParseOrderNumber(text).value(); }

// One item per target, all with the same name, so Items.front().Name tells a test which source
// answered.
weighing::Order order(std::string_view n, std::string_view name, std::vector<std::int64_t> targets) {
  weighing::Order o;
  o.Number = number(n);
  o.Customer = Customer{"Jörg", "Müller"};
  for (auto mg : targets) {
    Item i;
    i.Name = std::string(name);
    i.Kind = Kind::kFlowers;
    i.Target = Mass(mg);
    i.TargetStated = true;
    o.Items.push_back(i);
  }
  return o;
}

// Separate fakes for the three sources let a test tell who was asked. service() builds a new
// Service on each call over the same fakes, so a fault set between two scans reaches the second
// one.
struct Fixture {
  std::shared_ptr<FakeOrderSource> orders = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeOrderSource> scan = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeOrderSource> partner = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeProtocolRepository> protocols = std::make_shared<FakeProtocolRepository>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();

  std::shared_ptr<const Service> service(bool with_partner = true) const {
    return Service::New(Deps{orders, scan, with_partner ? partner : nullptr, protocols, clock, {}, {}, {}}).value();
  }
};

// The checks stop at the first gap: with scan, protocols and clock all missing the error names the
// scan source, and with protocols and clock missing it names the repository. A missing partner
// source is not an error.
TEST(New, RequiredCollaboratorsInOrder) {
  Fixture f;
  struct Case {
    Deps deps;
    std::string error;
  } cases[] = {
      {Deps{}, "weighing: no authoritative order source"},
      {Deps{nullptr, f.scan, nullptr, f.protocols, f.clock, {}, {}, {}}, "weighing: no authoritative order source"},
      {Deps{f.orders, nullptr, nullptr, nullptr, nullptr, {}, {}, {}}, "weighing: no local scan order source"},
      {Deps{f.orders, f.scan, nullptr, nullptr, nullptr, {}, {}, {}}, "weighing: no protocol repository"},
      {Deps{f.orders, f.scan, f.partner, f.protocols, nullptr, {}, {}, {}}, "weighing: no clock"},
  };
  for (const auto& c : cases) {
    auto s = Service::New(c.deps);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
  auto s = Service::New(Deps{f.orders, f.scan, nullptr, f.protocols, f.clock, {}, {}, {}});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Now(), f.clock->Now());
  EXPECT_FALSE((*s)->CanRelease());
}

TEST(Scan, TenantGuardRunsBeforeAnyCollaborator) {
  Fixture f;
  // A filling scan asks the partner first, so a call that got past the guard would leave an entry
  // in the partner's list.
  auto zero = f.service()->Scan(Context(), tenant::ID(), "1001", Room::kFilling);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), kErrMissingTenantScope) << "the zero tenant gives the sentinel alone";

  auto platform = f.service()->Scan(Context(), tenant::PlatformScope, "1001", Room::kOffice);
  EXPECT_EQ(CodeOf(platform.error()), kCodeOrderNotFound) << "the platform scope passes the guard";

  EXPECT_TRUE(f.partner->Asked().empty());
  // Exactly one entry: the platform scan reached the local source, the zero-tenant scan did not.
  EXPECT_EQ(f.scan->Asked(), std::vector<std::string>{"1001"});
}

TEST(Scan, ResolvesOrderTargetAndExistingRecord) {
  Fixture f;
  // The three sources hold the same number with different names and totals: 15 g here, 20 g at the
  // partner, 1 mg in the authoritative one. A wrong choice of source therefore shows in both the
  // name and the total.
  f.scan->Put(kPharmacy, order("1001", "local", {10'000, 5'000}));
  f.partner->Put(kPharmacy, order("1001", "partner", {20'000}));
  f.orders->Put(kPharmacy, order("1001", "authoritative", {1}));

  auto filling = f.service()->Scan(Context(), kPharmacy, R"({"orderNumber":1001})", Room::kFilling);
  ASSERT_TRUE(filling) << filling.error().Text();
  EXPECT_EQ(filling->Order.Items.front().Name, "partner") << "the filling room asks the partner first";
  EXPECT_EQ(filling->Target.Total(), Mass(20'000));
  EXPECT_FALSE(filling->Existing) << "no record yet";

  auto office = f.service()->Scan(Context(), kPharmacy, "ORDER:1001", Room::kOffice);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_EQ(office->Order.Items.front().Name, "local");
  EXPECT_EQ(office->Target.Total(), Mass(15'000));
  EXPECT_TRUE(office->Target.Complete());
  EXPECT_EQ(f.partner->Asked().size(), 1U) << "only the filling scan asked the partner";
  EXPECT_TRUE(f.orders->Asked().empty()) << "a scan never asks the authoritative source";

  Record r;
  r.Order = number("1001");
  r.Measured = Mass(15'010);
  ASSERT_TRUE(f.protocols->Append(Context(), kPharmacy, r, false));
  // The partner fake still holds its 20 g order, but this service was built without it, so even a
  // filling scan goes to the local source.
  auto again = f.service(false)->Scan(Context(), kPharmacy, "1001", Room::kFilling);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Order.Items.front().Name, "local") << "no partner source configured";
  ASSERT_TRUE(again->Existing);
  EXPECT_EQ(again->Existing->Revision, 1);
  EXPECT_EQ(again->Existing->Measured, Mass(15'010));
}

TEST(Scan, PartnerFailureFallsBackSilently) {
  Fixture f;
  f.scan->Put(kPharmacy, order("1001", "local", {10'000}));
  // Covers a partner that fails and one that answers but holds no such order. Both must end at the
  // local order, with no error in the result.
  for (const veltrano::Error& partner_fault : {errors::New("partner offline"), veltrano::Error()}) {
    f.partner->FailWith(partner_fault);  // with no fault the partner does not know the order
    auto scanned = f.service()->Scan(Context(), kPharmacy, "1001", Room::kFilling);
    ASSERT_TRUE(scanned) << scanned.error().Text();
    EXPECT_EQ(scanned->Order.Items.front().Name, "local");
  }
}

// One fixture goes through a scan from the front: unknown order, failing source, failing protocol
// read. Each of these parts removes what stopped the one before, so the scan gets one step
// further.
TEST(Scan, SourceAndProtocolFailures) {
  Fixture f;
  auto unknown = f.service()->Scan(Context(), kPharmacy, "1001", Room::kShipping);
  ASSERT_FALSE(unknown);
  const auto* e = errors::As<weighing::Error>(unknown.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeOrderNotFound);
  EXPECT_EQ(e->Order, "1001");

  const veltrano::Error offline = errors::New("database offline");
  f.scan->FailWith(offline);
  auto failed = f.service()->Scan(Context(), kPharmacy, "1001", Room::kPickup);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), offline));
  EXPECT_EQ(failed.error().Text(), "weighing: reading order \"1001\": database offline");

  // Clearing the fault and storing the order lets the scan pass the source, so only the protocol
  // read can fail now.
  f.scan->FailWith({});
  f.scan->Put(kPharmacy, order("1001", "local", {10'000}));
  f.protocols->FailWith(FakeProtocolRepository::Op::kLatest, offline);
  auto protocol = f.service()->Scan(Context(), kPharmacy, "1001", Room::kOffice);
  ASSERT_FALSE(protocol);
  EXPECT_TRUE(errors::Is(protocol.error(), offline));
  EXPECT_EQ(protocol.error().Text(), "weighing: reading the protocol: database offline");

  // The repository fault is still set, yet the unreadable payload is what gets reported: the text
  // is parsed before the protocol is read.
  auto unreadable = f.service()->Scan(Context(), kPharmacy, "two words", Room::kOffice);
  EXPECT_EQ(CodeOf(unreadable.error()), kCodeQRUnreadable);
}

TEST(Scan, OrderCodesFindTheOrderTheyWerePrintedFor) {
  Fixture f;
  // Once case is ignored, a-1, A-10 and A-1.0 share a start, so a lookup by prefix could return
  // the wrong order.
  for (const char* n : {"DEMO-ORDER-003-[TEST]", "a-1", "ab-2_x", "Mixed-3", "A-10", "A-1.0"})
    f.scan->Put(kPharmacy, order(n, n, {1'000}));
  auto coded = std::make_shared<weighingtest::FakeCodedOrderSource>(f.scan);
  // With no partner, the filling scans below go straight to the coded source. It wraps the same
  // scan fake, so an order put there later is seen too.
  auto service = Service::New(Deps{f.orders, coded, nullptr, f.protocols, f.clock, {}, {}, {}}).value();

  struct Case {
    std::string payload;
    std::string want;  // empty: order.not_found
  } cases[] = {
      {"VELTRANO:ORDER:DEMO-ORDER-003-[TEST]", "DEMO-ORDER-003-[TEST]"},
      {"VELTRANO:ORDER:A-1", "a-1"},
      {"VELTRANO:ORDER:AB-2_X", "ab-2_x"},
      {"VELTRANO:ORDER:MIXED-3", "Mixed-3"},
      {"VELTRANO:ORDER:A-10", "A-10"},
      {"VELTRANO:ORDER:A-1.0", "A-1.0"},
      {"VELTRANO:ORDER:DEMO-ORDER-003-", ""},
      {"VELTRANO:ORDER:A-", ""},
      {"VELTRANO:ORDER:AB-2", ""},
  };
  // A-1 has to find a-1 and MIXED-3 has to find Mixed-3, and the answer gives the number as
  // stored. A cut-off code such as A- or AB-2 finds nothing, though stored numbers begin with it.
  for (const auto& c : cases) {
    auto got = service->Scan(Context(), kPharmacy, c.payload, Room::kFilling);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.payload << " found " << got->Order.Number.String();
      EXPECT_EQ(CodeOf(got.error()), kCodeOrderNotFound) << c.payload;
    } else {
      ASSERT_TRUE(got) << c.payload << ": " << got.error().Text();
      EXPECT_EQ(got->Order.Number.String(), c.want) << c.payload;
    }
  }

  // Orders that differ only in case print one code; it names neither for certain.
  f.scan->Put(kPharmacy, order("A-1", "upper", {1'000}));
  // Now a-1 and A-1 both fit the code, and even the exact match is refused, since the label could
  // belong to either.
  auto both = service->Scan(Context(), kPharmacy, "VELTRANO:ORDER:A-1", Room::kOffice);
  ASSERT_FALSE(both);
  EXPECT_EQ(CodeOf(both.error()), kCodeOrderNotFound);
  // Without names the printed number is asked as it is.
  auto plain = f.service(false)->Scan(Context(), kPharmacy, "VELTRANO:ORDER:A-1", Room::kOffice);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Order.Items.front().Name, "upper");
}

// A payload that opens with a readable JSON object is settled by its orderNumber field: the key
// must match in case, a number keeps its written form (1.50e2), and text after the object is
// ignored. Without a usable field the result is unreadable, even if a note in the object holds
// order:AB-12. If the object is broken, the raw text is searched instead.
TEST(ParseQR, StepsInOrder) {
  // Outside JSON a number is found after a marker such as order: or ORDER/, by a shape like
  // 2024-abc-12345x within longer text, or as a single word. After a marker it ends at an
  // underscore, so order:x_y gives x, while the system's own prefix takes the whole rest.
  struct Case {
    std::string payload;
    std::string want;  // empty: unreadable
  } cases[] = {
      {R"({"orderNumber":12345})", "12345"},
      {R"(  {"orderNumber":"2026-AB-001","x":1} trailing words)", "2026-AB-001"},
      {R"({"orderNumber":1.50e2})", "1.50e2"},
      {R"({"ordernumber":"A-1","orderNumber":"B-2"})", "B-2"},
      {R"({"note":"order:AB-12"})", ""},
      {R"({"orderNumber":true})", ""},
      {R"({"orderNumber":"has blank"})", ""},
      {R"({"orderNumber": order:AB-12)", "AB-12"},
      {"{broken", "{broken"},
      {"scanned ORDER/AB-12 at desk", "AB-12"},
      {"see order:x_y", "x"},
      {"delivery 2024-abc-12345x for pickup", "2024-abc-12345x"},
      {"ref 2024-ABC-12345X9Z1 later", ""},
      {"  2026-XYZ-7  ", "2026-XYZ-7"},
      {"two words", ""},
      {"single", "single"},
      {"a\tb", ""},
      {"", ""},
      {" \r\n", ""},
      {std::string(129, '7'), ""},
      // The system's own codes are read to their end, whatever the number holds.
      {"VELTRANO:ORDER:DEMO-ORDER-003-[TEST]", "DEMO-ORDER-003-[TEST]"},
      {" veltrano:order:A_1/B.C:D{E}\n", "A_1/B.C:D{E}"},
      {"VELTRANO:ORDER:2024-ABC-12345X", "2024-ABC-12345X"},
      {"VELTRANO:ORDER:", ""},
      {"VELTRANO:ORDER:AB 12", ""},
  };
  for (const auto& c : cases) {
    auto n = ParseQR(c.payload);
    if (c.want.empty()) {
      ASSERT_FALSE(n) << c.payload << " gave " << n->String();
      EXPECT_EQ(CodeOf(n.error()), kCodeQRUnreadable);
    } else {
      ASSERT_TRUE(n) << c.payload;
      EXPECT_EQ(n->String(), c.want) << c.payload;
    }
  }
}

// A leading ]C goes only together with a digit after it: ]C1ab-123 gives AB-123, but ]CX12 loses
// just the bracket, as leading punctuation, and gives CX12. Input with nothing else in it gives an
// empty batch.
TEST(CanonicalBatch, PrefixPunctuationAndCase) {
  // The last input is written as two literals because a hex escape takes every hex digit that
  // follows, and the letter a is one.
  const std::pair<std::string, std::string> cases[] = {
      {"]C1ab-123 ", "AB-123"},
      {"--x1", "X1"},
      {"----", ""},
      {"]C1", ""},
      {"]C", "C"},
      {"]c9 äb", "ÄB"},
      {"]CX12", "CX12"},
      {"", ""},
      {"  ..b-1/ß", "B-1/ß"},
      {"٣x", "٣X"},
      {"\xff"
       "a",
       "A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalBatch(in), want) << in;
}

TEST(WithOrder, SetsTheOrderOnACopyThroughWrappers) {
  weighing::Error bare(kCodeWeightInvalid);
  const veltrano::Error original = bare;
  const veltrano::Error wrapped = errors::Errorf("items: %w", original);
  // The order lands on the typed error inside the wrapper while the text around it stays. The
  // weight reads 0.000 g because the error was built without a measured mass.
  const veltrano::Error got = detail::withOrder(wrapped, number("1001"));
  EXPECT_EQ(got.Text(), "items: weighing: invalid weight 0.000 g for order \"1001\"");
  EXPECT_EQ(errors::As<weighing::Error>(original)->Order, "") << "errors are immutable";

  const veltrano::Error joined = detail::withOrder(errors::Join({errors::New("a"), original}), number("1002"));
  EXPECT_EQ(errors::As<weighing::Error>(joined)->Order, "1002");
  EXPECT_TRUE(errors::IsJoined(joined));

  // An order already named wins over the one passed in, so the number set closest to the fault
  // survives.
  weighing::Error named(kCodeWeightInvalid);
  named.Order = "999";
  EXPECT_EQ(errors::As<weighing::Error>(detail::withOrder(named, number("1001")))->Order, "999");
  const veltrano::Error plain = errors::New("plain");
  EXPECT_EQ(detail::withOrder(plain, number("1001")), plain);
  EXPECT_FALSE(detail::withOrder(veltrano::Error(), number("1001")));
}

}  // namespace
}  // namespace veltrano::weighing
