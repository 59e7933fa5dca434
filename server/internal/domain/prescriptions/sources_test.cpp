/*
 * Drives the loaders, the selection of sources, the ID lookup, the refresh and the mapping of
 * errors to reasons against scripted fakes. The load cases sit in one table: each builds a source
 * around a shared leaf, one loop runs the matching loader, and the result is compared with the
 * expected rows or failure. The requests recorded by the leaf show how far paging went and whether
 * the leaf was asked at all. The remaining tests use small hand-made lists and fakes that log
 * their calls.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/fakes_test.h"

namespace veltrano::prescriptions {
namespace {

using testing::FakeInboxSource;
using testing::FakeSelectingSource;
using testing::FakeSource;
using testing::kTenant;
using testing::PageScript;

// The number of scripted pages and the count each one announces are separate, so a script can
// disagree with itself.
std::vector<PageScript> Pages(int n, int count, int rows) {
  return std::vector<PageScript>(n, PageScript{count, rows});
}

enum class Listing { kCatalogue, kPrescriptions };

struct LoadCase {
  std::string name;
  Listing listing;
  std::function<std::shared_ptr<Source>(std::shared_ptr<FakeSource> leaf, CancelFunc cancel)> build;
  // Expected: rows loaded on success, otherwise the failure.
  std::size_t rows = 0;
  // Left empty, it marks a case that must succeed, and then just the row and fetch counts are
  // compared.
  Reason reason;
  // This and the next two fields mirror the numbers in the failure; they are nonzero just for
  // exceeded limits.
  std::int64_t pages = 0;
  std::int64_t failedRows = 0;
  std::int64_t limit = 0;
  // Left empty in a failing case, it demands that the failure carries no cause.
  Error cause;  // found in the failure's chain
  // Counts requests to the leaf alone, so it is 0 when selection fails or a selecting source does
  // the listing.
  std::size_t fetches = 0;
};

const Error kFetchFailed = errors::New("fake: fetch failed");

// A chain of n selecting sources in front of leaf; returns its head.
std::shared_ptr<FakeSelectingSource> Chain(int n, std::shared_ptr<Source> leaf) {
  // Built from the leaf outwards: for n = 2 the first source made selects the leaf, the second
  // selects the first, and the second is returned. For n = 0 the result is null.
  std::shared_ptr<Source> next = std::move(leaf);
  std::shared_ptr<FakeSelectingSource> head;
  for (int i = 0; i < n; ++i) {
    head = std::make_shared<FakeSelectingSource>();
    head->selected = next;
    next = head;
  }
  return head;
}

TEST(LoadBounded, ScriptedSources) {
  const std::vector<LoadCase> cases = {
      {"catalogue count 0 with rows", Listing::kCatalogue,
       [](auto leaf, auto) {
         // Zero pages announced along with 50 rows is a contradiction. The catalogue calls it
         // invalid, while the next case shows prescriptions reporting the list as unavailable.
         leaf->script = {{0, 50}};
         return leaf;
       },
       0, kReasonCatalogInvalid, 0, 0, 0, Error(), 1},
      {"prescriptions count 0 with rows", Listing::kPrescriptions,
       [](auto leaf, auto) {
         leaf->script = {{0, 50}};
         return leaf;
       },
       0, kReasonPrescriptionListUnavailable, 0, 0, 0, Error(), 1},
      {"80 pages of 50 rows", Listing::kCatalogue,
       [](auto leaf, auto) {
         // 80 x 50 = 4000 rows meets both catalogue bounds exactly, which is still allowed.
         leaf->script = Pages(80, 80, 50);
         return leaf;
       },
       4000, Reason(), 0, 0, 0, Error(), 80},
      {"81 pages announced", Listing::kCatalogue,
       [](auto leaf, auto) {
         // The announced count is enough to refuse: 81 is over 80, so loading stops after one
         // fetch with the 50 rows of page 1 counted.
         leaf->script = Pages(81, 81, 50);
         return leaf;
       },
       0, kReasonCatalogLimitExceeded, 81, 50, 80, Error(), 1},
      {"4,001 rows", Listing::kCatalogue,
       [](auto leaf, auto) {
         leaf->script = Pages(80, 80, 50);
         // 79 x 50 + 51 = 4001. The page count is within bounds, so the excess shows only on the
         // last page, after 80 fetches.
         leaf->script.back().rows = 51;
         return leaf;
       },
       0, kReasonCatalogLimitExceeded, 80, 4001, 4000, Error(), 80},
      {"101 prescription pages announced", Listing::kPrescriptions,
       [](auto leaf, auto) {
         // Prescriptions have a page bound of their own, 100 instead of 80.
         leaf->script = Pages(101, 101, 1);
         return leaf;
       },
       0, kReasonPrescriptionLimitExceeded, 101, 1, 100, Error(), 1},
      {"count growing after page 1", Listing::kPrescriptions,
       [](auto leaf, auto) {
         // The count from page 1 holds for the whole load: the later 5 is ignored, and two fetches
         // give 2 x 50 = 100 rows.
         leaf->script = {{2, 50}, {5, 50}, {5, 50}, {5, 50}, {5, 50}};
         return leaf;
       },
       100, Reason(), 0, 0, 0, Error(), 2},
      {"cancel between pages", Listing::kCatalogue,
       [](auto leaf, const CancelFunc& cancel) {
         leaf->script = Pages(3, 3, 50);
         // Cancelling at page 1 must prevent the request for page 2, and the 50 rows already read
         // are not returned.
         leaf->afterPage = [cancel](int page) {
           if (page == 1) cancel();
         };
         return leaf;
       },
       0, kReasonCancelled, 0, 0, 0, kCanceled, 1},
      {"fetch error", Listing::kCatalogue,
       [](auto leaf, auto) {
         // Page 1 succeeds, yet its rows are dropped when page 2 fails. The wrapped cause must
         // still be found in the chain.
         leaf->script = {{2, 50}, {2, 0, errors::Errorf("page 2: %w", kFetchFailed)}};
         return leaf;
       },
       0, kReasonCatalogUnavailable, 0, 0, 0, kFetchFailed, 2},
      {"cancellation error from the source", Listing::kPrescriptions,
       [](auto leaf, auto) {
         // The context itself is not cancelled here; the reason comes from the error the source
         // returned.
         leaf->script = {{1, 0, errors::Errorf("dashboard: %w", kDeadlineExceeded)}};
         return leaf;
       },
       0, kReasonCancelled, 0, 0, 0, kDeadlineExceeded, 1},
      {"empty catalogue", Listing::kCatalogue,
       [](auto leaf, auto) {
         leaf->script = {{1, 0}};
         return leaf;
       },
       0, kReasonCatalogUnavailable, 0, 0, 0, Error(), 1},
      {"selecting chain of five", Listing::kPrescriptions,
       [](auto leaf, auto) {
         leaf->script = {{1, 7}};
         auto head = Chain(5, leaf);
         // The fifth selecting source is used as it is, with its own listing.
         std::shared_ptr<Source> fifth = head;
         // Four steps from the head, which is the first, reach the fifth source, the one
         // resolveSource stops at.
         for (int i = 0; i < 4; ++i) fifth = *dynamic_cast<FakeSelectingSource&>(*fifth).selected;
         // Differing row counts tell the two apart: 3 means the fifth source listed, 7 would mean
         // the leaf did.
         dynamic_cast<FakeSource&>(*fifth).script = {{1, 3}};
         return head;
       },
       3, Reason(), 0, 0, 0, Error(), 0},
      {"selecting chain of two", Listing::kPrescriptions,
       [](auto leaf, auto) {
         leaf->script = {{1, 7}};
         return Chain(2, leaf);
       },
       7, Reason(), 0, 0, 0, Error(), 1},
      {"null selection", Listing::kPrescriptions,
       [](auto leaf, auto) {
         auto head = Chain(1, leaf);
         // A successful selection that holds a null pointer, unlike the next case, where the
         // selection itself returns an error.
         head->selected = std::shared_ptr<Source>();
         return head;
       },
       0, kReasonPrescriptionListUnavailable, 0, 0, 0, kErrNoSelectedSource, 0},
      {"selection fails", Listing::kPrescriptions,
       [](auto leaf, auto) {
         auto head = Chain(1, leaf);
         head->selected = Fail(kFetchFailed);
         return head;
       },
       0, kReasonPrescriptionListUnavailable, 0, 0, 0, kFetchFailed, 0},
      {"selection cancelled", Listing::kPrescriptions,
       [](auto leaf, auto) {
         auto head = Chain(1, leaf);
         head->selected = Fail(kCanceled);
         return head;
       },
       0, kReasonCancelled, 0, 0, 0, kCanceled, 0},
      {"catalogue does not follow a selection", Listing::kCatalogue,
       [](auto leaf, auto) {
         // 9 rows in the leaf against 4 in the head show which catalogue was read.
         leaf->script = {{1, 9}};
         auto head = Chain(1, leaf);
         head->script = {{1, 4}};
         return head;
       },
       4, Reason(), 0, 0, 0, Error(), 0},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own context, so the one that cancels cannot affect those after it.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto leaf = std::make_shared<FakeSource>();
    const std::shared_ptr<Source> source = c.build(leaf, cancel);
    Error err;
    std::size_t loaded = 0;
    if (c.listing == Listing::kCatalogue) {
      Result<std::vector<CatalogProduct>> rows = loadCatalogRows(ctx, kTenant, source);
      if (rows)
        loaded = rows->size();
      else
        err = rows.error();
    } else {
      Result<std::vector<Prescription>> rows = LoadNewPrescriptions(ctx, kTenant, source);
      if (rows)
        loaded = rows->size();
      else
        err = rows.error();
    }
    if (c.reason.empty()) {
      // Must be an ASSERT: going on after an unexpected error would only add a misleading row
      // count mismatch.
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(loaded, c.rows);
    } else {
      const auto* failure = errors::As<BoundaryFailure>(err);
      ASSERT_NE(failure, nullptr) << err.Text();
      EXPECT_EQ(failure->Reason, c.reason);
      EXPECT_EQ(failure->Pages, c.pages);
      EXPECT_EQ(failure->Rows, c.failedRows);
      EXPECT_EQ(failure->Limit, c.limit);
      EXPECT_FALSE(failure->Final);
      if (c.cause) {
        EXPECT_TRUE(errors::Is(err, c.cause)) << err.Text();
      } else {
        EXPECT_FALSE(failure->Err) << failure->Err.Text();
      }
    }
    EXPECT_EQ(leaf->requests.size(), c.fetches);
    // Both listings ask for 50 rows a page. Where no fetch is expected, the loop has nothing to
    // check.
    for (const PageRequest& r : leaf->requests) EXPECT_EQ(r.PageSize, 50);
  }
}

TEST(LoadBounded, NullSelectionText) {
  auto head = Chain(1, std::make_shared<FakeSource>());
  head->selected = std::shared_ptr<Source>();
  Result<std::vector<Prescription>> rows = LoadPrescriptionInbox(Context::Background(), kTenant, head);
  ASSERT_FALSE(rows);
  // The text joins the package prefix, the reason and the text of the cause, in that order.
  // Loading through the inbox also shows that it resolves sources the same way as the new list.
  EXPECT_EQ(rows.error().Text(),
            "prescriptions: prescription_list_unavailable: prescriptions: the selecting source named no source");
  EXPECT_EQ(reasonOf(rows.error()), kReasonPrescriptionListUnavailable);
}

Prescription Listed(std::string id, Status status, bool pending = false) {
  Prescription p;
  p.ID = std::move(id);
  p.Status = std::move(status);
  p.StatusPending = pending;
  return p;
}

std::vector<std::string> IDs(const std::vector<Prescription>& list) {
  std::vector<std::string> out;
  for (const Prescription& p : list) out.push_back(p.ID);
  return out;
}

TEST(PrescriptionLists, NewAndInbox) {
  // Each row after the first breaks one rule or more: pending, other status, empty ID, control
  // character in the ID, status in the wrong case, and cancelled while pending.
  const std::vector<Prescription> listing = {Listed(" a ", kStatusNew),         Listed("b", kStatusNew, true),
                                             Listed("c", kStatusConfirmed),     Listed("", kStatusNew),
                                             Listed("d\x01", kStatusNew),       Listed("e", Status("New")),
                                             Listed("f", kStatusCanceled, true)};
  auto plain = std::make_shared<FakeSource>();
  plain->listing = listing;

  Result<std::vector<Prescription>> fresh = LoadNewPrescriptions(Context::Background(), kTenant, plain);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(IDs(*fresh), std::vector<std::string>({" a "}));  // the id is not rewritten

  Result<std::vector<Prescription>> inbox = LoadPrescriptionInbox(Context::Background(), kTenant, plain);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  // Without an inbox "b" is back, because the fallback accepts pending rows; "e" stays out, since
  // "New" does not equal kStatusNew.
  EXPECT_EQ(IDs(*inbox), std::vector<std::string>({" a ", "b"}));

  // A real inbox keeps every status; its bound is 400 pages.
  auto withInbox = std::make_shared<FakeInboxSource>();
  withInbox->inbox = listing;
  withInbox->inboxPages = 2;
  inbox = LoadPrescriptionInbox(Context::Background(), kTenant, withInbox);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  // Each of the two pages serves the full listing. Five of its seven rows have usable IDs, and the
  // repeats are kept, since loading does not remove duplicates.
  EXPECT_EQ(IDs(*inbox), std::vector<std::string>({" a ", "b", "c", "e", "f", " a ", "b", "c", "e", "f"}));
  withInbox->inbox = {Listed("x", kStatusNew)};
  // One row a page, so 400 pages give 400 rows and just the page bound is put to the test.
  withInbox->inboxPages = 400;
  inbox = LoadPrescriptionInbox(Context::Background(), kTenant, withInbox);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  EXPECT_EQ(inbox->size(), 400u);
  withInbox->inboxPages = 401;
  inbox = LoadPrescriptionInbox(Context::Background(), kTenant, withInbox);
  ASSERT_FALSE(inbox);
  EXPECT_EQ(reasonOf(inbox.error()), kReasonPrescriptionLimitExceeded);

  EXPECT_TRUE(
      errors::Is(LoadNewPrescriptions(Context::Background(), kTenant, nullptr).error(), kErrServiceMisconfigured));
}

TEST(PrescriptionLists, FindUniqueNew) {
  const std::vector<Prescription> list = {Listed("a", kStatusNew), Listed("dup", kStatusNew),
                                          Listed(" dup", kStatusNew), Listed("done", kStatusConfirmed),
                                          Listed("wait", kStatusNew, true)};
  // Matching ignores the outer space, so " a" finds "a", but the next check shows that case
  // counts.
  auto found = findUniqueNew(list, " a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "a");
  EXPECT_FALSE(findUniqueNew(list, "A"));
  // "dup" and " dup" are the same ID to the lookup, so neither is returned although both are new.
  EXPECT_FALSE(findUniqueNew(list, "dup"));
  EXPECT_FALSE(findUniqueNew(list, "done"));
  EXPECT_FALSE(findUniqueNew(list, "wait"));
  EXPECT_FALSE(findUniqueNew(list, ""));
}

// Logs the order of calls and can be told to fail the catalogue step. It lacks the open refresh,
// so the full prescription refresh is expected.
class Refreshing : public FakeSource, public AuthoritativeAcceptanceRefresher {
 public:
  std::vector<std::string> calls;
  Error catalogueErr;
  Error RefreshCatalogue(const Context&, const tenant::ID&) override {
    // Logged before the error is returned, so a failed step still appears in calls.
    calls.emplace_back("catalogue");
    return catalogueErr;
  }
  Error RefreshPrescriptions(const Context&, const tenant::ID&) override {
    calls.emplace_back("prescriptions");
    return Error();
  }
};

class RefreshingOpen : public Refreshing, public OpenPrescriptionRefresher {
 public:
  Error RefreshOpenPrescriptions(const Context&, const tenant::ID&) override {
    calls.emplace_back("open");
    // A distinct error proves that the result of the open refresh is handed back to the caller.
    return kFetchFailed;
  }
};

TEST(RefreshAuthoritativeAcceptance, OrderAndCapabilities) {
  // A plain source has no refresh ability, which counts as misconfiguration and not as a refresh
  // with nothing to do.
  const Error none = refreshAuthoritativeAcceptance(Context::Background(), kTenant, std::make_shared<FakeSource>());
  EXPECT_EQ(none, kErrServiceMisconfigured);
  EXPECT_EQ(none.Text(), "prescriptions: service is misconfigured");

  auto all = std::make_shared<Refreshing>();
  EXPECT_FALSE(refreshAuthoritativeAcceptance(Context::Background(), kTenant, all));
  EXPECT_EQ(all->calls, std::vector<std::string>({"catalogue", "prescriptions"}));

  auto open = std::make_shared<RefreshingOpen>();
  EXPECT_EQ(refreshAuthoritativeAcceptance(Context::Background(), kTenant, open), kFetchFailed);
  EXPECT_EQ(open->calls, std::vector<std::string>({"catalogue", "open"}));

  // The same object is used again, so the log must be emptied before the failing run.
  open->calls.clear();
  open->catalogueErr = kCanceled;
  EXPECT_EQ(refreshAuthoritativeAcceptance(Context::Background(), kTenant, open), kCanceled);
  // With the catalogue step failing, "open" must be absent.
  EXPECT_EQ(open->calls, std::vector<std::string>({"catalogue"}));
}

TEST(ReasonOf, Failures) {
  BoundaryFailure inner;
  inner.Reason = kReasonCatalogInvalid;
  // A cancellation inside a boundary failure, to show that the failure's own reason wins.
  inner.Err = kCanceled;
  EXPECT_EQ(reasonOf(errors::Errorf("load: %w", inner.ToError())), kReasonCatalogInvalid);
  EXPECT_EQ(reasonOf(errors::Errorf("load: %w", kDeadlineExceeded)), kReasonCancelled);
  EXPECT_EQ(reasonOf(kCanceled), kReasonCancelled);
  EXPECT_EQ(reasonOf(kFetchFailed), kReasonAcceptanceFailed);
  // A cancellation counts even when it is one of several joined errors and not the first.
  EXPECT_TRUE(isCancellation(errors::Join({kFetchFailed, kDeadlineExceeded})));
  EXPECT_FALSE(isCancellation(kFetchFailed));
}

}  // namespace
}  // namespace veltrano::prescriptions
