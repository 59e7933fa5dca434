/*
 * These tests drive TypeService, and through it Gate, against one fake repository that counts
 * calls per operation, fails an operation on request and can run a hook just before a save.
 * Records normally enter through Create and Release, while Put plants states the service itself
 * would not produce. Every test gets a fresh fixture, so the first record of a key has sequence 1
 * and its manufacture number ends in -01. Injected failures stay active until they are cleared
 * with an empty error, so a test must reset one before it goes on to other checks.
 */
#include "server/internal/domain/products/service.h"

#include <gtest/gtest.h>

#include "server/internal/domain/products/productstest/fakes.h"
#include "server/internal/domain/products/productstest/signers.h"

namespace veltrano::products {
namespace {

using productstest::FakeProductTypeRepository;
using Op = FakeProductTypeRepository::Op;

const tenant::ID kPharmacy = tenant::MustParse("apo-1");
const Context kCtx;

time::Zone berlin() { return time::LoadZone("Europe/Berlin").value(); }

// The manufacture step gives ReferenceOnlyForAVerifiedRelease some signed content to alter
// afterwards.
CreateInput named(std::string name) {
  CreateInput in;
  in.ProductName = std::move(name);
  in.Content.Manufacture.Steps = "mahlen";
  return in;
}

// Calls value() unchecked, so pass only text that ParseKey accepts.
Key key(std::string_view k) { return ParseKey(k).value(); }

// Signer and first verifier share the secret "k", so a release made here verifies until its record
// is altered. The repo member must stay above svc, because members are initialised in declaration
// order and svc is built from it.
struct ServiceTest : ::testing::Test {
  std::shared_ptr<FakeProductTypeRepository> repo = std::make_shared<FakeProductTypeRepository>();
  std::shared_ptr<TypeService> svc =
      NewTypeService(repo, std::make_shared<productstest::HMACSigner>("k"),
                     Verifiers{std::make_shared<productstest::HMACVerifier>("k"), nullptr, nullptr}, berlin())
          .value();
  // The local date is what the document numbers show: 1 June 2025 with sequence 1 gives
  // FH250601-01.
  const time::Time now = time::FromCivil(berlin(), 2025, 6, 1, 10);

  // A zero time stands for now, so a test cannot create a record at the zero time. A failed create
  // is reported without ending the test, and the empty product type returned then usually makes
  // later checks fail too.
  ProductType created(std::string name, bool force = false, time::Time at = {}) {
    CreateInput in = named(std::move(name));
    in.Force = force;
    Result<ProductType> pt = svc->Create(kCtx, kPharmacy, in, at.IsZero() ? now : at);
    EXPECT_TRUE(pt) << pt.error().Text();
    return pt.value_or(ProductType());
  }
  // Creates without force, so it works only for a key that has no released current record. Tests
  // rely on "Dr. A" as the signer.
  ProductType released(std::string name) {
    const ProductType pt = created(name);
    Result<ProductType> out = svc->Release(kCtx, kPharmacy, pt.Key, ReleaseRequest{"Dr. A"}, now);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(ProductType());
  }
};

// Falls back to an empty error when the chain holds no product error, so a wrong kind of error
// fails the comparison instead of dereferencing null. The result may point into err, so err has to
// outlive it.
const Error& errorOf(const veltrano::Error& err) {
  static const Error none;
  const Error* e = AsError(err);
  return e ? *e : none;
}

// The repository is null as well in the first call, yet the missing zone is what gets reported.
TEST(ConstructorsTest, RefuseMissingParts) {
  EXPECT_EQ(NewTypeService(nullptr, nullptr, Verifiers{}, std::nullopt).error().Text(),
            "products: no pharmacy time zone; document numbers have no implicit UTC");
  EXPECT_EQ(NewGate(nullptr, std::make_shared<productstest::FakeRequirement>()).error().Text(),
            "products: no document-set service behind the § 8 gate");
}

// Both spellings fold to the key "blue dream", so the second create hits the first record. That
// record was still open: it is overwritten without force and without an archived copy, but its
// number stays used and the new one gets 02 in both document numbers.
TEST_F(ServiceTest, RecreatingAnOpenTypeReplacesIt) {
  created("Blue Dream");
  const ProductType second = created("  blue  DREAM ");
  EXPECT_EQ(second.Sequence, 2);
  EXPECT_EQ(second.DocNrManufacture, "FH250601-02");
  EXPECT_EQ(second.DocNrInspection, "FA250601-02");
  EXPECT_TRUE(svc->Superseded(kCtx, kPharmacy, second.Key).value().empty());
  EXPECT_EQ(repo->Calls(Op::kArchive), 0);
  EXPECT_EQ(svc->Get(kCtx, kPharmacy, second.Key).value(), second);
}

TEST_F(ServiceTest, ReplacingAReleasedTypeNeedsForceAndArchivesIt) {
  const ProductType first = released("Blue Dream");
  Result<ProductType> refused = svc->Create(kCtx, kPharmacy, named("Blue Dream"), now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "product_type.already_released [key \"blue dream\"] [document FH250601-01]");
  EXPECT_EQ(repo->Calls(Op::kNextSequence), 1);  // nothing reserved for the refusal

  // With force the released record is archived first and the new one starts open under sequence 2.
  // The archived copy must equal the released record in full, signature included.
  const ProductType next = created("Blue Dream", true);
  EXPECT_EQ(next.Sequence, 2);
  EXPECT_EQ(next.Status, Status::kOpen);
  const std::vector<ProductType> old = svc->Superseded(kCtx, kPharmacy, next.Key).value();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0], first);
}

