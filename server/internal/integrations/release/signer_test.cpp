/*
 * Pins the release signer's MAC values and checks which signatures verify, for batches, weighing
 * protocols, tickets, qualified signatures and document sets. The usual path is to sign a payload
 * or a set of facts, change one thing, and verify again against the stored signature. Two outcomes
 * are kept apart: a signature that does not match gives false, while a kind, algorithm or
 * certificate the verifier cannot judge gives an error. The helpers build their objects afresh on
 * each call, so the tests share only the constant key. The card cases need the openssl tool.
 */
#include "server/internal/integrations/release/signer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/text.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/integrations/release/card_test.h"

namespace veltrano::release {
namespace {

// Exactly 32 bytes, the shortest key NewSigner accepts. The pinned MACs below were computed under
// it, so changing one byte breaks all five.
const std::string kKey(32, 'K');

std::shared_ptr<Signer> signer(const std::string& key = kKey) { return NewSigner(key).value(); }

TEST(Signer, MACsUnderFixedLabels) {
  // Pinned: every stored signature depends on these labels.
  // The first vector was checked with: printf 'veltrano/release/internal-release/v1\0payload' |
  // openssl dgst -sha256 -hmac KKKK…(32 × K).
  auto s = signer();
  // A set drops duplicates, so a final size of 5 proves that no two labels share a text. Equal
  // texts would let a MAC made for one use pass for another.
  std::set<std::string> labels;
  for (Label l : {Label::kInternalRelease, Label::kProtocolRelease, Label::kSimulatedQES, Label::kSimulatedPassword,
                  Label::kQESTicket}) {
    labels.insert(std::string(LabelText(l)));
    const std::string mac = s->MAC(l, "payload");
    EXPECT_EQ(mac.size(), 64U);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(labels.size(), 5U);
  EXPECT_EQ(s->MAC(Label::kInternalRelease, "payload"),
            "f7637d8eed96ef84675d67460497bc3c3e01479f917ab09dfc974662ba4c680f");
  EXPECT_EQ(s->MAC(Label::kProtocolRelease, "payload"),
            "1f29b3f9e4185b2293a12a8677f4062a772a34183fb78497f9dfab7cdc764ebb");
  EXPECT_EQ(s->MAC(Label::kSimulatedQES, "payload"),
            "d7bfbf72ef2d4ab5f59cbdc9bca2d312134e5daa92f3dd989432f99309f086cb");
  EXPECT_EQ(s->MAC(Label::kSimulatedPassword, "payload"),
            "a501a45c0de3ec2a5be2f264ce5c9c91e9f9c9d7829f5c3f7a8d8e8343ab07ad");
  EXPECT_EQ(s->MAC(Label::kQESTicket, "payload"), "5b70a2a2fae0ed1c2e26f4028632e10819db6af2f4f4d56b09c94886fb54a33d");
}

// One stored signature is altered step by step, so the order of the assignments matters: each
// check depends on the value and kind left by the lines before it.
TEST(Signer, KeysAndInternalReleases) {
  EXPECT_EQ(NewSigner(std::string(31, 'k')).error().Text(),
            "release: unusable release key: 31 bytes, at least 32 required");
  EXPECT_TRUE(errors::Is(NewSigner("").error(), kErrUnusableReleaseKey));
  std::string key(32, 'a');
  auto s = NewSigner(key).value();
  const std::string before = s->MAC(Label::kInternalRelease, "p");
  // Changing the caller's string after construction must not reach the signer, or the MAC of the
  // same payload would change.
  key[0] = 'b';
  EXPECT_EQ(s->MAC(Label::kInternalRelease, "p"), before) << "the signer keeps its own copy";

  EXPECT_EQ(s->SignRelease("").error(), kErrNothingToSign);
  auto signature = s->SignRelease("batch payload").value();
  EXPECT_EQ(signature.Algorithm, "HMAC-SHA256");
  batchproduction::Signature stored;
  stored.Kind = batchproduction::SignatureKind::kInternalRelease;
  stored.Value = signature.Value;
  EXPECT_TRUE(s->Verify("batch payload", stored).value());
  EXPECT_FALSE(s->Verify("other payload", stored).value());
  stored.Value = text::ToUpper(signature.Value);
  EXPECT_FALSE(s->Verify("batch payload", stored).value()) << "upper-case hex never verifies";
  stored.Value = "";
  EXPECT_FALSE(s->Verify("batch payload", stored).value());
  // The value is still empty here, yet the answer is now an error and no longer false, because the
  // kind itself is not covered.
  stored.Kind = batchproduction::SignatureKind::kQESHBA;
  auto kind = s->Verify("batch payload", stored);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Text(), "release: this verifier does not judge signatures of that kind: qes-hba");
  EXPECT_FALSE(signer(std::string(32, 'z'))->Matches(Label::kInternalRelease, "batch payload", signature.Value));

  EXPECT_TRUE(s->VerifyTicket("ticket", s->SignTicket("ticket").value()).value());
  EXPECT_FALSE(s->VerifyTicket("ticket", s->MAC(Label::kInternalRelease, "ticket")).value())
      << "labels keep uses apart";
  EXPECT_EQ(s->SignTicket("").error(), kErrNothingToSign);
}

// Facts for a weighing 20 mg above the expected 10'000 mg, signed 600 seconds after it was
// recorded. Account and drawing stay unset, which makes SignProtocol choose the internal kind.
weighing::ReleaseFacts facts() {
  weighing::ReleaseFacts f;
  f.Order = "A-1042";
  f.MeasuredMilligrams = 10'020;
  f.ExpectedMilligrams = 10'000;
  f.BatchNumber = "CH-7";
  f.RecordedAt = time::Time::FromUnix(1'800'000'000);
  f.SignedBy = "Dr. Anna Muster";
  f.SignedAt = time::Time::FromUnix(1'800'000'600);
  return f;
}

std::shared_ptr<const batchproduction::Account> account(
    batchproduction::AccountSource source = batchproduction::AccountSource::kSettings) {
  return std::make_shared<const batchproduction::Account>(
      batchproduction::Account{"u-1", "anna", batchproduction::AccountRole::kPharmacist, source, "apotheke-nord"});
}

// A small drawing in the canonical form.
std::shared_ptr<const signatures::Drawing> drawing() {
  using signatures::testpng::Pixel;
  // A white image of 40 by 12 pixels, black where x equals y, so the line runs from (0,0) to
  // (11,11).
  const std::string png =
      signatures::testpng::Make(signatures::testpng::Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t y) {
        return x == y ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
      });
  auto d = signatures::ParseDrawing(codec::Base64Encode(png));
  EXPECT_TRUE(d) << d.error().Text();
  // EXPECT_TRUE does not stop the helper, so a failed parse falls back to an empty drawing instead
  // of dereferencing a missing result.
  return std::make_shared<const signatures::Drawing>(d ? *d : signatures::Drawing{});
}

// SignProtocol picks the kind from the facts: neither account nor drawing gives an internal
// release, both give a drawn one, and just one of them is refused. The variants below copy a good
// set of facts or a good release and change little, so a failed check points at the field
// responsible.
TEST(Signer, ProtocolReleases) {
  auto s = signer();
  weighing::ReleaseFacts plain = facts();
  auto internal = s->SignProtocol(plain).value();
  EXPECT_EQ(internal.Kind, weighing::ReleaseKind::kInternal);
  EXPECT_EQ(internal.PayloadVersion, 0);
  EXPECT_EQ(internal.Algorithm, "HMAC-SHA256");
  EXPECT_TRUE(s->VerifyProtocol(plain, internal).value());
  weighing::ReleaseFacts other = plain;
  other.MeasuredMilligrams += 1;
  EXPECT_FALSE(s->VerifyProtocol(other, internal).value());

  // Archived later as unweighed: the signature made before still holds for the internal kind.
  weighing::ReleaseFacts archived = plain;
  // Both the mark and the mass change here, and the mass decides: 10'020 was signed, not 0. The
  // mark on its own is tested in AnUnweighedMarkAfterSigningStillVerifies.
  archived.Unweighed = true;
  archived.MeasuredMilligrams = 0;
  EXPECT_FALSE(s->VerifyProtocol(archived, internal).value()) << "the measured mass differs";

  weighing::ReleaseFacts drawn = plain;
  drawn.Account = account();
  drawn.Drawing = drawing();
  auto release = s->SignProtocol(drawn);
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(release->Kind, weighing::ReleaseKind::kDrawn);
  EXPECT_EQ(release->PayloadVersion, 2);
  ASSERT_TRUE(release->Account && release->Drawing);
  EXPECT_TRUE(s->VerifyProtocol(drawn, *release).value());

  weighing::Release otherZone = *release;
  otherZone.SignedAt = release->SignedAt.WithOffset(3600);
  EXPECT_TRUE(s->VerifyProtocol(drawn, otherZone).value()) << "the same instant in another zone";
  weighing::ReleaseFacts platform = drawn;
  platform.Account = account(batchproduction::AccountSource::kPlatform);
  EXPECT_FALSE(s->VerifyProtocol(platform, *release).value()) << "the account differs only in its source";
  // The drawn payload is built from the facts, so the release's own signer and moment are compared.
  weighing::Release renamed = *release;
  // A trailing space is the only difference, so names are compared without trimming.
  renamed.SignedBy = "Dr. Anna Muster ";
  EXPECT_FALSE(s->VerifyProtocol(drawn, renamed).value()) << "another signer";
  weighing::Release later = *release;
  later.SignedAt = release->SignedAt + std::chrono::seconds(1);
  EXPECT_FALSE(s->VerifyProtocol(drawn, later).value()) << "another moment";
  weighing::Release versioned = internal;
  // The value is still the genuine internal one; the wrong version alone must make it fail.
  versioned.PayloadVersion = 2;
  EXPECT_FALSE(s->VerifyProtocol(plain, versioned).value()) << "an internal release is payload version 0";

  // Half-filled facts are refused both ways. Signing them as an internal release would silently
  // drop the account or the drawing.
  weighing::ReleaseFacts drawnNoAccount = plain;
  drawnNoAccount.Drawing = drawing();
  EXPECT_EQ(s->SignProtocol(drawnNoAccount).error(), kErrNothingToSign);
  weighing::ReleaseFacts accountNoDrawing = plain;
  accountNoDrawing.Account = account();
  EXPECT_EQ(s->SignProtocol(accountNoDrawing).error(), kErrNothingToSign);

  weighing::Release qes = internal;
  qes.Kind = weighing::ReleaseKind::kQESHBA;
  EXPECT_TRUE(errors::Is(s->VerifyProtocol(plain, qes).error(), kErrKindNotJudged));
  // A drawn release is not taken for an internal one, nor the reverse.
  weighing::Release asInternal = *release;
  // Value, account and drawing stay those of the drawn release. The result is false and not an
  // error, because the internal kind is one this verifier judges.
  asInternal.Kind = weighing::ReleaseKind::kInternal;
  EXPECT_FALSE(s->VerifyProtocol(drawn, asInternal).value());
}

// The mass is already 0 when the signature is made, so only the mark differs afterwards. An
// internal release tolerates a mark set later; a drawn one must match the facts as they were
// signed.
TEST(Signer, AnUnweighedMarkAfterSigningStillVerifies) {
  auto s = signer();
  weighing::ReleaseFacts f = facts();
  f.MeasuredMilligrams = 0;
  auto internal = s->SignProtocol(f).value();
  weighing::ReleaseFacts marked = f;
  marked.Unweighed = true;
  EXPECT_TRUE(s->VerifyProtocol(marked, internal).value());

  weighing::ReleaseFacts drawn = f;
  drawn.Account = account();
  drawn.Drawing = drawing();
  auto release = s->SignProtocol(drawn).value();
  weighing::ReleaseFacts drawnMarked = drawn;
  drawnMarked.Unweighed = true;
  EXPECT_FALSE(s->VerifyProtocol(drawnMarked, release).value()) << "drawn releases are never retried";
}

// Internal and drawn batch releases made with the installation's signer verify under it.
TEST(Signer, BatchReleasesOfBothInternalKindsVerify) {
  auto s = signer();
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  const batchproduction::Releaser releaser(std::make_shared<time::FakeClock>(time::Time::FromUnix(1'800'000'000)), s,
                                           nullptr);
  batchproduction::Verifiers verifiers;
  // The only verifier set, and it has to judge both the internal and the drawn kind.
  verifiers.Internal = s;
  for (const bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "drawn" : "internal");
    // Each pass needs a fresh batch, because Release writes the signature into the batch it is
    // given.
    batchproduction::Batch b;
    b.Nr = batchproduction::ParseNr("STRA-51B-D01").value();
    batchproduction::ReleaseRequest req;
    req.Pharmacist = "Dr. Anna Muster";
    if (drawn) {
      req.Account = *account();
      req.Drawing = *drawing();
    }
    const Error err = releaser.Release(pharmacy, &b, req);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(b.Signature);
    EXPECT_EQ(b.Signature->Kind,
              drawn ? batchproduction::SignatureKind::kDrawn : batchproduction::SignatureKind::kInternalRelease);
    const batchproduction::Integrity verdict = batchproduction::VerifyRelease(pharmacy, verifiers, b);
    EXPECT_EQ(verdict.Status, batchproduction::IntegrityStatus::kVerified) << verdict.Reason;
    // Rebuilds the signed payload from the batch and its signature and asks the signer directly,
    // so the result does not rest on VerifyRelease alone.
    auto payload = batchproduction::ReleasePayload(pharmacy, b, *b.Signature);
    ASSERT_TRUE(payload) << payload.error().Text();
    EXPECT_TRUE(s->Verify(*payload, *b.Signature).value());
  }
}

TEST(QESVerifier, SimulatedAndCardValues) {
  auto s = signer();
  auto v = NewQESVerifier(s).value();
  const std::string payload = "qualified batch payload";
  batchproduction::Signature q;
  q.Kind = batchproduction::SignatureKind::kQESHBA;
  q.Value = "SIM1:" + s->MAC(Label::kSimulatedQES, payload);
  EXPECT_TRUE(v->Verify(payload, q).value());
  q.Value = "SIM1:" + signer(std::string(32, 'z'))->MAC(Label::kSimulatedQES, payload);
  EXPECT_FALSE(v->Verify(payload, q).value());
  // The marker with nothing after it counts as no marker at all, so the answer is an error and not
  // a failed match.
  q.Value = "SIM1:";
  auto bare = v->Verify(payload, q);
  ASSERT_FALSE(bare);
  EXPECT_EQ(
      bare.error().Text(),
      "release: this signature cannot be checked here: a qualified signature with no certificate and no simulator "
      "marker");
  // q still holds the bare marker, so this also shows that an empty payload is refused before the
  // value is judged.
  EXPECT_EQ(v->Verify("", q).error(), kErrNothingToSign);
  q.Kind = batchproduction::SignatureKind::kDrawn;
  EXPECT_TRUE(errors::Is(v->Verify(payload, q).error(), kErrKindNotJudged));

  Card rsa("rsa:2048");
  Card ec("ec -pkeyopt ec_paramgen_curve:P-256");
  // Skipping leaves the test at this point; the simulator checks above have already run.
  if (!rsa.ok() || !ec.ok()) GTEST_SKIP() << "the openssl tool could not make test certificates";
  // digest is what the card really signs with, algorithm is what the stored signature claims, and
  // verifies is the expected answer.
  struct Case {
    const Card* card;
    std::string digest, algorithm;
    bool verifies;
  };
  // Where claim and signature disagree, in digest (sha256 against RSA-SHA512) or in key type (an
  // EC card against RSA-SHA256), the answer must be false. The row with spaces and lower case
  // shows that the algorithm name is accepted regardless of case and surrounding blanks.
  for (const Case& c : std::vector<Case>{{&rsa, "sha256", "RSA-SHA256", true},
                                         {&rsa, "sha256", " rsa-sha256 ", true},
                                         {&rsa, "sha384", "RSA-SHA384", true},
                                         {&rsa, "sha512", "RSA-SHA512", true},
                                         {&rsa, "sha256", "RSA-SHA512", false},
                                         {&ec, "sha256", "ECDSA-SHA256", true},
                                         {&ec, "sha384", "ECDSA-SHA384", true},
                                         {&ec, "sha512", "ECDSA-SHA512", true},
                                         {&ec, "sha256", "RSA-SHA256", false}}) {
    batchproduction::Signature card;
    card.Kind = batchproduction::SignatureKind::kQESHBA;
    card.Algorithm = c.algorithm;
    card.Value = c.card->sign(payload, c.digest);
    card.Certificate = c.card->certificate();
    auto got = v->Verify(payload, card);
    ASSERT_TRUE(got) << c.algorithm << ": " << got.error().Text();
    EXPECT_EQ(*got, c.verifies) << c.algorithm << " " << c.digest;
    EXPECT_FALSE(v->Verify(payload + "!", card).value()) << c.algorithm;
  }
  batchproduction::Signature card;
  card.Kind = batchproduction::SignatureKind::kQESHBA;
  card.Algorithm = "RSA-SHA256";
  card.Value = rsa.sign(payload, "sha256");
  card.Certificate = rsa.certificate();
  card.Algorithm = "RSA-PSS-SHA256";
  EXPECT_EQ(v->Verify(payload, card).error().Text(),
            R"(release: this signature cannot be checked here: algorithm "RSA-PSS-SHA256")");
  card.Algorithm = "RSA-SHA256";
  // An unreadable value is treated as a wrong signature and gives false, unlike an unreadable
  // certificate below, which gives an error.
  card.Value = "not base64!";
  EXPECT_FALSE(v->Verify(payload, card).value());
  // Puts the good value back so that the certificate is the only broken part.
  card.Value = rsa.sign(payload, "sha256");
  card.Certificate->Chain = {"not base64!"};
  EXPECT_EQ(v->Verify(payload, card).error().Text(),
            "release: this signature cannot be checked here: the stored certificate is not base64");
  // Valid base64 this time, so decoding succeeds and the failure comes from reading the
  // certificate.
  card.Certificate->Chain = {codec::Base64Encode("not a certificate")};
  EXPECT_EQ(v->Verify(payload, card).error().Text(),
            "release: this signature cannot be checked here: the stored certificate cannot be read");
}

TEST(ProductTypeVerifiers, InternalAndQualified) {
  auto s = signer();
  auto internal = NewProductTypeVerifier(s).value();
  auto qualified = NewProductTypeQESVerifier(s).value();
  products::Signature p;
  p.Kind = products::SignatureKind::kInternal;
  // A value from SignRelease is accepted for a document set, so batches and document sets share
  // the same internal signing path.
  p.Value = s->SignRelease("document set").value().Value;
  EXPECT_TRUE(internal->Verify("document set", p).value());
  EXPECT_TRUE(errors::Is(qualified->Verify("document set", p).error(), kErrKindNotJudged));
  p.Kind = products::SignatureKind::kQualified;
  p.Value = "SIM1:" + s->MAC(Label::kSimulatedQES, "document set");
  EXPECT_TRUE(qualified->Verify("document set", p).value());
  EXPECT_FALSE(qualified->Verify("another set", p).value());
  EXPECT_TRUE(errors::Is(internal->Verify("document set", p).error(), kErrKindNotJudged));

  EXPECT_EQ(NewQESVerifier(nullptr).error().Text(),
            "release: unusable configuration: the qualified verifier needs the installation's release key");
  EXPECT_EQ(NewProductTypeVerifier(nullptr).error().Text(),
            "release: unusable configuration: the document-set verifier needs the installation's release key");
  EXPECT_EQ(
      NewProductTypeQESVerifier(nullptr).error().Text(),
      "release: unusable configuration: the qualified document-set verifier needs the installation's release key");
}

}  // namespace
}  // namespace veltrano::release
