#include "server/internal/setup/setup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::setup {
namespace {

// The "field:code" pairs of a validation error, in order.
std::vector<std::string> problems(const Error& err) {
  std::vector<std::string> out;
  const auto app = apperr::From(err);
  if (!app || app->Params().Find("fields") == nullptr) return out;
  for (const auto& f : app->Params().Find("fields")->AsFields()) out.push_back(f.Field.String() + ":" + f.Code);
  return out;
}

TEST(Partner, SiteLoginComesInPairs) {
  Partner p{"key", {"https://dash.example", "a@b.example", "pw", "site", ""}};
  EXPECT_EQ(problems(p.Validate()), (std::vector<std::string>{"partner.interim.sitePassword:validation.required"}));
  p.Interim.SiteUser.clear();
  p.Interim.SitePassword = "x";
  EXPECT_EQ(problems(p.Validate()), (std::vector<std::string>{"partner.interim.siteUser:validation.required"}));
  p.Interim.SiteUser = "site";
  EXPECT_FALSE(p.Validate());
}

TEST(Config, DemonstrationChecksOnlyLanguageAndManagedStorage) {
  Config demo;
  demo.Demo = true;
  demo.Language = "de";
  EXPECT_FALSE(demo.Validate());
  EXPECT_EQ(problems(demo.WithManagedStorage({"sqlite", ""}).Validate()),
            (std::vector<std::string>{"database.driver:validation.malformed"}));
  EXPECT_FALSE(demo.WithManagedStorage({"postgres", ""}).Validate());  // the installation's own storage

  Config pharmacy;
  pharmacy.Language = "xx";
  auto got = problems(pharmacy.Validate());
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "language:validation.malformed");
  EXPECT_EQ(got[1], "database.driver:validation.required");
}

TEST(Config, WireForm) {
  Config c;
  c.Language = "de";
  c.Database = {"postgres", ""};
  EXPECT_EQ(json::Marshal(c).value(),
            R"({"language":"de","accountService":{"baseUrl":"","instanceId":"","instanceSecret":""},)"
            R"("database":{"driver":"postgres"},"pharmacy":{"street":"","postalCode":"","city":"",)"
            R"("licenseNumber":"","responsiblePharmacist":""},"completedAt":"0001-01-01T00:00:00Z"})");
  State s;
  s.SetupRequired = false;
  EXPECT_EQ(json::Marshal(s).value(), R"({"setupRequired":false})");
}

}  // namespace
}  // namespace veltrano::setup
