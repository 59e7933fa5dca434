/*
 * Sends a DNS query packet out of the usable network interfaces and collects the raw datagrams
 * that come back; a separate set of functions decodes such datagrams into records. Query starts
 * one thread per interface, queryInterface one per destination whose address family the interface
 * has, and mdnsExchange runs a single socket until the shared end of the window. Results are read
 * only after the threads are joined. On the decoding side parseDNSMessage walks the message by
 * offset, with parseRecord and parseName handing back where the next item begins. The transport
 * does not decode what it receives.
 */
#include "devices/printer/dns.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabels = 128;
// A datagram longer than this is cut short by recv without an error.
constexpr std::size_t kReceiveBuffer = 9000;
constexpr Clock::duration kDefaultWindow = std::chrono::seconds(3);

// Big-endian read without a bounds check: the caller must know that at + 1 lies inside the
// message. The casts to uint8_t keep bytes above 0x7F from being sign-extended.
std::uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[at]) << 8) | static_cast<std::uint8_t>(m[at + 1]));
}

std::uint32_t u32(std::string_view m, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(m, at)) << 16) | u16(m, at + 2);
}

// Takes the whole message and not just the rdata, because names inside it may be compressed and
// point back to earlier bytes. parseRecord has already checked that start + length stays within
// the message.
Error decodeRData(std::string_view m, std::size_t start, std::size_t length, dnsRecord& r) {
  const std::size_t end = start + length;
  switch (r.Type) {
    case kTypeA:
    case kTypeAAAA: {
      const std::size_t want = r.Type == kTypeA ? 4 : 16;
      if (length != want) {
        return errors::Errorf(
            r.Type == kTypeA ? "%w: A rdata is %d bytes, want 4" : "%w: AAAA rdata is %d bytes, want 16",
            kErrMalformedDNS, length);
      }
      r.Addr = net::Addr::FromSlice(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data() + start), length));
      return {};
    }
    case kTypePTR: {
      auto name = parseName(m, start);
      if (!name) return errors::Errorf("PTR rdata: %w", name.error());
      r.Ptr = std::move(name->first);
      return {};
    }
    case kTypeSRV: {
      // Six bytes of priority, weight and port, plus at least the one zero byte that ends a name.
      if (length < 7) return errors::Errorf("%w: SRV rdata is %d bytes", kErrMalformedDNS, length);
      r.Srv.Priority = u16(m, start);
      r.Srv.Weight = u16(m, start + 2);
      r.Srv.Port = u16(m, start + 4);
      auto name = parseName(m, start + 6);
      if (!name) return errors::Errorf("SRV rdata: %w", name.error());
      r.Srv.Target = std::move(name->first);
      return {};
    }
    case kTypeTXT: {
      // A run of strings, each behind a length byte: 03 "a=1" 00 yields "a=1" and an empty string.
      // Empty rdata yields none.
      std::size_t at = start;
      while (at < end) {
        const std::size_t n = static_cast<std::uint8_t>(m[at]);
        if (at + 1 + n > end) return errors::Errorf("%w: TXT string runs past its rdata", kErrMalformedDNS);
        r.Txt.emplace_back(m.substr(at + 1, n));
        at += 1 + n;
      }
      return {};
    }
    // Other record types are not an error; they keep their name, type, class and TTL, and the
    // rdata is skipped.
    default: return {};
  }
}

