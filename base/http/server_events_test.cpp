// The server's event loop: connections stay registered in their set for their whole life and pass
// between workers; no request may be lost, served twice, served out of order or left waiting.
#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "base/http/server.h"

namespace veltrano::http {
namespace {

using namespace httptest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::shared_ptr<TlsConfig> TestTLS() {
  auto pki = MakePKI();
  TlsOptions o;
  o.CertificatePEM = pki.cert_pem;
  o.PrivateKeyPEM = pki.key_pem;
  return TlsConfig::New(o).value();
}

// Answers with the path and the length of the body it read.
std::shared_ptr<Handler> EchoLength() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll();
    (void)w.Write(r.URL.Path + ":" + (body ? std::to_string(body->size()) : "error"));
  });
}

std::string Get(const std::string& path, std::size_t pad = 0) {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + (pad > 0 ? "X-Pad: " + std::string(pad, 'p') + "\r\n" : "") +
         "\r\n";
}
std::string Post(const std::string& path, std::size_t n) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'x');
}

// Waits until the server holds no connection, or 5 s pass.
bool AllConnsGone(Server& srv) {
  for (int i = 0; i < 500 && srv.Stats().Conns != 0; ++i) std::this_thread::sleep_for(10ms);
  return srv.Stats().Conns == 0;
}

// A server whose handler of "/hold" waits until released; any other path answers at once.
struct Holding {
  std::latch entered{1}, release{1};
  ServerConfig Config(bool tls) {
    auto cfg = BasicConfig(MakeHandler([this](ResponseWriter& w, Request& r) {
      if (r.URL.Path == "/hold") {
        entered.count_down();
        release.wait();
      }
      (void)w.Write(r.URL.Path);
    }));
    if (tls) cfg.TLS = TestTLS();
    return cfg;
  }
  // A client whose "/hold" request is in its handler.
  std::unique_ptr<KeepAliveClient> Held(const std::string& addr, bool tls) {
    auto cl = std::make_unique<KeepAliveClient>(addr, tls);
    if (!cl->ok() || !cl->Send(Get("/hold"))) return nullptr;
    entered.wait();
    return cl;
  }
};

class ServerEvents : public ::testing::TestWithParam<bool> {};  // TLS or not

