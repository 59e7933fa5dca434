/*
 * Checks how the workflow policy is written and read as JSON, and how its lists are looked up for
 * one order. Much of it turns on the difference between an absent list, written as null, and an
 * empty one, written as []. The GroupStatuses tests cover two JSON forms, a plain list shared by
 * the four delivery groups and an object with a list for each. The later tests go from carrier
 * names and channels to a delivery group, then to the override or group list that applies, and
 * last to the union of these lists.
 */
#include "server/internal/domain/workflow/policy.h"

#include <string>

#include <gtest/gtest.h>

namespace veltrano::workflow {
namespace {

using Words = std::vector<std::string>;

// EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
// function that returns a string. A failed Marshal gives "", and the caller's comparison still
// runs.
std::string Encode(const Policy& p) {
  auto out = json::Marshal(p);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Compared byte for byte, so member order counts as well as content. The override lists are []
// here, not null: the defaults hold them as empty lists.
constexpr std::string_view kDefaultsJSON =
    R"({"orderInbox":{"statuses":["new","confirmed","inprocess","manufactured","pickupready","delivered",)"
    R"("onhold_feedback","onhold_doc_feedback","onhold_missing_goods","onhold_other"],)"
    R"("deliveries":["pickup","machine","shipping","unknown"]},)"
    R"("prescriptionInbox":{"statuses":["new","confirmed","canceled","complete","unknown"],)"
    R"("actions":["accept","reject","assign"]},)"
    R"("filling":{"statuses":{"pickup":["confirmed"],"machine":["confirmed"],"shipping":["confirmed"],)"
    R"("unknown":["confirmed"]},"statusOverrides":[],"deliveries":["pickup","machine","shipping","unknown"],)"
    R"("payments":{"pickup":"any","machine":"any","shipping":"settled","unknown":"settled"},)"
    R"("paymentOverrides":[],)"
    R"("prescriptions":{"pickup":"required","machine":"required","shipping":"required","unknown":"required"},)"
    R"("prescriptionOverrides":[]},)"
    R"("pickup":{"statuses":["manufactured","pickupready"],"deliveries":["pickup","machine"]},)"
    R"("shipping":{"statuses":["manufactured"],"deliveries":["shipping","unknown"]}})";

TEST(Policy, DefaultsAsJSON) {
  EXPECT_EQ(Encode(Defaults()), kDefaultsJSON);

  // Reads into an empty Policy, so a member the decoder skipped would differ from Defaults().
  Policy read;
  ASSERT_FALSE(json::Unmarshal(kDefaultsJSON, read));
  EXPECT_EQ(read, Defaults());
}

TEST(Policy, DefaultsAreFreshValues) {
  Policy a = Defaults();
  Policy b = Defaults();
  // These dereferences need the defaults to hold a list in each place, the empty override list
  // included; dereferencing an absent one is undefined behaviour.
  a.Filling.Statuses.Pickup->push_back("new");
  a.OrderInbox.Statuses->clear();
  a.Filling.StatusOverrides->push_back({"DHL", Words{}});
  EXPECT_EQ(b, Defaults());
}

// Both states have to survive the round trip: UPS has an empty list and must not come back like
// DHL, whose list is absent. Payment and prescription modes have no absent state in the JSON, so
// unset ones are written as "".
TEST(Policy, AbsentListsAreNullAndEmptyListsAreEmpty) {
  Policy p;
  p.OrderInbox.Statuses = Words{};
  p.Filling.Statuses.Machine = Words{};
  p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{{"DHL", std::nullopt}, {"UPS", Words{}}};
  constexpr std::string_view want =
      R"({"orderInbox":{"statuses":[],"deliveries":null},"prescriptionInbox":{"statuses":null,"actions":null},)"
      R"("filling":{"statuses":{"pickup":null,"machine":[],"shipping":null,"unknown":null},)"
      R"("statusOverrides":[{"delivery":"DHL","statuses":null},{"delivery":"UPS","statuses":[]}],)"
      R"("deliveries":null,"payments":{"pickup":"","machine":"","shipping":"","unknown":""},)"
      R"("paymentOverrides":null,"prescriptions":{"pickup":"","machine":"","shipping":"","unknown":""},)"
      R"("prescriptionOverrides":null},)"
      R"("pickup":{"statuses":null,"deliveries":null},"shipping":{"statuses":null,"deliveries":null}})";
  EXPECT_EQ(Encode(p), want);

  Policy read;
  ASSERT_FALSE(json::Unmarshal(want, read));
  EXPECT_EQ(read, p);
}

// Only a well-formed list of strings is rewritten, by copying it to the four groups; JSON white
// space around it is accepted and dropped. Other input comes back byte for byte, whether it is
// already an object, a list holding a number, cut off, null or empty, so reporting errors is left
// to the decoder.
TEST(GroupStatuses, UpgradeStatusesJSON) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(["new","confirmed"])",
       R"({"pickup":["new","confirmed"],"machine":["new","confirmed"],"shipping":["new","confirmed"],)"
       R"("unknown":["new","confirmed"]})"},
      {"[]", R"({"pickup":[],"machine":[],"shipping":[],"unknown":[]})"},
      {" \n\t[\"new\"] ", R"({"pickup":["new"],"machine":["new"],"shipping":["new"],"unknown":["new"]})"},
      {"[1]", "[1]"},
      {R"(["new",)", R"(["new",)"},
      {R"({"pickup":["new"]})", R"({"pickup":["new"]})"},
      {"null", "null"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UpgradeStatusesJSON(c.in), c.want);
  }
}

