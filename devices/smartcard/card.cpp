/*
 * Drives the card over a transport: connect, select the QES application, then query the PIN
 * status, read files, verify a PIN or sign. The operations that talk to the card run inside Guard
 * with a timeout and begin with ensure, which does only the setup steps that connected_ and
 * selected_ show to be missing. Commands go through exchange, which holds back PINs in a dry run
 * and clears both flags when the transport fails, so that the next operation sets up again. PIN
 * entry and signing are reached through the LiveSession that Arm hands out.
 */
#include "devices/smartcard/card.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/text.h"
#include "devices/guard.h"

namespace veltrano::devices::smartcard {

namespace {

constexpr std::size_t kMaxCertificate = 4096;
// 255 keeps Le in a single byte. Sixteen full pieces make 4080 bytes, so the last request before
// the limit asks for only 16.
constexpr std::size_t kPiece = 255;

struct CertFile {
  std::uint16_t fid;
  std::uint8_t key_ref;
};
// Tried in this order, so a card with both files uses key 0x86 (ECDSA) and 0x84 (RSA) is the
// fallback. Keep the pairs together: key_ref later selects the signing key and the algorithm name.
constexpr std::array<CertFile, 2> kCertFiles{{{0xC006, 0x86}, {0xC000, 0x84}}};

// Interpret makes 6282 a card error, but in ISO 7816 it only warns that the file ended before Le
// bytes were read, and the response still carries data.
bool Readable(const Response& r) { return r.SW() == 0x9000 || r.SW() == 0x6282; }

Error StatusFor(std::uint16_t sw, std::string code, int tries) {
  return Error(std::make_shared<StatusError>(std::move(code), sw, tries));
}

std::string OpenSSLText() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty.
  const unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return e == 0 ? "unknown error" : buf;
}

time::Time TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check has to stay: ASN1_TIME_to_tm reads a null pointer as the current time instead
  // of failing.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return time::Time();
  // std::tm counts years from 1900 and months from 0, so 120 and 0 become January 2020.
  return time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Free<T, F>>;

}  // namespace

std::string ToString(Arming a) { return a == Arming::kLivePINEntry ? "live-pin-entry" : "dry-run"; }

std::chrono::nanoseconds Config::timeout() const {
  return Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::seconds(5);
}
std::chrono::nanoseconds Config::signTimeout() const {
  return SignTimeout > std::chrono::nanoseconds::zero() ? SignTimeout : std::chrono::seconds(120);
}

std::string defaultName(devices::Mode mode) {
  switch (mode) {
    case devices::Mode::kSimulator: return "eHBA-Simulator (simulierte Signatur)";
    case devices::Mode::kFake: return "eHBA-Testdouble";
    default: return "eHBA am Kartenleser";
  }
}

std::string algorithmFor(std::uint8_t key_ref) { return key_ref == 0x84 ? "RSA-SHA256" : "ECDSA-SHA256"; }

Arming ArmingFromEnv(const EnvLookup& lookup) {
  // Whatever is in doubt ends in a dry run: no lookup function, an unset variable, or values such
  // as "00" and "false".
  if (!lookup) return Arming::kDryRun;
  const auto [value, found] = lookup("SIGNATURE_AGENT_DRY_RUN");
  return found && text::TrimSpace(value) == "0" ? Arming::kLivePINEntry : Arming::kDryRun;
}

PINEncoding parsePINEncoding(std::span<const std::uint8_t> data) {
  // A plain scan for the byte 0x89 followed by a length and a value; the first match decides. The
  // value has to lie wholly inside the data: 89 05 02 claims five bytes but has one, so 0 + 5 + 1
  // < 3 fails and the result is format 2 BCD, as it is when no 0x89 is found.
  for (std::size_t p = 0; p + 1 < data.size(); ++p) {
    if (data[p] != 0x89) continue;
    const std::size_t l = data[p + 1];
    if (l != 0 && p + l + 1 < data.size()) return data[p + 2] == 2 ? PINEncoding::kASCII : PINEncoding::kFormat2BCD;
    return PINEncoding::kFormat2BCD;
  }
  return PINEncoding::kFormat2BCD;
}

