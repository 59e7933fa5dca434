/*
 * Checks the parts of pairing that need no working store: how an error chain becomes one coded
 * error, what the constructor refuses, how a request is redacted and validated, and how a request
 * becomes an account-service client. The service tests start from a complete set of good parts or
 * one valid request and change a single thing, so a refusal points to that change. The store
 * behind them throws a panic when its documents, journal or transactions are used.
 */
#include "server/internal/servermanagement/pairing.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/log/log.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;

// ---- the error mapping ----

TEST(SafePairingError, MapsInTheOrderOfItsRules) {
  // The guard lies three wraps deep and is still found by walking the chain; the result gets a new
  // code and keeps the guard reachable for errors::Is.
  const Error guard = store::kErrExclusiveRuntimeUnavailable;
  const Error deep = errors::Errorf("a: %w", errors::Errorf("b: %w", errors::Errorf("c: %w", guard)));
  Error mapped = safePairingError(deep);
  EXPECT_EQ(codeOf(mapped), "database.restart_required");
  EXPECT_TRUE(errors::Is(mapped, guard));

  const Error belowApp = errors::Errorf("read: %w", apperr::New("resource.conflict").Wrap(kCanceled));
  mapped = safePairingError(belowApp);
  EXPECT_EQ(codeOf(mapped), "internal.unavailable") << "a cancellation wins over the code above it";
  EXPECT_TRUE(errors::Is(mapped, kCanceled)) << "its class stays attached";

  // A coded error is rebuilt, not passed on: its code and parameters survive, while the wrapped
  // partner text can no longer be reached from the result.
  const Error detail = errors::New("the partner said: secret detail");
  const Error app = apperr::New("request.invalid_parameter").WithParams(apperr::ParameterParam("id")).Wrap(detail);
  mapped = safePairingError(errors::Errorf("outer: %w", errors::Errorf("inner: %w", app)));
  auto kept = apperr::From(mapped);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Code(), "request.invalid_parameter");
  ASSERT_NE(kept->Params().Find("parameter"), nullptr);
  EXPECT_EQ(kept->Params().Find("parameter")->AsString(), "id");
  EXPECT_FALSE(errors::Is(mapped, detail)) << "the incoming chain is not kept";

  const Error plain = errors::New("store: query failed");
  mapped = safePairingError(plain);
  EXPECT_EQ(codeOf(mapped), "internal.unavailable");
  EXPECT_FALSE(errors::Is(mapped, plain));

  const Error denied = errors::Errorf("redeem: %w", networkpairing::kErrPairingDenied);
  EXPECT_EQ(codeOf(safePairingError(denied)), "authz.forbidden") << "the registry's refusal is the caller's";
  // The same refusal joined with a cancellation: the cancellation decides, so the caller is not
  // told that access was denied.
  const Error deniedAtTheEnd = contextfault::Wrap(networkpairing::kErrPairingDenied, errors::Join({kCanceled}));
  EXPECT_EQ(codeOf(safePairingError(deniedAtTheEnd)), "internal.unavailable") << "one made as the request ended";

  Error wrapped = kDeadlineExceeded;
  // After 65 wraps the deadline lies one step deeper than the walk goes. The next case puts a
  // coded error on top, which is found at once, while the deadline that would otherwise win over
  // it is not.
  for (int i = 0; i < 65; ++i) wrapped = errors::Errorf("step: %w", wrapped);
  EXPECT_EQ(codeOf(safePairingError(wrapped)), "internal.unavailable") << "beyond 64 steps: the last rule";
  wrapped = apperr::New("resource.conflict").Wrap(wrapped);
  EXPECT_EQ(codeOf(safePairingError(wrapped)), "resource.conflict") << "the deadline is out of reach";

  // No error maps to no error, so a successful result can go through the mapping too.
  EXPECT_FALSE(safePairingError(Error()));
}

// ---- the service ----

// A store the service is built over but never reaches in these tests.
struct unusedStore final : store::Store {
  store::Documents& Documents() override { throw Panic("unused"); }
  store::Journal& Journal() override { throw Panic("unused"); }
  Error InTx(const Context&, const store::TxFunc&) override { throw Panic("unused"); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override { return Error(); }
};

// make() reads the fields when it is called, so a test changes a field first and makes the service
// afterwards. The defaults must stay acceptable, as the refusals below rest on them.
struct Parts {
  std::shared_ptr<store::Store> store = std::make_shared<unusedStore>();
  PairingAuthority authority{"https://accounts.example",
                             [](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
                               return Fail(errors::New("no client in this test"));
                             }};
  std::shared_ptr<serveradmin::Sessions> sessions =
      serveradmin::NewSessions([] { return time::Date(2026, 1, 1); }, rand::SystemSource()).value();
  std::function<time::Time()> clock = [] { return time::Date(2026, 1, 1); };
  std::shared_ptr<rand::Source> random = rand::SystemSource();

