/*
 * Limits how long shipping data and operator names are kept. A policy maps a label's age to keep,
 * compact or delete; the sweeper applies it first to stored labels and then to recovery entries,
 * counting each outcome instead of stopping at a failed write. The operator log is separate: it
 * counts shipments per name and drops old rows while recording, so no sweep is needed for it.
 * Times are passed in by the caller, and each tenant is validated before storage is touched.
 */
#include "server/internal/domain/shipping/retention.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "server/internal/personname/personname.h"

namespace veltrano::shipping {

namespace {

// 180 days, used when the caller passes a zero or negative age.
constexpr time::Duration kDefaultOperatorAge = std::chrono::hours(24 * 180);

// Stored without a document, a tracking number or an address: the purchase is still under way.
bool isClaim(const Label& l) { return l.Tracking.empty() && l.URL.empty() && l.PDF.empty(); }

// Refuses what a reader could not see or what would break a line: undecodable input, control and
// format characters, surrogates, and the line and paragraph separators.
bool usableRune(char32_t r) {
  return r != text::kRuneError && !text::IsControl(r) && !text::IsFormat(r) && (r < 0xD800 || r > 0xDFFF) &&
         r != U'\u2028' && r != U'\u2029';
}

}  // namespace

std::string String(RetentionAction a) {
  switch (a) {
    case RetentionAction::kCompact: return "compact";
    case RetentionAction::kDelete: return "delete";
    default: return "keep";
  }
}

// Zero or negative ages take the defaults, and a marker never expires before its payload. Payload
// 90 days with Marker 30 days becomes 90 and 90, so labels go from kept straight to deleted.
RetentionPolicy RetentionPolicy::Normalized() const {
  const RetentionPolicy defaults = DefaultRetention();
  RetentionPolicy p = *this;
  if (p.Payload <= time::Duration::zero()) p.Payload = defaults.Payload;
  if (p.Marker <= time::Duration::zero()) p.Marker = defaults.Marker;
  if (p.Marker < p.Payload) p.Marker = p.Payload;
  return p;
}

// With Payload 30 and Marker 90 days, a label aged 10 days is kept, one aged exactly 30 is
// compacted and one aged exactly 90 is deleted. A missing or future creation time gives no usable
// age: such a label is never deleted, but its payload goes at once.
RetentionAction RetentionPolicy::Decide(time::Time now, const Label& label) const {
  const RetentionPolicy p = Normalized();
  if (!label.CreatedAt.IsZero() && !label.CreatedAt.After(now)) {
    const time::Duration age = now.Sub(label.CreatedAt);
    if (age >= p.Marker) return RetentionAction::kDelete;
    if (age < p.Payload) return RetentionAction::kKeep;
  }
  // A label already reduced to its marker has no payload left, so later sweeps keep it without
  // writing it again.
  return label.HasPayload() ? RetentionAction::kCompact : RetentionAction::kKeep;
}

// Label storage is required; without a recovery repository the sweep covers labels only.
Result<Sweeper> NewSweeper(std::shared_ptr<RetentionLabelRepository> labels,
                           std::shared_ptr<RecoveryRepository> recovery, time::Duration payload,
                           time::Duration marker) {
  if (!labels) return Fail(errors::New("shipping: retention sweep needs label storage"));
  Sweeper s;
  s.labels_ = std::move(labels);
  s.recovery_ = std::move(recovery);
  s.policy_ = RetentionPolicy{payload, marker}.Normalized();
  return s;
}

Result<SweepReport> Sweeper::Sweep(const Context& ctx, const tenant::ID& tenant, time::Time now) const {
  if (veltrano::Error err = tenant.Validate()) return Fail(detail::Internal("", err));
  auto labels = labels_->List(ctx, tenant);
  if (!labels) return Fail(detail::Internal("", labels.error()));

  SweepReport r;
  // A write that lost to a concurrent change keeps the label for the next sweep to decide.
  auto count = [](const veltrano::Error& err, std::int64_t& done, std::int64_t& kept, std::int64_t& failed) {
    if (!err) {
      ++done;
    } else if (errors::Is(err, kErrLabelChanged)) {
      ++kept;
    } else {
      ++failed;
    }
  };
  for (const Label& l : *labels) {
    switch (policy_.Decide(now, l)) {
      case RetentionAction::kCompact:
        // The revision comes from the listing above, so a label changed since then is not
        // overwritten with a marker made from the old copy.
        count(labels_->StoreIfUnchanged(ctx, tenant, l.Marker(now), l.Revision), r.Compacted, r.Kept, r.Failed);
        break;
      case RetentionAction::kDelete:
        count(labels_->DeleteIfUnchanged(ctx, tenant, l.Order, l.Revision), r.Deleted, r.Kept, r.Failed);
        break;
      default: ++r.Kept;
    }
  }

  if (!recovery_) return r;
  auto entries = recovery_->Pending(ctx, tenant);
  if (!entries) {
    // An unreadable entry list counts as one failure, so the label counts already gathered are
    // still returned.
    ++r.RecoveryFailed;
    return r;
  }
  for (const Label& e : *entries) {
    // Checked before the policy, so a claim is kept at any age; deleting it here would free an
    // order whose purchase may be under way.
    if (isClaim(e)) {
      ++r.RecoveryKept;
      continue;
    }
    switch (policy_.Decide(now, e)) {
      case RetentionAction::kCompact:
        if (recovery_->Retain(ctx, tenant, e.Marker(now))) {
          ++r.RecoveryFailed;
        } else {
          ++r.RecoveryCompacted;
        }
        break;
      case RetentionAction::kDelete:
        if (recovery_->Release(ctx, tenant, e.Order)) {
          ++r.RecoveryFailed;
        } else {
          ++r.RecoveryDeleted;
        }
        break;
      default: ++r.RecoveryKept;
    }
  }
  return r;
}

// Trims, then refuses the whole name on one bad character rather than dropping it. The limit
// counts characters, not bytes, and a name of exactly kMaxOperatorNameRunes passes.
std::optional<std::string> NormalizeOperatorName(std::string_view text) {
  const std::string_view name = text::TrimSpace(text);
  if (name.empty()) return std::nullopt;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < name.size();) {
    const text::DecodedRune d = text::DecodeRune(name, i);
    if (!usableRune(d.rune) || ++runes > kMaxOperatorNameRunes) return std::nullopt;
    i += static_cast<std::size_t>(d.size);
  }
  return std::string(name);
}

