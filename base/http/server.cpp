// The HTTP/1.1 server. Requests are parsed with Beast's parser over the package's own transport;
// answers are framed here (Content-Length for short answers, chunked otherwise), as Go's server does.
#include "base/http/server.h"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/http/internal.h"
#include "base/http/transport.h"
#include "base/panic.h"

namespace veltrano::http {

namespace bhttp = boost::beast::http;
using internal::Transport;

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kBodyBuffer = 4096;  // answers up to this size get a Content-Length
constexpr std::int64_t kMaxPostHandlerDiscard = 256 << 10;
constexpr auto kNewConnGrace = std::chrono::seconds(5);

bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size()) {
      bool eq = true;
      for (std::size_t i = 0; i < part.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(part[i])) != std::tolower(static_cast<unsigned char>(token[i])))
          eq = false;
      if (eq) return true;
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidHeaderKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string StatusLine(bool http11, int code) {
  std::string text = StatusText(code);
  if (text.empty()) text = "status code " + std::to_string(code);
  char num[8];
  (void)std::snprintf(num, sizeof num, "%03d", code);  // cannot fail; a code past 7 digits is cut
  return std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + num + " " + text + "\r\n";
}

void AppendHeader(std::string& out, const Header& h, bool skip_framing) {
  for (const auto& [k, vs] : h) {
    if (!ValidHeaderKey(k)) continue;
    if (skip_framing && (k == "Content-Length" || k == "Transfer-Encoding")) continue;
    for (const auto& v : vs) out += k + ": " + SanitizeHeaderValue(v) + "\r\n";
  }
}

// Cancels requests whose client hung up while their handler runs (the peer's FIN seen by poll).
class Monitor {
 public:
  Monitor() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Monitor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (th_.joinable()) th_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  std::uint64_t Watch(int fd, CancelFunc on_gone) {
    std::lock_guard lock(mu_);
    if (!th_.joinable()) th_ = std::thread([this] { Run(); });
    std::uint64_t id = ++next_;
    entries_[id] = {fd, std::move(on_gone)};
    Wake();
    return id;
  }

  void Unwatch(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    if (entries_.erase(id) > 0) Wake();
  }

 private:
  struct Entry {
    int fd;
    CancelFunc on_gone;
  };

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (true) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          fds.push_back({e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      std::vector<CancelFunc> fire;
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents & POLLNVAL) continue;  // closed since the snapshot; rebuilt next turn
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          fire.push_back(std::move(it->second.on_gone));
          entries_.erase(it);
        }
      }
      for (auto& f : fire)
        if (f) f();
    }
  }

  int wake_;
  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  bool stop_ = false;
  std::thread th_;
};

enum class ConnPhase { kNew, kActive, kIdle };

struct ConnRec {
  std::shared_ptr<Transport> t;
  ConnPhase phase = ConnPhase::kNew;
  Clock::time_point created = Clock::now();
  CancelFunc cancel;
};

}  // namespace

struct Server::State {
  explicit State(ServerConfig c) : cfg(std::move(c)) {}
  ServerConfig cfg;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::map<std::uint64_t, ConnRec> conns;
  std::uint64_t next_conn = 0;
  int threads = 0;
  bool shutting = false;
  bool closed = false;
  bool keepalives = true;
  std::string addr;
  Monitor monitor;

