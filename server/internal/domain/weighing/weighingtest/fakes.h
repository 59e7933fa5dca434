// In-memory collaborators of the weighing service for tests: an order source, a protocol repository
// that keeps the journal's rules, and a pan memory that records what it was told.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing::weighingtest {

// Orders by pharmacy and number; an unknown number answers kErrOrderUnknown.
class FakeOrderSource final : public OrderSource {
 public:
  void Put(const tenant::ID& t, weighing::Order order);
  // Every later call fails with err (none restores the orders).
  void FailWith(veltrano::Error err);
  // The numbers asked for, in order.
  std::vector<std::string> Asked() const;
  // The numbers of the pharmacy's orders.
  std::vector<OrderNumber> Numbers(const tenant::ID& t) const;

  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const OrderNumber& number) override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, weighing::Order> orders_;
  veltrano::Error fail_;
  std::vector<std::string> asked_;
};

// A FakeOrderSource that also names the orders an order code stands for, as the scan source of the
// application does: the stored numbers whose upper case is the printed one.
class FakeCodedOrderSource final : public OrderSource, public OrderCodes {
 public:
  explicit FakeCodedOrderSource(std::shared_ptr<FakeOrderSource> orders) : orders_(std::move(orders)) {}

  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const OrderNumber& number) override {
    return orders_->Order(ctx, t, number);
  }
  Result<std::vector<OrderNumber>> Named(const Context& ctx, const tenant::ID& t, const OrderNumber& printed) override;

 private:
  std::shared_ptr<FakeOrderSource> orders_;
};

// The protocol journal in memory. Each call holds the one lock for its whole run, as the journal's
// transaction does; revisions count from 1 per order.
class FakeProtocolRepository : public ProtocolRepository {
 public:
  enum class Op { kAppend, kHistory, kLatest, kSummaries };

  // Every later call of op fails with err (none restores the operation).
  void FailWith(Op op, veltrano::Error err);
  // Every revision filed so far, over all pharmacies and orders.
  std::size_t Filed() const;

  Result<weighing::Record> Append(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                  bool replace) override;
  Result<std::vector<weighing::Record>> History(const Context& ctx, const tenant::ID& t,
                                                const OrderNumber& number) override;
  Result<weighing::Record> Latest(const Context& ctx, const tenant::ID& t, const OrderNumber& number) override;
  // One summary per revision, in the order filed.
  Result<std::vector<Summary>> Summaries(const Context& ctx, const tenant::ID& t) override;

 protected:
  using Key = std::pair<std::string, std::string>;
  veltrano::Error failure(Op op) const;
  // Append under mu_, which the caller holds.
  Result<weighing::Record> appendLocked(const tenant::ID& t, const weighing::Record& record, bool replace);

  mutable std::mutex mu_;
  std::map<Key, std::vector<weighing::Record>> journal_;
  // Each revision's order and place, in the order filed.
  std::vector<std::pair<Key, std::size_t>> filed_;
  std::map<Op, veltrano::Error> fail_;
};

// The journal with capture receipts: a record and its receipt are filed under the journal's one lock,
// as one transaction.
class FakeCaptureRepository final : public FakeProtocolRepository, public CaptureRepository {
 public:
  Result<weighing::Record> AppendCapture(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                         bool replace, const CaptureRequest& request) override;
  Result<CaptureReceipt> CancelCapture(const Context& ctx, const tenant::ID& t, const CaptureRequest& request) override;
  Result<CaptureReceipt> Capture(const Context& ctx, const tenant::ID& t, const CaptureKey& key) override;

 private:
  std::map<Key, CaptureReceipt> receipts_;  // by pharmacy and capture ID
};

// Records every measurement it is told about.
class RecordingPan final : public PanMemory {
 public:
  void Accept(const Measurement& m) override;
  std::vector<Measurement> Accepted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Measurement> accepted_;
};

}  // namespace veltrano::weighing::weighingtest
