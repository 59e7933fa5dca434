/*
 * Translates between the settings repository's employee records and the API's staff entries, and
 * assembles the dependencies of the station surface. Reads pass each record through staffEntryOf;
 * ChangeEntry also goes back through storedEmployeeOf, inside the repository's callback. Both
 * directions filter positions through the same three known values. openStaff builds one
 * staffRecords object and hands it out for two roles, returning the first error it meets instead
 * of a partly filled result.
 */
#include "server/app/services/staff_records.h"

#include <string>

#include "server/internal/auth/staff.h"
#include "server/internal/auth/throttle.h"

namespace veltrano::app {
namespace {

namespace stored = repository::settings;

// One page is all the staff routes read; a pharmacy has far fewer employees.
constexpr int kStaffPage = 1000;

// With neither a PIN hash nor a position there is nothing left to store, so ChangeEntry turns such
// a result into a removal.
bool isEmpty(const httpapi::StaffEntry& entry) { return entry.PINHash.empty() && entry.Positions.empty(); }

}  // namespace

std::optional<int> staffPositionOf(stored::Position position) {
  switch (position) {
    case stored::Position::kFilling:
    case stored::Position::kShipping:
    case stored::Position::kPharmacist: return static_cast<int>(position);
  }
  // Reached by numbers outside the three enumerators, such as a stored 3 cast to Position.
  return std::nullopt;
}

std::optional<stored::Position> storedPositionOf(int position) {
  // Matches the plain number first, so the cast is made only for a known value. 3 is refused, not
  // read as 1 and 2 together.
  switch (position) {
    case static_cast<int>(stored::Position::kFilling):
    case static_cast<int>(stored::Position::kShipping):
    case static_cast<int>(stored::Position::kPharmacist): return static_cast<stored::Position>(position);
    default: return std::nullopt;
  }
}

httpapi::StaffEntry staffEntryOf(const stored::Employee& employee) {
  httpapi::StaffEntry entry{employee.AccountID, employee.PINHash, {}};
  for (stored::Position p : employee.Positions) {
    // Skipping keeps the order of the rest: {4, 3, 1} becomes {4, 1}.
    if (auto position = staffPositionOf(p)) entry.Positions.push_back(*position);
  }
  return entry;
}

stored::Employee storedEmployeeOf(const httpapi::StaffEntry& entry) {
  stored::Employee employee{entry.AccountID, entry.PINHash, {}};
  for (int p : entry.Positions) {
    if (auto position = storedPositionOf(p)) employee.Positions.push_back(*position);
  }
  return employee;
}

Result<std::vector<httpapi::StaffEntry>> staffRecords::Entries(const Context& ctx, const tenant::ID& pharmacy) {
  auto page = repo_->Employees(ctx, pharmacy, stored::EmployeeQuery{kStaffPage, ""});
  if (!page) return Fail(page.error());
  std::vector<httpapi::StaffEntry> entries;
  entries.reserve(page->Employees.size());
  for (const stored::Employee& e : page->Employees) entries.push_back(staffEntryOf(e));
  return entries;
}

Result<httpapi::StaffEntry> staffRecords::Entry(const Context& ctx, const tenant::ID& pharmacy,
                                                std::string_view account_id) {
  auto employee = repo_->Employee(ctx, pharmacy, account_id);
  // The repository's error goes on unchanged, so callers can still test for codes such as
  // resource.not_found.
  if (!employee) return Fail(employee.error());
  return staffEntryOf(*employee);
}

Result<httpapi::StaffEntry> staffRecords::ChangeEntry(
    const Context& ctx, const tenant::ID& pharmacy, std::string_view account_id,
    const std::function<httpapi::StaffEntry(const httpapi::StaffEntry&)>& change) {
  // Declared outside the callback because the callback can only hand an update to the repository,
  // while the caller needs the entry.
  httpapi::StaffEntry kept;
  auto done = repo_->ChangeEmployee(ctx, pharmacy, account_id,
                                    [&](const stored::Employee& current, bool) -> Result<stored::EmployeeUpdate> {
                                      // The store may run this again after a conflict; the last run's result is the one
                                      // kept.
                                      kept = change(staffEntryOf(current));
                                      // Must come before the conversion below, so that the stored
                                      // record and the returned entry both carry the id that was
                                      // asked for.
                                      kept.AccountID = current.AccountID;
                                      stored::EmployeeUpdate update;
                                      update.Employee = storedEmployeeOf(kept);
                                      update.Remove = isEmpty(kept);
                                      return update;
                                    });
  if (!done) return Fail(done.error());
  // This is the entry before position filtering: a change to {2, 9} returns {2, 9} while {2} is
  // stored.
  return kept;
}

Result<httpapi::StaffDeps> openStaff(std::shared_ptr<stored::Repository> settings, std::string_view stationKey) {
  if (!settings) return Fail(errors::New("app: the station surface needs the pharmacy's staff records"));
  auto signer = auth::NewStaffSigner(stationKey);
  // A station key of 31 bytes ends here with the signer's own error.
  if (!signer) return Fail(signer.error());
  auto throttle = auth::NewThrottle(auth::Kind::Password);
  if (!throttle) return Fail(throttle.error());
  // Takes over the settings pointer, which is empty from here on.
  auto records = std::make_shared<staffRecords>(std::move(settings));
  httpapi::StaffDeps deps;
  deps.ManagementPINOnly = false;
  deps.Records = records;
  // The signer is read-only once built; the API's field only lacks the const.
  deps.Tokens = std::const_pointer_cast<auth::StaffSigner>(*signer);
  // The same object as Records, so both read through one repository and share its lifetime.
  deps.Timeouts = records;
  deps.Throttle = *throttle;
  return deps;
}

}  // namespace veltrano::app