  void Log(std::string_view msg) {
    if (cfg.ErrorLog) {
      cfg.ErrorLog(msg);
    } else {
      // Nowhere left to report a failed write to stderr.
      (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  bool DoKeepAlives() {
    std::lock_guard lock(mu);
    return keepalives && !shutting;
  }
};

namespace {

using State = Server::State;

// One connection's read side: the transport and the bytes read ahead.
struct ConnIO {
  std::shared_ptr<State> s;
  std::shared_ptr<Transport> t;
  std::uint64_t id = 0;
  std::string in;
  std::size_t off = 0;
  std::optional<TlsState> tls;

  std::size_t Avail() const { return in.size() - off; }
  void Consume(std::size_t n) {
    off += n;
    if (off == in.size()) {
      in.clear();
      off = 0;
    }
  }
  Error ReadMore() {
    if (off > 0 && off > in.size() / 2) {
      in.erase(0, off);
      off = 0;
    }
    std::size_t old = in.size();
    in.resize(old + kReadChunk);
    auto n = t->ReadSome(in.data() + old, kReadChunk);
    if (!n) {
      in.resize(old);
      return n.error();
    }
    in.resize(old + *n);
    return {};
  }
  void SetPhase(ConnPhase p) {
    std::lock_guard lock(s->mu);
    auto it = s->conns.find(id);
    if (it != s->conns.end()) it->second.phase = p;
  }
};

class Exchange;

class ServerBody : public Reader {
 public:
  explicit ServerBody(Exchange* ex) : ex_(ex) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  void Detach() {
    std::lock_guard lock(mu_);
    ex_ = nullptr;
  }

 private:
  std::mutex mu_;
  Exchange* ex_;
};

// One request and its answer.
class Exchange : public ResponseWriter,
                 public Flusher,
                 public FlushErrorer,
                 public WriteDeadliner,
                 public ReadDeadliner,
                 public Hijacker {
 public:
  Exchange(ConnIO& io, bhttp::request_parser<bhttp::buffer_body>& parser, Request& req)
      : io_(io), parser_(parser), req_(req) {
    http11_ = req.ProtoMajor == 1 && req.ProtoMinor >= 1;
    is_head_ = req.Method == "HEAD";
    body_done_ = parser.is_done();
    if (auto e = req.Header.Get("Expect"); http11_ && HasToken(e, "100-continue")) expect_continue_ = true;
  }

  // ResponseWriter.
  ::veltrano::http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_) {
      io_.s->Log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wrote_header_) {
      io_.s->Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) Panicf("invalid WriteHeader code %v", code);
    if (code >= 100 && code <= 199 && code != 101) {
      if (code == 100) {
        if (continue_sent_) return;
        continue_sent_ = true;
      }
      std::string out = StatusLine(http11_, code);
      AppendHeader(out, header_, true);
      out += "\r\n";
      if (Error err = io_.t->WriteAll(out)) Broken(err);
      return;
    }
    wrote_header_ = true;
    status_ = code;
    snapshot_ = header_;
    if (auto cl = snapshot_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0 && cl.find_first_not_of("0123456789") == std::string::npos) {
        declared_ = v;
      } else {
        io_.s->Log(Sprintf("http: invalid Content-Length of %q", cl));
        snapshot_.Del("Content-Length");
      }
    }
  }

  Result<std::size_t> Write(std::string_view data) override {
    if (hijacked_) {
      io_.s->Log("http: response.Write on hijacked connection");
      return Fail(kErrHijacked);
    }
    if (!wrote_header_) WriteHeader(200);
    if (err_) return Fail(err_);
    if (data.empty()) return 0;
    if (!internal::BodyAllowedForStatus(status_)) return Fail(kErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) return Fail(kErrContentLength);
    written_ += static_cast<std::int64_t>(data.size());
    if (is_head_) return data.size();
    buf_.append(data);
    if (buf_.size() >= kBodyBuffer) {
      if (Error err = Emit(false)) return Fail(err);
    }
    return data.size();
  }

  // Capabilities.
  void Flush() override { (void)FlushError(); }
  Error FlushError() override {
    if (hijacked_) return kErrHijacked;
    if (!wrote_header_) WriteHeader(200);
    return Emit(false);
  }
  Error SetWriteDeadline(Clock::time_point t) override {
    io_.t->SetWriteDeadline(t);
    return {};
  }
  Error SetReadDeadline(Clock::time_point t) override {
    io_.t->SetReadDeadline(t);
    return {};
  }
  Result<std::shared_ptr<Conn>> Hijack() override {
    if (hijacked_) return Fail(kErrHijacked);
    if (wrote_header_) {
      if (Error err = Emit(false)) return Fail(err);
    }
    hijacked_ = true;
    {
      // From here the handler owns the connection: Shutdown and Close leave it alone.
      std::lock_guard lock(io_.s->mu);
      io_.s->conns.erase(io_.id);
    }
    std::string rest = io_.in.substr(io_.off);
    io_.in.clear();
    io_.off = 0;
    return std::shared_ptr<Conn>(std::make_shared<internal::HijackedConn>(io_.t, std::move(rest)));
  }

  // The server's side.
  bool hijacked() const { return hijacked_; }
  bool close_after() const { return close_after_ || err_; }
  bool body_done() const { return body_done_; }
  const Error& error() const { return err_; }
  void set_watch(std::uint64_t id) { watch_ = id; }
  std::uint64_t watch() const { return watch_; }
  void set_cancel(CancelFunc c) { cancel_ = std::move(c); }

  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (Error err = Emit(true)) return;
    if (declared_ >= 0 && written_ < declared_ && !is_head_ && internal::BodyAllowedForStatus(status_))
      close_after_ = true;
  }

