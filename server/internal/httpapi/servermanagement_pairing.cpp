// The pairing routes of the administration surface: the waiting candidates, the approval with its strict
// body, and the clock mark that the administrator may lower after confirming it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/http/mediatype.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::httpapi {

namespace {

// The handlers keep one order: require, then noteServerAdministrator, then the checks of the
// input, then the call to pairing with the request's token. Because the note comes before those
// checks, later error answers are written after it too. The strict decoder works from cheap to
// costly, from declared length and media type to reading, syntax and member names.
// registerWorkstations binds these handlers together with the client and connection routes and
// leaves out those whose dependency is absent.
Error bodyTooLarge(std::int64_t limit) {
  return apperr::New("request.body_too_large").WithParams(apperr::MustParams({{"limit", limit}}));
}

struct clockAnswer {
  std::string serverTime;
  // Stays empty when the clock has no mark yet.
  std::optional<std::string> highWater;
  bool behind = false;
  static void JsonFields(json::Fields<clockAnswer>& f) {
    f.Field("serverTime", &clockAnswer::serverTime);
    f.Field("highWater", &clockAnswer::highWater);
    f.Field("behind", &clockAnswer::behind);
  }
};

struct clockReset {
  std::string highWater;
  static void JsonFields(json::Fields<clockReset>& f) { f.Field("highWater", &clockReset::highWater); }
};

}  // namespace

namespace detail {

// Puts the body's text into raw and returns an empty Error when it is one strict JSON object
// within the limit. On failure raw must not be used, since it is filled before the text is
// checked.
Error decodeStrictJSON(http::Request& r, std::string& raw, std::int64_t limit, bool typeOnlyWithBody) {
  if (r.ContentLength > limit) return bodyTooLarge(limit);
  // A body of undeclared length does not count as missing here; it is read under the cap below.
  const bool bodiless = r.Body() == nullptr || r.ContentLength == 0;
  auto media = http::ParseMediaType(r.Header.Get("Content-Type"));
  // With typeOnlyWithBody set, a request without a body skips this check and is answered as
  // malformed JSON. Without the flag, the same request must still carry the right type.
  if ((!typeOnlyWithBody || !bodiless) && (!media || media->type != "application/json")) {
    return apperr::New("request.unsupported_media_type")
        .WithParams(apperr::MustParams({{"expected", "application/json"}}));
  }
  if (bodiless) return apperr::New("request.malformed_json");
  // The cap also covers bodies whose length was not declared or not known. Running into it gives
  // MaxBytesError, which is answered with the same code and limit as a declared length that is too
  // large.
  r.SetBody(r.Body(), limit);
  auto text = r.ReadAll();
  if (!text) {
    if (errors::As<http::MaxBytesError>(text.error()) != nullptr) return bodyTooLarge(limit);
    return apperr::New("request.malformed_json");
  }
  raw = std::move(*text);
  // Skips the four whitespace characters that JSON allows and then demands an object, so "[1]" or
  // a bare number is refused before parsing.
  const std::size_t first = raw.find_first_not_of(" \t\r\n");
  if (!text::ValidUTF8(raw) || first == std::string::npos || raw[first] != '{')
    return apperr::New("request.malformed_json");
  auto document = json::Parse(raw, json::ParseOptions::Strict(static_cast<std::size_t>(limit)));
  // The member check needs a parsed document, so it follows the parser and rests on its success.
  if (!document || !pairingJSONMembers(*document)) return apperr::New("request.malformed_json");
  return Error();
}

Error decodePairingJSON(http::Request& r, std::string& raw) {
  // With false, a request that has neither body nor type is answered with the unsupported media
  // type.
  return decodeStrictJSON(r, raw, kPairingBodyLimit, false);
}

}  // namespace detail

// Refuses names that differ only in case within one object: {"id":1,"ID":2} fails, while
// {"id":{"ID":1}} passes because the names belong to different objects.
bool pairingJSONMembers(const json::Value& document) {
  // Iterative, so that deep documents cannot exhaust the stack.
  std::vector<const json::Value*> pending{&document};
  std::set<std::string> names;
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsArray()) {
      for (const auto& item : v->Items()) pending.push_back(&item);
    } else if (v->IsObject()) {
      // One set serves every object in turn, since the members of one are read completely before
      // the next value is taken from the stack.
      names.clear();
      for (const auto& member : v->Members()) {
        std::string lowered;
        // The root locale makes lowering the same on every server; under Turkish rules, for
        // example, "ID" would not become "id".
        icu::UnicodeString::fromUTF8(member.name).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
        if (!names.insert(std::move(lowered)).second) return false;
        pending.push_back(&member.value);
      }
    }
  }
  return true;
}

