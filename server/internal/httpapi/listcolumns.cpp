/*
 * Supplies the sorting and filtering rules for the prescription, office order and weighing
 * protocol lists, and turns request words into document kinds and service levels. Each list has
 * one column table, built on first use and then shared, whose entries combine a comparison or sort
 * text with, where needed, a test for rows that have no value. Status words are turned into small
 * ranks so that they sort by meaning instead of by spelling, with -1 for a word that has no rank.
 * Filter words are checked against a fixed set when the query is read, and prescriptionStatusKept
 * then applies the checked word to one row at a time.
 */
#include "server/internal/httpapi/listcolumns.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::httpapi {
namespace {

using paging::Column;
using paging::RankedColumn;
using paging::TextColumn;

// Takes digits with at most one comma or dot between them: "12" and "12,5" match, while "5 g",
// ".5" and "-1" don't. The pattern is compiled once and shared.
const RE2& AmountPattern() {
  static const RE2 re("^[0-9]+([.,][0-9]+)?$");
  return re;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Changes only A to Z. Bytes of multi-byte UTF-8 letters pass through untouched, so the result
// doesn't depend on a locale.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The match is exact and case-sensitive, and a word that isn't listed gives -1.
int RankIn(std::string_view value, std::initializer_list<std::pair<std::string_view, int>> ranks) {
  for (const auto& [word, rank] : ranks)
    if (value == word) return rank;
  return -1;
}

// The first value of name, trimmed, when it is empty or one of allowed; else refused naming name.
Result<std::string> FilterValue(const net::Values& query, std::string_view name,
                                std::initializer_list<std::string_view> allowed) {
  // An absent parameter and a blank one both come back as the empty string, which means no filter.
  // Case counts, so "Open" is refused where "open" is allowed.
  std::string value(text::TrimSpace(query.Get(name)));
  if (value.empty() || std::ranges::find(allowed, std::string_view(value)) != allowed.end()) return value;
  return Fail(apperr::InvalidParameter(name));
}

// True when the weight was actually judged against a target, whichever way it turned out.
bool Evaluated(weighing::ToleranceStatus s) {
  return s == weighing::ToleranceStatus::kWithin || s == weighing::ToleranceStatus::kExceeded;
}

}  // namespace

// ---- Prescriptions ----

std::optional<double> prescriptionAmount(const prescriptionRowView& row) {
  // No items means no amount, not an amount of 0, so the row doesn't sort among the real sums.
  if (row.items.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& item : row.items) {
    std::string q(text::TrimSpace(item.quantity));
    // One item that isn't a plain number voids the whole sum. "5" and "2,5" give 7.5, but "5" and
    // "2 x 5" give nothing, because a partial sum would place the row wrongly.
    if (!RE2::FullMatch(q, AmountPattern())) return std::nullopt;
    // The parser expects a dot. The pattern has already ensured that there is at most one
    // separator to replace.
    std::ranges::replace(q, ',', '.');
    auto v = strconv::ParseFloat(q);
    if (!v.has_value()) return std::nullopt;
    sum += *v;
  }
  return sum;
}

// Joins the quantities as written, so "5 g" and "10" become "5 g 10". The amount column falls back
// on this text when no sum can be formed.
std::string prescriptionStatedAmount(const prescriptionRowView& row) {
  std::string out;
  for (std::size_t i = 0; i < row.items.size(); ++i) {
    if (i > 0) out += ' ';
    out += row.items[i].quantity;
  }
  return out;
}

std::string prescriptionSource(const prescriptionRowView& row) {
  return row.platform.empty() ? row.telemediziner : row.platform;
}

// Follows the course of a prescription, with canceled last; a word outside the four gets -1.
int prescriptionStatusRank(const prescriptionRowView& row) {
  return RankIn(row.status, {{"new", 0}, {"confirmed", 1}, {"complete", 2}, {"canceled", 3}});
}

const paging::Columns<prescriptionRowView>& prescriptionColumns() {
  using R = prescriptionRowView;
  // The number column falls back to the row's id, so prescriptions without a number can still be
  // ordered.
  static const paging::Columns<R> table = {
      TextColumn<R>("prescriptionNumber",
                    [](const R& r) { return r.prescriptionNumber.empty() ? r.id : r.prescriptionNumber; }),
      Column<R>{"date", [](const R& a, const R& b) { return a.createdAt < b.createdAt; },
                [](const R& r) { return r.createdAt.empty(); }},
      TextColumn<R>("name", [](const R& r) { return r.customerName; }),
      TextColumn<R>("doctor", [](const R& r) { return r.doctorName; }),
      TextColumn<R>("source", [](const R& r) { return prescriptionSource(r); }),
      Column<R>{
          "amount",
          [](const R& a, const R& b) {
            // Summed amounts compare as numbers and come before rows that have only text, which
            // compare among themselves. So 7.5 precedes 10, and both precede "2 x 5". Mixing
            // number and text comparison within one pair would break the consistent ordering a
            // sort relies on.
            auto x = prescriptionAmount(a);
            auto y = prescriptionAmount(b);
            if (x && y) return *x < *y;
            if (x || y) return x.has_value();
            return prescriptionStatedAmount(a) < prescriptionStatedAmount(b);
          },
          [](const R& r) { return !prescriptionAmount(r) && text::TrimSpace(prescriptionStatedAmount(r)).empty(); }},
      Column<R>{"type", [](const R& a, const R& b) { return !a.prepaid && b.prepaid; }, nullptr},
      RankedColumn<R>("status", [](const R& r) { return prescriptionStatusRank(r); }),
  };
  return table;
}

// "any", "open" and "unknown" stand for groups of statuses that prescriptionStatusKept resolves;
// the other words name a single status.
Result<std::string> prescriptionStatusFilter(const net::Values& query) {
  return FilterValue(query, "status", {"any", "open", "unknown", "new", "confirmed", "canceled", "complete"});
}

bool prescriptionStatusKept(std::string_view filter, std::string_view status) {
  if (filter.empty() || filter == "any") return true;
  // Defined by exclusion, so a status word nobody listed counts as open as well as unknown.
  if (filter == "open") return status != "complete" && status != "canceled";
  if (filter == "unknown")
    return status != "new" && status != "confirmed" && status != "complete" && status != "canceled";
  return status == filter;
}

// ---- Office orders ----

bool naturalLess(std::string_view a, std::string_view b) {
  // Two cursors are needed because equal numbers can differ in length, as in "A007" and "A7".
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Digit runs are compared as text and never converted, so long numbers can't overflow. Once
      // leading zeros are gone, the longer run is the larger number, and equal lengths compare
      // digit by digit. For "RE-9" and "RE-010" the runs become "9" and "10", so "RE-9" comes
      // first. One digit is always left, which keeps "000" as "0".
      std::string_view ra = a.substr(i, ei - i);
      std::string_view rb = b.substr(j, ej - j);
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (ra != rb) return ra < rb;
      // Equal numbers continue behind the full runs, zeros included, so "A007" and "A7" end as a
      // tie.
      i = ei;
      j = ej;
      continue;
    }
    const char ca = LowerASCII(a[i]);
    const char cb = LowerASCII(b[j]);
    // Plain char may be signed, which would put non-ASCII bytes before the letters; the casts
    // place them after.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i;
    ++j;
  }
  // One side is used up here, and the one with less left comes first: "A1" before "A1b". Equal
  // remainders give false, as a strict less-than must.
  return a.size() - i < b.size() - j;
}

