/*
 * Books the packages of a fulfilled order out of released batches and tells the coverage view how
 * orders could be served. Fulfil looks for a marker, reads the filed weighing and the live order,
 * plans the lines and hands the matches to Ledger::Apply, which checks the stored batches and
 * commits. Classify takes the same planning path from the preview source, respects declines and
 * books nothing. Orders are tied together by FulfilmentKey: one marker per key decides between
 * booking, repeated call and decline, and the repository's Commit settles races.
 */
#include "server/internal/domain/batchproduction/fulfilment.h"

#include <algorithm>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::batchproduction {

namespace {

veltrano::Error refuse(std::string_view code) { return Error(code); }

// Reports a broken bound as the amount found against the limit, with the batch number when one
// batch is to blame.
veltrano::Error counted(std::string_view code, int got, int expected, const Nr& nr = Nr()) {
  Error e(code);
  e.Got = got;
  e.Expected = expected;
  e.Nr = nr;
  return e;
}

// remaining is filled in only for a stock shortage; the other refusals leave it at 0.
veltrano::Error withNr(std::string_view code, const Nr& nr, int remaining = 0) {
  Error e(code);
  e.Nr = nr;
  e.Remaining = remaining;
  return e;
}

// Turns a failed tenant check into a domain code and keeps the original error as its cause.
veltrano::Error checkPharmacy(const tenant::ID& pharmacy) {
  if (veltrano::Error err = pharmacy.Validate()) {
    Error e(kCodeTenantUnknown);
    e.Cause = err;
    return e;
  }
  return {};
}

// The error fields are int, so a huge list size is capped at 1,000,000,000, which a 32-bit int
// holds, instead of being narrowed to a wrong number.
int clampToInt(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1'000'000'000)); }

// AlreadyApplied is true because the marker was read, not written, by this call. Declined is not
// carried over: a decline shows as an applied result without allocations.
FulfilmentResult resultOf(const FulfilmentRecord& marker) {
  return FulfilmentResult{true, marker.AppliedAt, marker.Allocations};
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. The length is checked as well, since the key text must be 64
  // hex digits for every number.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw Panic("batchproduction: SHA-256 is not available");
  }
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

// Trimming comes before hashing, so "4711" and " 4711 " give the same key and share one marker.
// Changing the trimming or the hash would detach orders from the markers already stored for them.
Result<FulfilmentKey> NewFulfilmentKey(std::string_view orderNumber) {
  const std::string_view number = text::TrimSpace(orderNumber);
  if (number.empty() || number.size() > 128) return Fail(refuse(kCodeOrderNumberInvalid));
  // Walks by decoded character, not by byte, because U+2028 and U+2029 take three bytes in UTF-8
  // and no single byte identifies them. The length limit above counts bytes.
  for (std::size_t pos = 0; pos < number.size();) {
    const text::DecodedRune r = text::DecodeRune(number, pos);
    if (r.rune < 0x20 || r.rune == 0x7F || r.rune == 0x2028 || r.rune == 0x2029) {
      return Fail(refuse(kCodeOrderNumberInvalid));
    }
    pos += static_cast<std::size_t>(r.size);
  }
  return FulfilmentKey(sha256Hex(number));
}

namespace detail {

// Apply relies on the result holding each batch number once: its stock check looks at one entry at
// a time, so two entries for one batch would each be measured against the full remainder.
Result<std::vector<Allocation>> NormaliseAllocations(const std::vector<Allocation>& allocations) {
  // The list length is checked before adding up, so 101 entries for the same batch are refused
  // even though they would merge into one.
  if (allocations.empty() || allocations.size() > kMaxAllocations) {
    return Fail(counted(kCodeAllocationsInvalid, clampToInt(allocations.size()), kMaxAllocations));
  }
  std::vector<Allocation> out;
  for (const Allocation& a : allocations) {
    const std::size_t bytes = a.Nr.String().size();
    if (bytes < 1 || bytes > kMaxNrBytes) return Fail(refuse(kCodeAllocationsInvalid));
    // Bounding each entry first keeps the sum below small: at most 100 + 100, far from int
    // overflow.
    if (a.Packages < 1 || a.Packages > kMaxAllocationPackages) {
      return Fail(counted(kCodeAllocationsInvalid, a.Packages, kMaxAllocationPackages));
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const Allocation& x) { return x.Nr == a.Nr; });
    if (it == out.end()) {
      out.push_back(a);
      continue;
    }
    it->Packages += a.Packages;
    // The limit holds for the sum as well: 60 and 41 packages of one batch pass singly but give
    // 101, and the refusal names that batch.
    if (it->Packages > kMaxAllocationPackages) {
      return Fail(counted(kCodeAllocationsInvalid, it->Packages, kMaxAllocationPackages, a.Nr));
    }
  }
  return out;
}

}  // namespace detail

// ---- Ledger ----

namespace {

veltrano::Error noClock() { return errors::New("defektur: the fulfilment ledger needs an injected clock"); }

}  // namespace

// The outer Result carries failures, the inner optional the answer: an order without a marker is a
// success holding nothing.
Result<std::optional<FulfilmentResult>> Ledger::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                    std::string_view orderNumber) {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  auto key = NewFulfilmentKey(orderNumber);
  if (!key) return Fail(key.error());
  auto marker = repository_->Marker(ctx, pharmacy, *key);
  if (!marker) return Fail(marker.error());
  if (!*marker) return std::optional<FulfilmentResult>();
  return std::optional<FulfilmentResult>(resultOf(**marker));
}

