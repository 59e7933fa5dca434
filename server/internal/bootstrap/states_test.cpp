// The pairing states of a workstation's bootstrap directory, each reached through the real operations
// (and the stops in between through writes that stop), and the inspection's answer to each.
#include <filesystem>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/discard.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testpairing.h"
#include "server/internal/bootstrap/testvault.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::kErrStopped;
using testing::kGeneration;
using testing::kMasterKey;
using testing::StopAfter;

// Pend to Commit stand in the order in which Through replays them; Decide and Resume are the two
// halves of a discard. A failing row's trace shows the step as its number in this list.
enum class Op {
  Pend,
  Initialize,
  Open,
  RecordCandidate,
  Prepare,
  Commit,
  Decide,
  Resume,
  // Files no operation writes.
  ReservedFile,
  EmptyReservedFile,
  ForeignRuntime,
  ForeignTenantProgress,
  EarlierMarker,
  ForeignActivation,
  RemoveAttempt,
  StandaloneActivation,
};

// With stopAfter 1 the first write goes through and the second is stopped; 0 stops the very first
// one.
struct Step {
  Op op;
  int stopAfter = -1;  // the writes that go through before the program stops; -1: no stop
};

// want holds either kind of answer because the test compares both as text. profile says whether
// the answer must carry a profile, and is checked only when the inspection succeeds.
struct Row {
  const char* name;
  std::vector<Step> steps;
  std::string want;  // a state, or the error's text
  bool profile = false;
  std::string_view role = "desktop";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Defined ahead of kRows, whose initialisers copy it; objects in one source file are initialised
// in the order of their definitions.
const std::string kRefused = kErrProfile.Text();

// Drops the value, so that operations returning a Result can share the plain Error comparison.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class PairingStateTest : public testing::PairingTest, public ::testing::WithParamInterface<Row> {
 protected:
  void Run(const Step& step) {
    // The stop lives only as long as this call, so each step of a row has its own count of writes.
    std::optional<StopAfter> stop;
    if (step.stopAfter >= 0) stop.emplace(step.stopAfter);
    const Error err = Do(step.op);
    if (stop) {
      // Without this check, a step with fewer writes than expected would finish and the row would
      // examine a later state than its name says.
      EXPECT_TRUE(stop->Stopped()) << "the step finished before its stop";
      EXPECT_EQ(err, kErrStopped);
    } else {
      EXPECT_EQ(err, Error());
    }
  }

