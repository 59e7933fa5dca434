/*
 * Checks the account and appearance routes by serving requests in process against in-memory fakes.
 * The AccountRoutes fixture wires the fakes into one accountDeps, and Do sends a request through a
 * newly built mux with a signed-in session already in its context. A test then compares the
 * response with what the request left behind in the fakes. That state outlives a single Do call,
 * so tests that send several requests reset counters and failures in between. Two plain tests call
 * the name check and the avatar error translation directly.
 */
#include "server/internal/httpapi/accountroutes.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// One object stands in for both services, so setting fail once makes profile changes and avatar
// calls fail alike. An unset Error is false, which lets the methods succeed by default.
class FakeServices final : public AccountProfileService, public AvatarService {
 public:
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&,
                                          std::string_view name) override {
    if (fail) return Fail(fail);
    // Only the new name comes back from here. The "anna" that the rename test expects in the
    // response appears only in the account the fixture puts in the holder.
    return accountwire::User{std::string(name), "", "admin"};
  }
  Result<syncclient::Avatar> GetAvatar(const Context&, const syncauth::Credential&) override {
    if (fail) return Fail(fail);
    // The answer is fixed and does not depend on stored, so a read gives "image/png" whatever type
    // was uploaded before.
    return syncclient::Avatar{"PNG", "image/png", ""};
  }
  Result<syncclient::Upload> PutAvatar(const Context&, const syncauth::Credential&, std::string_view p) override {
    if (fail) return Fail(fail);
    // Reached only on success, so stored holds the body of the last upload that got as far as this
    // service.
    stored = std::string(p);
    return syncclient::Upload{};
  }
  Error DeleteAvatar(const Context&, const syncauth::Credential&) override { return fail; }
  Error fail;
  std::string stored;
};

class NameRoster final : public AccountRoster, public accountNameRoster {
 public:
  Error RecordAccount(const Context&, const tenant::ID&, const RosterEntry&) override { return {}; }
  Error UpdateAccountName(const Context&, const tenant::ID&, std::string_view id, std::string_view name) override {
    // Keyed by account id alone, so tests look up "user-1" without the tenant.
    names[std::string(id)] = std::string(name);
    return {};
  }
  std::map<std::string, std::string> names;
};

class Publisher final : public ChangePublisher {
 public:
  void Publish(const tenant::ID& pharmacy, std::span<const std::string_view> topics) override {
    // Adds one entry per topic and keeps order and duplicates, so a second publish of the same
    // topic would show up in a comparison. Topic "accounts" for tenant "apotheke" becomes
    // "apotheke:accounts".
    for (auto t : topics) published.push_back(pharmacy.String() + ":" + std::string(t));
  }
  std::vector<std::string> published;
};

// Keeps a preference under "owner/account" and treats a missing entry as the default state. Save
// and Read must build the key the same way.
class MemoryAppearance final : public AppearancePreferences {
 public:
  Result<appearance::State> Read(const Context&, const tenant::ID& owner, std::string_view account) override {
    auto it = stored.find(owner.String() + "/" + std::string(account));
    if (it == stored.end()) return appearance::State{};
    // The dereference relies on Save storing only text that ParseColorVision accepted. A test that
    // fills stored by hand must keep to such values.
    return appearance::State{*appearance::ParseColorVision(it->second)};
  }
  Result<appearance::State> Save(const Context&, const tenant::ID& owner, std::string_view account,
                                 std::string_view value) override {
    auto mode = appearance::ParseColorVision(value);
    // Returns before the map is touched, so a refused value leaves the earlier preference in
    // place.
    if (!mode) return Fail(apperr::New("request.invalid_parameter"));
    const std::string key = owner.String() + "/" + std::string(account);
    // Choosing standard removes the entry instead of storing it. Read then answers with a default
    // State, which the Appearance test expects to come out as "standard".
    if (*mode == appearance::ColorVision::Standard) {
      stored.erase(key);
    } else {
      stored[key] = std::string(value);
    }
    return appearance::State{*mode};
  }
  std::map<std::string, std::string> stored;
};

