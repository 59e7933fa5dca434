// The HTTP handler model: requests, response writers with optional capabilities, handlers and
// middleware. Nothing here depends on the server's transport, so handlers run the same over the
// network and in process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/net/url.h"

namespace veltrano::http {

inline const Error kErrServerClosed = errors::New("http: Server closed");
inline const Error kErrHijacked = errors::New("http: connection has been hijacked");
inline const Error kErrBodyNotAllowed = errors::New("http: request method or response status code does not allow body");
inline const Error kErrContentLength = errors::New("http: wrote more than the declared Content-Length");
inline const Error kErrNotSupported = errors::New("feature not supported");
inline const Error kErrBodyReadAfterClose = errors::New("http: invalid Read on closed Body");
// A handler panics with this value to end its connection quietly (no log, no answer).
inline const Error kErrAbortHandler = errors::New("net/http: abort Handler");
// A read or write passed its deadline.
inline const Error kErrTimeout = errors::New("i/o timeout");
// A handler wrote after its time budget had been answered in its place.
inline const Error kErrHandlerTimeout = errors::New("http: Handler timeout");

// A body grew past its cap ("*http.MaxBytesError"): "http: request body too large".
class MaxBytesError : public ErrorNode {
 public:
  explicit MaxBytesError(std::int64_t limit) : Limit(limit) {}
  std::string Message() const override { return "http: request body too large"; }
  std::string TypeName() const override { return "*http.MaxBytesError"; }
  std::int64_t Limit;
};

// A byte stream; Read gives errors::kEOF at the end.
using Reader = io::Reader;

// A reader over a string held in memory.
std::shared_ptr<Reader> StringReader(std::string data);
// Reads r to its end; more than max bytes fails with a MaxBytesError.
Result<std::string> ReadAll(Reader& r, std::int64_t max = INT64_MAX);

// The TLS state of a connection.
struct TlsState {
  std::uint16_t Version = 0;                  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  std::string CipherSuite;                    // OpenSSL's name of the suite
  std::string ServerName;                     // the name the client asked for (SNI)
  std::string NegotiatedProtocol;             // ALPN, "" when none
  std::vector<std::string> PeerCertificates;  // DER, leaf first; empty without a client certificate
  bool HandshakeComplete = false;
};

// An incoming request (on the server and in process).
class Request {
 public:
  Request();

  std::string Method = "GET";
  net::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  ::veltrano::http::Header Header;
  // The host the request is for (from the Host header or an absolute target), with port if given.
  std::string Host;
  // The declared length; -1 when unknown (chunked).
  std::int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // The request target as sent on the request line.
  std::string RequestURI;
  // "ip:port" of the peer.
  std::string RemoteAddr;
  std::optional<TlsState> TLS;
  // True when the connection closes after this request.
  bool Close = false;
  // The router pattern that matched, "" when none.
  std::string Pattern;

  // Ends when the client goes away, the server closes or the handler returns.
  const ::veltrano::Context& Context() const { return ctx_; }
  // A copy sharing the body, with ctx as its context.
  Request WithContext(::veltrano::Context ctx) const;
  void SetContext(::veltrano::Context ctx) { ctx_ = std::move(ctx); }

  // Reads the body; errors::kEOF at its end, a MaxBytesError once it grows past the cap.
  Result<std::size_t> Read(std::span<char> buf);
  // The rest of the body; fails with a MaxBytesError past the server's cap or past max.
  Result<std::string> ReadAll(std::int64_t max = INT64_MAX);
  // Replaces the body; limit caps it (negative for none).
  void SetBody(std::shared_ptr<Reader> body, std::int64_t limit = -1);
  const std::shared_ptr<Reader>& Body() const { return body_; }

  // The value of a router wildcard, "" when the pattern has none of that name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  std::vector<Cookie> Cookies() const { return ParseCookieHeader(Header); }
  std::optional<Cookie> GetCookie(std::string_view name) const;