// Orders still waiting for approval come first, then approved ones, even where approval wasn't
// required, and last those that need none.
int officeApprovalRank(const officeOrderRow& row) {
  if (row.intakeApproval.required && !row.intakeApproval.approved) return 0;
  if (row.intakeApproval.approved) return 1;
  return 2;
}

std::string officeDeliverySortKey(const officeOrderRow& row) {
  return row.deliveryLabel.empty() ? row.delivery : row.deliveryLabel;
}

// Words that share a rank are ties in the payment column, so "billed" and "paid" sort as equals.
int officePaymentRank(const officeOrderRow& row) {
  return RankIn(
      row.paymentStatus,
      {{"received", 0}, {"billed", 0}, {"paid", 0}, {"initiated", 1}, {"open", 2}, {"unpaid", 2}, {"cancelled", 3}});
}

int officePrescriptionRank(const officeOrderRow& row) {
  return RankIn(row.prescriptionStatus, {{"received", 0}, {"ok", 0}, {"open", 1}});
}

// A known status ranks by its enum value, so renumbering the enum reorders this column. Text that
// can't be parsed and a parsed but unknown status both give -1.
int officeStatusRank(const officeOrderRow& row) {
  auto s = orders::ParseStatus(row.reservationStatus);
  if (!s.has_value() || !orders::IsKnown(*s)) return -1;
  return static_cast<int>(*s);
}

