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

// The pharmacy used throughout; the simulator gives it seed rows unless a test passes its own
// maps.
const tenant::ID kTenant = tenant::MustParse("apotheke-am-markt");

// With refs at 0 the OrderProducts list stays absent rather than empty. Otherwise it holds
// "ref-0", "ref-1" and so on, enough to reach the bound on either side.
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

// Each repetition is one character of four UTF-8 bytes and two UTF-16 units, so astral(64)
// measures exactly 128 units. That separates a count of units from a count of bytes or characters.
std::string astral(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xF0\x9F\x8C\xBF";  // U+1F33F
  return s;
}

TEST(Providers, ParseTrimsAndQuotesTheTextAsGiven) {
  EXPECT_EQ(*ParseProvider("  off\t"), kProviderOff);
  EXPECT_EQ(*ParseProvider("simulator"), kProviderSimulator);
  EXPECT_EQ(*ParseProvider("zerediva-interim"), kProviderZeredivaInterim);
  // A wrong case fails even after trimming, and so does the empty word.
  for (const char* bad : {"Off", "", " Simulator "}) {
    auto p = ParseProvider(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(errors::Is(p.error(), kErrUnknownProvider));
    // The blanks around " Simulator " must survive in the message, which shows that the input is
    // quoted and not the trimmed word.
    EXPECT_EQ(p.error().Text(), std::string("telemedicine: unknown provider: \"") + bad + "\"");
  }
}

// Leaves both option structs at their defaults, so the outcome of New depends on the word alone.
Config configOf(Provider p) {
  Config c;
  c.Provider = std::move(p);
  return c;
}

TEST(Providers, NewBuildsTheSourceOfTheExactWord) {
  auto off = New(configOf(kProviderOff));
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->Capabilities().Mode, prescriptions::SourceMode("other"));
  // An empty list here proves that "off" does not fall back to the 40 seed rows the simulator
  // shows below.
  EXPECT_TRUE((*off)->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows.empty());
  auto sim = New(configOf(kProviderSimulator));
  ASSERT_TRUE(sim);
  EXPECT_EQ((*sim)->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows.size(), 40u);
  // With no credential source in the default options the adapter's own error comes back unchanged,
  // which also shows that the word reached the adapter and not the simulator.
  EXPECT_EQ(New(configOf(kProviderZeredivaInterim)).error(), kErrNoCredentialSource);
  // New does not trim, unlike ParseProvider, so a leading blank makes the word unknown.
  EXPECT_EQ(New(configOf(Provider(" off"))).error().Text(), "telemedicine: unknown provider: \" off\"");
}

// Covers trimming, the length bound from both sides, and the two classes of refused characters.
TEST(StatusChecks, PrescriptionIdentifiers) {
  const std::string prefix = "telemedicine: unusable prescription identifier: ";
  struct Case {
    std::string in, out, err;
  };
  // U+0085 appears twice on purpose: at the start it is trimmed as white space, in the middle it
  // is refused as a control character. The last case shows that a byte which is not valid UTF-8 is
  // accepted and returned unchanged.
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
      // The full text is compared because all failures share one base error, and only the detail
      // after the prefix tells them apart.
      EXPECT_EQ(id.error().Text(), prefix + c.err) << c.in;
      EXPECT_TRUE(errors::Is(id.error(), kErrUnusablePrescriptionID));
    }
  }
}

// Where an update breaks more than one rule, the expected message fixes which check comes first.
TEST(StatusChecks, UpdatesInTheirOrder) {
  struct Case {
    StatusUpdate update;
    std::string err;
  };
  // 100 references pass and 101 fail, while a cancellation fails with a single one. "Confirmed"
  // shows that status words are compared with case. The last case breaks two rules, a blank id and
  // an unwritable status, and must report the id.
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
      // The first case passes " rx-1 ", so this also checks that the trimmed id is the one
      // returned.
      EXPECT_EQ(*id, "rx-1");
    } else {
      ASSERT_FALSE(id) << c.err;
      EXPECT_EQ(id.error().Text(), c.err);
    }
  }
}