// Many clients at once, each mixing lone requests, requests sent in two writes while the first is being
// served, and pipelined bursts past one read's buffer (a body of 20 KB, or 20 KB of heads): every answer
// arrives, in order.
TEST_P(ServerEvents, ManyKeepAliveClientsGetEveryAnswerInOrder) {
  auto cfg = BasicConfig(EchoLength());
  if (GetParam()) cfg.TLS = TestTLS();
  RunningServer srv(cfg);
  constexpr int kClients = 16, kRounds = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      KeepAliveClient cl(srv.addr(), GetParam());
      if (!cl.ok()) {
        ++wrong;
        return;
      }
      unsigned seed = static_cast<unsigned>(c) * 2654435761u + 1;
      int seq = 0;
      for (int r = 0; r < kRounds; ++r) {
        seed = seed * 1103515245u + 12345u;
        std::vector<std::string> want;
        auto request = [&](std::size_t body, std::size_t pad = 0) {
          std::string path = "/c" + std::to_string(c) + "/" + std::to_string(seq++);
          want.push_back(path + ":" + std::to_string(body));
          return body == 0 ? Get(path, pad) : Post(path, body);
        };
        switch ((seed >> 16) % 4) {
          case 0: cl.Send(request(0)); break;
          case 1:
            cl.Send(request(0));
            cl.Send(request(0));
            break;
          case 2: {
            std::string burst;
            for (unsigned k = 0; k < 2 + (seed >> 20) % 4; ++k) burst += request(k == 1 ? 20000 : 0);
            cl.Send(burst);
            break;
          }
          default: {
            std::string burst;
            for (int k = 0; k < 80; ++k) burst += request(0, 200);
            cl.Send(burst);
          }
        }
        for (const auto& w : want)
          if (std::string got = cl.Answer(); got != w) {
            ADD_FAILURE() << "client " << c << ": want " << w << ", got " << got;
            ++wrong;
            return;
          }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The next request arrives while the handler of the one before still runs: it is served right after.
TEST_P(ServerEvents, ARequestSentWhileTheHandlerRunsIsServedAfterIt) {
  Holding hold;
  RunningServer srv(hold.Config(GetParam()));
  auto cl = hold.Held(srv.addr(), GetParam());
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Send(Get("/next")));
  hold.release.count_down();
  EXPECT_EQ(cl->Answer(), "/hold");
  EXPECT_EQ(cl->Answer(), "/next");
}

// A client that hangs up, politely or with a reset, while its handler runs leaves no connection behind,
// and the server goes on serving.
TEST_P(ServerEvents, APeerGoneWhileItsHandlerRunsLeavesNothingBehind) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Holding hold;
    RunningServer srv(hold.Config(GetParam()));
    {
      auto cl = hold.Held(srv.addr(), GetParam());
      ASSERT_TRUE(cl);
      if (reset) {
        linger l{1, 0};
        ::setsockopt(cl->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    hold.release.count_down();
    EXPECT_TRUE(AllConnsGone(srv.server()));
    KeepAliveClient again(srv.addr(), GetParam());
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.Send(Get("/after")));
    EXPECT_EQ(again.Answer(), "/after");
  }
}

// A connection whose client keeps requests coming is served a few at a time: a pipelined burst of many
// turns' worth, all read at once, lets a request of another connection in before its end, and every
// request of the burst is still answered, in order (no event comes for what was read ahead). With one
// handler slot, the other connection waits in the queue while the burst's first request holds the slot,
// so that the order of service shows whether the burst gave way.
TEST_P(ServerEvents, APipelinedBurstGivesWayToAnotherConnectionAndIsAnsweredInFull) {
  constexpr int kBurst = 40;
  std::mutex mu;
  std::vector<std::string> order;
  std::latch first{1}, go{1};
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/a0") {
      first.count_down();
      go.wait();
    }
    {
      std::lock_guard lock(mu);
      order.push_back(r.URL.Path);
    }
    (void)w.Write(r.URL.Path);
  }));
  cfg.MaxWorkers = 1;
  if (GetParam()) cfg.TLS = TestTLS();
  RunningServer srv(cfg);
  KeepAliveClient a(srv.addr(), GetParam()), b(srv.addr(), GetParam());
  ASSERT_TRUE(a.ok() && b.ok());
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += Get("/a" + std::to_string(i));
  ASSERT_TRUE(a.Send(burst));
  first.wait();
  ASSERT_TRUE(b.Send(Get("/b")));
  for (int i = 0; i < 500 && srv.server().Stats().Queued == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.server().Stats().Queued, 1);
  go.count_down();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(a.Answer(), "/a" + std::to_string(i));
  EXPECT_EQ(b.Answer(), "/b");
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), std::size_t{kBurst + 1});
  const auto at = std::find(order.begin(), order.end(), "/b");
  EXPECT_GT(at - order.begin(), 0);
  EXPECT_LT(at - order.begin(), kBurst / 2) << "the burst kept the only slot past half of it";
  order.erase(at);
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], "/a" + std::to_string(i));
}

// A keep-alive connection left idle is closed at the idle limit, also after a pipelined pair.
TEST_P(ServerEvents, IdleKeepAliveConnectionsAreClosedAtTheIdleTimeout) {
  auto cfg = BasicConfig(EchoLength());
  cfg.IdleTimeout = 200ms;
  if (GetParam()) cfg.TLS = TestTLS();
  RunningServer srv(cfg);
  KeepAliveClient one(srv.addr(), GetParam()), two(srv.addr(), GetParam());
  ASSERT_TRUE(one.ok() && two.ok());
  ASSERT_TRUE(one.Send(Get("/one")));
  ASSERT_TRUE(two.Send(Get("/a") + Get("/b")));
  EXPECT_EQ(one.Answer(), "/one:0");
  EXPECT_EQ(two.Answer(), "/a:0");
  EXPECT_EQ(two.Answer(), "/b:0");
  EXPECT_TRUE(one.ClosedByServer(3000));
  EXPECT_TRUE(two.ClosedByServer(3000));
  EXPECT_TRUE(AllConnsGone(srv.server()));
}