Result<FulfilmentResult> Ledger::Apply(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderNumber,
                                       const std::vector<Allocation>& allocations) {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  auto key = NewFulfilmentKey(orderNumber);
  if (!key) return Fail(key.error());
  auto existing = repository_->Marker(ctx, pharmacy, *key);
  if (!existing) return Fail(existing.error());
  // The marker is answered before the allocations are looked at, so a repeated call gets the first
  // booking even if its new allocations are invalid.
  if (*existing) return resultOf(**existing);

  auto normal = detail::NormaliseAllocations(allocations);
  if (!normal) return Fail(normal.error());
  std::vector<Nr> numbers;
  numbers.reserve(normal->size());
  for (const Allocation& a : *normal) numbers.push_back(a.Nr);
  auto stored = repository_->Batches(ctx, pharmacy, numbers);
  if (!stored) return Fail(stored.error());
  if (!clock_) return Fail(noClock());
  // One instant serves the marker and the batches, as the repository promises UpdatedAt equal to
  // AppliedAt.
  const time::Time now = clock_->Now();

  // Expiry is not looked at: an order that left the pharmacy is booked from the batches it was served from.
  FulfilmentCommit commit;
  // Works on copies of the stored batches. A refusal at a later allocation leaves nothing booked,
  // because storing happens only in the single Commit after the loop.
  for (const Allocation& a : *normal) {
    auto it = stored->find(a.Nr.String());
    if (it == stored->end()) return Fail(withNr(kCodeNotFound, a.Nr));
    Batch b = it->second;
    // Checked on the batch as stored, before its sold count is raised, so a batch whose release
    // does not verify is refused whatever its stock.
    if (!VerifyRelease(pharmacy, verifiers_, b).AllowsUse()) return Fail(withNr(kCodeReleaseIntegrityInvalid, a.Nr));
    // With 2 packages left and 3 asked for, the refusal carries 2 as the remaining count.
    if (b.Remaining() < a.Packages) return Fail(withNr(kCodeStockInsufficient, a.Nr, b.Remaining()));
    b.SoldCount += a.Packages;
    b.UpdatedAt = now;
    commit.Batches.push_back(std::move(b));
  }
  commit.Record = FulfilmentRecord{*key, now, *normal, false};

  // Checks above used an earlier read. Commit repeats the stock check and detects a concurrent
  // marker or batch change, so its error decides, not the figures computed here.
  veltrano::Error err = repository_->Commit(ctx, pharmacy, commit);
  if (!err) return FulfilmentResult{false, now, *normal};
  if (errors::Is(err, kErrFulfilmentApplied)) {
    // Another booking won the race: its marker is the answer.
    auto winner = repository_->Marker(ctx, pharmacy, *key);
    if (!winner) return Fail(winner.error());
    if (*winner) return resultOf(**winner);
  }
  // Reached for other commit errors, and when the winning marker cannot be found. kErrStockMoved
  // goes to the caller without a retry; a new call reads the batches afresh.
  return Fail(err);
}

