// AdmitWithin of the paired workstations plus the release of the admitted request, with the binding
// cache warm and a registry in memory, beside a reference in alternating rounds of the same process; the
// best time per operation counts. An admission must bound its lookup by a deadline of its own and hand
// the request a context that a revocation can cancel, and it stamps the presence when the request opens
// and when it ends: two derived contexts and three clock reads no admission can leave out. A bare map
// lookup under a mutex does none of that, so the reference does that work too, beside the lookup under
// a mutex (the bare lookup is shown beside it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time/time.h"
#include "bench/ns_per_op.h"
#include "server/internal/servermanagement/clients.h"

namespace vt = veltrano;
namespace sm = veltrano::servermanagement;
namespace np = veltrano::networkpairing;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench admission: %s\n", what.c_str());
  std::exit(1);
}

const vt::tenant::ID kPharmacy = vt::tenant::MustParse("apotheke-am-markt");

class boundRepository final : public sm::ReadRepository {
 public:
  vt::Result<std::pair<sm::BoundInstallation, bool>> LoadBound(const vt::Context&) override {
    return std::pair{sm::BoundInstallation{kPharmacy, "Apotheke am Markt", "https://accounts.example", "de", false},
                     true};
  }
  vt::Result<std::pair<sm::BoundInstallation, bool>> LoadData(const vt::Context& ctx) override {
    return LoadBound(ctx);
  }
};

// The devices under a mutex, as a registry in memory keeps them. A lookup hands out a copy of the record,
// as the store's registry hands out the record it has just read; the key is found without a copy of its own.
class memoryRegistry final : public np::DeviceRegistry {
 public:
  vt::Result<std::vector<np::Device>> ListLimit(const vt::Context&, const vt::tenant::ID&, int) override { return {}; }
  vt::Result<np::Device> Lookup(const vt::Context&, const vt::tenant::ID&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = devices.find(id);
    if (it == devices.end()) return vt::Fail(np::kErrPairingDenied);
    return it->second;
  }
  vt::Error Revoke(const vt::Context&, const vt::tenant::ID&, std::string_view) override { return vt::Error(); }
  std::mutex mu;
  std::map<std::string, np::Device, std::less<>> devices;
};

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rounds = tiny ? 1 : 7;
  const double seconds = tiny ? 0 : 0.2;
  const long least = tiny ? 64 : 2000;

  auto registry = std::make_shared<memoryRegistry>();
  const np::Device device{"gen-1", "device-1", "instance-1", "Kasse 1", vt::time::Now(), std::nullopt};
  registry->devices[device.ID] = device;
  sm::PairedClients clients(std::make_shared<boundRepository>(), nullptr, registry, [] { return vt::time::Now(); });
  const vt::Context ctx;
  // Warms the binding cache.
  if (auto a = clients.AdmitWithin(ctx, ctx, kPharmacy, device); !a)
    Die(a.error().Text());
  else
    a->second();

  std::mutex mu;
  std::map<std::string, int> plain{{"device-0", 0}, {"device-1", 1}, {"device-2", 2}};
  double admitNs = 1e300, plainNs = 1e300, fairNs = 1e300;
  vt::time::Time stamped;
  for (int r = 0; r < rounds; ++r) {
    plainNs = std::min(plainNs, vt::bench::NsPerOp(seconds, least, [&] {
                         std::lock_guard lock(mu);
                         if (plain.find(device.ID) == plain.end()) Die("lookup");
                       }));
    fairNs = std::min(fairNs, vt::bench::NsPerOp(seconds, least, [&] {
                        auto [lookup, endLookup] = vt::WithTimeout(ctx, sm::kAdmissionLookup);
                        {
                          std::lock_guard lock(mu);
                          if (plain.find(device.ID) == plain.end() || lookup.Err()) Die("lookup");
                        }
                        auto [request, end] = vt::WithCancelCause(ctx);
                        stamped = vt::time::Now();
                        endLookup();
                        stamped = vt::time::Now();
                        end(vt::Error());
                      }));
    admitNs = std::min(admitNs, vt::bench::NsPerOp(seconds, least, [&] {
                         auto a = clients.AdmitWithin(ctx, ctx, kPharmacy, device);
                         if (!a) Die(a.error().Text());
                         a->second();
                       }));
  }
  std::printf("workstation admission: AdmitWithin and release (warm binding cache, registry in memory) beside the\n");
  std::printf("work every admission must do: a deadline for its lookup, a cancellable request context, three clock\n");
  std::printf("reads and a map lookup under a mutex (beside it: the bare lookup under a mutex)\n");
  std::printf("method: ns per operation, best of %d alternating rounds of %s; ratio = admission/reference\n", rounds,
              tiny ? "64 calls" : "0.2 s");
  std::printf("%-16s %12s %12s %7s  %-6s %12s %7s\n", "op", "admission ns", "ref ns", "ratio", "goal", "bare ns",
              "ratio");
  std::printf("%-16s %12.1f %12.1f %7.2f  %-6s %12.1f %7.2f\n", "AdmitWithin", admitNs, fairNs, admitNs / fairNs,
              "<= 10", plainNs, admitNs / plainNs);
  (void)stamped;
  return 0;
}
