/*
 * Runs a local HTTPS server that records each request and answers it from a script the test sets.
 * Serve and Always replace the script; Requests, Count and WaitForRequests look at the record. The
 * handler and the test share both under one mutex.
 */
#include "server/internal/integrations/shop/shoptest/standin.h"

#include <chrono>

#include "base/http/tls.h"
#include "base/panic.h"

namespace veltrano::shoptest {

StandIn::StandIn() : pki_(http::httptest::MakePKI()) {
  http::TlsOptions o;
  o.CertificatePEM = pki_.cert_pem;
  o.PrivateKeyPEM = pki_.key_pem;
  auto tls = http::TlsConfig::New(o);
  if (!tls) throw Panic("shoptest: " + tls.error().Text());
  auto cfg = http::httptest::BasicConfig(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
    Seen seen{r.Method, r.RequestURI, r.Header, r.ReadAll().value_or("")};
    // The script is copied out and run without the lock, so it may itself call Serve or Requests
    // without a deadlock.
    Script script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      script = script_;
    }
    cv_.notify_all();
    const Answer a = script ? script(seen) : Answer{404, "", {}};
    for (const auto& [k, v] : a.Header) w.Header().Add(k, v);
    w.WriteHeader(a.Status);
    if (!a.Body.empty()) (void)w.Write(a.Body);
  }));
  cfg.TLS = *tls;
  cfg.MaxBodyBytes = 16 << 20;
  srv_ = std::make_unique<http::httptest::RunningServer>(cfg);
  origin_ = "https://" + srv_->addr();
}

// The server goes first, while the mutex, record and script that its handler uses still exist.
StandIn::~StandIn() { srv_.reset(); }

http::Client StandIn::Client(std::int64_t max_response_bytes) const {
  http::TransportOptions o;
  o.RootCAPEM = pki_.ca_pem;
  o.MaxResponseBytes = max_response_bytes;
  http::Client c;
  c.Transport = std::make_shared<http::CurlTransport>(std::move(o));
  c.Timeout = std::chrono::seconds(15);
  return c;
}

void StandIn::Serve(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void StandIn::Always(Answer answer) {
  Serve([answer](const Seen&) { return answer; });
}

std::vector<Seen> StandIn::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t StandIn::Count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

bool StandIn::WaitForRequests(std::size_t n) const {
  std::unique_lock lock(mu_);
  // Waiting gives up the mutex so that handlers can add to the record; false means 10 s passed
  // with fewer than n requests.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
}

}  // namespace veltrano::shoptest