 private:
  ::veltrano::Context ctx_;
  std::shared_ptr<Reader> body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Builds an in-memory request for tests and in-process serving; panics on a malformed target, as
// httptest.NewRequest does. A target without a host gets the Host "example.com".
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// Writes an answer. The header map may be changed until WriteHeader (or the first Write).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual ::veltrano::http::Header& Header() = 0;
  // The first call with 101 or a code of 200 and above sends the status line and headers; other 1xx
  // codes send an interim answer and may be followed by more. Later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Body bytes; writes WriteHeader(200) first when no status was sent.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// Optional capabilities, found by dynamic_cast (through Unwrap chains, see ResponseController).
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ResponseWriter* Unwrap() = 0;
};
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};
class FlushErrorer {
 public:
  virtual ~FlushErrorer() = default;
  virtual Error FlushError() = 0;
};
class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  // A zero time point clears the deadline.
  virtual Error SetWriteDeadline(Clock::time_point t) = 0;
};
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual Error SetReadDeadline(Clock::time_point t) = 0;
};

// A raw connection, taken over from the server by Hijack.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes the server had read ahead come first; errors::kEOF at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes all of data.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  virtual Error Close() = 0;
  virtual Error SetReadDeadline(Clock::time_point t) = 0;
  virtual Error SetWriteDeadline(Clock::time_point t) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Hands the connection over: the server neither writes to it nor closes it afterwards.
  virtual Result<std::shared_ptr<Conn>> Hijack() = 0;
};

// Reaches a writer's capabilities through its Unwrap chain (http.ResponseController); each call
// fails with kErrNotSupported when no writer in the chain offers it.
class ResponseController {
 public:
  explicit ResponseController(ResponseWriter& w) : w_(&w) {}
  Error Flush();
  Result<std::shared_ptr<Conn>> Hijack();
  Error SetWriteDeadline(Clock::time_point t);
  Error SetReadDeadline(Clock::time_point t);

  // The first writer in the chain (w itself first) that is a T, or nullptr; at most 64 steps.
  template <class T>
  static T* Find(ResponseWriter* w) {
    for (int i = 0; w != nullptr && i < 64; ++i) {
      if (auto* t = dynamic_cast<T*>(w)) return t;
      auto* u = dynamic_cast<Unwrapper*>(w);
      if (u == nullptr) return nullptr;
      w = u->Unwrap();
    }
    return nullptr;
  }

 private:
  ResponseWriter* w_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFn = std::function<void(ResponseWriter&, Request&)>;

// A handler made of a function.
class HandlerFunc : public Handler {
 public:
  explicit HandlerFunc(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

// A middleware wraps the next handler.
using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;
// h wrapped so that the first middleware is the outermost.
std::shared_ptr<Handler> Chain(std::shared_ptr<Handler> h, const std::vector<Middleware>& middleware);

// Writes a plain-text error answer: Content-Type text/plain, nosniff, the status and msg plus "\n".
void WriteError(ResponseWriter& w, std::string_view msg, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
std::shared_ptr<Handler> NotFoundHandler();
// Redirects to url (made absolute against the request path when relative) with code.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
std::shared_ptr<Handler> RedirectHandler(std::string url, int code);

// http.DetectContentType, reduced to the signatures this system serves and receives: HTML, XML, PDF,
// PNG, JPEG, GIF, WEBP, ZIP, gzip, UTF-8 text; otherwise "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The five characters of HTML replaced by character references (html.EscapeString).
std::string HTMLEscape(std::string_view s);

// A response writer that records the answer in memory (httptest.ResponseRecorder).
class ResponseRecorder : public ResponseWriter, public Flusher {
 public:
  ::veltrano::http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  void Flush() override;

  int Code = 200;
  // The header as it was when the answer started (later changes by the handler are not sent).
  ::veltrano::http::Header HeaderMap;
  std::string Body;
  bool Flushed = false;
  bool WroteHeader = false;
  // Interim (1xx) statuses in the order they were sent.
  std::vector<int> Informational;

 private:
  ::veltrano::http::Header header_;
};

// Runs h on r in this thread without any network and gives back the recorded answer. A panic in the
// handler becomes an error (kErrAbortHandler is passed through as the cause).
Result<ResponseRecorder> ServeInProcess(Handler& h, Request r);

// Runs h on r in this thread and hands the answer to sink as the handler writes it: the status and
// headers at the first write, each body chunk at once, a flush through to the sink when it is a
// Flusher. The answer starts with 200 when the handler wrote nothing. A panic becomes an error as in
// ServeInProcess; by then part of the answer may have reached the sink.
[[nodiscard]] Error ServeInProcessStream(Handler& h, Request r, ResponseWriter& sink);

// True for a request that ServeInProcess or ServeInProcessStream delivers; no listener sets it.
bool InProcess(const ::veltrano::Context& ctx);

}  // namespace veltrano::http
