// The list rows of the protocol journal, kept per pharmacy and caught up incrementally with the
// journal by sequence number and hash; a replaced journal is noticed and the rows are rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::weighing::detail {

namespace domain = veltrano::weighing;

struct tenantSummaries {
  contextlock::Mutex lock;  // held for a whole catch-up and copy
  std::int64_t seq = 0;     // entries up to here are in rows; 0: nothing read
  std::string hash;         // of the entry at seq
  std::vector<domain::Summary> rows;
  std::int64_t uncheckedTo = 0;     // while not 0: a rebuild runs, entries up to here are taken without link test
  std::string uncheckedHash;        // of the entry at uncheckedTo when the rebuild began
  std::set<std::int64_t> reported;  // unreadable entries already logged

  void reset();
  [[nodiscard]] Error catchUp(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                              const log::Logger& logger);
  [[nodiscard]] Error keepUncheckedRead(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                                        const store::JournalEntry& head);
  [[nodiscard]] Error readUpTo(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                               const store::JournalEntry& head, const log::Logger& logger);
};

class summaryCache {
 public:
  // The pharmacy's rows, made on first use; entries are never removed.
  tenantSummaries& of(const tenant::ID& t);

 private:
  std::mutex mu_;
  std::map<tenant::ID, std::unique_ptr<tenantSummaries>> byTenant_;
};

}  // namespace veltrano::repository::weighing::detail
