// The client over libcurl: one easy handle per exchange on its own multi handle (so that a context
// can wake and abort it at once), connections shared between exchanges through a share handle.
#include "base/http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/net/ip.h"
#include "base/secret.h"
#include "base/text.h"

namespace veltrano::http {

namespace {

// Transport failures keep their text and chain and mark what failed, so callers can tell a network or
// name-resolution failure from a defect.
class NetError final : public ErrorNode, public NetworkOpError {
 public:
  // The wrapped error supplies both text and causes, so wrapping adds a type for callers to test
  // without changing the message or hiding what errors::Is can find below it.
  explicit NetError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Text(); }
  std::string TypeName() const override { return "*net.OpError"; }
  std::vector<Error> Causes() const override { return errors::Causes(err_); }

 private:
  Error err_;
};

class LookupError final : public ErrorNode, public NameResolutionError {
 public:
  explicit LookupError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Text(); }
  std::string TypeName() const override { return "*net.DNSError"; }
  std::vector<Error> Causes() const override { return errors::Causes(err_); }

 private:
  Error err_;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl takes both bounds in one long, the minimum in the low bits and the maximum in the high
// ones. Setup therefore calls this twice and joins the results with a bitwise or.
long CurlVersion(TlsVersion v, bool max) {
  if (max) return v == TlsVersion::kTLS13 ? CURL_SSLVERSION_MAX_TLSv1_3 : CURL_SSLVERSION_MAX_TLSv1_2;
  return v == TlsVersion::kTLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
}

void GlobalInit() {
  // curl's global setup has to happen once, before other curl calls; call_once makes transports
  // built at the same moment on several threads wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The status code at the front of a status text ("404 Not Found"), or 0.
int StatusOf(std::string_view status) {
  // Reads three digits from the left: "404 Not Found" goes 4, 40, 404. A shorter text or a
  // non-digit among the first three gives 0, which callers treat as no status.
  if (status.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return 0;
    code = code * 10 + (status[i] - '0');
  }
  return code;
}

// A declared Content-Length, or -1 when there is none usable (or the body is chunked).
std::int64_t DeclaredLength(const Header& h) {
  // At most 18 digits are accepted, which fits a signed 64-bit value, so strtoll cannot overflow.
  // A length beside Transfer-Encoding is ignored because the encoding then decides where the body
  // ends.
  if (h.Has("Transfer-Encoding")) return -1;
  const std::string cl = h.Get("Content-Length");
  if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtoll(cl.c_str(), nullptr, 10);
}

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  const TransportOptions* opt = nullptr;
  const Context* ctx = nullptr;
  ClientResponse resp;
  bool in_header_block = false;
  bool head = false;              // a HEAD request: no body follows any answer
  std::int64_t header_bytes = 0;  // of the answer being read
  bool header_too_large = false;
  bool header_done = false;  // the final answer's header is complete; the body follows
  std::int64_t body_limit = -1;
  bool truncate = false;
  bool too_large = false;
  bool cut = false;  // the body was cut at a truncating limit
  Error dial_err;
  std::string dial_addr;
  std::string dial_target;  // "host:port" of the URL, for the Dial hook
  CURL* easy = nullptr;
  bool https = false;
  bool stream = false;  // the body is handed to a reader as it arrives, without a limit
  // Whether curl may send the request again after a reused connection died without an answer; a
  // request that may change something there is never sent twice.
  bool replayable = true;
  int attempts = 0;
  bool resend_refused = false;

  // Called at the blank line that ends the final answer's header.
  bool ChooseBodyLimit() {
    // Set before anything can fail, because Outcome and RoundTrip use it to tell a failure of the
    // body from one that came before the answer's head. Returning false makes OnHeader abort the
    // transfer.
    header_done = true;
    if (stream) return true;
    body_limit = opt->MaxResponseBytes;
    truncate = false;
    const int status = StatusOf(resp.Status);
    if (opt->ResponseBodyLimit) {
      // The hook sees the status and the complete header. A negative Max keeps the general limit,
      // while its Truncate choice applies either way.
      BodyLimit l = opt->ResponseBodyLimit(*ctx, status, resp.Header);
      if (l.Max >= 0) body_limit = l.Max;
      truncate = l.Truncate;
    }
    // A HEAD, 204 or 304 answer may declare a length without sending a body, so its Content-Length
    // must not trip the limit. Otherwise a declared 5000 against a limit of 1000 fails here,
    // before body bytes are read. A truncating limit skips this test, as a long body is then
    // acceptable.
    const bool bodyless = head || status == 204 || status == 304;
    if (!truncate && !bodyless && body_limit >= 0 && DeclaredLength(resp.Header) > body_limit) {
      too_large = true;
      return false;
    }
    return true;
  }

  // curl calls this once per complete header line, and a return value other than the line's size
  // aborts the transfer. A status line resets the collected header, named lines are added to it,
  // and the blank line closes the block.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // Reads the negotiated version at the first status line and keeps it; a value of 0 means it
      // is not known yet.
      if (ex->https && ex->resp.TLSVersion == 0) {
        // The session is only reachable while the transfer runs.
        curl_tlssessioninfo* info = nullptr;
        if (curl_easy_getinfo(ex->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->backend == CURLSSLBACKEND_OPENSSL && info->internals)
          ex->resp.TLSVersion = static_cast<std::uint16_t>(SSL_version(static_cast<SSL*>(info->internals)));
      }
      // A new answer (an interim 1xx, or the next one after it): start over.
      ex->resp.Header.clear();
      // The size cap applies to one answer at a time, so an interim 1xx does not use up the
      // allowance of the final one.
      ex->header_bytes = 0;
      std::string_view rest = line;
      auto sp = rest.find(' ');
      // "HTTP/1.1 404 Not Found" gives Proto "HTTP/1.1" and Status "404 Not Found". A line without
      // a space leaves Status empty.
      ex->resp.Proto = Trim(rest.substr(0, sp));
      ex->resp.Status = sp == std::string_view::npos ? "" : Trim(rest.substr(sp + 1));
      ex->in_header_block = true;
    }
    ex->header_bytes += static_cast<std::int64_t>(line.size());
    if (ex->opt->MaxResponseHeaderBytes > 0 && ex->header_bytes > ex->opt->MaxResponseHeaderBytes) {
      ex->header_too_large = true;
      return 0;  // aborts the transfer
    }
    if (line.starts_with("HTTP/")) return size * n;
    std::string t = Trim(line);
    if (t.empty()) {
      ex->in_header_block = false;
      // An interim 1xx also ends with a blank line, so the body limit is chosen from status 200
      // upwards only.
      if (StatusOf(ex->resp.Status) >= 200 && !ex->ChooseBodyLimit()) return 0;
      return size * n;
    }
    auto colon = t.find(':');
    // Splits at the first colon, so a value may contain colons itself; a line without one is
    // skipped.
    if (colon != std::string::npos)
      ex->resp.Header.Add(Trim(std::string_view(t).substr(0, colon)), Trim(std::string_view(t).substr(colon + 1)));
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    std::size_t len = size * n;
    // For a stream, Body is a queue that CurlBody::Read drains, which is why no limit is applied
    // to it.
    if (ex->stream) {
      ex->resp.Body.append(data, len);
      return len;
    }
    const std::int64_t limit = ex->header_done ? ex->body_limit : ex->opt->MaxResponseBytes;
    // A body of exactly the limit passes. With a truncating limit of 10, 8 bytes held and 5
    // arriving, 13 exceeds 10, so 2 bytes are appended and cut is set. The transfer is then
    // aborted and Outcome reports success for it.
    if (limit >= 0 && static_cast<std::int64_t>(ex->resp.Body.size() + len) > limit) {
      if (ex->header_done && ex->truncate) {
        ex->resp.Body.append(data, static_cast<std::size_t>(limit) - ex->resp.Body.size());
        ex->cut = true;
      } else {
        ex->too_large = true;
      }
      return 0;  // aborts the transfer
    }
    ex->resp.Body.append(data, len);
    return len;
  }

