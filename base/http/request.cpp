// Requests, bodies, the response controller, the small standard answers and in-process serving.
#include <algorithm>
#include <cstring>
#include <ranges>

#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/net/ip.h"
#include "base/panic.h"

namespace veltrano::http {

namespace {

class StringReaderImpl : public Reader {
 public:
  explicit StringReaderImpl(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Comes before the buffer's size is looked at, so an exhausted or empty reader reports EOF
    // even for an empty buffer.
    if (pos_ >= data_.size()) return Fail(errors::kEOF);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// http.MaxBytesReader: the bytes up to the cap, then a MaxBytesError for good.
class CappedReader : public Reader {
 public:
  // limit must not be negative, as the unsigned arithmetic in Read relies on it; SetBody wraps a
  // body only when that holds.
  CappedReader(std::shared_ptr<Reader> inner, std::int64_t limit)
      : inner_(std::move(inner)), limit_(limit), left_(limit) {}
  // Asks for up to one byte more than is left, to tell a body of exactly the limit from a longer
  // one. With a limit of 5 and a longer body, a large buffer requests 6 bytes; if 6 arrive, 5 are
  // handed out and the next Read fails with MaxBytesError.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (err_) return Fail(err_);
    if (buf.empty()) return 0;
    std::size_t want = buf.size();
    if (static_cast<std::uint64_t>(want) > static_cast<std::uint64_t>(left_) + 1)
      want = static_cast<std::size_t>(left_) + 1;
    auto n = inner_->Read(buf.first(want));
    // Inner errors, EOF included, pass through without being stored; err_ is kept for the exceeded
    // limit.
    if (!n) return n;
    if (static_cast<std::int64_t>(*n) <= left_) {
      left_ -= static_cast<std::int64_t>(*n);
      return n;
    }
    // The surplus byte may sit in buf, but the returned count leaves it out.
    std::size_t give = static_cast<std::size_t>(left_);
    left_ = 0;
    err_ = MakeError<MaxBytesError>(limit_);
    // With the allowance already used up there is nothing to hand out, so the error shows at once
    // instead of a read of zero bytes.
    if (give == 0) return Fail(err_);
    return give;
  }

 private:
  std::shared_ptr<Reader> inner_;
  std::int64_t limit_;
  std::int64_t left_;
  Error err_;
};

// Encodes byte by byte, so the UTF-8 pair C3 A9 becomes "%C3%A9". ASCII stays as it is, '%'
// included, which keeps existing escapes intact.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would pass the test below 0x80 and go out unescaped.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper-cases s but not prefix, so prefix must already be in upper case, as the entries of kHTML
// are.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// Escapes both kinds of quote, so the result fits inside an attribute such as the href in
// Redirect. Input is walked once, so the '&' of an inserted entity is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace internal {

// Decodes all or nothing: "a%20b" gives "a b", but one bad escape, as in "a%20b%zz", returns the
// whole input undecoded. A '+' stays a '+'.
std::string PathUnescapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Digits missing at the end count as invalid, so "%4" returns the input without reading past
    // it.
    int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::string(s);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "admin.example.org:8080" gives "admin.example.org"; a value that SplitHostPort rejects comes
// back unchanged.
std::string StripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  auto hp = net::SplitHostPort(h);
  if (!hp) return std::string(h);
  return hp->host;
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

}  // namespace internal

std::shared_ptr<Reader> StringReader(std::string data) { return std::make_shared<StringReaderImpl>(std::move(data)); }

// Exactly max bytes are accepted; on an error what was read so far is dropped. A negative max is
// no "unlimited" switch here, unlike the limit of SetBody: it refuses the first successful read.
Result<std::string> ReadAll(Reader& r, std::int64_t max) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) return out;
      return Fail(n.error());
    }
    // Checked before appending, so out never grows past max.
    if (static_cast<std::int64_t>(out.size() + *n) > max) return Fail(MakeError<MaxBytesError>(max));
    out.append(buf, *n);
  }
}

Request::Request() : body_(StringReader("")) {}

Request Request::WithContext(::veltrano::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

Result<std::size_t> Request::Read(std::span<char> buf) {
  if (!body_) return Fail(errors::kEOF);
  return body_->Read(buf);
}

// A null body reads as an empty string. The cap given to SetBody and max apply independently, so
// the smaller one ends the read.
Result<std::string> Request::ReadAll(std::int64_t max) {
  if (!body_) return std::string();
  return http::ReadAll(*body_, max);
}

// A negative limit leaves the reader uncapped, while 0 permits no body bytes. A null body is
// stored as it is and reads as empty.
void Request::SetBody(std::shared_ptr<Reader> body, std::int64_t limit) {
  if (body && limit >= 0) body = std::make_shared<CappedReader>(std::move(body), limit);
  body_ = std::move(body);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return "";
}

// Replaces an existing value instead of adding a second entry, because PathValue stops at the
// first match.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::optional<Cookie> Request::GetCookie(std::string_view name) const {
  for (auto& c : Cookies())
    if (c.Name == name) return c;
  return std::nullopt;
}

