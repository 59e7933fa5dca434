// The HTTP/1.1 server. Request heads are parsed with Beast's parser over the package's own transport;
// bodies are unframed and answers framed here (Content-Length for short answers, chunked otherwise), as
// Go's server does.
//
// Threads: connections are spread over one epoll set per core, each with one worker, so that a
// connection stays on one core and no more workers run than there are cores (a worker descheduled for
// another holds up every connection it serves). A worker without a request waits in its set for
// connections that became readable (a few at a time, so that a busy server does not pay one wait per
// request), reads and parses what arrived without blocking, and when a head is complete serves that
// request itself. A set whose every worker runs a handler that has been off the cores for a while gets
// another worker, so idle connections never wait long for a handler that blocks. What one wait reports
// goes to the back of the set's queue of ready connections, which every worker of the set takes from the
// front before it waits again: a worker busy with one request strands none of the others it was told
// about. A connection's turn ends after a few requests; one that still has a request read goes to the
// back of that queue, still held, so that a client sending request after request cannot keep a worker
// from the others that wait (no event will come for what is already read). A connection's socket is
// registered once, edge-triggered, and a small ownership word lets exactly one thread touch it at any
// time: an event for a connection another worker has marks it pending, and the owner reads until the
// socket is empty and no event is pending before it gives the connection back, so that no request waits
// for a re-arm and none is missed. Events report the peer's hang-up too: its end of stream may come with
// a request's last bytes, and the owner then reads past them until the socket says so, closing the
// connection once the answers to what came are out. A queue that nobody took from for a while (every
// worker blocked in a handler) wakes a worker waiting in the set. At most MaxWorkers handlers run at
// once; requests over that wait in a bounded queue. One housekeeping thread enforces the waiting
// connections' deadlines, watches handlers that run for a while for their client hanging up, and adds a
// worker to a set whose workers all block in handlers.
#include "base/http/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/http/internal.h"
#include "base/http/transport.h"
#include "base/net/ip.h"
#include "base/panic.h"

namespace veltrano::http {

namespace bhttp = boost::beast::http;
using internal::Transport;

namespace {

inline const Error kErrMalformedChunked = errors::New("http: malformed chunked encoding");
inline const Error kErrChunkLineTooLong = errors::New("http: chunk line too long");
inline const Error kErrChunkNonData = errors::New("http: chunked encoding contains too much non-data");

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kBodyBuffer = 4096;  // answers up to this size get a Content-Length
constexpr std::int64_t kMaxPostHandlerDiscard = 256 << 10;
constexpr auto kNewConnGrace = std::chrono::seconds(5);
// A chunk-size line or trailer field longer than this is refused.
constexpr std::size_t kMaxChunkLine = 4096;
// Without a body limit, extension and trailer bytes may exceed their allowance (16 bytes a chunk and
// twice its data, as Go's reader grants) by this much before the body is refused.
constexpr std::int64_t kMaxChunkExcess = 16 << 10;
constexpr auto kSweepInterval = std::chrono::milliseconds(25);
// A handler running this long is watched for its client hanging up.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);
// A handler running this long, its thread off the cores, counts as blocked: when all of a set's workers
// are, it gets another.
constexpr auto kBlockedAfter = std::chrono::milliseconds(2);
// Past this many cores, sets get more than one worker each.
constexpr int kMaxSets = 64;
// The worker's record of when its running handler began.
thread_local std::atomic<std::int64_t>* tl_handler_since = nullptr;
// The most readable connections a worker takes from its set in one wait.
constexpr int kWaitBatch = 16;
// The most requests served from one connection in one turn before the others that are ready get theirs.
constexpr int kTurnRequests = 8;
// The key of a set's wake-up eventfd; connection ids count up from 1 and the stop is 0.
constexpr std::uint64_t kWakeId = std::numeric_limits<std::uint64_t>::max();
// A request that began this soon after the previous answer marks a busy connection, which keeps its TLS
// buffers between requests; any other gives them back before it waits.
constexpr auto kBusyGap = std::chrono::milliseconds(50);
// A worker idle this long ends, unless it is the last one waiting.
constexpr int kWorkerIdleMs = 2000;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkerStack = 4 << 20;  // the sanitizer's frames are several times larger
#else
constexpr std::size_t kWorkerStack = 512 << 10;
#endif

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

// ASCII only, whatever the process's locale.
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsTokenChar(char c) { return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

bool ValidHeaderKey(std::string_view k) { return !k.empty() && std::all_of(k.begin(), k.end(), IsTokenChar); }

// The Date header's value, made once a second per thread.
const std::string& DateNow() {
  thread_local std::chrono::system_clock::time_point::rep second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != second) {
    second = sec;
    text = FormatHTTPDate(now);
  }
  return text;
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
    for (const auto& v : vs) {
      out += k;
      out += ": ";
      const std::size_t at = out.size();
      out += v;
      std::replace_if(
          out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      out += "\r\n";
    }
  }
}

// Cancels requests whose client hung up while their handler runs (the peer's FIN seen by poll).

// Validity of a Host header value, as Go's server judges it (httpguts.ValidHostHeader).
bool ValidHostHeader(std::string_view h) {
  static constexpr std::string_view kExtra = "!$%&'()*+,-.:;=[]_~";
  for (char c : h)
    if (!IsAlnum(c) && kExtra.find(c) == std::string_view::npos) return false;
  return true;
}

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Watches connections whose handler runs for the client hanging up, through an epoll set of its own
// (one-shot, by connection id), and fires the request's cancel when it does. Only handlers that run for
// a while are watched, so that quick requests pay nothing for it.
class Monitor {
 public:
  Monitor() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Monitor() {
    if (ep_ >= 0) ::close(ep_);
  }
  int fd() const { return ep_; }

  void Watch(int fd, std::uint64_t id, CancelFunc on_gone) {
    Shard& sh = shards_[id % kShards];
    {
      std::lock_guard lock(sh.mu);
      sh.entries[id] = std::move(on_gone);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(sh.mu);
      sh.entries.erase(id);
    }
  }

  void Unwatch(int fd, std::uint64_t id) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    Shard& sh = shards_[id % kShards];
    std::lock_guard lock(sh.mu);
    sh.entries.erase(id);
  }

  // Handles what is ready, waiting up to timeout_ms; true when the kick (id 0) was among it.
  bool Poll(int timeout_ms) {
    epoll_event evs[64];
    int n = ::epoll_wait(ep_, evs, 64, timeout_ms);
    bool kicked = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = evs[i].data.u64;
      if (id == 0) {
        kicked = true;
        continue;
      }
      Shard& sh = shards_[id % kShards];
      CancelFunc fire;
      {
        std::lock_guard lock(sh.mu);
        auto it = sh.entries.find(id);
        if (it == sh.entries.end()) continue;
        fire = std::move(it->second);
        sh.entries.erase(it);
      }
      if (fire) fire();
    }
    return kicked;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::map<std::uint64_t, CancelFunc> entries;
  };
  int ep_;
  Shard shards_[kShards];
};

// kEvicted: closed to make room for a newer connection; a worker that meets it ends the connection.
enum class Phase { kNew, kIdle, kHead, kActive, kEvicted };