// Pins the order inside a forced create: reserve a number, archive the released record, then save.
// The save fails after 2 has been reserved, so the retry gets 3 and the gap stays. Archiving twice
// leaves one copy because both go under the same key and sequence 1.
TEST_F(ServiceTest, FailedStepsKeepTheReservationAndTheArchive) {
  const ProductType first = released("Blue Dream");
  repo->FailWith(Op::kSave, errors::New("disk full"));
  CreateInput in = named("Blue Dream");
  in.Force = true;
  Result<ProductType> failed = svc->Create(kCtx, kPharmacy, in, now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "internal.error [key \"blue dream\"]: disk full");
  EXPECT_EQ(svc->Superseded(kCtx, kPharmacy, first.Key).value().size(), 1u);
  repo->FailWith(Op::kSave, {});
  EXPECT_EQ(created("Blue Dream", true).Sequence, 3);
  EXPECT_EQ(svc->Superseded(kCtx, kPharmacy, first.Key).value().size(), 1u);  // the same copy, replaced
}

TEST_F(ServiceTest, ErrorsOfLoadingAndSaving) {
  // The pharmacy is checked before the input is looked at.
  Result<ProductType> t = svc->Create(kCtx, tenant::ID(), CreateInput{}, now);
  EXPECT_EQ(errorOf(t.error()).Code, kCodeTenantUnknown);
  // No key has been derived from the input yet, so the error carries none; Get below receives a
  // parsed key and names it.
  EXPECT_EQ(errorOf(t.error()).Key, "");
  EXPECT_TRUE(errors::Is(t.error(), tenant::kErrInvalid));
  EXPECT_EQ(repo->Calls(Op::kGet), 0);

  EXPECT_EQ(svc->Get(kCtx, kPharmacy, Key()).error().Text(), "product_type.key_invalid");
  // Searching backwards from position 0 makes this a prefix check, since the text of the cause
  // follows.
  EXPECT_EQ(svc->Get(kCtx, tenant::ID(), key("x")).error().Text().rfind("tenant.unknown [key \"x\"]: ", 0), 0u);
  EXPECT_EQ(svc->Get(kCtx, kPharmacy, key("x")).error().Text(), "product_type.not_found [key \"x\"]");
  EXPECT_EQ(CodeOf(svc->Superseded(kCtx, kPharmacy, Key()).error()), kCodeKeyInvalid);

  const veltrano::Error boom = errors::New("connection lost");
  repo->FailWith(Op::kGet, boom);
  Result<ProductType> read = svc->Get(kCtx, kPharmacy, key("x"));
  EXPECT_EQ(read.error().Text(), "internal.error [key \"x\"]: connection lost");
  // The store's error is wrapped, not replaced, so callers can still find it in the chain.
  EXPECT_TRUE(errors::Is(read.error(), boom));
  repo->FailWith(Op::kGet, {});
  repo->FailWith(Op::kList, boom);
  EXPECT_EQ(svc->List(kCtx, kPharmacy).error().Text(), "internal.error: connection lost");
  repo->FailWith(Op::kList, {});
  repo->FailWith(Op::kNextSequence, boom);
  EXPECT_EQ(CodeOf(svc->Create(kCtx, kPharmacy, named("x"), now).error()), kCodeInternal);
  repo->FailWith(Op::kNextSequence, {});

  // The store's own refusal passes unchanged, however it is wrapped.
  const veltrano::Error race = Error(kCodeReleasedSinceRead, "x").WithDocNr("FH1");
  repo->FailWith(Op::kSave, errors::Errorf("put: %w", race));
  Result<ProductType> lost = svc->Create(kCtx, kPharmacy, named("x"), now);
  EXPECT_EQ(lost.error().Text(), "put: product_type.released_since_read [key \"x\"] [document FH1]");
}