// Panics on a target that does not parse, so it suits targets the caller controls. Host and
// RemoteAddr get fixed placeholder values unless the target names a host.
Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  auto u = net::ParseRequestURI(target);
  if (!u) Panicf("invalid NewRequest arguments; %v", u.error());
  Request r;
  r.Method = method.empty() ? "GET" : std::string(method);
  r.URL = std::move(*u);
  r.RequestURI = std::string(target);
  r.Host = r.URL.Host.empty() ? "example.com" : r.URL.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  // Must precede the move of body into the reader below, after which its size is unspecified.
  r.ContentLength = static_cast<std::int64_t>(body.size());
  if (target.starts_with("https://")) {
    TlsState tls;
    tls.Version = 0x0304;
    tls.HandshakeComplete = true;
    tls.ServerName = r.URL.Hostname();
    r.TLS = tls;
  }
  r.SetBody(StringReader(std::move(body)));
  return r;
}

// Goes from the outermost writer inwards and stops at the first that can flush. On each writer
// FlushErrorer is tried first, since a plain Flush cannot report a failure.
Error ResponseController::Flush() {
  for (ResponseWriter* w = w_; w != nullptr;) {
    if (auto* f = dynamic_cast<FlushErrorer*>(w)) return f->FlushError();
    if (auto* f = dynamic_cast<Flusher*>(w)) {
      f->Flush();
      return {};
    }
    auto* u = dynamic_cast<Unwrapper*>(w);
    w = u ? u->Unwrap() : nullptr;
  }
  return kErrNotSupported;
}

Result<std::shared_ptr<Conn>> ResponseController::Hijack() {
  if (auto* h = Find<Hijacker>(w_)) return h->Hijack();
  return Fail(kErrNotSupported);
}

Error ResponseController::SetWriteDeadline(Clock::time_point t) {
  if (auto* d = Find<WriteDeadliner>(w_)) return d->SetWriteDeadline(t);
  return kErrNotSupported;
}

Error ResponseController::SetReadDeadline(Clock::time_point t) {
  if (auto* d = Find<ReadDeadliner>(w_)) return d->SetReadDeadline(t);
  return kErrNotSupported;
}

// Wraps from last to first, so that the first middleware ends up outermost: {A, B} around h gives
// A(B(h)).
std::shared_ptr<Handler> Chain(std::shared_ptr<Handler> h, const std::vector<Middleware>& middleware) {
  for (const auto& m : std::views::reverse(middleware)) h = m(std::move(h));
  return h;
}

void WriteError(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.Header();
  // A length set for the intended answer would not fit the error text. The header changes have to
  // come before WriteHeader, which settles them.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(msg) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", kStatusNotFound); }

std::shared_ptr<Handler> NotFoundHandler() { return MakeHandler(NotFound); }

// A target without scheme and host is resolved against the request's path and cleaned: "c?x=/../y"
// on /a/b becomes "/a/c?x=/../y". Other targets keep their form, apart from the escaping of
// non-ASCII bytes in Location.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  if (auto u = net::ParseURL(url); u && u->Scheme.empty() && u->Host.empty()) {
    std::string oldpath = r.URL.Path.empty() ? "/" : r.URL.Path;
    if (url.empty() || url[0] != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    std::string query;
    // The query is set aside so that cleaning cannot alter dots or slashes in it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered across the cleaning and restored if lost; otherwise a redirect from /tree to
    // /tree/ could point back at itself.
    const bool trailing = !url.empty() && url.back() == '/';
    url = internal::PathClean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  auto& h = w.Header();
  // Taken before the header is touched: a type set by the caller means that neither the HTML type
  // nor the link body is added.
  const bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_ct && r.Method == "GET")
    (void)w.Write("<a href=\"" + HTMLEscape(url) + "\">" + StatusText(code) + "</a>.\n\n");
}

std::shared_ptr<Handler> RedirectHandler(std::string url, int code) {
  return MakeHandler([url = std::move(url), code](ResponseWriter& w, Request& r) { Redirect(w, r, url, code); });
}