  // Newer curl skips its connect() on this answer; the curl of Debian 12 calls connect() regardless,
  // which the kernel answers with success for a socket whose non-blocking connect has completed.
  static int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* ex = static_cast<Exchange*>(p);
    if (ex->opt->Dial) {
      // Starts out as a failure so that a throwing hook leaves a usable error behind. The
      // exception must be caught here, since it may not unwind through curl's C frames.
      Result<int> fd = Fail(errors::New("http: dial failed"));
      try {
        fd = ex->opt->Dial(*ex->ctx, "tcp", ex->dial_target);
      } catch (...) {
      }
      if (!fd) {
        // curl can only be told that no socket came back; the real cause waits in dial_err, which
        // Failure looks at before curl's own code.
        ex->dial_err = fd.error();
        return CURL_SOCKET_BAD;
      }
      // The descriptor now belongs to curl, which closes it together with the connection.
      // OnSockopt then tells curl that it is already connected.
      return *fd;
    }
    // The configured Unix socket is the one connection that names no address.
    if (addr->family == AF_UNIX && !ex->opt->UnixSocketPath.empty()) {
      return ::socket(addr->family, addr->socktype, addr->protocol);
    }
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
    } else {
      ex->dial_err = errors::New("http: unsupported address family");
      return CURL_SOCKET_BAD;
    }
    std::string address = net::JoinHostPort(host, std::to_string(port));
    // The policy is asked about the numeric address curl is about to connect to, after name
    // resolution, and again for a further address curl tries. A reused connection opens no socket,
    // so it does not come through here.
    if (ex->opt->ApproveDial) {
      Error err;
      try {
        err = ex->opt->ApproveDial(address);
      } catch (...) {
        err = errors::New("http: dial policy failed");
      }
      if (err) {
        ex->dial_err = err;
        ex->dial_addr = address;
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

// Lets a context end wake the multi handle; the handle is cleared before it is freed.
struct Waker {
  // Held both while waking and while Release clears the pointer, so a wake-up cannot reach a multi
  // handle that is being freed.
  std::mutex mu;
  CURLM* multi = nullptr;
};

// The connections (and TLS sessions) that exchanges share; cleaned up, closing its idle connections,
// once no exchange uses it any more.
struct Share {
  // The lock callbacks and their user data are set before data is shared, and the user data is
  // this object's address, which is why a Share cannot be copied or moved.
  explicit Share(bool share_sessions) {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (share_sessions) curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    // The mutexes are members, so they still exist while the cleanup runs and may call Lock and
    // Unlock. Each Transfer frees its easy handle before it drops its reference, so no handle is
    // attached by then.
    if (handle) curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // curl names the kind of data it wants to touch and gets that kind's own mutex. The requested
  // access mode is ignored, so readers exclude each other too.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Share*>(p)->locks[d].lock(); }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Share*>(p)->locks[d].unlock(); }

  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The replaceable CA pool of a transport, read as each new connection is set up.
struct PoolSlot {
  std::shared_ptr<const CertPool> Get() {
    // Hands out a shared pointer, so a caller can go on using the pool after the lock is gone even
    // if Set replaces it meanwhile.
    std::lock_guard lock(mu);
    return pool;
  }
  void Set(std::shared_ptr<const CertPool> p) {
    std::lock_guard lock(mu);
    pool = std::move(p);
  }
  std::mutex mu;
  std::shared_ptr<const CertPool> pool;
};

// The first verification failure of a connection's handshake. curl only reports one when OpenSSL's
// error queue happens to lead with it (a signature that fails against a CA of the same name does not),
// so the verify callback notes it; the note lives as long as the exchange or the connection needs it.
struct VerifyNote {
  std::atomic<long> result{X509_V_OK};
  void Record(long r) {
    // The exchange succeeds only while the value is still X509_V_OK, so the first failure stays
    // and later ones from the same handshake do not overwrite it.
    long expected = X509_V_OK;
    result.compare_exchange_strong(expected, r);
  }
};

// OpenSSL calls this when a TLS context is freed. It drops that context's share of the note;
// deleting null is harmless for a context that never got one.
void FreeNote(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<VerifyNote>*>(ptr);
}

int NoteIndex() {
  // One index serves the whole process, for curl's contexts as well as those of ClientHandshake.
  // The function-local static makes its creation happen once across threads.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeNote);
  return index;
}

int OnVerify(int ok, X509_STORE_CTX* store_ctx) {
  // The verdict is passed through unchanged on each path: this callback observes failures and does
  // not accept or reject a certificate itself.
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  if (auto* note = static_cast<std::shared_ptr<VerifyNote>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), NoteIndex())))
    (*note)->Record(X509_STORE_CTX_get_error(store_ctx));
  return ok;
}

// What the TLS context of a connection being made needs from its exchange.
struct TlsSetup {
  const TransportOptions* opt = nullptr;
  PoolSlot* pool = nullptr;
  // Shared because the connection can stay in the Share after its exchange has ended, and its TLS
  // context still refers to the note.
  std::shared_ptr<VerifyNote> note = std::make_shared<VerifyNote>();
};

// Puts the current pool's store into the TLS context of a connection being made, and the note of its
// verification.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* p) {
  auto* setup = static_cast<TlsSetup*>(p);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The set1 call takes a reference of its own to the store, so replacing the pool later does not
  // pull it away from this connection. Without a pool, the CA settings made in Setup stay in
  // force.
  if (auto pool = setup->pool->Get()) SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(pool->NativeStore()));
  if (setup->opt->VerifyTime)
    X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(ctx), std::chrono::system_clock::to_time_t(setup->opt->VerifyTime()));
  auto note = std::make_unique<std::shared_ptr<VerifyNote>>(setup->note);
  // The context takes over the heap-held pointer only if storing it succeeds, hence the release
  // after the check. Otherwise the unique_ptr frees it and the callback is not installed.
  if (SSL_CTX_set_ex_data(ctx, NoteIndex(), note.get()) == 1) {
    note.release();
    // Keeps the verify mode that curl has chosen and replaces just the callback.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &OnVerify);
  }
  return CURLE_OK;
}

