/*
 * Builds the staff report from weighing records and, where permitted, shipping rows. StaffReport
 * asks the privacy switch first, then reads the protocols, reduces them to one revision per order,
 * flattens them and passes everything to AggregateStaff. The operator log is read only when the
 * switch is on and a log exists. A failed read ends the report with its error, so no partial
 * report is returned. Two small adapters put the weighing repository and the operator log behind
 * the interfaces that StaffReport works with.
 */
#include "server/app/services/staff_report.h"

#include <map>

namespace veltrano::app {
namespace {

class repositoryProtocols final : public staffProtocols {
 public:
  explicit repositoryProtocols(std::shared_ptr<repository::weighing::Repository> repo) : repo_(std::move(repo)) {}
  Result<std::vector<weighing::Record>> List(const Context& ctx, const tenant::ID& pharmacy, int limit) override {
    return repo_->List(ctx, pharmacy, limit);
  }

 private:
  std::shared_ptr<repository::weighing::Repository> repo_;
};

class operatorLogShipments final : public staffShipments {
 public:
  explicit operatorLogShipments(shipping::OperatorLog log) : log_(std::move(log)) {}
  Result<std::vector<shipping::OperatorRow>> All(const Context& ctx, const tenant::ID& pharmacy,
                                                 bool allowed) override {
    return log_.All(ctx, pharmacy, allowed);
  }

 private:
  shipping::OperatorLog log_;
};

}  // namespace

std::string staffTimestamp(time::Time t) {
  if (t.IsZero()) return "";
  // Cuts the fraction and does not round: 14:07:09.999 gives 14:07:09.
  return t.UTC().Truncate(std::chrono::seconds(1)).FormatRFC3339();
}

std::vector<weighing::Record> newestRevisions(const std::vector<weighing::Record>& records) {
  std::vector<weighing::Record> kept;
  // Maps an order number to its index in kept. An index stays valid when kept grows and
  // reallocates; a pointer or reference would not.
  std::map<std::string, std::size_t, std::less<>> at;
  for (const weighing::Record& r : records) {
    const std::string& order = r.Order.String();
    // Records without an order number cannot be matched to each other; sharing the key "" would
    // merge them into one.
    if (order.empty()) {
      kept.push_back(r);
      continue;
    }
    // The size before the push is the index the record is about to take. For revisions 1, 3, 2 of
    // one order, the 3 replaces the 1 in its slot and the 2 is ignored.
    auto [it, fresh] = at.try_emplace(order, kept.size());
    if (fresh) {
      kept.push_back(r);
    } else if (r.Revision > kept[it->second].Revision) {
      kept[it->second] = r;
    }
  }
  return kept;
}

analytics::ProtocolRecord protocolRecordOf(const weighing::Record& record) {
  analytics::ProtocolRecord out;
  out.SignedBy = record.Release.SignedBy;
  out.SignedAt = staffTimestamp(record.Release.SignedAt);
  out.RecordedAt = staffTimestamp(record.RecordedAt);
  out.OperatorName = record.Operator.String();
  // Without a weight the field stays unset, which differs from a measured 0 g.
  if (record.HasWeight()) out.MeasuredGrams = analytics::NewNum(record.Measured.Grams());
  for (const weighing::RecordItem& item : record.Items) {
    if (item.BatchNumber.empty()) continue;
    // The space is added only between two numbers, so "A1", "", "B2" becomes "A1 B2".
    if (!out.BatchNumber.empty()) out.BatchNumber.push_back(' ');
    out.BatchNumber += item.BatchNumber;
  }
  return out;
}

Result<analytics::StaffReport> staffReportSource::StaffReport(const Context& ctx, const tenant::ID& pharmacy) {
  // Stays false when no privacy function was given, so operators are named only on an explicit
  // yes.
  bool operators = false;
  if (privacy_) {
    auto allowed = privacy_(ctx, pharmacy);
    if (!allowed) return Fail(allowed.error());
    operators = *allowed;
  }
  auto listed = protocols_->List(ctx, pharmacy, limit_);
  if (!listed) return Fail(listed.error());

  std::vector<analytics::ProtocolRecord> records;
  for (const weighing::Record& r : newestRevisions(*listed)) records.push_back(protocolRecordOf(r));

  std::vector<analytics::ShippingRecord> shipped;
  if (operators && shipments_) {
    auto rows = shipments_->All(ctx, pharmacy, true);
    if (!rows) return Fail(rows.error());
    for (const shipping::OperatorRow& row : *rows) {
      const std::string at = staffTimestamp(row.LastAt);
      // The log holds one row per operator with a count, while the aggregation takes single
      // shipments. A row with 3 shipments becomes three equal records, all with the row's last
      // time.
      for (std::int64_t i = 0; i < row.Shipments; ++i) shipped.push_back({row.Name, at});
    }
  }

  analytics::StaffReport report = analytics::AggregateStaff(records, shipped, operators);
  // Counted before revisions are merged, since the limit applies to records read. Reading exactly
  // the limit counts as incomplete because older records may exist: 2000 of 2000 is incomplete,
  // 1999 is complete.
  const auto read = static_cast<std::int64_t>(listed->size());
  report.Sample = analytics::StaffSample{limit_, read, read < limit_};
  return report;
}

std::shared_ptr<staffReportSource> newStaffReportSource(std::shared_ptr<repository::weighing::Repository> weighing,
                                                        std::optional<shipping::OperatorLog> operators,
                                                        std::shared_ptr<repository::settings::Repository> settings) {
  std::shared_ptr<staffShipments> shipments;
  if (operators) shipments = std::make_shared<operatorLogShipments>(std::move(*operators));
  staffPrivacy privacy;
  if (settings) {
    // The function owns the settings pointer, so the repository lives as long as the report
    // source.
    privacy = [settings = std::move(settings)](const Context& ctx, const tenant::ID& pharmacy) -> Result<bool> {
      auto [on, err] = settings->StaffOperatorAnalytics(ctx, pharmacy);
      if (err) return Fail(err);
      return on;
    };
  }
  return std::make_shared<staffReportSource>(std::make_shared<repositoryProtocols>(std::move(weighing)),
                                             std::move(shipments), std::move(privacy), kStaffReportLimit);
}

}  // namespace veltrano::app
