#include "server/internal/servermanagement/service.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/net/url.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/setup/partner.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;
using smtest::noProofs;

class SetupService : public smtest::PlatformTest {
 protected:
  Result<std::shared_ptr<Service>> make(std::shared_ptr<setup::PartnerVerification> proof) {
    return New(
        store_, rand::SystemSource(), [] { return smtest::kMark; }, std::move(proof));
  }
};

TEST_F(SetupService, AnswersTheThreeQuestionsOnTheStore) {
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->clients());
  EXPECT_EQ((*s)->Required(Context()).value_or(false), true);
  EXPECT_EQ(codeOf((*s)->Load(Context())), "setup.incomplete");
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "admin", "correct horse battery")), "setup.incomplete");

  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  EXPECT_EQ((*s)->Required(Context()).value_or(true), false);
  EXPECT_EQ((*s)->Load(Context()).value_or(Configuration{}), smtest::pharmacyConfiguration());
  EXPECT_FALSE((*s)->Authenticate(Context(), "admin", "correct horse battery"));
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "Admin", "correct horse battery")), "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "admin", "wrong horse battery")), "auth.invalid_credentials");
}

TEST_F(SetupService, LoginIssuesTokensAndNeverLocksTheAdministratorOut) {
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", sessions->get())), "setup.incomplete");

  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "wrong horse battery", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", nullptr)), "internal.unavailable");
  // Ended sessions stay tracked until they expire; a full tracker must not refuse the next sign-in.
  std::string first;
  std::string last;
  for (std::int64_t i = 0; i <= serveradmin::kSessionCapacity + 1; ++i) {
    auto token = (*s)->Login(Context(), "admin", "correct horse battery", sessions->get());
    ASSERT_TRUE(token) << "sign-in " << i << ": " << token.error().Text();
    if (i == 0) first = *token;
    if (!last.empty()) (*sessions)->End(last);
    last = *token;
  }
  EXPECT_FALSE((*sessions)->Require(last, false));
  EXPECT_EQ(codeOf((*sessions)->Require(first, false)), "auth.required") << "the overflow ended every older session";
}

TEST_F(SetupService, PasswordChangeEndsEverySessionOnlyOnSuccess) {
  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
  ASSERT_TRUE(sessions) << sessions.error().Text();
  auto token = (*s)->Login(Context(), "admin", "correct horse battery", sessions->get());
  ASSERT_TRUE(token) << token.error().Text();

  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "wrong horse battery", "a much newer secret", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "correct horse battery", "", sessions->get())), "validation.failed");
  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "correct horse battery", "a much newer secret", nullptr)),
            "internal.unavailable");
  EXPECT_FALSE((*sessions)->Require(*token, false)) << "a failed change keeps the sessions";

  EXPECT_FALSE((*s)->ChangePassword(Context(), "correct horse battery", "a much newer secret", sessions->get()));
  EXPECT_TRUE((*sessions)->Require(*token, false));
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_TRUE((*s)->Login(Context(), "admin", "a much newer secret", sessions->get()));
}

TEST_F(SetupService, EveryPartIsRequired) {
  EXPECT_EQ(codeOf(make(nullptr)), "internal.unavailable") << "without a partner verification";
  EXPECT_EQ(codeOf(New(
                nullptr, rand::SystemSource(), [] { return smtest::kMark; }, std::make_shared<noProofs>())),
            "internal.unavailable");
  EXPECT_EQ(codeOf(New(
                store_, nullptr, [] { return smtest::kMark; }, std::make_shared<noProofs>())),
            "internal.unavailable");
  EXPECT_EQ(codeOf(New(store_, rand::SystemSource(), nullptr, std::make_shared<noProofs>())), "internal.unavailable");
}

class SetupCompletionTest : public SetupService {
 protected:
  void SetUp() override {
    SetupService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proof_ = setup::NewPartnerVerification(
        [this](const Context&, const setup::Partner& p) -> Result<setup::DiscoveredPharmacy> {
          ++probes_;
          seen_ = p;
          setup::DiscoveredPharmacy d;
          d.Name = "Stern-Apotheke";
          d.LogoPreviewDataURL = "data:image/png;base64,AA==";
          return d;
        },
        nullptr, clock_);
    auto s = make(proof_);
    ASSERT_TRUE(s) << s.error().Text();
    service_ = *s;
  }

