/*
 * Feeds Merge JSON texts from tables and compares each outcome with a path or a whole policy.
 * RefusedPath folds acceptance and refusal into one string, so a single comparison covers both. An
 * accepted text in the main table is then checked against fresh Defaults with the case's own
 * change applied, which also catches a member that moved without being named. The escape table
 * checks acceptance alone, and two further reads look at the decoded text. The last test sends
 * policies through json::Marshal and back, tying the encoder's member names to those Merge
 * accepts.
 */
#include "server/internal/domain/workflow/merge.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace veltrano::workflow {
namespace {

using Words = std::vector<std::string>;

// The path of a refusal, or "" when data were accepted.
std::string RefusedPath(const Result<Policy>& got) {
  if (got) return "";
  const auto* v = errors::As<ValidationError>(got.error());
  EXPECT_NE(v, nullptr) << got.error().Text();
  // EXPECT_NE records the failure and carries on, so this return keeps the null pointer from being
  // read below. "?" matches no path in the tables, which makes the caller's comparison fail as
  // well.
  if (v == nullptr) return "?";
  // Checking the whole text here lets the tables hold bare paths.
  EXPECT_EQ(got.error().Text(), "workflow: invalid " + v->Field);
  return v->Field;
}

// Writes a JSON array of n overrides, with member pasted in as raw JSON after the delivery. The
// running number keeps the deliveries distinct, so a refusal can't come from a repeated key. With
// n = 2 and "payment":"any" it gives [{"delivery":"carrier
// 0","payment":"any"},{"delivery":"carrier 1","payment":"any"}].
std::string Overrides(int n, const std::string& member) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // A comma before the first element would make the JSON malformed, and the 64 case would no
    // longer test the length limit.
    if (i > 0) out += ",";
    out += R"({"delivery":"carrier )" + std::to_string(i) + R"(",)" + member + "}";
  }
  return out + "]";
}

// A case with neither a path nor a change expects exactly the defaults, as "{}" does.
struct Case {
  std::string name;
  std::string data;
  std::string refused;                  // expected path; empty when accepted
  std::function<void(Policy&)> change;  // applied to the defaults for an accepted case
};