// One epoll set of waiting connections and the workers that wait in it. Connections are spread over
// a few sets so that the kernel's lock of one set is not shared by every core.
struct Worker;
struct ServerConn;
// A connection ready for a worker: reported readable (taken by whoever gets to it first), or held
// with a complete request head after its turn ended (served by whichever worker takes it).
struct Turn {
  std::shared_ptr<ServerConn> c;
  bool held = false;
};
struct Group {
  int ep = -1;
  int share = 1;  // its part of the cores: below this many workers a new one starts at once; above, only when starved
  int wake_fd = -1;              // an eventfd, edge-triggered in the set: each write wakes one waiting worker
  std::atomic<int> threads{0};   // workers of this set
  std::atomic<int> waiting{0};   // of them, in epoll_wait (or about to be)
  std::vector<Worker*> workers;  // under the state's mu
  // The set's connections by id, the key its events carry: an event a worker took may outlive its
  // connection, so it is looked up rather than followed as a pointer.
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerConn>> live;  // under mu
  std::deque<Turn> ready;                                               // under mu, served from the front
  std::atomic<std::size_t> n_ready{0};                                  // ready.size(), read without the lock
  std::uint64_t taken = 0;                                              // turns taken from ready so far, under mu
  std::uint64_t taken_seen = 0;                                         // by the housekeeper's previous look
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  ~Group() {
    if (ep >= 0) ::close(ep);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// One connection: its transport, the bytes read ahead, the head being parsed and where it is.
struct ServerConn {
  Server::State* s = nullptr;
  Group* group = nullptr;
  std::shared_ptr<Transport> t;
  std::uint64_t id = 0;
  std::string peer;                 // the remote address without its port, when the server counts per address
  std::atomic<bool> headed{false};  // a request head was complete on it once
  std::string in;
  std::size_t off = 0;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  boost::system::error_code head_err;
  bool handshaken = false;
  bool want_write = false;
  std::optional<TlsState> tls;
  Clock::time_point created = Clock::now();
  Clock::time_point head_start{};
  Clock::time_point answered{};  // when the previous answer was sent
  std::atomic<Phase> phase{Phase::kNew};
  // Which worker may touch the connection. Its socket stays in the set, edge-triggered, for its whole
  // life: a worker that takes an event owns the connection if nobody does, else marks it pending, and
  // the owner gives it back only after its socket was found empty with no event pending since.
  static constexpr std::uint32_t kOwned = 1, kPending = 2;
  std::atomic<std::uint32_t> own{0};
  bool want_out = false;  // the set also reports the socket writable (a handshake waits for room)
  // An event reported the peer's hang-up. Its end of stream may have come with the last bytes read, and no
  // later event reports it again: the owner reads on past a short read until the socket says so.
  std::atomic<bool> hung_up{false};
  std::atomic<std::int64_t> deadline{0};  // of the wait for a request; 0 for none
  std::mutex cmu;
  CancelFunc cancel;            // the running request's, under cmu
  Clock::time_point started{};  // of the running handler, under cmu
  bool watchable = false;       // nothing of the request is left to read, under cmu
  bool watched = false;         // in the monitor, under cmu

  std::size_t Avail() const { return in.size() - off; }
  void Consume(std::size_t n) {
    off += n;
    if (off == in.size()) {
      in.clear();
      off = 0;
    }
  }
  // One read into the thread's buffer; only what arrived is kept, so that idle connections hold no
  // read buffer.
  Error Append(bool wait) {
    thread_local char buf[kReadChunk];
    auto n = wait ? t->ReadSome(buf, sizeof buf) : t->TryReadSome(buf, sizeof buf);
    if (!n) return n.error();
    if (off > 0 && off > in.size() / 2) {
      in.erase(0, off);
      off = 0;
    }
    in.append(buf, *n);
    return {};
  }
  Error ReadMore() { return Append(true); }
  void SetDeadline(Clock::time_point tp) {
    deadline.store(tp == Clock::time_point{} ? 0 : tp.time_since_epoch().count());
  }
};

// What the housekeeper sees of a worker: when its running handler began (0 when none runs), to tell
// handlers that block from a pool merely busy with quick requests.
struct Worker {
  std::atomic<std::int64_t> since{0};
  pid_t tid = 0;
};

// Whether the thread waits for something other than a core: a handler descheduled on a busy machine is
// not blocked, and another worker would only take more of the cores from the others.
bool OffCpu(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  // The state follows the name in parentheses, which may itself hold ')'.
  const char* p = std::strrchr(buf, ')');
  return !(p && p[1] == ' ' && p[2] == 'R');
}

}  // namespace

struct Server::State {
  explicit State(ServerConfig c) : cfg(std::move(c)) {}
  ServerConfig cfg;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::map<std::uint64_t, std::shared_ptr<ServerConn>> conns;
  std::uint64_t next_conn = 0;
  std::atomic<bool> shutting{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> keepalives{true};
  std::string addr;
  std::atomic<std::uint64_t> refused_conns{0}, overloaded{0}, evicted_conns{0};
  std::unordered_map<std::string, int> per_addr;  // open connections by peer, under mu (MaxConnsPerAddr only)
  int evicting = 0;  // of conns, those evicted that their worker has not ended yet, under mu
  // When each address last had a failed handshake logged; cleared when it grows past its bound.
  std::mutex handshake_log_mu;
  std::unordered_map<std::string, Clock::time_point> handshake_logged;
  std::mutex hooks_mu;
  std::vector<std::function<void()>> on_shutdown;
  void RunShutdownHooks() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(hooks_mu);
      hooks.swap(on_shutdown);
    }
    for (auto& f : hooks) f();
  }

