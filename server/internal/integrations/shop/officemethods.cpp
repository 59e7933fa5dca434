// The office read's resolution of generic deliveries: from held methods first, then by a bounded
// number of single-order reads, least recently tried first. Best effort: read failures never reach
// the caller.
#include <algorithm>
#include <chrono>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxMethodReads = 25;
constexpr auto kMethodReadSpan = 45s;
// Time kept free before the caller's own deadline. With 150 s left on ctx the reads get 30 s
// instead of 45 s; with 100 s left the derived deadline has already passed and the loop stops
// before its first read.
constexpr auto kMethodReadMargin = 120s;
constexpr int kMethodReadFailures = 3;

}  // namespace

// Matches by error code or by wrapped cause. Errors outside this set do not end the walk at once
// but count toward kMethodReadFailures.
bool endsMethodReads(const Error& err) {
  for (const char* code : {"partner.rate_limited", "partner.key_rejected", "partner.forbidden", "partner.unreachable"})
    if (apperr::HasCode(err, code)) return true;
  return errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded);
}

Error Partner::resolveOfficeMethods(const Context& ctx, const tenant::ID& pharmacy, std::vector<shop::Order>& list,
                                    orderRefreshBudget& budget) const {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].DeliveryType == "DELIVERY" && orders::IsGenericDelivery(list[i].Carrier.ShippingMethod))
      candidates.push_back(i);
  }
  if (candidates.empty()) return ctx.Err();

  const HeldMethods held = heldMethods(ctx, pharmacy);
  std::int64_t generic = 0, reused = 0, read = 0, refined = 0;
  std::vector<std::size_t> toRead;
  for (std::size_t i : candidates) {
    ++generic;
    auto it = held.find(list[i].Number);
    if (it != held.end()) {
      if (auto [adopted, parcel] = adoptMethod(list[i], it->second); adopted) {
        ++reused;
        refined += parcel ? 1 : 0;
        continue;
      }
    }
    toRead.push_back(i);
  }
  // Ordered before the cut, so orders left over now go first later: of 30 unread orders 25 are
  // tried, and the other five lead the next call.
  methodAttempts->order(list, toRead);
  if (toRead.size() > kMaxMethodReads) toRead.resize(kMaxMethodReads);

  auto [limited, cancelLimit] = WithTimeout(ctx, kMethodReadSpan);
  Context readCtx = limited;
  CancelFunc cancelMargin = [] {};
  if (auto deadline = ctx.Deadline()) {
    auto [margin, cancel] = WithDeadline(limited, *deadline - kMethodReadMargin);
    readCtx = margin;
    cancelMargin = cancel;
  }
  progress::Expect(ctx, static_cast<std::int64_t>(toRead.size()));

  std::size_t walked = 0;
  bool stopped = false;
  int failures = 0;
  for (; walked < toRead.size(); ++walked) {
    // Checked before tried(), so an order that is not read keeps its place in the ordering.
    if (readCtx.Done() || budget.beforeOptionalDetail(readCtx)) {
      stopped = true;
      break;
    }
    shop::Order& candidate = list[toRead[walked]];
    // Recorded before the outcome is known, so an order whose read fails also moves back instead
    // of holding its slot on the next call.
    methodAttempts->tried(candidate.Number);
    auto got = readOrder(readCtx, candidate.Number);
    progress::Advance(ctx, 1);
    if (got) {
      if (sameMethodSubject(candidate, *got)) candidate.MethodReadAt = got->MethodReadAt;
      refined += adoptMethod(candidate, *got).second ? 1 : 0;
      ++read;
      failures = 0;
      continue;
    }
    // An unknown order neither adds to the run of failures nor resets it.
    if (errors::Is(got.error(), kErrOrderNotKnown)) continue;
    if (endsMethodReads(got.error()) || readCtx.Done() || ++failures >= kMethodReadFailures) {
      // The break skips the loop's increment, and this read has already advanced progress by one.
      // If the fifth of ten reads stops the walk, walked becomes 5 and the remaining 5 are
      // advanced below.
      ++walked;
      stopped = true;
      break;
    }
  }
  progress::Advance(ctx, static_cast<std::int64_t>(toRead.size() - walked));
  cancelMargin();
  cancelLimit();
  // Asks the caller's context, not readCtx: running out of the local time limit still counts as
  // success.
  if (ctx.Done()) return ctx.Err();
  log::Info("shop: office delivery methods resolved", log::Int("generic", generic), log::Int("reused", reused),
            log::Int("read", read), log::Int("refined", refined), log::Bool("stopped", stopped));
  return Error();
}

}  // namespace veltrano::shop
