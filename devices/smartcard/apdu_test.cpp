/*
 * Checks the command and response bytes as exact text, so a wrong byte shows up as a readable hex
 * difference. Commands come from the factory functions or from WithLe, are encoded with Bytes()
 * and compared with hand-written strings, and similar encodings go back through ParseCommand.
 * Responses are split into data and status word, and Interpret turns a status word into an error
 * whose text, fields and sentinel are checked. An Le of -1 means no Le field, and 0 means as much
 * as the form allows.
 */
#include "devices/smartcard/apdu.h"

#include <gtest/gtest.h>

namespace veltrano::devices::smartcard {
namespace {

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

Bytes Repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// The shared header is 00 B0 01 02, so the cases differ only in Le, data and form. Extended asks
// for the long form even where the short one would do: Le 10 becomes 00 00 0A instead of 0A.
Command WithLe(int le, Bytes data = {}, bool extended = false) {
  Command c(0x00, 0xB0, 0x01, 0x02, std::move(data), le);
  c.Extended = extended;
  return c;
}

TEST(Command, EncodesTheGoldenAPDUs) {
  Bytes digest(32);
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
  const std::string digest_hex = Hex(digest);
  // The Le rows walk the limits of both forms. 256 still fits the short form and is written 00;
  // 257 needs a 00 marker and two bytes, 00 01 01; 65536 wraps to 00 00 after the marker. With
  // data present the marker stands before Lc alone, so Le 300 after the byte AA is just 01 2C.
  // With neither data nor Le there is nothing to extend, and the command stays a bare header.
  const std::pair<Command, std::string> cases[] = {
      {SelectQESCommand(), "00 A4 04 0C 06 D2 76 00 00 66 01"},
      {SelectFileCommand(0xC006), "00 A4 02 0C 02 C0 06"},
      {VerifyStatusCommand(), "00 20 00 81"},
      {ManageSecurityEnvironmentCommand(0x86), "00 22 41 B6 03 84 01 86"},
      {ComputeSignatureCommand(digest), "00 2A 9E 9A 20 " + digest_hex + " 00"},
      {ReadBinaryCommand(0x01FF, 255), "00 B0 01 FF FF"},
      {WithLe(-1), "00 B0 01 02"},
      {WithLe(-1, {}, true), "00 B0 01 02"},
      {WithLe(0), "00 B0 01 02 00"},
      {WithLe(256), "00 B0 01 02 00"},
      {WithLe(257), "00 B0 01 02 00 01 01"},
      {WithLe(65536), "00 B0 01 02 00 00 00"},
      {WithLe(10, {}, true), "00 B0 01 02 00 00 0A"},
      {WithLe(-1, {0xAA}, true), "00 B0 01 02 00 00 01 AA"},
      {WithLe(300, {0xAA}), "00 B0 01 02 00 00 01 AA 01 2C"},
      {WithLe(65536, {0xAA}), "00 B0 01 02 00 00 01 AA 00 00"},
  };
  for (const auto& [c, want] : cases) {
    auto b = c.Bytes();
    ASSERT_TRUE(b.has_value()) << want;
    EXPECT_EQ(Hex(*b), want);
  }
  // 256 data bytes are one too many for a one-byte Lc, so the length becomes 00 01 00. No Le
  // follows, which is why the last byte is still data.
  auto big = WithLe(-1, Repeat(256, 0x11)).Bytes();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 4u + 3 + 256);
  EXPECT_EQ(Hex(Bytes(big->begin(), big->begin() + 7)), "00 B0 01 02 00 01 00");
  EXPECT_EQ(big->back(), 0x11);
}

TEST(Command, RefusesWhatCannotBeEncoded) {
  // The last row breaks both limits and expects the data message, so the data length has to be
  // checked before Le.
  const std::pair<Command, std::string> cases[] = {
      {WithLe(65537), "smartcard: malformed APDU: Le 65537 out of range"},
      {WithLe(-2), "smartcard: malformed APDU: Le -2 out of range"},
      {WithLe(-2, Repeat(65536, 0)), "smartcard: malformed APDU: data field of 65536 bytes"},
  };
  for (const auto& [c, want] : cases) {
    auto b = c.Bytes();
    ASSERT_FALSE(b.has_value()) << want;
    EXPECT_EQ(b.error().Text(), want);
    EXPECT_TRUE(errors::Is(b.error(), kErrMalformedAPDU));
  }
}

TEST(ParseCommand, RoundTripsEveryEncoding) {
  const Command cases[] = {WithLe(-1),
                           WithLe(0),
                           WithLe(1),
                           WithLe(256),
                           WithLe(257),
                           WithLe(65536),
                           WithLe(0, {}, true),
                           WithLe(-1, {1, 2, 3}),
                           WithLe(7, {1, 2, 3}),
                           WithLe(0, {1, 2, 3}),
                           WithLe(-1, {1, 2, 3}, true),
                           WithLe(0, {1, 2, 3}, true),
                           WithLe(-1, Repeat(256, 9)),
                           WithLe(300, Repeat(255, 9)),
                           WithLe(5, Repeat(65535, 9)),
                           SelectQESCommand(),
                           ComputeSignatureCommand(Repeat(32, 0))};
  for (const auto& c : cases) {
    auto b = c.Bytes();
    ASSERT_TRUE(b.has_value());
    auto got = ParseCommand(*b);
    ASSERT_TRUE(got.has_value()) << Hex(*b) << ": " << got.error().Text();
    EXPECT_EQ(got->CLA, c.CLA);
    EXPECT_EQ(got->INS, c.INS);
    EXPECT_EQ(got->P1, c.P1);
    EXPECT_EQ(got->P2, c.P2);
    EXPECT_EQ(got->Data, c.Data);
    // Compared with needsExtended() and not with the Extended field, because size alone can force
    // the long form: WithLe(257) leaves the field false.
    EXPECT_EQ(got->Extended, c.needsExtended()) << Hex(*b);
    // An Le of 0 does not come back as 0: its zero bytes are read as the maximum, 256 in the short
    // form and 65536 in the extended one. Other values, -1 included, come back unchanged.
    const int want_le = c.Le != 0 ? c.Le : (c.needsExtended() ? 65536 : 256);
    EXPECT_EQ(got->Le, want_le) << Hex(*b);
  }
}

TEST(ParseCommand, RefusesUndecodableBytes) {
  // The body lengths in the messages include the length bytes. Lc 3 needs a body of 4 bytes, or 5
  // with an Le, but 03 01 02 has 3. Extended Lc 2 needs 3 + 2 bytes, or 7 with an Le, but only 4
  // are there.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x00, 0xA4, 0x04}, "smartcard: malformed APDU: 3 bytes, a header needs 4"},
      {{0x00, 0xA4, 0x04, 0x0C, 0x00, 0x01}, "smartcard: malformed APDU: undecodable body of 2 bytes"},
      {{0x00, 0xA4, 0x04, 0x0C, 0x00, 0x00, 0x00, 0x01}, "smartcard: malformed APDU: extended Lc of zero"},
      {{0x00, 0xA4, 0x04, 0x0C, 0x03, 0x01, 0x02}, "smartcard: malformed APDU: Lc 3 does not match a body of 3 bytes"},
      {{0x00, 0xA4, 0x04, 0x0C, 0x00, 0x00, 0x02, 0x01},
       "smartcard: malformed APDU: extended Lc 2 does not match a body of 4 bytes"},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = ParseCommand(bytes);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_TRUE(errors::Is(got.error(), kErrMalformedAPDU));
  }
  // Exactly three zero bytes after the header are a marker and an extended Le; with a further
  // byte, as in the third row above, they are read as an Lc of zero.
  auto seven = ParseCommand(Bytes{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->Le, 65536);
  EXPECT_TRUE(seven->Extended);
}

TEST(Response, SplitsDataAndStatus) {
  auto ok = ParseResponse(Bytes{0x90, 0x00});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Data.empty());
  EXPECT_TRUE(ok->OK());
  EXPECT_TRUE(Interpret(ok->SW()).ok());

