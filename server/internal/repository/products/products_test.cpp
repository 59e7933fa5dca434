// Product types on the real store.
#include "server/internal/repository/products/products.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/products/productstest/contract.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::products {
namespace {

namespace fixture = store::postgres::fixture;
using dom::productstest::SampleType;

// A repository over a store on the shared migrated database; nullptr (a skip) without a database.
std::shared_ptr<dom::ProductTypeRepository> onDatabase() {
  // No configured server is a skip on a developer's machine but a recorded failure in CI, so a
  // missing database can't pass there unnoticed. Both cases return nullptr.
  const std::optional<store::storetest::Server> server = store::storetest::FromEnvironment();
  if (!server) {
    if (store::storetest::InCI()) ADD_FAILURE() << "CI=true requires the database of scripts/test";
    return nullptr;
  }
  // One cipher serves each call, because the migrated database outlives a single call and the
  // stores opened on it later are given the same cipher object as its creation.
  static const auto cipher = std::make_shared<store::storetest::TestCipher>();
  std::string db;
  {
    // The lock covers the check, the creation and the copy of the name, so concurrent first
    // callers build one database between them. It is released before the store is opened, which
    // needs only the copied name.
    std::lock_guard lock(fixture::migrated_mu);
    if (!fixture::migrated_db) {
      auto made = fixture::MigratedDatabase(*server, cipher, "vt_docs");
      if (!made) {
        ADD_FAILURE() << made.error().Text();
        return nullptr;
      }
      // Set only after the creation succeeded, so after a failure the next caller tries again.
      fixture::migrated_db = std::move(*made);
    }
    db = fixture::migrated_db->name();
  }
  // Each call opens a store of its own on the shared database, under the server's app role entry
  // and the name copied above.
  auto st = store::postgres::Open(Context(), server->KeyValue(server->app, db), cipher);
  if (!st) {
    ADD_FAILURE() << st.error().Text();
    return nullptr;
  }
  return std::make_shared<ProductTypeRepository>(*st);
}

// The comma expression runs the registration while the program's globals are initialised, before
// main starts the tests. The resulting true only gives the constant something to hold.
const bool kRegistered = (dom::productstest::RegisterProductTypeContract("Postgres", onDatabase), true);

class ProductTypes : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so it has to
    // be asked for here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<ProductTypeRepository>(store_);
  }
  // Writes the JSON straight into the product type collection, past the encoder and the
  // repository's checks. Seeding an id again replaces its record, which the tests below use to put
  // several bad forms under one key.
  void SeedType(const std::string& id, const std::string& json) { Seed(tenant_, store::kProductTypes, id, json); }
  // A stored record of the sample with some members replaced.
  std::string sampleJSON(const std::string& from, const std::string& to) {
    // The search is for exact text in the encoder's output, so from must match its spacing and
    // member order, and only the first occurrence is replaced. Text that isn't found records a
    // failure and leaves the sample unchanged, so a renamed member can't turn a case into a silent
    // pass.
    std::string json = EncodeProductType(SampleType("blue dream", 1, false)).value();
    const std::size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) json.replace(at, from.size(), to);
    return json;
  }
  std::shared_ptr<ProductTypeRepository> repo_;
  const dom::Key key_ = dom::ParseKey("blue dream").value();
};

// Pins the exact stored text: member names, their order, and how empty and absent values are
// written. Records already in a database have this form, so a change that breaks the test also
// concerns reading them.
TEST_F(ProductTypes, StoredForm) {
  dom::ProductType pt = SampleType("blue dream", 1, false);
  pt.Content = dom::Content();
  // Berlin is two hours ahead of UTC in June, so 09:30:00.123 must be stored as 07:30:00.123Z. The
  // update time below has no fraction and must be written without one, as 08:00:00Z.
  pt.CreatedAt = time::FromCivil(time::LoadZone("Europe/Berlin").value(), 2025, 6, 1, 9, 30, 0, 123000000);
  pt.UpdatedAt = time::Date(2025, 6, 1, 8);
  const std::string json = EncodeProductType(pt).value();
  EXPECT_TRUE(json.starts_with(
      R"({"key":"blue dream","productName":"Blue Dream","productKey":"PZN 1234","sequence":1,)"
      R"("docNrPlausibility":"PF250601-01","docNrManufacture":"FH250601-01","docNrInspection":"FA250601-01",)"
      R"("profile":{"kind":"extract","applicationRoute":"peroral","thc":"22 %","cbd":"\u003c1 %","scale":"Waage 2",)"
      R"("correctionFactor":"1,02"},"content":{"plausibility":{"startingMaterial":"",)"))
      << json;
  // An empty list is written as [] rather than null or left out.
  EXPECT_NE(json.find(R"("inProcessControls":[],)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("procedure":[]}},"fillWeightMg":5000,"packageCount":20,"totalMg":100000,)"
                             R"("responsible":"Anna Weber","status":"open","signature":null,)"
                             R"("createdAt":"2025-06-01T07:30:00.123Z","updatedAt":"2025-06-01T08:00:00Z"})"))
      << json;

  // The signature is thinned out in two steps. With an empty container and chain those members
  // disappear while the certificate keeps subject and serial; with the certificate reset the
  // object has to close right after payloadVersion.
  dom::ProductType released = SampleType("blue dream", 1, true);
  released.Signature->Container.clear();
  released.Signature->Certificate->Chain.clear();
  std::string signedJSON = EncodeProductType(released).value();
  EXPECT_NE(signedJSON.find(R"("signature":{"kind":"qes","algorithm":"SHA256withRSA","value":"c2lnbmF0dXJl",)"
                            R"("signedBy":"Dr. Anna Weber","signedAt":"2025-06-02T09:00:00.789Z","payloadVersion":2,)"
                            R"("certificate":{"subject":"CN=Anna Weber","serial":"0a1b"}})"),
            std::string::npos)
      << signedJSON;
  released.Signature->Certificate.reset();
  signedJSON = EncodeProductType(released).value();
  EXPECT_NE(signedJSON.find(R"("payloadVersion":2},)"), std::string::npos) << signedJSON;
}

