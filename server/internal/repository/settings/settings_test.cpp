// The settings document on the real store: versions, damaged payloads and mapped store failures.
#include "server/internal/repository/settings/settings.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::settings {

// Forwards to flagOr and body with a plain Context so the tests can check them directly. It stands
// outside the unnamed namespace below, which gives it external linkage, so a declaration elsewhere
// can name this same class.
class RepositoryTestAccess {
 public:
  // The pair holds the flag and the error side by side: on a failure the tests expect the default
  // together with the error, not one or the other.
  static std::pair<bool, Error> flagOr(const Repository& r, const tenant::ID& t, bool def, const Path& path) {
    return r.flagOr(Context(), t, def, path);
  }
  static Result<std::optional<std::string>> body(const Repository& r, const tenant::ID& t) {
    return r.body(Context(), t);
  }
};

namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;

// An error that holds no application error yields "", so a comparison with an expected code fails
// visibly instead of dereferencing nothing.
std::string CodeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

class SettingsRepository : public fixture::MigratedTest {
 protected:
  // The base runs first because it can skip or fail the test. A fatal failure there only returns
  // from the base's own SetUp, so it has to be looked for here before the store is opened.
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
    repo_ = New(store_);
  }
  // GoogleTest runs TearDown even after SetUp stopped early, when store_ is still null.
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one. After a recorded failure the test goes on with an empty Document.
  Document Doc(std::string_view raw, std::int64_t version = 0) {
    auto d = NewDocumentAt(raw, version);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : Document();
  }

  // Kept beside the repository so that tests can write payloads past it and wrap the same store in
  // hooks.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Repository> repo_;
};

// Follows one document from version 1 to 4; each save has to carry the version that is stored at
// that moment.
TEST_F(SettingsRepository, SavesUnderOptimisticVersions) {
  const tenant::ID t = FreshTenant();
  auto first = repo_->Save(Context(), t, Doc("{}"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Version(), 1);
  EXPECT_EQ(first->JSON(), "{}");
  // Version 0 means nothing is stored yet. The record is already at version 1, so the cause is
  // "already exists" and not a version conflict, though both share one code.
  auto again = repo_->Save(Context(), t, Doc("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "resource.conflict");
  EXPECT_TRUE(errors::Is(again.error(), store::kErrAlreadyExists));

  // The name "a" appears twice on purpose: text rebuilt from a parsed form could lose one of them,
  // and the comparison further down would show it.
  const std::string raw = R"({"cannabis":{"labelShelfLife":{"amount":56,"unit":"days"}},"a":1,"a":2})";
  auto loaded = repo_->Load(Context(), t);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto changed = loaded->With(raw);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Version(), 1);
  auto second = repo_->Save(Context(), t, *changed);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Version(), 2);
  // The document in hand still carries version 1 while the store is at 2, so the same save that
  // worked a moment ago is refused.
  auto stale = repo_->Save(Context(), t, *changed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(CodeOf(stale.error()), "resource.conflict");
  EXPECT_TRUE(errors::Is(stale.error(), store::kErrVersionConflict));

  // The whole text round-trips byte for byte, repeated names included; the failed save changed nothing.
  auto now = repo_->Load(Context(), t);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->JSON(), raw);
  EXPECT_EQ(now->Version(), 2);

  // A document carried at a version keeps it through With.
  auto third = repo_->Save(Context(), t, Doc(R"({"b":true})", 2));
  ASSERT_TRUE(third);
  // Version 3 comes from Doc and the text from With; the save therefore matches the stored version
  // 3 and moves it to 4.
  auto rebuilt = Doc("{}", 3).With(R"({"c":1})");
  ASSERT_TRUE(rebuilt);
  auto fourth = repo_->Save(Context(), t, *rebuilt);
  ASSERT_TRUE(fourth) << fourth.error().Text();
  EXPECT_EQ(fourth->Version(), 4);
}

TEST_F(SettingsRepository, AbsentDocument) {
  const tenant::ID t = FreshTenant();
  auto load = repo_->Load(Context(), t);
  ASSERT_FALSE(load);
  EXPECT_EQ(CodeOf(load.error()), "resource.not_found");

  // A version above 0 claims an existing record. With none stored the answer is "not found", not a
  // conflict.
  auto save = repo_->Save(Context(), t, Doc("{}", 5));
  ASSERT_FALSE(save);
  EXPECT_EQ(CodeOf(save.error()), "resource.not_found");
  EXPECT_TRUE(errors::Is(save.error(), store::kErrNotFound));

  // At this level absence is an empty optional and no error, and flagOr turns it into the default,
  // also without an error.
  auto body = RepositoryTestAccess::body(*repo_, t);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->has_value());
  auto [flag, err] = RepositoryTestAccess::flagOr(*repo_, t, true, {"testMode"});
  EXPECT_TRUE(flag);
  EXPECT_FALSE(err);
}

// A default-constructed Document did not come through NewDocument, and Save refuses it as
// malformed. The failing Load afterwards shows that no record was left behind.
TEST_F(SettingsRepository, ZeroDocumentIsRefusedBeforeTheStore) {
  const tenant::ID t = FreshTenant();
  auto save = repo_->Save(Context(), t, Document());
  ASSERT_FALSE(save);
  EXPECT_EQ(CodeOf(save.error()), "validation.malformed");
  EXPECT_FALSE(repo_->Load(Context(), t));
}

