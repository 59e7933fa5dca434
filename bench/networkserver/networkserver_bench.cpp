// Keep-alive TLS 1.3 requests over loopback: a trivial per-device handler served through the workstation
// gate (registry in memory, handler cached) beside the same handler as the listener's own handler, in
// alternating rounds of the same process with the same client; the best throughput of each counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/log/log.h"
#include "bench/ns_per_op.h"
#include "server/app/networkserver/networkserver.h"

namespace vt = veltrano;
namespace ns = veltrano::networkserver;

namespace {

// Callable from client threads: it ends the process at once, without joining them.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench networkserver: %s\n", what.c_str());
  std::exit(1);
}

const vt::tenant::ID kPharmacy = vt::tenant::MustParse("apotheke-am-markt");
// Shared by both ends: the clients send it as their bearer token and memoryDevices compares
// against it.
constexpr std::string_view kToken = "R2F0ZS1iZW5jaC10b2tlbi1vZi00My1jaGFyYWN0ZXJzLQ";

// Replaces the device registry with one string comparison, so the gate's own work dominates what
// is measured. It holds no mutable state, so concurrent calls need no lock.
class memoryDevices final : public ns::Devices {
 public:
  vt::Result<vt::networkpairing::Device> Authenticate(const vt::Context&, const vt::tenant::ID&,
                                                      std::string_view token) override {
    if (token != kToken) return vt::Fail(vt::errors::New("networkpairing: pairing denied"));
    // Each client authenticates as this one device, so they all ask the gate for the same device's
    // handler.
    return vt::networkpairing::Device{"0123456789abcdef0123456789abcdef",  "device-1",  "instance-1", "Kasse 1",
                                      vt::time::Date(2026, 1, 1, 8, 0, 0), std::nullopt};
  }
};

std::shared_ptr<vt::http::Handler> trivial() {
  return vt::http::MakeHandler([](vt::http::ResponseWriter& w, vt::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"ok\":true}");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rounds = tiny ? 1 : 5;
  // With 0 seconds NsPerOp stops on the call count alone, so a tiny run makes exactly 64 calls per
  // client, one batch. A full run goes on until both 0.5 s and 256 calls are reached.
  const double seconds = tiny ? 0 : 0.5;
  const long least = tiny ? 64 : 256;
  constexpr int kClients = 4;

  vt::log::SetDefault(vt::log::Logger(std::make_shared<vt::log::DiscardHandler>()));
  auto pki = vt::http::httptest::MakePKI();
  auto api = trivial();
  ns::Options o;
  o.Tenant = kPharmacy;
  o.Devices = std::make_shared<memoryDevices>();
  // The factory captures api by value and so shares ownership of it. It returns that same handler
  // for any device, which keeps the work behind the gate equal to that of the direct path.
  o.HandlerFor =
      ns::reuseHandlers(nullptr, kPharmacy, nullptr, [api](const vt::Context&, const vt::networkpairing::Device&) {
        return vt::Result<std::shared_ptr<vt::http::Handler>>(api);
      });
  o.ServerVersion = "1.4.0";
  // The options are moved into the gate, so o must not be used after this call.
  auto gate = ns::newWithClock(nullptr, std::move(o));
  if (!gate) Die(gate.error().Text());

  // One listener; the path chooses the gate or the handler itself.
  auto front = vt::http::MakeHandler([&](vt::http::ResponseWriter& w, vt::http::Request& r) {
    // This comparison runs for both paths, so it weighs on neither side of the ratio.
    if (r.URL.Path == "/direct") {
      api->ServeHTTP(w, r);
      return;
    }
    (*gate)->ServeHTTP(w, r);
  });
  auto cfg = vt::http::httptest::BasicConfig(front);
  cfg.TLS = vt::http::httptest::ServerTLS(pki);
  vt::http::httptest::RunningServer server(std::move(cfg));

  // Requests per second of kClients keep-alive clients for the given path.
  auto throughput = [&](const std::string& path) {
    std::vector<std::thread> threads;
    // One slot per client, sized in advance: each thread writes just its own element, so no lock
    // is needed, and the values are read after the joins.
    std::vector<double> ns(kClients);
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop changes it while the threads start; a reference
      // could make two threads write the same slot.
      threads.emplace_back([&, c] {
        vt::http::TransportOptions t;
        t.RootCAPEM = pki.ca_pem;
        vt::http::CurlTransport transport(t);
        auto req = vt::http::NewClientRequest("GET", "https://" + server.addr() + path);
        if (!req) Die(req.error().Text());
        // Sent on the direct path too, although its handler ignores it, so that both paths carry
        // the same headers.
        req->Header.Set("Authorization", "Bearer " + std::string(kToken));
        req->Header.Set("X-Veltrano-Client-Version", "1.4.0");
        // The timed operation is the full round trip with its checks. Connecting happens inside
        // the first call and is averaged in.
        ns[c] = vt::bench::NsPerOp(seconds, least, [&] {
          auto res = transport.RoundTrip(vt::Context(), *req);
          if (!res) Die(res.error().Text());
          if (res->StatusCode != 200) Die(path + ": status " + std::to_string(res->StatusCode) + " " + res->Body);
        });
      });
    }
    for (auto& t : threads) t.join();
    double perSecond = 0;
    // Turns each client's mean time into a rate and adds the rates, as the clients run side by
    // side. Four clients at 100,000 ns per request give 4 x 10,000 = 40,000 requests per second.
    for (double n : ns) perSecond += 1e9 / n;
    return perSecond;
  };

  double gated = 0, direct = 0;
  for (int r = 0; r < rounds; ++r) {
    // Direct and gated runs alternate, and the best of each is kept independently, so the two
    // figures may come from different rounds.
    direct = std::max(direct, throughput("/direct"));
    gated = std::max(gated, throughput("/api/v1/orders"));
  }
  std::printf("workstation gate: a trivial per-device handler through the gate (registry in memory, handler\n");
  std::printf("cached) beside the same handler served directly by the same TLS 1.3 listener\n");
  std::printf("method: requests per second of %d keep-alive clients, best of %d alternating rounds of %s;\n", kClients,
              rounds, tiny ? "64 requests" : "0.5 s");
  std::printf("ratio = gate/direct\n");
  std::printf("%-10s %12s %12s %7s  %s\n", "op", "gate req/s", "direct req/s", "ratio", "goal");
  std::printf("%-10s %12.0f %12.0f %7.2f  %s\n", "request", gated, direct, gated / direct, ">= 0.50");
  return 0;
}
