// Printers that answer what a test sets and count the hand-overs, and the key ring of the sealed
// local-hardware record of the local printing tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "devices/devicetest/cups.h"
#include "server/app/hardware/local_hardware.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::app::testing {

class scriptedPrinters final : public localPrintersRuntime {
 public:
  Result<printing::Dispatch> Dispatch(const Context& ctx, const printing::DeviceJob& job) override {
    ++dispatches;
    if (during) during(ctx, job);
    if (err) return Fail(err);
    return flags;
  }
  Error Send(const Context& ctx, const printing::DeviceJob& job) override {
    auto d = Dispatch(ctx, job);
    return d ? Error() : d.error();
  }
  Result<printing::Inventory> Printers(const Context&, const tenant::ID&) override { return printing::Inventory{}; }
  Error Close() override { return Error(); }

  printing::Dispatch flags{true, false, false};
  Error err;
  std::function<void(const Context&, const printing::DeviceJob&)> during;
  std::atomic<int> dispatches{0};
};

// The files under dir: what the IPP printer received.
inline std::size_t documentsIn(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

// A queue of the private CUPS scheduler on the IPP printer that devices/devicetest/ipp-fixture.sh
// started; skip says why there is none outside the fixture.
struct ippQueue {
  std::unique_ptr<devicetest::PrivateCups> cups;
  std::string spool;
  std::string skip;
  Error err;
};
inline ippQueue openIPPQueue(const std::string& name) {
  ippQueue q;
  const char* at = std::getenv("VT_IPP_PRINTER");
  const char* spool = std::getenv("VT_IPP_SPOOL");
  if (at == nullptr || spool == nullptr) {
    q.skip = "ippeveprinter fixture: run through devices/devicetest/ipp-fixture.sh";
    return q;
  }
  q.spool = spool;
  if (q.skip = devicetest::CupsSkipReason(); !q.skip.empty()) return q;
  auto cups = devicetest::PrivateCups::Start();
  if (!cups) {
    q.err = cups.error();
    return q;
  }
  q.cups = std::move(*cups);
  q.err = q.cups->AddIPPQueue(name, "ipp://" + std::string(at) + "/ipp/print");
  return q;
}

inline crypto::Keyring ring() {
  auto key = crypto::NewMasterKey(std::string(32, 'k'));
  return *crypto::NewKeyring(*key);
}

}  // namespace veltrano::app::testing