// Pins every seed row as one line of text, so any change to the cycles or to the demonstration
// catalogue shows up as a readable difference.
TEST(Simulator, SeedRows) {
  const auto rows = seedPrescriptions(time::Date(2026, 8, 15, 9, 0, 0));
  // Columns are id, status, prepaid, last word of the telemedicine name, product, quantity and
  // creation time, with "-" for an absent value. Times step back 13 hours per row: row 1 is 09:00
  // less 13 hours, 20:00 on the previous day. Products start over at row 25, after the 24 entries
  // of the catalogue.
  const std::vector<std::string> want = {
      "demo-rx-001 new - Nord demo-product-flower 10 2026-08-14T20:00:00Z",
      "demo-rx-002 new - Sued demo-product-extract 5 2026-08-14T07:00:00Z",
      "demo-rx-003 new - Sued demo-product-flower 500 2026-08-13T18:00:00Z",
      "demo-rx-004 new - Nord demo-product-404 10 2026-08-13T05:00:00Z",
      "demo-rx-005 new - - demo-product-flower 10 2026-08-12T16:00:00Z",
      "demo-rx-006 onhold_feedback prepaid Nord demo-product-006 15 2026-08-12T03:00:00Z",
      "demo-rx-007 onhold_doc_feedback - Sued demo-product-007 7.5 2026-08-11T14:00:00Z",
      "demo-rx-008 onhold_missing_goods - Nord demo-product-008 5 2026-08-11T01:00:00Z",
      "demo-rx-009 complete prepaid Sued demo-product-009 10 2026-08-10T12:00:00Z",
      "demo-rx-010 new - Nord demo-product-010 15 2026-08-09T23:00:00Z",
      "demo-rx-011 new - Sued demo-product-011 7.5 2026-08-09T10:00:00Z",
      "demo-rx-012 confirmed prepaid Nord demo-product-012 5 2026-08-08T21:00:00Z",
      "demo-rx-013 canceled - Sued demo-product-013 10 2026-08-08T08:00:00Z",
      "demo-rx-014 inprocess - Nord demo-product-014 15 2026-08-07T19:00:00Z",
      "demo-rx-015 onhold_feedback prepaid Sued demo-product-015 7.5 2026-08-07T06:00:00Z",
      "demo-rx-016 onhold_doc_feedback - Nord demo-product-016 5 2026-08-06T17:00:00Z",
      "demo-rx-017 onhold_missing_goods - Sued demo-product-017 10 2026-08-06T04:00:00Z",
      "demo-rx-018 complete prepaid Nord demo-product-018 15 2026-08-05T15:00:00Z",
      "demo-rx-019 new - Sued demo-product-019 7.5 2026-08-05T02:00:00Z",
      "demo-rx-020 new - Nord demo-product-020 5 2026-08-04T13:00:00Z",
      "demo-rx-021 confirmed prepaid Sued demo-product-021 10 2026-08-04T00:00:00Z",
      "demo-rx-022 canceled - Nord demo-product-022 15 2026-08-03T11:00:00Z",
      "demo-rx-023 inprocess - Sued demo-product-023 7.5 2026-08-02T22:00:00Z",
      "demo-rx-024 onhold_feedback prepaid Nord demo-product-024 5 2026-08-02T09:00:00Z",
      "demo-rx-025 onhold_doc_feedback - Sued demo-product-flower 10 2026-08-01T20:00:00Z",
      "demo-rx-026 onhold_missing_goods - Nord demo-product-flower-2 15 2026-08-01T07:00:00Z",
      "demo-rx-027 complete prepaid Sued demo-product-extract 7.5 2026-07-31T18:00:00Z",
      "demo-rx-028 new - Nord demo-product-004 5 2026-07-31T05:00:00Z",
      "demo-rx-029 new - Sued demo-product-005 10 2026-07-30T16:00:00Z",
      "demo-rx-030 confirmed prepaid Nord demo-product-006 15 2026-07-30T03:00:00Z",
      "demo-rx-031 canceled - Sued demo-product-007 7.5 2026-07-29T14:00:00Z",
      "demo-rx-032 inprocess - Nord demo-product-008 5 2026-07-29T01:00:00Z",
      "demo-rx-033 onhold_feedback prepaid Sued demo-product-009 10 2026-07-28T12:00:00Z",
      "demo-rx-034 onhold_doc_feedback - Nord demo-product-010 15 2026-07-27T23:00:00Z",
      "demo-rx-035 onhold_missing_goods - Sued demo-product-011 7.5 2026-07-27T10:00:00Z",
      "demo-rx-036 complete prepaid Nord demo-product-012 5 2026-07-26T21:00:00Z",
      "demo-rx-037 new - Sued demo-product-013 10 2026-07-26T08:00:00Z",
      "demo-rx-038 new - Nord demo-product-014 15 2026-07-25T19:00:00Z",
      "demo-rx-039 confirmed prepaid Sued demo-product-015 7.5 2026-07-25T06:00:00Z",
      "demo-rx-040 canceled - Nord demo-product-016 5 2026-07-24T17:00:00Z",
  };
  std::vector<std::string> got;
  for (const auto& r : rows) {
    // Keeps only what follows the last blank, "Nord" or "Sued", to shorten the table; the full
    // names are checked further down.
    const std::string tele = r.Telemediziner.empty() ? "-" : r.Telemediziner.substr(r.Telemediziner.rfind(' ') + 1);
    const auto& item = (*r.Products).at(0);
    got.push_back(r.ID + " " + r.Status.String() + " " + (r.Prepaid ? "prepaid" : "-") + " " + tele + " " +
                  item.ProductID + " " + item.Quantity.Raw + " " + r.CreatedAt);
    EXPECT_EQ(r.Products->size(), 1u) << r.ID;
    // The prefix "demo-rx-" is eight characters long, so substr(8) leaves the three-digit number
    // shared by the id, the prescription number and the patient name.
    EXPECT_EQ(r.PrescriptionNumber, "DEMO-RX-" + r.ID.substr(8) + "-[TEST]");
    EXPECT_EQ(r.Name, r.PrescriptionNumber);
    EXPECT_EQ(r.CustomerName, "Demo Patient " + r.ID.substr(8) + " [TEST]");
    if (!r.Telemediziner.empty()) {
      EXPECT_TRUE(r.Telemediziner == "Demo Telemedizin Nord" || r.Telemediziner == "Demo Telemedizin Sued");
    }
  }
  EXPECT_EQ(got, want);
  // Row 4 is the one whose product is not in the catalogue: its line ID, key and PZN are empty,
  // and it carries no ZeredivaProducts at all.
  EXPECT_EQ((*rows[3].Products)[0],
            (prescriptions::Item{
                "", "Demo nicht zugeordnete Bl\xC3\xBCte [TEST]", "demo-product-404", "", "", "", {"10", true}}));
  EXPECT_FALSE(rows[3].ZeredivaProducts);
  // Ties the prescriptions to the catalogue: row 1 must carry the key, PZN, name and ID of the
  // first catalogue product, so that the two can be matched.
  const auto catalogue = seedCatalogue();
  const auto& first = (*rows[0].Products)[0];
  EXPECT_EQ(first.ID, "demo-rx-line-001");
  EXPECT_EQ(first.ProductKey, catalogue[0].Slug);
  EXPECT_EQ(first.PZN, catalogue[0].PZN);
  EXPECT_EQ(first.Name, catalogue[0].Name);
  ASSERT_TRUE(rows[0].ZeredivaProducts);
  EXPECT_EQ((*rows[0].ZeredivaProducts)[0].ID, catalogue[0].ID);
  EXPECT_TRUE((*rows[0].ZeredivaProducts)[0].URL.ends_with("/products/" + catalogue[0].Slug));
}

