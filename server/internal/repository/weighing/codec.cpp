/*
 * Converts weighing records to the JSON payload kept in the journal and back. encodeRecord copies
 * a record into plain row structs, turning masses into milligrams and enums into words, and
 * marshals them; decodeRecord unmarshals the same rows and passes the values that have rules
 * through the domain parsers. Failures in either direction come back as internal errors, while a
 * payload of another kind decodes to an empty optional. The release part is handed to
 * encodeRelease and decodeRelease. Each word function and its parser must change together, or
 * stored entries stop reading back as they were written.
 */
#include <utility>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"

namespace veltrano::repository::weighing::detail {
namespace {

// measuredSet keeps "not weighed yet" apart from a weight of 0: an unmeasured package is stored as
// measuredMg 0 with measuredSet false.
struct packageRow {
  std::int64_t targetMg = 0;
  std::int64_t measuredMg = 0;
  bool measuredSet = false;
  std::string packmittel;
  std::string boveda;
  static void JsonFields(json::Fields<packageRow>& f) {
    f.Field("targetMg", &packageRow::targetMg);
    f.Field("measuredMg", &packageRow::measuredMg);
    f.Field("measuredSet", &packageRow::measuredSet);
    f.Field("packmittel", &packageRow::packmittel, json::kOmitEmpty);
    f.Field("boveda", &packageRow::boveda, json::kOmitEmpty);
  }
};

// The optional texts and packages are omitted when empty, but batchNumber is written even as "".
// As in the other rows, the order of the Field calls is the stored key order.
struct itemRow {
  std::string name;
  std::string productKind;
  std::string thc;
  std::string cbd;
  std::int64_t targetMg = 0;
  bool targetStated = false;
  std::int64_t measuredMg = 0;
  bool measuredSet = false;
  std::string batchNumber;
  std::string batchProposed;
  std::string packmittel;
  std::string boveda;
  std::vector<packageRow> packages;
  static void JsonFields(json::Fields<itemRow>& f) {
    f.Field("name", &itemRow::name);
    f.Field("productKind", &itemRow::productKind, json::kOmitEmpty);
    f.Field("thc", &itemRow::thc, json::kOmitEmpty);
    f.Field("cbd", &itemRow::cbd, json::kOmitEmpty);
    f.Field("targetMg", &itemRow::targetMg);
    f.Field("targetStated", &itemRow::targetStated);
    f.Field("measuredMg", &itemRow::measuredMg);
    f.Field("measuredSet", &itemRow::measuredSet);
    f.Field("batchNumber", &itemRow::batchNumber);
    f.Field("batchProposed", &itemRow::batchProposed, json::kOmitEmpty);
    f.Field("packmittel", &itemRow::packmittel, json::kOmitEmpty);
    f.Field("boveda", &itemRow::boveda, json::kOmitEmpty);
    f.Field("packages", &itemRow::packages, json::kOmitEmpty);
  }
};

// toleranceMg holds the band in milligrams for the whole record. tolerancePermyriad or
// tolerancePositionMg is added when the tolerance was stated as a percentage or per position, so
// that decodeComparison can restore that form.
struct comparisonRow {
  std::string status;
  std::int64_t targetMg = 0;
  std::int64_t measuredMg = 0;
  std::int64_t deviationMg = 0;
  std::int64_t toleranceMg = 0;
  std::int64_t tolerancePermyriad = 0;
  std::int64_t tolerancePositionMg = 0;
  static void JsonFields(json::Fields<comparisonRow>& f) {
    f.Field("status", &comparisonRow::status);
    f.Field("targetMg", &comparisonRow::targetMg);
    f.Field("measuredMg", &comparisonRow::measuredMg);
    f.Field("deviationMg", &comparisonRow::deviationMg);
    f.Field("toleranceMg", &comparisonRow::toleranceMg);
    f.Field("tolerancePermyriad", &comparisonRow::tolerancePermyriad, json::kOmitEmpty);
    f.Field("tolerancePositionMg", &comparisonRow::tolerancePositionMg, json::kOmitEmpty);
  }
};

// Unlike in itemRow, an empty packmittel or productKind is still written here; of the direct
// fields only boveda is omitted when empty.
struct protocolRow {
  std::string kind;
  std::string orderNumber;
  std::int64_t revision = 0;
  std::string recordedAt;
  // The underscore avoids the C++ keyword; the stored key is "operator".
  std::string operator_;
  std::string source;
  std::string customerFirstName;
  std::string customerLastName;
  std::string productKind;
  std::int64_t measuredMg = 0;
  comparisonRow comparison;
  std::string packmittel;
  std::string boveda;
  std::int64_t packageCount = 0;
  std::string productName;
  std::vector<itemRow> items;
  releaseRow release;
  static void JsonFields(json::Fields<protocolRow>& f) {
    f.Field("kind", &protocolRow::kind);
    f.Field("orderNumber", &protocolRow::orderNumber);
    f.Field("revision", &protocolRow::revision);
    f.Field("recordedAt", &protocolRow::recordedAt);
    f.Field("operator", &protocolRow::operator_);
    f.Field("source", &protocolRow::source);
    f.Field("customerFirstName", &protocolRow::customerFirstName);
    f.Field("customerLastName", &protocolRow::customerLastName);
    f.Field("productKind", &protocolRow::productKind);
    f.Field("measuredMg", &protocolRow::measuredMg);
    f.Field("comparison", &protocolRow::comparison);
    f.Field("packmittel", &protocolRow::packmittel);
    f.Field("boveda", &protocolRow::boveda, json::kOmitEmpty);
    f.Field("packageCount", &protocolRow::packageCount);
    f.Field("productName", &protocolRow::productName);
    f.Field("items", &protocolRow::items);
    f.Field("release", &protocolRow::release);
  }
};

// A value without a word of its own is stored as "unset", which parseSource reads as kUnset.
std::string sourceWord(domain::Source s) {
  switch (s) {
    case domain::Source::kScale: return "scale";
    case domain::Source::kManual: return "manual";
    case domain::Source::kNotWeighed: return "not-weighed";
    case domain::Source::kSimulated: return "simulated";
    default: return "unset";
  }
}

// Matches exactly, so "Scale" is refused. "unset" is a valid word, and nullopt means the payload
// is malformed.
std::optional<domain::Source> parseSource(std::string_view w) {
  if (w == "scale") return domain::Source::kScale;
  if (w == "unset") return domain::Source::kUnset;
  if (w == "manual") return domain::Source::kManual;
  if (w == "simulated") return domain::Source::kSimulated;
  if (w == "not-weighed") return domain::Source::kNotWeighed;
  return std::nullopt;
}

// The default branch covers kNotEvaluated and stores it as "not-evaluated".
std::string statusWord(domain::ToleranceStatus s) {
  switch (s) {
    case domain::ToleranceStatus::kWithin: return "within";
    case domain::ToleranceStatus::kExceeded: return "exceeded";
    case domain::ToleranceStatus::kTargetUnknown: return "target-unknown";
    case domain::ToleranceStatus::kNotApplicable: return "not-applicable";
    default: return "not-evaluated";
  }
}

// As strict as parseSource: "Within" gives nullopt and makes the whole record fail to decode.
std::optional<domain::ToleranceStatus> parseStatus(std::string_view w) {
  if (w == "within") return domain::ToleranceStatus::kWithin;
  if (w == "exceeded") return domain::ToleranceStatus::kExceeded;
  if (w == "not-evaluated") return domain::ToleranceStatus::kNotEvaluated;
  if (w == "not-applicable") return domain::ToleranceStatus::kNotApplicable;
  if (w == "target-unknown") return domain::ToleranceStatus::kTargetUnknown;
  return std::nullopt;
}

std::string kindWord(domain::Kind k) {
  switch (k) {
    case domain::Kind::kFlowers: return "Blüte";
    case domain::Kind::kExtract: return "Extrakt";
    default: return "unknown";
  }
}

// More lenient than the other parsers: it trims blanks, also takes the plural "Blüten", and maps
// everything else to kUnknown instead of failing. Case still counts, so "extrakt" becomes
// kUnknown.
domain::Kind parseKind(std::string_view w) {
  const std::string_view t = text::TrimSpace(w);
  if (t == "Blüte" || t == "Blüten") return domain::Kind::kFlowers;
  if (t == "Extrakt") return domain::Kind::kExtract;
  return domain::Kind::kUnknown;
}

// Carries only the domain code; callers wrap it with apperr::Internal.
Error malformed() { return domain::Error(domain::kCodeMalformed); }

}  // namespace

// Converts to UTC before formatting, so the stored text does not depend on the offset of t.
// Trailing zeros of the fraction are dropped: 250'000'000 ns is written as ".25".
std::string utcText(const time::Time& t) { return t.UTC().FormatRFC3339Nano(); }

// Writes the record as given and does not validate it, so a record with revision 0 or no items
// encodes as well.
Result<std::string> encodeRecord(const domain::Record& r) {
  protocolRow row;
  row.kind = std::string(kRecordKind);
  row.orderNumber = r.Order.String();
  row.revision = r.Revision;
  row.recordedAt = utcText(r.RecordedAt);
  row.operator_ = r.Operator.String();
  row.source = sourceWord(r.Source);
  row.customerFirstName = r.Customer.FirstName;
  row.customerLastName = r.Customer.LastName;
  row.productKind = kindWord(r.Kind);
  row.measuredMg = r.Measured.Milligrams();
  const auto& c = r.Comparison;
  row.comparison.status = statusWord(c.Status);
  row.comparison.targetMg = c.Target.Milligrams();
  row.comparison.measuredMg = c.Measured.Milligrams();
  row.comparison.deviationMg = c.Deviation.Milligrams();
  // The band is taken from the record, not from the tolerance alone, because a per-position
  // tolerance depends on the number of items: 200 mg with three items gives 600. Without items the
  // 200 is stored once.
  row.comparison.toleranceMg = r.ToleranceBand().Milligrams();
  row.comparison.tolerancePermyriad = c.Tolerance.Permyriad();
  // The flag tells whether the tolerance was stated per position; otherwise tolerancePositionMg
  // stays 0 and its key is omitted.
  if (auto [m, perPosition] = c.Tolerance.PerPosition(); perPosition)
    row.comparison.tolerancePositionMg = m.Milligrams();
  row.packmittel = r.Packmittel;
  row.boveda = r.Boveda;
  row.packageCount = r.PackageCount;
  row.productName = r.ProductName;
  for (const auto& item : r.Items) {
    itemRow out;
    out.name = item.Name;
    // An unknown item kind leaves the text empty, so its key is omitted, and parseKind turns the
    // empty text back into kUnknown. The record's own kind is written as "unknown" instead.
    if (item.Kind != domain::Kind::kUnknown) out.productKind = kindWord(item.Kind);
    out.thc = item.THC;
    out.cbd = item.CBD;
    out.targetMg = item.Target.Milligrams();
    out.targetStated = item.TargetStated;
    out.measuredMg = item.Measured.Milligrams();
    out.measuredSet = item.MeasuredSet;
    out.batchNumber = item.BatchNumber;
    out.batchProposed = item.BatchProposed;
    out.packmittel = item.Packmittel;
    out.boveda = item.Boveda;
    for (const auto& p : item.Packages) {
      out.packages.push_back({p.Target.Milligrams(), p.Measured.Milligrams(), p.MeasuredSet, p.Packmittel, p.Boveda});
    }
    row.items.push_back(std::move(out));
  }
  row.release = encodeRelease(r.Release);
  auto text = json::Marshal(row);
  if (!text) return Fail(apperr::Internal(text.error()));
  return text;
}

// Takes the stored numbers one by one rather than a comparisonRow, which is private to this file.
// Status, target, measured weight and deviation are restored as stored, not computed again.
Result<domain::Comparison> decodeComparison(std::string_view status, std::int64_t targetMg, std::int64_t measuredMg,
                                            std::int64_t deviationMg, std::int64_t toleranceMg,
                                            std::int64_t tolerancePermyriad, std::int64_t tolerancePositionMg) {
  auto s = parseStatus(status);
  if (!s) return Fail(apperr::Internal(malformed()));
  domain::Comparison c;
  c.Status = *s;
  c.Target = domain::Mass(targetMg);
  c.Measured = domain::Mass(measuredMg);
  c.Deviation = domain::Deviation(deviationMg);
  // Stays a default tolerance when all three stored numbers are 0.
  Result<domain::Tolerance> tolerance = domain::Tolerance();
  // The order matters because toleranceMg is filled for the other two forms too and must be looked
  // at last. With toleranceMg 600 and tolerancePositionMg 200, testing the band first would turn
  // 200 mg per position into a fixed 600 mg.
  if (tolerancePermyriad != 0) {
    // The parser takes percent, and a permyriad is a hundredth of that: 250 / 100.0 gives 2.5.
    // Going through the parser also applies its limits, so a stored value outside them makes
    // decoding fail.
    tolerance = domain::ParseTolerancePercent(static_cast<double>(tolerancePermyriad) / 100.0);
  } else if (tolerancePositionMg != 0) {
    // This parser and the one below take grams, so 200 mg is passed as 0.2.
    tolerance = domain::ParseTolerancePerPosition(static_cast<double>(tolerancePositionMg) / 1000.0);
  } else if (toleranceMg != 0) {
    tolerance = domain::ParseTolerance(static_cast<double>(toleranceMg) / 1000.0);
  }
  if (!tolerance) return Fail(apperr::Internal(tolerance.error()));
  c.Tolerance = *tolerance;
  return c;
}

// There are three outcomes: an error for a payload that cannot be read, an empty optional for
// readable JSON of another kind, and a record. Callers must test both the result and the optional
// before dereferencing.
Result<std::optional<domain::Record>> decodeRecord(std::string_view payload) {
  protocolRow row;
  if (Error err = json::Unmarshal(payload, row)) return Fail(apperr::Internal(err));
  // Checked before the other fields, since a payload of another kind would fail their parsers and
  // be reported as damaged.
  if (row.kind != kRecordKind) return std::optional<domain::Record>();
  domain::Record r;
  auto order = domain::ParseOrderNumber(row.orderNumber);
  if (!order) return Fail(apperr::Internal(order.error()));
  r.Order = *order;
  // Accepts any RFC 3339 offset; the conversion to UTC follows when the field is set.
  auto at = time::ParseRFC3339(row.recordedAt);
  if (!at) return Fail(apperr::Internal(at.error()));
  auto op = domain::ParseOperator(row.operator_);
  if (!op) return Fail(apperr::Internal(op.error()));
  auto source = parseSource(row.source);
  if (!source) return Fail(apperr::Internal(malformed()));
  const auto& c = row.comparison;
  auto comparison = decodeComparison(c.status, c.targetMg, c.measuredMg, c.deviationMg, c.toleranceMg,
                                     c.tolerancePermyriad, c.tolerancePositionMg);
  // Already wrapped as an internal error by decodeComparison, so it is passed on unchanged.
  if (!comparison) return Fail(comparison.error());
  auto release = decodeRelease(row.release);
  if (!release) return Fail(release.error());

  // The parsers that can refuse the payload have run by this point; what follows only copies and
  // converts.
  r.Revision = static_cast<int>(row.revision);
  r.RecordedAt = at->UTC();
  r.Operator = *op;
  r.Source = *source;
  r.Customer = {row.customerFirstName, row.customerLastName};
  r.Kind = parseKind(row.productKind);
  r.Measured = domain::Mass(row.measuredMg);
  r.Comparison = *comparison;
  r.Packmittel = row.packmittel;
  r.Boveda = row.boveda;
  r.PackageCount = static_cast<int>(row.packageCount);
  r.ProductName = row.productName;
  r.Release = std::move(*release);
  // The strings are moved out of the rows, so row.items must not be read after this loop.
  for (auto& item : row.items) {
    domain::RecordItem out;
    out.Name = std::move(item.name);
    out.Kind = parseKind(item.productKind);
    out.THC = std::move(item.thc);
    out.CBD = std::move(item.cbd);
    out.Target = domain::Mass(item.targetMg);
    out.TargetStated = item.targetStated;
    out.Measured = domain::Mass(item.measuredMg);
    out.MeasuredSet = item.measuredSet;
    out.BatchNumber = std::move(item.batchNumber);
    out.BatchProposed = std::move(item.batchProposed);
    out.Packmittel = std::move(item.packmittel);
    out.Boveda = std::move(item.boveda);
    // Braces fill the package by position, so the order has to match its members: target,
    // measured, measuredSet, packmittel, boveda.
    for (auto& p : item.packages) {
      out.Packages.push_back({domain::Mass(p.targetMg), domain::Mass(p.measuredMg), p.measuredSet,
                              std::move(p.packmittel), std::move(p.boveda)});
    }
    r.Items.push_back(std::move(out));
  }
  return std::optional<domain::Record>(std::move(r));
}

}  // namespace veltrano::repository::weighing::detail
