/*
 * Keeps the package splits of an order as a list of changes in one stored document, found by
 * tenant and order number. changeOf and splitOf translate between the domain split and its JSON
 * form, which holds masses as whole milligrams and the time in UTC. Current is the last entry of
 * History, so both read the document the same way. Writing goes through Update, which reads,
 * decides and appends inside one transaction; Record is an Update whose decision ignores the
 * current split.
 */
#include "server/internal/repository/packagesplits/packagesplits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/repository/internal/history/history.h"

namespace veltrano::repository::packagesplits {
namespace {

struct position {
  std::int64_t line = 0;
  std::string name;
  std::int64_t targetMg = 0;
  std::vector<std::int64_t> packagesMg;  // always written, [] without packages

  static void JsonFields(json::Fields<position>& f) {
    f.Field("line", &position::line);
    f.Field("name", &position::name);
    f.Field("targetMg", &position::targetMg);
    f.Field("packagesMg", &position::packagesMg);
  }
};

// The field names are the stored format, so renaming one would lose the value in documents already
// written. Empty positions and names are left out while the time is always written: a change with
// nothing else is stored as an object holding only changedAt.
struct change {
  std::vector<position> positions;
  std::string changedBy;
  std::string changedByName;
  time::Time changedAt;

  static void JsonFields(json::Fields<change>& f) {
    f.Field("positions", &change::positions, json::kOmitEmpty);
    f.Field("changedBy", &change::changedBy, json::kOmitEmpty);
    f.Field("changedByName", &change::changedByName, json::kOmitEmpty);
    f.Field("changedAt", &change::changedAt);
  }
};

change changeOf(const weighing::PackageSplit& s) {
  change c;
  for (const auto& p : s.Positions) {
    // Filled by position, so the order must match the fields of position: line and targetMg are
    // both integers, and swapping them would still compile.
    position out{p.Line, p.Name, p.Target.Milligrams(), {}};
    for (const auto& pkg : p.Packages) out.packagesMg.push_back(pkg.Milligrams());
    c.positions.push_back(std::move(out));
  }
  c.changedBy = s.ChangedBy;
  c.changedByName = s.ChangedByName;
  c.changedAt = s.ChangedAt.UTC();
  return c;
}

weighing::PackageSplit splitOf(const change& c) {
  weighing::PackageSplit s;
  for (const auto& p : c.positions) {
    weighing::PositionSplit out;
    out.Line = static_cast<int>(p.line);
    out.Name = p.name;
    out.Target = weighing::Mass(p.targetMg);
    for (std::int64_t mg : p.packagesMg) out.Packages.emplace_back(mg);
    s.Positions.push_back(std::move(out));
  }
  s.ChangedBy = c.changedBy;
  s.ChangedByName = c.changedByName;
  s.ChangedAt = c.changedAt;
  return s;
}

// Takes the store as a parameter so that History can read from store_ and Update from its
// transaction.
Result<history::Snapshot<change>> read(const Context& ctx, store::Store& s, const tenant::ID& tenant,
                                       const weighing::OrderNumber& order) {
  return history::Read<change>(ctx, s, tenant, store::kOrderPackageSplits, order.String());
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("packagesplits: nil store");
}

Result<std::vector<weighing::PackageSplit>> Repository::History(const Context& ctx, const tenant::ID& tenant,
                                                                const weighing::OrderNumber& order) const {
  auto snap = read(ctx, *store_, tenant, order);
  if (!snap) return Fail(snap.error());
  std::vector<weighing::PackageSplit> out;
  out.reserve(snap->Changes.size());
  for (const auto& c : snap->Changes) out.push_back(splitOf(c));
  return out;
}

Result<weighing::PackageSplit> Repository::Current(const Context& ctx, const tenant::ID& tenant,
                                                   const weighing::OrderNumber& order) const {
  auto all = History(ctx, tenant, order);
  if (!all) return Fail(all.error());
  if (all->empty()) return weighing::PackageSplit{};
  return std::move(all->back());
}

Result<weighing::PackageSplit> Repository::Update(const Context& ctx, const tenant::ID& tenant,
                                                  const weighing::OrderNumber& order, const Decide& decide) const {
  // Refuses a missing tenant before a transaction is opened or decide is called.
  if (Error err = store::RequireTenant(tenant)) return Fail(err);
  // Set inside the transaction body, where a repeated run overwrites it, and returned only if the
  // transaction succeeds.
  weighing::PackageSplit answer;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto snap = read(ctx, tx, tenant, order);
    if (!snap) return snap.error();
    // splitOf makes a copy, so current stays valid when the snapshot is moved into Append.
    weighing::PackageSplit current = snap->Changes.empty() ? weighing::PackageSplit{} : splitOf(snap->Changes.back());
    auto decision = decide(current);
    if (!decision) return decision.error();
    if (!decision->Changed) {
      answer = std::move(current);
      return Error();
    }
    change next = changeOf(decision->Next);
    // Taken before next is moved away. Going through the stored form gives the caller what a later
    // read gives, with the time in UTC.
    weighing::PackageSplit stored = splitOf(next);
    // Append gets the same snapshot that decide judged, so the new change follows the split the
    // decision was based on.
    if (Error e = history::Append(ctx, tx, tenant, store::kOrderPackageSplits, order.String(), std::move(*snap),
                                  std::move(next))) {
      return e;
    }
    answer = std::move(stored);
    return Error();
  });
  if (err) return Fail(err);
  return answer;
}

Result<weighing::PackageSplit> Repository::Record(const Context& ctx, const tenant::ID& tenant,
                                                  const weighing::OrderNumber& order,
                                                  const weighing::PackageSplit& split) const {
  return Update(ctx, tenant, order, [&](const weighing::PackageSplit&) -> Result<Decision> {
    // Changed is always true here, so even a split equal to the current one is appended.
    return Decision{split, true};
  });
}

}  // namespace veltrano::repository::packagesplits
