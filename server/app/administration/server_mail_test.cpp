/*
 * Checks which bindings get mail templates and where the templates come from. The first test
 * changes one shared binding between calls and asks both directly and through the HTTP handler,
 * while a counting gate and a recording source show that refusals give the gate back and stop
 * before the source. The second compares the setup source with the simulator behind it and shows
 * that a source other than the cache yields no held catalogue.
 */
#include "server/app/administration/server_mail.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "server/app/integrations/integrations.h"
#include "server/app/integrations/setup_prescriptions.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/integrations/telemedicine/providers.h"

namespace veltrano::app {
namespace {

using httpapi::MailTemplateKind;

// The fields are public so that a test can rebind the installation between calls; LoadBound copies
// them afresh each time.
class fixedBinding final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    return std::pair{installation, bound};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
  servermanagement::BoundInstallation installation;
  bool bound = false;
};

// held is the number of readers inside: Read adds one and the returned release takes it off, so 0
// after a call means the gate was given back. Acquire fails, so taking the gate exclusively would
// show up as an error.
class countingGate final : public servermanagement::DataGate {
 public:
  Result<std::function<void()>> Acquire(const Context&) override { return Fail(errors::New("never exclusive")); }
  Result<std::function<void()>> Read(const Context&) override {
    ++held;
    return std::function<void()>([this] { --held; });
  }
  Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override { return fn(ctx); }
  int held = 0;
};

// Records each tenant it is asked for, which lets the test prove that a refused binding did not
// get this far.
class tenantTemplates final : public httpapi::MailTemplateSource {
 public:
  Result<std::vector<customermail::Template>> MailTemplates(const Context&, const tenant::ID& t,
                                                            MailTemplateKind) override {
    asked.push_back(t);
    return std::vector<customermail::Template>{{"1", "K", "N", "Betreff", "Text"}};
  }
  std::vector<tenant::ID> asked;
};

// An error without an application code is compared by its text instead.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : err.Text();
}

TEST(ServerMailTemplates, OnlyABoundUsablePharmacyIsServed) {
  auto binding = std::make_shared<fixedBinding>();
  auto source = std::make_shared<tenantTemplates>();
  auto gate = std::make_shared<countingGate>();
  auto templates = std::make_shared<serverMailTemplates>(binding, source, gate);
  // The callback returns no error, so the status depends on the binding alone.
  const httpapi::serverMailTemplateDeps deps{[](http::Request&, bool) { return Error(); }, templates};
  auto list = [&] {
    auto r = http::NewRequest("GET", "/api/v1/server-management/mail-templates?type=reservation", "");
    http::ResponseRecorder rec;
    httpapi::mailTemplateList(rec, r, deps);
    return rec;
  };

  const struct {
    std::string name;
    std::string tenant;
    bool demo;
    bool bound;
  } refused[] = {
      {"unbound", "apotheke-west", false, false},
      {"demo without the flag", "demo", false, true},
      {"the flag without demo", "apotheke-west", true, true},
      {"no tenant", "", false, true},
  };
  // Each case breaks one condition and leaves the others met; "unbound", for example, has a valid
  // tenant and a matching flag.
  for (const auto& c : refused) {
    binding->installation.Tenant = c.tenant.empty()     ? tenant::ID()
                                   : c.tenant == "demo" ? tenant::Demo()
                                                        : tenant::MustParse(c.tenant);
    binding->installation.Demo = c.demo;
    binding->bound = c.bound;
    EXPECT_EQ(codeOf(templates->MailTemplates(Context(), MailTemplateKind::kReservation).error()), "setup.incomplete")
        << c.name;
    http::ResponseRecorder rec = list();
    EXPECT_EQ(rec.Code, 409) << c.name;
    EXPECT_NE(rec.Body.find("setup.incomplete"), std::string::npos) << c.name << ": " << rec.Body;
  }
  EXPECT_EQ(gate->held, 0) << "the gate is released on every way out";

  binding->installation.Tenant = tenant::Demo();
  binding->installation.Demo = true;
  EXPECT_EQ(list().Code, 200);
  // The four refused cases made eight calls in all, yet the list holds only the one tenant of the
  // accepted request.
  EXPECT_EQ(source->asked, std::vector<tenant::ID>{tenant::Demo()});
  EXPECT_EQ(gate->held, 0);
  // A missing binding reader is refused before the gate is read.
  EXPECT_EQ(
      codeOf(
          serverMailTemplates(nullptr, source, gate).MailTemplates(Context(), MailTemplateKind::kReservation).error()),
      "internal.unavailable");
}

TEST(ServerMailTemplates, TheSetupSourceReadsTheSelectedBackendAndOnlyTheCacheHoldsACatalogue) {
  auto simulator = telemedicine::NewSimulator({});
  // Captured by reference below, so changing it later switches the backend of the source already
  // built.
  bool demo = true;
  auto source = std::make_shared<setupPrescriptionSource>(
      nullptr, [&](const Context&) -> Result<bool> { return demo; }, simulator);
  auto live = mailTemplatesOf(source);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->MailTemplates(Context(), tenant::Demo(), MailTemplateKind::kReservation).value(),
            simulator->MailTemplates(Context(), tenant::Demo(), "reservation").value());
  EXPECT_EQ(live->MailCatalogue(Context(), tenant::Demo()).value(),
            simulator->MailCatalogue(Context(), tenant::Demo()).value());
  // On the demonstration backend a tenant other than the demo one is refused.
  EXPECT_EQ(
      codeOf(
          live->MailTemplates(Context(), tenant::MustParse("apotheke-west"), MailTemplateKind::kReservation).error()),
      "authz.forbidden");
  demo = false;
  EXPECT_EQ(codeOf(live->MailCatalogue(Context(), tenant::Demo()).error()), "internal.unavailable")
      << "no live connector";

  integrations rec;
  rec.mailTemplates = live;
  EXPECT_FALSE(heldMailCatalogue(rec, Context(), tenant::Demo())) << "not the cached templates";
}

}  // namespace
}  // namespace veltrano::app