Result<Certificate> parseCertificate(std::span<const std::uint8_t> file, std::uint8_t key_ref) {
  const unsigned char* p = file.data();
  long len = 0;
  int tag = 0, cls = 0;
  const int rc = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(file.size()));
  // OpenSSL sets 0x80 for an unreadable header and also for a length that runs past the input, so
  // a certificate cut short ends here and total below stays within the file.
  if (rc & 0x80) return Fail(errors::Errorf("%w: %v", kErrNoCertificate, errors::New(OpenSSLText())));
  if (cls != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) {
    return Fail(errors::Errorf("%w: leading tag %d is not a SEQUENCE", kErrNoCertificate, tag));
  }
  const std::size_t total = static_cast<std::size_t>(p - file.data()) + static_cast<std::size_t>(len);
  Certificate c;
  // Header plus content only. Fill bytes behind the certificate would otherwise become part of DER
  // and change the fingerprint.
  c.DER.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(total));
  const unsigned char* q = c.DER.data();
  Owned<X509, X509_free> x(d2i_X509(nullptr, &q, static_cast<long>(c.DER.size())));
  if (!x) return Fail(errors::Errorf("%w: %v", kErrNoCertificate, errors::New(OpenSSLText())));

  X509_NAME* subject = X509_get_subject_name(x.get());
  const int cn_at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn_at >= 0) {
    unsigned char* utf8 = nullptr;
    // Converted separately because the RFC 2253 text in Subject escapes non-ASCII characters. A
    // negative n means failure and leaves the name empty, which is refused below.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn_at)));
    if (n > 0) c.CommonName.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  if (c.CommonName.empty()) return Fail(kErrNoHolderName);

  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (bio && X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The buffer belongs to the BIO, so the text is copied before the BIO is freed.
    if (n > 0) c.Subject.assign(data, static_cast<std::size_t>(n));
  }
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    std::string s = hex ? hex : "";
    OPENSSL_free(hex);
    std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch; });
    const bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    // BN_bn2hex writes whole bytes, so 0x0ABC arrives as "0abc" and becomes "abc". For a serial of
    // only zeros the search finds nothing, and the size - 1 limit keeps one "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    c.Serial = (negative ? "-" : "") + digits;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(c.DER.data(), c.DER.size(), digest.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight of the 32 digest bytes, written as 16 hex digits.
  for (int i = 0; i < 8; ++i) {
    c.Fingerprint += kHex[digest[i] >> 4];
    c.Fingerprint += kHex[digest[i] & 15];
  }
  c.KeyReference = key_ref;
  c.NotBefore = TimeOf(X509_get0_notBefore(x.get()));
  c.NotAfter = TimeOf(X509_get0_notAfter(x.get()));
  return c;
}

// ---------------------------------------------------------------------------------------------------

Result<std::shared_ptr<Card>> New(std::shared_ptr<Transport> transport, Config config) {
  if (!transport) return Fail(errors::Errorf("%w: no transport", kErrInvalidDescriptor));
  if (config.ID.empty()) config.ID = "smartcard";
  if (config.Name.empty()) config.Name = defaultName(transport->Mode());
  // The constructor is private, which rules out make_shared, and the card must be owned by a
  // shared_ptr for shared_from_this to work.
  auto c = std::shared_ptr<Card>(new Card());
  c->cfg_ = std::move(config);
  c->transport_ = std::move(transport);
  return c;
}

devices::Descriptor Card::Descriptor() const {
  devices::Descriptor d;
  d.ID = cfg_.ID;
  d.Kind = Kind::kSmartcard;
  d.Mode = transport_->Mode();
  d.Name = cfg_.Name;
  d.Address = transport_->Name();
  d.Model = "eHBA G2 (STARCOS 3.4)";
  d.Capabilities = {"read-certificate", "pin-status"};
  // Follows the arming setting alone; Arm can still refuse a hardware reader that has not been
  // verified.
  if (Live(cfg_.Arming)) d.Capabilities.emplace_back("qes-signature");
  return d;
}

Result<Response> Card::exchange(const Context& ctx, const Command& c) {
  const bool verify = IsVerifyWithData(c);
  // A second barrier behind Arm, placed before encoding. The status query has no data field and
  // passes in a dry run.
  if (verify && !Live(cfg_.Arming)) {
    return Fail(errors::Errorf("%w: refusing to send a VERIFY with a data field", kErrDryRun));
  }
  if (ctx.Done()) return Fail(ctx.Err());
  auto apdu = c.Bytes();
  if (!apdu) return Fail(apdu.error());
  auto raw = transport_->Exchange(ctx, *apdu);
  // The encoded command contains the PIN block, so it is wiped before the result is looked at, on
  // success and failure alike.
  if (verify) Wipe(apdu->data(), apdu->size());
  if (!raw) {
    std::lock_guard lock(mu_);
    // After a transport failure the card may be gone or reset, so both flags fall together. An
    // error status word from the card is an ordinary response and leaves them alone.
    connected_ = false;
    selected_ = false;
    return Fail(raw.error());
  }
  return ParseResponse(*raw);
}

Error Card::selectQES(const Context& ctx) {
  auto r = exchange(ctx, SelectQESCommand());
  if (!r) return r.error();
  // 6A82 would read as a missing file in Interpret; for this command it means that the card has no
  // QES application.
  if (r->SW() == 0x6A82) return kErrNoQESApplication;
  if (!r->OK()) return Interpret(r->SW());
  std::lock_guard lock(mu_);
  selected_ = true;
  return Error();
}

