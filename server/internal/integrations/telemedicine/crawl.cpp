// The prescription and catalogue crawls: each view read page by page within its ceiling, the rows kept
// inside the history window, the state saved for the next run after an interruption.
#include "server/internal/integrations/telemedicine/crawl.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::CatalogProduct;
using prescriptions::Prescription;
using prescriptions::Status;

zeredivaview::Filter equals(std::string field, json::Value value) {
  return zeredivaview::Filter{std::move(field), "=", std::move(value)};
}

// Frees the commit lock on every return path after it, failed publications included. Create it
// only once LockContext has succeeded, since the destructor unlocks unconditionally.
struct commitRelease {
  contextlock::Mutex& mu;
  ~commitRelease() { mu.Unlock(); }
};

// Reads a view page by page into cursor; true when every page up to the ceiling was full and the view
// would have gone on. A failed page is not counted and the cursor stays on it.
template <class Raw, class Row>
Result<bool> crawlView(const Context& ctx, zeredivaSession& s, const viewBounds& bounds,
                       const std::function<bool(const std::vector<Raw>&)>& honoured,
                       const std::function<std::optional<Row>(const Raw&)>& mapper, viewCursor<Row>& cursor,
                       const std::function<bool(const std::vector<Row>&)>& known) {
  // A fresh cursor holds page 0 and starts at 1; a cursor from a saved crawl keeps its page and
  // its rows, so reading goes on where it stopped.
  if (cursor.page < 1) cursor.page = 1;
  bool ceilingReached = false;
  auto path = s.withPharmacy(bounds.path + "{pharmacyId}");
  if (!path) return Fail(path.error());
  for (;;) {
    // This is where true can be returned: with a ceiling of 100, a full page 100 sets the flag,
    // the page becomes 101 and the next turn leaves here without a request.
    if (cursor.page > bounds.ceiling) return ceilingReached;
    if (Error err = ctx.Err()) return Fail(err);
    zeredivaview::Envelope<Raw> answer;
    const viewRequest body{{cursor.page, kViewPageSize}, bounds.filters};
    if (Error err = s.callJSON(ctx, "POST", *path, body, into(answer))) return Fail(err);
    const std::int64_t pageCount = answer.data.meta.pagination.pageCount;
    // Page 1 announces the whole view, cut to the ceiling: 130 pages under a ceiling of 100 count
    // as 100. If the answer gives no page count, each page announces just itself as it is read.
    if (cursor.page == 1) {
      progress::Expect(ctx, pageCount > 0 ? std::min<std::int64_t>(bounds.ceiling, pageCount) : 1);
    } else if (pageCount < 1) {
      progress::Expect(ctx, 1);
    }
    progress::Advance(ctx, 1);
    const std::vector<Raw>& raw = answer.data.data;
    if (raw.empty()) return false;
    std::vector<Row> accepted;
    accepted.reserve(raw.size());
    for (const Raw& r : raw) {
      if (auto row = mapper(r)) accepted.push_back(std::move(*row));
    }
    // The rows are copied rather than moved because the known check below still reads accepted.
    // They enter the cursor before that check, so the page that triggers the stop is kept as well.
    cursor.rows.insert(cursor.rows.end(), accepted.begin(), accepted.end());
    if (known && known(accepted)) {
      cursor.known = true;
      return false;
    }
    // The raw count decides whether the page was short. Rows the mapper turned down still filled
    // the page, so counting accepted rows would end the view too early.
    if (static_cast<std::int64_t>(raw.size()) < kViewPageSize) return false;
    if (pageCount >= 1 && cursor.page >= pageCount) return false;
    // Pages of mixed statuses are tolerated up to page 19; from page 20 on, the first full page
    // with a foreign status ends the view. This is a normal end, so no ceiling is reported.
    if (honoured && !honoured(raw) && cursor.page >= kIgnoredFilterPageLimit) return false;
    ceilingReached = cursor.page == bounds.ceiling;
    ++cursor.page;
  }
}

const std::function<std::optional<Prescription>(const rawPrescription&)> kPrescriptionMapper =
    [](const rawPrescription& row) { return mapPrescription(row); };

