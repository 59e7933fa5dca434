// The staff's prescription inbox: listing, checking, confirming, cancelling and completing
// prescriptions, and linking a prescription to a shop order. Every write of one pharmacy runs under its
// acceptance lease, so two workstations never decide against the same stock at once; the answer is one
// outcome per requested prescription.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::lease {
class Leases;
}

namespace veltrano::prescriptions {

// The lease that serialises confirmations, status writes and assignments of one pharmacy.
inline constexpr std::string_view kAcceptanceLease = "prescription-acceptance";

// Runs work while holding the named lease of a pharmacy. ran is false without error when someone else
// holds it; nobody waits for it.
class Lease {
 public:
  using Work = std::function<Error(const Context& ctx)>;
  virtual ~Lease() = default;
  [[nodiscard]] virtual std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID& tenant,
                                                            std::string_view name, const Work& work) = 0;
};

// The lease runner as the service's lease. A missing runner is a wiring fault and panics.
std::shared_ptr<Lease> LeaseOf(std::shared_ptr<const lease::Leases> leases);

// Writes a status to the platform; may answer with the write queue's Queued error.
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  virtual Result<StatusUpdateResult> UpdatePrescriptionStatus(const Context& ctx, const tenant::ID& tenant,
                                                              const StatusUpdate& update) = 0;
};

// Errors only for a bad request, an invalid tenant and, in List, a missing source or a failed load;
// everything else is an outcome or a check per id, in request order.
struct ManualService {
  std::shared_ptr<prescriptions::Source> Source;
  std::shared_ptr<prescriptions::Lease> Lease;
  std::shared_ptr<StatusWriter> Writer;  // optional: without it the source writes itself
  std::shared_ptr<StockSource> Stock;    // optional

  Result<std::vector<Prescription>> List(const Context& ctx, const tenant::ID& tenant) const;
  // Judges without writing and without the lease, against the cached partner stock.
  Result<std::vector<PrescriptionCheck>> Check(const Context& ctx, const tenant::ID& tenant,
                                               const std::vector<std::string>& ids) const;
  // Without a mail policy the customer is mailed with a blind copy to the pharmacy.
  Result<std::vector<Outcome>> Confirm(const Context& ctx, const tenant::ID& tenant,
                                       const std::vector<std::string>& ids,
                                       const std::optional<ConfirmOptions>& options = std::nullopt) const;
  // Only "canceled" and "complete"; nothing is loaded or checked, the platform decides.
  Result<std::vector<Outcome>> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const std::vector<std::string>& ids, const Status& status,
                                         const std::optional<MailOptions>& mail = std::nullopt) const;
  Result<std::vector<Outcome>> Cancel(const Context& ctx, const tenant::ID& tenant,
                                      const std::vector<std::string>& ids) const;
};

// Reads and writes both sides of a prescription-to-order link on the platform.
class AssignmentSource {
 public:
  virtual ~AssignmentSource() = default;
  virtual prescriptions::Capabilities Capabilities() = 0;
  virtual Result<AssignmentState> ReadAssignment(const Context& ctx, const tenant::ID& tenant,
                                                 const AssignmentSelection& selection) = 0;
  [[nodiscard]] virtual Error WriteAssignment(const Context& ctx, const tenant::ID& tenant,
                                              const AssignmentState& state) = 0;
};

inline constexpr std::size_t kMaxSelectionBytes = 200;
inline constexpr std::size_t kAssignmentVersionLength = 64;

// The plain texts a preview refuses with; "source_unavailable" is the reason of the same name.
inline constexpr std::string_view kAssignmentSourceMismatch = "source_mismatch";
inline constexpr std::string_view kAssignmentPrescriptionLinked = "prescription_linked";
inline constexpr std::string_view kAssignmentOrderLinked = "order_linked";
inline constexpr std::string_view kAssignmentPrepaid = "prepaid";

struct AssignmentService {
  std::shared_ptr<AssignmentSource> Source;
  std::shared_ptr<prescriptions::Lease> Lease;

  // Whether the link may be made, and a version of what both records said.
  Result<AssignmentPreview> Preview(const Context& ctx, const tenant::ID& tenant,
                                    const AssignmentSelection& selection) const;
  // Links both records when nothing changed since the preview of that version; the state read back.
  Result<AssignmentState> Assign(const Context& ctx, const tenant::ID& tenant, const AssignmentSelection& selection,
                                 std::string_view version) const;
};

// SHA-256 of the state's compact JSON as 64 lower-case hexadecimal digits.
Result<std::string> AssignmentVersion(const AssignmentState& state);

}  // namespace veltrano::prescriptions
