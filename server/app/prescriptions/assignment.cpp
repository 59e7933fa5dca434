/*
 * Runs an assignment in a fixed order: the checks that may refuse it, the write by the domain
 * service, then the refresh of the local order data. Whatever can fail beforehand is read before
 * the write, so such an error means that nothing was assigned. After the write an error no longer
 * undoes the link, and the state travels with it.
 */
#include "server/app/prescriptions/assignment.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::app {
namespace {

// Wraps the domain's error, so callers can still match it behind the text.
Error rehearsal() { return errors::Errorf(kRehearsalRefusal, prescriptions::kErrAssignmentUnavailable); }

}  // namespace

Result<prescriptions::AssignmentState> prescriptionAssignment::Assign(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::AssignmentSelection& selection,
    std::string_view version) {
  // The state beside an error is dropped here; after a failed refresh it is still found in the
  // standingAssignment within the error.
  auto [state, err] = assign(ctx, pharmacy, selection, version);
  if (err) return Fail(std::move(err));
  return std::move(state);
}

std::pair<prescriptions::AssignmentState, Error> prescriptionAssignment::assign(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::AssignmentSelection& selection,
    std::string_view version) const {
  // Nothing reaches the partner while the transport or the shop connection only rehearses.
  if (!orders || orders->DryRun()) return {{}, rehearsal()};
  // Without this function only the transport decides. A failed lookup refuses the assignment
  // rather than guessing the mode.
  if (rehearsing) {
    auto testMode = rehearsing(ctx, pharmacy);
    if (!testMode) return {{}, testMode.error()};
    if (*testMode) return {{}, rehearsal()};
  }
  int days = 0;
  if (history) {
    auto depth = history(ctx, pharmacy);
    if (!depth) return {{}, depth.error()};
    days = *depth;
  }
  // Parsed before the write, as the refresh needs the number afterwards. The member orders does
  // not hide the namespace, because a name before :: is looked up without regard to variables.
  auto number = orders::ParseOrderNumber(selection.OrderNumber);
  if (!number) return {{}, number.error()};
  auto state = AssignmentService.Assign(ctx, pharmacy, selection, version);
  if (!state) return {{}, state.error()};
  if (Error err = refreshAssignedOrder(ctx, pharmacy, *number, days)) {
    // The nesting runs from the answer's code over the standing state to the refresh error.
    const Error standing = MakeError<standingAssignment>(*state, err);
    return {*state, apperr::New("resource.precondition_failed").Wrap(standing)};
  }
  return {std::move(*state), Error()};
}

Error prescriptionAssignment::refreshAssignedOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                   const orders::OrderNumber& order, int historyDays) const {
  if (!pool) return apperr::New("internal.unavailable");
  auto adapters = pool->boundAdapters(ctx, pharmacy);
  if (!adapters) return adapters.error();
  // Null adapters are no error and lead to the cache. So does a result of false without an error,
  // whereas true without an error ends the refresh as done.
  if (*adapters) {
    auto [handled, err] = (*adapters)->RefreshOrderFrom(ctx, pharmacy, order, orders);
    if (handled || err) return err;
  }
  if (!cache) return apperr::New("internal.unavailable");
  return cache->RefreshAssignedOrder(ctx, pharmacy, order, orders, historyDays);
}

std::shared_ptr<prescriptionAssignment> newPrescriptionAssignment(bool demonstration,
                                                                  prescriptions::AssignmentService service,
                                                                  std::shared_ptr<assignmentOfficeCache> cache,
                                                                  std::shared_ptr<assignmentInterim> interim,
                                                                  std::shared_ptr<assignmentShopPool> pool,
                                                                  pharmacyDays history, pharmacyFlag rehearsing) {
  // The two functions are not required here, since assign tests each before calling it.
  if (demonstration || !service.Source || !cache || !interim || !pool) return nullptr;
  auto out = std::make_shared<prescriptionAssignment>();
  out->AssignmentService = std::move(service);
  out->cache = std::move(cache);
  out->orders = std::move(interim);
  out->pool = std::move(pool);
  out->history = std::move(history);
  out->rehearsing = std::move(rehearsing);
  return out;
}

}  // namespace veltrano::app
