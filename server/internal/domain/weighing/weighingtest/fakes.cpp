/*
 * Keeps orders, the weighing journal and capture receipts in maps, so the weighing service can be
 * tested without a database. Keys pair the pharmacy with an order number or a capture ID, which
 * keeps pharmacies apart. Plain appends and captures go through one function that expects the lock
 * to be held, so a record and its receipt become visible together. The order source and the pan
 * also log what they were asked or told.
 */
#include "server/internal/domain/weighing/weighingtest/fakes.h"

#include "base/text.h"

namespace veltrano::weighing::weighingtest {

void FakeOrderSource::Put(const tenant::ID& t, weighing::Order order) {
  std::lock_guard lock(mu_);
  const std::string number = order.Number.String();
  orders_[{t.String(), number}] = std::move(order);
}

void FakeOrderSource::FailWith(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::string> FakeOrderSource::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

Result<weighing::Order> FakeOrderSource::Order(const Context&, const tenant::ID& t, const OrderNumber& number) {
  std::lock_guard lock(mu_);
  // Logged before the failure and the lookup, so Asked also lists numbers whose request failed or
  // was unknown.
  asked_.push_back(number.String());
  if (fail_) return Fail(fail_);
  auto it = orders_.find({t.String(), number.String()});
  if (it == orders_.end()) return Fail(errors::Errorf("fake orders: %q: %w", number.String(), kErrOrderUnknown));
  return it->second;
}

// Neither logs to asked_ nor heeds fail_, so order codes still resolve while FailWith makes Order
// fail. The numbers come sorted by their text, as the map keeps them.
std::vector<OrderNumber> FakeOrderSource::Numbers(const tenant::ID& t) const {
  std::lock_guard lock(mu_);
  std::vector<OrderNumber> out;
  for (const auto& [key, order] : orders_) {
    if (key.first == t.String()) out.push_back(order.Number);
  }
  return out;
}

Result<std::vector<OrderNumber>> FakeCodedOrderSource::Named(const Context&, const tenant::ID& t,
                                                             const OrderNumber& printed) {
  std::vector<OrderNumber> out;
  for (const OrderNumber& n : orders_->Numbers(t)) {
    // Only the stored number is raised to upper case, so printed must already be: stored "ab-1"
    // matches "AB-1". "Ab-1" would match as well, which is why the answer is a list; no match
    // gives an empty one.
    if (text::ToUpper(n.String()) == printed.String()) out.push_back(n);
  }
  return out;
}

void FakeProtocolRepository::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

// The caller holds mu_. An operation without an entry and one whose entry is an empty error both
// go ahead, which is how passing none to FailWith restores it.
veltrano::Error FakeProtocolRepository::failure(Op op) const {
  auto it = fail_.find(op);
  return it == fail_.end() ? veltrano::Error() : it->second;
}

std::size_t FakeProtocolRepository::Filed() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, revisions] : journal_) n += revisions.size();
  return n;
}

Result<weighing::Record> FakeProtocolRepository::Append(const Context&, const tenant::ID& t,
                                                        const weighing::Record& record, bool replace) {
  std::lock_guard lock(mu_);
  return appendLocked(t, record, replace);
}

Result<weighing::Record> FakeProtocolRepository::appendLocked(const tenant::ID& t, const weighing::Record& record,
                                                              bool replace) {
  if (auto err = failure(Op::kAppend)) return Fail(err);
  // The lookup creates an empty list for a new order, and the list stays even if a check below
  // refuses the record. Latest therefore treats an empty list like a missing order.
  auto& revisions = journal_[{t.String(), record.Order.String()}];
  const weighing::Record* latest = revisions.empty() ? nullptr : &revisions.back();
  if (latest && !replace) {
    weighing::Error e(kCodeAlreadyRecorded);
    e.Order = record.Order.String();
    e.Measured = latest->Measured;
    e.RecordedAt = latest->RecordedAt;
    return Fail(e);
  }
  // Only records with a release go through these checks, so a new weighing can replace a released
  // one.
  if (!record.Release.IsZero()) {
    if (latest && !latest->Release.IsZero()) {
      weighing::Error e(kCodeAlreadyReleased);
      e.Order = record.Order.String();
      e.RecordedAt = latest->Release.SignedAt;
      return Fail(e);
    }
    // The record must carry the revision that was signed: with 2 as the latest, a release made
    // over 1 is refused. For an order without records the expected revision is 0.
    if (record.Revision != (latest ? latest->Revision : 0)) {
      weighing::Error e(kCodeReleaseChangedUnderSignature);
      e.Order = record.Order.String();
      return Fail(e);
    }
  }
  weighing::Record stored = record;
  stored.Revision = latest ? latest->Revision + 1 : 1;
  revisions.push_back(stored);
  // Stores an index because the list may move its records as it grows. Revisions are never
  // removed, so the index stays valid.
  filed_.emplace_back(Key{t.String(), record.Order.String()}, revisions.size() - 1);
  return stored;
}