bool SameOperatorName(std::string_view a, std::string_view b) { return personname::Fold(a) == personname::Fold(b); }

OperatorLog NewOperatorLog(std::shared_ptr<OperatorLogRepository> repo) { return OperatorLog(std::move(repo)); }

// False without an error means that nothing was counted: the name was unusable or the table was
// full. Storage trouble comes back as an error.
Result<bool> OperatorLog::Record(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                 time::Duration maxAge, time::Time now) const {
  if (veltrano::Error err = tenant.Validate()) return Fail(detail::Internal("", err));
  const std::optional<std::string> normalized = NormalizeOperatorName(name);
  if (!normalized) return false;
  if (maxAge <= time::Duration::zero()) maxAge = kDefaultOperatorAge;

  // The store may run the change more than once: it reads only its argument and sets recorded anew.
  bool recorded = false;
  auto updated = repo_->Update(ctx, tenant, [&](std::vector<OperatorRow> rows) {
    std::vector<OperatorRow> young;
    young.reserve(rows.size() + 1);
    for (const OperatorRow& row : rows) {
      // A row without a time or with a future one has no usable age and stays. A row aged exactly
      // maxAge stays as well.
      if (row.LastAt.IsZero() || row.LastAt.After(now) || now.Sub(row.LastAt) <= maxAge) young.push_back(row);
    }
    recorded = true;
    for (OperatorRow& row : young) {
      if (!SameOperatorName(row.Name, *normalized)) continue;
      ++row.Shipments;
      // Moves forward only, so a shipment recorded late still counts but does not make the row
      // look older.
      if (now.After(row.LastAt)) row.LastAt = now;
      return young;
    }
    // Checked after ageing and after the search: expired rows free their places first, and a known
    // name is still counted in a full table.
    if (young.size() >= kMaxOperators) {
      // A full table stays exactly as stored, unaged.
      recorded = false;
      return rows;
    }
    young.push_back(OperatorRow{*normalized, 1, now});
    return young;
  });
  if (!updated) return Fail(detail::Internal("", updated.error()));
  return recorded;
}

// The caller decides on the permission; a refusal comes before the names are read.
Result<std::vector<OperatorRow>> OperatorLog::All(const Context& ctx, const tenant::ID& tenant, bool allowed) const {
  if (veltrano::Error err = tenant.Validate()) return Fail(detail::Internal("", err));
  if (!allowed) return Fail(Error("authz.forbidden").ToError());
  auto rows = repo_->Operators(ctx, tenant);
  if (!rows) return Fail(detail::Internal("", rows.error()));
  std::vector<std::pair<std::string, OperatorRow>> keyed;
  keyed.reserve(rows->size());
  // Folds each name once here instead of at every comparison of the sort.
  for (OperatorRow& row : *rows) keyed.emplace_back(personname::Fold(row.Name), std::move(row));
  // Most shipments first, equal counts by folded name; rows equal in both keep the order the store
  // gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Shipments != b.second.Shipments) return a.second.Shipments > b.second.Shipments;
    return a.first < b.first;
  });
  std::vector<OperatorRow> out;
  out.reserve(keyed.size());
  for (auto& [fold, row] : keyed) out.push_back(std::move(row));
  return out;
}

}  // namespace veltrano::shipping
