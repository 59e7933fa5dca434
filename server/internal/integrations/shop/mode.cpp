/*
 * Works out which shop mode a configuration leads to and builds the matching adapters. Open asks
 * Config::Mode first and returns at once for the off mode; the other modes run through openPartner
 * or openSimulated, which create one source, put it into shared AdapterParts and leave the
 * assembly to Surfaces::NewAdapters. A failed build returns the mode and the error with null
 * adapters. LiveCatalogueStock works later, on finished adapters, and either reloads the cached
 * catalogue or joins current stock onto it.
 */
#include "server/internal/integrations/shop/mode.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::shop {

std::string String(Mode m) {
  switch (m) {
    case Mode::kOff: return "off";
    case Mode::kPartnerAPI: return "partner-api";
    case Mode::kSimulated: return "simulated";
    case Mode::kNone: break;
  }
  return "";
}

shop::Mode Config::Mode() const {
  // A key of nothing but blanks counts as no key: forced partner-api with the key " \t " falls
  // through to the last line and gives simulated. The trimmed text is used only for this test;
  // openPartner passes APIKey on as configured.
  const bool keyed = !text::TrimSpace(APIKey).empty();
  if (SyncDisabled) return shop::Mode::kOff;
  if (Forced == shop::Mode::kPartnerAPI && keyed) return shop::Mode::kPartnerAPI;
  if (Forced == shop::Mode::kSimulated) return shop::Mode::kSimulated;
  return keyed ? shop::Mode::kPartnerAPI : shop::Mode::kSimulated;
}

namespace {

// What both modes hand the adapters besides their source.
AdapterParts partsOf(const tenant::ID& pharmacy, const Clock& clock, const Config& c) {
  AdapterParts parts;
  parts.Pharmacy = pharmacy;
  parts.TestMode = c.TestMode;
  parts.Now = clock;
  parts.CatalogSnapshots = c.CatalogSnapshotStore;
  return parts;
}

Opened openPartner(const tenant::ID& pharmacy, const Clock& clock, const Config& c, const Surfaces& surfaces) {
  const auto mode = Mode::kPartnerAPI;
  PartnerSettings s;
  s.Pharmacy = pharmacy;
  s.Base = c.BaseURL;
  s.Key = c.APIKey;
  s.History = c.OrderHistory;
  s.Version = c.APIVersion;
  s.Rehearsing = c.Rehearsing;
  s.WriteLands = c.WriteMayLand;
  s.Catalog = c.CatalogPath;
  s.Now = clock;
  s.HTTP = c.HTTP;
  s.Snapshots = c.OrderSnapshotStore;
  s.OfficeCrawl = c.OfficeCrawlStore;
  auto partner = NewPartner(std::move(s));
  if (!partner) return Opened{nullptr, mode, partner.error()};
  AdapterParts parts = partsOf(pharmacy, clock, c);
  parts.Partner = *partner;
  auto adapters = surfaces.NewAdapters(parts);
  if (!adapters) return Opened{nullptr, mode, adapters.error()};
  return Opened{*adapters, mode, Error()};
}

// One catalogue read so the first request finds a catalogue; a cold cache is filled by one refresh.
Error warmCatalogue(const Adapters& adapters, const tenant::ID& pharmacy) {
  const Context ctx = Context::Background();
  auto read = adapters.Catalog().Read(ctx, pharmacy);
  if (read) return Error();
  // Only a cold cache leads to a refresh; any other read error goes back unchanged.
  if (!apperr::HasCode(read.error(), "data.snapshot_cold")) return read.error();
  return adapters.Refresh(ctx, pharmacy);
}

Opened openSimulated(const tenant::ID& pharmacy, const Clock& clock, const Config& c, const Surfaces& surfaces) {
  const auto mode = Mode::kSimulated;
  // The clock is called on the next line to date the demo pharmacy, so an absent one has to be
  // refused before that.
  if (!clock) return Opened{nullptr, mode, kErrSimulatorNeedsClock};
  auto sim = surfaces.NewSimulator(pharmacy, surfaces.DemoPharmacyAt(clock()), clock);
  if (!sim) return Opened{nullptr, mode, sim.error()};
  AdapterParts parts = partsOf(pharmacy, clock, c);
  parts.Simulator = *sim;
  auto adapters = surfaces.NewAdapters(parts);
  if (!adapters) return Opened{nullptr, mode, adapters.error()};
  // Here Err can be set while Adapters is usable, because the warm-up runs after the adapters were
  // built.
  return Opened{*adapters, mode, warmCatalogue(**adapters, pharmacy)};
}

}  // namespace

Opened Open(const tenant::ID& pharmacy, Clock clock, const Config& config, const Surfaces* surfaces) {
  const Mode mode = config.Mode();
  if (mode == Mode::kOff) return Opened{nullptr, mode, Error()};
  // Tested after the off mode, so a server without surfaces can still open a shop that is switched
  // off.
  if (surfaces == nullptr) return Opened{nullptr, mode, apperr::Internal(kErrNoSurfaces)};
  if (mode == Mode::kPartnerAPI) return openPartner(pharmacy, clock, config, *surfaces);
  return openSimulated(pharmacy, clock, config, *surfaces);
}

Result<std::vector<inventory::CatalogProduct>> LiveCatalogueStock(const Context& ctx, const Adapters& adapters,
                                                                  const tenant::ID& pharmacy) {
  auto unavailable = [] { return apperr::New("inventory.unavailable").Wrap(kErrLiveStockUnread); };
  const StockReader* stock = adapters.Stock();
  if (stock == nullptr) return Fail(unavailable());
  auto cached = adapters.Catalog().Read(ctx, pharmacy);
  if (!cached) return Fail(cached.error());
  // A cached catalogue without a stock source is reloaded and read again, and its products are
  // returned as reloaded; one that has a source skips the reload and gets the current stock joined
  // on below.
  if ((*cached)->StockSource == nullptr) {
    if (Error err = adapters.RefreshCatalogue(ctx, pharmacy)) return Fail(err);
    auto fresh = adapters.Catalog().Read(ctx, pharmacy);
    if (!fresh) return Fail(fresh.error());
    if ((*fresh)->StockSource == nullptr || (*fresh)->StockSource->State == "unavailable") return Fail(unavailable());
    return (*fresh)->Products();
  }
  auto joined = withPartnerStock(ctx, pharmacy, *stock, (*cached)->Products());
  if (!joined) return Fail(joined.error());
  if (joined->second.State == "unavailable") return Fail(unavailable());
  return std::move(joined->first);
}

}  // namespace veltrano::shop
