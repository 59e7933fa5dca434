/*
 * Matches order lines to released batches and assigns whole packages, and also totals the batch
 * list for a day. Batches are verified and sorted once into a shelf, and the packages left on it
 * become a stock count by batch number. Orders are then planned in turn, each on its own copy of
 * that count, which replaces the shared one only if the order got matches. With declines
 * respected, this pass repeats on the same shelf until no planned order is declined. The batches
 * are only read, and shelf entries point into the caller's vector, which must stay unchanged
 * during the call.
 */
#include "server/internal/domain/batchproduction/planning.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace veltrano::batchproduction {

std::string Customer::FullName() const {
  std::string joined = std::string(text::TrimSpace(FirstName)) + " " + std::string(text::TrimSpace(LastName));
  // The outer trim removes the joining blank when one part is missing: "Ann" and "" join to "Ann "
  // and come out as "Ann".
  return std::string(text::TrimSpace(joined));
}

namespace detail {

namespace {

// Upper bound for one line, 10 kg in milligrams. Since a fill weight is at least 1 mg when it
// divides, the package count stays within this bound too and fits the int casts in planItem.
inline constexpr std::int64_t kMaxLineMg = 10'000'000;

// The trimmed text, or nothing when it is longer than bound UTF-16 code units.
std::optional<std::string> bounded(std::string_view s, std::size_t bound) {
  const std::string_view t = text::TrimSpace(s);
  if (text::UTF16Len(t) > bound) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Normalises a line the same way IdentityOfProduct does a batch, so Matches can compare with plain
// equality. Nothing comes back for an amount outside 1 to kMaxLineMg or for an overlong text, and
// planOne then refuses the whole order.
std::optional<Identity> IdentityOfLine(const OrderItem& item) {
  if (item.Grams.Count() <= 0 || item.Grams.Count() > kMaxLineMg) return std::nullopt;
  auto name = bounded(item.Name, 300);
  auto id = bounded(item.ProductID, 128);
  auto key = bounded(item.ProductKey, 200);
  auto pzn = bounded(item.PZN, 64);
  if (!name || !id || !key || !pzn) return std::nullopt;
  Identity out;
  out.PZN = DigitsOf(*pzn);
  // A PZN with text but no digits refuses the line; otherwise it would count as absent and the
  // line could match on a weaker field.
  if (!pzn->empty() && out.PZN.empty()) return std::nullopt;
  out.ID = std::move(*id);
  out.Key = text::ToLower(*key);
  out.Name = FoldProductName(*name);
  if (out.PZN.empty() && out.ID.empty() && out.Key.empty() && out.Name.empty()) return std::nullopt;
  return out;
}

Identity IdentityOfProduct(const Product& product) {
  Identity out;
  out.PZN = DigitsOf(product.PZN);
  out.ID = std::string(text::TrimSpace(product.ID));
  out.Key = text::ToLower(text::TrimSpace(product.Key));
  out.Name = FoldProductName(product.Name);
  return out;
}

// Example: equal PZNs with different keys do not match, while a line with only a PZN and a batch
// with only an ID share no strong pair and fall back to the folded name.
bool Matches(const Identity& line, const Identity& batch) {
  // Every strong pair present on both sides must agree; names decide only when no strong pair is shared.
  bool shared = false;
  for (auto field : {&Identity::PZN, &Identity::ID, &Identity::Key}) {
    const std::string& a = line.*field;
    const std::string& b = batch.*field;
    if (a.empty() || b.empty()) continue;
    if (a != b) return false;
    shared = true;
  }
  if (shared) return true;
  // Two empty names are equal, so without the emptiness check unnamed records would match each
  // other.
  return !line.Name.empty() && line.Name == batch.Name;
}

}  // namespace detail

namespace {

using detail::Identity;

struct Entry {
  const Batch* batch;
  Identity identity;
  bool claimed;   // released
  bool verified;  // the release allows use
  bool usable;    // verified, not expired, at least one package left
};

using Stock = std::map<std::string, int>;  // packages not yet planned in this pass, by batch number

// Verified once per call; first expiring first, then oldest, then by number.
std::vector<Entry> shelfOf(const tenant::ID& pharmacy, const std::vector<Batch>& batches, const Verifiers& verifiers,
                           time::Time now) {
  std::vector<Entry> shelf;
  shelf.reserve(batches.size());
  for (const Batch& b : batches) {
    Entry e{&b, detail::IdentityOfProduct(b.Product), b.Status == Status::kReleased, false, false};
    // The release check runs only for released batches. An entry claimed but not verified lets
    // planItem report a failed release instead of a missing product.
    e.verified = e.claimed && VerifyRelease(pharmacy, verifiers, b).AllowsUse();
    e.usable = e.verified && !b.Expired(now) && b.Remaining() >= 1;
    shelf.push_back(std::move(e));
  }
  std::stable_sort(shelf.begin(), shelf.end(), [](const Entry& x, const Entry& y) {
    if (x.batch->UsableUntil != y.batch->UsableUntil) return x.batch->UsableUntil < y.batch->UsableUntil;
    if (x.batch->CreatedAt != y.batch->CreatedAt) return x.batch->CreatedAt < y.batch->CreatedAt;
    return x.batch->Nr.String() < y.batch->Nr.String();
  });
  return shelf;
}

// Holds usable entries only. Lookups with operator[] in planItem and draw stay within these,
// because candidates are usable too.
Stock stockOf(const std::vector<Entry>& shelf) {
  Stock stock;
  for (const Entry& e : shelf) {
    if (e.usable) stock[e.batch->Nr.String()] = e.batch->Remaining();
  }
  return stock;
}

struct LineOutcome {
  std::vector<Match> matches;
  std::string code;
};

// Takes greedily in the given order and lowers the stock as it goes: needing 5 from batches with 3
// and 4 left gives 3 and 2, with 0 and 2 remaining. Callers check beforehand that the batches
// suffice. The line number is left at 0 for planOne to fill in.
std::vector<Match> draw(const std::vector<const Entry*>& chosen, int needed, Stock& stock) {
  std::vector<Match> out;
  for (const Entry* e : chosen) {
    if (needed <= 0) break;
    int& left = stock[e->batch->Nr.String()];
    const int take = std::min(needed, left);
    if (take <= 0) continue;
    left -= take;
    needed -= take;
    out.push_back(Match{e->batch->Nr, e->batch->StorageLocation, e->batch->Product.Name, 0, take, left});
  }
  return out;
}

// Whether fill weight divides the amount into whole packages; a record without a fill weight never does.
bool divides(const Batch& b, std::int64_t amount) {
  // The test for a positive weight must come first, as it keeps the remainder from dividing by
  // zero.
  return b.FillWeight.Count() > 0 && amount % b.FillWeight.Count() == 0;
}

// Plans one line completely or not at all: stock changes only in draw, which runs once enough
// packages are known to be there, so a returned code means the stock is untouched.
LineOutcome planItem(const Identity& line, std::int64_t amount, const std::optional<Nr>& preferred,
                     const std::vector<Entry>& shelf, Stock& stock) {
  std::vector<const Entry*> candidates;
  bool claimed = false;
  bool verified = false;
  for (const Entry& e : shelf) {
    if (!detail::Matches(line, e.identity)) continue;
    claimed = claimed || e.claimed;
    verified = verified || e.verified;
    if (e.usable) candidates.push_back(&e);
  }
  // A line with a preferred batch is served from that batch or refused; other matching batches do
  // not stand in for it.
  if (preferred) {
    auto it =
        std::find_if(candidates.begin(), candidates.end(), [&](const Entry* e) { return e->batch->Nr == *preferred; });
    if (it == candidates.end()) return {{}, std::string(kCodePlanInsufficientStock)};
    candidates = {*it};
  }
  if (candidates.empty()) {
    // The code names the furthest state a matching batch reached: verified but expired or sold out
    // is a stock problem, released but not verified an integrity problem, and merely open counts
    // as no match.
    if (verified) return {{}, std::string(kCodePlanInsufficientStock)};
    if (claimed) return {{}, std::string(kCodePlanReleaseIntegrityInvalid)};
    return {{}, std::string(kCodePlanNoMatch)};
  }
  // A line known only by name can match batches of different products, such as two with the same
  // name but PZNs 1 and 2. Such a line is refused rather than served from whichever expires first.
  const Identity& first = candidates.front()->identity;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Identity& other = candidates[i]->identity;
    for (auto field : {&Identity::PZN, &Identity::ID, &Identity::Key}) {
      const std::string& a = first.*field;
      const std::string& b = other.*field;
      if (!a.empty() && !b.empty() && a != b) return {{}, std::string(kCodePlanAmbiguousProduct)};
    }
  }
  // One batch that covers the line alone wins before packages are gathered from several.
  for (const Entry* e : candidates) {
    if (!divides(*e->batch, amount)) continue;
    // For 15000 mg and packages of 5000 mg this is 3. A batch with 2 left is passed over here even
    // if it expires first.
    const std::int64_t needed = amount / e->batch->FillWeight.Count();
    if (stock[e->batch->Nr.String()] >= needed) return {draw({e}, static_cast<int>(needed), stock), {}};
  }
  // Groups of one package size, in the shelf order of their first members; sizes never mix on a line.
  std::vector<std::pair<std::int64_t, std::vector<const Entry*>>> groups;
  for (const Entry* e : candidates) {
    if (!divides(*e->batch, amount)) continue;
    const std::int64_t size = e->batch->FillWeight.Count();
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == size; });
    if (g == groups.end()) {
      groups.push_back({size, {e}});
    } else {
      g->second.push_back(e);
    }
  }
  // The product matched, but no package size divides the amount, as with 7000 mg and packages of
  // 5000 mg.
  if (groups.empty()) return {{}, std::string(kCodePlanNoMatch)};
  for (const auto& [size, members] : groups) {
    const std::int64_t needed = amount / size;
    std::int64_t available = 0;
    for (const Entry* e : members) available += stock[e->batch->Nr.String()];
    if (available >= needed) return {draw(members, static_cast<int>(needed), stock), {}};
  }
  return {{}, std::string(kCodePlanInsufficientStock)};
}