TEST(Merge, Cases) {
  // The expected path stops at the innermost member the policy knows. An unknown member is
  // reported by the object around it, so pickup.color gives "pickup" and a top-level "colour"
  // gives "workflow". A bad word is reported by its list, and a bad override by its override list,
  // without an index.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"blanks", " \n\t ", "", {}},
      {"empty object", " {} ", "", {}},
      {"null", "null", "workflow", {}},
      {"array", "[]", "workflow", {}},
      {"string", R"("orderInbox")", "workflow", {}},
      {"text after the object", R"({} x)", "workflow", {}},
      {"second object", R"({}{})", "workflow", {}},
      {"malformed", R"({"orderInbox":)", "workflow", {}},
      {"unknown member", R"({"colour":"red"})", "workflow", {}},
      {"member in other case", R"({"OrderInbox":{}})", "workflow", {}},
      {"member twice", R"({"pickup":{},"pickup":{}})", "workflow", {}},
      {"order inbox emptied", R"({"orderInbox":{"statuses":[]}})", "",
       [](Policy& p) { p.OrderInbox.Statuses = Words{}; }},
      {"order inbox not an object", R"({"orderInbox":[]})", "orderInbox", {}},
      {"order inbox list null", R"({"orderInbox":{"statuses":null}})", "orderInbox.statuses", {}},
      {"order inbox status twice", R"({"orderInbox":{"statuses":["new","new"]}})", "orderInbox.statuses", {}},
      {"order inbox status in capitals", R"({"orderInbox":{"statuses":["NEW"]}})", "orderInbox.statuses", {}},
      {"order inbox status not fillable elsewhere",
       R"({"orderInbox":{"statuses":["complete"]}})",
       "orderInbox.statuses",
       {}},
      {"order inbox list of numbers", R"({"orderInbox":{"deliveries":[1]}})", "orderInbox.deliveries", {}},
      {"order inbox member twice", R"({"orderInbox":{"statuses":[],"statuses":[]}})", "orderInbox", {}},
      {"prescription inbox", R"({"prescriptionInbox":{"actions":["assign"],"statuses":["unknown","new"]}})", "",
       [](Policy& p) {
         p.PrescriptionInbox.Actions = Words{"assign"};
         // "unknown" comes last in the vocabulary but first here, so the comparison also requires
         // the submitted order to be kept.
         p.PrescriptionInbox.Statuses = Words{"unknown", "new"};
       }},
      {"prescription action unknown",
       R"({"prescriptionInbox":{"actions":["delete"]}})",
       "prescriptionInbox.actions",
       {}},
      {"pickup with unknown", R"({"pickup":{"statuses":["pickupready"],"deliveries":["pickup","unknown"]}})", "",
       [](Policy& p) {
         // Both lists replace the default ones instead of adding to them: "manufactured" and
         // "machine" are gone.
         p.Pickup = {Words{"pickupready"}, Words{"pickup", "unknown"}};
       }},
      {"pickup with shipping", R"({"pickup":{"deliveries":["shipping"]}})", "pickup.deliveries", {}},
      {"pickup unknown member", R"({"pickup":{"color":"red"}})", "pickup", {}},
      {"shipping takes manufactured only", R"({"shipping":{"statuses":["pickupready"]}})", "shipping.statuses", {}},
      {"shipping deliveries", R"({"shipping":{"deliveries":["unknown"]}})", "",
       [](Policy& p) { p.Shipping.Deliveries = Words{"unknown"}; }},
      {"filling older list", R"({"filling":{"statuses":["new","confirmed"]}})", "",
       [](Policy& p) {
         // The single list stands for the four groups alike. That is why the next case, with
         // "manufactured", is refused at filling.statuses.pickup: pickup is the first group to
         // receive the bad word.
         const Words w = {"new", "confirmed"};
         p.Filling.Statuses = {w, w, w, w};
       }},
      {"filling older list refused", R"({"filling":{"statuses":["manufactured"]}})", "filling.statuses.pickup", {}},
      {"filling older list of numbers", R"({"filling":{"statuses":[1]}})", "filling.statuses", {}},
      {"filling statuses null", R"({"filling":{"statuses":null}})", "filling.statuses", {}},
      {"filling machine statuses", R"({"filling":{"statuses":{"machine":["inprocess"]}}})", "",
       [](Policy& p) { p.Filling.Statuses.Machine = Words{"inprocess"}; }},
      {"filling machine refused",
       R"({"filling":{"statuses":{"machine":["manufactured"]}}})",
       "filling.statuses.machine",
       {}},
      {"filling statuses unknown group", R"({"filling":{"statuses":{"counter":[]}}})", "filling.statuses", {}},
      {"filling deliveries", R"({"filling":{"deliveries":["machine"]}})", "",
       [](Policy& p) { p.Filling.Deliveries = Words{"machine"}; }},
      {"payment for one group", R"({"filling":{"payments":{"shipping":"open-or-settled"}}})", "",
       [](Policy& p) { p.Filling.Payments.Shipping = "open-or-settled"; }},
      {"payment word unknown", R"({"filling":{"payments":{"shipping":"paid"}}})", "filling.payments.shipping", {}},
      {"payment null", R"({"filling":{"payments":{"unknown":null}}})", "filling.payments.unknown", {}},
      {"payment unknown group", R"({"filling":{"payments":{"counter":"any"}}})", "filling.payments", {}},
      {"payments not an object", R"({"filling":{"payments":"any"}})", "filling.payments", {}},
      {"machine prescription", R"({"filling":{"prescriptions":{"machine":"not-required"}}})", "",
       [](Policy& p) { p.Filling.Prescriptions.Machine = "filling-only"; }},
      {"pickup prescription", R"({"filling":{"prescriptions":{"pickup":"not-required"}}})", "",
       [](Policy& p) { p.Filling.Prescriptions.Pickup = "not-required"; }},
      {"prescription word in capitals",
       R"({"filling":{"prescriptions":{"pickup":"Required"}}})",
       "filling.prescriptions.pickup",
       {}},
      {"filling unknown member", R"({"filling":{"colour":1}})", "filling", {}},
      {"payment overrides", R"({"filling":{"paymentOverrides":[{"payment":"any","delivery":" DHL "}]}})", "",
       [](Policy& p) {
         // The delivery keeps its blanks and capitals, since normalising serves matching and not
         // storage. In the next case "DHL" and " dhl" share the key "dhl" and are refused as
         // duplicates.
         p.Filling.PaymentOverrides = std::vector<DeliveryPayment>{{" DHL ", "any"}};
       }},
      {"payment overrides of one key",
       R"({"filling":{"paymentOverrides":[)"
       R"({"delivery":"DHL","payment":"any"},{"delivery":" dhl","payment":"any"}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment override without payment",
       R"({"filling":{"paymentOverrides":[{"delivery":"DHL"}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment override of a blank delivery",
       R"({"filling":{"paymentOverrides":[{"delivery":" ","payment":"any"}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment override delivery a number",
       R"({"filling":{"paymentOverrides":[{"delivery":1,"payment":"any"}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment override payment null",
       R"({"filling":{"paymentOverrides":[{"delivery":"DHL","payment":null}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment override extra member",
       R"({"filling":{"paymentOverrides":[{"delivery":"DHL","payment":"any","note":""}]}})",
       "filling.paymentOverrides",
       {}},
      {"payment overrides null", R"({"filling":{"paymentOverrides":null}})", "filling.paymentOverrides", {}},
      {"64 overrides", R"({"filling":{"paymentOverrides":)" + Overrides(64, R"("payment":"any")") + "}}", "",
       [](Policy& p) {
         // Puts an empty vector in place, so the push_back below has one to work on whatever the
         // defaults hold.
         p.Filling.PaymentOverrides.emplace();
         // 64 equals kMaxOverrides and the next case goes one beyond it. A change of that constant
         // needs both cases changed too.
         for (int i = 0; i < 64; ++i) p.Filling.PaymentOverrides->push_back({"carrier " + std::to_string(i), "any"});
       }},
      {"65 overrides",
       R"({"filling":{"paymentOverrides":)" + Overrides(65, R"("payment":"any")") + "}}",
       "filling.paymentOverrides",
       {}},
      {"status overrides emptied", R"({"filling":{"statusOverrides":[]}})", "",
       [](Policy& p) { p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{}; }},
      {"status override", R"({"filling":{"statusOverrides":[{"delivery":"UPS","statuses":[]}]}})", "",
       [](Policy& p) {
         // Words{} is a present, empty list, which differs from an absent one. Such an override is
         // kept and leaves UPS orders no status to be filled in.
         p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{{"UPS", Words{}}};
       }},
      {"status override without statuses",
       R"({"filling":{"statusOverrides":[{"delivery":"UPS"}]}})",
       "filling.statusOverrides",
       {}},
      {"status override status not fillable",
       R"({"filling":{"statusOverrides":[{"delivery":"UPS","statuses":["manufactured"]}]}})",
       "filling.statusOverrides",
       {}},
      {"status override not an object", R"({"filling":{"statusOverrides":["UPS"]}})", "filling.statusOverrides", {}},
      {"machine prescription override",
       R"({"filling":{"prescriptionOverrides":[{"delivery":"Machine","prescription":"not-required"},)"
       R"({"delivery":"DHL","prescription":"not-required"}]}})",
       "",
       [](Policy& p) {
         // "not-required" turns into "filling-only" for the machine delivery, whatever its
         // capitals, while DHL keeps the submitted word. The machine group under "prescriptions"
         // is expected to change in the same way.
         p.Filling.PrescriptionOverrides =
             std::vector<DeliveryPrescription>{{"Machine", "filling-only"}, {"DHL", "not-required"}};
       }},
      {"prescription override word unknown",
       R"({"filling":{"prescriptionOverrides":[{"delivery":"DHL","prescription":"none"}]}})",
       "filling.prescriptionOverrides",
       {}},
      // The first offending member ends the merge.
      {"first refusal wins", R"({"pickup":{"color":1},"orderInbox":{"statuses":["x"]}})", "pickup", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Policy> got = Merge(c.data);
    EXPECT_EQ(RefusedPath(got), c.refused);
    // The expectation above doesn't stop the test, so an unexpected refusal has to be skipped here
    // before *got is read.
    if (!c.refused.empty() || !got) continue;
    Policy want = Defaults();
    // Calling an empty std::function throws, hence the test for cases without a change.
    if (c.change) c.change(want);
    EXPECT_EQ(*got, want);
  }
}

