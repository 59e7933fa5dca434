// One open call's preparation slot: its lock, its print holds and the documents rendered for it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "server/internal/networkprinting/internal.h"

namespace veltrano::networkprinting {

struct Coordinator::preparation {
  std::mutex mu;       // serialises every action of the call but "receipt"
  bool fresh = false;  // this slot journaled the intent and was not closed since: it may render
  time::Time last;     // the last action, for idle eviction
  std::optional<printing::BatchPreparation> batch;
  std::optional<printing::OrderPreparation> order;
  std::int64_t orderIndex = -1;  // within the batch's orders; -1: none
  std::int64_t orderFirst = 0;   // the call's index of that order's first document
  Error orderFailure;
  printing::PreparationLease lease;
  std::map<std::int64_t, printing::PreparedDocument> cache;
  std::int64_t bytes = 0;      // twice the length of every cached document
  std::int64_t confirmed = 0;  // every index below it has a receipt

  // Releases the order's hold, then the lease, and drops both.
  void releaseHold(const Context& ctx);
  // The holds released and every cached document wiped; the slot renders nothing from then on.
  void close(const Context& ctx);
  // Renews the hold that covers the next document.
  [[nodiscard]] Error renew(const Context& ctx) const;
  // Wipes and forgets every cached document.
  void dropCache();
  // Wipes and forgets the cached document at index, if any.
  void drop(std::int64_t index);
};

// The answer of a call: id, actor, state, total, plans and digest of its intent.
Answer answerOf(const intent& in);

}  // namespace veltrano::networkprinting