// Runs once a connection (new or reused) is ready for the request: connect and TLS have succeeded. curl
// comes here again when it resends the request on a fresh connection.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  ex->resp.ConnectionObtained = true;
  // The first call counts 1 and passes. A second call means curl is sending the request again: a
  // GET passes, while a POST without an idempotency key is stopped before it goes out, and Failure
  // explains why.
  if (++ex->attempts > 1 && !ex->replayable) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The requests that may be sent again after a connection broke: the safe methods, or a request that
// names its own idempotency key.
bool Replayable(const ClientRequest& req) {
  // Method names are compared exactly as given, so a lower-case "get" does not count as
  // replayable.
  return req.Method == "GET" || req.Method == "HEAD" || req.Method == "OPTIONS" || req.Method == "TRACE" ||
         req.Header.Has("Idempotency-Key") || req.Header.Has("X-Idempotency-Key");
}

// The verify results of a certificate outside its validity period.
bool IsValidityFailure(long result) {
  return result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID;
}

}  // namespace

namespace {

// One exchange on its own multi handle, driven by whoever waits for it: RoundTrip to its end, a
// streamed body read by read.
struct Transfer {
  // The options are kept by reference and the context by value. The shared pointers keep the
  // connections and the pool slot in place even if the transport switches to a new share
  // meanwhile.
  Transfer(const TransportOptions& o, const Context& c, std::shared_ptr<Share> sh, std::shared_ptr<PoolSlot> p)
      : opt(o), ctx(c), share(std::move(sh)), pool(std::move(p)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { Release(); }

  // Prepares the easy handle for req; curl's callbacks point into this object, which stays put.
  Error Setup(const ClientRequest& req, bool streamed) {
    ex.stream = streamed;
    const std::string& body = req.Payload();
    body_size = static_cast<curl_off_t>(body.size());
    const std::string scheme = text::ToLowerASCII(req.URL.Scheme);
    // The comparison uses the lower-cased scheme, so "HTTPS" is accepted, while the error quotes
    // what the caller wrote.
    if (scheme != "http" && scheme != "https") return errors::Errorf("unsupported protocol scheme %q", req.URL.Scheme);
    if (req.URL.Host.empty()) return errors::New("http: no Host in request URL");
    const std::string url = req.URL.String();

    easy = curl_easy_init();
    // From here on Setup may return early without cleaning up: the destructor runs Release, which
    // frees whatever has been created so far.
    if (!easy) return errors::New("http: cannot create a curl handle");
    ex.opt = &opt;
    ex.ctx = &ctx;
    ex.head = req.Method == "HEAD";
    ex.replayable = Replayable(req);
    ex.resp.URL = req.URL;
    ex.easy = easy;
    ex.https = scheme == "https";

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share->handle);
    // Keeps curl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (opt.ProxyFromEnvironment) {
      // curl reads the proxy variables itself; the loopback names are added to the exceptions.
      std::string direct = "localhost,127.0.0.1,::1";
      for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
          direct = direct + "," + v;
          break;
        }
      }
      curl_easy_setopt(easy, CURLOPT_NOPROXY, direct.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
    }
    // With AttemptHTTP2, HTTP/2 is offered over TLS and plain http stays on 1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(opt.AttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    if (opt.AttemptHTTP2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 0L);
    if (opt.DisableTLSSessionCache) curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // curl takes this as seconds and does not reuse a connection that has been idle for longer.
    // Zero or less leaves curl's own default.
    if (opt.IdleConnTimeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.IdleConnTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to Follow, which needs to see each answer to apply cookies, header rules
    // and the caller's policy.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     CurlVersion(opt.MinTLSVersion, false) | CurlVersion(opt.MaxTLSVersion, true));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (opt.KeepAliveInterval.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.KeepAliveInterval.count()));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.KeepAliveInterval.count()));
    }
    // Two separate halves: the first option stops this exchange from taking an existing
    // connection, the second from leaving its own behind for others.
    if (opt.DisableKeepAlives) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // curl fills this buffer only when it has something to say. It is a member because Failure
    // reads it after the transfer has ended.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.ConnectTimeout.count()));
    if (ex.https) {
      tls.opt = &opt;
      tls.pool = pool.get();
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &tls);
    }
    if (pool->Get()) {
      // The pool's store replaces curl's: nothing else is loaded.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else if (!opt.RootCAPEM.empty()) {
      // CURL_BLOB_COPY makes curl take its own copy, so the local blob struct may go out of scope.
      // The const_cast is there because the struct has a plain void pointer.
      curl_blob blob{const_cast<char*>(opt.RootCAPEM.data()), opt.RootCAPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!opt.ClientCertPEM.empty()) {
      curl_blob cert{const_cast<char*>(opt.ClientCertPEM.data()), opt.ClientCertPEM.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(opt.ClientKeyPEM.data()), opt.ClientKeyPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (auto dl = ctx.Deadline()) {
      // Rounded up and held at 1 or more, because curl reads 0 as no time limit: 0.4 ms left
      // becomes 1, and so does a deadline that has already passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }

    // A GET that carries a body falls through to the last branch, where the method name is set by
    // hand so that the post fields do not turn it into a POST.
    if (req.Method == "GET" && body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      // These methods get a length even with an empty body, so an empty POST announces
      // Content-Length: 0. The size is given explicitly, which lets the body contain NUL bytes.
      if (!body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
    }

    // The caller's header as given; curl's own additions removed unless the caller set them.
    for (const auto& [k, vs] : req.Header) {
      for (const auto& v : vs) {
        std::string line = k;
        // curl sends a header without a value when it is written as "Name;", whereas "Name:" would
        // remove it.
        line += v.empty() ? ";" : ": ";
        line += v;
        // A line break inside a name or value would end the header line early and start another
        // one, so CR and LF become spaces.
        for (char& c : line)
          if (c == '\r' || c == '\n') c = ' ';
        headers = curl_slist_append(headers, line.c_str());
      }
    }
    if (!req.Host.empty()) headers = curl_slist_append(headers, ("Host: " + req.Host).c_str());
    // A name followed by a bare colon tells curl to leave out the header it would add itself. For
    // Expect this also avoids the pause in which curl waits for a 100 answer before sending a
    // larger body.
    if (!req.Header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (!req.Header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
    if (!req.Header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    // curl keeps the pointer to this list and does not copy it, so the list is freed in Release
    // after the easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);

    if (!opt.UnixSocketPath.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opt.UnixSocketPath.c_str());
    if (opt.Dial) {
      // The hook connects; curl gets a placeholder address for a name so that it never resolves it.
      const std::string host = req.URL.Hostname();
      std::string port = req.URL.Port();
      // The entry given to curl must match the host and port it will connect to, so a URL without
      // a port gets its scheme's default.
      if (port.empty()) port = scheme == "https" ? "443" : "80";
      ex.dial_target = net::JoinHostPort(host, port);
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Exchange::OnSockopt);
      // An IP literal needs no lookup, so it gets no entry.
      if (!net::ParseAddr(host)) {
        resolve = curl_slist_append(resolve, (host + ":" + port + ":127.0.0.1").c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
      }
    } else if (opt.Resolve) {
      const std::string host = req.URL.Hostname();
      if (!net::ParseAddr(host)) {
        // The hook runs inside Setup on the calling thread, before the transfer starts. Its
        // failure and an empty result both become a LookupError, returned without a TransportError
        // around it.
        auto addrs = opt.Resolve(ctx, host);
        if (!addrs) {
          return MakeError<LookupError>(errors::Errorf("dial tcp: lookup %s: %w", host, addrs.error()));
        }
        if (addrs->empty()) {
          return MakeError<LookupError>(errors::Errorf("dial tcp: lookup %s: no such host", host));
        }
        std::string port = req.URL.Port();
        if (port.empty()) port = scheme == "https" ? "443" : "80";
        std::string entry = host + ":" + port + ":";
        for (std::size_t i = 0; i < addrs->size(); ++i) {
          const std::string& a = (*addrs)[i];
          if (i > 0) entry += ",";
          entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        resolve = curl_slist_append(resolve, entry.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
      }
    }
    multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    waker = std::make_shared<Waker>();
    waker->multi = multi;
    // The callback holds its own reference to the waker and no pointer to this object, so it stays
    // valid even if it runs while the Transfer is being torn down. It just wakes the poll; Drive
    // then sees that the context is done.
    done_id = ctx.OnDone([w = waker] {
      std::lock_guard lock(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    });
    registered = true;
    return {};
  }

  // Runs curl until stop() holds or the exchange has ended.
  template <class Stop>
  void Drive(Stop stop) {
    // Once finished is set, further calls do no more work, so a reader may call this repeatedly.
    // The condition is tested before curl runs, so no more is read than was asked for, and again
    // afterwards, so the caller does not sit in the poll with its data already there.
    while (!finished) {
      if (stop()) return;
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        // A failure of the multi handle itself has no per-transfer result, so it is recorded as a
        // receive error and surfaces as a NetError.
        code = CURLE_RECV_ERROR;
        finished = true;
        break;
      }
      // With no transfer running, the result is in curl's message queue; it has to be taken from
      // there before Outcome can judge the exchange.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
          if (m->msg == CURLMSG_DONE) code = m->data.result;
        finished = true;
        break;
      }
      if (stop()) return;
      // Checked after the stop condition, so data that has already arrived is handed over before a
      // cancellation is noticed.
      if (ctx.Done()) {
        aborted = true;
        finished = true;
        break;
      }
      // Waits up to one second for socket activity. A wake-up sent just before the poll begins
      // makes it return at once, so a context that ends in between is not missed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Read again at each return until the exchange has finished, since a stream stops here early
    // and needs the status for its head.
    if (!status_read && easy) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      ex.resp.StatusCode = static_cast<int>(status);
      status_read = finished;
    }
    if (finished && easy) {
      // The whole request left when curl sent a head and its upload reached the body's end.
      long request_bytes = 0;
      curl_off_t uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      // With a 500-byte body and 200 bytes uploaded the request counts as not fully written. A
      // refused resend counts as written, because the first attempt had already gone out.
      request_written = ex.resend_refused || (request_bytes > 0 && uploaded >= body_size);
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    }
  }

  // The failure of an ended exchange, or none. A failure before the answer's head was complete comes as
  // a TransportError, except the two caps, which come bare (an answer had arrived, so a connection had
  // been obtained).
  Error Outcome() const {
    // A truncated body ends the transfer through an aborting callback, which curl reports as an
    // error, so cut is tested first and counts as success.
    if (ex.cut || (!aborted && code == CURLE_OK)) return {};
    Error err = Failure();
    if (!ex.header_done && !ex.too_large && !ex.header_too_large)
      err = MakeError<TransportError>(std::move(err), request_written, ex.resp.ConnectionObtained);
    return err;
  }

  Error Failure() const {
    // The order matters: causes noted by the callbacks come first, then the context, then curl's
    // code. An abort from a callback gives curl just a general code that says nothing about the
    // reason.
    if (ex.header_too_large) return kErrResponseHeaderTooLarge;
    if (ex.too_large) return kErrResponseTooLarge;
    // An error from the Dial hook is passed on as it is; one from the dial policy gets the address
    // in front.
    if (ex.dial_err) return opt.Dial ? ex.dial_err : errors::Errorf("dial tcp %s: %w", ex.dial_addr, ex.dial_err);
    if (aborted || ctx.Err()) return ctx.Err();
    if (ex.resend_refused)
      return MakeError<NetError>(errors::New("http: the connection closed after the request; it is not sent again"));
    // curl's timer was set from the same deadline and can fire slightly before the context itself
    // reports its end. Without a deadline, a timeout becomes a TimeoutError further down.
    if (code == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) return kDeadlineExceeded;
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    Error err = errors::Errorf("http: %s", detail);
    const long noted = tls.note->result.load();
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST: err = MakeError<LookupError>(err); break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE: err = MakeError<NetError>(err); break;
      case CURLE_OPERATION_TIMEDOUT: err = MakeError<TimeoutError>(err); break;
      case CURLE_PEER_FAILED_VERIFICATION:
        // The noted result is preferred, and curl's own is the fallback when the callback recorded
        // nothing.
        err = MakeError<CertificateVerifyError>(err, noted != X509_V_OK ? noted : verify_result);
        break;
      case CURLE_SSL_CONNECT_ERROR:
        // A failed handshake has many causes; it counts as a certificate failure only if the
        // verify callback noted one.
        if (noted != X509_V_OK) err = MakeError<CertificateVerifyError>(err, noted);
        break;
      default: break;
    }
    return err;
  }

  // The status text and length of the answer, once its header is complete.
  void CompleteHead() {
    ClientResponse& r = ex.resp;
    // Fills what curl or the server left out, each from the other: a missing code comes from the
    // status text, a missing text from the code.
    if (r.StatusCode == 0) r.StatusCode = StatusOf(r.Status);
    if (r.Status.empty()) r.Status = std::to_string(r.StatusCode) + " " + StatusText(r.StatusCode);
    if (auto cl = r.Header.Get("Content-Length");
        !cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos)
      r.ContentLength = std::strtoll(cl.c_str(), nullptr, 10);
  }

  // May run more than once, as RoundTrip calls it before the destructor does. The context callback
  // goes first and the waker is cleared next, so nothing can wake the multi handle while it is
  // freed. The easy handle leaves the multi handle before either is destroyed, and the header and
  // resolve lists go last because the easy handle points to them.
  void Release() {
    if (registered) {
      ctx.RemoveOnDone(done_id);
      registered = false;
    }
    if (waker) {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi) {
      if (easy) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    headers = resolve = nullptr;
  }

  // A reference into the transport, which therefore has to outlive the transfer, including a
  // streamed body that is still being read.
  const TransportOptions& opt;
  // The exchange points to this copy, not to the caller's context, so it stays valid after
  // RoundTripStream has returned.
  Context ctx;
  std::shared_ptr<Share> share;
  std::shared_ptr<PoolSlot> pool;
  TlsSetup tls;
  Exchange ex;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Waker> waker;
  std::uint64_t done_id = 0;
  bool registered = false;
  bool finished = false;
  bool aborted = false;
  bool status_read = false;
  bool request_written = false;
  long verify_result = 0;
  curl_off_t body_size = 0;
  CURLcode code = CURLE_OK;
};

// A streamed body over its transfer; the bytes curl handed over wait in the exchange's Body.
class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (!t_) return Fail(errors::New("http: read on a closed response body"));
    // An empty buffer returns 0 at once, without waiting for the network; 0 does not mean the end,
    // which is reported as kEOF.
    if (buf.empty()) return std::size_t{0};
    std::string& pending = t_->ex.resp.Body;
    // Waiting bytes are handed out before the end or a failure is looked at, so what arrived ahead
    // of a break is still delivered. Once drained, the buffer is cleared and curl runs until it
    // has appended something or the exchange is over.
    while (pos_ >= pending.size()) {
      pending.clear();
      pos_ = 0;
      if (t_->finished) {
        if (Error err = t_->Outcome()) return Fail(err);
        return Fail(errors::kEOF);
      }
      t_->Drive([&] { return !pending.empty(); });
    }
    // With 5000 bytes waiting and a 4096-byte buffer, the first call returns 4096 and the next one
    // the remaining 904.
    const std::size_t n = std::min(buf.size(), pending.size() - pos_);
    std::memcpy(buf.data(), pending.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Destroys the transfer, which also abandons an answer that has not been read to its end.
  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
  std::size_t pos_ = 0;
};

}  // namespace

struct CurlTransport::Impl {
  TransportOptions opt;
  std::shared_ptr<PoolSlot> pool = std::make_shared<PoolSlot>();
  // Guards the share pointer; the pool slot has a mutex of its own.
  std::mutex mu;
  std::shared_ptr<Share> share;

  std::shared_ptr<Share> CurrentShare() {
    // The returned reference keeps the share alive for the whole exchange, even if
    // CloseIdleConnections swaps it a moment later.
    std::lock_guard lock(mu);
    return share;
  }
};

CurlTransport::CurlTransport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  // Must come before the Share below, whose constructor already calls curl.
  GlobalInit();
  impl_->opt = std::move(options);
  impl_->pool->Set(impl_->opt.RootPool);
  impl_->share = std::make_shared<Share>(!impl_->opt.DisableTLSSessionCache);
}

CurlTransport::~CurlTransport() = default;

// Takes effect for connections set up afterwards. Existing ones are not verified again;
// CloseIdleConnections stops new exchanges from using them.
void CurlTransport::SetRootCAs(std::shared_ptr<const CertPool> pool) { impl_->pool->Set(std::move(pool)); }

void CurlTransport::CloseIdleConnections() {
  // The exchanges under way keep the old share, and with it their connections, until they end.
  auto fresh = std::make_shared<Share>(!impl_->opt.DisableTLSSessionCache);
  // The new share is built before the lock is taken, so a starting exchange waits just for the
  // swap and gets either the old share or the new one.
  std::lock_guard lock(impl_->mu);
  impl_->share = std::move(fresh);
}

Result<ClientResponse> CurlTransport::RoundTrip(const Context& ctx, const ClientRequest& req) {
  if (Error err = ctx.Err()) return Fail(err);
  Transfer t(impl_->opt, ctx, impl_->CurrentShare(), impl_->pool);
  if (Error err = t.Setup(req, false)) return Fail(err);
  // The condition never holds, so this runs to the end of the exchange, with the whole body
  // collected in memory.
  t.Drive([] { return false; });
  Error err = t.Outcome();
  t.Release();
  if (err) {
    // If the answer's head was complete, the caller gets it and the part of the body read so far
    // inside the error. The size caps come back as plain errors instead.
    if (t.ex.header_done && !t.ex.too_large && !t.ex.header_too_large)
      return Fail(MakeError<BodyReadError>(std::move(t.ex.resp), err));
    return Fail(err);
  }
  t.CompleteHead();
  return std::move(t.ex.resp);
}

Result<StreamedResponse> CurlTransport::RoundTripStream(const Context& ctx, const ClientRequest& req) {
  if (Error err = ctx.Err()) return Fail(err);
  // Lives on the heap because curl's callbacks hold pointers into it, and the returned body takes
  // over its ownership.
  auto t = std::make_unique<Transfer>(impl_->opt, ctx, impl_->CurrentShare(), impl_->pool);
  if (Error err = t->Setup(req, true)) return Fail(err);
  t->Drive([&] { return t->ex.header_done; });
  // A short answer can end in the same step that completes its header. A failure is then reported
  // here and not by the first Read.
  if (t->finished) {
    if (Error err = t->Outcome()) return Fail(err);
  }
  t->CompleteHead();
  StreamedResponse out;
  // A copy and not a move: body bytes that arrived together with the header stay in the exchange
  // for CurlBody, and just the copy's Body is cleared.
  out.Head = t->ex.resp;
  out.Head.Body.clear();
  out.Body = std::make_unique<CurlBody>(std::move(t));
  return out;
}

bool CertificateVerifyError::Expired() const { return IsValidityFailure(VerifyResult); }

namespace {

// One overloaded deleter, so that a unique_ptr of any of these OpenSSL types can name the same
// one.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* x) const { X509_STORE_free(x); }
  void operator()(X509_STORE_CTX* x) const { X509_STORE_CTX_free(x); }
};

std::string DerOf(X509* x) {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself, so it must be freed with
  // OPENSSL_free after copying. An encoding failure gives an empty string.
  const int n = i2d_X509(x, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::unique_ptr<X509, SslFree> ParseDer(std::string_view der) {
  // The decoder advances the pointer it is given, hence the local copy. Malformed input gives a
  // null result.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, SslFree>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Sets the host name or IP literal the leaf must be valid for.
bool SetHost(X509_VERIFY_PARAM* param, std::string_view host) {
  const std::string h(host);
  // An IP literal is matched against the certificate's IP entries and a name against its host
  // names, so the two need different calls.
  if (net::ParseAddr(h)) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) == 1;
}

// Waits until fd is ready for the direction the handshake asks for, or ctx ends.
Error WaitFor(const Context& ctx, int fd, bool want_write) {
  while (true) {
    if (Error err = ctx.Err()) return err;
    // Waits in slices of at most 100 ms, so a cancelled context is noticed soon even without a
    // deadline. With 30 ms left the slice shrinks to 30, and an expired deadline returns
    // kDeadlineExceeded.
    int timeout = 100;
    if (auto dl = ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      if (left <= 0) return kDeadlineExceeded;
      timeout = static_cast<int>(std::min<long long>(left, timeout));
    }
    pollfd p{fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, timeout);
    // Error and hang-up events count as ready too; the next handshake step then meets the failure
    // and reports it.
    if (n > 0) return {};
    // A signal just restarts the wait, and so does a slice that ran out.
    if (n < 0 && errno != EINTR) return errors::FromErrno(errno);
  }
}

}  // namespace

Result<std::vector<std::string>> ClientHandshake(const Context& ctx, int fd, const HandshakeOptions& o) {
  // Expects a connected, non-blocking fd: on a blocking one SSL_connect would wait by itself, out
  // of reach of ctx. The fd stays the caller's, since SSL_set_fd does not make OpenSSL close it.
  std::unique_ptr<SSL_CTX, SslFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Fail(errors::Errorf("tls: %s", TakeOpenSSLErrors()));
  SSL_CTX_set_min_proto_version(sctx.get(), o.MinVersion == TlsVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  auto note = std::make_shared<VerifyNote>();
  if (o.Roots) {
    SSL_CTX_set1_cert_store(sctx.get(), static_cast<X509_STORE*>(o.Roots->NativeStore()));
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(sctx.get());
    if (!o.ServerName.empty() && !SetHost(param, o.ServerName))
      return Fail(errors::Errorf("tls: unusable server name %q", o.ServerName));
    if (o.VerifyTime) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(o.VerifyTime()));
    auto holder = std::make_unique<std::shared_ptr<VerifyNote>>(note);
    // The context's copy of the note is freed with the context, while the local one stays readable
    // after the handshake has failed.
    if (SSL_CTX_set_ex_data(sctx.get(), NoteIndex(), holder.get()) == 1) holder.release();
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, &OnVerify);
  } else {
    // Without roots the handshake accepts whatever certificate the peer shows. The returned chain
    // is then unverified, and judging it is up to the caller.
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return Fail(errors::Errorf("tls: %s", TakeOpenSSLErrors()));
  // The server name extension carries host names, not IP literals, so it is left out for the
  // latter.
  if (!o.ServerName.empty() && !net::ParseAddr(o.ServerName)) SSL_set_tlsext_host_name(ssl.get(), o.ServerName.c_str());
  while (true) {
    // SSL_get_error also looks at this thread's error queue, so leftovers from an earlier call
    // could make a mere wait look like a failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error err = WaitFor(ctx, fd, e == SSL_ERROR_WANT_WRITE)) return Fail(err);
      continue;
    }
    const long verify = note->result.load();
    Error err =
        errors::Errorf("tls: handshake failed: %s",
                       verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify)) : TakeOpenSSLErrors());
    ERR_clear_error();
    // A noted certificate failure takes precedence over a socket error, so that callers can
    // recognise it by type and read the verify result.
    if (verify != X509_V_OK) return Fail(MakeError<CertificateVerifyError>(err, verify));
    if (e == SSL_ERROR_SYSCALL && errno != 0) return Fail(errors::Errorf("%w: %w", err, errors::FromErrno(errno)));
    return Fail(err);
  }
  std::vector<std::string> chain;
  // On the client side the chain begins with the peer's own certificate. OpenSSL keeps ownership
  // of it, so the DER copies are made before ssl is freed.
  if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(peer); ++i) chain.push_back(DerOf(sk_X509_value(peer, i)));
  }
  // Sends the closing alert without waiting for the peer's answer.
  SSL_shutdown(ssl.get());
  return chain;
}

Result<std::vector<std::string>> ReadPeerChain(const Context& ctx, int fd, std::string_view server_name,
                                               TlsVersion min_version) {
  return ClientHandshake(ctx, fd, HandshakeOptions{.ServerName = std::string(server_name), .MinVersion = min_version});
}

Error VerifyLeaf(std::string_view leaf_der, std::string_view root_der, std::string_view host,
                 std::chrono::system_clock::time_point t) {
  auto leaf = ParseDer(leaf_der);
  auto root = ParseDer(root_der);
  if (!leaf || !root) {
    ERR_clear_error();
    return errors::New("x509: malformed certificate");
  }
  // The store holds just the given root, and no intermediates are passed to the init call below,
  // so the root has to have issued the leaf directly. The verify context is declared after what it
  // points to and is therefore destroyed first.
  std::unique_ptr<X509_STORE, SslFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, SslFree> vctx(X509_STORE_CTX_new());
  if (!store || !vctx || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
      X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), nullptr) != 1)
    return errors::Errorf("x509: %s", TakeOpenSSLErrors());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  // Validity is judged at the caller's time t and not at the current time.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(t));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!SetHost(param, host)) return errors::Errorf("x509: unusable host name %q", host);
  if (X509_verify_cert(vctx.get()) == 1) return {};
  const long code = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  return MakeError<CertificateVerifyError>(errors::Errorf("x509: %s", X509_verify_cert_error_string(code)), code);
}