TEST_F(ServiceTest, ReleaseAndQualifiedRelease) {
  EXPECT_EQ(CodeOf(svc->Release(kCtx, kPharmacy, key("unknown"), ReleaseRequest{"A"}, now).error()), kCodeNotFound);
  const ProductType done = released("Blue Dream");
  EXPECT_EQ(done.Status, Status::kReleased);
  EXPECT_EQ(svc->Get(kCtx, kPharmacy, done.Key).value(), done);
  // The second release is refused by status, even though it names another pharmacist.
  EXPECT_EQ(CodeOf(svc->Release(kCtx, kPharmacy, done.Key, ReleaseRequest{"A"}, now).error()), kCodeAlreadyReleased);
  Result<std::string> payload = svc->SigningPayload(kCtx, kPharmacy, done.Key, "Dr. B", now);
  EXPECT_EQ(payload.error().Text(), "product_type.already_released [key \"blue dream\"] [document FH250601-01]");

  // A qualified release over the payload handed out.
  const ProductType open = created("Amnesia");
  // The same pharmacist and moment have to go into SigningPayload and ReleaseQES, because both are
  // part of what is signed.
  const std::string bytes = svc->SigningPayload(kCtx, kPharmacy, open.Key, "Dr. B", now).value();
  const QESResult card{"sig", "", "cades", std::nullopt};
  ProductType qes = svc->ReleaseQES(kCtx, kPharmacy, open.Key, ReleaseRequest{"Dr. B"}, now, bytes, card).value();
  EXPECT_EQ(qes.Signature->Kind, SignatureKind::kQualified);
  EXPECT_EQ(svc->Get(kCtx, kPharmacy, open.Key).value(), qes);
  // Another pharmacist released it in between: refused when read ...
  EXPECT_EQ(CodeOf(svc->ReleaseQES(kCtx, kPharmacy, open.Key, ReleaseRequest{"Dr. B"}, now, bytes, card).error()),
            kCodeAlreadyReleased);

  // ... or at the save, when the race is lost there.
  const ProductType raced = created("Gelato");
  const std::string raceBytes = svc->SigningPayload(kCtx, kPharmacy, raced.Key, "Dr. B", now).value();
  // The hook runs after ReleaseQES has read the open record and before it writes. Dr. C's release
  // therefore lands in between, and the store refuses to overwrite a released record that has no
  // archived copy.
  repo->BeforeNextSave([&] { ASSERT_TRUE(svc->Release(kCtx, kPharmacy, raced.Key, ReleaseRequest{"Dr. C"}, now)); });
  Result<ProductType> lost = svc->ReleaseQES(kCtx, kPharmacy, raced.Key, ReleaseRequest{"Dr. B"}, now, raceBytes, card);
  ASSERT_FALSE(lost);
  EXPECT_EQ(CodeOf(lost.error()), kCodeReleasedSinceRead);
  // The loser must leave no trace: the stored signature is still the winner's.
  EXPECT_EQ(svc->Get(kCtx, kPharmacy, raced.Key).value().Signature->SignedBy, "Dr. C");
}

TEST_F(ServiceTest, RemoveRefusesOnlyAReleasedType) {
  const ProductType first = released("Blue Dream");
  EXPECT_EQ(svc->Remove(kCtx, kPharmacy, first.Key).Text(),
            "product_type.already_released [key \"blue dream\"] [document FH250601-01]");
  const ProductType next = created("Blue Dream", true);

  // An open record that carries a signature may go; the archived version stays.
  ProductType signedOpen = next;
  signedOpen.Signature = first.Signature;
  // Put writes straight to the store, which is how an open record can come to carry a signature.
  // Removal goes by status alone.
  repo->Put(kPharmacy, signedOpen);
  EXPECT_TRUE(svc->Remove(kCtx, kPharmacy, next.Key).ok());
  EXPECT_EQ(CodeOf(svc->Get(kCtx, kPharmacy, next.Key).error()), kCodeNotFound);
  EXPECT_EQ(svc->Superseded(kCtx, kPharmacy, next.Key).value().size(), 1u);
  EXPECT_EQ(CodeOf(svc->Remove(kCtx, kPharmacy, next.Key)), kCodeNotFound);
}