  static setup::Partner partner() { return smtest::pharmacyConfiguration().Partner; }
  static SetupCompletion input(std::string language = "de", std::string preset = "") {
    return {std::move(language), partner(), "correct horse battery staple", false, std::move(preset)};
  }
  static SetupCompletion demo() { return {"en", {}, "correct horse battery staple", true, ""}; }

  json::Value management() {
    auto rec = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kManagementID);
    EXPECT_TRUE(rec) << rec.error().Text();
    auto parsed = json::Parse(rec ? rec->Payload : "null");
    return parsed ? *parsed : json::Value();
  }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(smtest::kMark);
  std::shared_ptr<setup::ProofVerification> proof_;
  std::shared_ptr<Service> service_;
  int probes_ = 0;
  setup::Partner seen_;
};

TEST_F(SetupCompletionTest, InputIsCheckedTogetherAfterTheFreshStateAndAgainstTheHourOfTheCheck) {
  Error both = service_->CompleteSetup(Context(), input("EN", "delivery"));
  ASSERT_EQ(codeOf(both), "validation.failed");
  auto app = apperr::From(both);
  ASSERT_TRUE(app);
  ASSERT_NE(app->Params().Find("fields"), nullptr);
  std::vector<std::string> fields;
  for (const apperr::FieldError& f : app->Params().Find("fields")->AsFields())
    fields.push_back(f.Field.String() + " " + f.Code);
  EXPECT_EQ(fields, (std::vector<std::string>{"language validation.malformed", "preset validation.malformed"}));

  // Without a check, or an hour and a minute after it, the credentials are not proven.
  EXPECT_EQ(codeOf(service_->CompleteSetup(Context(), input())), "setup.incomplete");
  auto found = service_->CheckPartner(Context(), partner());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "Stern-Apotheke");
  EXPECT_EQ(seen_, partner());
  clock_->Advance(std::chrono::minutes(61));
  EXPECT_EQ(codeOf(service_->CompleteSetup(Context(), input())), "setup.incomplete");

  ASSERT_TRUE(service_->CheckPartner(Context(), partner()));
  // A password the policy refuses stores nothing; the corrected completion then succeeds.
  SetupCompletion weak = input();
  weak.Password = "short";
  EXPECT_NE(codeOf(service_->CompleteSetup(Context(), weak)), "");
  EXPECT_TRUE(service_->Required(Context()).value_or(false));
  Error err = service_->CompleteSetup(Context(), input());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(service_->Required(Context()).value_or(true));
  EXPECT_FALSE(service_->Authenticate(Context(), "admin", "correct horse battery staple"));

  json::Value stored = management();
  EXPECT_EQ(stored.Find("discovered")->Find("name")->Text(), "Stern-Apotheke");
  EXPECT_EQ(stored.Find("discovered")->Find("logoPreviewDataUrl"), nullptr);
  EXPECT_EQ(stored.Find("completedAt")->Text(), "2026-03-04T05:06:07Z");
  EXPECT_EQ(stored.Find("sharedDraft"), nullptr);
  // The window's real completion leaves the setup record to the first binding.
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, "setup"));
  // A completed installation refuses a second completion before looking at its input.
  EXPECT_EQ(codeOf(service_->CompleteSetup(Context(), input("xx", "nope"))), "setup.already_completed");
  EXPECT_EQ(codeOf(service_->CheckPartner(Context(), partner())), "setup.already_completed");
}

TEST_F(SetupCompletionTest, DemonstrationStoresItsRecordsAndAPresetGoesIntoTheDraft) {
  SetupCompletion d = demo();
  d.Preset = "pickup";
  Error err = service_->CompleteSetup(Context(), d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(probes_, 0);
  json::Value stored = management();
  // The shared presets' own writer applied the chosen preset.
  auto presets = readWorkflowPresets(Context(), *store_);
  ASSERT_TRUE(presets) << presets.error().Text();
  std::vector<std::string> matched;
  for (const WorkflowPresetMatch& p : presets->Presets)
    if (p.Matches) matched.push_back(p.Key);
  EXPECT_EQ(matched, std::vector<std::string>{"pickup"});
  EXPECT_TRUE(stored.Find("demo")->AsBool());
  EXPECT_EQ(json::Marshal(*stored.Find("partner")).value_or(""), "{}");
  EXPECT_EQ(json::Marshal(*stored.Find("discovered")).value_or(""), R"({"name":"Demo-Apotheke"})");
  EXPECT_TRUE(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, "setup"));
}

