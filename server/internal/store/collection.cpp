/*
 * Keeps one process-wide table from collection name to data class, together with the order of
 * declaration. The table is filled with the built-in collections the first time something asks for
 * it; plug-in collections join later through DeclarePlugin. Lookups take the lock shared and
 * declarations take it exclusively, while the set of retired names is constant and read without a
 * lock. DeclarePlugin reports a bad prefix, class or repeated name as an error, whereas the
 * insertion step it shares with detail::Declare panics.
 */
#include "server/internal/store/collection.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/panic.h"
#include "server/internal/store/store.h"

namespace veltrano::store {
namespace {

struct Registry {
  // Declarations happen during start-up; the lock only keeps a late declaration from tearing a read.
  std::shared_mutex mu;
  // std::less<> lets a string_view be looked up without building a std::string first.
  std::map<std::string, DataClass, std::less<>> classes;
  // The map sorts by name, so the order of declaration needs a list of its own.
  std::vector<Collection> order;
  const std::set<std::string, std::less<>> dropped{"prescription-acceptance-audit"};

  // The caller holds mu exclusively, or is still building the registry before anyone else can see
  // it. All three tests come before the first insertion, so a refused name enters neither classes
  // nor order. The result is a copy, which later growth of order cannot disturb.
  Collection DeclareLocked(std::string_view name, DataClass cls) {
    if (classes.contains(name)) Panicf("store: collection declared twice: %s", name);
    if (dropped.contains(name)) Panicf("store: collection name dropped: %s", name);
    if (cls == DataClass::Undeclared) Panicf("store: collection without data class: %s", name);
    classes.emplace(std::string(name), cls);
    order.emplace_back(std::string(name));
    return order.back();
  }
};

// A function-local static is initialised once even when threads race for it, so the built-ins are
// declared without taking mu. The registry is never deleted and so stays usable during exit. The
// names come from the header's constants, which must be initialised before the first call.
Registry& Reg() {
  static Registry* reg = [] {
    auto* r = new Registry;
    const std::pair<const Collection*, DataClass> builtins[] = {
        {&kSettings, DataClass::Encrypted},
        {&kOrderCache, DataClass::Encrypted},
        {&kOfficeCache, DataClass::Encrypted},
        {&kOrderIntakeApprovals, DataClass::Encrypted},
        {&kOrderPatientNames, DataClass::Encrypted},
        {&kOrderPackageSplits, DataClass::Encrypted},
        {&kBatches, DataClass::Encrypted},
        {&kShippingLabels, DataClass::Encrypted},
        {&kShippingLabelRecovery, DataClass::Encrypted},
        {&kShippingOperatorLog, DataClass::Encrypted},
        {&kPrintLog, DataClass::Encrypted},
        {&kZeredivaWrites, DataClass::Encrypted},
        {&kDayRollups, DataClass::Encrypted},
        {&kStaff, DataClass::Encrypted},
        {&kNetworkPairing, DataClass::Encrypted},
        {&kProducts, DataClass::Plain},
        {&kProductTypes, DataClass::Plain},
        {&kConsumables, DataClass::Plain},
        {&kStations, DataClass::Plain},
        {&kOrderLocks, DataClass::Encrypted},
        {&kFeatureLeases, DataClass::Plain},
        {&kPluginActivation, DataClass::Plain},
        {&kServerUpdateSchedule, DataClass::Plain},
        {&kPharmacyLogo, DataClass::Plain},
        {&kTutorialProgress, DataClass::Plain},
        {&kAppearancePreferences, DataClass::Encrypted},
        {&kOfficeHandovers, DataClass::Encrypted},
        {&kProtocol, DataClass::Journal},
    };
    for (const auto& [c, cls] : builtins) r->DeclareLocked(c->String(), cls);
    return r;
  }();
  return *reg;
}

}  // namespace

std::string ToString(DataClass c) {
  switch (c) {
    case DataClass::Encrypted: return "encrypted";
    case DataClass::Plain: return "plain";
    case DataClass::Journal: return "journal";
    default: return "undeclared";
  }
}

// Takes mu shared, so it must not be called by a thread that already holds mu, for instance from
// within DeclareLocked.
store::DataClass Collection::DataClass() const {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.classes.find(name_);
  return it == r.classes.end() ? DataClass::Undeclared : it->second;
}

bool Collection::IsPlugin() const { return name_.size() >= kPluginPrefix.size() && name_.starts_with(kPluginPrefix); }

Error Collection::Validate() const {
  if (name_.empty()) return errors::Errorf("%w: empty collection", kErrUnknownCollection);
  if (DataClass() == DataClass::Undeclared) return errors::Errorf("%w: %q", kErrUnknownCollection, name_);
  return Error();
}

Result<Collection> ParseCollection(std::string_view name) {
  // Retired names are not in classes either, so without this earlier test they would be reported
  // as merely unknown.
  if (Dropped(name)) return Fail(errors::Errorf("%w: %q", kErrDroppedCollection, name));
  Collection c{std::string(name)};
  if (c.IsZero() || c.DataClass() == DataClass::Undeclared) {
    return Fail(errors::Errorf("%w: %q", kErrUnknownCollection, name));
  }
  return c;
}

Result<Collection> DeclarePlugin(std::string_view name, DataClass cls) {
  // The bare prefix "plugin." is refused too, because nothing follows it to name a collection.
  if (!name.starts_with(kPluginPrefix) || name == kPluginPrefix) {
    return Fail(errors::Errorf("store: plugin collection %q lacks the %q prefix", name, kPluginPrefix));
  }
  if (cls != DataClass::Encrypted && cls != DataClass::Plain) {
    return Fail(errors::Errorf("store: plugin collection %q must be encrypted or plain, not %v", name, cls));
  }
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  // Tested under the same exclusive lock as the insertion, so no other declaration can slip in
  // between. A repeated plug-in name thus gives an error here and not the panic in DeclareLocked.
  if (r.classes.contains(name)) return Fail(errors::Errorf("store: collection declared twice: %s", name));
  return r.DeclareLocked(name, cls);
}

std::vector<Collection> AllCollections() {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  return r.order;
}

// Needs no lock: the set is const and complete before Reg returns.
bool Dropped(std::string_view name) { return Reg().dropped.contains(name); }

std::vector<std::string> DroppedNames() {
  const auto& d = Reg().dropped;
  return std::vector<std::string>(d.begin(), d.end());
}

std::string DocumentPurpose(const Collection& c) { return "document/" + c.String(); }

namespace detail {
Collection Declare(std::string_view name, DataClass cls) {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  return r.DeclareLocked(name, cls);
}
}  // namespace detail

}  // namespace veltrano::store
