/*
 * Pins the JSON form of the settings and the rules that turn stored numbers into effective ones.
 * The central test compares the encoded defaults with a literal, byte for byte, so a new key, a
 * changed default or a different order shows up there first. The smaller tests cover optional
 * keys, the limits of the two interval rules, the held-order modes and the conversion to queue
 * settings.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings {
namespace {

// The stored form of the default document; the protocol templates are those of their own package.
const std::string kDefaultsBefore =
    R"({"pharmacy":{"name":"","officialName":"","street":"","zip":"","city":"","licenseNumber":"","phone":")"
    R"(","email":"","logoText":"","logoUrl":"","brandColor":""},"cannabis":{"cannabisEtikettEnabled":true,")"
    R"(qrOnEtikettEnabled":true,"protokollEnabled":true,"produkttypPflicht":false,"staffPinTimeoutHours":4,)"
    R"("haNumber":"HA-01","defaultPackmittel":"","packmittelOptions":["Terploc Beutel","Apothekenglas 30 ml)"
    R"(","Apothekenglas 50 ml","Weithalsdose 100 ml"],"preselectFirstPackmittel":false,"packmittelRules":[])"
    R"(,"abfuellerOptions":[],"bovedaEnabled":true,"intakeApprovalEnabled":true,"inboxScanDetailsEnabled":t)"
    R"(rue,"bovedaOptions":["4 g","8 g"],"bovedaOnProtocol":true,"weighToleranceUnit":"percent","weighToler)"
    R"(ancePercent":1,"weighToleranceGramsPerPosition":0.1,"blockStatusOnToleranceDeviation":true,"fillingC)"
    R"(onfettiEnabled":true,"fillingAutoTareEnabled":true,"fillingAutoSaveEnabled":false,"defekturShelfLife)"
    R"(":{"amount":3,"unit":"months"},"labelShelfLife":{"amount":56,"unit":"days"},"labelPackageMarking":"P)"
    R"(ackung {{ package }}/{{ packages }}","shippedOrderCompletion":"manual","responsiblePharmacist":"","d)"
    R"(ailyPharmacistName":"","dailyPharmacistDate":"","cannabisEtikettPrinter":{"printer":"","paperSize":")"
    R"(","scale":"printerDefault","orientation":"auto"},"protokollPrinter":{"printer":"","paperSize":"","sc)"
    R"(ale":"printerDefault","orientation":"auto"},"protokollMode":"combined","protokollPageSize":"A5"},"wo)"
    R"(rkflow":{"orderInbox":{"statuses":["new","confirmed","inprocess","manufactured","pickupready","deliv)"
    R"(ered","onhold_feedback","onhold_doc_feedback","onhold_missing_goods","onhold_other"],"deliveries":[")"
    R"(pickup","machine","shipping","unknown"]},"prescriptionInbox":{"statuses":["new","confirmed","cancele)"
    R"(d","complete","unknown"],"actions":["accept","reject","assign"]},"filling":{"statuses":{"pickup":["c)"
    R"(onfirmed"],"machine":["confirmed"],"shipping":["confirmed"],"unknown":["confirmed"]},"statusOverride)"
    R"(s":[],"deliveries":["pickup","machine","shipping","unknown"],"payments":{"pickup":"any","machine":"a)"
    R"(ny","shipping":"settled","unknown":"settled"},"paymentOverrides":[],"prescriptions":{"pickup":"requi)"
    R"(red","machine":"required","shipping":"required","unknown":"required"},"prescriptionOverrides":[]},"p)"
    R"(ickup":{"statuses":["manufactured","pickupready"],"deliveries":["pickup","machine"]},"shipping":{"st)"
    R"(atuses":["manufactured"],"deliveries":["shipping","unknown"]}},"watermark":{"enabled":false,"text":")"
    R"(Rezept entwertet"},"barcodeOnPrescription":false,"print":{"etikett":{"printer":"","paperSize":"","sc)"
    R"(ale":"printerDefault","orientation":"auto"},"protokoll":{"printer":"","paperSize":"","scale":"printe)"
    R"(rDefault","orientation":"auto"}},"printAgents":[],"scaleAgents":[],"stationProfiles":{},"roomConfig")"
    R"(:{"batch-print":{"documents":{"dhl":false,"invoice":false,"label":true,"order-confirmation":false,"o)"
    R"(rder-details-label":false,"prescription":false,"protocol":true},"statuses":["inprocess","manufacture)"
    R"(d","pickupready"]},"filling":{"documents":{"dhl":false,"invoice":false,"label":true,"order-confirmat)"
    R"(ion":false,"order-details-label":false,"prescription":false,"protocol":true},"statuses":["manufactur)"
    R"(ed"]},"office":{"documents":{"dhl":false,"invoice":true,"label":true,"order-confirmation":false,"ord)"
    R"(er-details-label":false,"prescription":true,"protocol":true},"statuses":["inprocess"]},"pickup":{"do)"
    R"(cuments":{"dhl":false,"invoice":true,"label":false,"order-confirmation":false,"order-details-label":)"
    R"(false,"prescription":false,"protocol":false},"statuses":["pickupready","complete"]},"quick-print":{")"
    R"(documents":{"dhl":true,"invoice":false,"label":true,"order-confirmation":false,"order-details-label")"
    R"(:false,"prescription":false,"protocol":true},"statuses":["inprocess","manufactured","pickupready"]},)"
    R"("shipping":{"documents":{"dhl":true,"invoice":true,"label":false,"order-confirmation":false,"order-d)"
    R"(etails-label":false,"prescription":true,"protocol":false},"statuses":["delivered","complete"]}},"pro)"
    R"(tokollVorlagen":)";
// Continues right after the templates, hence the leading comma. Adjacent raw literals are joined
// with nothing between them and break in the middle of words, as in orderWindowDays, so an edit
// has to be read across the line ends.
const std::string kDefaultsAfter =
    R"(,"zerediva":{"syncEnabled":true,"source":"","apiBase":"","partnerApiKey":"","catalogPath":"","orderW)"
    R"(indowDays":30},"qesAgent":{"url":"","token":""},"privacy":{"labelPayloadRetentionDays":7,"labelMarke)"
    R"(rRetentionDays":180,"staffOperatorAnalyticsEnabled":false,"logSharingEnabled":true},"hub":{"url":"",)"
    R"("key":"","autoPush":false,"autoPushMinutes":60},"interim":{"url":"","email":"","password":"","siteUs)"
    R"(er":"","sitePassword":""},"wawi":{"writeEnabled":false},"tables":{"defaultPageSize":10,"searchResets)"
    R"(Filters":true},"orderLocks":{"heldOrders":"marked"},"plugins":{"defektur":true,"wawi":true,"auswertu)"
    R"(ng":true},"dataRefresh":{"intervalMinutes":10},"zeredivaQueue":{"intervalSeconds":60,"batchSize":10,)"
    R"("sendImmediately":true,"conflictPolicy":"refreshFirst","maxAttempts":5},"toolPasswordHash":"","users)"
    R"(":[],"staffStations":{},"auswertungAdminHash":"","testMode":false,"theme":"sky"})";

// When a setting is added, its key belongs in the literal at the place where JsonFields registers
// it. Inside roomConfig the rooms and documents are in alphabetical order instead, because they
// come from sorted maps.
TEST(Defaults, EncodesAllMembersInOrder) {
  auto text = Encode(Defaults());
  ASSERT_TRUE(text.has_value());
  // The templates are encoded by their own package on both sides, so changing a template does not
  // break this test; losing or quoting that section does.
  EXPECT_EQ(*text, kDefaultsBefore + protocoltemplates::ToJSON(protocoltemplates::Defaults()) + kDefaultsAfter);
}

// Guards against defaults that share state. After the first value loses its packaging options and
// gains a station, a second call must still give four options and no stations.
TEST(Defaults, FreshValues) {
  Settings a = Defaults();
  a.Cannabis.PackagingOptions.clear();
  a.StaffStations["x"] = StaffStation{"h", {}};
  const Settings b = Defaults();
  EXPECT_EQ(b.Cannabis.PackagingOptions.size(), 4u);
  EXPECT_TRUE(b.StaffStations.empty());
}

// The first text has no agentId at all, not an empty one. Once set, the key comes last, after
// orientation.
TEST(Defaults, PrintConfigWritesAgentOnlyWhenSet) {
  PrintConfig c = DefaultPrintConfig();
  EXPECT_EQ(*json::Marshal(c), R"({"printer":"","paperSize":"","scale":"printerDefault","orientation":"auto"})");
  c.AgentID = "a1";
  EXPECT_EQ(*json::Marshal(c),
            R"({"printer":"","paperSize":"","scale":"printerDefault","orientation":"auto","agentId":"a1"})");
}

// An absent maximum drops the key instead of writing null or 0. The second line also fixes the
// number format: 5.0 is written as 5.
TEST(Defaults, PackagingRuleLeavesOutAbsentMaximum) {
  EXPECT_EQ(*json::Marshal(PackagingRule{std::nullopt, "Dose"}), R"({"packmittel":"Dose"})");
  EXPECT_EQ(*json::Marshal(PackagingRule{5.0, "Dose"}), R"({"maxGrams":5,"packmittel":"Dose"})");
}

TEST(DataRefresh, Interval) {
  const struct {
    std::int64_t minutes;
    std::int64_t want;
  } cases[] = {{0, 10}, {4, 10}, {5, 5}, {60, 60}, {61, 10}, {-5, 10}};
  for (const auto& c : cases) {
    // The stored number is printed on failure, since the loop would not otherwise tell which case
    // it was.
    EXPECT_EQ(DataRefresh{c.minutes}.Interval(), std::chrono::minutes(c.want)) << c.minutes;
  }
}

TEST(Hub, EffectiveAutoPushMinutes) {
  const struct {
    std::int64_t stored;
    std::int64_t want;
  } cases[] = {{0, 60}, {1, 5}, {5, 5}, {6, 6}, {-3, 5}, {90, 90}};
  for (const auto& c : cases) {
    Hub h;
    h.AutoPushMinutes = c.stored;
    EXPECT_EQ(h.EffectiveAutoPushMinutes(), c.want) << c.stored;
  }
}

// Besides the three known modes, this fixes that the comparison respects case and that an empty
// value is not taken for a default.
TEST(HeldOrders, Modes) {
  EXPECT_TRUE(IsHeldOrdersDisplay("marked"));
  EXPECT_TRUE(IsHeldOrdersDisplay("disabled"));
  EXPECT_TRUE(IsHeldOrdersDisplay("hidden"));
  EXPECT_FALSE(IsHeldOrdersDisplay("Hidden"));
  EXPECT_FALSE(IsHeldOrdersDisplay(""));
}

// Follows the default queue through the conversion: the stored 60 must arrive as 60 seconds, not
// as minutes or a bare count, and the other four values must land in their matching members. If a
// default changes, the literal above has to change with it.
TEST(ZeredivaQueue, QueueOfDefaults) {
  const zeredivawrites::Settings q = Defaults().ZeredivaQueue.Queue();
  EXPECT_EQ(q.Interval, std::chrono::seconds(60));
  EXPECT_EQ(q.BatchSize, 10);
  EXPECT_TRUE(q.SendImmediately);
  EXPECT_EQ(q.ConflictPolicy, zeredivawrites::kRefreshFirst);
  EXPECT_EQ(q.MaxAttempts, 5);
}

}  // namespace
}  // namespace veltrano::settings
