/*
 * Keeps staff records as JSON documents in the store's staff collection, under the trimmed account
 * id within a tenant. Operations on one record check the id first, then the tenant, and only then
 * reach the store; saving also encodes the record before the tenant check. A plain save overwrites
 * whatever is there, while a change reads, decides and writes in one transaction guarded by the
 * version it read. Listing loads the tenant's whole staff, sorts it and cuts the page in memory.
 * Store errors leave here mapped to application errors.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::repository::settings {
namespace {

// Counted in bytes after trimming: 128 pass, 129 are refused.
constexpr int kMaxAccountIDBytes = 128;
// The size of one read from the store. It does not limit what Employees returns, which follows the
// store's cursor to the end.
constexpr int kListPageLimit = 200;
constexpr int kDefaultEmployeeLimit = 100;

struct positionName {
  Position position;
  std::string_view word;
};
// The one table for both directions: String looks up the word, decodeEmployee the code. The words
// are stored, so renaming one makes reading skip it in existing records, and a code without a row
// here cannot be saved.
constexpr positionName kPositionNames[] = {
    {Position::kFilling, "abfueller"},
    {Position::kShipping, "versand"},
    {Position::kPharmacist, "apotheker"},
};

// The stored form; the account id is the document id and not repeated here.
struct staffRecord {
  std::string pinHash;
  std::vector<std::string> positions;
  static void JsonFields(json::Fields<staffRecord>& f) {
    f.Field("pinHash", &staffRecord::pinHash);
    f.Field("positions", &staffRecord::positions);
  }
};

// The trimmed account id, which is the document id.
Result<std::string> checkAccountID(std::string_view raw) {
  const std::string_view id = text::TrimSpace(raw);
  const apperr::Field field = apperr::MustField("accountId");
  if (id.empty()) return Fail(repoerr::MissingField(field));
  if (id.size() > static_cast<std::size_t>(kMaxAccountIDBytes)) {
    return Fail(apperr::Invalid("validation.too_long")
                    .WithParams(apperr::WithField(field, apperr::MustParams({{"max", kMaxAccountIDBytes}}))));
  }
  // Copied, because the trimmed view still points into the caller's text.
  return std::string(id);
}

Result<std::string> encodeEmployee(const Employee& e) {
  staffRecord r;
  r.pinHash = e.PINHash;
  for (Position p : e.Positions) {
    // An empty word marks a code outside the table, such as 3, and refuses the whole employee
    // instead of dropping one position.
    std::string word = String(p);
    if (word.empty()) {
      return Fail(
          apperr::Invalid("validation.malformed").WithParams(apperr::FieldParam(apperr::MustField("positions"))));
    }
    r.positions.push_back(std::move(word));
  }
  auto text = json::Marshal(r);
  if (!text) return Fail(apperr::Internal(text.error()));
  return text;
}

// Words that name no position are passed over: a record written by a later version stays readable.
Result<Employee> decodeEmployee(std::string_view id, std::string_view payload) {
  staffRecord r;
  if (Error err = json::Unmarshal(payload, r)) {
    return Fail(apperr::Internal(errors::Errorf("settings: decode the staff record %q: %w", id, err)));
  }
  Employee e{std::string(id), std::move(r.pinHash), {}};
  // Words are matched exactly and kept in stored order, repeats included: "apotheker", "chef",
  // "versand" gives kPharmacist, kShipping.
  for (const std::string& word : r.positions) {
    for (const auto& n : kPositionNames) {
      if (n.word == word) e.Positions.push_back(n.position);
    }
  }
  return e;
}

// For reading and deleting one record, where absence is an ordinary answer to the caller.
// ChangeEmployee does not use it, since there a missing record means something else.
Error notFoundOr(const Error& err) {
  if (errors::Is(err, store::kErrNotFound)) return apperr::NotFound("resource.not_found").Wrap(err);
  return apperr::Internal(err);
}

}  // namespace

std::string String(Position p) {
  for (const auto& n : kPositionNames) {
    if (n.position == p) return std::string(n.word);
  }
  return "";
}

Result<settings::Employee> Repository::Employee(const Context& ctx, const tenant::ID& tenant,
                                                std::string_view accountID) const {
  auto id = checkAccountID(accountID);
  if (!id) return Fail(id.error());
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  auto rec = store_->Documents().Get(ctx, tenant, store::kStaff, *id);
  if (!rec) return Fail(notFoundOr(rec.error()));
  return decodeEmployee(*id, rec->Payload);
}

// Writes without looking at the stored record. A new value that depends on the old one belongs in
// ChangeEmployee, which notices other writers.
Error Repository::SaveEmployee(const Context& ctx, const tenant::ID& tenant, const settings::Employee& employee) const {
  auto id = checkAccountID(employee.AccountID);
  if (!id) return id.error();
  // A bad position is the caller's mistake and is named before anything about the pharmacy.
  auto payload = encodeEmployee(employee);
  if (!payload) return payload.error();
  if (Error err = store::RequireTenant(tenant)) return apperr::Internal(err);
  store::PutRequest req;
  req.ID = *id;
  req.Payload = std::move(*payload);
  // -1 skips the version check, so the last save wins.
  req.ExpectedVersion = -1;
  if (auto put = store_->Documents().Put(ctx, tenant, store::kStaff, req); !put) return apperr::Internal(put.error());
  return {};
}

Result<EmployeeUpdate> Repository::ChangeEmployee(const Context& ctx, const tenant::ID& tenant,
                                                  std::string_view accountID, const EmployeeChange& change) const {
  auto id = checkAccountID(accountID);
  if (!id) return Fail(id.error());
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));

  // Lives outside the transaction function and is assigned anew on each run, so the caller gets
  // the result of the last one.
  EmployeeUpdate outcome;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // What the change sees when nothing is stored: the id alone. The type is qualified because
    // within Repository the bare name finds the method.
    settings::Employee current{*id, "", {}};
    bool exists = false;
    // 0 stays in place when no record was found and makes the write below succeed only if there is
    // still none.
    std::int64_t version = 0;
    auto rec = tx.Documents().Get(ctx, tenant, store::kStaff, *id);
    if (rec) {
      auto decoded = decodeEmployee(*id, rec->Payload);
      if (!decoded) return decoded.error();
      current = std::move(*decoded);
      exists = true;
      version = rec->Version;
    } else if (!errors::Is(rec.error(), store::kErrNotFound)) {
      return rec.error();
    }

    auto update = change(current, exists);
    if (!update) return update.error();
    outcome = std::move(*update);
    if (outcome.Remove) {
      // Nothing to remove counts as success. A delete here would fail with "not found" and end up
      // as a conflict.
      if (!exists) return Error();
      return tx.Documents().Delete(ctx, tenant, store::kStaff, *id);
    }
    // A change cannot rename the record it was given.
    outcome.Employee.AccountID = *id;
    auto payload = encodeEmployee(outcome.Employee);
    if (!payload) return payload.error();
    store::PutRequest req;
    req.ID = *id;
    req.Payload = std::move(*payload);
    // The write holds only if the record is still at the version read above; otherwise another
    // writer came between and the store reports it.
    req.ExpectedVersion = version;
    if (auto put = tx.Documents().Put(ctx, tenant, store::kStaff, req); !put) return put.error();
    return Error();
  });
  if (!err) return outcome;
  // Checked first so that refusals by the change, bad positions and decoding failures keep their
  // own codes, even if they wrap a store error.
  if (apperr::From(err)) return Fail(err);
  // Absence at the read was handled inside, so "not found" from the write or delete means the
  // record vanished in between, which is a conflict too.
  if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists) ||
      errors::Is(err, store::kErrNotFound)) {
    return Fail(apperr::Conflict("resource.conflict").Wrap(err));
  }
  return Fail(apperr::Internal(err));
}

Error Repository::DeleteEmployee(const Context& ctx, const tenant::ID& tenant, std::string_view accountID) const {
  auto id = checkAccountID(accountID);
  if (!id) return id.error();
  if (Error err = store::RequireTenant(tenant)) return apperr::Internal(err);
  if (Error err = store_->Documents().Delete(ctx, tenant, store::kStaff, *id)) return notFoundOr(err);
  return {};
}

Result<EmployeePage> Repository::Employees(const Context& ctx, const tenant::ID& tenant,
                                           const EmployeeQuery& query) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  std::vector<settings::Employee> all;
  store::ListQuery q;
  q.Limit = kListPageLimit;
  for (;;) {
    auto page = store_->Documents().List(ctx, tenant, store::kStaff, q);
    if (!page) return Fail(apperr::Internal(page.error()));
    for (const store::Record& rec : page->Records) {
      auto e = decodeEmployee(rec.ID, rec.Payload);
      // One unreadable record fails the whole listing; it is not left out silently.
      if (!e) return Fail(e.error());
      all.push_back(std::move(*e));
    }
    // An empty page ends the loop even if a cursor comes with it, so the loop cannot go round
    // without progress.
    if (page->NextCursor.empty() || page->Records.empty()) break;
    q.After = std::move(page->NextCursor);
  }
  // The binary search below and the meaning of NextAfter both rest on this order, which compares
  // ids byte by byte.
  std::sort(all.begin(), all.end(),
            [](const settings::Employee& a, const settings::Employee& b) { return a.AccountID < b.AccountID; });

  auto first = all.begin();
  if (!query.After.empty()) {
    // Finds the first id greater than After, which need not exist itself: with a, b, c stored,
    // "aa" starts at b, and "c" leaves nothing.
    first = std::upper_bound(all.begin(), all.end(), query.After,
                             [](const std::string& after, const settings::Employee& e) { return after < e.AccountID; });
  }
  const std::size_t limit = query.Limit < 1 ? kDefaultEmployeeLimit : static_cast<std::size_t>(query.Limit);
  const auto remaining = static_cast<std::size_t>(all.end() - first);
  EmployeePage out;
  // An exact fit also ends here, so NextAfter stays empty and no empty last page follows.
  if (remaining <= limit) {
    out.Employees.assign(std::make_move_iterator(first), std::make_move_iterator(all.end()));
    return out;
  }
  out.Employees.assign(std::make_move_iterator(first),
                       std::make_move_iterator(first + static_cast<std::ptrdiff_t>(limit)));
  // At least one employee is on the page here, because the limit is 1 or more and more than that
  // remained.
  out.NextAfter = out.Employees.back().AccountID;
  return out;
}

}  // namespace veltrano::repository::settings