const paging::Columns<officeOrderRow>& officeOrderColumns() {
  using R = officeOrderRow;
  // The date and value comparisons dereference optionals without checking them. They rely on the
  // third member to set rows without a value apart before the comparison runs, so it must stay in
  // step with them.
  static const paging::Columns<R> table = {
      Column<R>{"orderNumber", [](const R& a, const R& b) { return naturalLess(a.orderNumber, b.orderNumber); },
                nullptr},
      Column<R>{"date", [](const R& a, const R& b) { return a.createdAt->Time().Before(b.createdAt->Time()); },
                [](const R& r) { return !r.createdAt.has_value(); }},
      TextColumn<R>("name", [](const R& r) { return r.name; }),
      Column<R>{"value", [](const R& a, const R& b) { return *a.value < *b.value; },
                [](const R& r) { return !r.value.has_value(); }},
      TextColumn<R>("channel", [](const R& r) { return officeDeliverySortKey(r); }),
      RankedColumn<R>("payment", [](const R& r) { return officePaymentRank(r); }),
      TextColumn<R>("paymentAttribute", [](const R& r) { return r.paymentAttribute; }),
      RankedColumn<R>("prescription", [](const R& r) { return officePrescriptionRank(r); }),
      Column<R>{"approval", [](const R& a, const R& b) { return officeApprovalRank(a) < officeApprovalRank(b); },
                nullptr},
      RankedColumn<R>("status", [](const R& r) { return officeStatusRank(r); }),
  };
  return table;
}

// An explicit sort key is kept as it is. Only a windowed list without one gets the descending
// order by kDateTieBreak.
paging::Sorting windowedDefaultSorting(paging::Sorting requested, bool window) {
  if (requested.Key.empty() && window) return paging::Sorting{std::string(kDateTieBreak), true};
  return requested;
}

// ---- Weighing protocols ----

int protocolStatusRank(const weighing::Summary& row) {
  // Puts the protocols that need attention first: exceeded, then those without a known target. Any
  // status not named here goes to the end.
  switch (row.Status) {
    case weighing::ToleranceStatus::kExceeded: return 0;
    case weighing::ToleranceStatus::kTargetUnknown: return 1;
    case weighing::ToleranceStatus::kWithin: return 2;
    case weighing::ToleranceStatus::kNotApplicable: return 3;
    default: return 4;
  }
}

const paging::Columns<weighing::Summary>& protocolColumns() {
  using R = weighing::Summary;
  // The target counts only where the weight was judged, while the measured value also counts when
  // the target is unknown, since something was weighed even then.
  static const paging::Columns<R> table = {
      Column<R>{"orderNumber", [](const R& a, const R& b) { return a.Order < b.Order; }, nullptr},
      TextColumn<R>("customer", [](const R& r) { return r.Customer; }),
      Column<R>{"target", [](const R& a, const R& b) { return a.Target < b.Target; },
                [](const R& r) { return !Evaluated(r.Status); }},
      Column<R>{
          "measured", [](const R& a, const R& b) { return a.Measured < b.Measured; },
          [](const R& r) { return !Evaluated(r.Status) && r.Status != weighing::ToleranceStatus::kTargetUnknown; }},
      TextColumn<R>("boveda", [](const R& r) { return r.Boveda; }),
      Column<R>{"status", [](const R& a, const R& b) { return protocolStatusRank(a) < protocolStatusRank(b); },
                nullptr},
      Column<R>{"recordedAt", [](const R& a, const R& b) { return a.RecordedAt.Before(b.RecordedAt); }, nullptr},
  };
  return table;
}

// An absent parameter returns the empty string, not "all", so callers have to handle both.
Result<std::string> protocolReleaseFilter(const net::Values& query) {
  return FilterValue(query, "release", {"all", "pending", "released"});
}

// ---- Vocabularies ----

std::optional<products::DocumentKind> documentKindOf(std::string_view word) {
  // The accepted words come from the kinds' own names, so a kind added to DocumentKinds is
  // recognised here without a change.
  for (auto k : products::DocumentKinds())
    if (products::String(k) == word) return k;
  return std::nullopt;
}

std::optional<shipping::ServiceLevel> serviceLevelOf(std::string_view word) {
  // This list is written out by hand, so a new service level is not recognised until it is added
  // here.
  for (auto l : {shipping::ServiceLevel::kStandard, shipping::ServiceLevel::kExpress})
    if (shipping::String(l) == word) return l;
  return std::nullopt;
}

}  // namespace veltrano::httpapi
