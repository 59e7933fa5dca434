/*
 * Checks the mapping of service codes, the splitting of reader names, and the rules for keeping or
 * dropping a connection, first without hardware and then against a virtual reader. The connection
 * rules run on a scripted fake handed in through newPCSCWith, so failures can be produced at will.
 * The last test drives the card layer over the real transport: PIN entry, signing, and a card
 * pulled and put back.
 */
#include "devices/smartcard/pcsc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "devices/devicetest/pcsc.h"
#include "devices/smartcard/card.h"
#include "devices/smartcard/simulator.h"

namespace veltrano::devices::smartcard {
namespace {

// An empty text in the table means that just the class of the error is checked, not its wording.
TEST(SCardError, Classes) {
  struct Case {
    std::uint32_t code;
    Error kind;
    std::string text;
  };
  const Case cases[] = {
      {0x80100002, kErrCardError, kErrCardError.Text() + ": the request was cancelled (SCARD 0x80100002)"},
      {0x80100009, kErrNoReader, kErrNoReader.Text() + " (SCARD 0x80100009)"},
      {0x80100017, kErrNoReader, ""},
      {0x8010002E, kErrNoReader, ""},
      {0x8010000C, kErrNoCard, kErrNoCard.Text() + " (SCARD 0x8010000C)"},
      {0x8010002F, kErrNoCard, ""},
      {0x80100067, kErrNoCard, ""},
      {0x80100066, kErrCardRemoved, ""},
      {0x80100068, kErrCardRemoved, ""},
      {0x80100069, kErrCardRemoved, kErrCardRemoved.Text() + " (SCARD 0x80100069)"},
      {0x8010001D, kErrCardError, kErrCardError.Text() + ": SCARD 0x8010001D"},
  };
  for (const auto& c : cases) {
    Error err = SCardError(c.code);
    EXPECT_TRUE(errors::Is(err, c.kind)) << std::hex << c.code << ": " << err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
  EXPECT_TRUE(SCardError(0).ok());
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "Reader A". It counts 8 + 1 + 8 + 1 + 1 = 19.
  EXPECT_EQ(splitReaders(std::string("Reader A\0Reader B\0\0", 19)),
            (std::vector<std::string>{"Reader A", "Reader B"}));
  EXPECT_EQ(NewPCSC("")->Name(), "pcsc:first-reader");
  EXPECT_EQ(NewPCSC("Virtual PCD 00 01")->Name(), "Virtual PCD 00 01");
  EXPECT_EQ(NewPCSC("")->Mode(), devices::Mode::kHardware);
}

// A connection whose transmit the test scripts.
struct FakeConn : pcscConn {
  std::function<Result<Bytes>(std::span<const std::uint8_t>)> on_transmit;
  int transmits = 0;
  bool closed = false;
  Result<Bytes> transmit(std::span<const std::uint8_t> apdu) override {
    ++transmits;
    // Unless scripted otherwise, the fake answers with the bare status word 90 00, which means
    // success.
    return on_transmit ? on_transmit(apdu) : Bytes{0x90, 0x00};
  }
  void close() override { closed = true; }
};

TEST(PCSC, ConnectionRules) {
  std::vector<std::shared_ptr<FakeConn>> made;
  // Every connection made is kept in the list, so its size tells how often Connect really opened
  // one.
  auto t = newPCSCWith("R", [&made](const std::string& reader) -> Result<std::shared_ptr<pcscConn>> {
    EXPECT_EQ(reader, "R");
    made.push_back(std::make_shared<FakeConn>());
    return std::shared_ptr<pcscConn>(made.back());
  });
  const Bytes select{0x00, 0xA4, 0x04, 0x0C};
  EXPECT_TRUE(errors::Is(t->Exchange(Context(), select).error(), kErrNotConnected));
  ASSERT_TRUE(t->Connect(Context()).ok());
  ASSERT_TRUE(t->Connect(Context()).ok());
  // The second Connect found the first connection still there and opened nothing.
  ASSERT_EQ(made.size(), 1u);
  auto short_apdu = t->Exchange(Context(), Bytes{0x00, 0xA4, 0x04});
  EXPECT_EQ(short_apdu.error().Text(), kErrMalformedAPDU.Text() + ": 3 bytes");
  // The three-byte command was turned away before reaching the connection, and the connection
  // survives it, as the next exchange shows.
  EXPECT_EQ(made[0]->transmits, 0);
  EXPECT_TRUE(t->Exchange(Context(), select));

  // A failure with the caller's context cancelled meanwhile keeps the connection.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling inside transmit gets past the check at the start of Exchange and makes the context
  // done by the time the failure is examined.
  made[0]->on_transmit = [cancel = cancel](std::span<const std::uint8_t>) -> Result<Bytes> {
    cancel();
    return Fail(SCardError(0x80100069));
  };
  EXPECT_TRUE(errors::Is(t->Exchange(ctx, select).error(), kErrCardRemoved));
  EXPECT_FALSE(made[0]->closed);
  // Otherwise the failed connection is dropped and the next Connect opens a new one.
  made[0]->on_transmit = [](std::span<const std::uint8_t>) -> Result<Bytes> { return Fail(SCardError(0x80100069)); };
  EXPECT_TRUE(errors::Is(t->Exchange(Context(), select).error(), kErrCardRemoved));
  EXPECT_TRUE(made[0]->closed);
  // The drop leaves no connection behind, and Exchange does not reconnect on its own.
  EXPECT_TRUE(errors::Is(t->Exchange(Context(), select).error(), kErrNotConnected));
  ASSERT_TRUE(t->Connect(Context()).ok());
  EXPECT_EQ(made.size(), 2u);
  t->Close();
  // Closing twice must be harmless: the second call finds no connection.
  t->Close();
  EXPECT_TRUE(made[1]->closed);
}

// Checks sig with the public key of the DER certificate. The digest goes in as it is and is not
// hashed again. Results are compared with 1 because OpenSSL can report failure as zero or as a
// negative number.
bool VerifiesWith(const std::string& der, const Bytes& digest, const Bytes& sig) {
  // d2i_X509 moves the pointer it is given past the certificate, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  EVP_PKEY* key = X509_get_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok =
      EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

// Two lowercase digits a byte, high half first: 0x5A gives 5 and 10, hence "5a".
std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The whole road through pcscd and the virtual reader of vsmartcard, with the project's test card.
TEST(PCSC, RealServiceWithAVirtualCard) {
  // Where the service or virtual reader cannot be used, the test is skipped rather than failed.
  if (auto why = devicetest::PcscSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto fixture = devicetest::VirtualCard::Start();
  ASSERT_TRUE(fixture) << fixture.error().Text();
  auto& vc = **fixture;

  auto empty = NewPCSC(devicetest::kVirtualReader);
  // Nothing has been inserted yet, so the reader exists but is empty. The code in the text shows
  // which of the grouped results the service gave.
  Error no_card = empty->Connect(Context());
  EXPECT_TRUE(errors::Is(no_card, kErrNoCard)) << no_card.Text();
  EXPECT_NE(no_card.Text().find("0x8010000C"), std::string::npos) << no_card.Text();
  Error unknown = NewPCSC("No Such Reader 99")->Connect(Context());
  EXPECT_TRUE(errors::Is(unknown, kErrNoReader)) << unknown.Text();
  EXPECT_NE(unknown.Text().find("0x80100009"), std::string::npos) << unknown.Text();

  ASSERT_TRUE(vc.Insert().ok());
  Config cfg;
  cfg.Arming = Arming::kLivePINEntry;
  cfg.HardwareVerification = std::string(kHardwareVerified);
  auto transport = NewPCSC(devicetest::kVirtualReader);
  auto card = New(transport, cfg);
  ASSERT_TRUE(card);
  // A failed query becomes 0 here and so fails the comparison too.
  EXPECT_EQ((*card)->RemainingPINTries(Context()).value_or(0), 3);
  auto session = (*card)->Arm();
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_TRUE(session->VerifyPIN(Context(), NewPIN(kSimulatorDefaultPIN).value()).ok());
  // 32 bytes, the size of a SHA-256 digest.
  const Bytes digest(32, 0x5A);
  auto sig = session->Sign(Context(), digest);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_FALSE(sig->RequiresDisclosure());
  EXPECT_EQ(sig->Certificate.CommonName, "Test Card");
  const auto sent = vc.Signatures();
  ASSERT_EQ(sent.size(), 1u);
  // The signature must arrive byte for byte as the virtual card recorded it, and the next check
  // proves it against the certificate.
  EXPECT_EQ(Hex(sig->Value), sent[0]);
  EXPECT_TRUE(VerifiesWith(vc.CertificateDER(), digest, sig->Value));
  EXPECT_TRUE((*card)->Close().ok());
  EXPECT_TRUE((*card)->Close().ok());

  // A card pulled between two operations: the next exchange fails as removed, and the next Connect
  // opens afresh once a card is back.
  ASSERT_TRUE(vc.Insert().ok());
  auto pulled = New(NewPCSC(devicetest::kVirtualReader), cfg);
  // This read opens the connection, so the card is pulled while one is in use.
  ASSERT_TRUE((*pulled)->ReadCertificate(Context()));
  vc.Remove();
  auto gone = (*pulled)->ReadCertificate(Context());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), kErrCardRemoved)) << gone.error().Text();
  Error reinserted = vc.Insert();
  ASSERT_TRUE(reinserted.ok()) << reinserted.Text();
  // The same card object recovers without being rebuilt, because the failed exchange dropped its
  // dead connection.
  auto again = (*pulled)->ReadCertificate(Context());
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace veltrano::devices::smartcard
