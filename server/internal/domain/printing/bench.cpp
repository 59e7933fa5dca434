/*
 * Works out which printer each document type would go to at a station and whether the device lists
 * that printer. Service::Bench and ReadBench share one path: read the inventory, read the
 * station's profile, then plan a trial request for each canonical type. Device errors end up
 * inside the result, but a profile error fails the call.
 */
#include "server/internal/domain/printing/bench.h"

#include <set>

#include "base/text.h"
#include "server/internal/domain/printing/internal.h"

namespace veltrano::printing {
namespace {

// A device problem never fails the bench; it shows as the inventory's problem.
Inventory inventory(const Context& ctx, const tenant::ID& pharmacy, Device* device) {
  Inventory inv;
  if (device == nullptr) return inv;
  // A device that can only send yields null here and is reported as configured, with no printers
  // listed.
  auto* lister = dynamic_cast<Inventor*>(device);
  if (lister != nullptr) {
    auto listed = lister->Printers(ctx, pharmacy);
    if (!listed) {
      inv.Configured = true;
      inv.Problem = internal::codeOr(listed.error(), "print.inventory_unavailable");
      return inv;
    }
    inv = std::move(*listed);
  }
  inv.Configured = true;
  return inv;
}

// Makes " Zebra" and "zebra" compare equal.
std::string printerKey(std::string_view name) { return text::ToLower(text::TrimSpace(name)); }

Result<printing::Bench> benchOf(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                Profiles& profiles, Device* device) {
  printing::Bench bench;
  bench.Station = station;
  bench.Inventory = inventory(ctx, pharmacy, device);
  // Without a station the profiles are not read, so the inventory can still be shown.
  if (station.IsZero()) return bench;
  auto profile = profiles.PrintProfile(ctx, pharmacy, station);
  if (!profile) return Fail(profile.error());
  // Without a complete list every printer counts as known.
  std::optional<std::set<std::string>> known;
  if (bench.Inventory.Reachable && !bench.Inventory.Partial) {
    known.emplace();
    // An empty name means the device's default printer, which no list would contain.
    known->insert("");
    for (const PrinterInfo& p : bench.Inventory.Printers) known->insert(printerKey(p.Name));
  }
  for (documents::Type t : documents::Table()) {
    if (!t.Canonical()) continue;
    Request r;
    r.Doc = t;
    r.Station = station;
    auto plan = PlanJob(*profile, r);
    // A type the profile cannot plan is left out rather than failing the bench.
    if (!plan) continue;
    bench.Assignments.push_back(Assignment{t, plan->Printer, !known || known->contains(printerKey(plan->Printer))});
  }
  return bench;
}

}  // namespace

Result<printing::Bench> Service::Bench(const Context& ctx, const tenant::ID& pharmacy,
                                       const stations::StationID& station) const {
  return benchOf(ctx, pharmacy, station, *profiles_, device_.get());
}

Result<printing::Bench> ReadBench(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                  const std::shared_ptr<Profiles>& profiles, const std::shared_ptr<Inventor>& lister) {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(err);
  if (!profiles) return Fail(errors::New("printing: bench needs the workstation assignment"));
  return benchOf(ctx, pharmacy, station, *profiles, lister.get());
}

}  // namespace veltrano::printing
