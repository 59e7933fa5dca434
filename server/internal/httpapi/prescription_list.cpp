/*
 * Answers the prescription list request with filtered, sorted and paged rows.
 * handlePrescriptionList reads the window from the query, loads the prescriptions that the
 * workflow policy shows, turns them into rows and marks pending writes; prescriptionWindow::apply
 * then counts, filters, sorts and cuts them. The summary covers all visible rows, count those left
 * after filtering, and rows only the requested page. Sorting works on pointers to small key
 * records, so full rows are copied only for the page that is sent.
 */
#include "server/internal/httpapi/prescription_list.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/prescriptions_routes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void prescriptionLineView::JsonFields(json::Fields<prescriptionLineView>& f) {
  f.Field("name", &prescriptionLineView::name);
  f.Field("quantity", &prescriptionLineView::quantity, json::kOmitEmpty);
}

// Fields without kOmitEmpty, such as prepaid, status and items, are written even when false or
// empty, so a reader of the JSON can count on them.
void prescriptionListRow::JsonFields(json::Fields<prescriptionListRow>& f) {
  f.Field("id", &prescriptionListRow::id);
  f.Field("name", &prescriptionListRow::name, json::kOmitEmpty);
  f.Field("prescriptionNumber", &prescriptionListRow::prescriptionNumber, json::kOmitEmpty);
  f.Field("orderNumber", &prescriptionListRow::orderNumber, json::kOmitEmpty);
  f.Field("createdAt", &prescriptionListRow::createdAt, json::kOmitEmpty);
  f.Field("customerName", &prescriptionListRow::customerName, json::kOmitEmpty);
  f.Field("doctorName", &prescriptionListRow::doctorName, json::kOmitEmpty);
  f.Field("prepaid", &prescriptionListRow::prepaid);
  f.Field("status", &prescriptionListRow::status);
  f.Field("statusPending", &prescriptionListRow::statusPending, json::kOmitEmpty);
  f.Field("pendingWrite", &prescriptionListRow::pendingWrite, json::kOmitEmpty);
  f.Field("documentAvailable", &prescriptionListRow::documentAvailable);
  f.Field("telemediziner", &prescriptionListRow::telemediziner, json::kOmitEmpty);
  f.Field("platform", &prescriptionListRow::platform, json::kOmitEmpty);
  f.Field("items", &prescriptionListRow::items);
}

void prescriptionSummaryView::JsonFields(json::Fields<prescriptionSummaryView>& f) {
  f.Field("total", &prescriptionSummaryView::total);
  f.Field("open", &prescriptionSummaryView::open);
  // The member has an underscore because new is a C++ keyword; the wire name has none.
  f.Field("new", &prescriptionSummaryView::new_);
  f.Field("confirmed", &prescriptionSummaryView::confirmed);
  f.Field("canceled", &prescriptionSummaryView::canceled);
}

void prescriptionListView::JsonFields(json::Fields<prescriptionListView>& f) {
  f.Field("actions", &prescriptionListView::actions);
  f.Field("rows", &prescriptionListView::rows);
  f.Field("count", &prescriptionListView::count);
  f.Field("summary", &prescriptionListView::summary);
  // Set by apply only when the request asked for a window.
  f.Field("page", &prescriptionListView::page, json::kOmitEmpty);
  f.Field("size", &prescriptionListView::size, json::kOmitEmpty);
}

namespace {

// Uses the same rule as the status filter, so the open count in the summary agrees with what the
// filter "open" keeps.
bool isOpen(std::string_view status) { return prescriptionStatusKept("open", status); }

// A row with the keys of the shared prescription columns computed once: those columns read them again
// for every comparison, which a list of thousands of rows cannot afford.
struct sortRow {
  // Points into the rows given to apply, so a sortRow must not outlive them.
  const prescriptionListRow* view = nullptr;
  std::string number, name, doctor, source, stated;
  std::optional<double> amount;
  // A negative rank counts as unknown and sorts last.
  int rank = -1;
};
using sortPtr = const sortRow*;

// Compares the stored texts as they are, so apply must have folded them already. Rows whose text
// is empty come last in both directions.
paging::Column<sortPtr> foldedColumn(std::string key, std::string sortRow::*member) {
  return {std::move(key), [member](sortPtr a, sortPtr b) { return a->*member < b->*member; },
          [member](sortPtr r) { return (r->*member).empty(); }};
}

// Built once and kept for the life of the program; the comparisons made by SortThen hold pointers
// into this table. Its keys must match those that readPrescriptionWindow accepts, because SortThen
// leaves the rows unsorted for a key it does not find here.
const paging::Columns<sortPtr>& columns() {
  static const paging::Columns<sortPtr> all = {
      foldedColumn("prescriptionNumber", &sortRow::number),
      {"date", [](sortPtr a, sortPtr b) { return a->view->createdAt < b->view->createdAt; },
       [](sortPtr r) { return r->view->createdAt.empty(); }},
      foldedColumn("name", &sortRow::name),
      foldedColumn("doctor", &sortRow::doctor),
      foldedColumn("source", &sortRow::source),
      {"amount",
       [](sortPtr a, sortPtr b) {
         // Ascending, known amounts come first by value and then the rows with only a stated text,
         // for example 5, 10, "x". Descending turns this into "x", 10, 5. Rows with neither stay
         // last both ways.
         if (a->amount.has_value() != b->amount.has_value()) return a->amount.has_value();
         if (a->amount) return *a->amount < *b->amount;
         return a->stated < b->stated;
       },
       [](sortPtr r) { return !r->amount && text::TrimSpace(r->stated).empty(); }},
      {"type", [](sortPtr a, sortPtr b) { return !a->view->prepaid && b->view->prepaid; }, nullptr},
      paging::RankedColumn<sortPtr>("status", [](sortPtr r) { return r->rank; }),
  };
  return all;
}

}  // namespace

