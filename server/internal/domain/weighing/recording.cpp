/*
 * Files a protocol record for an order from a confirmed measurement. Service::Record first looks
 * for an earlier result under the same capture, then checks the confirmation and any existing
 * record, reads the order and compares the total with its target. The helpers turn the captures
 * into record items, fill in packaging texts, count packages and refuse a record with missing
 * masses or a failed tolerance check. The append comes after these checks, so a refused request
 * files nothing.
 */
#include <algorithm>

#include "base/text.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/split.h"

namespace veltrano::weighing {

namespace {

// Line counts from 1; the default 0 means that the error concerns the order as a whole.
Error atOrder(std::string_view code, const OrderNumber& number, int line = 0) {
  Error e(code);
  e.Order = number.String();
  e.Line = line;
  return e;
}

// Carries no order number; Service::Record adds it through detail::withOrder when buildItems
// fails.
Error weightInvalid(Mass measured) {
  Error e(kCodeWeightInvalid);
  e.Measured = measured;
  return e;
}

// Distinct non-empty values in the order they first appear, joined ", ". Compared byte for byte.
class DistinctText {
 public:
  void Add(const std::string& value) {
    // Adding "A", "B", "", "A" leaves "A" and "B", joined as "A, B".
    if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.push_back(value);
  }
  std::string Joined() const {
    std::string out;
    for (const auto& v : values_) {
      if (!out.empty()) out += ", ";
      out += v;
    }
    return out;
  }

