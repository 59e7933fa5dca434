// What a printer device reports about the printers it reaches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"

namespace veltrano::printing {

struct PrinterMedia {
  std::string Name;
  double WidthMM = 0;
  double HeightMM = 0;

  bool IsZero() const { return Name.empty() && WidthMM == 0 && HeightMM == 0; }
  bool HasSize() const { return WidthMM > 0 && HeightMM > 0; }
  friend bool operator==(const PrinterMedia&, const PrinterMedia&) = default;
  static void JsonFields(json::Fields<PrinterMedia>& f);
};

struct PrinterCapabilities {
  std::vector<PrinterMedia> Media;
  std::string DefaultMedia;
  std::vector<std::string> ReadyMedia;  // loaded and ready
  std::vector<std::string> Scaling;

  friend bool operator==(const PrinterCapabilities&, const PrinterCapabilities&) = default;
  static void JsonFields(json::Fields<PrinterCapabilities>& f);
};

struct PrinterInfo {
  std::optional<PrinterCapabilities> Capabilities;
  std::string Name;
  bool Default = false;  // the device's default printer
  std::string Model;
  PrinterMedia Media;  // the medium the printer reports

  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
  static void JsonFields(json::Fields<PrinterInfo>& f);
};

struct Inventory {
  bool Configured = false;  // a printer device is wired
  bool Reachable = false;   // the device could list its printers
  bool Simulated = false;   // the printer simulator
  bool Partial = false;     // the list may be incomplete
  std::string Problem;      // fault code when the list could not be read
  std::vector<PrinterInfo> Printers;

  friend bool operator==(const Inventory&, const Inventory&) = default;
  static void JsonFields(json::Fields<Inventory>& f);
};

}  // namespace veltrano::printing