// A payment override whose delivery is written as given; without the escape check all of them are accepted.
std::string WithDelivery(const std::string& written) {
  return R"({"filling":{"paymentOverrides":[{"delivery":")" + written + R"(","payment":"any"}]}})";
}

TEST(Merge, EscapesAndEncoding) {
  const struct {
    std::string name, data;
    bool accepted;
  } cases[] = {
      {"lone low surrogate", WithDelivery(R"(\uDC00)"), false},
      {"high surrogate then text", WithDelivery(R"(\uD800x)"), false},
      {"high surrogate at the end of the string", WithDelivery(R"(x\uD83D)"), false},
      {"two high surrogates", WithDelivery(R"(\uD83D\uD83D)"), false},
      {"high surrogate then an escaped letter", WithDelivery(R"(\uD83D\n)"), false},
      {"lone surrogate in a name", R"({"filling":{"\uDC00":1}})", false},
      {"lone surrogate after an escaped quote", WithDelivery(R"(a\"\uDC00)"), false},
      {"paired surrogates", WithDelivery(R"(\uD83D\ude9a)"), true},
      {"escaped backslash before u", WithDelivery(R"(x\\uDC00)"), true},
      {"other escapes", WithDelivery(R"(a\"\/\u00e9\\b)"), true},
      {"backslash at the end", "{\"a\":\"\\", false},
      {"invalid UTF-8", WithDelivery("\xff"), false},
      {"encoded surrogate", WithDelivery("\xed\xa0\x80"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Policy> got = Merge(c.data);
    // The expected path is the whole document even when the bad text sits deep inside an override.
    EXPECT_EQ(RefusedPath(got), c.accepted ? "" : "workflow");
  }

  Result<Policy> pair = Merge(WithDelivery(R"(\uD83D\ude9a)"));
  // ASSERT ends the test here, because the next line reads through the result.
  ASSERT_TRUE(pair);
  // The pair D83D, DE9A combines to U+1F69A, four bytes in UTF-8. The second escape is written
  // with small hex digits, which have to be read as well.
  EXPECT_EQ(pair->Filling.PaymentOverrides->at(0).Delivery, "\xF0\x9F\x9A\x9A");
  Result<Policy> backslash = Merge(WithDelivery(R"(x\\uDC00)"));
  ASSERT_TRUE(backslash);
  // The JSON held two backslashes and the stored text has one, followed by the letters uDC00 as
  // they stand.
  EXPECT_EQ(backslash->Filling.PaymentOverrides->at(0).Delivery, "x\\uDC00");
}

TEST(Merge, DefaultsReadBackAsDefaults) {
  auto data = json::Marshal(Defaults());
  ASSERT_TRUE(data);
  Result<Policy> got = Merge(*data);
  ASSERT_TRUE(got) << got.error().Text();
  // Merge starts from the defaults, so a member it passed over would still compare equal here. The
  // altered policy below covers that.
  EXPECT_EQ(*got, Defaults());

  // A policy written by the encoder after a merge reads back unchanged.
  Result<Policy> changed =
      Merge(R"({"filling":{"statuses":["new"],"prescriptions":{"machine":"not-required"},)"
            R"("statusOverrides":[{"delivery":"GLS","statuses":["onhold_other"]}]},"pickup":{"deliveries":[]}})");
  // This policy differs from its own input: the older list is now four lists, and the machine
  // prescription reads "filling-only".
  ASSERT_TRUE(changed);
  auto again = json::Marshal(*changed);
  ASSERT_TRUE(again);
  // The empty pickup list has to be written as [], since Merge refuses null for a list.
  Result<Policy> reread = Merge(*again);
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(*reread, *changed);
}

}  // namespace
}  // namespace veltrano::workflow
