/*
 * Builds a workstation's local HTTP routes in three groups: devices, printing and status. Small
 * adapters turn the local hardware and the server link into the interfaces the handlers expect,
 * and each finished handler is wrapped in desktopRoutesOver so that the runtime can treat the
 * groups alike. A device request goes from the handler through an adapter to the hardware, while
 * room print policy, label artwork and the verified actor come over the link. The hardware is
 * borrowed and the link is shared, so the hardware has to stay alive for as long as the routes do.
 */
#include "server/app/localdevices/desktop_local_routes.h"

#include <utility>
#include <vector>

#include "server/app/localdevices/local_print_dispatch.h"
#include "server/app/localdevices/print_flow.h"
#include "server/internal/documents/testprint/testprint.h"
#include "server/internal/domain/printing/testprint.h"
#include "server/internal/httpapi/scalesetup.h"

namespace veltrano::app {
namespace {

// The hardware as the route handlers ask for it. The runtime owns the hardware and drops its routes
// first, so these never outlive it.
class localDeviceServices final : public httpapi::DeviceAssignment,
                                  public httpapi::ScaleControl,
                                  public httpapi::ScaleCommission,
                                  public httpapi::ScaleSBICommission,
                                  public httpapi::ScalePNJCommission,
                                  public httpapi::ScaleDialectCommission,
                                  public httpapi::PrintBench,
                                  public httpapi::LocalPrintProfiles {
 public:
  explicit localDeviceServices(networkLocalHardware& hw) : hw_(hw) {}
  Result<setup::DeviceState> Devices(const Context& ctx) override { return hw_.Devices(ctx); }
  Result<setup::DeviceState> SaveDevices(const Context& ctx, const setup::Devices& d) override {
    return hw_.SaveDevices(ctx, d);
  }
  Result<scalecontrol::Snapshot> QueryScale(const Context& ctx, const scalecontrol::Request& request) override {
    return hw_.QueryScale(ctx, request);
  }
  Result<std::vector<scalecommission::Port>> Ports(const Context& ctx) override { return hw_.Ports(ctx); }
  Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view port) override {
    return hw_.Sniff(ctx, port);
  }
  Result<scalecommission::Report> SniffSBI(const Context& ctx, std::string_view port) override {
    return hw_.SniffSBI(ctx, port);
  }
  Result<scalecommission::Report> SniffPNJ(const Context& ctx, std::string_view port) override {
    return hw_.SniffPNJ(ctx, port);
  }
  Result<scalecommission::Report> SniffDialect(const Context& ctx, std::string_view port,
                                               std::string_view dialect) override {
    return hw_.SniffDialect(ctx, port, dialect);
  }
  Result<printing::Bench> Bench(const Context& ctx, const tenant::ID& tenant,
                                const stations::StationID& station) override {
    return hw_.Bench(ctx, tenant, station);
  }
  Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& tenant,
                                              const stations::StationID& station) override {
    return hw_.PrintProfile(ctx, tenant, station);
  }
  Result<stations::PrintProfile> SavePrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                  const stations::StationID& station,
                                                  const stations::PrintProfile& profile) override {
    return hw_.SavePrintProfile(ctx, tenant, station, profile);
  }

 private:
  // Borrowed, not shared: holding a shared pointer to this adapter keeps the adapter alive but
  // does nothing for the hardware behind it.
  networkLocalHardware& hw_;
};

// Fits a prepared TestPrinter to the handler's interface and passes its outcome or error on
// unchanged. The printer's callbacks have to be filled in before it is wrapped, because nothing
// here can set them later.
class localTestPrints final : public httpapi::PrinterTestService {
 public:
  explicit localTestPrints(std::shared_ptr<printing::TestPrinter> p) : p_(std::move(p)) {}
  Result<printing::Outcome> Test(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                 documents::Type doc, const printing::Intent& intent) override {
    return p_->Test(ctx, pharmacy, station, doc, intent);
  }

 private:
  std::shared_ptr<printing::TestPrinter> p_;
};

// What the print routes read from the server, through the link.
class linkPrintReads final : public roomPrintPolicyServer, public labelArtworkServer {
 public:
  explicit linkPrintReads(std::shared_ptr<networkclient::Handler> link) : link_(std::move(link)) {}
  Result<stations::RoomConfig> ReadRoomPrintPolicy(const Context& ctx, const tenant::ID& tenant,
                                                   const stations::StationID& station, stations::Room room) override {
    return link_->ReadRoomPrintPolicy(ctx, tenant, station, room);
  }
  Error VerifiedLocalActor(const Context& ctx) override {
    auto actor = link_->VerifiedLocalActor(ctx);
    // The caller needs just the verdict, so the actor itself is dropped; an empty Error means the
    // link could verify one.
    return actor ? Error() : actor.error();
  }
  Result<printing::LabelArtwork> ReadLabelArtwork(const Context& ctx, const tenant::ID& tenant) override {
    return link_->ReadLabelArtwork(ctx, tenant);
  }

