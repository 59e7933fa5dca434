#include "devices/smartcard/simulator.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace veltrano::devices::smartcard {
namespace {

// Drives a simulator one command at a time and reads back the status word.
struct Card {
  std::shared_ptr<Simulator> sim;

  explicit Card(SimulatorOptions options = {}) {
    auto made = NewSimulator(std::move(options));
    if (!made) ADD_FAILURE() << made.error().Text();
    sim = made ? *made : nullptr;
    if (sim) {
      EXPECT_TRUE(sim->Connect(Context()).ok());
    }
  }

  Result<Response> Send(const Command& c) {
    auto apdu = c.Bytes();
    if (!apdu) return Fail(apdu.error());
    return SendRaw(*apdu);
  }
  Result<Response> SendRaw(const Bytes& apdu) {
    auto answer = sim->Exchange(Context(), apdu);
    if (!answer) return Fail(answer.error());
    return ParseResponse(*answer);
  }
  std::uint16_t SW(const Command& c) {
    auto r = Send(c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? r->SW() : 0;
  }
  Command VerifyWith(std::string_view digits) { return verifyPINCommand(*pinBlock(PINEncoding::kFormat2BCD, digits)); }
  Bytes ReadFile(std::uint16_t fid, std::uint16_t* last_sw) {
    EXPECT_EQ(SW(SelectFileCommand(fid)), 0x9000);
    Bytes out;
    for (std::uint16_t offset = 0;; offset = static_cast<std::uint16_t>(out.size())) {
      auto r = Send(ReadBinaryCommand(offset, 255));
      if (!r || r->SW() == 0x6B00) break;
      out.insert(out.end(), r->Data.begin(), r->Data.end());
      *last_sw = r->SW();
      if (r->Data.size() < 255) break;
    }
    return out;
  }
};

// A deterministic source for the generated key.
class CountingSource : public rand::Source {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 1;
};

TEST(Simulator, TriesBlockingAndReset) {
  Card card;
  ASSERT_EQ(card.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(card.SW(VerifyStatusCommand()), 0x63C3);
  EXPECT_EQ(card.SW(card.VerifyWith("111111")), 0x63C2);
  EXPECT_EQ(card.SW(card.VerifyWith("908172")), 0x9000);
  EXPECT_EQ(card.sim->TriesLeft(), 3);
  EXPECT_EQ(card.SW(card.VerifyWith("111111")), 0x63C2);
  EXPECT_EQ(card.SW(card.VerifyWith("111111")), 0x63C1);
  EXPECT_EQ(card.SW(card.VerifyWith("111111")), 0x6983);
  EXPECT_TRUE(card.sim->Blocked());
  EXPECT_EQ(card.sim->TriesLeft(), 0);
  EXPECT_EQ(card.SW(card.VerifyWith("908172")), 0x6983);
  // Blocked outlives a reconnection.
  card.sim->Close();
  ASSERT_TRUE(card.sim->Connect(Context()).ok());
  ASSERT_EQ(card.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(card.SW(VerifyStatusCommand()), 0x6983);
}

TEST(Simulator, StartingStates) {
  Card seven({.TriesLeft = 7});
  EXPECT_EQ(seven.sim->TriesLeft(), 3);
  Card two({.TriesLeft = 2});
  ASSERT_EQ(two.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(two.SW(VerifyStatusCommand()), 0x63C2);

  Card blocked({.Blocked = true});
  EXPECT_EQ(blocked.sim->TriesLeft(), 0);
  ASSERT_EQ(blocked.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(blocked.SW(VerifyStatusCommand()), 0x6983);
  EXPECT_EQ(blocked.SW(blocked.VerifyWith("908172")), 0x6983);

  Card wrong({.WrongCard = true});
  EXPECT_EQ(wrong.SW(SelectQESCommand()), 0x6A82);
  EXPECT_EQ(wrong.SW(VerifyStatusCommand()), 0x6985);

  auto no_reader = NewSimulator({.NoReader = true});
  ASSERT_TRUE(no_reader.has_value());
  EXPECT_EQ((*no_reader)->Connect(Context()), kErrNoReader);
  auto no_card = NewSimulator({.NoCard = true});
  EXPECT_EQ((*no_card)->Connect(Context()), kErrNoCard);
  EXPECT_EQ((*no_card)->Exchange(Context(), SelectQESCommand().Bytes().value()).error(), kErrNotConnected);
  EXPECT_EQ((*no_card)->Mode(), devices::Mode::kSimulator);
  EXPECT_EQ((*no_card)->Name(), "eHBA-Simulator");

  auto bad_pin = NewSimulator({.PIN = "12 456"});
  ASSERT_FALSE(bad_pin.has_value());
  EXPECT_TRUE(errors::Is(bad_pin.error(), kErrInvalidPIN));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(seven.sim->Connect(ctx), kCanceled));
  EXPECT_TRUE(errors::Is(seven.sim->Exchange(ctx, Bytes{0, 0xA4, 0, 0}).error(), kCanceled));
}

TEST(Simulator, AsciiCardAnnouncesItsEncodingAndTakesDigits) {
  Card card({.PIN = "123456789", .PINEncoding = PINEncoding::kASCII});
  std::uint16_t sw = 0;
  EXPECT_EQ(card.ReadFile(kFilePWDD, &sw), (Bytes{0x89, 0x01, 0x02}));
  ASSERT_EQ(card.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(card.SW(Command(0x00, 0x20, 0x00, 0x81, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'})), 0x9000);
  Card bcd;
  EXPECT_EQ(bcd.ReadFile(kFilePWDD, &sw), (Bytes{0x89, 0x01, 0x00}));
}

TEST(Simulator, CertificateFilesReadInPieces) {
  const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
  for (const bool rsa : {false, true}) {
    Bytes cert;
    for (int i = 0; i < 600; ++i) cert.push_back(static_cast<std::uint8_t>(i));
    Card card({.Certificate = cert, .NoECCCertificate = rsa});
    std::uint16_t sw = 0;
    Bytes got = card.ReadFile(rsa ? kFileCertRSA : kFileCertECC, &sw);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(got.size(), cert.size() + 37);
    EXPECT_TRUE(std::equal(cert.begin(), cert.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 600, got.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(card.SW(SelectFileCommand(rsa ? kFileCertECC : kFileCertRSA)), 0x6A82);
  }
  Card warn({.Certificate = der, .EndOfFileWarning = true});
  std::uint16_t sw = 0;
  EXPECT_EQ(warn.ReadFile(kFileCertECC, &sw).size(), der.size() + 37);
  EXPECT_EQ(sw, 0x6282);
  // Reads at the end, without a selected file, and with a bad select.
  EXPECT_EQ(warn.SW(ReadBinaryCommand(static_cast<std::uint16_t>(der.size() + 37), 10)), 0x6B00);
  EXPECT_EQ(warn.SW(SelectFileCommand(0x3F00)), 0x9000);
  EXPECT_EQ(warn.SW(ReadBinaryCommand(0, 10)), 0x6986);
  EXPECT_EQ(warn.SW(Command(0x00, 0xA4, 0x02, 0x0C, Bytes{0xC0})), 0x6B00);
  EXPECT_EQ(warn.SW(Command(0x00, 0xCA, 0x00, 0x00)), 0x6D00);
}

TEST(Simulator, SignsOnlyAfterKeySelectionAndVerification) {
  Card card;
  const Bytes digest(32, 0);
  ASSERT_EQ(card.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(card.SW(ComputeSignatureCommand(digest)), 0x6985);
  EXPECT_EQ(card.SW(ManageSecurityEnvironmentCommand(0x99)), 0x6A88);
  EXPECT_EQ(card.SW(Command(0x00, 0x22, 0x41, 0xB6, Bytes{0x83, 0x01, 0x86})), 0x6B00);
  EXPECT_EQ(card.SW(ManageSecurityEnvironmentCommand(0x86)), 0x9000);
  EXPECT_EQ(card.SW(ComputeSignatureCommand(digest)), 0x6982);
  ASSERT_EQ(card.SW(card.VerifyWith("908172")), 0x9000);
  EXPECT_EQ(card.SW(Command(0x00, 0x2A, 0x9E, 0x9A)), 0x6B00);
  auto sig = card.Send(ComputeSignatureCommand(digest));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->SW(), 0x9000);
  const Bytes want = {0x53, 0x49, 0x4d, 0x55, 0x4c, 0x41, 0x54, 0x45, 0x44, 0x2d, 0x4e, 0x4f, 0x54,
                      0x2d, 0x41, 0x2d, 0x51, 0x45, 0x53, 0x7a, 0x15, 0xc5, 0xf4, 0x15, 0xab, 0x1b,
                      0x33, 0x6e, 0x47, 0x46, 0xa7, 0x74, 0x9c, 0x15, 0x66, 0x42, 0x5e, 0x38, 0x7c,
                      0x04, 0xe6, 0x8b, 0xd1, 0x30, 0x38, 0xcb, 0xd0, 0xb7, 0x69, 0x1b, 0x1b};
  EXPECT_EQ(sig->Data, want);
  // One verification allows several signatures; a reconnection forgets it and the QES selection.
  EXPECT_EQ(card.Send(ComputeSignatureCommand(digest))->Data, want);
  card.sim->Close();
  ASSERT_TRUE(card.sim->Connect(Context()).ok());
  EXPECT_EQ(card.SW(ManageSecurityEnvironmentCommand(0x86)), 0x6985);
  EXPECT_EQ(card.SW(ComputeSignatureCommand(digest)), 0x6982);
}

TEST(Simulator, StagedHardwareFailures) {
  Card removed({.RemoveCardAfter = 3});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(removed.SW(SelectQESCommand()), 0x9000);
  EXPECT_EQ(removed.Send(SelectQESCommand()).error(), kErrCardRemoved);
  removed.sim->Close();
  EXPECT_EQ(removed.sim->Connect(Context()), kErrNoCard);

  Card garbled({.MalformedAfter = 1});
  EXPECT_EQ(garbled.SW(SelectQESCommand()), 0x9000);
  auto raw = garbled.sim->Exchange(Context(), SelectQESCommand().Bytes().value());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, Bytes{0x90});
  EXPECT_TRUE(errors::Is(ParseResponse(*raw).error(), kErrMalformedResponse));

  Card plain;
  auto short_apdu = plain.SendRaw(Bytes{0x00, 0xA4, 0x04});
  ASSERT_TRUE(short_apdu.has_value());
  EXPECT_EQ(short_apdu->SW(), 0x6700);
}

TEST(Simulator, GeneratedCertificate) {
  CountingSource rng;
  auto der = simulatedCertificate(rng);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  const unsigned char* p = der->data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0x5347494E);
  char line[256];
  X509_NAME_oneline(X509_get_subject_name(x.get()), line, sizeof line);
  EXPECT_STREQ(line, "/C=DE/O=Veltrano Simulator/CN=SIMULIERT - kein echter Heilberufsausweis");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  int day = 0, sec = 0;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_new(), ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_set_string_X509(from.get(), "20200101000000Z"), 1);
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, from.get(), X509_get0_notBefore(x.get())), 1);
  EXPECT_EQ(day + sec, 0);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> to(ASN1_TIME_new(), ASN1_TIME_free);
  ASSERT_EQ(ASN1_TIME_set_string_X509(to.get(), "20990101000000Z"), 1);
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, to.get(), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(day + sec, 0);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_GE(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), 0);
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  std::size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), key), 1);

  // The same source gives the same key; the default options make a certificate of their own.
  CountingSource again;
  auto second = simulatedCertificate(again);
  const unsigned char* q = second->data();
  std::unique_ptr<X509, decltype(&X509_free)> y(d2i_X509(nullptr, &q, static_cast<long>(second->size())), X509_free);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(y.get()), key), 1);
  Card card;
  std::uint16_t sw = 0;
  const Bytes file = card.ReadFile(kFileCertECC, &sw);
  ASSERT_GT(file.size(), 37u);
  const unsigned char* r = file.data();
  std::unique_ptr<X509, decltype(&X509_free)> z(d2i_X509(nullptr, &r, static_cast<long>(file.size() - 37)), X509_free);
  EXPECT_NE(z, nullptr);
}

}  // namespace
}  // namespace veltrano::devices::smartcard
