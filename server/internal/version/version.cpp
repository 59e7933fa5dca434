/*
 * Collects the build's version values into an Info and renders it as a line of text or a JSON
 * object. The values come from macros that the build may define, with defaults for those it leaves
 * out.
 */
#include "server/internal/version/version.h"

#include "base/format.h"
#include "base/json/writer.h"

// Set by the build; see this directory's CMakeLists.txt.
#ifndef VT_VERSION_RELEASE
#define VT_VERSION_RELEASE "1.8.0"
#endif
#ifndef VT_VERSION_COMMIT
#define VT_VERSION_COMMIT ""
#endif
#ifndef VT_VERSION_VCS_REVISION
#define VT_VERSION_VCS_REVISION ""
#endif
#ifndef VT_VERSION_BUILD_DATE
#define VT_VERSION_BUILD_DATE ""
#endif

namespace veltrano::version {
namespace {

// Clang is tested first because it also defines __GNUC__.
std::string Toolchain() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string Shorten(const std::string& commit) { return commit.size() > 12 ? commit.substr(0, 12) : commit; }

}  // namespace

Info Current() {
  Info info;
  info.Version = VT_VERSION_RELEASE;
  info.Commit = VT_VERSION_COMMIT;
  // VT_VERSION_COMMIT wins; the VCS revision fills in only when it is empty.
  if (info.Commit.empty()) info.Commit = VT_VERSION_VCS_REVISION;
  info.BuildDate = VT_VERSION_BUILD_DATE;
  info.Toolchain = Toolchain();
  return info;
}

std::string Info::String() const {
  std::string s = Version;
  // The text form shows at most 12 characters of the commit; ToJSON writes it in full.
  if (!Commit.empty()) s += "+" + Shorten(Commit);
  if (!BuildDate.empty()) s += " (" + BuildDate + ")";
  return Sprintf("%s on %s", s, Toolchain);
}

std::string ToJSON(const Info& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(info.Version);
  if (!info.Commit.empty()) {
    w.Key("commit");
    w.String(info.Commit);
  }
  if (!info.BuildDate.empty()) {
    w.Key("buildDate");
    w.String(info.BuildDate);
  }
  // The key stays gcc even when Toolchain names clang.
  w.Key("gcc");
  w.String(info.Toolchain);
  w.EndObject();
  return w.Take();
}

}  // namespace veltrano::version
