/*
 * Tests how pending pairing records are made, checked, stored and reloaded. A counting entropy
 * source makes generated identifiers predictable and can run dry at a chosen byte, which shows how
 * much each kind of record draws. The record tests start from a valid input or record and spoil
 * one thing at a time. The file tests work in a temporary directory and compare stored bytes
 * before and after repeated calls.
 */
#include "server/internal/bootstrap/pairing.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::kMasterKey;

// Fixed, so the exported connection files do not depend on the day the tests run.
const time::Time kNow = time::Date(2026, 6, 1);

// Counting bytes up to a budget; past it every read fails, as a short read does.
class Entropy : public rand::Source {
 public:
  explicit Entropy(std::size_t budget = 1000, std::uint8_t start = 0) : budget_(budget), next_(start) {}
  Error Read(std::span<std::uint8_t> buf) override {
    // A refused read changes neither the budget nor the counter.
    if (buf.size() > budget_) return errors::New("short read");
    budget_ -= buf.size();
    for (auto& b : buf) b = next_++;
    return Error();
  }

 private:
  std::size_t budget_;
  std::uint8_t next_;
};

// 32 equal bytes, encoded as 43 characters that end in 'E'.
const std::string kSecret = codec::Base64URLEncode(std::string(32, '\x11'));

// Only the input for a server that is not a demonstration carries an identity; a demonstration
// server would refuse it.
PairingInput Input(bool demo) {
  PairingInput in;
  in.ServerConnection = *ExportServerConnectionMode(testing::Listener(), kNow, demo);
  in.DeviceName = "Rezeptur links";
  if (!demo) {
    in.InstanceID = "inst-1";
    in.InstanceSecret = SecretText(kSecret);
  }
  return in;
}

// A demonstration record makes two reads of 48 bytes, which use up the 96 exactly. The counter
// gives 00 to 0f to the instance identifier, 10 to 2f to its secret, 30 to 3f to the device
// identifier and 40 to 5f to the bearer.
TEST(PairingPendingTest, NewRecords) {
  Entropy entropy(96);
  auto demo = NewPairingPending(Input(true), kNow, &entropy);
  ASSERT_TRUE(demo);
  EXPECT_TRUE(demo->Demo());
  EXPECT_EQ(demo->InstanceID(), "demo-000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(demo->InstanceSecret().size(), 43u);
  EXPECT_EQ(demo->DeviceID(), "303132333435363738393a3b3c3d3e3f");
  EXPECT_TRUE(pendingSecret(demo->BearerToken()));
  EXPECT_EQ(demo->record().ServerConnection, Input(true).ServerConnection);

  PairingInput supplied = Input(true);
  supplied.InstanceID = "inst-1";
  Entropy more;
  EXPECT_EQ(NewPairingPending(supplied, kNow, &more).error(), kErrProfile);
  // The first read leaves 47 bytes, one too few for the second, so no half-made record comes back.
  Entropy shortRead(95);
  EXPECT_EQ(NewPairingPending(Input(true), kNow, &shortRead).error(), kErrProfile);

  // With a supplied identity only the device part is drawn, so 48 bytes are enough.
  Entropy e2(48);
  auto tenant = NewPairingPending(Input(false), kNow, &e2);
  ASSERT_TRUE(tenant);
  EXPECT_FALSE(tenant->Demo());
  EXPECT_EQ(tenant->InstanceID(), "inst-1");
  EXPECT_EQ(tenant->InstanceSecret(), kSecret);

  struct Case {
    const char* name;
    std::function<void(PairingInput&)> change;
  } refused[] = {
      {"instance id of 65 bytes", [](PairingInput& in) { in.InstanceID = std::string(65, 'i'); }},
      {"instance id with a space", [](PairingInput& in) { in.InstanceID = "inst 1"; }},
      {"instance id with a slash", [](PairingInput& in) { in.InstanceID = "inst/1"; }},
      {"no identity", [](PairingInput& in) { in.InstanceID.clear(); }},
      {"blank name", [](PairingInput& in) { in.DeviceName = " "; }},
      {"damaged connection file", [](PairingInput& in) { in.ServerConnection += "x"; }},
  };
  // Every case gets a fresh input and ample entropy, so the refusal comes from the one change.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    PairingInput in = Input(false);
    c.change(in);
    Entropy e;
    EXPECT_EQ(NewPairingPending(in, kNow, &e).error(), kErrProfile);
  }
  // 64 bytes is the longest identifier accepted; the case above with 65 is just past it.
  PairingInput longest = Input(false);
  longest.InstanceID = std::string(64, 'i');
  Entropy e3;
  EXPECT_TRUE(NewPairingPending(longest, kNow, &e3));
  EXPECT_EQ(NewPairingPending(Input(false), time::Time(), &e3).error(), kErrProfile);
  EXPECT_EQ(NewPairingPending(Input(false), kNow, nullptr).error(), kErrProfile);
  // The authority must be valid when pairing begins.
  EXPECT_EQ(NewPairingPending(Input(false), time::Date(2040, 1, 1), &e3).error(), kErrProfile);
  EXPECT_EQ(Sprintf("%v", Input(false)), "bootstrap.PairingInput(redacted)");
  EXPECT_EQ(*json::Marshal(Input(false)), R"({"secrets":"redacted"})");
}

