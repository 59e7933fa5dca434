/*
 * Resolves host names through the system resolver without tying the caller to its speed. LookupIP
 * hands SystemResolve to LookupIPWith, which runs it on a detached thread and waits on a shared
 * Pending until either the answer or the end of the context is flagged there. The wake-up outcome
 * is then turned into addresses or a DNSError.
 */
#include "base/net/lookup.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace veltrano::net {

std::vector<Error> DNSError::Causes() const {
  if (Cause) return {Cause};
  return {};
}

namespace lookup_detail {

Answer SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists each address once per type (stream, datagram, raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Answer out;
  out.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // errno is per thread and easily overwritten, so it is saved at once and travels inside the
  // Answer to the waiting thread.
  if (out.code == EAI_SYSTEM) out.sys_errno = errno;
  if (out.code != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Addr a;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      a = Addr::From4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      a = Addr::From16(b);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& x : out.addrs) seen = seen || x == a;
    if (!seen) out.addrs.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace lookup_detail

namespace {

using lookup_detail::Answer;

// Shared between the caller and the resolving thread, which may outlive the caller.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ended = false;
  Answer answer;
};

}  // namespace

Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view host) {
  return lookup_detail::LookupIPWith(ctx, host, &lookup_detail::SystemResolve);
}

Result<std::vector<Addr>> lookup_detail::LookupIPWith(const Context& ctx, std::string_view host, ResolveFn resolve) {
  // An owned copy, because the resolving thread may still read the name after the caller's buffer
  // is gone.
  const std::string name(host);
  if (auto ip = ParseAddr(name)) return std::vector<Addr>{*ip};
  if (name.empty()) return Fail(MakeError<DNSError>("no such host", name, true));
  if (Error err = ctx.Err()) return Fail(MakeError<DNSError>(err.Text(), name, false, err));

  auto p = std::make_shared<Pending>();
  std::thread([p, name, resolve = std::move(resolve)] {
    Answer a = resolve(name);
    std::lock_guard lock(p->mu);
    p->answer = std::move(a);
    p->answered = true;
    p->cv.notify_all();
  }).detach();
  const auto id = ctx.OnDone([p] {
    std::lock_guard lock(p->mu);
    p->ended = true;
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mu);
  // The predicate covers spurious wake-ups and a flag set before the wait began. If both flags are
  // set, the answer wins.
  p->cv.wait(lock, [&] { return p->answered || p->ended; });
  const bool answered = p->answered;
  Answer a = answered ? std::move(p->answer) : Answer{};
  lock.unlock();
  // Called with p->mu released, since the registered callback locks the same mutex.
  ctx.RemoveOnDone(id);

  if (!answered) {
    Error err = ctx.Err();
    return Fail(MakeError<DNSError>(err.Text(), name, false, err));
  }
  switch (a.code) {
    case 0: break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return Fail(MakeError<DNSError>("no such host", name, true));
    case EAI_SYSTEM: return Fail(MakeError<DNSError>(errors::FromErrno(a.sys_errno).Text(), name));
    default: return Fail(MakeError<DNSError>(::gai_strerror(a.code), name));
  }
  // A resolver may report success with no addresses; callers get an error instead of an empty
  // list.
  if (a.addrs.empty()) return Fail(MakeError<DNSError>("no such host", name, true));
  return a.addrs;
}

}  // namespace veltrano::net