// Looks at no more than 512 bytes, and the first match wins: HTML and XML after leading
// whitespace, then fixed signatures, then WebP, then text or binary by control bytes. Empty data
// ends as text/plain.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // The test against 0 is needed because strchr also finds the terminating NUL, which would make a
  // zero byte count as whitespace.
  std::size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  std::string_view trimmed = data.substr(ws);
  static const char* kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* sig : kHTML) {
    std::size_t n = std::strlen(sig);
    // The tag must end right after the name: "<br>" matches "<BR", while "<article>" is not taken
    // for "<A" because an 'r' follows.
    if (HasPrefixFold(trimmed, sig) && trimmed.size() > n && (trimmed[n] == ' ' || trimmed[n] == '>'))
      return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  static const Sig kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
  };
  // Compared with data, not trimmed, so a signature must start at the first byte: " %PDF-" ends up
  // as plain text.
  for (const auto& s : kExact)
    if (data.starts_with(s.prefix)) return s.type;
  // Bytes 4 to 7 of a RIFF file hold its length, so the form type starts at 8; 14 is that offset
  // plus the six characters compared.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Tab, LF, FF, CR and ESC pass as text, and so do bytes from 0x80 up, which keeps UTF-8 out of
  // the binary type.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The first final code settles the answer and later ones are ignored. Codes of 1xx except 101 are
// merely noted, so a final code can still follow them.
void ResponseRecorder::WriteHeader(int code) {
  // Comes before the WroteHeader test, so an invalid code panics even after the answer has
  // started.
  if (code < 100 || code > 999) Panicf("invalid WriteHeader code %v", code);
  if (WroteHeader) return;
  if (code >= 100 && code <= 199 && code != 101) {
    Informational.push_back(code);
    return;
  }
  WroteHeader = true;
  Code = code;
  // A snapshot: later changes to header_ do not show in HeaderMap.
  HeaderMap = header_;
}

Result<std::size_t> ResponseRecorder::Write(std::string_view data) {
  if (!WroteHeader) {
    // Has to run before WriteHeader copies the header. A handler that calls WriteHeader itself
    // therefore gets no detected type.
    if (!header_.Has("Content-Type") && !header_.Has("Transfer-Encoding") && !data.empty())
      header_.Set("Content-Type", DetectContentType(data));
    WriteHeader(200);
  }
  Body.append(data);
  return data.size();
}

void ResponseRecorder::Flush() {
  if (!WroteHeader) WriteHeader(200);
  Flushed = true;
}

namespace {

// Private, so that nothing outside these two functions can mark a request as coming from within.
const ContextKey<bool> kInProcessKey;

// The sink seen by the handler: it notes whether the answer started and passes flushes on.
class streamWriter final : public ResponseWriter, public Flusher, public Unwrapper {
 public:
  explicit streamWriter(ResponseWriter& sink) : sink_(sink) {}
  ::veltrano::http::Header& Header() override { return sink_.Header(); }
  void WriteHeader(int code) override {
    // A lone 103, for example, does not start the answer, so ServeInProcessStream still adds the
    // implied 200.
    if (code >= 200 || code == 101) started_ = true;
    sink_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    started_ = true;
    return sink_.Write(data);
  }
  void Flush() override {
    // Without a Flusher behind the sink nothing is sent, so the answer does not count as started.
    if (auto* f = ResponseController::Find<Flusher>(&sink_)) {
      f->Flush();
      started_ = true;
    }
  }
  ResponseWriter* Unwrap() override { return &sink_; }
  bool started() const { return started_; }

 private:
  ResponseWriter& sink_;
  bool started_ = false;
};

}  // namespace

bool InProcess(const ::veltrano::Context& ctx) {
  const bool* mark = ctx.Value(kInProcessKey);
  return mark != nullptr && *mark;
}

// Runs the handler on the calling thread, with a context that is marked for InProcess and
// cancelled when the handler ends. After a panic the sink keeps whatever was already written.
Error ServeInProcessStream(Handler& h, Request r, ResponseWriter& sink) {
  auto [ctx, cancel] = WithCancel(WithValue(r.Context(), kInProcessKey, true));
  r.SetContext(ctx);
  streamWriter w(sink);
  auto caught = Guard([&] { h.ServeHTTP(w, r); });
  // Reached after a panic too, because Guard catches it.
  cancel();
  if (caught) {
    // A deliberate abort is returned bare, so that callers can compare it with kErrAbortHandler;
    // other panics become a descriptive error.
    if (const auto* e = std::any_cast<Error>(&caught->value); e && *e == kErrAbortHandler) return *e;
    return errors::Errorf("http: panic serving in-process %s %s: %s", r.Method, r.URL.Path, caught->text);
  }
  if (!w.started()) w.WriteHeader(200);
  return {};
}

Result<ResponseRecorder> ServeInProcess(Handler& h, Request r) {
  ResponseRecorder rec;
  // On failure the partial recording is dropped, and the caller gets the error alone.
  if (Error err = ServeInProcessStream(h, std::move(r), rec)) return Fail(err);
  return rec;
}

}  // namespace veltrano::http
