// A stand-in for the account service in tests: HTTPS on 127.0.0.1 with a certificate made on the spot.
// It checks the MAC of every instance request, signs roster and report answers and profile tokens with
// the test key, and plays scripted answers, redirects, clock offsets and stale nonces on demand.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/http/httptest/httptest.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountservice.h"

namespace veltrano::accountservice::accountservicetest {

// A person the service knows.
struct FakeAccount {
  std::string email{};
  std::string password{};
  std::string kind = "pharmacyUser";
  std::string id{};
  std::string pharmacyId{};
  std::string role = "admin";
  std::string username{};
  std::string displayName{};
  std::string pin{};
  bool mustChangePassword = false;
};

// Anna of pharmacy "apo-1": e-mail "anna@apo.example", password "pw-anna", user "u-anna", PIN "1234".
FakeAccount Anna();

// One answer played instead of the route's own.
struct Scripted {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> header{};
};

// What arrived.
struct Seen {
  std::string path;
  http::Header header;
  std::string body;
};

// The fixed clock that the service and the clients it configures share.
inline constexpr std::string_view kNow = "2026-03-01T09:30:00Z";

class FakeService {
 public:
  // A workstation's instance brings a secret of exactly 32 bytes; the default is longer.
  explicit FakeService(std::string instance_id = "instance-1", std::string secret = DefaultSecret());
  static std::string DefaultSecret() { return std::string(32, 'k') + "-instance-secret"; }
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:port".
  std::string BaseURL() const { return "https://" + server_->addr(); }
  const std::string& SecretText() const { return secret_text_; }
  const std::string& CAPEM() const { return pki_.ca_pem; }
  time::Time Now() const;
  // A client configuration for this service: its URL, instance, secret, the test key, a sender that
  // trusts the test CA, the shared clock and a sleep that only records its pauses.
  Config ClientConfig();
  std::vector<time::Duration> Pauses() const;

  void AddAccount(FakeAccount a);
  // One more workstation instance the service issued, with its secret of 32 bytes.
  void AddInstance(std::string instance_id, std::string secret);
  // The next answers of a route, played before its own handling (in order, one per request).
  void Script(const std::string& route, std::vector<Scripted> answers);
  // The route answers with 307 redirects: count hops to the same host, or one hop to "localhost".
  void Redirect(const std::string& route, int count, bool other_host = false);
  // The service clock runs this far ahead of the shared clock.
  void SetClockOffset(time::Duration d);
  // Signed answers name this key identifier.
  void SetKeyID(std::string id);
  // Roster answers carry the nonce of the first roster request ever received.
  void AnswerFirstNonce(bool on);
  // Report answers name this pharmacy instead of the one asked for.
  void SetReportPharmacy(std::string pharmacy);
  // A signed profile token for the user at this instance, issued at the shared clock's now.
  std::string IssueProfileToken(const std::string& pharmacy, const std::string& user,
                                const std::string& instance = "") const;

  // Account sessions opened so far, and what they answer.
  int SessionsOpened() const;
  void SetPharmacyName(std::string name);
  // Profile tokens are issued this long before the shared clock's now (15 min lifetime).
  void SetTokenAge(time::Duration age);

  std::vector<Seen> Requests() const;
  int Hits(const std::string& route) const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);
  std::string IssueProfileTokenLocked(const std::string& pharmacy, const std::string& user,
                                      const std::string& instance) const;
  void Handle(const std::string& route, const std::string& body, const http::Header& header, Scripted& out);

  std::string instance_id_;
  std::string secret_;
  std::string secret_text_;
  http::httptest::TestPKI pki_;
  std::unique_ptr<http::httptest::RunningServer> server_;

  mutable std::mutex mu_;
  std::vector<FakeAccount> accounts_;
  // Every instance the service knows, the constructor's first, with its secret.
  std::map<std::string, std::string> instances_;
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::map<std::string, std::pair<int, bool>> redirects_;
  time::Duration offset_{0};
  std::string key_id_;
  bool first_nonce_ = false;
  std::string first_roster_nonce_;
  std::string report_pharmacy_;
  std::vector<Seen> seen_;
  int sessions_opened_ = 0;
  std::uint64_t session_version_ = 7;
  std::string pharmacy_name_ = "Apotheke am Markt";
  time::Duration token_age_{0};
  std::vector<time::Duration> pauses_;
};

}  // namespace veltrano::accountservice::accountservicetest
