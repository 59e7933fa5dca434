// The local hardware service: admission, the device assignment, the printer pass-through and close.
#include "server/app/hardware/local_hardware.h"

#include "server/app/scale/running.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

// The service's general "not available".
const Error& unavailable() { return keyvault::kErrStorageUnavailable; }

bool simulatorOrEmpty(std::string_view name, std::string_view simulator) { return name.empty() || name == simulator; }

// Derives both configurations over the same empty base and compares the results, so only what
// scaleConfigOf makes of the devices counts. Another printer on the same port and baud still gives
// equal configurations.
bool sameScaleConfig(const setup::Devices& a, const setup::Devices& b) {
  const config::ScaleConfig none;
  const config::ScaleConfig x = scaleConfigOf(none, a);
  const config::ScaleConfig y = scaleConfigOf(none, b);
  return x.Mode == y.Mode && x.Port == y.Port && x.Baud == y.Baud && x.Address == y.Address && x.Dialect == y.Dialect;
}

}  // namespace

networkLocalHardware::networkLocalHardware(networkLocalHardwareParts parts)
    : demo_(parts.demo),
      lock_(std::move(parts.lock)),
      record_(std::move(parts.record)),
      scale_(std::move(parts.scale)),
      printers_(std::move(parts.printers)),
      commission_(std::move(parts.commission)),
      captures_(std::move(parts.captures)),
      printSaveFault_(std::move(parts.printSaveFault)) {
  std::tie(lifetime_, cancel_) = WithCancel(Context::Background());
}

networkLocalHardware::~networkLocalHardware() { (void)Close(); }

// Clears the source's owner, so that the one admission is given back by a single destructor; the
// hook id moves along and stays registered.
networkLocalHardware::operation::operation(operation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ctx_(std::move(other.ctx_)),
      cancel_(std::move(other.cancel_)),
      hook_(other.hook_) {}

networkLocalHardware::operation::~operation() {
  if (owner_ == nullptr) return;
  // The order matters: end comes last because with the count at zero Close may go on and the owner
  // may be destroyed.
  owner_->lifetime_.RemoveOnDone(hook_);
  cancel_();
  owner_->end();
}

void networkLocalHardware::end() {
  // Notifies under mu_, so a Close that wakes cannot finish, and the service vanish, before
  // notify_all has returned.
  std::lock_guard<std::mutex> guard(mu_);
  if (--operations_ == 0) idle_.notify_all();
}

Result<networkLocalHardware::operation> networkLocalHardware::begin(const Context& ctx) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Checked and counted under one lock: an operation is either refused or seen by the wait in
    // Close. A closed service is reported before an ended caller.
    if (closed_) return Fail(unavailable());
    if (Error err = ctx.Err()) return Fail(err);
    ++operations_;
  }
  auto [opCtx, cancel] = WithCancel(ctx);
  // The service's end cancels the operation; a lifetime that ended meanwhile runs the hook at once.
  const std::uint64_t hook = lifetime_.OnDone(cancel);
  if (lifetime_.Done()) cancel();
  return operation(this, std::move(opCtx), std::move(cancel), hook);
}

setup::DeviceState networkLocalHardware::deviceState() const {
  setup::DeviceState state;
  state.Devices = record_->devices();
  if (demo_ && state.Devices.IsZero()) {
    state.Devices.Printer = std::string(kSimulatorPrinter);
    state.Devices.Scale = std::string(kSimulatorScale);
    state.Devices.CardReader = std::string(kSimulatorCardReader);
  }
  // Asks about the stored devices, so the simulator names filled in above do not affect the
  // answer.
  state.ScaleRunning = scale_ != nullptr && scale_->runs(record_->devices());
  return state;
}

Result<setup::DeviceState> networkLocalHardware::Devices(const Context& ctx) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  // The wait for the lock may have been long; a caller or service that ended meanwhile is refused
  // here.
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  return deviceState();
}

Result<setup::DeviceState> networkLocalHardware::SaveDevices(const Context& ctx, const setup::Devices& requested) {
  if (Error err = requested.Validate()) return Fail(err);
  const setup::Devices devices = requested.Normalised();
  if (demo_ &&
      (!simulatorOrEmpty(devices.Printer, kSimulatorPrinter) || !simulatorOrEmpty(devices.Scale, kSimulatorScale) ||
       !simulatorOrEmpty(devices.CardReader, kSimulatorCardReader))) {
    return Fail(apperr::Forbidden("authz.forbidden"));
  }
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::unique_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);

  // Read under the exclusive lock, so the held devices cannot change between this comparison and
  // the save.
  const setup::Devices next = devices.WithConfirmationFrom(record_->devices());
  std::optional<hardwareEntry> capture = record_->capture();
  // With a capture held, going from /dev/ttyUSB0 to /dev/ttyUSB1 needs captures_ to call it
  // committed; without captures_ it is refused. An unchanged scale carries the capture into the
  // save.
  if (capture && !sameScaleConfig(next, record_->devices())) {
    if (captures_ == nullptr || !captures_->committed(*capture)) return Fail(apperr::Conflict("scale.capture_pending"));
    capture.reset();
  }
  // Saved before the scale is touched: when this fails, the running scale keeps its configuration.
  if (Error err = record_->saveState(capture, next)) return Fail(err);
  const bool running = scale_ != nullptr && scale_->ApplyDevices(op->ctx(), next);
  // Goes through deviceState so that an empty assignment is answered with the simulator names.
  if (demo_) return deviceState();
  return setup::DeviceState{next, running};
}

Result<printing::Dispatch> networkLocalHardware::Dispatch(const Context& ctx, const printing::DeviceJob& job) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  // Held for the whole printer call, so SaveDevices waits for a running dispatch.
  std::shared_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);
  if (printers_ == nullptr) return Fail(unavailable());
  return printers_->Dispatch(op->ctx(), job);
}

Error networkLocalHardware::Send(const Context& ctx, const printing::DeviceJob& job) {
  auto dispatched = Dispatch(ctx, job);
  return dispatched ? Error() : dispatched.error();
}

Result<printing::Inventory> networkLocalHardware::Printers(const Context& ctx, const tenant::ID& tenant) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);
  if (printers_ == nullptr) return Fail(unavailable());
  return printers_->Printers(op->ctx(), tenant);
}

Error networkLocalHardware::Close() {
  // Later and concurrent callers wait for the first run and get the same stored result.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard<std::mutex> guard(mu_);
      closed_ = true;
      cancel_();
    }
    {
      std::unique_lock<std::mutex> guard(mu_);
      // The cancelled operations must be released first; a caller still holding one itself would
      // wait here forever.
      idle_.wait(guard, [this] { return operations_ == 0; });
    }
    bool failed = false;
    // A failure is only noted, so the remaining parts are still closed, the lock last; the causes
    // collapse into one general error.
    if (scale_ != nullptr && scale_->release()) failed = true;
    if (printers_ != nullptr && printers_->Close()) failed = true;
    if (record_ != nullptr) record_->close();
    if (lock_ != nullptr && lock_->Close()) failed = true;
    if (failed) closeErr_ = unavailable();
  });
  return closeErr_;
}

}  // namespace veltrano::app
