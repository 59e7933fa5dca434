/*
 * Holds the document-backed and the in-memory lease records to one contract, then checks what only
 * the first has: its stored JSON and its error texts. The shared tests are parameterised over a
 * factory for each implementation and cover the revision rule directly and through the real lease
 * runner. A fake document store stands in for the database; it applies the store's own version
 * check, and its documents and errors can be set from a test to force a situation.
 */
#include "server/internal/repository/leases/leases.h"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::leases {
namespace {

using lease::kErrAnotherWriter;
using lease::Record;

// Two tenants, so the tests can show that equal lease names in different pharmacies do not touch
// each other.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");
// Half a second past the minute, so the stored form has to show a fraction, ".5Z".
const time::Time kAt = time::Date(2026, 3, 1, 9, 30, 0, 500000000);

// Documents with the store's version rule, keyed by tenant, collection and ID.
class FakeDocuments : public store::Documents {
 public:
  Result<store::Record> Get(const Context&, const tenant::ID& t, const store::Collection& c,
                            std::string_view id) override {
    if (getErr) return Fail(getErr);
    auto it = docs.find({t, c.String(), std::string(id)});
    // The sentinel is wrapped, not returned bare, so StoreRecords has to recognise it with
    // errors::Is.
    if (it == docs.end()) return Fail(errors::Errorf("%w: %s", store::kErrNotFound, id));
    return it->second;
  }
  Result<store::Record> Put(const Context&, const tenant::ID& t, const store::Collection& c,
                            const store::PutRequest& req) override {
    if (putErr) return Fail(putErr);
    auto it = docs.find({t, c.String(), req.ID});
    const bool exists = it != docs.end();
    // A missing document is checked as version 0, so an expected 0 creates it. The check is the
    // store's own function, which keeps the fake from drifting away from the real rule.
    if (Error e = store::CheckVersion(req.ExpectedVersion, exists ? it->second.Version : 0, exists)) {
      return Fail(errors::Errorf("postgres: put: %w", e));
    }
    // Versions begin at 1 and rise by one with each put, matching the revisions of MemoryRecords;
    // the shared test relies on the same numbers from both.
    store::Record r{c, req.ID, req.Payload, exists ? it->second.Version + 1 : 1, {}, {}};
    docs[{t, c.String(), req.ID}] = r;
    return r;
  }
  Error Delete(const Context&, const tenant::ID& t, const store::Collection& c, std::string_view id) override {
    docs.erase({t, c.String(), std::string(id)});
    return Error();
  }
  // StoreRecords calls only Get and Put, so this and the two lookups below just answer with
  // nothing.
  Result<std::map<std::string, store::Record>> GetMany(const Context&, const tenant::ID&, const store::Collection&,
                                                       const std::vector<std::string>&) override {
    return std::map<std::string, store::Record>{};
  }
  Result<store::Page> List(const Context&, const tenant::ID&, const store::Collection&,
                           const store::ListQuery&) override {
    return store::Page{};
  }
  Result<std::vector<store::Record>> FindByIndex(const Context&, const tenant::ID&, const store::Collection&,
                                                 std::string_view, std::string_view) override {
    return std::vector<store::Record>{};
  }

  // Open to the tests, which place documents here directly to get payloads or versions that Put
  // would not produce.
  std::map<std::tuple<tenant::ID, std::string, std::string>, store::Record> docs;
  // An empty Error counts as no failure. Once set, it makes every later call of its method fail
  // until it is cleared.
  Error getErr, putErr;
};

// A factory and not an instance, so each test starts with empty records.
struct Impl {
  std::string name;
  std::function<std::shared_ptr<lease::Records>()> make;
};

class BothRecords : public ::testing::TestWithParam<Impl> {};

// Follows one lease through its life: unwritten at 0, taken at 1, released at 2. Between these
// steps, writes with a wrong revision must be refused and leave the record alone.
TEST_P(BothRecords, CompareAndSwapOnTheRevision) {
  auto records = GetParam().make();
  auto got = records->Get(Context(), kPharmacy, "prescription-acceptance");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Record, (Record{"prescription-acceptance", "", time::Time()}));
  EXPECT_EQ(got->Revision, 0);

  const Record taken{"prescription-acceptance", "holder-1", kAt};
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the write succeeded.
  EXPECT_FALSE(records->Put(Context(), kPharmacy, taken, 0));
  EXPECT_EQ(records->Put(Context(), kPharmacy, taken, 0), kErrAnotherWriter) << "a record exists already";
  EXPECT_EQ(records->Put(Context(), kPharmacy, taken, 2), kErrAnotherWriter) << "not yet at revision 2";
  EXPECT_EQ(records->Put(Context(), kPharmacy, taken, -1), kErrAnotherWriter) << "no revision is negative";