// Starts with four different states to tell the cases apart: a member that is present replaces its
// list, null makes it absent, and a missing member keeps what was there. So pickup changes,
// unknown goes from empty to absent, and machine and shipping stay.
TEST(GroupStatuses, DecodingReadsBothFormsAndKeepsMissingMembers) {
  GroupStatuses g{Words{"new"}, Words{"inprocess"}, std::nullopt, Words{}};
  ASSERT_FALSE(json::Unmarshal(R"({"pickup":["confirmed"],"unknown":null})", g));
  EXPECT_EQ(g, (GroupStatuses{Words{"confirmed"}, Words{"inprocess"}, std::nullopt, std::nullopt}));

  // null for the whole object changes nothing, unlike null for a single member.
  ASSERT_FALSE(json::Unmarshal("null", g));
  EXPECT_EQ(g, (GroupStatuses{Words{"confirmed"}, Words{"inprocess"}, std::nullopt, std::nullopt}));

  // Here the list sits inside a whole policy, with blanks before it, so the upgrade has to work
  // from within the nested decoding. The machine and shipping lists were ["confirmed"] and must be
  // replaced too.
  Policy p = Defaults();
  ASSERT_FALSE(json::Unmarshal(R"({"filling":{"statuses":  ["new","confirmed"]}})", p));
  const Words both = {"new", "confirmed"};
  EXPECT_EQ(p.Filling.Statuses, (GroupStatuses{both, both, both, both}));
  // An empty list leaves the four groups empty, not absent.
  ASSERT_FALSE(json::Unmarshal(R"({"filling":{"statuses":[]}})", p));
  EXPECT_EQ(p.Filling.Statuses, (GroupStatuses{Words{}, Words{}, Words{}, Words{}}));

  // A malformed older list reaches the decoder unchanged, which names the type it expected.
  Error err = json::Unmarshal(R"({"filling":{"statuses":[1]}})", p);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("GroupStatuses"), std::string::npos) << err.Text();
  // The lists are still the empty ones from the step before, so the failed read has not changed
  // them.
  EXPECT_EQ(p.Filling.Statuses, (GroupStatuses{Words{}, Words{}, Words{}, Words{}}));
}

// For gives std::nullopt both for a group whose list is absent and for a name it does not know,
// and it compares names with case. Lists keeps the absent entry in its place, in the order pickup,
// machine, shipping, unknown.
TEST(GroupStatuses, ForAndLists) {
  const GroupStatuses g{Words{"new"}, Words{"inprocess"}, Words{"confirmed"}, std::nullopt};
  EXPECT_EQ(g.For("pickup"), Words{"new"});
  EXPECT_EQ(g.For("machine"), Words{"inprocess"});
  EXPECT_EQ(g.For("shipping"), Words{"confirmed"});
  EXPECT_EQ(g.For("unknown"), std::nullopt);
  EXPECT_EQ(g.For("Pickup"), std::nullopt);
  EXPECT_EQ(g.For(""), std::nullopt);
  EXPECT_EQ(g.Lists(), (std::array<List, 4>{Words{"new"}, Words{"inprocess"}, Words{"confirmed"}, std::nullopt}));
}