// The steps share one simulator and build on each other: the read and write counts below include
// all earlier calls, so adding a call changes the expected numbers.
TEST(Simulator, PagesWritesAndFaults) {
  auto sim = NewSimulator({});
  EXPECT_EQ(sim->Capabilities().Mode, prescriptions::kModeInterim);
  // A page size of 0 falls back to a default large enough for all 40 rows.
  auto first = sim->ListPrescriptions(Context(), kTenant, PageRequest{1, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Rows.size(), 40u);
  EXPECT_EQ(first->PageCount, 1);
  // Page 2 lies past the end: the rows are empty, yet the page count still describes the whole
  // list.
  auto second = sim->ListPrescriptionInbox(Context(), kTenant, PageRequest{2, 50});
  EXPECT_TRUE(second->Rows.empty());
  EXPECT_EQ(second->PageCount, 1);
  // Pages of 15 leave rows 31 to 40 for the third one.
  EXPECT_EQ(sim->ListPrescriptions(Context(), kTenant, PageRequest{3, 15})->Rows.size(), 10u);
  ASSERT_TRUE(sim->ListInventoryProducts(Context(), kTenant, PageRequest{}));
  // Two lists and one inbox read make three; the inventory call just above is not counted.
  EXPECT_EQ(sim->PrescriptionReads(), 3);

  auto result = sim->UpdatePrescriptionStatus(Context(), kTenant, upd("demo-rx-003", "confirmed"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (prescriptions::StatusUpdateResult{false, true, Status("confirmed")}));
  // Index 2 is demo-rx-003, so the list has to show the status written a moment ago.
  EXPECT_EQ(sim->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows[2].Status, Status("confirmed"));
  // An unknown id is no error: the call succeeds and reports that nothing was updated.
  EXPECT_FALSE(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("nope", "canceled"))->Updated);
  EXPECT_TRUE(
      errors::Is(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("x", "new")).error(), kErrStatusNotWritable));
  // The confirmed row and the unknown id were recorded; the update to "new" failed its check
  // before recording.
  EXPECT_EQ(sim->Writes().size(), 2u);

  SimulatorOptions refusing;
  refusing.RefuseWrites = true;
  auto refuses = NewSimulator(refusing);
  // Carries a mail policy and two order references, so that every field of the recorded write can
  // be compared.
  StatusUpdate mailed = upd("demo-rx-003", "confirmed");
  mailed.Mail = prescriptions::MailPolicy{true, false};
  mailed.OrderProducts = std::vector<OrderProduct>{{"a"}, {"b"}};
  EXPECT_EQ(*refuses->UpdatePrescriptionStatus(Context(), kTenant, mailed), prescriptions::StatusUpdateResult{});
  // The row keeps its seeded status although the write was recorded.
  EXPECT_EQ(refuses->ListPrescriptions(Context(), kTenant, PageRequest{})->Rows[2].Status, Status("new"));
  EXPECT_EQ(refuses->Writes(),
            (std::vector<SimulatedWrite>{{kTenant, "demo-rx-003", Status("confirmed"), true, false, {"a", "b"}}}));

  SimulatorOptions faulty;
  faulty.FaultText = "down for maintenance";
  auto fails = NewSimulator(faulty);
  // The configured text does not appear in the error; the fault always reads as kErrNoAnswer.
  EXPECT_EQ(fails->ListPrescriptions(Context(), kTenant, PageRequest{}).error(), kErrNoAnswer);
  EXPECT_EQ(fails->RefreshCatalogue(Context(), kTenant), kErrNoAnswer);
  // Calls stopped by the fault count neither as reads nor as writes.
  EXPECT_EQ(fails->PrescriptionReads(), 0);
  EXPECT_TRUE(fails->Writes().empty());
  // Uses the working simulator, as the faulty one could fail for either reason.
  EXPECT_EQ(sim->ListPrescriptions(Context(), tenant::ID(), PageRequest{}).error(), kErrPharmacyRequired);
  // The pharmacy is valid and no fault is set, so the cancelled context is the only possible
  // cause.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(sim->InvalidateOrders(ctx, kTenant), kCanceled);
}

