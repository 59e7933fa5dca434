// A recording order source for the tests of status changes and completions.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/domain/orders/writes.h"

namespace veltrano::orders::testing {

struct RecordedWrite {
  OrderNumber Number;
  Status Target = Status::kNone;
  WriteOptions Options;
  bool FromOrder = false;  // came through SetStatusFromOrder
};

// Answers from memory and keeps a record of reads and writes. Tests fill stored, answers and
// on_write directly before the run.
class FakeSource : public Source {
 public:
  std::map<std::string, Result<orders::Order>> stored;  // by number text; absent: not found
  std::vector<std::string> reads;
  std::vector<RecordedWrite> writes;
  // Answers of SetStatus, one per write; when none are left, Updated and Changed with the target.
  std::deque<Result<StatusResult>> answers;
  std::function<void(const RecordedWrite&)> on_write;

  void Put(orders::Order o) { stored[o.Number.String()] = std::move(o); }

  Result<orders::Order> Order(const Context&, const tenant::ID&, const OrderNumber& number) override {
    std::lock_guard lock(mu_);
    reads.push_back(number.String());
    auto it = stored.find(number.String());
    // Wraps kErrNotFound, so callers can still match it with errors::Is.
    if (it == stored.end()) return Fail(errors::Errorf("shop: order %q: %w", number.String(), kErrNotFound));
    return it->second;
  }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, Status, const Query&) override {
    return std::vector<orders::Order>{};
  }
  Result<StatusResult> SetStatus(const Context&, const tenant::ID&, const OrderNumber& number, Status target,
                                 const WriteOptions& options) override {
    return Record({number, target, options, false});
  }

 protected:
  // Shared by both ways of writing, so they use the same record and the same queue of answers.
  Result<StatusResult> Record(RecordedWrite w) {
    std::lock_guard lock(mu_);
    writes.push_back(w);
    // Runs after the write is recorded and before its answer is chosen, so the hook can still add
    // or change answers.
    if (on_write) on_write(w);
    if (answers.empty()) return StatusResult{.Updated = true, .Status = w.Target, .Changed = true};
    Result<StatusResult> next = answers.front();
    answers.pop_front();
    return next;
  }

 private:
  // Recursive because on_write is called with the lock held, and a hook that reads or writes
  // through the same source on that thread would otherwise block itself.
  std::recursive_mutex mu_;
};

// A source that also takes the order its caller read.
class FakeFromOrderSource final : public FakeSource, public FromOrderWriter {
 public:
  // Differs from SetStatus only in the mark it records, which lets a test tell the two paths
  // apart.
  Result<StatusResult> SetStatusFromOrder(const Context&, const tenant::ID&, Status target, const orders::Order& order,
                                          const WriteOptions& options) override {
    return Record({order.Number, target, options, true});
  }
};

// For literals known to be valid, since the parse result is unwrapped unchecked.
inline OrderNumber Num(std::string_view text) { return ParseOrderNumber(text).value(); }

inline orders::Order OrderIn(std::string_view number, Status status, bool pending = false) {
  orders::Order o;
  o.Number = Num(number);
  o.Status = status;
  o.StatusPending = pending;
  return o;
}

// Finds an OrderError through errors::As and returns an empty text for other errors, so an empty
// expected code means "not an order error".
inline std::string CodeOf(const Error& err) {
  const auto* e = errors::As<OrderError>(err);
  return e ? e->Code : std::string();
}

}  // namespace veltrano::orders::testing
