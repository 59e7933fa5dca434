// The workstation's scale capture journal: the entry that keeps one capture (and the committed one
// before it) in the sealed local-hardware record from the moment it is taken until the server accepted
// it, with the rules every read and write of the record checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/app/hardware/hardware_record.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/scale/running.h"
#include "server/internal/scalecontrol/scalecontrol.h"

namespace veltrano::app {

struct localCaptureState {
  scalecontrol::Capture Value;
  std::string Tenant;
  bool Committed = false;
  bool EmptySeen = false;
  std::string Request;
  std::string RequestDigest;
  std::string IntentDigest;
  std::string UserID;
  std::string Station;
  std::string OrderNumber;
  // The committed capture before this one, kept while its empty pan has not been seen.
  std::unique_ptr<localCaptureState> Previous;

  localCaptureState() = default;
  localCaptureState(const localCaptureState& other);
  localCaptureState& operator=(const localCaptureState& other);
  localCaptureState(localCaptureState&&) noexcept = default;
  localCaptureState& operator=(localCaptureState&&) noexcept = default;
  ~localCaptureState();

  bool valid() const;
  // Whether a new weighing with this intent must first settle the entry.
  bool awaitsSettlement(std::string_view intentDigest) const;
};

// Exactly 64 lower-case hex digits.
bool localCaptureDigest(std::string_view text);
// Both absent, or all fields equal and the predecessors the same by the same rule.
bool sameCapture(const localCaptureState* a, const localCaptureState* b);

// The entry's compact JSON as the record keeps it, and back (strict: declared members, each once).
hardwareEntry hardwareEntryOf(const localCaptureState& state);
Result<localCaptureState> localCaptureStateFrom(const hardwareEntry& entry);

// The running scale as the local hardware service uses it.
std::shared_ptr<localScaleRuntime> localScaleOf(std::shared_ptr<runningScale> scale);

// The record's rules for its capture and profile entries, and the service's view of a capture.
class localHardwareEntries final : public hardwareEntryRules, public localCaptureEntries {
 public:
  bool validCapture(std::string_view json) const override;
  bool validProfile(std::string_view json) const override;
  bool committed(const hardwareEntry& capture) const override;
};

}  // namespace veltrano::app
