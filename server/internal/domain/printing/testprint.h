// Test pages and specimens: a sample page for one document type, sent to the printer that a station's
// profile assigns to that type or handed back as a file. Neither touches orders, leases or the print log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing {

inline constexpr std::string_view kCodeNotImplemented = "internal.not_implemented";

// The test page of a document type as PDF bytes, dated now with the shelf life shown on it; fails for a
// type without a test page.
using TestPagesFunc =
    std::function<Result<std::vector<std::uint8_t>>(documents::Type type, time::Time now, shelflife::Period shelfLife)>;

// Runs one test print at a time. Holds a mutex: share one instance, never copy it.
class TestPrinter {
 public:
  std::shared_ptr<printing::Profiles> Profiles;
  std::shared_ptr<printing::Device> Device;
  ClockFunc Clock;
  SwitchFunc Simulated;          // the rehearsal switch: on, nothing is sent
  ShelfLifeFunc LabelShelfLife;  // else 56 days
  TestPagesFunc Pages;           // without it no type has a test page

  TestPrinter() = default;
  TestPrinter(const TestPrinter&) = delete;
  TestPrinter& operator=(const TestPrinter&) = delete;

  // The test page of the type for the station, downloaded or printed as the intent asks; "print.pending"
  // while another test print runs.
  Result<Outcome> Test(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                       documents::Type type, const Intent& intent);

 private:
  std::mutex mu_;
};

}  // namespace veltrano::printing
