/*
 * Pins down which scale-control records count as valid and how they look as JSON. The validity
 * tests walk tables in which each row holds a record and the expected verdict, so a changed rule
 * shows up as a failing row. Snapshot rows start from one settled reading and change just what
 * their name mentions. The last test compares the exact text of the small records and parses the
 * texts back to equal records.
 */
#include "server/internal/scalecontrol/scalecontrol.h"

#include <gtest/gtest.h>

namespace veltrano::scalecontrol {
namespace {

using weighing::Mass;
using weighing::Stability;

TEST(RequestTest, Valid) {
  struct Case {
    Request req;
    bool valid;
  };
  // The wait for "weight" runs from 0 to 15000 ms with both ends included: 15000 passes, 15001 and
  // -1 fail. Elsewhere a wait spoils the request, as 5 does for "status" and 1 for "zero". Action
  // names are case-sensitive, so "Weight" is refused.
  const Case cases[] = {
      {{"weight", 0}, true},  {{"weight", 15000}, true}, {{"weight", 15001}, false}, {{"weight", -1}, false},
      {{"status", 0}, true},  {{"status", 5}, false},    {{"tare", 0}, true},        {{"zero", 1}, false},
      {{"Weight", 0}, false}, {{"", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.req.Valid(), c.valid) << c.req.Action << " " << c.req.WaitMillis;
  }
}

TEST(CaptureTest, Valid) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    Capture capture;
    bool valid;
  };
  // The bound of 10'000'000 mg is 10 kg and is itself allowed; one milligram more is not. An
  // unknown stability passes while a known unstable one fails, and a number outside the
  // enumeration, such as 3, fails too.
  const Case cases[] = {
      {"stable", {id, Mass(12345), Stability::kStable}, true},
      {"unknown stability", {id, Mass(0), Stability::kUnknown}, true},
      {"upper-case hex", {"0123456789ABCDEF0123456789abcdef", Mass(1), Stability::kStable}, false},
      {"31 digits", {id.substr(1), Mass(1), Stability::kStable}, false},
      {"33 digits", {id + "0", Mass(1), Stability::kStable}, false},
      {"not hex", {"0123456789abcdeg0123456789abcdef", Mass(1), Stability::kStable}, false},
      {"unstable", {id, Mass(1), Stability::kUnstable}, false},
      {"stability 3", {id, Mass(1), static_cast<Stability>(3)}, false},
      {"upper bound", {id, Mass(10'000'000), Stability::kStable}, true},
      {"over the bound", {id, Mass(10'000'001), Stability::kStable}, false},
      {"negative", {id, Mass(-1), Stability::kStable}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.capture.Valid(), c.valid) << c.name;

  const Capture ok{id, Mass(500), Stability::kStable};
  // A capture has no source member; Measurement supplies kScale itself.
  EXPECT_EQ(ok.Measurement(), weighing::NewMeasurement(weighing::Source::kScale, Mass(500), Stability::kStable));
}

// The baseline of the snapshot rows. Its fields agree with one another, ready going with a reading
// that is stable, so a row that breaks one link fails for that reason. Its 9 polls and 3 s held
// pass, where 51 polls and 31 s do not.
weighing::State Settled() {
  weighing::State s;
  s.Advice = weighing::Advice::kReady;
  s.Ready = true;
  s.HasReading = true;
  s.Mass = Mass(12345);
  s.Stability = Stability::kStable;
  s.Stable = true;
  s.Spread = Mass(20);
  s.Held = std::chrono::seconds(3);
  s.Polls = 9;
  return s;
}

TEST(SnapshotTest, Valid) {
  // Each call builds a fresh snapshot, so a change made for one row cannot reach another.
  auto with = [](auto change) {
    Snapshot s{true, false, {"tare", "zero"}, "", Settled()};
    change(s);
    return s;
  };
  // Dereferencing Reading is valid here because the baseline always sets it.
  auto reading = [&](auto change) { return with([&](Snapshot& s) { change(*s.Reading); }); };
  struct Case {
    const char* name;
    Snapshot snap;
    const char* action;
    bool valid;
  };
  // Without a code, "weight" needs a reading and "status" must not have one. With a registered
  // code the reading has to be gone even for "weight". A ready reading may have unknown stability,
  // but once it is printed that same stability is refused.
  const Case cases[] = {
      {"settled weight", with([](Snapshot&) {}), "weight", true},
      {"unknown action", with([](Snapshot&) {}), "read", false},
      {"three commands", with([](Snapshot& s) {
         s.Commands = {"tare", "zero", "tare"};
       }),
       "weight", false},
      {"repeated command", with([](Snapshot& s) {
         s.Commands = {"tare", "tare"};
       }),
       "weight", false},
      {"other command", with([](Snapshot& s) { s.Commands = {"print"}; }), "weight", false},
      {"no commands", with([](Snapshot& s) { s.Commands = {}; }), "weight", true},
      {"registered code", with([](Snapshot& s) { s.Code = "scale.overload", s.Reading.reset(); }), "weight", true},
      {"code with reading", with([](Snapshot& s) { s.Code = "scale.overload"; }), "weight", false},
      {"unregistered code", with([](Snapshot& s) { s.Code = "scale.melted", s.Reading.reset(); }), "tare", false},
      {"status without reading", with([](Snapshot& s) { s.Reading.reset(); }), "status", true},
      {"status with reading", with([](Snapshot&) {}), "status", false},
      {"weight without reading", with([](Snapshot& s) { s.Reading.reset(); }), "weight", false},
      {"mass over the bound", reading([](weighing::State& r) { r.Mass = Mass(10'000'001); }), "weight", false},
      {"negative spread", reading([](weighing::State& r) { r.Spread = Mass(-1); }), "weight", false},
      {"stability 3", reading([](weighing::State& r) { r.Stability = static_cast<Stability>(3); }), "weight", false},
      {"advice 8", reading([](weighing::State& r) { r.Advice = static_cast<weighing::Advice>(8); }), "weight", false},
      {"51 polls", reading([](weighing::State& r) { r.Polls = 51; }), "weight", false},
      {"held 31 s", reading([](weighing::State& r) { r.Held = std::chrono::seconds(31); }), "weight", false},
      {"ready without reading", reading([](weighing::State& r) { r.HasReading = false; }), "weight", false},
      {"ready unstable", reading([](weighing::State& r) { r.Stability = Stability::kUnstable; }), "weight", false},
      {"ready unknown stability", reading([](weighing::State& r) { r.Stability = Stability::kUnknown; }), "weight",
       true},
      {"printed and stable", reading([](weighing::State& r) { r.Printed = true; }), "weight", true},
      {"printed not ready", reading([](weighing::State& r) { r.Printed = true, r.Ready = false; }), "weight", false},
      {"printed unknown stability",
       reading([](weighing::State& r) { r.Printed = true, r.Stability = Stability::kUnknown; }), "weight", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.snap.Valid(c.action), c.valid) << c.name;
}

TEST(JSONTest, RoundTripsWithOmittedMembers) {
  const Request req{"weight", 4000};
  EXPECT_EQ(ToJSON(req), R"({"action":"weight","waitMillis":4000})");
  ASSERT_TRUE(ParseRequest(ToJSON(req)));
  EXPECT_EQ(*ParseRequest(ToJSON(req)), req);

  const Capture cap{"0123456789abcdef0123456789abcdef", Mass(2500), Stability::kStable};
  EXPECT_EQ(ToJSON(cap), R"({"id":"0123456789abcdef0123456789abcdef","mass":2500,"stability":2})");
  EXPECT_EQ(*ParseCapture(ToJSON(cap)), cap);

  // With an empty code and no reading, neither member appears in the text, and parsing must give
  // back the same empty values.
  const Snapshot bare{true, true, {"tare"}, "", std::nullopt};
  EXPECT_EQ(ToJSON(bare), R"({"connected":true,"simulated":true,"commands":["tare"]})");
  EXPECT_EQ(*ParseSnapshot(ToJSON(bare)), bare);

  // An empty command list is still written as [], unlike an empty code.
  const Snapshot failed{false, false, {}, "scale.busy", std::nullopt};
  EXPECT_EQ(ToJSON(failed), R"({"connected":false,"simulated":false,"commands":[],"code":"scale.busy"})");
  EXPECT_EQ(*ParseSnapshot(ToJSON(failed)), failed);

  // Printed and a negative BelowTareBy are set on top of the baseline, so that losing either of
  // them on the way would break the final comparison.
  Snapshot weighed{true, false, {"tare", "zero"}, "", Settled()};
  weighed.Reading->Printed = true;
  weighed.Reading->BelowTareBy = weighing::Deviation(-7);
  const auto text = ToJSON(weighed);
  // The members of the reading keep their capitalised names inside the lower-case record, and
  // Advice is written as its number, 0 for kReady.
  EXPECT_NE(text.find(R"("reading":{"Advice":0,"Ready":true)"), std::string::npos) << text;
  auto back = ParseSnapshot(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, weighed);

  // Values are not converted: text for a boolean, a fraction for whole milligrams and a number in
  // quotes each fail the parse.
  EXPECT_FALSE(ParseSnapshot(R"({"connected":"yes"})"));
  EXPECT_FALSE(ParseCapture(R"({"mass":1.5})"));
  EXPECT_FALSE(ParseRequest(R"({"action":"weight","waitMillis":"10"})"));
}

}  // namespace
}  // namespace veltrano::scalecontrol