  // The worker pool. The counts change without the lock on every request; starting and ending a worker
  // takes it.
  std::vector<std::unique_ptr<Group>> groups;  // fixed once started
  std::atomic<std::size_t> next_group{0};
  int stop_fd = -1;      // an eventfd, level-triggered in every set: every worker sees it
  int kick_fd = -1;      // an eventfd in the monitor's set: wakes the housekeeper to look for starvation
  bool started = false;  // under mu
  std::atomic<bool> stopping{false};
  std::atomic<int> threads{0};  // workers
  std::atomic<int> busy{0};     // of them, holding a handler slot
  std::atomic<bool> kicked{false};
  std::atomic<int> queued{0};
  std::deque<std::shared_ptr<ServerConn>> ready;  // under mu
  std::thread housekeeper;
  std::atomic<bool> housekeeper_stop{false};
  Monitor monitor;

  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (kick_fd >= 0) ::close(kick_fd);
  }

  void Log(std::string_view msg) {
    if (cfg.ErrorLog) {
      cfg.ErrorLog(msg);
    } else {
      // Nowhere left to report a failed write to stderr.
      (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  bool DoKeepAlives() const { return keepalives.load() && !shutting.load(); }
  // Removes the connection from the open ones, under mu.
  void Untrack(const ServerConn& c);
  // Whether a failed handshake of the peer at remote ("host:port") is logged now.
  bool LogHandshakeFailure(std::string_view remote);
};

namespace {

using State = Server::State;

class Exchange;
void Destroy(State& s, ServerConn& c);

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
  // chunked, or else content_length bytes of body.
  Exchange(ServerConn& io, Request& req, bool chunked, std::int64_t content_length)
      : io_(io), req_(req), chunked_in_(chunked), left_(chunked ? 0 : content_length) {
    http11_ = req.ProtoMajor == 1 && req.ProtoMinor >= 1;
    is_head_ = req.Method == "HEAD";
    body_done_ = !chunked && content_length == 0;
    if (auto e = req.Header.Get("Expect"); http11_ && HasToken(e, "100-continue")) expect_continue_ = true;
  }

  // ResponseWriter.
  ::veltrano::http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_) {
      io_.s->Log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (refused_) return;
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
    if (refused_) return Fail(body_err_);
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
    if (refused_) return body_err_;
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
    if (refused_) return Fail(body_err_);
    if (wrote_header_) {
      if (Error err = Emit(false)) return Fail(err);
    }
    hijacked_ = true;
    Unwatch();
    // Out of the set, whose events would reach the pool otherwise, and out of the server's list: from
    // here the handler owns the connection, and Shutdown and Close leave it alone.
    Destroy(*io_.s, io_);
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
  void set_cancel(CancelFunc c) { cancel_ = std::move(c); }
  // Watches for the client hanging up once nothing of the request is left to read.
  // (The housekeeper does, once the handler has run for a while.)
  void WatchIfRead() {
    if (!cancel_ || !body_done_ || io_.Avail() > 0 || io_.t->HasPending()) return;
    std::lock_guard lock(io_.cmu);
    io_.watchable = true;
  }
  void Unwatch() {
    std::lock_guard lock(io_.cmu);
    io_.watchable = false;
    if (io_.watched) io_.s->monitor.Unwatch(io_.t->fd(), io_.id);
    io_.watched = false;
  }

  void Finish() {
    if (refused_) return;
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
      if (!chunked_in_ || cstate_ == ChunkState::kData) {
        if (left_ == 0) {
          if (!chunked_in_) {
            body_done_ = true;
            OnBodyDone();
            return Fail(errors::kEOF);
          }
          cstate_ = ChunkState::kDataEnd;
          continue;
        }
        if (io_.Avail() == 0) {
          if (Error err = io_.ReadMore())
            return BodyFail(errors::Is(err, errors::kEOF) ? errors::kErrUnexpectedEOF : err);
          continue;
        }
        std::size_t n = std::min<std::size_t>({want, io_.Avail(), static_cast<std::size_t>(left_)});
        std::memcpy(buf.data(), io_.in.data() + io_.off, n);
        io_.Consume(n);
        left_ -= static_cast<std::int64_t>(n);
        if (limit >= 0 && body_read_ + overhead_ + static_cast<std::int64_t>(n) > limit) return OverLimit(limit);
        body_read_ += static_cast<std::int64_t>(n);
        if (!chunked_in_ && left_ == 0) {
          body_done_ = true;
          OnBodyDone();
        }
        return n;
      }
      // The framing of a chunked body: size lines, the CRLF after each chunk, the trailer.
      std::string_view line;
      auto got = TakeLine(line);
      if (!got) return FramingFail(got.error());
      if (!*got) {
        if (Error err = io_.ReadMore())
          return BodyFail(errors::Is(err, errors::kEOF) ? errors::kErrUnexpectedEOF : err);
        continue;
      }
      if (cstate_ == ChunkState::kDataEnd) {
        if (!line.empty()) return FramingFail(kErrMalformedChunked);
        cstate_ = ChunkState::kSize;
      } else if (cstate_ == ChunkState::kSize) {
        std::string_view size = line.substr(0, line.find(';'));
        // Extensions are ignored but counted, so that they cannot carry a flood.
        const auto extension = static_cast<std::int64_t>(line.size() - size.size());
        size = TrimOWS(size);
        std::uint64_t v = 0;
        if (size.empty() || size.size() > 16) return FramingFail(kErrMalformedChunked);
        for (char ch : size) {
          int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                  : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
                  : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                               : -1;
          if (d < 0) return FramingFail(kErrMalformedChunked);
          v = v * 16 + static_cast<std::uint64_t>(d);
        }
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return FramingFail(kErrMalformedChunked);
        // Capped so that twice the size cannot overflow; no allowance is banked for later chunks anyway.
        const auto allowance = 16 + 2 * static_cast<std::int64_t>(std::min<std::uint64_t>(v, kMaxChunkExcess));
        if (Error err = Overhead(extension, allowance)) return Fail(err);
        left_ = static_cast<std::int64_t>(v);
        cstate_ = v == 0 ? ChunkState::kTrailer : ChunkState::kData;
      } else {  // the trailer, ignored up to its empty line
        if (line.empty()) {
          body_done_ = true;
          OnBodyDone();
          return Fail(errors::kEOF);
        }
        if (Error err = Overhead(static_cast<std::int64_t>(line.size()), 0)) return Fail(err);
      }
    }
  }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  // One CRLF-ended line of the chunked framing from the buffer: false when it is not all there yet.
  // A bare LF or a line past kMaxChunkLine is refused at once.
  Result<bool> TakeLine(std::string_view& line) {
    std::string_view avail(io_.in.data() + io_.off, io_.Avail());
    auto lf = avail.substr(0, kMaxChunkLine + 2).find('\n');
    if (lf == std::string_view::npos) {
      if (avail.size() >= kMaxChunkLine + 2) return Fail(kErrChunkLineTooLong);
      return false;
    }
    if (lf == 0 || avail[lf - 1] != '\r') return Fail(kErrMalformedChunked);
    line_.assign(avail.substr(0, lf - 1));
    io_.Consume(lf + 1);
    line = line_;
    return true;
  }

  // Counts extension or trailer bytes toward the body's cap, or without one against their allowance.
  Error Overhead(std::int64_t bytes, std::int64_t allowance) {
    overhead_ += bytes;
    const std::int64_t limit = io_.s->cfg.MaxBodyBytes;
    if (limit >= 0) return body_read_ + overhead_ > limit ? OverLimit(limit).error() : Error();
    excess_ = std::max<std::int64_t>(excess_ + bytes - allowance, 0);
    return excess_ > kMaxChunkExcess ? FramingFail(kErrChunkNonData).error() : Error();
  }

  Result<std::size_t> OverLimit(std::int64_t limit) {
    body_read_ = limit;
    body_err_ = MakeError<MaxBytesError>(limit);
    close_after_ = true;
    RefuseBody(kStatusRequestEntityTooLarge);
    return Fail(body_err_);
  }

  Result<std::size_t> BodyFail(const Error& err) {
    body_err_ = err;
    close_after_ = true;
    return Fail(err);
  }

  // Malformed chunked framing: a fault of the message, never of its size.
  Result<std::size_t> FramingFail(const Error& err) {
    body_err_ = err;
    close_after_ = true;
    RefuseBody(kStatusBadRequest);
    return Fail(err);
  }

  // Answers a body refused by the server itself (malformed framing, past MaxBodyBytes) when nothing of
  // the answer has gone out yet, so that the status never depends on what the handler makes of its read
  // error; what the handler writes afterwards is dropped. The connection closes after it.
  void RefuseBody(int code) {
    if (committed_ || hijacked_ || refused_) return;
    refused_ = true;
    wrote_header_ = true;
    committed_ = true;
    status_ = code;
    const std::string text = body_err_.Text();
    std::string out = StatusLine(http11_, code);
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\nDate: " + DateNow() + "\r\n\r\n";
    if (!is_head_) out += text;
    if (Error err = io_.t->WriteAll(out)) Broken(err);
  }

  // The client may hang up from now on without that being a protocol error: watch for it.
  void OnBodyDone() { WatchIfRead(); }

  void Broken(Error err) {
    if (!err_) err_ = std::move(err);
    close_after_ = true;
  }

  // The status line and header of the answer.
  std::string Commit(bool final) {
    ::veltrano::http::Header h = std::move(snapshot_);  // committed once: nothing reads it after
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
    if (!h.Has("Date")) h.Set("Date", DateNow());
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
    out.reserve(256);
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

  ServerConn& io_;
  Request& req_;
  bool chunked_in_ = false;
  ChunkState cstate_ = ChunkState::kSize;
  std::int64_t left_ = 0;      // of the body (Content-Length) or of the current chunk
  std::int64_t overhead_ = 0;  // chunk extensions and trailer bytes
  std::int64_t excess_ = 0;    // of them, past their allowance (without a body limit)
  std::string line_;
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
  bool refused_ = false;  // the server answered the body's fault itself
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::int64_t body_read_ = 0;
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

void WriteRawError(ServerConn& io, std::string_view public_err, std::string_view body = {}) {
  std::string out = "HTTP/1.1 " + std::string(public_err) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(body.empty() ? public_err : body);
  (void)io.t->WriteAll(out);
}

Clock::time_point After(std::chrono::nanoseconds d) {
  return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point{};
}

std::chrono::nanoseconds HeaderLimit(const ServerConfig& cfg) {
  return cfg.ReadHeaderTimeout.count() > 0 ? cfg.ReadHeaderTimeout : cfg.ReadTimeout;
}

enum class HeadResult { kMore, kReady, kGone };

bool WatchWritable(ServerConn& c, bool on);

// Reads and parses what arrived without waiting: the TLS handshake first, then the request head.
HeadResult TryHead(State& s, ServerConn& c) {
  const ServerConfig& cfg = s.cfg;
  if (c.t->IsTLS() && !c.handshaken) {
    Error err = c.t->TryHandshake(c.want_write);
    if (err == internal::kErrWouldBlock)
      return c.want_write == c.want_out || WatchWritable(c, c.want_write) ? HeadResult::kMore : HeadResult::kGone;
    c.want_write = false;
    if (c.want_out && !WatchWritable(c, false)) return HeadResult::kGone;
    if (err) {
      if (!errors::Is(err, errors::kEOF) && s.LogHandshakeFailure(c.t->RemoteAddr()))
        s.Log(Sprintf("http: TLS handshake error from %s: %v", c.t->RemoteAddr(), err));
      return HeadResult::kGone;
    }
    c.handshaken = true;
    c.tls = c.t->TlsInfo();
    c.head_start = Clock::now();
    c.SetDeadline(After(HeaderLimit(cfg)));
  }
  if (!c.parser) {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::int64_t>(cfg.MaxHeaderBytes + 4096, std::numeric_limits<std::uint32_t>::max())));
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    c.parser->eager(false);
    c.head_err = {};
  }
  auto& p = *c.parser;
  while (true) {
    if (c.Avail() > 0) {
      // A connection evicted meanwhile keeps its place no longer.
      Phase phase = c.phase.load();
      if (phase == Phase::kEvicted) return HeadResult::kGone;
      if (phase == Phase::kIdle) {
        // The next request has begun: its head has its own limit, and a server shutting down takes none.
        if (s.shutting.load() || !c.phase.compare_exchange_strong(phase, Phase::kHead)) return HeadResult::kGone;
        c.head_start = Clock::now();
        c.SetDeadline(After(HeaderLimit(cfg)));
      } else if (phase == Phase::kNew && !c.phase.compare_exchange_strong(phase, Phase::kHead)) {
        return HeadResult::kGone;
      }
      boost::system::error_code ec;
      std::size_t n = p.put(boost::asio::buffer(c.in.data() + c.off, c.Avail()), ec);
      c.Consume(n);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) {
        c.head_err = ec;
        return HeadResult::kReady;
      }
      if (p.is_header_done()) return HeadResult::kReady;
      if (n > 0) continue;
    }
    // Found empty by the last read and nothing buffered above it: only an event brings more, unless the
    // peer has hung up, when the next read ends the connection (at once for a partial head).
    if (c.t->Drained() && !c.t->HasPending() && !c.hung_up.load(std::memory_order_relaxed)) return HeadResult::kMore;
    if (Error err = c.Append(false)) return err == internal::kErrWouldBlock ? HeadResult::kMore : HeadResult::kGone;
  }
}

