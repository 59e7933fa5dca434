// The frame's own small routes: liveness and build version, the runtime info, the help codes, the
// pharmacy logo and the tutorial progress of an account.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/mux.h"
#include "server/internal/httpapi/info/info.h"
#include "server/internal/tutorial/tutorial.h"
#include "server/internal/version/version.h"

namespace veltrano::httpapi {

class TutorialProgress {
 public:
  virtual ~TutorialProgress() = default;
  virtual Result<tutorial::State> Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) = 0;
  virtual Result<tutorial::State> Complete(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                                           std::int64_t version) = 0;
};

struct HelpCode {
  std::string number;  // "VT-" and the help number
  std::string code;
  int klass = 0;  // the help number's thousands digit
  static void JsonFields(json::Fields<HelpCode>& f);
};

// Every registered code with a help number, ascending by number.
std::vector<HelpCode> helpCodes();

// GET /api/v1/health and GET /api/v1/version, answered from the build record fixed here.
void registerSystemRoutes(http::ServeMux& mux, const version::Info& build);
void registerInfoRoute(http::ServeMux& mux, info::Runtime runtime);
void registerHelpCodeRoutes(http::ServeMux& mux);
void registerTutorialRoutes(http::ServeMux& mux, std::shared_ptr<TutorialProgress> progress);

// The tutorial route of one account: any query refused, PUT completes {"completedVersion": n}.
void serveTutorial(http::ResponseWriter& w, http::Request& r, TutorialProgress* progress, const tenant::ID& tenant,
                   std::string_view account);
// The server administrator's tutorial route, for the administration surface.
http::HandlerFn serverTutorial(std::function<Error(http::Request&, bool background)> require,
                               std::function<void(http::ResponseWriter&)> note_server_administrator,
                               std::shared_ptr<TutorialProgress> progress);

// The settings administrator of the session's pharmacy; a refusal is already answered when false.
std::pair<tenant::ID, bool> settingsAdminTenant(http::ResponseWriter& w, const http::Request& r);

}  // namespace veltrano::httpapi
