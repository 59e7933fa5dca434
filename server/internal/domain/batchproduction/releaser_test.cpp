/*
 * Pins the release text byte for byte and drives a batch through signing and judging with fake
 * signers, cards and verifiers. The helpers build one filled batch and matching signatures whose
 * expected JSON is written out by hand, so a change to Fixture, Assistant or kNow must be carried
 * into those literals. A release runs the shared checks, builds the text, has it signed and then
 * fills the batch; VerifyRelease rebuilds the text from the stored batch and hands it to the
 * verifier. The tables mostly start from a valid case and spoil it per row. A refused release must
 * return its code and leave the batch as it was.
 */
#include "server/internal/domain/batchproduction/releaser.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"
#include "server/internal/domain/signatures/test_png.h"

namespace veltrano::batchproduction {
namespace {

using batchproductiontest::AnonymousCard;
using batchproductiontest::FakeCard;
using batchproductiontest::FakeRestored;
using batchproductiontest::HMACSigner;
using batchproductiontest::HMACVerifier;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// The nanoseconds tell cutting from rounding: 120999999 ns must appear as .120Z in the payload,
// where rounding would give .121Z. UpdatedAt and SignedAt are set or compared with this full
// value, not the shortened one.
const time::Time kNow = time::Date(2025, 3, 7, 14, 5, 9, 120999999);

// Fills nearly every field, so that a field lost from the JSON or moved within it breaks the
// golden text. ApplicationRoute stays unset and comes out as null. Status keeps its default, from
// which a release is accepted.
Batch Fixture() {
  Batch b;
  b.Nr = *NewNr(*ParseCharge("STRA-51B"), 1);
  b.Charge = *ParseCharge("STRA-51B");
  b.Product = Product{.Name = "Pedanios 22/1 Blüte & Co",
                      .Key = "pedanios-22-1",
                      .ID = "p-17",
                      .PZN = "12345678",
                      .Category = "flower",
                      .Kind = Kind::kFlower,
                      .Genetics = "Indica",
                      .Producer = "Aurora",
                      .THC = "22 %",
                      .CBD = "<1 %",
                      .Irradiated = true};
  b.CorrectionFactor = "1,05";
  b.TargetContent = "22 %";
  // The 999 ns in the approval time must vanish: the payload shows 08:00:00.000Z, with the three
  // decimals still written out.
  b.ProductTypeRef =
      ProductTypeRef{"pt-1", "PL-1", "HV-2", "PV-3", "Dr. Ute Kern", time::Date(2025, 1, 2, 8, 0, 0, 999)};
  // The weights agree with each other: 10 packages of 5000 mg make the 50000 mg below.
  b.FillWeight = Milligrams(5000);
  b.PackageCount = 10;
  b.TotalWeight = Milligrams(50000);
  b.ProducedAt = time::Date(2025, 3, 7, 9, 30, 0, 123456789);
  // The last nanosecond of a second must be cut to 21:59:59.999Z. Rounding would carry it to
  // 22:00:00.000Z and sign a later limit than the batch has.
  b.UsableUntil = time::Date(2025, 9, 7, 21, 59, 59, 999999999);
  b.Operator = "M. Roth";
  b.Inspection = "ok";
  b.StorageLocation = "Tresor 2";
  b.Notes = "Zeile1\nZeile2";
  b.CreatedAt = time::Date(2025, 3, 7, 9, 31, 0, 5000000);
  // Starts equal to CreatedAt, so the release moment written by a successful release shows up as a
  // change.
  b.UpdatedAt = b.CreatedAt;
  return b;
}

Account Assistant() {
  return Account{"acc-7", "lena", AccountRole::kAssistant, AccountSource::kSettings, "apotheke-nord"};
}

// A 40 by 12 opaque white image with a black diagonal from (0,0) to (11,11). Going through
// ParseDrawing gives the form that a drawn release accepts; a hand-built Drawing can be refused
// even when its PNG is valid.
signatures::Drawing CanonicalDrawing() {
  using signatures::testpng::Form;
  using signatures::testpng::Pixel;
  const std::string png = signatures::testpng::Make(Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t y) {
    return x == y ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
  });
  return *signatures::ParseDrawing(codec::Base64Encode(png));
}

const std::string kBatchJSON =
    R"({"defekturNr":"STRA-51B-D01","charge":"STRA-51B","productName":"Pedanios 22/1 Blüte \u0026 Co",)"
    R"("productKey":"pedanios-22-1","productId":"p-17","pzn":"12345678","category":"flower","kind":"Blüte",)"
    R"("korrekturfaktor":"1,05","applikationsart":null,"wirkstoffgehaltSoll":"22 %","genetik":"Indica",)"
    R"("produzent":"Aurora","thc":"22 %","cbd":"\u003c1 %","irradiated":true,"fillWeightMg":5000,)"
    R"("packageCount":10,"totalWeightMg":50000,"herstelldatum":"2025-03-07T09:30:00.123Z",)"
    R"("verwendbarBis":"2025-09-07T21:59:59.999Z","operator":"M. Roth","pruefung":"ok","lagerort":"Tresor 2",)"
    R"("notes":"Zeile1\nZeile2","produkttypRef":{"key":"pt-1","docNrPlausibilitaet":"PL-1",)"
    R"("docNrHerstellung":"HV-2","docNrPruefung":"PV-3","freigegebenVon":"Dr. Ute Kern",)"
    R"("freigegebenAm":"2025-01-02T08:00:00.000Z"},"createdAt":"2025-03-07T09:31:00.005Z"})";

const std::string kAccountJSON =
    R"({"id":"acc-7","username":"lena","role":"assistant","source":"settings","tenant":"apotheke-nord"})";

// Sets just what the payload reads; value and algorithm stay empty because the text is built
// before signing. The blanks around the name must be trimmed in the result.
Signature Internal() {
  Signature s;
  s.Kind = SignatureKind::kInternalRelease;
  s.PayloadVersion = 2;
  s.SignedBy = "  Dr. Anna Berger ";
  s.SignedAt = kNow;
  s.Account = Assistant();
  return s;
}

// Kind, version 3 and the drawing belong together. ReleasePayload refuses a signature in which one
// of them does not fit the others, which the Refusals table uses.
Signature Drawn() {
  Signature s = Internal();
  s.Kind = SignatureKind::kDrawn;
  s.PayloadVersion = 3;
  s.Drawing = CanonicalDrawing();
  return s;
}

// Compares whole texts rather than parsed JSON, since a signature covers bytes: reordering keys or
// adding a space would make stored releases fail to verify.
TEST(ReleasePayload, GoldenBytes) {
  const Batch b = Fixture();
  auto v2 = ReleasePayload(kPharmacy, b, Internal());
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(*v2, R"({"schema":"veltrano.defektur.release","payloadVersion":2,"tenant":"apotheke-nord","batch":)" +
                     kBatchJSON +
                     R"(,"approval":{"status":"freigegeben","signedBy":"Dr. Anna Berger",)"
                     R"("signedAt":"2025-03-07T14:05:09.120Z","account":)" +
                     kAccountJSON + "}}");

  // The drawn text differs from the internal one in its version and in the method and drawing
  // appended after the account. The image goes in as the Base64 text held by the Drawing.
  const Signature drawn = Drawn();
  auto v3 = ReleasePayload(kPharmacy, b, drawn);
  ASSERT_TRUE(v3) << v3.error().Text();
  EXPECT_EQ(*v3, R"({"schema":"veltrano.defektur.release","payloadVersion":3,"tenant":"apotheke-nord","batch":)" +
                     kBatchJSON +
                     R"(,"approval":{"status":"freigegeben","signedBy":"Dr. Anna Berger",)"
                     R"("signedAt":"2025-03-07T14:05:09.120Z","account":)" +
                     kAccountJSON + R"(,"method":"drawn","drawing":{"image":")" + drawn.Drawing->Image + "\"}}}");

