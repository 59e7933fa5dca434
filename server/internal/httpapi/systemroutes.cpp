/*
 * Serves health, version, server info, help codes, the pharmacy logo and the tutorial progress.
 * Health and version are encoded once at registration and repeated; the rest is worked out for
 * each request. Every check that fails writes its own answer and returns at once, so a request is
 * answered a single time. The logo and account routes check session and rights before they look
 * whether their service exists. Pharmacy accounts and the server administration share one tutorial
 * handler and differ in the access check and in the scope and account they pass to it.
 */
#include "server/internal/httpapi/systemroutes.h"

#include <algorithm>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

struct healthAnswer {
  std::string status;
  std::string version;
  static void JsonFields(json::Fields<healthAnswer>& f) {
    f.Field("status", &healthAnswer::status);
    f.Field("version", &healthAnswer::version);
  }
};

// The build record on the wire; "go" names the build toolchain's version word.
struct versionAnswer {
  std::string version, commit, buildDate, toolchain;
  static void JsonFields(json::Fields<versionAnswer>& f) {
    f.Field("version", &versionAnswer::version);
    // Commit and build date are left out when empty, so a build without them sends only "version"
    // and "go".
    f.Field("commit", &versionAnswer::commit, json::kOmitEmpty);
    f.Field("buildDate", &versionAnswer::buildDate, json::kOmitEmpty);
    f.Field("go", &versionAnswer::toolchain);
  }
};

struct helpCodeList {
  std::vector<HelpCode> codes;
  static void JsonFields(json::Fields<helpCodeList>& f) { f.Field("codes", &helpCodeList::codes); }
};

// Describes a fetched logo without its image; bytes is the size of the image body.
struct logoView {
  std::string contentType;
  std::string sourceUrl;
  response::Instant fetchedAt;
  std::int64_t bytes = 0;
  static void JsonFields(json::Fields<logoView>& f) {
    f.Field("contentType", &logoView::contentType);
    f.Field("sourceUrl", &logoView::sourceUrl);
    f.Field("fetchedAt", &logoView::fetchedAt);
    f.Field("bytes", &logoView::bytes);
  }
};

struct tutorialChange {
  std::int64_t completedVersion = 0;
  static void JsonFields(json::Fields<tutorialChange>& f) {
    f.Field("completedVersion", &tutorialChange::completedVersion);
  }
};

// A fixed answer: encoded once, written as every JSON answer is, with its closing newline.
http::HandlerFn fixedJSON(Result<std::string> text) {
  // Added once, before the text is captured, because the same string is written for every request.
  if (text.has_value()) *text += '\n';
  return [text = std::move(text)](http::ResponseWriter& w, http::Request&) {
    // A failed encoding does not stop registration; it is kept, and every request to the route
    // then gets the internal error.
    if (!text.has_value()) {
      response::Error(w, apperr::Internal(text.error()));
      return;
    }
    response::JSONText(w, 200, *text);
  };
}

}  // namespace

void HelpCode::JsonFields(json::Fields<HelpCode>& f) {
  f.Field("number", &HelpCode::number);
  f.Field("code", &HelpCode::code);
  // The member is spelled klass because class is a C++ keyword; the wire name is not affected.
  f.Field("class", &HelpCode::klass);
}

std::vector<HelpCode> helpCodes() {
  std::vector<HelpCode> out;
  for (const apperr::Code& code : apperr::Codes()) {
    auto number = apperr::NumberOf(code);
    // Codes without a number have nothing to show a user and are skipped.
    if (!number) continue;
    // The class is the thousands part by integer division: a number of 4012 would give "VT-4012"
    // and class 4.
    out.push_back({"VT-" + std::to_string(number->Int()), code, number->Int() / 1000});
  }
  // Compared as text, which matches the numeric order as long as the numbers have the same count
  // of digits.
  std::sort(out.begin(), out.end(), [](const HelpCode& a, const HelpCode& b) { return a.number < b.number; });
  return out;
}

void registerSystemRoutes(http::ServeMux& mux, const version::Info& build) {
  mux.HandleFunc("GET /api/v1/health", fixedJSON(json::Marshal(healthAnswer{"ok", build.Version})));
  mux.HandleFunc(
      "GET /api/v1/version",
      fixedJSON(json::Marshal(versionAnswer{build.Version, build.Commit, build.BuildDate, build.Toolchain})));
}

// Needs no session. Without a Facts function the route still exists and answers as unavailable.
void registerInfoRoute(http::ServeMux& mux, info::Runtime runtime) {
  mux.HandleFunc("GET /api/v1/info", [runtime = std::move(runtime)](http::ResponseWriter& w, http::Request& r) {
    if (!runtime.Facts) {
      refuseUnavailable(w);
      return;
    }
    auto facts = runtime.Facts(r.Context());
    if (!facts.has_value()) {
      response::Error(w, facts.error());
      return;
    }
    // True for everyone when PortalBeforeSignIn is set, otherwise only with a session. An unset
    // HasSession counts as no session and is not called.
    const bool show = runtime.PortalBeforeSignIn || (runtime.HasSession && runtime.HasSession(r.Context()));
    response::JSON(w, 200, info::NewView(*facts, show, runtime.NetworkClient));
  });
}

void registerHelpCodeRoutes(http::ServeMux& mux) {
  mux.HandleFunc("GET /api/v1/help/error-codes",
                 [](http::ResponseWriter& w, http::Request&) { response::JSON(w, 200, helpCodeList{helpCodes()}); });
}

