// The list rows of the protocol journal, kept per pharmacy as an index for listing and caught up
// incrementally with the journal by sequence number and hash; a replaced journal is noticed and the
// rows are rebuilt. Lists read the index made by the last catch-up without holding the pharmacy's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/summaryindex.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::weighing::detail {

namespace domain = veltrano::weighing;

struct tenantSummaries {
  contextlock::Mutex lock;  // held for a whole catch-up
  std::int64_t seq = 0;     // entries up to here are in rows; 0: nothing read
  std::string hash;         // of the entry at seq
  domain::SummaryIndexBuilder rows;
  std::int64_t uncheckedTo = 0;     // while not 0: a rebuild runs, entries up to here are taken without link test
  std::string uncheckedHash;        // of the entry at uncheckedTo when the rebuild began
  std::set<std::int64_t> reported;  // unreadable entries already logged
  // A long catch-up indexes the rows joined so far this many at a time on a thread of its own while it
  // reads on, so that the list at its end indexes only the last of them.
  std::size_t indexStep = 16'384;
  // A catch-up of more entries than this reads its next batches ahead on threads of their own.
  std::int64_t readAheadFrom = 12'800;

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
  ~summaryCache();
  // The pharmacy's rows, made on first use; entries are never removed.
  tenantSummaries& of(const tenant::ID& t);
  // The pharmacy's index, caught up with its journal under its lock, waiting under ctx.
  Result<std::shared_ptr<const domain::SummaryIndex>> caughtUp(const Context& ctx, const tenant::ID& t,
                                                               store::Journal& journal, const log::Logger& logger);
  // Catches the pharmacies up one after another on a thread of its own, until done or destroyed.
  void catchUpInBackground(std::vector<tenant::ID> pharmacies, std::shared_ptr<store::Store> store, log::Logger logger);

 private:
  std::mutex mu_;
  std::map<tenant::ID, std::unique_ptr<tenantSummaries>> byTenant_;
  std::vector<std::jthread> background_;
  CancelFunc stop_;
  Context stopped_;
};

}  // namespace veltrano::repository::weighing::detail
