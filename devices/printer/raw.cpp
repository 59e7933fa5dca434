/*
 * Delivers a job by opening a TCP connection, writing the document once per copy and closing
 * again. Submit checks the job and runs deliver under a guard with a time limit; deliver holds
 * job_ from the roll gap to the last byte, so deliveries run one after another. mu_ covers the
 * log, the ID counter and the end time of the last job, and is held briefly, which lets Job answer
 * during a delivery. The socket helpers keep descriptors non-blocking and wait in awaitReady,
 * where the context and the deadline can end the wait.
 */
#include "devices/printer/raw.h"

#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/net/ip.h"
#include "devices/printer/errors.h"
#include "devices/printer/guarded.h"

namespace veltrano::devices::printer {

// A known ID gets the new status but keeps its place in order_, so order_ lists an ID once and its
// front is the oldest in jobs_. With 64 entries, a new ID makes 65 and the front one leaves both
// containers.
std::optional<std::string> jobLog::add(const std::string& id, JobStatus status) {
  auto [it, inserted] = jobs_.insert_or_assign(id, std::move(status));
  if (!inserted) return std::nullopt;
  order_.push_back(id);
  if (order_.size() <= kJobLogSize) return std::nullopt;
  std::string oldest = std::move(order_.front());
  order_.pop_front();
  jobs_.erase(oldest);
  return oldest;
}

void jobLog::set(const std::string& id, JobStatus status) {
  const auto it = jobs_.find(id);
  if (it != jobs_.end()) it->second = std::move(status);
}

const JobStatus* jobLog::find(const std::string& id) const {
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

Error sleepContext(const Context& ctx, Clock::duration d) {
  if (d <= Clock::duration::zero()) return {};
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

std::string withDefaultPort(std::string_view address, std::string_view port) {
  if (net::SplitHostPort(address)) return std::string(address);
  if (address.find(':') == std::string_view::npos) return std::string(address) + ":" + std::string(port);
  return "[" + std::string(address) + "]:" + std::string(port);
}

namespace {

// A socket descriptor closed on every way out.
class socketFD {
 public:
  explicit socketFD(int fd = -1) : fd_(fd) {}
  socketFD(const socketFD&) = delete;
  socketFD& operator=(const socketFD&) = delete;
  socketFD(socketFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~socketFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  [[nodiscard]] Error close() {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the call, even if that call fails, so the destructor cannot close a
    // number that has since been given to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? Error{} : errors::FromErrno(errno);
  }

 private:
  int fd_;
};

// Wakes a poll when the context ends.
class contextWake {
 public:
  explicit contextWake(const Context& ctx) : ctx_(ctx) {
    // Without a pipe awaitReady still works: it polls in steps of at most 20 ms and checks the
    // context itself. Non-blocking ends keep the callback from hanging on a full pipe.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    const int w = fds_[1];
    if (w >= 0) {
      id_ = ctx_.OnDone([w] {
        const char b = 1;
        [[maybe_unused]] const auto n = ::write(w, &b, 1);
      });
    }
  }
  contextWake(const contextWake&) = delete;
  contextWake& operator=(const contextWake&) = delete;
  ~contextWake() {
    // Unregistered before the pipe closes, so a context ending later does not write to a reused
    // descriptor number.
    if (fds_[1] >= 0) ctx_.RemoveOnDone(id_);
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fd() const { return fds_[0]; }

 private:
  Context ctx_;
  int fds_[2] = {-1, -1};
  std::uint64_t id_ = 0;
};

// Waits until fd is ready for events, the context ends (its error) or the deadline passes (timeout).
Error awaitReady(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline,
                 const Error& timeout) {
  contextWake wake(ctx);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int ms = 1000;
    if (deadline) {
      // Rounded up: with 0.3 ms left, truncation would give 0 and report the timeout before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return timeout;
      ms = static_cast<int>(std::min<std::int64_t>(left, 1000));
    }
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, wake.fd() >= 0 ? ms : std::min(ms, 20));
    if (n < 0 && errno != EINTR) return errors::FromErrno(errno);
    // Errors and hang-ups count as ready too; the caller meets them in its next socket call. A
    // wake-up byte is left in the pipe, since the next round sees ctx.Done() and returns.
    if (n > 0 && p[0].revents != 0) return {};
  }
}

// A TCP connection to address ("host:port"), honouring the context while it connects.
Result<socketFD> dialTCP(const Context& ctx, const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(errors::Errorf("dial tcp %s: %w", address, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return Fail(errors::Errorf("dial tcp %s: lookup %s: %s", address, hp->host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last = errors::Errorf("dial tcp %s: no address", address);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (ctx.Done()) return Fail(ctx.Err());
    socketFD s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) {
      last = errors::Errorf("dial tcp %s: socket: %w", address, errors::FromErrno(errno));
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = errors::Errorf("dial tcp %s: connect: %w", address, errors::FromErrno(errno));
      continue;
    }
    if (Error err = awaitReady(ctx, s.get(), POLLOUT, ctx.Deadline(), errors::New("i/o timeout"))) {
      if (ctx.Done()) return Fail(ctx.Err());
      last = errors::Errorf("dial tcp %s: %w", address, err);
      continue;
    }
    // A socket turns writable when connecting ends, whether it worked or not; SO_ERROR tells
    // which, for example ECONNREFUSED for a closed port.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return s;
    last = errors::Errorf("dial tcp %s: connect: %w", address, errors::FromErrno(soErr));
  }
  return Fail(last);
}

// Writes all of data; written counts the bytes that left, also on failure.
Error sendAll(const Context& ctx, int fd, std::string_view data, std::optional<Clock::time_point> deadline,
              std::size_t& written) {
  const Error timeout = errors::New("i/o timeout");
  while (written < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. A short send is normal: with 200000 of 300000 bytes taken, the next round
    // offers the remaining 100000.
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errors::FromErrno(errno);
    if (Error err = awaitReady(ctx, fd, POLLOUT, deadline, timeout)) return err;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Raw>> Raw::New(const devices::Descriptor& descriptor,
                                      const std::vector<rawAdjustment>& adjustments) {
  if (Error err = requirePrinter("address", descriptor)) return Fail(err);
  std::shared_ptr<Raw> raw(new Raw());
  raw->descriptor_ = descriptor;
  raw->address_ = withDefaultPort(descriptor.Address, "9100");
  for (const auto& adjust : adjustments) adjust(*raw);
  return raw;
}

Result<std::shared_ptr<Raw>> NewRaw(const devices::Descriptor& descriptor,
                                    const std::vector<rawAdjustment>& adjustments) {
  return Raw::New(descriptor, adjustments);
}

Error Raw::Probe(const Context& ctx) {
  const std::string address = address_;
  return devices::Guard(ctx, timeout, [address](const Context& c) -> Error {
    auto conn = dialTCP(c, address);
    if (!conn) return errors::Errorf("%w: %s: %v", kErrOffline, address, conn.error());
    return conn->close();
  });
}

Result<printer::Status> Raw::Status(const Context& ctx) {
  // Reachability is the one thing measured. Probe does not take job_, so it may connect while a
  // job is being written.
  if (Error err = Probe(ctx)) return Fail(err);
  printer::Status s;
  s.State = PrinterState{0};
  s.Reasons = {"none"};
  s.AcceptingJobs = true;
  s.Model = descriptor_.Model;
  return s;
}

Result<JobStatus> Raw::Job(const Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  const JobStatus* s = jobs_.find(id);
  if (s == nullptr) return Fail(errors::Errorf("%w: no job %q on %s", kErrNotSupported, id, address_));
  return *s;
}

Result<JobStatus> Raw::Submit(const Context& ctx, const printer::Job& job) {
  auto ready = job.ready();
  if (!ready) return Fail(ready.error());
  // The guard can return while deliver still runs; self keeps the object alive until that task
  // ends, even if the caller drops its pointer.
  auto self = shared_from_this();
  auto delivered =
      guarded(ctx, timeout, [self, job = std::move(*ready)](const Context& c) { return self->deliver(c, job); });
  if (!delivered) return Fail(delivered.error());
  std::lock_guard lock(mu_);
  // Numbered after delivery, so a failed job uses no ID and leaves no log entry.
  ++nextJobID_;
  delivered->ID = std::to_string(nextJobID_);
  jobs_.add(delivered->ID, *delivered);
  return delivered;
}

Result<JobStatus> Raw::deliver(const Context& ctx, const printer::Job& job) {
  std::lock_guard lock(job_);
  // The guard may have given up while this task waited for the lock.
  if (ctx.Done()) return Fail(ctx.Err());
  if (Error err = waitForRoll(ctx)) return Fail(err);
  if (Error err = stream(ctx, job)) return Fail(err);
  JobStatus s;
  s.State = JobState::kCompleted;
  s.Reasons = {"delivered-unconfirmed"};
  s.Message = "handed to the device; port 9100 reports nothing back";
  return s;
}

Error Raw::waitForRoll(const Context& ctx) {
  // Worked out under mu_ but slept outside it, so Job is not held up by the pause. With a gap of 4
  // s and 1.5 s passed, rest is 2.5 s; before the first job lastJobEnd_ is empty and there is no
  // wait.
  Clock::duration rest{};
  {
    std::lock_guard lock(mu_);
    if (jobGap > Clock::duration::zero() && lastJobEnd_) {
      const Clock::duration passed = now() - *lastJobEnd_;
      if (passed < jobGap) rest = jobGap - passed;
    }
  }
  if (rest <= Clock::duration::zero()) return {};
  if (Error err = sleep(ctx, rest)) return ctx.Err() ? ctx.Err() : err;
  return {};
}

Error Raw::stream(const Context& ctx, const printer::Job& job) {
  auto conn = dialTCP(ctx, address_);
  if (!conn) return notSent(errors::Errorf("%w: %s: %v", kErrOffline, address_, conn.error()));
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  std::size_t total = 0;
  for (std::int64_t copy = 0; copy < job.Copies; ++copy) {
    std::size_t written = 0;
    const Error err = sendAll(ctx, conn->get(), job.Document, deadline, written);
    total += written;
    if (err) {
      Error wrapped = errors::Errorf("printer: writing to %s: %w", address_, err);
      // total spans the copies: a failure at byte 0 of the second copy of a 200-byte document has
      // total 200 and is maybeSent. notSent needs a total of 0, since callers may repeat such a
      // job.
      return total == 0 ? notSent(wrapped) : maybeSent(wrapped);
    }
  }
  {
    std::lock_guard lock(mu_);
    lastJobEnd_ = now();
  }
  [[maybe_unused]] const Error closing = conn->close();
  return {};
}

Result<int> dialTCPSocket(const Context& ctx, const std::string& address) {
  auto s = dialTCP(ctx, address);
  if (!s) return Fail(s.error());
  // Without release the destructor of s would close the descriptor the caller is about to receive.
  return s->release();
}

}  // namespace veltrano::devices::printer