// Takes the connection for this worker, or marks it pending for the worker that has it: false then.
bool Acquire(ServerConn& c) {
  std::uint32_t st = c.own.load(std::memory_order_relaxed);
  while (true) {
    if ((st & ServerConn::kOwned) != 0) {
      // A hang-up marks it again even when pending, so that the owner's next look at the mark sees it.
      const bool marked = (st & ServerConn::kPending) != 0 && !c.hung_up.load(std::memory_order_relaxed);
      if (marked || c.own.compare_exchange_weak(st, st | ServerConn::kPending, std::memory_order_acq_rel)) return false;
    } else if (c.own.compare_exchange_weak(st, ServerConn::kOwned, std::memory_order_acq_rel)) {
      c.t->ForgetDrained();  // the event may have brought bytes
      return true;
    }
  }
}

// Gives the connection back to its set; false when an event came meanwhile, which leaves it with this
// worker to read again.
bool Release(ServerConn& c) {
  std::uint32_t st = ServerConn::kOwned;
  if (c.own.compare_exchange_strong(st, 0, std::memory_order_acq_rel)) return true;
  c.own.fetch_and(~ServerConn::kPending, std::memory_order_acq_rel);
  c.t->ForgetDrained();
  return false;
}

// Reads and parses what the socket holds until it would block, then gives the connection back (kMore,
// after which this worker must not touch it), unless a head is complete or the connection is gone.
HeadResult Settle(State& s, ServerConn& c) {
  while (true) {
    HeadResult r = TryHead(s, c);
    if (r != HeadResult::kMore || Release(c)) return r;
  }
}

// The peer's hang-up is asked for too: its end of stream can arrive in one event with a request's last bytes.
constexpr std::uint32_t kConnEvents = std::uint32_t{EPOLLIN} | std::uint32_t{EPOLLRDHUP} | std::uint32_t{EPOLLET};
constexpr std::uint32_t kHangUpEvents = std::uint32_t{EPOLLRDHUP} | std::uint32_t{EPOLLHUP} | std::uint32_t{EPOLLERR};

// The connection's registration in its set, under cmu.
bool Register(ServerConn& c) {
  epoll_event ev{};
  ev.events = kConnEvents | (c.want_out ? std::uint32_t{EPOLLOUT} : 0);
  ev.data.u64 = c.id;
  return ::epoll_ctl(c.group->ep, EPOLL_CTL_MOD, c.t->fd(), &ev) == 0;
}

// Sets whether the set also reports the socket writable; under cmu, as the housekeeper re-registers too.
bool WatchWritable(ServerConn& c, bool on) {
  std::lock_guard lock(c.cmu);
  c.want_out = on;
  return Register(c);
}

// Forgets the connection; its socket closes with the last reference. By its owner, which keeps it.
void Destroy(State& s, ServerConn& c) {
  ::epoll_ctl(c.group->ep, EPOLL_CTL_DEL, c.t->fd(), nullptr);
  {
    std::lock_guard lock(c.group->mu);
    c.group->live.erase(c.id);
  }
  std::lock_guard lock(s.mu);
  s.Untrack(c);
  s.cv.notify_all();
}

// The host of "host:port", as the per-address accounting counts it.
std::string PeerOf(std::string_view remote) {
  auto hp = net::SplitHostPort(remote);
  return hp ? std::string(hp->host) : std::string(remote);
}

}  // namespace

void Server::State::Untrack(const ServerConn& c) {
  if (conns.erase(c.id) == 0) return;
  // An evicted connection gave its place up when it was picked.
  if (c.phase.load() == Phase::kEvicted) {
    --evicting;
    return;
  }
  if (c.peer.empty()) return;
  if (auto it = per_addr.find(c.peer); it != per_addr.end() && --it->second <= 0) per_addr.erase(it);
}

bool Server::State::LogHandshakeFailure(std::string_view remote) {
  constexpr auto kInterval = std::chrono::minutes(1);
  constexpr std::size_t kAddresses = 4096;
  std::string peer = PeerOf(remote);
  const auto now = Clock::now();
  std::lock_guard lock(handshake_log_mu);
  auto it = handshake_logged.find(peer);
  if (it != handshake_logged.end() && now - it->second < kInterval) return false;
  if (it == handshake_logged.end() && handshake_logged.size() >= kAddresses) handshake_logged.clear();
  handshake_logged[std::move(peer)] = now;
  return true;
}