Result<ClientRequest> NewClientRequest(std::string_view method, std::string_view url, std::string body) {
  auto u = net::ParseURL(url);
  if (!u) return Fail(u.error());
  ClientRequest r;
  // An empty method becomes GET; another one is kept exactly as written.
  r.Method = method.empty() ? "GET" : std::string(method);
  r.URL = std::move(*u);
  r.Body = std::move(body);
  return r;
}

// The cookie jar.

namespace {

bool IsIP(std::string_view host) { return static_cast<bool>(net::ParseAddr(host)); }

std::string DefaultCookiePath(std::string_view path) {
  // Cuts at the last slash: "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
  if (path.empty() || path[0] != '/') return "/";
  auto i = path.rfind('/');
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

bool PathMatch(std::string_view req, std::string_view cookie) {
  if (req == cookie) return true;
  if (!req.starts_with(cookie)) return false;
  // The cookie path "/docs" covers "/docs/x" but not "/docsx". The index is in range, because a
  // request path that starts with the cookie path and differs from it is longer.
  return cookie.ends_with("/") || req[cookie.size()] == '/';
}

bool DomainMatch(std::string_view host, std::string_view domain) {
  // The dot keeps matches on label borders: for "a.example.com" and "example.com" the index is 13
  // - 11 - 1 = 1, a dot, while "badexample.com" has a "d" at its index 2 and fails.
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

void MemoryCookieJar::SetCookies(const net::URL& u, const std::vector<Cookie>& cookies) {
  const std::string host = text::ToLowerASCII(u.Hostname());
  if (host.empty()) return;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  for (const auto& c : cookies) {
    Entry e;
    e.c = c;
    if (c.Domain.empty()) {
      e.domain = host;
    } else {
      std::string d = text::ToLowerASCII(c.Domain);
      if (d.starts_with(".")) d.erase(0, 1);
      // A cookie may name its host or a parent domain, and otherwise it is dropped. For an IP host
      // the domain must be the address itself, since suffixes of addresses mean nothing.
      if (d.empty() || !DomainMatch(host, d) || (IsIP(host) && d != host)) continue;
      e.domain = d;
      e.host_only = false;
    }
    if (e.c.Path.empty() || e.c.Path[0] != '/') e.c.Path = DefaultCookiePath(u.Path);
    bool remove = false;
    // Max-Age outranks Expires. A negative value deletes the cookie, and 0 counts as not set, so
    // Expires decides.
    if (c.MaxAge < 0) {
      remove = true;
    } else if (c.MaxAge > 0) {
      e.expires = now + std::chrono::seconds(c.MaxAge);
    } else if (c.Expires) {
      if (*c.Expires <= now)
        remove = true;
      else
        e.expires = *c.Expires;
    }
    auto same = [&](const Entry& x) { return x.c.Name == e.c.Name && x.domain == e.domain && x.c.Path == e.c.Path; };
    // The earlier cookie of the same name, domain and path goes first, which is also how a
    // deletion works. One that is set again moves to the end and counts as the newest.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), same), entries_.end());
    if (remove) continue;
    // Entries stay in the order they were set: the first of a name and domain is its oldest.
    auto named = [&](const Entry& x) { return x.c.Name == e.c.Name && x.domain == e.domain; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), named)) >= kMaxCookiesPerName)
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), named));
    if (entries_.size() >= kMaxJarCookies) entries_.erase(entries_.begin());
    entries_.push_back(std::move(e));
  }
}

