/*
 * Turns away a request body that is too large, has the wrong media type or does not begin a JSON
 * object. Guard looks up the route by method and path and runs CheckRaw on a match, CheckJSON
 * otherwise; the next handler runs if no error comes back. CheckJSON has to read to find the first
 * byte, so it puts what it read back in front of the remainder. ReadChecked repeats that check for
 * Decode before reading the text, and MapDecodeError turns a decoding failure into a request code.
 */
#include "server/internal/httpapi/body/body.h"

#include <algorithm>

#include "base/http/mediatype.h"
#include "base/json/errors.h"
#include "base/text.h"

namespace veltrano::body {
namespace {

constexpr std::size_t kPeekBuffer = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error TooLarge(std::string_view code, std::int64_t limit, Error cause = {}) {
  auto e = apperr::New(std::string(code)).WithParams(apperr::MustParams({{"limit", limit}}));
  return cause ? e.Wrap(cause) : e;
}

Error UnsupportedJSON(Error cause) {
  return apperr::New("request.unsupported_media_type")
      .WithParams(apperr::MustParams({{"expected", "application/json"}}))
      .Wrap(cause);
}

// An unknown length (-1) counts as a body; a declared length of 0 or a missing reader means none.
bool HasBody(const http::Request& r) { return r.Body() != nullptr && r.ContentLength != 0; }

Error MatchMediaType(const http::Request& r, const std::vector<std::string>& allowed) {
  auto mt = http::ParseMediaType(r.Header.Get("Content-Type"));
  if (!mt.has_value()) return mt.error();
  for (const auto& entry : allowed) {
    std::string want = text::ToLowerASCII(text::TrimSpace(entry));
    if (want.ends_with('*')) {
      if (mt->type.starts_with(std::string_view(want).substr(0, want.size() - 1))) return {};
    } else if (mt->type == want) {
      return {};
    }
  }
  return errors::Errorf("body: media type %q is not allowed", mt->type);
}

// The declared length is tested first, so an oversized body gets the size code whatever its media
// type.
Error CheckRaw(http::Request& r, const RawPolicy& p) {
  std::int64_t limit = p.MaxBytes > 0 ? p.MaxBytes : kJSONLimit;
  std::string code = p.TooLargeCode.empty() ? "request.body_too_large" : p.TooLargeCode;
  if (r.ContentLength > limit) return TooLarge(code, limit);
  if (!HasBody(r)) return {};
  if (!p.MediaTypeAfterAuthentication) {
    if (Error err = MatchMediaType(r, p.MediaTypes)) return apperr::New("request.unsupported_media_type").Wrap(err);
  }
  // A length of -1 passes the test above, so the cap has to travel with the body and act as it is
  // read.
  r.SetBody(r.Body(), limit);
  return {};
}

}  // namespace

namespace {
// Serves the bytes looked at first, then the rest of the body.
class PrefixReader final : public http::Reader {
 public:
  PrefixReader(std::string prefix, std::shared_ptr<http::Reader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ < prefix_.size()) {
      // One call serves from the prefix or from the rest, not both: a 10-byte prefix read through
      // a 4-byte buffer gives 4, 4 and 2 bytes before rest_ is touched.
      std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    if (!rest_) return Fail(errors::kEOF);
    return rest_->Read(buf);
  }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  std::shared_ptr<http::Reader> rest_;
};
}  // namespace

std::shared_ptr<http::Reader> Restitched(std::string prefix, std::shared_ptr<http::Reader> rest) {
  return std::make_shared<PrefixReader>(std::move(prefix), std::move(rest));
}

std::vector<RawPolicy> APIRawBodies() {
  return {RawPolicy{.Method = "PUT",
                    .Path = "/api/v1/account/avatar",
                    .MaxBytes = 2097152,
                    .MediaTypes = {"application/octet-stream", "image/*"},
                    .TooLargeCode = "media.too_large",
                    .MediaTypeAfterAuthentication = true}};
}

Error CheckJSON(http::Request& r) {
  if (r.ContentLength > kJSONLimit) return TooLarge("request.body_too_large", kJSONLimit);
  if (!HasBody(r)) return {};
  r.SetBody(r.Body(), kJSONLimit);
  std::string seen;
  std::size_t first = 0;
  char buf[kPeekBuffer];
  // Reads on until a byte that is not blank turns up; first keeps its place between rounds, so a
  // blank is stepped over once.
  while (true) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n.has_value()) {
      // The end of the body arrives here too. A body of blanks alone is put back and passes with
      // no look at its Content-Type, while running into the cap is refused.
      r.SetBody(Restitched(seen, r.Body()));
      if (errors::As<http::MaxBytesError>(n.error()) != nullptr)
        return TooLarge("request.body_too_large", kJSONLimit, n.error());
      return {};  // an empty or unreadable body is the decoder's concern
    }
    seen.append(buf, *n);
    while (first < seen.size() && IsSpace(seen[first])) ++first;
    if (first < seen.size()) break;
  }
  // Put back before the verdicts below, so the body is whole again even when they refuse it. The
  // media type is judged ahead of the first byte: "[1]" sent as text/plain is an unsupported type,
  // not a non-object.
  r.SetBody(Restitched(seen, r.Body()));
  auto mt = http::ParseMediaType(r.Header.Get("Content-Type"));
  if (!mt.has_value()) return UnsupportedJSON(mt.error());
  if (mt->type != "application/json")
    return UnsupportedJSON(errors::Errorf("body: media type %q is not JSON", mt->type));
  if (seen[first] != '{') return apperr::New("request.body_not_object").Wrap(errors::New("body: not a JSON object"));
  return {};
}

