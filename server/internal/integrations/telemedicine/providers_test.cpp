// Provider words, the update checks and the simulator.
#include "server/internal/integrations/telemedicine/providers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::OrderProduct;
using prescriptions::PageRequest;
using prescriptions::Status;
using prescriptions::StatusUpdate;

const tenant::ID kTenant = tenant::MustParse("apotheke-am-markt");

StatusUpdate upd(std::string id, std::string status, int refs = 0) {
  StatusUpdate u;
  u.PrescriptionID = std::move(id);
  u.Status = Status(status);
  if (refs > 0) {
    u.OrderProducts.emplace();
    for (int i = 0; i < refs; ++i) u.OrderProducts->push_back({"ref-" + std::to_string(i)});
  }
  return u;
}

std::string astral(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xF0\x9F\x8C\xBF";  // U+1F33F
  return s;
}

TEST(Providers, ParseTrimsAndQuotesTheTextAsGiven) {
  EXPECT_EQ(*ParseProvider("  off\t"), kProviderOff);
  EXPECT_EQ(*ParseProvider("simulator"), kProviderSimulator);
  EXPECT_EQ(*ParseProvider("zerediva-interim"), kProviderZeredivaInterim);
  for (const char* bad : {"Off", "", " Simulator "}) {
    auto p = ParseProvider(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(errors::Is(p.error(), kErrUnknownProvider));
    EXPECT_EQ(p.error().Text(), std::string("telemedicine: unknown provider: \"") + bad + "\"");
  }
}

Config configOf(Provider p) {
  Config c;
  c.Provider = std::move(p);
  return c;
}

TEST(Providers, NewBuildsTheSourceOfTheExactWord) {
  auto off = New(configOf(kProviderOff));
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->Capabilities().Mode, prescriptions::SourceMode("other"));
  EXPECT_TRUE((*off)->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows.empty());
  auto sim = New(configOf(kProviderSimulator));
  ASSERT_TRUE(sim);
  EXPECT_EQ((*sim)->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows.size(), 40u);
  EXPECT_EQ(New(configOf(kProviderZeredivaInterim)).error(), kErrNoCredentialSource);
  EXPECT_EQ(New(configOf(Provider(" off"))).error().Text(), "telemedicine: unknown provider: \" off\"");
}

TEST(StatusChecks, PrescriptionIdentifiers) {
  const std::string prefix = "telemedicine: unusable prescription identifier: ";
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {"  rx-1 \xC2\xA0", "rx-1", ""},
      {"\xC2\x85rx-1\t", "rx-1", ""},
      {" \t\xC2\xA0", "", "blank"},
      {"", "", "blank"},
      {std::string(128, 'a'), std::string(128, 'a'), ""},
      {std::string(129, 'a'), "", "129 units, the bound is 128"},
      {astral(64), astral(64), ""},
      {astral(65), "", "130 units, the bound is 128"},
      {"rx\t1", "", "control character"},
      {"rx\xC2\x85"
       "1",
       "", "control character"},
      {"rx\xE2\x80\xA8"
       "1",
       "", "control character"},
      {"rx\xE2\x80\x8B"
       "1",
       "", "invisible character"},
      {"rx\xEF\xBB\xBF"
       "1",
       "", "invisible character"},
      {"rx\xFF"
       "1",
       "rx\xFF"
       "1",
       ""},
  };
  for (const Case& c : cases) {
    auto id = normalizePrescriptionID(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(id) << c.in << ": " << id.error().Text();
      EXPECT_EQ(*id, c.out);
    } else {
      ASSERT_FALSE(id) << c.in;
      EXPECT_EQ(id.error().Text(), prefix + c.err) << c.in;
      EXPECT_TRUE(errors::Is(id.error(), kErrUnusablePrescriptionID));
    }
  }
}