Result<std::pair<dnsRecord, std::size_t>> parseRecord(std::string_view m, std::size_t position) {
  auto name = parseName(m, position);
  if (!name) return Fail(name.error());
  dnsRecord r;
  r.Name = std::move(name->first);
  std::size_t at = name->second;
  // Ten fixed bytes follow the name: type, class, four bytes of TTL and the rdata length. The
  // subtraction cannot wrap, since parseName returns an offset no greater than the message size.
  if (m.size() - at < 10) return Fail(errors::Errorf("%w: record header ends past the message", kErrMalformedDNS));
  r.Type = u16(m, at);
  r.Class = u16(m, at + 2);
  r.TTL = u32(m, at + 4);
  const std::size_t length = u16(m, at + 8);
  at += 10;
  if (m.size() - at < length) {
    return Fail(errors::Errorf("%w: rdata of %d bytes runs past the message", kErrMalformedDNS, length));
  }
  if (Error err = decodeRData(m, at, length, r)) return Fail(err);
  // The next record starts where the declared length says, wherever the names inside the rdata
  // ended.
  return std::pair{std::move(r), at + length};
}

}  // namespace

// Writes a name so that it can be told apart from others: a dot or backslash inside a label gets a
// backslash, and bytes outside printable ASCII become three decimal digits, so 0xC3 is written
// \195. Non-root names end in a dot.
std::string dnsName::String() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& label : labels) {
    for (const char ch : label) {
      const auto b = static_cast<unsigned char>(ch);
      if (ch == '.' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (b < 0x20 || b > 0x7E) {
        const char digits[] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                               static_cast<char>('0' + b % 10)};
        out.append(digits, sizeof digits);
      } else {
        out += ch;
      }
    }
    out += '.';
  }
  return out;
}

// Returns the name and the offset just after it at the place where it was first read. Once a
// pointer has been followed, that offset stays fixed behind the first pointer, however far back
// the labels were found.
Result<std::pair<dnsName, std::size_t>> parseName(std::string_view m, std::size_t position) {
  dnsName name;
  std::size_t at = position;
  std::size_t end = 0;
  bool jumped = false;
  for (;;) {
    if (at >= m.size()) return Fail(errors::Errorf("%w: name runs past the end of the message", kErrMalformedDNS));
    const auto b = static_cast<std::uint8_t>(m[at]);
    if (b == 0) {
      if (!jumped) end = at + 1;
      return std::pair{std::move(name), end};
    }
    if (b < 0x40) {
      if (at + 1 + b > m.size())
        return Fail(errors::Errorf("%w: label runs past the end of the message", kErrMalformedDNS));
      // This limit is also what ends a loop. A label at 12 followed by a pointer at 14 back to 12
      // passes the backwards test each time round, and only the growing label count stops it.
      if (name.labels.size() == kMaxLabels) {
        return Fail(errors::Errorf("%w: name has more than %d labels", kErrMalformedDNS, kMaxLabels));
      }
      name.labels.emplace_back(m.substr(at + 1, b));
      at += 1 + b;
      continue;
    }
    if (b < 0xC0) return Fail(errors::Errorf("%w: reserved label type %#02x", kErrMalformedDNS, b));
    if (at + 1 >= m.size()) return Fail(errors::Errorf("%w: truncated compression pointer", kErrMalformedDNS));
    // The low 14 bits are the offset: C0 0C aims at byte 12, the first one after the header.
    const std::size_t target = u16(m, at) & 0x3FFF;
    // Strictly backwards, so a chain of pointers with no labels between them must come to an end.
    if (target >= at) {
      return Fail(
          errors::Errorf("%w: compression pointer at %d aims at %d, not backwards", kErrMalformedDNS, at, target));
    }
    // A pointer takes two bytes and ends the name; only the first one followed sets the offset for
    // the caller.
    if (!jumped) end = at + 2;
    jumped = true;
    at = target;
  }
}

