/*
 * Opens the balance named by the server's settings and turns what its driver reports into weighing
 * readings or coded API errors. openScaleDevice picks a dialect, builds a serial, TCP or simulated
 * driver for it and wraps that driver in a scaleBench, which a weighing::Bench then uses. Results
 * come back the other way: a reading passes through weighingReadingOf, a driver error through
 * scaleReadFault or scaleCommandFault, so callers meet codes and keep the driver's error as cause.
 */
#include <limits>

#include "base/text.h"
#include "devices/scale/simulator.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::app {
namespace {

namespace dscale = devices::scale;

// Without a clock no clock option is passed, which leaves time to the driver. The lambda holds its
// own shared_ptr, so the clock lives as long as the option does.
std::vector<dscale::Option> driverOptions(const std::shared_ptr<time::Clock>& clock) {
  std::vector<dscale::Option> options;
  if (clock) options.push_back(dscale::WithClock([clock] { return clock->Now(); }));
  options.push_back(dscale::WithSleeper(dscale::sleepCtx));
  return options;
}

// The capabilities follow the dialect's commands, and ScaleCommands later reads them back from the
// descriptor. A dialect with Tare but no Zero gives read, stream, tare.
devices::Descriptor hardwareDescriptor(std::string id, std::string address, const dscale::Dialect& dialect) {
  devices::Descriptor d;
  d.ID = std::move(id);
  d.Kind = devices::Kind::kScale;
  d.Mode = devices::Mode::kHardware;
  d.Name = "Waage";
  d.Address = std::move(address);
  d.Capabilities = {"read", "stream"};
  if (dialect.Tare) d.Capabilities.emplace_back("tare");
  if (dialect.Zero) d.Capabilities.emplace_back("zero");
  return d;
}

Result<std::shared_ptr<dscale::Scale>> driverOver(devices::Descriptor desc, const dscale::Dialect& dialect,
                                                  std::shared_ptr<dscale::Opener> opener,
                                                  const std::shared_ptr<time::Clock>& clock) {
  auto driver = dscale::New(std::move(desc), dialect, std::move(opener), driverOptions(clock));
  if (!driver) return Fail(driver.error());
  return std::shared_ptr<dscale::Scale>(*driver);
}

// An API error with the device error as cause.
Error coded(std::string_view code, const Error& cause) { return apperr::New(std::string(code)).Wrap(cause); }

// errors::Is looks through wrapping, so a sentinel buried under added text still matches.
bool isAny(const Error& err, std::initializer_list<const Error*> sentinels) {
  for (const Error* s : sentinels) {
    if (errors::Is(err, *s)) return true;
  }
  return false;
}

// 10^d for the 0 to 18 decimals a weight keeps.
double powerOfTen(int d) {
  // Powers of ten up to 10^22 are exact in a double, so the loop adds no rounding within the
  // stated range; zero decimals give 1.
  double p = 1;
  for (int i = 0; i < d; ++i) p *= 10;
  return p;
}

// Whatever is neither stable nor unstable becomes unknown, so a new driver state cannot pass for a
// stable weight.
weighing::Stability domainStability(dscale::Stability s) {
  switch (s) {
    case dscale::Stability::kUnstable: return weighing::Stability::kUnstable;
    case dscale::Stability::kStable: return weighing::Stability::kStable;
    default: return weighing::Stability::kUnknown;
  }
}

}  // namespace

// Strips outer spaces but keeps case: " sbi " is found, "MTSICS" is an error. A blank name selects
// the first entry of the dialect table, so the order of that table decides the default.
Result<dscale::Dialect> scaleDialectOf(std::string_view name) {
  const std::string trimmed(text::TrimSpace(name));
  if (trimmed.empty()) return dscale::Dialects().front();
  if (const dscale::Dialect* d = dscale::FindDialect(trimmed)) return *d;
  return Fail(errors::Errorf("app: no balance protocol is called %q", trimmed));
}