inline constexpr std::size_t kMaxLines = 100;

OrderPlan planOne(const PlanOrder& order, const std::vector<Entry>& shelf, Stock& stock) {
  OrderPlan plan;
  plan.Number = order.Number;
  const auto& filling = detail::PlanOrderAccess::Filling(order);
  // A filed weighing with no items left to plan is reported as weighed, so this must precede the
  // check for an order without items.
  if (filling && order.Items.empty()) {
    plan.Code = kCodePlanWeighed;
    return plan;
  }
  if (order.Items.empty()) {
    plan.Code = kCodePlanNoItems;
    return plan;
  }
  if (order.Items.size() > kMaxLines) {
    plan.Code = kCodePlanInvalidItem;
    return plan;
  }
  for (std::size_t i = 0; i < order.Items.size(); ++i) {
    const OrderItem& item = order.Items[i];
    auto identity = detail::IdentityOfLine(item);
    if (!identity) {
      // The whole order is refused; the caller drops the stock its earlier lines took.
      plan.Matches.clear();
      plan.Code = kCodePlanInvalidItem;
      return plan;
    }
    std::optional<Nr> preferred;
    int line = static_cast<int>(i) + 1;
    if (filling && i < filling->Lines.size()) {
      line = filling->Lines[i].Line;
      preferred = filling->Lines[i].Preferred;
    }
    LineOutcome out = planItem(*identity, item.Grams.Count(), preferred, shelf, stock);
    if (!out.code.empty()) {
      // The first refusal stays as the order's code, yet later lines are still planned, which is
      // how a partial plan arises.
      if (plan.Code.empty()) plan.Code = out.code;
      continue;
    }
    for (Match& m : out.matches) {
      m.Line = line;
      plan.Matches.push_back(std::move(m));
    }
  }
  // Lines weighed from other goods keep the order from counting as covered even when every
  // remaining line found packages.
  if (plan.Code.empty() && filling && filling->Weighed) plan.Code = kCodePlanWeighed;
  plan.Covered = plan.Code.empty();
  return plan;
}

