// The card-station routes: every station outcome is a 200 answer whose "ok" and "code" tell it; only a
// malformed sign request is refused with an error status.
#include "server/internal/httpapi/qesstation.h"

#include <utility>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

// The payload travels as Base64 text inside the JSON; sign decodes it, so the station is handed
// raw bytes, NUL bytes included.
struct qesSignRequest {
  std::string payload;
  static void JsonFields(json::Fields<qesSignRequest>& f) { f.Field("payload", &qesSignRequest::payload); }
};

// One answer shape for all three routes. The four flags are written even when false, so a client
// can read them without checking for presence; a ready answer to the plain status route holds
// nothing else.
struct qesStationView {
  bool ok = false;
  bool ready = false;
  bool simulated = false;
  bool dryRun = false;
  std::string code;
  std::string certSubject;
  std::string certSerial;
  std::vector<std::string> certChain;
  std::string value;
  std::string alg;
  static void JsonFields(json::Fields<qesStationView>& f) {
    using V = qesStationView;
    f.Field("ok", &V::ok);
    f.Field("ready", &V::ready);
    f.Field("simulated", &V::simulated);
    f.Field("dryRun", &V::dryRun);
    // From here on empty members are left out: a success carries no code, and an empty chain
    // disappears instead of showing as [].
    f.Field("code", &V::code, json::kOmitEmpty);
    f.Field("certSubject", &V::certSubject, json::kOmitEmpty);
    f.Field("certSerial", &V::certSerial, json::kOmitEmpty);
    f.Field("certChain", &V::certChain, json::kOmitEmpty);
    f.Field("value", &V::value, json::kOmitEmpty);
    f.Field("alg", &V::alg, json::kOmitEmpty);
  }
};

// The two codes these routes give themselves: one where no station exists to ask, one for a
// station error that carries no application code.
constexpr std::string_view kNotConfigured = "signature.station_not_configured";
constexpr std::string_view kUnreachable = "signature.agent_unreachable";

// There is no descriptor to read here, so dryRun is set by hand, while ok, ready and simulated
// keep their false defaults.
qesStationView unconfiguredStation() {
  qesStationView v;
  v.dryRun = true;
  v.code = std::string(kNotConfigured);
  return v;
}

// Makes no check of its own: call it only after the station call has succeeded. identify and sign
// then add their results to the view.
qesStationView ready(const CardStation& station) {
  const StationDescriptor d = station.Descriptor();
  qesStationView v;
  v.ok = true;
  v.ready = true;
  v.simulated = d.Simulated;
  v.dryRun = d.DryRun;
  return v;
}

// The station's failure as its view; the warning goes to the server's log whatever became of the
// request.
qesStationView fault(const CardStation& station, const http::Request& r, std::string_view message,
                     const veltrano::Error& err) {
  // A client that hung up may itself be the cause of err; without the detached context the logger
  // would be given a cancelled one.
  log::Default().Log(WithoutCancel(r.Context()), log::Level::Warn, message, log::Err(err));
  const StationDescriptor d = station.Descriptor();
  qesStationView v;
  v.simulated = d.Simulated;
  v.dryRun = d.DryRun;
  // The search goes through wrapped errors: "pcsc: ..." around signature.pin_rejected still
  // answers signature.pin_rejected, while a plain "reader gone" becomes
  // signature.agent_unreachable. The error's own text stays in the log.
  auto app = apperr::From(err);
  v.code = app ? app->Code() : std::string(kUnreachable);
  return v;
}

void status(http::ResponseWriter& w, http::Request& r, CardStation* station) {
  if (!station) return response::JSON(w, 200, unconfiguredStation());
  if (veltrano::Error err = station->Probe(r.Context())) {
    return response::JSON(w, 200, fault(*station, r, "httpapi: the card station could not be probed", err));
  }
  response::JSON(w, 200, ready(*station));
}

void identify(http::ResponseWriter& w, http::Request& r, CardStation* station) {
  if (!station) return response::JSON(w, 200, unconfiguredStation());
  auto card = station->Identify(r.Context());
  if (!card.has_value()) {
    return response::JSON(w, 200, fault(*station, r, "httpapi: the card could not be identified", card.error()));
  }
  qesStationView v = ready(*station);
  v.certSubject = std::move(card->Subject);
  v.certSerial = std::move(card->Serial);
  v.certChain = std::move(card->Chain);
  response::JSON(w, 200, v);
}

// The body is checked before the station, so a malformed request is refused even where no station
// is configured. When DecodeJSON returns false it has already answered.
void sign(http::ResponseWriter& w, http::Request& r, CardStation* station) {
  qesSignRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  std::string bytes;
  if (body.payload.empty()) {
    return response::Error(w, apperr::NewValidation().Add(apperr::MustField("payload"), "validation.required").Err());
  }
  // Text that does not decode and text that decodes to nothing are both malformed; only an empty
  // or absent payload is "required". "YWJj" gives the three bytes abc, "YWJ" is refused for its
  // missing padding.
  if (auto decoded = codec::Base64Decode(body.payload); decoded.has_value() && !decoded->empty()) {
    bytes = std::move(*decoded);
  } else {
    return response::Error(w, apperr::NewValidation().Add(apperr::MustField("payload"), "validation.malformed").Err());
  }
  if (!station) return response::JSON(w, 200, unconfiguredStation());
  auto signature = station->Sign(r.Context(), bytes);
  if (!signature.has_value()) {
    return response::JSON(w, 200, fault(*station, r, "httpapi: the card refused to sign", signature.error()));
  }
  qesStationView v = ready(*station);
  v.value = std::move(signature->Value);
  v.alg = std::move(signature->Algorithm);
  response::JSON(w, 200, v);
}

}  // namespace

void RegisterQESStation(recordingMux& mux, std::shared_ptr<CardStation> station) {
  using handler = void (*)(http::ResponseWriter&, http::Request&, CardStation*);
  // Each handler holds its own shared_ptr copy, so the station lives as long as the routes do. A
  // null station is registered too, and the handlers test for it on each request.
  auto route = [&](std::string pattern, handler handle) {
    mux.HandleFunc(std::move(pattern),
                   [station, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, station.get()); });
  };
  route("GET /api/v1/qes-station", status);
  route("GET /api/v1/qes-station/identify", identify);
  route("POST /api/v1/qes-station/sign", sign);
}

}  // namespace veltrano::httpapi
