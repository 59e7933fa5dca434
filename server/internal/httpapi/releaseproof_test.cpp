/*
 * Checks how a release proof is read and how the release authority answers it. A table drives
 * readReleaseProof directly; the other tests post to a small route that runs the same steps as a
 * release route, with a fake password check, a recording identifier and a real password throttle.
 * The throttle keeps its state for the life of a rig, so the order and number of requests within a
 * test matter, and independent cases build a rig of their own.
 */
#include "server/internal/httpapi/releaseproof.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json/record.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/releasetest_test.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// 4x4 RGBA pictures: ink on white, all ink, all white.
constexpr std::string_view kDrawn =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGNgYGD4jwwYSBcAAJQEM80s5NYCAAAAAElFTkSuQmCC";
// Input that must be refused: this picture and the all-white one below show no signature, and the
// table expects "malformed" for both.
constexpr std::string_view kAllInk =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEUlEQVR4nGNgYGD4j4ZJFQAABloP8SzApEkAAAAASUVORK5CYII=";
constexpr std::string_view kAllBlank =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAD0lEQVR4nGP4jwYYSBcAAHg8P8FY7imoAAAAAElFTkSuQmCC";

// Keeps the order in which the problems were added, each followed by a blank, so the expected
// strings end in a blank too.
std::string fieldsOf(const apperr::ValidationError& v) {
  std::string out;
  for (const auto& f : v.Fields()) out += f.Field.String() + "/" + f.Code + " ";
  return out;
}

