/*
 * Decides which stored records have outlived their use and deletes them, collection by collection.
 * A table maps collection names to bounds, and plug-ins add theirs through DecidePlugin before
 * sweeping starts. Sweep looks up the bound of a collection, reads that collection page by page,
 * lets Prune choose IDs from the finished list and then deletes them. A failed listing or delete
 * is noted and the sweep moves on, so the returned error and the counts have to be read together.
 */
#include "server/internal/store/retention/retention.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/panic.h"

namespace veltrano::store::retention {
namespace {

// Built on the first call and then shared by the whole process; additions take no lock, so they
// belong to program start. An empty Bound{} means "decided: keep for good", a missing entry means
// "no decision"; Sweep skips both.
std::map<std::string, Bound>& bounds() {
  static std::map<std::string, Bound> table = {
      {kShippingLabels.String(), Bound{180 * kDay, 0, "", ""}},
      {kShippingLabelRecovery.String(), Bound{180 * kDay, 0, "", ""}},
      {kShippingOperatorLog.String(), Bound{180 * kDay, 0, "", ""}},
      {kOrderLocks.String(), Bound{std::chrono::hours(1), 0, "", ""}},
      {kFeatureLeases.String(), Bound{std::chrono::hours(2), 0, "", ""}},
      {kDayRollups.String(), Bound{400 * kDay, 0, "analytics-day:", ""}},
      {kPrintLog.String(), Bound{time::Duration(0), 500, "pl-", ""}},
      {kZeredivaWrites.String(), Bound{30 * kDay, 0, "job:", ""}},
      {kOrderCache.String(), Bound{30 * kDay, 0, "", ":part-"}},
      {kOfficeCache.String(), Bound{30 * kDay, 0, "", ""}},
      // Kept for good: the pharmacy's own records.
      {kSettings.String(), Bound{}},
      {kProducts.String(), Bound{}},
      {kProductTypes.String(), Bound{}},
      {kConsumables.String(), Bound{}},
      {kStations.String(), Bound{}},
      {kStaff.String(), Bound{}},
      {kNetworkPairing.String(), Bound{}},
      {kPharmacyLogo.String(), Bound{}},
      {kBatches.String(), Bound{}},
      {kPluginActivation.String(), Bound{}},
      {kTutorialProgress.String(), Bound{}},
      {kAppearancePreferences.String(), Bound{}},
      {kServerUpdateSchedule.String(), Bound{}},
      {kProtocol.String(), Bound{}},
      {kOrderIntakeApprovals.String(), Bound{}},
      {kOrderPatientNames.String(), Bound{}},
      {kOrderPackageSplits.String(), Bound{}},
  };
  return table;
}

class documentsSweepStore : public SweepStore {
 public:
  explicit documentsSweepStore(std::shared_ptr<Documents> docs) : docs_(std::move(docs)) {}
  Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Collection& c, std::string_view id) override {
    return docs_->Delete(ctx, pharmacy, c, id);
  }
  Result<Page> List(const Context& ctx, const tenant::ID& pharmacy, const Collection& c, const ListQuery& q) override {
    return docs_->List(ctx, pharmacy, c, q);
  }

 private:
  std::shared_ptr<Documents> docs_;
};

// The defaults have to come before the comparison: {Payload 0, Marker 3 days} first becomes 7 and
// 3 days, then 7 and 7. Compared first, Marker would stay at 3 days, below Payload.
LabelPolicy normalise(LabelPolicy p) {
  if (p.Payload <= time::Duration(0)) p.Payload = 7 * kDay;
  if (p.Marker <= time::Duration(0)) p.Marker = 180 * kDay;
  if (p.Marker < p.Payload) p.Marker = p.Payload;
  return p;
}

}  // namespace

std::shared_ptr<SweepStore> SweepStoreOf(std::shared_ptr<Documents> documents) {
  if (documents == nullptr) return nullptr;
  return std::make_shared<documentsSweepStore>(std::move(documents));
}

Error DecidePlugin(const Collection& collection, const Bound& bound) {
  if (!collection.String().starts_with(kPluginPrefix)) {
    return errors::Errorf("retention: %s is not a plugin collection", collection.String());
  }
  // emplace leaves an existing entry untouched, so the first decision stands and a second is
  // refused even when it is equal.
  auto [it, inserted] = bounds().emplace(collection.String(), bound);
  if (!inserted) return errors::Errorf("retention: %s already has a retention decision", collection.String());
  return Error();
}