// "b" and "a" share one change time and "c" is a minute later, so the expected order c, a, b shows
// both the time rule and the tie-break by key.
TEST_F(ServiceTest, ListLatestChangeFirstThenKeys) {
  const time::Time later = now + std::chrono::minutes(1);
  created("b");
  created("c", false, later);
  created("a");
  std::vector<std::string> keys;
  // Kept in a variable because looping over value() of a temporary result would read a destroyed
  // vector.
  const std::vector<ProductType> list = svc->List(kCtx, kPharmacy).value();
  for (const ProductType& pt : list) keys.push_back(pt.Key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(CodeOf(svc->List(kCtx, tenant::ID()).error()), kCodeTenantUnknown);
}

TEST_F(ServiceTest, ReferenceOnlyForAVerifiedRelease) {
  const ProductType done = released("Blue Dream");
  const Reference ref = svc->ReleasedReference(kCtx, kPharmacy, done.Key).value().value();
  EXPECT_EQ(ref.DocNrManufacture, "FH250601-01");
  EXPECT_EQ(ref.ReleasedBy, "Dr. A");
  EXPECT_FALSE(svc->ReleasedReference(kCtx, kPharmacy, key("unknown")).value());
  EXPECT_FALSE(svc->ReleasedReference(kCtx, kPharmacy, created("open").Key).value());

  ProductType changed = done;
  // One added character changes the signed content, so the release no longer verifies. The lookup
  // then succeeds with no reference instead of returning an error.
  changed.Content.Manufacture.Steps = "mahlen!";
  repo->Put(kPharmacy, changed);
  Result<std::optional<Reference>> none = svc->ReleasedReference(kCtx, kPharmacy, done.Key);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  auto requirement = std::make_shared<productstest::FakeRequirement>();
  // Through the gate the altered type looks like no released type at all: still required, no
  // reference and no error.
  const GateAnswer answer = NewGate(svc, requirement).value()->ProductType(kCtx, kPharmacy, "", "Blue Dream");
  EXPECT_FALSE(answer.Ref);
  EXPECT_TRUE(answer.Required);
  EXPECT_TRUE(answer.Err.ok());
}

// Each row sets the requirement, the injected failures and the batch's key and name, then checks
// the whole answer and the number of repository reads. The rows share one repository holding a
// single released type.
TEST_F(ServiceTest, GateTable) {
  const ProductType done = released("Blue Dream");
  const Reference ref = svc->ReleasedReference(kCtx, kPharmacy, done.Key).value().value();
  const batchproduction::ProductTypeRef want{
      ref.Key, ref.DocNrPlausibility, ref.DocNrManufacture, ref.DocNrInspection, ref.ReleasedBy, ref.ReleasedAt};
  const veltrano::Error boom = errors::New("settings unreadable");
  struct Case {
    std::string name;
    bool required;
    veltrano::Error requirementFails;
    veltrano::Error lookupFails;
    std::string productKey;
    std::string productName;
    std::optional<batchproduction::ProductTypeRef> wantRef;
    bool wantRequired;
    std::string wantErr;
    int wantLookups;
  };
  // Both failure rows have required set to false and still expect true, so an error never waives
  // the requirement. A failing requirement or a blank key and name ends the call before any read.
  // A given key wins over the name and is normalised like it: "Blue Dream" is found although the
  // name says "other".
  const std::vector<Case> cases = {
      {"no key or name", true, {}, {}, " ", "", std::nullopt, true, "", 0},
      {"no key, not required", false, {}, {}, "", "", std::nullopt, false, "", 0},
      {"requirement fails", false, boom, {}, "", "Blue Dream", std::nullopt, true, "settings unreadable", 0},
      {"lookup fails",
       false,
       {},
       boom,
       "",
       "Blue Dream",
       std::nullopt,
       true,
       "internal.error [key \"blue dream\"]: settings unreadable",
       1},
      {"found, not required", false, {}, {}, "", "BLUE dream", want, false, "", 1},
      {"found by key", true, {}, {}, "Blue Dream", "other", want, true, "", 1},
      {"none", true, {}, {}, "", "Gelato", std::nullopt, true, "", 1},
  };
  for (const Case& c : cases) {
    auto requirement = std::make_shared<productstest::FakeRequirement>();
    requirement->Required = c.required;
    requirement->Fail = c.requirementFails;
    repo->FailWith(Op::kGet, c.lookupFails);
    // The counter also includes the reads made during setup and by earlier rows, so only the
    // difference is compared.
    const int before = repo->Calls(Op::kGet);
    const GateAnswer got = NewGate(svc, requirement).value()->ProductType(kCtx, kPharmacy, c.productKey, c.productName);
    repo->FailWith(Op::kGet, {});
    EXPECT_EQ(got.Ref, c.wantRef) << c.name;
    EXPECT_EQ(got.Required, c.wantRequired) << c.name;
    EXPECT_EQ(got.Err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(repo->Calls(Op::kGet) - before, c.wantLookups) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::products
