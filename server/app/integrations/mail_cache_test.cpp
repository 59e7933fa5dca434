#include "server/app/integrations/mail_cache.h"

#include <gtest/gtest.h>

#include "server/app/administration/server_mail.h"
#include "server/app/common/tables.h"
#include "server/app/integrations/integration_openers.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/filling_cache.h"
#include "server/app/orders/filling_fakes_test.h"
#include "server/app/orders/prescription_stub_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using httpapi::MailTemplateKind;

customermail::Template tmpl(std::string id, std::string name = "Name", std::string subject = "Ihre Bestellung",
                            std::string text = "Guten Tag") {
  return customermail::Template{std::move(id), "KEY", std::move(name), std::move(subject), std::move(text)};
}

customermail::Pharmacy named(std::string name) {
  customermail::Pharmacy p;
  p.OfficialName = std::move(name);
  return p;
}

// The dashboard's templates, changeable; counts its reads and may change the login while it reads.
class fakeLiveMail final : public liveMailTemplates {
 public:
  Result<std::vector<customermail::Template>> MailTemplates(const Context&, const tenant::ID&,
                                                            MailTemplateKind kind) override {
    std::lock_guard lock(mu);
    ++reads;
    if (duringRead) duringRead();
    if (failure) return Fail(failure);
    return kind == MailTemplateKind::kReservation ? reservation : prescription;
  }
  bool offersCatalogue() const override { return catalogue; }
  Result<customermail::Catalogue> MailCatalogue(const Context&, const tenant::ID&) override {
    std::lock_guard lock(mu);
    ++reads;
    if (duringRead) duringRead();
    if (failure) return Fail(failure);
    return customermail::Catalogue{reservation, prescription, letterhead};
  }

  std::mutex mu;
  std::vector<customermail::Template> reservation{tmpl("r1"), tmpl("r2")};
  std::vector<customermail::Template> prescription;
  customermail::Pharmacy letterhead = named("Rosen-Apotheke");
  bool catalogue = false;
  std::function<void()> duringRead;
  Error failure;
  int reads = 0;
};

// A prescription source that reads templates, as the dashboard connector does.
class fakeMailPrescriptions final : public stubPrescriptions, public liveMailTemplates {
 public:
  explicit fakeMailPrescriptions(std::shared_ptr<fakeLiveMail> live) : live_(std::move(live)) {}
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& t,
                                                            MailTemplateKind kind) override {
    return live_->MailTemplates(ctx, t, kind);
  }

 private:
  std::shared_ptr<fakeLiveMail> live_;
};

std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : err.Text();
}

TEST(CachedMailTemplates, WhatMayBeKept) {
  const struct {
    std::string name;
    std::vector<customermail::Template> list;
    bool ok;
  } cases[] = {
      {"empty list", {}, true},
      {"subject of 1000 bytes", {tmpl("a", "n", std::string(1000, 's'))}, true},
      {"subject of 1001 bytes", {tmpl("a", "n", std::string(1001, 's'))}, false},
      {"text of 100000 bytes", {tmpl("a", "n", "s", std::string(100000, 't'))}, true},
      {"text of 100001 bytes", {tmpl("a", "n", "s", std::string(100001, 't'))}, false},
      {"ids differing by a trailing blank", {tmpl("a"), tmpl("a ")}, true},
      {"a repeated id", {tmpl("a"), tmpl("b"), tmpl("a")}, false},
      {"a blank id", {tmpl(" \t")}, false},
      {"a blank name", {tmpl("a", "  ")}, false},
  };
  for (const auto& c : cases) {
    Error err = validateCachedTemplates(c.list);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(codeOf(err), "partner.unexpected_response") << c.name;
    }
  }
}

TEST(CachedMailTemplates, StoredFormLeavesAnAbsentLetterheadOut) {
  mailTemplateSnapshot s;
  s.reservation = std::vector<customermail::Template>{tmpl("r1")};
  s.prescription = std::vector<customermail::Template>{};
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"reservation":[{"id":"r1","key":"KEY","name":"Name","subject":"Ihre Bestellung",)"
            R"("text":"Guten Tag"}],"prescription":[]})");
  s.pharmacy = named("A");
  EXPECT_NE(json::Marshal(s).value().find(R"("pharmacy":{"officialName":"A")"), std::string::npos);
}

class MailCacheOnTheStore : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_NE(store_, nullptr);
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
    key_ = sourceKeyOf(std::string(40, 'm')).value();
  }
  std::shared_ptr<cachedMailTemplates> cache(std::shared_ptr<const foreignsnapshots::Store> store = nullptr) {
    return std::make_shared<cachedMailTemplates>(
        mailCacheOptions{live_, uiSnapshotLogin{login_, key_}, store ? store : snapshots_, clock_});
  }
  Result<std::vector<customermail::Template>> read(cachedMailTemplates& c, MailTemplateKind kind, const tenant::ID& t) {
    return c.MailTemplates(Context(), t, kind);
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
  telemedicine::SourceKeyFunc key_;
  std::shared_ptr<fakeDashboardLogin> login_ = std::make_shared<fakeDashboardLogin>();
  std::shared_ptr<fakeLiveMail> live_ = std::make_shared<fakeLiveMail>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  tenant::ID t_ = FreshTenant();
};