std::vector<Cookie> MemoryCookieJar::Cookies(const net::URL& u) {
  const std::string host = text::ToLowerASCII(u.Hostname());
  const std::string path = u.Path.empty() ? "/" : u.Path;
  const bool secure = text::ToLowerASCII(u.Scheme) == "https";
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  // An expiry equal to the default time point marks a cookie without an end, which this sweep
  // keeps.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) {
                                  return e.expires != std::chrono::system_clock::time_point{} && e.expires <= now;
                                }),
                 entries_.end());
  // The pointers lead into entries_, so the list must not change, nor the lock be released, until
  // the copies below are made.
  std::vector<const Entry*> hits;
  for (const auto& e : entries_) {
    if (e.host_only ? host != e.domain : !DomainMatch(host, e.domain)) continue;
    if (!PathMatch(path, e.c.Path)) continue;
    if (e.c.Secure && !secure) continue;
    hits.push_back(&e);
  }
  // Longer paths come first; being stable, the sort leaves cookies with equally long paths in the
  // order they were set.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Entry* a, const Entry* b) { return a->c.Path.size() > b->c.Path.size(); });
  std::vector<Cookie> out;
  for (const Entry* e : hits) {
    Cookie c;
    c.Name = e->c.Name;
    c.Value = e->c.Value;
    out.push_back(std::move(c));
  }
  return out;
}