namespace {

enum class Outcome { kKeep, kClose, kHijacked };

Outcome Refuse(ServerConn& io, std::string_view public_err, std::string_view body = {}) {
  WriteRawError(io, public_err, body);
  io.t->CloseGracefully();
  return Outcome::kClose;
}

// The body's framing from the header fields: chunked, or else a length. Anything else is refused.
struct Framing {
  bool chunked = false;
  std::int64_t length = 0;
  std::string_view refusal, body;  // a raw answer and its text when refused
};

// The trimmed elements of a comma-separated list over one or more field values.
std::vector<std::string_view> ListElements(const std::vector<std::string>& values) {
  std::vector<std::string_view> out;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      out.push_back(TrimOWS(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Framing FramingOf(const Request& req) {
  Framing f;
  const auto te_fields = req.Header.Values("Transfer-Encoding");
  const auto cl_fields = req.Header.Values("Content-Length");
  auto te = ListElements(te_fields);
  auto cls = ListElements(cl_fields);
  if (!te.empty()) {
    // A 1.0 message with a Transfer-Encoding, or one with both fields, has faulty framing (RFC 9112 §6).
    bool malformed = req.ProtoMinor == 0 || !cls.empty();
    for (auto c : te) malformed = malformed || c.empty() || !std::all_of(c.begin(), c.end(), IsTokenChar);
    if (malformed) {
      f.refusal = "400 Bad Request";
    } else if (te.size() != 1 || !HasToken(te[0], "chunked")) {
      f.refusal = "501 Not Implemented";
      f.body = "Unsupported transfer encoding";
    } else {
      f.chunked = true;
    }
    return f;
  }
  // Content-Length, possibly a list, whose values must all agree.
  std::optional<std::int64_t> length;
  for (auto c : cls) {
    if (c.empty() || c.size() > 18 ||
        !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        (length && *length != std::stoll(std::string(c)))) {
      f.refusal = "400 Bad Request";
      return f;
    }
    length = std::stoll(std::string(c));
  }
  f.length = length.value_or(0);
  return f;
}

// Serves the request whose head TryHead completed.
Outcome ServeRequest(State& s, ServerConn& io) {
  const ServerConfig& cfg = s.cfg;
  auto& parser = *io.parser;
  if (io.head_err) {
    if (io.head_err == bhttp::error::header_limit) return Refuse(io, "431 Request Header Fields Too Large");
    return Refuse(io, "400 Bad Request");
  }
  // From here on the request is in progress and never evicted; one evicted before keeps it from starting.
  for (Phase p = io.phase.load(); !io.phase.compare_exchange_weak(p, Phase::kActive);)
    if (p == Phase::kEvicted) return Outcome::kClose;
  io.headed.store(true, std::memory_order_relaxed);
  io.SetDeadline({});
  const auto t0 = io.head_start;

  auto& msg = parser.get();
  Request req;
  req.Method = std::string(msg.method_string());
  const int version = static_cast<int>(msg.version());
  req.ProtoMajor = version / 10;
  req.ProtoMinor = version % 10;
  if (req.ProtoMajor != 1) return Refuse(io, "505 HTTP Version Not Supported");
  req.Proto = req.ProtoMinor == 1 ? "HTTP/1.1" : Sprintf("HTTP/%d.%d", req.ProtoMajor, req.ProtoMinor);
  for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
  const std::string target(msg.target());
  req.RequestURI = target;
  if (req.Method == "CONNECT" && !target.starts_with("/")) {
    req.URL.Host = target;
  } else {
    auto u = net::ParseRequestURI(target);
    if (!u) return Refuse(io, "400 Bad Request");
    req.URL = std::move(*u);
  }
  auto hosts = req.Header.Values("Host");
  if (req.ProtoMinor >= 1 && hosts.empty()) return Refuse(io, "400 Bad Request: missing required Host header");
  if (hosts.size() > 1) return Refuse(io, "400 Bad Request: too many Host headers");
  if (!hosts.empty() && !ValidHostHeader(hosts[0])) return Refuse(io, "400 Bad Request: malformed Host header");
  Framing framing = FramingOf(req);
  if (!framing.refusal.empty()) return Refuse(io, framing.refusal, framing.body);
  req.Host = req.URL.Host.empty() ? (hosts.empty() ? "" : hosts[0]) : req.URL.Host;
  req.Header.Del("Host");
  req.RemoteAddr = io.t->RemoteAddr();
  req.TLS = io.tls;
  req.Close = !parser.keep_alive();
  if (framing.chunked) {
    req.ContentLength = -1;
    req.TransferEncoding = {"chunked"};
    req.Header.Del("Transfer-Encoding");
  } else {
    req.ContentLength = framing.length;
  }
  if (auto e = req.Header.Get("Expect"); !e.empty() && !(req.ProtoMinor >= 1 && HasToken(e, "100-continue")))
    return Refuse(io, "417 Expectation Failed");

  // Deadlines of the body and the answer.
  io.t->SetReadDeadline(cfg.ReadTimeout.count() > 0 ? t0 + std::chrono::duration_cast<Clock::duration>(cfg.ReadTimeout)
                                                    : Clock::time_point{});
  io.t->SetWriteDeadline(After(cfg.WriteTimeout));

  auto [ctx, cancel] = WithCancel(cfg.BaseContext ? cfg.BaseContext() : Context());
  req.SetContext(ctx);
  {
    std::lock_guard lock(io.cmu);
    io.cancel = cancel;
    io.started = Clock::now();
  }
  if (s.closed.load()) cancel();

  Exchange ex(io, req, framing.chunked, framing.length);
  ex.set_cancel(cancel);
  auto body = std::make_shared<ServerBody>(&ex);
  req.SetBody(body);
  ex.WatchIfRead();

  if (tl_handler_since) tl_handler_since->store(Clock::now().time_since_epoch().count());
  auto caught = Guard([&] { cfg.Handler->ServeHTTP(ex, req); });
  if (tl_handler_since) tl_handler_since->store(0);
  ex.Unwatch();
  body->Detach();
  {
    std::lock_guard lock(io.cmu);
    io.cancel = nullptr;
  }
  if (caught) {
    cancel();
    const auto* e = std::any_cast<Error>(&caught->value);
    if (!(e && *e == kErrAbortHandler))
      s.Log(Sprintf("http: panic serving %s: %s\n%s", req.RemoteAddr, caught->text, caught->stack));
    // Without hijacking, the connection is dropped: a half-written answer cannot be mended.
    return ex.hijacked() ? Outcome::kHijacked : Outcome::kClose;
  }
  if (ex.hijacked()) {
    cancel();
    return Outcome::kHijacked;
  }
  ex.Finish();
  cancel();
  if (ex.error()) return Outcome::kClose;
  ex.DiscardBody();
  if (ex.close_after()) {
    io.t->CloseGracefully();
    return Outcome::kClose;
  }
  return Outcome::kKeep;
}

// The worker's set, where a connection whose turn ended in it waits without a wake-up.
thread_local Group* tl_group = nullptr;

// Puts a connection whose turn ended with a request read behind the others that are ready. It stays
// held: an event for it meanwhile only marks it pending for whoever serves it next.
void Requeue(const std::shared_ptr<ServerConn>& c) {
  c->SetDeadline({});  // its head is in; the wait for a worker is not the client's
  Group& g = *c->group;
  {
    std::lock_guard lock(g.mu);
    g.ready.push_back(Turn{c, true});
    g.n_ready.store(g.ready.size(), std::memory_order_relaxed);
  }
  // A worker of the set comes back to its queue; from another set, one of them is woken.
  if (tl_group != &g) g.Wake();
}

// Serves requests on the connection while they are there, for one turn, then hands it back to the set.
void ServeReady(State& s, const std::shared_ptr<ServerConn>& c) {
  for (int served = 1;; ++served) {
    Outcome o = ServeRequest(s, *c);
    if (o == Outcome::kHijacked) return;
    if (o == Outcome::kClose || !s.DoKeepAlives()) {
      Destroy(s, *c);
      return;
    }
    c->parser.reset();
    const auto now = Clock::now();
    const bool busy = c->answered != Clock::time_point{} && c->head_start - c->answered < kBusyGap;
    c->answered = now;
    if (!busy) c->t->ReleaseBuffers();
    auto idle = s.cfg.IdleTimeout.count() > 0 ? s.cfg.IdleTimeout : s.cfg.ReadTimeout;
    c->SetDeadline(After(idle));
    c->phase = Phase::kIdle;
    c->t->SetReadDeadline({});
    c->t->SetWriteDeadline({});
    // A request already read (pipelined, or sent while this one was served) is served next, within the turn.
    switch (Settle(s, *c)) {
      case HeadResult::kReady:
        if (served < kTurnRequests) continue;
        Requeue(c);
        return;
      case HeadResult::kGone: Destroy(s, *c); return;
      case HeadResult::kMore: return;
    }
  }
}

void SpawnWorker(const std::shared_ptr<State>& s, Group& g);

// Refuses a request that found every handler busy and the queue full.
void Overloaded(State& s, ServerConn& c) {
  c.t->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
  (void)c.t->WriteAll(
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\nConnection: close\r\n\r\nService Unavailable");
  // No lingering here: the thread that refuses is the one left to wait for the others.
  ::shutdown(c.t->fd(), SHUT_WR);
  Destroy(s, c);
}

// The next queued request, if any (dropped instead when the server is closed).
std::shared_ptr<ServerConn> TakeQueued(State& s) {
  if (s.queued.load() == 0) return nullptr;
  std::lock_guard lock(s.mu);
  while (!s.ready.empty()) {
    auto c = std::move(s.ready.front());
    s.ready.pop_front();
    --s.queued;
    if (!s.closed.load()) return c;
    {
      std::lock_guard glock(c->group->mu);
      c->group->live.erase(c->id);
    }
    s.Untrack(*c);
  }
  return nullptr;
}

// Whether this worker holds a handler slot: it keeps it from one request to the next of its set's ready
// connections, so that a busy server does not pay two shared counter updates per request.
thread_local bool tl_holds_slot = false;

// Serves next and then queued requests; the worker holds a handler slot.
void Serve(State& s, std::shared_ptr<ServerConn> next) {
  for (; next; next = TakeQueued(s)) ServeReady(s, next);
}

// Gives the worker's handler slot back, once its set's ready connections are served.
void ReleaseSlot(State& s) {
  if (!tl_holds_slot) return;
  tl_holds_slot = false;
  while (true) {
    --s.busy;
    // A request queued just as the slot was given back is not left behind.
    if (s.queued.load() == 0) return;
    if (s.busy.fetch_add(1) >= s.cfg.MaxWorkers) {
      --s.busy;
      return;
    }
    Serve(s, TakeQueued(s));
  }
}

// Starts a worker for the set if the bound allows (handler slots plus one per set).
void SpawnIfRoom(const std::shared_ptr<State>& s, Group& g) {
  {
    std::lock_guard lock(s->mu);
    if (s->stopping.load() || s->threads.load() >= s->cfg.MaxWorkers + static_cast<int>(s->groups.size())) return;
    ++s->threads;
    ++g.threads;
    ++g.waiting;
  }
  SpawnWorker(s, g);
}

// Makes sure a worker is left waiting in the set: at once while the set has fewer workers than its part
// of the cores, else through the housekeeper, which starts one only when no worker came back to the set
// for a while (handlers that block), not merely because all of them are busy with quick requests.
void EnsureWaiter(const std::shared_ptr<State>& s, Group& g) {
  if (g.waiting.load() > 0) return;
  if (g.threads.load() < g.share) {
    SpawnIfRoom(s, g);
  } else if (!s->kicked.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s->kick_fd, &one, sizeof one);
  }
}

// Called by a worker whose connection has a complete head: serves it here when a handler slot is free
// (leaving another worker waiting in the set), else queues it, else refuses it.
void Dispatch(const std::shared_ptr<State>& s, const std::shared_ptr<ServerConn>& c) {
  if (tl_holds_slot || s->busy.fetch_add(1) < s->cfg.MaxWorkers) {
    tl_holds_slot = true;
    EnsureWaiter(s, *c->group);
    Serve(*s, c);
    return;
  }
  --s->busy;
  bool full = false;
  {
    std::lock_guard lock(s->mu);
    if (static_cast<int>(s->ready.size()) < s->cfg.MaxQueue) {
      c->SetDeadline({});  // its head is in; the wait for a worker is not the client's
      s->ready.push_back(c);
      ++s->queued;
    } else {
      full = true;
    }
  }
  if (full) {
    ++s->overloaded;
    Overloaded(*s, *c);
    return;
  }
  // A slot given back just as this one was queued is not left unused.
  if (s->busy.fetch_add(1) >= s->cfg.MaxWorkers) {
    --s->busy;
    return;
  }
  tl_holds_slot = true;
  Serve(*s, TakeQueued(*s));
}

// Reads what arrived on a connection the set reported readable and serves the request once its head is in.
void OnReadable(const std::shared_ptr<State>& s, const std::shared_ptr<ServerConn>& c) {
  if (!Acquire(*c)) return;
  switch (Settle(*s, *c)) {
    case HeadResult::kMore: break;
    case HeadResult::kGone: Destroy(*s, *c); break;
    case HeadResult::kReady: Dispatch(s, c); break;
  }
}

// The set's oldest ready connection, if any.
Turn TakeTurn(Group& g) {
  if (g.n_ready.load(std::memory_order_relaxed) == 0) return {};
  std::lock_guard lock(g.mu);
  if (g.ready.empty()) return {};
  Turn t = std::move(g.ready.front());
  g.ready.pop_front();
  g.n_ready.store(g.ready.size(), std::memory_order_relaxed);
  ++g.taken;
  return t;
}

void RunTurn(const std::shared_ptr<State>& s, const Turn& t) {
  if (!t.held) {
    OnReadable(s, t.c);
  } else if (s->closed.load()) {
    Destroy(*s, *t.c);
  } else {
    Dispatch(s, t.c);
  }
}

void WorkerMain(const std::shared_ptr<State>& s, Group& g) {
  Worker self;
  self.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  tl_handler_since = &self.since;
  tl_group = &g;
  {
    std::lock_guard lock(s->mu);
    g.workers.push_back(&self);
  }
  // Off the list before this frame ends, on every way out.
  auto unlist = [&] { std::erase(g.workers, &self); };
  bool counted = true;  // a worker starts counted as waiting, so that no second one is started for it
  epoll_event evs[kWaitBatch];
  while (true) {
    if (s->stopping.load()) {
      if (counted) --g.waiting;
      break;
    }
    if (Turn t = TakeTurn(g); t.c) {
      if (counted) --g.waiting;
      counted = false;
      RunTurn(s, t);
      continue;
    }
    ReleaseSlot(*s);
    if (!counted) ++g.waiting;
    counted = false;
    int n = ::epoll_wait(g.ep, evs, kWaitBatch, kWorkerIdleMs);
    --g.waiting;
    if (s->stopping.load()) break;
    if (n == 0) {
      // An idle worker ends while another is left waiting in its set (the housekeeper mends a rare miss).
      std::lock_guard lock(s->mu);
      if (g.waiting.load() > 0) {
        unlist();
        --g.threads;
        --s->threads;
        s->cv.notify_all();
        OPENSSL_thread_stop();
        return;
      }
      continue;
    }
    std::lock_guard lock(g.mu);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0 || evs[i].data.u64 == kWakeId) continue;  // the stop, or a look at the queue
      auto it = g.live.find(evs[i].data.u64);
      if (it == g.live.end()) continue;  // closed since
      // Before the connection is taken or marked pending, so that whichever worker owns it sees it.
      if ((evs[i].events & kHangUpEvents) != 0) it->second->hung_up.store(true, std::memory_order_relaxed);
      g.ready.push_back(Turn{it->second, false});
    }
    g.n_ready.store(g.ready.size(), std::memory_order_relaxed);
  }
  // This thread's TLS state goes before the thread counts as ended, so that nothing of it is left for
  // the process exit.
  OPENSSL_thread_stop();
  std::lock_guard lock(s->mu);
  unlist();
  --g.threads;
  --s->threads;
  s->cv.notify_all();
}

struct WorkerArgs {
  std::shared_ptr<State> s;
  Group* g;
};

void* WorkerEntry(void* arg) {
  std::unique_ptr<WorkerArgs> a(static_cast<WorkerArgs*>(arg));
  WorkerMain(a->s, *a->g);
  return nullptr;
}

// Starts a worker already counted in threads and waiting.
void SpawnWorker(const std::shared_ptr<State>& s, Group& g) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new WorkerArgs{s, &g};
  pthread_t th;
  int rc = pthread_create(&th, &attr, &WorkerEntry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    {
      std::lock_guard lock(s->mu);
      --s->threads;
      --g.threads;
      --g.waiting;
      s->cv.notify_all();
    }
    s->Log(Sprintf("http: cannot start a worker thread: %v", errors::FromErrno(rc)));
  }
}

// Starts a worker when none came back to the set for a while, though one was wanted.
// True when some set has no worker waiting; those whose every worker runs a handler begun over
// kBlockedAfter ago get one more.
bool MendStarvation(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  if (!s) return false;
  bool starving = false;
  const std::int64_t before = (Clock::now() - kBlockedAfter).time_since_epoch().count();
  for (auto& g : s->groups) {
    bool blocked = true;
    {
      std::lock_guard lock(s->mu);
      for (Worker* w : g->workers) {
        std::int64_t v = w->since.load();
        if (v == 0 || v > before || !OffCpu(w->tid)) blocked = false;
      }
    }
    // Ready connections nobody took from since the last look: the workers that would are blocked in
    // handlers, and one waiting in the set is woken for them.
    bool stuck = false;
    {
      std::lock_guard lock(g->mu);
      stuck = !g->ready.empty() && g->taken == g->taken_seen;
      g->taken_seen = g->taken;
    }
    if (stuck) g->Wake();
    if (g->waiting.load() > 0) continue;
    starving = true;
    if (blocked) SpawnIfRoom(s, *g);
  }
  return starving;
}

// Enforces the deadlines of the connections that wait for a request, watches the handlers that run for
// a while for their client hanging up, and starts workers when the pool starves.
void Housekeep(State* s, const std::weak_ptr<State>& weak, const std::atomic<bool>* stop) {
  auto next = Clock::now();
  bool starving = false;
  while (!stop->load()) {
    // Closer looks while a set has no worker waiting.
    if (s->monitor.Poll(starving ? 2 : static_cast<int>(kSweepInterval.count()))) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(s->kick_fd, &v, sizeof v);
    }
    starving = s->threads.load() > 0 && MendStarvation(weak);
    // While a set starves the housekeeper looks every 2 ms anyway: kicks would only wake it once per
    // request of a busy server.
    if (!starving) s->kicked = false;
    auto now = Clock::now();
    if (now < next) continue;
    next = now + kSweepInterval;
    const std::int64_t rep = now.time_since_epoch().count();
    std::lock_guard lock(s->mu);
    for (auto& [id, c] : s->conns) {
      if (c->phase.load() == Phase::kActive) {
        std::lock_guard clock(c->cmu);
        if (c->watchable && !c->watched && c->cancel && now - c->started >= kWatchAfter) {
          s->monitor.Watch(c->t->fd(), c->id, c->cancel);
          c->watched = true;
        }
        continue;
      }
      std::int64_t d = c->deadline.load();
      if (d != 0 && d < rep) c->t->Interrupt();
    }
  }
}

}  // namespace

