/*
 * Finds orders that left while holding goods and moves them through a stored queue to the booking
 * callback. leftSince and leftWith pick the numbers, wait queues them inside the caller's
 * transaction, and settle starts a task that hands over one batch and then takes it off the queue.
 * Memory holds just one running flag per pharmacy, so a batch that was not taken off stays stored
 * and is offered again.
 */
#include "server/app/orders/office_handovers.h"

#include <set>
#include <utility>

#include "server/app/orders/office_cache.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

namespace {

using queueRead = versionedDocument<storedHandovers>;

Result<queueRead> readQueue(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  return getVersioned<storedHandovers>(ctx, s, pharmacy, store::kOfficeHandovers, kOfficeHandoversID,
                                       "office handovers");
}

Error writeQueue(const Context& ctx, store::Store& s, const tenant::ID& pharmacy, const queueRead& read) {
  return putVersioned(ctx, s, pharmacy, store::kOfficeHandovers, kOfficeHandoversID, read);
}

// Appends the numbers not yet there, keeping the first occurrence.
bool appendDistinct(std::vector<std::string>& into, const std::vector<std::string>& numbers) {
  // Starts with what is already queued and grows along the way, so repeats within numbers are
  // dropped too: {A} with {B, A, B} becomes {A, B}.
  std::set<std::string> seen(into.begin(), into.end());
  const std::size_t before = into.size();
  for (const std::string& n : numbers) {
    if (seen.insert(n).second) into.push_back(n);
  }
  return into.size() != before;
}

bool leavesWith(const orders::Status s) { return s == orders::Status::kDelivered || s == orders::Status::kComplete; }

}  // namespace

void storedHandovers::JsonFields(json::Fields<storedHandovers>& f) { f.Field("numbers", &storedHandovers::Numbers); }

// A pending row and a status that does not parse both count as holding nothing, so neither leads
// to a booking.
bool storedOfficeRow::holdsGoods() const {
  if (StatusPending) return false;
  auto status = orders::ParseStatus(Status);
  return status && orders::ReservesStock(*status);
}

std::vector<std::string> leftSince(const std::vector<storedOfficeRow>& stored,
                                   const std::vector<orders::OfficeRow>& fresh) {
  std::map<std::string, orders::Status> now;
  for (const orders::OfficeRow& r : fresh) now[r.Number.String()] = r.Status;
  std::vector<std::string> left;
  for (const storedOfficeRow& r : stored) {
    if (!r.holdsGoods()) continue;
    auto it = now.find(r.OrderNumber);
    // A canceled order that is still listed is not a handover, since its goods did not go out.
    if (it == now.end() || leavesWith(it->second)) left.push_back(r.OrderNumber);
  }
  return left;
}

std::vector<std::string> leftWith(const std::vector<storedOfficeRow>& stored, const shop::Order& change) {
  if (change.StatusPending) return {};
  if (change.Status != "delivered" && change.Status != "complete") return {};
  for (const storedOfficeRow& r : stored) {
    // Goes on past a row of the same number that holds no goods, as a later one may.
    if (r.OrderNumber == change.Number && r.holdsGoods()) return {change.Number};
  }
  return {};
}

officeHandovers::officeHandovers(std::shared_ptr<store::Store> store, handoverBooking book, starter start,
                                 log::Logger logger)
    : store_(std::move(store)), book_(std::move(book)), start_(std::move(start)), log_(std::move(logger)) {
  // Only the queue's own runner is waited for in Close. Tasks given to a starter use this object,
  // so whoever supplies the starter must see them finished before it is destroyed.
  if (!start_) tasks_ = std::make_unique<sync::TaskRunner>();
}

officeHandovers::~officeHandovers() { Close(); }

void officeHandovers::Close() {
  if (tasks_) tasks_->Close();
}

Error officeHandovers::wait(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                            const std::vector<std::string>& numbers) const {
  if (!tracked() || numbers.empty()) return {};
  auto read = readQueue(ctx, tx, pharmacy);
  if (!read) return read.error();
  // Numbers that all wait already cause no write, so the stored version stays as it is.
  if (!appendDistinct(read->value.Numbers, numbers)) return {};
  return writeQueue(ctx, tx, pharmacy, *read);
}

Result<std::vector<std::string>> officeHandovers::waiting(const Context& ctx, const tenant::ID& pharmacy) const {
  auto read = readQueue(ctx, *store_, pharmacy);
  if (!read) return Fail(read.error());
  return std::move(read->value.Numbers);
}

void officeHandovers::settle(const Context& ctx, const tenant::ID& pharmacy) {
  if (!tracked()) return;
  {
    std::lock_guard lock(mu_);
    bool& running = running_[pharmacy.String()];
    if (running) return;  // what waits goes with a later batch
    running = true;
  }
  auto task = [this, base = WithoutCancel(ctx), pharmacy] {
    auto [c, cancel] = WithTimeout(base, kHandoverBookingLimit);
    book(c, pharmacy);
    cancel();
    // Cleared only after book has updated the queue; earlier, a second task could read the same
    // batch again.
    std::lock_guard lock(mu_);
    running_[pharmacy.String()] = false;
  };
  // The lock is released by now, so a starter may run the task at once on this thread, although
  // the task takes mu_ itself.
  if (start_) {
    start_(std::move(task));
  } else if (!tasks_->Go(std::function<void()>(task))) {
    // The refused task will never clear the flag, and a flag left set would block the pharmacy's
    // later bookings.
    std::lock_guard lock(mu_);
    running_[pharmacy.String()] = false;
  }
}

void officeHandovers::book(const Context& ctx, const tenant::ID& pharmacy) {
  auto read = readQueue(ctx, *store_, pharmacy);
  if (!read) {
    log_.Warn("office: the handover queue could not be read; its orders are booked later",
              log::String("pharmacy", pharmacy.String()), log::Err(read.error()));
    return;
  }
  std::vector<std::string>& queued = read->value.Numbers;
  if (queued.empty()) return;
  if (queued.size() > kHandoverBatch) queued.resize(kHandoverBatch);
  const std::vector<std::string> rest = book_(ctx, pharmacy, queued);
  // The batch leaves the queue only now; a write that fails re-offers it, which books nothing twice.
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(30));
  // Has its own 30 seconds, so a booking that used up its limit can still take its batch off the
  // queue.
  Error err = settleBatch(c, pharmacy, queued, rest);
  cancel();
  if (err) {
    log_.Warn("office: the handover queue could not be updated; its orders are offered again",
              log::String("pharmacy", pharmacy.String()), log::Err(err));
  }
}

// Reads the queue again inside the transaction, because numbers may have arrived during the
// booking. With A, B, C stored, batch A, B and B given back, the queue becomes C, B: what is given
// back goes to the end.
Error officeHandovers::settleBatch(const Context& ctx, const tenant::ID& pharmacy,
                                   const std::vector<std::string>& batch, const std::vector<std::string>& rest) const {
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto read = readQueue(ctx, tx, pharmacy);
    if (!read) return read.error();
    const std::set<std::string_view> done(batch.begin(), batch.end());
    std::vector<std::string> kept;
    for (std::string& n : read->value.Numbers) {
      if (!done.contains(n)) kept.push_back(std::move(n));
    }
    appendDistinct(kept, rest);
    read->value.Numbers = std::move(kept);
    return writeQueue(ctx, tx, pharmacy, *read);
  });
}

}  // namespace veltrano::app