// Commits without reading first and lets the uniqueness of the marker decide. A first decline and
// a repeated one both return false; only a booking found under the key returns true.
Result<bool> Ledger::Decline(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderNumber) {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  auto key = NewFulfilmentKey(orderNumber);
  if (!key) return Fail(key.error());
  if (!clock_) return Fail(noClock());
  FulfilmentCommit commit;
  commit.Record = FulfilmentRecord{*key, clock_->Now(), {}, true};
  veltrano::Error err = repository_->Commit(ctx, pharmacy, commit);
  if (!err) return false;
  if (!errors::Is(err, kErrFulfilmentApplied)) return Fail(err);
  auto marker = repository_->Marker(ctx, pharmacy, *key);
  if (!marker) return Fail(marker.error());
  // The commit reported a marker but none is there now, so the commit's error is returned rather
  // than a guess.
  if (!*marker) return Fail(err);
  return !(*marker)->Declined && !(*marker)->Allocations.empty();
}

// Asks the repository once per key but answers per spelling: "4711" and " 4711 " share a key, and
// both come back if that order was declined.
Result<std::set<std::string>> Ledger::DeclinedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                     const std::vector<std::string>& orderNumbers) {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  std::vector<FulfilmentKey> keys;
  std::vector<std::pair<std::string, std::string>> spellings;  // (number, key text)
  for (const std::string& number : orderNumbers) {
    auto key = NewFulfilmentKey(number);
    if (!key) continue;
    // Keys are deduplicated for the query, while spellings keeps one entry for each usable number
    // given.
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    spellings.emplace_back(number, key->String());
  }
  std::set<std::string> out;
  // Without a usable number the repository is not asked at all.
  if (keys.empty()) return out;
  auto markers = repository_->Markers(ctx, pharmacy, keys);
  if (!markers) return Fail(markers.error());
  for (const auto& [number, key] : spellings) {
    auto it = markers->find(key);
    if (it != markers->end() && it->second.Declined) out.insert(number);
  }
  return out;
}

// ---- Service ----

Result<Fulfilment> NewFulfilment(FulfilmentDeps deps) {
  // The checks run in a fixed order and stop at the first gap, so the error names one dependency.
  // Verifiers are not checked, as they may be empty.
  if (!deps.Shelf) return Fail(errors::New("defektur: a fulfilment needs the batch runs"));
  if (!deps.Ledger) return Fail(errors::New("defektur: a fulfilment needs the ledger it commits through"));
  if (!deps.Preview) return Fail(errors::New("defektur: coverage needs the local order-detail snapshot"));
  if (!deps.Source) return Fail(errors::New("defektur: a fulfilment needs the authoritative order source"));
  if (!deps.Fillings) return Fail(errors::New("defektur: a fulfilment needs the filed filling protocols"));
  if (!deps.Clock) return Fail(errors::New("defektur: a fulfilment needs an injected clock"));
  return Fulfilment(std::move(deps));
}