TEST_F(SetupCompletionTest, AFailingPresetWriteKeepsNothingAndConcurrentCompletionsLetOneWin) {
  service_->SetWorkflowPresetWriter(
      [](const Context&, store::Store&, const workflowpreset::Preset&) { return apperr::New("internal.unavailable"); });
  SetupCompletion d = demo();
  d.Preset = "shipping";
  EXPECT_EQ(codeOf(service_->CompleteSetup(Context(), d)), "internal.unavailable");
  EXPECT_TRUE(service_->Required(Context()).value_or(false));
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, "setup"));

  // Two services over one store: the transaction decides.
  auto other = make(proof_);
  ASSERT_TRUE(other);
  auto a = std::async(std::launch::async, [&] { return service_->CompleteSetup(Context(), demo()); });
  auto b = std::async(std::launch::async, [&] { return (*other)->CompleteSetup(Context(), demo()); });
  std::vector<std::string> codes = {codeOf(a.get()), codeOf(b.get())};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"", "setup.already_completed"}));
}

// Verifies every partner, recording what it saw.
class recordingVerification final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context&, const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Verify(const Context&,
                                                                      const setup::Partner& p) override {
    if (Error err = p.Validate()) return Fail(err);
    seen.push_back(p);
    return std::pair{setup::DiscoveredPharmacy{"Stern-Apotheke"}, p};
  }
  std::vector<setup::Partner> seen;
};

class countingGate final : public DataGate {
 public:
  Result<std::function<void()>> Acquire(const Context&) override {
    ++exclusive;
    return std::function<void()>([] {});
  }
  Result<std::function<void()>> Read(const Context&) override {
    ++shared;
    return std::function<void()>([] {});
  }
  Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override { return fn(ctx); }
  int exclusive = 0;
  int shared = 0;
};

// The partner blocks of a bound pharmacy's settings document for the dashboard at host.
std::string boundPartner(const std::string& host) {
  return R"({"zerediva":{"apiBase":)" + json::Quoted(host + "/api/v1") +
         R"(,"partnerApiKey":"api-key"},)"
         R"("interim":{"url":)" +
         json::Quoted(host) +
         R"(,"email":"apo@example.de","password":"pw",)"
         R"("siteUser":"site","sitePassword":"sp"}})";
}

class PartnerEdit : public smtest::BoundTest {
 protected:
  void SetUp() override {
    BoundTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = New(
        store_, rand::SystemSource(), [] { return smtest::kMark; }, proofs_);
    ASSERT_TRUE(s) << s.error().Text();
    service_ = *s;
    service_->SetDataGate(gate_);
  }
  // The configuration's partner at host with a site login; bound, the settings document's blocks too.
  void seedPartner(const std::string& host) {
    remove(tenant::PlatformScope, store::kSettings, std::string(kManagementID));
    Configuration c = smtest::pharmacyConfiguration();
    c.Partner.Interim.Host = host;
    c.Partner.Interim.SiteUser = "site";
    c.Partner.Interim.SitePassword = "sp";
    seedConfiguration(c);
  }
  void bindWithPartner(const std::string& host = "https://dash.partner.example") {
    bind();
    seedPartner(host);
    repository::settings::Repository repo(store_);
    auto doc = repo.Load(Context(), tenant_);
    ASSERT_TRUE(doc);
    auto next = doc->With(boundPartner(host));
    ASSERT_TRUE(next);
    ASSERT_TRUE(repo.Save(Context(), tenant_, *next));
  }
  settings::Settings stored() {
    auto doc = repository::settings::Repository(store_).Load(Context(), tenant_);
    EXPECT_TRUE(doc);
    auto merged = settings::Merge(doc ? doc->JSON() : "{}");
    EXPECT_TRUE(merged);
    return merged ? *merged : settings::Settings{};
  }
  std::string revision() {
    auto view = service_->Partner(Context());
    EXPECT_TRUE(view) << view.error().Text();
    return view ? view->Revision : "";
  }
  static setup::Partner edit(std::string host, std::string email = "") {
    setup::Partner p;
    p.Interim.Host = std::move(host);
    p.Interim.Email = std::move(email);
    return p;
  }
  static std::vector<std::string> fieldsOf(const Error& err) {
    std::vector<std::string> out;
    auto app = apperr::From(err);
    if (!app || !app->Params().Find("fields")) return out;
    for (const apperr::FieldError& f : app->Params().Find("fields")->AsFields()) out.push_back(f.Field.String());
    return out;
  }

