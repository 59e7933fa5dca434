#include "server/internal/integrations/telemedicine/dashboardtest/dashboard.h"

#include <string_view>

#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/panic.h"
#include "base/strconv.h"

namespace veltrano::telemedicine::dashboardtest {

Reply JSON(std::string body, int status) {
  Reply r;
  r.Status = status;
  r.Header = {{"Content-Type", "application/json"}};
  r.Body = std::move(body);
  return r;
}

Host::Host(const http::httptest::TestPKI& pki) {
  http::TlsOptions o;
  o.CertificatePEM = pki.cert_pem;
  o.PrivateKeyPEM = pki.key_pem;
  auto tls = http::TlsConfig::New(o);
  if (!tls) throw Panic("dashboardtest: " + tls.error().Text());
  auto cfg = http::httptest::BasicConfig(
      http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }));
  cfg.TLS = *tls;
  cfg.MaxBodyBytes = 16 << 20;
  srv_ = std::make_unique<http::httptest::RunningServer>(cfg);
  addr_ = srv_->addr();
}

Host::~Host() {
  closing_.Set();
  srv_.reset();
}

void Host::On(std::string path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)] = std::move(script);
}

void Host::On(std::string path, Reply reply) {
  On(std::move(path), [reply = std::move(reply)](const Seen&) { return reply; });
}

void Host::OnSequence(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw Panic("dashboardtest: a sequence needs a reply");
  auto next = std::make_shared<std::size_t>(0);
  On(std::move(path), [replies = std::move(replies), next](const Seen&) {
    const Reply& r = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return r;
  });
}

std::vector<Seen> Host::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<Seen> Host::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  for (const Seen& s : seen_) {
    if (s.Path == path) out.push_back(s);
  }
  return out;
}

std::size_t Host::Count(std::string_view path) const { return RequestsTo(path).size(); }

std::size_t Host::Count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void Host::ForgetRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void Host::serve(http::ResponseWriter& w, http::Request& r) {
  Seen seen{r.Method, r.URL.Path, r.RequestURI, r.Header, r.ReadAll().value_or("")};
  Reply reply;
  reply.Status = 404;
  {
    // The script runs under the lock, so that a sequence advances once per request.
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    if (auto it = scripts_.find(seen.Path); it != scripts_.end()) reply = it->second(seen);
  }
  if (reply.Delay.count() > 0 && closing_.WaitFor(reply.Delay)) return;
  if (reply.Drop || reply.Cut) {
    auto conn = http::ResponseController(w).Hijack();
    if (!conn) return;
    if (reply.Cut) {
      std::string head = "HTTP/1.1 " + strconv::Itoa(reply.Status) + " Cut\r\n";
      for (const auto& [k, v] : reply.Header) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + strconv::FormatInt(static_cast<std::int64_t>(reply.Body.size())) + "\r\n\r\n";
      (void)(*conn)->Write(head + reply.Body.substr(0, reply.Body.size() / 2));
    }
    (void)(*conn)->Close();
    return;
  }
  for (const auto& [k, v] : reply.Header) w.Header().Add(k, v);
  w.WriteHeader(reply.Status);
  if (!reply.Body.empty()) (void)w.Write(reply.Body);
}

Dashboard::Dashboard() : Dashboard(http::httptest::MakePKI()) {}

Dashboard::Dashboard(http::httptest::TestPKI pki) : Host(pki), pki_(std::move(pki)) {}

Dashboard::~Dashboard() = default;

Host& Dashboard::Storage() {
  std::lock_guard lock(storageMu_);
  if (!storage_) storage_ = std::make_unique<Host>(pki_);
  return *storage_;
}

void Dashboard::ServeLogin(std::string pharmacyID, std::string sessionCookie) {
  On("/api/auth/csrf", JSON(R"({"csrfToken":"fake-csrf"})"));
  Reply signedIn;
  signedIn.Status = 302;
  signedIn.Header = {{"Location", "/"}, {"Set-Cookie", sessionCookie + "; Path=/; HttpOnly; Secure"}};
  On("/api/auth/callback/credentials", signedIn);
  On("/api/auth/session", JSON(R"({"user":{"email":"apotheke@example.org"}})"));
  On("/api/account/me", JSON(R"({"pharmacy":{"id":)" + pharmacyID + "}}"));
}

}  // namespace veltrano::telemedicine::dashboardtest
