// Collections and their data classes: the process-wide registry, fixed during start-up.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::store {

// Whether the back end seals a collection's payloads per pharmacy (encrypted), keeps them as they are
// (plain), or whether the collection is the journal.
enum class DataClass : int { Undeclared = 0, Encrypted = 1, Plain = 2, Journal = 3 };

// "encrypted", "plain", "journal"; "undeclared" for any other value.
std::string ToString(DataClass c);

// One collection name; the empty name is no collection.
class Collection {
 public:
  Collection() = default;
  explicit Collection(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  bool IsZero() const { return name_.empty(); }
  // The registered class, or Undeclared for a name that is not registered.
  store::DataClass DataClass() const;
  // At least 7 bytes and beginning with "plugin.".
  bool IsPlugin() const;
  // An empty or unregistered name fails as an unknown collection (dropped names too).
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const Collection&, const Collection&) = default;
  friend auto operator<=>(const Collection&, const Collection&) = default;

 private:
  std::string name_;
};

// The built-in collections, in declaration order.
inline const Collection kSettings{"settings"};
inline const Collection kOrderCache{"order-cache"};
inline const Collection kOfficeCache{"office-cache"};
inline const Collection kOrderIntakeApprovals{"order-intake-approvals"};
inline const Collection kOrderPatientNames{"order-patient-names"};
inline const Collection kOrderPackageSplits{"order-package-splits"};
inline const Collection kBatches{"batches"};
inline const Collection kShippingLabels{"shipping-labels"};
inline const Collection kShippingLabelRecovery{"shipping-label-recovery"};
inline const Collection kShippingOperatorLog{"shipping-operator-log"};
inline const Collection kPrintLog{"print-log"};
inline const Collection kZeredivaWrites{"zerediva-writes"};
inline const Collection kDayRollups{"day-rollups"};
inline const Collection kStaff{"staff"};
inline const Collection kNetworkPairing{"network-pairing"};
inline const Collection kProducts{"products"};
inline const Collection kProductTypes{"product-types"};
inline const Collection kConsumables{"consumables"};
inline const Collection kStations{"stations"};
inline const Collection kOrderLocks{"order-locks"};
inline const Collection kFeatureLeases{"feature-leases"};
inline const Collection kPluginActivation{"plugin-activation"};
inline const Collection kServerUpdateSchedule{"server-update-schedule"};
inline const Collection kPharmacyLogo{"pharmacy-logo"};
inline const Collection kTutorialProgress{"tutorial-progress"};
inline const Collection kAppearancePreferences{"appearance-preferences"};
// Orders that left the pharmacy whose Defektur booking is still due.
inline const Collection kOfficeHandovers{"office-handovers"};
// The journal.
inline const Collection kProtocol{"protocol"};

inline constexpr std::string_view kPluginPrefix = "plugin.";

// A registered collection by name; dropped names fail as dropped (and so as unknown too).
Result<Collection> ParseCollection(std::string_view name);
// Declares a plug-in collection ("plugin.<id>.<name>") as encrypted or plain. Start-up only.
Result<Collection> DeclarePlugin(std::string_view name, DataClass cls);
// Every declared collection in declaration order (a fresh copy): built-ins, the journal, plug-ins.
std::vector<Collection> AllCollections();
// Whether a name is a retired collection name.
bool Dropped(std::string_view name);
// The retired names in ascending byte order.
std::vector<std::string> DroppedNames();
// "document/" followed by the collection name: the cipher purpose of a document payload.
std::string DocumentPurpose(const Collection& c);

namespace detail {
// Registers one collection; a name declared twice, a dropped name or class 0 stops start-up (Panic).
Collection Declare(std::string_view name, DataClass cls);
}  // namespace detail

}  // namespace veltrano::store