// The client.

namespace {

std::string URLErrorOp(std::string_view method) {
  // "POST" becomes "Post", the way the operation is written in URL errors.
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += text::ToLowerASCII(method.substr(1));
  return op;
}

bool ShouldCopySensitive(const net::URL& from, const net::URL& to) {
  std::string src = text::ToLowerASCII(from.Hostname()), dst = text::ToLowerASCII(to.Hostname());
  // Directional: going from "example.com" to "api.example.com" keeps the sensitive headers, the
  // reverse does not.
  return DomainMatch(dst, src);
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  // Clients without a transport of their own share this one, and with it their connections.
  static std::shared_ptr<RoundTripper> t = std::make_shared<CurlTransport>();
  return t;
}

}  // namespace

namespace {

// Sends req through trip and follows the redirects the client's policy allows.
template <class Trip>
Result<ClientResponse> Follow(const Client& c, const Context& ctx, ClientRequest req, Trip trip) {
  std::vector<ClientRequest> via;
  // Kept unchanged for the whole chain: each redirected request takes its headers from here, and
  // its host is compared with this one's.
  const ClientRequest first = req;
  auto uerr = [&](const ClientRequest& r, Error err, const std::string& url = "") {
    return Fail(MakeError<net::URLError>(URLErrorOp(r.Method), url.empty() ? r.URL.String() : url, std::move(err)));
  };
  while (true) {
    // The jar's cookies go onto a copy, so that neither req nor the history passed to
    // CheckRedirect contains them. A Cookie header from the caller stays in front of them.
    ClientRequest send = req;
    if (c.Jar) {
      for (const auto& c : c.Jar->Cookies(send.URL)) {
        std::string pair = c.Name + "=" + c.Value;
        std::string cookie = send.Header.Get("Cookie");
        if (!cookie.empty()) cookie += "; ";
        cookie += pair;
        send.Header.Set("Cookie", std::move(cookie));
      }
    }
    auto resp = trip(ctx, send);
    if (!resp) return uerr(req, resp.error());
    if (c.Jar) {
      auto set = ParseSetCookies(resp->Header);
      // Stored before the redirect is followed, so that the next request already sends them.
      if (!set.empty()) c.Jar->SetCookies(req.URL, set);
    }
    via.push_back(req);

    const int code = resp->StatusCode;
    std::string method = req.Method;
    bool include_body = false;
    if (code == 301 || code == 302 || code == 303) {
      // These redirects turn a POST into a GET without a body, while HEAD stays HEAD. 307 and 308
      // repeat the method and the body.
      if (method != "GET" && method != "HEAD") method = "GET";
    } else if (code == 307 || code == 308) {
      include_body = true;
    } else {
      return resp;
    }
    const std::string loc = resp->Header.Get("Location");
    if (loc.empty()) return resp;
    auto target = req.URL.Parse(loc);
    if (!target) return uerr(req, errors::Errorf("failed to parse Location header %q: %v", loc, target.error()));

    ClientRequest next;
    next.Method = method;
    next.URL = std::move(*target);
    // A Host header that differs from the URL survives only while the redirect stays on the same
    // URL host.
    if (!req.Host.empty() && req.Host != req.URL.Host && next.URL.Host == req.URL.Host) next.Host = req.Host;
    if (include_body) {
      next.Body = req.Body;
      next.SecretBody = req.SecretBody;
    }
    const bool keep_sensitive = ShouldCopySensitive(first.URL, next.URL);
    for (const auto& [k, vs] : first.Header) {
      if (!keep_sensitive && (k == "Authorization" || k == "Www-Authenticate" || k == "Cookie" || k == "Cookie2"))
        continue;
      // With a jar, the next request's Cookie header is built from the jar alone.
      if (c.Jar && k == "Cookie") continue;
      if (!include_body && (k == "Content-Type" || k == "Content-Length")) continue;
      for (const auto& v : vs) next.Header.Add(k, v);
    }
    if (!(text::ToLowerASCII(req.URL.Scheme) == "https" && text::ToLowerASCII(next.URL.Scheme) == "http")) {
      net::URL ref = req.URL;
      // User info and fragment are removed so that they do not reach the next server in the
      // Referer.
      ref.User.reset();
      ref.Fragment.clear();
      ref.RawFragment.clear();
      next.Header.Set("Referer", ref.String());
    }

    Error err;
    if (c.CheckRedirect) {
      err = c.CheckRedirect(next, via);
    } else if (via.size() >= 10) {
      err = errors::New("stopped after 10 redirects");
    }
    // Lets a policy stop the chain and still get the redirect answer itself as a success.
    if (errors::Is(err, kErrUseLastResponse)) return resp;
    if (err) return uerr(req, err, loc);
    req = std::move(next);
  }
}

// Overwrites a secret body when the exchange that sent it is over.
class secretWipe {
 public:
  explicit secretWipe(std::shared_ptr<std::string> body) : body_(std::move(body)) {}
  secretWipe(const secretWipe&) = delete;
  secretWipe& operator=(const secretWipe&) = delete;
  ~secretWipe() { now(); }
  void now() {
    // The exchange empties the member, so a second call, or the destructor after an explicit one,
    // does nothing. Holders of the shared string see the wiped content as well.
    if (body_) secret::Wipe(*std::exchange(body_, nullptr));
  }
  // Hands the wiping on to whoever outlives this scope.
  std::shared_ptr<std::string> release() { return std::exchange(body_, nullptr); }

