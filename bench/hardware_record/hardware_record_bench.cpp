// One save of the sealed local-hardware record holding a worst-case print flow (5,100 plans, every text
// at its bound), beside a reference in the same run: the same payload written as JSON, sealed with SealIn
// and stored as a save stores it (a temporary file written and synced, moved over the name, the folder
// synced). A save has to encode its payload and to publish the file atomically, so a reference that
// sealed prepared bytes into a file of its own would leave that work out; what the save does beyond the
// reference is its validation and its read-back. Each side runs in a child process so that its peak
// memory is its own. Goal: at most 3 times the reference's time and at most 4 times the file's size in
// peak memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json/record.h"
#include "server/app/hardware/hardware_record.h"
#include "server/app/hardware/hardware_record_fixture_test.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/tenant/tenant.h"

namespace app = veltrano::app;
namespace crypto = veltrano::crypto;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench hardware_record: %s\n", what.c_str());
  std::_Exit(1);
}

crypto::Keyring Ring() {
  auto key = crypto::NewMasterKey(std::string(32, 'k'));
  if (!key) Die("master key");
  auto ring = crypto::NewKeyring(*key);
  if (!ring) Die("key ring");
  return *ring;
}

struct Measure {
  double ms = 0;
  double peakKiB = 0;  // the peak's growth during the work, over what the prepared inputs hold
};

long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) Die("statm");
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs prepare and then work in a child, so that the parent holds none of the inputs; the child
// reports work's wall time and the growth of its peak memory through a pipe.
Measure InChild(const std::function<void()>& prepare, const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    const long before = std::max(ResidentKiB(), PeakKiB());
    const auto start = Clock::now();
    work();
    Measure m;
    m.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    m.peakKiB = static_cast<double>(PeakKiB() - before);
    if (::write(fds[1], &m, sizeof m) != sizeof m) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Measure m;
  if (::read(fds[0], &m, sizeof m) != sizeof m) Die("child failed");
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  char tmpl[] = "/tmp/veltrano-bench-hardware-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("temporary directory");
  const std::string dir = std::filesystem::canonical(tmpl).string();
  const std::string path = dir + "/devices.sealed";
  const std::string reference = dir + "/reference.sealed";

  const std::size_t plans = tiny ? 51 : app::kMaxLocalPrintPlans;
  const auto flowOf = [plans] {
    app::localPrintFlow flow = app::testing::longestFlow();
    flow.Plans.resize(plans);
    flow.Results.resize(plans);
    return flow;
  };

  app::localPrintFlow flow;
  const Measure save =
      InChild([&] { flow = flowOf(); },
              [&] {
                auto record = app::networkHardwareRecord::open(path, Ring(), nullptr);
                if (!record) Die("open: " + record.error().Text());
                if (auto err = (*record)->saveWorkflowState(std::nullopt, std::nullopt, std::nullopt, flow, {})) {
                  Die("save: " + err.Text());
                }
              });
  const std::uintmax_t fileBytes = std::filesystem::file_size(path);

  app::networkHardwarePayload payload;
  const Measure ref = InChild(
      [&] {
        payload.Version = 1;
        payload.PrintFlow = flowOf();
      },
      [&] {
        auto text = veltrano::json::Marshal(payload);
        if (!text) Die("payload does not encode");
        auto sealed = Ring().SealIn(veltrano::tenant::PlatformScope, crypto::Purpose::kDocument,
                                    app::kHardwareRecordLabel, *text);
        if (!sealed) Die("seal");
        const std::string temporary = reference + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) Die("reference file");
        std::size_t done = 0;
        while (done < sealed->size()) {
          const ssize_t n = ::write(fd, sealed->data() + done, sealed->size() - done);
          if (n <= 0) Die("reference write");
          done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) Die("reference fsync");
        if (::rename(temporary.c_str(), reference.c_str()) != 0) Die("reference rename");
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0 || ::close(folder) != 0) Die("reference folder fsync");
      });
  std::filesystem::remove_all(dir);

  const double fileMiB = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
  const double timeRatio = save.ms / ref.ms;
  const double memoryRatio = save.peakKiB * 1024.0 / static_cast<double>(fileBytes);
  std::printf("plans                 %zu\n", plans);
  std::printf("file                  %.1f MiB\n", fileMiB);
  std::printf("save                  %.0f ms, peak growth %.1f MiB\n", save.ms, save.peakKiB / 1024.0);
  std::printf("encode, seal, store  %.0f ms, peak growth %.1f MiB\n", ref.ms, ref.peakKiB / 1024.0);
  std::printf("time ratio            %.2f (goal at most 3)\n", timeRatio);
  std::printf("peak memory / file    %.2f (goal at most 4)\n", memoryRatio);
  return 0;
}
