/*
 * Checks the misbehaving listeners and clients of httptest from the opposite end, with plain
 * loopback sockets. Probe plays a client against a HostileListener and reduces what it meets to
 * flags, while Recorder plays the server that a Peer connects to. Many verdicts rest on a wait
 * that does or does not run out, so the millisecond values are part of what the tests assert.
 */
#include "base/http/httptest/httptest.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano::http::httptest {
namespace {

using namespace std::chrono_literals;

// What a client of a hostile listener sees when it sends a little and waits for an answer.
struct Seen {
  bool timed_out = false;  // nothing arrived and the connection stayed open
  bool eof = false;
  bool reset = false;
};

Seen Probe(const std::string& addr) {
  int fd = Dial(addr);
  EXPECT_GE(fd, 0);
  Seen s;
  (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  // A result of 0 means 300 ms passed with neither data nor an end. Otherwise recv tells an
  // orderly close (0) from a reset (-1 with ECONNRESET); a byte that does arrive sets no flag.
  if (::poll(&p, 1, 300) == 0) {
    s.timed_out = true;
  } else {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    s.eof = n == 0;
    s.reset = n < 0 && errno == ECONNRESET;
  }
  ::close(fd);
  return s;
}

TEST(HostileListener, EachKindMisbehavesAsNamed) {
  {
    HostileListener l(HostileListener::Kind::kSilent);
    Seen s = Probe(l.addr());
    EXPECT_TRUE(s.timed_out);
  }
  {
    HostileListener l(HostileListener::Kind::kHalfClosed);
    EXPECT_TRUE(Probe(l.addr()).eof);
  }
  {
    HostileListener l(HostileListener::Kind::kResetting);
    Seen s = Probe(l.addr());
    EXPECT_TRUE(s.reset || s.eof);
    EXPECT_FALSE(s.timed_out);
    EXPECT_EQ(l.accepted(), 1);
  }
  {
    // Writes to a peer that never reads stop making progress once the windows are full.
    HostileListener l(HostileListener::Kind::kNonReading);
    int fd = Dial(l.addr());
    ASSERT_GE(fd, 0);
    std::string chunk(64 << 10, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
      // MSG_DONTWAIT turns a full send buffer into -1, which ends the loop, where a blocking send
      // would hang the test.
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // All 200 chunks of 64 KiB would be 13107200 bytes; fewer must have gone out.
    EXPECT_LT(sent, std::size_t{200} * chunk.size());
    ::close(fd);
  }
}

// A listener that records what its single client sends and how the connection ended.
struct Recorder {
  int lfd = -1;
  std::string addr;
  Recorder() {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, so getsockname has to run after bind to
    // learn the number for addr.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening from the constructor on lets a Peer connect before the test calls accept; the
    // backlog holds the connection.
    EXPECT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Recorder() { ::close(lfd); }
  // Reads the accepted connection until it ends; reset tells how.
  std::string Drain(bool& reset, int timeout_ms = 3000) {
    int c = ::accept(lfd, nullptr, nullptr);
    std::string out;
    char buf[4096];
    reset = false;
    while (true) {
      pollfd p{c, POLLIN, 0};
      // The timeout bounds each wait for data, not the accept above. Running out ends the loop
      // like an orderly close, with reset still false.
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        reset = errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return out;
  }
};

TEST(Peer, SendsAsNamedAndEndsAsNamed) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Peer>(const std::string&)> make;
    std::string want;
    bool reset;
  };
  std::vector<Case> cases = {
      {"half-closed", [](const std::string& a) { return Peer::HalfClosed(a, "GET /"); }, "GET /", false},
      {"resetting", [](const std::string& a) { return Peer::Resetting(a, "GET /"); }, "GET /", true},
      {"reset mid body",
       [](const std::string& a) { return Peer::ResetMidBody(a, "POST / HTTP/1.1\r\n\r\n", "abc", 50ms); },
       "POST / HTTP/1.1\r\n\r\nabc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // Declared after r, so the peer is destroyed before the listening socket closes.
    auto p = c.make(r.addr);
    ASSERT_TRUE(p->ok());
    bool reset = false;
    std::string got = r.Drain(reset);
    // A reset can destroy bytes not yet read; what arrived is a prefix of what was sent.
    if (c.reset) {
      // Cutting want to the length of got accepts "GE" or nothing for "GET /", but refuses bytes
      // that were never sent.
      EXPECT_EQ(c.want.substr(0, got.size()), got);
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(reset, c.reset);
  }
}

TEST(Peer, TricklesOneByteAtATime) {
  Recorder r;
  auto p = Peer::ByteASecond(r.addr, "abcdef", 100ms);
  int c = ::accept(r.lfd, nullptr, nullptr);
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  ssize_t first = ::recv(c, buf, sizeof buf, 0);
  EXPECT_EQ(first, 1);
  std::this_thread::sleep_for(250ms);
  // With 100 ms between bytes, six of them need about half a second, so 250 ms cannot be enough.
  EXPECT_LT(p->sent(), 6u);  // still trickling
  ::close(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Peer, SilentPeerSeesTheServerClose) {
  Recorder r;
  auto p = Peer::Silent(r.addr);
  int c = ::accept(r.lfd, nullptr, nullptr);
  EXPECT_FALSE(p->ClosedByServer(100));
  (void)::send(c, "bye", 3, MSG_NOSIGNAL);
  ::close(c);
  // The three bytes precede the close, so the peer has to take them in on its way to the end.
  EXPECT_TRUE(p->ClosedByServer(2000));
  EXPECT_EQ(p->received(), "bye");
}

}  // namespace
}  // namespace veltrano::http::httptest
