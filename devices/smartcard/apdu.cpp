/*
 * Turns card commands into bytes and back, and card answers into data and typed errors. The
 * builder functions at the end fill a Command, Command::Bytes encodes it for a transport,
 * ParseResponse splits the reply, and Interpret maps its status word to an error. ParseCommand
 * reverses the encoding for the receiving side, so a change to the length rules must be made in
 * both. Nothing here keeps state between calls.
 */
#include "devices/smartcard/apdu.h"

namespace veltrano::devices::smartcard {

namespace {

void Put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The high byte comes first, matching Put16. There is no bounds check: the caller must make sure
// that at + 1 lies inside b.
int Read16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] << 8 | b[at + 1]; }

// A length byte of 0 stands for the maximum, 256, which one byte cannot hold; the two-byte form
// does the same with 65536.
int shortLe(std::uint8_t b) { return b == 0 ? 256 : b; }
int extendedLe(int v) { return v == 0 ? 65536 : v; }

}  // namespace

// Both limits are checked before anything is written, since the casts below would silently cut off
// larger lengths.
Result<Bytes> Command::Bytes() const {
  if (Data.size() > static_cast<std::size_t>(kMaxData)) {
    return Fail(errors::Errorf("%w: data field of %d bytes", kErrMalformedAPDU, Data.size()));
  }
  if (Le < -1 || Le > kMaxLe) return Fail(errors::Errorf("%w: Le %d out of range", kErrMalformedAPDU, Le));
  smartcard::Bytes out = {CLA, INS, P1, P2};
  // Covers the longest form: 4 header bytes, 3 for an extended Lc, the data and 2 for Le. The
  // appends therefore never reallocate, which would leave a copy of the data, possibly a PIN
  // block, in freed memory.
  out.reserve(4 + 3 + Data.size() + 2);
  if (!needsExtended()) {
    if (HasData()) {
      out.push_back(static_cast<std::uint8_t>(Data.size()));
      out.insert(out.end(), Data.begin(), Data.end());
    }
    // 256 is written as 0, which shortLe reads back as 256.
    if (Le != -1) out.push_back(static_cast<std::uint8_t>(Le % 256));
    return out;
  }
  // A leading zero marks the extended form. It appears once, so an Le after the data is just two
  // bytes, while an Le without data needs the zero itself. 65536 is written as 00 00, because
  // Put16 keeps the low 16 bits.
  if (HasData()) {
    out.push_back(0);
    Put16(out, static_cast<unsigned>(Data.size()));
    out.insert(out.end(), Data.begin(), Data.end());
    if (Le != -1) Put16(out, static_cast<unsigned>(Le));
    return out;
  }
  if (Le != -1) {
    out.push_back(0);
    Put16(out, static_cast<unsigned>(Le));
  }
  return out;
}

// The total length together with the first body byte decides the form, and a body that fits no
// form exactly is refused. A fifth byte on its own is an Le.
Result<Command> ParseCommand(std::span<const std::uint8_t> apdu) {
  const std::size_t n = apdu.size();
  if (n < 4) return Fail(errors::Errorf("%w: %d bytes, a header needs 4", kErrMalformedAPDU, n));
  Command c(apdu[0], apdu[1], apdu[2], apdu[3]);
  if (n == 4) return c;
  const auto body = apdu.subspan(4);
  if (n == 5) {
    c.Le = shortLe(body[0]);
    return c;
  }
  if (const std::size_t b = body[0]; b != 0) {
    if (body.size() == b + 1) {
      c.Data.assign(body.begin() + 1, body.end());
      return c;
    }
    // Four header bytes, Lc, b data bytes and Le make b + 6: with Lc 8, 13 bytes carry no Le and
    // 14 carry one.
    if (n == b + 6) {
      c.Data.assign(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(b));
      c.Le = shortLe(body.back());
      return c;
    }
    return Fail(errors::Errorf("%w: Lc %d does not match a body of %d bytes", kErrMalformedAPDU, b, body.size()));
  }
  if (n == 7) {
    c.Le = extendedLe(Read16(body, 1));
    // Recorded so that encoding the command again gives the extended form even where the short one
    // would do.
    c.Extended = true;
    return c;
  }
  // Only a two-byte body starting with zero gets this far; one and three bytes were handled above.
  if (body.size() < 4) return Fail(errors::Errorf("%w: undecodable body of %d bytes", kErrMalformedAPDU, body.size()));
  const std::size_t l = static_cast<std::size_t>(Read16(body, 1));
  if (l == 0) return Fail(errors::Errorf("%w: extended Lc of zero", kErrMalformedAPDU));
  c.Extended = true;
  if (body.size() == l + 3) {
    c.Data.assign(body.begin() + 3, body.end());
    return c;
  }
  // Four header bytes, three for Lc, l data bytes and two for Le make l + 9.
  if (n == l + 9) {
    c.Data.assign(body.begin() + 3, body.begin() + 3 + static_cast<std::ptrdiff_t>(l));
    c.Le = extendedLe(Read16(body, body.size() - 2));
    return c;
  }
  return Fail(
      errors::Errorf("%w: extended Lc %d does not match a body of %d bytes", kErrMalformedAPDU, l, body.size()));
}