  // Runs the operation on the fixture's directory. Several cases build on files from earlier
  // steps, so the order within a row matters.
  Error Do(Op op) {
    switch (op) {
      case Op::Pend: return Pend();
      case Op::Initialize: return Initialize();
      case Op::Open: return ErrorOf(CreatePairingAttempt(dir_, kMasterKey, &entropy_, testing::Window(testing::kNow)));
      case Op::RecordCandidate: return RecordCandidate();
      case Op::Prepare: return Prepare();
      case Op::Commit: return Commit();
      case Op::Decide: return DecidePairingDiscard(dir_, kMasterKey);
      case Op::Resume: return ErrorOf(ResumePairingDiscard(dir_, kMasterKey));
      // Plain text under a reserved name, not a sealed document; the next case makes the file
      // empty, so that mere presence is tested too.
      case Op::ReservedFile: Spit(In(kPairingCandidateFileName), "x"); return Error();
      case Op::EmptyReservedFile: Spit(In(kPairingCandidateFileName), ""); return Error();
      case Op::ForeignRuntime: return CreateFile(In("runtime.sealed"), kMasterKey, testing::DesktopProfile());
      case Op::ForeignTenantProgress: {
        // Starts from the progress derived from the recorded candidate, so a candidate must exist
        // and the tenant is the deliberate mismatch.
        auto progress = pairingCandidateProgress(dir_, kMasterKey);
        if (!progress) return progress.error();
        progress->Generation = kGeneration;
        progress->Tenant = "andere-apotheke";
        return Seal(kNetworkActivationFileName, std::string(label::kProgressFamilyPrefix) + "network-activation.sealed",
                    *progress);
      }
      case Op::EarlierMarker: {
        // Reads the digest of the current pending file, so Pend must have run before this step.
        Digest earlier = *pendingDigest(dir_);
        // Flipping one bit guarantees a digest that differs from the current one, while the marker
        // itself is sealed under its proper label.
        earlier.bytes[31] ^= 0x80;
        return Seal(kDiscardFileName, attemptLabel(kDiscardFileName), pairingDiscard{1, earlier});
      }
      case Op::ForeignActivation: {
        // Sealed with the right key and role but over different runtime bytes, so the mismatch
        // lies in what the activation refers to.
        auto sealed = sealActivation(kMasterKey, "desktop", "other runtime bytes");
        return sealed ? keyvault::CreateCiphertext(In(kActivationFileName), sealed->View(), kActivationFileCap)
                      : sealed.error();
      }
      case Op::RemoveAttempt: return keyvault::RemoveCiphertext(In(kAttemptFileName));
      // Runs the two activation steps without any pairing, which leads to an active state with no
      // attempt beside it.
      case Op::StandaloneActivation: {
        if (Error err = PrepareActivation(dir_, kMasterKey, testing::DesktopProfile())) return err;
        return CommitActivation(dir_, kMasterKey, "desktop");
      }
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return errors::New("unknown step");
  }

  // Creates a properly sealed file, so that a refusal comes from the record's content and not from
  // a failed decryption. The label must be the one under which the file's reader opens it.
  template <class T>
  Error Seal(std::string_view name, const std::string& label, const T& record) {
    auto sealed = sealDocument(kMasterKey, label, kAttemptJSONLimit, record);
    return sealed ? keyvault::CreateCiphertext(In(name), sealed->View(), kAttemptFileCap) : sealed.error();
  }
};

// Through(Op::Open) gives Pend, Initialize, Open, and more is appended after that. An operation
// that is not in the order, such as Decide, would match nothing and give all six steps.
std::vector<Step> Through(Op last, std::vector<Step> more = {}) {
  const Op order[] = {Op::Pend, Op::Initialize, Op::Open, Op::RecordCandidate, Op::Prepare, Op::Commit};
  std::vector<Step> steps;
  for (Op op : order) {
    steps.push_back({op});
    if (op == last) break;
  }
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The S rows follow a pairing from an empty directory to an active one and then through a discard,
// where Resume stopped after 1, 2 and 3 writes shows each intermediate set of files. The remaining
// rows mostly combine files that do not belong together and expect a refusal; the last one is a
// valid activation without a pairing.
const Row kRows[] = {
    {"S0_unpaired", {}, "awaiting-choice"},
    {"S1_pending_recorded", Through(Op::Pend), "awaiting-pairing"},
    {"S2_attempt_incomplete", {{Op::Pend}, {Op::Initialize, 1}}, "awaiting-pairing"},
    {"S3_attempt_initialised", Through(Op::Initialize), "awaiting-pairing"},
    {"S4_attempt_open", Through(Op::Open), "awaiting-pairing"},
    {"S5_candidate_recorded", Through(Op::RecordCandidate), "awaiting-pairing"},
    {"S6_progress_only", Through(Op::RecordCandidate, {{Op::Prepare, 1}}), "awaiting-pairing"},
    {"S7_profile_prepared", Through(Op::Prepare), "awaiting-pairing", true},
    {"S8_active", Through(Op::Commit), "active", true},
    {"S9_discard_after_initialisation", Through(Op::Initialize, {{Op::Decide}}), "awaiting-pairing"},
    {"S9_discard_decided", Through(Op::Open, {{Op::Decide}}), "awaiting-pairing"},
    {"S9_owner_removed", Through(Op::Open, {{Op::Decide}, {Op::Resume, 1}}), "awaiting-pairing"},
    {"S9_attempt_removed", Through(Op::Open, {{Op::Decide}, {Op::Resume, 2}}), "awaiting-pairing"},
    {"S9_only_the_marker", Through(Op::Open, {{Op::Decide}, {Op::Resume, 3}}), "awaiting-pairing"},
    {"S9_finished", Through(Op::Open, {{Op::Decide}, {Op::Resume}}), "awaiting-choice"},

    {"reserved_name_with_content", Through(Op::Open, {{Op::ReservedFile}}), kRefused},
    {"reserved_name_empty", Through(Op::Commit, {{Op::EmptyReservedFile}}), kRefused},
    {"reserved_name_alone", {{Op::ReservedFile}}, kRefused},
    {"runtime_beside_pending_without_progress", Through(Op::Pend, {{Op::ForeignRuntime}}), kRefused},
    {"runtime_of_another_device_token", Through(Op::RecordCandidate, {{Op::Prepare, 1}, {Op::ForeignRuntime}}),
     kRefused},
    {"progress_of_another_tenant", Through(Op::RecordCandidate, {{Op::ForeignTenantProgress}}), kRefused},
    {"activation_over_other_bytes", Through(Op::Prepare, {{Op::ForeignActivation}}), kRefused},
    {"active_without_its_attempt", Through(Op::Commit, {{Op::RemoveAttempt}}), kRefused},
    {"marker_of_an_earlier_pending_file", Through(Op::Open, {{Op::EarlierMarker}}), kRefused},
    {"marker_beside_a_runtime_profile", Through(Op::Open, {{Op::Decide}, {Op::ForeignRuntime}}), kRefused},
    {"pairing_files_for_the_server", Through(Op::Open), kRefused, false, "server"},
    {"discard_for_the_server", Through(Op::Open, {{Op::Decide}}), kRefused, false, "server"},
    {"runtime_and_activation_only", {{Op::StandaloneActivation}}, "active", true},
};

TEST_P(PairingStateTest, Inspection) {
  const Row& row = GetParam();
  for (const Step& step : row.steps) {
    // Shows the number of the failing step, as several steps of a row can run the same checks.
    SCOPED_TRACE(static_cast<int>(step.op));
    Run(step);
  }
  auto got = InspectActivation(dir_, kMasterKey, row.role);
  // State and error text share one comparison, so an unexpected refusal shows up as its message
  // beside the wanted state.
  EXPECT_EQ(got ? got->State : got.error().Text(), row.want);
  if (got) {
    EXPECT_EQ(got->Profile.has_value(), row.profile);
  }
}

// GoogleTest requires unique names made of letters, digits and underscores here, so the row names
// must keep to that.
INSTANTIATE_TEST_SUITE_P(States, PairingStateTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class PairingStopTest : public testing::PairingTest {
 protected:
  // The pairing client's action: the resume steps first, then whatever the files still lack.
  Error Pair() {
    // An interrupted discard is finished before anything new is written, and a missing owner is
    // completed before the attempt is loaded, which would otherwise fail.
    if (auto resumed = ResumePairingDiscard(dir_, kMasterKey); !resumed) return resumed.error();
    if (auto resumed = ResumePairingAttemptOwner(dir_, kMasterKey); !resumed) return resumed.error();
    auto state = InspectActivation(dir_, kMasterKey, "desktop");
    if (!state) return state.error();
    // A completed pairing ends here, so a rerun does not start another one.
    if (state->State == kStateActive) return Error();
    if (Error err = Pend()) return err;
    auto attempt = LoadPairingAttempt(dir_, kMasterKey);
    // Only an absent attempt is initialised. Any other load error is returned below, so an
    // unreadable attempt is not replaced.
    if (!attempt && errors::Is(attempt.error(), keyvault::kErrKeyMissing)) {
      if (Error err = Initialize()) return err;
      attempt = LoadPairingAttempt(dir_, kMasterKey);
    }
    if (!attempt) return attempt.error();
    // An empty candidate identifier marks an attempt that was initialised but not yet opened.
    if (attempt->CandidateID().empty()) {
      auto opened = CreatePairingAttempt(dir_, kMasterKey, &entropy_, testing::Window(testing::kNow));
      if (!opened) return opened.error();
      // The opened attempt replaces the loaded one, so the candidate check below looks at the
      // current record.
      attempt = std::move(opened);
    }
    if (!attempt->Candidate())
      if (Error err = RecordCandidate()) return err;
    // Called whatever an earlier run already wrote, so both steps must accept their own finished
    // or half-finished files.
    if (Error err = Prepare()) return err;
    return Commit();
  }

  // Runs action with a stop after each number of writes in turn; after every stop the inspection must
  // answer `during` and a rerun of action without stops must end in `after`.
  template <class Setup, class Action, class Check>
  void EveryStop(Setup setup, Action action, std::string_view during, std::string_view after, Check check) {
    // The bound only guards against an action that never completes; the normal way out is the
    // round whose stop is not reached. An action with three writes stops for n = 0, 1 and 2 and
    // finishes at n = 3.
    for (int n = 0; n < 20; ++n) {
      SCOPED_TRACE(n);
      // Each round starts from an empty directory, and setup runs before the stop exists, so its
      // writes do not use up the count.
      Wipe();
      setup();
      {
        // The inner scope ends the stop before the inspection and the rerun, which must write
        // freely.
        StopAfter stop(n);
        const Error err = action();
        if (!stop.Stopped()) {
          EXPECT_EQ(err, Error());
          // Finishing at n = 0 would mean that no write was attempted and no stop was tested.
          EXPECT_GT(n, 0) << "the action wrote nothing";
          // Returns with the finished action's files in place; the tests continue from them after
          // this call.
          return;
        }
        EXPECT_EQ(err, kErrStopped);
      }
      // Checked before the rerun, because this is the state a restarted program finds.
      EXPECT_EQ(State(), during);
      check(n);
      ASSERT_EQ(action(), Error());
      EXPECT_EQ(State(), after);
    }
    ADD_FAILURE() << "the action never finished";
  }
};

TEST_F(PairingStopTest, APairingSurvivesAStopAtEveryWrite) {
  // From the pending record on: a stop before that one write leaves nothing.
  EveryStop([&] { ASSERT_EQ(Pend(), Error()); }, [&] { return Pair(); }, "awaiting-pairing", "active",
            [&](int) {
              // Once the progress file is written, the identity the workstation activates for is known.
              auto identity = LoadNetworkActivationIdentity(dir_, kMasterKey);
              // The file's presence decides the expectation, so the check needs no knowledge of
              // which write creates it.
              if (std::filesystem::exists(In(kNetworkActivationFileName))) {
                ASSERT_TRUE(identity) << identity.error().Text();
                EXPECT_EQ(identity->EnrollmentGeneration, kGeneration);
              } else {
                EXPECT_FALSE(identity);
              }
            });
  // Done once is done: repeating the activation steps writes nothing.
  const std::string runtime = Slurp(In("runtime.sealed"));
  const std::string activation = Slurp(In(kActivationFileName));
  // The last round above ran to its end, so both steps meet a completed pairing here and must
  // succeed without changing the bytes.
  ASSERT_EQ(Prepare(), Error());
  ASSERT_EQ(Commit(), Error());
  EXPECT_EQ(Slurp(In("runtime.sealed")), runtime);
  EXPECT_EQ(Slurp(In(kActivationFileName)), activation);
}

TEST_F(PairingStopTest, TheActivationStepsCompleteWhatAStopLeft) {
  const auto toCandidate = [&] {
    ASSERT_EQ(Pend(), Error());
    ASSERT_EQ(Initialize(), Error());
    ASSERT_EQ(ErrorOf(CreatePairingAttempt(dir_, kMasterKey, &entropy_, testing::Window(testing::kNow))), Error());
    ASSERT_EQ(RecordCandidate(), Error());
  };
  // The state is the same before and after Prepare, because preparing alone does not activate; the
  // Commit that follows shows that the prepared files suffice.
  EveryStop(
      toCandidate, [&] { return Prepare(); }, "awaiting-pairing", "awaiting-pairing", [](int) {});
  EXPECT_EQ(Commit(), Error());

  const auto prepared = [&] {
    toCandidate();
    ASSERT_EQ(Prepare(), Error());
  };
  EveryStop(
      prepared, [&] { return Commit(); }, "awaiting-pairing", "active", [](int) {});
}

TEST_F(PairingStopTest, TheInitialisationIsCompletedByTheOwnerResume) {
  ASSERT_EQ(Pend(), Error());
  {
    // The first write of the initialisation goes through and the second does not, which leaves an
    // attempt that cannot be loaded yet.
    StopAfter stop(1);
    EXPECT_EQ(Initialize(), kErrStopped);
  }
  EXPECT_EQ(LoadPairingAttempt(dir_, kMasterKey).error(), kErrProfile);
  // True means that something was completed. The second call further down gives false, since
  // nothing is left to do.
  EXPECT_EQ(*ResumePairingAttemptOwner(dir_, kMasterKey), true);
  EXPECT_TRUE(LoadPairingAttempt(dir_, kMasterKey));
  EXPECT_EQ(*ResumePairingAttemptOwner(dir_, kMasterKey), false);
}

TEST_F(PairingStopTest, ADiscardSurvivesAStopAtEveryRemoval) {
  const auto open = [&] {
    ASSERT_EQ(Pend(), Error());
    ASSERT_EQ(Initialize(), Error());
    ASSERT_EQ(ErrorOf(CreatePairingAttempt(dir_, kMasterKey, &entropy_, testing::Window(testing::kNow))), Error());
  };
  // A decision that stops records nothing: the pairing stays as it was.
  EveryStop(
      open, [&] { return DecidePairingDiscard(dir_, kMasterKey); }, "awaiting-pairing", "awaiting-pairing",
      [&](int) { EXPECT_EQ(*ResumePairingDiscard(dir_, kMasterKey), false); });

  const auto decided = [&] {
    open();
    ASSERT_EQ(DecidePairingDiscard(dir_, kMasterKey), Error());
  };
  // Turns "nothing to resume" into an error. The rerun after each stop therefore succeeds only if
  // the discard is still recorded, so the marker has to outlast the other removals.
  const auto resume = [&] {
    auto resumed = ResumePairingDiscard(dir_, kMasterKey);
    if (!resumed) return resumed.error();
    return *resumed ? Error() : errors::New("no discard was in progress");
  };
  EveryStop(decided, resume, "awaiting-pairing", "awaiting-choice", [](int) {});
  // The final round finished without a stop, so the pending record, the attempt's files and the
  // marker must all be gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace veltrano::bootstrap
