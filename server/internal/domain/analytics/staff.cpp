/*
 * Counts weighing protocols into report totals and one row per signer, and on request adds rows
 * per operator and per shipping person. Names pass through normalizeOperatorName first; Rows then
 * finds or makes the row, and sortRows orders the finished list. Signers are told apart by exact
 * spelling, operators and shippers by lower-cased name. Without includeOperators the function
 * returns after the signers, leaving operator and shipment figures at their defaults.
 */
#include "server/internal/domain/analytics/staff.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"

namespace veltrano::analytics {

namespace detail {

std::optional<std::string> normalizeOperatorName(std::string_view text) {
  const std::string_view name = text::TrimSpace(text);
  // The UTF-8 check comes before counting and decoding, which work on whole code points: 80
  // letters "Ä" pass although they take 160 bytes.
  if (name.empty() || !text::ValidUTF8(name) || text::RuneCount(name) > 80) return std::nullopt;
  for (std::size_t pos = 0; pos < name.size();) {
    const text::DecodedRune r = text::DecodeRune(name, pos);
    const bool surrogate = r.rune >= 0xD800 && r.rune <= 0xDFFF;
    if (surrogate || text::IsControl(r.rune) || text::IsFormat(r.rune)) return std::nullopt;
    pos += static_cast<std::size_t>(r.size);
  }
  return std::string(name);
}

std::vector<std::string_view> chargeSegments(std::string_view batchNumber) {
  constexpr std::string_view kSeparators = " \t\n\r,;+/|";
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= batchNumber.size()) {
    std::size_t end = batchNumber.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = batchNumber.size();
    // Neighbouring separators enclose nothing: in "B-1, B-2" the comma and the blank yield no
    // piece between them.
    if (end > start) out.push_back(batchNumber.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::int64_t flowerCount(std::string_view batchNumber, bool measured) {
  const std::size_t pieces = chargeSegments(batchNumber).size();
  if (pieces == 0) return measured ? 1 : 0;
  return static_cast<std::int64_t>(pieces);
}

}  // namespace detail

namespace {

// An empty text is smaller than any other, so a record without a time leaves the latest one
// standing.
void keepLater(std::string& lastAt, const std::string& at) {
  if (at > lastAt) lastAt = at;
}

// Rows keyed by a text, kept in first-seen order.
template <class Row>
class Rows {
 public:
  // The position of the row under key, made with name when it is new.
  std::size_t at(const std::string& key, const std::string& name) {
    auto [it, added] = index_.try_emplace(key, rows_.size());
    if (added) {
      rows_.emplace_back();
      rows_.back().Name = name;
    }
    // A position stays valid while rows are added, whereas a reference to a row may not.
    return it->second;
  }
  std::vector<Row>& rows() { return rows_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Row> rows_;
};

// Larger count first, equal counts by name in byte order.
template <class Row, class Count>
void sortRows(std::vector<Row>& rows, Count count) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    // Names are unique within a list, so the unstable sort still gives one fixed order.
    if (count(a) != count(b)) return count(a) > count(b);
    return a.Name < b.Name;
  });
}

}  // namespace

StaffReport AggregateStaff(const std::vector<ProtocolRecord>& records, const std::vector<ShippingRecord>& shipments,
                           bool includeOperators) {
  StaffReport out;
  out.OperatorsIncluded = includeOperators;
  double grams = 0;
  Rows<PharmacistRow> pharmacists;
  Rows<OperatorRow> operators;
  std::vector<double> operatorGrams;

  for (const ProtocolRecord& rec : records) {
    ++out.Fillings;
    const bool measured = rec.MeasuredGrams.IsSet();
    if (measured) {
      ++out.Weighed;
      grams += rec.MeasuredGrams.Value();
    }
    const std::int64_t flowers = detail::flowerCount(rec.BatchNumber, measured);
    out.Flowers += flowers;
    // Counts any non-blank signer, even one that normalizing rejects and that therefore lands in
    // the kUnknownSigner row.
    if (!text::TrimSpace(rec.SignedBy).empty()) ++out.Signatures;

    const std::string signer = detail::normalizeOperatorName(rec.SignedBy).value_or(std::string(kUnknownSigner));
    PharmacistRow& p = pharmacists.rows()[pharmacists.at(signer, signer)];
    ++p.Signatures;
    keepLater(p.LastAt, rec.SignedAt);

    if (!includeOperators) continue;
    const auto name = detail::normalizeOperatorName(rec.OperatorName);
    if (!name) continue;
    const std::size_t index = operators.at(text::ToLower(*name), *name);
    OperatorRow& o = operators.rows()[index];
    // Grown for unweighed records too, so that every operator row has its sum when the grams are
    // rounded below.
    if (operatorGrams.size() <= index) operatorGrams.resize(index + 1, 0);
    ++o.Fillings;
    o.Flowers += flowers;
    if (measured) {
      ++o.Weighed;
      operatorGrams[index] += rec.MeasuredGrams.Value();
    }
    keepLater(o.LastAt, rec.RecordedAt);
  }

  // Rounding waits for the full sum, so portions below a milligram still add up.
  out.Grams = detail::round3(grams);
  out.Pharmacists = std::move(pharmacists.rows());
  sortRows(out.Pharmacists, [](const PharmacistRow& r) { return r.Signatures; });
  if (!includeOperators) return out;

  out.Operators = std::move(operators.rows());
  // The sums follow first-seen order, so they must be assigned before the rows are sorted.
  for (std::size_t i = 0; i < out.Operators.size(); ++i) out.Operators[i].Grams = detail::round3(operatorGrams[i]);
  sortRows(out.Operators, [](const OperatorRow& r) { return r.Fillings; });
  // The cut comes after the sort, so the rows dropped are those with the fewest fillings.
  if (out.Operators.size() > kMaxStaffRows) {
    out.OperatorsSkipped = static_cast<std::int64_t>(out.Operators.size() - kMaxStaffRows);
    out.Operators.resize(kMaxStaffRows);
  }

  Rows<ShippingRow> shippers;
  for (const ShippingRecord& s : shipments) {
    const auto name = detail::normalizeOperatorName(s.Operator);
    if (!name) continue;
    ++out.ShippingTotal;
    ShippingRow& row = shippers.rows()[shippers.at(text::ToLower(*name), *name)];
    ++row.Shipments;
    keepLater(row.LastAt, s.At);
  }
  out.Shipping = std::move(shippers.rows());
  sortRows(out.Shipping, [](const ShippingRow& r) { return r.Shipments; });
  if (out.Shipping.size() > kMaxStaffRows) out.Shipping.resize(kMaxStaffRows);
  return out;
}

}  // namespace veltrano::analytics