TEST(StatusChecks, UpdatesInTheirOrder) {
  struct Case {
    StatusUpdate update;
    std::string err;
  };
  const Case cases[] = {
      {upd(" rx-1 ", "confirmed", 100), ""},
      {upd("rx-1", "confirmed", 101), "telemedicine: too many order references: 101, the bound is 100"},
      {upd("rx-1", "canceled", 1), "telemedicine: too many order references: a non-confirming write carries none"},
      {upd("rx-1", "complete"), ""},
      {upd("rx-1", "new"), "telemedicine: status is not writable: \"new\""},
      {upd("rx-1", "Confirmed"), "telemedicine: status is not writable: \"Confirmed\""},
      {upd("", "new"), "telemedicine: unusable prescription identifier: blank"},
  };
  for (const Case& c : cases) {
    auto id = checkStatusUpdate(c.update);
    if (c.err.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, "rx-1");
    } else {
      ASSERT_FALSE(id) << c.err;
      EXPECT_EQ(id.error().Text(), c.err);
    }
  }
}

TEST(Simulator, SeedRows) {
  const auto rows = seedPrescriptions(time::Date(2026, 8, 15, 9, 0, 0));
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows.front().ID, "demo-rx-001");
  EXPECT_EQ(rows.front().PrescriptionNumber, "DEMO-RX-001-[TEST]");
  EXPECT_EQ(rows.front().CreatedAt, "2026-08-14T20:00:00Z");
  EXPECT_EQ(rows.back().CreatedAt, "2026-07-24T17:00:00Z");
  std::string statuses, prepaid, tele, quantities;
  for (const auto& r : rows) {
    statuses += r.Status.String().substr(0, 2) + " ";
    prepaid += r.Prepaid ? "1" : "0";
    tele += r.Telemediziner.empty() ? '-' : (r.Telemediziner.ends_with("Nord") ? 'N' : 'S');
    quantities += (*r.Products)[0].Quantity.Raw + " ";
  }
  EXPECT_EQ(statuses,
            "ne ne ne ne ne on on on co ne ne co ca in on on on co ne ne co ca in on on on co ne ne co ca in on on on "
            "co ne ne co ca ");
  EXPECT_EQ(prepaid, "0000010010010010010010010010010010010010");
  EXPECT_EQ(tele, "NSSN-NSNSNSNSNSNSNSNSNSNSNSNSNSNSNSNSNSN");
  EXPECT_EQ(quantities.substr(0, 24), "10 5 500 10 10 15 7.5 5 ");
  EXPECT_EQ((*rows[3].Products)[0].ProductID, "demo-product-404");
  EXPECT_FALSE(rows[3].ZeredivaProducts);
  const auto catalogue = seedCatalogue();
  EXPECT_EQ((*rows[0].Products)[0].ProductID, catalogue[0].ID);
  EXPECT_EQ((*rows[1].Products)[0].ProductID, catalogue[2].ID);
  EXPECT_EQ((*rows[4].Products)[0].ProductID, catalogue[0].ID);
  EXPECT_EQ((*rows[5].Products)[0].ProductID, catalogue[5 % catalogue.size()].ID);
  EXPECT_EQ((*rows[0].ZeredivaProducts)[0].URL.rfind("/products/" + catalogue[0].Slug),
            (*rows[0].ZeredivaProducts)[0].URL.size() - ("/products/" + catalogue[0].Slug).size());
}

