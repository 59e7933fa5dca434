/*
 * Tests the learned CA record against real sealed files in a temporary directory, and its list and
 * pool logic in memory. The fixture writes good pairs through SaveClientTrust and spoiled single
 * generations through WriteRaw, then checks which record loading picks. Expected generation
 * numbers rely on each test starting with an empty directory, where the first save writes 1 and 2.
 */
#include "server/internal/bootstrap/client_trust.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::bootstrap {
namespace {

using testing::kMasterKey;
using testing::kOtherMasterKey;

// A handful of distinct self-signed CAs, made once: key generation is slow under the sanitizers.
const std::vector<http::httptest::TestPKI>& PKIs() {
  // A local static is built on first use and then shared by all tests. Index 0 serves as the
  // pinned CA, 1 to 6 as CAs to learn.
  static const std::vector<http::httptest::TestPKI> pkis = [] {
    std::vector<http::httptest::TestPKI> v;
    for (int i = 0; i < 7; ++i) v.push_back(http::httptest::MakePKI("trust " + std::to_string(i)));
    return v;
  }();
  return pkis;
}
const std::string& CA(int i) { return PKIs()[i].ca_pem; }
const std::string& Pinned() { return CA(0); }

// The using-declarations make these members public, so that the spoiling functions can call In
// through a reference to the fixture.
class ClientTrustTest : public testing::TempDirTest {
 public:
  using TempDirTest::In;
  using TempDirTest::SetUp;
  using TempDirTest::TearDown;
  // Writes the record as the next generation; edit may spoil it after version and generation are set.
  void WriteRaw(ClientTrust record, const std::function<void(ClientTrust&)>& edit = {},
                std::string_view key = kMasterKey) {
    // The edit runs last, just before sealing, so a spoiled field is sealed properly and only the
    // check on the opened record can refuse it.
    ASSERT_FALSE(writeSealedGeneration(dir_, kClientTrustPrefix, label::kClientTrust, key, [&](std::uint64_t n) {
      record.Version = 1;
      record.Generation = n;
      if (edit) edit(record);
      return record;
    }));
  }
  ClientTrust Base() const { return ClientTrust{.Version = 1, .Installation = ServerTLSFingerprint(Pinned())}; }
  ClientTrust Learned(std::vector<std::string> cas) const {
    ClientTrust t = Base();
    t.CAs = std::move(cas);
    return t;
  }
  LoadedClientTrust Load() const {
    auto loaded = LoadClientTrust(dir_, kMasterKey, Pinned());
    EXPECT_TRUE(loaded.has_value());
    // After a failed load an empty record comes back, so the test goes on to report its own
    // mismatches instead of reading a missing value.
    return loaded.value_or(LoadedClientTrust{});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ClientTrustTest, SavesTwoCopiesAndKeepsTheNewestThreeGenerations) {
  auto first = SaveClientTrust(dir_, kMasterKey, Learned({CA(1)}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Generation, 2u);
  EXPECT_EQ(first->copies, 2);
  auto second = SaveClientTrust(dir_, kMasterKey, Learned({CA(1), CA(2)}));
  ASSERT_TRUE(second);
  // Two saves write generations 1 to 4 and only the newest three stay, so 1 is gone. The
  // zero-padded numbers make name order equal to number order.
  EXPECT_EQ(Names(), (std::vector<std::string>{"trust-00000000000000000002.sealed", "trust-00000000000000000003.sealed",
                                               "trust-00000000000000000004.sealed"}));
  LoadedClientTrust loaded = Load();
  EXPECT_FALSE(loaded.Err);
  EXPECT_EQ(loaded.Trust.Generation, 4u);
  EXPECT_EQ(loaded.Trust.CAs, (std::vector<std::string>{CA(1), CA(2)}));
  EXPECT_EQ(loaded.Trust.copies, 2);
  EXPECT_TRUE(loaded.Trust.Redundant());
}

TEST_F(ClientTrustTest, LoadingSkipsWhatIsNotReadableForThisPairing) {
  // Each case adds a spoiled generation 3 on top of a good pair, 1 and 2.
  struct Case {
    std::string name;
    std::function<void(ClientTrustTest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"another pinned CA",
       [](ClientTrustTest& t) {
         t.WriteRaw(t.Learned({CA(2)}), [](ClientTrust& r) { r.Installation = ServerTLSFingerprint(CA(3)); });
       }},
      {"another key", [](ClientTrustTest& t) { t.WriteRaw(t.Learned({CA(2)}), {}, kOtherMasterKey); }},
      {"bad seal", [](ClientTrustTest& t) { Spit(t.In("trust-00000000000000000003.sealed"), "not a sealed record"); }},
      {"five CAs",
       [](ClientTrustTest& t) {
         // Five CAs are one more than kMaxLearnedCAs, so the record is refused although each CA in
         // it is good.
         t.WriteRaw(t.Learned({CA(1), CA(2), CA(3), CA(4), CA(5)}));
       }},
      {"a leaf among the CAs", [](ClientTrustTest& t) { t.WriteRaw(t.Learned({PKIs()[2].cert_pem})); }},
      {"generation mismatch",
       [](ClientTrustTest& t) { t.WriteRaw(t.Learned({CA(2)}), [](ClientTrust& r) { r.Generation += 7; }); }},
      {"version 2", [](ClientTrustTest& t) { t.WriteRaw(t.Learned({CA(2)}), [](ClientTrust& r) { r.Version = 2; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case brings the numbering back to 1; otherwise the fixed name in
    // the bad seal case and the expected generation 2 would not hold.
    TearDown();
    SetUp();
    ASSERT_TRUE(SaveClientTrust(dir_, kMasterKey, Learned({CA(1)})));
    c.spoil(*this);
    LoadedClientTrust loaded = Load();
    EXPECT_FALSE(loaded.Err);
    EXPECT_EQ(loaded.Trust.CAs, std::vector<std::string>{CA(1)});
    EXPECT_EQ(loaded.Trust.Generation, 2u);
    // Two copies show that the spoiled generation 3 was passed over without ending the walk or
    // being counted.
    EXPECT_EQ(loaded.Trust.copies, 2);
  }
}

TEST_F(ClientTrustTest, OneLostCopyLeavesOneAndNothingReadableLeavesThePinnedCA) {
  ASSERT_TRUE(SaveClientTrust(dir_, kMasterKey, Learned({CA(1)})));
  // Overwriting the newer file of the pair makes loading fall back to generation 1, which holds
  // the same list.
  Spit(In("trust-00000000000000000002.sealed"), "damaged");
  LoadedClientTrust loaded = Load();
  EXPECT_EQ(loaded.Trust.CAs, std::vector<std::string>{CA(1)});
  EXPECT_EQ(loaded.Trust.Generation, 1u);
  EXPECT_EQ(loaded.Trust.copies, 1);
  EXPECT_FALSE(loaded.Trust.Redundant());

  Spit(In("trust-00000000000000000001.sealed"), "damaged");
  loaded = Load();
  EXPECT_FALSE(loaded.Err);
  // Generation 0 marks the base record, as the first written generation is 1.
  EXPECT_EQ(loaded.Trust.Generation, 0u);
  EXPECT_TRUE(loaded.Trust.CAs.empty());
  EXPECT_EQ(loaded.Trust.copies, 0);
  EXPECT_EQ(loaded.Trust.Installation, ServerTLSFingerprint(Pinned()));
}

TEST_F(ClientTrustTest, AMissingDirectoryHasNoGenerationsAndAnUnreadablePinIsRefused) {
  auto missing = LoadClientTrust(dir_ + "/absent", kMasterKey, Pinned());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Err);
  EXPECT_TRUE(missing->Trust.CAs.empty());
  EXPECT_EQ(LoadClientTrust(dir_, kMasterKey, "no certificate").error(), kErrProfile);
}

TEST_F(ClientTrustTest, AListingFailureGivesThePinnedCAWithTheError) {
  const std::string file = In("plain");
  Spit(file, "x");
  // A plain file given as the directory makes the listing fail. The call still succeeds and
  // carries the failure in Err, unlike a missing directory, which counts as empty.
  auto loaded = LoadClientTrust(file, kMasterKey, Pinned());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Err);
  EXPECT_TRUE(loaded->Trust.CAs.empty());
}

TEST(ClientTrustWith, EvictsTheOldestCAsThatWereNotAnnounced) {
  const ClientTrust four{.Version = 1, .Generation = 9, .CAs = {CA(1), CA(2), CA(3), CA(4)}};
  // Adding 5 to 1, 2, 3, 4 drops 1, and adding 6 then drops 2. CA 5 is announced in both calls, so
  // the second one cannot push it out.
  auto active = four.With(Pinned(), CA(5), {CA(5), CA(6)});
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->Changed);
  // The generation stays at 9 because only writing a record gives it a new number.
  EXPECT_EQ(active->Trust.Generation, 9u);
  auto pending = active->Trust.With(Pinned(), CA(6), {CA(5), CA(6)});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Trust.CAs, (std::vector<std::string>{CA(3), CA(4), CA(5), CA(6)}));

  // An announced learned CA stays even when it is the oldest.
  auto kept = four.With(Pinned(), CA(5), {CA(1), CA(5)});
  ASSERT_TRUE(kept);
  // CA 1 is announced, so the search passes over it and removes 2, the oldest one left
  // unprotected.
  EXPECT_EQ(kept->Trust.CAs, (std::vector<std::string>{CA(1), CA(3), CA(4), CA(5)}));

  // When every CA is protected the first one goes.
  auto all = four.With(Pinned(), CA(5), {CA(1), CA(2), CA(3), CA(4)});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Trust.CAs, (std::vector<std::string>{CA(2), CA(3), CA(4), CA(5)}));
}

TEST(ClientTrustWith, HeldCAsChangeNothingAndLeavesAreRefused) {
  const ClientTrust one{.Version = 1, .CAs = {CA(1)}};
  // The pinned CA counts as held without being in the list, so it is not added to it.
  for (const std::string& held : {Pinned(), CA(1)}) {
    auto same = one.With(Pinned(), held, {held});
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->Changed);
    EXPECT_EQ(same->Trust.CAs, one.CAs);
  }
  // A leaf certificate and an empty text both fail the CA check, which runs before the lookup.
  EXPECT_EQ(one.With(Pinned(), PKIs()[2].cert_pem, {}).error(), kErrProfile);
  EXPECT_EQ(one.With(Pinned(), "", {}).error(), kErrProfile);
  EXPECT_TRUE(one.Holds(Pinned(), CA(1)));
  EXPECT_FALSE(one.Holds(Pinned(), CA(2)));
  // Two empty texts must not match each other just because neither has a fingerprint.
  EXPECT_FALSE(one.Holds("", ""));
}

TEST(ClientTrustPool, HoldsThePinnedAndTheLearnedCAs) {
  const ClientTrust two{.Version = 1, .CAs = {CA(1), CA(2)}};
  auto pool = two.Pool(Pinned());
  ASSERT_TRUE(pool);
  // Three is the pinned CA plus the two learned ones.
  EXPECT_EQ((*pool)->Size(), 3u);
  const ClientTrust broken{.Version = 1, .CAs = {"not a certificate"}};
  EXPECT_EQ(broken.Pool(Pinned()).error(), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