std::vector<OrderPlan> planOnShelf(const std::vector<PlanOrder>& orders, const std::vector<Entry>& shelf) {
  Stock stock = stockOf(shelf);
  std::vector<OrderPlan> plans;
  plans.reserve(orders.size());
  for (const PlanOrder& order : orders) {
    Stock mine = stock;
    OrderPlan plan = planOne(order, shelf, mine);
    // A partial plan keeps its packages from later orders too. A plan cleared for an invalid line
    // has no matches, so its copy is dropped and the stock stands as before.
    if (!plan.Matches.empty()) stock = std::move(mine);
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

std::vector<OrderPlan> PlanOrders(const tenant::ID& pharmacy, const std::vector<PlanOrder>& orders,
                                  const std::vector<Batch>& batches, const Verifiers& verifiers, time::Time now) {
  return planOnShelf(orders, shelfOf(pharmacy, batches, verifiers, now));
}

Result<std::vector<OrderPlan>> PlanOrdersRespectingDeclines(const Context& ctx, const tenant::ID& pharmacy,
                                                            const std::vector<PlanOrder>& orders,
                                                            DeclineReader& declines, const std::vector<Batch>& batches,
                                                            const Verifiers& verifiers, time::Time now) {
  const std::vector<Entry> shelf = shelfOf(pharmacy, batches, verifiers, now);
  // Asked numbers are not sent to the reader again, declined holds its answers, and excluded holds
  // the orders taken out of planning. A declined order is excluded only once a pass gives it
  // matches; until then it keeps its own refusal code.
  std::set<std::string> asked;
  std::set<std::string> declined;
  std::set<std::string> excluded;
  std::vector<PlanOrder> current = orders;
  std::vector<OrderPlan> plans;
  for (;;) {
    plans = planOnShelf(current, shelf);

    std::vector<std::string> toAsk;
    std::set<std::string> listed;
    const auto add = [&](const std::string& number) {
      if (!asked.contains(number) && listed.insert(number).second) toAsk.push_back(number);
    };
    for (const OrderPlan& p : plans) {
      if (!p.Matches.empty()) add(p.Number);
    }
    // Once some order is known declined, taking it out can give any other order packages: ask them all.
    if (!toAsk.empty() && !declined.empty()) {
      toAsk.clear();
      listed.clear();
      for (const PlanOrder& o : current) add(o.Number);
    }
    if (!toAsk.empty()) {
      auto got = declines.DeclinedOrders(ctx, pharmacy, toAsk);
      if (!got) return Fail(got.error());
      asked.insert(toAsk.begin(), toAsk.end());
      declined.insert(got->begin(), got->end());
    }

    bool newly = false;
    for (const OrderPlan& p : plans) {
      // Only a first insertion counts as new, so each further pass has at least one order number
      // fewer and the loop ends.
      if (!p.Matches.empty() && declined.contains(p.Number) && excluded.insert(p.Number).second) newly = true;
    }
    if (!newly) break;
    current.clear();
    for (const PlanOrder& o : orders) {
      if (!excluded.contains(o.Number)) current.push_back(o);
    }
  }
  if (excluded.empty()) return plans;

  std::vector<OrderPlan> out;
  out.reserve(orders.size());
  // The last pass planned exactly the orders not excluded, in their given order, so next advances
  // only for those: with B excluded from A, B, C, plans[0] is A and plans[1] is C.
  std::size_t next = 0;
  for (const PlanOrder& o : orders) {
    if (excluded.contains(o.Number)) {
      OrderPlan p;
      p.Number = o.Number;
      p.Code = kCodePlanDeclined;
      out.push_back(std::move(p));
    } else {
      out.push_back(std::move(plans[next++]));
    }
  }
  return out;
}

// Total, sold, open, released, stock and expired figures span all batches given; runs, produced
// and products count just the batches of the day, whatever their status.
BatchSummary Summarise(const tenant::ID& pharmacy, const std::vector<Batch>& batches, const production::Day& day,
                       const Verifiers& verifiers, time::Time now) {
  BatchSummary s;
  s.Day = day;
  std::vector<const Batch*> ofDay;
  for (const Batch& b : batches) {
    ++s.Total;
    s.Sold += b.SoldCount;
    if (b.Day == day) {
      ++s.Runs;
      s.Produced += b.PackageCount;
      ofDay.push_back(&b);
      const std::string key = b.Product.LimitKey();
      auto q = std::find_if(s.Products.begin(), s.Products.end(), [&](const ProductQuota& x) { return x.Key == key; });
      if (q == s.Products.end()) {
        s.Products.push_back(ProductQuota{key, b.Product.Name, b.Product.PZN, 0, 0});
        // The push may reallocate the vector, so the iterator is taken anew.
        q = s.Products.end() - 1;
      }
      q->Produced += b.PackageCount;
    }
    if (b.Status == Status::kOpen) {
      ++s.Open;
    } else if (b.Status == Status::kReleased && VerifyRelease(pharmacy, verifiers, b).AllowsUse()) {
      ++s.Released;
      const int left = b.Remaining();
      if (left >= 1) (b.Expired(now) ? s.Expired : s.Stock) += left;
    }
  }
  // Needs the whole day collected first, because different keys can share a limit: with 4 and 6
  // packages under two such keys, both quotas are computed from 10.
  for (ProductQuota& q : s.Products) {
    Product p;
    p.Name = q.Name;
    p.PZN = q.PZN;
    int produced = 0;
    for (const Batch* b : ofDay) {
      if (b->Product.SharesLimitWith(p)) produced += b->PackageCount;
    }
    q.Remaining = production::QuotaFor(produced);
  }
  return s;
}

}  // namespace veltrano::batchproduction
