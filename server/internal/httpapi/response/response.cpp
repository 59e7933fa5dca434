/*
 * Writes the API's answers: JSON bodies, error envelopes, and the headers of PDF and image
 * documents. An error first passes MapForTransport, which may give it another code; Describe turns
 * the result into a Problem, LogMapped records it and WriteEnvelope sends it. Status, log and body
 * all derive from that one mapping, so they agree on the code. Headers have to be set before
 * WriteHeader, and the functions here keep to that order.
 */
#include "server/internal/httpapi/response/response.h"

#include <algorithm>
#include <set>

#include "agentkit/faultclass/faultclass.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/json.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/store/store.h"

namespace veltrano::response {
namespace {

// Fixed text, so it can still be sent when encoding an envelope has failed.
constexpr std::string_view kFallbackEnvelope = "{\"error\":{\"code\":\"internal.error\"}}\n";
// Bounds the walk through nested writers: the writer itself and up to 16 unwrapped ones are looked
// at, so a cycle cannot hang a request.
constexpr int kMaxUnwrap = 16;

// Turns failures the client should see differently into their codes.
veltrano::Error MapForTransport(const veltrano::Error& err) {
  if (!err) return err;
  // Tested first, so this failure gets its restart code even if the error already carries another
  // one.
  if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable))
    return apperr::New("database.restart_required").Wrap(err);
  // A specific code is kept. An error coded internal.error goes on to the next test and may still
  // become internal.unavailable.
  if (auto ae = apperr::From(err); ae && ae->Code() != "internal.error") return err;
  if (faultclass::IsEnvironment(err)) return apperr::New("internal.unavailable").Wrap(err);
  return err;
}

// A code without a registered status is answered with 500.
int StatusForCode(std::string_view code) { return apperr::StatusFor(code).value_or(500); }

std::string NumberForCode(std::string_view code) {
  auto n = apperr::NumberOf(code);
  return n ? n->String() : std::string();
}

// Asks the first writer in the chain that implements the echo interface; its answer is final and
// writers further in are not consulted.
bool IsBudgetEcho(http::ResponseWriter& w) {
  http::ResponseWriter* cur = &w;
  for (int i = 0; cur != nullptr && i <= kMaxUnwrap; ++i) {
    if (auto* e = dynamic_cast<RequestBudgetEchoer*>(cur)) return e->NoteRequestBudgetEcho();
    auto* u = dynamic_cast<http::Unwrapper*>(cur);
    if (u == nullptr) return false;
    cur = u->Unwrap();
  }
  return false;
}

// Logs the already mapped error.
void LogMapped(http::ResponseWriter& w, const veltrano::Error& mapped) {
  auto ae = apperr::From(mapped);
  // An error made up only of interruptions is logged as information when the writer confirms the
  // spent budget. Mixed with another failure it takes the normal path below.
  if (mapped && httpresponse::OnlyInterruption(mapped) && IsBudgetEcho(w)) {
    log::Info("response: failure is the spent request budget",
              log::String("requestId", httpresponse::EnsureRequestID(w)),
              log::String("code", ae ? ae->Code() : std::string("internal.error")), log::Err(mapped));
    return;
  }
  if (ae) {
    httpresponse::LogProblem(w, ae->Code(), StatusForCode(ae->Code()), mapped, ae->Cause());
    return;
  }
  httpresponse::LogInternal(w, "internal.error", mapped);
}

// The body is encoded before the status goes out, so a failed encoding can still switch the answer
// to 500 and the fallback text.
void WriteEnvelope(http::ResponseWriter& w, const Problem& p) {
  int status = StatusForCode(p.Code);
  // The cast looks at w itself and does not unwrap, so the code reaches the request line only if
  // the recorder is the writer passed in.
  if (auto* n = dynamic_cast<ErrorCodeNoter*>(&w)) n->NoteErrorCode(p.Code);
  if (p.Code == "request.unsupported_media_type") w.Header().Set("Accept-Post", std::string(kJSONContentType));
  auto body = MarshalProblem(p);
  std::string text;
  if (body.has_value()) {
    text = "{\"error\":" + *body + "}\n";
  } else {
    log::Error("response: encoding the error envelope failed", log::String("code", p.Code),
               log::String("requestId", p.RequestID), log::Err(body.error()));
    status = 500;
    text = kFallbackEnvelope;
  }
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", std::string(kJSONContentType));
  w.WriteHeader(status);
  (void)w.Write(text);
}

