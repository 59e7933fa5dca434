/*
 * Pins the release payload to exact bytes and runs Release, AttachQES and VerifyRelease through
 * their refusals and verdicts. The fixtures build on each other: fixture gives an open type with
 * empty documents, withDocuments adds the text a release needs, and the tables break single
 * conditions from there. Signers and verifiers are fakes set up with a key or a fixed answer, so
 * no card or key store is involved. Expected errors in the tables are compared as prefixes,
 * verdicts exactly.
 */
#include "server/internal/domain/products/release.h"

#include <gtest/gtest.h>

#include "server/internal/domain/products/productstest/signers.h"

namespace veltrano::products {
namespace {

using batchproduction::IntegrityStatus;

const tenant::ID kPharmacy = tenant::MustParse("apo-1");

time::Zone berlin() { return time::LoadZone("Europe/Berlin").value(); }

ProductType fixture() {
  const time::Zone zone = berlin();
  CreateInput in;
  in.ProductName = "Blue Dream";
  // These characters test the quoting: < and & must stay as they are, the tab must be escaped, and
  // the invalid byte 0xff must come out as the replacement character.
  in.Profile.THC = "<&\t\xff";
  in.Profile.CBD = "1";
  in.Profile.Scale = "W1";
  const time::Time now = time::FromCivil(zone, 2025, 6, 1, 9);
  // Sequence 1 on 1 June 2025 is what puts 250601-01 into the document numbers expected in kHead.
  return NewProductType(now, zone, 1, std::nullopt, in).value();
}

ProductType withDocuments() {
  ProductType pt = fixture();
  pt.Content.Manufacture.Steps = "mahlen, wiegen";
  return pt;
}

QESResult qesResult(std::string value) { return QESResult{std::move(value), "", "", std::nullopt}; }

// Berlin is two hours ahead of UTC in June, and the 123.9 milliseconds must be cut, not rounded:
// kTail expects 12:07:09.123Z.
const time::Time kSignedAt = time::FromCivil(berlin(), 2025, 6, 1, 14, 7, 9, 123900000);

// The hash is that of empty documents, the same value the ContentHash test expects for Content{}.
// The %d takes the payload version.
constexpr std::string_view kHead =
    R"({"schema":"veltrano.product-type-release","payloadVersion":%d,"tenant":"apo-1","key":"blue dream",)"
    R"("docNrPlausibilitaet":"PF250601-01","docNrHerstellung":"FH250601-01","docNrPruefung":"FA250601-01",)"
    R"("contentHash":"e3cf1e88cc4ed0a7ee3694edde2e6f111c315bb5f36e95980ac45be70150531e",)";
constexpr std::string_view kProfile =
    R"("profile":{"kind":"flower","applikationsart":"inhalation","thc":"<&\t\ufffd","cbd":"1","waage":"W1",)"
    R"("korrekturfaktor":""},)";
constexpr std::string_view kTail = R"("signedBy":"Dr.\t<A>&\ufffdB","signedAt":"2025-06-01T12:07:09.123Z"})";

TEST(PayloadTest, GoldenVersions) {
  const ProductType pt = fixture();
  // The literal is split after \xff because the hex escape would otherwise swallow the following
  // B. The outer spaces must vanish from the payload.
  const std::string signer =
      " Dr.\t<A>&\xff"
      "B ";
  std::string v2 = ReleasePayload(kPharmacy, signer, kSignedAt, pt).value();
  EXPECT_EQ(v2, Sprintf(kHead, 2) + std::string(kProfile) + std::string(kTail));
  EXPECT_EQ(ReleasePayload(kPharmacy, signer, kSignedAt, pt).value(), v2);

  // A stored version 1 signature must still get its old payload, without the profile member.
  Signature v1;
  v1.SignedBy = signer;
  v1.SignedAt = kSignedAt;
  v1.PayloadVersion = 1;
  EXPECT_EQ(ReleasePayloadFor(kPharmacy, pt, v1).value(), Sprintf(kHead, 1) + std::string(kTail));

  Signature v3 = v1;
  v3.PayloadVersion = 3;
  EXPECT_EQ(CodeOf(ReleasePayloadFor(kPharmacy, pt, v3).error()), kCodePayloadVersionUnknown);
  EXPECT_EQ(ReleasePayload(kPharmacy, "  ", kSignedAt, pt).error().Text(),
            "product_type.pharmacist_required [key \"blue dream\"] [field \"pharmacist\"]");
  EXPECT_EQ(CodeOf(ReleasePayload(tenant::ID(), "A", kSignedAt, pt).error()), kCodeTenantUnknown);
}

TEST(PayloadTest, ContentHash) {
  EXPECT_EQ(ContentHash(Content{}), "e3cf1e88cc4ed0a7ee3694edde2e6f111c315bb5f36e95980ac45be70150531e");

  Content a;
  a.Manufacture.InProcessControls = {"x"};
  Content b;  // the item moved into the next text member
  b.Manufacture.LegalStatus = "x";
  Content c = a;
  c.Manufacture.InProcessControls = {"y"};
  // a and b hold the same single x in different places, while c has another text in the same place
  // as a; the hash must tell them apart.
  EXPECT_NE(ContentHash(a), ContentHash(b));
  EXPECT_NE(ContentHash(a), ContentHash(c));
  EXPECT_NE(ContentHash(a), ContentHash(Content{}));
  EXPECT_EQ(ContentHash(a).size(), 64u);
}

TEST(ReleaseTest, Table) {
  auto signer = std::make_shared<productstest::HMACSigner>("k");
  // Two ways for signing to go wrong: failing returns an error, blank succeeds with an empty
  // value. Release must refuse both.
  auto failing = std::make_shared<productstest::HMACSigner>("k");
  failing->Fail = errors::New("hsm offline");
  auto blank = std::make_shared<productstest::HMACSigner>("k");
  blank->Blank = true;
  ProductType releasedType = withDocuments();
  releasedType.Status = Status::kReleased;
  ProductType signedOpen = withDocuments();
  signedOpen.Signature = Signature();
  signedOpen.Signature->Value = "x";

  struct Case {
    std::string name;
    tenant::ID pharmacy;
    std::string pharmacist;
    std::shared_ptr<Signer> signer;
    time::Time at;
    ProductType pt;
    std::string wantErr;
  };
  // Each row breaks one precondition and keeps the rest valid, so the error points to that
  // condition alone.
  const std::vector<Case> cases = {
      {"tenant", tenant::ID(), "A", signer, kSignedAt, withDocuments(), "tenant.unknown"},
      {"released", kPharmacy, "A", signer, kSignedAt, releasedType,
       "product_type.already_released [key \"blue dream\"] [document FH250601-01]"},
      {"signature on open", kPharmacy, "A", signer, kSignedAt, signedOpen, "product_type.already_released"},
      {"blank name", kPharmacy, "  ", signer, kSignedAt, withDocuments(), "product_type.pharmacist_required"},
      {"zero time", kPharmacy, "A", signer, time::Time(), withDocuments(), "product_type.pharmacist_required"},
      {"blank documents", kPharmacy, "A", signer, kSignedAt, fixture(),
       "product_type.content_required [key \"blue dream\"] [field \"documents\"]"},
      {"no signer", kPharmacy, "A", nullptr, kSignedAt, withDocuments(),
       "product_type.signer_missing [key \"blue dream\"]"},
      {"signer fails", kPharmacy, "A", failing, kSignedAt, withDocuments(),
       "product_type.signature_failed [key \"blue dream\"]: hsm offline"},
      {"empty value", kPharmacy, "A", blank, kSignedAt, withDocuments(),
       "product_type.signature_failed [key \"blue dream\"]"},
  };
  for (const Case& c : cases) {
    Result<ProductType> got = Release(c.pharmacy, c.pharmacist, c.signer, c.at, c.pt);
    ASSERT_FALSE(got) << c.name;
    // A prefix is enough because some texts go on with a field, a document number or a cause.
    EXPECT_TRUE(got.error().Text().starts_with(c.wantErr)) << c.name << ": " << got.error().Text();
    if (c.wantErr == "tenant.unknown") {
      EXPECT_TRUE(errors::Is(got.error(), tenant::kErrInvalid));
    }
  }

  const ProductType before = withDocuments();
  ProductType out = Release(kPharmacy, "  Dr. A ", signer, kSignedAt, before).value();
  EXPECT_EQ(before, withDocuments());
  EXPECT_EQ(out.Status, Status::kReleased);
  EXPECT_EQ(out.UpdatedAt, kSignedAt);
  ASSERT_TRUE(out.Signature);
  EXPECT_EQ(out.Signature->Kind, SignatureKind::kInternal);
  EXPECT_EQ(out.Signature->SignedBy, "Dr. A");
  EXPECT_EQ(out.Signature->PayloadVersion, 2);
  EXPECT_EQ(out.Signature->Algorithm, "HMAC-SHA256");
  // The payload built from the still open record equals the signed one, so status and update time
  // are no part of it.
  EXPECT_EQ(signer->Signed, ReleasePayload(kPharmacy, "Dr. A", kSignedAt, before).value());

  Verifiers v{std::make_shared<productstest::HMACVerifier>("k"), nullptr, nullptr};
  EXPECT_EQ(VerifyRelease(kPharmacy, v, out).Status, IntegrityStatus::kVerified);
}

TEST(AttachQESTest, Table) {
  const ProductType pt = withDocuments();
  const std::string payload = ReleasePayload(kPharmacy, "Dr. A", kSignedAt, pt).value();
  // Value has spaces that must survive, the blank algorithm must fall back to the default, and the
  // container must be trimmed.
  const QESResult good{" sig ", " ", " cades ", signatures::Certificate{"CN=A", "1", {"MII"}}};
  struct Case {
    std::string name;
    std::string pharmacist;
    time::Time at;
    QESResult result;
    std::string wantErr;
  };
  // The record and payload stay fixed while name, time or result moves away from what was signed.
  // One millisecond is enough to show: .1239 becomes .1249, written as .124 instead of .123.
  const std::vector<Case> cases = {
      {"other name", "Dr. B", kSignedAt, good, "product_type.qes_payload_mismatch [key \"blue dream\"]"},
      {"other time", "Dr. A", kSignedAt + std::chrono::milliseconds(1), good, "product_type.qes_payload_mismatch"},
      {"blank value", "Dr. A", kSignedAt, qesResult("  "), "product_type.qes_failed [key \"blue dream\"]"},
      {"blank name", " ", kSignedAt, good, "product_type.pharmacist_required"},
  };
  for (const Case& c : cases) {
    Result<ProductType> got = AttachQES(kPharmacy, c.pharmacist, c.at, pt, payload, c.result);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.wantErr)) << c.name << ": " << got.error().Text();
  }