Result<std::vector<weighing::Record>> FakeProtocolRepository::History(const Context&, const tenant::ID& t,
                                                                      const OrderNumber& number) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kHistory)) return Fail(err);
  auto it = journal_.find({t.String(), number.String()});
  if (it == journal_.end()) return std::vector<weighing::Record>{};
  return it->second;
}

Result<weighing::Record> FakeProtocolRepository::Latest(const Context&, const tenant::ID& t,
                                                        const OrderNumber& number) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kLatest)) return Fail(err);
  auto it = journal_.find({t.String(), number.String()});
  if (it == journal_.end() || it->second.empty()) {
    return Fail(errors::Errorf("fake protocols: %q: %w", number.String(), kErrNoProtocolRecord));
  }
  return it->second.back();
}

Result<std::vector<Summary>> FakeProtocolRepository::Summaries(const Context&, const tenant::ID& t) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kSummaries)) return Fail(err);
  std::vector<Summary> out;
  // Walks filed_ because the journal's map is sorted by key and would lose the filing order across
  // orders.
  for (const auto& [key, place] : filed_) {
    if (key.first == t.String()) out.push_back(journal_.at(key)[place].Summarise());
  }
  return out;
}

Result<weighing::Record> FakeCaptureRepository::AppendCapture(const Context&, const tenant::ID& t,
                                                              const weighing::Record& record, bool replace,
                                                              const CaptureRequest& request) {
  if (request.Validate() || record.Order.IsZero() || record.Source != Source::kScale || !record.Release.IsZero()) {
    return Fail(kErrCaptureConflict);
  }
  std::lock_guard lock(mu_);
  const Key key{t.String(), request.Key.ID};
  // Looked up before the append, so a repeated request gets its first record back even if the
  // order has been weighed again since.
  if (auto it = receipts_.find(key); it != receipts_.end()) {
    if (it->second.Cancelled || it->second.Request != request) return Fail(kErrCaptureConflict);
    return it->second.Record;
  }
  auto stored = appendLocked(t, record, replace);
  // A refused append leaves no receipt, so the same request can be sent again.
  if (!stored) return stored;
  receipts_[key] = CaptureReceipt{request, *stored, false};
  return stored;
}

Result<CaptureReceipt> FakeCaptureRepository::CancelCapture(const Context&, const tenant::ID& t,
                                                            const CaptureRequest& request) {
  if (request.Validate()) return Fail(kErrCaptureConflict);
  std::lock_guard lock(mu_);
  const Key key{t.String(), request.Key.ID};
  auto it = receipts_.find(key);
  // Files a cancelled receipt with an empty record, which makes a later AppendCapture with this ID
  // a conflict.
  if (it == receipts_.end()) return receipts_[key] = CaptureReceipt{request, {}, true};
  const CaptureRequest& stored = it->second.Request;
  // The user is not compared, unlike in Capture: the device and the digest decide. A receipt
  // already filed is returned unchanged, with Cancelled still false.
  if (stored.Key.DeviceID != request.Key.DeviceID || stored.Digest != request.Digest) return Fail(kErrCaptureConflict);
  return it->second;
}

Result<CaptureReceipt> FakeCaptureRepository::Capture(const Context&, const tenant::ID& t, const CaptureKey& key) {
  std::lock_guard lock(mu_);
  auto it = receipts_.find({t.String(), key.ID});
  if (it == receipts_.end()) return Fail(kErrCaptureNotFound);
  // Another workstation, or another user at the same one, learns nothing of the receipt.
  const CaptureKey& stored = it->second.Request.Key;
  if (stored.DeviceID != key.DeviceID || stored.UserID != key.UserID) return Fail(kErrCaptureConflict);
  return it->second;
}

void RecordingPan::Accept(const Measurement& m) {
  std::lock_guard lock(mu_);
  accepted_.push_back(m);
}

std::vector<Measurement> RecordingPan::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace veltrano::weighing::weighingtest
