/*
 * Exercises recovery against in-memory repositories, a scripted fetcher and a real coordinator.
 * One fixture wires the same repositories into the coordinator and the recoverer, so a purchase
 * interrupted in the first can be finished by the second. The tests then check returned errors,
 * report counts, remaining entries, log text and the coordinator's pending keys. Failures are
 * switched on in the fakes before the call under test and stay on until they are reset.
 */
#include "server/internal/domain/shipping/recovery.h"

#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/domain/shipping/shippingtest/memory.h"

namespace veltrano::shipping {
namespace {

using shippingtest::MemoryLabels;
using shippingtest::MemoryRecovery;

// Short, but enough to pass ValidateLabelPDF, so it serves both as a stored document and as a good
// fetch answer.
const std::string kPDF = "%PDF-1.7 label";

// Gives the configured answer to every call and records what it was asked, so a test can prove
// that no fetch took place as well as which URL was used.
class FakeFetcher final : public LabelFetcher {
 public:
  Result<std::string> answer = kPDF;
  std::vector<std::string> urls;
  // Overwritten by each call, so it shows the deadline of the latest fetch only.
  std::optional<Clock::time_point> deadline;

  Result<std::string> FetchLabel(const Context& ctx, const std::string& url) override {
    urls.push_back(url);
    deadline = ctx.Deadline();
    return answer;
  }
};

class BuyingCarrier final : public CarrierClient {
 public:
  // The bought label has a tracking number and a URL but no PDF, so its document has to come from
  // the fetcher.
  Result<Label> CreateLabel(const Context&, const tenant::ID&, const CarrierRequest&) override {
    Label l;
    l.Tracking = "JJD 1";
    l.URL = "https://labels.carrier.example/1";
    return l;
  }
};

// Falls back to the error's text when it is not a shipping Error, so a failed comparison shows
// what came instead.
std::string CodeOf(const veltrano::Error& err) {
  const auto* e = errors::As<Error>(err);
  return e == nullptr ? err.Text() : e->Code;
}

// Members are initialised in the order they are declared. The coordinator uses the repositories,
// the clock and the log stream, and the recoverer uses the coordinator, so each must stay below
// what it takes.
struct RecoveryFixture {
  const tenant::ID tenant = tenant::MustParse("apo-1");
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<MemoryLabels> labels = std::make_shared<MemoryLabels>();
  std::shared_ptr<MemoryRecovery> recovery = std::make_shared<MemoryRecovery>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::ostringstream logs;
  std::shared_ptr<Coordinator> coordinator = *NewCoordinator(std::make_shared<BuyingCarrier>(), labels, recovery, clock,
                                                             log::Logger(std::make_shared<log::TextHandler>(logs)));
  std::shared_ptr<Recoverer> recoverer =
      NewRecoverer(fetcher, labels, recovery, coordinator, log::Logger(std::make_shared<log::TextHandler>(logs)));

