/*
 * Exercises the capture path of the weighing service through fakes: the validation of keys and
 * digests, then filing, repeating, cancelling and racing submissions. Each service test builds its
 * own Fixture, whose service shares its repository, clock and pan with the test, so the test can
 * move time and count what was filed. Requests carry kCapture by default, and a conflict case
 * changes one part of it. The last tests compare a plain service with its local variant over the
 * same repository and race eight threads on one capture.
 */
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::weighing {
namespace {

using std::chrono::seconds;
using weighingtest::FakeCaptureRepository;
using weighingtest::FakeOrderSource;
using weighingtest::FakeProtocolRepository;
using weighingtest::RecordingPan;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-sued");
// Exactly 32 characters, so the cases below reach 31 and 33 by cutting or adding one.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kDigest(64, 'c');
const CaptureRequest kCapture{CaptureKey{kID, "waage-1", "anna"}, kDigest};

// A bad id, identity or digest gives the same error, so each refused case departs from kCapture in
// a single part; with two flaws a case would not show which check caught it.
TEST(CaptureKey, Validate) {
  const std::string bytes128(128, 'x');
  const struct {
    const char* name;
    CaptureRequest request;
    bool valid;
  } cases[] = {
      {"well formed", kCapture, true},
      {"upper-case id", {{"0123456789ABCDEF0123456789ABCDEF", "waage-1", "anna"}, kDigest}, false},
      {"31 characters", {{kID.substr(1), "waage-1", "anna"}, kDigest}, false},
      {"33 characters", {{kID + "0", "waage-1", "anna"}, kDigest}, false},
      {"no hex digit", {{"g" + kID.substr(1), "waage-1", "anna"}, kDigest}, false},
      {"device of 128 bytes", {{kID, bytes128, "anna"}, kDigest}, true},
      {"device of 129 bytes", {{kID, bytes128 + "x", "anna"}, kDigest}, false},
      {"user of 129 bytes", {{kID, "waage-1", bytes128 + "x"}, kDigest}, false},
      {"empty device", {{kID, "", "anna"}, kDigest}, false},
      {"empty user", {{kID, "waage-1", ""}, kDigest}, false},
      {"trailing blank", {{kID, "waage-1 ", "anna"}, kDigest}, false},
      {"leading no-break space", {{kID, "waage-1", "\u00A0anna"}, kDigest}, false},
      {"tab inside", {{kID, "waage\t1", "anna"}, kDigest}, false},
      {"next line inside", {{kID, "waage\u00851", "anna"}, kDigest}, false},
      {"delete inside", {{kID, "waage-1", "an\x7Fna"}, kDigest}, false},
      {"invalid utf-8", {{kID, "waage-\xFF", "anna"}, kDigest}, false},
      {"letters beyond latin-1", {{kID, "Waage Küche ☕", "Jörg"}, kDigest}, true},
      {"upper-case digest", {{kID, "waage-1", "anna"}, std::string(64, 'C')}, false},
      {"digest of 63", {{kID, "waage-1", "anna"}, std::string(63, 'c')}, false},
  };
  for (const auto& c : cases) {
    const auto err = c.request.Validate();
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err, kErrCaptureConflict) << c.name;
    }
  }
  EXPECT_EQ(CaptureKey({"0123456789ABCDEF0123456789ABCDEF", "w", "u"}).Validate(), kErrCaptureConflict);
}

Measurement scale(std::int64_t mg) { return NewMeasurement(Source::kScale, Mass(mg), Stability::kStable); }
Measurement manual(std::int64_t mg) { return NewMeasurement(Source::kManual, Mass(mg), Stability::kUnknown); }

// One order, 2001, with a single line of 20,000 mg. The parts are shared with the services built
// here, so two services from one fixture see the same filed records.
struct Fixture {
  std::shared_ptr<FakeOrderSource> orders = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeCaptureRepository> receipts = std::make_shared<FakeCaptureRepository>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<RecordingPan> pan = std::make_shared<RecordingPan>();

