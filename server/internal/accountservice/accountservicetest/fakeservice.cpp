/*
 * Answers the account service's routes from accounts and instances held in memory, so client code
 * can be run against a real HTTPS server. A request enters at Serve, which records it and then
 * picks a redirect, a scripted answer or Handle, in that order. Handle decodes the body for its
 * route, lets Authentic check instance requests, and fills a Scripted that Serve writes out. The
 * server answers while a test changes settings, so the state they share is guarded by mu_. Time is
 * one fixed instant, and a client set up by ClientConfig waits without really sleeping.
 */
#include "server/internal/accountservice/accountservicetest/fakeservice.h"

#include "base/codec.h"
#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/accountservice/accountwire/testdata/test_key.h"

namespace veltrano::accountservice::accountservicetest {

namespace {

using namespace accountwire;

std::string ErrorBody(std::string_view code) { return Sprintf(R"({"error":{"code":%q}})", code); }

// The name falls back to the e-mail when the account has no username, as with the account from
// Anna().
std::string SignInAnswer(const FakeAccount& a) {
  return Sprintf(R"({"principal":{"kind":%q,"id":%q,"pharmacyId":%q,"role":%q},"username":%q,"mustChangePassword":%t,)"
                 R"("secondFactor":{"required":false,"enrolled":false}})",
                 a.kind, a.id, a.pharmacyId, a.role, a.username.empty() ? a.email : a.username, a.mustChangePassword);
}

struct Login {
  std::string email, password, code;
  static void JsonFields(json::Fields<Login>& f) {
    f.Field("email", &Login::email);
    f.Field("password", &Login::password);
    f.Field("code", &Login::code);
  }
};

// One body shape for two routes, since re-authentication and password change both prove the user
// by the current password.
struct Reauth {
  std::string pharmacyId, userId, password, newPassword;
  static void JsonFields(json::Fields<Reauth>& f) {
    f.Field("pharmacyId", &Reauth::pharmacyId);
    f.Field("userId", &Reauth::userId);
    f.Field("password", &Reauth::password);
    f.Field("newPassword", &Reauth::newPassword);
  }
};

// Decodes an instance request of a known instance and checks its MAC against the header with that
// instance's secret; the failure's answer otherwise.
template <class T>
bool Authentic(const std::string& body, const http::Header& header, const std::map<std::string, std::string>& instances,
               std::string (*mac)(std::string_view, const T&), T& out, Scripted& refusal) {
  // Both calls give an error that tests true on failure, so malformed JSON and broken field rules
  // end in the same 400. Validate runs only on a body that decoded.
  if (json::Unmarshal(body, out) || out.Validate()) {
    refusal = {400, R"({"code":"license.field_not_allowed"})", {}};
    return false;
  }
  // The lookup has to come before the MAC check, because the instance named in the body decides
  // which secret the MAC is computed with.
  auto known = instances.find(out.instanceId);
  if (known == instances.end()) {
    refusal = {403, R"({"code":"license.instance_unknown"})", {}};
    return false;
  }
  // The MAC is recomputed from the decoded fields, not from the raw body, so member order and
  // spacing in the JSON do not affect it.
  if (header.Get(std::string(kMACHeader)) != codec::Base64URLEncode(mac(known->second, out))) {
    refusal = {403, R"({"error":{"code":"license.instance_rejected"}})", {}};
    return false;
  }
  return true;
}

}  // namespace

FakeAccount Anna() {
  return {.email = "anna@apo.example",
          .password = "pw-anna",
          .id = "u-anna",
          .pharmacyId = "apo-1",
          .displayName = "Anna",
          .pin = "1234"};
}

// The secret is kept in two forms: the bytes as given, for checking MACs, and their base64url
// text, which ClientConfig parses as a client would.
FakeService::FakeService(std::string instance_id, std::string secret)
    : instance_id_(std::move(instance_id)),
      secret_(std::move(secret)),
      secret_text_(codec::Base64URLEncode(secret_)),
      pki_(http::httptest::MakePKI()),
      key_id_(testkey::kKeyID) {
  instances_[instance_id_] = secret_;
  http::TlsOptions o;
  o.CertificatePEM = pki_.cert_pem;
  o.PrivateKeyPEM = pki_.key_pem;
  auto cfg = http::httptest::BasicConfig(
      http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }));
  cfg.TLS = http::TlsConfig::New(o).value();
  cfg.MaxBodyBytes = 4 << 20;
  // Started last, because requests can reach Serve from here on and need instances_ to be filled.
  server_ = std::make_unique<http::httptest::RunningServer>(cfg);
}