// A baud of 0 means the dialect's own rate. A setting of 5000000000 becomes -1 here, where a plain
// cast to a 32-bit int would have produced an unrelated positive number.
dscale::SerialConfig scaleSerialConfig(std::string_view port, std::int64_t baud, const dscale::Dialect& dialect) {
  if (baud == 0) baud = dialect.DefaultBaudRate;
  dscale::SerialConfig cfg;
  cfg.Port = std::string(port);
  // A rate outside int is no rate a port can be set to; -1 lets the opener refuse it.
  cfg.BaudRate =
      baud < std::numeric_limits<int>::min() || baud > std::numeric_limits<int>::max() ? -1 : static_cast<int>(baud);
  return dscale::withSerialDefaults(cfg);
}

// The opener comes first because it checks the settings and supplies the address shown in the
// descriptor.
Result<std::shared_ptr<dscale::Scale>> openSerialScale(std::string_view port, std::int64_t baud,
                                                       const dscale::Dialect& dialect,
                                                       const std::shared_ptr<time::Clock>& clock) {
  auto opener = dscale::NewSerialOpener(scaleSerialConfig(port, baud, dialect));
  if (!opener) return Fail(opener.error());
  auto desc = hardwareDescriptor("scale-serial", (*opener)->Address(), dialect);
  return driverOver(std::move(desc), dialect, *opener, clock);
}

Result<std::shared_ptr<dscale::Scale>> openNetworkScale(std::string_view address, const dscale::Dialect& dialect,
                                                        const std::shared_ptr<time::Clock>& clock) {
  auto opener = dscale::NewTCPOpener(text::TrimSpace(address));
  if (!opener) return Fail(opener.error());
  auto desc = hardwareDescriptor("scale-network", (*opener)->Address(), dialect);
  return driverOver(std::move(desc), dialect, *opener, clock);
}

// Blank and "off" succeed with an empty openedScale, so callers must expect a null device and
// bench. That test precedes the dialect lookup, hence a leftover unknown dialect does no harm
// while the balance is off. Port and baud matter to serial mode alone, the address to tcp alone.
Result<openedScale> openScaleDevice(std::string_view mode, std::string_view port, std::int64_t baud,
                                    std::string_view address, std::string_view dialect_name,
                                    const std::shared_ptr<time::Clock>& clock) {
  const std::string m = text::ToLower(text::TrimSpace(mode));
  if (m.empty() || m == "off") return openedScale{};
  auto dialect = scaleDialectOf(dialect_name);
  if (!dialect) return Fail(dialect.error());
  // Result needs an initial state; the branches below either replace this placeholder or return.
  Result<std::shared_ptr<dscale::Scale>> device = Fail(Error());
  bool simulated = false;
  if (m == "serial") {
    device = openSerialScale(port, baud, *dialect, clock);
  } else if (m == "tcp") {
    device = openNetworkScale(address, *dialect, clock);
  } else if (m == "simulated") {
    std::vector<dscale::Option> options;
    if (clock) options.push_back(dscale::WithClock([clock] { return clock->Now(); }));
    auto sim = dscale::NewSimulatedScale("scale-simulator", "Veltrano Waagensimulator", dscale::NewSimulator(*dialect),
                                         *dialect, options);
    if (sim) {
      device = std::shared_ptr<dscale::Scale>(*sim);
    } else {
      device = Fail(sim.error());
    }
    simulated = true;
  } else {
    // Quotes the mode as it was given, outer spaces included.
    return Fail(errors::Errorf("app: %q is not a balance this server can open", mode));
  }
  if (!device) return Fail(device.error());
  // The adapter and out.device share one driver, so closing the device also ends reads through the
  // bench.
  auto balance = std::make_shared<scaleBench>(*device, simulated);
  openedScale out;
  out.bench = std::make_shared<weighing::Bench>(balance, clock ? clock : time::SystemClock(), dscale::sleepCtx);
  out.device = *device;
  out.simulated = simulated;
  return out;
}

