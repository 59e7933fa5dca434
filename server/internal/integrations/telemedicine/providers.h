// The telemedicine provider words, the simulator that stands in for the dashboard in demonstration
// installations and when none is configured, and the checks every status update passes first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::telemedicine {

inline const Error kErrUnknownProvider = errors::New("telemedicine: unknown provider");
inline const Error kErrStatusNotWritable = errors::New("telemedicine: status is not writable");
inline const Error kErrTooManyOrderReferences = errors::New("telemedicine: too many order references");
inline const Error kErrUnusablePrescriptionID = errors::New("telemedicine: unusable prescription identifier");

inline constexpr std::size_t kMaxPrescriptionIDUnits = 128;
inline constexpr std::size_t kMaxOrderReferences = 100;

class Provider {
 public:
  Provider() = default;
  explicit Provider(std::string_view word) : word_(word) {}
  const std::string& String() const { return word_; }
  friend bool operator==(const Provider&, const Provider&) = default;

 private:
  std::string word_;
};

inline const Provider kProviderSimulator{"simulator"};
inline const Provider kProviderZeredivaInterim{"zerediva-interim"};
inline const Provider kProviderOff{"off"};
inline const std::vector<Provider>& Providers() {
  static const std::vector<Provider> all = {kProviderSimulator, kProviderZeredivaInterim, kProviderOff};
  return all;
}

// The word of text trimmed, compared with case.
Result<Provider> ParseProvider(std::string_view text);

// The trimmed id, refused when blank, longer than 128 UTF-16 units, or holding a control or an
// invisible character.
Result<std::string> normalizePrescriptionID(std::string_view id);
// The normalised id of a writable update.
Result<std::string> checkStatusUpdate(const prescriptions::StatusUpdate& update);

struct SimulatorOptions {
  // The clock whose value at construction anchors the seed data; the demonstration anchor when absent.
  std::function<time::Time()> Now;
  // Mode "interim" when empty.
  prescriptions::Capabilities Capabilities;
  // Given maps replace the seed data; a pharmacy missing from one has nothing.
  std::optional<std::map<tenant::ID, std::vector<prescriptions::Prescription>>> Prescriptions;
  std::optional<std::map<tenant::ID, std::vector<prescriptions::CatalogProduct>>> Catalogue;
  // Writes are recorded, not applied.
  bool RefuseWrites = false;
  // When set, every pharmacy operation fails as if the dashboard did not answer.
  std::string FaultText;
};

struct SimulatedWrite {
  tenant::ID Tenant;
  std::string PrescriptionID;
  prescriptions::Status Status;
  bool MailToCustomer = false;
  bool BccPharmacy = false;
  std::vector<std::string> OrderProducts;
  friend bool operator==(const SimulatedWrite&, const SimulatedWrite&) = default;
};

class Simulator final : public prescriptions::Source,
                        public prescriptions::InboxSource,
                        public prescriptions::AuthoritativeAcceptanceRefresher {
 public:
  explicit Simulator(SimulatorOptions options);

  prescriptions::Capabilities Capabilities() override;
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                            const prescriptions::PageRequest& page) override;
  Result<prescriptions::PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                const prescriptions::PageRequest& page) override;
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                           const prescriptions::PageRequest& page) override;
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& tenant) override;
  [[nodiscard]] Error RefreshPrescriptions(const Context& ctx, const tenant::ID& tenant) override;
  [[nodiscard]] Error RefreshCatalogue(const Context& ctx, const tenant::ID& tenant) override;
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& tenant, const prescriptions::StatusUpdate& update) override;

  // The built-in demonstration templates of a kind, and both kinds with the letterhead "Demo-Apotheke".
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                            std::string_view kind) const;
  Result<customermail::Catalogue> MailCatalogue(const Context& ctx, const tenant::ID& tenant) const;

  std::vector<SimulatedWrite> Writes() const;
  std::int64_t PrescriptionReads() const;

 private:
  struct simulatedPharmacy {
    std::vector<prescriptions::Prescription> rows;
    std::vector<prescriptions::CatalogProduct> catalog;
  };
  [[nodiscard]] Error check(const Context& ctx, const tenant::ID& tenant) const;
  // Under mu.
  simulatedPharmacy& pharmacy(const tenant::ID& tenant);

  SimulatorOptions opts_;
  time::Time anchor_;
  mutable std::mutex mu_;
  std::map<tenant::ID, simulatedPharmacy> state_;
  std::vector<SimulatedWrite> writes_;
  std::int64_t reads_ = 0;
};

std::shared_ptr<Simulator> NewSimulator(SimulatorOptions options);

// What New builds: the adapter's options serve "zerediva-interim", the simulator's "simulator".
struct Config {
  telemedicine::Provider Provider;
  ZeredivaOptions Zerediva;
  SimulatorOptions Simulator;
};

// The prescription source of the provider word, taken exactly.
Result<std::shared_ptr<prescriptions::Source>> New(Config config);

// The demonstration rows and products of the simulator.
std::vector<prescriptions::Prescription> seedPrescriptions(time::Time anchor);
std::vector<prescriptions::CatalogProduct> seedCatalogue();

}  // namespace veltrano::telemedicine