// A client that sends its last request, or part of a head, and ends its stream in the same segment is
// answered for what it sent and then closed, though no limit would ever close it: its data and its end
// come in one readiness event.
TEST_P(ServerEvents, AClientThatHasFinishedIsClosedAfterItsAnswers) {
  auto cfg = BasicConfig(EchoLength());
  cfg.IdleTimeout = 0s;
  cfg.ReadTimeout = 0s;
  cfg.ReadHeaderTimeout = 600s;
  if (GetParam()) cfg.TLS = TestTLS();
  RunningServer srv(cfg);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"a request", Get("/a"), {"/a:0"}},
      {"a pipelined pair", Get("/a") + Get("/b"), {"/a:0", "/b:0"}},
      {"a chunked body",
       "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"/c:5"}},
      {"a partial request line", "GET /1 TaG1E", {}},
      {"a head without its blank line", "GET /a HTTP/1.1\r\nHost: a\r\n", {}},
  };
  // Over TLS the stream ends with a close_notify and a FIN, or with a bare FIN.
  for (const bool notify : GetParam() ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (notify ? ", close_notify" : ""));
      KeepAliveClient cl(srv.addr(), GetParam());
      ASSERT_TRUE(cl.ok());
      // Corked, the bytes and the FIN leave in one segment.
      int one = 1;
      ASSERT_EQ(::setsockopt(cl.fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one), 0);
      ASSERT_TRUE(cl.Send(c.bytes));
      if (notify) {
        ASSERT_EQ(SSL_shutdown(cl.ssl()), 0);
      }
      ASSERT_EQ(::shutdown(cl.fd(), SHUT_WR), 0);
      for (const auto& want : c.answers) EXPECT_EQ(cl.Answer(), want);
      EXPECT_TRUE(cl.ClosedByServer(10000));
      EXPECT_TRUE(AllConnsGone(srv.server()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerEvents, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// TLS records that arrive a few bytes at a time, each cut across segments, and a record holding the
// end of one request and the start of the next: the server reads them as they come and answers each.
TEST(ServerEventsTLS, RecordsTrickleInAcrossSegments) {
  auto cfg = BasicConfig(EchoLength());
  cfg.TLS = TestTLS();
  RunningServer tls(cfg);
  KeepAliveClient cl(tls.addr(), true);
  ASSERT_TRUE(cl.ok());
  int one = 1;
  ::setsockopt(cl.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here the client's records are made in memory and sent by hand.
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set0_wbio(cl.ssl(), out);
  auto records = [&](const std::vector<std::string>& parts) {
    for (const auto& p : parts)
      EXPECT_EQ(SSL_write(cl.ssl(), p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    std::string raw(static_cast<std::size_t>(BIO_pending(out)), '\0');
    EXPECT_EQ(BIO_read(out, raw.data(), static_cast<int>(raw.size())), static_cast<int>(raw.size()));
    return raw;
  };
  std::string first = Post("/first", 300);
  std::string second = Get("/second");
  std::string raw =
      records({first.substr(0, 10), first.substr(10, 30), first.substr(40), second.substr(0, 5), second.substr(5)});
  // A pause between pieces lets the server see each one alone.
  for (std::size_t at = 0; at < raw.size(); at += 23) {
    const std::size_t n = std::min<std::size_t>(23, raw.size() - at);
    ASSERT_EQ(::send(cl.fd(), raw.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(cl.Answer(), "/first:300");
  EXPECT_EQ(cl.Answer(), "/second:0");
  // One request whose last record shares a segment with the first record of the next.
  std::string both = records({Get("/third"), Get("/fourth")});
  ASSERT_EQ(::send(cl.fd(), both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  EXPECT_EQ(cl.Answer(), "/third:0");
  EXPECT_EQ(cl.Answer(), "/fourth:0");
}

}  // namespace
}  // namespace veltrano::http