  // Reads what the handler left of the body so that the connection can serve the next request.
  void DiscardBody() {
    if (body_done_ || close_after()) return;
    char buf[8192];
    std::int64_t left = kMaxPostHandlerDiscard;
    while (!body_done_ && left > 0) {
      auto n = ReadBody(std::span<char>(buf, sizeof buf));
      if (!n) {
        if (!body_done_) close_after_ = true;
        return;
      }
      left -= static_cast<std::int64_t>(*n);
    }
    if (!body_done_) close_after_ = true;
  }

  Result<std::size_t> ReadBody(std::span<char> buf) {
    if (body_done_) return Fail(errors::kEOF);
    if (body_err_) return Fail(body_err_);
    if (buf.empty()) return 0;
    const std::int64_t limit = io_.s->cfg.MaxBodyBytes;
    std::size_t want = buf.size();
    if (limit >= 0 && static_cast<std::uint64_t>(want) > static_cast<std::uint64_t>(limit - body_read_) + 1)
      want = static_cast<std::size_t>(limit - body_read_) + 1;
    if (expect_continue_ && !continue_sent_ && !wrote_header_) {
      continue_sent_ = true;
      if (Error err = io_.t->WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return BodyFail(err);
    }
    while (true) {
      if (io_.Avail() > 0) {
        auto& body = parser_.get().body();
        body.data = buf.data();
        body.size = want;
        body.more = true;
        boost::system::error_code ec;
        std::size_t n = parser_.put(boost::asio::buffer(io_.in.data() + io_.off, io_.Avail()), ec);
        io_.Consume(n);
        std::size_t produced = want - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) return BodyFail(errors::Errorf("http: malformed request body: %s", ec.message()));
        if (parser_.is_done()) body_done_ = true;
        if (produced > 0) {
          if (limit >= 0 && body_read_ + static_cast<std::int64_t>(produced) > limit) {
            std::size_t give = static_cast<std::size_t>(limit - body_read_);
            body_read_ = limit;
            body_done_ = false;
            body_err_ = MakeError<MaxBytesError>(limit);
            close_after_ = true;
            if (give == 0) return Fail(body_err_);
            return give;
          }
          body_read_ += static_cast<std::int64_t>(produced);
          if (body_done_) OnBodyDone();
          return produced;
        }
        if (body_done_) {
          OnBodyDone();
          return Fail(errors::kEOF);
        }
        if (n > 0) continue;
      }
      if (Error err = io_.ReadMore()) {
        if (errors::Is(err, errors::kEOF)) err = errors::kErrUnexpectedEOF;
        return BodyFail(err);
      }
    }
  }

 private:
  Result<std::size_t> BodyFail(const Error& err) {
    body_err_ = err;
    close_after_ = true;
    return Fail(err);
  }

