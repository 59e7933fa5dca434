/*
 * Sends the workstation's print, weighing and read requests to the server in the name of the
 * verified user and returns answers only after checking their form. The public methods check their
 * input and describe the request as a localCall, which localExchange carries out. The context has
 * to carry the stamp set by VerifyLocalActor; localExchange checks it on entry, again once the
 * token is there, and a last time when the answer has arrived. Failures of the print and weighing
 * calls also record whether the request had been handed over for sending, which Unsubmitted reads
 * back.
 */
#include "server/app/networkclient/local_exchanges.h"

#include <cmath>

#include "base/defer.h"
#include "base/http/mediatype.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/domain/stations/print.h"

namespace veltrano::app::networkclient {

namespace {

constexpr std::chrono::seconds kPrintTimeout{90};
constexpr std::chrono::seconds kWeighingTimeout{30};
constexpr std::chrono::seconds kReadTimeout{10};

// Fixes both length and alphabet, so a value that passes can go into a path or a JSON string
// without escaping.
bool lowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Client and server errors count as answers and reach the caller with their status and body; 1xx
// and 3xx do not.
bool answerStatus(int status) { return (status >= 200 && status <= 299) || (status >= 400 && status <= 599); }

struct roomPolicy {
  std::string room;
  // Optional, to keep an unset list apart from an empty one: [] is a policy that permits no
  // document, while an unset list is refused by ReadRoomPrintPolicy.
  std::optional<std::vector<std::string>> documents;
  std::string protocolPaper;
  static void JsonFields(json::Fields<roomPolicy>& f) {
    f.Field("room", &roomPolicy::room).Field("documents", &roomPolicy::documents);
    f.Field("protocolPaper", &roomPolicy::protocolPaper);
  }
};

struct labelArtwork {
  double widthPt = 0, heightPt = 0, smallestTypePt = 0;
  static void JsonFields(json::Fields<labelArtwork>& f) {
    f.Field("widthPt", &labelArtwork::widthPt).Field("heightPt", &labelArtwork::heightPt);
    f.Field("smallestTypePt", &labelArtwork::smallestTypePt);
  }
};

// Decoded leniently, then held to the exact form that encoding the record gives.
template <class T>
Result<T> decodeStrict(std::string_view bytes) {
  T v;
  if (json::Unmarshal(bytes, v, json::DecodeOptions::Lenient())) return Fail(kErrLocalAuthorityUnavailable);
  auto again = json::Marshal(v);
  if (!again) return Fail(kErrLocalAuthorityUnavailable);
  const bool same = sameCanonicalJSON(bytes, *again);
  wipe(*again);
  if (!same) return Fail(kErrLocalAuthorityUnavailable);
  return v;
}

// err with the answer's marks: 401 when the server refused the session.
Error failure(const Error& err, bool unsubmitted, int status = 0) {
  return MakeError<ExchangeFailure>(err, status, unsubmitted);
}

}  // namespace

bool jsonAnswer(const http::ClientResponse& resp, bool status_ok, std::int64_t max) {
  // An answer that tries to set a cookie is refused whatever its body says.
  if (!status_ok || resp.Header.Has("Set-Cookie")) return false;
  auto media = http::ParseMediaType(resp.Header.Get("Content-Type"));
  if (!media || media->type != "application/json") return false;
  const std::string declared = resp.Header.Get("Content-Length");
  if (!declared.empty()) {
    // At most 18 digits stay below 10^18 and fit a long long, so stoll cannot throw; the digit
    // check also excludes signs and spaces.
    if (declared.size() > 18 || declared.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoll(declared) > max) return false;
  }
  // A negative length means that none is known. Both callers therefore measure the received body
  // too.
  return resp.ContentLength < 0 || resp.ContentLength <= max;
}

bool Unsubmitted(const Error& err) {
  const auto* f = errors::As<ExchangeFailure>(err);
  // An error that carries no ExchangeFailure yields false: the request has to be taken as possibly
  // sent.
  return f != nullptr && f->Unsubmitted;
}

std::int64_t localPrintResponseLimit(std::int64_t d) {
  // A limit below 1 or above the ceiling is replaced by the ceiling.
  if (d < 1 || d > kLocalDocumentCeiling) d = kLocalDocumentCeiling;
  // Base64 length of d bytes, four characters for each started group of three, plus room for the
  // rest of the answer: d = 10 gives 4 * (12 / 3) = 16 and then kWeighingAnswerBytes.
  return 4 * ((d + 2) / 3) + kWeighingAnswerBytes;
}

struct Handler::localCall {
  std::string method;
  std::string path;
  // Sent as a secret body, which the client wipes after the exchange; wiped here when it is never sent.
  std::shared_ptr<std::string> body;
  std::chrono::seconds limit{};
  std::int64_t max = 0;
  // The two reads: 200 only, 403 refuses the session too, the background header.
  bool read = false;
  // Additionally requires the answer body to be valid UTF-8 and valid JSON; the other calls leave
  // that to their reader.
  bool print = false;
};

Result<Handler::localReply> Handler::localExchange(const Context& ctx, const localCall& call,
                                                   localOutcome& outcome) const {
  bool& unsubmitted = outcome.unsubmitted;
  // True from the start, so that each return before the exchange reports a request that was not
  // sent.
  unsubmitted = true;
  const Defer forget_body([&] {
    if (call.body) secret::Wipe(*call.body);
  });
  auto actor = verifiedLocalActor(ctx);
  if (!actor) return Fail(actor.error());
  auto [limited, cancel] = WithTimeout(ctx, call.limit);
  const Defer end(cancel);
  sessionState s = sessionSnapshot();
  const Defer forget([&] {
    if (s.cookie) wipe(s.cookie->Value);
  });
  // The cookie is read after the actor was checked, and the session may have changed in between.
  // The cookie sent must be the one this actor was verified for.
  if (!s.cookie || s.mark != actor->sessionMark) return Fail(kErrLocalSessionEnded);
  if (!credentials_) return Fail(kErrLocalAuthorityUnavailable);
  Result<std::string> token = Fail(kErrLocalAuthorityUnavailable);
  try {
    token = credentials_(limited);
  } catch (...) {
  }
  const Defer forget_token([&] {
    if (token) wipe(*token);
  });
  if (!token || token->empty() || !safeToken(*token)) return Fail(kErrLocalAuthorityUnavailable);
  // Fetching the token can take time, so the stamp is checked again before the request is built;
  // limited also brings in the call's own timeout.
  if (auto again = verifiedLocalActor(limited); !again) return Fail(again.error());

  http::ClientRequest req;
  req.Method = call.method;
  req.URL = target_;
  req.URL.Path = call.path;
  // GET calls arrive with a null or empty body, and then none is attached.
  if (call.body && !call.body->empty()) req.SecretBody = call.body;
  req.Header.Set("Authorization", "Bearer " + *token);
  req.Header.Set("Accept", "application/json");
  if (call.method == "POST") req.Header.Set("Content-Type", "application/json");
  if (call.method == "GET") req.Header.Set("X-Veltrano-Background", "1");
  req.Header.Set("Cookie", std::string(kSessionCookie) + "=" + s.cookie->Value);
  // From here on a failure is ambiguous, since the request may have reached the server even when
  // exchange returns an error.
  unsubmitted = false;
  auto resp = exchange(WithValue(limited, BoundedReadKey, call.max), std::move(req), call.limit);
  if (!resp) return Fail(classified(resp.error()));
  localReply reply{.status = resp->StatusCode, .body = std::move(resp->Body)};
  // In calls other than the two reads a 403 is an ordinary answer and is handed on with its body.
  const bool refused = reply.status == 401 || (call.read && reply.status == 403);
  if (refused) {
    wipe(reply.body);
    clearLocalSession(s.mark);
    // A read refused with 403 is recorded as 401 too, so that a refused session has one status.
    outcome.status = 401;
    return Fail(kErrLocalSessionEnded);
  }
  const bool status_ok = call.read ? reply.status == 200 : answerStatus(reply.status);
  // Only the body was moved out of resp; the headers and ContentLength that jsonAnswer reads are
  // still in place.
  if (!jsonAnswer(*resp, status_ok, call.max) || static_cast<std::int64_t>(reply.body.size()) > call.max ||
      (call.print && (!text::ValidUTF8(reply.body) || !json::Valid(reply.body)))) {
    wipe(reply.body);
    return Fail(kErrLocalAuthorityUnavailable);
  }
  // If the session ended during the exchange, the answer is dropped although the server may have
  // acted on the request; unsubmitted is already false by then.
  if (auto last = verifiedLocalActor(limited); !last) {
    wipe(reply.body);
    return Fail(last.error());
  }
  return reply;
}

Result<LocalPrintAnswer> Handler::ExchangeLocalPrint(const Context& ctx, std::string body) const {
  // Covers the early return. Once the body has moved into the call, localExchange wipes it.
  const Defer forget([&] { wipe(body); });
  if (body.empty() || static_cast<std::int64_t>(body.size()) > kLocalRequestBytes || !text::ValidUTF8(body) ||
      !json::Valid(body))
    return Fail(failure(kErrLocalAuthorityUnavailable, true));
  localOutcome outcome;
  const localCall call{.method = "POST",
                       .path = "/api/v1/print/local",
                       .body = std::make_shared<std::string>(std::move(body)),
                       .limit = kPrintTimeout,
                       .max = localPrintResponseLimit(hardware_limits_.DocumentBytes),
                       .print = true};
  auto reply = localExchange(ctx, call, outcome);
  if (!reply) return Fail(failure(reply.error(), outcome.unsubmitted, outcome.status));
  return LocalPrintAnswer{.Status = reply->status, .Body = std::move(reply->body)};
}

// Shared by the three weighing calls. It wraps a failure with its outcome, so their callers can
// ask Unsubmitted.
Result<WeighingAnswer> Handler::weighingExchange(const Context& ctx, std::string_view method, std::string path,
                                                 std::string body) const {
  localOutcome outcome;
  const localCall call{.method = std::string(method),
                       .path = std::move(path),
                       .body = std::make_shared<std::string>(std::move(body)),
                       .limit = kWeighingTimeout,
                       .max = kWeighingAnswerBytes};
  auto reply = localExchange(ctx, call, outcome);
  if (!reply) return Fail(failure(reply.error(), outcome.unsubmitted, outcome.status));
  return WeighingAnswer{.Status = reply->status, .Body = std::move(reply->body)};
}

Result<WeighingAnswer> Handler::SubmitWeighing(const Context& ctx, std::string body) const {
  const Defer forget([&] { wipe(body); });
  if (body.empty() || static_cast<std::int64_t>(body.size()) > kLocalRequestBytes)
    return Fail(failure(kErrLocalAuthorityUnavailable, true));
  return weighingExchange(ctx, "POST", "/api/v1/scan/weight", std::move(body));
}

Result<WeighingAnswer> Handler::ReadWeighingCapture(const Context& ctx, std::string_view captureID) const {
  // Refused before anything is sent, hence marked as unsubmitted.
  if (!lowerHex(captureID, 32)) return Fail(failure(kErrLocalAuthorityUnavailable, true));
  return weighingExchange(ctx, "GET", "/api/v1/scan/captures/" + std::string(captureID), "");
}

Result<WeighingAnswer> Handler::CancelWeighingCapture(const Context& ctx, std::string_view captureID,
                                                      std::string_view requestDigest) const {
  if (!lowerHex(captureID, 32) || !lowerHex(requestDigest, 64))
    return Fail(failure(kErrLocalAuthorityUnavailable, true));
  std::string body = R"({"requestDigest":")" + std::string(requestDigest) + "\"}";
  return weighingExchange(ctx, "POST", "/api/v1/scan/captures/" + std::string(captureID) + "/cancel", std::move(body));
}

