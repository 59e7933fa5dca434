/*
 * Tests the card logic from both ends of a transport. The simulator plays a card that counts
 * attempts and wants a PIN before signing, while FileCard gives fixed answers and records the
 * commands it gets, so tests can check what was sent and in which order. Helpers build cards in
 * the default dry run or with live PIN entry, and MakeCertificate supplies real DER for the
 * parser. Many checks look at the remaining attempts or at the last commands sent, because an
 * attempt spent by mistake would not show in the returned error.
 */
#include "devices/smartcard/card.h"

#include <map>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "devices/smartcard/simulator.h"

namespace veltrano::devices::smartcard {
namespace {

std::shared_ptr<Simulator> Sim(SimulatorOptions o = {}) {
  auto s = NewSimulator(std::move(o));
  // ASSERT_TRUE would need a void function, so this is an EXPECT. The error text is evaluated only
  // when the check fails.
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

std::shared_ptr<Card> MustCard(std::shared_ptr<Transport> t, Config cfg = {}) {
  auto c = New(std::move(t), std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

Config LiveConfig() {
  Config cfg;
  cfg.Arming = Arming::kLivePINEntry;
  return cfg;
}

PIN ThePIN() { return NewPIN(kSimulatorDefaultPIN).value(); }
// 32 bytes, the one length that LiveSession::Sign accepts.
const Bytes kDigest(32, 0xAB);

// A self-signed certificate with the given common name (none when empty), valid 2020 to 2030.
Bytes MakeCertificate(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  // Card code reports this serial as "abcd", in lower case and without leading zeros.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x00ABCD);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Apotheke"), -1, -1, 0);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  }
  // Using the subject as issuer makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20300101000000Z");
  X509_set_pubkey(x, key);
  // Has to follow all the setters, as the signature covers the fields they fill.
  X509_sign(x, key, EVP_sha256());
  // With a null output i2d_X509 only returns the length. The second call writes the bytes and
  // moves its pointer forward, hence the separate p.
  Bytes der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

// A card of files with programmable answers, for what the simulator does not stage.
class FileCard final : public Transport {
 public:
  std::map<std::uint16_t, Bytes> files;
  // Sent for a VERIFY without data; 63C3 means three attempts left.
  std::uint16_t status_answer = 0x63C3;
  devices::Mode mode = devices::Mode::kFake;
  int connects = 0;
  // Makes one exchange fail as if the card had been removed, then resets itself.
  bool fail_next = false;
  std::vector<Command> sent;

  Error Connect(const Context&) override {
    ++connects;
    return Error();
  }
  Result<Bytes> Exchange(const Context&, std::span<const std::uint8_t> apdu) override {
    auto c = ParseCommand(apdu);
    if (!c) return Fail(c.error());
    // Recorded before the failure check, so a command that fails still counts as sent.
    sent.push_back(*c);
    if (fail_next) {
      fail_next = false;
      return Fail(kErrCardRemoved);
    }
    return Answer(*c).Bytes();
  }
  void Close() override {}
  devices::Mode Mode() const override { return mode; }
  std::string Name() const override { return "file-card"; }

  int Count(std::uint8_t ins) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [ins](const Command& c) { return c.INS == ins; }));
  }

 private:
  Response Answer(const Command& c) {
    switch (c.INS) {
      case 0xA4: {
        // Selecting by application name succeeds without changing selected_; file selections use
        // another P1.
        if (c.P1 == 0x04) return NewResponse({}, 0x9000);
        // The file identifier is sent high byte first: C0 06 becomes 0xC006.
        const auto fid = static_cast<std::uint16_t>(c.Data[0] << 8 | c.Data[1]);
        if (fid == 0x3F00) return NewResponse({}, 0x9000);
        // A missing file leaves the earlier selection in place.
        if (!files.contains(fid)) return NewResponse({}, 0x6A82);
        selected_ = fid;
        return NewResponse({}, 0x9000);
      }
      case 0xB0: {
        const Bytes& f = files[selected_];
        const std::size_t off = static_cast<std::size_t>(c.P1) << 8 | c.P2;
        // Reading at the very end is an error here and not an empty success, so readFile has to
        // accept an error status once it has data. With no file selected the lookup yields an
        // empty entry, and offset 0 ends here too.
        if (off >= f.size()) return NewResponse({}, 0x6B00);
        const std::size_t end = std::min(f.size(), off + static_cast<std::size_t>(c.Le));
        return NewResponse(
            Bytes(f.begin() + static_cast<std::ptrdiff_t>(off), f.begin() + static_cast<std::ptrdiff_t>(end)), 0x9000);
      }
      // Accepts whatever PIN block arrives; only the query without data uses the programmed
      // answer.
      case 0x20: return NewResponse({}, c.HasData() ? 0x9000 : status_answer);
      case 0x22: return NewResponse({}, 0x9000);
      case 0x2A: return NewResponse({0x30, 0x01}, 0x9000);
      default: return NewResponse({}, 0x6D00);
    }
  }
  std::uint16_t selected_ = 0;
};

TEST(Card, DefaultsAndDescriptor) {
  EXPECT_TRUE(errors::Is(New(nullptr).error(), kErrInvalidDescriptor));
  auto sim = MustCard(Sim());
  EXPECT_EQ(sim->Config().ID, "smartcard");
  EXPECT_EQ(sim->Config().Name, "eHBA-Simulator (simulierte Signatur)");
  EXPECT_EQ(sim->Config().timeout(), std::chrono::seconds(5));
  EXPECT_EQ(sim->Config().signTimeout(), std::chrono::seconds(120));
  const auto d = sim->Descriptor();
  EXPECT_EQ(d.Model, "eHBA G2 (STARCOS 3.4)");
  EXPECT_EQ(d.Address, "eHBA-Simulator");
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"read-certificate", "pin-status"}));
  EXPECT_EQ(MustCard(Sim(), LiveConfig())->Descriptor().Capabilities.back(), "qes-signature");
  EXPECT_EQ(defaultName(devices::Mode::kFake), "eHBA-Testdouble");
  // A value outside the named modes takes the default branch, which also names hardware readers.
  EXPECT_EQ(defaultName(static_cast<devices::Mode>(9)), "eHBA am Kartenleser");
}