  void OnBodyDone() {
    // The client may hang up from now on without that being a protocol error: watch for it.
    if (watch_ == 0 && cancel_ && io_.Avail() == 0) watch_ = io_.s->monitor.Watch(io_.t->fd(), cancel_);
  }

  void Broken(Error err) {
    if (!err_) err_ = std::move(err);
    close_after_ = true;
  }

  // The status line and header of the answer.
  std::string Commit(bool final) {
    ::veltrano::http::Header h = snapshot_;
    const bool body_ok = internal::BodyAllowedForStatus(status_);
    bool has_cl = h.Has("Content-Length");
    if (final && !has_cl && !h.Has("Transfer-Encoding") && body_ok && (!is_head_ || written_ > 0)) {
      h.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
      has_cl = true;
    }
    if (body_ok && !h.Has("Content-Type") && !h.Has("Transfer-Encoding") && h.Get("Content-Encoding").empty() &&
        !buf_.empty())
      h.Set("Content-Type", DetectContentType(buf_));
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
    chunked_ = false;
    if (!body_ok) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else if (!has_cl && !is_head_) {
      if (http11_ && (!h.Has("Transfer-Encoding") || h.Get("Transfer-Encoding") == "chunked")) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        h.Del("Transfer-Encoding");
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
    if (!body_done_ && !hijacked_ && status_ != 101) {
      const std::int64_t left = req_.ContentLength < 0 ? -1 : req_.ContentLength - body_read_;
      if (left < 0 || left > kMaxPostHandlerDiscard || (expect_continue_ && !continue_sent_)) close_after_ = true;
    }
    if (req_.Close || !io_.s->DoKeepAlives() || HasToken(h.Get("Connection"), "close")) close_after_ = true;
    if (close_after_ && status_ != 101) {
      if (!HasToken(h.Get("Connection"), "close")) {
        h.Del("Connection");
        if (http11_) h.Set("Connection", "close");
      }
    } else if (!http11_ && !close_after_ && HasToken(req_.Header.Get("Connection"), "keep-alive")) {
      h.Set("Connection", "keep-alive");
    }
    std::string out = StatusLine(http11_, status_);
    AppendHeader(out, h, false);
    out += "\r\n";
    committed_ = true;
    return out;
  }

  // Sends the header (once) and the buffered body; final ends a chunked body.
  Error Emit(bool final) {
    if (err_) return err_;
    std::string out;
    if (!committed_) out = Commit(final);
    if (!buf_.empty() && !is_head_ && internal::BodyAllowedForStatus(status_)) {
      if (chunked_) {
        char len[32];
        (void)std::snprintf(len, sizeof len, "%zx\r\n", buf_.size());  // a size_t in hex always fits
        out += len;
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (final && chunked_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    if (Error err = io_.t->WriteAll(out)) {
      Broken(err);
      return err_;
    }
    return {};
  }

  ConnIO& io_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Request& req_;
  bool http11_ = true;
  bool is_head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_after_ = false;
  bool body_done_ = false;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::int64_t body_read_ = 0;
  std::uint64_t watch_ = 0;
  CancelFunc cancel_;
  ::veltrano::http::Header header_, snapshot_;
  std::string buf_;
  Error err_, body_err_;
};

Result<std::size_t> ServerBody::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (ex_ == nullptr) return Fail(kErrBodyReadAfterClose);
  return ex_->ReadBody(buf);
}

void WriteRawError(ConnIO& io, std::string_view public_err) {
  std::string out = "HTTP/1.1 " + std::string(public_err) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(public_err);
  (void)io.t->WriteAll(out);
}

Clock::time_point After(std::chrono::nanoseconds d) {
  return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point{};
}

std::chrono::nanoseconds MinPositive(std::initializer_list<std::chrono::nanoseconds> ds) {
  std::chrono::nanoseconds best{0};
  for (auto d : ds)
    if (d.count() > 0 && (best.count() == 0 || d < best)) best = d;
  return best;
}

// Serves one connection until it closes or is hijacked.
void ServeConn(const std::shared_ptr<State>& s, ConnIO& io) {
  const ServerConfig& cfg = s->cfg;
  if (io.t->IsTLS()) {
    auto d = MinPositive({cfg.ReadHeaderTimeout, cfg.ReadTimeout, cfg.WriteTimeout});
    io.t->SetReadDeadline(After(d));
    io.t->SetWriteDeadline(After(d));
    if (Error err = io.t->Handshake()) {
      if (!errors::Is(err, errors::kEOF))
        s->Log(Sprintf("http: TLS handshake error from %s: %v", io.t->RemoteAddr(), err));
      return;
    }
    io.tls = io.t->TlsInfo();
  }
  bool first = true;
  while (true) {
    if (!first) {
      io.SetPhase(ConnPhase::kIdle);
      if (!s->DoKeepAlives()) return;
      if (io.Avail() == 0) {
        auto idle = cfg.IdleTimeout.count() > 0 ? cfg.IdleTimeout : cfg.ReadTimeout;
        io.t->SetReadDeadline(After(idle));
        if (io.t->WaitReadable()) return;
      }
      std::lock_guard lock(s->mu);
      if (s->shutting || s->closed) return;
      auto it = s->conns.find(io.id);
      if (it != s->conns.end()) it->second.phase = ConnPhase::kActive;
    }
    const bool was_first = first;
    first = false;

    // The header.
    auto t0 = Clock::now();
    auto hdr = cfg.ReadHeaderTimeout.count() > 0 ? cfg.ReadHeaderTimeout : cfg.ReadTimeout;
    io.t->SetReadDeadline(hdr.count() > 0 ? t0 + std::chrono::duration_cast<Clock::duration>(hdr)
                                          : Clock::time_point{});
    io.t->SetWriteDeadline({});
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::int64_t>(cfg.MaxHeaderBytes + 4096, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    while (!parser.is_header_done()) {
      if (io.Avail() > 0) {
        boost::system::error_code ec;
        std::size_t n = parser.put(boost::asio::buffer(io.in.data() + io.off, io.Avail()), ec);
        io.Consume(n);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec == bhttp::error::header_limit) {
          WriteRawError(io, "431 Request Header Fields Too Large");
          io.t->CloseGracefully();
          return;
        }
        if (ec) {
          WriteRawError(io, "400 Bad Request");
          io.t->CloseGracefully();
          return;
        }
        if (parser.is_header_done()) break;
        if (n > 0) continue;
      }
      if (io.ReadMore()) return;  // timeouts and hang-ups end the connection without an answer
      if (was_first) io.SetPhase(ConnPhase::kActive);
    }

    auto& msg = parser.get();
    Request req;
    req.Method = std::string(msg.method_string());
    const int version = static_cast<int>(msg.version());
    req.ProtoMajor = version / 10;
    req.ProtoMinor = version % 10;
    if (req.ProtoMajor != 1) {
      WriteRawError(io, "505 HTTP Version Not Supported");
      io.t->CloseGracefully();
      return;
    }
    req.Proto = Sprintf("HTTP/%d.%d", req.ProtoMajor, req.ProtoMinor);
    for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    const std::string target(msg.target());
    req.RequestURI = target;
    if (req.Method == "CONNECT" && !target.starts_with("/")) {
      req.URL.Host = target;
    } else {
      auto u = net::ParseRequestURI(target);
      if (!u) {
        WriteRawError(io, "400 Bad Request");
        io.t->CloseGracefully();
        return;
      }
      req.URL = std::move(*u);
    }
    auto hosts = req.Header.Values("Host");
    if (req.ProtoMinor >= 1 && hosts.empty()) {
      WriteRawError(io, "400 Bad Request: missing required Host header");
      io.t->CloseGracefully();
      return;
    }
    if (hosts.size() > 1) {
      WriteRawError(io, "400 Bad Request: too many Host headers");
      io.t->CloseGracefully();
      return;
    }
    req.Host = req.URL.Host.empty() ? (hosts.empty() ? "" : hosts[0]) : req.URL.Host;
    req.Header.Del("Host");
    req.RemoteAddr = io.t->RemoteAddr();
    req.TLS = io.tls;
    req.Close = !parser.keep_alive();
    if (parser.chunked()) {
      req.ContentLength = -1;
      req.TransferEncoding = {"chunked"};
    } else if (auto cl = parser.content_length()) {
      req.ContentLength = static_cast<std::int64_t>(*cl);
    } else {
      req.ContentLength = 0;
    }
    if (auto e = req.Header.Get("Expect"); !e.empty() && !(req.ProtoMinor >= 1 && HasToken(e, "100-continue"))) {
      WriteRawError(io, "417 Expectation Failed");
      io.t->CloseGracefully();
      return;
    }

    // Deadlines of the body and the answer.
    io.t->SetReadDeadline(cfg.ReadTimeout.count() > 0
                              ? t0 + std::chrono::duration_cast<Clock::duration>(cfg.ReadTimeout)
                              : Clock::time_point{});
    io.t->SetWriteDeadline(After(cfg.WriteTimeout));

    auto [ctx, cancel] = WithCancel(cfg.BaseContext ? cfg.BaseContext() : Context());
    req.SetContext(ctx);
    {
      std::lock_guard lock(s->mu);
      auto it = s->conns.find(io.id);
      if (it != s->conns.end()) it->second.cancel = cancel;
      if (s->closed) cancel();
    }

    Exchange ex(io, parser, req);
    ex.set_cancel(cancel);
    auto body = std::make_shared<ServerBody>(&ex);
    req.SetBody(body);
    if (ex.body_done() && io.Avail() == 0) ex.set_watch(s->monitor.Watch(io.t->fd(), cancel));

    auto caught = Guard([&] { cfg.Handler->ServeHTTP(ex, req); });
    s->monitor.Unwatch(ex.watch());
    body->Detach();
    {
      std::lock_guard lock(s->mu);
      auto it = s->conns.find(io.id);
      if (it != s->conns.end()) it->second.cancel = nullptr;
    }
    if (ex.hijacked()) {
      cancel();
      if (caught) {
        const auto* e = std::any_cast<Error>(&caught->value);
        if (!(e && *e == kErrAbortHandler))
          s->Log(Sprintf("http: panic serving %s: %s\n%s", req.RemoteAddr, caught->text, caught->stack));
      }
      return;
    }
    if (caught) {
      cancel();
      const auto* e = std::any_cast<Error>(&caught->value);
      if (!(e && *e == kErrAbortHandler))
        s->Log(Sprintf("http: panic serving %s: %s\n%s", req.RemoteAddr, caught->text, caught->stack));
      return;  // the connection is dropped: a half-written answer cannot be mended
    }
    ex.Finish();
    cancel();
    if (ex.error()) return;
    ex.DiscardBody();
    if (ex.close_after()) {
      io.t->CloseGracefully();
      return;
    }
  }
}

}  // namespace

Server::Server(ServerConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Server::~Server() {
  (void)Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->threads == 0; });
}

Error Server::ListenAndServe() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting || state_->closed) return kErrServerClosed;
  }
  std::string addr = state_->cfg.Addr;
  if (addr.empty()) addr = state_->cfg.TLS ? ":https" : ":http";
  if (addr == ":http") addr = ":80";
  if (addr == ":https") addr = ":443";
  auto l = Listener::Listen(addr);
  if (!l) return l.error();
  return Serve(*l);
}

