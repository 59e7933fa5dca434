/*
 * Reads the sort and page choice from an inbox query and later applies it to a finished answer.
 * readOfficeWindow checks the parameters and builds the officeWindow; apply then computes one key
 * per row, sorts pointers to those keys and moves the chosen rows into a new list. keyOf and
 * sortColumns must agree on the column names, because keyOf fills the text or rank that the column
 * of the same name compares. The order-number lists are filtered last, since the rows left on the
 * page decide which numbers stay.
 */
#include "server/internal/httpapi/office_window.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/internal/httpapi/listcolumns.h"
#include "server/internal/httpapi/office_inbox.h"
#include "server/internal/httpapi/paging/paging.h"

namespace veltrano::httpapi {
namespace {

// A row with the key of the requested column computed once: folding a text or ranking a status in
// every comparison costs more than the sort itself on a long list.
struct sortRow {
  // Borrowed from the answer's orders, so it is valid only until that vector is replaced.
  officeOrderRow* row = nullptr;
  std::string text;
  int rank = 0;
};
using sortPtr = const sortRow*;

paging::Column<sortPtr> textColumn(std::string key) {
  return {std::move(key), [](sortPtr a, sortPtr b) { return a->text < b->text; },
          [](sortPtr r) { return r->text.empty(); }};
}

paging::Column<sortPtr> rankColumn(std::string key, bool ranks_last) {
  paging::Column<sortPtr> c{std::move(key), [](sortPtr a, sortPtr b) { return a->rank < b->rank; }, nullptr};
  // A negative rank then marks a row for the end of the list; without this predicate it is
  // compared like any other number.
  if (ranks_last) c.Last = [](sortPtr r) { return r->rank < 0; };
  return c;
}

// The same columns, in the same order, as officeOrderColumns, over the precomputed keys.
const paging::Columns<sortPtr>& sortColumns() {
  // The date and value comparisons dereference their optionals unchecked, so they may only see
  // rows for which the column's Last predicate is false.
  static const paging::Columns<sortPtr> all = {
      {"orderNumber", [](sortPtr a, sortPtr b) { return naturalLess(a->row->orderNumber, b->row->orderNumber); },
       nullptr},
      {"date", [](sortPtr a, sortPtr b) { return a->row->createdAt->Time().Before(b->row->createdAt->Time()); },
       [](sortPtr r) { return !r->row->createdAt.has_value(); }},
      textColumn("name"),
      {"value", [](sortPtr a, sortPtr b) { return *a->row->value < *b->row->value; },
       [](sortPtr r) { return !r->row->value.has_value(); }},
      textColumn("channel"),
      rankColumn("payment", true),
      textColumn("paymentAttribute"),
      rankColumn("prescription", true),
      rankColumn("approval", false),
      rankColumn("status", true),
  };
  return all;
}

// Order number, date and value fill nothing here, because their columns read the row itself.
void keyOf(std::string_view key, sortRow& s) {
  const officeOrderRow& r = *s.row;
  if (key == "name") {
    s.text = paging::Fold(r.name);
  } else if (key == "channel") {
    s.text = paging::Fold(officeDeliverySortKey(r));
  } else if (key == "paymentAttribute") {
    s.text = paging::Fold(r.paymentAttribute);
  } else if (key == "payment") {
    s.rank = officePaymentRank(r);
  } else if (key == "prescription") {
    s.rank = officePrescriptionRank(r);
  } else if (key == "approval") {
    s.rank = officeApprovalRank(r);
  } else if (key == "status") {
    s.rank = officeStatusRank(r);
  }
}

void keepOnPage(std::vector<std::string>& numbers, const std::unordered_set<std::string_view>& page) {
  std::erase_if(numbers, [&](const std::string& n) { return !page.contains(n); });
}

}  // namespace

Result<officeWindow> readOfficeWindow(const net::Values& query) {
  auto sorting = paging::ReadSorting(query, officeOrderColumns());
  if (!sorting.has_value()) return Fail(sorting.error());
  auto paged = paging::ReadWindow(query, kOfficeOrderPaging.DefaultSize, kOfficeOrderPaging.Ceiling);
  if (!paged.has_value()) return Fail(paged.error());
  paging::Sorting chosen = windowedDefaultSorting(std::move(*sorting), paged->has_value());
  officeWindow w;
  // The outer result carries a refusal, the inner optional tells whether a page was asked for.
  if (*paged) {
    w.windowed = true;
    w.page = (*paged)->Page;
    w.size = (*paged)->Size;
  }
  w.sortKey = std::move(chosen.Key);
  w.descending = chosen.Descending;
  return w;
}

void officeWindow::apply(officeInboxAnswer& answer) const {
  if (sortKey.empty() && !windowed) return;
  // Sized in full before any pointer is taken: order points into this vector, and growing it would
  // invalidate those pointers.
  std::vector<sortRow> keyed(answer.orders.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    keyed[i].row = &answer.orders[i];
    keyOf(sortKey, keyed[i]);
  }
  std::vector<sortPtr> order;
  order.reserve(keyed.size());
  for (const sortRow& s : keyed) order.push_back(&s);
  order = paging::SortThen(order, sortKey, descending, kDateTieBreak, true, sortColumns());

  std::size_t from = 0;
  std::size_t to = order.size();
  if (windowed) {
    const auto [first, last] = paging::detail::Bounds(order.size(), page, size);
    from = first;
    to = last;
  }
  // The range is half-open: from 20 and to 25 move positions 20 to 24. Rows outside it are
  // discarded when the new list replaces the old one.
  std::vector<officeOrderRow> rows;
  rows.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) rows.push_back(std::move(*order[i]->row));
  answer.orders = std::move(rows);
  if (!windowed) return;
  answer.page = page;
  answer.size = size;
  // Holds views into the rows' own strings, so it is filled only after the rows reached their
  // final place; moving a short string would leave its view dangling.
  std::unordered_set<std::string_view> onPage;
  onPage.reserve(answer.orders.size());
  for (const officeOrderRow& row : answer.orders) onPage.insert(row.orderNumber);
  keepOnPage(answer.pickupReady, onPage);
  keepOnPage(answer.stale, onPage);
  keepOnPage(answer.ready, onPage);
}

}  // namespace veltrano::httpapi