 private:
  std::shared_ptr<networkclient::Handler> link_;
};

// Not owning: the hardware outlives the routes (see localDeviceServices).
template <class T>
std::shared_ptr<T> unowned(T* p) {
  // The aliasing constructor with an empty owner gives a pointer that reaches p but has no control
  // block. Copies therefore never delete the hardware and the use count stays 0. A weak_ptr made
  // from it is expired from the start, so code receiving it must not rely on one.
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

}  // namespace

// Wires one services adapter into the device, scale, bench and profile slots, so all of them act
// on the same hardware. in.hardware is dereferenced at once and must not be null. What the routes
// need from the inputs is copied out, as the inputs may be gone once this returns.
std::shared_ptr<desktopLocalRoutes> desktopDeviceRoutes(const desktopRouteInputs& in) {
  auto services = std::make_shared<localDeviceServices>(*in.hardware);
  auto reads = std::make_shared<linkPrintReads>(in.link);
  // Read a single time, for the flags of the scale and the print seam; a missing function counts
  // as not a demonstration. The test printer below keeps the function instead and asks again on
  // every call.
  const bool demo = in.demonstrationMode && in.demonstrationMode();
  // The test printer and the room printers share this one view of the profiles, so both read what
  // the hardware currently holds.
  std::shared_ptr<printing::Profiles> profiles = unowned<printing::Profiles>(in.hardware);

  auto tests = std::make_shared<printing::TestPrinter>();
  tests->Profiles = profiles;
  tests->Device = unowned<printing::Device>(in.hardware);
  tests->Clock = [] { return time::Now(); };
  // Copies the function into the closure rather than capturing the inputs by reference, which
  // would dangle after the return. Without a function the answer is false, not an error.
  tests->Simulated = [switched = in.demonstrationMode](const Context&, const tenant::ID&) -> Result<bool> {
    return switched && switched();
  };
  tests->Pages = [](documents::Type type, time::Time now,
                    shelflife::Period shelfLife) -> Result<std::vector<std::uint8_t>> {
    // A document type without a test page ends here with its own error. Otherwise the page is
    // copied into the byte vector that the printer's callback has to return.
    auto page = documents::testprint::ForType(type, now, shelfLife);
    if (!page) return Fail(page.error());
    return std::vector<std::uint8_t>(page->begin(), page->end());
  };

  httpapi::LocalDeviceOptions o;
  o.Authority = in.authority;
  o.Devices = services;
  o.Scale.Remote = services;
  o.Scale.Commission = services;
  o.Scale.Simulated = demo;
  // Hands the test printer over; the local pointer is empty afterwards, so its callbacks must all
  // be set above this line.
  o.Print.Tests = std::make_shared<localTestPrints>(std::move(tests));
  o.Print.Bench = services;
  o.Print.Seam = {.Configured = true, .Simulated = demo};
  o.Print.LabelArtwork = std::make_shared<networkLabelArtwork>(reads);
  o.Profiles = services;
  o.RoomPrinters = std::make_shared<networkRoomPrinters>(reads, profiles);
  o.Activity = in.activity;
  // A failed verification becomes an empty device ID and its error is dropped, so whoever reads
  // the ID has to treat empty as unknown. The closure shares ownership of the link.
  o.DeviceID = [link = in.link](const Context& ctx) {
    auto actor = link->VerifiedLocalActor(ctx);
    return actor ? actor->DeviceID : std::string();
  };
  return std::make_shared<desktopRoutesOver<httpapi::LocalDeviceHandler>>(httpapi::NewLocalDeviceHandler(std::move(o)));
}

// Joins the server's side of printing, reached through the link, with the borrowed hardware into
// one set of print flows. The handler identifies the caller through the same authority that the
// device routes use.
std::shared_ptr<desktopLocalRoutes> desktopPrintRoutes(const desktopRouteInputs& in,
                                                       httpapi::requestBudgetStart budgetClock) {
  auto flows = std::make_shared<networkDesktopPrinting>(desktopPrintServerOf(in.link), unowned(in.hardware));
  return std::make_shared<desktopRoutesOver<httpapi::LocalPrintHandler>>(httpapi::NewLocalPrintHandler(
      httpapi::localDeviceActor(in.authority), localPrintServiceOf(std::move(flows)), std::move(budgetClock)));
}

// Forwards to deviceStatus on the runtime for each request, so the answer reflects the state at
// that moment. The runtime is captured by reference and must outlive the route returned here.
std::shared_ptr<desktopLocalRoutes> desktopStatusRoute(networkDesktopHandler& runtime) {
  auto probe = http::MakeHandler([&runtime](http::ResponseWriter& w, http::Request& r) { runtime.deviceStatus(w, r); });
  return std::make_shared<desktopRoutesOver<httpapi::LocalDeviceStatusHandler>>(
      httpapi::NewLocalDeviceStatusHandler(std::move(probe)));
}

}  // namespace veltrano::app