  std::shared_ptr<recordingVerification> proofs_ = std::make_shared<recordingVerification>();
  std::shared_ptr<countingGate> gate_ = std::make_shared<countingGate>();
  std::shared_ptr<Service> service_;
};

TEST_F(PartnerEdit, ViewShowsFlagsAndARepeatKeepsEverySecretUnderASharedHold) {
  bindWithPartner();
  auto view = service_->Partner(Context());
  ASSERT_TRUE(view) << view.error().Text();
  auto text = json::Marshal(*view);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"revision":")" + view->Revision +
                       R"(","host":"https://dash.partner.example","email":"apo@example.de","apiKeyConfigured":true,)"
                       R"("passwordConfigured":true,"siteUser":"site","sitePasswordConfigured":true})");

  Error err = service_->UpdatePartner(Context(), view->Revision, edit("https://dash.partner.example"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(proofs_->seen.size(), 1u);
  EXPECT_EQ(proofs_->seen[0].APIKey, "api-key");
  EXPECT_EQ(proofs_->seen[0].Interim.Password, "pw");
  EXPECT_EQ(proofs_->seen[0].Interim.SitePassword, "sp");
  EXPECT_EQ(gate_->exclusive, 0);
  EXPECT_EQ(gate_->shared, 1);
  EXPECT_EQ(stored().Interim.SitePassword, "sp");
  // The write advanced the record: the old revision is stale.
  EXPECT_EQ(codeOf(service_->UpdatePartner(Context(), view->Revision, edit(""))), "resource.conflict");
}

TEST_F(PartnerEdit, AChangedConnectionNeedsItsSecretsAndHalfSiteLoginsAreRefusedFirst) {
  bindWithPartner();
  const std::string rev = revision();
  Error err = service_->UpdatePartner(Context(), rev, edit("https://other.partner.example"));
  EXPECT_EQ(codeOf(err), "validation.failed");
  const auto fields = fieldsOf(err);
  for (const char* f : {"partner.apiKey", "partner.interim.password", "partner.interim.sitePassword"})
    EXPECT_NE(std::find(fields.begin(), fields.end(), f), fields.end()) << f;
  EXPECT_TRUE(proofs_->seen.empty());

  setup::Partner half = edit("");
  half.Interim.SitePassword = "x";
  half.Interim.SiteUser = "  ";
  EXPECT_EQ(fieldsOf(service_->UpdatePartner(Context(), rev, half)),
            std::vector<std::string>{"partner.interim.siteUser"});
  EXPECT_TRUE(proofs_->seen.empty());
  EXPECT_EQ(revision(), rev);

  // A new e-mail at the same host clears only the dashboard password; the API key stays.
  EXPECT_EQ(fieldsOf(service_->UpdatePartner(Context(), rev, edit("", "neu@example.de"))),
            std::vector<std::string>{"partner.interim.password"});
  EXPECT_TRUE(proofs_->seen.empty());

  setup::Partner remove = edit("");
  remove.Interim.SiteUser = "new";
  remove.Interim.RemoveSiteLogin = true;
  err = service_->UpdatePartner(Context(), rev, remove);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(stored().Interim.SiteUser, "");
  EXPECT_EQ(stored().Interim.SitePassword, "");
  EXPECT_EQ(gate_->exclusive, 1);
}

TEST_F(PartnerEdit, UnboundChangeDiscardsStagedCachesAndDemonstrationsAreRefused) {
  Seed(smtest::staging(), store::kOrderCache, "cached", "{}");
  auto staged = [&] { return store_->Documents().Get(Context(), smtest::staging(), store::kOrderCache, "cached"); };
  ASSERT_FALSE(service_->UpdatePartner(Context(), revision(), edit("")));
  EXPECT_TRUE(staged());

  setup::Partner moved = edit("https://other.partner.example");
  moved.APIKey = "k2";
  moved.Interim.Password = "pw2";
  Error err = service_->UpdatePartner(Context(), revision(), moved);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(staged());
  auto config = service_->Load(Context());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Partner.Interim.Host, "https://other.partner.example");
  EXPECT_EQ(config->Partner.APIKey, "k2");
}

TEST_F(PartnerEdit, DemonstrationShowsButNeverChanges) {
  clear();
  Error done = service_->CompleteSetup(Context(), {"de", {}, "correct horse battery staple", true, ""});
  ASSERT_FALSE(done) << done.Text();
  auto shown = service_->Partner(Context());
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(codeOf(service_->UpdatePartner(Context(), shown->Revision, edit(""))), "authz.forbidden");
}

