// GET answers of 1 KiB and 8 MiB forwarded through the workstation link (in process, as the window's
// handler calls it) to a loopback TLS 1.3 server, beside the same requests made directly with the base
// client in the same run; and the peak memory that one forwarded 8 MiB answer adds.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/log/log.h"
#include "bench/best_time.h"
#include "bench/peak_memory.h"
#include "server/app/networkclient/networkclient.h"

namespace vt = veltrano;
namespace nc = veltrano::app::networkclient;

namespace {

using veltrano::bench::ResetPeak;
using veltrano::bench::StatusKiB;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench forwarding: %s\n", what.c_str());
  std::exit(1);
}

// Counts the bytes written and keeps nothing, as a window that consumes the answer.
class countingWriter final : public vt::http::ResponseWriter {
 public:
  vt::http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // The first status wins, and later calls change nothing.
    if (status == 0) status = code;
  }
  vt::Result<std::size_t> Write(std::string_view data) override {
    // A body written without a status counts as 200, the usual rule for HTTP handlers.
    if (status == 0) status = 200;
    bytes += data.size();
    // Reports the full length, so the sender sees the data as taken and has no reason to stop or
    // retry.
    return data.size();
  }
  // Zero means that no header has been written yet. Status and bytes are not reset, so each
  // request needs a writer of its own.
  int status = 0;
  std::size_t bytes = 0;

 private:
  vt::http::Header header_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rounds = tiny ? 1 : 5;
  const int small_calls = tiny ? 16 : 400;
  const int large_calls = tiny ? 2 : 12;

  // Throws log records away, so that writing them does not count towards the times.
  vt::log::SetDefault(vt::log::Logger(std::make_shared<vt::log::DiscardHandler>()));
  auto pki = vt::http::httptest::MakePKI();
  // The handlers hold these strings by reference. They are declared before the server and so are
  // destroyed after it.
  const std::string small(1024, 's'), large(8u << 20, 'l');
  auto mux = std::make_shared<vt::http::ServeMux>();
  mux->HandleFunc("/small", [&](vt::http::ResponseWriter& w, vt::http::Request&) { (void)w.Write(small); });
  mux->HandleFunc("/large", [&](vt::http::ResponseWriter& w, vt::http::Request&) { (void)w.Write(large); });
  auto cfg = vt::http::httptest::BasicConfig(mux);
  // Server and clients share one generated PKI: the server presents its certificate, and both
  // clients are given its CA as their root.
  cfg.TLS = vt::http::httptest::ServerTLS(pki);
  vt::http::httptest::RunningServer server(std::move(cfg));
  const std::string origin = "https://" + server.addr();

  // The limit of 64 MiB leaves ample room above the 8 MiB answer and matches the direct client's,
  // so neither side works under a tighter bound.
  auto link = nc::New(nc::Options{.ClientVersion = "1.4.0",
                                  .ServerURL = origin,
                                  .MaxResponseBytes = 64 << 20,
                                  .RootCAs = vt::http::CertPool::FromPEM(pki.ca_pem).value(),
                                  .Credentials = [](const vt::Context&) -> vt::Result<std::string> {
                                    return std::string("R2F0ZS1iZW5jaC10b2tlbi1vZi00My1jaGFyYWN0ZXJzLQ");
                                  }});
  if (!link) Die(link.error().Text());

  vt::http::TransportOptions t;
  t.RootCAPEM = pki.ca_pem;
  t.MaxResponseBytes = 64 << 20;
  // Kept for the whole run, as the link is, so both sides can use connections opened by earlier
  // requests.
  vt::http::Client direct;
  direct.Transport = std::make_shared<vt::http::CurlTransport>(t);

  // The path alone is enough, since the link was given the server's origin. Status and length are
  // checked on each call, so a truncated or refused answer ends the run instead of passing as a
  // fast one.
  auto forward = [&](std::string_view path, std::size_t want) {
    vt::http::Request r = vt::http::NewRequest("GET", path);
    countingWriter w;
    (*link)->ServeHTTP(w, r);
    if (w.status != 200 || w.bytes != want) Die(std::string(path) + ": status " + std::to_string(w.status));
  };
  // Holds the whole body in memory before checking it, which makes it the baseline for the peak
  // figures further down.
  auto fetch = [&](std::string_view path, std::size_t want) {
    auto res = direct.Get(vt::Context(), origin + std::string(path));
    if (!res) Die(res.error().Text());
    if (res->StatusCode != 200 || res->Body.size() != want) Die(std::string(path) + ": direct answer");
  };

  // The last two fields start at zero and are filled in by the loop below, in milliseconds per
  // request.
  struct Row {
    const char* name;
    std::string path;
    std::size_t size;
    int calls;
    double forwarded = 0, direct = 0;
  };
  Row rows[] = {{"1 KiB", "/small", small.size(), small_calls}, {"8 MiB", "/large", large.size(), large_calls}};
  for (auto& row : rows) {
    // One call on each side before the timing, so that the TLS handshake does not fall into the
    // first round.
    forward(row.path, row.size);  // warm: connections open on both sides
    fetch(row.path, row.size);
    // Each round makes row.calls requests and the best round is divided by that number: 400 small
    // requests in 200 ms come to 0.5 ms each.
    row.direct = vt::bench::best(rounds,
                                 [&] {
                                   for (int i = 0; i < row.calls; ++i) fetch(row.path, row.size);
                                 }) /
                 row.calls;
    row.forwarded = vt::bench::best(rounds,
                                    [&] {
                                      for (int i = 0; i < row.calls; ++i) forward(row.path, row.size);
                                    }) /
                    row.calls;
  }

  // The peak that one answer adds, the in-process server's own buffers included, so the direct
  // request's figure is the baseline.
  auto peakMiB = [&](const auto& run) {
    // VmHWM is a high-water mark, so without the reset the 8 MiB requests timed above would hide
    // what this single run adds. The resident size is read after the reset and before the run, as
    // the level to subtract.
    ResetPeak();
    const long before = StatusKiB("VmRSS");
    run();
    return static_cast<double>(StatusKiB("VmHWM") - before) / 1024.0;
  };
  // Measured after the timing loop, when both sides are warm, so first-use allocations stay out of
  // either figure.
  const double direct_peak = peakMiB([&] { fetch("/large", large.size()); });
  const double forwarded_peak = peakMiB([&] { forward("/large", large.size()); });
  const double size_mib = static_cast<double>(large.size()) / (1 << 20);

  std::printf("workstation link: GET answers forwarded through the link (in process, into a writer that\n");
  std::printf("keeps nothing) beside the same GET made directly with the base client, one loopback TLS server\n");
  std::printf("method: mean time of one request, best of %d rounds; ratio = forwarded/direct\n", rounds);
  std::printf("%-8s %14s %14s %7s  %s\n", "answer", "forwarded ms", "direct ms", "ratio", "goal");
  // The ratio divides two times, so 1.30 means that a forwarded request may take 30 percent longer
  // than a direct one.
  for (const auto& row : rows)
    std::printf("%-8s %14.3f %14.3f %7.2f  %s\n", row.name, row.forwarded, row.direct, row.forwarded / row.direct,
                "<= 1.30");
  std::printf("peak memory of one 8 MiB answer (the server runs in this process and holds its copy too):\n");
  // The server's own copy is in both peaks and drops out of the difference. With 24 MiB forwarded
  // and 16 MiB direct, the result is 8 / 8 = 1.00 times the answer, the most the goal allows.
  std::printf("forwarded %.1f MiB, direct %.1f MiB; forwarded - direct = %.2f x the answer (goal: it is held\n",
              forwarded_peak, direct_peak, (forwarded_peak - direct_peak) / size_mib);
  std::printf("once, as the direct client holds it: forwarded peak <= direct peak + 1 x the answer)\n");
  return 0;
}
