/*
 * Keeps each consumable of a tenant as a JSON document and numbers new ones. The repository
 * methods check the tenant first, screen the id where they take one, and only then touch the
 * store. List and NextSequence both walk the collection through eachDocument: List decodes the
 * records, NextSequence looks for the highest number in use. The counter lives in the same
 * collection, so List skips its id and Get, Save and Delete refuse it. Store failures leave
 * through repoerr::Fault, so the helpers below may return them raw.
 */
#include "server/internal/repository/consumables/consumables.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"
#include "server/internal/repository/internal/reserve/reserve.h"

namespace veltrano::repository::consumables {

namespace {

constexpr int kPageSize = 200;
constexpr std::string_view kIDPrefix = "vm-";

// The counter's stored form. reserved is the last number handed out: the first draw returns 1 and
// leaves 1 here.
struct counterRecord {
  std::string record;
  std::int64_t reserved = 0;

  static void JsonFields(json::Fields<counterRecord>& f) {
    f.Field("record", &counterRecord::record);
    f.Field("reserved", &counterRecord::reserved);
  }
};

// Trims only to detect a blank id. The id itself is used as given, so " vm-3" is usable and names
// another document than "vm-3".
bool unusable(std::string_view id) { return text::TrimSpace(id).empty() || id == kSequenceID; }

veltrano::Error checkTenant(const tenant::ID& pharmacy) { return repoerr::Fault(store::RequireTenant(pharmacy)); }

// Every document of the collection, page by page, in the store's order.
veltrano::Error eachDocument(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                             const std::function<veltrano::Error(const store::Record&)>& visit) {
  store::ListQuery q;
  q.Limit = kPageSize;
  while (true) {
    auto page = st.Documents().List(ctx, pharmacy, store::kConsumables, q);
    if (!page) return page.error();
    for (const store::Record& rec : page->Records) {
      // An error from the visitor ends the walk at once and is returned unchanged.
      if (veltrano::Error err = visit(rec)) return err;
    }
    // An empty page ends the walk even if it carries a cursor. With 205 documents the first page
    // holds 200 and the second the last 5.
    if (page->Records.empty() || page->NextCursor.empty()) return {};
    // A cursor that does not move would list the same page for ever.
    if (page->NextCursor == q.After) {
      return errors::New(Sprintf("%s listing repeated its cursor", store::kConsumables.String()));
    }
    q.After = std::move(page->NextCursor);
  }
}

Result<dom::Consumable> decode(const store::Record& rec) {
  auto c = DecodeConsumable(rec.Payload);
  if (!c) return Fail(apperr::Internal(c.error()));
  return c;
}

// The largest n of the ids "vm-<n>" with n > 0; other ids do not count.
Result<std::int64_t> highestStored(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy) {
  std::int64_t highest = 0;
  veltrano::Error err = eachDocument(ctx, tx, pharmacy, [&](const store::Record& rec) -> veltrano::Error {
    // Only the document id counts. The payload is not decoded, so a consumable that cannot be read
    // still keeps its number taken.
    if (!rec.ID.starts_with(kIDPrefix)) return {};
    auto n = strconv::ParseInt(std::string_view(rec.ID).substr(kIDPrefix.size()), 10, 64);
    // "vm-+007" parses to 7 and counts, "vm-7a" does not parse, and "vm--5" parses to -5 and falls
    // to the test for a positive number.
    if (n && *n > 0) highest = std::max(highest, *n);
    return {};
  });
  if (err) return Fail(err);
  return highest;
}

}  // namespace

Result<std::string> EncodeConsumable(const dom::Consumable& c) { return json::Marshal(c); }

Result<dom::Consumable> DecodeConsumable(std::string_view payload) {
  dom::Consumable c;
  if (veltrano::Error err = json::Unmarshal(payload, c)) return Fail(err);
  return c;
}

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // Tests the member, because the parameter has already been moved from.
  if (!store_) throw Panic("consumables: nil store");
}

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store) {
  return std::make_shared<Repository>(std::move(store));
}

Result<std::vector<dom::Consumable>> Repository::List(const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = checkTenant(pharmacy)) return Fail(err);
  std::vector<dom::Consumable> out;
  veltrano::Error err = eachDocument(ctx, *store_, pharmacy, [&](const store::Record& rec) -> veltrano::Error {
    // The counter's payload is not a consumable, so it has to be skipped before decoding.
    if (rec.ID == kSequenceID) return {};
    auto c = decode(rec);
    if (!c) return c.error();
    out.push_back(std::move(*c));
    return {};
  });
  if (err) return Fail(repoerr::Fault(err));
  return out;
}

Result<std::optional<dom::Consumable>> Repository::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                       std::string_view id) {
  if (veltrano::Error err = checkTenant(pharmacy)) return Fail(err);
  // Absence is a successful result holding an empty optional; Fail is kept for real faults.
  if (unusable(id)) return std::optional<dom::Consumable>();
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kConsumables, id);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<dom::Consumable>();
    return Fail(repoerr::Fault(rec.error()));
  }
  auto c = decode(*rec);
  if (!c) return Fail(c.error());
  return std::optional<dom::Consumable>(std::move(*c));
}

veltrano::Error Repository::Save(const Context& ctx, const tenant::ID& pharmacy, const dom::Consumable& c) {
  if (veltrano::Error err = checkTenant(pharmacy)) return err;
  if (unusable(c.ID)) return apperr::Invalid("validation.required");
  auto payload = EncodeConsumable(c);
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = c.ID;
  req.Payload = std::move(*payload);
  // With -1 a second save of the same id replaces the document instead of failing on its version.
  req.ExpectedVersion = -1;
  auto put = store_->Documents().Put(ctx, pharmacy, store::kConsumables, req);
  if (!put) return repoerr::Fault(put.error());
  return {};
}

Result<bool> Repository::Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) {
  if (veltrano::Error err = checkTenant(pharmacy)) return Fail(err);
  if (unusable(id)) return false;
  veltrano::Error err = store_->Documents().Delete(ctx, pharmacy, store::kConsumables, id);
  // Checked before the general error, since a missing document answers false and is no failure.
  if (errors::Is(err, store::kErrNotFound)) return false;
  if (err) return Fail(repoerr::Fault(err));
  return true;
}

Result<std::int64_t> Repository::NextSequence(const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = checkTenant(pharmacy)) return Fail(err);
  reserve::Counter counter;
  counter.Collection = store::kConsumables;
  counter.ID = std::string(kSequenceID);
  counter.Decode = [](std::string_view payload) -> Result<std::int64_t> {
    counterRecord r;
    if (veltrano::Error err = json::Unmarshal(payload, r)) {
      // A damaged counter stops the draw. Starting again from the stored ids could repeat a number
      // whose consumable was deleted or never saved.
      return Fail(errors::Errorf("consumables: unreadable reservation: %w", err));
    }
    return r.reserved;
  };
  counter.Encode = [](std::int64_t n) -> Result<store::Bytes> {
    auto payload = json::Marshal(counterRecord{"sequence", n});
    if (!payload) return Fail(errors::Errorf("consumables: reservation: %w", payload.error()));
    return payload;
  };
  // Scans through the tx it is handed, not store_, to stay within the caller's transaction.
  // pharmacy is captured by reference, so floor must not outlive this call.
  const reserve::Floor floor = [&pharmacy](const Context& c, store::Store& tx) {
    return highestStored(c, tx, pharmacy);
  };
  auto next = reserve::Next(ctx, *store_, pharmacy, floor, counter);
  if (!next) return Fail(repoerr::Fault(next.error()));
  return next;
}

}  // namespace veltrano::repository::consumables