TEST_F(MailCacheOnTheStore, ARefreshKeepsTheCopyOfTheCurrentLogin) {
  auto c = cache();
  EXPECT_EQ(codeOf(read(*c, MailTemplateKind::kReservation, t_).error()), "data.snapshot_cold");
  EXPECT_TRUE(c->CacheFreshness(Context(), t_).value().FetchedAt.empty()) << "cold, without an error";

  const time::Time fetched = clock_->Now();
  live_->duringRead = [&] { clock_->Advance(std::chrono::seconds(5)); };
  ASSERT_FALSE(c->Refresh(Context(), t_));
  EXPECT_EQ(live_->reads, 2) << "two live reads without a catalogue";
  EXPECT_EQ(read(*c, MailTemplateKind::kReservation, t_).value(), live_->reservation);
  EXPECT_TRUE(read(*c, MailTemplateKind::kPartnerPrescription, t_).value().empty()) << "an empty list, not cold";
  EXPECT_EQ(codeOf(c->MailTemplates(Context(), t_, MailTemplateKind{9}).error()), "request.invalid_parameter");
  const analytics::FreshnessInput fresh = c->CacheFreshness(Context(), t_).value();
  EXPECT_EQ(fresh.FetchedAt, std::vector<time::Time>{fetched}) << "the time taken before the read";
  EXPECT_EQ(fresh.CacheWindow, staleWarningDefault);
  EXPECT_FALSE(c->HeldCatalogue(Context(), t_)) << "a copy without a letterhead holds no catalogue";
  EXPECT_EQ(live_->reads, 2) << "reads never reach the dashboard";

  // Only the password changes: every copy is another login's now.
  login_->set({"dashboard.example", "apotheke@example.de", "new secret"});
  EXPECT_EQ(codeOf(read(*c, MailTemplateKind::kReservation, t_).error()), "data.snapshot_cold");
  EXPECT_TRUE(c->CacheFreshness(Context(), t_).value().FetchedAt.empty());
}

TEST_F(MailCacheOnTheStore, ARefreshThatOverlapsALoginChangeOrReadsBadTemplatesKeepsTheOldCopy) {
  auto c = cache();
  ASSERT_FALSE(c->Refresh(Context(), t_));
  const std::vector<customermail::Template> kept = live_->reservation;

  live_->reservation = {tmpl("new")};
  live_->prescription = {tmpl("p"), tmpl("p")};
  Error bad = c->Refresh(Context(), t_);
  EXPECT_EQ(codeOf(bad), "partner.unexpected_response");
  EXPECT_EQ(read(*c, MailTemplateKind::kReservation, t_).value(), kept);

  live_->prescription = {};
  live_->duringRead = [&] { login_->set({"dashboard.example", "apotheke@example.de", "changed"}); };
  EXPECT_EQ(codeOf(c->Refresh(Context(), t_)), "order.source_mismatch");
  live_->duringRead = nullptr;
  login_->set({"dashboard.example", "apotheke@example.de", "secret"});
  EXPECT_EQ(read(*c, MailTemplateKind::kReservation, t_).value(), kept) << "the old login's copy is intact";

  live_->failure = errors::New("dashboard down");
  EXPECT_EQ(c->Refresh(Context(), t_).Text(), "dashboard down") << "live errors pass on";
  auto storeless = std::make_shared<cachedMailTemplates>(
      mailCacheOptions{std::make_shared<fakeLiveMail>(), uiSnapshotLogin{login_, key_}, nullptr, clock_});
  EXPECT_EQ(codeOf(storeless->Refresh(Context(), t_)), "internal.unavailable");
  EXPECT_EQ(codeOf(read(*storeless, MailTemplateKind::kReservation, t_).error()), "data.snapshot_cold");
}

TEST_F(MailCacheOnTheStore, AnAbsentListIsColdAndACatalogueCopyHoldsTheLetterhead) {
  auto c = cache();
  const sourceid::Digest identity = uiSnapshotIdentity(Context(), uiSnapshotLogin{login_, key_}, t_).value();
  mailTemplateSnapshot partial;
  partial.reservation = std::vector<customermail::Template>{tmpl("r")};
  ASSERT_FALSE(writeUISnapshot(Context(), snapshots_.get(), t_, foreigncache::Key::kMailTemplates, identity,
                               clock_->Now(), partial));
  EXPECT_EQ(read(*c, MailTemplateKind::kReservation, t_).value().size(), 1u);
  EXPECT_EQ(codeOf(read(*c, MailTemplateKind::kPartnerPrescription, t_).error()), "data.snapshot_cold");
  EXPECT_TRUE(c->CacheFreshness(Context(), t_).value().FetchedAt.empty()) << "fetched needs both lists";

  live_->catalogue = true;
  live_->prescription = {tmpl("p1")};
  ASSERT_FALSE(c->Refresh(Context(), t_));
  EXPECT_EQ(live_->reads, 1) << "one catalogue read";
  auto held = c->HeldCatalogue(Context(), t_);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (customermail::Catalogue{live_->reservation, live_->prescription, live_->letterhead}));
  EXPECT_FALSE(c->HeldCatalogue(Context(), tenant::Demo()));
}

