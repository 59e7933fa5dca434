// An uncontended Read of the partner data gate with its release, beside a bare std::shared_mutex locked
// and unlocked shared, in alternating rounds of the same process; the best time per operation counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bench/ns_per_op.h"
#include "server/internal/servermanagement/datagate.h"

namespace vt = veltrano;

namespace {

// Leaves the process at once, so a failed Read is never counted as a timed operation.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench datagate: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rounds = tiny ? 1 : 7;
  const double seconds = tiny ? 0 : 0.2;
  const long least = tiny ? 64 : 10000;

  auto gate = vt::servermanagement::NewDataGate();
  std::shared_mutex mu;
  const vt::Context ctx;
  // Start values above any real time, so the first round replaces them.
  double gateNs = 1e300, mutexNs = 1e300;
  for (int r = 0; r < rounds; ++r) {
    // Both sides run in each round, so a change in machine load does not fall on one of them
    // alone.
    mutexNs = std::min(mutexNs, vt::bench::NsPerOp(seconds, least, [&] {
                         mu.lock_shared();
                         mu.unlock_shared();
                       }));
    gateNs = std::min(gateNs, vt::bench::NsPerOp(seconds, least, [&] {
                        // Read hands back a release function on success. Calling it within the
                        // same operation leaves the gate free again, so reads never pile up and
                        // the next one starts from the same state.
                        auto release = gate->Read(ctx);
                        if (!release) Die(release.error().Text());
                        (*release)();
                      }));
  }
  std::printf("partner data gate: uncontended Read and release beside std::shared_mutex lock_shared/unlock_shared\n");
  std::printf("method: ns per operation, best of %d alternating rounds of %s; ratio = gate/shared_mutex\n", rounds,
              tiny ? "64 calls" : "0.2 s");
  std::printf("%-16s %12s %14s %7s  %s\n", "op", "gate ns", "shared_mutex", "ratio", "goal");
  // The ratio is reported, not enforced: the program returns 0 even above the goal.
  std::printf("%-16s %12.1f %14.1f %7.2f  %s\n", "Read+release", gateNs, mutexNs, gateNs / mutexNs, "<= 3");
  return 0;
}
