// The office through the dashboard's order view: every page is checked against what was asked, because
// an office assembled from a misbehaving list would silently miss orders.
#include <algorithm>
#include <unordered_set>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/wire.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::interim {
namespace {

// More days than the calendar holds.
constexpr std::int64_t kMaxCutoffDays = 4'000'000;

// One collection serves every status of a single readOffice call, so the duplicate check spans
// statuses as well as pages.
struct officeCollection {
  std::unordered_set<std::string> seen;
  std::vector<orders::OfficeRow> rows;

  // The first status in list order wins for an order listed twice during the read.
  void add(const shop::Order& o) {
    // An order that yields no row is skipped without an error, and its number stays out of seen.
    auto row = shop::OfficeRowOf(o);
    if (!row) return;
    // The key is the number's text. If A is listed under new and later under confirmed, the second
    // insert fails and the row from new stays.
    if (!seen.insert(row->Number.String()).second) return;
    rows.push_back(std::move(*row));
  }
};

// One page as answered, for the refusal.
struct officePageAnswer {
  std::string status;
  std::int64_t page = 0;
  std::int64_t pageCount = 0;
  std::int64_t rowCount = 0;

  // Logs one warning and returns the same error for every kind of refusal, so only the log message
  // tells the checks apart. The extra attributes land between requested_status and the page
  // counters.
  Error refuse(std::string_view message, std::vector<log::Attr> extra = {}) const {
    std::vector<log::Attr> attrs;
    attrs.reserve(extra.size() + 4);
    attrs.push_back(log::String("requested_status", status));
    for (log::Attr& a : extra) attrs.push_back(std::move(a));
    attrs.push_back(log::Int("page", page));
    attrs.push_back(log::Int("page_count", pageCount));
    attrs.push_back(log::Int("row_count", rowCount));
    log::Default().LogAttrs(Context(), log::Level::Warn, message, std::move(attrs));
    return apperr::New("order.source_mismatch").Wrap(shop::kErrShopRefused);
  }
};

// State carried across the pages of one status. lastCreated survives from page to page, so the
// sort check also covers the step from the last row of one page to the first of the next. The
// collection is borrowed and must outlive the read.
struct officeStatusRead {
  std::string status;
  time::Time cutoff;       // zero: none
  time::Time lastCreated;  // of the last order taken in this status; zero before the first
  officeCollection* into = nullptr;

  // Whether the cut-off was reached; later orders of the page are still checked.
  Result<bool> takePage(const officePageAnswer& answer, const std::vector<shop::Order>& page) {
    bool reached = false;
    for (const shop::Order& o : page) {
      if (o.Status != status) {
        return Fail(
            answer.refuse("Zerediva office status filter mismatch", {log::String("returned_status", o.Status)}));
      }
      // Without a cut-off the dates decide nothing, so rows with no creation time are accepted
      // here.
      if (cutoff.IsZero()) {
        into->add(o);
        continue;
      }
      // Equal times pass; only a strictly later one breaks the descending order. A row without a
      // time cannot be placed against the cut-off and is refused too.
      if (o.CreatedAt.IsZero() || (!lastCreated.IsZero() && o.CreatedAt.After(lastCreated))) {
        return Fail(answer.refuse("Zerediva office date sort mismatch",
                                  {log::Time("requested_cutoff", cutoff), log::Time("previous_created_at", lastCreated),
                                   log::Time("returned_created_at", o.CreatedAt)}));
      }
      lastCreated = o.CreatedAt;
      // A row created exactly at the cut-off is kept. Older ones are dropped, even though the
      // request already filters by date.
      if (o.CreatedAt.Before(cutoff)) {
        reached = true;
        continue;
      }
      into->add(o);
    }
    return reached;
  }
};

zeredivaview::Request officeRequest(const std::string& status, std::int64_t page, time::Time cutoff) {
  zeredivaview::Request req;
  req.pagination = {page, kOfficePageSize};
  auto& items = req.filters.emplace().items;
  items.push_back(zeredivaview::Filter{"reservation", "=", json::Value::String(status)});
  // A zero cut-off leaves the date filter out altogether instead of sending an empty value.
  if (!cutoff.IsZero())
    items.push_back(zeredivaview::Filter{"createdAt", "onOrAfter", json::Value::String(cutoff.UTC().FormatRFC3339())});
  req.sort.push_back(zeredivaview::Sort{"createdAt", "desc"});
  return req;
}

struct officePage {
  std::vector<shop::Order> orders;
  std::int64_t pageCount = 0;
};

Result<officePage> readOfficePage(const Context& ctx, InterimSession& session, const std::string& status,
                                  std::int64_t page, time::Time cutoff) {
  auto body = json::Marshal(officeRequest(status, page, cutoff));
  if (!body) return Fail(apperr::Internal(body.error()));
  auto raw = session.View(ctx, "orders/orders", json::RawMessage(std::move(*body)));
  if (!raw) return Fail(raw.error());
  zeredivaview::Envelope<shop::wireOrder> answer;
  // Unmarshal returns an error, so the branch is taken when decoding fails.
  if (json::Unmarshal(raw->text, answer)) {
    return Fail(apperr::New("partner.unexpected_response").Wrap(shop::kErrShopRefused));
  }
  const auto& rows = answer.data.data;
  officePage out;
  out.pageCount = answer.data.meta.pagination.pageCount;
  if (static_cast<std::int64_t>(rows.size()) > kOfficePageSize) {
    return Fail(officePageAnswer{status, page, out.pageCount, static_cast<std::int64_t>(rows.size())}.refuse(
        "Zerediva office page exceeds requested size"));
  }
  out.orders.reserve(rows.size());
  for (const shop::wireOrder& w : rows) out.orders.push_back(w.Order(time::Zone::UTC()));
  return out;
}

// Reads pages until the cut-off, the counted last page or a short page ends the status. Any
// refusal ends the whole office read.
[[nodiscard]] Error readOfficeStatus(const Context& ctx, InterimSession& session, officeStatusRead& read) {
  for (std::int64_t page = 1;; ++page) {
    auto got = readOfficePage(ctx, session, read.status, page, read.cutoff);
    if (!got) return got.error();
    const auto rowCount = static_cast<std::int64_t>(got->orders.size());
    const officePageAnswer answer{read.status, page, got->pageCount, rowCount};

    if (page == 1) {
      progress::Expect(ctx, got->pageCount > 0 ? std::min(got->pageCount, kOfficeMaxPages) : 1);
    } else if (got->pageCount <= 0) {
      progress::Expect(ctx, 1);
    }
    // Progress is reported before the page is checked, so a page that is then refused still counts
    // as read.
    progress::Advance(ctx, 1);

    // With no cut-off nothing but the count or a short page can end the read, so a full first page
    // with too many pages behind it is refused at once instead of after kOfficeMaxPages requests.
    // With a cut-off, older rows may still end it in time.
    if (page == 1 && read.cutoff.IsZero() && got->pageCount > kOfficeMaxPages && rowCount == kOfficePageSize) {
      return answer.refuse("Zerediva office page limit reached");
    }
    if (got->pageCount == 0 && rowCount > 0) return answer.refuse("Zerediva office pagination mismatch");
    auto reached = read.takePage(answer, got->orders);
    if (!reached) return reached.error();
    // A short page is taken as the last one even when the count promises more: 49 rows with a
    // count of 61 end the read.
    if (*reached || page >= got->pageCount || rowCount < kOfficePageSize) return Error();
    if (page + 1 > kOfficeMaxPages) return answer.refuse("Zerediva office page limit reached");
  }
}

}  // namespace