Server::Server(ServerConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Server::~Server() {
  (void)Close();
  auto s = state_;
  std::unique_lock lock(s->mu);
  // The counts change without the lock: look again now and then.
  while (!(s->conns.empty() && s->busy.load() == 0)) s->cv.wait_for(lock, std::chrono::milliseconds(10));
  if (!s->started) return;
  s->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s->stop_fd, &one, sizeof one);
  while (s->threads.load() != 0) s->cv.wait_for(lock, std::chrono::milliseconds(10));
  lock.unlock();
  s->housekeeper_stop = true;
  if (s->housekeeper.joinable()) s->housekeeper.join();
}

Error Server::ListenAndServe() {
  if (state_->shutting.load() || state_->closed.load()) return kErrServerClosed;
  std::string addr = state_->cfg.Addr;
  if (addr.empty()) addr = state_->cfg.TLS ? ":https" : ":http";
  if (addr == ":http") addr = ":80";
  if (addr == ":https") addr = ":443";
  auto l = Listener::Listen(addr);
  if (!l) return l.error();
  return Serve(*l);
}

namespace {

// Starts the worker pool once, under s.mu.
Error StartPool(const std::shared_ptr<State>& s) {
  if (s->started) return {};
  s->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stop_fd < 0) return errors::Errorf("http: eventfd: %w", errors::FromErrno(errno));
  int ncpu = 1;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) ncpu = std::max(1, CPU_COUNT(&cpus));
  // One set per core, each with one worker while handlers do not block: a connection stays on one core,
  // and no more workers run than there are cores to run them.
  const int nsets = std::clamp(ncpu, 1, kMaxSets);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once written, every worker sees it
  ev.data.u64 = 0;      // no connection's id
  for (int i = 0; i < nsets; ++i) {
    auto g = std::make_unique<Group>();
    g->share = ncpu / nsets + (i < ncpu % nsets ? 1 : 0);
    g->ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (g->ep < 0) return errors::Errorf("http: epoll: %w", errors::FromErrno(errno));
    if (::epoll_ctl(g->ep, EPOLL_CTL_ADD, s->stop_fd, &ev) != 0)
      return errors::Errorf("http: epoll: %w", errors::FromErrno(errno));
    // Edge-triggered and never read: every write is one more wake-up.
    g->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g->wake_fd < 0) return errors::Errorf("http: eventfd: %w", errors::FromErrno(errno));
    epoll_event wake{};
    wake.events = std::uint32_t{EPOLLIN} | std::uint32_t{EPOLLET};
    wake.data.u64 = kWakeId;
    if (::epoll_ctl(g->ep, EPOLL_CTL_ADD, g->wake_fd, &wake) != 0)
      return errors::Errorf("http: epoll: %w", errors::FromErrno(errno));
    s->groups.push_back(std::move(g));
  }
  if (s->monitor.fd() < 0) return errors::New("http: epoll for the hang-up watch failed");
  s->kick_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->kick_fd < 0) return errors::Errorf("http: eventfd: %w", errors::FromErrno(errno));
  ev.data.u64 = 0;
  if (::epoll_ctl(s->monitor.fd(), EPOLL_CTL_ADD, s->kick_fd, &ev) != 0)
    return errors::Errorf("http: epoll: %w", errors::FromErrno(errno));
  s->housekeeper = std::thread(&Housekeep, s.get(), std::weak_ptr<State>(s), &s->housekeeper_stop);
  s->started = true;
  for (auto& g : s->groups) {
    ++s->threads;
    ++g->threads;
    ++g->waiting;
  }
  return {};
}