  auto data = ParseResponse(Bytes{0x01, 0x02, 0x62, 0x82});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->Data, (Bytes{0x01, 0x02}));
  EXPECT_EQ(data->SW(), 0x6282);
  EXPECT_FALSE(data->OK());
  EXPECT_EQ(data->Bytes(), (Bytes{0x01, 0x02, 0x62, 0x82}));
  EXPECT_EQ(NewResponse({7}, 0x63C2).Bytes(), (Bytes{7, 0x63, 0xC2}));

  auto short_one = ParseResponse(Bytes{0x90});
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().Text(), "smartcard: malformed response from the card: 1 bytes, a status word needs 2");
  EXPECT_TRUE(errors::Is(short_one.error(), kErrMalformedResponse));
}

TEST(Interpret, StatusWordsBecomeTypedErrors) {
  struct Case {
    std::uint16_t sw;
    std::string code;
    int tries;
    std::string text;
    Error sentinel;
  };
  // Tries is the last hex digit of 63Cx, and -1 where the status word carries no count. 6282 and
  // 1234 fall back to CARD_ERROR, while 6B00 has a code of its own but shares that sentinel.
  const Case cases[] = {
      {0x63C2, "PIN_WRONG", 2, "smartcard: PIN_WRONG (SW=63C2, 2 of 3 attempts left)", kErrWrongPIN},
      {0x63C0, "PIN_WRONG", 0, "smartcard: PIN_WRONG (SW=63C0, 0 of 3 attempts left)", kErrWrongPIN},
      {0x6982, "PIN_REQUIRED", -1, "smartcard: PIN_REQUIRED (SW=6982)", kErrPINRequired},
      {0x6983, "PIN_BLOCKED", -1, "smartcard: PIN_BLOCKED (SW=6983)", kErrCardBlocked},
      {0x6985, "CONDITIONS_NOT_SATISFIED", -1, "smartcard: CONDITIONS_NOT_SATISFIED (SW=6985)", kErrRefused},
      {0x6A82, "FILE_NOT_FOUND", -1, "smartcard: FILE_NOT_FOUND (SW=6A82)", kErrFileNotFound},
      {0x6A88, "KEY_NOT_FOUND", -1, "smartcard: KEY_NOT_FOUND (SW=6A88)", kErrKeyNotFound},
      {0x6282, "CARD_ERROR", -1, "smartcard: CARD_ERROR (SW=6282)", kErrCardError},
      {0x6B00, "WRONG_PARAMETERS", -1, "smartcard: WRONG_PARAMETERS (SW=6B00)", kErrCardError},
      {0x6D00, "NOT_SUPPORTED", -1, "smartcard: NOT_SUPPORTED (SW=6D00)", kErrNotSupported},
      {0x1234, "CARD_ERROR", -1, "smartcard: CARD_ERROR (SW=1234)", kErrCardError},
  };
  for (const auto& c : cases) {
    const Error err = Interpret(c.sw);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(errors::Is(errors::Errorf("card: verify: %w", err), c.sentinel)) << c.text;
    const auto* status = errors::As<StatusError>(err);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Code, c.code);
    EXPECT_EQ(status->SW, c.sw);
    EXPECT_EQ(status->Tries, c.tries);
  }
  EXPECT_FALSE(errors::Is(Interpret(0x6982), kErrWrongPIN));
  // The card's PIN status query makes this one itself.
  const Error blocked = MakeError<StatusError>("PIN_BLOCKED", 0x63C0, 0);
  // The sentinel follows the code and not the status word: in the table above 63C0 is a wrong PIN,
  // here the same word with PIN_BLOCKED is a blocked card.
  EXPECT_EQ(blocked.Text(), "smartcard: PIN_BLOCKED (SW=63C0, 0 of 3 attempts left)");
  EXPECT_TRUE(errors::Is(blocked, kErrCardBlocked));

  EXPECT_EQ(TriesLeft(0x63CF), 15);
  EXPECT_EQ(TriesLeft(0x63C0), 0);
  EXPECT_EQ(TriesLeft(0x6983), std::nullopt);
  EXPECT_EQ(TriesLeft(0x62C1), std::nullopt);
}