// Each case changes one spot of a valid record and reads it back through Get. Empty words and a
// missing signature kind have a fallback, whereas a word outside the vocabulary is an error that
// names the record and the member, and the spelling counts: "Open" is refused where "open" is
// read.
TEST_F(ProductTypes, ReadingStoredRecords) {
  struct Case {
    std::string name;
    std::string from, to;  // replaced in the sample's stored form
    std::string wantErr;   // empty: read back
    // Left null in the cases that expect an error, since the loop moves on before it would be
    // called.
    std::function<void(const dom::ProductType&)> check;
  };
  const std::vector<Case> cases = {
      {"empty kind and route", R"("kind":"extract","applicationRoute":"peroral")", R"("kind":"","applicationRoute":"")",
       "",
       [](const dom::ProductType& pt) {
         // Empty words read as flower and inhalation, not as the unset values; those have words of
         // their own, as UnsetKindAndRouteReadBack shows.
         EXPECT_EQ(pt.Profile.Kind, batchproduction::Kind::kFlower);
         EXPECT_EQ(pt.Profile.ApplicationRoute, batchproduction::Route::kInhalation);
       }},
      {"status unknown", R"("status":"open")", R"("status":"unknown")", "",
       [](const dom::ProductType& pt) { EXPECT_EQ(pt.Status, dom::Status(0)); }},
      {"status released", R"("status":"open")", R"("status":"released")", "",
       [](const dom::ProductType& pt) { EXPECT_TRUE(pt.Released()); }},
      {"signature kind missing", R"("signature":null)",
       R"("signature":{"value":"v","signedAt":"2025-06-02T11:00:00+02:00"})", "",
       [](const dom::ProductType& pt) {
         ASSERT_TRUE(pt.Signature);
         EXPECT_EQ(pt.Signature->Kind, dom::SignatureKind::kInternal);
         // The offset +02:00 is 2 × 3600 = 7200 seconds.
         EXPECT_EQ(pt.Signature->SignedAt.Offset(), 7200);  // read with the offset it carries
       }},
      {"status word", R"("status":"open")", R"("status":"Open")",
       "internal.error [key \"blue dream\"]: stored document set status \"Open\" is outside the vocabulary", nullptr},
      {"kind word", R"("kind":"extract")", R"("kind":"Extract")",
       "internal.error [key \"blue dream\"]: stored document set kind \"Extract\" is outside the vocabulary", nullptr},
      {"route word", R"("applicationRoute":"peroral")", R"("applicationRoute":"oral")",
       "internal.error [key \"blue dream\"]: stored document set applicationRoute \"oral\" is outside the vocabulary",
       nullptr},
      {"key not in normal form", R"("key":"blue dream")", R"("key":"Blue Dream")",
       "product_type.key_invalid [key \"Blue Dream\"]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is the same in each round, so every case overwrites the one before. In the last case
    // the id still belongs to the normal key while the payload carries "Blue Dream", so the error
    // must come from the payload.
    SeedType(TypeID(key_), sampleJSON(c.from, c.to));
    auto got = repo_->Get(Context(), tenant_, key_);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The outer result tells whether the read worked and the optional inside it whether a record
    // exists, so both are checked before the value is used.
    ASSERT_TRUE(got->has_value());
    c.check(**got);
  }
}

// Unset values are written as the words "unknown" and "none", not as empty strings. Empty strings
// would come back as flower and inhalation, and the comparison with pt would fail.
TEST_F(ProductTypes, UnsetKindAndRouteReadBack) {
  dom::ProductType pt = SampleType("blue dream", 1, false);
  pt.Profile.Kind = batchproduction::Kind(0);
  pt.Profile.ApplicationRoute = batchproduction::Route::kNone;
  ASSERT_TRUE(repo_->Save(Context(), tenant_, pt).ok());
  EXPECT_NE(EncodeProductType(pt).value().find(R"("kind":"unknown","applicationRoute":"none")"), std::string::npos);
  EXPECT_EQ(repo_->Get(Context(), tenant_, key_).value().value(), pt);
  EXPECT_EQ(repo_->List(Context(), tenant_).value().size(), 1u);
}

// Keys are saved out of order and must come back sorted as alpha, mid, zeta.
TEST_F(ProductTypes, ListOrderAndForeignRecords) {
  for (const char* k : {"zeta", "alpha", "mid"})
    ASSERT_TRUE(repo_->Save(Context(), tenant_, SampleType(k, 1, false)).ok());
  // Archiving a released alpha and drawing a document number for it leave further records behind.
  // The listing must still give alpha once and show neither the archived release nor the counter.
  ASSERT_TRUE(repo_->Archive(Context(), tenant_, SampleType("alpha", 1, true)).ok());
  ASSERT_TRUE(repo_->NextDocumentSequence(Context(), tenant_, dom::ParseKey("alpha").value()));
  std::vector<std::string> keys;
  const std::vector<dom::ProductType> listed = repo_->List(Context(), tenant_).value();
  for (const dom::ProductType& pt : listed) keys.push_back(pt.Key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // An id of no known kind fails the whole listing instead of being skipped, and the error names
  // the id.
  SeedType("other:x", "{}");
  auto failed = repo_->List(Context(), tenant_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "internal.error [key \"other:x\"]: record of an unknown kind in product-types");
}

TEST_F(ProductTypes, ScopeAndCounterFaults) {
  // A default tenant id stands for no pharmacy. Get and List report it with the products domain's
  // code, while Save lets the tenant package's own error through.
  const tenant::ID none;
  EXPECT_EQ(dom::CodeOf(repo_->Get(Context(), none, key_).error()), dom::kCodeTenantUnknown);
  EXPECT_EQ(dom::CodeOf(repo_->List(Context(), none).error()), dom::kCodeTenantUnknown);
  EXPECT_TRUE(errors::Is(repo_->Save(Context(), none, SampleType("x", 1, false)), tenant::kErrInvalid));
  // With an empty key there is nothing to quote, so the text ends after the code and has no key
  // part.
  EXPECT_EQ(repo_->Get(Context(), tenant_, dom::Key()).error().Text(), "product_type.key_invalid");
  EXPECT_EQ(repo_->Save(Context(), tenant_, dom::ProductType()).Text(), "product_type.key_invalid");
  EXPECT_EQ(dom::CodeOf(repo_->NextDocumentSequence(Context(), tenant_, dom::Key()).error()), dom::kCodeKeyInvalid);

  // The counter record holds the last number handed out. Numbers start at 1, so a stored 0 is
  // refused as invalid rather than counted on from.
  SeedType(SequenceID(key_), R"({"key":"blue dream","sequence":0})");
  auto zero = repo_->NextDocumentSequence(Context(), tenant_, key_);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "product_type.sequence_invalid [key \"blue dream\"] [field \"sequence\"]");
  // A stored 4 means that 5 is handed out next, and the record must then hold 5.
  SeedType(SequenceID(key_), R"({"key":"blue dream","sequence":4})");
  EXPECT_EQ(repo_->NextDocumentSequence(Context(), tenant_, key_).value(), 5);
  auto rec = store_->Documents().Get(Context(), tenant_, store::kProductTypes, SequenceID(key_));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload, R"({"key":"blue dream","sequence":5})");
}

// Two repositories on separate stores draw numbers for one key at the same time, so a lock inside
// one process object would not be enough to keep them apart.
TEST_F(ProductTypes, TwoStoresNeverShareANumber) {
  auto other = std::make_shared<ProductTypeRepository>(OpenApp());
  constexpr int kEach = 6;
  std::vector<std::int64_t> a, b;
  {
    // Each thread fills a vector of its own, and the closing brace joins both threads before the
    // vectors are read. A failed draw is kept as -1, which would show up as the smallest number.
    std::jthread first([&] {
      for (int i = 0; i < kEach; ++i) a.push_back(repo_->NextDocumentSequence(Context(), tenant_, key_).value_or(-1));
    });
    std::jthread second([&] {
      for (int i = 0; i < kEach; ++i) b.push_back(other->NextDocumentSequence(Context(), tenant_, key_).value_or(-1));
    });
  }
  std::set<std::int64_t> seen(a.begin(), a.end());
  seen.insert(b.begin(), b.end());
  // Twelve distinct numbers with 1 as the smallest and 12 as the largest can only be 1 to 12, so
  // the checks rule out repeats, gaps and failed draws together.
  EXPECT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 2 * kEach);
}

}  // namespace
}  // namespace veltrano::repository::products
