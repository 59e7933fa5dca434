#include "server/internal/integrations/shop/mode.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

TEST(ConfigMode, EffectiveMode) {
  struct Case {
    bool disabled;
    Mode forced;
    std::string key;
    Mode want;
  };
  for (const auto& c : std::vector<Case>{
           {true, Mode::kPartnerAPI, "key", Mode::kOff},
           {true, Mode::kNone, "", Mode::kOff},
           {false, Mode::kPartnerAPI, " \t ", Mode::kSimulated},
           {false, Mode::kPartnerAPI, " key ", Mode::kPartnerAPI},
           {false, Mode::kSimulated, "key", Mode::kSimulated},
           {false, Mode::kNone, "key", Mode::kPartnerAPI},
           {false, Mode::kNone, "", Mode::kSimulated},
       }) {
    Config cfg;
    cfg.SyncDisabled = c.disabled;
    cfg.Forced = c.forced;
    cfg.APIKey = c.key;
    EXPECT_EQ(cfg.Mode(), c.want) << c.disabled << " " << String(c.forced) << " " << c.key;
  }
  EXPECT_EQ(String(Mode::kNone), "");
  EXPECT_EQ(String(static_cast<Mode>(9)), "");
  EXPECT_EQ(String(Mode::kPartnerAPI), "partner-api");
}

class fakeAdapters final : public Adapters {
 public:
  explicit fakeAdapters(Error refreshErr)
      : cache(nullptr, kDefaultCatalogTTL, nullptr), refreshErr(std::move(refreshErr)) {}
  inventory::CatalogCache& Catalog() const override { return cache; }
  Error Refresh(const Context& ctx, const tenant::ID& pharmacy) const override {
    ++refreshes;
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_EQ(pharmacy, kPharmacy);
    return refreshErr;
  }
  mutable inventory::CatalogCache cache;
  Error refreshErr;
  mutable int refreshes = 0;
};

class fakeSurfaces final : public Surfaces {
 public:
  DemoPharmacy DemoPharmacyAt(time::Time at) const override {
    demoAt = at;
    return {};
  }
  Result<std::shared_ptr<Simulator>> NewSimulator(const tenant::ID&, DemoPharmacy, Clock) const override {
    if (simErr) return Fail(simErr);
    return std::make_shared<Simulator>();
  }
  Result<std::shared_ptr<Adapters>> NewAdapters(const AdapterParts& p) const override {
    parts = p;
    if (adaptersErr) return Fail(adaptersErr);
    adapters = std::make_shared<fakeAdapters>(refreshErr);
    return std::shared_ptr<Adapters>(adapters);
  }
  Error simErr, adaptersErr, refreshErr;
  mutable std::optional<time::Time> demoAt;
  mutable AdapterParts parts;
  mutable std::shared_ptr<fakeAdapters> adapters;
};

TEST(Open, Off) {
  Config cfg;
  cfg.SyncDisabled = true;
  cfg.APIKey = "key";
  fakeSurfaces s;
  auto o = Open(kPharmacy, nullptr, cfg, &s);
  EXPECT_EQ(o.Mode, Mode::kOff);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.Adapters, nullptr);
  EXPECT_FALSE(s.demoAt);
}

TEST(Open, Simulated) {
  Config cfg;
  cfg.TestMode = true;
  {
    fakeSurfaces s;
    auto o = Open(kPharmacy, nullptr, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, kErrSimulatorNeedsClock)) << o.Err.Text();
    EXPECT_EQ(o.Adapters, nullptr);
  }
  {
    // A cold catalogue is filled by exactly one refresh; a failed refresh still gives the adapters.
    fakeSurfaces s;
    s.refreshErr = errors::New("catalogue down");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, s.refreshErr));
    ASSERT_NE(o.Adapters, nullptr);
    EXPECT_EQ(s.adapters->refreshes, 1);
    EXPECT_EQ(s.demoAt, T0);
    EXPECT_NE(s.parts.Simulator, nullptr);
    EXPECT_EQ(s.parts.Partner, nullptr);
    EXPECT_TRUE(s.parts.TestMode);
    EXPECT_EQ(s.parts.CatalogTTL, kDefaultCatalogTTL);
  }
  {
    fakeSurfaces s;
    s.simErr = errors::New("bad demo");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, s.simErr));
  }
}

TEST(Open, PartnerAPI) {
  Config cfg;
  cfg.APIKey = "key";
  {
    cfg.BaseURL = "https:///api/v1";
    fakeSurfaces s;
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_TRUE(apperr::HasCode(o.Err, "partner.not_configured")) << o.Err.Text();
    EXPECT_EQ(o.Adapters, nullptr);
  }
  {
    cfg.BaseURL = "https://partner.example.com/api/v1";
    fakeSurfaces s;
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_FALSE(o.Err) << o.Err.Text();
    ASSERT_NE(o.Adapters, nullptr);
    ASSERT_NE(s.parts.Partner, nullptr);
    EXPECT_EQ(s.parts.Partner->Owner(), kPharmacy);
    EXPECT_EQ(s.parts.Simulator, nullptr);
    EXPECT_EQ(s.adapters->refreshes, 0);
  }
  {
    fakeSurfaces s;
    s.adaptersErr = errors::New("no order source");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_TRUE(errors::Is(o.Err, s.adaptersErr));
  }
}

}  // namespace
}  // namespace veltrano::shop