Error RawMediaType(const http::Request& r, const RawPolicy& policy) {
  if (!HasBody(r)) return {};
  if (Error err = MatchMediaType(r, policy.MediaTypes)) return apperr::New("request.unsupported_media_type").Wrap(err);
  return {};
}

http::Middleware Guard(std::vector<RawPolicy> table, Refuse refuse) {
  auto shared = std::make_shared<const std::vector<RawPolicy>>(std::move(table));
  return [shared, refuse](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([shared, refuse, next](http::ResponseWriter& w, http::Request& r) {
      const std::string& path = r.URL.Path;
      // Paths must be equal: the avatar path with a trailing slash finds no row and is held to the
      // JSON rules.
      auto row = std::find_if(shared->begin(), shared->end(),
                              [&](const RawPolicy& p) { return p.Method == r.Method && p.Path == path; });
      Error err = row != shared->end() ? CheckRaw(r, *row) : CheckJSON(r);
      if (err) {
        refuse(w, err);
        return;
      }
      next->ServeHTTP(w, r);
    });
  };
}

bool AcceptsEventStream(const http::Header& h) {
  auto lines = h.Values("Accept");
  if (lines.empty()) return false;
  std::string_view rest = lines.front();
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma, npos makes substr take all that is left, so the last entry is
    // tested before the loop ends.
    auto mt = http::ParseMediaType(text::TrimSpace(rest.substr(0, comma)));
    if (mt.has_value() && mt->type == "text/event-stream") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool IsEventStream(const http::Header& h) {
  auto mt = http::ParseMediaType(h.Get("Content-Type"));
  return mt.has_value() && mt->type == "text/event-stream";
}

namespace detail {

Result<std::string> ReadChecked(http::Request& r) {
  if (Error err = CheckJSON(r)) return Fail(err);
  if (!HasBody(r)) return std::string();
  auto text = r.ReadAll();
  if (!text.has_value()) {
    // The limit comes from the error, so the answer names the cap that was hit.
    if (const auto* mb = errors::As<http::MaxBytesError>(text.error()))
      return Fail(TooLarge("request.body_too_large", mb->Limit, text.error()));
    return Fail(apperr::New("request.malformed_json").Wrap(text.error()));
  }
  return text;
}

json::DecodeOptions StrictOptions() {
  json::DecodeOptions o;
  // Lets a stray closing brace follow the object, as in {"name":"a"}}, while a second value is
  // still refused.
  o.parse.trailing = json::Trailing::kCloseEnds;
  o.parse.max_bytes = kJSONLimit;
  o.disallow_unknown_fields = true;
  return o;
}

bool Blank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

Error MapDecodeError(const Error& err) {
  auto invalid = [&](const std::string& name) {
    auto e = apperr::New("request.invalid_parameter");
    // The parameter is named only when LookupField knows it: page is reported by name, pageSize
    // gives the code without params.
    if (auto f = apperr::LookupField(name)) e = e.WithParams(apperr::ParameterParam(f->String()));
    return Error(e.Wrap(err));
  };
  if (errors::Is(err, json::kErrTooLarge)) return TooLarge("request.body_too_large", kJSONLimit, err);
  if (errors::Is(err, json::kErrTrailingData))
    return apperr::New("request.malformed_json").Wrap(errors::New("the body carries more than one JSON value"));
  if (errors::As<json::SyntaxError>(err) != nullptr) return apperr::New("request.malformed_json").Wrap(err);
  if (const auto* u = errors::As<json::UnknownFieldError>(err)) return invalid(u->Field());
  if (const auto* t = errors::As<json::UnmarshalTypeError>(err)) {
    if (t->Path().empty()) return apperr::New("request.body_not_object").Wrap(err);
    return invalid(t->Field());
  }
  return apperr::New("request.malformed_json").Wrap(err);
}

}  // namespace detail
}  // namespace veltrano::body