// Drops the encoder's trailing newline, which would otherwise end up in the middle of the
// envelope.
Result<std::string> Quote(std::string_view s) {
  auto q = httpresponse::EncodeJSON(std::string(s));
  if (!q.has_value()) return q;
  std::string t = std::move(*q);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// ASCII only: each byte of a multi-byte UTF-8 character is refused.
bool SafeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Strips separators at both ends and keeps inner ones: "._a-b_" becomes "a-b".
std::string_view TrimEdges(std::string_view s) {
  auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Both headers let pages of the same origin frame the document, while the policy stops it from
// loading anything itself.
void DocumentFrame(http::ResponseWriter& w) {
  httpresponse::BaseHeaders(w);
  auto& h = w.Header();
  h.Set("X-Frame-Options", "SAMEORIGIN");
  h.Set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'");
}

// Fills in Retry-After at the last moment it can still be set, just before a 429 status is passed
// on. A value chosen by the handler is kept.
class RetryAfterWriter final : public http::ResponseWriter, public http::Unwrapper {
 public:
  RetryAfterWriter(http::ResponseWriter& inner, std::chrono::nanoseconds fallback)
      : inner_(&inner), fallback_(fallback) {}
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override {
    if (code == 429 && !inner_->Header().Has("Retry-After")) RetryAfter(*inner_, fallback_);
    inner_->WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override { return inner_->Write(data); }
  http::ResponseWriter* Unwrap() override { return inner_; }

 private:
  http::ResponseWriter* inner_;
  std::chrono::nanoseconds fallback_;
};

}  // namespace

void to_json(json::Writer& w, const Instant& v) {
  std::string text = v.Time().UTC().FormatRFC3339Nano();
  // Accepts only a four-digit year. "2024-" has its first dash at index 4; "10000-" has it at 5,
  // and a negative year starts with a dash, so both fail.
  bool year_ok = text.size() > 4 && text[0] >= '0' && text[0] <= '9' && text.find('-') == 4;
  if (!year_ok) {
    w.Fail(errors::Errorf("response: Instant year outside of range [0,9999]: %s", text));
    return;
  }
  w.String(text);
}

veltrano::Error from_json(const json::Value& j, Instant& v, json::Decoder& d) {
  // Null leaves v as it was and is not an error.
  if (j.IsNull()) return {};
  if (!j.IsString()) return d.TypeError(j, "response.Instant");
  auto t = time::ParseRFC3339(j.Text());
  if (!t.has_value()) return d.InvalidValue("response.Instant", t.error());
  v = Instant(*t);
  return {};
}

http::Middleware GuardRetryAfter(std::chrono::nanoseconds fallback) {
  return [fallback](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([fallback, next](http::ResponseWriter& w, http::Request& r) {
      RetryAfterWriter wrapped(w, fallback);
      next->ServeHTTP(wrapped, r);
    });
  };
}

// Builds the inner object by hand to fix the field order and to leave out empty fields; a problem
// with just a code gives {"code":"auth.required"}. The first field that cannot be encoded ends the
// work with its error.
Result<std::string> MarshalProblem(const Problem& p) {
  std::string out = "{\"code\":";
  auto code = Quote(p.Code);
  if (!code.has_value()) return code;
  out += *code;
  if (!p.Params.empty()) {
    auto params = apperr::MarshalParams(p.Params, apperr::JSONOptions{.escape_html = false});
    if (!params.has_value()) return params;
    out += ",\"params\":" + *params;
  }
  if (!p.RequestID.empty()) {
    auto id = Quote(p.RequestID);
    if (!id.has_value()) return id;
    out += ",\"requestId\":" + *id;
  }
  if (!p.Number.empty()) {
    auto n = Quote(p.Number);
    if (!n.has_value()) return n;
    out += ",\"number\":" + *n;
  }
  out += "}";
  return out;
}

// Leaves RequestID empty, because that needs the writer; Error and Quiet fill it in.
Problem Describe(const veltrano::Error& err) {
  auto mapped = MapForTransport(err);
  Problem p;
  if (auto ae = apperr::From(mapped)) {
    p.Code = ae->Code();
    p.Params = ae->Params();
  } else {
    p.Code = "internal.error";
  }
  p.Number = NumberForCode(p.Code);
  return p;
}

int Status(const veltrano::Error& err) {
  if (!err) return 200;
  return StatusForCode(Describe(err).Code);
}

void Log(http::ResponseWriter& w, const veltrano::Error& err) { LogMapped(w, MapForTransport(err)); }

void Error(http::ResponseWriter& w, const veltrano::Error& err) {
  Problem p = Describe(err);
  // Fetched before logging and writing, so the log record and the envelope can name the same
  // request.
  p.RequestID = httpresponse::EnsureRequestID(w);
  LogMapped(w, MapForTransport(err));
  WriteEnvelope(w, p);
}

void Quiet(http::ResponseWriter& w, const veltrano::Error& err) {
  // Only an error that has a code after mapping goes unlogged here. One without a code is
  // unexpected and takes the logging path through Error.
  if (!apperr::From(MapForTransport(err))) return Error(w, err);
  Problem p = Describe(err);
  p.RequestID = httpresponse::EnsureRequestID(w);
  WriteEnvelope(w, p);
}

// The text must already be encoded JSON; it is sent unchanged.
void JSONText(http::ResponseWriter& w, int status, std::string_view text) {
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", std::string(kJSONContentType));
  w.WriteHeader(status);
  (void)w.Write(text);
}

void PrivateJSONText(http::ResponseWriter& w, int status, std::string_view text) {
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", std::string(kJSONContentType));
  // Set after APIHeaders, so this value is the one that stands.
  w.Header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

void NoContent(http::ResponseWriter& w) {
  httpresponse::APIHeaders(w);
  w.WriteHeader(204);
}

// Reduces a name to letters, digits, dots, underscores and dashes, without the extension, which
// PDF adds back. "Rezept für A.pdf" becomes "Rezept_f_r_A": the two bytes of the umlaut collapse
// into one underscore.
std::string SafePDFName(std::string_view name) {
  // Each spelling is tried once and in this order, so "a.PDF.pdf" loses both endings but
  // "a.pdf.PDF" only the last.
  for (std::string_view suffix : {".pdf", ".PDF", ".Pdf"})
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    char mapped = SafeByte(c) ? static_cast<char>(c) : '_';
    if (mapped == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(mapped);
  }
  std::string_view s = TrimEdges(out);
  // The cut can leave a separator at the new end, hence the second trim. All bytes are ASCII by
  // now, so no character is split.
  if (s.size() > 120) s = TrimEdges(s.substr(0, 120));
  if (s.empty()) return "dokument";
  return std::string(s);
}

// Sets headers only; the caller writes the body afterwards. The cleaned name holds no quote or
// line break that could end the filename parameter early.
void PDF(http::ResponseWriter& w, std::string_view name) {
  DocumentFrame(w);
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store, private");
  h.Set("Content-Type", "application/pdf");
  h.Set("Content-Disposition", "inline; filename=\"" + SafePDFName(name) + ".pdf\"");
  httpresponse::EnsureRequestID(w);
}

void Image(http::ResponseWriter& w, std::string_view media_type) {
  DocumentFrame(w);
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", std::string(media_type));
  httpresponse::EnsureRequestID(w);
}

// The set sorts and removes duplicates, and GET brings HEAD with it: {"POST", "GET"} gives "GET,
// HEAD, POST".
std::string AllowValue(const std::vector<std::string>& allowed) {
  std::set<std::string> methods(allowed.begin(), allowed.end());
  if (methods.contains("GET")) methods.insert("HEAD");
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// On false the 405 answer has already been written, so the caller must return without writing
// more.
bool Allow(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed) {
  auto has = [&](std::string_view m) { return std::find(allowed.begin(), allowed.end(), m) != allowed.end(); };
  if (has(r.Method) || (r.Method == "HEAD" && has("GET"))) return true;
  MethodNotAllowed(w, allowed);
  return false;
}

void MethodNotAllowed(http::ResponseWriter& w, const std::vector<std::string>& allowed) {
  std::string value = AllowValue(allowed);
  // Has to precede Error, which sends the headers.
  w.Header().Set("Allow", value);
  Error(w, apperr::New("request.method_not_allowed").WithParams(apperr::MustParams({{"allowed", value}})));
}

// Rounds up to whole seconds so a client does not come back too early: 1.2 s gives 2, exactly 2 s
// stays 2. Zero and negative durations give 1.
std::string RetryAfterValue(std::chrono::nanoseconds d) {
  if (d <= std::chrono::seconds(1)) return "1";
  auto secs = (d.count() + 999'999'999) / 1'000'000'000;
  return std::to_string(secs);
}

void RetryAfter(http::ResponseWriter& w, std::chrono::nanoseconds d) {
  w.Header().Set("Retry-After", RetryAfterValue(d));
}

// Blank input sets no header. A status over 32 bytes or with other characters than SafeByte allows
// is logged, cut to 32 bytes, and not sent.
void ReleaseIntegrity(http::ResponseWriter& w, std::string_view status) {
  std::string_view s = text::TrimSpace(status);
  if (s.empty()) return;
  if (s.size() <= 32 &&
      std::all_of(s.begin(), s.end(), [](char c) { return SafeByte(static_cast<unsigned char>(c)); })) {
    w.Header().Set("X-Veltrano-Release-Integrity", std::string(s));
    return;
  }
  log::Error("response: release integrity status is not a token", log::String("status", std::string(s.substr(0, 32))));
}

}  // namespace veltrano::response
