#include "server/internal/labellayout/labellayout.h"

#include <map>
#include <mutex>

namespace veltrano::labellayout {
namespace {

std::mutex mu;
std::map<std::string, Layout, std::less<>>& standards() {
  static std::map<std::string, Layout, std::less<>> m;
  return m;
}

}  // namespace

double SmallestType(const Layout& layout) {
  double smallest = 0;
  for (const Field& f : layout.Fields) {
    if (f.FontSizePt > 0 && (smallest == 0 || f.FontSizePt < smallest)) smallest = f.FontSizePt;
  }
  return smallest;
}

Layout Standard(std::string_view kind) {
  std::lock_guard lock(mu);
  auto it = standards().find(kind);
  return it == standards().end() ? Layout{} : it->second;
}

void RegisterStandard(const Layout& layout) {
  std::lock_guard lock(mu);
  standards()[layout.Kind] = layout;
}

}  // namespace veltrano::labellayout