class AccountRoutes : public ::testing::Test {
 protected:
  AccountRoutes() {
    // The key, user id and tenant here must match the session that Do builds, otherwise the routes
    // would find no held account for the request.
    holder_->accounts["key-1"] = HeldAccount{"user-1", "apotheke", "anna", "admin", "Anna"};
    deps_->AccountSessions = holder_;
    deps_->AccountProfiles = services_;
    deps_->Avatars = services_;
    deps_->Roster = roster_;
    deps_->ChangePublisher = publisher_;
  }

  http::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "",
                            const std::string& content_type = "application/json") {
    // The mux is new for each call, while the dependencies are the fixture's own, so a later
    // request sees what an earlier one changed.
    auto mux = std::make_shared<http::ServeMux>();
    registerAccountRoutes(*mux, deps_);
    registerAppearanceRoutes(*mux, appearance_);
    auto r = http::NewRequest(method, target, std::move(body));
    // An empty content_type sends the request without the header at all.
    if (!content_type.empty()) r.Header.Set("Content-Type", content_type);
    auth::Session s;
    s.Subject = "user-1";
    s.Scope = authz::Scope::Tenant;
    s.Tenant = tenant::MustParse("apotheke");
    s.Role = authz::Role::Admin;
    s.Version = 1;
    // The session goes straight into the context, so no sign-in or token step runs. "key-1" is
    // what links it to the held account.
    r.SetContext(withCarriedSession(Context(), carriedSession{s, "key-1"}));
    auto rec = http::ServeInProcess(*mux, std::move(r));
    EXPECT_TRUE(rec.has_value());
    // A failed serve is reported above and then yields a blank recorder, so the test goes on to
    // its own checks instead of dereferencing nothing.
    return rec.value_or(http::ResponseRecorder{});
  }

  std::shared_ptr<FakeHolder> holder_ = std::make_shared<FakeHolder>();
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  std::shared_ptr<NameRoster> roster_ = std::make_shared<NameRoster>();
  std::shared_ptr<Publisher> publisher_ = std::make_shared<Publisher>();
  std::shared_ptr<MemoryAppearance> appearance_ = std::make_shared<MemoryAppearance>();
  std::shared_ptr<accountDeps> deps_ = std::make_shared<accountDeps>();
};

TEST(DisplayName, ByteLimitAndCharacters) {
  std::string two_byte_128;
  // Each pass adds one character of two UTF-8 bytes, so 64 passes give exactly 128 bytes. The name
  // passes at 128, and one more "a" makes 129 and is too long, which shows that the limit counts
  // bytes and not characters.
  for (int i = 0; i < 64; ++i) two_byte_128 += "\xC3\xA9";
  // The malformed cases cover a tab, the byte 0xFF, which cannot occur in UTF-8, and the control
  // character 0x7F. An accented letter is accepted.
  struct Case {
    std::string name;
    std::string want;  // "" passes
  } cases[] = {
      {two_byte_128, ""},
      {two_byte_128 + "a", "validation.too_long"},
      {"Anna\tApotheke", "validation.malformed"},
      {"Ren\xC3\xA9", ""},
      {"bad \xFF byte", "validation.malformed"},
      {"del\x7F", "validation.malformed"},
      {"", "validation.required"},
  };
  for (const auto& c : cases) {
    Error err = validateDisplayName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    // The outer code is the same for each refusal. The specific code and the field name appear
    // only inside the marshalled problem, so they are searched for in its text.
    auto desc = response::Describe(err);
    EXPECT_EQ(desc.Code, "validation.failed") << c.name;
    auto text = response::MarshalProblem(desc).value_or("");
    EXPECT_NE(text.find("\"code\":\"" + c.want + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"displayName\""), std::string::npos) << text;
    if (c.want == "validation.too_long") {
      EXPECT_NE(text.find("\"max\":128"), std::string::npos) << text;
    }
  }
}

