// Keep-alive TLS 1.3 requests over loopback from 64 clients through the workstation listener's network
// runtime (binding in memory, the gate a trivial handler) while the presence registry publishes "clients"
// every 100 ms, beside the same run without publications and the trivial handler served directly by the
// same listener; each publication turns the runtime dirty and must cost at most one identity load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/log/log.h"
#include "base/panic.h"
#include "server/app/common/identity.h"
#include "server/app/workstations/network_runtime.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"

namespace vt = veltrano;

namespace {

// std::exit ends the whole process from whichever thread calls this, so a failing client thread
// need not signal the others. Being noreturn, it lets callers use a result right after the check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench networkruntime: %s\n", what.c_str());
  std::exit(1);
}

const vt::tenant::ID kPharmacy = vt::tenant::MustParse("apotheke-am-markt");

// The runtime must be given a store, but the handler built here needs none. Reaching for documents
// or the journal therefore throws and a transaction returns an error, so an unexpected store
// access shows up and is not silently measured, while Migrate and Close succeed.
class noStore final : public vt::store::Store {
 public:
  vt::store::Documents& Documents() override { throw vt::Panic("bench: no documents"); }
  vt::store::Journal& Journal() override { throw vt::Panic("bench: no journal"); }
  vt::Error InTx(const vt::Context&, const vt::store::TxFunc&) override { return vt::errors::New("bench: no store"); }
  vt::Error Migrate(const vt::Context&) override { return {}; }
  vt::Error Close() override { return {}; }
};