  // ASSERT_FALSE leaves only this helper when it fails; the calling test carries on. Retain
  // returns an error, so false means the entry was kept.
  void Receipt(const std::string& order, const std::string& url) {
    Label l;
    l.Order = order;
    l.Tracking = "JJD-" + order;
    l.URL = url;
    ASSERT_FALSE(recovery->Retain(Context(), tenant, l));
  }
  // Dereferences the result without a check, so it must not be called while FailPendings is in
  // force.
  std::vector<Label> Entries() { return *recovery->Pending(Context(), tenant); }
};

Label WithURL(std::string url, std::string pdf = "") {
  Label l;
  l.Order = "1001";
  l.Tracking = "JJD 7";
  l.URL = std::move(url);
  l.PDF = std::move(pdf);
  return l;
}

TEST(RecoverDocument, KeepsFetchesOrRefuses) {
  // The 5 bytes of "%PDF-" plus the filler make 10485761, one byte over the limit of 10485760. The
  // prefix is right, so size is the only thing that can fail.
  const std::string oversized = "%PDF-" + std::string(kMaxLabelPDFBytes + 1 - 5, 'x');
  ASSERT_EQ(oversized.size(), 10485761u);
  struct Case {
    std::string name;
    Label label;
    Result<std::string> fetched;
    bool fetches;
    veltrano::Error cause;  // empty: the document is there
  };
  // The first row shows that a valid PDF ends the work before its http URL is looked at. The rows
  // refused for their URL all carry a good fetch answer, so a missing check would show up as a
  // success.
  const std::vector<Case> cases = {
      {"valid PDF with an http URL", WithURL("http://carrier.example/1", kPDF), kPDF, false, {}},
      {"oversized PDF is fetched again", WithURL("https://carrier.example/1", oversized), kPDF, true, {}},
      {"invalid PDF is fetched again", WithURL("https://carrier.example/1", "<html>"), kPDF, true, {}},
      {"upper-case scheme", WithURL("HTTPS://Carrier.example/1?t=a%20b"), kPDF, true, {}},
      {"http URL", WithURL("http://carrier.example/1"), kPDF, false, kErrURLNotHTTPS},
      {"scheme only", WithURL("http://"), kPDF, false, kErrURLNotHTTPS},
      {"no host", WithURL("https:///x"), kPDF, false, kErrURLNotHTTPS},
      {"port without host", WithURL("https://:443/x"), kPDF, false, kErrURLNotHTTPS},
      {"unparsable", WithURL("https://[::1/x"), kPDF, false, kErrURLNotHTTPS},
      {"relative", WithURL("/labels/1"), kPDF, false, kErrURLNotHTTPS},
      {"no URL", WithURL(""), kPDF, false, kErrNoDocumentURL},
      {"fetch fails", WithURL("https://carrier.example/1"), Fail(errors::New("dial: refused")), true,
       kErrDocumentNotLoaded},
      {"fetched HTML page", WithURL("https://carrier.example/1"), std::string("<html>session expired</html>"), true,
       kErrNotALabel},
      {"fetched empty body", WithURL("https://carrier.example/1"), std::string(), true, kErrNotALabel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the list of fetched URLs from carrying over.
    RecoveryFixture f;
    f.fetcher->answer = c.fetched;
    auto [got, err] = f.recoverer->RecoverDocument(Context(), c.label);
    if (c.fetches) {
      EXPECT_EQ(f.fetcher->urls, (std::vector<std::string>{c.label.URL}));  // unchanged
    } else {
      EXPECT_TRUE(f.fetcher->urls.empty());
    }
    if (!c.cause) {
      ASSERT_FALSE(err) << err.Text();
      // False means no validation error, that is, a usable document.
      EXPECT_FALSE(ValidateLabelPDF(got.PDF));
      if (c.fetches) {
        EXPECT_EQ(got.PDF, kPDF);
        EXPECT_EQ(got.ContentType, "application/pdf");
        EXPECT_EQ(got.Filename, "1001-dhl.pdf");
      } else {
        // Nothing is filled in on this path: even an empty file name and content type stay empty
        // when the PDF was already valid.
        EXPECT_EQ(got, c.label);
      }
      continue;
    }
    EXPECT_EQ(got, c.label);
    const auto* e = errors::As<Error>(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code, "shipping.label_recovery_failed");
    EXPECT_EQ(e->Order, "1001");
    EXPECT_EQ(e->Tracking, "JJD 7");
    EXPECT_TRUE(errors::Is(err, c.cause)) << err.Text();
    // The fetcher's own error must not be reachable through the chain, since its text could quote
    // the URL's query.
    if (c.fetched.has_value() == false) {
      EXPECT_FALSE(errors::Is(err, c.fetched.error()));
    }
  }
}

TEST(RecoverDocument, KeepsGivenNamesAndLimitsTheFetch) {
  RecoveryFixture f;
  Label l = WithURL("https://carrier.example/1");
  l.Filename = "own.pdf";
  l.ContentType = "application/x-pdf";
  auto [got, err] = f.recoverer->RecoverDocument(Context(), l);
  ASSERT_FALSE(err);
  EXPECT_EQ(got.Filename, "own.pdf");
  EXPECT_EQ(got.ContentType, "application/x-pdf");
  ASSERT_TRUE(f.fetcher->deadline);
  // The deadline was set before this clock reading, so it cannot lie more than 10 s ahead. The
  // next check allows the call to have taken up to 2 s, which leaves it more than 8 s ahead.
  EXPECT_LE(*f.fetcher->deadline, Clock::now() + kFetchLimit);
  EXPECT_GT(*f.fetcher->deadline, Clock::now() + kFetchLimit - std::chrono::seconds(2));

  // An earlier deadline of the caller stays.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  (void)f.recoverer->RecoverDocument(ctx, l);
  cancel();
  ASSERT_TRUE(f.fetcher->deadline);
  // With the recoverer's own 10 s alone the deadline would lie far beyond this bound, so passing
  // proves that the caller's 2 s were kept.
  EXPECT_LE(*f.fetcher->deadline, Clock::now() + std::chrono::seconds(2));

  // Without a fetcher the URL is still checked first; a good one then fails with the same cause as
  // a failed load.
  auto blind = NewRecoverer(nullptr, f.labels, f.recovery, nullptr);
  auto [same, failed] = blind->RecoverDocument(Context(), l);
  EXPECT_EQ(same, l);
  EXPECT_TRUE(errors::Is(failed, kErrDocumentNotLoaded));
}

TEST(RecoverPending, StoresReceiptsAndReportsClaims) {
  RecoveryFixture f;
  f.Receipt("1001", "https://carrier.example/1");
  // The dereferenced result is true when the claim was taken. It holds the order but has no
  // tracking number, URL or PDF, which makes it a bare claim.
  ASSERT_TRUE(*f.recovery->Claim(Context(), f.tenant, "1002", f.clock->Now()));
  f.Receipt("1003", "https://carrier.example/3");
  f.fetcher->answer = Fail(errors::New("timeout"));  // both documents stay missing

  Result<RecoveryReport> report = f.recoverer->RecoverPending(Context(), f.tenant);
  ASSERT_TRUE(report) << report.error().Text();
  // Three entries were found: two receipts were stored, both without a document, none failed, and
  // one claim was left unresolved.
  EXPECT_EQ(*report, (RecoveryReport{3, 2, 2, 0, 1, {"1002"}}));
  const std::vector<Label> left = f.Entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Order, "1002");
  auto stored = f.labels->Label(Context(), f.tenant, "1003");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->Tracking, "JJD-1003");  // stored without its document
  EXPECT_EQ((*stored)->URL, "https://carrier.example/3");
}

TEST(RecoverPending, FinishesAnInterruptedPurchase) {
  RecoveryFixture f;
  // Set before the purchase, so the carrier sells the label but it cannot be saved. What remains
  // is a receipt among the recovery entries.
  f.labels->FailStores(errors::New("disk full"));
  Request r;
  r.Order = *orders::ParseOrderNumber("1001");
  r.Trigger = Trigger::kOperator;
  r.Carrier = Carrier::kDHL;
  r.Address = Address{AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", "", ""};
  r.WeightGrams = 300;
  r.AddressAuthoritative = true;
  auto [bought, err] = f.coordinator->Acquire(Context(), f.tenant, r);
  ASSERT_EQ(CodeOf(err), "shipping.label_unpersisted");
  ASSERT_EQ(f.coordinator->PendingKeys(), 1u);

  // The store still fails: the entry stays, the key stays pinned.
  Result<RecoveryReport> first = f.recoverer->RecoverPending(Context(), f.tenant);
  ASSERT_TRUE(first);
  // One entry, one failure. The document was fetched, but WithoutDocument counts stored labels
  // only and stays 0.
  EXPECT_EQ(*first, (RecoveryReport{1, 0, 0, 1, 0, {}}));
  EXPECT_EQ(f.Entries().size(), 1u);
  EXPECT_NE(f.logs.str().find("a recovered label could not be stored"), std::string::npos);

  f.labels->FailStores({});
  // Storing works again and only the release fails, which separates the two steps: the label
  // counts as recovered although its entry remains.
  f.recovery->FailReleases(errors::New("conflict"));
  Result<RecoveryReport> second = f.recoverer->RecoverPending(Context(), f.tenant);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (RecoveryReport{1, 1, 0, 0, 0, {}}));
  EXPECT_NE(f.logs.str().find("was not released"), std::string::npos);
  EXPECT_EQ(f.coordinator->PendingKeys(), 0u);  // told even though the release failed
  auto stored = f.labels->Label(Context(), f.tenant, "1001");
  ASSERT_TRUE(stored && stored->has_value());
  // The carrier's answer held no PDF, so these bytes came from the fetcher during recovery.
  EXPECT_EQ((*stored)->PDF, kPDF);
}

TEST(RecoverPending, RunFailures) {
  RecoveryFixture f;
  // A default-constructed ID does not pass Validate, so the run ends before the repository is
  // read.
  Result<RecoveryReport> invalid = f.recoverer->RecoverPending(Context(), tenant::ID());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(CodeOf(invalid.error()), "internal.error");
  f.recovery->FailPendings(errors::New("store down"));
  Result<RecoveryReport> unreadable = f.recoverer->RecoverPending(Context(), f.tenant);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(CodeOf(unreadable.error()), "internal.error");
  // A missing recovery repository is reported as an error rather than as an empty run, which would
  // look like nothing to do.
  Result<RecoveryReport> none =
      NewRecoverer(f.fetcher, f.labels, nullptr, nullptr)->RecoverPending(Context(), f.tenant);
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "internal.error");
}

