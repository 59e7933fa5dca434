/*
 * Races connection attempts to the addresses pinned in a context and returns the first connected
 * socket. Dial starts a detached thread per attempt; the threads deliver into a shared DialResults
 * queue, which Dial reads until a success, the caller's end or the last failure. Attempts still
 * outstanding then pass to a LoserCloser, whose worker takes their results and closes late
 * sockets. ConnectTCP has the shape of a ConnectFn and waits for its connect and its context at
 * once.
 */
#include "server/internal/platform/transport/dial.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/platform/transport/transport.h"

namespace veltrano::transport::internal {

namespace {

const ContextKey<std::vector<net::Addr>> kPinnedKey;

}  // namespace

Context WithPinned(const Context& parent, std::vector<net::Addr> pinned) {
  return WithValue(parent, kPinnedKey, std::move(pinned));
}

const std::vector<net::Addr>* PinnedOf(const Context& ctx) { return ctx.Value(kPinnedKey); }

Result<int> ConnectTCP(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail(errors::Errorf("dial %s %s: unknown network", network, address));
  auto ap = net::ParseAddrPort(address);
  if (!ap) return Fail(errors::Errorf("dial %s %s: %w", network, address, ap.error()));
  // Checked before connecting because a connect that completes at once returns below without
  // looking at the context again.
  if (Error err = ctx.Err()) return Fail(errors::Errorf("dial %s %s: %w", network, address, err));

  sockaddr_storage ss{};
  socklen_t len = 0;
  const net::Addr ip = ap->addr().Unmap();
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(ap->Port());
    const auto b = ip.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(ap->Port());
    const auto b = ip.As16();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking so that the connect can be waited for together with the context. The socket is
  // still non-blocking when the caller gets it.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Errorf("dial %s %s: socket: %w", network, address, errors::FromErrno(errno)));
  // Callers build cause from errno before this runs, so the close cannot change the reported
  // error.
  auto fail = [&](const Error& cause) {
    ::close(fd);
    return Fail(errors::Errorf("dial %s %s: connect: %w", network, address, cause));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(errors::FromErrno(errno));

  // Wait for the connect or the context's end, whichever comes first.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errors::FromErrno(errno));
  // The write makes wake readable, which ends the poll below; that poll has no timeout of its own.
  const auto id = ctx.OnDone([wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, -1);
  } while (rc < 0 && errno == EINTR);
  // Saved because the next two calls may change errno. The callback is removed before wake is
  // closed, as a later write could reach a reused descriptor number.
  const int poll_errno = errno;
  ctx.RemoveOnDone(id);
  ::close(wake);
  if (rc < 0) return fail(errors::FromErrno(poll_errno));
  // An ended context wins even when the connect finished at the same moment; the socket is then
  // closed.
  if (fds[1].revents != 0 && ctx.Err()) return fail(ctx.Err());
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  // Writability says that the connect is over, not that it succeeded; SO_ERROR holds the outcome,
  // for example ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return fail(errors::FromErrno(errno));
  if (so_error != 0) return fail(errors::FromErrno(so_error));
  return fd;
}

LoserCloser::LoserCloser() : worker_([this] { Run(); }) {}

LoserCloser::~LoserCloser() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void LoserCloser::Hand(std::shared_ptr<DialResults> q, int n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{std::move(q), n});
  }
  cv_.notify_all();
}

void LoserCloser::Run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every hand-over has been worked off
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Counts on one delivery per attempt, failures included. An attempt that is slow to return
    // holds up the jobs behind it.
    for (int i = 0; i < job.n; ++i) {
      std::unique_lock lock(job.q->mu);
      job.q->cv.wait(lock, [&] { return !job.q->results.empty(); });
      Result<int> r = std::move(job.q->results.front());
      job.q->results.pop_front();
      lock.unlock();
      if (r) ::close(*r);
    }
  }
}

Result<int> Dial(const Context& ctx, std::string_view network, std::string_view address, const ConnectFn& connect,
                 LoserCloser& closer, Clock::duration stagger) {
  const std::vector<net::Addr>* pinned = PinnedOf(ctx);
  if (pinned == nullptr || pinned->empty()) return Fail(kErrTargetNotPublic);
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(errors::Errorf("%w: %w", kErrTargetUnusable, hp.error()));
  const std::string net_name(network);
  const std::vector<net::Addr> addrs = *pinned;

  auto [attempts, cancel_attempts] = WithCancel(ctx);
  auto q = std::make_shared<DialResults>();
  // Captures the queue by shared pointer, not Dial's locals, and wakes the loop below when the
  // caller's context ends.
  const auto done_id = ctx.OnDone([q] {
    std::lock_guard lock(q->mu);
    q->caller_done = true;
    q->cv.notify_all();
  });
  std::size_t next = 0;
  // Attempts started whose result has not been taken from the queue yet; finish passes this number
  // on as the results still to come.
  int in_flight = 0;
  auto start = [&] {
    const std::string target = net::JoinHostPort(addrs[next].String(), hp->port);
    ++next;
    ++in_flight;
    // The thread may outlive Dial, so it works on copies. Whatever connect itself refers to must
    // last until the attempt has delivered.
    std::thread([q, connect, attempts = attempts, net_name, target] {
      // Stays in place when connect throws, so that a result is delivered even then; the loop and
      // the LoserCloser would otherwise wait forever.
      Result<int> r = Fail(errors::New("transport: connect attempt failed"));
      try {
        r = connect(attempts, net_name, target);
      } catch (...) {
      }
      std::lock_guard lock(q->mu);
      q->results.push_back(std::move(r));
      q->cv.notify_all();
    }).detach();
  };
  auto finish = [&] {
    ctx.RemoveOnDone(done_id);
    // Cancelled before the hand-over, so that the remaining attempts give up early and the
    // closer's wait is short.
    cancel_attempts();
    closer.Hand(q, in_flight);
  };

  start();
  std::optional<Clock::time_point> timer;
  if (next < addrs.size()) timer = Clock::now() + stagger;
  Error last;
  while (in_flight > 0 || next < addrs.size()) {
    std::unique_lock lock(q->mu);
    auto ready = [&] { return q->caller_done || !q->results.empty(); };
    if (timer) {
      q->cv.wait_until(lock, *timer, ready);
    } else {
      q->cv.wait(lock, ready);
    }
    // Tested before the results: a success that arrives together with the caller's end stays
    // queued and is closed by the closer.
    if (q->caller_done) {
      lock.unlock();
      finish();
      return Fail(ctx.Err());
    }
    if (!q->results.empty()) {
      Result<int> r = std::move(q->results.front());
      q->results.pop_front();
      lock.unlock();
      // Counted down before finish, so the winner is not among the results handed to the closer.
      --in_flight;
      if (r) {
        finish();
        return r;
      }
      last = r.error();
      // A failure leaves the timer alone. With three addresses the starts are at about 0, 250 and
      // 500 ms, however early the first two fail.
      continue;
    }
    lock.unlock();
    if (timer && Clock::now() >= *timer) {
      start();
      timer.reset();
      if (next < addrs.size()) timer = Clock::now() + stagger;
    }
  }
  finish();
  return Fail(last);
}

}  // namespace veltrano::transport::internal