  // Missing or unknown values become null instead of dropping their key or failing: an unknown
  // kind 9, no product type, a zero CreatedAt and no account. An internal release may lack an
  // account, while a drawn one is refused without it.
  Batch bare = b;
  bare.Product.Kind = static_cast<Kind>(9);
  bare.ProductTypeRef.reset();
  bare.CreatedAt = time::Time();
  bare.ApplicationRoute = Route::kPeroral;
  Signature noAccount = Internal();
  noAccount.Account.reset();
  auto nulls = ReleasePayload(kPharmacy, bare, noAccount);
  ASSERT_TRUE(nulls) << nulls.error().Text();
  EXPECT_NE(nulls->find(R"("category":"flower","kind":null,"korrekturfaktor")"), std::string::npos) << *nulls;
  EXPECT_NE(nulls->find(R"("applikationsart":"peroral")"), std::string::npos) << *nulls;
  EXPECT_NE(nulls->find(R"("produkttypRef":null,"createdAt":null},"approval")"), std::string::npos) << *nulls;
  EXPECT_NE(nulls->find(R"("account":null}})"), std::string::npos) << *nulls;
}

TEST(ReleasePayload, Refusals) {
  struct Case {
    const char* name;
    std::function<void(tenant::ID&, Signature&)> breakIt;
    std::string_view code;
  };
  // Each row spoils one thing in an otherwise valid drawn signature or its pharmacy. The empty
  // pharmacy no longer fits the account's tenant either, so its row also shows that the pharmacy
  // is judged before the account. The tenant comparison is exact: Apotheke-Nord does not match
  // apotheke-nord.
  for (const Case& c : {
           Case{"no pharmacy", [](tenant::ID&p, Signature&) { p = tenant::ID(); }, kCodeTenantUnknown},
           Case{"blank signer", [](tenant::ID&, Signature&s) { s.SignedBy = " \t"; }, kCodePharmacistRequired},
           Case{"zero moment", [](tenant::ID&, Signature&s) { s.SignedAt = time::Time(); }, kCodePharmacistRequired},
           Case{"drawing on an internal release",
                [](tenant::ID&, Signature&s) { s.Kind = SignatureKind::kInternalRelease; },
                kCodeReleaseIntegrityInvalid},
           Case{"drawn at version 2", [](tenant::ID&, Signature&s) { s.PayloadVersion = 2; },
                kCodeReleaseIntegrityInvalid},
           Case{"drawn without drawing", [](tenant::ID&, Signature&s) { s.Drawing.reset(); },
                kCodeReleaseIntegrityInvalid},
           Case{"undecodable drawing", [](tenant::ID&, Signature&s) { s.Drawing->Image = "iVBORw0K"; },
                kCodeReleaseIntegrityInvalid},
           Case{"drawn without account", [](tenant::ID&, Signature&s) { s.Account.reset(); },
                kCodeReleaseIntegrityInvalid},
           Case{"drawn by another pharmacy's account",
                [](tenant::ID&, Signature&s) { s.Account->Tenant = "Apotheke-Nord"; }, kCodeReleaseIntegrityInvalid},
       }) {
    tenant::ID pharmacy = kPharmacy;
    Signature s = Drawn();
    c.breakIt(pharmacy, s);
    auto got = ReleasePayload(pharmacy, Fixture(), s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
    // The error must be the batch domain's own type, because the number of the refused batch is
    // read from it. Another type would make this pointer null.
    const Error* e = errors::As<Error>(got.error());
    EXPECT_EQ(e->Nr.String(), "STRA-51B-D01") << c.name;
  }
}

TEST(Account, ValidFor) {
  struct Case {
    const char* name;
    std::function<void(Account&)> change;
    bool valid;
  };
  // The enum rows use values outside the accepted ones, as a cast from stored data could produce:
  // 0 and 4 for the role, 3 for the source. The id and username are blank-checked, while the
  // tenant must match to the letter, so a trailing blank is enough to fail.
  for (const Case& c : {
           Case{"assistant of the pharmacy", [](Account&) {}, true},
           Case{"admin from the platform",
                [](Account& a) {
                  a.Role = AccountRole::kAdmin;
                  a.Source = AccountSource::kPlatform;
                },
                true},
           Case{"blank id", [](Account& a) { a.ID = "  "; }, false},
           Case{"blank username", [](Account& a) { a.Username = "\t"; }, false},
           Case{"role 4", [](Account& a) { a.Role = static_cast<AccountRole>(4); }, false},
           Case{"role 0", [](Account& a) { a.Role = static_cast<AccountRole>(0); }, false},
           Case{"source 3", [](Account& a) { a.Source = static_cast<AccountSource>(3); }, false},
           Case{"tenant in other case", [](Account& a) { a.Tenant = "Apotheke-Nord"; }, false},
           Case{"tenant with a blank", [](Account& a) { a.Tenant = "apotheke-nord "; }, false},
       }) {
    Account a = Assistant();
    c.change(a);
    const veltrano::Error err = a.ValidFor(kPharmacy);
    // An Error converts to true when it holds a failure, so the negation means the account was
    // accepted.
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      EXPECT_EQ(CodeOf(err), kCodeReleaseAccountInvalid) << c.name;
    }
  }
}