FakeService::~FakeService() = default;

time::Time FakeService::Now() const { return time::ParseRFC3339(kNow).value(); }

// Now and Sleep in the returned configuration point back to this object, so it has to outlive any
// client that uses them.
Config FakeService::ClientConfig() {
  Config c;
  c.BaseURL = BaseURL();
  c.InstanceID = instance_id_;
  c.Secret = ParseSecret(secret_text_).value();
  c.Hostname = "apotheke-server";
  c.Version = "1.4.0";
  c.Keys = {{std::string(testkey::kKeyID), testkey::PublicKey()}};
  c.HTTP = NewSender(kDefaultTimeout, kDefaultMaxResponseBytes, http::TransportOptions{.RootCAPEM = pki_.ca_pem});
  c.Now = [this] { return Now(); };
  // Reports success at once, so a client's waits cost no real time and a test can read their
  // lengths from Pauses().
  c.Sleep = [this](const Context&, time::Duration d) {
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
    return Error();
  };
  return c;
}

std::vector<time::Duration> FakeService::Pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

void FakeService::AddAccount(FakeAccount a) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(a));
}

void FakeService::AddInstance(std::string instance_id, std::string secret) {
  std::lock_guard lock(mu_);
  instances_[std::move(instance_id)] = std::move(secret);
}

// New answers queue up behind those still left from earlier calls; they do not replace them.
void FakeService::Script(const std::string& route, std::vector<Scripted> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) scripts_[route].push_back(std::move(a));
}

// Replaces the route's earlier setting. A count of 0 switches redirects off, because no hop number
// is below it.
void FakeService::Redirect(const std::string& route, int count, bool other_host) {
  std::lock_guard lock(mu_);
  redirects_[route] = {count, other_host};
}

// Shifts only the serverTime of roster and report answers; profile tokens are dated from Now() and
// token_age_.
void FakeService::SetClockOffset(time::Duration d) {
  std::lock_guard lock(mu_);
  offset_ = d;
}

// Changes only the label on signed answers. The test key still signs them, so a client can be
// given an identifier it does not hold.
void FakeService::SetKeyID(std::string id) {
  std::lock_guard lock(mu_);
  key_id_ = std::move(id);
}

// The first nonce is remembered whether this is on or off, so it can be switched on after the
// first roster request.
void FakeService::AnswerFirstNonce(bool on) {
  std::lock_guard lock(mu_);
  first_nonce_ = on;
}

void FakeService::SetReportPharmacy(std::string pharmacy) {
  std::lock_guard lock(mu_);
  report_pharmacy_ = std::move(pharmacy);
}

std::string FakeService::IssueProfileToken(const std::string& pharmacy, const std::string& user,
                                           const std::string& instance) const {
  std::lock_guard lock(mu_);
  return IssueProfileTokenLocked(pharmacy, user, instance);
}

int FakeService::SessionsOpened() const {
  std::lock_guard lock(mu_);
  return sessions_opened_;
}

void FakeService::SetPharmacyName(std::string name) {
  std::lock_guard lock(mu_);
  pharmacy_name_ = std::move(name);
}

void FakeService::SetTokenAge(time::Duration age) {
  std::lock_guard lock(mu_);
  token_age_ = age;
}

// Expects the caller to hold mu_. Handle calls it with the lock already taken, and std::mutex must
// not be locked twice by one thread.
std::string FakeService::IssueProfileTokenLocked(const std::string& pharmacy, const std::string& user,
                                                 const std::string& instance) const {
  // With a token age of 20 minutes and the clock at 09:30, the token is issued at 09:10 and
  // expires at 09:25, so it is already out of date. An empty instance means the constructor's own.
  ProfileToken t{"jti-" + user,
                 instance.empty() ? instance_id_ : instance,
                 pharmacy,
                 user,
                 "admin",
                 NewTime(Now() - token_age_),
                 NewTime(Now() - token_age_ + std::chrono::minutes(15))};
  // The signature covers the canonical form, not the JSON in front of the dot. The signed
  // temporary lives until the end of this statement, which keeps the data pointer valid while it
  // is encoded.
  return std::string(kProfileTokenPrefix) + codec::Base64URLEncode(json::Marshal(t).value()) + "." +
         codec::Base64URLEncode(std::string_view(
             reinterpret_cast<const char*>(testkey::Sign(t.Canonical()).bytes.data()), kSignatureSize));
}