// The order matters: it is the order of the requests, and it decides which status an order listed
// twice keeps.
const std::vector<orders::Status>& officeStatuses() {
  using S = orders::Status;
  static const std::vector<S> list = {
      S::kNew,      S::kConfirmed,      S::kInProcess,         S::kManufactured,       S::kPickupReady, S::kDelivered,
      S::kCanceled, S::kOnHoldFeedback, S::kOnHoldDocFeedback, S::kOnHoldMissingGoods, S::kOnHoldOther};
  return list;
}

// Takes the calendar date in the zone of now, goes back the given days and returns midnight of
// that date. 31 March less 30 days gives day 1, so 1 March. For longer windows the day falls to
// zero or below, and time::Date has to carry it into earlier months.
time::Time OfficeCutoff(time::Time now, std::int64_t days) {
  if (days <= 0) return time::Time();
  const time::Civil local = time::Fields(now);
  // The limit is applied before the cast, so a huge day count cannot overflow int.
  return time::Date(local.year, local.month, local.day - static_cast<int>(std::min(days, kMaxCutoffDays)));
}

Result<time::Time> Interim::officeHistoryCutoff(const Context& ctx) const {
  std::int64_t days = 0;
  if (history) {
    auto window = history(ctx, owner);
    if (!window) return Fail(window.error());
    days = window->Days();
  }
  return OfficeCutoff(now(), days);
}

Result<std::vector<orders::OfficeRow>> Interim::readOffice(const Context& ctx, officeMode mode) const {
  auto cutoff = officeHistoryCutoff(ctx);
  if (!cutoff) return Fail(cutoff.error());
  officeCollection collected;
  collected.seen.reserve(static_cast<std::size_t>(kOfficePageSize) * officeStatuses().size());
  collected.rows.reserve(static_cast<std::size_t>(kOfficePageSize));
  for (orders::Status s : officeStatuses()) {
    // A snapshot cuts every status at the history window. The display keeps open orders whatever
    // their age and still cuts canceled ones.
    const bool cut = mode == officeMode::snapshot || s == orders::Status::kComplete || s == orders::Status::kCanceled;
    officeStatusRead read{orders::String(s), cut ? *cutoff : time::Time(), time::Time(), &collected};
    if (Error err = readOfficeStatus(ctx, *session, read)) return Fail(err);
  }
  return std::move(collected.rows);
}

Result<std::vector<orders::OfficeRow>> Interim::OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                   time::Time) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  if (Error err = officeMu.LockContext(ctx)) return Fail(err);
  struct unlock {
    contextlock::Mutex& mu;
    ~unlock() { mu.Unlock(); }
  } held{officeMu};
  // The lock is held during the whole read, so callers that waited find the new rows here instead
  // of reading again.
  if (!officeReadAt.IsZero() && now() - officeReadAt < kOfficeCacheAge) return officeRows;
  auto rows = readOffice(ctx, officeMode::snapshot);
  if (!rows) return Fail(rows.error());
  // Reached only after a complete read. A failed one leaves rows and timestamp as they were, so
  // the next call tries again.
  officeRows.assign(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  officeReadAt = now();
  return officeRows;
}

// Uses neither the cache nor the lock, so each call reads from the dashboard and may run beside a
// snapshot.
Result<std::vector<orders::OfficeRow>> Interim::OfficeDisplaySnapshotRows(const Context& ctx,
                                                                          const tenant::ID& pharmacy,
                                                                          time::Time) const {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  return readOffice(ctx, officeMode::display);
}

Error Interim::InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return err;
  (void)ctx;
  // Waits for a running snapshot read: its rows must not land after the drop.
  officeMu.Lock();
  officeRows.clear();
  // Clearing the rows alone would leave a fresh timestamp, and snapshots would return an empty
  // office until the age ran out.
  officeReadAt = time::Time();
  officeMu.Unlock();
  return Error();
}

}  // namespace veltrano::interim