// The pharmacy of a session that may manage it. When the second value is false the refusal is
// already written, so the caller must return without answering.
std::pair<tenant::ID, bool> settingsAdminTenant(http::ResponseWriter& w, const http::Request& r) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return {pharmacy, false};
  // The tenant is emptied on this refusal, so a caller that overlooks the flag does not go on with
  // a real pharmacy.
  if (!requireCapability(w, r, authz::Capability::ManagePharmacy, pharmacy)) return {tenant::ID(), false};
  return {pharmacy, true};
}

// Both routes are registered even without a logo service and then answer as unavailable, so the
// list of routes does not depend on the configuration.
void RegisterLogo(recordingMux& mux, bool pharmacy_managed, std::shared_ptr<LogoService> logo) {
  mux.HandleFunc("GET /api/v1/logo", [logo](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = pharmacyTenant(w, r);
    if (!ok) return;
    if (!logo) {
      refuseUnavailable(w);
      return;
    }
    auto current = logo->Current(r.Context(), pharmacy);
    if (!current.has_value()) {
      response::Error(w, current.error());
      return;
    }
    // The lookup worked but the pharmacy has no logo, which is a 404 and not a failure.
    if (!current->second) {
      response::Error(w, apperr::New("resource.not_found"));
      return;
    }
    const StoredLogo& stored = current->first;
    response::Image(w, stored.ContentType);
    // Has to be set before WriteHeader, which closes the headers.
    w.Header().Set("Content-Length", std::to_string(stored.Body.size()));
    w.WriteHeader(200);
    (void)w.Write(stored.Body);
  });
  mux.HandleFunc("POST /api/v1/logo/refresh", [logo, pharmacy_managed](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = settingsAdminTenant(w, r);
    if (!ok) return;
    // Checked after the rights, so a caller without them gets that refusal first, and before the
    // service, so the answer is the same whether or not one is configured.
    if (pharmacy_managed) {
      response::Error(w, apperr::Forbidden("authz.forbidden"));
      return;
    }
    if (!logo) {
      refuseUnavailable(w);
      return;
    }
    auto fresh = logo->Refresh(r.Context(), pharmacy);
    if (!fresh.has_value()) {
      response::Error(w, fresh.error());
      return;
    }
    response::JSON(w, 200,
                   logoView{fresh->ContentType, fresh->SourceURL, response::Instant(fresh->FetchedAt),
                            static_cast<std::int64_t>(fresh->Body.size())});
  });
}

// Reads or completes the tutorial for one account. It checks no session itself: the caller must
// have settled access and must pass the tenant and account that own the progress. The pointer is
// used only during the call.
void serveTutorial(http::ResponseWriter& w, http::Request& r, TutorialProgress* progress, const tenant::ID& tenant,
                   std::string_view account) {
  if (progress == nullptr) {
    refuseUnavailable(w);
    return;
  }
  // ForceQuery catches a bare "?" at the end of the URL, where RawQuery is empty.
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  Result<tutorial::State> state;
  // Every method other than PUT is treated as a read, so the routes decide which methods arrive
  // here.
  if (r.Method == "PUT") {
    tutorialChange change;
    // A body that cannot be decoded has been answered by then; a second answer must not follow.
    if (!response::DecodeJSON(w, r, change)) return;
    state = progress->Complete(r.Context(), tenant, account, change.completedVersion);
  } else {
    state = progress->Read(r.Context(), tenant, account);
  }
  if (!state.has_value()) {
    response::Error(w, state.error());
    return;
  }
  response::JSON(w, 200, *state);
}

void registerTutorialRoutes(http::ServeMux& mux, std::shared_ptr<TutorialProgress> progress) {
  auto handler = [progress = std::move(progress)](http::ResponseWriter& w, http::Request& r) {
    auto session = SessionFrom(r.Context());
    // Progress is kept by tenant and subject, so a session lacking either one cannot be served and
    // counts as not signed in.
    if (!session || session->Tenant.IsZero() || session->Subject.empty()) {
      response::Error(w, apperr::Unauthenticated("auth.required"));
      return;
    }
    if (!requireCapability(w, r, authz::Capability::OwnAccount, session->Tenant)) return;
    // The shared pointer captured by the handler keeps the progress object alive during the call.
    serveTutorial(w, r, progress.get(), session->Tenant, session->Subject);
  };
  // Both routes hold a copy of the handler, and the copies share one progress object.
  mux.HandleFunc("GET /api/v1/account/tutorial", handler);
  mux.HandleFunc("PUT /api/v1/account/tutorial", handler);
}

// The tutorial for the server administration. The progress is stored under the platform scope and
// one fixed account, so everyone who passes require shares the same record.
http::HandlerFn serverTutorial(std::function<Error(http::Request&, bool background)> require,
                               std::function<void(http::ResponseWriter&)> note_server_administrator,
                               std::shared_ptr<TutorialProgress> progress) {
  return [require = std::move(require), note = std::move(note_server_administrator), progress = std::move(progress)](
             http::ResponseWriter& w, http::Request& r) {
    // An error that is set means refusal. The false marks the request as not a background one.
    if (Error err = require(r, false)) {
      response::Error(w, err);
      return;
    }
    // Optional, and run only after access is granted. It gets the response writer, so it has to
    // come before the answer is written.
    if (note) note(w);
    serveTutorial(w, r, progress.get(), tenant::PlatformScope, kServerOwnerAccount);
  };
}

}  // namespace veltrano::httpapi
