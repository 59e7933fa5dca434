// Helpers shared by the tests of this package.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::setup::setuptest {

inline std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

template <class T>
std::string codeOf(const Result<T>& r) {
  return r ? "" : codeOf(r.error());
}

// The "field:code" pairs of a validation error, in order.
inline std::vector<std::string> problems(const Error& err) {
  std::vector<std::string> out;
  const auto app = apperr::From(err);
  if (!app || app->Params().Find("fields") == nullptr) return out;
  for (const auto& f : app->Params().Find("fields")->AsFields()) out.push_back(f.Field.String() + ":" + f.Code);
  return out;
}

// A real setup that passes every check, bound to pharmacy.
inline Config pharmacySetup(const tenant::ID& pharmacy = tenant::MustParse("apo-berlin")) {
  Config c;
  c.Language = "en";
  c.AccountInstance = {"https://accounts.example", "inst-1", "instance-secret"};
  c.Database = {"postgres", "postgres://app@db/veltrano"};
  c.Pharmacy = {"Hauptstraße 1", "10115", "Berlin", "BE-1234", "Dr. Erika Muster"};
  c.Partner = {"api-key", {"https://dash.partner.example", "apo@example.de", "pw", "site", "site-pw"}};
  c.Devices = {"Zebra", " /dev/ttyUSB0 ", "sbi", 9600, true, "Reader"};
  c.Identity = {pharmacy, "Stern-Apotheke"};
  c.Discovered.OfficialName = "Stern-Apotheke e.K.";
  return c;
}

}  // namespace veltrano::setup::setuptest