// Under mu: closes the connection to make room for a newer one, unless its request began meanwhile. Its
// worker ends it; its place is free at once.
bool Evict(State& s, ServerConn& c) {
  Phase p = c.phase.load();
  if (p == Phase::kActive || p == Phase::kEvicted || !c.phase.compare_exchange_strong(p, Phase::kEvicted)) return false;
  c.t->Interrupt();
  ++s.evicted_conns;
  ++s.evicting;
  if (!c.peer.empty())
    if (auto it = s.per_addr.find(c.peer); it != s.per_addr.end() && --it->second <= 0) s.per_addr.erase(it);
  return true;
}

// Under mu: closes the oldest connection that fits, true when there was one.
template <typename Fits>
bool EvictOldest(State& s, Fits fits) {
  for (auto& [id, c] : s.conns) {  // by id: the oldest first
    if (fits(*c) && Evict(s, *c)) return true;
  }
  return false;
}

// Under mu: whether one more connection from peer may open. At the peer's limit its oldest connection
// without a complete request head makes room. At the total limit the oldest of any address that has not
// completed its handshake or first request head does, then one idle between requests; a request in
// progress keeps its connection, and the new one is closed at once when nothing else can go.
bool MakeRoomFor(State& s, const std::string& peer) {
  if (!peer.empty()) {
    auto it = s.per_addr.find(peer);
    if (it != s.per_addr.end() && it->second >= s.cfg.MaxConnsPerAddr) {
      return EvictOldest(s, [&](const ServerConn& c) {
        const Phase p = c.phase.load();
        return c.peer == peer && (p == Phase::kNew || p == Phase::kHead);
      });
    }
  }
  if (s.cfg.MaxConns <= 0 || static_cast<int>(s.conns.size()) - s.evicting < s.cfg.MaxConns) return true;
  return EvictOldest(s,
                     [](const ServerConn& c) {
                       const Phase p = c.phase.load();
                       return p == Phase::kNew || (p == Phase::kHead && !c.headed.load(std::memory_order_relaxed));
                     }) ||
         EvictOldest(s, [](const ServerConn& c) {
           const Phase p = c.phase.load();
           return p == Phase::kIdle || p == Phase::kHead;
         });
}

}  // namespace

