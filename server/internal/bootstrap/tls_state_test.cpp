/*
 * Checks how a server's TLS state is renewed, rotated, confirmed, saved and loaded, with the time
 * passed in to each step that depends on it. The tests share one listener made at a fixed
 * installation time, turn it into an initial state and place the clock relative to certificate
 * ends read from the material itself. Renewing returns a new state, so a test can branch several
 * times from the same start. The store tests write numbered generations to a temporary directory
 * and check which one a load picks once some are unusable.
 */
#include "server/internal/bootstrap/tls_state.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::bootstrap {
namespace {

using std::chrono::hours;
using testing::CountingSource;
using testing::kMasterKey;

constexpr hours kDay(24);

const time::Time kInstalled = time::Date(2026, 1, 10, 12, 0, 0);

// Built on the first call and then shared, so states made by different helpers belong to the same
// authority and installation. Validation and loading compare a state with this listener and would
// refuse one from another.
const ServerListener& Base() {
  static const ServerListener l = [] {
    CountingSource random;
    return *GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local:17483", kInstalled, &random);
  }();
  return l;
}

X509Cert Leaf(const ServerTLSMaterial& m) { return *parseLeaf(m.CertificatePEM.View()); }
X509Cert CA(const ServerTLSMaterial& m) { return *parseServerCA(m.CACertificatePEM.View()); }

// A failed renewal is recorded as a test failure and hands back the unchanged state, so the caller
// can go on. Tests that expect an error call RenewServerTLS directly.
Renewal Renew(const ServerTLSState& s, time::Time now) {
  CountingSource random;
  auto r = RenewServerTLS(s, Base(), now, &random);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Renewal{s, false};
}

// A state with a pending authority, prepared when the active one has one year and 30 days left.
ServerTLSState WithPending() {
  // 365 + 30 = 395 days is the earliest point at which a rotation is prepared; one day sooner
  // Pending would be empty and the tests that dereference it would break.
  const time::Time now = CA(Base().Material()).NotAfter() - 395 * kDay;
  return Renew(InitialServerTLS(Base()), now).State;
}

TEST(ServerTLSStateTest, LeafRenewal) {
  const ServerTLSState initial = InitialServerTLS(Base());
  EXPECT_EQ(initial.Installation, ServerTLSFingerprint(Base().CACertificatePEM.View()));
  EXPECT_EQ(initial.Installation.size(), 64u);
  const time::Time end = Leaf(initial.Active).NotAfter();

  // A leaf is replaced in its last 30 days, so 31 days before its end nothing may change.
  Renewal early = Renew(initial, end - 31 * kDay);
  EXPECT_FALSE(early.Changed);
  EXPECT_TRUE(early.State == initial);

  // The first leaf ends on 2027-01-10 12:00, so this is 2026-12-11 12:00 plus 300 ms. The expected
  // dates below are whole seconds, which shows that the fraction is dropped.
  const time::Time now = end - 30 * kDay + std::chrono::milliseconds(300);
  Renewal due = Renew(initial, now);
  ASSERT_TRUE(due.Changed);
  EXPECT_FALSE(due.State.Pending);
  EXPECT_EQ(due.State.Active.CACertificatePEM, initial.Active.CACertificatePEM);
  const X509Cert leaf = Leaf(due.State.Active);
  // The new leaf starts one day before the time of renewal and ends 365 days after it.
  EXPECT_EQ(leaf.NotBefore(), time::Date(2026, 12, 11, 12, 0, 0) - kDay);
  EXPECT_EQ(leaf.NotAfter(), time::Date(2027, 12, 11, 12, 0, 0));
  EXPECT_EQ(Certificate(due.State, Base())->LeafDER, leaf.DER());
  // Renewing again at the same time must be a no-op, or repeated checks would keep replacing the
  // leaf.
  EXPECT_FALSE(Renew(due.State, now).Changed);
  // The given state is a value: it did not change.
  EXPECT_EQ(Leaf(initial.Active).NotAfter(), end);
}

TEST(ServerTLSStateTest, RenewalDue) {
  const ServerTLSState initial = InitialServerTLS(Base());
  const time::Time caEnd = CA(initial.Active).NotAfter();
  // A leaf issued near the authority's end is cut at that end.
  const ServerTLSState cut = Renew(initial, caEnd - 100 * kDay).State;
  ASSERT_EQ(Leaf(cut.Active).NotAfter(), caEnd);
  const struct {
    const char* name;
    const ServerTLSMaterial& material;
    time::Time now;
    // The two clock-back cases differ by the authority's start, which lies between 36 and 49 hours
    // before installation. At 36 hours a new leaf can still be issued under the authority; at 49
    // hours the authority itself is not yet valid, so a new leaf would not help.
    bool due;
  } cases[] = {
      {"a fresh leaf", initial.Active, kInstalled + kDay, false},
      {"the clock back before the leaf's start", initial.Active, kInstalled - 36 * hours(1), true},
      {"the clock back before the authority's start", initial.Active, kInstalled - 49 * hours(1), false},
      {"within the threshold of the authority's end: a new leaf would not outlive it", cut.Active, caEnd - 20 * kDay,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renewalDue(Leaf(c.material), CA(c.material), c.now), c.due);
  }
  // Only Active is compared, because 20 days before the authority's end the state also carries a
  // pending authority.
  const Renewal late = Renew(cut, caEnd - 20 * kDay);
  EXPECT_EQ(late.State.Active, cut.Active) << "no leaf that ends where the current one ends";
}

TEST(ServerTLSStateTest, AuthorityRotationIsPreparedOnce) {
  const ServerTLSState initial = InitialServerTLS(Base());
  const time::Time caEnd = CA(initial.Active).NotAfter();

  Renewal before = Renew(initial, caEnd - 396 * kDay);  // the leaf is long expired: only it is renewed
  EXPECT_TRUE(before.Changed);
  EXPECT_FALSE(before.State.Pending);

  // One day later than the case above, which is exactly the boundary for preparing a successor.
  const time::Time now = caEnd - 395 * kDay;
  Renewal prepared = Renew(initial, now);
  ASSERT_TRUE(prepared.Changed);
  ASSERT_TRUE(prepared.State.Pending);
  EXPECT_NE(prepared.State.Pending->CACertificatePEM, initial.Active.CACertificatePEM);
  EXPECT_EQ(prepared.State.Installation, initial.Installation);
  EXPECT_TRUE(PendingPreparedInTime(prepared.State));
  EXPECT_TRUE(PendingValidAt(prepared.State, now, Base()));
  // A default-constructed time must not count as a moment at which the pending material is valid.
  EXPECT_FALSE(PendingValidAt(prepared.State, time::Time(), Base()));
  EXPECT_FALSE(Renew(prepared.State, now).Changed);

  // Promotion moves the pending material into Active and empties Pending; without a pending
  // authority it returns the state as it was.
  ServerTLSState promoted = PromoteServerTLS(prepared.State);
  EXPECT_EQ(promoted.Active, *prepared.State.Pending);
  EXPECT_FALSE(promoted.Pending);
  EXPECT_TRUE(PromoteServerTLS(promoted) == promoted);

  // Without an authority key a rotation is prepared at once.
  ServerTLSState keyless = initial;
  keyless.Active.CAPrivateKeyPEM = SecretBytes();
  EXPECT_TRUE(Renew(keyless, kInstalled + kDay).State.Pending);
}

TEST(ServerTLSStateTest, ClockJumpsAndTheAuthorityStart) {
  ServerTLSState s = InitialServerTLS(Base());
  const time::Time end = Leaf(s.Active).NotAfter();
  // The clock was last seen 40 days before the leaf's end and then jumps 20 days, to 20 days
  // before the end, so the leaf is due. The new leaf is dated from the last seen time, not from
  // the doubtful new one.
  s.Seen = end - 40 * kDay;
  Renewal jumped = Renew(s, s.Seen + 20 * kDay);
  ASSERT_TRUE(jumped.Changed);
  EXPECT_EQ(Leaf(jumped.State.Active).NotBefore(), s.Seen - kDay);
  // A step of 14 days from Seen is still believed, one of 20 is not. A state that has never seen a
  // time has nothing to compare with, so no clock is plausible for it.
  EXPECT_FALSE(ClockPlausible(s, s.Seen + 20 * kDay));
  EXPECT_TRUE(ClockPlausible(s, s.Seen + 14 * kDay));
  EXPECT_FALSE(ClockPlausible(InitialServerTLS(Base()), kInstalled));

  CountingSource random;
  // One second before the authority's start no leaf can be issued, and this has its own error. A
  // missing profile or random source shares kErrProfile.
  const time::Time early = CA(s.Active).NotBefore() - std::chrono::seconds(1);
  EXPECT_EQ(RenewServerTLS(s, Base(), early, &random).error(), kErrClockBeforeCA);
  EXPECT_EQ(RenewServerTLS(s, std::nullopt, kInstalled, &random).error(), kErrProfile);
  EXPECT_EQ(RenewServerTLS(s, Base(), kInstalled, nullptr).error(), kErrProfile);
}

TEST(ServerTLSStateTest, Observe) {
  const ServerTLSState plain = InitialServerTLS(Base());
  // The 700 ms check that Seen is kept in whole seconds.
  const time::Time t = kInstalled + 10 * kDay + std::chrono::milliseconds(700);
  EXPECT_EQ(Observe(plain, t).Seen, kInstalled + 10 * kDay);
  ServerTLSState seen = Observe(plain, t);
  EXPECT_EQ(Observe(seen, t - 5 * kDay).Seen, t - 5 * kDay - std::chrono::milliseconds(700));  // nothing pending

  ServerTLSState pending = WithPending();
  const time::Time activeEnd = Leaf(pending.Active).NotAfter();
  // 60 days before the leaf's end, a 20-day jump exceeds the plausible step but leaves 40 days of
  // validity, so it is accepted. A jump of 61 days passes the end and leaves Seen alone.
  pending.Seen = activeEnd - 60 * kDay;
  EXPECT_EQ(Observe(pending, pending.Seen - kDay).Seen, pending.Seen);                   // never back
  EXPECT_EQ(Observe(pending, pending.Seen + 14 * kDay).Seen, pending.Seen + 14 * kDay);  // plausible step
  EXPECT_EQ(Observe(pending, pending.Seen + 20 * kDay).Seen, pending.Seen + 20 * kDay);  // leaf still valid
  EXPECT_EQ(Observe(pending, activeEnd + kDay).Seen, pending.Seen);                      // past the leaf
}

TEST(ServerTLSStateTest, Acknowledge) {
  const ServerTLSState s = WithPending();
  const std::string pendingPrint = ServerTLSFingerprint(s.Pending->CACertificatePEM.View());
  const std::string key = ServerTLSDeviceKey("dev-1", 3);
  EXPECT_EQ(key, "dev-1/3");

  // Three confirmations that change nothing: one for the installed authority instead of the
  // pending one, one with an empty device key, and one when no authority is pending.
  EXPECT_TRUE(*Acknowledge(s, key, s.Installation) == s);
  EXPECT_TRUE(*Acknowledge(s, "", pendingPrint) == s);
  EXPECT_TRUE(*Acknowledge(InitialServerTLS(Base()), key, pendingPrint) == InitialServerTLS(Base()));

  // The second confirmation from the same device must not add a second entry.
  ServerTLSState once = *Acknowledge(*Acknowledge(s, key, pendingPrint), key, pendingPrint);
  EXPECT_EQ(once.Acknowledged, std::vector<std::string>{key});
  EXPECT_TRUE(AcknowledgedBy(once, key));
  EXPECT_FALSE(AcknowledgedBy(once, "dev-1/4"));

  // 256 confirmations fill the list. A further device is refused, but one already listed still
  // succeeds, because it adds nothing.
  ServerTLSState full = s;
  for (int i = 0; i < 256; ++i) full = *Acknowledge(full, ServerTLSDeviceKey("dev", i), pendingPrint);
  EXPECT_EQ(full.Acknowledged.size(), 256u);
  EXPECT_EQ(full.validate(Base()), Error());
  EXPECT_EQ(Acknowledge(full, "dev/999", pendingPrint).error(), kErrTooManyConfirmations);
  EXPECT_TRUE(*Acknowledge(full, "dev/5", pendingPrint) == full);
  EXPECT_TRUE(PromoteServerTLS(full).Acknowledged.empty());
}

class ServerTLSStoreTest : public testing::TempDirTest {
 protected:
  // Writes past the validation that SaveServerTLS does, so that a test can store a state which is
  // sealed correctly but inconsistent. Without a given generation the state carries the number it
  // is stored under.
  void WriteRaw(const ServerTLSState& s, std::optional<std::uint64_t> generation = std::nullopt) {
    ASSERT_EQ(writeSealedGeneration(dir_, kTLSStatePrefix, label::kServerTLSState, kMasterKey,
                                    [&](std::uint64_t n) {
                                      ServerTLSState stored = s;
                                      stored.Generation = generation.value_or(n);
                                      return stored;
                                    }),
              Error());
  }
  // The file stays under its generation number but can no longer be opened as a sealed state.
  void Damage(std::uint64_t n) { Spit(In(sealedGenerationName(kTLSStatePrefix, n)), "VTE2:damaged"); }
  LoadedServerTLS Load() { return LoadServerTLS(dir_, kMasterKey, Base()); }
};

TEST_F(ServerTLSStoreTest, LoadFromTheNewestUsableGeneration) {
  const ServerTLSState initial = InitialServerTLS(Base());
  LoadedServerTLS none = Load();
  EXPECT_EQ(none.Err, Error());
  EXPECT_TRUE(none.Unusable.empty());
  EXPECT_TRUE(none.State == initial);

  // The two saves become generations 1 and 2 and differ in Pending, so the test can tell which one
  // was loaded.
  const ServerTLSState renewed = Renew(initial, Leaf(initial.Active).NotAfter() - 10 * kDay).State;
  ASSERT_EQ(SaveServerTLS(dir_, kMasterKey, Base(), renewed), Error());
  ASSERT_EQ(SaveServerTLS(dir_, kMasterKey, Base(), WithPending()), Error());
  LoadedServerTLS newest = Load();
  EXPECT_TRUE(newest.Unusable.empty());
  EXPECT_EQ(newest.State.Generation, 2u);
  EXPECT_TRUE(newest.State.Pending);

  Damage(2);
  LoadedServerTLS older = Load();
  EXPECT_EQ(older.Unusable, std::vector<std::uint64_t>{2});
  EXPECT_EQ(older.State.Generation, 1u);
  EXPECT_EQ(older.State.Active, renewed.Active);

  // With both generations damaged the load falls back to the initial state without an error and
  // lists the unusable numbers, newest first.
  Damage(1);
  LoadedServerTLS all = Load();
  EXPECT_EQ(all.Unusable, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_TRUE(all.State == initial);
  EXPECT_EQ(LoadServerTLS(dir_, kMasterKey, std::nullopt).Err, kErrProfile);
}

TEST_F(ServerTLSStoreTest, InconsistentGenerationsAreSkipped) {
  ServerTLSState s = InitialServerTLS(Base());
  WriteRaw(s, 7);  // generation 1 claiming number 7
  // A state for another installation: the fingerprint has the right length but belongs to a
  // different authority.
  ServerTLSState foreign = s;
  foreign.Installation = std::string(64, 'a');
  WriteRaw(foreign);
  // Confirmations refer to a pending authority, so a list without one is invalid.
  ServerTLSState acknowledged = s;
  acknowledged.Acknowledged = {"dev/1"};
  EXPECT_EQ(acknowledged.validate(Base()), kErrProfile);
  WriteRaw(acknowledged);
  ServerTLSState keylessPending = WithPending();
  keylessPending.Pending->CAPrivateKeyPEM = SecretBytes();
  EXPECT_EQ(keylessPending.validate(Base()), kErrProfile);

  LoadedServerTLS got = Load();
  EXPECT_EQ(got.Unusable, (std::vector<std::uint64_t>{3, 2, 1}));
  // Generation 0 marks a state derived from the listener rather than read from a file.
  EXPECT_EQ(got.State.Generation, 0u);
  EXPECT_TRUE(got.State == s);

  // Saving applies the same rules as loading, so a state that a later start would skip is never
  // written.
  EXPECT_EQ(SaveServerTLS(dir_, kMasterKey, Base(), foreign), kErrProfile);
  EXPECT_EQ(SaveServerTLS(dir_, kMasterKey, Base(), acknowledged), kErrProfile);
  EXPECT_EQ(SaveServerTLS(dir_, kMasterKey, Base(), keylessPending), kErrProfile);
  EXPECT_EQ(SaveServerTLS(dir_, kMasterKey, std::nullopt, s), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