// The approved binding in memory, counting the loads.
class binding final : public vt::servermanagement::ReadRepository {
 public:
  // Answers the same installation for kPharmacy on each call and counts the call first. measure
  // compares this count before and after a run.
  vt::Result<std::pair<vt::servermanagement::BoundInstallation, bool>> LoadBound(const vt::Context&) override {
    loads.fetch_add(1);
    return std::pair{vt::servermanagement::BoundInstallation{kPharmacy, "Apotheke am Markt", "https://accounts.example",
                                                             "de", false},
                     true};
  }
  // Goes through LoadBound so that a load by either method adds exactly one to the counter.
  vt::Result<std::pair<vt::servermanagement::BoundInstallation, bool>> LoadData(const vt::Context& ctx) override {
    return LoadBound(ctx);
  }
  // Atomic because server threads may load while the main thread reads the count.
  std::atomic<long> loads{0};
};

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is examined. The tiny run does one round of 0.3 s per case, the full
  // run three rounds of 3 s.
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const auto span = tiny ? std::chrono::milliseconds(300) : std::chrono::milliseconds(3000);
  const int rounds = tiny ? 1 : 3;
  constexpr int kClients = 64;
  constexpr auto kEvery = std::chrono::milliseconds(100);

  // Installed before the runtime and the listener exist, so that log output does not enter the
  // timings.
  vt::log::SetDefault(vt::log::Logger(std::make_shared<vt::log::DiscardHandler>()));
  // The same feed is handed to the observed store and published to in measure; that shared object
  // is how a publication reaches the runtime.
  auto feed = vt::datachanges::New();
  auto bound = std::make_shared<binding>();
  // One handler serves both paths, so the gap between "/direct" and the other path is what the
  // runtime adds.
  auto api = vt::http::MakeHandler([](vt::http::ResponseWriter& w, vt::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"ok\":true}");
  });
  // Captured by reference in construct below, so it has to stay alive as long as the runtime does.
  std::atomic<int> builds{0};
  vt::app::networkDomainRuntime::Parts parts;
  parts.store = vt::datachanges::Observe(std::make_shared<noStore>(), feed);
  parts.base.SetupServer = true;
  // The identity source reads through bound, which makes bound->loads the measure of identity
  // loads.
  parts.base.SetupStateReader = std::make_shared<vt::app::installationIdentitySource>(true, nullptr, bound, nullptr);
  // Ignores the identity and hands back the existing handler, so a build costs almost nothing here
  // beyond being counted.
  parts.construct = [&](const vt::app::installationIdentity&, const vt::app::networkAccountAuthority&) {
    builds.fetch_add(1);
    return vt::Result<std::shared_ptr<vt::http::Handler>>(api);
  };
  auto runtime = vt::app::networkDomainRuntime::New(std::move(parts));

  // Captures api and runtime by reference. Both are declared before server and so are destroyed
  // after it.
  auto front = vt::http::MakeHandler([&](vt::http::ResponseWriter& w, vt::http::Request& r) {
    if (r.URL.Path == "/direct") {
      api->ServeHTTP(w, r);
      return;
    }
    runtime->ServeHTTP(w, r);
  });
  auto pki = vt::http::httptest::MakePKI();
  auto cfg = vt::http::httptest::BasicConfig(front);
  cfg.TLS = vt::http::httptest::ServerTLS(pki);
  vt::http::httptest::RunningServer server(std::move(cfg));

  // The figures of one run. They are kept together so that loads and publications belong to the
  // same run as the throughput.
  struct outcome {
    double perSecond = 0;
    long publications = 0;
    long loads = 0;
  };
  // Requests per second of kClients keep-alive clients for span, publishing "clients" meanwhile if asked.
  auto measure = [&](const std::string& path, bool publish) {
    // The client threads hold references to these locals, which is sound because they are joined
    // before the lambda returns.
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    long publications = 0;
    // The counter runs on over the whole process, so a run's own loads are the difference: 40
    // before and 70 after give 30.
    const long loadsBefore = bound->loads.load();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&] {
        vt::http::TransportOptions t;
        t.RootCAPEM = pki.ca_pem;
        // Each thread owns its transport and reuses it for all its requests, so clients share no
        // connection and can keep theirs alive.
        vt::http::CurlTransport transport(t);
        auto req = vt::http::NewClientRequest("GET", "https://" + server.addr() + path);
        if (!req) Die(req.error().Text());
        while (!stop.load()) {
          auto res = transport.RoundTrip(vt::Context(), *req);
          if (!res) Die(res.error().Text());
          if (res->StatusCode != 200) Die(path + ": status " + std::to_string(res->StatusCode) + " " + res->Body);
          // Counted after the status check, so an answer other than 200 ends the program and never
          // adds to the throughput.
          done.fetch_add(1);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // Deadlines advance by a fixed step from start, so late wake-ups do not add up. A 3 s span
    // wakes at 100, 200 and so on to 3000 ms, about 30 publications; 0.3 s gives about 3.
    auto next = start + kEvery;
    while (std::chrono::steady_clock::now() - start < span) {
      std::this_thread::sleep_until(next);
      next += kEvery;
      if (publish) {
        // Published for the same tenant that the binding reports as installed.
        feed->Publish(kPharmacy, {"clients"});
        ++publications;
      }
    }
    // Read before stop is set, so requests that finish while the threads wind down are left out.
    // The time is then measured anew, because the last sleep may overrun span.
    const long count = done.load();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    // Joining comes before the loads are read below, so a load caused by a request still in flight
    // is included.
    for (auto& t : threads) t.join();
    return outcome{count / elapsed, publications, bound->loads.load() - loadsBefore};
  };

  // The first request builds the gate.
  (void)measure("/api/v1/orders", false);
  // Throughput starts at zero, so the first round sets each best. Running the three cases in turn
  // spreads a change in machine load over them.
  outcome quiet, busy, direct;
  for (int r = 0; r < rounds; ++r) {
    auto d = measure("/direct", false);
    auto q = measure("/api/v1/orders", false);
    auto b = measure("/api/v1/orders", true);
    if (d.perSecond > direct.perSecond) direct = d;
    if (q.perSecond > quiet.perSecond) quiet = q;
    if (b.perSecond > busy.perSecond) busy = b;
  }
  // Without publications the division is skipped. With 30 publications and 27 loads the result is
  // 0.90, which meets the goal of at most 1.
  const double perPublication = busy.publications ? double(busy.loads) / double(busy.publications) : 0;
  std::printf("network runtime: %d keep-alive TLS 1.3 clients through the workstation listener's runtime\n", kClients);
  std::printf("(binding in memory, the gate a trivial handler) while \"clients\" is published every 100 ms,\n");
  std::printf("beside the same run without publications and the handler served directly by the same listener\n");
  std::printf("method: requests per second over %s, best of %d rounds taken in turn; loads per publication of\n",
              tiny ? "0.3 s" : "3 s", rounds);
  // builds covers the whole process, including the warm-up run, and not just the best round.
  std::printf("the best publishing round; gates built: %d\n", builds.load());
  std::printf("%-28s %12s %12s %7s  %s\n", "op", "req/s", "ref req/s", "ratio", "goal");
  std::printf("%-28s %12.0f %12.0f %7.2f  %s\n", "publishing / quiet", busy.perSecond, quiet.perSecond,
              busy.perSecond / quiet.perSecond, ">= 0.80");
  std::printf("%-28s %12.0f %12.0f %7.2f  %s\n", "quiet runtime / direct", quiet.perSecond, direct.perSecond,
              quiet.perSecond / direct.perSecond, "(reference)");
  std::printf("%-28s %12.2f %12s %7s  %s\n", "loads per publication", perPublication, "-", "-", "<= 1");
  return 0;
}