// One complete set of collaborators per test or row. The releaser shares the same fakes as the
// members, so changing f.signer or f.card after construction still affects it.
struct Fixtures {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kNow);
  std::shared_ptr<HMACSigner> signer = std::make_shared<HMACSigner>("installation-key");
  std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
  // Built from clock, signer and card, which must therefore stay declared above it: members are
  // initialised in declaration order.
  Releaser releaser{clock, signer, card};
  // The verifier keys match the signing side: installation-key for internal and drawn releases,
  // card for those of FakeCard. Fresh sets agree on these keys, so a batch released with one set
  // verifies with another. FakeRestored attests nothing until a test fills it.
  Verifiers verifiers{std::make_shared<HMACVerifier>("installation-key"), std::make_shared<HMACVerifier>("card"),
                      std::make_shared<FakeRestored>()};
};

// A card answer holding just a value: no algorithm, no certificate, no signer name and an unknown
// container.
QESResult Answer(std::string value) {
  QESResult r;
  r.Value = std::move(value);
  return r;
}

ReleaseRequest Request() { return ReleaseRequest{"Dr. Anna Berger", Assistant(), std::nullopt}; }

// Every check breaks one rule and each one after it, so the earliest decides.
TEST(Releaser, CheckOrder) {
  struct Case {
    const char* name;
    int breaks;  // rules 1..6 from this one on are broken
    std::string_view code;
  };
  for (const Case& c :
       {Case{"no number", 1, kCodeNotFound}, Case{"tenant", 2, kCodeTenantUnknown},
        Case{"signer", 3, kCodePharmacistRequired}, Case{"already released", 4, kCodeAlreadyReleased},
        Case{"released unsigned", 5, kCodeReleaseIntegrityInvalid}, Case{"account", 6, kCodeReleaseAccountInvalid}}) {
    Batch b = Fixture();
    tenant::ID pharmacy = kPharmacy;
    ReleaseRequest req = Request();
    if (c.breaks <= 1) b.Nr = Nr();
    if (c.breaks <= 2) pharmacy = tenant::ID();
    if (c.breaks <= 3) req.Pharmacist = "  ";
    if (c.breaks <= 4) b.Signature = Internal();
    // Rules 4 and 5 exclude each other, since one needs a signature beside the released status and
    // the other its absence. Only row 4 keeps the signature set above; rows 1, 2, 3 and 5 drop it
    // and are released but unsigned.
    if (c.breaks <= 5 && c.breaks != 4) b.Signature.reset();
    if (c.breaks <= 5) b.Status = Status::kReleased;
    if (c.breaks <= 6) req.Account->Tenant = "apotheke-sued";
    Fixtures f;
    const Batch before = b;
    // The three ways to release must give the same answer to the same state. One batch can serve
    // all three because each refusal has to leave it untouched.
    for (int op = 0; op < 3; ++op) {
      veltrano::Error err;
      if (op == 0) err = f.releaser.Release(pharmacy, &b, req);
      if (op == 1) err = f.releaser.ReleaseWithQES(Context::Background(), pharmacy, &b, req);
      // The payload x could not match the batch, which would give kCodeQESFailed. Getting the
      // row's code instead shows that the common checks come before the comparison.
      if (op == 2) err = f.releaser.AttachQES(pharmacy, &b, req, QESAttachment{kNow, "x", Answer("v")});
      EXPECT_EQ(CodeOf(err), c.code) << c.name << " op " << op;
      EXPECT_EQ(b, before) << c.name << " op " << op;
    }
  }
  // A null batch is answered like one without a number, not dereferenced.
  Fixtures f;
  EXPECT_EQ(CodeOf(f.releaser.Release(kPharmacy, nullptr, Request())), kCodeNotFound);
}

