/*
 * Checks reads on a tracker: take a cursor, publish topics, read again with the old cursor, then
 * compare the topics, the reset flag and the new cursor. Decode opens a cursor into its
 * colon-separated fields so that revisions can be compared as numbers, and Encode goes the other
 * way to build altered cursors. The tests that read build a tracker of their own, so their
 * revisions start at 0 and the counts below can be worked out by hand. The last two tests need no
 * tracker; they pin the JSON form and the topic vocabulary.
 */
#include "server/internal/datachanges/tracker.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/strconv.h"
#include "server/internal/store/store.h"

namespace veltrano::datachanges {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const tenant::ID kPharmacy = tenant::MustParse("pharmacy-a");
const tenant::ID kOther = tenant::MustParse("pharmacy-b");

// The four fields of a cursor, decoded.
struct Fields {
  // Kept as text so that a test sees the exact spelling, such as "0" or "false", and can put the
  // pieces together again with small changes.
  std::string epoch;
  std::string generation;
  std::string revision;
  std::string admin;
};

// Splits the decoded text at its colons. A text that does not decode, or has other than four
// pieces, fails the test without stopping it, and the caller then gets empty fields.
Fields Decode(const std::string& cursor) {
  auto text = codec::Base64URLDecode(cursor);
  EXPECT_TRUE(text.has_value()) << cursor;
  Fields f;
  if (!text) return f;
  std::vector<std::string> parts;
  std::string_view rest = *text;
  for (auto colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
    parts.emplace_back(rest.substr(0, colon));
    // Drops the colon along with the field, so two colons in a row give an empty piece and not a
    // lost one.
    rest.remove_prefix(colon + 1);
  }
  // The loop stops at the last colon: "e:g:0:false" gives three pieces there and the fourth here.
  parts.emplace_back(rest);
  EXPECT_EQ(parts.size(), 4u) << *text;
  if (parts.size() == 4) f = {parts[0], parts[1], parts[2], parts[3]};
  return f;
}

// A revision that does not parse reads as 0, the same as on a tracker where nothing has moved.
std::uint64_t RevisionOf(const std::string& cursor) { return strconv::ParseUint(Decode(cursor).revision).value_or(0); }

std::string Encode(std::string_view text) { return codec::Base64URLEncode(text); }

Snapshot MustRead(Tracker& t, const tenant::ID& id, const std::string& cursor, bool admin = false) {
  auto snap = admin ? t.ReadAdministrative(Context(), id, cursor) : t.Read(Context(), id, cursor);
  // The error is read only when the check fails, since the macro skips the streamed text
  // otherwise.
  EXPECT_TRUE(snap.has_value()) << snap.error().Text();
  return snap.value_or(Snapshot{});
}

TEST(TrackerRead, FirstReadResetsAndAnUnchangedCursorStaysPut) {
  Tracker t;
  auto first = MustRead(t, kPharmacy, "");
  EXPECT_TRUE(first.Reset);
  EXPECT_THAT(first.Changed, IsEmpty());
  auto f = Decode(first.Cursor);
  EXPECT_EQ(f.epoch.size(), 26u);
  // None of these symbols is a colon, so the epoch cannot upset the split into four fields.
  EXPECT_EQ(f.epoch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(f.revision, "0");
  EXPECT_EQ(f.admin, "false");
  // Cursors carry no base64 padding; a padded one is refused further down.
  EXPECT_EQ(first.Cursor.find('='), std::string::npos);

  auto again = MustRead(t, kPharmacy, first.Cursor);
  EXPECT_FALSE(again.Reset);
  EXPECT_THAT(again.Changed, IsEmpty());
  EXPECT_EQ(again.Cursor, first.Cursor);

  // Another tracker's epoch differs, so its cursors reset here.
  Tracker other;
  EXPECT_TRUE(MustRead(other, kPharmacy, first.Cursor).Reset);
}

TEST(TrackerRead, ReportsEachMovedTopicOnceInByteOrder) {
  Tracker t;
  auto start = MustRead(t, kPharmacy, "").Cursor;

  t.Publish(kPharmacy, {"orders", "locks"});
  auto snap = MustRead(t, kPharmacy, start);
  EXPECT_FALSE(snap.Reset);
  // Published as orders, locks: the answer follows byte order, not the order of the call.
  EXPECT_THAT(snap.Changed, ElementsAre("locks", "orders"));
  EXPECT_EQ(RevisionOf(snap.Cursor), RevisionOf(start) + 2);

  // A name given twice moves twice but is reported once; an unknown name moves nothing.
  t.Publish(kPharmacy, {"orders", "orders", "order", "ORDERS"});
  auto twice = MustRead(t, kPharmacy, snap.Cursor);
  EXPECT_THAT(twice.Changed, ElementsAre("orders"));
  // From 2 to 4: each valid "orders" takes a revision, the two unknown names take none.
  EXPECT_EQ(RevisionOf(twice.Cursor), RevisionOf(snap.Cursor) + 2);

  // A vector of strings takes the std::string overload of Publish; the braced lists above take the
  // initializer list one.
  const std::vector<std::string> unknown = {"order", ""};
  t.Publish(kPharmacy, unknown);
  auto none = MustRead(t, kPharmacy, twice.Cursor);
  EXPECT_THAT(none.Changed, IsEmpty());
  EXPECT_EQ(none.Cursor, twice.Cursor);

  // Another pharmacy's topics stay with it, while the revision counter is shared.
  auto other = MustRead(t, kOther, "").Cursor;
  t.Publish(kOther, {"stations"});
  // The counter now stands at 5, yet this cursor at 4 is not behind, because what counts is the
  // latest revision among the topics the reader can see.
  EXPECT_THAT(MustRead(t, kPharmacy, none.Cursor).Changed, IsEmpty());
  EXPECT_THAT(MustRead(t, kOther, other).Changed, ElementsAre("stations"));

  // An absent tracker and an empty tenant are ignored.
  Publish(nullptr, kPharmacy, {"orders"});
  Publish(&t, tenant::ID(), {"orders"});
  EXPECT_THAT(MustRead(t, kPharmacy, none.Cursor).Changed, IsEmpty());
  Publish(&t, kPharmacy, unknown);
  Publish(&t, kPharmacy, {"shipping"});
  EXPECT_THAT(MustRead(t, kPharmacy, none.Cursor).Changed, ElementsAre("shipping"));
}

TEST(TrackerRead, AdministrativeTopicsOnlyForAdministrativeReads) {
  Tracker t;
  auto plain = MustRead(t, kPharmacy, "").Cursor;
  auto admin = MustRead(t, kPharmacy, "", true).Cursor;
  EXPECT_EQ(Decode(admin).admin, "true");

  t.Publish(kPharmacy, {"backups"});
  auto ordinary = MustRead(t, kPharmacy, plain);
  EXPECT_FALSE(ordinary.Reset);
  EXPECT_THAT(ordinary.Changed, IsEmpty());
  // The hidden topic raised the counter to 1, but an ordinary read leaves it out of its latest
  // revision too, so even the cursor text stays the same.
  EXPECT_EQ(ordinary.Cursor, plain);
  auto seen = MustRead(t, kPharmacy, admin, true);
  EXPECT_THAT(seen.Changed, ElementsAre("backups"));

  // A cursor of the other kind of read is not honoured.
  auto swapped = MustRead(t, kPharmacy, plain, true);
  EXPECT_TRUE(swapped.Reset);
  // The reset hands out a cursor for the kind of read that was asked for, here the administrative
  // one, which already covers the move of "backups".
  EXPECT_EQ(swapped.Cursor, seen.Cursor);
  EXPECT_TRUE(MustRead(t, kPharmacy, seen.Cursor).Reset);
}

TEST(TrackerRead, PlatformTopicsReachEveryTenant) {
  Tracker t;
  auto a = MustRead(t, kPharmacy, "").Cursor;
  auto b = MustRead(t, kOther, "").Cursor;
  auto p = MustRead(t, tenant::PlatformScope, "").Cursor;
  auto admin = MustRead(t, kPharmacy, "", true).Cursor;

  t.Publish(tenant::PlatformScope, {"updates", "firewall"});
  // "firewall" is administrative, so ordinary reads leave it out, the platform scope's own
  // included; the administrative read below gets both.
  EXPECT_THAT(MustRead(t, kPharmacy, a).Changed, ElementsAre("updates"));
  EXPECT_THAT(MustRead(t, kOther, b).Changed, ElementsAre("updates"));
  EXPECT_THAT(MustRead(t, tenant::PlatformScope, p).Changed, ElementsAre("updates"));
  EXPECT_THAT(MustRead(t, kPharmacy, admin, true).Changed, ElementsAre("firewall", "updates"));
  // A tenant first seen after the publish still counts it in its latest revision.
  auto late = MustRead(t, tenant::MustParse("pharmacy-c"), "");
  // The new tenant has no moves of its own, so its revision comes from the platform topics alone.
  EXPECT_EQ(RevisionOf(late.Cursor), RevisionOf(MustRead(t, kPharmacy, a).Cursor));
}

// Cursors that cannot be honoured: each gives a reset with a valid current cursor, never an error.
TEST(TrackerRead, CursorsThatCannotBeHonouredReset) {
  Tracker t;
  auto current = MustRead(t, kPharmacy, "").Cursor;
  t.Publish(kPharmacy, {"orders"});
  current = MustRead(t, kPharmacy, current).Cursor;
  const auto f = Decode(current);
  const std::string e = f.epoch;
  const std::string g = f.generation;
  const std::string r = f.revision;

  struct Case {
    std::string name;
    std::string cursor;
    bool reset;
  };
  // One topic has moved, so the current revision is 1. The generation has to match as text, and a
  // zero or sign before it resets; the revision is parsed as a number, so 0001 still counts as 1,
  // while a sign, an empty text or 18446744073709551616, one more than 64 bits can hold, does not
  // parse. The flag is read in a few fixed spellings of false, and a mixed one like fAlse is
  // refused.
  const std::vector<Case> cases = {
      {"current", current, false},
      {"empty", "", true},
      {"garbage", "not a cursor!", true},
      {"padded", Encode(e + ":" + g + ":" + r + ":false") + "=", true},
      {"three fields", Encode(e + ":" + g + ":" + r), true},
      {"five fields", Encode(e + ":" + g + ":" + r + ":false:x"), true},
      {"foreign epoch", Encode(std::string(26, 'A') + ":" + g + ":" + r + ":false"), true},
      {"generation with a leading zero", Encode(e + ":0" + g + ":" + r + ":false"), true},
      {"generation with a sign", Encode(e + ":+" + g + ":" + r + ":false"), true},
      {"other generation", Encode(e + ":" + g + "1:" + r + ":false"), true},
      {"future revision", Encode(e + ":" + g + ":" + std::to_string(RevisionOf(current) + 1) + ":false"), true},
      {"revision with a sign", Encode(e + ":" + g + ":+" + r + ":false"), true},
      {"negative revision", Encode(e + ":" + g + ":-1:false"), true},
      {"empty revision", Encode(e + ":" + g + "::false"), true},
      {"revision overflow", Encode(e + ":" + g + ":18446744073709551616:false"), true},
      {"revision with leading zeros", Encode(e + ":" + g + ":000" + r + ":false"), false},
      {"admin as 0", Encode(e + ":" + g + ":" + r + ":0"), false},
      {"admin as F", Encode(e + ":" + g + ":" + r + ":F"), false},
      {"admin as FALSE", Encode(e + ":" + g + ":" + r + ":FALSE"), false},
      {"admin as False", Encode(e + ":" + g + ":" + r + ":False"), false},
      {"admin as no", Encode(e + ":" + g + ":" + r + ":no"), true},
      {"admin as fAlse", Encode(e + ":" + g + ":" + r + ":fAlse"), true},
      {"admin as 1", Encode(e + ":" + g + ":" + r + ":1"), true},  // the other kind of read
  };
  // Leading zeros in the revision keep a cursor honoured, so only its length can refuse it. Base64
  // gives 256 symbols for 192 bytes and 258 for 193 (257 is no length base64 can have).
  auto padded = [&](std::size_t decoded_size) {
    // Measures the cursor text without extra zeros. With a generation of one digit it has
    // 26+1+1+1+1+6 = 36 bytes, so 192 needs 156 zeros. The size asked for must not be below this
    // length, or the unsigned subtraction wraps.
    const std::string fixed = e + ":" + g + ":" + r + ":false";
    std::string zeros(decoded_size - fixed.size(), '0');
    return Encode(e + ":" + g + ":" + zeros + r + ":false");
  };
  const std::string at_limit = padded(192);
  const std::string over_limit = padded(193);

  // A failed ASSERT leaves only this lambda, so the remaining cases still run, and the name tells
  // which one failed.
  auto check = [&](const std::string& name, const std::string& cursor, bool reset) {
    auto snap = t.Read(Context(), kPharmacy, cursor);
    ASSERT_TRUE(snap.has_value()) << name;
    EXPECT_EQ(snap->Reset, reset) << name;
    EXPECT_THAT(snap->Changed, IsEmpty()) << name;
    // Nothing is published between the cases, so honoured and refused cursors alike get the
    // current one back, in its usual spelling without added zeros.
    EXPECT_EQ(snap->Cursor, current) << name;
  };
  for (const auto& c : cases) check(c.name, c.cursor, c.reset);
  ASSERT_EQ(at_limit.size(), kMaxCursorLength);
  check("256 bytes", at_limit, false);
  ASSERT_GT(over_limit.size(), kMaxCursorLength);
  check("more than 256 bytes", over_limit, true);

  // An older cursor of this scope is honoured and learns what moved since.
  auto older = MustRead(t, kPharmacy, Encode(e + ":" + g + ":0:false"));
  // Epoch and generation fit and revision 0 lies before the move at 1, so this is an ordinary late
  // reader and not a reset.
  EXPECT_FALSE(older.Reset);
  EXPECT_THAT(older.Changed, ElementsAre("orders"));
}

TEST(TrackerRead, FailsOnlyForAnEndedContextOrAMissingTenantAndCreatesNoRecord) {
  Tracker t;
  auto first = MustRead(t, kPharmacy, "");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto ended = t.Read(ctx, kOther, "");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(errors::Is(ended.error(), kCanceled));
  EXPECT_FALSE(t.ReadAdministrative(ctx, kOther, first.Cursor).has_value());

  auto missing = t.Read(Context(), tenant::ID(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), store::kErrMissingTenantScope));

  // A read does not make its tenant a listener; that takes a running Wait.
  EXPECT_THAT(t.Listening(), IsEmpty());
  EXPECT_FALSE(t.AnyListening());

  // No lookup happened meanwhile: the next new record takes the very next serial as its generation.
  auto next = MustRead(t, kOther, "");
  EXPECT_EQ(strconv::ParseUint(Decode(next.Cursor).generation).value_or(0),
            strconv::ParseUint(Decode(first.Cursor).generation).value_or(0) + 1);
}

TEST(TrackerRead, DropsTheLeastRecentlyUsedRecordBeyondCapacity) {
  Tracker t;
  auto platform = MustRead(t, tenant::PlatformScope, "").Cursor;  // the oldest, but never dropped
  const auto lru = tenant::MustParse("pharmacy-lru");
  auto lru_cursor = MustRead(t, lru, "").Cursor;
  std::vector<std::string> cursors;
  // Runs from 1 to 254, which with the platform and lru records makes exactly 256, so nothing has
  // been dropped yet.
  for (std::size_t i = 1; i + 2 <= kCapacity; ++i) {
    cursors.push_back(MustRead(t, tenant::MustParse("t" + std::to_string(i)), "").Cursor);
  }
  // The first of these is older than the lru record by creation, but used since.
  const auto t1 = tenant::MustParse("t1");
  // Reading marks the record as used, which leaves the lru record as the one unused for longest.
  MustRead(t, t1, cursors[0]);
  ASSERT_EQ(cursors.size() + 2, kCapacity);

  // The 257th record, so one has to go: the lru record, as the platform scope is passed over.
  MustRead(t, tenant::MustParse("newcomer"), "");

  auto dropped = MustRead(t, lru, lru_cursor);
  EXPECT_TRUE(dropped.Reset);
  // The tenant's record was made anew under another generation, which is why its old cursor, with
  // the right epoch, can no longer be honoured.
  EXPECT_NE(Decode(dropped.Cursor).generation, Decode(lru_cursor).generation);
  EXPECT_FALSE(MustRead(t, tenant::PlatformScope, platform).Reset);
  // Re-creating the lru record dropped the next oldest, t2; t1 stays.
  EXPECT_FALSE(MustRead(t, t1, cursors[0]).Reset);
  // The loop starts at t1, so index 1 holds the cursor of t2.
  EXPECT_TRUE(MustRead(t, tenant::MustParse("t2"), cursors[1]).Reset);
}

TEST(Snapshot, JSONForm) {
  // Without changes the list is written as [], not as null and not left out.
  EXPECT_EQ(json::Marshal(Snapshot{"abc", true, {}}).value(), R"({"cursor":"abc","reset":true,"changed":[]})");
  EXPECT_EQ(json::Marshal(Snapshot{"x", false, {"locks", "orders"}}).value(),
            R"({"cursor":"x","reset":false,"changed":["locks","orders"]})");
}

TEST(Topics, Vocabulary) {
  // Adding or removing a topic means changing this number, and the one below if the topic is
  // administrative.
  EXPECT_EQ(kTopics.size(), 26u);
  int admin = 0;
  for (auto name : kTopics) {
    EXPECT_TRUE(IsTopic(name)) << name;
    admin += IsAdministrative(name) ? 1 : 0;
  }
  EXPECT_EQ(admin, 4);
  EXPECT_TRUE(IsAdministrative("recovery"));
  // Names are matched exactly, capitals included.
  EXPECT_FALSE(IsTopic("Orders"));
  EXPECT_FALSE(IsTopic("plugin"));
}

}  // namespace
}  // namespace veltrano::datachanges
