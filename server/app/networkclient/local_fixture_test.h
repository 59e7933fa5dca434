// A scripted loopback TLS server for the device session and the actor-bound exchanges, and a link to it
// with a fixed clock; the session cookie reaches the link's jar through forwarded answers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/text.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient::testing {

using namespace std::chrono_literals;

// The fixed now of the link's clock.
inline time::Time FixedNow() { return time::Time::FromUnixNano(1'798'606'800'000'000'000); }  // 2026-12-30T05:00Z

struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::string set_cookie;
};

inline Answer Json(int status, std::string body, std::string type = "application/json", std::string set_cookie = "") {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.type = std::move(type);
  a.set_cookie = std::move(set_cookie);
  return a;
}

// An exact device-session answer for a tenant, with the given role and expiry.
inline std::string SessionBody(std::string_view role = "pharmacist", std::string_view expires = "2026-12-30T13:00:00Z",
                               std::string_view version = "3", std::string_view tenant = "apotheke-nord") {
  return std::string(R"({"device_id":"dev-1","user":{"id":"u-7","displayName":"Jana Roth","avatarUrl":"","role":")") +
         std::string(role) + R"("},"pharmacy":{"id":")" + std::string(tenant) +
         R"(","name":"Nord","language":"de"},"session":{"expiresAt":")" + std::string(expires) +
         R"(","idleTimeoutSeconds":900,"sessionVersion":)" + std::string(version) +
         R"(},"workstation":{"id":"filling-1","hostname":"ws1"}})";
}

struct Peer {
  Peer() : pki(http::httptest::MakePKI()) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("GET /signin/{v}", [](http::ResponseWriter& w, http::Request& r) {
      w.Header().Add(
          "Set-Cookie",
          http::Cookie{
              .Name = "veltrano_session", .Value = r.PathValue("v"), .Path = "/", .Secure = true, .HttpOnly = true}
              .String());
      (void)w.Write("{}");
    });
    mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      Answer a;
      bool device_session = false;
      {
        std::lock_guard lock(mu);
        ++requests;
        method = r.Method;
        path = r.URL.Path;
        body = r.ReadAll().value_or("");
        cookie = r.Header.Get("Cookie");
        authorization = r.Header.Get("Authorization");
        background = r.Header.Get("X-Veltrano-Background");
        content_type = r.Header.Get("Content-Type");
        device_session = path == "/api/v1/auth/device-session";
      }
      if (during) during(r);
      a = device_session ? session : route;
      if (!a.type.empty()) w.Header().Set("Content-Type", a.type);
      if (!a.set_cookie.empty()) w.Header().Add("Set-Cookie", a.set_cookie);
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    auto cfg = http::httptest::BasicConfig(mux);
    cfg.TLS = http::httptest::ServerTLS(pki);
    srv = std::make_unique<http::httptest::RunningServer>(cfg);
    origin = "https://" + srv->addr();
  }

  http::httptest::TestPKI pki;
  std::string origin;
  Answer session = Json(200, SessionBody());
  Answer route = Json(200, "{}");
  // Runs inside the server while an exchange waits for its answer.
  std::function<void(http::Request&)> during;
  std::mutex mu;
  std::atomic<int> requests{0};
  std::string method, path, body, cookie, authorization, background, content_type;
  // Last, so that it stops before the script it runs is gone.
  std::unique_ptr<http::httptest::RunningServer> srv;
};

inline std::shared_ptr<Handler> LinkTo(const Peer& peer, bool demo = false, int document_bytes = 52'428'800) {
  auto h =
      New(Options{.Demo = demo,
                  .Now = FixedNow,
                  .HardwareDocumentBytes = document_bytes,
                  .ServerURL = peer.origin,
                  .MaxResponseBytes = 1000,
                  .RootCAs = http::CertPool::FromPEM(peer.pki.ca_pem).value(),
                  .Credentials = [](const Context&) -> Result<std::string> { return std::string("device-token"); }});
  if (!h) throw std::runtime_error(h.error().Text());
  return *h;
}

// Signs the window in (or out, with another value) through a forwarded answer.
inline void SignIn(const Handler& h, std::string_view value) {
  auto req = http::NewClientRequest("GET", h.target().String() + "/signin/" + std::string(value)).value();
  auto resp = h.forwarding()->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
}

inline bool HasSessionCookie(const Handler& h) {
  for (const auto& c : h.jar()->Cookies(h.target()))
    if (c.Name == "veltrano_session" && !c.Value.empty()) return true;
  return false;
}

// A verification that releases itself.
struct Verified {
  Handler::verifiedActor v;
  explicit Verified(const Handler& h, const Context& ctx = Context::Background()) : v(h.VerifyLocalActor(ctx)) {}
  ~Verified() {
    if (v.Release) v.Release();
  }
};

}  // namespace veltrano::app::networkclient::testing