TEST(Releaser, InternalReleaseKeepsTheAssistantAccount) {
  Fixtures f;
  Batch b = Fixture();
  ReleaseRequest req = Request();
  req.Pharmacist = " Dr. Anna Berger ";
  ASSERT_FALSE(f.releaser.Release(kPharmacy, &b, req));
  ASSERT_TRUE(b.Signature);
  EXPECT_EQ(b.Status, Status::kReleased);
  EXPECT_EQ(b.UpdatedAt, kNow);
  EXPECT_EQ(b.Signature->Kind, SignatureKind::kInternalRelease);
  EXPECT_EQ(b.Signature->PayloadVersion, 2);
  EXPECT_EQ(b.Signature->SignedBy, "Dr. Anna Berger");
  EXPECT_EQ(b.Signature->Account, Assistant());
  // The fake keeps the text it was given. Recomputing the HMAC over it proves that the stored
  // value is the signer's answer for exactly that text.
  EXPECT_EQ(b.Signature->Value, batchproductiontest::HMACHex("installation-key", f.signer->Signed));
  EXPECT_EQ(f.signer->Signed.find("\"method\""), std::string::npos);
  const Integrity in = VerifyRelease(kPharmacy, f.verifiers, b);
  EXPECT_EQ(in.Status, IntegrityStatus::kVerified) << in.Reason;
  EXPECT_EQ(in.SignedBy, "Dr. Anna Berger");

  // A second release must not replace the first signature, even with an equally valid request.
  const Batch released = b;
  EXPECT_EQ(CodeOf(f.releaser.Release(kPharmacy, &b, Request())), kCodeAlreadyReleased);
  EXPECT_EQ(b, released);
}

