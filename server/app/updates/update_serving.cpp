// The running version's release and packages for the paired workstations.
#include <chrono>

#include "base/http/content.h"
#include "server/app/updates/update_service.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kPrefix = "/api/v1/client-update/";

struct clientRelease {
  std::string version;
  std::string sums;
  std::string signature;
  static void JsonFields(json::Fields<clientRelease>& f) {
    f.Field("version", &clientRelease::version);
    f.Field("sums", &clientRelease::sums);
    f.Field("signature", &clientRelease::signature);
  }
};

}  // namespace

std::shared_ptr<http::Handler> updateService::ClientHandler() {
  return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.URL.Path;
    const bool read = r.Method == "GET" || r.Method == "HEAD";
    // The path must match in full, so a trailing slash or longer path is not taken as the release.
    // A write method on this path falls through to the not-found answer below.
    if (read && path == std::string(kPrefix) + "release") {
      // The release is read from the store on each request, and whatever makes release() fail
      // becomes the same conflict answer, without the underlying error.
      auto rel = release(running_);
      if (!rel) {
        response::Error(w, apperr::Conflict("update.not_available"));
        return;
      }
      response::JSON(w, 200, clientRelease{rel->Version.String(), rel->SumsText, rel->Signature});
      return;
    }
    if (!read || path != std::string(kPrefix) + "package") {
      response::Error(w, apperr::NotFound("resource.not_found"));
      return;
    }
    auto query = net::ParseQuery(r.URL.RawQuery);
    // A query that fails to parse leaves both values empty, the same as when they are missing, and
    // goes through the same platform check.
    const std::string os = query ? query->Get("os") : "", arch = query ? query->Get("arch") : "";
    // known_os decides which parameter gets the blame: a listed OS with an unlisted architecture
    // reports "arch", while an unlisted OS reports "os" even if the architecture is wrong too.
    bool supported = false, known_os = false;
    for (const auto& p : updates::Platforms()) {
      supported = supported || (p.OS == os && p.Arch == arch);
      known_os = known_os || p.OS == os;
    }
    if (!supported) {
      response::Error(w, apperr::InvalidParameter(known_os ? "arch" : "os"));
      return;
    }
    // Only listed platforms get this far, so the request cannot put other text into the file name.
    // A listed platform may still have no entry in this release, which is a conflict and not a bad
    // parameter.
    auto pkg = packagePath(running_, os, arch);
    if (!pkg) {
      response::Error(w, apperr::Conflict("update.not_available"));
      return;
    }
    auto file = http::FileContent::Open(pkg->path);
    if (!file) {
      response::Error(w, apperr::Conflict("update.not_available"));
      return;
    }
    // A package outlasts the listener's usual write limit.
    (void)http::ResponseController(w).SetWriteDeadline(Clock::now() + std::chrono::minutes(30));
    w.Header().Set("Content-Type", "application/zip");
    http::ServeContent(w, r, updates::Platform{os, arch}.PackageName(running_), (*file)->ModTime(), **file);
  });
}

}  // namespace veltrano::app
