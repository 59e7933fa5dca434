/*
 * Tests the helpers against both the system source and a scripted one. FakeSource keeps its
 * position between reads, so the expected strings depend on the order of calls within a test. Each
 * swap is held by a restorer in a scope, and the nested scopes show that sources come back in
 * reverse order.
 */
#include "base/rand.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::rand {
namespace {

// Hands out a fixed byte sequence, or fails.
class FakeSource : public Source {
 public:
  explicit FakeSource(std::string bytes, Error fail = Error()) : bytes_(std::move(bytes)), fail_(std::move(fail)) {}
  // The position wraps at the end of bytes_, which must not be empty when a non-empty buffer is
  // read without fail_ set.
  Error Read(std::span<std::uint8_t> buf) override {
    if (fail_) return fail_;
    for (auto& b : buf) b = static_cast<std::uint8_t>(bytes_[next_++ % bytes_.size()]);
    return Error();
  }

 private:
  std::string bytes_;
  Error fail_;
  std::size_t next_ = 0;
};

TEST(Rand, SystemSourceGivesFreshBytes) {
  ASSERT_EQ(Default(), SystemSource());
  const auto a = Bytes(32);
  const auto b = Bytes(32);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Bytes(0).value(), "");

  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_FALSE(SystemSource()->Read(big));
  // Over a million uniform bytes without a single zero is practically impossible, so a count of
  // none would mean a skewed source.
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 1 << 13);  // about 4096 expected, not a zeroed buffer
}

TEST(Rand, TokenShapes) {
  const auto hex = HexToken(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_TRUE(std::all_of(hex->begin(), hex->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << *hex;
  const auto text = Text();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 26u);
  EXPECT_TRUE(std::all_of(text->begin(), text->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
  })) << *text;
}

TEST(Rand, TestSourceIsUsedAndRestored) {
  {
    // The length is explicit because the first byte is NUL, which would end a C string.
    auto restore = SetDefaultForTesting(std::make_shared<FakeSource>(std::string("\x00\xab\xff", 3)));
    EXPECT_NE(Default(), SystemSource());
    EXPECT_EQ(HexToken(3).value(), "00abff");
    // HexToken took all three bytes, so this read wraps to the start and leaves 0xff as the next
    // byte.
    EXPECT_EQ(Bytes(2).value(), std::string("\x00\xab", 2));
    {
      std::string all;
      for (int i = 0; i < 64; ++i) all += static_cast<char>(i);
      auto inner = SetDefaultForTesting(std::make_shared<FakeSource>(all));
      // Each byte picks a symbol by its low five bits; 32 and on wrap around.
      EXPECT_EQ(Text().value(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
      // Starts at byte 26: bytes 26 to 31 give "234567", then 32 to 51 give A to T.
      EXPECT_EQ(Text().value(), "234567ABCDEFGHIJKLMNOPQRST");
    }
    EXPECT_EQ(HexToken(1).value(), "ff");  // the outer fake again, where it left off
  }
  EXPECT_EQ(Default(), SystemSource());
}

TEST(Rand, FailuresReachTheCaller) {
  const Error broken = errors::New("entropy gone");
  auto restore = SetDefaultForTesting(std::make_shared<FakeSource>("x", broken));
  EXPECT_TRUE(errors::Is(Bytes(8).error(), broken));
  EXPECT_TRUE(errors::Is(HexToken(8).error(), broken));
  EXPECT_TRUE(errors::Is(Text().error(), broken));
  std::uint8_t buf[4];
  EXPECT_TRUE(errors::Is(Read(buf), broken));
}

}  // namespace
}  // namespace veltrano::rand