  const Record released{"prescription-acceptance", "", time::Time()};
  EXPECT_FALSE(records->Put(Context(), kPharmacy, released, 1));
  // The release moved the record to revision 2, so a writer still holding 1 has lost the race.
  EXPECT_EQ(records->Put(Context(), kPharmacy, taken, 1), kErrAnotherWriter) << "outdated revision";
  got = records->Get(Context(), kPharmacy, "prescription-acceptance");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Record, released);
  EXPECT_TRUE(got->Record.ExpiresAt.IsZero());
  EXPECT_EQ(got->Revision, 2);

  // The same name in another pharmacy, and another name, are separate records.
  EXPECT_EQ(records->Get(Context(), kOther, "prescription-acceptance")->Revision, 0);
  EXPECT_EQ(records->Get(Context(), kPharmacy, "day-rollup-warm")->Revision, 0);
  EXPECT_EQ(records->Put(Context(), kOther, taken, 3), kErrAnotherWriter) << "no entry at revision 3";
  EXPECT_FALSE(records->Put(Context(), kOther, taken, 0));
  EXPECT_EQ(records->Get(Context(), kOther, "prescription-acceptance")->Record, taken);
}

// The inner call asks for the lease its own outer call holds, so it must be turned away without an
// error. Two rounds therefore count 2 runs, not 4.
TEST_P(BothRecords, DriveTheLeaseRunner) {
  auto runner = lease::New(GetParam().make(), lease::MintLeaseID);
  int runs = 0;
  // The second round can only run if the first one gave the lease back.
  for (int i = 0; i < 2; ++i) {
    auto [ran, err] = runner->RunExclusive(Context(), kPharmacy, "day-rollup-warm", [&](const Context& ctx) {
      ++runs;
      auto nested = runner->RunExclusive(ctx, kPharmacy, "day-rollup-warm", [&](const Context&) {
        ++runs;
        return Error();
      });
      EXPECT_FALSE(nested.first);
      // Passing on the inner result makes an unexpected inner error visible in err below.
      return nested.second;
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(runs, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Leases, BothRecords,
    ::testing::Values(Impl{"store", [] { return std::make_shared<StoreRecords>(std::make_shared<FakeDocuments>()); }},
                      Impl{"memory", [] { return std::make_shared<MemoryRecords>(); }}),
    [](const auto& info) { return info.param.name; });

TEST(StoreRecords, StoredForm) {
  auto docs = std::make_shared<FakeDocuments>();
  StoreRecords records(docs);
  ASSERT_FALSE(records.Put(Context(), kPharmacy, Record{"prescription-acceptance", "holder-1", kAt}, 0));
  auto doc = docs->Get(Context(), kPharmacy, store::kFeatureLeases, "feature-lease:prescription-acceptance");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Payload,
            R"({"name":"prescription-acceptance","owner":"holder-1","expiresAt":"2026-03-01T09:30:00.5Z"})");

  // A release overwrites the document and does not delete it: the owner becomes empty and the
  // expiry the zero time, written as year 1. The version keeps counting.
  ASSERT_FALSE(records.Put(Context(), kPharmacy, Record{"prescription-acceptance", "", time::Time()}, 1));
  doc = docs->Get(Context(), kPharmacy, store::kFeatureLeases, "feature-lease:prescription-acceptance");
  EXPECT_EQ(doc->Payload, R"({"name":"prescription-acceptance","owner":"","expiresAt":"0001-01-01T00:00:00Z"})");

  // Unknown members are ignored and missing ones stay empty; the revision is the version.
  docs->docs[{kPharmacy, "feature-leases", "feature-lease:x"}] =
      store::Record{store::kFeatureLeases, "feature-lease:x", R"({"name":"x","extra":1})", 7, {}, {}};
  auto got = records.Get(Context(), kPharmacy, "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Record, (Record{"x", "", time::Time()}));
  EXPECT_EQ(got->Revision, 7);
}

TEST(StoreRecords, FailuresNameTheLease) {
  const Error boom = errors::New("postgres: connection lost");
  auto docs = std::make_shared<FakeDocuments>();
  StoreRecords records(docs);

  // Placed directly under the ID that StoreRecords builds for "bad", so reading succeeds and
  // decoding is what fails.
  docs->docs[{kPharmacy, "feature-leases", "feature-lease:bad"}] =
      store::Record{store::kFeatureLeases, "feature-lease:bad", "not json", 1, {}, {}};
  auto bad = records.Get(Context(), kPharmacy, "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("lease: read the \"bad\" lease: "));

  docs->getErr = boom;
  auto got = records.Get(Context(), kPharmacy, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lease: read the \"x\" lease: postgres: connection lost");
  // The text names the lease, while the cause stays reachable through the wrapping.
  EXPECT_TRUE(errors::Is(got.error(), boom));

  docs->putErr = boom;
  Error put = records.Put(Context(), kPharmacy, Record{"x", "h", kAt}, 0);
  EXPECT_EQ(put.Text(), "lease: write the \"x\" lease: postgres: connection lost");
  EXPECT_TRUE(errors::Is(put, boom));

  // An expiry outside the years 0 to 9999 has no stored form.
  docs->putErr = Error();
  // putErr was cleared just before, so this failure comes from encoding the year 10000, ahead of
  // any call to the store.
  Error far = records.Put(Context(), kPharmacy, Record{"x", "h", time::Date(10000, 1, 1)}, 0);
  EXPECT_TRUE(far.Text().starts_with("lease: write the \"x\" lease: ")) << far.Text();

  // A missing store shows when the object is built, as a thrown Panic, not as an Error on first
  // use.
  EXPECT_THROW(StoreRecords(nullptr), Panic);
}

}  // namespace
}  // namespace veltrano::leases