Error Card::ensure(const Context& ctx) {
  bool connected, selected;
  {
    std::lock_guard lock(mu_);
    connected = connected_;
    selected = selected_;
  }
  if (!connected) {
    // Runs without the lock, which covers only the flags. If the selection below then fails,
    // connected_ stays true and the next call retries just the selection.
    if (Error err = transport_->Connect(ctx)) return err;
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  return selected ? Error() : selectQES(ctx);
}

Result<int> Card::pinStatus(const Context& ctx) {
  auto r = exchange(ctx, VerifyStatusCommand());
  if (!r) return Fail(r.error());
  const std::uint16_t sw = r->SW();
  // 63C3 returns 3. A count of 0 falls through to the next line, because Interpret would call 63C0
  // a wrong PIN although no PIN was sent.
  if (const auto tries = TriesLeft(sw); tries && *tries > 0) return *tries;
  if (sw == 0x63C0) return Fail(StatusFor(sw, "PIN_BLOCKED", 0));
  if (sw == 0x6983) return Fail(Interpret(sw));
  return Fail(errors::Errorf("%w: status query answered %04X instead of 63Cx", kErrCardError, sw));
}

Result<PINEncoding> Card::probeEncoding(const Context& ctx) {
  PINEncoding enc = PINEncoding::kFormat2BCD;
  auto mf = exchange(ctx, SelectFileCommand(0x3F00));
  if (!mf) return Fail(mf.error());
  if (mf->OK()) {
    auto ef = exchange(ctx, SelectFileCommand(0x0015));
    if (!ef) return Fail(ef.error());
    if (ef->OK()) {
      auto data = exchange(ctx, ReadBinaryCommand(0, 255));
      if (!data) return Fail(data.error());
      if (Readable(*data)) enc = parsePINEncoding(data->Data);
    }
  }
  {
    std::lock_guard lock(mu_);
    // Selecting 3F00 has left the QES application. The flag is cleared before selecting it again,
    // so if that fails, the next ensure repeats it.
    selected_ = false;
  }
  if (Error err = selectQES(ctx)) return Fail(err);
  return enc;
}

Result<Bytes> Card::readFile(const Context& ctx) {
  Bytes out;
  while (out.size() < kMaxCertificate) {
    const std::size_t want = std::min(kPiece, kMaxCertificate - out.size());
    // The bytes read so far are the next offset. Below 4096 it leaves the top bit of P1 clear,
    // which ISO 7816 reserves for short file identifiers.
    auto r = exchange(ctx, ReadBinaryCommand(static_cast<std::uint16_t>(out.size()), static_cast<int>(want)));
    if (!r) return Fail(r.error());
    if (Readable(*r) && !r->Data.empty()) {
      out.insert(out.end(), r->Data.begin(), r->Data.end());
      if (r->Data.size() < want) break;
      continue;
    }
    // An error status on the first piece is reported; after that it counts as the end of the file.
    // With 510 bytes the third request, at offset 510, may be refused and the two full pieces are
    // kept. If the data was really cut short, parseCertificate refuses it.
    if (!Readable(*r) && out.empty()) return Fail(Interpret(r->SW()));
    break;
  }
  if (out.empty()) return Fail(kErrNoCertificate);
  return out;
}

Result<Certificate> Card::readCertificate(const Context& ctx) {
  for (const auto& file : kCertFiles) {
    auto r = exchange(ctx, SelectFileCommand(file.fid));
    if (!r) return Fail(r.error());
    // Only a missing file leads to the next entry. Once a file is selected, its result stands, be
    // it a certificate or an error.
    if (r->SW() == 0x6A82) continue;
    if (!r->OK()) return Fail(Interpret(r->SW()));
    auto data = readFile(ctx);
    if (!data) return Fail(data.error());
    auto cert = parseCertificate(*data, file.key_ref);
    if (cert) cert->Mode = transport_->Mode();
    return cert;
  }
  return Fail(kErrNoCertificate);
}

Error Card::Probe(const Context& ctx) {
  return Guard(ctx, cfg_.timeout(), [self = shared_from_this()](const Context& c) { return self->ensure(c); });
}

Result<int> Card::RemainingPINTries(const Context& ctx) {
  // The closure shares ownership of the card and of the result slot, so it holds no reference to
  // this stack frame.
  auto out = std::make_shared<int>(0);
  Error err = Guard(ctx, cfg_.timeout(), [self = shared_from_this(), out](const Context& c) -> Error {
    if (Error e = self->ensure(c)) return e;
    auto tries = self->pinStatus(c);
    if (!tries) return tries.error();
    *out = *tries;
    return Error();
  });
  if (err) return Fail(err);
  return *out;
}

Result<Certificate> Card::ReadCertificate(const Context& ctx) {
  auto out = std::make_shared<Certificate>();
  Error err = Guard(ctx, cfg_.timeout(), [self = shared_from_this(), out](const Context& c) -> Error {
    if (Error e = self->ensure(c)) return e;
    auto cert = self->readCertificate(c);
    if (!cert) return cert.error();
    *out = std::move(*cert);
    return Error();
  });
  if (err) return Fail(err);
  return *out;
}

Result<LiveSession> Card::Arm() {
  if (!Live(cfg_.Arming)) {
    return Fail(errors::Errorf("%w: set Arming to LivePINEntry to allow PIN attempts", kErrDryRun));
  }
  // A simulator or test double can be armed without this confirmation; a hardware reader cannot.
  if (transport_->Mode() == devices::Mode::kHardware && cfg_.HardwareVerification != kHardwareVerified) {
    return Fail(errors::Errorf("%w: set HardwareVerification to %q once that has actually happened",
                               kErrReaderNotVerified, kHardwareVerified));
  }
  return LiveSession(shared_from_this());
}

Error Card::Close() {
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    selected_ = false;
  }
  transport_->Close();
  return Error();
}

