// The document a spooler port prints: drawn pages or raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

// The paper to state on the device for one job.
struct spoolerPaper {
  std::string FormName;
  std::int16_t Index = 0;
  double WidthMM = 0;
  double HeightMM = 0;

  // A PaperMismatchError unless the device's paper is this one within 1 mm.
  [[nodiscard]] Error agreesWithDevice(double widthMM, double heightMM) const;

  friend bool operator==(const spoolerPaper&, const spoolerPaper&) = default;
};

struct spoolerDocument {
  std::string Name;
  std::int64_t Copies = 0;
  std::uint8_t Scaling = 0;
  std::string OutputFile;
  // Set for a drawn delivery, empty for a raw one.
  std::vector<PaintPage> Pages;
  // Set for a raw delivery, empty for a drawn one.
  std::string Bytes;
  // Meaningful only with StatePaper: the port states it before drawing and checks it afterwards.
  spoolerPaper Paper;
  bool StatePaper = false;
};

}  // namespace veltrano::devices::printer