std::vector<Seen> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Counts requests by the path they arrived with, scripted answers included; later hops of a
// redirect arrive under "/hop/" and are not counted for the route.
int FakeService::Hits(const std::string& route) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == route ? 1 : 0;
  return n;
}

void FakeService::Serve(http::ResponseWriter& w, http::Request& r) {
  const std::string body = r.ReadAll().value_or("");
  std::string route = r.URL.Path;
  Scripted out;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    // Recorded before the route is rewritten below, so a test sees the path, headers and body
    // exactly as they came in.
    seen_.push_back({route, r.Header, body});
    // Hops of a redirect chain: "/hop/<route>/<n>".
    int hop = 0;
    if (route.starts_with("/hop/")) {
      // "/hop/a/b/2" gives hop 2 and route "/a/b": the cut starts at index 4, which keeps the
      // route's leading slash.
      const auto slash = route.rfind('/');
      hop = std::stoi(route.substr(slash + 1));
      route = route.substr(4, slash - 4);
    }
    // With a count of 2, the plain route leads to hop 1 and hop 1 to hop 2; there 2 < 2 fails and
    // the route is answered normally. Queued scripts stay untouched until the chain ends.
    if (auto it = redirects_.find(route); it != redirects_.end() && hop < it->second.first) {
      const std::string host = it->second.second ? "localhost:" + server_->addr().substr(10) : server_->addr();
      out = {307, "", {{"Location", Sprintf("https://%s/hop%s/%d", host, route, hop + 1)}}};
      scripted = true;
    } else if (auto s = scripts_.find(route); s != scripts_.end() && !s->second.empty()) {
      // Each answer is used up once; when the queue is empty, the route's own handling takes over
      // again.
      out = std::move(s->second.front());
      s->second.pop_front();
      scripted = true;
      // A scripted roster request still counts as the first one seen.
      Request req;
      if (route == kRouteDirectory && first_roster_nonce_.empty() && !json::Unmarshal(body, req)) {
        first_roster_nonce_ = req.nonce.String();
      }
    }
  }
  // Called outside the block above because Handle takes mu_ itself.
  if (!scripted) Handle(route, body, r.Header, out);
  for (const auto& [k, v] : out.header) w.Header().Set(k, v);
  if (!out.body.empty()) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(out.status);
  if (!out.body.empty()) (void)w.Write(out.body);
}

