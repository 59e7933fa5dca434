/*
 * Checks the descriptor, media and capability helpers, largely through tables that pair an input
 * with the exact text expected, so a change of wording or number format fails here. Kinds and
 * modes outside the named ones are made by brace-initialising the enum with a plain number, which
 * its fixed underlying type permits.
 */
#include <gtest/gtest.h>

#include "devices/devices.h"

namespace veltrano::devices {
namespace {

Descriptor Desc(std::string id, Kind kind, Mode mode) {
  Descriptor d;
  d.ID = std::move(id);
  d.Kind = kind;
  d.Mode = mode;
  return d;
}

TEST(Descriptor, ValidateStopsAtTheFirstFault) {
  struct Case {
    Descriptor d;
    std::string want;  // empty: valid
  };
  // Later faults stay in place while an earlier one is tested: the first row has an empty id, kind
  // 0 and mode 0, yet only the id may be named.
  const Case cases[] = {
      {Desc("", Kind{0}, Mode{0}), "devices: invalid descriptor: empty id"},
      {Desc("p1", Kind{4}, Mode{0}), "devices: invalid descriptor: no device kind"},
      {Desc("p1", Kind::kScale, Mode{0}), "devices: invalid descriptor: no mode"},
      {Desc("p1", Kind::kPrinter, Mode::kFake), ""},
  };
  for (const auto& c : cases) {
    const Error err = c.d.Validate();
    EXPECT_EQ(err.Text(), c.want);
    // The error must still match the shared sentinel through its %w wrapping, and the valid row
    // must not match it.
    EXPECT_EQ(errors::Is(err, kErrInvalidDescriptor), !c.want.empty()) << c.want;
  }
}

TEST(Descriptor, OnlyHardwareIsExemptFromDisclosure) {
  for (std::int64_t m : {0, 1, 2, 3, 4, -1}) {
    const Descriptor d = Desc("x", Kind::kPrinter, Mode{m});
    EXPECT_EQ(d.IsHardware(), m == 1) << m;
    EXPECT_EQ(d.RequiresDisclosure(), m != 1) << m;
  }
}

TEST(Descriptor, KindAndModeTexts) {
  EXPECT_EQ(Sprintf("%v %v %v %v", Kind::kPrinter, Kind::kScale, Kind::kSmartcard, Kind{9}),
            "printer scale smartcard unknown");
  EXPECT_EQ(Sprintf("%v %v %v %v", Mode::kHardware, Mode::kSimulator, Mode::kFake, Mode{-1}),
            "hardware simulator fake unknown");
  EXPECT_FALSE(Valid(Kind{0}));
  EXPECT_FALSE(Valid(Mode{4}));
}

TEST(Media, TextAndPredicates) {
  struct Case {
    Media m;
    std::string text;
    bool has_size;
    bool zero;
  };
  // A size needs both sides above zero, so 0 by 50 falls back to "roll". A height of -0.0 compares
  // equal to 0 and still counts as empty.
  const Case cases[] = {
      {{"custom", 58.76, 101.6}, "58.76 \u00d7 101.6 mm", true, false},
      {{"", 100, 0.5}, "100 \u00d7 0.5 mm", true, false},
      {{"roll", 0, 50}, "roll", false, false},
      {{"neg", 50, -1}, "neg", false, false},
      {{"", 0, 0}, "", false, true},
      {{"a4", 0, 0}, "a4", false, false},
      {{"", 0, -0.0}, "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.String(), c.text);
    EXPECT_EQ(c.m.HasSize(), c.has_size) << c.text;
    EXPECT_EQ(c.m.IsZero(), c.zero) << c.text;
  }
}

TEST(TrimFloat, ShortestPlainText) {
  const std::pair<double, std::string> cases[] = {
      {58.76, "58.76"},
      {100, "100"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-2.25, "-2.25"},
      {0, "0"},
      {101.6, "101.6"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(trimFloat(x), want);
}

TEST(Capability, FirstNonEmptyValueOfTheKey) {
  // A bare word, an empty value and a longer key stand ahead of the wanted entry, so matching by
  // prefix alone would fail; "rp=second" shows that the first hit wins.
  const std::vector<std::string> caps = {"ipp", "rp=", "rpx=a", "rp=/ipp/print", "rp=second"};
  EXPECT_EQ(Capability(caps, "rp"), "/ipp/print");
  EXPECT_EQ(Capability({"rpx=a"}, "rp"), std::nullopt);
  EXPECT_EQ(Capability({"rp"}, "rp"), std::nullopt);
  EXPECT_EQ(Capability({"uuid=a=b"}, "uuid"), "a=b");
  EXPECT_EQ(KeyValue("pdl", "application/pdf"), "pdl=application/pdf");
}

}  // namespace
}  // namespace veltrano::devices