Error Card::verify(const Context& ctx, const PIN& pin) {
  if (Error err = ensure(ctx)) return err;
  auto tries = pinStatus(ctx);
  if (!tries) return tries.error();
  // pinStatus returns at least 1 on success, so this stops exactly the last attempt. It has to
  // come before the VERIFY, which could use that attempt up.
  if (*tries <= 1 && !cfg_.AllowFinalAttempt) {
    return errors::Errorf("%w: %d of %d left", kErrFinalAttempt, *tries, kMaxPINTries);
  }
  // Probing leaves the QES application and selects it again, so it belongs before the VERIFY and
  // not between VERIFY and signing.
  auto enc = probeEncoding(ctx);
  if (!enc) return enc.error();
  auto block = pinBlock(*enc, pin.digits());
  if (!block) return block.error();
  auto r = exchange(ctx, verifyPINCommand(*block));
  if (!r) return r.error();
  return Interpret(r->SW());
}

// Does not check for a verified PIN itself; the card's status word reports a missing one. The
// certificate comes first because its key reference sets the key for the signature command, and it
// is returned with the signature so that the two match.
Result<Signature> Card::sign(const Context& ctx, const Bytes& digest) {
  if (Error err = ensure(ctx)) return Fail(err);
  auto cert = readCertificate(ctx);
  if (!cert) return Fail(cert.error());
  auto mse = exchange(ctx, ManageSecurityEnvironmentCommand(cert->KeyReference));
  if (!mse) return Fail(mse.error());
  if (!mse->OK()) return Fail(Interpret(mse->SW()));
  auto pso = exchange(ctx, ComputeSignatureCommand(digest));
  if (!pso) return Fail(pso.error());
  if (!pso->OK()) return Fail(Interpret(pso->SW()));
  if (pso->Data.empty()) return Fail(errors::Errorf("%w: card returned no signature", kErrCardError));
  Signature s;
  s.Value = std::move(pso->Data);
  s.Algorithm = algorithmFor(cert->KeyReference);
  s.Mode = transport_->Mode();
  s.Certificate = std::move(*cert);
  return s;
}

Error LiveSession::VerifyPIN(const Context& ctx, const PIN& pin) const {
  if (!card_) return errors::Errorf("%w: this session was never armed", kErrDryRun);
  // The closure gets its own copy, so it does not depend on the caller's PIN object.
  auto held = std::make_shared<PIN>(pin);
  return Guard(ctx, card_->cfg_.signTimeout(),
               [card = card_, held](const Context& c) { return card->verify(c, *held); });
}

Result<Signature> LiveSession::Sign(const Context& ctx, std::span<const std::uint8_t> digest) const {
  if (!card_) return Fail(errors::Errorf("%w: this session was never armed", kErrDryRun));
  // Refused before anything is sent; the closure below then owns a copy of the 32 bytes.
  if (digest.size() != 32) return Fail(errors::Errorf("%w: got %d bytes", kErrDigestSize, digest.size()));
  auto out = std::make_shared<Signature>();
  auto held = std::make_shared<Bytes>(digest.begin(), digest.end());
  Error err = Guard(ctx, card_->cfg_.signTimeout(), [card = card_, held, out](const Context& c) -> Error {
    auto s = card->sign(c, *held);
    if (!s) return s.error();
    *out = std::move(*s);
    return Error();
  });
  if (err) return Fail(err);
  return *out;
}

}  // namespace veltrano::devices::smartcard