// By value: the listener must stay alive for as long as this call serves on it, whatever the caller does.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Error Server::Serve(std::shared_ptr<Listener> listener) {
  auto s = state_;
  if (!s->cfg.Handler) return errors::New("http: Server has no Handler");
  if (s->cfg.MaxHeaderBytes <= 0) return errors::New("http: Server needs MaxHeaderBytes set");
  if (s->cfg.MaxBodyBytes == 0) return errors::New("http: Server needs MaxBodyBytes set (negative for no limit)");
  internal::IgnoreSigpipe();
  {
    std::lock_guard lock(s->mu);
    if (s->shutting || s->closed) {
      (void)listener->Close();
      return kErrServerClosed;
    }
    s->listeners.push_back(listener);
    s->addr = listener->Addr();
  }
  void* ssl_ctx = s->cfg.TLS ? s->cfg.TLS->NativeContext() : nullptr;
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    auto fd = listener->impl().Accept();
    if (!fd) {
      {
        std::lock_guard lock(s->mu);
        if (s->shutting || s->closed) return kErrServerClosed;
      }
      if (errors::Is(fd.error(), internal::kErrListenerClosed)) return errors::Errorf("http: accept: %w", fd.error());
      if (internal::IsTemporaryAcceptError(fd.error())) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        s->Log(Sprintf("http: Accept error: %v; retrying in %v", fd.error(), backoff));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return fd.error();
    }
    backoff = std::chrono::milliseconds(0);
    auto t = std::make_shared<Transport>(*fd, ssl_ctx);
    std::uint64_t id;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) continue;  // t's destructor closes the socket
      id = ++s->next_conn;
      s->conns[id] = ConnRec{t, ConnPhase::kNew, Clock::now(), nullptr};
      ++s->threads;
    }
    try {
      std::thread([s, t, id]() mutable {
        {
          ConnIO io;
          io.s = s;
          io.t = t;
          io.id = id;
          ServeConn(s, io);
        }
        // The connection (and its TLS state) is gone before the thread counts as ended, so a server
        // destroyed after its threads ended leaves nothing behind for the process exit.
        t.reset();
        std::shared_ptr<Transport> last;
        {
          std::lock_guard lock(s->mu);
          if (auto it = s->conns.find(id); it != s->conns.end()) {
            last = std::move(it->second.t);
            s->conns.erase(it);
          }
        }
        last.reset();
        std::lock_guard lock(s->mu);
        --s->threads;
        s->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(s->mu);
      s->conns.erase(id);
      --s->threads;
      s->Log(Sprintf("http: cannot start a connection thread: %s", e.what()));
    }
  }
}

