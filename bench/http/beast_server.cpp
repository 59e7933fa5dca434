// The reference: a minimal Boost.Beast server in Beast's asynchronous pattern, one io_context per
// thread, each with its own SO_REUSEPORT acceptor, answering the benchmark body.
// beast_server PORT TLS(0|1) THREADS [CERT KEY]
//
// It does the work the project's server cannot leave out, the way Beast's own servers do it, so that the
// ratio compares the servers and not a server with its limits against one without: the handshake and
// every read run under the stream's timer (the project's server holds a head limit and an idle limit on
// every connection), each request is read through a parser with the project benchmark's header and body
// limits, and the answer carries a Date field made once a second, as the project's does (an origin
// server with a clock sends one), so that both send the same bytes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "bench/http/common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// As the project benchmark's server is configured: its head limit (the default), idle limit and limits.
constexpr auto kHeadLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::minutes(5);
constexpr std::uint32_t kHeaderLimit = (16 << 10) + 4096;
constexpr std::uint64_t kBodyLimit = 1 << 20;

// The Date field's value, made once a second per thread.
const std::string& DateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char b[64];
    text.assign(b, std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm));
  }
  return text;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  explicit Session(Stream s) : stream_(std::move(s)) {}
  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kHeadLimit);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }
  void OnRead(beast::error_code ec) {
    if (ec) return;
    const auto& req = parser_->get();
    res_ = {};
    res_.result(bhttp::status::ok);
    res_.version(req.version());
    res_.set(bhttp::field::content_type, "application/json");
    res_.set(bhttp::field::date, DateNow());
    res_.keep_alive(req.keep_alive());
    res_.body() = kBenchBody;
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
      if (!e && self->res_.keep_alive()) self->Read();
    });
  }

  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
};

void Accept(asio::io_context& io, tcp::acceptor& acc, asio::ssl::context* tls) {
  acc.async_accept(asio::make_strand(io), [&io, &acc, tls](beast::error_code ec, tcp::socket sock) {
    if (!ec) {
      // A peer gone before its socket is set up must not end the server: the error form, not the throwing one.
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls))
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)))->Start();
      }
    }
    Accept(io, acc, tls);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT TLS(0|1) THREADS [CERT KEY]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const bool use_tls = std::string(argv[2]) == "1";
  const int threads = std::max(1, std::stoi(argv[3]));
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (use_tls) {
    tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_tlsv1_2);
    tls.use_certificate_chain_file(argv[4]);
    tls.use_private_key_file(argv[5], asio::ssl::context::pem);
  }
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < threads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    auto acc = std::make_unique<tcp::acceptor>(*ios.back());
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    Accept(*ios.back(), *acc, use_tls ? &tls : nullptr);
    accs.push_back(std::move(acc));
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<std::thread> ths;
  for (int i = 1; i < threads; ++i) ths.emplace_back([&, i] { ios[static_cast<std::size_t>(i)]->run(); });
  ios[0]->run();
  for (auto& t : ths) t.join();
}