TEST(Command, VerifyWithDataIsRecognised) {
  // Card::exchange uses this predicate to hold back PINs in a dry run, so the status query, which
  // has the same header but no data, must not match.
  EXPECT_FALSE(IsVerifyWithData(VerifyStatusCommand()));
  auto block = pinBlock(PINEncoding::kFormat2BCD, "908172");
  ASSERT_TRUE(block.has_value());
  const Command verify = verifyPINCommand(*block);
  EXPECT_TRUE(IsVerifyWithData(verify));
  // In the byte 26 the 2 is the format and the 6 the number of digits. Two digits then share each
  // byte, and FF fills the block up to eight bytes.
  EXPECT_EQ(Hex(*verify.Bytes()), "00 20 00 81 08 26 90 81 72 FF FF FF FF");
  EXPECT_FALSE(IsVerifyWithData(SelectQESCommand()));
}

TEST(Errors, AreTheirOwnValues) {
  EXPECT_EQ(kErrDryRun.Text(),
            "smartcard: dry run \u2014 PIN entry and signing are disabled (SIGNATURE_AGENT_DRY_RUN)");
  EXPECT_EQ(kErrCardBlocked.Text(), "smartcard: card blocked \u2014 only the PUK unblocks it");
  EXPECT_FALSE(errors::Is(kErrNotSupported, kErrCardError));
}

}  // namespace
}  // namespace veltrano::devices::smartcard
