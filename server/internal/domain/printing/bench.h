// The printer bench: the printers a workstation's device reaches, and for every document type the
// printer the station's profile sends it to and whether that printer was found.
#pragma once

#include <memory>
#include <vector>

#include "server/internal/domain/printing/service.h"

namespace veltrano::printing {

struct Assignment {
  documents::Type Doc;
  std::string Printer;  // empty: the device's default printer
  bool Known = false;   // listed by the device, or the list cannot tell

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Bench {
  stations::StationID Station;
  printing::Inventory Inventory;
  std::vector<Assignment> Assignments;
};

// The same bench over a given profile source and printer lister, without a print service (the
// workstation builds it over its own printers). lister may be empty.
Result<printing::Bench> ReadBench(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                  const std::shared_ptr<Profiles>& profiles, const std::shared_ptr<Inventor>& lister);

}  // namespace veltrano::printing
