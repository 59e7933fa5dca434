// Restoring a backup into a pharmacy that holds no data yet: the whole file verified first, then in one
// store transaction the emptiness test, a second read that writes every carried row (sealed afresh under
// this installation's keys), the settings merge, the protocol chain check and the caller's hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "server/internal/store/sqlbackup/format.h"
#include "server/internal/store/sqlbackup/reader.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::sqlbackup {

inline const Error kErrNotEmpty = errors::New("sqlbackup: the installation already holds pharmacy data");

// A backup stream the restore closes when it is done with it.
class ReadCloser : public io::Reader {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};
// A fresh stream of the backup from its first byte.
using OpenFunc = std::function<Result<std::unique_ptr<ReadCloser>>()>;
// Runs last inside the restore's transaction.
using AfterFunc = std::function<Error(const Context& ctx, store::Store& tx, const Header& header)>;

// What a restore wrote. The settings document, merged rather than written, counts in none of these.
struct RestoreResult {
  sqlbackup::Header Header;
  std::map<std::string, std::int64_t> Restored;
  std::int64_t Kept = 0;  // documents the target already held and keeps as they are
  std::int64_t JournalEntries = 0;
};

Result<RestoreResult> Restore(const Context& ctx, store::Store* store, const tenant::ID& pharmacy, const OpenFunc& open,
                              const AfterFunc& after = nullptr);

// Fails with kErrNotEmpty when the pharmacy has protocol entries or records a restore would clash with.
[[nodiscard]] Error RequireEmpty(const Context& ctx, store::Store& store, const tenant::ID& pharmacy);

// Opens the backup, runs Check and closes it.
Result<Header> checkFile(const OpenFunc& open, const tenant::ID& pharmacy);

}  // namespace veltrano::store::sqlbackup
