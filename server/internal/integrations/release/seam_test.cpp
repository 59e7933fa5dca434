/*
 * Checks how a configuration maps to a mode, which parts opening then yields, and which missing or
 * short inputs stop it. The deps helper supplies a fixed clock, a key and an empty simulated
 * registry, and each test spoils just the input it is about. Agent cases that open do so without
 * an HTTP client or a running agent.
 */
#include "server/internal/integrations/release/seam.h"

#include <gtest/gtest.h>

namespace veltrano::release {
namespace {

Deps deps(std::string key = std::string(32, 'k')) {
  Deps d;
  d.Now = [] { return time::Date(2026, 3, 1, 9, 0, 0); };
  d.ReleaseKey = std::move(key);
  // A key under 32 bytes is swapped for a good one here, so that a short-key test reaches Open and
  // gets its refusal there.
  d.Registry = NewSimulatedRegistry(d.ReleaseKey.size() >= 32 ? d.ReleaseKey : std::string(32, 'k'), {}).value();
  return d;
}

TEST(ReleaseSeam, ModesAndTheirParts) {
  struct Case {
    std::string name;
    Config config;
    Mode mode;
    bool opens;
  };
  // The configuration values are positional: disabled, address, token, reader verified. The last
  // two rows use the same address, which stops the opening only in agent mode, because simulated
  // mode does not build an agent.
  const std::vector<Case> cases = {
      {"nothing set", {}, Mode::kSimulated, true},
      {"disabled beats the agent", {true, "http://127.0.0.1:8089", "t", true}, Mode::kOff, true},
      {"agent with verified reader", {false, "http://127.0.0.1:8089", "t", true}, Mode::kSignatureAgent, true},
      {"agent without verified reader", {false, "http://127.0.0.1:8089", "t", false}, Mode::kSimulated, true},
      {"blank address", {false, "   ", "", true}, Mode::kSimulated, true},
      {"unusable address, agent", {false, "http://example.com", "", true}, Mode::kSignatureAgent, false},
      {"unusable address, simulated", {false, "http://example.com", "", false}, Mode::kSimulated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.Mode(), c.mode);
    auto got = Open(c.config, deps());
    ASSERT_EQ(got.has_value(), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(got->Mode, c.mode);
    EXPECT_EQ(got->Simulator != nullptr, c.mode == Mode::kSimulated);
    ASSERT_TRUE(got->Releaser && got->Signer && got->Approver && got->Throttle);
    EXPECT_EQ(got->Throttle->Kind(), auth::Kind::Password);
    // The cast turns the signer into the same base pointer type that the verifier field holds, so
    // the comparison shows that one object both signs and checks.
    EXPECT_EQ(got->Verifiers.Internal, std::static_pointer_cast<batchproduction::SignatureVerifier>(got->Signer));
    EXPECT_NE(got->Verifiers.QES, nullptr);
    EXPECT_EQ(got->Verifiers.Restored, nullptr);
  }
  EXPECT_EQ(String(Mode::kOff), "off");
  EXPECT_EQ(String(Mode::kSignatureAgent), "signature-agent");
  EXPECT_EQ(String(Mode::kSimulated), "simulated");
  // Zero is no enumerator, since the modes start at 1, so a value-initialised mode has no text.
  EXPECT_EQ(String(Mode{0}), "");
}

TEST(ReleaseSeam, StartRefusals) {
  EXPECT_TRUE(Open({}, deps(std::string(32, 'x'))).has_value());
  // One byte below the minimum of 32, while the line above the declaration opens with a key well
  // formed at exactly 32.
  auto short_key = Open({}, deps(std::string(31, 'x')));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_TRUE(errors::Is(short_key.error(), kErrUnusableReleaseKey));

  // The clock and the registry are demanded even with qualified signatures disabled, as both
  // refusals below use a disabled configuration.
  Deps no_clock = deps();
  no_clock.Now = nullptr;
  EXPECT_EQ(Open({true, "", "", false}, no_clock).error().Text(),
            "release: unusable configuration: the release seam needs a clock");
  Deps no_registry = deps();
  no_registry.Registry = nullptr;
  EXPECT_TRUE(errors::Is(Open({true, "", "", false}, no_registry).error(), kErrUnusableConfiguration));
}

TEST(ReleaseSeam, TheSimulatedCardSignsForTheReleaser) {
  auto seam = Open({}, deps()).value();
  auto result = seam.Simulator->SignRelease(Context::Background(), "payload");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Algorithm, kSimulatedAlgorithm);
  EXPECT_EQ(clockFunc([] { return time::Date(2025, 1, 1); }).Now(), time::Date(2025, 1, 1));
}

}  // namespace
}  // namespace veltrano::release
