/*
 * Pins the shop configuration's fingerprint to fixed digests, so a change in its key, fields or
 * their order shows up, and checks which settings leave it alone.
 */
#include "server/app/shop_pool.h"

#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

// 32 consecutive byte values: testKey(0) holds 0 to 31 and testKey(1) holds 1 to 32. The first
// starts with a zero byte, so the key must travel with its length.
std::string testKey(char first) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(first + i));
  return key;
}

// Vectors from an independent HMAC-SHA256 over the length-framed kind and eight fields.
TEST(ShopConfigFingerprint, KeyedDigestOfTheEightFields) {
  shop::Config live;
  live.BaseURL = "https://partner.example";
  live.APIKey = "key-1";
  live.CatalogPath = "/catalog";
  live.OrderHistory.days = 90;
  shop::Config simulated;
  simulated.Forced = shop::Mode::kSimulated;

  const std::string key = testKey(0);
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(key, live)),
            "26a967e7fd5c24bbdf1d77a823a472f939ec8695876b1ea8b8a97aace09e2a0c");
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(key, simulated)),
            "81f1ab3537551feb7e34a14dc484b1367767e65508b2cbb817d84734762ee54f");
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(testKey(1), live)),
            "24d41ec49971434c39bc1a36c204f4d92943f2a4cc2ee98d967519d4c4eb6130");

  // Nothing else enters it.
  shop::Config hooked = live;
  // Test mode and the rehearsal hook may differ between two configurations that share one
  // fingerprint.
  hooked.TestMode = true;
  hooked.Rehearsing = [](const Context&, const tenant::ID&) -> Result<bool> { return true; };
  EXPECT_EQ(shopConfigFingerprint(key, hooked), shopConfigFingerprint(key, live));
  shop::Config rekeyed = live;
  rekeyed.APIKey = "key-2";
  EXPECT_NE(shopConfigFingerprint(key, rekeyed), shopConfigFingerprint(key, live));
}

}  // namespace
}  // namespace veltrano::app
