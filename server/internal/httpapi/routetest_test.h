// Small helpers of the package's tests: a log handler that keeps every record and its level, and the
// code of an error envelope.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/log/log.h"
#include "server/internal/auth/activity.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

class Levels final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    levels.push_back(r.level);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::mutex mu;
  std::vector<log::Level> levels;
  std::vector<log::Record> records;
};

// An account session holder over a map of accounts; counts the credentials it hands out.
class FakeHolder final : public AccountSessionService {
 public:
  void Adopt(std::string_view key, const signin::Account&, std::shared_ptr<signin::AccountSession>,
             time::Time) override {
    adopted.emplace_back(key);
  }
  void End(std::string_view key) override { ended.emplace_back(key); }
  Result<signin::SessionState> Check(const Context&, std::string_view) override { return state; }
  std::optional<HeldAccount> Account(std::string_view key) override {
    auto it = accounts.find(std::string(key));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  bool ApplyDisplayName(std::string_view key, std::string_view name) override {
    auto it = accounts.find(std::string(key));
    if (it == accounts.end()) return false;
    it->second.DisplayName = name;
    return true;
  }
  Result<std::pair<profileauth::Credential, signin::SessionState>> ProfileCredential(const Context&,
                                                                                     std::string_view) override {
    ++credentials;
    return std::pair{profileauth::Credential(), state};
  }
  Result<std::pair<syncauth::Credential, signin::SessionState>> SyncCredential(const Context&,
                                                                               std::string_view) override {
    ++credentials;
    return std::pair{syncauth::Credential(), state};
  }
  std::vector<std::string> adopted, ended;
  std::map<std::string, HeldAccount> accounts;
  signin::SessionState state;
  int credentials = 0;
};

// Session options with a signer and an activity tracker, and the cookie of a pharmacist of "apotheke".
inline std::pair<std::shared_ptr<SessionOptions>, std::string> PharmacistSession() {
  auto sessions = std::make_shared<SessionOptions>();
  sessions->Signer = auth::NewSigner(std::string(32, 'k')).value();
  sessions->Activity = auth::NewActivity().value();
  auth::Identity id;
  id.Subject = "user-1";
  id.Scope = authz::Scope::Tenant;
  id.Tenant = tenant::MustParse("apotheke");
  id.Role = authz::Role::Pharmacist;
  id.Version = 1;
  std::string cookie = std::string(kSessionCookie) + "=" + sessions->Signer->Issue(id).value();
  return {std::move(sessions), std::move(cookie)};
}

// The "code" of an error envelope, "" when the answer has none.
inline std::string ErrorCode(const http::ResponseRecorder& rec) {
  auto pos = rec.Body.find("\"code\":\"");
  if (pos == std::string::npos) return "";
  pos += 8;
  return rec.Body.substr(pos, rec.Body.find('"', pos) - pos);
}

// The "params" object of an error envelope, "{}" when it is left out.
inline std::string ErrorParams(const std::string& body) {
  auto pos = body.find("\"params\":");
  if (pos == std::string::npos) return "{}";
  pos += 9;
  int depth = 0;
  for (auto i = pos; i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}' && --depth == 0) return body.substr(pos, i - pos + 1);
  }
  return "?";
}

// The whole handler with session handling and a signed cookie of a pharmacist of "apotheke".
struct served {
  std::shared_ptr<http::Handler> handler;
  std::string cookie;

  explicit served(Options o) {
    o.WebFS =
        std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
    std::tie(o.Sessions, cookie) = PharmacistSession();
    handler = New(std::move(o)).value();
  }

  // A JSON request ("{}" when body is empty on a method that takes one), with the cookie when session.
  http::Request request(std::string_view method, std::string_view target, bool session = true,
                        std::string body = "") const {
    const bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
    if (with_body && body.empty()) body = "{}";
    auto r = http::NewRequest(method, target, std::move(body));
    if (with_body) r.Header.Set("Content-Type", "application/json");
    if (session) r.Header.Set("Cookie", cookie);
    return r;
  }
  http::ResponseRecorder serve(http::Request r) const { return http::ServeInProcess(*handler, std::move(r)).value(); }
  http::ResponseRecorder serve(std::string_view method, std::string_view target, bool session = true,
                               std::string body = "") const {
    return serve(request(method, target, session, std::move(body)));
  }
};

}  // namespace veltrano::httpapi
