// Test support for the settings repository: the repository over the fixture's store, and pharmacies
// whose settings payload is given byte for byte.
#pragma once

#include <memory>
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::repository::settings::testing {

// The application error code in err's chain, "" when there is none.
inline std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

class RepositoryTest : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }

  // A fresh pharmacy whose stored settings payload is raw exactly, object or not.
  tenant::ID with(const std::string& raw) {
    const tenant::ID t = FreshTenant();
    Seed(t, store::kSettings, std::string(kDocumentID), raw);
    return t;
  }

  std::shared_ptr<Repository> repo_;
};

}  // namespace veltrano::repository::settings::testing