// Reads every planned status of the state into its collected rows, the open refresh's way: no known
// stop, no early publication.
Error crawlOpenStatuses(const Context& ctx, zeredivaSession& s, prescriptionCrawlState& st) {
  for (; st.next < st.statuses.size(); ++st.next) {
    const Status status = st.statuses[st.next];
    const viewBounds bounds = prescriptionCrawl(status);
    auto ceiling = crawlView<rawPrescription, Prescription>(
        ctx, s, bounds, [&status](const std::vector<rawPrescription>& raw) { return filterHonoured(raw, status); },
        kPrescriptionMapper, st.cursor, nullptr);
    if (!ceiling) return ceiling.error();
    if (*ceiling) warnCrawlCeiling(ctx, status, bounds, st.cursor.rows.size());
    st.collect(std::move(st.cursor.rows), s.nowTime());
    // Without this reset the next status would start at the page number where this one ended.
    st.cursor = {};
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Tables and pure helpers

const std::vector<Status>& fullCrawlStatuses() {
  // The order matters: openCrawlStatuses takes the first two entries by index, and
  // restartStaleOpenLists counts on the open statuses being read before the closed ones.
  static const std::vector<Status> statuses = {prescriptions::kStatusNew, prescriptions::kStatusConfirmed,
                                               prescriptions::kStatusCanceled, prescriptions::kStatusComplete};
  return statuses;
}

std::vector<Status> openCrawlStatuses() { return {fullCrawlStatuses()[0], fullCrawlStatuses()[1]}; }

bool closedStatus(const Status& s) {
  return s == prescriptions::kStatusComplete || s == prescriptions::kStatusCanceled;
}

// The status is trimmed here just as filterHonoured trims it, so the value asked for and the value
// compared with the answered rows are the same text.
viewBounds prescriptionCrawl(const Status& status) {
  return viewBounds{
      std::string(kPrescriptionViewPath), kPrescriptionPageCeiling,
      zeredivaview::Filters{{equals("status", json::Value::String(std::string(text::TrimSpace(status.String()))))}}};
}

const std::vector<cataloguePass>& cataloguePasses() {
  static const std::vector<cataloguePass> passes = {
      {"flower",
       {{equals("is_flower", json::Value::Int(1)), equals("category_slug", json::Value::String("flower")),
         equals("just_visible", json::Value::Int(1))}}},
      {"extract",
       {{equals("is_flower", json::Value::Int(0)), equals("is_extract", json::Value::Int(1)),
         equals("category_slug", json::Value::String("extract")), equals("just_visible", json::Value::Int(1))}}},
  };
  return passes;
}

// One foreign row is enough to call the filter ignored, which crawlView acts on from
// kIgnoredFilterPageLimit.
bool filterHonoured(const std::vector<rawPrescription>& rows, const Status& status) {
  const std::string_view want = text::TrimSpace(status.String());
  return std::all_of(rows.begin(), rows.end(), [&](const rawPrescription& r) { return rowStatus(r) == want; });
}

namespace {

// The first instant of the window of days before now; none for days 0 or less (no window).
std::optional<time::Time> windowStart(time::Time now, int days) {
  if (days <= 0) return std::nullopt;
  const time::Civil today = time::Fields(now);
  // The day may drop to 0 or below and is left to time::Date to carry into earlier months: 5 March
  // with 10 days gives day -5, which is 23 February in a year without a leap day.
  return time::Date(today.year, today.month, today.day - days);
}

bool createdSince(std::string_view createdAt, const std::optional<time::Time>& start) {
  // Without a window even an unreadable creation time passes; with one, such a row is refused. A
  // row created exactly at the start is inside.
  if (!start) return true;
  auto created = time::ParseRFC3339(createdAt);
  return created && !created->Before(*start);
}

}  // namespace

bool prescriptionInsideWindow(std::string_view createdAt, time::Time now, int days) {
  return createdSince(createdAt, windowStart(now, days));
}

std::vector<Prescription> newestFirst(std::vector<Prescription> rows) {
  // Sorting positions moves each row once instead of at every swap.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The creation times are compared as text and not parsed, so a row with an unreadable time still
  // gets a place instead of failing the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&rows](std::size_t a, std::size_t b) { return rows[a].CreatedAt > rows[b].CreatedAt; });
  std::vector<Prescription> out;
  out.reserve(rows.size());
  for (std::size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

// Precedence follows the order of the three loops. Take a full crawl with A complete, B new and C
// new, and a held list with A and B confirmed inside the window: A comes out complete, B stays
// confirmed, and C is added as new.
std::vector<Prescription> keepNewerOpenRows(std::vector<Prescription> full, const std::vector<Prescription>& held,
                                            time::Time now, int days) {
  std::unordered_set<std::string_view> taken;  // views of the ids in out, which never reallocates
  std::unordered_set<std::string_view> heldIDs;
  taken.reserve(full.size() + held.size());
  heldIDs.reserve(held.size());
  std::vector<Prescription> out;
  // This reserve keeps the views in taken valid. Each input row is added at most once, so out
  // never outgrows it; a reallocation would move the strings and leave the views dangling.
  out.reserve(full.size() + held.size());
  // The full rows are moved into out; a moved row is never looked at again.
  std::vector<bool> moved(full.size(), false);
  const auto take = [&](std::size_t i) {
    out.push_back(std::move(full[i]));
    moved[i] = true;
    // The view must be taken from the row's final place in out, since the string in full has just
    // been moved away.
    taken.insert(out.back().ID);
  };
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (closedStatus(full[i].Status) && !taken.contains(full[i].ID)) take(i);
  }
  const std::optional<time::Time> start = windowStart(now, days);
  for (const Prescription& row : held) {
    // The id is noted before the row is tested, so a held row dropped for its age is not brought
    // back by the full crawl's copy in the last loop.
    heldIDs.insert(row.ID);
    if (taken.contains(row.ID)) continue;
    if (row.Status == prescriptions::kStatusNew || row.StatusPending || createdSince(row.CreatedAt, start)) {
      out.push_back(row);
      taken.insert(out.back().ID);
    }
  }
  // What remains are open rows the held list has never had, such as a prescription that the full
  // crawl found but the open refresh did not.
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!moved[i] && !heldIDs.contains(full[i].ID) && !taken.contains(full[i].ID)) take(i);
  }
  return newestFirst(std::move(out));
}

std::vector<CatalogProduct> distinctProducts(std::vector<CatalogProduct> rows) {
  std::unordered_map<std::string, std::size_t> at;
  std::vector<CatalogProduct> out;
  out.reserve(rows.size());
  for (CatalogProduct& row : rows) {
    // The map keeps its own copy of the id, so the row can be moved afterwards. For the ids a, b,
    // a the third row finds position 0 and replaces the first, giving a, b.
    auto [it, added] = at.try_emplace(row.ID, out.size());
    if (added) {
      out.push_back(std::move(row));
    } else {
      out[it->second] = std::move(row);
    }
  }
  return out;
}

void prescriptionCrawlState::collect(std::vector<Prescription> page, time::Time now) {
  const std::optional<time::Time> start = windowStart(now, days);
  for (Prescription& row : page) {
    // New rows are exempt from the window, so an old prescription still waiting for an answer
    // stays in the list.
    if (row.Status != prescriptions::kStatusNew && !createdSince(row.CreatedAt, start)) continue;
    // seen outlives the call and maps an id to its index in rows. A prescription that turns from
    // new to confirmed between two lists therefore replaces its earlier row instead of appearing
    // twice.
    auto [it, added] = seen.try_emplace(row.ID, rows.size());
    if (added) {
      rows.push_back(std::move(row));
    } else {
      rows[it->second] = std::move(row);
    }
  }
}

// The plan, the held rows and the tally stay. rows and seen have to be cleared together, because
// seen holds indexes into rows.
void prescriptionCrawlState::restartLists() {
  next = 0;
  rows.clear();
  seen.clear();
  cursor = {};
}

// ---------------------------------------------------------------------------------------------------
// Tally and resumption

void crawlTally::Expect(std::int64_t count) {
  std::lock_guard lock(mu_);
  expected_ += count;
}

void crawlTally::Advance(std::int64_t count) {
  std::lock_guard lock(mu_);
  done_ += count;
}

bool crawlTally::progressed() const {
  std::lock_guard lock(mu_);
  return done_ > 0;
}

std::pair<std::int64_t, std::int64_t> crawlTally::counts() const {
  // Both numbers are read under one lock, so the pair belongs to one moment.
  std::lock_guard lock(mu_);
  return {expected_, done_};
}

// A resumed crawl first replays its earlier counts, so a run continuing after 12 of 40 pages does
// not show 0. The replay goes to ctx and not to the returned context, which would add the counts
// to this tally a second time. The tally must be owned by a shared_ptr, as both crawl states do.
Context crawlTally::continueOn(const Context& ctx) {
  const auto [expected, done] = counts();
  progress::Expect(ctx, expected);
  progress::Advance(ctx, done);
  return progress::Also(ctx, shared_from_this());
}

namespace {

template <class State>
State takeState(std::mutex& mu, std::optional<State>& slot, time::Time now) {
  std::optional<State> saved;
  {
    std::lock_guard lock(mu);
    // Swapping empties the slot, so a saved crawl goes to one run only; another run asking
    // meanwhile starts afresh.
    saved.swap(slot);
  }
  // The age counts from the first start of the crawl, not from the last save, so repeated
  // interruptions cannot stretch a crawl beyond the limit.
  if (!saved || now.Sub(saved->startedAt) > kCrawlResumeLimit) {
    State fresh;
    fresh.startedAt = now;
    return fresh;
  }
  // The last page read is read again, 7 becoming 6, in case rows moved up between the runs. The
  // repeated rows do no harm, as collect and distinctProducts merge them by id.
  if (saved->cursor.page > 1) --saved->cursor.page;
  return std::move(*saved);
}

template <class State>
void keepState(std::mutex& mu, std::optional<State>& slot, State state, const Error& result) {
  // A finished crawl has nothing to resume, and one that never read a page gains nothing from
  // being saved. As taking emptied the slot, the next run then starts afresh. Counts from earlier
  // runs remain in the tally, so a resumed crawl that fails before its next page is still kept.
  if (!result || !state.tally->progressed()) return;
  std::lock_guard lock(mu);
  slot = std::move(state);
}

}  // namespace

prescriptionCrawlState crawlResume::takePrescriptions(time::Time now) { return takeState(mu_, prescriptions_, now); }

void crawlResume::keepPrescriptions(prescriptionCrawlState state, const Error& result) {
  keepState(mu_, prescriptions_, std::move(state), result);
}

catalogueCrawlState crawlResume::takeCatalogue(time::Time now) { return takeState(mu_, catalogue_, now); }

void crawlResume::keepCatalogue(catalogueCrawlState state, const Error& result) {
  keepState(mu_, catalogue_, std::move(state), result);
}

// ---------------------------------------------------------------------------------------------------
// Logs

void warnCrawlCeiling(const Context& ctx, const Status& status, const viewBounds& bounds, std::size_t rowCount) {
  log::Default().Log(ctx, log::Level::Warn,
                     "Zerediva prescription crawl reached its page ceiling; older rows of this status are not held",
                     log::String("status", status.String()), log::Int("page_limit", bounds.ceiling),
                     log::Int("row_count", static_cast<std::int64_t>(rowCount)));
}

void logCrawlStop(const Context& ctx, std::string_view crawl, std::string_view phase, std::size_t list, int page,
                  const crawlTally& tally, const Error& result) {
  if (!result) return;
  const auto [expected, done] = tally.counts();
  log::Default().Log(
      ctx, log::Level::Warn, "Zerediva crawl stopped before it was complete", log::String("crawl", std::string(crawl)),
      log::String("phase", std::string(phase)), log::Int("list", static_cast<std::int64_t>(list)),
      log::Int("page", page), log::Int("pagesRead", done), log::Int("pagesKnown", expected),
      log::Bool("deadline", errors::Is(result, kDeadlineExceeded)), log::Bool("preempted", IsYielding(result)));
}

// ---------------------------------------------------------------------------------------------------
// Session operations

std::optional<std::unordered_map<std::string, Prescription>> zeredivaSession::heldPrescriptions(const Context& ctx) {
  auto rows = snapshotRows(ctx);
  // A snapshot that fails, is missing or is empty gives no held rows, which merely switches off
  // the early stop on known pages; the crawl then reads the closed statuses in full.
  if (!rows || !*rows || (*rows)->empty()) return std::nullopt;
  std::unordered_map<std::string, Prescription> held;
  for (const Prescription& row : **rows) held.insert_or_assign(row.ID, row);
  return held;
}

Error zeredivaSession::planPrescriptionCrawl(const Context& ctx, prescriptionCrawlState& st,
                                             const std::vector<Status>& statuses, bool takeHeld) {
  // Without a history setting only the new prescriptions are read, and 0 days means that no window
  // applies.
  st.statuses = {prescriptions::kStatusNew};
  st.days = 0;
  if (opts.PrescriptionHistory) {
    auto days = opts.PrescriptionHistory(ctx, tenant);
    if (!days) return days.error();
    st.days = *days;
    st.statuses = statuses;
    if (takeHeld) st.held = heldPrescriptions(ctx);
  }
  st.seen.clear();
  // Set last, so a failed history lookup leaves the crawl unplanned and the next attempt plans
  // again. A resumed crawl keeps its statuses and days even if the setting has changed since.
  st.planned = true;
  return {};
}

Error zeredivaSession::refreshPrescriptionsStep(const Context& ctx, prescriptionCrawlState& st) {
  st.phase = "login";
  if (Error err = login(ctx)) return err;
  st.phase = "pages";
  if (!st.planned) {
    if (Error err = planPrescriptionCrawl(ctx, st, fullCrawlStatuses(), true)) return err;
    // The refresh count and the epoch are noted before the first page is read.
    // publishFullPrescriptions compares them later to see whether an open refresh was published
    // during the crawl.
    std::tie(st.openReadAfter, st.sourceEpoch) = openRefreshState();
  }
  while (st.next < st.statuses.size()) {
    restartStaleOpenLists(st);
    const Status status = st.statuses[st.next];
    const viewBounds bounds = prescriptionCrawl(status);
    std::function<bool(const std::vector<Prescription>&)> known;
    // The early stop is limited to closed statuses, and only when held rows exist. Open lists are
    // read in full because their rows still change status.
    if (st.held && closedStatus(status)) {
      known = [&held = *st.held, &status](const std::vector<Prescription>& page) {
        // A page counts as known when each of its rows is held with this same status; one new or
        // changed row keeps the crawl going. An empty page is excluded because all_of would be
        // true for it.
        return !page.empty() && std::all_of(page.begin(), page.end(), [&](const Prescription& row) {
          auto it = held.find(row.ID);
          return it != held.end() && it->second.Status == status;
        });
      };
    }
    auto ceiling = crawlView<rawPrescription, Prescription>(
        ctx, *this, bounds, [&status](const std::vector<rawPrescription>& raw) { return filterHonoured(raw, status); },
        kPrescriptionMapper, st.cursor, known);
    if (!ceiling) return ceiling.error();
    std::vector<Prescription> rows = std::move(st.cursor.rows);
    // Stopping early leaves the older pages unread, so the held rows of this status stand in for
    // them. Crawled ids are skipped because collect lets the later row win, and the held copy
    // would overwrite the fresh one.
    if (st.cursor.known) {
      std::unordered_set<std::string> crawled;
      for (const Prescription& row : rows) crawled.insert(row.ID);
      for (const auto& [id, row] : *st.held) {
        if (row.Status == status && !crawled.contains(id)) rows.push_back(row);
      }
    }
    st.cursor = {};
    if (*ceiling) warnCrawlCeiling(ctx, status, bounds, rows.size());
    st.collect(std::move(rows), nowTime());
    // While the list is cold, each finished status is published at once, except the last, which
    // goes through the full publication below. If this fails, next still points at this status and
    // the cursor is empty, so a resumed run reads the status again from page 1.
    if (st.next + 1 < st.statuses.size() && prescriptionsCold(ctx)) {
      if (Error err = publishPrescriptions(ctx, newestFirst(st.rows), st.startedAt)) return err;
    }
    ++st.next;
  }
  // An error from here on leaves next at the end of the list, so a resumed run logs in, skips all
  // the pages and retries just the recovery and the publication.
  st.phase = "recover";
  auto recovered = recoverPendingPrescriptionStatuses(ctx, newestFirst(st.rows));
  if (!recovered) return recovered.error();
  return publishFullPrescriptions(ctx, *recovered, st);
}

Error zeredivaSession::refreshCatalogueStep(const Context& ctx, catalogueCrawlState& st) {
  st.phase = "login";
  if (Error err = login(ctx)) return err;
  st.phase = "pages";
  while (st.next < cataloguePasses().size()) {
    const cataloguePass& pass = cataloguePasses()[st.next];
    bool mismatch = false;
    // The mapper also watches the category: a non-empty slug other than the pass's own sets
    // mismatch, which is looked at once the pass has been read. Rows without a slug are accepted.
    const std::function<std::optional<CatalogProduct>(const rawCatalogProduct&)> categoryChecked =
        [&](const rawCatalogProduct& row) {
          const std::string_view slug = text::TrimSpace(row.category_slug);
          if (!slug.empty() && slug != pass.category) mismatch = true;
          return mapCatalogProduct(row);
        };
    const viewBounds bounds{std::string(kCatalogueViewPath), kCataloguePageCeiling, pass.filters};
    auto ceiling =
        crawlView<rawCatalogProduct, CatalogProduct>(ctx, *this, bounds, nullptr, categoryChecked, st.cursor, nullptr);
    if (!ceiling) return ceiling.error();
    if (mismatch) {
      log::Default().Log(ctx, log::Level::Warn,
                         "Zerediva catalogue pass answered rows of another category; the catalogue is not replaced",
                         log::String("category", pass.category));
      // The pass is dropped and next stays, so a resumed run reads this pass again from page 1 and
      // keeps the rows of the passes before it. Nothing is published, so the held catalogue stays
      // as it was.
      st.cursor = {};
      return apperr::New("partner.unexpected_response");
    }
    std::vector<CatalogProduct> rows = distinctProducts(std::move(st.cursor.rows));
    st.cursor = {};
    if (*ceiling) {
      log::Default().Log(
          ctx, log::Level::Warn, "Zerediva catalogue crawl reached its page ceiling; products beyond it are not held",
          log::Int("page_limit", kCataloguePageCeiling), log::Int("row_count", static_cast<std::int64_t>(rows.size())));
    }
    for (CatalogProduct& row : rows) {
      // The category comes from the pass and not from the row, so rows without a slug get one too.
      row.Category = pass.category;
      st.rows.push_back(std::move(row));
    }
    ++st.next;
  }
  // The context's own error is preferred, so an expired or cancelled context is reported as such
  // and not as a lock failure.
  if (Error err = commit.LockContext(ctx)) return ctx.Err() ? ctx.Err() : err;
  commitRelease release{commit};
  return publishCatalogueLocked(ctx, st.rows, st.startedAt);
}

namespace {

// One pass of a saved or fresh crawl inside a background run; kept for the next run by keep.
template <class State, class Step, class Keep>
Error runCrawl(zeredivaSession& s, const Context& ctx, std::string_view name, State st, Step step, Keep keep) {
  // Stands until the step sets its own phase, so a failure before the login is logged as one of
  // the connection and not under the phase of an earlier run.
  st.phase = "connection";
  const Context counted = st.tally->continueOn(ctx);
  // The step works on st by reference, so the pages read before an error are still there to be
  // logged and kept.
  Error err = s.backgroundRun(counted, [&](const Context& c) { return step(c, st); });
  // Logging comes before keep, which moves st away.
  logCrawlStop(ctx, name, st.phase, st.next, st.cursor.page, *st.tally, err);
  keep(std::move(st), err);
  return err;
}

}  // namespace

Error zeredivaSession::refreshPrescriptions(const Context& ctx) {
  return runCrawl(
      *this, ctx, "prescriptions", resume.takePrescriptions(nowTime()),
      [this](const Context& c, prescriptionCrawlState& st) { return refreshPrescriptionsStep(c, st); },
      [this](prescriptionCrawlState st, const Error& err) { resume.keepPrescriptions(std::move(st), err); });
}

Error zeredivaSession::refreshCatalogue(const Context& ctx) {
  return runCrawl(
      *this, ctx, "catalogue", resume.takeCatalogue(nowTime()),
      [this](const Context& c, catalogueCrawlState& st) { return refreshCatalogueStep(c, st); },
      [this](catalogueCrawlState st, const Error& err) { resume.keepCatalogue(std::move(st), err); });
}

// ---------------------------------------------------------------------------------------------------
// The open refresh

std::pair<std::int64_t, std::int64_t> zeredivaSession::openRefreshState() {
  std::lock_guard lock(state);
  return {openRefreshes, sourceEpoch};
}

void zeredivaSession::restartStaleOpenLists(prescriptionCrawlState& st) {
  const auto [refreshes, epoch] = openRefreshState();
  (void)epoch;
  // The lists restart at most once per crawl, so frequent open refreshes cannot hold it at the
  // start forever. A closed status is left alone, since going back would throw away closed pages
  // already read; the merge at publication covers that case.
  if (st.openRestarted || refreshes == st.openReadAfter || st.next >= st.statuses.size() ||
      closedStatus(st.statuses[st.next])) {
    return;
  }
  st.restartLists();
  // The open lists are now read after this refresh, so it must no longer count as newer when the
  // crawl is published.
  st.openReadAfter = refreshes;
  st.openRestarted = true;
}

Error zeredivaSession::publishFullPrescriptions(const Context& ctx, const std::vector<Prescription>& rows,
                                                const prescriptionCrawlState& st) {
  // The lock is taken before the held rows and the counter are read. publishOpenPrescriptions uses
  // the same lock, so it cannot publish between this comparison and the write.
  if (Error err = commit.LockContext(ctx)) return err;
  commitRelease release{commit};
  auto [held, fetched] = heldPrescriptionRows();
  const auto [refreshes, epoch] = openRefreshState();
  // Merging needs a held list, an unchanged epoch and an open refresh since openReadAfter.
  // Otherwise the crawl's own rows replace the list as they are.
  if (!fetched.IsZero() && epoch == st.sourceEpoch && refreshes != st.openReadAfter) {
    return publishPrescriptionsLocked(
        ctx, keepNewerOpenRows(rows, held ? *held : std::vector<Prescription>{}, nowTime(), st.days), st.startedAt);
  }
  return publishPrescriptionsLocked(ctx, rows, st.startedAt);
}

Error zeredivaSession::publishOpenPrescriptions(const Context& ctx, const std::vector<Prescription>& fresh,
                                                time::Time startedAt, int days) {
  if (Error err = commit.LockContext(ctx)) return err;
  commitRelease release{commit};
  auto [held, fetched] = heldPrescriptionRows();
  std::vector<Prescription> rows = fresh;
  std::unordered_set<std::string> ids;
  for (const Prescription& row : fresh) ids.insert(row.ID);
  const time::Time now = nowTime();
  for (const Prescription& row : held ? *held : std::vector<Prescription>{}) {
    // Only closed rows are carried over. A held open row missing from fresh has left the open
    // statuses or the window and is dropped, and an id in both lists keeps its fresh row.
    if (!ids.contains(row.ID) && closedStatus(row.Status) && prescriptionInsideWindow(row.CreatedAt, now, days)) {
      rows.push_back(row);
    }
  }
  // Published at the held time: an open refresh never makes the list look fresher than its full crawl.
  const time::Time at = fetched.IsZero() ? startedAt : fetched;
  if (Error err = publishPrescriptionsLocked(ctx, newestFirst(std::move(rows)), at)) return err;
  std::lock_guard lock(state);
  // Counted only after a successful publication and while commit is still held, so a full crawl
  // that gets the lock next sees the new rows and the new count together.
  ++openRefreshes;
  return {};
}

Error zeredivaSession::refreshOpenPrescriptions(const Context& ctx) {
  // This state is local and never saved, so an interrupted open refresh begins again from the
  // first status next time.
  prescriptionCrawlState st;
  st.startedAt = nowTime();
  st.phase = "connection";
  Error err = backgroundRun(ctx, [&](const Context& c) -> Error {
    if (!st.planned) {
      if (Error planned = planPrescriptionCrawl(c, st, openCrawlStatuses(), false)) return planned;
    }
    // Each call of the step reads the open lists from the start and reuses only the plan, so no
    // rows from an earlier attempt are mixed in.
    st.restartLists();
    st.phase = "login";
    if (Error e = login(c)) return e;
    st.phase = "pages";
    if (Error e = crawlOpenStatuses(c, *this, st)) return e;
    // A cold snapshot is accepted, as there is simply nothing held to merge. Any other error ends
    // the run before publication, where closed rows that could not be loaded would be missing from
    // the new list.
    if (auto loaded = snapshotRows(c); !loaded && !apperr::HasCode(loaded.error(), "data.snapshot_cold")) {
      return loaded.error();
    }
    st.phase = "recover";
    auto recovered = recoverPendingPrescriptionStatuses(c, newestFirst(st.rows));
    if (!recovered) return recovered.error();
    return publishOpenPrescriptions(c, *recovered, st.startedAt, st.days);
  });
  logCrawlStop(ctx, "open prescriptions", st.phase, st.next, st.cursor.page, *st.tally, err);
  return err;
}

// ---------------------------------------------------------------------------------------------------
// The inbox

Result<std::pair<std::vector<Prescription>, int>> zeredivaSession::inboxPage(const Context& ctx, int page, int size) {
  // The read is noted before the page is fetched, so a request that then fails counts as well.
  warm->NoteRead(kPrescriptionCell);
  auto rows = prescriptionPage(ctx, "", page, size);
  if (!rows) return Fail(upstreamFault(rows.error()));
  return rows;
}

}  // namespace veltrano::telemedicine
