// The enrollment of a paired workstation: the redemption that turns an approved candidate into a device
// with its instance claim and credential record in one transaction, and account-service access for an
// enrolled device built from that record.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/signin/signin.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::networkenrollment {

inline const Error kErrCredentialsUnavailable = errors::New("networkenrollment: credentials unavailable");

// Account-service operations on behalf of one device.
class Accounts {
 public:
  virtual ~Accounts() = default;
  [[nodiscard]] virtual Error ChangePassword(const Context& ctx, const signin::PasswordChange& c) = 0;
  virtual Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                  std::string_view displayName) = 0;
  virtual Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                                       std::string_view userID) = 0;
  virtual Result<signin::Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                                       const signin::Credentials& c) = 0;
  virtual Result<signin::Identity> Reauthenticate(const Context& ctx, const signin::Reauthentication& r) = 0;
  virtual Result<signin::Result> SignIn(const Context& ctx, const signin::Credentials& c) = 0;
};

// The operations over one sign-in service: the demonstration one or one bound to the pharmacy.
template <class S>
class AccountsOver : public Accounts {
 public:
  explicit AccountsOver(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Error ChangePassword(const Context& ctx, const signin::PasswordChange& c) override {
    return s_->ChangePassword(ctx, c);
  }
  Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                          std::string_view displayName) override {
    return s_->ChangeProfile(ctx, cred, displayName);
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                               std::string_view userID) override {
    return s_->Directory(ctx, pharmacy, userID);
  }
  Result<signin::Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                               const signin::Credentials& c) override {
    return s_->Probe(ctx, instance, c);
  }
  Result<signin::Identity> Reauthenticate(const Context& ctx, const signin::Reauthentication& r) override {
    return s_->Reauthenticate(ctx, r);
  }
  Result<signin::Result> SignIn(const Context& ctx, const signin::Credentials& c) override {
    return s_->SignIn(ctx, c);
  }

 protected:
  std::shared_ptr<S> s_;
};

// Account-service access for one device with its 32-byte instance secret (a copy the factory owns).
using Factory = std::function<Result<std::shared_ptr<Accounts>>(
    const tenant::ID& tenant, const networkpairing::Device& device, std::string secret)>;
// The caller's step inside the enrollment transaction.
using Commit = std::function<Error(const Context& ctx, store::Store& tx, const tenant::ID& tenant,
                                   const std::string& userID, const networkpairing::Device& device)>;

// Every rendering is redacted: the request carries the code, the bearer token, the instance secret and the
// user's password and one-time code.
struct Request {
  std::string ChallengeID;
  std::string Code;
  std::string Bearer;
  networkpairing::Device Device;
  std::string Secret;
  signin::Credentials User;

  std::string String() const { return "networkenrollment.Request(redacted)"; }
  std::string GoString() const { return String(); }
  friend std::ostream& operator<<(std::ostream& os, const Request& r) { return os << r.String(); }
};
void PrintTo(const Request& r, std::ostream* os);

class Service {
 public:
  // kErrCredentialsUnavailable without store, clock, random source or factory; commit is optional.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                              std::shared_ptr<rand::Source> entropy, Factory factory,
                                              Commit commit = nullptr);

  // The enrolled device; a wrong password costs no challenge attempt, a wrong code does.
  Result<networkpairing::Device> Redeem(const Context& ctx, const tenant::ID& tenant, const Request& req) const;
  // Access for an enrolled, unrevoked device exactly as the registry holds it now.
  Result<std::shared_ptr<Accounts>> AccountsFor(const Context& ctx, const tenant::ID& tenant,
                                                const networkpairing::Device& device) const;

 private:
  Service() = default;

  std::shared_ptr<store::Store> store_;
  std::function<time::Time()> now_;
  std::shared_ptr<rand::Source> entropy_;
  Factory factory_;
  Commit commit_;
};

// No error when no device has claimed the instance id; "networkpairing: pairing denied" when one has, revoked
// or not.
[[nodiscard]] Error RequireUnclaimedInstance(const Context& ctx, store::Store* store, const tenant::ID& tenant,
                                             std::string_view instanceID);

}  // namespace veltrano::networkenrollment
