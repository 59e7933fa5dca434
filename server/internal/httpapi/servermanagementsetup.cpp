/*
 * Answers the partner check, the completion of a fresh installation, and the reading and editing
 * of the partner connection. The check and the completion pass openSetup, which lets them on only
 * while the service still requires setup; the connection routes ask for an administrator session
 * instead. Requests that carry credentials take a reservation before their body is decoded, and
 * wipe the secrets they hold on the way out, whichever way that is. The handlers keep no state of
 * their own: the surface they are bound to in registerSetupRoutes holds the service.
 */
#include "server/internal/httpapi/servermanagementsetup.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/setup/setup.h"

namespace veltrano::httpapi {
namespace {

// The partner member stays raw: a demonstration never looks at it.
struct partnerCheckRequest {
  json::RawMessage partner;
  bool demo = false;
  static void JsonFields(json::Fields<partnerCheckRequest>& f) {
    f.Field("partner", &partnerCheckRequest::partner);
    f.Field("demo", &partnerCheckRequest::demo);
  }
};

// The partner stays raw here too and is decoded only when demo is false; language, password and
// preset are passed on in both cases.
struct completionRequest {
  std::string language;
  json::RawMessage partner;
  std::string password;
  bool demo = false;
  std::string preset;
  static void JsonFields(json::Fields<completionRequest>& f) {
    f.Field("language", &completionRequest::language);
    f.Field("partner", &completionRequest::partner);
    f.Field("password", &completionRequest::password);
    f.Field("demo", &completionRequest::demo);
    f.Field("preset", &completionRequest::preset);
  }
};

struct partnerCheckAnswer {
  setup::DiscoveredPharmacy pharmacy;
  static void JsonFields(json::Fields<partnerCheckAnswer>& f) { f.Field("pharmacy", &partnerCheckAnswer::pharmacy); }
};

struct partnerEditInterim {
  std::string host, email, password, siteUser, sitePassword;
  bool removeSiteLogin = false;
  static void JsonFields(json::Fields<partnerEditInterim>& f) {
    f.Field("host", &partnerEditInterim::host);
    f.Field("email", &partnerEditInterim::email);
    f.Field("password", &partnerEditInterim::password);
    f.Field("siteUser", &partnerEditInterim::siteUser);
    f.Field("sitePassword", &partnerEditInterim::sitePassword);
    f.Field("removeSiteLogin", &partnerEditInterim::removeSiteLogin);
  }
};

struct partnerEditPartner {
  std::string apiKey;
  partnerEditInterim interim;
  static void JsonFields(json::Fields<partnerEditPartner>& f) {
    f.Field("apiKey", &partnerEditPartner::apiKey);
    f.Field("interim", &partnerEditPartner::interim);
  }
};

// Unlike the two requests above, the partner is typed here and decoded together with the body, as
// an edit has no demonstration variant that would skip it.
struct partnerEditRequest {
  std::string revision;
  partnerEditPartner partner;
  static void JsonFields(json::Fields<partnerEditRequest>& f) {
    f.Field("revision", &partnerEditRequest::revision);
    f.Field("partner", &partnerEditRequest::partner);
  }
};

// Encodes as an object without members, so the 201 of a completed setup still carries valid JSON.
struct emptyAnswer {
  static void JsonFields(json::Fields<emptyAnswer>&) {}
};

// The partner credentials of a raw member, decoded as strictly as the body; absent or null is empty.
Result<setup::Partner> partnerOf(json::RawMessage& raw) {
  setup::Partner partner;
  if (raw.text.empty() || raw.text == "null") return partner;
  // Decoding can fail after some credentials were already filled in, so the partial partner is
  // wiped before the error leaves. The raw text stays with the caller, which wipes it.
  if (Error err = json::Unmarshal(raw.text, partner, body::detail::StrictOptions())) {
    setup::WipeSecrets(partner);
    return Fail(body::detail::MapDecodeError(err));
  }
  return partner;
}

void partnerCheck(const serverManagementHTTP& s, http::ResponseWriter& w, http::Request& r) {
  if (!openSetup(s, w, r)) return;
  // On failure nothing more is written here: reserve has the writer and gives the answer itself.
  auto reservation = s.reserve(w);
  if (!reservation) return;
  releaseUnlessSettled release(*reservation);
  partnerCheckRequest req;
  // Registered while the text is still empty, so that each later return is covered, a failed
  // decode included.
  secret::WipeOnExit wipe(req.partner.text);
  if (!response::DecodeJSON(w, r, req)) return;
  partnerCheckAnswer answer;
  // A demonstration gets the fixed name without a call to the service; a partner sent along is not
  // even decoded, so a malformed one causes no error.
  if (req.demo) {
    answer.pharmacy.Name = std::string(setup::kDemoPharmacyName);
    response::JSON(w, 200, answer);
    return;
  }
  auto partner = partnerOf(req.partner);
  if (!partner) {
    response::Error(w, partner.error());
    return;
  }
  auto found = s.service->CheckPartner(r.Context(), *partner);
  // Wiped before the result is looked at, so that the error path is covered as well.
  setup::WipeSecrets(*partner);
  if (!found) {
    response::Error(w, found.error());
    return;
  }
  answer.pharmacy = std::move(*found);
  response::JSON(w, 200, answer);
}

void complete(const serverManagementHTTP& s, http::ResponseWriter& w, http::Request& r) {
  if (!openSetup(s, w, r)) return;
  auto reservation = s.reserve(w);
  if (!reservation) return;
  releaseUnlessSettled release(*reservation);
  completionRequest req;
  // Both guards refer to members of req and are declared after it, so they run before req is
  // destroyed.
  secret::WipeOnExit wipePartner(req.partner.text);
  secret::WipeOnExit wipePassword(req.password);
  if (!response::DecodeJSON(w, r, req)) return;
  servermanagement::SetupCompletion input;
  input.Language = req.language;
  input.Password = req.password;
  input.Demo = req.demo;
  input.Preset = req.preset;
  // input.Password is a second copy of the password, which the guard on the request does not
  // reach.
  secret::WipeOnExit wipeInput(input.Password);
  // For a demonstration input.Partner stays empty, whatever the request contained.
  if (!req.demo) {
    auto partner = partnerOf(req.partner);
    if (!partner) {
      response::Error(w, partner.error());
      return;
    }
    input.Partner = std::move(*partner);
  }
  Error err = s.service->CompleteSetup(r.Context(), input);
  // Comes directly after the only use of the partner and before the error check, so both outcomes
  // wipe it.
  setup::WipeSecrets(input.Partner);
  if (err) {
    response::Error(w, err);
    return;
  }
  // The hook is optional and runs only after a demonstration's completion has succeeded; 201 is
  // written only when the hook reports no error either.
  if (req.demo && s.demoCompleted) {
    if (Error seeded = s.demoCompleted(r.Context())) {
      response::Error(w, seeded);
      return;
    }
  }
  response::JSON(w, 201, emptyAnswer{});
}

// Serves both methods of the path: PUT edits, anything else reads. The service is checked here
// because this handler does not pass openSetup.
void partnerConfiguration(const serverManagementHTTP& s, http::ResponseWriter& w, http::Request& r) {
  if (Error err = s.require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  if (!s.service) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  if (r.Method != "PUT") {
    auto view = s.service->Partner(r.Context());
    if (!view) {
      response::Error(w, view.error());
      return;
    }
    response::JSON(w, 200, *view);
    return;
  }
  // Taken only for an edit; a read has returned by now.
  auto reservation = s.reserve(w);
  if (!reservation) return;
  releaseUnlessSettled release(*reservation);
  partnerEditRequest req;
  setup::Partner update;
  // The request holds three secrets, each with its own guard; the copies made below in update are
  // wiped separately.
  secret::WipeOnExit wipeKey(req.partner.apiKey);
  secret::WipeOnExit wipePassword(req.partner.interim.password);
  secret::WipeOnExit wipeSite(req.partner.interim.sitePassword);
  if (!response::DecodeJSON(w, r, req)) return;
  const partnerEditInterim& in = req.partner.interim;
  update.APIKey = req.partner.apiKey;
  // Filled by position: five texts in a row, so two swapped ones would still compile and store a
  // password as a user name.
  update.Interim = {in.host, in.email, in.password, in.siteUser, in.sitePassword, in.removeSiteLogin};
  Error err = s.service->UpdatePartner(r.Context(), req.revision, update);
  setup::WipeSecrets(update);
  if (err) {
    response::Error(w, err);
    return;
  }
  response::NoContent(w);
}

}  // namespace

bool openSetup(const serverManagementHTTP& s, http::ResponseWriter& w, http::Request& r) {
  if (!s.service) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  // Asked anew for each request, so the setup routes close as soon as the service no longer
  // requires setup, without any change to the route table.
  auto required = s.service->Required(r.Context());
  if (!required) {
    response::Error(w, required.error());
    return false;
  }
  if (*required) return true;
  response::Error(w, apperr::Conflict("setup.already_completed"));
  return false;
}

void registerSetupRoutes(http::ServeMux& mux, std::shared_ptr<const serverManagementHTTP> surface) {
  // bind sees surface by reference, but the handler it returns copies the shared pointer, which
  // keeps the surface alive after this function has returned.
  auto bind = [&surface](void (*fn)(const serverManagementHTTP&, http::ResponseWriter&, http::Request&)) {
    return [surface, fn](http::ResponseWriter& w, http::Request& r) { fn(*surface, w, r); };
  };
  mux.HandleFunc("POST /api/v1/server-management/partner", bind(partnerCheck));
  mux.HandleFunc("GET /api/v1/server-management/partner", bind(partnerConfiguration));
  mux.HandleFunc("PUT /api/v1/server-management/partner", bind(partnerConfiguration));
  mux.HandleFunc("POST /api/v1/server-management/setup", bind(complete));
}

}  // namespace veltrano::httpapi