TEST(Releaser, DrawnRelease) {
  Fixtures f;
  Batch b = Fixture();
  ReleaseRequest req = Request();
  req.Drawing = CanonicalDrawing();
  ASSERT_FALSE(f.releaser.Release(kPharmacy, &b, req));
  EXPECT_EQ(b.Signature->Kind, SignatureKind::kDrawn);
  EXPECT_EQ(b.Signature->PayloadVersion, 3);
  EXPECT_EQ(b.Signature->Algorithm, "HMAC-SHA256");
  // The drawing is stored along with the signature because VerifyRelease needs it to rebuild the
  // version 3 text.
  EXPECT_EQ(b.Signature->Drawing, req.Drawing);
  EXPECT_NE(f.signer->Signed.find(R"("method":"drawn","drawing":{"image":)"), std::string::npos);
  EXPECT_EQ(VerifyRelease(kPharmacy, f.verifiers, b).Status, IntegrityStatus::kVerified);
}

TEST(Releaser, ReleaseRefusalsLeaveTheBatchOpen) {
  struct Case {
    const char* name;
    std::function<void(Fixtures&, ReleaseRequest&)> setUp;
    std::string_view code;
  };
  const signatures::Drawing canonical = CanonicalDrawing();
  // A PNG that still decodes but carries an extra text chunk, so its bytes are not the canonical
  // ones. The explicit length 12 counts 8 letters, the NUL and 3 more letters; without it the
  // string would end at the NUL.
  const std::string padded = signatures::testpng::InsertBeforeEnd(
      *canonical.PNG(), signatures::testpng::Chunk("tEXt", std::string("Software\0pad", 12)));
  // The signer rows all end in kCodeReleaseSignerMissing, whether the signer is absent, fails,
  // returns a blank value or, for a drawn release, uses an algorithm other than HMAC-SHA256. A
  // missing account passes the common checks and is refused just for the drawn form, hence the
  // integrity code instead of the account code.
  for (const Case& c : {
           Case{"no signer", [](Fixtures&f, ReleaseRequest&) { f.releaser = Releaser(f.clock, nullptr, f.card); },
                kCodeReleaseSignerMissing},
           Case{"signer fails", [](Fixtures&f, ReleaseRequest&) { f.signer->Fail = errors::New("hsm offline"); },
                kCodeReleaseSignerMissing},
           Case{"blank value", [](Fixtures&f, ReleaseRequest&) { f.signer->Blank = true; }, kCodeReleaseSignerMissing},
           Case{"drawn with another algorithm",
                [&](Fixtures&f, ReleaseRequest&r) {
                  f.signer->Algorithm = "HMAC-SHA512";
                  r.Drawing = canonical;
                },
                kCodeReleaseSignerMissing},
           Case{"drawn without account",
                [&](Fixtures&, ReleaseRequest&r) {
                  r.Drawing = canonical;
                  r.Account.reset();
                },
                kCodeReleaseIntegrityInvalid},
           Case{"valid but not canonical drawing",
                [&](Fixtures&, ReleaseRequest&r) { r.Drawing = signatures::Drawing{codec::Base64Encode(padded)}; },
                kCodeReleaseIntegrityInvalid},
       }) {
    Fixtures f;
    ReleaseRequest req = Request();
    c.setUp(f, req);
    Batch b = Fixture();
    const Batch before = b;
    const veltrano::Error err = f.releaser.Release(kPharmacy, &b, req);
    EXPECT_EQ(CodeOf(err), c.code) << c.name;
    EXPECT_EQ(errors::As<Error>(err)->Nr, before.Nr) << c.name;
    EXPECT_EQ(b, before) << c.name;
  }
}