TEST(ReleaseProof, FieldProblems) {
  std::string ink(kAllInk);
  std::string trailing_bits = ink;
  // The final letter goes from I (8, 001000) to J (9, 001001). Only its upper four bits carry
  // data, so the bytes stay the same, but a leftover bit is now set, which strict Base64 does not
  // allow.
  trailing_bits.replace(trailing_bits.size() - 4, 4, "YIJ=");
  // Drops the one "=" at the end.
  std::string unpadded = ink.substr(0, ink.size() - 1);
  struct Case {
    std::optional<std::string_view> method;
    std::string password;
    std::optional<std::string> image;
    bool qes;
    // 1 is "internal", 2 "qes" and 3 "drawn"; 0 stands for a refused method.
    std::uint8_t want_method;
    std::string want;  // field/code pairs in order
  };
  // A missing method counts as "internal", and names are case-sensitive: "Drawn" is unknown. The
  // two "qes" outcomes differ only by the flag. With a refused method no second problem is
  // expected, even where the password is empty and an image is sent.
  const std::vector<Case> cases = {
      {std::nullopt, "geheim", std::nullopt, false, 1, ""},
      {std::nullopt, "  \t", std::nullopt, false, 1, "password/validation.required "},
      {"internal", " geheim ", "", false, 1, ""},
      {"internal", "", std::string(kDrawn), false, 1,
       "password/validation.required signatureImage/validation.malformed "},
      {"qes", "", std::string(kDrawn), false, 0, "method/validation.malformed "},
      {"qes", "geheim", std::nullopt, true, 2, ""},
      {"qes", " ", std::nullopt, true, 2, "password/validation.required "},
      {"stamp", "", std::nullopt, true, 0, "method/validation.malformed "},
      {"Drawn", "", std::string(kDrawn), true, 0, "method/validation.malformed "},
      {"drawn", "", std::string(kDrawn), false, 3, ""},
      {"drawn", " ", std::string(kDrawn), false, 3, "password/validation.malformed "},
      {"drawn", "x", std::nullopt, false, 3, "password/validation.malformed signatureImage/validation.required "},
      {"drawn", "", "", false, 3, "signatureImage/validation.required "},
      {"drawn", "", ink, false, 3, "signatureImage/validation.malformed "},
      {"drawn", "", std::string(kAllBlank), false, 3, "signatureImage/validation.malformed "},
      {"drawn", "", trailing_bits, false, 3, "signatureImage/validation.malformed "},
      {"drawn", "", unpadded, false, 3, "signatureImage/validation.malformed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method.value_or("(none)")) + " [" + c.password + "] " + c.image.value_or("(none)"));
    auto v = apperr::NewValidation();
    // The table owns strings while the function takes views, so the optional is rebuilt by hand; c
    // outlives the call and keeps the view valid.
    std::optional<std::string_view> image;
    if (c.image) image = *c.image;
    const releaseProof proof = readReleaseProof(c.method, c.password, image, c.qes, v);
    EXPECT_EQ(fieldsOf(v), c.want);
    EXPECT_EQ(proof.Method, c.want_method);
    EXPECT_EQ(proof.Password, c.password);
    // A drawing is expected only if the image itself passed. A password fault alone does not
    // remove it, as the drawn case with the password " " shows.
    EXPECT_EQ(proof.Drawing.has_value(), c.want_method == 3 && c.want.find("signatureImage") == std::string::npos);
  }
}

// The password chooses the outcome: an exception, a 500, a refusal with a waiting time, a plain
// refusal or success. The call is counted first, so the throwing case counts as well.
class countingAuthenticator final : public ReleaseAuthenticator {
 public:
  Result<ReleaseApprover> Confirm(const Context&, const auth::Session& s, std::string_view password) override {
    ++calls;
    if (password == "boom") throw std::runtime_error("account check exploded");
    if (password == "down") return Fail(apperr::New("account.service_unavailable"));
    if (password == "slow") {
      return Fail(apperr::New("auth.invalid_credentials").WithParams(apperr::MustParams({{"retryAfterSeconds", 7}})));
    }
    if (password != "geheim") return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
    return approverOf(s);
  }
  int calls = 0;
};

// The optionals keep a missing member apart from an empty one, which matters for the method:
// missing is allowed, an unknown name is not.
struct releaseBody {
  std::optional<std::string> method;
  std::string password;
  std::optional<std::string> signatureImage;
  static void JsonFields(json::Fields<releaseBody>& f) {
    f.Field("method", &releaseBody::method);
    f.Field("password", &releaseBody::password);
    f.Field("signatureImage", &releaseBody::signatureImage);
  }
};
struct approverView {
  std::string name, account;
  static void JsonFields(json::Fields<approverView>& f) {
    f.Field("name", &approverView::name);
    f.Field("account", &approverView::account);
  }
};

// A release route as the areas write it: availability, body, proof, then the authority.
struct authorityRig {
  std::shared_ptr<countingAuthenticator> reauth = std::make_shared<countingAuthenticator>();
  std::shared_ptr<recordingIdentifier> identify = std::make_shared<recordingIdentifier>();
  std::shared_ptr<auth::Throttle> throttle = auth::NewThrottle(auth::Kind::Password).value();
  // Built from the three members above, so it must stay declared after them. The tests keep those
  // handles to read counters and set errors, and may null the copies in authority.
  releaseAuthority authority{reauth, throttle, identify};
  http::ServeMux mux;

  authorityRig() {
    // The handler captures this, so a rig must stay where it was built.
    mux.HandleFunc("POST /release", [this](http::ResponseWriter& w, http::Request& r) {
      if (!authority.available()) return refuseUnavailable(w);
      releaseBody body;
      if (!response::DecodeJSON(w, r, body)) return;
      auto v = apperr::NewValidation();
      std::optional<std::string_view> method, image;
      // The views point into body, which lives until the handler returns; the proof holds its own
      // copy of the password.
      if (body.method) method = *body.method;
      if (body.signatureImage) image = *body.signatureImage;
      const releaseProof proof = readReleaseProof(method, body.password, image, true, v);
      // Field errors are answered before the authority is asked, so a malformed request costs no
      // password attempt.
      if (v.Len() > 0) return response::Error(w, v.Err());
      auto [approver, ok] = authority.authenticate(w, r, *SessionFrom(r.Context()), proof);
      if (!ok) return;
      response::JSON(w, 200, approverView{approver.Name, approver.Account.ID});
    });
  }
  // The throttle counts per remote address: requests with the default one share their attempts,
  // and a test passes another to start afresh.
  http::ResponseRecorder release(std::string body, std::string remote = "127.0.0.1:40000",
                                 const auth::Session& session = releaseSession()) {
    return serveReleaseRequest(mux, "POST", "/release", std::move(body), session, std::move(remote));
  }
};

TEST(ReleaseAuthority, PasswordsAreThrottledPerAddress) {
  authorityRig rig;
  // A failing account check (500) counts nothing.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.release(R"({"password":"down"})").Code, 500);
  // Five wrong passwords use up the address's attempts. The six failures before must not have
  // counted, or a 429 would show up within this loop.
  for (int i = 0; i < 5; ++i) {
    auto rec = rig.release(R"({"password":"falsch"})");
    EXPECT_EQ(rec.Code, 401);
    EXPECT_EQ(ErrorCode(rec), "auth.invalid_credentials");
  }
  EXPECT_GT(rig.throttle->RetryAfter("edeV0EXHnHmIw29X7qu-C83xa55I1_0BNKF1RQaS4jM").count(), 0);

  // The right password is refused as well, and the unchanged counter shows that the account check
  // was not even asked.
  const int before = rig.reauth->calls;
  auto refused = rig.release(R"({"password":"geheim"})");
  EXPECT_EQ(refused.Code, 429) << refused.Body;
  EXPECT_EQ(ErrorCode(refused), "auth.rate_limited");
  // No attempt has to be waited for by the account check here; the 900 seconds, a quarter of an
  // hour, come from the throttle.
  EXPECT_EQ(refused.HeaderMap.Get("Retry-After"), "900");
  EXPECT_EQ(rig.reauth->calls, before);

  // The lock belongs to the address, not to the account: the same user gets through from
  // elsewhere.
  auto other = rig.release(R"({"password":"geheim"})", "192.0.2.9:5000");
  EXPECT_EQ(other.Code, 200) << other.Body;
  EXPECT_EQ(other.Body, R"({"name":"Dr. Anna Beispiel","account":"user-1"})"
                        "\n");
}

TEST(ReleaseAuthority, RetryAfterOfTheCheckAndExceptionsReleaseTheAttempt) {
  authorityRig rig;
  // The 7 is the check's own "retryAfterSeconds", carried by its error into the header. This
  // refusal also counts as the first failure.
  auto rec = rig.release(R"({"password":"slow"})");
  EXPECT_EQ(rec.HeaderMap.Get("Retry-After"), "7");

  // Four failures so far with the one above missing: a leaked attempt would fill the fifth slot.
  for (int i = 0; i < 3; ++i) (void)rig.release(R"({"password":"falsch"})");
  // Calls the function directly, without the mux, so that the exception reaches EXPECT_THROW.
  auto r = http::NewRequest("POST", "/release", "");
  r.RemoteAddr = "127.0.0.1:40000";
  http::ResponseRecorder w;
  EXPECT_THROW((void)confirmPharmacist(w, r, "boom", *rig.reauth, *rig.throttle, releaseSession()), std::runtime_error);
  // One "slow" and three wrong passwords make four failures, so one of the five attempts is left.
  // "boom" reserved it; 200 here shows that it was given back.
  EXPECT_EQ(rig.release(R"({"password":"geheim"})").Code, 200);
}

TEST(ReleaseAuthority, DrawnReleaseNeedsTheSessionsOwnAccount) {
  const std::string drawn = R"({"method":"drawn","signatureImage":")" + std::string(kDrawn) + R"("})";
  struct Case {
    std::string name;
    std::function<void(ReleaseApprover&)> change;
    int status;
  };
  // Each change spoils one property of an otherwise fitting approver. An assistant passes because
  // this check asks for a known role, not a certain one; 9 is no known role.
  const std::vector<Case> cases = {
      {"own account", nullptr, 200},
      {"assistant", [](ReleaseApprover& a) { a.Account.Role = batchproduction::AccountRole::kAssistant; }, 200},
      {"another account", [](ReleaseApprover& a) { a.Account.ID = "user-2"; }, 403},
      {"account id with a blank", [](ReleaseApprover& a) { a.Account.ID = "user-1 "; }, 403},
      {"another pharmacy", [](ReleaseApprover& a) { a.Account.Tenant = "andere"; }, 403},
      {"no username", [](ReleaseApprover& a) { a.Account.Username = " "; }, 403},
      {"unknown role", [](ReleaseApprover& a) { a.Account.Role = batchproduction::AccountRole{9}; }, 403},
      {"blank name", [](ReleaseApprover& a) { a.Name = "  "; }, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authorityRig rig;
    rig.identify->change = c.change;
    auto rec = rig.release(drawn);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (c.status == 403) {
      EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
      // The refusal carries no details, so it does not give away which property failed.
      EXPECT_EQ(rec.Body.find("params"), std::string::npos) << rec.Body;
    }
    // The identifier is asked exactly once with the request's session key, also when its answer is
    // then refused, and the password check stays out of it.
    EXPECT_EQ(rig.identify->keys, std::vector<std::string>{"session-key"});
    EXPECT_EQ(rig.reauth->calls, 0);
  }

  authorityRig rig;
  // An error of the identifier keeps its own code instead of turning into "authz.forbidden".
  rig.identify->err = apperr::Unauthenticated("auth.reauthentication_required");
  EXPECT_EQ(ErrorCode(rig.release(drawn)), "auth.reauthentication_required");
}

TEST(ReleaseAuthority, MissingMembersAreUnavailable) {
  const std::string drawn = R"({"method":"drawn","signatureImage":")" + std::string(kDrawn) + R"("})";
  struct Case {
    std::string name, body;
    bool reauth, throttle, identify;
    int status;
  };
  // With nothing set, available() refuses before the body is read. The other 503 cases pass it,
  // since one way of releasing is complete, and are refused in authenticate because the proof
  // needs the other. Without a throttle the password way counts as missing although Reauth is
  // there.
  const std::vector<Case> cases = {
      {"nothing", R"({"password":"geheim"})", false, false, false, 503},
      {"identifier only, password", R"({"password":"geheim"})", false, false, true, 503},
      {"identifier only, drawn", drawn, false, false, true, 200},
      {"password only, drawn", drawn, true, true, false, 503},
      {"password only, qes", R"({"method":"qes","password":"geheim"})", true, true, false, 200},
      {"no throttle", R"({"password":"geheim"})", true, false, true, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authorityRig rig;
    if (!c.reauth) rig.authority.Reauth = nullptr;
    if (!c.throttle) rig.authority.Approvals = nullptr;
    if (!c.identify) rig.authority.Identify = nullptr;
    auto rec = rig.release(c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (c.status == 503) {
      // Both places of refusal must give the same code, so a client sees no difference between
      // them.
      EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