  ProductType out = AttachQES(kPharmacy, " Dr. A ", kSignedAt, pt, payload, good).value();
  ASSERT_TRUE(out.Signature);
  const Signature& s = *out.Signature;
  EXPECT_EQ(s.Kind, SignatureKind::kQualified);
  EXPECT_EQ(s.Algorithm, "SHA256withRSA");
  EXPECT_EQ(s.Value, " sig ");
  EXPECT_EQ(s.Container, "cades");
  EXPECT_EQ(s.Certificate, good.Certificate);
  EXPECT_EQ(s.SignedBy, "Dr. A");
  EXPECT_EQ(out.Status, Status::kReleased);
  EXPECT_EQ(CodeOf(AttachQES(kPharmacy, "Dr. A", kSignedAt, out, payload, good).error()), kCodeAlreadyReleased);

  QESResult named = good;
  named.Algorithm = " ECDSA ";
  EXPECT_EQ(AttachQES(kPharmacy, "Dr. A", kSignedAt, pt, payload, named).value().Signature->Algorithm, "ECDSA");
}

TEST(VerifyReleaseTest, Table) {
  auto signer = std::make_shared<productstest::HMACSigner>("k");
  const ProductType internal = Release(kPharmacy, "Dr. A", signer, kSignedAt, withDocuments()).value();
  const std::string payload = ReleasePayload(kPharmacy, "Dr. A", kSignedAt, withDocuments()).value();
  const ProductType qes = AttachQES(kPharmacy, "Dr. A", kSignedAt, withDocuments(), payload, qesResult("card")).value();

  auto hmac = std::make_shared<productstest::HMACVerifier>("k");
  // With another key the verifier answers false and does not report an error, so the verdict is
  // invalid and not unverifiable.
  auto wrongKey = std::make_shared<productstest::HMACVerifier>("other");
  auto broken = std::make_shared<productstest::HMACVerifier>("k");
  broken->Fail = errors::New("no configuration");
  auto card = std::make_shared<productstest::FixedVerifier>();
  card->Accept = "card";
  // No accepted value is set, so this one refuses the qualified signature.
  auto cardNo = std::make_shared<productstest::FixedVerifier>();
  auto restored = std::make_shared<productstest::FakeRestored>();
  const time::Time restoredAt = time::Date(2025, 7, 1);
  restored->Attest(kPharmacy, payload, internal.Signature->Value, restoredAt);
  // The qualified value is attested too, so the refused qualified case fails because VerifyRelease
  // does not ask for it, not because the attestation is missing.
  restored->Attest(kPharmacy, payload, "card", restoredAt);

  ProductType openUnsigned = withDocuments();
  ProductType releasedUnsigned = withDocuments();
  releasedUnsigned.Status = Status::kReleased;
  ProductType signedOpen = internal;
  signedOpen.Status = Status::kOpen;
  ProductType v3 = internal;
  v3.Signature->PayloadVersion = 3;
  ProductType changed = internal;
  // One added character changes the content hash, and with it the payload, so neither the HMAC nor
  // the attestation matches.
  changed.Content.Manufacture.Steps = "mahlen, wiegen!";
  ProductType kind7 = internal;
  // A number outside the enumerators, refused before a verifier is looked up.
  kind7.Signature->Kind = SignatureKind(7);
  ProductType noValue = internal;
  noValue.Signature->Value.clear();

  struct Case {
    std::string name;
    tenant::ID pharmacy;
    Verifiers verifiers;
    ProductType pt;
    IntegrityStatus want;
    std::string reason;
  };
  const std::string invalid(kCodeReleaseIntegrityInvalid);
  const std::string unverifiable(kCodeReleaseUnverifiable);
  const Verifiers all{hmac, card, restored};
  // The rows separate invalid, as when the record contradicts itself or its signature is refused,
  // from unverifiable, where the format is unknown or no verifier can judge.
  const std::vector<Case> cases = {
      {"internal verified", kPharmacy, all, internal, IntegrityStatus::kVerified, ""},
      {"qualified verified", kPharmacy, all, qes, IntegrityStatus::kVerified, ""},
      {"tenant", tenant::ID(), all, internal, IntegrityStatus::kInvalid, "tenant.unknown"},
      {"open unsigned", kPharmacy, all, openUnsigned, IntegrityStatus::kUnsigned, ""},
      {"released unsigned", kPharmacy, all, releasedUnsigned, IntegrityStatus::kInvalid, invalid},
      {"signature on open", kPharmacy, all, signedOpen, IntegrityStatus::kInvalid, invalid},
      {"unknown kind", kPharmacy, all, kind7, IntegrityStatus::kInvalid, invalid},
      {"no value", kPharmacy, all, noValue, IntegrityStatus::kInvalid, invalid},
      {"version 3", kPharmacy, all, v3, IntegrityStatus::kUnverifiable, unverifiable},
      {"document changed", kPharmacy, all, changed, IntegrityStatus::kInvalid, invalid},
      {"no verifiers", kPharmacy, Verifiers{}, internal, IntegrityStatus::kUnverifiable, unverifiable},
      {"verifier fails", kPharmacy, Verifiers{broken, nullptr, nullptr}, internal, IntegrityStatus::kUnverifiable,
       unverifiable},
      {"qualified refused, never restored", kPharmacy, Verifiers{nullptr, cardNo, restored}, qes,
       IntegrityStatus::kInvalid, invalid},
      {"internal refused, not attested", kPharmacy, Verifiers{wrongKey, nullptr, nullptr}, internal,
       IntegrityStatus::kInvalid, invalid},
  };
  for (const Case& c : cases) {
    Integrity got = VerifyRelease(c.pharmacy, c.verifiers, c.pt);
    EXPECT_EQ(got.Status, c.want) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.Usable(), c.want == IntegrityStatus::kVerified) << c.name;
    // No row here reaches a matching attestation; that path is tested on its own below.
    EXPECT_TRUE(got.RestoredFrom.IsZero()) << c.name;
  }

  // The wrong key refuses the signature as in the table, but the attestation for this payload and
  // value turns the verdict to verified and supplies the date.
  Integrity attested = VerifyRelease(kPharmacy, Verifiers{wrongKey, nullptr, restored}, internal);
  EXPECT_EQ(attested.Status, IntegrityStatus::kVerified);
  EXPECT_EQ(attested.RestoredFrom, restoredAt);
  EXPECT_EQ(attested.SignedBy, "Dr. A");
  EXPECT_EQ(attested.SignedAt, kSignedAt);
  EXPECT_EQ(attested.Kind, SignatureKind::kInternal);
}

}  // namespace
}  // namespace veltrano::products
