/*
 * Accepts weighings posted by a scan station and lets a station look up or cancel a capture it
 * sent under its own identifier. A posted weighing is decoded, turned into a measurement, an
 * operator and a confirmation, and then either answered from a receipt already stored for its
 * capture or recorded anew. Captures are recognised by a key of identifier, device and user
 * together with a SHA-256 digest over a canonical JSON form of the request, so a resend must carry
 * the same content to count as the same capture. The replay check has to come before recording,
 * otherwise a resend would go on to the recording step again.
 */
#include "server/internal/httpapi/weighingcapture.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/codec.h"
#include "base/http/mediatype.h"
#include "base/io.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/batchproduction.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/weighing.h"
#include "server/internal/httpapi/weighingcompletion.h"

namespace veltrano::httpapi {

void weighingPackageRequest::JsonFields(json::Fields<weighingPackageRequest>& f) {
  f.Field("targetGrams", &weighingPackageRequest::targetGrams);
  f.Field("measuredGrams", &weighingPackageRequest::measuredGrams);
  f.Field("packagingMaterial", &weighingPackageRequest::packagingMaterial);
  f.Field("boveda", &weighingPackageRequest::boveda);
}

void weighingItemRequest::JsonFields(json::Fields<weighingItemRequest>& f) {
  f.Field("measuredGrams", &weighingItemRequest::measuredGrams);
  f.Field("batchNumber", &weighingItemRequest::batchNumber);
  f.Field("batchProposed", &weighingItemRequest::batchProposed);
  f.Field("packagingMaterial", &weighingItemRequest::packagingMaterial);
  f.Field("boveda", &weighingItemRequest::boveda);
  f.Field("packages", &weighingItemRequest::packages);
}

void weighingCompletionRequest::JsonFields(json::Fields<weighingCompletionRequest>& f) {
  f.Field("status", &weighingCompletionRequest::status);
  // The mail settings are embedded, so they sit beside "status" in the JSON object and not in an
  // object of their own. writeCompletion writes them at that same level.
  f.Embed(&weighingCompletionRequest::mail);
}

// A field added here also needs a line in weighingCanonicalJSON. Without it, two requests that
// differ only in that field get the same digest and the second is answered as a replay of the
// first.
void weighingRecordRequest::JsonFields(json::Fields<weighingRecordRequest>& f) {
  f.Field("completion", &weighingRecordRequest::completion);
  f.Field("orderNumber", &weighingRecordRequest::orderNumber);
  f.Field("captureId", &weighingRecordRequest::captureId);
  // The member has a shorter name because "operator" is a reserved word in C++; the JSON key keeps
  // the full word.
  f.Field("operator", &weighingRecordRequest::op);
  f.Field("stationToken", &weighingRecordRequest::stationToken);
  f.Field("confirmedAt", &weighingRecordRequest::confirmedAt);
  f.Field("confirmedAgeMs", &weighingRecordRequest::confirmedAgeMs);
  f.Field("source", &weighingRecordRequest::source);
  f.Field("value", &weighingRecordRequest::value);
  f.Field("unit", &weighingRecordRequest::unit);
  f.Field("stable", &weighingRecordRequest::stable);
  f.Field("stability", &weighingRecordRequest::stability);
  f.Field("allowReplace", &weighingRecordRequest::allowReplace);
  f.Field("packagingMaterial", &weighingRecordRequest::packagingMaterial);
  f.Field("boveda", &weighingRecordRequest::boveda);
  f.Field("packageCount", &weighingRecordRequest::packageCount);
  f.Field("productName", &weighingRecordRequest::productName);
  f.Field("defekturDeclined", &weighingRecordRequest::defekturDeclined);
  f.Field("items", &weighingRecordRequest::items);
}

void weighingCaptureCancelRequest::JsonFields(json::Fields<weighingCaptureCancelRequest>& f) {
  f.Field("requestDigest", &weighingCaptureCancelRequest::requestDigest);
}

namespace {

// Gives body and digest failures one common code. A cause, when there is one, is wrapped inside
// the error and does not change the code.
Error captureInvalid(Error cause = {}) {
  apperr::Error e = apperr::New("request.invalid_parameter");
  return cause ? Error(e.Wrap(std::move(cause))) : Error(e);
}

// Used for a missing session, a key or digest mismatch, a cancelled receipt and a source other
// than the scale, so the answer does not tell these cases apart.
Error captureConflict() { return weighing::kErrCaptureConflict; }

// Shared by both decodeCapture overloads, so the weighing and the cancel body are parsed under the
// same strict options. Parser errors are folded into the invalid-parameter code with the parser's
// error as cause.
template <class T>
Error decodeCaptureInto(std::string_view bytes, T& target) {
  json::DecodeOptions o = json::DecodeOptions::Strict(kMaxCaptureBodyBytes, true);
  if (Error err = json::Unmarshal(bytes, target, o)) return captureInvalid(err);
  return {};
}

// Read bytes that are overwritten with zeros when they go out of scope, whichever way.
class wipedBytes {
 public:
  // One byte more than the limit, so that a body of exactly the limit can be told from a longer
  // one. With a limit of 10 the buffer holds 11: ten bytes leave room for the read that reports
  // the end, while an eleventh byte fills the buffer and is refused. The buffer is sized once and
  // does not grow, so no reallocation leaves an earlier copy behind unwiped.
  explicit wipedBytes(std::size_t limit) : buf_(limit + 1) {}
  // A copy would hold the same bytes in a second buffer with its own lifetime.
  wipedBytes(const wipedBytes&) = delete;
  wipedBytes& operator=(const wipedBytes&) = delete;
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away. It covers the whole buffer, not just the part that was filled.
  ~wipedBytes() { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  // The body through the limit; a longer body or a read failure is "request.invalid_parameter".
  [[nodiscard]] Error read(const http::Request& r) {
    const auto& body = r.Body();
    // A request without a body leaves view() empty and is not an error at this point; the decoding
    // step has to deal with the empty text.
    if (!body) return {};
    while (n_ < buf_.size()) {
      auto got = body->Read(std::span<char>(buf_.data() + n_, buf_.size() - n_));
      if (!got.has_value()) {
        // End of input is the one successful way out of the loop; other read errors become the
        // invalid-parameter error.
        if (errors::Is(got.error(), errors::kEOF)) return {};
        return captureInvalid(got.error());
      }
      n_ += *got;
    }
    // Reached only when the buffer is full, which means at least one byte beyond the limit has
    // arrived.
    return captureInvalid(errors::New("weighing: the body is over its limit"));
  }
  // The view points into the buffer, so it must not be used after this object is gone.
  std::string_view view() const { return {buf_.data(), n_}; }

 private:
  std::vector<char> buf_;
  std::size_t n_ = 0;
};

// Only the media type itself is compared, so "application/json; charset=utf-8" is accepted too. A
// header that does not parse counts as not JSON.
bool isCaptureJSON(const http::Request& r) {
  auto media = http::ParseMediaType(r.Header.Get("Content-Type"));
  return media.has_value() && media->type == "application/json";
}

// Leaves an empty text out altogether, so a field sent as "" and a field not sent give the same
// canonical text.
void putText(json::Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// Decides by presence and not by value: a measured 0 is written, an absent weight is not, and the
// two give different digests.
void putGrams(json::Writer& w, std::string_view key, const std::optional<double>& value) {
  if (!value) return;
  w.Key(key);
  w.Float(*value);
}

// Writes only true, so false and absent are the same to the digest.
void putFlag(json::Writer& w, std::string_view key, bool value) {
  if (!value) return;
  w.Key(key);
  w.Bool(true);
}

void writeCompletion(json::Writer& w, const weighingCompletionRequest& c) {
  w.BeginObject();
  w.Key("status");
  w.String(c.status);
  // The mail options are optional, and an explicit false is written. "sendMail": false therefore
  // differs from no sendMail at all, unlike the flags that go through putFlag.
  if (c.mail.sendMail) {
    w.Key("sendMail");
    w.Bool(*c.mail.sendMail);
  }
  if (c.mail.sendBcc) {
    w.Key("sendBcc");
    w.Bool(*c.mail.sendBcc);
  }
  putText(w, "mailTemplateId", c.mail.mailTemplateId);
  if (c.mail.mailSubject) {
    w.Key("mailSubject");
    w.String(*c.mail.mailSubject);
  }
  if (c.mail.mailText) {
    w.Key("mailText");
    w.String(*c.mail.mailText);
  }
  w.EndObject();
}

void writeItem(json::Writer& w, const weighingItemRequest& item) {
  w.BeginObject();
  putGrams(w, "measuredGrams", item.measuredGrams);
  putText(w, "batchNumber", item.batchNumber);
  putText(w, "batchProposed", item.batchProposed);
  putText(w, "packagingMaterial", item.packagingMaterial);
  putText(w, "boveda", item.boveda);
  // An empty package list is left out, so it reads the same as a missing one.
  if (!item.packages.empty()) {
    w.Key("packages");
    w.BeginArray();
    for (const weighingPackageRequest& p : item.packages) {
      w.BeginObject();
      putGrams(w, "targetGrams", p.targetGrams);
      putGrams(w, "measuredGrams", p.measuredGrams);
      putText(w, "packagingMaterial", p.packagingMaterial);
      putText(w, "boveda", p.boveda);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

namespace detail {

// Cheap checks on the raw bytes, with the size first so that an oversized text is not scanned. The
// first character after JSON whitespace must open an object, which turns away top-level arrays,
// strings and null. The bytes must also be valid UTF-8.
Error captureJSONShape(std::string_view bytes) {
  if (bytes.size() > kMaxCaptureBodyBytes) return captureInvalid();
  const auto start = std::find_if_not(bytes.begin(), bytes.end(),
                                      [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (start == bytes.end() || *start != '{') return captureInvalid();
  if (!text::ValidUTF8(bytes)) return captureInvalid();
  return {};
}

Error decodeCapture(std::string_view bytes, weighingRecordRequest& target) { return decodeCaptureInto(bytes, target); }
Error decodeCapture(std::string_view bytes, weighingCaptureCancelRequest& target) {
  return decodeCaptureInto(bytes, target);
}

}  // namespace detail

// Builds the text that is hashed for a capture. Key order, the rules for leaving fields out and
// the number format all feed the digest, so changing one of them makes resends of captures already
// stored fail with a conflict. The station token and the completion are included, so a resend must
// repeat those as well.
Result<std::string> weighingCanonicalJSON(const weighingRecordRequest& req) {
  json::Writer w;  // HTML-safe escaping
  w.BeginObject();
  if (req.completion) {
    w.Key("completion");
    writeCompletion(w, *req.completion);
  }
  w.Key("orderNumber");
  w.String(req.orderNumber);
  putText(w, "captureId", req.captureId);
  putText(w, "operator", req.op);
  putText(w, "stationToken", req.stationToken);
  w.Key("confirmedAt");
  // The time is brought to UTC first, so 12:00+02:00 and 10:00Z yield the same text and the same
  // digest.
  w.String(req.confirmedAt.UTC().FormatRFC3339Nano());
  if (req.confirmedAgeMs) {
    w.Key("confirmedAgeMs");
    w.Int(*req.confirmedAgeMs);
  }
  w.Key("source");
  w.String(req.source);
  // A top-level value of 0 is dropped like an absent one, matching weighingMeasurementOf, which
  // reads a missing value as 0. Item weights keep the difference.
  if (req.value && *req.value != 0) {
    w.Key("value");
    w.Float(*req.value);
  }
  putText(w, "unit", req.unit);
  putFlag(w, "stable", req.stable);
  putText(w, "stability", req.stability);
  putFlag(w, "allowReplace", req.allowReplace);
  putText(w, "packagingMaterial", req.packagingMaterial);
  putText(w, "boveda", req.boveda);
  if (req.packageCount != 0) {
    w.Key("packageCount");
    w.Int(req.packageCount);
  }
  putText(w, "productName", req.productName);
  putFlag(w, "defekturDeclined", req.defekturDeclined);
  if (!req.items.empty()) {
    w.Key("items");
    w.BeginArray();
    for (const weighingItemRequest& item : req.items) writeItem(w, item);
    w.EndArray();
  }
  w.EndObject();
  // The writer keeps its error until the end, so this one check covers the writes above.
  if (w.Failed()) return Fail(captureInvalid(w.Err()));
  return w.Take();
}

Result<std::string> weighingRequestDigest(const weighingRecordRequest& req) {
  auto canonical = weighingCanonicalJSON(req);
  if (!canonical) return Fail(canonical.error());
  const std::string& text = *canonical;
  // Escaping can make the canonical text longer than the body it was decoded from, so the limit is
  // applied to it again.
  if (text.size() > kMaxCaptureBodyBytes) return Fail(captureInvalid());
  return sha256Hex(text);
}

std::string sha256Hex(std::string_view data) {
  // The 32 digest bytes become 64 hex characters.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Computes the digest straight from a body, with no request or session at hand. The result equals
// the digest captureRequest computes for the same decoded content, since both end in
// weighingRequestDigest.
Result<std::string> WeighingCaptureDigest(std::string_view body) {
  weighingRecordRequest req;
  if (Error err = decodeCaptureJSON(body, req)) return Fail(err);
  // Device and user are fixed words here, so the outcome of Validate turns on the capture
  // identifier. They do not enter the digest.
  const weighing::CaptureKey key{req.captureId, "device", "user"};
  if (req.source != "scale" || key.Validate()) return Fail(captureInvalid());
  return weighingRequestDigest(req);
}

Result<weighing::Stability> weighingStabilityOf(const weighingRecordRequest& req) {
  // The stable flag counts only when no stability text was sent. With stability "unknown" and
  // stable true, the text decides.
  if (req.stability.empty()) return req.stable ? weighing::Stability::kStable : weighing::Stability::kUnstable;
  for (auto s : {weighing::Stability::kStable, weighing::Stability::kUnstable, weighing::Stability::kUnknown}) {
    if (req.stability == weighing::ToString(s)) return s;
  }
  return Fail(apperr::InvalidParameter("stability"));
}

Result<weighing::Measurement> weighingMeasurementOf(const weighingRecordRequest& req) {
  // An unweighed entry may carry a value of 0 but no other value, and no unit. This keeps a
  // reading from being dropped silently under this source.
  if (req.source == "not-weighed") {
    if ((req.value && *req.value != 0) || !req.unit.empty()) return Fail(apperr::InvalidParameter("value"));
    return weighing::NewMeasurement(weighing::Source::kNotWeighed, weighing::Mass(), weighing::Stability::kUnknown);
  }
  if (req.source != "scale" && req.source != "manual") return Fail(apperr::InvalidParameter("source"));
  auto unit = weighing::ParseUnit(req.unit);
  if (!unit.has_value()) return Fail(unit.error());
  // A missing value is converted as 0, so whether a zero mass is acceptable is left to the
  // weighing functions called here.
  auto mass = weighing::MassIn(*unit, req.value.value_or(0));
  if (!mass.has_value()) return Fail(mass.error());
  if (req.source == "manual") {
    // For a manual entry the stable and stability fields are not looked at, so even an unknown
    // stability text passes with this source.
    return weighing::NewMeasurement(weighing::Source::kManual, *mass, weighing::Stability::kUnknown);
  }
  auto stability = weighingStabilityOf(req);
  if (!stability.has_value()) return Fail(stability.error());
  return weighing::NewMeasurement(weighing::Source::kScale, *mass, *stability);
}

namespace {

// The problems of one validation; more than the list holds are not added, and the request fails anyway.
void addOutOfRange(apperr::ValidationError& problems, int position) {
  static constexpr std::size_t kMaxProblems = 50;
  // Tested before adding, so the fiftieth problem still goes in and the fifty-first does not.
  if (problems.Len() >= kMaxProblems) return;
  problems.AddWithParams(apperr::MustField("measuredGrams"), "validation.out_of_range",
                         apperr::MustParams({{"position", position}}));
}

// The mass of a given gram value, false after a problem was noted.
bool gramsOf(const std::optional<double>& value, weighing::Mass& mass, bool& set, apperr::ValidationError& problems,
             int position) {
  // An absent weight is no problem: set becomes false, mass keeps its default and the result is
  // true. The flag is what separates "not given" from a given 0.
  set = value.has_value();
  if (!set) return true;
  auto m = weighing::MassIn(weighing::Unit::kGrams, *value);
  if (!m.has_value()) {
    addOutOfRange(problems, position);
    return false;
  }
  mass = *m;
  return true;
}

std::vector<weighing::PackageCapture> weighingPackagesOf(const std::vector<weighingPackageRequest>& packages,
                                                         int position, apperr::ValidationError& problems) {
  std::vector<weighing::PackageCapture> out;
  for (const weighingPackageRequest& p : packages) {
    weighing::PackageCapture c;
    // Both weights are converted before either result is tested, so a package with two bad values
    // reports both.
    const bool target = gramsOf(p.targetGrams, c.Target, c.TargetSet, problems, position);
    const bool measured = gramsOf(p.measuredGrams, c.Measured, c.MeasuredSet, problems, position);
    // Leaving the package out cannot shorten a recorded list, because the noted problem makes
    // weighingCapturesOf fail as a whole.
    if (!target || !measured) continue;
    c.Packmittel = p.packagingMaterial;
    c.Boveda = p.boveda;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Converts all items before failing, so one answer can name several bad positions. Positions count
// from 1, and a bad package weight is reported under the position of the item that holds it.
Result<std::vector<weighing::ItemCapture>> weighingCapturesOf(const std::vector<weighingItemRequest>& items) {
  apperr::ValidationError problems;
  std::vector<weighing::ItemCapture> out;
  int position = 0;
  for (const weighingItemRequest& item : items) {
    ++position;
    weighing::ItemCapture c;
    // Packages come before the item's own weight, since a bad item weight skips the rest of the
    // loop body and their problems would go unreported.
    c.Packages = weighingPackagesOf(item.packages, position, problems);
    if (!gramsOf(item.measuredGrams, c.Measured, c.MeasuredSet, problems, position)) continue;
    c.BatchNumber = item.batchNumber;
    c.BatchProposed = item.batchProposed;
    c.Packmittel = item.packagingMaterial;
    c.Boveda = item.boveda;
    out.push_back(std::move(c));
  }
  if (Error err = problems.Err()) return Fail(err);
  return out;
}

Result<weighing::Confirmation> weighingConfirmationOf(const weighing::Operator& op, time::Time now,
                                                      const weighing::Measurement& m,
                                                      const weighingRecordRequest& req) {
  // An age, when sent, takes precedence over confirmedAt and is counted back from the server's own
  // time, so the station's clock does not matter. Ages above kMaxConfirmedAgeMs are cut down to
  // it; the lower end is not limited here. The digest still uses the age as sent.
  if (req.confirmedAgeMs) {
    const std::int64_t age = std::min(*req.confirmedAgeMs, kMaxConfirmedAgeMs);
    return weighing::ConfirmedAgo(op, now, std::chrono::milliseconds(age), m);
  }
  return weighing::ConfirmedBy(op, req.confirmedAt, m);
}

// The caller supplies only the identifier. The device comes from the configuration and the user
// from the session, so a request cannot name another device or user. Without a session the result
// is a conflict.
Result<weighing::CaptureKey> captureKey(const WeighingDeps& deps, const http::Request& r, std::string_view id) {
  auto session = SessionFrom(r.Context());
  if (!session) return Fail(captureConflict());
  weighing::CaptureKey key{std::string(id), deps.captureDeviceID, session->Subject};
  if (Error err = key.Validate()) return Fail(err);
  return key;
}

// An empty optional means a plain weighing without replay protection, and a failure means the
// request must stop. A capture identifier is accepted only together with the scale as source.
Result<std::optional<weighing::CaptureRequest>> captureRequest(const WeighingDeps& deps, const http::Request& r,
                                                               const weighingRecordRequest& req) {
  if (req.captureId.empty()) return std::optional<weighing::CaptureRequest>();
  if (req.source != "scale") return Fail(captureConflict());
  auto key = captureKey(deps, r, req.captureId);
  if (!key.has_value()) return Fail(key.error());
  auto digest = weighingRequestDigest(req);
  if (!digest.has_value()) return Fail(digest.error());
  return std::optional<weighing::CaptureRequest>(weighing::CaptureRequest{std::move(*key), std::move(*digest)});
}

// Passing false for digest leaves the content out of the comparison, for a lookup that knows the
// identifier but not the request.
Error sameCapture(const weighing::CaptureRequest& stored, const weighing::CaptureRequest& request, bool digest) {
  // The store looks receipts up by identifier; the binding to device and user is checked here.
  const bool same = stored.Key.ID == request.Key.ID && stored.Key.DeviceID == request.Key.DeviceID &&
                    stored.Key.UserID == request.Key.UserID && (!digest || stored.Digest == request.Digest);
  return same ? Error() : captureConflict();
}

namespace {

template <class Variant>
void answerVariant(http::ResponseWriter& w, int status, const Variant& answer) {
  // The visit hands the alternative actually held to the JSON response, so each answer shape is
  // written with its own fields.
  std::visit([&](const auto& a) { response::JSON(w, status, a); }, answer);
}

}  // namespace

// Returns false only when no receipt exists, and then nothing has been written and the caller goes
// on to record. True means the response is finished, be it the stored result or an error, and the
// caller must not write again.
bool replayCapture(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant,
                   const std::optional<weighingCompletionRequest>& completion, time::Time start,
                   const weighing::CaptureRequest& capture) {
  auto receipt = deps.Service->Capture(r.Context(), tenant, capture.Key);
  if (!receipt.has_value()) {
    if (errors::Is(receipt.error(), weighing::kErrCaptureNotFound)) return false;
    response::Error(w, weighingFault(receipt.error()));
    return true;
  }
  // A receipt for the same identifier with another device, user or digest is a conflict, and so is
  // one that was cancelled. Hence a cancelled capture cannot be posted again under its identifier.
  if (Error err = sameCapture(receipt->Request, capture, true); err || receipt->Cancelled) {
    response::Error(w, weighingFault(err ? err : captureConflict()));
    return true;
  }
  // A failing switch only withholds the permission here.
  const bool permitted = allowDeviation(deps, r.Context(), tenant).value_or(false);
  weighingStatusOutcome status;
  if (completion) {
    weighingFiling done = completeAfter(deps, w, r, tenant, receipt->Record.Order.String(), *completion, permitted,
                                        start, [&](const Context&) -> Result<std::pair<bool, weighing::Record>> {
                                          // The completion step gets the stored record in place of
                                          // a recording step, so this callback appends nothing. A
                                          // resend still goes through completion when the request
                                          // asks for it.
                                          return std::pair{false, receipt->Record};
                                        });
    if (done.err) {
      response::Error(w, weighingFault(done.err));
      return true;
    }
    status = std::move(done.status);
  }
  // Uses 201, the same status as a first recording, so the station can treat a resend like the
  // original answer.
  answerVariant(w, 201, weighingCaptureAnswerOf(false, capture, permitted, status, false, receipt->Record));
  return true;
}

void handleWeight(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  // Taken before any other work, so the time handed to the completion step includes validation and
  // lookups.
  const time::Time start = time::Now();
  auto [tenant, ok] = deps.beginWrite(w, r);
  if (!ok) return;

  weighingRecordRequest req;
  if (!deps.captureDeviceID.empty()) {
    if (!isCaptureJSON(r)) return response::Error(w, apperr::New("request.unsupported_media_type"));
    // The buffer belongs to this branch, so it is wiped before the order number is parsed and also
    // on the early returns.
    wipedBytes body(kMaxCaptureBodyBytes);
    if (Error err = body.read(r)) return response::Error(w, err);
    if (Error err = decodeCaptureJSON(body.view(), req)) return response::Error(w, err);
  } else if (!response::DecodeJSON(w, r, req)) {
    return;
  }

  auto number = weighing::ParseOrderNumber(req.orderNumber);
  if (!number.has_value()) return response::Error(w, weighingFault(number.error()));
  auto measurement = weighingMeasurementOf(req);
  if (!measurement.has_value()) return response::Error(w, weighingFault(measurement.error()));
  auto op = deps.operatorOf(r.Context(), tenant, req.op, req.stationToken);
  if (!op.has_value()) return response::Error(w, weighingFault(op.error()));
  auto confirmation = weighingConfirmationOf(*op, deps.Service->Now(), *measurement, req);
  if (!confirmation.has_value()) return response::Error(w, weighingFault(confirmation.error()));
  auto capture = captureRequest(deps, r, req);
  if (!capture.has_value()) return response::Error(w, weighingFault(capture.error()));
  // Placed ahead of the tolerance, item and test mode steps, so a change in those settings after
  // the first posting does not turn a resend into an error. The outer optional was checked above;
  // the inner one is empty for a plain weighing, which skips the replay.
  if (*capture && replayCapture(deps, w, r, tenant, req.completion, start, **capture)) return;

  auto tolerance = deps.Tolerances->WeighingTolerance(r.Context(), tenant);
  if (!tolerance.has_value()) return response::Error(w, weighingFault(tolerance.error()));
  auto items = weighingCapturesOf(req.items);
  if (!items.has_value()) return response::Error(w, items.error());
  if (!deps.TestMode) return refuseUnavailable(w);
  auto rehearsal = deps.TestMode(r.Context(), tenant);
  if (!rehearsal.has_value()) return response::Error(w, rehearsal.error());

  bool already_booked = false;
  std::function<Error(const Context&)> decline;
  // In a rehearsal the decline is not set up at all, so a trial weighing does not book it.
  if (req.defekturDeclined && !*rehearsal) {
    if (!deps.DeclineDefektur) return refuseUnavailable(w);
    // The closure refers to locals of this handler, so it must not be kept beyond this call. It
    // writes already_booked, which is therefore read only after recordCompleted has returned. The
    // order number is copied in as text.
    decline = [&deps, &tenant, &already_booked, order = number->String()](const Context& ctx) -> Error {
      auto booked = deps.DeclineDefektur(ctx, tenant, order);
      if (!booked.has_value()) return batchFault(booked.error());
      already_booked = *booked;
      return Error();
    };
  }

  weighing::RecordRequest request;
  request.Order = *number;
  request.Capture = *capture;
  request.Confirmation = *confirmation;
  request.Tolerance = *tolerance;
  request.Replace = req.allowReplace;
  request.Packmittel = req.packagingMaterial;
  request.Boveda = req.boveda;
  // Clamps before narrowing so that a huge count cannot wrap round: 3000000000 becomes 2147483647
  // and not a negative number. The digest was made from the count as sent.
  request.PackageCount = static_cast<int>(std::clamp<std::int64_t>(req.packageCount, INT32_MIN, INT32_MAX));
  request.ProductName = req.productName;
  request.Rehearsal = *rehearsal;
  request.BeforeAppend = decline;
  request.Items = std::move(*items);

  auto permitted = allowDeviation(deps, r.Context(), tenant);
  // Unlike in a replay, a failing switch ends the request here, while nothing has been recorded
  // yet.
  if (!permitted.has_value()) return response::Error(w, permitted.error());
  weighingFiling filed = recordCompleted(deps, w, r, tenant, req.completion, *permitted, request, start);
  if (filed.err) return response::Error(w, weighingFault(filed.err));
  answerVariant(w, 201,
                weighingCaptureAnswerOf(*rehearsal, *capture, *permitted, filed.status, already_booked, filed.record));
}

void handleCaptureReceipt(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [tenant, ok] = deps.begin(w, r);
  if (!ok) return;
  auto key = captureKey(deps, r, r.PathValue("captureId"));
  if (!key.has_value()) return response::Error(w, weighingFault(key.error()));
  auto receipt = deps.Service->Capture(r.Context(), tenant, *key);
  if (!receipt.has_value()) return response::Error(w, weighingFault(receipt.error()));
  // The digest is left empty because it takes no part in this comparison. A cancelled receipt is
  // not refused here, so the station can learn the state of its capture.
  if (Error err = sameCapture(receipt->Request, weighing::CaptureRequest{*key, ""}, false)) {
    return response::Error(w, weighingFault(err));
  }
  answerVariant(w, 200, weighingReceiptAnswerOf(*receipt));
}

void handleCaptureCancellation(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [tenant, ok] = deps.begin(w, r);
  if (!ok) return;
  auto key = captureKey(deps, r, r.PathValue("captureId"));
  if (!key.has_value()) return response::Error(w, weighingFault(key.error()));
  weighingCaptureCancelRequest body;
  {
    // The reader enforces the cancel limit, and the inner block ends the buffer's life, and wipes
    // it, before the service is called.
    wipedBytes bytes(kMaxCaptureCancelBytes);
    if (Error err = bytes.read(r)) return response::Error(w, err);
    if (Error err = decodeCaptureJSON(bytes.view(), body)) return response::Error(w, err);
  }
  const weighing::CaptureRequest request{*key, body.requestDigest};
  auto receipt = deps.Service->CancelCapture(r.Context(), tenant, request);
  if (!receipt.has_value()) return response::Error(w, weighingFault(receipt.error()));
  // The returned receipt must agree on key and digest before it is shown, so a digest from other
  // content ends in a conflict.
  if (Error err = sameCapture(receipt->Request, request, true)) return response::Error(w, weighingFault(err));
  answerVariant(w, 200, weighingReceiptAnswerOf(*receipt));
}

std::vector<std::string> registerWeighingCaptures(recordingMux& mux, std::shared_ptr<const WeighingDeps> deps) {
  using handler = void (*)(const WeighingDeps&, http::ResponseWriter&, http::Request&);
  const std::pair<std::string, handler> routes[] = {
      {"POST /api/v1/scan/weight", handleWeight},
      {"GET /api/v1/scan/captures/{captureId}", handleCaptureReceipt},
      {"POST /api/v1/scan/captures/{captureId}/cancel", handleCaptureCancellation},
  };
  std::vector<std::string> mounted;
  for (const auto& [pattern, handle] : routes) {
    // Each route holds its own share of deps, which keeps them alive for as long as the mux keeps
    // the handler. The function pointer is copied, so nothing refers to the local table
    // afterwards.
    mux.HandleFunc(pattern, [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(*deps, w, r); });
    mounted.push_back(pattern);
  }
  // Returns the patterns in table order, so the caller can tell which routes were mounted.
  return mounted;
}

}  // namespace veltrano::httpapi