// The braces fill prescriptionRowView by position, so this list must follow the order of its
// fields. A line without a quantity gets an empty text.
prescriptionRowView prescriptionListRow::sortRow() const {
  prescriptionRowView r{
      id, prescriptionNumber, createdAt, customerName, doctorName, prepaid, status, telemediziner, platform, {}};
  for (const prescriptionLineView& line : items) r.items.push_back({line.name, line.quantity.value_or("")});
  return r;
}

std::vector<prescriptionListRow> prescriptionListViewOf(const std::vector<prescriptions::Prescription>& list) {
  std::vector<prescriptionListRow> rows;
  rows.reserve(list.size());
  for (const prescriptions::Prescription& p : list) {
    prescriptionListRow row;
    row.id = p.ID;
    row.name = p.Name;
    row.prescriptionNumber = p.PrescriptionNumber;
    row.orderNumber = p.OrderNumber;
    row.createdAt = p.CreatedAt;
    row.customerName = p.CustomerName;
    row.doctorName = p.DoctorName;
    row.prepaid = p.Prepaid;
    row.status = p.Status.String();
    row.statusPending = p.StatusPending;
    row.documentAvailable = !p.DocumentID.empty();
    row.telemediziner = p.Telemediziner;
    row.platform = p.Platform;
    if (p.Products) {
      for (const prescriptions::Item& item : *p.Products) {
        prescriptionLineView line{item.Name, std::nullopt};
        // A product without a quantity leaves the field unset, which keeps it distinct from one
        // that states a value.
        if (item.Quantity.Present) line.quantity = item.Quantity.Raw;
        row.items.push_back(std::move(line));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The checks run in the order sort, status, paging, and the first failure is returned. A query
// with several bad parameters therefore names only the first in that order.
Result<prescriptionWindow> readPrescriptionWindow(const net::Values& query) {
  prescriptionWindow window;
  auto sorting = paging::ReadSorting(query, prescriptionColumns());
  if (!sorting.has_value()) return Fail(sorting.error());
  auto status = prescriptionStatusFilter(query);
  if (!status.has_value()) return Fail(status.error());
  window.status = std::move(*status);
  // Only lowered, not folded as for sorting: the term "apfel" does not find "Äpfel".
  const std::string lowered = text::ToLower(query.Get("query"));
  for (std::string_view term : text::Fields(lowered)) window.terms.emplace_back(term);
  auto paged = paging::ReadWindow(query, kPrescriptionPaging.DefaultSize, kPrescriptionPaging.Ceiling);
  if (!paged.has_value()) return Fail(paged.error());
  window.paged = *paged;
  // Comes after paging is read, because the default sorting depends on whether a window was
  // requested.
  window.sorting = windowedDefaultSorting(std::move(*sorting), window.paged.has_value());
  return window;
}

// Every term must occur in at least one of the three texts, but different terms may match in
// different texts. Without terms the status alone decides.
bool prescriptionWindow::keep(const prescriptionListRow& row) const {
  if (!prescriptionStatusKept(status, row.status)) return false;
  if (terms.empty()) return true;
  // Terms hold no blank, so none can match across the blanks that join the three texts; each text is
  // lowered only when a term is not found in the ones before.
  const std::string_view texts[] = {row.customerName, row.doctorName,
                                    row.platform.empty() ? row.telemediziner : row.platform};
  std::optional<std::string> lowered[3];
  for (const std::string& term : terms) {
    bool found = false;
    for (std::size_t i = 0; i < 3 && !found; ++i) {
      if (!lowered[i]) lowered[i] = text::ToLower(texts[i]);
      found = lowered[i]->find(term) != std::string::npos;
    }
    if (!found) return false;
  }
  return true;
}

prescriptionListView prescriptionWindow::apply(const std::vector<prescriptionListRow>& rows) const {
  prescriptionListView view;
  view.summary.total = static_cast<int>(rows.size());
  std::vector<sortRow> kept;
  kept.reserve(rows.size());
  for (const prescriptionListRow& row : rows) {
    // Counted before keep, so the summary stays the same whichever filter or page is requested.
    if (isOpen(row.status)) ++view.summary.open;
    if (row.status == "new") ++view.summary.new_;
    if (row.status == "confirmed") ++view.summary.confirmed;
    if (row.status == "canceled") ++view.summary.canceled;
    if (!keep(row)) continue;
    sortRow s;
    s.view = &row;
    // Only the key of the requested column; the tie-break reads "createdAt" itself.
    const std::string_view key = sorting.Key;
    if (key == "prescriptionNumber") {
      // A row without a prescription number sorts by its id instead of falling among the empty
      // ones.
      s.number = paging::Fold(row.prescriptionNumber.empty() ? row.id : row.prescriptionNumber);
    } else if (key == "name") {
      s.name = paging::Fold(row.customerName);
    } else if (key == "doctor") {
      s.doctor = paging::Fold(row.doctorName);
    } else if (key == "source") {
      s.source = paging::Fold(row.platform.empty() ? row.telemediziner : row.platform);
    } else if (key == "amount") {
      // Only the lines: the amount reads nothing else.
      prescriptionRowView lines;
      lines.items.reserve(row.items.size());
      for (const prescriptionLineView& line : row.items) lines.items.push_back({"", line.quantity.value_or("")});
      s.amount = prescriptionAmount(lines);
      // Compared only between rows without a known amount.
      if (!s.amount) s.stated = prescriptionStatedAmount(lines);
    } else if (key == "status") {
      prescriptionRowView status;
      status.status = row.status;
      s.rank = prescriptionStatusRank(status);
    }
    kept.push_back(std::move(s));
  }
  std::vector<sortPtr> order;
  order.reserve(kept.size());
  // The addresses are taken only after kept is complete, since growing the vector could move its
  // elements. From here on kept must not change.
  for (const sortRow& s : kept) order.push_back(&s);
  // Rows equal under the requested key are ordered by the descending tie-break. With an empty key
  // the incoming order stays.
  order = paging::SortThen(order, sorting.Key, sorting.Descending, kDateTieBreak, true, columns());
  view.count = static_cast<int>(order.size());
  std::size_t from = 0, to = order.size();
  if (paged) {
    view.page = paged->Page;
    view.size = paged->Size;
    const std::size_t size = static_cast<std::size_t>(paged->Size);
    const std::size_t page = static_cast<std::size_t>(paged->Page);
    // Rounds up: 25 rows of size 10 give 3 pages, and page 3 covers 20 up to 25. With no rows
    // there are 0 pages, so every page is beyond the end. Testing page against pages first also
    // keeps the products below from overflowing on a huge page number.
    const std::size_t pages = (order.size() + size - 1) / size;
    if (page > pages) {
      from = to = 0;
    } else {
      from = (page - 1) * size;
      to = std::min(order.size(), page * size);
    }
  }
  view.rows.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) view.rows.push_back(*order[i]->view);
  return view;
}

// Returns the policy along with the rows, so that the caller takes its actions from the same
// reading that decided visibility.
Result<std::pair<std::vector<prescriptions::Prescription>, workflow::Policy>> visiblePrescriptions(
    const Context& ctx, const PrescriptionsDeps& deps, const tenant::ID& tenant) {
  if (!deps.Inbox) return Fail(apperr::New("internal.unavailable"));
  auto list = deps.Inbox->List(ctx, tenant);
  if (!list.has_value()) return Fail(list.error());
  auto policy = readWorkflow(ctx, tenant, deps.Workflow.get());
  if (!policy.has_value()) return Fail(policy.error());
  std::vector<prescriptions::Prescription> visible;
  for (prescriptions::Prescription& p : *list) {
    // The status is read before the move, which leaves p without its contents.
    if (policy->PrescriptionVisible(p.Status.String())) visible.push_back(std::move(p));
  }
  return std::pair{std::move(visible), std::move(*policy)};
}

// The query is checked before the inbox is asked, so a bad parameter costs no load. When there is
// no session tenant, the handler returns without writing anything itself.
void handlePrescriptionList(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  if (!deps.Inbox) {
    refuseUnavailable(w);
    return;
  }
  auto [pharmacy, ok] = sessionTenantOrUnknown(w, r);
  if (!ok) return;
  auto window = readPrescriptionWindow(r.URL.Query());
  if (!window.has_value()) {
    response::Error(w, window.error());
    return;
  }
  auto visible = visiblePrescriptions(r.Context(), deps, pharmacy);
  if (!visible.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(visible.error()));
    return;
  }
  const workflow::Policy& policy = visible->second;
  std::vector<prescriptionListRow> rows = prescriptionListViewOf(visible->first);
  const auto pending = pendingWritesOf(r.Context(), deps.Writes.get(), pharmacy, true);
  for (prescriptionListRow& row : rows) {
    // Matched by prescription id; rows without a pending write keep the field at its default.
    if (auto it = pending.find(row.id); it != pending.end()) row.pendingWrite = it->second;
  }
  prescriptionListView view = window->apply(rows);
  // A policy that names no actions gives an empty list.
  view.actions = policy.PrescriptionInbox.Actions.value_or(std::vector<std::string>{});
  response::JSON(w, 200, view);
}

}  // namespace veltrano::httpapi