namespace {

using Filled = std::map<std::string, std::vector<std::string>>;

// The released batch (verification is the planner's) the filled text names, if its product is the line's.
const Batch* runFilling(std::string_view filled, const detail::Identity& line, const std::vector<Batch>& batches) {
  // A batch with the right number but another product is passed over and the search goes on. The
  // number is compared without regard to case, as the filled text may be typed either way.
  for (const Batch& b : batches) {
    if (b.Status != Status::kReleased || !text::EqualFold(b.Nr.String(), filled)) continue;
    if (detail::Matches(line, detail::IdentityOfProduct(b.Product))) return &b;
  }
  return nullptr;
}

// Looser than runFilling: it compares the number only, not the product, because Fulfil calls it
// before the order lines are read. An order can pass here and still keep no line in asFilled.
bool namesReleasedRun(const std::vector<std::string>& texts, const std::vector<Batch>& batches) {
  for (const std::string& t : texts) {
    const std::string_view filled = text::TrimSpace(t);
    if (filled.empty()) continue;
    for (const Batch& b : batches) {
      if (b.Status == Status::kReleased && text::EqualFold(b.Nr.String(), filled)) return true;
    }
  }
  return false;
}

// An order whose weighing was filed is planned only for the lines filled from a released batch, each
// preferring that batch.
std::vector<PlanOrder> asFilled(std::vector<PlanOrder> orders, const Filled& filled,
                                const std::vector<Batch>& batches) {
  if (filled.empty()) return orders;
  for (PlanOrder& order : orders) {
    auto entry = filled.find(order.Number);
    // An order without a filed weighing keeps all its lines and carries no filling record.
    if (entry == filled.end()) continue;
    const std::vector<std::string>& texts = entry->second;
    PlanOrder planned;
    planned.Number = order.Number;
    detail::FillingRecord record;
    // Texts and lines are paired by position, so the order of either list must not change before
    // this point. The loop ends with the shorter list, and lines beyond it count as not filled.
    for (std::size_t i = 0; i < order.Items.size() && i < texts.size(); ++i) {
      const std::string_view text = text::TrimSpace(texts[i]);
      if (text.empty()) continue;
      auto identity = detail::IdentityOfLine(order.Items[i]);
      if (!identity) continue;
      const Batch* run = runFilling(text, *identity, batches);
      if (!run) continue;
      planned.Items.push_back(order.Items[i]);
      record.Lines.push_back(detail::FilledLine{static_cast<int>(i) + 1, run->Nr});
    }
    // True as soon as one line was left out: with two lines and one filled from a batch, 1 < 2.
    record.Weighed = planned.Items.size() < order.Items.size();
    detail::PlanOrderAccess::SetFilling(planned, std::move(record));
    order = std::move(planned);
  }
  return orders;
}

// Takes the number the caller asked for, not order.Number, so later lookups by number use the
// caller's spelling.
PlanOrder planOrderOf(std::string number, const SourceOrder& order) {
  PlanOrder p;
  p.Number = std::move(number);
  p.Items = order.Items;
  return p;
}

}  // namespace

