/*
 * Checks a protocol repository against the rules of the weighing journal, as GoogleTest cases
 * registered at run time over a factory. A registered test asks the factory for a repository,
 * skips when it gets none, and otherwise runs one plain function on it. The functions file records
 * under freshly made pharmacies and read them back through the repository's interface, so they can
 * share one store. The capture cases also need the repository to keep receipts, which they reach
 * by a cast.
 */
#include "server/internal/domain/weighing/weighingtest/contract.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"

namespace veltrano::weighing::weighingtest {

// Builds one entry for each compared member, empty when the two sides agree, and returns the first
// that is not empty, so the order of the array decides which difference is reported. A member
// added to Record has to be added here too, or the round-trip tests will not notice when a store
// loses it.
std::string RecordDifference(const Record& a, const Record& b) {
  auto differs = [](const char* name, const auto& x, const auto& y) -> std::string {
    return x == y ? std::string() : std::string(name);
  };
  const std::string found[] = {
      differs("Order", a.Order, b.Order),
      differs("Revision", a.Revision, b.Revision),
      differs("RecordedAt", a.RecordedAt, b.RecordedAt),
      differs("Operator", a.Operator, b.Operator),
      differs("Source", a.Source, b.Source),
      differs("Customer", a.Customer, b.Customer),
      differs("Kind", a.Kind, b.Kind),
      differs("Measured", a.Measured, b.Measured),
      differs("Comparison", a.Comparison, b.Comparison),
      differs("Packmittel", a.Packmittel, b.Packmittel),
      differs("Boveda", a.Boveda, b.Boveda),
      differs("PackageCount", a.PackageCount, b.PackageCount),
      differs("ProductName", a.ProductName, b.ProductName),
      differs("Items", a.Items, b.Items),
      differs("Release.Account", a.Release.Account == nullptr, b.Release.Account == nullptr),
      differs("Release.Drawing", a.Release.Drawing == nullptr, b.Release.Drawing == nullptr),
      differs("Release.PayloadVersion", a.Release.PayloadVersion, b.Release.PayloadVersion),
      differs("Release.Kind", a.Release.Kind, b.Release.Kind),
      differs("Release.Algorithm", a.Release.Algorithm, b.Release.Algorithm),
      differs("Release.Value", a.Release.Value, b.Release.Value),
      differs("Release.SignedBy", a.Release.SignedBy, b.Release.SignedBy),
      differs("Release.SignedAt", a.Release.SignedAt, b.Release.SignedAt),
      differs("Release.Container", a.Release.Container, b.Release.Container),
      differs("Release.Certificate", a.Release.Certificate == nullptr, b.Release.Certificate == nullptr),
  };
  for (const auto& name : found) {
    if (!name.empty()) return name;
  }
  return {};
}

}  // namespace veltrano::weighing::weighingtest