std::string Server::Addr() const {
  std::lock_guard lock(state_->mu);
  return state_->addr;
}

void Server::SetKeepAlivesEnabled(bool on) {
  std::lock_guard lock(state_->mu);
  state_->keepalives = on;
}

Error Server::Shutdown(const Context& ctx) {
  auto s = state_;
  Error lerr;
  {
    std::lock_guard lock(s->mu);
    s->shutting = true;
    for (auto& l : s->listeners)
      if (Error e = l->Close(); e && !lerr) lerr = e;
    s->listeners.clear();
  }
  auto interval = std::chrono::milliseconds(1);
  while (true) {
    {
      std::lock_guard lock(s->mu);
      auto now = Clock::now();
      bool any = false;
      for (auto& [id, c] : s->conns) {
        bool idle = c.phase == ConnPhase::kIdle || (c.phase == ConnPhase::kNew && now - c.created > kNewConnGrace);
        if (idle) c.t->Interrupt();
        any = true;
      }
      if (!any) return {};
    }
    if (ctx.WaitFor(interval)) return ctx.Err();
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

Error Server::Close() {
  auto s = state_;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->shutting = true;
    for (auto& l : s->listeners) (void)l->Close();
    s->listeners.clear();
    for (auto& [id, c] : s->conns) {
      c.t->Interrupt();
      if (c.cancel) cancels.push_back(c.cancel);
    }
  }
  for (auto& c : cancels) c();
  return {};
}

}  // namespace veltrano::http