// Keeps what it could read: on a malformed record, err is set and the records before it stay in
// the result, so callers must look at both.
dnsMessage parseDNSMessage(std::string_view m) {
  dnsMessage out;
  if (m.size() < kHeaderSize) {
    out.err = errors::Errorf("%w: %d bytes is shorter than a header", kErrMalformedDNS, m.size());
    return out;
  }
  out.response = (u16(m, 2) & 0x8000) != 0;
  const std::size_t questions = u16(m, 4);
  // Answer, authority and additional records follow one another in the same format and end up in
  // one list, with no mark of their section.
  const std::size_t records = std::size_t{u16(m, 6)} + u16(m, 8) + u16(m, 10);
  std::size_t at = kHeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    auto name = parseName(m, at);
    if (!name) {
      out.err = errors::Errorf("question %d: %w", i, name.error());
      return out;
    }
    // Steps over the question's type and class, two bytes each; questions are not kept.
    at = name->second + 4;
    if (at > m.size()) {
      out.err = errors::Errorf("%w: question %d ends past the message", kErrMalformedDNS, i);
      return out;
    }
  }
  for (std::size_t i = 0; i < records; ++i) {
    auto r = parseRecord(m, at);
    if (!r) {
      out.err = r.error();
      return out;
    }
    out.records.push_back(std::move(r->first));
    at = r->second;
  }
  return out;
}

// ---- interfaces

Result<std::vector<net::Addr>> interfaceAddrs(const netInterface& i) {
  if (i.Addrs.empty()) return Fail(errors::New("interface has no address"));
  std::vector<net::Addr> out;
  out.reserve(i.Addrs.size());
  // IPv4 addresses in mapped IPv6 form become plain IPv4, because queryInterface matches addresses
  // to destinations by Is4.
  for (const auto& a : i.Addrs) out.push_back(a.Is4In6() ? a.Unmap() : a);
  return out;
}

// Any IPv4 address will do, even a link-local one; an interface with nothing but IPv6 link-local
// addresses such as fe80::1 does not count.
bool hasDialableAddress(const std::vector<net::Addr>& addrs) {
  for (const auto& a : addrs) {
    if (a.Is4() || !a.IsLinkLocalUnicast()) return true;
  }
  return false;
}

namespace {

net::Addr addrOf(const sockaddr* sa) {
  // getifaddrs may list an interface without an address. That case and other families, such as
  // link-layer addresses, return an empty Addr, which the caller drops by IsValid.
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return net::Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return net::Addr::From16(b).Unmap();
  }
  return {};
}

Result<std::vector<netInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(errors::FromErrno(errno));
  std::vector<netInterface> out;
  // getifaddrs gives one entry per address, so a name can turn up several times. The map holds the
  // position of each name in out, and later entries add their address to the interface already
  // there.
  std::map<std::string, std::size_t> index;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    auto [it, fresh] = index.try_emplace(p->ifa_name, out.size());
    if (fresh) {
      netInterface i;
      i.Name = p->ifa_name;
      i.Up = (p->ifa_flags & IFF_UP) != 0;
      i.Multicast = (p->ifa_flags & IFF_MULTICAST) != 0;
      i.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      i.PointToPoint = (p->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(i));
    }
    if (net::Addr a = addrOf(p->ifa_addr); a.IsValid()) out[it->second].Addrs.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Result<std::vector<netInterface>> multicastInterfaces() {
  auto all = systemInterfaces();
  if (!all) return Fail(all.error());
  return worthQuerying(std::move(*all));
}

std::vector<netInterface> worthQuerying(std::vector<netInterface> all) {
  std::vector<netInterface> out;
  for (auto& i : all) {
    if (!i.Up || !i.Multicast || i.Loopback || i.PointToPoint) continue;
    auto addrs = interfaceAddrs(i);
    if (!addrs || !hasDialableAddress(*addrs)) continue;
    out.push_back(std::move(i));
  }
  return out;
}

// ---- the exchange