  Fixture() {
    Item line;
    line.Name = "Pedanios";
    line.Kind = Kind::kExtract;
    line.Target = Mass(20'000);
    line.TargetStated = true;
    weighing::Order o;
    o.Number = ParseOrderNumber("2001").value();
    o.Items = {line};
    orders->Put(kPharmacy, o);
  }

  std::shared_ptr<const Service> service(std::shared_ptr<ProtocolRepository> protocols = nullptr) const {
    if (!protocols) protocols = receipts;
    return Service::New(Deps{orders, orders, nullptr, protocols, clock, {}, {}, pan}).value();
  }

  // The confirmation is dated five seconds before the fake clock's present, so it stays fresh
  // however far a test has advanced the clock. Pass std::nullopt for a weighing without a capture.
  RecordRequest request(const Measurement& m, std::optional<CaptureRequest> capture = kCapture) const {
    RecordRequest r;
    r.Order = ParseOrderNumber("2001").value();
    r.Capture = std::move(capture);
    r.Confirmation = ConfirmedBy(ParseOperator("Anna Weber").value(), clock->Now() - seconds(5), m).value();
    r.Tolerance = DefaultPerPositionTolerance();
    return r;
  }
};

// The id stays kID, so a changed device or user still meets the receipt already filed under it.
CaptureRequest with(std::string device, std::string user, std::string digest = kDigest) {
  return CaptureRequest{CaptureKey{kID, std::move(device), std::move(user)}, std::move(digest)};
}

TEST(ServiceCapture, RepeatedSubmissionIsFiledOnce) {
  Fixture f;
  auto service = f.service();
  auto first = service->Record(Context(), kPharmacy, f.request(scale(20'010)));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Revision, 1);

  // Moving the clock tells a replay from a second filing: an unchanged RecordedAt shows that the
  // stored record came back.
  f.clock->Advance(seconds(30));
  // This confirmation is 30 seconds newer than the first, yet the request is a repeat, because
  // captureReplay compares only the key and the digest.
  auto again = service->Record(Context(), kPharmacy, f.request(scale(20'010)));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Revision, 1);
  EXPECT_EQ(again->RecordedAt, first->RecordedAt);
  EXPECT_EQ(f.receipts->Filed(), 1U);
  EXPECT_TRUE(f.pan->Accepted().empty()) << "a capture is never told to the pan";

  auto receipt = service->Capture(Context(), kPharmacy, kCapture.Key);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_FALSE(receipt->Cancelled);
  EXPECT_EQ(receipt->Record.Revision, 1);
  EXPECT_EQ(receipt->Request, kCapture);

  const struct {
    const char* name;
    CaptureRequest request;
  } conflicts[] = {
      {"another digest", with("waage-1", "anna", std::string(64, 'd'))},
      {"another user", with("waage-1", "ben")},
      {"another device", with("waage-2", "anna")},
  };
  // The id is the same in each case. The other digest is caught by captureReplay's comparison, the
  // other user and device already by the receipt lookup, as the two reads below show.
  for (const auto& c : conflicts) {
    auto got = service->Record(Context(), kPharmacy, f.request(scale(20'010), c.request));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kErrCaptureConflict) << c.name << ": " << got.error().Text();
  }
  EXPECT_EQ(service->Capture(Context(), kPharmacy, with("waage-1", "ben").Key).error(), kErrCaptureConflict);
  EXPECT_EQ(service->Capture(Context(), kPharmacy, with("waage-2", "anna").Key).error(), kErrCaptureConflict);
  EXPECT_EQ(f.receipts->Filed(), 1U);
}

// A cancellation may arrive before the weighing it stops. It then leaves a cancelled receipt
// without a record, and the submission that comes late is refused instead of filed.
TEST(ServiceCapture, CancellationBeforeAndAfterFiling) {
  Fixture f;
  auto service = f.service();
  auto cancelled = service->CancelCapture(Context(), kPharmacy, kCapture);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_TRUE(cancelled->Record.Order.IsZero());

  auto late = service->Record(Context(), kPharmacy, f.request(scale(20'010)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kErrCaptureConflict);
  EXPECT_EQ(f.receipts->Filed(), 0U);

  // Cancelling again is no error and returns the cancelled receipt, so a workstation may repeat
  // it.
  auto twice = service->CancelCapture(Context(), kPharmacy, kCapture);
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_TRUE(twice->Cancelled);
  EXPECT_EQ(twice->Request, kCapture);

  // A filed capture stays filed.
  const CaptureRequest other = {CaptureKey{std::string(32, 'e'), "waage-1", "anna"}, kDigest};
  // The late submission filed nothing, so order 2001 is still free and this one becomes revision 1
  // without Replace.
  ASSERT_TRUE(service->Record(Context(), kPharmacy, f.request(scale(20'010), other)));
  auto filed = service->CancelCapture(Context(), kPharmacy, other);
  ASSERT_TRUE(filed) << filed.error().Text();
  EXPECT_FALSE(filed->Cancelled);
  EXPECT_EQ(filed->Record.Revision, 1);
}

// No receipt is stored in this test, so a valid key ends in kErrCaptureNotFound; another error
// shows a check that answered earlier.
TEST(ServiceCapture, ChecksComeBeforeTheReceipts) {
  Fixture f;
  auto service = f.service();
  EXPECT_EQ(service->Capture(Context(), tenant::ID(), kCapture.Key).error(), kErrMissingTenantScope);
  EXPECT_EQ(service->CancelCapture(Context(), tenant::ID(), kCapture).error(), kErrMissingTenantScope);
  EXPECT_EQ(service->Capture(Context(), kPharmacy, with("", "anna").Key).error(), kErrCaptureConflict);
  EXPECT_EQ(service->CancelCapture(Context(), kPharmacy, with("w", "a", "x")).error(), kErrCaptureConflict);
  EXPECT_EQ(service->Capture(Context(), kPharmacy, kCapture.Key).error(), kErrCaptureNotFound);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(service->Capture(ctx, kPharmacy, kCapture.Key).error(), ctx.Err());
  EXPECT_EQ(service->CancelCapture(ctx, kPharmacy, kCapture).error(), ctx.Err());
  EXPECT_EQ(service->Capture(Context(), kPharmacy, kCapture.Key).error(), kErrCaptureNotFound)
      << "a cancelled context stores nothing";
}

// FakeProtocolRepository does not implement CaptureRepository, so the casts in captures and
// WithLocalCaptureReceipts give null.
TEST(ServiceCapture, ProtocolsWithoutReceiptsAreUnavailable) {
  Fixture f;
  auto service = f.service(std::make_shared<FakeProtocolRepository>());
  EXPECT_EQ(service->Capture(Context(), kPharmacy, kCapture.Key).error(), kErrCaptureUnavailable);
  EXPECT_EQ(service->CancelCapture(Context(), kPharmacy, kCapture).error(), kErrCaptureUnavailable);
  // Record meets the same failure through captureReplay, which reads the receipt first; errors::Is
  // allows for wrapping on the way.
  auto recorded = service->Record(Context(), kPharmacy, f.request(scale(20'010)));
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(errors::Is(recorded.error(), kErrCaptureUnavailable)) << recorded.error().Text();
  auto local = service->WithLocalCaptureReceipts();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), kErrCaptureUnavailable);
}

TEST(ServiceCapture, LocalReceiptsRequireACaptureForScaleWeighings) {
  Fixture f;
  auto plain = f.service();
  auto local = plain->WithLocalCaptureReceipts();
  ASSERT_TRUE(local) << local.error().Text();

  auto refused = (*local)->Record(Context(), kPharmacy, f.request(scale(20'010), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrCaptureConflict);

  // A typed weighing needs no capture even here. It files the order's first record, which is why
  // the scale weighing below must set Replace.
  auto typed = f.request(manual(20'010), std::nullopt);
  auto got = (*local)->Record(Context(), kPharmacy, typed);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(f.pan->Accepted().empty()) << "the local variant keeps no pan memory";

  // The original is unchanged: it files a scale weighing without capture and tells its pan.
  auto replaced = f.request(scale(20'020), std::nullopt);
  replaced.Replace = true;
  auto original = plain->Record(Context(), kPharmacy, replaced);
  ASSERT_TRUE(original) << original.error().Text();
  EXPECT_EQ(f.pan->Accepted().size(), 1U);

  // A capture of a typed weighing is refused by both.
  for (const auto& service : {plain, *local}) {
    // The request carries kCapture by default, and captureReplay accepts a capture only with a
    // scale measurement.
    auto typed_capture = service->Record(Context(), kPharmacy, f.request(manual(20'010)));
    ASSERT_FALSE(typed_capture);
    EXPECT_EQ(typed_capture.error(), kErrCaptureConflict);
  }
}

// Several threads can pass captureReplay before a receipt exists, so this holds AppendCapture to
// filing once and giving the others the same record.
TEST(ServiceCapture, RacingSubmissionsFileOneRecord) {
  Fixture f;
  auto service = f.service();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // Each slot starts as a failure, so a thread that did not run shows up. A thread writes only its
  // own slot and the vector keeps its size, so the results need no lock.
  std::vector<Result<weighing::Record>> results(kThreads, Fail(errors::New("not run")));
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = service->Record(Context(), kPharmacy, f.request(scale(20'010)));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Revision, 1);
  }
  EXPECT_EQ(f.receipts->Filed(), 1U);
}

}  // namespace
}  // namespace veltrano::weighing