// Checks how the five built-in rows divide into kinds: the order templates belong to the
// reservation kind, the prescription template to the other.
TEST(Simulator, DemonstrationMailTemplates) {
  auto sim = NewSimulator({});
  auto catalogue = sim->MailCatalogue(Context(), kTenant);
  ASSERT_TRUE(catalogue);
  ASSERT_EQ(catalogue->Reservation.size(), 4u);
  EXPECT_EQ(catalogue->Reservation[1].ID, "ORDER_DELIVERY_PICKUPREADY");
  // The stored text is plain, with a line break between its two lines; the delivered template has
  // each line wrapped in a paragraph.
  EXPECT_EQ(catalogue->Reservation[0].Text, "<p>{{SALUTATION}}</p>\n<p>Ihre Rezeptur ist hergestellt.</p>");
  ASSERT_EQ(catalogue->Prescription.size(), 1u);
  EXPECT_EQ(catalogue->Pharmacy.OfficialName, "Demo-Apotheke");
  EXPECT_EQ(sim->MailTemplates(Context(), tenant::ID(), "reservation").error(), kErrPharmacyRequired);
}

// Uses the same options that New builds for "off", but passes them to the simulator directly.
TEST(Simulator, GivenMapsReplaceTheSeeds) {
  SimulatorOptions off;
  off.Capabilities.Mode = prescriptions::SourceMode("other");
  off.Prescriptions.emplace();
  off.Catalogue.emplace();
  auto sim = NewSimulator(off);
  EXPECT_FALSE(sim->Capabilities().AllowsManualWrites());
  auto page = sim->ListPrescriptions(Context(), kTenant, PageRequest{});
  EXPECT_TRUE(page->Rows.empty());
  // An empty list still counts as one page, not as zero.
  EXPECT_EQ(page->PageCount, 1);
  EXPECT_TRUE(sim->ListInventoryProducts(Context(), kTenant, PageRequest{})->Rows.empty());
  EXPECT_FALSE(sim->UpdatePrescriptionStatus(Context(), kTenant, upd("rx", "complete"))->Updated);
  // The write is recorded even though the pharmacy has no row it could apply to.
  EXPECT_EQ(sim->Writes().size(), 1u);
}

}  // namespace
}  // namespace veltrano::telemedicine