 private:
  std::shared_ptr<std::string> body_;
};

}  // namespace

Result<ClientResponse> Client::Do(const Context& parent, ClientRequest req) {
  // Declared first, so it runs after the exchange and every copy of the request are gone.
  secretWipe wipe(req.SecretBody);
  Context ctx = parent;
  CancelFunc cancel;
  // One time limit covers the whole chain of redirects; zero or less means no limit beyond the
  // parent context's.
  if (Timeout.count() > 0)
    std::tie(ctx, cancel) = WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(Timeout));
  // Cancels on each way out, including an exception, so that the derived context does not wait for
  // its timeout.
  struct Guard {
    CancelFunc& c;
    ~Guard() {
      if (c) c();
    }
  } guard{cancel};
  auto transport = Transport ? Transport : DefaultTransport();
  return Follow(*this, ctx, std::move(req),
                [&](const Context& x, const ClientRequest& r) { return transport->RoundTrip(x, r); });
}

namespace {

// A streamed body that ends the client's time limit, and wipes a secret request body, with itself.
class TimedBody final : public ResponseBody {
 public:
  TimedBody(std::unique_ptr<ResponseBody> inner, CancelFunc cancel, std::shared_ptr<std::string> secret)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), wipe_(std::move(secret)) {}
  ~TimedBody() override { Close(); }
  Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  void Close() override {
    // The inner body is closed first, which ends the transfer, so curl no longer reads the request
    // when its secret body is wiped. Each step tolerates repetition, as the destructor calls Close
    // again.
    inner_->Close();
    if (cancel_) std::exchange(cancel_, nullptr)();
    wipe_.now();
  }