Result<std::string> Handler::readLocalJSON(const Context& ctx, const tenant::ID& tenant,
                                           const stations::StationID& station, std::string path) const {
  auto actor = verifiedLocalActor(ctx);
  if (!actor) return Fail(actor.error());
  // The caller names tenant and station, but they must be those of the verified user; another
  // station's settings are not requested.
  if (tenant != actor->Principal.Tenant || station != actor->Workstation) return Fail(kErrLocalAuthorityUnavailable);
  localOutcome outcome;
  const localCall call{
      .method = "GET", .path = std::move(path), .limit = kReadTimeout, .max = kLocalReadBytes, .read = true};
  auto reply = localExchange(ctx, call, outcome);
  // Passed on without an ExchangeFailure, so Unsubmitted is false for the reads.
  if (!reply) return Fail(reply.error());
  return std::move(reply->body);
}

Result<stations::RoomConfig> Handler::ReadRoomPrintPolicy(const Context& ctx, const tenant::ID& tenant,
                                                          const stations::StationID& station,
                                                          stations::Room room) const {
  const std::string name = stations::String(room);
  // The name goes into the path, so it must first parse back to a real room; an empty name and
  // kNone are refused.
  if (auto parsed = stations::ParseRoom(name); name.empty() || !parsed || *parsed == stations::Room::kNone)
    return Fail(kErrLocalAuthorityUnavailable);
  auto bytes = readLocalJSON(ctx, tenant, station, "/api/v1/rooms/" + name + "/print-policy");
  if (!bytes) return Fail(bytes.error());
  const Defer forget([&] { wipe(*bytes); });
  auto policy = decodeStrict<roomPolicy>(*bytes);
  // The answer must name the room that was asked for. protocolPaper has to be a known paper size
  // but is not part of the result.
  if (!policy || policy->room != name || !policy->documents || !stations::ParsePaperSize(policy->protocolPaper))
    return Fail(kErrLocalAuthorityUnavailable);
  stations::RoomConfig out;
  for (const auto& d : *policy->documents) {
    auto doc = stations::ParseDocument(d);
    // An unknown document or one listed twice voids the whole policy instead of being skipped.
    if (!doc || out.Documents.contains(*doc)) return Fail(kErrLocalAuthorityUnavailable);
    out.Documents[*doc] = true;
  }
  return out;
}

Result<printing::LabelArtwork> Handler::ReadLabelArtwork(const Context& ctx, const tenant::ID& tenant) const {
  auto actor = verifiedLocalActor(ctx);
  if (!actor) return Fail(actor.error());
  // The station is taken from the actor itself, so the comparison in readLocalJSON effectively
  // tests the tenant here.
  auto bytes = readLocalJSON(ctx, tenant, actor->Workstation, "/api/v1/print/label-artwork");
  if (!bytes) return Fail(bytes.error());
  const Defer forget([&] { wipe(*bytes); });
  auto art = decodeStrict<labelArtwork>(*bytes);
  if (!art) return Fail(kErrLocalAuthorityUnavailable);
  // Zero, negative and non-finite sizes are refused, so the artwork returned has three positive
  // measures.
  for (double v : {art->widthPt, art->heightPt, art->smallestTypePt})
    if (!std::isfinite(v) || !(v > 0)) return Fail(kErrLocalAuthorityUnavailable);
  return printing::LabelArtwork{.WidthPt = art->widthPt, .HeightPt = art->heightPt, .SmallestPt = art->smallestTypePt};
}

}  // namespace veltrano::app::networkclient