TEST(Card, DryRunReadsButNeverSendsAPIN) {
  auto card = MustCard(Sim());
  auto armed = card->Arm();
  ASSERT_FALSE(armed);
  EXPECT_TRUE(errors::Is(armed.error(), kErrDryRun));
  EXPECT_EQ(armed.error().Text(), kErrDryRun.Text() + ": set Arming to LivePINEntry to allow PIN attempts");
  // Connecting, the PIN status and the certificate need no arming; they send no PIN.
  EXPECT_TRUE(card->Probe(Context()).ok());
  EXPECT_EQ(card->RemainingPINTries(Context()).value_or(0), 3);
  EXPECT_TRUE(card->ReadCertificate(Context()));
  // A default-constructed session holds no card and must refuse instead of using a null pointer.
  Error never = LiveSession().VerifyPIN(Context(), ThePIN());
  EXPECT_NE(never.Text().find("this session was never armed"), std::string::npos);
}

TEST(Card, HardwareReaderMustBeVerifiedBeforeArming) {
  auto hw = std::make_shared<FileCard>();
  hw->mode = devices::Mode::kHardware;
  auto refused = MustCard(hw, LiveConfig())->Arm();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrReaderNotVerified));
  EXPECT_NE(refused.error().Text().find("\"verified-against-gematik-simulator\""), std::string::npos);
  Config verified = LiveConfig();
  // Spelled out instead of using kHardwareVerified, so a change to the constant's text fails here.
  verified.HardwareVerification = "verified-against-gematik-simulator";
  EXPECT_TRUE(MustCard(hw, verified)->Arm());
  EXPECT_TRUE(MustCard(Sim(), LiveConfig())->Arm());
}

