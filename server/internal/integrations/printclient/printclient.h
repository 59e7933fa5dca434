// The print client's contract with the printer bench: the ticket of a submitted job, what became of it,
// and the two interfaces the bench implements (submitting and following jobs, listing printers).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printclient {

// The identifier of a submitted job as the driver gave it.
struct Ticket {
  std::string ID;

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// 0 only together with an error.
enum class JobState : std::uint8_t { kUnknown = 0, kPending = 1, kPrinted = 2, kFailed = 3 };

class Bench {
 public:
  virtual ~Bench() = default;
  virtual Result<Ticket> Submit(const Context& ctx, const printing::DeviceJob& job) = 0;
  // A failed job comes with the explained failure beside its state.
  virtual std::pair<JobState, Error> Job(const Context& ctx, const printing::DeviceJob& job, const Ticket& ticket) = 0;
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual Result<printing::Inventory> Printers(const Context& ctx, const tenant::ID& tenant) = 0;
};

inline const Error kErrNotHandedOver = errors::New("printclient: the job was not handed to the printer");
inline const Error kErrNotReached = errors::New("printclient: the job did not reach the printer");
inline const Error kErrCannotReport = errors::New("printclient: this printer cannot report what became of a job");
inline const Error kErrCannotList = errors::New("printclient: this device seam cannot list printers");

}  // namespace veltrano::printclient
