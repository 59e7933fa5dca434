/*
 * Carries APDUs to a card through the PC/SC service and turns the service's result codes into the
 * package's sentinel errors. Connect obtains a connection from the stored connect function,
 * Exchange sends through it, and Close or a failed exchange gives it up. The mutex guards just the
 * shared connection pointer, so Exchange works on its own copy of that pointer while the card is
 * busy. Exchange does not connect by itself: Connect has to come first, and again after a drop.
 */
#include "devices/smartcard/pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include "base/format.h"

namespace veltrano::devices::smartcard {

namespace {

constexpr std::size_t kReceiveBuffer = 4098;

// Owns both the service context and the card handle from construction on; whoever builds one must
// not release them as well.
class winscardConn final : public pcscConn {
 public:
  winscardConn(SCARDCONTEXT context, SCARDHANDLE card, DWORD protocol)
      : context_(context), card_(card), protocol_(protocol) {}
  ~winscardConn() override { close(); }

  Result<Bytes> transmit(std::span<const std::uint8_t> apdu) override {
    Bytes buf(kReceiveBuffer);
    // In and out: the room in buf on the way in, the bytes received on the way out.
    DWORD len = kReceiveBuffer;
    // The library's own headers for the active protocol: their layout is the library's, not ours.
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const LONG rc = SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buf.data(), &len);
    if (Error err = SCardError(static_cast<std::uint32_t>(rc))) return Fail(err);
    // Checked before the resize, which would otherwise pad the answer with zero bytes the card did
    // not send.
    if (len > kReceiveBuffer) {
      return Fail(errors::Errorf("%w: reader reported %d bytes into a %d-byte buffer", kErrMalformedResponse,
                                 static_cast<std::uint64_t>(len), kReceiveBuffer));
    }
    buf.resize(len);
    // An answer without a status word is no answer: the virtual reader gives one when its card goes
    // away mid-command. Failing here drops the connection, so the next operation connects afresh.
    if (len < 2) {
      return Fail(errors::Errorf("%w: reader returned %d bytes, no status word", kErrMalformedResponse,
                                 static_cast<std::uint64_t>(len)));
    }
    return buf;
  }

  // Zeroing each handle makes a second call harmless, which matters because the destructor calls
  // this again after an explicit close. The card goes first, since its handle was obtained through
  // the context.
  void close() override {
    if (card_ != 0) {
      // Resetting the card drops any PIN verification with the connection.
      SCardDisconnect(card_, SCARD_RESET_CARD);
      card_ = 0;
    }
    if (context_ != 0) {
      SCardReleaseContext(context_);
      context_ = 0;
    }
  }

 private:
  SCARDCONTEXT context_;
  SCARDHANDLE card_;
  DWORD protocol_;
};

Result<std::shared_ptr<pcscConn>> pcscConnect(const std::string& reader_name) {
  SCARDCONTEXT ctx = 0;
  if (Error err =
          SCardError(static_cast<std::uint32_t>(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx)))) {
    return Fail(err);
  }
  // For the failure paths below. On success the context passes to winscardConn, so it must not be
  // released here.
  const auto release = [&ctx] { SCardReleaseContext(ctx); };
  std::string reader = reader_name;
  if (reader.empty()) {
    // The first call asks just for the length of the list, the second fills a buffer of that size.
    DWORD len = 0;
    if (Error err = SCardError(static_cast<std::uint32_t>(SCardListReaders(ctx, nullptr, nullptr, &len)))) {
      release();
      return Fail(err);
    }
    if (len == 0) {
      release();
      return Fail(kErrNoReader);
    }
    std::string multi(len, '\0');
    if (Error err = SCardError(static_cast<std::uint32_t>(SCardListReaders(ctx, nullptr, multi.data(), &len)))) {
      release();
      return Fail(err);
    }
    // The second call may report a shorter list than the first, so the unused tail is cut off.
    multi.resize(std::min<std::size_t>(len, multi.size()));
    const auto names = splitReaders(multi);
    if (names.empty()) {
      release();
      return Fail(kErrNoReader);
    }
    reader = names.front();
  }
  // c_str() would end at an inner zero byte and ask the service for a different, shorter name.
  if (reader.find('\0') != std::string::npos) {
    release();
    return Fail(errors::Errorf("%w: unusable reader name %q", kErrNoReader, reader));
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // Either protocol is accepted; the one chosen comes back in protocol, and transmit picks its
  // header by it.
  const LONG rc =
      SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (Error err = SCardError(static_cast<std::uint32_t>(rc))) {
    release();
    return Fail(err);
  }
  return std::shared_ptr<pcscConn>(std::make_shared<winscardConn>(ctx, card, protocol));
}

}  // namespace

