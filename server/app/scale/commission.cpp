/*
 * Finds out which serial ports exist and which balance protocol and rate answers on one of them.
 * openScaleCommission builds a general sniffer and one per single dialect; the Sniff methods
 * choose among them and meet in sniffWith, which refuses the port of the balance in use before the
 * line is touched. sniffReportOf then turns the driver's report into the API's.
 */
#include "base/log/log.h"
#include "base/text.h"
#include "devices/scale/probe.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

namespace dscale = devices::scale;

// macOS lists one serial device under both prefixes. The closing dot keeps Linux names such as
// /dev/ttyS0 out.
constexpr std::string_view kTTYPrefix = "/dev/tty.";
constexpr std::string_view kCUPrefix = "/dev/cu.";

}  // namespace

// Tries one dialect with two probes: first listening without sending, then the dialect's own
// request. Rates given in the options replace the dialect's list.
Result<dscale::Sniffer> newRestrictedSniffer(std::string_view name, const snifferOptions& options) {
  const dscale::Dialect* dialect = dscale::FindDialect(name);
  if (!dialect) return Fail(errors::Errorf("%s dialect is unavailable", name));
  std::vector<int> rates = options.rates.empty() ? dialect->BaudRates : options.rates;
  std::vector<dscale::SniffProbe> probes = {{.Key = "listen"}, {.Key = dialect->Name, .Send = dialect->Request}};
  return dscale::NewSerialSniffer(options.dial, std::move(rates), std::move(probes), {*dialect}, options.dwell);
}

// Built together, so one bad option fails the whole set. The transparent comparator lets
// SniffDialect search with a string_view.
Result<std::map<std::string, dscale::Sniffer, std::less<>>> newRestrictedSniffers(const snifferOptions& options) {
  std::map<std::string, dscale::Sniffer, std::less<>> out;
  for (const char* name : {"mtsics", "kcp"}) {
    auto s = newRestrictedSniffer(name, options);
    if (!s) return Fail(s.error());
    out.emplace(name, std::move(*s));
  }
  return out;
}

// Every sniffer is built before the object, so a failure leaves no half-filled commission behind.
Result<std::shared_ptr<scaleCommission>> openScaleCommission(std::function<std::string()> inUse,
                                                             const snifferOptions& options, portLister list) {
  auto general = dscale::NewSerialSniffer(options.dial, options.rates, {}, {}, options.dwell);
  if (!general) return Fail(general.error());
  auto sbi = newRestrictedSniffer("sbi", options);
  if (!sbi) return Fail(sbi.error());
  auto pnj = newRestrictedSniffer("pnj", options);
  if (!pnj) return Fail(pnj.error());
  auto restricted = newRestrictedSniffers(options);
  if (!restricted) return Fail(restricted.error());
  std::shared_ptr<scaleCommission> c(new scaleCommission());
  c->list_ = list ? std::move(list) : portLister(dscale::ListSerialPorts);
  c->sniff_ = std::move(*general);
  c->sbi_ = std::move(*sbi);
  c->pnj_ = std::move(*pnj);
  c->restricted_ = std::move(*restricted);
  c->in_use_ = std::move(inUse);
  return c;
}

// Logs a failure and returns null, so the caller must be ready to run without commissioning.
std::shared_ptr<scaleCommission> scaleCommissionOf(std::function<std::string()> inUse, const log::Logger& logger,
                                                   const snifferOptions& options) {
  auto c = openScaleCommission(std::move(inUse), options);
  if (!c) {
    logger.Error("app: the balance commissioning seam could not be built", log::Err(c.error()));
    return nullptr;
  }
  return *c;
}

Result<std::vector<scalecommission::Port>> scaleCommission::Ports(const Context& ctx) {
  // The lister takes no context and cannot be interrupted, so an ended one is noticed before it
  // starts.
  if (Error err = ctx.Err()) return Fail(err);
  auto ports = list_();
  if (!ports) return Fail(ports.error());
  std::vector<scalecommission::Port> out;
  for (const auto& p : dscale::RankPorts(*ports)) out.push_back({p.Device, p.Description, p.Score, p.Usable});
  return out;
}

Result<scalecommission::Report> scaleCommission::sniffWith(const Context& ctx, const dscale::Sniffer* sniffer,
                                                           std::string_view port) const {
  // Asked anew at each sniff, so a changed setting counts at once. An empty name in use blocks
  // nothing, see sameSerialPort.
  if (in_use_ && sameSerialPort(port, in_use_())) return Fail(apperr::New("scale.port_in_use"));
  if (!sniffer) return Fail(apperr::New("internal.unavailable"));
  auto report = sniffer->Sniff(ctx, port);
  if (!report) return Fail(report.error());
  return sniffReportOf(*report);
}

Result<scalecommission::Report> scaleCommission::Sniff(const Context& ctx, std::string_view port) {
  return sniffWith(ctx, sniff_ ? &*sniff_ : nullptr, port);
}

Result<scalecommission::Report> scaleCommission::SniffSBI(const Context& ctx, std::string_view port) {
  return sniffWith(ctx, sbi_ ? &*sbi_ : nullptr, port);
}

Result<scalecommission::Report> scaleCommission::SniffPNJ(const Context& ctx, std::string_view port) {
  return sniffWith(ctx, pnj_ ? &*pnj_ : nullptr, port);
}

// Names must match exactly, so "MTSICS" is refused. An unknown dialect is refused even before the
// check for a port in use.
Result<scalecommission::Report> scaleCommission::SniffDialect(const Context& ctx, std::string_view port,
                                                              std::string_view dialect) {
  if (dialect == "pnj") return SniffPNJ(ctx, port);
  if (dialect == "sbi") return SniffSBI(ctx, port);
  if (auto it = restricted_.find(dialect); it != restricted_.end()) return sniffWith(ctx, &it->second, port);
  return Fail(apperr::New("request.invalid_parameter"));
}

// Serves comparison only; the sniffers get the port as the caller wrote it. Lowering the case
// first lets the prefix match: " /DEV/TTY.usb1" becomes "/dev/cu.usb1".
std::string normalisedSerialPort(std::string_view name) {
  std::string n = text::ToLower(text::TrimSpace(name));
  if (n.starts_with(kTTYPrefix)) n = std::string(kCUPrefix) + n.substr(kTTYPrefix.size());
  return n;
}

// Two blank names are not the same port, or a server without a serial balance would refuse a blank
// port as in use.
bool sameSerialPort(std::string_view a, std::string_view b) {
  const std::string na = normalisedSerialPort(a);
  return !na.empty() && na == normalisedSerialPort(b);
}

scalecommission::Report sniffReportOf(const dscale::SniffReport& r) {
  scalecommission::Report out;
  out.Port = r.Port;
  switch (r.Verdict.Outcome) {
    case dscale::SniffOutcome::kNoise: out.Outcome = scalecommission::kOutcomeNoise; break;
    case dscale::SniffOutcome::kMatched: out.Outcome = scalecommission::kOutcomeMatched; break;
    // Outcomes other than noise and a match are reported as silent.
    default: out.Outcome = scalecommission::kOutcomeSilent; break;
  }
  out.BaudRate = r.Verdict.BaudRate;
  out.Dialect = r.Verdict.Dialect;
  for (const auto& s : r.Results) {
    // Filled by position, so the order must follow the fields of the API's result type.
    out.Results.push_back({s.BaudRate, s.Probe, s.CommandHex, s.Bytes, s.Text, s.Hex, s.Lines, s.Readable, s.Error});
  }
  return out;
}

}  // namespace veltrano::app