 private:
  std::vector<std::string> values_;
};

// The record items from the order's lines and the request's captures; none without captures.
Result<std::vector<RecordItem>> buildItems(const Order& order, const RecordRequest& request, const Measurement& m) {
  std::vector<RecordItem> items;
  // An empty list is no error here. Whether an order may go without items is decided later, by the
  // split check in Service::Record and by checkFiling.
  if (request.Items.empty()) return items;
  // Captures are matched to lines by index alone, so a differing count leaves no way to pair them.
  if (request.Items.size() != order.Items.size()) return Fail(Error(kCodeWeightInvalid));
  items.reserve(request.Items.size());
  std::int64_t sum = 0;
  // One line without a mass turns off the comparison with the total, as a partial sum says
  // nothing. With all set, 4,990 mg and 5,010 mg need a total of exactly 10,000 mg; for 9,999 mg
  // the error carries the sum, 10,000.
  bool every_set = true;
  for (std::size_t i = 0; i < request.Items.size(); ++i) {
    const ItemCapture& capture = request.Items[i];
    const Item& line = order.Items[i];
    const int position = static_cast<int>(i) + 1;
    // Checked even when MeasuredSet is false, so no out-of-range mass gets into an item.
    if (capture.Measured.Milligrams() < 0 || capture.Measured.Milligrams() > kMaxMilligrams) {
      return Fail(weightInvalid(capture.Measured));
    }
    auto packages = detail::buildPackages(position, line, capture);
    if (!packages) return Fail(packages.error());

    RecordItem item;
    item.Name = line.Name;
    item.Kind = line.Kind;
    item.THC = line.THC;
    item.CBD = line.CBD;
    item.Target = line.Target;
    item.TargetStated = line.TargetStated;
    item.Measured = capture.Measured;
    item.MeasuredSet = capture.MeasuredSet;
    // Both batches go through the same normalisation because RecordItem::BatchDeviates compares
    // them byte for byte.
    item.BatchNumber = CanonicalBatch(capture.BatchNumber);
    // A proposal only means something beside the batch actually used.
    if (!item.BatchNumber.empty()) item.BatchProposed = CanonicalBatch(capture.BatchProposed);
    item.Packmittel = std::string(text::TrimSpace(capture.Packmittel));
    item.Boveda = std::string(text::TrimSpace(capture.Boveda));
    item.Packages = std::move(*packages);
    items.push_back(std::move(item));

    if (capture.MeasuredSet) {
      sum += capture.Measured.Milligrams();  // each at most 10 kg: no overflow
    } else {
      every_set = false;
    }
  }
  // Lines and total must agree to the milligram.
  if (every_set && m.HasWeight() && sum != m.Mass().Milligrams()) return Fail(weightInvalid(Mass(sum)));
  return items;
}

// Completes the packaging texts of the record, its items and their packages from the request's values.
void completePackaging(Record& record, const RecordRequest& request) {
  const std::string packmittel(text::TrimSpace(request.Packmittel));
  const std::string boveda(text::TrimSpace(request.Boveda));
  // Without items the request's values are the record's own; otherwise they merely fill gaps, and
  // the record's texts are collected from the items.
  if (record.Items.empty()) {
    record.Packmittel = packmittel;
    record.Boveda = boveda;
    return;
  }
  DistinctText all_packmittel;
  DistinctText all_boveda;
  for (auto& item : record.Items) {
    // An unsplit line takes the request's value for each text it lacks, before it is added to the
    // record's collection, so the default shows up there too.
    if (item.Packages.empty()) {
      if (item.Packmittel.empty()) item.Packmittel = packmittel;
      if (item.Boveda.empty()) item.Boveda = boveda;
      all_packmittel.Add(item.Packmittel);
      all_boveda.Add(item.Boveda);
      continue;
    }
    DistinctText item_packmittel;
    DistinctText item_boveda;
    for (auto& package : item.Packages) {
      if (package.Packmittel.empty()) package.Packmittel = packmittel;
      if (package.Boveda.empty()) package.Boveda = boveda;
      item_packmittel.Add(package.Packmittel);
      item_boveda.Add(package.Boveda);
      all_packmittel.Add(package.Packmittel);
      all_boveda.Add(package.Boveda);
    }
    // A split line's own texts are replaced by what its packages hold: "A", "B", "A" gives "A, B".
    item.Packmittel = item_packmittel.Joined();
    item.Boveda = item_boveda.Joined();
  }
  record.Packmittel = all_packmittel.Joined();
  record.Boveda = all_boveda.Joined();
}

// The number of packages: counted from the items once any line is split, else as the request says.
int packageCount(const std::vector<RecordItem>& items, int requested) {
  const bool split = std::any_of(items.begin(), items.end(), [](const RecordItem& i) { return !i.Packages.empty(); });
  if (!split) return requested;
  int count = 0;
  // Once one line is split, an unsplit line counts as one package: a line of three packages beside
  // two unsplit ones makes 5, whatever number was requested.
  for (const auto& item : items) count += item.Packages.empty() ? 1 : static_cast<int>(item.Packages.size());
  return count;
}

// Whether a record may be filed: a record with weight names a mass for every line and package and
// passes the release check. Records without weight are filed as they are.
veltrano::Error checkFiling(const Record& record, std::size_t lines) {
  if (!record.HasWeight()) return {};
  if (record.Items.empty() && lines >= 2) return atOrder(kCodeItemWeightMissing, record.Order, 1);
  int position = 0;
  for (const auto& item : record.Items) {
    ++position;
    const bool unweighed_package =
        std::any_of(item.Packages.begin(), item.Packages.end(), [](const RecordPackage& p) { return !p.MeasuredSet; });
    if (!item.MeasuredSet || unweighed_package) return atOrder(kCodeItemWeightMissing, record.Order, position);
  }
  // Must follow the loop: the item check skips items without a mass, so a missing one would pass
  // unnoticed here.
  return CheckRelease(record);
}

}  // namespace

// Returns the record as filed, the one filed earlier for the same capture, or, for a rehearsal,
// the record as it would be handed to the append.
Result<weighing::Record> Service::Record(const Context& ctx, const tenant::ID& t, const RecordRequest& request) const {
  if (auto err = requireTenant(t)) return Fail(err);
  const OrderNumber& number = request.Order;
  if (number.IsZero()) return Fail(Error(kCodeMalformed));
  const Confirmation& confirmation = request.Confirmation;
  if (confirmation.IsZero()) return Fail(atOrder(kCodeNotConfirmed, number));

  // Comes before the freshness check so that a repeated submission still gets its filed record
  // after the confirmation has expired.
  auto replay = captureReplay(ctx, t, request);
  if (!replay) return Fail(replay.error());
  if (replay->Replayed) return std::move(replay->Record);

  // One reading of the clock serves both the freshness check and RecordedAt.
  const time::Time now = deps_.Clock->Now();
  if (auto err = confirmation.CheckFreshness(now)) return Fail(detail::withOrder(err, number));
  if (confirmation.Operator().IsZero()) return Fail(atOrder(kCodeOperatorMissing, number));
  const Measurement& m = confirmation.Measurement();
  if (auto err = m.Validate()) return Fail(detail::withOrder(err, number));
  if (request.PackageCount < 0) return Fail(atOrder(kCodeMalformed, number));

  // Holds the refusal back instead of returning it at once, so that the capture can be looked up
  // again first. Finding no record is the normal case and leaves it empty; any other read failure
  // is kept here too.
  veltrano::Error recorded;
  if (auto latest = deps_.Protocols->Latest(ctx, t, number)) {
    if (!request.Replace) {
      Error e = atOrder(kCodeAlreadyRecorded, number);
      e.Measured = latest->Measured;
      e.RecordedAt = latest->RecordedAt;
      recorded = e;
    }
  } else if (!errors::Is(latest.error(), kErrNoProtocolRecord)) {
    recorded = errors::Errorf("weighing: reading the protocol: %w", latest.error());
  }
  if (recorded) {
    // Another submission under the same capture may have filed in the meantime.
    if (request.Capture) {
      auto again = captureReplay(ctx, t, request);
      if (!again) return Fail(again.error());
      if (again->Replayed) return std::move(again->Record);
    }
    return Fail(recorded);
  }

  auto order = readOrder(*deps_.Orders, ctx, t, number);
  if (!order) return Fail(order.error());
  const Target target = TargetOf(order->Items);
  auto comparison = Compare(target, m, request.Tolerance);
  if (!comparison) return Fail(detail::withOrder(comparison.error(), number));
  auto items = buildItems(*order, request, m);
  if (!items) return Fail(detail::withOrder(items.error(), number));

  // A split order must be filed line by line.
  if (items->empty() && m.HasWeight()) {
    const auto split =
        std::find_if(order->Items.begin(), order->Items.end(), [](const Item& i) { return !i.Packages.empty(); });
    if (split != order->Items.end()) {
      // The iterator distance counts from 0 and line numbers from 1, hence the added one.
      return Fail(atOrder(kCodeItemWeightMissing, number, static_cast<int>(split - order->Items.begin()) + 1));
    }
  }

  weighing::Record record;
  record.Order = number;
  record.RecordedAt = now;
  record.Operator = confirmation.Operator();
  record.Source = m.Source();
  record.Customer = order->Customer;
  record.Kind = order->Kind();
  // Without a weight the mass is stored as zero; HasWeight on the record tells this from a real
  // measurement.
  record.Measured = m.HasWeight() ? m.Mass() : Mass();
  record.Comparison = *comparison;
  // Has to read the items before they are moved into the record below.
  record.PackageCount = packageCount(*items, request.PackageCount);
  record.ProductName = std::string(text::TrimSpace(request.ProductName));
  record.Items = std::move(*items);
  // Works on record.Items, so it has to come after the move.
  completePackaging(record, request);

  // Runs for rehearsals too, so they meet the same refusals as a real filing.
  if (auto err = checkFiling(record, order->Items.size())) return Fail(err);

  if (!request.Rehearsal) {
    if (request.BeforeAppend) {
      if (auto err = request.BeforeAppend(ctx)) return Fail(err);
    }
    auto stored = appendRecord(ctx, t, record, request);
    if (!stored) return Fail(errors::Errorf("weighing: appending the protocol: %w", stored.error()));
    // The stored record replaces the local one, whose Revision is not set in this function; a
    // rehearsal therefore returns revision 0.
    record = std::move(*stored);
  }
  // Placed last so that a failed check or append does not hand the measurement on. Captures from a
  // workstation are left out.
  if (deps_.Pan && !request.Capture) deps_.Pan->Accept(m);
  return record;
}

}  // namespace veltrano::weighing