// Holds mu_ for the whole answer, so the account pointers that find returns stay valid until the
// answer is built.
void FakeService::Handle(const std::string& route, const std::string& body, const http::Header& header, Scripted& out) {
  std::lock_guard lock(mu_);
  const auto server_time = NewTime(Now() + offset_);
  auto find = [&](auto pred) -> const FakeAccount* {
    for (const auto& a : accounts_)
      if (pred(a)) return &a;
    return nullptr;
  };
  if (route == kRouteSignIn) {
    Login l;
    // A body that does not decode gives no account, and so the same 401 as a wrong password.
    const FakeAccount* a = json::Unmarshal(body, l) ? nullptr : find([&](const FakeAccount& x) {
      return x.email == l.email && x.password == l.password;
    });
    out = a ? Scripted{200, SignInAnswer(*a), {}} : Scripted{401, ErrorBody("auth.invalid_credentials"), {}};
    return;
  }
  if (route == kRouteReauthenticate || route == kRoutePasswordChange) {
    Reauth q;
    const FakeAccount* a = json::Unmarshal(body, q) ? nullptr : find([&](const FakeAccount& x) {
      return x.pharmacyId == q.pharmacyId && x.id == q.userId && x.password == q.password;
    });
    if (!a) {
      out = {401, ErrorBody("auth.invalid_credentials"), {}};
    } else if (route == kRoutePasswordChange) {
      // Success only reports 204 and leaves accounts_ as it was, so later sign-ins still use the
      // account's old password.
      out = {204, "", {}};
    } else {
      out = {200,
             Sprintf(R"({"principal":{"kind":%q,"id":%q,"pharmacyId":%q,"role":%q},"username":%q,)"
                     R"("displayName":%q,"active":true})",
                     a->kind, a->id, a->pharmacyId, a->role, a->email, a->displayName),
             {}};
    }
    return;
  }
  if (route == kRouteProfileChange) {
    ProfileChangeRequest q;
    // A bearer value is accepted on its prefix, and an undecodable body also ends in this 401. The
    // answer echoes the new name without changing any account.
    if (!header.Get("Authorization").starts_with("Bearer VTP1.") || json::Unmarshal(body, q)) {
      out = {401, ErrorBody("auth.required"), {}};
      return;
    }
    out = {200, Sprintf(R"({"displayName":%q,"avatarUrl":"","role":"admin"})", q.displayName), {}};
    return;
  }
  if (route == kRoutePINSignIn) {
    PINSignInRequest q;
    // On refusal Authentic has already put the answer into out, so returning is enough; the other
    // instance routes rely on this too.
    if (!Authentic(body, header, instances_, &PINSignInMAC, q, out)) return;
    const FakeAccount* a = find([&](const FakeAccount& x) {
      return x.pharmacyId == q.pharmacyId && x.id == q.userId && !x.pin.empty() && x.pin == q.pin;
    });
    out = a ? Scripted{200, SignInAnswer(*a), {}} : Scripted{401, ErrorBody("auth.invalid_credentials"), {}};
    return;
  }
  if (route == kRoutePINAccounts) {
    PINAccountsRequest q;
    if (!Authentic(body, header, instances_, &PINAccountsMAC, q, out)) return;
    PINAccountsResponse roster{true, {}};
    // Accounts without a PIN are left out of the roster, matching the sign-in above, which refuses
    // them.
    for (const auto& a : accounts_)
      if (a.pharmacyId == q.pharmacyId && !a.pin.empty()) roster.accounts.push_back({a.id, a.displayName});
    out = {200, json::Marshal(roster).value(), {}};
    return;
  }
  if (route == kRouteServerLogs) {
    ServerLogsRequest q;
    if (!Authentic(body, header, instances_, &ServerLogsMAC, q, out)) return;
    out = {200, Sprintf(R"({"accepted":%d})", q.lines.size()), {}};
    return;
  }
  if (route == kRouteDirectory) {
    Request q;
    if (!Authentic(body, header, instances_, &RequestMAC, q, out)) return;
    if (first_roster_nonce_.empty()) first_roster_nonce_ = q.nonce.String();
    // The stored text came from Nonce::String, so parsing it back succeeds. On the very first
    // roster request both choices give the same nonce.
    DirectoryResponse d{first_nonce_ ? ParseNonce(first_roster_nonce_).value() : q.nonce, server_time, {}};
    for (const auto& a : accounts_)
      if (a.pharmacyId == q.pharmacyId) d.accounts.push_back({a.id, a.email, a.displayName, a.role, true});
    SignedDirectoryResponse s{d, key_id_, testkey::Sign(d.Canonical())};
    out = {200, json::Marshal(s).value(), {}};
    return;
  }
  if (route == kRouteServerReport) {
    ServerReportRequest q;
    if (!Authentic(body, header, instances_, &ServerReportMAC, q, out)) return;
    ServerReportResponse a{q.nonce, server_time, report_pharmacy_.empty() ? q.pharmacyId : report_pharmacy_,
                           std::nullopt};
    // The answer is signed after the nonce, offset time and pharmacy are set, so even a
    // deliberately wrong pharmacy carries a matching signature.
    SignedServerReportResponse s{a, key_id_, testkey::Sign(a.Canonical())};
    out = {200, json::Marshal(s).value(), {}};
    return;
  }
  if (route == kRouteAccountSession) {
    AccountSessionRequest q;
    if (!Authentic(body, header, instances_, &AccountSessionMAC, q, out)) return;
    const FakeAccount* a = find([&](const FakeAccount& x) { return x.pharmacyId == q.pharmacyId && x.id == q.userId; });
    if (!a) {
      out = {404, ErrorBody("account.not_found"), {}};
      return;
    }
    // Counted only once the MAC and the account have been accepted, so refused attempts do not
    // show in SessionsOpened().
    ++sessions_opened_;
    // The profile token is issued for the instance that asked, not for the constructor's default.
    AccountSessionResponse s{session_version_,
                             {{a->displayName, "", a->role}, {pharmacy_name_}},
                             IssueProfileTokenLocked(q.pharmacyId, q.userId, q.instanceId),
                             "VTT1.sync-" + q.userId};
    out = {200, json::Marshal(s).value(), {}};
    return;
  }
  out = {404, ErrorBody("not_found"), {}};
}

}  // namespace veltrano::accountservice::accountservicetest