TEST(Releaser, CardRelease) {
  Fixtures f;
  f.card->Answer.Container = signatures::Container::kCAdES;
  f.card->Answer.Certificate = signatures::Certificate{"CN=Anna Berger", "42", {"AAAA"}};
  f.card->Answer.SignerName = " Dr. Anna Berger";
  Batch b = Fixture();
  ReleaseRequest req = Request();
  // A name that must appear nowhere in the result: the signer is the card holder, and the request
  // contributes only its account.
  req.Pharmacist = "Someone Else";
  ASSERT_FALSE(f.releaser.ReleaseWithQES(Context::Background(), kPharmacy, &b, req));
  EXPECT_EQ(b.Signature->Kind, SignatureKind::kQESHBA);
  EXPECT_EQ(b.Signature->SignedBy, "Dr. Anna Berger");
  EXPECT_EQ(b.Signature->Algorithm, "RSA-SHA256");
  EXPECT_EQ(b.Signature->Container, signatures::Container::kCAdES);
  EXPECT_EQ(b.Signature->Certificate, f.card->Answer.Certificate);
  EXPECT_EQ(b.Signature->Account, Assistant());
  // The holder's name stands inside the signed text, so it has to be read from the card before the
  // card signs.
  EXPECT_NE(f.card->Signed.find(R"("signedBy":"Dr. Anna Berger")"), std::string::npos);
  EXPECT_EQ(VerifyRelease(kPharmacy, f.verifiers, b).Status, IntegrityStatus::kVerified);
}

TEST(Releaser, CardRefusals) {
  struct Case {
    const char* name;
    std::function<void(Fixtures&, ReleaseRequest&)> setUp;
    std::string_view code;
    // False where the error carries no batch number: refusing a drawing does not name the batch,
    // while the other rows do.
    bool withNr = true;
  };
  // Unavailable means there is no usable card signer, failed means one was asked and gave no
  // usable answer. An answer naming another holder is a failure too, because the signed text
  // already names the first one. Blanks around that name do not count, as CardRelease shows.
  for (const Case& c : {
           Case{"drawing", [](Fixtures&, ReleaseRequest&r) { r.Drawing = CanonicalDrawing(); },
                kCodeReleaseIntegrityInvalid, false},
           Case{"no card", [](Fixtures&f, ReleaseRequest&) { f.releaser = Releaser(f.clock, f.signer, nullptr); },
                kCodeQESUnavailable},
           Case{"card cannot name its holder",
                [](Fixtures&f, ReleaseRequest&) {
                  // This card can sign but cannot tell its holder, so there would be no name to
                  // put into the text. It is reported as unavailable, not as failed.
                  f.releaser = Releaser(f.clock, f.signer, std::make_shared<AnonymousCard>());
                },
                kCodeQESUnavailable},
           Case{"holder unknown", [](Fixtures&f, ReleaseRequest&) { f.card->NameFail = errors::New("no card"); },
                kCodeQESFailed},
           Case{"blank holder", [](Fixtures&f, ReleaseRequest&) { f.card->Holder = " "; }, kCodeQESFailed},
           Case{"card fails", [](Fixtures&f, ReleaseRequest&) { f.card->SignFail = errors::New("pin blocked"); },
                kCodeQESFailed},
           Case{"blank value", [](Fixtures&f, ReleaseRequest&) { f.card->Answer.Value = "  "; }, kCodeQESFailed},
           Case{"answer names another holder",
                [](Fixtures&f, ReleaseRequest&) { f.card->Answer.SignerName = "Dr. Bernd Vogel"; }, kCodeQESFailed},
       }) {
    Fixtures f;
    ReleaseRequest req = Request();
    c.setUp(f, req);
    Batch b = Fixture();
    const Batch before = b;
    const veltrano::Error err = f.releaser.ReleaseWithQES(Context::Background(), kPharmacy, &b, req);
    EXPECT_EQ(CodeOf(err), c.code) << c.name;
    EXPECT_EQ(errors::As<Error>(err)->Nr.IsZero(), !c.withNr) << c.name;
    EXPECT_EQ(b, before) << c.name;
  }
}

