// Short-lived proofs kept in memory: one value per key, honoured until its expiry. An expired entry is
// removed when its key is looked up again; a restart forgets every proof.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/time/time.h"

namespace veltrano::setup::detail {

using ProofKey = std::array<std::uint8_t, 32>;

template <class V>
class Proofs {
 public:
  // Stores or replaces the proof under key.
  void Record(const ProofKey& key, V value, time::Time expires) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, entry{std::move(value), expires});
  }

  // The proof under key while now is before its expiry; an expired one is deleted.
  std::optional<V> Valid(const ProofKey& key, time::Time now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (!now.Before(it->second.expires)) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

 private:
  struct entry {
    V value;
    time::Time expires;
  };
  std::mutex mu_;
  std::map<ProofKey, entry> entries_;
};

}  // namespace veltrano::setup::detail