namespace {

// payloads and err can both be filled: datagrams that arrived before a failure are kept.
struct answer {
  net::AddrPort dst;
  std::vector<std::string> payloads;
  Error err;
};

// Owns a descriptor and closes it when the scope ends; copying is deleted because two owners would
// close the same number twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

socklen_t toSockaddr(const net::Addr& a, std::uint16_t port, unsigned scope, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    const auto b = a.As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  const auto b = a.As16();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  s->sin6_scope_id = scope;
  return sizeof(sockaddr_in6);
}

// A zone in the address wins over the interface name. Without one, only link-local IPv6 needs a
// scope: fe80::1 on eth0 gets the index of eth0, a global address gets 0.
unsigned scopeOf(const net::Addr& a, const std::string& interfaceName) {
  if (!a.Is6()) return 0;
  const std::string& zone = a.Zone().empty() ? interfaceName : a.Zone();
  if (!a.Zone().empty() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast()) return if_nametoindex(zone.c_str());
  return 0;
}

// Sends the packet once and gathers datagrams until windowEnd or the end of the context. Both are
// normal endings that leave err empty, even if nothing arrived.
answer mdnsExchange(const Context& ctx, const net::Addr& local, const std::string& interfaceName,
                    const net::AddrPort& dst, const net::Addr& dialled, std::string_view packet,
                    Clock::time_point windowEnd) {
  answer a;
  a.dst = dst;
  FD sock(::socket(local.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    a.err = errors::FromErrno(errno);
    return a;
  }
  sockaddr_storage ss;
  // Port 0 lets the kernel pick a free port. The socket joins no multicast group, so it receives
  // what responders send straight back to it.
  socklen_t len = toSockaddr(local, 0, scopeOf(local, interfaceName), ss);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    a.err = errors::Errorf("bind %s: %w", local.String(), errors::FromErrno(errno));
    return a;
  }
  // The context's end wakes the read at once.
  FD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    a.err = errors::FromErrno(errno);
    return a;
  }
  const int wakeFD = wake.get();
  const std::uint64_t onDone = ctx.OnDone([wakeFD] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFD, &one, sizeof one);
  });
  // Declared after wake, so it is destroyed first: the callback is taken off the context before
  // the descriptor it writes to is closed and its number can be reused.
  struct Unregister {
    const Context& ctx;
    std::uint64_t id;
    ~Unregister() { ctx.RemoveOnDone(id); }
  } unregister{ctx, onDone};

  len = toSockaddr(dialled, dst.Port(), scopeOf(dialled, interfaceName), ss);
  if (::sendto(sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    a.err = errors::FromErrno(errno);
    return a;
  }
  std::string buffer(kReceiveBuffer, '\0');
  for (;;) {
    if (ctx.Done()) return a;
    // Rounded up so that a remainder of 0.4 ms still waits 1 ms; rounded down it would be 0 and
    // end the window early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - Clock::now()).count();
    if (left <= 0) return a;
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wakeFD, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      a.err = errors::FromErrno(errno);
      return a;
    }
    // A timeout and a wake-up both go back to the top, where the context and clock checks decide
    // whether to return.
    if (ready == 0 || (fds[1].revents & POLLIN) != 0) continue;
    const ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      a.err = errors::FromErrno(errno);
      return a;
    }
    a.payloads.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::pair<std::vector<std::string>, Error> queryInterface(const Context& ctx, std::string_view packet,
                                                          Clock::time_point windowEnd, const netInterface& i,
                                                          const std::vector<net::AddrPort>& destinations) {
  auto addrs = interfaceAddrs(i);
  if (!addrs) return {{}, addrs.error()};
  std::vector<answer> answers(destinations.size());
  std::vector<bool> used(destinations.size(), false);
  std::vector<std::thread> tasks;
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    const net::AddrPort& dst = destinations[d];
    const bool four = dst.addr().Unmap().Is4();
    // The first address of the destination's family becomes the source. A destination with no
    // match is skipped and is not a failure by itself.
    const net::Addr* local = nullptr;
    for (const auto& a : *addrs) {
      if (a.Is4() == four) {
        local = &a;
        break;
      }
    }
    if (local == nullptr) continue;
    used[d] = true;
    net::Addr dialled = four ? dst.addr().Unmap() : dst.addr();
    // ff02 is link-local multicast, which exists separately on every link, so the interface has to
    // be named.
    if (!four && dialled.IsMulticast() && (dialled.As16()[0] == 0xff && dialled.As16()[1] == 0x02)) {
      dialled = dialled.WithZone(i.Name);
    }
    // d, the source and the dialled address are copied because they change or go out of scope
    // while the thread runs. Each thread writes only its own slot of answers, which was sized
    // beforehand, so no lock is needed.
    tasks.emplace_back([&, d, l = *local, dialled] {
      answers[d] = mdnsExchange(ctx, l, i.Name, destinations[d], dialled, packet, windowEnd);
    });
  }
  for (auto& t : tasks) t.join();
  if (tasks.empty()) return {{}, errors::New("no address for any destination family")};
  std::vector<std::string> payloads;
  std::vector<Error> failures;
  bool anySucceeded = false;
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    if (!used[d]) continue;
    auto& a = answers[d];
    for (auto& p : a.payloads) payloads.push_back(std::move(p));
    if (a.err) {
      failures.push_back(errors::Errorf("%s: %w", a.dst.String(), a.err));
    } else {
      anySucceeded = true;
    }
  }
  // One destination that ran without error is enough, even with no payloads: if IPv4 works and
  // IPv6 cannot bind, the IPv6 error is dropped. Errors are joined only when all the attempts
  // failed.
  if (anySucceeded) return {std::move(payloads), {}};
  return {std::move(payloads), errors::Join(std::move(failures))};
}