// A partner on loopback HTTPS with a test CA. The dashboard address the administrator knows redirects
// every request to the canonical dashboard, a second server on another port of the same host, whose
// pharmacy endpoint finds the pharmacy for the API key and records the credentials it was sent. The
// probe and the host resolution reach them through the guarded transport, allowed loopback here.
class loopbackPartner {
 public:
  loopbackPartner() {
    canonicalMux_->HandleFunc("/api/v1/pharmacy", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = r.ReadAll(65536);
      auto parsed = json::Parse(body.value_or(""));
      {
        std::lock_guard lock(mu_);
        const json::Value* email = parsed ? parsed->Find("email") : nullptr;
        const json::Value* password = parsed ? parsed->Find("password") : nullptr;
        seen_.push_back(r.Header.Get("X-Api-Key") + " " + (email ? email->Text() : "") + " " +
                        (password ? password->Text() : ""));
      }
      w.Header().Set("Content-Type", "application/json");
      if (r.Method != "POST" || r.Header.Get("X-Api-Key") != "api-key") {
        w.WriteHeader(401);
        (void)w.Write("{}");
        return;
      }
      (void)w.Write(R"({"name":"Stern-Apotheke","logoPreviewDataUrl":"data:,"})");
    });
    canonical_ = std::make_unique<http::httptest::RunningServer>(config(canonicalMux_));
    canonicalURL = "https://" + canonical_->addr();
    enteredMux_->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Location", canonicalURL + r.URL.Path);
      w.WriteHeader(308);
    });
    entered_ = std::make_unique<http::httptest::RunningServer>(config(enteredMux_));
    enteredURL = "https://" + entered_->addr();
    transport_ = transport::Transport::New(
        [](const Context&, std::string_view host) -> Result<std::vector<net::Addr>> {
          return Fail(errors::Errorf("lookup %s: no such host", host));
        },
        [](const net::Addr& a) { return a.Unmap().IsLoopback(); }, pki_.ca_pem);
  }

  // Sends the credentials to the dashboard's pharmacy endpoint.
  setup::PartnerProbe probe() const {
    return [t = transport_](const Context& ctx, const setup::Partner& p) -> Result<setup::DiscoveredPharmacy> {
      transport::Request req;
      req.Method = "POST";
      req.URL = p.Interim.Host + "/api/v1/pharmacy";
      req.Header.Set("X-Api-Key", p.APIKey);
      req.Header.Set("Content-Type", "application/json");
      req.Body = json::Marshal(
                     std::map<std::string, std::string>{{"email", p.Interim.Email}, {"password", p.Interim.Password}})
                     .value_or("");
      auto answer = t->Do(ctx, std::move(req));
      if (!answer) return Fail(apperr::New("partner.unreachable").Wrap(answer.error()));
      if (answer->Status != 200) return Fail(apperr::New("partner.key_rejected"));
      setup::DiscoveredPharmacy found;
      if (json::Unmarshal(answer->Body, found)) return Fail(apperr::New("partner.unexpected_response"));
      return found;
    };
  }
  // The origin the entered dashboard redirects to; "" when it does not redirect.
  setup::PartnerHostResolver resolver() const {
    return [t = transport_](const Context& ctx, std::string_view host) -> std::string {
      auto answer = t->Do(ctx, {.URL = std::string(host) + "/", .Redirect = transport::RedirectMode::Return});
      if (!answer || answer->Status / 100 != 3) return "";
      auto to = net::ParseURL(answer->Header.Get("Location"));
      return to ? to->Scheme + "://" + to->Host : "";
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::string enteredURL, canonicalURL;

 private:
  http::ServerConfig config(std::shared_ptr<http::ServeMux> mux) const {
    auto cfg = http::httptest::BasicConfig(std::move(mux));
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    return cfg;
  }

  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  std::shared_ptr<http::ServeMux> canonicalMux_ = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::ServeMux> enteredMux_ = std::make_shared<http::ServeMux>();
  std::unique_ptr<http::httptest::RunningServer> canonical_, entered_;
  std::shared_ptr<transport::Transport> transport_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The partner edit over the real verification against the loopback partner.
class LoopbackPartnerEdit : public PartnerEdit {
 protected:
  void SetUp() override {
    PartnerEdit::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = New(
        store_, rand::SystemSource(), [] { return smtest::kMark; },
        setup::NewPartnerVerification(partner_.probe(), partner_.resolver(), nullptr));
    ASSERT_TRUE(s) << s.error().Text();
    service_ = *s;
    service_->SetDataGate(gate_);
  }

  loopbackPartner partner_;
};

// The stored dashboard is the entered one; the partner resolves it to its canonical dashboard. A repeat
// with empty secrets keeps them, reaches the canonical dashboard with them, and the second merge stores
// the canonical address in both places; the pharmacy source counts as changed only when it changed
// from the old credentials to both the entered and the probed ones, so the logo stays.
TEST_F(LoopbackPartnerEdit, AHostResolvedElsewhereIsMergedAgainAndKeepsTheSecrets) {
  bindWithPartner(partner_.enteredURL);
  const repository::settings::Logo upload{"image/png", "png", "", smtest::kMark, "upload"};
  ASSERT_FALSE(repository::settings::Repository(store_).SaveLogo(Context(), tenant_, upload));

  Error err = service_->UpdatePartner(Context(), revision(), edit(partner_.enteredURL));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(partner_.seen(), std::vector<std::string>{"api-key apo@example.de pw"});
  const settings::Settings now = stored();
  EXPECT_EQ(now.Interim.URL, partner_.canonicalURL);
  EXPECT_EQ(now.Zerediva.APIBase, partner_.canonicalURL + "/api/v1");
  EXPECT_EQ(now.Zerediva.PartnerAPIKey, "api-key");
  EXPECT_EQ(now.Interim.Password, "pw");
  EXPECT_EQ(now.Interim.SiteUser, "site");
  EXPECT_EQ(now.Interim.SitePassword, "sp");
  auto config = service_->Load(Context());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Partner.Interim.Host, partner_.canonicalURL);
  EXPECT_EQ(config->Partner.APIKey, "api-key");
  EXPECT_EQ(config->Discovered.Name, "Stern-Apotheke");
  EXPECT_EQ(config->Discovered.LogoPreviewDataURL, "");
  EXPECT_EQ(gate_->exclusive, 1) << "the stored connection changed";
  auto logo = repository::settings::Repository(store_).Logo(Context(), tenant_);
  ASSERT_TRUE(logo) << logo.error().Text();
  EXPECT_EQ(*logo, upload);

  // Asked again, the canonical dashboard answers itself: nothing changes and the hold is shared.
  err = service_->UpdatePartner(Context(), revision(), edit(""));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(gate_->shared, 1);
  EXPECT_EQ(partner_.seen().size(), 2u);
}

TEST_F(LoopbackPartnerEdit, UnboundTheResolvedHostKeepsTheStagedCachesAndARefusalWritesNothing) {
  seedPartner(partner_.enteredURL);
  Seed(smtest::staging(), store::kOrderCache, "cached", "{}");
  const std::string rev = revision();

  setup::Partner wrong = edit("");
  wrong.APIKey = "not-the-key";
  EXPECT_EQ(codeOf(service_->UpdatePartner(Context(), rev, wrong)), "partner.key_rejected");
  EXPECT_EQ(revision(), rev);

  Error err = service_->UpdatePartner(Context(), rev, edit(""));
  ASSERT_FALSE(err) << err.Text();
  auto config = service_->Load(Context());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Partner.Interim.Host, partner_.canonicalURL);
  EXPECT_EQ(config->Partner.Interim.SitePassword, "sp");
  EXPECT_TRUE(store_->Documents().Get(Context(), smtest::staging(), store::kOrderCache, "cached"))
      << "the entered credentials were the stored ones";
}

// The installation's check goes the same way: the completion keeps the dashboard that was probed.
TEST_F(LoopbackPartnerEdit, ACheckedInstallationKeepsTheResolvedDashboard) {
  clear();
  setup::Partner entered = smtest::pharmacyConfiguration().Partner;
  entered.Interim.Host = partner_.enteredURL;
  auto found = service_->CheckPartner(Context(), entered);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "Stern-Apotheke");
  Error err = service_->CompleteSetup(Context(), {"de", entered, "correct horse battery staple", false, ""});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(partner_.seen(), std::vector<std::string>{"api-key apo@example.de pw"});
  auto config = service_->Load(Context());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Partner.Interim.Host, partner_.canonicalURL);
}

}  // namespace
}  // namespace veltrano::servermanagement
