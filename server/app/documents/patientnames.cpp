/*
 * Keeps a pharmacy's own version of a patient's name per order and puts it in place of the
 * platform's when the order is read. Writes go through change(), which compares the request with
 * the platform's name and with the current correction, and appends an entry only if something
 * differs; an empty name stands for "no correction". Reads go through a patientNameSource, which
 * patientNameOrders and patientNameDetails lay over another reader. The details reader given to
 * patientNameEditing must be the unwrapped one: through patientNameDetails a corrected name would
 * pass for the platform's.
 */
#include "server/app/documents/patientnames.h"

#include <utility>

#include "base/panic.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {

namespace {

// Narrows the repository to the one call the wrappers need, so they can run over a fake in tests.
// It shares ownership, so the repository lives as long as a wrapper uses it.
class repositoryNames final : public patientNameSource {
 public:
  explicit repositoryNames(std::shared_ptr<const repository::patientnames::Repository> repo) : repo(std::move(repo)) {}
  Result<orders::PatientNameCorrection> Current(const Context& ctx, const tenant::ID& pharmacy,
                                                const orders::OrderNumber& order) const override {
    return repo->Current(ctx, pharmacy, order);
  }

 private:
  std::shared_ptr<const repository::patientnames::Repository> repo;
};

}  // namespace

patientNameEditing::patientNameEditing(std::shared_ptr<const repository::patientnames::Repository> repo,
                                       std::shared_ptr<httpapi::OrderDetailsReader> zerediva, patientNameClock now)
    : repo(std::move(repo)), zerediva(std::move(zerediva)), now(std::move(now)) {
  // The parameters have the members' names and are already moved from here, so the check has to go
  // through this->.
  if (!this->repo || !this->zerediva || !this->now) throw Panic("app: patient-name editing is missing a part");
}

std::shared_ptr<patientNameEditing> newPatientNameEditing(
    std::shared_ptr<const repository::patientnames::Repository> repo,
    std::shared_ptr<httpapi::OrderDetailsReader> zerediva, patientNameClock now) {
  // Checked before construction, so a missing part gives null here and does not reach the
  // constructor's panic.
  if (!repo || !zerediva || !now) return nullptr;
  return std::make_shared<patientNameEditing>(std::move(repo), std::move(zerediva), std::move(now));
}

Result<orders::PatientNameState> patientNameEditing::CorrectPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                                        const orders::OrderNumber& order,
                                                                        const orders::PatientName& name,
                                                                        const httpapi::OrderEditor& editor) {
  return change(ctx, pharmacy, order, name, editor);
}

Result<orders::PatientNameState> patientNameEditing::ResetPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                                      const orders::OrderNumber& order,
                                                                      std::string_view editorAccount,
                                                                      std::string_view editorName) {
  // A reset is a change to the empty name. It appends an entry with this editor when a correction
  // is active, so the history shows who withdrew it, and writes nothing otherwise.
  return change(ctx, pharmacy, order, {},
                httpapi::OrderEditor{.Account = std::string(editorAccount), .Name = std::string(editorName)});
}

Result<orders::PatientNameCorrection> patientNameEditing::PatientNameCorrection(const Context& ctx,
                                                                                const tenant::ID& pharmacy,
                                                                                const orders::OrderNumber& order) {
  // Answers from the repository alone; the platform is not asked, so this also works while its
  // details cannot be read.
  return repo->Current(ctx, pharmacy, order);
}

// Reads the platform first, then the current correction, and writes last. An unknown order or an
// unreadable platform therefore ends the call before anything is stored.
Result<orders::PatientNameState> patientNameEditing::change(const Context& ctx, const tenant::ID& pharmacy,
                                                            const orders::OrderNumber& order,
                                                            orders::PatientName requested,
                                                            const httpapi::OrderEditor& editor) const {
  auto details = zerediva->OrderDetails(ctx, pharmacy, order);
  if (!details) return Fail(details.error());
  const orders::PatientName platform{details->customer.firstName, details->customer.lastName};
  // The faults do not matter here: the platform's name is only compared, never stored in this form.
  auto [first, last, faults] = orders::NormalizePatientName(platform.FirstName, platform.LastName);
  (void)faults;
  // Asking for the platform's own name counts as a reset. The platform's "Muster  Mann" with two
  // blanks is normalised to "Muster Mann" and matches a request with one. The request itself is
  // not normalised here, so it has to arrive in that form. Upper and lower case count as a
  // difference.
  if (requested.FirstName == first && requested.LastName == last) requested = {};

  auto current = repo->Current(ctx, pharmacy, order);
  if (!current) return Fail(current.error());
  orders::PatientNameState state{.Zerediva = platform, .Correction = std::move(*current)};
  // Nothing would change, so no entry is added, and the earlier editor and time stay. This also
  // covers a reset without a correction, where both names are empty.
  if (state.Correction.Name == requested) return state;

  orders::PatientNameCorrection next;
  next.Name = std::move(requested);
  // The platform's name exactly as read, not normalised, so the entry shows what was replaced at
  // that moment.
  next.Original = platform;
  next.CorrectedBy = editor.Account;
  next.CorrectedByName = editor.Name;
  next.CorrectedAt = now().UTC();
  // If another change got in since the version was read, this fails with a conflict. There is no
  // retry here; the caller gets the error.
  auto stored = repo->Record(ctx, pharmacy, order, next);
  if (!stored) return Fail(stored.error());
  state.Correction = std::move(*stored);
  return state;
}

