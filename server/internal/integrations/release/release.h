// The release integration: how the server checks the pharmacist who releases a batch or a document.
#pragma once

#include <string>

namespace veltrano::release {

// A pharmacist account of a configured release accounts file, checked instead of the account service.
struct SimulatedAccount {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string PharmacyID;
  std::string Password;
  bool Active = false;

  friend bool operator==(const SimulatedAccount&, const SimulatedAccount&) = default;
};

}  // namespace veltrano::release
