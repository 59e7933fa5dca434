// For tests of the device wiring: a device's accounts that refuse everything except a re-authentication,
// which answers as set and records what it was asked.
#pragma once

#include <string_view>
#include <vector>

#include "server/internal/networkenrollment/networkenrollment.h"

namespace veltrano::app::devicefakes {

class deviceAccounts final : public networkenrollment::Accounts {
 public:
  Result<signin::Identity> answer = Fail(errors::New("no"));
  std::vector<signin::Reauthentication> asked;

  Error ChangePassword(const Context&, const signin::PasswordChange&) override { return errors::New("no"); }
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&, std::string_view) override {
    return Fail(errors::New("no"));
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view) override {
    return Fail(errors::New("no"));
  }
  Result<signin::Result> Probe(const Context&, const setup::AccountInstance&, const signin::Credentials&) override {
    return Fail(errors::New("no"));
  }
  Result<signin::Identity> Reauthenticate(const Context&, const signin::Reauthentication& r) override {
    asked.push_back(r);
    return answer;
  }
  Result<signin::Result> SignIn(const Context&, const signin::Credentials&) override { return Fail(errors::New("no")); }
};

}  // namespace veltrano::app::devicefakes