TEST_F(MailCacheOnTheStore, TheDashboardSessionsHoldTheRecordsCatalogueInstalledAfterThem) {
  // The interim opens before the cache is installed: its held catalogue follows the record.
  integrations rec;
  const heldMailCatalogueFunc held = heldMailCatalogueOf(rec);
  EXPECT_FALSE(held(Context(), t_).second) << "no template source yet";

  auto c = cache();
  rec.mailTemplates = c;
  EXPECT_FALSE(held(Context(), t_).second) << "nothing copied yet";
  live_->catalogue = true;
  ASSERT_FALSE(c->Refresh(Context(), t_));
  auto [catalogue, isHeld] = held(Context(), t_);
  ASSERT_TRUE(isHeld);
  EXPECT_EQ(catalogue, heldMailCatalogue(rec, Context(), t_).value());
  EXPECT_EQ(catalogue.Pharmacy.OfficialName, "Rosen-Apotheke");
}

TEST_F(MailCacheOnTheStore, TheDemonstrationPharmacyReadsLiveAndNeverRefreshes) {
  auto c = cache();
  EXPECT_EQ(read(*c, MailTemplateKind::kReservation, tenant::Demo()).value(), live_->reservation);
  EXPECT_EQ(live_->reads, 1);
  EXPECT_FALSE(c->Refresh(Context(), tenant::Demo()));
  EXPECT_EQ(live_->reads, 1);
}

TEST_F(MailCacheOnTheStore, TheWiringInstallsBothCachesOnlyForTheInterimProvider) {
  auto catalogue = std::make_shared<fakeFillingCatalogue>();
  catalogue->listError = apperr::New("data.snapshot_cold");
  auto dashboard = std::make_shared<dashboardFilling>(catalogue, std::make_shared<fakeLots>(), clock_);
  auto record = [&](std::string provider) {
    integrations rec;
    rec.provider = std::move(provider);
    rec.rxSource = std::make_shared<fakeMailPrescriptions>(live_);
    rec.rxCredentials = login_;
    rec.sourceKey = key_;
    rec.filling = dashboard;
    return rec;
  };
  // A prescription source without template reads leaves no template source.
  integrations none = record("zerediva-interim");
  none.rxSource = catalogue;
  wireUISnapshots(none, clock_, snapshots_);
  EXPECT_EQ(none.mailTemplates, nullptr);

  integrations simulator = record("simulator");
  wireUISnapshots(simulator, clock_, snapshots_);
  EXPECT_EQ(simulator.mailTemplates.get(), dynamic_cast<liveMailTemplates*>(simulator.rxSource.get())) << "live";
  EXPECT_EQ(simulator.filling, dashboard);
  EXPECT_FALSE(simulator.mailTemplatesRefresh);
  EXPECT_FALSE(simulator.fillingRefresh);

  integrations storeless = record("zerediva-interim");
  wireUISnapshots(storeless, clock_, nullptr);
  EXPECT_EQ(storeless.filling, dashboard);
  EXPECT_TRUE(uiSnapshotParts(storeless, Context(), t_).value().empty()) << "live sources give no parts";

  integrations interim = record("zerediva-interim");
  wireUISnapshots(interim, clock_, snapshots_);
  auto cached = std::dynamic_pointer_cast<cachedMailTemplates>(interim.mailTemplates);
  ASSERT_NE(cached, nullptr);
  ASSERT_TRUE(interim.mailTemplatesRefresh);
  ASSERT_FALSE(interim.mailTemplatesRefresh(Context(), t_));
  EXPECT_EQ(cached->MailTemplates(Context(), t_, MailTemplateKind::kReservation).value(), live_->reservation);
  EXPECT_NE(std::dynamic_pointer_cast<cachedFilling>(interim.filling), nullptr);
  ASSERT_TRUE(interim.fillingRefresh);
  Error warm = interim.fillingRefresh(Context(), t_);
  EXPECT_FALSE(warm) << warm.Text();
  interim.refreshInterval = [] { return time::Duration(std::chrono::minutes(5)); };

  auto parts = uiSnapshotParts(interim, Context(), t_).value();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Name, "filling-lots");
  EXPECT_EQ(parts[1].Name, "mail-templates");
  EXPECT_TRUE(uiSnapshotParts(interim, Context(), tenant::Demo()).value().empty());

  login_->failure = telemedicine::kErrNotConfigured;
  EXPECT_TRUE(uiSnapshotParts(interim, Context(), t_).value().empty()) << "no telemedicine configuration";
  login_->failure = errors::New("vault locked");
  EXPECT_EQ(uiSnapshotParts(interim, Context(), t_).error().Text(), "vault locked");
}

}  // namespace
}  // namespace veltrano::app