std::vector<net::AddrPort> mdnsGroups() {
  return {net::AddrPort(net::MustParseAddr("224.0.0.251"), 5353), net::AddrPort(net::MustParseAddr("ff02::fb"), 5353)};
}

}  // namespace

// Blocks until the window closes, as there is no early return on a first answer. Datagrams and an
// error can come back together when some interfaces worked and others failed.
std::pair<std::vector<std::string>, Error> MulticastTransport::Query(const Context& ctx, std::string_view packet) {
  auto interfaces = Interfaces ? Interfaces() : multicastInterfaces();
  if (!interfaces) return {{}, errors::Errorf("printer: listing interfaces: %w", interfaces.error())};
  if (interfaces->empty()) return {{}, kErrNoMulticastInterface};
  Clock::time_point windowEnd = Clock::now() + (Window > Clock::duration::zero() ? Window : kDefaultWindow);
  // One end time is computed for all the threads, and an earlier context deadline shortens it: a 3
  // s window with 1 s left on the context lasts 1 s.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < windowEnd) windowEnd = *deadline;
  const std::vector<net::AddrPort> destinations = Destinations.empty() ? mdnsGroups() : Destinations;

  std::mutex mu;
  std::vector<std::string> datagrams;
  std::vector<Error> failures;
  std::vector<std::thread> tasks;
  tasks.reserve(interfaces->size());
  for (const auto& i : *interfaces) {
    tasks.emplace_back([&, &i = i] {
      auto [payloads, err] = queryInterface(ctx, packet, windowEnd, i, destinations);
      // Taken only once the exchange is over, so interfaces wait in parallel and the lock covers
      // just the merging.
      std::lock_guard lock(mu);
      for (auto& p : payloads) datagrams.push_back(std::move(p));
      if (err) failures.push_back(errors::Errorf("%s: %w", i.Name, err));
    });
  }
  // The threads hold references to locals of this function, so they must finish before it returns.
  for (auto& t : tasks) t.join();
  return {std::move(datagrams), errors::Join(std::move(failures))};
}

std::shared_ptr<MulticastTransport> NewMulticastTransport() {
  auto t = std::make_shared<MulticastTransport>();
  t->Destinations = mdnsGroups();
  t->Interfaces = multicastInterfaces;
  t->Window = kDefaultWindow;
  return t;
}

}  // namespace veltrano::devices::printer