TEST(Releaser, AttachQES) {
  // Two minutes before the fake clock's time, so the test can tell the moment of signing from the
  // moment of filing.
  const time::Time signedAt = kNow - std::chrono::minutes(2);
  Signature sig;
  sig.Kind = SignatureKind::kQESHBA;
  sig.PayloadVersion = 2;
  sig.SignedBy = "Dr. Anna Berger";
  sig.SignedAt = signedAt;
  sig.Account = Assistant();
  // The text as the flow would have shown it to the card, built without value or algorithm because
  // those are not part of it. AttachQES must arrive at the same bytes from the batch, the request
  // and the attachment's moment.
  const std::string payload = *ReleasePayload(kPharmacy, Fixture(), sig);
  QESResult answer = Answer(batchproductiontest::HMACHex("card", payload));
  answer.Algorithm = "ECDSA-SHA256";
  // Differs from the request's pharmacist and is still accepted: on this path the name is not
  // taken from the card's answer, unlike in ReleaseWithQES.
  answer.SignerName = "Not Consulted";

  struct Case {
    const char* name;
    std::function<void(QESAttachment&, ReleaseRequest&)> change;
    std::string_view code;
  };
  // A changed payload and a changed pharmacist fail the same way, since either makes the rebuilt
  // text differ from the signed one. Index 40 is the first a of payloadVersion, and flipping its
  // lowest bit turns 0x61 into 0x60. The accepted row expects an empty code, which is what CodeOf
  // gives for no error.
  for (const Case& c : {
           Case{"accepted", [](QESAttachment&, ReleaseRequest&) {}, ""},
           Case{"drawing", [](QESAttachment&, ReleaseRequest&r) { r.Drawing = CanonicalDrawing(); },
                kCodeReleaseIntegrityInvalid},
           Case{"zero moment", [](QESAttachment&a, ReleaseRequest&) { a.SignedAt = time::Time(); },
                kCodePharmacistRequired},
           Case{"one byte changed", [](QESAttachment&a, ReleaseRequest&) { a.Payload[40] ^= 1; }, kCodeQESFailed},
           Case{"other signer", [](QESAttachment&, ReleaseRequest&r) { r.Pharmacist = "Dr. Bernd Vogel"; },
                kCodeQESFailed},
           Case{"no value", [](QESAttachment&a, ReleaseRequest&) { a.Result.Value.clear(); }, kCodeQESFailed},
       }) {
    Fixtures f;
    QESAttachment att{signedAt, payload, answer};
    ReleaseRequest req = Request();
    c.change(att, req);
    Batch b = Fixture();
    const Batch before = b;
    const veltrano::Error err = f.releaser.AttachQES(kPharmacy, &b, req, att);
    EXPECT_EQ(CodeOf(err), c.code) << c.name;
    if (err) {
      EXPECT_EQ(b, before) << c.name;
      continue;
    }
    // The batch takes the time of the card signature, not the clock's later time.
    EXPECT_EQ(b.UpdatedAt, signedAt);
    EXPECT_EQ(b.Signature->Algorithm, "ECDSA-SHA256");
    EXPECT_EQ(b.Signature->SignedBy, "Dr. Anna Berger");
    EXPECT_EQ(VerifyRelease(kPharmacy, f.verifiers, b).Status, IntegrityStatus::kVerified);
  }
}