TEST(Card, ArmingFromEnv) {
  // Just "0", with or without blanks around it, allows live entry. "00" and "false" stay dry-run
  // although they look like a zero or a no.
  const std::pair<std::optional<std::string>, Arming> cases[] = {
      {" 0 ", Arming::kLivePINEntry},  {"0", Arming::kLivePINEntry}, {"00", Arming::kDryRun},
      {"false", Arming::kDryRun},      {"1", Arming::kDryRun},       {"", Arming::kDryRun},
      {std::nullopt, Arming::kDryRun},
  };
  for (const auto& [value, want] : cases) {
    const auto lookup = [&value](std::string_view key) -> std::pair<std::string, bool> {
      EXPECT_EQ(key, "SIGNATURE_AGENT_DRY_RUN");
      return {value.value_or(""), value.has_value()};
    };
    EXPECT_EQ(ArmingFromEnv(lookup), want) << value.value_or("(unset)");
  }
  EXPECT_EQ(ToString(Arming::kLivePINEntry), "live-pin-entry");
}

TEST(Card, VerifiesAndSignsOverTheSimulator) {
  auto sim = Sim();
  auto card = MustCard(sim, LiveConfig());
  auto session = card->Arm();
  ASSERT_TRUE(session);
  // The card code sends the signing commands even without a PIN; the refusal comes back as a
  // status word from the simulator.
  auto unverified = session->Sign(Context(), kDigest);
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(errors::Is(unverified.error(), kErrPINRequired)) << unverified.error().Text();
  ASSERT_TRUE(session->VerifyPIN(Context(), ThePIN()).ok());
  auto sig = session->Sign(Context(), kDigest);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(sig->Algorithm, "ECDSA-SHA256");
  EXPECT_EQ(sig->Certificate.KeyReference, 0x86);
  EXPECT_TRUE(sig->RequiresDisclosure());
  EXPECT_EQ(std::string(sig->Value.begin(), sig->Value.begin() + kSimulatedSignaturePrefix.size()),
            kSimulatedSignaturePrefix);

  Error wrong = session->VerifyPIN(Context(), NewPIN("111111").value());
  EXPECT_TRUE(errors::Is(wrong, kErrWrongPIN)) << wrong.Text();
  // The correct PIN above left the count at 3, and one wrong PIN costs one attempt.
  EXPECT_EQ(sim->TriesLeft(), 2);

  auto short_digest = session->Sign(Context(), Bytes(31, 1));
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().Text(), kErrDigestSize.Text() + ": got 31 bytes");
}

TEST(Card, FinalAttemptIsSpentOnlyWhenAllowed) {
  auto sim = Sim({.TriesLeft = 1});
  // The PIN is wrong on purpose: had it been sent, the last attempt would be gone and the count
  // below would not be 1.
  Error refused = MustCard(sim, LiveConfig())->Arm()->VerifyPIN(Context(), NewPIN("111111").value());
  EXPECT_TRUE(errors::Is(refused, kErrFinalAttempt));
  EXPECT_EQ(refused.Text(), kErrFinalAttempt.Text() + ": 1 of 3 left");
  EXPECT_EQ(sim->TriesLeft(), 1);  // nothing was sent
  Config allow = LiveConfig();
  allow.AllowFinalAttempt = true;
  // Uses the same simulator, so its one attempt is still there and is now spent on the correct
  // PIN.
  EXPECT_TRUE(MustCard(sim, allow)->Arm()->VerifyPIN(Context(), ThePIN()).ok());
}