  Result<std::shared_ptr<Pairing>> make() const { return NewPairing(store, authority, sessions, clock, random); }
};

TEST(NewPairing, RefusesEveryMissingPartAndAnOriginThatIsNoBareHttpsOrigin) {
  // The unchanged parts must make a service first; otherwise the refusals below could share an
  // unrelated cause.
  ASSERT_TRUE(Parts{}.make());
  const std::vector<std::pair<std::string, std::function<void(Parts&)>>> cases = {
      {"store", [](Parts& p) { p.store = nullptr; }},
      {"client builder", [](Parts& p) { p.authority.BuildClient = nullptr; }},
      {"sessions", [](Parts& p) { p.sessions = nullptr; }},
      {"clock", [](Parts& p) { p.clock = nullptr; }},
      {"random source", [](Parts& p) { p.random = nullptr; }},
      {"path", [](Parts& p) { p.authority.Origin = "https://accounts.example/api"; }},
      {"slash", [](Parts& p) { p.authority.Origin = "https://accounts.example/"; }},
      {"http", [](Parts& p) { p.authority.Origin = "http://accounts.example"; }},
  };
  for (const auto& [name, change] : cases) {
    Parts p;
    change(p);
    EXPECT_EQ(codeOf(p.make()), "internal.unavailable") << name;
  }
}

// Each secret is 32 bytes of its own fill value, two as base64url text and the device secret raw,
// so mixing them up shows in a comparison.
CandidateRequest request() {
  CandidateRequest r;
  r.ID = "v2.1772601000." + std::string(32, 'a');
  r.PollSecret = codec::Base64URLEncode(std::string(32, '\x01'));
  r.Bearer = codec::Base64URLEncode(std::string(32, '\x02'));
  r.Device = {"", "dev-1", "inst-1", "Kasse 1", {}, std::nullopt};
  r.Secret = std::string(32, '\x03');
  r.User = {"apo@example.de", "very secret password", "123456"};
  return r;
}

TEST(CandidateRequest, NeverShowsItsContents) {
  const CandidateRequest r = request();
  // The challenge gives the status a code that must not reach a log, so its redaction has
  // something to hide.
  const CandidateStatus s{CandidateView{}, networkpairing::Challenge{"id", "code", {}}};
  std::ostringstream os;
  os << r << "|" << s;
  EXPECT_EQ(os.str(), "servermanagement.CandidateRequest(redacted)|servermanagement.CandidateStatus(redacted)");
  EXPECT_EQ(Sprintf("%v %s", r, s),
            "servermanagement.CandidateRequest(redacted) servermanagement.CandidateStatus(redacted)");
  EXPECT_EQ(r.GoString(), r.String());
  EXPECT_EQ(s.GoString(), s.String());
  // JSON does not go through the text forms above: both types come out as one quoted string, not
  // as an object with fields.
  EXPECT_EQ(json::Marshal(r).value_or(""), R"("[redacted]")");
  EXPECT_EQ(json::Marshal(s).value_or(""), R"("[redacted]")");
  EXPECT_EQ(log::Value::Of(r).Resolve().Text(), "servermanagement.CandidateRequest(redacted)");
}

TEST(CandidateRequest, ValidityAndTheSignInCaps) {
  EXPECT_TRUE(validCandidateRequest(request()));
  // Each case breaks one part of a valid request. Bytes of 0xff encode to slashes in standard
  // base64 where base64url has underscores, so that bearer is in the wrong alphabet. The sign-in
  // fields are one byte over their caps.
  const std::vector<std::pair<std::string, std::function<void(CandidateRequest&)>>> cases = {
      {"unreadable id", [](auto& r) { r.ID = "v3.1." + std::string(32, 'a'); }},
      {"short poll secret", [](auto& r) { r.PollSecret.pop_back(); }},
      {"bearer in standard base64", [](auto& r) { r.Bearer = codec::Base64RawEncode(std::string(32, '\xff')); }},
      {"31-byte secret", [](auto& r) { r.Secret.pop_back(); }},
      {"device with a generation", [](auto& r) { r.Device.EnrollmentGeneration = "g"; }},
      {"e-mail of 321 bytes", [](auto& r) { r.User.Email = std::string(321, 'e'); }},
      {"password of 1025 bytes", [](auto& r) { r.User.Password = std::string(1025, 'p'); }},
      {"code of 129 bytes", [](auto& r) { r.User.Code = std::string(129, '1'); }},
  };
  for (const auto& [name, change] : cases) {
    CandidateRequest r = request();
    change(r);
    EXPECT_FALSE(validCandidateRequest(r)) << name;
  }
  // The caps are inclusive: 320, 1024 and 128 bytes still pass.
  CandidateRequest atCaps = request();
  atCaps.User = {std::string(320, 'e'), std::string(1024, 'p'), std::string(128, '1')};
  EXPECT_TRUE(validCandidateRequest(atCaps));
}

TEST(Pairing, ClientOfARequest) {
  Parts parts;
  accountservice::Config seen;
  parts.authority.BuildClient =
      [&](const accountservice::Config& cfg) -> Result<std::shared_ptr<accountservice::Client>> {
    // Copies the configuration out and then reports success with a null client, which client()
    // must still turn into an error.
    seen = cfg;
    return std::shared_ptr<accountservice::Client>();
  };
  auto p = parts.make();
  ASSERT_TRUE(p);
  EXPECT_EQ(codeOf((*p)->client(request())), "internal.unavailable") << "a missing client";
  EXPECT_EQ(seen.BaseURL, "https://accounts.example");
  EXPECT_EQ(seen.InstanceID, "inst-1");
  EXPECT_EQ(seen.Hostname, "Kasse 1");
  EXPECT_EQ(seen.Secret.Bytes(), std::string(32, '\x03'));

  parts.authority.BuildClient = [](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
    return Fail(errors::New("bad configuration"));
  };
  p = parts.make();
  ASSERT_TRUE(p);
  EXPECT_EQ(codeOf((*p)->client(request())), "internal.unavailable");
}

TEST(Pairing, EntropyReadsThroughOneSource) {
  Parts parts;
  auto p = parts.make();
  ASSERT_TRUE(p);
  // The chance that two honest reads of 32 random bytes agree is negligible, so equal buffers mean
  // the source repeats itself.
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_FALSE((*p)->entropy()->Read(a));
  ASSERT_FALSE((*p)->entropy()->Read(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veltrano::servermanagement
