#include "server/internal/servermanagement/service.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"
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

constexpr std::string_view kBoundPartner =
    R"({"zerediva":{"apiBase":"https://dash.partner.example/api/v1","partnerApiKey":"api-key"},)"
    R"("interim":{"url":"https://dash.partner.example","email":"apo@example.de","password":"pw",)"
    R"("siteUser":"site","sitePassword":"sp"}})";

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
  void bindWithPartner() {
    bind();
    remove(tenant::PlatformScope, store::kSettings, std::string(kManagementID));
    Configuration c = smtest::pharmacyConfiguration();
    c.Partner.Interim.SiteUser = "site";
    c.Partner.Interim.SitePassword = "sp";
    seedConfiguration(c);
    repository::settings::Repository repo(store_);
    auto doc = repo.Load(Context(), tenant_);
    ASSERT_TRUE(doc);
    auto next = doc->With(kBoundPartner);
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

}  // namespace
}  // namespace veltrano::servermanagement