TEST_F(SettingsRepository, FlagsFromTheStoredDocument) {
  const tenant::ID t = FreshTenant();
  ASSERT_TRUE(repo_->Save(Context(), t, Doc(R"({"on":true,"off":false,"word":"true","sub":{"on":true}})")));
  struct Case {
    Path path;
    bool def;
    bool want;
  };
  // The default is the opposite of the stored value for "on" and "off", so the result can only
  // come from the document. The string "true" does not count as true, and a path that leads on
  // through a boolean falls back to the default.
  const Case cases[] = {
      {{"on"}, false, true},     {{"off"}, true, false},       {{"word"}, false, false},
      {{"missing"}, true, true}, {{"sub", "on"}, false, true}, {{"on", "deeper"}, true, true},
  };
  for (const auto& c : cases) {
    auto [flag, err] = RepositoryTestAccess::flagOr(*repo_, t, c.def, c.path);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(flag, c.want) << c.path.front();
  }
}

TEST_F(SettingsRepository, StoredPayloadThatIsNoObject) {
  const tenant::ID t = FreshTenant();
  // Written straight to the store, since a Document cannot be made from an array. The expected
  // version -1 asks for a write without a version check.
  store::PutRequest req;
  req.ID = "settings";
  req.Payload = "[1,2]";
  req.ExpectedVersion = -1;
  ASSERT_TRUE(store_->Documents().Put(Context(), t, store::kSettings, req));

  auto load = repo_->Load(Context(), t);
  ASSERT_FALSE(load);
  EXPECT_EQ(CodeOf(load.error()), "internal.error");
  // The outer code is internal because the caller did nothing wrong; the malformed cause stays
  // reachable underneath.
  EXPECT_TRUE(errors::Is(load.error(), apperr::New("validation.malformed")));

  auto [flag, err] = RepositoryTestAccess::flagOr(*repo_, t, true, {"testMode"});
  EXPECT_TRUE(flag);
  EXPECT_EQ(CodeOf(err), "internal.error");
}

TEST_F(SettingsRepository, TenantAndStoreFailuresAreInternal) {
  // A default-constructed tenant ID names no tenant, and each call below has to refuse it.
  const tenant::ID none;
  auto load = repo_->Load(Context(), none);
  ASSERT_FALSE(load);
  EXPECT_EQ(CodeOf(load.error()), "internal.error");
  EXPECT_TRUE(errors::Is(load.error(), store::kErrMissingTenantScope));
  auto save = repo_->Save(Context(), none, Doc("{}"));
  ASSERT_FALSE(save);
  EXPECT_EQ(CodeOf(save.error()), "internal.error");
  EXPECT_TRUE(errors::Is(save.error(), store::kErrMissingTenantScope));
  auto [flag, err] = RepositoryTestAccess::flagOr(*repo_, none, true, {"x"});
  EXPECT_TRUE(flag);
  EXPECT_TRUE(errors::Is(err, store::kErrMissingTenantScope));

  const Error broken = errors::New("disk on fire");
  // Only the settings document fails, so the wrapped store works as usual for everything else. The
  // lambda holds broken by reference, which therefore has to outlive the store.
  auto failing = std::make_shared<storetest::HookStore>(store_, [&](const storetest::Call& call) {
    storetest::Action a;
    if (call.collection == "settings" && call.id == "settings") a.fail = broken;
    return a;
  });
  auto repo = New(failing);
  const tenant::ID t = FreshTenant();
  auto l = repo->Load(Context(), t);
  ASSERT_FALSE(l);
  EXPECT_EQ(CodeOf(l.error()), "internal.error");
  EXPECT_TRUE(errors::Is(l.error(), broken));
  auto s = repo->Save(Context(), t, Doc("{}"));
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), "internal.error");
  EXPECT_TRUE(errors::Is(s.error(), broken));
  // One call for the load and one for the save: a failure is not retried.
  EXPECT_EQ(failing->Calls(), 2);
  // Nothing reached the database.
  EXPECT_FALSE(repo_->Load(Context(), t));
}

// Needs no fixture and so no database.
TEST(SettingsRepositoryWiring, NilStorePanics) { EXPECT_THROW(New(nullptr), Panic); }

TEST(SettingsDocument, CopiesAndChecks) {
  std::string raw = R"({"a":1})";
  auto d = NewDocument(raw);
  ASSERT_TRUE(d);
  // Changing the source afterwards shows that the document owns its text.
  raw[2] = 'b';
  EXPECT_EQ(d->JSON(), R"({"a":1})");
  EXPECT_EQ(d->Version(), 0);
  // "null" is valid JSON but no object, and only an object is accepted.
  auto bad = d->With("null");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "validation.malformed");
  EXPECT_FALSE(NewDocumentAt("{} x", 3));
  // Space around the object is accepted and kept, whereas other text after it is refused above.
  auto padded = NewDocument("  {}  ");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->JSON(), "  {}  ");
}

}  // namespace
}  // namespace veltrano::repository::settings