// By value: the listener must stay alive for as long as this call serves on it, whatever the caller does.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Error Server::Serve(std::shared_ptr<Listener> listener) {
  auto s = state_;
  const ServerConfig& cfg = s->cfg;
  if (!cfg.Handler) return errors::New("http: Server has no Handler");
  if (cfg.MaxHeaderBytes <= 0) return errors::New("http: Server needs MaxHeaderBytes set");
  if (cfg.MaxBodyBytes == 0) return errors::New("http: Server needs MaxBodyBytes set (negative for no limit)");
  if (cfg.ReadHeaderTimeout.count() <= 0)
    return errors::New("http: Server needs ReadHeaderTimeout set (it also limits the TLS handshake)");
  if (cfg.MaxConns == 0) return errors::New("http: Server needs MaxConns set (negative for no limit)");
  if (cfg.MaxWorkers <= 0 || cfg.MaxQueue < 0) return errors::New("http: Server needs MaxWorkers and MaxQueue set");
  internal::IgnoreSigpipe();
  bool first_worker = false;
  {
    std::lock_guard lock(s->mu);
    if (s->shutting.load() || s->closed.load()) {
      (void)listener->Close();
      return kErrServerClosed;
    }
    first_worker = !s->started;
    if (Error err = StartPool(s)) return err;
    s->listeners.push_back(listener);
    s->addr = listener->Addr();
  }
  if (first_worker)
    for (auto& g : s->groups) SpawnWorker(s, *g);
  void* ssl_ctx = cfg.TLS ? cfg.TLS->NativeContext() : nullptr;
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    auto fd = listener->impl().Accept();
    if (!fd) {
      if (s->shutting.load() || s->closed.load()) return kErrServerClosed;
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
    auto c = std::make_shared<ServerConn>();
    c->s = s.get();
    c->t = std::make_shared<Transport>(*fd, ssl_ctx);
    if (!c->t->ok()) {
      // Never plain HTTP on a TLS port.
      s->Log(Sprintf("http: TLS session for %s could not be made: %s; connection closed", c->t->RemoteAddr(),
                     TakeOpenSSLErrors()));
      continue;  // c's transport closes the socket
    }
    c->head_start = c->created;
    c->SetDeadline(c->created + std::chrono::duration_cast<Clock::duration>(cfg.ReadHeaderTimeout));
    std::string peer = cfg.MaxConnsPerAddr > 0 ? PeerOf(c->t->RemoteAddr()) : std::string();
    {
      std::lock_guard lock(s->mu);
      if (s->closed.load()) continue;
      if (!MakeRoomFor(*s, peer)) {
        ++s->refused_conns;
        continue;  // closed at once, before a byte is read
      }
      c->id = ++s->next_conn;
      s->conns[c->id] = c;
      if (!peer.empty()) {
        ++s->per_addr[peer];
        c->peer = std::move(peer);
      }
    }
    c->group = s->groups[s->next_group++ % s->groups.size()].get();
    {
      std::lock_guard lock(c->group->mu);
      c->group->live[c->id] = c;
    }
    epoll_event ev{};
    ev.events = kConnEvents;
    ev.data.u64 = c->id;
    if (::epoll_ctl(c->group->ep, EPOLL_CTL_ADD, c->t->fd(), &ev) != 0) {
      s->Log(Sprintf("http: cannot watch a connection: %v", errors::FromErrno(errno)));
      Destroy(*s, *c);
    }
  }
}

std::string Server::Addr() const {
  std::lock_guard lock(state_->mu);
  return state_->addr;
}

void Server::SetKeepAlivesEnabled(bool on) { state_->keepalives = on; }

ServerStats Server::Stats() const {
  std::lock_guard lock(state_->mu);
  ServerStats st;
  st.Conns = static_cast<int>(state_->conns.size());
  st.Workers = state_->threads.load();
  st.BusyWorkers = state_->busy.load();
  st.Queued = static_cast<int>(state_->ready.size());
  st.RefusedConns = state_->refused_conns.load();
  st.Overloaded = state_->overloaded.load();
  st.EvictedConns = state_->evicted_conns.load();
  return st;
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  if (!f) return;
  std::lock_guard lock(state_->hooks_mu);
  state_->on_shutdown.push_back(std::move(f));
}

Error Server::Shutdown(const Context& ctx) {
  auto s = state_;
  s->RunShutdownHooks();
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
      for (auto& [id, c] : s->conns) {
        Phase p = c->phase.load();
        if (p == Phase::kIdle || (p == Phase::kNew && now - c->created > kNewConnGrace)) c->t->Interrupt();
      }
      if (s->conns.empty()) return {};
    }
    if (ctx.WaitFor(interval)) return ctx.Err();
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

Error Server::Close() {
  auto s = state_;
  s->RunShutdownHooks();
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->shutting = true;
    for (auto& l : s->listeners) (void)l->Close();
    s->listeners.clear();
    for (auto& [id, c] : s->conns) {
      c->t->Interrupt();
      std::lock_guard clock(c->cmu);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  for (auto& c : cancels) c();
  return {};
}

}  // namespace veltrano::http
