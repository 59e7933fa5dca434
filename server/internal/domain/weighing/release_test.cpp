/*
 * Tests how releases are put on filed records: by the internal signer, by a drawn signature, and
 * by a card signature brought in from outside. Fixture files two records and builds services on
 * shared fakes, so each test can see what reached the signer and what was filed. The fake signer's
 * Tamper hook alters its answer, and also stands in for a rival that writes to the journal while a
 * signature is being made. The later tests check Release::Validate, the facts handed to signers
 * and the shortened form for lists without a service.
 */
#include "server/internal/domain/weighing/weighingtest/release.h"

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::weighing {
namespace {

using weighingtest::FakeOrderSource;
using weighingtest::FakeProtocolRepository;
using weighingtest::FakeReleasePayloads;
using weighingtest::FakeReleaseSigner;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const veltrano::Error kBoom = errors::New("disk on fire");
// A 4x4 opaque RGBA image: it decodes, but its canonical form is RGB.
constexpr std::string_view kRGBADrawing =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGNgYGD4jwwYSBcAAJQEM80s5NYCAAAAAElFTkSuQmCC";

OrderNumber number(std::string_view text) { return ParseOrderNumber(text).value(); }

// Leaves account and drawing unset; the missing drawing is what makes this an internal release.
ReleaseRequest internalRequest(OrderNumber order, std::string signer) {
  ReleaseRequest r;
  r.Order = std::move(order);
  r.SignedBy = std::move(signer);
  return r;
}

// ParseDrawing brings the RGBA image into its canonical form, so the result passes the check that
// the raw constant fails.
std::shared_ptr<const signatures::Drawing> canonicalDrawing() {
  return std::make_shared<const signatures::Drawing>(signatures::ParseDrawing(kRGBADrawing).value());
}

// Only the tenant varies, since that is what decides whether an account may sign for a pharmacy.
std::shared_ptr<const batchproduction::Account> account(std::string tenant) {
  return std::make_shared<const batchproduction::Account>(
      batchproduction::Account{"u-7", "lena", batchproduction::AccountRole::kAssistant,
                               batchproduction::AccountSource::kSettings, std::move(tenant)});
}

// A record that can be released: 30'010 against 30'000 is within tolerance, and there is no
// release yet. The first line has no batch number on purpose, so that the facts must go on to the
// second to find CH-42.
Record filed(std::string_view n) {
  Record r;
  r.Order = number(n);
  r.RecordedAt = time::Date(2026, 1, 2, 2, 0, 0);
  r.Operator = ParseOperator("Anna Weber").value();
  r.Source = Source::kManual;
  r.Measured = Mass(30'010);
  r.Comparison.Status = ToleranceStatus::kWithin;
  r.Comparison.Target = Mass(30'000);
  r.Comparison.Measured = Mass(30'010);
  r.Comparison.Tolerance = DefaultPercentTolerance();
  r.Items.resize(2);
  r.Items[0].Name = "Bedrocan";
  r.Items[1].Name = "Pedanios";
  r.Items[1].BatchNumber = "CH-42";
  return r;
}

const signatures::Certificate kCard{"CN=Dr. Lena Roth", "0815", {"AAAA"}};

// Starts with 1001, which can be released, and 1002, which is out of tolerance. Tests that expect
// nothing new to be filed therefore compare Filed() with 2.
struct Fixture {
  std::shared_ptr<FakeOrderSource> orders = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeProtocolRepository> protocols = std::make_shared<FakeProtocolRepository>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<FakeReleaseSigner> signer = std::make_shared<FakeReleaseSigner>();
  std::shared_ptr<FakeReleasePayloads> payloads = std::make_shared<FakeReleasePayloads>();

  Fixture() {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(protocols->Append(Context::Background(), kPharmacy, filed("1001"), false));
    Record exceeded = filed("1002");
    exceeded.Comparison.Status = ToleranceStatus::kExceeded;
    EXPECT_TRUE(protocols->Append(Context::Background(), kPharmacy, exceeded, false));
  }

  // Either collaborator can be left out to test the refusal that follows. The last null is the
  // pan, which releasing does not use.
  std::shared_ptr<const Service> service(bool withSigner = true, bool withPayloads = true) const {
    return Service::New(Deps{orders, orders, nullptr, protocols, clock, withSigner ? signer : nullptr,
                             withPayloads ? payloads : nullptr, nullptr})
        .value();
  }

  // The name is padded on purpose; the signer must be given the trimmed one and return it, or the
  // echo check fails.
  ReleaseRequest drawn(std::string_view n = "1001") const {
    return ReleaseRequest{number(n), " Dr. Lena Roth ", account(kPharmacy.String()), canonicalDrawing()};
  }

  // Gets the bytes through QESPayload itself, so the record must be releasable at this point; for
  // another one value() would fail.
  std::string payload(std::string_view n, time::Time at) const {
    return service()->QESPayload(Context::Background(), kPharmacy, number(n), "Dr. Lena Roth", at).value();
  }

  // Prepares the payload and the request for one and the same moment, as AttachQES demands. Name,
  // algorithm and value carry blanks that must not end up in the release; the name differs from
  // the one in payload() just by such a blank and still has to match.
  AttachQESRequest qes(std::string_view n, time::Time at) const {
    return AttachQESRequest{number(n), "Dr. Lena Roth ", at, payload(n, at),
                            QESRelease{" c2lnbmF0dXJl ", " ECDSA-SHA256 ", signatures::Container::kRawPKCS11,
                                       std::make_shared<const signatures::Certificate>(kCard)}};
  }
};

const weighing::Error* weighingError(const veltrano::Error& err) { return errors::As<weighing::Error>(err); }

// Runs each refusal through all three operations, as they share the same preconditions and must
// answer alike.
TEST(ReleaseOfRecords, ReleasableRefusesInOrder) {
  Fixture f;
  Record released = filed("1003");
  released.Release.Kind = ReleaseKind::kInternal;
  released.Release.Algorithm = "HMAC-SHA256";
  released.Release.Value = "v";
  released.Release.SignedBy = "Dr. Lena Roth";
  released.Release.SignedAt = time::Date(2026, 1, 2, 2, 30, 0);
  f.protocols->Append(Context::Background(), kPharmacy, released, false).value();
  // A filled code asks for a weighing Error with that code and the order's number; an empty one
  // compares the plain error in `is`.
  struct Case {
    std::string name;
    tenant::ID pharmacy;
    OrderNumber order;
    std::string signer;
    std::string code;  // empty: a plain error, checked by `is`
    veltrano::Error is;
  };
  // The empty order comes with a blank signer as well, so its malformed code shows that the number
  // is checked before the name.
  const std::vector<Case> cases = {
      {"no pharmacy", tenant::ID(), number("1001"), "Dr. Lena Roth", "", kErrMissingTenantScope},
      {"empty order", kPharmacy, OrderNumber(), "", std::string(kCodeMalformed), {}},
      {"blank signer", kPharmacy, number("1001"), "  ", std::string(kCodeOperatorMissing), {}},
      {"no record", kPharmacy, number("1009"), "Dr. Lena Roth", std::string(kCodeNotRecorded), {}},
      {"released", kPharmacy, number("1003"), "Dr. Lena Roth", std::string(kCodeAlreadyReleased), {}},
      {"out of tolerance", kPharmacy, number("1002"), "Dr. Lena Roth", std::string(kCodeToleranceExceeded), {}},
  };
  for (const auto& c : cases) {
    // Operation 0 is Release, 1 is QESPayload and 2 is AttachQES.
    for (int op = 0; op < 3; ++op) {
      veltrano::Error err;
      const auto svc = f.service();
      if (op == 0) {
        err = svc->Release(Context::Background(), c.pharmacy, internalRequest(c.order, c.signer)).error();
      } else if (op == 1) {
        err = svc->QESPayload(Context::Background(), c.pharmacy, c.order, c.signer, f.clock->Now()).error();
      } else {
        // The empty payload would not match either. Getting the refusal of the record instead
        // shows that the record is judged before the bytes are compared.
        err = svc->AttachQES(Context::Background(), c.pharmacy,
                             AttachQESRequest{c.order, c.signer, f.clock->Now(), "", {}})
                  .error();
      }
      if (c.code.empty()) {
        EXPECT_TRUE(errors::Is(err, c.is)) << c.name << " op " << op << ": " << err.Text();
        continue;
      }
      ASSERT_EQ(CodeOf(err), c.code) << c.name << " op " << op << ": " << err.Text();
      EXPECT_EQ(weighingError(err)->Order, c.order.String()) << c.name;
      if (c.code == kCodeAlreadyReleased) {
        // This is the moment of the signature, 2:30, and not that of the weighing, 2:00.
        EXPECT_EQ(weighingError(err)->RecordedAt, time::Date(2026, 1, 2, 2, 30, 0));
      }
    }
  }
  // None of the refusals may have reached the signer.
  EXPECT_TRUE(f.signer->Signed().empty());

  // Set after the loop, because from here on the lookup of the latest record fails. The cause must
  // come through unchanged instead of turning into a missing record.
  f.protocols->FailWith(FakeProtocolRepository::Op::kLatest, kBoom);
  EXPECT_TRUE(errors::Is(
      f.service()->Release(Context::Background(), kPharmacy, internalRequest(number("1001"), "Dr. Lena Roth")).error(),
      kBoom));
}

// The tenant is empty too, so these errors show that a missing signer or payload builder is
// reported before the tenant is looked at.
TEST(ReleaseOfRecords, MissingCollaboratorsComeFirst) {
  Fixture f;
  const auto svc = f.service(false, false);
  EXPECT_TRUE(errors::Is(svc->Release(Context::Background(), tenant::ID(), {}).error(), kErrNoReleaseSigner));
  EXPECT_TRUE(
      errors::Is(svc->QESPayload(Context::Background(), tenant::ID(), {}, "", {}).error(), kErrNoReleasePayloads));
  EXPECT_TRUE(errors::Is(svc->AttachQES(Context::Background(), tenant::ID(), {}).error(), kErrNoReleasePayloads));
}

TEST(ReleaseOfRecords, InternalReleaseIgnoresAnAccount) {
  Fixture f;
  // The account is valid, but without a drawing it must reach neither the signer nor the filed
  // release.
  ReleaseRequest request{number("1001"), "  Dr. Lena Roth ", account(kPharmacy.String()), nullptr};
  auto released = f.service()->Release(Context::Background(), kPharmacy, request);
  ASSERT_TRUE(released) << released.error().Text();
  // The record itself is revision 1, so its release becomes revision 2.
  EXPECT_EQ(released->Revision, 2);
  EXPECT_EQ(released->Release.Kind, ReleaseKind::kInternal);
  EXPECT_FALSE(released->Release.Account);
  EXPECT_EQ(released->Release.SignedBy, "Dr. Lena Roth");
  EXPECT_EQ(released->Release.SignedAt, f.clock->Now());
  ASSERT_EQ(f.signer->Signed().size(), 1U);
  EXPECT_FALSE(f.signer->Signed()[0].Account);
  EXPECT_EQ(f.protocols->Latest(Context::Background(), kPharmacy, number("1001"))->Release.Kind,
            ReleaseKind::kInternal);
}

// The filed release must carry payload version 2 together with the account and the image of the
// request.
TEST(ReleaseOfRecords, DrawnReleaseIsFiled) {
  Fixture f;
  auto released = f.service()->Release(Context::Background(), kPharmacy, f.drawn());
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(released->Release.Kind, ReleaseKind::kDrawn);
  EXPECT_EQ(released->Release.PayloadVersion, 2);
  EXPECT_EQ(*released->Release.Account, *account(kPharmacy.String()));
  EXPECT_EQ(released->Release.Drawing->Image, canonicalDrawing()->Image);
}

TEST(ReleaseOfRecords, DrawnRequestsWithoutUsableAccountOrDrawing) {
  auto withAccount = [](std::shared_ptr<const batchproduction::Account> a) {
    return [a](ReleaseRequest& r) { r.Account = a; };
  };
  // Each case damages one part of a request that would otherwise be filed.
  struct Case {
    std::string name;
    std::function<void(ReleaseRequest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"another pharmacy's account", withAccount(account("apotheke-sued"))},
      {"no account", withAccount(nullptr)},
      {"demo account", withAccount(account("demo"))},
      {"drawing not canonical",
       [](ReleaseRequest& r) {
         // This image decodes, so the plain Validate would accept it; new requests must meet the
         // stricter canonical form.
         r.Drawing = std::make_shared<const signatures::Drawing>(signatures::Drawing{std::string(kRGBADrawing)});
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    ReleaseRequest request = f.drawn();
    c.spoil(request);
    auto err = f.service()->Release(Context::Background(), kPharmacy, request).error();
    EXPECT_EQ(CodeOf(err), kCodeReleaseUnusable) << c.name;
    EXPECT_EQ(f.protocols->Filed(), 2U) << c.name;
    // Refusing after signing would be too late, so the signer must not have been called at all.
    EXPECT_TRUE(f.signer->Signed().empty()) << c.name;
  }
}

// The signer's answer is compared field by field with the request. Even one nanosecond of
// difference in the moment is refused.
TEST(ReleaseOfRecords, SignerMustEchoTheDrawnRequest) {
  struct Case {
    std::string name;
    // Changes the release the fake signer is about to return.
    std::function<void(Release&)> tamper;
  };
  const std::vector<Case> cases = {
      {"moment + 1 ns", [](Release& r) { r.SignedAt = r.SignedAt + std::chrono::nanoseconds(1); }},
      {"image",
       [](Release& r) { r.Drawing = std::make_shared<const signatures::Drawing>(signatures::Drawing{"AAAA"}); }},
      {"account member",
       [](Release& r) {
         // The account is shared as const, so the change is made on a copy that replaces it.
         auto a = *r.Account;
         a.Username = "lena2";
         r.Account = std::make_shared<const batchproduction::Account>(a);
       }},
      {"kind", [](Release& r) { r.Kind = ReleaseKind::kInternal; }},
      {"signer", [](Release& r) { r.SignedBy = "Dr. Lena Roth jr."; }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the count of filed records at 2 and the altered signer out
    // of the next case.
    Fixture f;
    f.signer->Tamper = c.tamper;
    auto err = f.service()->Release(Context::Background(), kPharmacy, f.drawn()).error();
    EXPECT_EQ(CodeOf(err), kCodeReleaseUnusable) << c.name;
    EXPECT_EQ(f.protocols->Filed(), 2U) << c.name;
  }
  Fixture f;
  // An error of the signer itself is passed on and not replaced by the code for an unusable
  // release.
  f.signer->Failure = kBoom;
  EXPECT_TRUE(errors::Is(f.service()->Release(Context::Background(), kPharmacy, f.drawn()).error(), kBoom));
}

TEST(ReleaseOfRecords, AttachQESFilesTheCardsSignature) {
  Fixture f;
  // Lies 20 s before the clock, so the check below can tell that the release keeps the moment of
  // the request and not the time of filing.
  const time::Time at = f.clock->Now() - std::chrono::seconds(20);
  auto released = f.service()->AttachQES(Context::Background(), kPharmacy, f.qes("1001", at));
  ASSERT_TRUE(released) << released.error().Text();
  const Release& r = released->Release;
  EXPECT_EQ(r.Kind, ReleaseKind::kQESHBA);
  EXPECT_EQ(r.Algorithm, "ECDSA-SHA256");
  EXPECT_EQ(r.Value, "c2lnbmF0dXJl");
  EXPECT_EQ(r.SignedBy, "Dr. Lena Roth");
  EXPECT_EQ(r.SignedAt, at);
  EXPECT_EQ(r.Container, signatures::Container::kRawPKCS11);
  EXPECT_EQ(*r.Certificate, kCard);
  // Version, account and drawing must stay unset, since Validate refuses them on this kind of
  // release.
  EXPECT_EQ(r.PayloadVersion, 0);
  EXPECT_FALSE(r.Account);
  EXPECT_FALSE(r.Drawing);
}

// The payload sent back must equal the one built from the record, and the signature must then
// still form a valid release.
TEST(ReleaseOfRecords, AttachQESRefusesOtherBytes) {
  Fixture f;
  const time::Time at = f.clock->Now();
  AttachQESRequest request = f.qes("1001", at);
  // Flips the lowest bit of the last byte; one differing bit is enough for the refusal.
  request.Payload.back() ^= 1;
  auto err = f.service()->AttachQES(Context::Background(), kPharmacy, request).error();
  EXPECT_EQ(CodeOf(err), kCodeQESPayloadMismatch);
  EXPECT_EQ(weighingError(err)->Order, "1001");

  // A payload prepared for another moment is other bytes too.
  request = f.qes("1001", at);
  // The bytes are untouched, but the payload is built anew with a moment 1 ms later and so no
  // longer matches.
  request.SignedAt = at + std::chrono::milliseconds(1);
  EXPECT_EQ(CodeOf(f.service()->AttachQES(Context::Background(), kPharmacy, request).error()), kCodeQESPayloadMismatch);

  // The card's answer must still make a valid release.
  request = f.qes("1001", at);
  // The payload matches here, so the request gets past the comparison and is refused by Validate.
  // The order number in the error is added when filing.
  request.Signature.Container = signatures::Container::kUnknown;
  err = f.service()->AttachQES(Context::Background(), kPharmacy, request).error();
  EXPECT_EQ(CodeOf(err), kCodeReleaseUnusable);
  EXPECT_EQ(weighingError(err)->Order, "1001");
  EXPECT_EQ(f.protocols->Filed(), 2U);
}

// Both cases write to the journal from within the signer, after the record was read and before its
// release is appended. That is the gap in which a rival could get in first.
TEST(ReleaseOfRecords, RacesAreRefusedByTheJournal) {
  {
    Fixture f;
    // Files the record again with 30'020 while the signature covers 30'010. The release must then
    // be refused, since it was made for another mass.
    f.signer->Tamper = [&f](Release&) {
      Record again = filed("1001");
      again.Measured = Mass(30'020);
      f.protocols->Append(Context::Background(), kPharmacy, again, true).value();
    };
    auto err = f.service()
                   ->Release(Context::Background(), kPharmacy, internalRequest(number("1001"), "Dr. Lena Roth"))
                   .error();
    EXPECT_EQ(CodeOf(err), kCodeReleaseChangedUnderSignature);
  }
  {
    Fixture f;
    const time::Time first = f.clock->Now();
    // Files a rival release of the same record, signed 5 s earlier. The error must name that
    // moment, so the loser learns when the record was really signed.
    f.signer->Tamper = [&f, first](Release& r) {
      Record other = f.protocols->Latest(Context::Background(), kPharmacy, number("1001")).value();
      other.Release = r;
      other.Release.SignedAt = first - std::chrono::seconds(5);
      f.protocols->Append(Context::Background(), kPharmacy, other, true).value();
    };
    auto err = f.service()
                   ->Release(Context::Background(), kPharmacy, internalRequest(number("1001"), "Dr. Lena Roth"))
                   .error();
    ASSERT_EQ(CodeOf(err), kCodeAlreadyReleased);
    EXPECT_EQ(weighingError(err)->RecordedAt, first - std::chrono::seconds(5));
  }
}

// Validate accepts this release as it stands, so a case that changes one field shows that this
// field caused the refusal.
Release validDrawn() {
  Release r;
  r.Account = account("apotheke-nord");
  r.Drawing = canonicalDrawing();
  r.PayloadVersion = 2;
  r.Kind = ReleaseKind::kDrawn;
  r.Algorithm = "HMAC-SHA256";
  r.Value = "mac";
  r.SignedBy = "Dr. Lena Roth";
  r.SignedAt = time::Date(2026, 1, 2, 3, 0, 0);
  return r;
}

// Has no certificate, and Validate accepts it so; the container, in contrast, is required for this
// kind.
Release validQES() {
  Release r;
  r.Kind = ReleaseKind::kQESHBA;
  r.Algorithm = "ECDSA-SHA256";
  r.Value = "sig";
  r.SignedBy = "Dr. Lena Roth";
  r.SignedAt = time::Date(2026, 1, 2, 3, 0, 0);
  r.Container = signatures::Container::kRawPKCS11;
  return r;
}

TEST(ReleaseOfRecords, Validate) {
  // Validate returns an error, so false means that the release is accepted.
  EXPECT_FALSE(validDrawn().Validate());
  EXPECT_FALSE(validQES().Validate());
  // The algorithm stays that of the card: an internal release needs one that is not blank, while a
  // drawn one is held to a fixed name.
  Release internal = validQES();
  internal.Kind = ReleaseKind::kInternal;
  internal.Container = signatures::Container::kUnknown;
  EXPECT_FALSE(internal.Validate());
  // A drawing only needs to decode here; stored releases predate the canonical form.
  Release stored = validDrawn();
  stored.Drawing = std::make_shared<const signatures::Drawing>(signatures::Drawing{std::string(kRGBADrawing)});
  EXPECT_FALSE(stored.Validate());

  struct Case {
    std::string name;
    Release release;
  };
  // Applies one change to a fresh valid release and returns it, so the cases cannot affect each
  // other.
  auto drawn = [](auto change) {
    Release r = validDrawn();
    change(r);
    return r;
  };
  auto qes = [](auto change) {
    Release r = validQES();
    change(r);
    return r;
  };
  // The foreign fields are tried both ways: container and certificate on a drawn release, drawing,
  // account and version on a card release. Kind 4 lies outside the accepted kinds and must be
  // refused like kind 0.
  const std::vector<Case> cases = {
      {"drawn version 1", drawn([](Release& r) { r.PayloadVersion = 1; })},
      {"drawn bad drawing", drawn([](Release& r) { r.Drawing = std::make_shared<const signatures::Drawing>(); })},
      {"drawn without drawing", drawn([](Release& r) { r.Drawing.reset(); })},
      {"drawn without account", drawn([](Release& r) { r.Account.reset(); })},
      {"drawn with container", drawn([](Release& r) { r.Container = signatures::Container::kCAdES; })},
      {"drawn with certificate",
       drawn([](Release& r) { r.Certificate = std::make_shared<const signatures::Certificate>(kCard); })},
      {"drawn other algorithm", drawn([](Release& r) { r.Algorithm = "HMAC-SHA512"; })},
      {"drawn demo account", drawn([](Release& r) { r.Account = account("demo"); })},
      {"drawn account invalid", drawn([](Release& r) { r.Account = account("Apotheke Nord"); })},
      {"qes with drawing", qes([](Release& r) { r.Drawing = canonicalDrawing(); })},
      {"qes with account", qes([](Release& r) { r.Account = account("apotheke-nord"); })},
      {"qes version 2", qes([](Release& r) { r.PayloadVersion = 2; })},
      {"kind 0", qes([](Release& r) { r.Kind = ReleaseKind::kUnknown; })},
      {"kind 4", qes([](Release& r) { r.Kind = static_cast<ReleaseKind>(4); })},
      {"blank algorithm", qes([](Release& r) { r.Algorithm = "  "; })},
      {"blank value", qes([](Release& r) { r.Value = " "; })},
      {"blank signer", qes([](Release& r) { r.SignedBy = ""; })},
      {"zero moment", qes([](Release& r) { r.SignedAt = {}; })},
      {"qes without container", qes([](Release& r) { r.Container = signatures::Container::kUnknown; })},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.release.Validate()), kCodeReleaseUnusable) << c.name;
}

TEST(ReleaseOfRecords, FactsAndListing) {
  Record r = filed("1001");
  ReleaseFacts facts = ReleaseFactsOf("Dr. Lena Roth", time::Date(2026, 1, 2, 3, 0, 0), r);
  EXPECT_EQ(facts.Order, "1001");
  EXPECT_EQ(facts.MeasuredMilligrams, 30'010);
  EXPECT_EQ(facts.ExpectedMilligrams, 30'000);
  // Comes from the second line, as the first has no batch number.
  EXPECT_EQ(facts.BatchNumber, "CH-42");
  EXPECT_EQ(facts.RecordedAt, r.RecordedAt);
  EXPECT_EQ(facts.SignedBy, "Dr. Lena Roth");
  EXPECT_FALSE(facts.Unweighed);
  EXPECT_FALSE(facts.Account);
  // A simulated mass counts as unweighed, just like none at all; the scale counts as weighed.
  for (auto [source, unweighed] : {std::pair{Source::kScale, false},
                                   {Source::kSimulated, true},
                                   {Source::kNotWeighed, true},
                                   {Source::kUnset, true}}) {
    r.Source = source;
    EXPECT_EQ(ReleaseFactsOf("x", {}, r).Unweighed, unweighed) << ToString(source);
  }

  r.Release = validDrawn();
  facts = ReleaseFactsOf("x", {}, r);
  // Must be fatal, because the lines below dereference both pointers.
  ASSERT_TRUE(facts.Account && facts.Drawing);
  // The facts own their account, so a later change of the record's pointer cannot reach them.
  EXPECT_NE(facts.Account.get(), r.Release.Account.get());  // a copy
  EXPECT_EQ(*facts.Account, *r.Release.Account);

  // Who signed, when and with which kind stays readable, while the drawing and the signature value
  // are gone.
  const Release listed = r.Release.listed();
  EXPECT_EQ(listed.Kind, ReleaseKind::kDrawn);
  EXPECT_EQ(*listed.Account, *r.Release.Account);
  EXPECT_EQ(listed.SignedBy, "Dr. Lena Roth");
  EXPECT_EQ(listed.SignedAt, r.Release.SignedAt);
  EXPECT_FALSE(listed.Drawing);
  EXPECT_TRUE(listed.Value.empty());
  Release qes = validQES();
  qes.Certificate = std::make_shared<const signatures::Certificate>(kCard);
  // The certificate is left out as well, but the container stays.
  EXPECT_FALSE(qes.listed().Certificate);
  EXPECT_EQ(qes.listed().Container, signatures::Container::kRawPKCS11);
}

}  // namespace
}  // namespace veltrano::weighing