std::shared_ptr<patientNameSource> patientNameSourceOf(
    std::shared_ptr<const repository::patientnames::Repository> repo) {
  // No repository gives no source, which the wrappers take as "no corrections" and not as an
  // error.
  if (!repo) return nullptr;
  return std::make_shared<repositoryNames>(std::move(repo));
}

Result<std::pair<std::string, std::string>> correctedCustomer(const Context& ctx, const patientNameSource* names,
                                                              const tenant::ID& pharmacy, std::string_view order,
                                                              std::string first, std::string last) {
  if (names == nullptr) return std::pair{std::move(first), std::move(last)};
  auto number = orders::ParseOrderNumber(order);
  if (!number) return std::pair{std::move(first), std::move(last)};
  auto correction = names->Current(ctx, pharmacy, *number);
  // A correction that cannot be read fails the whole call; falling back would print a name that
  // may have been corrected.
  if (!correction) return Fail(correction.error());
  // Both parts come from the correction, even if one is empty: a correction to the last name "Nur"
  // alone gives an empty first name, never a mixture with the platform's.
  if (correction->Active()) return std::pair{correction->Name.FirstName, correction->Name.LastName};
  return std::pair{std::move(first), std::move(last)};
}

patientNameOrders::patientNameOrders(std::shared_ptr<weighing::OrderSource> source,
                                     std::shared_ptr<patientNameSource> names)
    : source(std::move(source)), names(std::move(names)) {
  if (!this->source) throw Panic("app: patient-name orders need an order source");
}

Result<weighing::Order> patientNameOrders::Order(const Context& ctx, const tenant::ID& pharmacy,
                                                 const weighing::OrderNumber& number) {
  auto order = source->Order(ctx, pharmacy, number);
  if (!order) return order;
  // Looks up by the number in the order that was read, not by the one asked for. The names are
  // moved out and put back below; on an error the order is dropped, so its emptied names are not
  // seen.
  auto names = correctedCustomer(ctx, this->names.get(), pharmacy, order->Number.String(),
                                 std::move(order->Customer.FirstName), std::move(order->Customer.LastName));
  if (!names) return Fail(names.error());
  order->Customer.FirstName = std::move(names->first);
  order->Customer.LastName = std::move(names->second);
  return order;
}

patientNameDetails::patientNameDetails(std::shared_ptr<httpapi::OrderDetailsReader> reader,
                                       std::shared_ptr<patientNameSource> names)
    : reader(std::move(reader)), names(std::move(names)) {
  // The reader is required, while names may be null: OrderDetails then shows the platform's name.
  if (!this->reader) throw Panic("app: patient-name details need a details reader");
}

Result<httpapi::OrderDetailsView> patientNameDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                   const orders::OrderNumber& order) {
  auto view = reader->OrderDetails(ctx, pharmacy, order);
  if (!view) return view;
  orders::PatientNameCorrection correction;
  if (names) {
    auto current = names->Current(ctx, pharmacy, order);
    if (!current) return Fail(current.error());
    correction = std::move(*current);
  }
  if (!correction.Active()) {
    // The inner reader may have set a correction itself; without an active one it must not be
    // shown.
    view->patientNameCorrection.reset();
    return view;
  }
  httpapi::PatientNameCorrectionView shown;
  // Has to happen before the customer is overwritten below, or the corrected name would be shown
  // as the platform's. It is the name as read now, not the correction's stored Original.
  shown.zeredivaFirstName = view->customer.firstName;
  shown.zeredivaLastName = view->customer.lastName;
  shown.correctedByName = correction.CorrectedByName;
  // A correction without a time leaves the field unset, so that no zero date is shown.
  if (!correction.CorrectedAt.IsZero()) shown.correctedAt = response::Instant(correction.CorrectedAt);
  view->patientNameCorrection = std::move(shown);
  view->customer.firstName = correction.Name.FirstName;
  view->customer.lastName = correction.Name.LastName;
  return view;
}

}  // namespace veltrano::app
