/*
 * Refreshes each bound pharmacy's cached roster in a periodic cycle. A pass reads the cached
 * roster, collects the directories that may be asked, reconciles the answer into the cache and
 * then stores the time, which the status later reads back for the freshness view. The outcome of
 * the attempt also goes to the gate, where a data refresh may be waiting for it. The gate's wake
 * channel runs the other way and starts a pass early. The builder wires these parts together and
 * must arm the gate before the cycle exists.
 */
#include "server/app/accounts/account_roster.h"

#include <utility>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/persistlatch/persistlatch.h"

namespace veltrano::app {

namespace {

// The stored record: the fetch time as RFC 3339 with fractional seconds and the clock's offset.
struct accountRosterObservation {
  std::string FetchedAt;
  static void JsonFields(json::Fields<accountRosterObservation>& f) {
    f.Field("fetchedAt", &accountRosterObservation::FetchedAt);
  }
};

// The roster window of the freshness view: twice the default refresh period and 1 ns.
constexpr time::Duration kRosterCacheWindow = std::chrono::seconds(1200) + time::Duration(1);

// Lets a paired workstation's access stand in the same list as the server's own directory, so the
// refresh can ask both in one way.
class workstationDirectory final : public httpapi::AccountDirectory {
 public:
  explicit workstationDirectory(workstationAccount account) : account_(std::move(account)) {}
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                               std::string_view subject) override {
    return account_->Directory(ctx, pharmacy, subject);
  }

 private:
  workstationAccount account_;
};

// The settings service of the options, when it keeps the roster (the settings surface does); without
// one there is no cycle.
std::shared_ptr<accountRosterCache> rosterCacheOf(const httpapi::Options& options) {
  // The cast yields null when the settings service does not implement the roster cache, and also
  // when there is no service.
  return std::dynamic_pointer_cast<accountRosterCache>(options.Domains.Settings.Service);
}

}  // namespace

std::shared_ptr<httpapi::AccountDirectory> workstationDirectoryOf(workstationAccount account) {
  return std::make_shared<workstationDirectory>(std::move(account));
}

// An empty cached roster ends the pass successfully without a request, since there is no known
// account to ask on behalf of. The same holds for the demo pharmacy.
Error accountRosterRefresh::refresh(const Context& ctx, const tenant::ID& pharmacy) const {
  if (pharmacy.IsDemo()) return Error();
  auto roster = cache->Roster(ctx, pharmacy);
  if (!roster) return roster.error();
  if (roster->empty()) return Error();
  auto list = directories(ctx, pharmacy);
  if (!list) return list.error();
  const std::vector<settings::RosterEntry>& expected = *roster;
  return askAccepted<std::shared_ptr<httpapi::AccountDirectory>>(
      ctx, *list, expected,
      [&](const std::shared_ptr<httpapi::AccountDirectory>& directory, const std::string& account) -> Error {
        auto answer = directory->Directory(ctx, pharmacy, account);
        if (!answer) return answer.error();
        std::vector<settings::RosterEntry> fetched;
        fetched.reserve(answer->size());
        for (const auto& a : *answer) fetched.push_back({a.id, a.displayName, a.username, a.role, a.active});
        // expected is the roster read before the service was asked, so a change saved in the
        // meantime is detected instead of overwritten. The time is recorded after this step, and a
        // failure to record it fails the attempt although the roster is already updated.
        if (Error err = cache->ReconcileAccounts(ctx, pharmacy, expected, fetched)) return err;
        return observed ? observed(ctx, pharmacy) : Error();
      });
}

Error accountRosterRefresh::run(const Context& ctx, const tenant::ID& pharmacy) const {
  Error err = refresh(ctx, pharmacy);
  // Failures are reported too, because a waiter at the gate needs the end of the attempt, whatever
  // its result.
  if (!pharmacy.IsDemo() && attempted) attempted(pharmacy, err);
  return err;
}

Error accountRosterStatus::record(const Context& ctx, const tenant::ID& pharmacy) const {
  auto payload = json::Marshal(accountRosterObservation{now_->Now().FormatRFC3339Nano()});
  if (!payload) return payload.error();
  store::PutRequest put;
  put.ID = std::string(kAccountRosterSyncID);
  put.Payload = std::move(*payload);
  // -1 asks for no particular version, so the latest pass replaces the stored time without reading
  // it first.
  put.ExpectedVersion = -1;
  auto stored = store_->Documents().Put(ctx, pharmacy, store::kSettings, put);
  return stored ? Error() : stored.error();
}

// A pharmacy without a stored pass still gets its entry, with no fetch time in it. Other store
// errors and an unreadable record fail the call.
Result<std::vector<analytics::NamedFreshnessInput>> accountRosterStatus::Parts(const Context& ctx,
                                                                               const tenant::ID& pharmacy) {
  if (pharmacy.IsDemo() || pharmacy.IsZeredivaStaging()) return std::vector<analytics::NamedFreshnessInput>{};
  analytics::FreshnessInput input;
  input.CacheWindow = kRosterCacheWindow;
  auto stored = store_->Documents().Get(ctx, pharmacy, store::kSettings, kAccountRosterSyncID);
  if (stored) {
    accountRosterObservation observation;
    if (Error err = json::Unmarshal(stored->Payload, observation)) return Fail(err);
    auto at = time::ParseRFC3339(observation.FetchedAt);
    if (!at) return Fail(at.error());
    input.FetchedAt.push_back(*at);
  } else if (!errors::Is(stored.error(), store::kErrNotFound)) {
    return Fail(stored.error());
  }
  // The lock keeps the cycle alive during the lookup. Once the cycle is gone the pointer is null,
  // and without a next time the zero time is used.
  auto cycle = cycle_.lock();
  input.NextFetchAt = nextFetchAt(cycle.get(), pharmacy).value_or(time::Time());
  return std::vector<analytics::NamedFreshnessInput>{{"account-roster", std::move(input)}};
}