TEST(PairingPendingTest, SecretTextsAndRecordRules) {
  std::string spareBits = kSecret;
  // The last character holds four bits of data and two spare ones. 'E' is 000100 and 'F' is
  // 000101, so only a spare bit changes.
  spareBits.back() = kSecret.back() == 'E' ? 'F' : 'E';  // the same bytes with an unused bit set
  // The refused texts cover padding, the standard alphabet, a set spare bit, a missing character
  // and a line break inside.
  for (auto [text, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {kSecret, true},
           {kSecret + "=", false},
           {codec::Base64Encode(std::string(32, '\xfb')), false},
           {std::string(43, '+'), false},
           {std::string(43, '/'), false},
           {spareBits, false},
           {kSecret.substr(1), false},
           {kSecret.substr(0, 20) + "\n" + kSecret.substr(20), false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pendingSecret(text), ok);
  }

  Entropy e;
  // Copied, not bound by reference: the result that owns the record is gone at the end of this
  // statement.
  const pairingRecord good = NewPairingPending(Input(false), kNow, &e)->record();
  struct Case {
    const char* name;
    std::function<void(pairingRecord&)> change;
  } cases[] = {
      {"version 1", [](pairingRecord& r) { r.Version = 1; }},
      {"version 3", [](pairingRecord& r) { r.Version = 3; }},
      {"upper-case device id", [](pairingRecord& r) { r.DeviceID[0] = 'A'; }},
      {"short device id", [](pairingRecord& r) { r.DeviceID.pop_back(); }},
      {"padded bearer", [](pairingRecord& r) { r.Bearer = SecretText(std::string(r.Bearer.View()) + "="); }},
      {"connection file without members", [](pairingRecord& r) { r.ServerConnection = "{}"; }},
  };
  // The unchanged record passes, so each refusal below is due to its change.
  EXPECT_TRUE(pairingPendingFromRecord(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairingRecord r = good;
    c.change(r);
    EXPECT_EQ(pairingPendingFromRecord(r).error(), kErrProfile);
  }
}

class PairingFileTest : public testing::TempDirTest {
 protected:
  // Another start value gives another device identifier and bearer, while the instance identity
  // stays the same.
  PairingPending Make(std::uint8_t start = 0) {
    Entropy e(1000, start);
    return *NewPairingPending(Input(false), kNow, &e);
  }
  // Gives the state or the error text, so one comparison covers both outcomes.
  std::string State() {
    auto got = InspectActivation(dir_, kMasterKey, "desktop");
    return got ? got->State : got.error().Text();
  }
};

TEST_F(PairingFileTest, CreateOnceAndLoad) {
  const PairingPending p = Make();
  ASSERT_EQ(CreatePairingPending(dir_, kMasterKey, p), Error());
  EXPECT_EQ(State(), "awaiting-pairing");
  const std::string stored = Slurp(In("pairing.sealed"));
  EXPECT_EQ(pendingDigest(dir_)->bytes, SHA256(stored).bytes);

  // Storing the same record again succeeds and leaves the file's bytes as they were.
  EXPECT_EQ(CreatePairingPending(dir_, kMasterKey, p), Error());
  EXPECT_EQ(Slurp(In("pairing.sealed")), stored);
  // Also a valid record, but its device identifier begins with 07 where the stored one begins with
  // 00.
  EXPECT_EQ(CreatePairingPending(dir_, kMasterKey, Make(7)), keyvault::kErrKeyExists);
  EXPECT_EQ(Slurp(In("pairing.sealed")), stored);

  auto loaded = LoadPairingPending(dir_, kMasterKey);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->record(), p.record());
  // The authority has expired since: loading and the demo flag make no time check.
  EXPECT_EQ(loaded->CurrentServer(time::Date(2040, 1, 1)).error(), kErrProfile);
  EXPECT_TRUE(loaded->CurrentServer(kNow));
  EXPECT_FALSE(loaded->Demo());

  // A damaged attempt file holds the installation back.
  Spit(In("pairing-attempt.sealed"), "x");
  // The record itself is still stored and equal, yet creation fails because the inspection comes
  // first and its error is passed on.
  EXPECT_EQ(State(), kErrProfile.Text());
  EXPECT_EQ(CreatePairingPending(dir_, kMasterKey, p), kErrProfile);
}

TEST_F(PairingFileTest, StoredFormIsCanonical) {
  const PairingPending p = Make();
  const std::string json(documentJSON(p.record())->View());
  std::string extra = json;
  // Position 1 is just behind the opening brace.
  extra.insert(1, R"("note":"x",)");
  std::string reordered = json;
  const std::string version = R"("version":2,)";
  // Moves the version from first to last: the 12 characters go, then return before the closing
  // brace with the comma in front.
  reordered.erase(1, version.size());
  reordered.insert(reordered.size() - 1, "," + version.substr(0, version.size() - 1));
  std::string spaced = json;
  spaced.insert(1, " ");
  for (const std::string& text : {extra, reordered, spaced}) {
    SCOPED_TRACE(text.substr(0, 40));
    // Creation does not replace a file, so the one from the previous round has to go first.
    std::filesystem::remove(In("pairing.sealed"));
    // Seals the text as it stands under the right key and label, so only its form can be the
    // reason for refusal.
    auto sealed = sealJSON(kMasterKey, label::kPairingPending, kPairingJSONLimit, text);
    ASSERT_EQ(keyvault::CreateCiphertext(In("pairing.sealed"), sealed->View(), kPairingFileCap), Error());
    EXPECT_EQ(LoadPairingPending(dir_, kMasterKey).error(), kErrProfile);
  }
  // The last text, the one with a space, is still on disk, and the inspection refuses it too.
  EXPECT_EQ(State(), kErrProfile.Text());

  std::filesystem::remove(In("pairing.sealed"));
  EXPECT_EQ(LoadPairingPending(dir_, kMasterKey).error(), keyvault::kErrKeyMissing);
  EXPECT_EQ(pendingDigest(dir_).error(), keyvault::kErrKeyMissing);
  // These directories are refused before any read, hence the profile error and not the
  // missing-file one.
  for (const std::string& d : {std::string("relative"), std::string("/"), std::string("C:\\")})
    EXPECT_EQ(LoadPairingPending(d, kMasterKey).error(), kErrProfile);
  EXPECT_EQ(LoadPairingPending(dir_, kMasterKey.substr(1)).error(), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
