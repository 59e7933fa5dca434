/*
 * Pins down the text form of candidate ids, the edges of their live window, the rules for names
 * and identifiers, and the JSON and redacted forms of the records. A predictable byte source makes
 * the ids exact, and one fixed expiry serves the id, liveness and record tests. The refusal cases
 * compare against the package's single error or expect false.
 */
#include "server/internal/networksetup/networksetup.h"

#include <gtest/gtest.h>

namespace veltrano::networksetup {
namespace {

// Counts upwards from the given byte and keeps counting across reads, so a second id from the same
// source has different digits. With fail set, it returns an error and leaves the buffer untouched.
class Bytes : public rand::Source {
 public:
  explicit Bytes(std::uint8_t v, bool fail = false) : v_(v), fail_(fail) {}
  Error Read(std::span<std::uint8_t> buf) override {
    if (fail_) return errors::New("no entropy");
    for (auto& b : buf) b = v_++;
    return Error();
  }

 private:
  std::uint8_t v_;
  bool fail_;
};

// This is 1772367000 seconds since 1970, the number expected inside the ids below.
const time::Time kExpiry = time::Date(2026, 3, 1, 12, 10, 0);

TEST(CandidateIDTest, RoundTripAndRefusals) {
  Bytes random(0xa0);
  auto id = NewCandidateID(kExpiry, &random);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "v2.1772367000.a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(*CandidateExpiry(*id), kExpiry);
  // The last permitted second has 12 digits, giving 2 + 1 + 12 + 1 + 32 = 48 characters, which
  // fits the limit of 49.
  EXPECT_LE(NewCandidateID(time::Date(9999, 12, 31, 23, 59, 59), &random)->size(), kMaxCandidateID);

  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  // The entries cover upper-case hex, a leading zero, another version word, 31 digits, a plus
  // sign, second zero, the year 10000, a third dot and a letter outside hex. The last two are
  // longer than 49 characters and are refused before their parts are examined.
  for (const std::string& bad : std::vector<std::string>{
           "v2.1772367000.A0A1A2A3A4A5A6A7A8A9AAABACADAEAF",
           "v2.01772367000." + hex,
           "v3.1772367000." + hex,
           "v2.1772367000." + hex.substr(1),
           "v2.+1772367000." + hex,
           "v2.0." + hex,
           "v2.253402300800." + hex,  // year 10000
           "v2.1772367000." + hex + ".x",
           "v2.1772367000.a0a1a2a3a4a5a6a7a8a9aaabacadaeag",
           "v2.1772367000." + std::string(64, 'a'),
           "v2.17723670000000000000000000000000000." + hex,
       }) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CandidateExpiry(bad).error(), kErrInvalidMessage);
  }
  // Covers a fraction of a second, the two sides of the lower bound that are not positive, and the
  // first second past the upper bound.
  for (time::Time t : {kExpiry.Add(std::chrono::milliseconds(500)), time::Time::FromUnix(0), time::Time::FromUnix(-5),
                       time::Date(10000, 1, 1)})
    EXPECT_EQ(NewCandidateID(t, &random).error(), kErrInvalidMessage);
  EXPECT_EQ(NewCandidateID(kExpiry, nullptr).error(), kErrInvalidMessage);
  Bytes failing(0, true);
  EXPECT_EQ(NewCandidateID(kExpiry, &failing).error(), kErrInvalidMessage);
}

TEST(CandidateIDTest, Liveness) {
  Bytes random(1);
  const std::string id = *NewCandidateID(kExpiry, &random);
  using std::chrono::minutes, std::chrono::seconds;
  // With expiry at 12:10:00, the window opens exactly at 12:00:00 and is already closed at
  // 12:10:00; one second before the opening is too early.
  EXPECT_TRUE(CandidateLive(id, kExpiry - minutes(10)));
  EXPECT_TRUE(CandidateLive(id, kExpiry - seconds(1)));
  EXPECT_FALSE(CandidateLive(id, kExpiry));
  EXPECT_FALSE(CandidateLive(id, kExpiry - minutes(10) - seconds(1)));
  // A zero time counts as no clock reading, and an id that cannot be parsed is not live at any
  // time.
  EXPECT_FALSE(CandidateLive(id, time::Time()));
  EXPECT_FALSE(CandidateLive("v2.x.y", kExpiry));
}