TEST(Card, PINStatusAnswers) {
  auto blocked = std::make_shared<FileCard>();
  // No attempts left has to come out as a blocked card and not as the wrong PIN that Interpret
  // makes of 63C0.
  blocked->status_answer = 0x63C0;
  auto r = MustCard(blocked)->RemainingPINTries(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrCardBlocked)) << r.error().Text();
  const auto* status = errors::As<StatusError>(r.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code, "PIN_BLOCKED");
  EXPECT_EQ(status->Tries, 0);

  auto odd = std::make_shared<FileCard>();
  // Success without a count does not say how many attempts remain, so it is treated as an error.
  odd->status_answer = 0x9000;
  r = MustCard(odd)->RemainingPINTries(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrCardError));
  EXPECT_EQ(r.error().Text(), kErrCardError.Text() + ": status query answered 9000 instead of 63Cx");
}

TEST(Card, PINEncodingProbe) {
  EXPECT_EQ(parsePINEncoding(Bytes{0x89, 0x01, 0x02}), PINEncoding::kASCII);
  // The tag sits at index 1 with length 1; its value at index 3 is inside the four bytes and is
  // not 2, so the result is BCD.
  EXPECT_EQ(parsePINEncoding(Bytes{0x00, 0x89, 0x01, 0x00}), PINEncoding::kFormat2BCD);
  EXPECT_EQ(parsePINEncoding(Bytes{0x89, 0x05, 0x02}), PINEncoding::kFormat2BCD);  // runs past the end
  EXPECT_EQ(parsePINEncoding(Bytes{0x89, 0x00, 0x02}), PINEncoding::kFormat2BCD);
  EXPECT_EQ(parsePINEncoding(Bytes{0x89}), PINEncoding::kFormat2BCD);

  auto ascii = Sim({.PINEncoding = PINEncoding::kASCII});
  Error err = MustCard(ascii, LiveConfig())->Arm()->VerifyPIN(Context(), ThePIN());
  EXPECT_TRUE(errors::Is(err, kErrASCIIPINUnverified)) << err.Text();
  // The card announced ASCII, and the refusal came before an attempt was used.
  EXPECT_EQ(ascii->TriesLeft(), 3);

  // Without file 0015 the card takes format 2 BCD, and the QES application is selected again after.
  auto plain = std::make_shared<FileCard>();
  EXPECT_TRUE(MustCard(plain, LiveConfig())->Arm()->VerifyPIN(Context(), ThePIN()).ok());
  ASSERT_GE(plain->sent.size(), 2u);
  const Command& verify = plain->sent.back();
  EXPECT_EQ(verify.Data, (Bytes{0x26, 0x90, 0x81, 0x72, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The commands are: select QES, PIN status, select 3F00, select 0015 (not found), select QES,
  // VERIFY. P1 04 marks the selection by application name, while file selections use 02.
  const Command& reselect = plain->sent[plain->sent.size() - 2];
  EXPECT_EQ(reselect.P1, 0x04);
}

TEST(Card, CertificateFiles) {
  const Bytes der = MakeCertificate("Dr. Erika Mustermann");
  {
    auto both = std::make_shared<FileCard>();
    both->files[0xC006] = der;
    both->files[0xC000] = MakeCertificate("RSA holder");
    auto sig = MustCard(both, LiveConfig())->Arm()->Sign(Context(), kDigest);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(sig->Certificate.KeyReference, 0x86);
    EXPECT_EQ(sig->Algorithm, "ECDSA-SHA256");
    EXPECT_EQ(sig->Value, (Bytes{0x30, 0x01}));
    // The last command is the signature, the one before it sets the key. In 84 01 86 the 84 is a
    // tag, 01 its length and 86 the key, so the 84 is not the RSA key reference here.
    EXPECT_EQ(both->sent[both->sent.size() - 2].Data, (Bytes{0x84, 0x01, 0x86}));
  }
  {
    // Without the first file the reader moves on to 0xC000, which brings key 0x84 and the RSA
    // algorithm with it. The simulator wants the PIN before it signs.
    auto rsa = MustCard(Sim({.NoECCCertificate = true}), LiveConfig());
    auto session = rsa->Arm();
    ASSERT_TRUE(session->VerifyPIN(Context(), ThePIN()).ok());
    auto sig = session->Sign(Context(), kDigest);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(sig->Certificate.KeyReference, 0x84);
    EXPECT_EQ(sig->Algorithm, "RSA-SHA256");
  }
  {
    auto none = std::make_shared<FileCard>();
    auto r = MustCard(none)->ReadCertificate(Context());
    EXPECT_TRUE(errors::Is(r.error(), kErrNoCertificate));
  }
  {
    // 510 bytes: two full pieces and a third request that ends the reading.
    auto exact = std::make_shared<FileCard>();
    Bytes file = der;
    file.resize(510, 0xFF);
    exact->files[0xC006] = file;
    auto cert = MustCard(exact)->ReadCertificate(Context());
    ASSERT_TRUE(cert) << cert.error().Text();
    EXPECT_EQ(exact->Count(0xB0), 3);
    // The 0xFF fill is gone because the parser stops at the length in the outer DER header.
    EXPECT_EQ(cert->DER, der);
    EXPECT_EQ(cert->CommonName, "Dr. Erika Mustermann");
    // RFC 2253 prints the name parts last to first, so CN leads although O was added first.
    EXPECT_EQ(cert->Subject, "CN=Dr. Erika Mustermann,O=Apotheke");
    EXPECT_EQ(cert->Serial, "abcd");
    EXPECT_EQ(cert->Fingerprint.size(), 16u);
    EXPECT_EQ(cert->Mode, devices::Mode::kFake);
  }
  {
    auto anonymous = std::make_shared<FileCard>();
    anonymous->files[0xC006] = MakeCertificate("");
    EXPECT_TRUE(errors::Is(MustCard(anonymous)->ReadCertificate(Context()).error(), kErrNoHolderName));
  }
  // A well-formed element of the wrong type reaches the tag check, while FF FF in the next check
  // has no readable header and fails before it.
  auto not_seq = parseCertificate(Bytes{0x04, 0x01, 0x00}, 0x86);
  EXPECT_EQ(not_seq.error().Text(), kErrNoCertificate.Text() + ": leading tag 4 is not a SEQUENCE");
  EXPECT_TRUE(errors::Is(parseCertificate(Bytes{0xFF, 0xFF}, 0x86).error(), kErrNoCertificate));
}

TEST(Card, ExpiredAtTheBounds) {
  auto cert = parseCertificate(MakeCertificate("Holder"), 0x86);
  ASSERT_TRUE(cert);
  const time::Time from = time::Date(2020, 1, 1), to = time::Date(2030, 1, 1);
  EXPECT_EQ(cert->NotBefore, from);
  // Both bounds belong to the validity period: one second before the first or after the last
  // counts as expired, the bounds themselves do not.
  EXPECT_EQ(cert->NotAfter, to);
  EXPECT_TRUE(cert->Expired(from - std::chrono::seconds(1)));
  EXPECT_FALSE(cert->Expired(from));
  EXPECT_FALSE(cert->Expired(to));
  EXPECT_TRUE(cert->Expired(to + std::chrono::seconds(1)));
}

TEST(Card, FailedExchangeReconnectsAndReselects) {
  auto t = std::make_shared<FileCard>();
  auto card = MustCard(t);
  ASSERT_TRUE(card->Probe(Context()).ok());
  // The second probe finds both flags set and sends nothing, so the connection count stays at 1.
  EXPECT_TRUE(card->Probe(Context()).ok());
  EXPECT_EQ(t->connects, 1);
  t->fail_next = true;
  EXPECT_TRUE(errors::Is(card->RemainingPINTries(Context()).error(), kErrCardRemoved));
  // Already includes the failed status query, so the single command added by the next probe is the
  // selection.
  const auto before = t->sent.size();
  ASSERT_TRUE(card->Probe(Context()).ok());
  EXPECT_EQ(t->connects, 2);
  ASSERT_EQ(t->sent.size(), before + 1);
  EXPECT_EQ(t->sent.back().P1, 0x04);  // the QES application again
  EXPECT_TRUE(card->Close().ok());
}

}  // namespace
}  // namespace veltrano::devices::smartcard