void serverManagementHTTP::candidates(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  auto listed = pairing->List(r.Context(), token(r));
  if (!listed) {
    response::Error(w, listed.error());
    return;
  }
  response::JSON(w, 200, networksetup::Candidates{std::move(*listed)});
}

void serverManagementHTTP::approve(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  networksetup::ApprovalRequest req;
  // This decoder returns its error for the handler to answer, unlike response::DecodeJSON, which
  // answers by itself.
  if (Error err = decodePairingBody(w, r, req)) {
    response::Error(w, err);
    return;
  }
  if (Error err = pairing->Approve(r.Context(), token(r), req.ID)) {
    response::Error(w, err);
    return;
  }
  response::NoContent(w);
}

void serverManagementHTTP::pairingClock(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  // ForceQuery covers an address that ends in a bare "?", where the raw query is empty.
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  auto clock = pairing->PairingClock(r.Context(), token(r));
  if (!clock) {
    response::Error(w, clock.error());
    return;
  }
  clockAnswer answer;
  // Both times are given in UTC and keep their fraction of a second.
  answer.serverTime = clock->ServerTime.UTC().FormatRFC3339Nano();
  if (clock->HighWater) answer.highWater = clock->HighWater->UTC().FormatRFC3339Nano();
  answer.behind = clock->Behind;
  response::JSON(w, 200, answer);
}

void serverManagementHTTP::pairingClockReset(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  clockReset req;
  if (!response::DecodeJSON(w, r, req)) return;
  auto mark = time::ParseRFC3339(req.highWater);
  // The mark is tested here before it is dereferenced below; empty and unreadable text get the
  // same answer.
  if (req.highWater.empty() || !mark) {
    response::Error(w, apperr::InvalidParameter("highWater"));
    return;
  }
  if (Error err = pairing->ResetPairingClock(r.Context(), token(r), *mark)) {
    response::Error(w, err);
    return;
  }
  response::NoContent(w);
}

void serverManagementHTTP::registerWorkstations(http::ServeMux& mux,
                                                const std::shared_ptr<const serverManagementHTTP>& self) const {
  auto bind = [&self](void (serverManagementHTTP::*fn)(http::ResponseWriter&, http::Request&) const) {
    // The inner function copies the shared pointer, so each registered route keeps the object
    // alive. The outer one refers to self by reference and is used just within this method.
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  mux.HandleFunc("GET /api/v1/server-management/clients", bind(&serverManagementHTTP::clients));
  mux.HandleFunc("POST /api/v1/server-management/clients/{id}/revoke", bind(&serverManagementHTTP::revokeClient));
  // Without an exporter the route does not exist, which is why connection calls it without a
  // check.
  if (exportConnection) {
    mux.HandleFunc("GET /api/v1/server-management/connection", bind(&serverManagementHTTP::connection));
  }
  // The four handlers use pairing without a null check and rely on this condition.
  if (pairing) {
    mux.HandleFunc("GET /api/v1/server-management/pairing-candidates", bind(&serverManagementHTTP::candidates));
    mux.HandleFunc("POST /api/v1/server-management/pairing-approval", bind(&serverManagementHTTP::approve));
    mux.HandleFunc("GET /api/v1/server-management/pairing-clock", bind(&serverManagementHTTP::pairingClock));
    mux.HandleFunc("POST /api/v1/server-management/pairing-clock", bind(&serverManagementHTTP::pairingClockReset));
  }
}

Result<std::shared_ptr<http::Handler>> NewServerManagementWithPairing(
    std::shared_ptr<servermanagement::Service> service, std::shared_ptr<serveradmin::Sessions> sessions,
    ServerConnectionExporter exportConnection, std::shared_ptr<servermanagement::Pairing> pairing,
    std::shared_ptr<servermanagement::ReadRepository> bound, const Options& options) {
  // These three must be present for this way of construction. Service and sessions are not tested
  // here but passed on as they are.
  if (!exportConnection || !pairing || !bound) {
    return Fail(errors::New("httpapi: server pairing dependencies are required"));
  }
  return newServerManagement(std::move(service), std::move(sessions), std::move(exportConnection), std::move(pairing),
                             std::move(bound), options);
}

}  // namespace veltrano::httpapi
