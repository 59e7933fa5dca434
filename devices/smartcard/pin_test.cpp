#include "devices/smartcard/pin.h"

#include <algorithm>
#include <new>
#include <sstream>

#include <gtest/gtest.h>

#include "devices/smartcard/errors.h"

namespace veltrano::devices::smartcard {
namespace {

TEST(NewPIN, ChecksLengthBeforeDigitsAndNeverTrims) {
  const std::pair<std::string, std::string> refused[] = {
      {"12345", "smartcard: invalid PIN: 5 digits, expected 6 to 12"},
      {"1234567890123", "smartcard: invalid PIN: 13 digits, expected 6 to 12"},
      {"12a4", "smartcard: invalid PIN: 4 digits, expected 6 to 12"},
      {"12345a", "smartcard: invalid PIN: PIN.QES is numeric"},
      {" 123456", "smartcard: invalid PIN: PIN.QES is numeric"},
      {"123456 ", "smartcard: invalid PIN: PIN.QES is numeric"},
      {"", "smartcard: invalid PIN: 0 digits, expected 6 to 12"},
  };
  for (const auto& [text, want] : refused) {
    auto pin = NewPIN(text);
    ASSERT_FALSE(pin.has_value()) << text;
    EXPECT_EQ(pin.error().Text(), want);
    EXPECT_TRUE(errors::Is(pin.error(), kErrInvalidPIN));
  }
  for (const char* text : {"908172", "123456789012"}) {
    auto pin = NewPIN(text);
    ASSERT_TRUE(pin.has_value()) << text;
    EXPECT_EQ(pin->Len(), static_cast<int>(std::string_view(text).size()));
  }
}

TEST(PIN, EveryTextFormIsHidden) {
  const PIN pin = *NewPIN("908172");
  const std::string hidden = "smartcard.PIN(hidden)";
  for (const char* verb : {"%v", "%s", "%q", "%d", "%x", "%+v", "%#v"}) {
    const std::string text = Sprintf(verb, pin);
    EXPECT_EQ(text.find("908172"), std::string::npos) << verb << ": " << text;
    EXPECT_EQ(text.find("393038313732"), std::string::npos) << verb << ": " << text;  // the digits in hex
  }
  EXPECT_EQ(Sprintf("%v", pin), hidden);
  EXPECT_EQ(ToText(pin), hidden);
  std::ostringstream stream;
  stream << pin;
  EXPECT_EQ(stream.str(), hidden);
  EXPECT_EQ(testing::PrintToString(pin), hidden);
  EXPECT_EQ(errors::Errorf("verify with %v", pin).Text(), "verify with " + hidden);
}

TEST(PIN, DigitsAreWipedWhenThePINEnds) {
  alignas(PIN) unsigned char storage[sizeof(PIN)];
  {
    auto made = NewPIN("908172");
    ASSERT_TRUE(made.has_value());
    PIN* pin = new (storage) PIN(*made);
    EXPECT_EQ(pin->digits(), "908172");
    pin->~PIN();
  }
  EXPECT_TRUE(
      std::none_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c >= '0' && c <= '9'; }));
}

TEST(PINBlock, Format2Vectors) {
  const std::pair<std::string, std::array<std::uint8_t, 8>> cases[] = {
      {"908172", {0x26, 0x90, 0x81, 0x72, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"123456789012", {0x2C, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xFF}},
      {"1234567", {0x27, 0x12, 0x34, 0x56, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [digits, want] : cases) {
    auto block = pinBlock(PINEncoding::kFormat2BCD, digits);
    ASSERT_TRUE(block.has_value()) << digits;
    EXPECT_EQ(block->bytes, want) << digits;
  }
  const PIN pin = *NewPIN("908172");
  EXPECT_EQ(pinBlock(PINEncoding::kFormat2BCD, pin.digits())->bytes,
            pinBlock(PINEncoding::kFormat2BCD, pin.digits())->bytes);

  EXPECT_EQ(pinBlock(PINEncoding::kASCII, "908172").error(), kErrASCIIPINUnverified);
  auto empty = pinBlock(PINEncoding::kFormat2BCD, "");
  EXPECT_EQ(empty.error().Text(), "smartcard: invalid PIN: empty");
  EXPECT_TRUE(errors::Is(pinBlock(PINEncoding::kFormat2BCD, std::string(15, '1')).error(), kErrInvalidPIN));
  EXPECT_EQ(Sprintf("%v %v %v", PINEncoding::kFormat2BCD, PINEncoding::kASCII, PINEncoding{7}),
            "format-2-bcd ascii format-2-bcd");
}

}  // namespace
}  // namespace veltrano::devices::smartcard
