/*
 * Keeps the corrections of an order's patient name as a list of changes in one stored document,
 * found by tenant and order number. changeOf and correctionOf translate between the domain
 * correction and its JSON form. History decodes the whole list and Current takes its last entry.
 * Record reads the list and appends to it in one transaction, so a list that can't be read is not
 * overwritten.
 */
#include "server/internal/repository/patientnames/patientnames.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/repository/internal/history/history.h"

namespace veltrano::repository::patientnames {
namespace {

// The field names are the stored format, so renaming one would lose the value in documents already
// written. Empty strings are left out and read back as empty, which is how a withdrawal ends up as
// little more than its correctedAt.
struct change {
  std::string firstName;
  std::string lastName;
  std::string originalFirstName;
  std::string originalLastName;
  std::string correctedBy;
  std::string correctedByName;
  time::Time correctedAt;

  static void JsonFields(json::Fields<change>& f) {
    f.Field("firstName", &change::firstName, json::kOmitEmpty);
    f.Field("lastName", &change::lastName, json::kOmitEmpty);
    f.Field("originalFirstName", &change::originalFirstName, json::kOmitEmpty);
    f.Field("originalLastName", &change::originalLastName, json::kOmitEmpty);
    f.Field("correctedBy", &change::correctedBy, json::kOmitEmpty);
    f.Field("correctedByName", &change::correctedByName, json::kOmitEmpty);
    f.Field("correctedAt", &change::correctedAt);
  }
};

change changeOf(const orders::PatientNameCorrection& c) {
  // Filled by position. The first six fields are all strings, so a changed order in change would
  // still compile and would silently mix up names.
  return change{c.Name.FirstName, c.Name.LastName,   c.Original.FirstName, c.Original.LastName,
                c.CorrectedBy,    c.CorrectedByName, c.CorrectedAt.UTC()};
}

orders::PatientNameCorrection correctionOf(const change& c) {
  orders::PatientNameCorrection out;
  out.Name.FirstName = c.firstName;
  out.Name.LastName = c.lastName;
  out.Original.FirstName = c.originalFirstName;
  out.Original.LastName = c.originalLastName;
  out.CorrectedBy = c.correctedBy;
  out.CorrectedByName = c.correctedByName;
  out.CorrectedAt = c.correctedAt;
  return out;
}

// Takes the store as a parameter, so Record can read through its transaction and History through
// store_.
Result<history::Snapshot<change>> read(const Context& ctx, store::Store& s, const tenant::ID& tenant,
                                       const orders::OrderNumber& order) {
  return history::Read<change>(ctx, s, tenant, store::kOrderPatientNames, order.String());
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("patientnames: nil store");
}

Result<std::vector<orders::PatientNameCorrection>> Repository::History(const Context& ctx, const tenant::ID& tenant,
                                                                       const orders::OrderNumber& order) const {
  auto snap = read(ctx, *store_, tenant, order);
  if (!snap) return Fail(snap.error());
  std::vector<orders::PatientNameCorrection> out;
  out.reserve(snap->Changes.size());
  for (const auto& c : snap->Changes) out.push_back(correctionOf(c));
  return out;
}

Result<orders::PatientNameCorrection> Repository::Current(const Context& ctx, const tenant::ID& tenant,
                                                          const orders::OrderNumber& order) const {
  auto all = History(ctx, tenant, order);
  if (!all) return Fail(all.error());
  if (all->empty()) return orders::PatientNameCorrection{};
  return std::move(all->back());
}

Result<orders::PatientNameCorrection> Repository::Record(const Context& ctx, const tenant::ID& tenant,
                                                         const orders::OrderNumber& order,
                                                         const orders::PatientNameCorrection& correction) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(err);
  // Built once outside the transaction body, which the store may run more than once. It is const
  // and not moved from, so a repeated run appends the same change and it is still whole for the
  // answer.
  const change next = changeOf(correction);
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto snap = read(ctx, tx, tenant, order);
    if (!snap) return snap.error();
    return history::Append(ctx, tx, tenant, store::kOrderPatientNames, order.String(), std::move(*snap), next);
  });
  if (err) return Fail(err);
  // Converted back from the stored form, so the answer carries the time in UTC just as a later
  // read does.
  return correctionOf(next);
}

}  // namespace veltrano::repository::patientnames
