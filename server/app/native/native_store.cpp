/*
 * Opens the store of a server run in layers: PostgreSQL at the bottom, the change observer over it
 * and the persistence latch outermost. Configurations that must not open a store are refused
 * before the data directory is touched. An installed server works under a deadline and must verify
 * the schema and take exclusive ownership before the store is handed out; a plain run does
 * neither.
 */
#include "server/app/native/native_store.h"

#include <tuple>
#include <vector>

#include "base/context.h"
#include "server/app/common/cipher.h"
#include "server/app/installation/native_database.h"
#include "server/app/native/native_datadir.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {
namespace {

namespace pg = store::postgres;

// An installed server is one whose configuration carries the native listener.
bool installedServer(const Config& c) { return c.NativeServer() != nullptr; }

// An installed server limited to one connection would have none left for queries once ownership
// holds it, so 1 becomes 2; other values pass unchanged.
std::vector<pg::Option> backendOptions(const Config& c) {
  const auto& db = c.Inner().Database;
  int maxConns = db.MaxOpenConns;
  // The runtime ownership keeps one connection for the whole run.
  if (installedServer(c) && maxConns == 1) maxConns = 2;
  std::vector<pg::Option> options{pg::WithMaxConns(maxConns)};
  if (installedServer(c)) options.push_back(pg::WithOwnerRuntime());
  if (db.SealedDSN) options.push_back(pg::WithSealedDSN());
  if (!c.DatabaseAppRole().empty()) options.push_back(pg::WithAppRole(c.DatabaseAppRole()));
  return options;
}

}  // namespace

Result<std::shared_ptr<store::Store>> openBackend(const Config& config, std::chrono::nanoseconds installedTimeout) {
  if (config.Network()) return Fail(kErrNetworkRuntime);
  if (config.Inner().Database.Driver != config::Driver::kPostgres) {
    return Fail(errors::Errorf("unknown database driver %v", config::ToString(config.Inner().Database.Driver)));
  }
  auto cipher = newStoreCipher(config.Inner().MasterKey);
  if (!cipher) return Fail(cipher.error());
  const bool installed = installedServer(config);
  Context ctx;
  // Does nothing for a plain run, so that each later exit can call cancel without asking which
  // kind of run it is.
  CancelFunc cancel = [] {};
  // One deadline covers opening, verifying and owning together: if opening takes 12 of 15 seconds,
  // 3 remain for the rest.
  if (installed) std::tie(ctx, cancel) = WithTimeout(Context(), installedTimeout);
  auto opened = pg::Open(ctx, config.Inner().Database.DSN, *cipher, backendOptions(config));
  if (!opened) {
    cancel();
    // The interface tells an unprepared schema by the contract error itself.
    if (!installed || errors::Is(opened.error(), pg::kErrRuntimeContract)) return Fail(opened.error());
    return Fail(nativeServerDatabaseError(opened.error()));
  }
  std::shared_ptr<pg::Store> s = *opened;
  if (installed) {
    // Ownership is tried only on a verified schema. Errors from here are returned as they are,
    // unlike those from opening, and the pool is closed first.
    Error err = s->VerifyRuntime(ctx);
    if (!err) err = s->AcquireExclusiveRuntime(ctx);
    if (err) {
      cancel();
      (void)s->Close();
      return Fail(err);
    }
  }
  cancel();
  return std::shared_ptr<store::Store>(s);
}

Result<std::shared_ptr<store::Store>> openStoreWithin(const Config& config, std::chrono::nanoseconds installedTimeout) {
  if (config.Recovery()) return Fail(bootstrap::kErrRecoveryMaintenance);
  if (config.Network()) return Fail(kErrNetworkRuntime);
  const std::string& dataDir = config.DataDir();
  // Runs after the refusals above, so a refused configuration leaves no directory behind.
  Error prepared = config.PersonalInstallation() ? keyvault::EnsurePrivateDirectory(dataDir) : ensureDataDir(dataDir);
  if (prepared) return Fail(prepared);
  auto backend = openBackend(config, installedTimeout);
  if (!backend) return Fail(backend.error());
  auto tracker = std::make_shared<datachanges::Tracker>(time::SystemClock());
  auto observed = datachanges::Observe(*backend, tracker);
  return std::shared_ptr<store::Store>(store::persistlatch::Guard(observed, store::persistlatch::NewLatch()));
}

Result<std::shared_ptr<store::Store>> openStore(const Config& config) {
  return openStoreWithin(config, kInstalledStoreTimeout);
}

}  // namespace veltrano::app