// A batch released internally by the assistant account, then changed per row.
TEST(VerifyRelease, Rules) {
  // Releases one batch of each kind up front; the rows work on copies, so a change in one cannot
  // reach the next.
  Fixtures seed;
  Batch released = Fixture();
  ASSERT_FALSE(seed.releaser.Release(kPharmacy, &released, Request()));
  Batch drawn = Fixture();
  ReleaseRequest drawnReq = Request();
  drawnReq.Drawing = CanonicalDrawing();
  ASSERT_FALSE(seed.releaser.Release(kPharmacy, &drawn, drawnReq));
  Batch card = Fixture();
  ASSERT_FALSE(seed.releaser.ReleaseWithQES(Context::Background(), kPharmacy, &card, Request()));
  const time::Time backup = time::Date(2025, 2, 1);

  struct Case {
    const char* name;
    std::function<void(tenant::ID&, Verifiers&, Batch&)> change;
    IntegrityStatus status;
    std::string_view reason;
    // Stays zero unless the verdict rests on a backup's attestation, so an ordinary verification
    // must not report a restore time.
    time::Time restoredFrom = {};
  };
  using S = IntegrityStatus;
  // Records the batch's present text and value as attested by the backup. Call it after the row
  // has chosen its batch and before it alters the signature, as the pair is the lookup key. The
  // cast relies on Fixtures having put a FakeRestored there.
  const auto attest = [backup](Verifiers& v, const Batch& b) {
    auto payload = *ReleasePayload(kPharmacy, b, *b.Signature);
    static_cast<FakeRestored&>(*v.Restored).Attested[{payload, b.Signature->Value}] = backup;
  };
  // Invalid means the release contradicts itself or its signature does not match; unverifiable
  // means nobody could judge it. A signed but open batch is invalid although its signature would
  // match, because the text holds a fixed status. The product name row adds one trailing blank:
  // unlike the signer's name, it is signed untrimmed.
  for (const Case& c : {
           Case{"verified", [](tenant::ID&, Verifiers&, Batch&) {}, S::kVerified, ""},
           Case{"invalid pharmacy", [](tenant::ID&p, Verifiers&, Batch&) { p = tenant::ID(); }, S::kInvalid,
                kCodeTenantUnknown},
           Case{"released without signature", [](tenant::ID&, Verifiers&, Batch&b) { b.Signature.reset(); },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"open and unsigned",
                [](tenant::ID&, Verifiers&, Batch&b) {
                  b.Signature.reset();
                  b.Status = Status::kOpen;
                },
                S::kUnsigned, ""},
           Case{"signed but open", [](tenant::ID&, Verifiers&, Batch&b) { b.Status = Status::kOpen; }, S::kInvalid,
                kCodeReleaseIntegrityInvalid},
           Case{"unknown kind", [](tenant::ID&, Verifiers&, Batch&b) { b.Signature->Kind = SignatureKind(4); },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"drawn with a container",
                [&](tenant::ID&, Verifiers&, Batch&b) {
                  b = drawn;
                  b.Signature->Container = signatures::Container::kCAdES;
                },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"drawn at version 2",
                [&](tenant::ID&, Verifiers&, Batch&b) {
                  b = drawn;
                  b.Signature->PayloadVersion = 2;
                },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"drawn verifies", [&](tenant::ID&, Verifiers&, Batch&b) { b = drawn; }, S::kVerified, ""},
           Case{"blank value", [](tenant::ID&, Verifiers&, Batch&b) { b.Signature->Value = " "; }, S::kInvalid,
                kCodeReleaseIntegrityInvalid},
           Case{"account of another pharmacy",
                [](tenant::ID&, Verifiers&, Batch&b) { b.Signature->Account->Tenant = "APOTHEKE-NORD"; }, S::kInvalid,
                kCodeReleaseAccountInvalid},
           Case{"product name changed after release", [](tenant::ID&, Verifiers&, Batch&b) { b.Product.Name += " "; },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"no internal verifier", [](tenant::ID&, Verifiers&v, Batch&) { v.Internal.reset(); }, S::kUnverifiable,
                kCodeReleaseUnverifiable},
           Case{"verifier fails",
                [](tenant::ID&, Verifiers&v, Batch&) {
                  // A verifier that returns an error has not said no, so the verdict is
                  // unverifiable. Treating it as a mismatch would condemn a good release while the
                  // keystore is locked.
                  auto broken = std::make_shared<HMACVerifier>("installation-key");
                  broken->Fail = errors::New("keystore locked");
                  v.Internal = broken;
                },
                S::kUnverifiable, kCodeReleaseUnverifiable},
           Case{"rotated key without attestation",
                [](tenant::ID&, Verifiers&v, Batch&) { v.Internal = std::make_shared<HMACVerifier>("new-key"); },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"rotated key with attestation",
                [&](tenant::ID&, Verifiers&v, Batch&b) {
                  // With the new key the old signature no longer matches, and the attestation
                  // alone lifts the verdict to verified, along with the backup's time.
                  v.Internal = std::make_shared<HMACVerifier>("new-key");
                  attest(v, b);
                },
                S::kVerified, "", backup},
           Case{"attestation of another value",
                [&](tenant::ID&, Verifiers&v, Batch&b) {
                  v.Internal = std::make_shared<HMACVerifier>("new-key");
                  attest(v, b);
                  // Changed after attesting, so the backup knows the old value and the lookup
                  // misses. An attestation covers the text and value together, not the batch as
                  // such.
                  b.Signature->Value += "0";
                },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
           Case{"card without verifier",
                [&](tenant::ID&, Verifiers&v, Batch&b) {
                  b = card;
                  v.QES.reset();
                },
                S::kUnverifiable, kCodeReleaseUnverifiable},
           Case{"card rejected despite attestation",
                [&](tenant::ID&, Verifiers&v, Batch&b) {
                  b = card;
                  // Attestations count for internal and drawn releases. A card signature its
                  // verifier rejects stays invalid even though the backup attests the very same
                  // pair.
                  v.QES = std::make_shared<HMACVerifier>("other-card");
                  attest(v, b);
                },
                S::kInvalid, kCodeReleaseIntegrityInvalid},
       }) {
    tenant::ID pharmacy = kPharmacy;
    Fixtures f;
    Batch b = released;
    c.change(pharmacy, f.verifiers, b);
    const Batch before = b;
    const Integrity in = VerifyRelease(pharmacy, f.verifiers, b);
    EXPECT_EQ(in.Status, c.status) << c.name << ": " << in.Reason;
    EXPECT_EQ(in.Reason, c.reason) << c.name;
    EXPECT_EQ(in.RestoredFrom, c.restoredFrom) << c.name;
    // Only a verified batch may be used; an unsigned or unverifiable one is held back just like an
    // invalid one.
    EXPECT_EQ(in.AllowsUse(), c.status == S::kVerified) << c.name;
    EXPECT_EQ(b, before) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::batchproduction