// Two kinds of failure meet here: a driver error is coded by scaleReadFault, while a reading
// without a usable weight gets its code inside weighingReadingOf and must not be wrapped again.
Result<weighing::Reading> scaleBench::Read(const Context& ctx) {
  auto r = device_->Read(ctx);
  if (!r) return Fail(scaleReadFault(r.error()));
  return weighingReadingOf(simulated_, *r);
}

Error scaleBench::Tare(const Context& ctx) { return scaleCommandFault(device_->Tare(ctx)); }
Error scaleBench::Zero(const Context& ctx) { return scaleCommandFault(device_->Zero(ctx)); }

// Goes by the descriptor, not the dialect, so it serves the simulator as well.
std::vector<std::string> scaleBench::ScaleCommands() const {
  std::vector<std::string> out;
  for (const auto& c : device_->Descriptor().Capabilities) {
    if (c == "tare" || c == "zero") out.push_back(c);
  }
  return out;
}

// The condition is judged before the value, because an overloaded or busy balance may still send a
// number: 12.345 g with kOverload is an error, not a weight.
Result<weighing::Reading> weighingReadingOf(bool simulated, const dscale::Reading& r) {
  switch (r.Condition) {
    case dscale::Condition::kOverload:
    case dscale::Condition::kUnderload:
    case dscale::Condition::kBusy: {
      // The word ends up in the error code, "scale.overload" for example, so changing what
      // ToString returns changes the API.
      const std::string word = dscale::ToString(r.Condition);
      return Fail(coded("scale." + word, errors::Errorf("scale: the balance reports %s", word)));
    }
    default: break;
  }
  if (r.HasValue()) {
    auto grams = r.Value.In(dscale::Unit::kGram);
    if (!grams) return Fail(scaleReadFault(grams.error()));
    weighing::Reading out;
    // A mantissa of 12345 with 3 decimals gives 12345 / 1000 = 12.345.
    out.Value = static_cast<double>(grams->Mantissa()) / powerOfTen(grams->Decimals());
    out.Unit = weighing::Unit::kGrams;
    out.Stability = domainStability(r.Stability);
    out.Simulated = simulated;
    out.Printed = r.Printed;
    return out;
  }
  // With no weight printed, an unstable balance gets the weighing domain's own code; other states
  // count as an unusable reading.
  if (r.Stability == dscale::Stability::kUnstable) return Fail(weighing::Error(weighing::kCodeNotStable));
  return Fail(coded("scale.reading_unusable", errors::New("scale: the balance printed no weight")));
}

// The first match wins and the original error stays as cause. Errors not listed, such as a timeout
// or a closed device, end as agent_unreachable.
Error scaleReadFault(const Error& err) {
  if (!err) return Error();
  if (errors::Is(err, dscale::kErrUnsupportedUnit)) return coded("scale.unit_unsupported", err);
  if (errors::Is(err, dscale::kErrCommandRefused)) return coded("scale.command_refused", err);
  if (isAny(err, {&dscale::kErrInvalidData, &dscale::kErrOutOfRange})) return coded("scale.reading_unusable", err);
  if (isAny(err, {&dscale::kErrMalformedLine, &dscale::kErrLineTooLong})) return coded("scale.data_unreadable", err);
  return coded("scale.agent_unreachable", err);
}

// Data errors have no code of their own here: a malformed answer to a tare is reported as
// agent_unreachable, whereas scaleReadFault calls it data_unreadable.
Error scaleCommandFault(const Error& err) {
  if (!err) return Error();
  if (errors::Is(err, dscale::kErrCommandNotSupported)) return coded("scale.command_not_supported", err);
  if (errors::Is(err, dscale::kErrCommandRefused)) return coded("scale.command_refused", err);
  return coded("scale.agent_unreachable", err);
}

}  // namespace veltrano::app