TEST(NetworkSetupRulesTest, TenantsIdentifiersAndNames) {
  EXPECT_TRUE(ParseServerTenant("demo")->IsDemo());
  EXPECT_EQ(ParseServerTenant("apotheke-am-markt")->String(), "apotheke-am-markt");
  // The word "demo" is matched with its case, so "Demo" falls through to the tenant rules and is
  // refused there.
  for (const char* bad : {"Demo", "", "__platform__"}) EXPECT_EQ(ParseServerTenant(bad).error(), kErrInvalidMessage);

  EXPECT_TRUE(ValidIdentifier("Ab9._:-z"));
  EXPECT_TRUE(ValidIdentifier(std::string(128, 'x')));
  for (const std::string& bad : {std::string(129, 'x'), std::string("a/b"), std::string("a b"), std::string()})
    EXPECT_FALSE(ValidIdentifier(bad));

  // The names sit on both sides of the 160-byte limit and include a tab, U+0085 as two bytes, DEL,
  // blank text and a byte that is invalid in UTF-8. The umlaut shows that text beyond ASCII is
  // accepted.
  struct Case {
    std::string name;
    bool ok;
  } names[] = {
      {std::string(160, 'n'), true},
      {std::string(161, 'n'), false},
      {"Waage\tlinks", false},
      {"Waage \xc2\x85", false},
      {"Kasse Gr\xc3\xbcn", true},
      {"   ", false},
      {"", false},
      {"bad \xff", false},
      {"del \x7f", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidDeviceName(c.name), c.ok);
  }

  Device d{"dev-1", std::string(64, 'i'), "Rezeptur"};
  EXPECT_EQ(d.Validate(), Error());
  // At 65 bytes the instance id still passes the general identifier rule, so the refusal comes
  // from its own limit of 64.
  d.InstanceID += "i";
  EXPECT_TRUE(ValidIdentifier(d.InstanceID));
  EXPECT_EQ(d.Validate(), kErrInvalidMessage);
}

TEST(NetworkSetupRecordsTest, MemberOrderAndRedaction) {
  EnrollmentRequest req;
  req.CandidateID = "v2.1.x";
  req.PollSecret = "poll";
  req.Bearer = "bearer";
  req.InstanceSecret = "inst";
  req.Device = Device{"dev", "ins", "Name"};
  req.User.Email = "a@b.de";
  req.User.Password = "pw";
  // Comparing the whole text fixes the member order as well. The user's code is empty and
  // therefore absent.
  EXPECT_EQ(*json::Marshal(req),
            R"({"candidateId":"v2.1.x","pollSecret":"poll","bearer":"bearer","instanceSecret":"inst",)"
            R"("device":{"id":"dev","instanceId":"ins","name":"Name"},"user":{"email":"a@b.de","password":"pw"}})");
  // Formatting and logging take separate paths, String and LogValue, so both are checked for
  // leaving out the field values.
  EXPECT_EQ(Sprintf("%v", req), "networksetup.EnrollmentRequest(redacted)");
  EXPECT_EQ(Sprintf("%v", PollRequest{}), "networksetup.PollRequest(redacted)");
  EXPECT_EQ(Sprintf("%v", req.User), "networksetup.UserCredentials(redacted)");
  EXPECT_EQ(log::Value::Of(req).Resolve().AsString(), "[redacted]");

  // 700000000 nanoseconds are written as ".7", while a time on a whole second has no fraction.
  CandidateWindow w{time::Date(2026, 3, 1, 12, 0, 0, 700000000), kExpiry};
  EXPECT_EQ(*json::Marshal(w), R"({"serverTime":"2026-03-01T12:00:00.7Z","expiresAt":"2026-03-01T12:10:00Z"})");
  Candidate c;
  c.ID = "id";
  c.ExpiresAt = kExpiry;
  // Unlike the user's code above, empty strings and false flags are written out here.
  EXPECT_EQ(*json::Marshal(c), R"({"id":"id","pharmacyId":"","pharmacyName":"","userId":"","deviceId":"",)"
                               R"("instanceId":"","name":"","expiresAt":"2026-03-01T12:10:00Z","approved":false,)"
                               R"("consumed":false})");
}

}  // namespace
}  // namespace veltrano::networksetup