Bytes Response::Bytes() const {
  smartcard::Bytes out = Data;
  out.push_back(SW1);
  out.push_back(SW2);
  return out;
}

Response NewResponse(Bytes data, std::uint16_t sw) {
  return Response{std::move(data), static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)};
}

Result<Response> ParseResponse(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 2) {
    return Fail(errors::Errorf("%w: %d bytes, a status word needs 2", kErrMalformedResponse, apdu.size()));
  }
  return Response{Bytes(apdu.begin(), apdu.end() - 2), apdu[apdu.size() - 2], apdu[apdu.size() - 1]};
}

// Status 63C2 gives "smartcard: PIN_WRONG (SW=63C2, 2 of 3 attempts left)".
std::string StatusError::Message() const {
  if (Tries < 0) return Sprintf("smartcard: %s (SW=%04X)", Code, SW);
  return Sprintf("smartcard: %s (SW=%04X, %d of %d attempts left)", Code, SW, Tries, kMaxPINTries);
}

// The codes must match the strings Interpret sets. WRONG_PARAMETERS and CARD_ERROR have no line of
// their own and end in kErrCardError, as would a new code not added here.
std::vector<Error> StatusError::Causes() const {
  if (Code == "PIN_WRONG") return {kErrWrongPIN};
  if (Code == "PIN_REQUIRED") return {kErrPINRequired};
  if (Code == "PIN_BLOCKED") return {kErrCardBlocked};
  if (Code == "CONDITIONS_NOT_SATISFIED") return {kErrRefused};
  if (Code == "FILE_NOT_FOUND") return {kErrFileNotFound};
  if (Code == "KEY_NOT_FOUND") return {kErrKeyNotFound};
  if (Code == "NOT_SUPPORTED") return {kErrNotSupported};
  return {kErrCardError};
}

Error Interpret(std::uint16_t sw) {
  if (sw == 0x9000) return {};
  // The test is for a reported count, not for a count above zero, so 63C0 also becomes PIN_WRONG,
  // with 0 tries.
  if (const auto tries = TriesLeft(sw)) return MakeError<StatusError>("PIN_WRONG", sw, *tries);
  const char* code = "CARD_ERROR";
  switch (sw) {
    case 0x6982: code = "PIN_REQUIRED"; break;
    case 0x6983: code = "PIN_BLOCKED"; break;
    case 0x6985: code = "CONDITIONS_NOT_SATISFIED"; break;
    case 0x6A82: code = "FILE_NOT_FOUND"; break;
    case 0x6A88: code = "KEY_NOT_FOUND"; break;
    case 0x6B00: code = "WRONG_PARAMETERS"; break;
    case 0x6D00: code = "NOT_SUPPORTED"; break;
    default: break;
  }
  return MakeError<StatusError>(code, sw, -1);
}

std::optional<int> TriesLeft(std::uint16_t sw) {
  if ((sw & 0xFFF0) == 0x63C0) return sw & 0x0F;
  return std::nullopt;
}

Command SelectQESCommand() { return Command(0x00, 0xA4, 0x04, 0x0C, Bytes(AIDQes.begin(), AIDQes.end())); }

Command SelectFileCommand(std::uint16_t fid) {
  return Command(0x00, 0xA4, 0x02, 0x0C, {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid & 0xFF)});
}

// The offset is split over P1 and P2: 0x0123 gives 01 and 23. A length above 256 makes the
// encoding extended.
Command ReadBinaryCommand(std::uint16_t offset, int length) {
  return Command(0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset & 0xFF), {},
                 length);
}

// Has the same header as verifyPINCommand but no data, so it presents no PIN and IsVerifyWithData
// is false for it.
Command VerifyStatusCommand() { return Command(0x00, 0x20, 0x00, 0x81); }

// The command holds its own copy of the block, which its destructor wipes.
Command verifyPINCommand(const PINBlock& block) {
  return Command(0x00, 0x20, 0x00, 0x81, Bytes(block.bytes.begin(), block.bytes.end()));
}

Command ManageSecurityEnvironmentCommand(std::uint8_t key_ref) {
  // The data are one tag-length-value object: tag 84, length 1, then the key reference.
  return Command(0x00, 0x22, 0x41, 0xB6, {0x84, 0x01, key_ref});
}

Command ComputeSignatureCommand(std::span<const std::uint8_t> digest) {
  return Command(0x00, 0x2A, 0x9E, 0x9A, Bytes(digest.begin(), digest.end()), 256);
}

bool IsVerifyWithData(const Command& c) { return c.INS == 0x20 && c.HasData(); }

}  // namespace veltrano::devices::smartcard