namespace veltrano::weighingtest_detail {
namespace {

using namespace veltrano::weighing;

// The counter keeps the tests of one run apart, and the process ID keeps apart processes that use
// the same database at once: process 4711 gets weighing-4711-1, then weighing-4711-2.
tenant::ID freshPharmacy() {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("weighing-%d-%d", static_cast<int>(::getpid()), ++counter));
}

OrderNumber number(std::string_view text) { return ParseOrderNumber(text).value(); }

// Microsecond instants, so that a store that keeps microseconds reads them back unchanged.
const time::Time kAt = time::Date(2026, 3, 1, 9, 30, 15, 123456000);

// A record with every member set, as recording files it.
Record full(std::string_view order, std::int64_t measured_mg = 30'010) {
  // Revision and Release keep their defaults: the repository assigns the first, and a weighing is
  // filed before anyone releases it. Tests that need a release add it to a copy.
  Record r;
  r.Order = number(order);
  r.RecordedAt = kAt;
  r.Operator = ParseOperator("Anna Weber").value();
  r.Source = Source::kScale;
  r.Customer = Customer{"Jörg", "Müller"};
  r.Kind = Kind::kFlowers;
  r.Measured = Mass(measured_mg);
  Item line;
  line.Target = Mass(30'000);
  line.TargetStated = true;
  // Computed from the same weight as Measured, so the record stays consistent for any measured_mg.
  // The default of 30,010 mg lies 10 mg over the stated target of 30,000 mg.
  r.Comparison = detail::CompareMass(TargetOf({line}), Mass(measured_mg), DefaultPercentTolerance());
  r.Packmittel = "Dose 50 ml, Beutel";
  r.Boveda = "Boveda 62 %";
  r.PackageCount = 3;
  r.ProductName = "Bedrocan";
  RecordItem item;
  item.Name = "Bedrocan 22/1";
  item.Kind = Kind::kFlowers;
  item.THC = "22 %";
  item.CBD = "<1 %";
  item.Target = Mass(30'000);
  item.TargetStated = true;
  item.Measured = Mass(measured_mg);
  item.MeasuredSet = true;
  item.BatchNumber = "B-2026-17";
  item.BatchProposed = "B-2026-16";
  item.Packmittel = "Dose 50 ml, Beutel";
  item.Boveda = "Boveda 62 %";
  // The packages weigh 10,000 + 10,005 + 10,005 = 30,010 mg, the default measured weight; they
  // stay the same when a test passes another one. Two are equal and the packaging differs from the
  // first to the others, so a store that merges equal packages or keeps one packaging for the
  // whole item fails the round trip.
  for (std::int64_t mg : {10'000, 10'005, 10'005}) {
    item.Packages.push_back(
        RecordPackage{Mass(10'000), Mass(mg), true, mg == 10'000 ? "Dose 50 ml" : "Beutel", "Boveda 62 %"});
  }
  r.Items.push_back(item);
  return r;
}

// The value is a fixed text that is not computed from any record. The cases using it turn on
// whether a release is present and which revision it was made over, so a repository under this
// contract must not verify the value on append.
Release internalRelease(time::Time at) {
  Release rel;
  rel.Kind = ReleaseKind::kInternal;
  rel.Algorithm = "HMAC-SHA256";
  rel.Value = "c2lnbmF0dXJl";
  rel.SignedBy = "Dr. Petra Lang";
  rel.SignedAt = at;
  return rel;
}

void RoundTripKeepsEveryMember(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Record r = full("2026-ABC-1001");
  auto filed = repo.Append(Context(), t, r, false);
  ASSERT_TRUE(filed) << filed.error().Text();
  EXPECT_EQ(filed->Revision, 1);
  // The expected record is the input with only the revision changed. Both the answer of Append and
  // a separate Latest are compared with it, because a store could echo its argument and still lose
  // a member when writing.
  Record want = r;
  want.Revision = 1;
  EXPECT_EQ(weighing::weighingtest::RecordDifference(*filed, want), "");
  auto latest = repo.Latest(Context(), t, r.Order);
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(weighing::weighingtest::RecordDifference(*latest, want), "");
}

// Order 1002 is filed between the two weighings of 1001. A counter shared by the whole pharmacy
// would number the second weighing of 1001 as 3, where the contract wants 2.
void RevisionsCountFromOnePerOrder(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(repo.Append(Context(), t, full("1001", 30'000), false));
  ASSERT_TRUE(repo.Append(Context(), t, full("1002"), false));
  Record again = full("1001", 30'050);
  again.Revision = 7;  // whatever the caller passes, the journal numbers
  auto second = repo.Append(Context(), t, again, true);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Revision, 2);

  auto history = repo.History(Context(), t, number("1001"));
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->size(), 2U);
  // History runs from the oldest revision to the newest, and replacing a record keeps the earlier
  // one with its own weight.
  EXPECT_EQ((*history)[0].Revision, 1);
  EXPECT_EQ((*history)[0].Measured, Mass(30'000));
  EXPECT_EQ((*history)[1].Revision, 2);
  EXPECT_EQ(repo.Latest(Context(), t, number("1001"))->Measured, Mass(30'050));
  EXPECT_EQ(repo.Latest(Context(), t, number("1002"))->Revision, 1);
}

// The refused record differs from the stored one in weight and time, so 29,990 mg and kAt in the
// error can only come from the record already filed, not from the one just passed in.
void AlreadyRecordedCarriesTheLatest(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(repo.Append(Context(), t, full("1001", 29'990), false));
  Record later = full("1001", 30'000);
  later.RecordedAt = kAt + std::chrono::minutes(5);
  auto refused = repo.Append(Context(), t, later, false);
  ASSERT_FALSE(refused);
  // The typed error is looked up in the chain, so a repository may wrap it with text of its own as
  // long as the code and the members stay reachable.
  const auto* e = errors::As<weighing::Error>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->Code, kCodeAlreadyRecorded);
  EXPECT_EQ(e->Order, "1001");
  EXPECT_EQ(e->Measured, Mass(29'990));
  EXPECT_EQ(e->RecordedAt, kAt);
  EXPECT_EQ(repo.History(Context(), t, number("1001"))->size(), 1U) << "nothing appended";
}

// A release is appended as a copy of the weighing it covers, and the Revision in that copy says
// which weighing was signed. The repository must refuse it when that is no longer the latest
// revision, or when the latest already carries a release.
void ReleasesOnlyOverTheUnreleasedLatest(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  auto first = repo.Append(Context(), t, full("1001"), false);
  ASSERT_TRUE(first);
  auto second = repo.Append(Context(), t, full("1001"), true);
  ASSERT_TRUE(second);

  // This copy carries revision 1 while the latest is 2: the order was weighed again after the
  // release was prepared.
  Record stale = *first;
  stale.Release = internalRelease(kAt + std::chrono::minutes(1));
  auto changed = repo.Append(Context(), t, stale, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(CodeOf(changed.error()), kCodeReleaseChangedUnderSignature);

  // Carries revision 2, which is the latest and unreleased, so it is accepted. The release becomes
  // revision 3 of its own and does not alter revision 2.
  Record released = *second;
  released.Release = internalRelease(kAt + std::chrono::minutes(2));
  auto third = repo.Append(Context(), t, released, true);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->Revision, 3);
  EXPECT_EQ(third->Release.SignedBy, "Dr. Petra Lang");

  // Revision 3 is the latest, so the revision matches and the refusal can only come from the
  // release that is already there.
  Record twice = *third;
  twice.Release = internalRelease(kAt + std::chrono::minutes(3));
  auto again = repo.Append(Context(), t, twice, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), kCodeAlreadyReleased);

  // A new weighing replaces a released record and starts without a release.
  auto reweighed = repo.Append(Context(), t, full("1001", 30'100), true);
  ASSERT_TRUE(reweighed) << reweighed.error().Text();
  EXPECT_EQ(reweighed->Revision, 4);
  EXPECT_TRUE(repo.Latest(Context(), t, number("1001"))->Release.IsZero());
}

// Only Latest treats a missing record as an error, since it has to answer with one. History and
// Summaries answer an empty list, and a repository that failed there would break the contract.
void UnknownOrderHasNoRecord(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  auto latest = repo.Latest(Context(), t, number("404"));
  ASSERT_FALSE(latest);
  EXPECT_TRUE(errors::Is(latest.error(), kErrNoProtocolRecord)) << latest.error().Text();
  auto history = repo.History(Context(), t, number("404"));
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->empty());
  auto summaries = repo.Summaries(Context(), t);
  ASSERT_TRUE(summaries) << summaries.error().Text();
  EXPECT_TRUE(summaries->empty());
}

// A replaced revision keeps its summary: two weighings of 1001 and one of 1002 give three
// summaries, not two.
void SummariesFollowEveryRevision(ProtocolRepository& repo) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(repo.Append(Context(), t, full("1001", 30'000), false));
  ASSERT_TRUE(repo.Append(Context(), t, full("1001", 30'020), true));
  ASSERT_TRUE(repo.Append(Context(), t, full("1002", 29'990), false));
  auto summaries = repo.Summaries(Context(), t);
  ASSERT_TRUE(summaries) << summaries.error().Text();
  std::vector<std::string> seen;
  for (const auto& s : *summaries) {
    // Order, revision and weight go into one text, so a single comparison checks that they belong
    // together. The weight prints in grams with three decimals: 30'020 mg becomes "30.020 g".
    seen.push_back(Sprintf("%s/%d %s", s.Order, s.Revision, s.Measured));
    EXPECT_EQ(s.Customer, "Jörg Müller");
    EXPECT_EQ(s.BatchNumber, "B-2026-17");
    EXPECT_EQ(s.Target, Mass(30'000));
    EXPECT_EQ(s.Status, ToleranceStatus::kWithin);
    EXPECT_EQ(s.RecordedAt, kAt);
    // The repository leaves these two members unset, even for the order with two revisions. A
    // store that filled them in would fail here.
    EXPECT_EQ(s.RevisionCount, 0);
    EXPECT_FALSE(s.IsLatest);
  }
  // Sorted first, because this contract does not prescribe the order in which summaries arrive.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1001/1 30.000 g", "1001/2 30.020 g", "1002/1 29.990 g"}));
}

// Both pharmacies file order 1001 without replace. A store that keyed records by order number
// alone would refuse the second as already recorded, or number it 2.
void PharmaciesApart(ProtocolRepository& repo) {
  const tenant::ID a = freshPharmacy();
  const tenant::ID b = freshPharmacy();
  ASSERT_TRUE(repo.Append(Context(), a, full("1001", 30'000), false));
  auto inB = repo.Append(Context(), b, full("1001", 31'000), false);
  ASSERT_TRUE(inB) << "the same order number in another pharmacy: " << inB.error().Text();
  EXPECT_EQ(inB->Revision, 1);
  EXPECT_EQ(repo.Latest(Context(), a, number("1001"))->Measured, Mass(30'000));
  EXPECT_EQ(repo.Latest(Context(), b, number("1001"))->Measured, Mass(31'000));
  EXPECT_EQ(repo.Summaries(Context(), b)->size(), 1U);
}

// The receipts behind a protocol repository that the capture suite is run on.
CaptureRepository& receipts(ProtocolRepository& repo) {
  // The factory hands out protocol repositories, so the second interface has to be found at run
  // time. Throwing makes GoogleTest report the case as failed under its default settings, where a
  // skip would hide a suite registered for the wrong kind of repository.
  auto* captures = dynamic_cast<CaptureRepository*>(&repo);
  if (captures == nullptr) throw std::logic_error("the capture contract runs on a repository with receipts");
  return *captures;
}

// The defaults describe one valid request, so a case can change the device, the user or the digest
// alone and know which of them caused a conflict.
CaptureRequest captureOf(std::string_view id, std::string device = "waage-1", std::string user = "anna",
                         std::string digest = std::string(64, 'a')) {
  return CaptureRequest{CaptureKey{std::string(id), std::move(device), std::move(user)}, std::move(digest)};
}

const std::string kCaptureID = "00112233445566778899aabbccddeeff";

// A capture may be sent again with the same request, and the repeat must answer what was filed the
// first time. The case also checks that a capture ID already used is refused for a different
// digest, user or device, and that reading a receipt needs the same user and device.
void CaptureFilesRecordAndReceiptOnce(ProtocolRepository& repo) {
  CaptureRepository& captures = receipts(repo);
  const tenant::ID t = freshPharmacy();
  const CaptureRequest request = captureOf(kCaptureID);
  EXPECT_EQ(captures.Capture(Context(), t, request.Key).error(), kErrCaptureNotFound);

  auto filed = captures.AppendCapture(Context(), t, full("2026-ABC-1001"), false, request);
  ASSERT_TRUE(filed) << filed.error().Text();
  EXPECT_EQ(filed->Revision, 1);
  // The repeat brings another weight and asks to replace, yet the answer stays revision 1 with
  // 30,010 mg. The request alone decides whether a capture is a repeat; the record sent along is
  // ignored.
  auto again = captures.AppendCapture(Context(), t, full("2026-ABC-1001", 30'020), true, request);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Revision, 1) << "an equal request answers the stored record";
  EXPECT_EQ(again->Measured, Mass(30'010));
  EXPECT_EQ(repo.History(Context(), t, number("2026-ABC-1001"))->size(), 1U);

  auto receipt = captures.Capture(Context(), t, request.Key);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_FALSE(receipt->Cancelled);
  EXPECT_EQ(receipt->Request, request);
  EXPECT_EQ(weighing::weighingtest::RecordDifference(receipt->Record, *filed), "");

  const CaptureRequest others[] = {
      captureOf(kCaptureID, "waage-1", "anna", std::string(64, 'b')),
      captureOf(kCaptureID, "waage-1", "ben"),
      captureOf(kCaptureID, "waage-2", "anna"),
  };
  // Replace is set, so the rule against recording an order twice cannot be the cause: each refusal
  // has to come from the receipt that holds this ID.
  for (const auto& other : others) {
    EXPECT_EQ(captures.AppendCapture(Context(), t, full("2026-ABC-1001"), true, other).error(), kErrCaptureConflict)
        << other.Key.DeviceID << " " << other.Key.UserID;
  }
  // The first of the others is left out here because it differs only in its digest, which is not
  // part of the key; its key would find the receipt.
  EXPECT_EQ(captures.Capture(Context(), t, others[1].Key).error(), kErrCaptureConflict) << "another user";
  EXPECT_EQ(captures.Capture(Context(), t, others[2].Key).error(), kErrCaptureConflict) << "another device";
  EXPECT_EQ(repo.History(Context(), t, number("2026-ABC-1001"))->size(), 1U);
  EXPECT_EQ(captures.Capture(Context(), freshPharmacy(), request.Key).error(), kErrCaptureNotFound)
      << "receipts are kept per pharmacy";
}

// Each case spoils one thing in a request that could otherwise be filed, and all of them must
// answer the same conflict. The order has no record yet, so nothing else stands in the way of an
// append.
void CaptureRefusesWhatCannotBeFiled(ProtocolRepository& repo) {
  CaptureRepository& captures = receipts(repo);
  const tenant::ID t = freshPharmacy();
  Record typed = full("2026-ABC-1002");
  typed.Source = Source::kManual;
  Record released = full("2026-ABC-1002");
  released.Release = internalRelease(kAt);
  Record unnumbered = full("2026-ABC-1002");
  unnumbered.Order = OrderNumber();
  // The invalid request uses an ID of 32 capital letters; the valid IDs in this suite are 32
  // lower-case hexadecimal digits.
  const std::pair<const char*, std::pair<Record, CaptureRequest>> cases[] = {
      {"invalid request", {full("2026-ABC-1002"), captureOf(std::string(32, 'A'))}},
      {"no order number", {unnumbered, captureOf(kCaptureID)}},
      {"not from the scale", {typed, captureOf(kCaptureID)}},
      {"released", {released, captureOf(kCaptureID)}},
  };
  for (const auto& [name, c] : cases) {
    EXPECT_EQ(captures.AppendCapture(Context(), t, c.first, false, c.second).error(), kErrCaptureConflict) << name;
  }
  // A refusal must leave neither a receipt nor a record. A receipt left behind would block a
  // later, correct capture with the same ID.
  EXPECT_EQ(captures.Capture(Context(), t, captureOf(kCaptureID).Key).error(), kErrCaptureNotFound);
  EXPECT_EQ(repo.History(Context(), t, number("2026-ABC-1002"))->size(), 0U);
  // Cancelling checks the request as well: an empty digest is refused even though no receipt
  // exists for the ID.
  EXPECT_EQ(captures.CancelCapture(Context(), t, captureOf(kCaptureID, "waage-1", "anna", "")).error(),
            kErrCaptureConflict);
}

// A cancellation can arrive before its capture. It then leaves a receipt without a record, which
// refuses the capture when it comes later; cancelling again with the same request answers that
// same receipt.
void CancellationIsFinal(ProtocolRepository& repo) {
  CaptureRepository& captures = receipts(repo);
  const tenant::ID t = freshPharmacy();
  const CaptureRequest request = captureOf(kCaptureID);
  auto cancelled = captures.CancelCapture(Context(), t, request);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_TRUE(cancelled->Record.Order.IsZero());
  // Nothing was ever filed for this order, so the conflict comes from the cancelled receipt alone.
  EXPECT_EQ(captures.AppendCapture(Context(), t, full("2026-ABC-1003"), false, request).error(), kErrCaptureConflict);
  EXPECT_EQ(repo.History(Context(), t, number("2026-ABC-1003"))->size(), 0U);
  auto twice = captures.CancelCapture(Context(), t, request);
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_TRUE(twice->Cancelled);
  EXPECT_EQ(twice->Request, request);
  auto read = captures.Capture(Context(), t, request.Key);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->Cancelled);
  EXPECT_EQ(captures.CancelCapture(Context(), t, captureOf(kCaptureID, "waage-2")).error(), kErrCaptureConflict);

  // A filed capture stays filed when cancelled.
  const CaptureRequest filed = captureOf(std::string(32, 'f'));
  // Uses a second ID, because the first one is used up by its cancellation.
  ASSERT_TRUE(captures.AppendCapture(Context(), t, full("2026-ABC-1004"), false, filed));
  auto kept = captures.CancelCapture(Context(), t, filed);
  ASSERT_TRUE(kept) << kept.error().Text();
  // Cancelling succeeds here without cancelling anything. The caller learns from Cancelled being
  // false, and from the record in the receipt, that the weighing had already been filed.
  EXPECT_FALSE(kept->Cancelled);
  EXPECT_EQ(kept->Record.Revision, 1);
  EXPECT_EQ(
      captures.CancelCapture(Context(), t, captureOf(std::string(32, 'f'), "waage-1", "anna", std::string(64, 'b')))
          .error(),
      kErrCaptureConflict);
}

using Case = void (*)(ProtocolRepository&);

// Adapts a plain case function to a GoogleTest test. The repository is made when the test runs,
// not when it is registered, so a factory may depend on setup done in between.
class ContractTest : public ::testing::Test {
 public:
  ContractTest(weighing::weighingtest::ProtocolFactory factory, Case body)
      : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<ProtocolRepository> repo = factory_();
    // The skip returns from TestBody, so the case body never receives a null repository.
    if (!repo) GTEST_SKIP() << "no protocol repository to test";
    body_(*repo);
  }

 private:
  weighing::weighingtest::ProtocolFactory factory_;
  Case body_;
};

}  // namespace
}  // namespace veltrano::weighingtest_detail

namespace veltrano::weighing::weighingtest {

namespace {
// The array is taken by reference so that its length is deduced and a suite needs no separate
// count.
template <std::size_t N>
void registerCases(const std::string& suite, const ProtocolFactory& factory,
                   const std::pair<const char*, weighingtest_detail::Case> (&cases)[N]) {
  // GoogleTest calls the lambda later, when the test is due to run, so it holds copies of the
  // factory and the function pointer; references would outlive this call. GoogleTest owns and
  // deletes the test object it returns.
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(
        suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
        [factory, body]() -> ::testing::Test* { return new weighingtest_detail::ContractTest(factory, body); });
  }
}
}  // namespace

void RegisterProtocolContract(const std::string& prefix, const ProtocolFactory& factory) {
  using namespace weighingtest_detail;
  // A case runs only if it is listed here, and the text on the left becomes its name in reports
  // and test filters.
  const std::pair<const char*, Case> cases[] = {
      {"RoundTripKeepsEveryMember", RoundTripKeepsEveryMember},
      {"RevisionsCountFromOnePerOrder", RevisionsCountFromOnePerOrder},
      {"AlreadyRecordedCarriesTheLatest", AlreadyRecordedCarriesTheLatest},
      {"ReleasesOnlyOverTheUnreleasedLatest", ReleasesOnlyOverTheUnreleasedLatest},
      {"UnknownOrderHasNoRecord", UnknownOrderHasNoRecord},
      {"SummariesFollowEveryRevision", SummariesFollowEveryRevision},
      {"PharmaciesApart", PharmaciesApart},
  };
  registerCases(prefix + "ProtocolContract", factory, cases);
}

void RegisterCaptureContract(const std::string& prefix, const ProtocolFactory& factory) {
  using namespace weighingtest_detail;
  // The suite name already says Capture, so the first two cases drop that word: with the prefix
  // Memory the first is MemoryCaptureContract.FilesRecordAndReceiptOnce.
  const std::pair<const char*, Case> cases[] = {
      {"FilesRecordAndReceiptOnce", CaptureFilesRecordAndReceiptOnce},
      {"RefusesWhatCannotBeFiled", CaptureRefusesWhatCannotBeFiled},
      {"CancellationIsFinal", CancellationIsFinal},
  };
  registerCases(prefix + "CaptureContract", factory, cases);
}

}  // namespace veltrano::weighing::weighingtest