TEST_F(AccountRoutes, DisplayNameChangeReachesHolderAndRoster) {
  auto rec = Do("PATCH", "/api/v1/account", R"({"displayName":"Anna Maria"})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"displayName":"Anna Maria","username":"anna","avatarUrl":"/api/v1/account/avatar"})"
                      "\n");
  EXPECT_EQ(holder_->accounts["key-1"].DisplayName, "Anna Maria");
  EXPECT_EQ(roster_->names["user-1"], "Anna Maria");

  holder_->credentials = 0;
  // In the raw string the \t is a JSON escape, so the body parses and the decoded name contains a
  // real tab. The 422 therefore comes from the name check and not from the JSON reader.
  EXPECT_EQ(Do("PATCH", "/api/v1/account", R"({"displayName":"Tab\there"})").Code, 422);
  EXPECT_EQ(holder_->credentials, 0) << "a refused name asks nothing of the account service";
  EXPECT_EQ(roster_->names["user-1"], "Anna Maria");
}

// The credentials column pins the order of the checks. A wrong media type is refused before a
// credential is fetched, while an empty or oversized body is refused after one was.
TEST_F(AccountRoutes, AvatarUploadMediaAndSize) {
  struct Case {
    std::string name, content_type, body;
    int status;
    std::string code;
    int credentials;
  } cases[] = {
      {"text", "text/plain", "hello", 415, "request.unsupported_media_type", 0},
      {"webp", "image/webp", "RIFF", 204, "", 1},
      {"octets", "application/octet-stream", "PNG", 204, "", 1},
      {"empty", "image/png", "", 422, "media.unreadable", 1},
      {"too large", "image/png", std::string(kMaxAvatarBytes + 1, 'x'), 413, "media.too_large", 1},
  };
  for (const auto& c : cases) {
    // The count is cleared per case, so each expected number stands for one request.
    holder_->credentials = 0;
    auto rec = Do("PUT", "/api/v1/account/avatar", c.body, c.content_type);
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.name;
    EXPECT_EQ(holder_->credentials, c.credentials) << c.name;
    if (c.code == "media.too_large") {
      // The limit is 2 * 1024 * 1024 = 2097152 bytes, and the refused body is one byte longer than
      // kMaxAvatarBytes.
      EXPECT_NE(rec.Body.find("\"limit\":2097152"), std::string::npos) << rec.Body;
    }
  }
  // The webp case stores "RIFF" and the octets case replaces it with "PNG". The two later cases
  // must be refused before PutAvatar, which would otherwise have overwritten it.
  EXPECT_EQ(services_->stored, "PNG");

  auto rec = Do("GET", "/api/v1/account/avatar");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "image/png");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "private, no-store");
  EXPECT_FALSE(rec.HeaderMap.Has("ETag"));
}