Result<std::vector<CoverageOrder>> Fulfilment::Classify(const Context& ctx, const tenant::ID& pharmacy,
                                                        const std::vector<std::string>& orderNumbers) const {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  // Counts the request as given, before duplicates are dropped: 21 times the same number is
  // refused.
  if (orderNumbers.empty() || orderNumbers.size() > kMaxClassify) {
    return Fail(counted(kCodeClassifyRequestInvalid, clampToInt(orderNumbers.size()), kMaxClassify));
  }
  std::vector<std::string> numbers;
  for (const std::string& number : orderNumbers) {
    // All numbers are checked before any store is read, and one bad number refuses the whole
    // request, naming it.
    if (auto key = NewFulfilmentKey(number); !key) return Fail(errors::Errorf("order %q: %w", number, key.error()));
    // Duplicates are dropped by exact spelling, so "4711" and " 4711 " stay two entries.
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
  }
  auto batches = d_.Shelf->List(ctx, pharmacy);
  if (!batches) return Fail(batches.error());

  std::vector<PlanOrder> found;
  std::map<std::string, batchproduction::Customer> customers;
  std::set<std::string> missing;
  for (const std::string& number : numbers) {
    auto order = d_.Preview->Order(ctx, pharmacy, number);
    if (!order) {
      // An unknown order becomes an entry of its own in the answer; any other source error ends
      // the whole call.
      if (errors::Is(order.error(), kErrOrderNotFound)) {
        missing.insert(number);
        continue;
      }
      return Fail(order.error());
    }
    customers[number] = order->Customer;
    found.push_back(planOrderOf(number, *order));
  }
  if (!found.empty()) {
    std::vector<std::string> foundNumbers;
    for (const PlanOrder& o : found) foundNumbers.push_back(o.Number);
    auto filled = d_.Fillings->FilledBatches(ctx, pharmacy, foundNumbers);
    if (!filled) return Fail(filled.error());
    found = asFilled(std::move(found), *filled, *batches);
  }
  // The ledger serves as the reader of declines here; nothing is booked.
  auto plans = PlanOrdersRespectingDeclines(ctx, pharmacy, found, *d_.Ledger, *batches, d_.Verifiers, d_.Clock->Now());
  if (!plans) return Fail(plans.error());

  std::vector<CoverageOrder> out;
  out.reserve(numbers.size());
  // Plans exist only for the orders found and are taken in that order. For "1", "missing", "2" the
  // plans 0 and 1 go to the first and third entry, so next must not advance on a missing one.
  std::size_t next = 0;
  for (const std::string& number : numbers) {
    CoverageOrder c;
    if (missing.contains(number)) {
      c.Number = number;
      c.Code = kCodeOrderNotFound;
    } else {
      // Moves the plan into the base part of the entry; the customer is not part of a plan and is
      // added separately.
      static_cast<OrderPlan&>(c) = std::move((*plans)[next++]);
      c.Customer = customers[number];
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<FulfilmentResult> Fulfilment::Fulfil(const Context& ctx, const tenant::ID& pharmacy,
                                            std::string_view orderNumber) const {
  if (auto err = checkPharmacy(pharmacy)) return Fail(err);
  if (auto key = NewFulfilmentKey(orderNumber); !key) return Fail(key.error());
  const std::string number(orderNumber);

  // Looked up first so that a repeated call returns the first outcome without touching the shelf,
  // the weighings or the live source.
  auto marker = d_.Ledger->Get(ctx, pharmacy, number);
  if (!marker) return Fail(marker.error());
  if (*marker) return **marker;

  auto batches = d_.Shelf->List(ctx, pharmacy);
  if (!batches) return Fail(batches.error());
  auto filled = d_.Fillings->FilledBatches(ctx, pharmacy, {number});
  if (!filled) return Fail(filled.error());
  auto entry = filled->find(number);
  const bool weighed = entry != filled->end();
  // A filed weighing that names no released batch shows the order was made from other goods, so it
  // is refused before the live order is read.
  if (weighed && !namesReleasedRun(entry->second, *batches)) return Fail(refuse(kCodePlanWeighed));

  auto order = d_.Source->Order(ctx, pharmacy, number);
  if (!order) {
    if (errors::Is(order.error(), kErrOrderNotFound)) return Fail(refuse(kCodeOrderNotFound));
    return Fail(order.error());
  }
  // The answer must be about the very order asked for; otherwise another order's lines would be
  // booked under this number.
  if (order->Number != number) return Fail(refuse(kCodeOrderSourceMismatch));

  // A booking may have landed while the live order was read.
  marker = d_.Ledger->Get(ctx, pharmacy, number);
  if (!marker) return Fail(marker.error());
  if (*marker) return **marker;

  if (!orders::IsFulfilled(order->Status)) return Fail(refuse(kCodeOrderNotFulfilled));

  const std::vector<PlanOrder> planned = asFilled({planOrderOf(number, *order)}, *filled, *batches);
  const std::vector<OrderPlan> plans = PlanOrders(pharmacy, planned, *batches, d_.Verifiers, d_.Clock->Now());
  // One order went in, so one plan must come out; front() below depends on it.
  if (plans.size() != 1) return Fail(refuse(kCodeInternal));
  const OrderPlan& plan = plans.front();
  if (plan.Matches.empty()) return Fail(refuse(plan.Code.empty() ? kCodeInternal : std::string_view(plan.Code)));
  // Only a filed weighing vouches for a partial booking: its filled lines are booked even when other
  // lines were weighed otherwise.
  if (!weighed && !plan.Covered) return Fail(refuse(kCodePlanWeighed));

  // Two matches on the same batch need no merging here, since Apply adds them up.
  std::vector<Allocation> allocations;
  allocations.reserve(plan.Matches.size());
  for (const Match& m : plan.Matches) allocations.push_back(Allocation{m.Nr, m.Packages});
  return d_.Ledger->Apply(ctx, pharmacy, number, allocations);
}

}  // namespace veltrano::batchproduction
