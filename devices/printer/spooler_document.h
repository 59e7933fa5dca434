// The document a spooler port prints: drawn pages or raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

struct spoolerDocument {
  std::string Name;
  std::int64_t Copies = 0;
  std::uint8_t Scaling = 0;
  std::string OutputFile;
  // Set for a drawn delivery, empty for a raw one.
  std::vector<PaintPage> Pages;
  // Set for a raw delivery, empty for a drawn one.
  std::string Bytes;
};

}  // namespace veltrano::devices::printer