// Codes are grouped by what the caller can do about them, and the hexadecimal code stays in the
// text to tell members of a group apart. An unlisted code becomes kErrCardError, so no failure
// passes as success.
Error SCardError(std::uint32_t code) {
  switch (code) {
    case 0x00000000: return Error();
    case 0x80100002: return errors::Errorf("%w: the request was cancelled (SCARD 0x%08X)", kErrCardError, code);
    case 0x80100009:
    case 0x80100017:
    case 0x8010002E: return errors::Errorf("%w (SCARD 0x%08X)", kErrNoReader, code);
    case 0x8010000C:
    case 0x8010002F:
    case 0x80100067: return errors::Errorf("%w (SCARD 0x%08X)", kErrNoCard, code);
    case 0x80100066:
    case 0x80100068:
    case 0x80100069: return errors::Errorf("%w (SCARD 0x%08X)", kErrCardRemoved, code);
    default: return errors::Errorf("%w: SCARD 0x%08X", kErrCardError, code);
  }
}

// For "Reader A\0Reader B\0\0" the names start at 0 and 9; at 18 the name is empty and is skipped.
// A last name without its zero byte still counts.
std::vector<std::string> splitReaders(std::string_view multi) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < multi.size()) {
    const std::size_t end = multi.find('\0', start);
    const std::size_t stop = end == std::string_view::npos ? multi.size() : end;
    if (stop > start) out.emplace_back(multi.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

std::shared_ptr<PCSC> NewPCSC(std::string reader) { return newPCSCWith(std::move(reader), pcscConnect); }

std::shared_ptr<PCSC> newPCSCWith(std::string reader, PCSC::ConnectFunc connect) {
  auto p = std::make_shared<PCSC>();
  p->reader_ = std::move(reader);
  p->connect_ = std::move(connect);
  return p;
}

Error PCSC::Connect(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // Held while connecting, so two simultaneous calls open one connection and the second finds it.
  std::lock_guard lock(mu_);
  if (conn_) return Error();
  auto c = connect_(reader_);
  if (!c) return c.error();
  conn_ = std::move(*c);
  return Error();
}

// The lock is released before transmit, so a slow card does not hold up Connect or Close. The
// local shared_ptr keeps the connection object alive even if Close empties conn_ meanwhile.
Result<Bytes> PCSC::Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::shared_ptr<pcscConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail(kErrNotConnected);
  // Four bytes are the shortest command header: CLA, INS, P1 and P2.
  if (apdu.size() < 4) return Fail(errors::Errorf("%w: %d bytes", kErrMalformedAPDU, apdu.size()));
  auto r = conn->transmit(apdu);
  if (!r && !ctx.Done()) {
    std::shared_ptr<pcscConn> dropped;
    {
      std::lock_guard lock(mu_);
      // Only the failed connection goes: one opened meanwhile by another call stays.
      if (conn_ == conn) dropped = std::move(conn_);
    }
    // Closed outside the lock, because resetting the card can take time.
    if (dropped) dropped->close();
  }
  return r;
}

void PCSC::Close() {
  std::shared_ptr<pcscConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->close();
}

}  // namespace veltrano::devices::smartcard