 private:
  std::unique_ptr<ResponseBody> inner_;
  CancelFunc cancel_;
  secretWipe wipe_;
};

}  // namespace

Result<StreamedResponse> Client::DoStream(const Context& parent, ClientRequest req) {
  // The upload may go on while the answer streams: a secret body is wiped when the exchange ends, here
  // on a failure or with the answer's body otherwise.
  secretWipe wipe(req.SecretBody);
  auto transport = Transport ? Transport : DefaultTransport();
  auto* streaming = dynamic_cast<StreamingRoundTripper*>(transport.get());
  // Checked before the time limit starts and before anything is sent.
  if (!streaming) return Fail(errors::New("http: the transport cannot stream answers"));
  Context ctx = parent;
  CancelFunc cancel;
  if (Timeout.count() > 0)
    std::tie(ctx, cancel) = WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(Timeout));
  std::unique_ptr<ResponseBody> body;
  auto head =
      Follow(*this, ctx, std::move(req), [&](const Context& x, const ClientRequest& r) -> Result<ClientResponse> {
        // The slot holds the latest answer's body. Closing the former one first ends its transfer
        // before the next request starts.
        if (body) body->Close();  // the answer of a redirect that is followed
        auto resp = streaming->RoundTripStream(x, r);
        if (!resp) return Fail(resp.error());
        body = std::move(resp->Body);
        return std::move(resp->Head);
      });
  if (!head) {
    // A body can be open here when the chain failed after an answer had arrived, for example
    // because the redirect policy refused to go on.
    if (body) body->Close();
    if (cancel) cancel();
    return Fail(head.error());
  }
  StreamedResponse out;
  out.Head = std::move(*head);
  // The cancel function and the duty to wipe move into the body, so the time limit keeps running
  // while the caller reads and ends when the body is closed or destroyed.
  out.Body = std::make_unique<TimedBody>(std::move(body), std::move(cancel), wipe.release());
  return out;
}

Result<ClientResponse> Client::Get(const Context& ctx, std::string_view url) {
  auto req = NewClientRequest("GET", url);
  if (!req) return Fail(req.error());
  return Do(ctx, std::move(*req));
}

Result<ClientResponse> Client::Post(const Context& ctx, std::string_view url, std::string_view content_type,
                                    std::string body) {
  auto req = NewClientRequest("POST", url, std::move(body));
  if (!req) return Fail(req.error());
  req->Header.Set("Content-Type", std::string(content_type));
  return Do(ctx, std::move(*req));
}

}  // namespace veltrano::http