// A key is the carrier name trimmed and in lower case, or "" if the name cannot serve as one.
// Control characters are refused before trimming: the line break in "DHL\n" is white space at the
// end, yet the result is "". The length is also taken before trimming, so 128 letters and one
// blank make 129 bytes and fail.
TEST(Workflow, DeliveryKey) {
  const std::string a128(128, 'a');
  std::string lengthening;  // U+023A takes two bytes, its lower case U+2C65 three
  // 64 letters make 128 bytes, which is within the limit for the input, but 192 bytes in lower
  // case. The limit therefore has to hold for the result as well.
  for (int i = 0; i < 64; ++i) lengthening += "\u023A";
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"carrier in capitals with blanks", "  DHL Express  ", "dhl express"},
      {"unicode letters and white space", "\u00A0Österreichische POST\u3000", "österreichische post"},
      {"tab inside", "DHL\tExpress", ""},
      {"line break at the end", "DHL\n", ""},
      {"DEL", "DHL\x7f", ""},
      {"NEL (C1, also white space)", "DHL\u0085", ""},
      {"128 bytes", a128, a128},
      {"129 bytes", a128 + "a", ""},
      {"129 bytes of which blanks", a128 + " ", ""},
      {"blanks only", "   ", ""},
      {"empty", "", ""},
      {"invalid byte", "DHL\xff", ""},
      {"lower case longer than 128 bytes", lengthening, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeliveryKey(c.in), c.want);
  }
}

// A delivery of "machine" in any case wins over the channel. It is not trimmed, so " MACHINE"
// falls back to the channel, unlike a carrier name in DeliveryKey. The channel must match exactly:
// "Pickup" and "" both give "unknown".
TEST(Workflow, DeliveryGroup) {
  const struct {
    std::string delivery, channel, want;
  } cases[] = {
      {"MACHINE", "shipping", "machine"},
      {"machine", "pickup", "machine"},
      {"Machine", "unknown", "machine"},
      {" MACHINE", "pickup", "pickup"},
      {"MACHINE ", "shipping", "shipping"},
      {"DHL", "pickup", "pickup"},
      {"DHL", "shipping", "shipping"},
      {"", "unknown", "unknown"},
      {"", "Pickup", "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivery + "/" + c.channel);
    EXPECT_EQ(DeliveryGroup(Facts{"confirmed", "", "", c.delivery, c.channel, false}), c.want);
  }
}

TEST(Policy, FillingStatusesTakeTheFirstMatchingOverride) {
  Policy p = Defaults();
  // Differs from the default ["confirmed"], so the fallback cases show that the policy's own list
  // is used.
  p.Filling.Statuses.Shipping = Words{"new", "confirmed"};
  // Two entries share the key "dhl express". The first wins with its empty list, which is an
  // answer in itself and does not fall through to the later entry or to the group. The blank entry
  // has no key and must not catch orders without a delivery.
  p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{
      {"   ", Words{"onhold_other"}},
      {"DHL EXPRESS", Words{}},
      {"dhl express", Words{"inprocess"}},
      {"UPS", Words{"inprocess"}},
  };
  const struct {
    std::string name, delivery;
    List want;
  } cases[] = {
      {"carrier in other case, with blanks", "  dhl express ", Words{}},
      {"second carrier", "ups", Words{"inprocess"}},
      {"no override", "GLS", Words{"new", "confirmed"}},
      {"empty delivery never takes an override", "", Words{"new", "confirmed"}},
      {"blank delivery never takes an override", "   ", Words{"new", "confirmed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.FillingStatuses(Facts{"confirmed", "", "", c.delivery, "shipping", false}), c.want);
  }
}

// The union also takes in the overrides, names each status once and has a fixed order:
// onhold_other stands first in the pickup list but comes out last. manufactured and bogus are
// dropped. confirmed comes from the shipping and unknown groups, which keep their defaults, and
// the absent UPS list adds nothing.
TEST(Policy, FillingStatusUnion) {
  EXPECT_EQ(Defaults().FillingStatusUnion(), Words{"confirmed"});

  Policy p = Defaults();
  p.Filling.Statuses.Pickup = Words{"onhold_other", "new"};
  p.Filling.Statuses.Machine = Words{"manufactured", "bogus"};
  p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{{"DHL", Words{"inprocess"}}, {"UPS", std::nullopt}};
  EXPECT_EQ(p.FillingStatusUnion(), (Words{"new", "confirmed", "inprocess", "onhold_other"}));

  // The other groups are absent here, and the only status given is one the union drops, so the
  // result is empty.
  Policy none;
  none.Filling.Statuses.Pickup = Words{"manufactured"};
  EXPECT_EQ(none.FillingStatusUnion(), Words{});
}

}  // namespace
}  // namespace veltrano::workflow