std::optional<Bound> BoundOf(const Collection& collection) {
  auto it = bounds().find(collection.String());
  if (it == bounds().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Bound::Prune(const std::vector<Record>& records, time::Time now) const {
  std::vector<std::string> out;
  if (Unbounded() || records.empty()) return out;
  std::vector<Record> sorted = records;

  // Ages are copied before a record is changed, so the result does not depend on the listing
  // order. With the marker ":part-", a 40-day-old "order-1:part-1" whose head "order-1" is 10 days
  // old is judged as 10 days old.
  if (!PartMarker.empty()) {
    std::unordered_map<std::string, time::Time> ages;
    for (const Record& r : sorted) ages[r.ID] = r.Age();
    for (Record& r : sorted) {
      const std::size_t at = r.ID.rfind(PartMarker);
      if (at == std::string::npos || at == 0) continue;
      auto head = ages.find(r.ID.substr(0, at));
      if (head != ages.end() && head->second.After(r.Age())) r.UpdatedAt = head->second;
    }
  }

  // Newest first, so that the count limit below spares the newest records.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Record& a, const Record& b) { return a.Age().After(b.Age()); });

  int kept = 0;
  for (const Record& r : sorted) {
    if (!Owns.empty() && !r.ID.starts_with(Owns)) continue;
    const time::Time age = r.Age();
    // Without a time there is nothing to judge: the record stays, even past MaxEntries.
    if (age.IsZero()) {
      ++kept;
      continue;
    }
    if (MaxEntries > 0 && kept >= MaxEntries) {
      out.push_back(r.ID);
      continue;
    }
    // Strictly greater: a record exactly MaxAge old stays.
    if (MaxAge > time::Duration(0) && now.Sub(age) > MaxAge) {
      out.push_back(r.ID);
      continue;
    }
    ++kept;
  }
  return out;
}

Sweeper NewSweeper(std::shared_ptr<SweepStore> store) {
  if (store == nullptr) throw Panic("retention.NewSweeper: nil store");
  return Sweeper(std::move(store));
}

// Null documents give a null sweep store, so this overload ends in the same panic.
Sweeper NewSweeper(std::shared_ptr<Documents> documents) { return NewSweeper(SweepStoreOf(std::move(documents))); }

std::pair<Report, Error> Sweeper::Sweep(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                                        LabelPolicy policy) const {
  Report report;
  if (Error e = pharmacy.Validate()) return {report, errors::Errorf("retention: sweep: %w", e)};
  policy = normalise(policy);

  std::vector<Error> errs;
  for (const Collection& c : AllCollections()) {
    std::optional<Bound> bound = BoundOf(c);
    if (!bound || bound->Unbounded()) continue;
    // Replaces the 180 days of the table, whose entries for these two collections are still
    // needed: without them the check above would skip both.
    if (c == kShippingLabels || c == kShippingLabelRecovery) bound = Bound{policy.Marker, 0, "", ""};

    std::vector<Record> records;
    ListQuery q{kPageSize, "", false, {}};
    Error listErr;
    while (true) {
      auto page = store_->List(ctx, pharmacy, c, q);
      if (!page) {
        listErr = errors::Errorf("retention: list %s: %w", c.String(), page.error());
        break;
      }
      for (const store::Record& r : page->Records) records.push_back(Record{r.ID, r.CreatedAt, r.UpdatedAt});
      if (page->NextCursor.empty()) break;
      q.After = page->NextCursor;
    }
    // An incomplete listing is neither counted nor pruned. A part whose head was on an unread page
    // would otherwise be judged by its own age and could be deleted too early.
    if (listErr) {
      errs.push_back(listErr);
      continue;
    }

    report.Scanned += static_cast<std::int64_t>(records.size());
    for (const std::string& id : bound->Prune(records, now)) {
      if (Error e = store_->Delete(ctx, pharmacy, c, id)) {
        errs.push_back(errors::Errorf("retention: delete %s/%q: %w", c.String(), id, e));
        continue;
      }
      ++report.Deleted;
    }
  }
  return {report, errors::Join(std::move(errs))};
}

}  // namespace veltrano::store::retention