TEST(DiscardClaim, OnlySettledClaims) {
  RecoveryFixture f;
  const time::Time claimed = f.clock->Now();
  ASSERT_TRUE(*f.recovery->Claim(Context(), f.tenant, "1002", claimed));
  f.Receipt("1001", "https://carrier.example/1");

  // 9 minutes are 540 s, below the settle time of 600 s. Both entries must still be there
  // afterwards.
  const veltrano::Error young =
      f.recoverer->DiscardClaim(Context(), f.tenant, "1002", claimed.Add(std::chrono::minutes(9)));
  EXPECT_EQ(CodeOf(young), "shipping.claim_in_flight");
  EXPECT_TRUE(errors::Is(young, kErrClaimInFlight));
  EXPECT_EQ(f.Entries().size(), 2u);

  // However old it is, a receipt is refused, and the error names its tracking number.
  const veltrano::Error receipt =
      f.recoverer->DiscardClaim(Context(), f.tenant, "1001", claimed.Add(std::chrono::hours(1)));
  ASSERT_EQ(CodeOf(receipt), "shipping.not_a_claim");
  EXPECT_EQ(errors::As<Error>(receipt)->Tracking, "JJD-1001");

  // Exactly 10 minutes is already enough, because only a smaller age is refused.
  EXPECT_FALSE(f.recoverer->DiscardClaim(Context(), f.tenant, "1002", claimed.Add(std::chrono::minutes(10))));
  EXPECT_FALSE(f.recoverer->DiscardClaim(Context(), f.tenant, "1009", claimed));  // nothing to do
  ASSERT_EQ(f.Entries().size(), 1u);
  EXPECT_EQ(f.Entries()[0].Order, "1001");

  // A claim without a time can go at once.
  ASSERT_TRUE(*f.recovery->Claim(Context(), f.tenant, "1003", time::Time()));
  // The time passed is the fixture's start time, so the missing creation time alone lets this
  // claim go.
  EXPECT_FALSE(f.recoverer->DiscardClaim(Context(), f.tenant, "1003", claimed));

  EXPECT_EQ(CodeOf(f.recoverer->DiscardClaim(Context(), f.tenant, "", claimed)), "validation.malformed");
  EXPECT_EQ(CodeOf(f.recoverer->DiscardClaim(Context(), tenant::ID(), "1002", claimed)), "internal.error");
  ASSERT_TRUE(*f.recovery->Claim(Context(), f.tenant, "1004", time::Time()));
  // The claim has no time and passes every check, so the error can only come from the release.
  f.recovery->FailReleases(errors::New("conflict"));
  EXPECT_EQ(CodeOf(f.recoverer->DiscardClaim(Context(), f.tenant, "1004", claimed)), "internal.error");
}

}  // namespace
}  // namespace veltrano::shipping
