// The server reach check of the pairing: a TCP connection, a TLS 1.3 handshake that trusts only the
// pinned CA, and one request to the server's info route, each under its own 5 s, with the failures
// told apart as reach faults; and the CA a server presents, read without trusting it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/net/url.h"
#include "base/time/time.h"

namespace veltrano::app {

inline const Error kErrServerSentNoCA = errors::New("pairing: the Server sent no CA");
inline const Error kErrServerCANotSelfSigned = errors::New("pairing: the Server's CA is not self-signed");

// Gives a connected socket (from a non-blocking connect) for network "tcp" and "host:port".
using DialFunc = std::function<Result<int>(const Context& ctx, std::string_view network, std::string_view address)>;
using ClockFunc = std::function<time::Time()>;

struct reachTarget {
  net::URL url;
  std::string host;
  std::string port;     // "443" when the origin names none
  std::string address;  // host and port joined, an IPv6 host in brackets
};

// The parsed https origin with its port, or "request.invalid_parameter".
Result<reachTarget> httpsOrigin(std::string_view origin);
// A TCP connection with a 5 s connect limit under ctx; names are resolved by the system.
Result<int> dialTCP(const Context& ctx, std::string_view network, std::string_view address);
// "internal.timeout" or "internal.unavailable" when the caller's context has given up; none otherwise.
Error callerGaveUp(const Context& ctx);
// The reach fault code of a connection failure.
std::string connectFault(const Error& err);
// An application error with one of the five reach fault codes.
bool serverReachFault(const Error& err);

// A client for pairing requests: TLS 1.3 trusting only pool, certificate times judged by now, every
// connection through dial, no keep-alive and no session resumption, an answer head of at most 8192
// bytes, redirects handed back as the answer. Close the transport's idle connections after the call.
struct pairingClient {
  std::shared_ptr<http::CurlTransport> transport;
  http::Client client;
};
pairingClient newPairingClient(
    std::shared_ptr<const http::CertPool> pool, const ClockFunc& now, const DialFunc& dial,
    std::chrono::milliseconds connect_limit,
    std::function<http::BodyLimit(const Context&, int, const http::Header&)> body_limit = {});

Error checkServerReach(const Context& ctx, std::string_view origin, std::string_view caPEM, const ClockFunc& now,
                       const DialFunc& dial);
// The CA certificate the server presents, as one PEM block "CERTIFICATE".
Result<std::string> presentedServerCA(const Context& ctx, std::string_view origin, const ClockFunc& now,
                                      const DialFunc& dial);

}  // namespace veltrano::app
