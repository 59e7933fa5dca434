/*
 * Checks how store failures become application errors and how a missing field is reported. A table
 * runs wrapped and joined errors through Fault, comparing the code and that the input is still
 * reachable as the cause; single checks cover the HTTP status, the empty error and MissingField.
 */
#include "server/internal/repository/internal/repoerr/repoerr.h"

#include <gtest/gtest.h>

#include "server/internal/store/store.h"

namespace veltrano::repository::repoerr {
namespace {

TEST(Fault, MapsStoreFailuresToApplicationErrors) {
  // Wrapped with %w, as errors arrive in practice, so Fault has to search the chain rather than
  // compare the outermost error.
  const Error notFound = errors::Errorf("%w: print-log/pl-3", store::kErrNotFound);
  const Error invalidTenant = store::RequireTenant(tenant::ID());
  // The scope error is second in the join and wrapped once more, so it is found only if every
  // branch is searched.
  const Error joinedTenant =
      errors::Errorf("read: %w", errors::Join({errors::New("tenant: bad"), store::kErrMissingTenantScope}));
  const Error wrappedApp = errors::Errorf("consumables: read: %w", apperr::NotFound("batch.not_found"));
  const Error conflict = errors::Errorf("%w: expected 2, stored 3", store::kErrVersionConflict);
  const struct {
    const char* name;
    Error in;
    std::string code;  // "" when the result must be the input itself
  } cases[] = {
      {"not found is internal", notFound, "internal.error"},
      {"version conflict is internal", conflict, "internal.error"},
      {"missing tenant", invalidTenant, "tenant.unknown"},
      {"tenant joined with another error", joinedTenant, "tenant.unknown"},
      {"application error kept", wrappedApp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = Fault(c.in);
    ASSERT_TRUE(out);
    // An error that already carries a code must keep both its text and that code.
    if (c.code.empty()) {
      EXPECT_EQ(out.Text(), c.in.Text());
      EXPECT_TRUE(apperr::HasCode(out, "batch.not_found"));
      continue;
    }
    auto app = apperr::From(out);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_TRUE(errors::Is(out, c.in)) << "the cause stays reachable";
  }
  EXPECT_EQ(apperr::StatusOf(Fault(invalidTenant)), 403);
  // No error in gives no error out, so callers can pass a result through unconditionally.
  EXPECT_FALSE(Fault(Error()));
}

TEST(MissingField, IsOneRequiredFieldError) {
  auto app = apperr::From(MissingField(apperr::MustField("docType")));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Code(), "validation.required");
  ASSERT_EQ(app->Params().size(), 1u);
  const apperr::ParamValue* field = app->Params().Find("field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->AsString(), "docType");
}

}  // namespace
}  // namespace veltrano::repository::repoerr