// An upload-size sentinel is recognised even when wrapped, and a fault keeps its code only if that
// code is one of the listed ones. Anything else becomes "internal.unavailable".
TEST(TranslateAvatarError, SentinelAndFaults) {
  EXPECT_TRUE(apperr::HasCode(translateAvatarError(errors::Errorf("put: %w", syncclient::kErrUploadTooLarge)),
                              "media.too_large"));
  for (std::string code : {"resource.not_found", "media.too_large", "media.unsupported_format", "media.vector_refused",
                           "media.dimensions_out_of_range", "media.unreadable"}) {
    Error got = translateAvatarError(MakeError<syncclient::Fault>(422, code));
    EXPECT_TRUE(apperr::HasCode(got, code)) << code;
    // A translated fault carries no parameters, unlike the route's own size refusal, which names
    // the limit.
    EXPECT_TRUE(apperr::From(got)->Params().empty()) << code;
  }
  EXPECT_TRUE(
      apperr::HasCode(translateAvatarError(MakeError<syncclient::Fault>(400, "media.other")), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(translateAvatarError(errors::New("dial: refused")), "internal.unavailable"));
}

// A change is announced after success and also after a service failure, but not after a refused
// name or a read.
TEST_F(AccountRoutes, ProfileChangeNotePublishesByStatus) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string method, target, body;
    bool published;
  } cases[] = {
      {"success", nullptr, "PATCH", "/api/v1/account", R"({"displayName":"B"})", true},
      {"service failure", [this] { services_->fail = apperr::New("internal.unavailable"); }, "PATCH", "/api/v1/account",
       R"({"displayName":"B"})", true},
      {"validation", nullptr, "PATCH", "/api/v1/account", R"({"displayName":""})", false},
      {"removal", nullptr, "DELETE", "/api/v1/account/avatar", "", true},
      {"read only", nullptr, "GET", "/api/v1/account", "", false},
  };
  for (const auto& c : cases) {
    // Without this reset the failure set by the second case would stay in force for the cases
    // after it.
    services_->fail = Error();
    publisher_->published.clear();
    if (c.prepare) c.prepare();
    Do(c.method, c.target, c.body);
    EXPECT_EQ(publisher_->published,
              c.published ? std::vector<std::string>{"apotheke:accounts"} : std::vector<std::string>{})
        << c.name;
  }

  // Runs write against a fresh changeResponse and gives the status it saw, checking on the way
  // that Unwrap still leads to the wrapped recorder.
  auto recorded = [](const std::function<void(http::ResponseWriter&)>& write) {
    http::ResponseRecorder rec;
    changeResponse w(rec);
    write(w);
    EXPECT_EQ(w.Unwrap(), &rec);
    return w.Status();
  };
  // Zero means that nothing was written.
  EXPECT_EQ(recorded([](http::ResponseWriter&) {}), 0);
  // Both a recorder and a code noter, so the test can see whether the wrapper passes the error
  // code on to the writer beneath it.
  struct Noted final : http::ResponseRecorder, response::ErrorCodeNoter {
    void NoteErrorCode(std::string_view c) override { code = c; }
    std::string code;
  } noted;
  changeResponse outer(noted);
  response::Error(outer, apperr::New("media.unreadable"));
  EXPECT_EQ(noted.code, "media.unreadable") << "the request log still hears the code";
  // A body written without a status counts as 200.
  EXPECT_EQ(recorded([](http::ResponseWriter& w) { (void)w.Write("x"); }), 200);
  // The first status stands, so the later 200 does not hide the 503.
  EXPECT_EQ(recorded([](http::ResponseWriter& w) {
              w.WriteHeader(503);
              w.WriteHeader(200);
            }),
            503);
}

TEST_F(AccountRoutes, Appearance) {
  // A query parameter the route does not know is refused, not ignored.
  EXPECT_EQ(ErrorCode(Do("GET", "/api/v1/account/appearance?x=1")), "request.invalid_parameter");
  auto rec = Do("PUT", "/api/v1/account/appearance", R"({"colorVision":"tritanopia"})");
  EXPECT_EQ(rec.Body, "{\"colorVision\":\"tritanopia\"}\n");
  EXPECT_EQ(appearance_->stored.size(), 1u);
  EXPECT_EQ(Do("PUT", "/api/v1/account/appearance", R"({"colorVision":"standard"})").Code, 200);
  EXPECT_EQ(Do("GET", "/api/v1/account/appearance").Body, "{\"colorVision\":\"standard\"}\n");
  EXPECT_TRUE(appearance_->stored.empty()) << "standard keeps nothing stored";

  bool background = false;
  // This handler is served directly with no session in the context. The callback takes the place
  // of the access check and records whether the background header reached it as a flag.
  auto server = serverAppearance(
      [&](http::Request&, bool bg) {
        background = bg;
        return Error();
      },
      nullptr, appearance_);
  auto r = http::NewRequest("PUT", "/api/v1/server-management/appearance", R"({"colorVision":"protanopia"})");
  r.Header.Set("Content-Type", "application/json");
  r.Header.Set("X-Veltrano-Background", "1");
  auto h = http::MakeHandler(server);
  EXPECT_EQ(http::ServeInProcess(*h, std::move(r)).value().Code, 200);
  EXPECT_TRUE(background);
  // With no signed-in account, the preference is kept under a fixed owner and account name. The
  // test needs a value other than standard here, because standard would leave no entry to count.
  EXPECT_EQ(appearance_->stored.count("__platform__/server-administrator"), 1u);
}

}  // namespace
}  // namespace veltrano::httpapi