TEST(Simulator, PagesWritesAndFaults) {
  auto sim = NewSimulator({});
  EXPECT_EQ(sim->Capabilities().Mode, prescriptions::kModeInterim);
  auto first = sim->ListPrescriptions(Context(), kTenant, PageRequest{1, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Rows.size(), 40u);
  EXPECT_EQ(first->PageCount, 1);
  auto second = sim->ListPrescriptionInbox(Context(), kTenant, PageRequest{2, 50});
  EXPECT_TRUE(second->Rows.empty());
  EXPECT_EQ(second->PageCount, 1);
  EXPECT_EQ(sim->ListPrescriptions(Context(), kTenant, PageRequest{3, 15})->Rows.size(), 10u);
  ASSERT_TRUE(sim->ListInventoryProducts(Context(), kTenant, PageRequest{}));
  EXPECT_EQ(sim->PrescriptionReads(), 3);

  auto result = sim->UpdatePrescriptionStatus(Context(), kTenant, upd("demo-rx-003", "confirmed"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (prescriptions::StatusUpdateResult{false, true, Status("confirmed")}));
  EXPECT_EQ(sim->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows[2].Status, Status("confirmed"));
  EXPECT_FALSE(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("nope", "canceled"))->Updated);
  EXPECT_TRUE(
      errors::Is(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("x", "new")).error(), kErrStatusNotWritable));
  EXPECT_EQ(sim->Writes().size(), 2u);

  SimulatorOptions refusing;
  refusing.RefuseWrites = true;
  auto refuses = NewSimulator(refusing);
  StatusUpdate mailed = upd("demo-rx-003", "confirmed");
  mailed.Mail = prescriptions::MailPolicy{true, false};
  mailed.OrderProducts = std::vector<OrderProduct>{{"a"}, {"b"}};
  EXPECT_EQ(*refuses->UpdatePrescriptionStatus(Context(), kTenant, mailed), prescriptions::StatusUpdateResult{});
  EXPECT_EQ(refuses->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows[2].Status, Status("new"));
  EXPECT_EQ(refuses->Writes(),
            (std::vector<SimulatedWrite>{{kTenant, "demo-rx-003", Status("confirmed"), true, false, {"a", "b"}}}));

  SimulatorOptions faulty;
  faulty.FaultText = "down for maintenance";
  auto fails = NewSimulator(faulty);
  EXPECT_EQ(fails->ListPrescriptions(Context(), kTenant, PageRequest{}).error(), kErrNoAnswer);
  EXPECT_EQ(fails->RefreshCatalogue(Context(), kTenant), kErrNoAnswer);
  EXPECT_EQ(fails->PrescriptionReads(), 0);
  EXPECT_TRUE(fails->Writes().empty());
  EXPECT_EQ(sim->ListPrescriptions(Context(), tenant::ID(), PageRequest{}).error(), kErrPharmacyRequired);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(sim->InvalidateOrders(ctx, kTenant), kCanceled);
}

TEST(Simulator, DemonstrationMailTemplates) {
  auto sim = NewSimulator({});
  auto catalogue = sim->MailCatalogue(Context(), kTenant);
  ASSERT_TRUE(catalogue);
  ASSERT_EQ(catalogue->Reservation.size(), 4u);
  EXPECT_EQ(catalogue->Reservation[1].ID, "ORDER_DELIVERY_PICKUPREADY");
  EXPECT_EQ(catalogue->Reservation[0].Text, "<p>{{SALUTATION}}</p>\n<p>Ihre Rezeptur ist hergestellt.</p>");
  ASSERT_EQ(catalogue->Prescription.size(), 1u);
  EXPECT_EQ(catalogue->Pharmacy.OfficialName, "Demo-Apotheke");
  EXPECT_EQ(sim->MailTemplates(Context(), tenant::ID(), "reservation").error(), kErrPharmacyRequired);
}

TEST(Simulator, GivenMapsReplaceTheSeeds) {
  SimulatorOptions off;
  off.Capabilities.Mode = prescriptions::SourceMode("other");
  off.Prescriptions.emplace();
  off.Catalogue.emplace();
  auto sim = NewSimulator(off);
  EXPECT_FALSE(sim->Capabilities().AllowsManualWrites());
  auto page = sim->ListPrescriptions(Context(), kTenant, PageRequest{});
  EXPECT_TRUE(page->Rows.empty());
  EXPECT_EQ(page->PageCount, 1);
  EXPECT_TRUE(sim->ListInventoryProducts(Context(), kTenant, PageRequest{})->Rows.empty());
  EXPECT_FALSE(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("rx", "complete"))->Updated);
  EXPECT_EQ(sim->Writes().size(), 1u);
}

}  // namespace
}  // namespace veltrano::telemedicine