void staffRosterGate::arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}

bool staffRosterGate::isArmed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

bool staffRosterGate::waitsFor(const tenant::ID& pharmacy) const {
  return isArmed() && !pharmacy.IsDemo() && !pharmacy.IsZeredivaStaging();
}

staffRosterGate::attempt& staffRosterGate::of(const tenant::ID& pharmacy) { return tenants_[pharmacy]; }

// Blocks until the pharmacy's first attempt finishes or the context ends. The first caller marks
// the attempt as waited for and wakes the cycle; a later caller that still finds it unfinished
// gets the "not run" error at once. After that, calls return the latest result without waiting.
Error staffRosterGate::await(const Context& ctx, const tenant::ID& pharmacy) {
  // Registered before the lock is taken: an ended context may run it at once.
  const auto id = ctx.OnDone([this] {
    // Taking the mutex before notifying closes the gap between the waiter's check of the context
    // and its sleep, in which the signal would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  attempt& a = of(pharmacy);
  if (!a.done) {
    if (a.waited) {
      lock.unlock();
      ctx.RemoveOnDone(id);
      return errors::New(std::string(kStaffRosterNotRun));
    }
    a.waited = true;
    wake_->Send();
  }
  // The wait releases the mutex, and other pharmacies may be added meanwhile. The reference stays
  // valid because std::map does not move its entries.
  changed_.wait(lock, [&] { return a.done || ctx.Done(); });
  Error out = a.done ? a.last : errors::New(std::string(kStaffRosterNotRun));
  // Unlocked before the callback is removed, because that callback takes the same mutex.
  lock.unlock();
  ctx.RemoveOnDone(id);
  return out;
}

void staffRosterGate::finished(const tenant::ID& pharmacy, const Error& err) {
  std::lock_guard lock(mu_);
  attempt& a = of(pharmacy);
  a.last = err;
  a.done = true;
  changed_.notify_all();
  // The wake-up is taken back when no waited-for pharmacy is left. With A and B waiting, A's
  // finish leaves it in place for B, and B's finish clears it.
  for (const auto& [_, other] : tenants_) {
    if (!other.done && other.waited) return;
  }
  (void)wake_->take();
}

std::shared_ptr<periodicCycle> buildAccountRosterCycle(std::shared_ptr<store::Store> store, httpapi::Options& options,
                                                       workstationClientBuilder build,
                                                       std::shared_ptr<staffRosterGate> gate) {
  auto cache = rosterCacheOf(options);
  auto identity = cycleIdentitySource(options, store);
  if (!cache || !store || !identity) return nullptr;
  if (!build) build = accountservice::New;
  auto status =
      std::make_shared<accountRosterStatus>(store::persistlatch::HousekeepingStoreOf(store), time::SystemClock());
  // Armed after the checks above, so without a cycle the gate stays open and nobody waits for an
  // attempt that cannot come.
  if (gate) gate->arm();
  std::shared_ptr<httpapi::AccountDirectory> own = options.SetupServer ? nullptr : options.Accounts.Directory;
  accountRosterRefresh refresh;
  refresh.observed = [status](const Context& ctx, const tenant::ID& pharmacy) { return status->record(ctx, pharmacy); };
  refresh.cache = cache;
  refresh.directories = [store, identity, build, own](const Context& ctx,
                                                      const tenant::ID& pharmacy) -> Result<accountDirectories> {
    auto paired = pairedWorkstationAccounts(ctx, store, identity.get(), build, pharmacy);
    if (!paired) return Fail(paired.error());
    accountDirectories out;
    for (auto& account : paired->accounts) out.push_back(workstationDirectoryOf(std::move(account)));
    if (own) out.push_back(own);
    // One usable directory is enough, and the failures of other workstations are then dropped.
    // They become the error when nothing is left to ask.
    if (!out.empty()) return out;
    if (Error err = errors::Join(paired->failures)) return Fail(err);
    return out;
  };
  if (gate) refresh.attempted = [gate](const tenant::ID& pharmacy, const Error& err) { gate->finished(pharmacy, err); };

  periodicOptions o;
  o.Task = "account roster";
  o.Interval = std::chrono::seconds(60);
  o.Timeout = std::chrono::seconds(30);
  o.StartImmediately = true;
  o.Pharmacies = [identity](const Context& ctx) { return boundPharmacies(ctx, identity.get()); };
  // The lambda copies refresh, so its functions must be set before this line.
  o.Refresh = [refresh](const Context& ctx, const tenant::ID& pharmacy) { return refresh.run(ctx, pharmacy); };
  if (gate) o.Wake = gate->wakeups();
  o.Log = options.Logger;
  std::shared_ptr<periodicCycle> cycle = newPeriodicCycle(std::move(o));
  // The cycle owns the status through the refresh, and the status points back weakly, so the two
  // do not keep each other alive.
  status->setCycle(cycle);
  options.ServerAdditionalSync = status;
  return cycle;
}

}  // namespace veltrano::app
