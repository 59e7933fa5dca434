// Typed partner-data copies over the real cache: source binding, completeness and strict reading.
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::foreignsnapshots {
namespace {

namespace fixture = store::postgres::fixture;

// Fills every byte with one value, so different fills give different sources: Source(0x11) reads
// as "11" repeated 32 times.
sourceid::Digest Source(std::uint8_t fill) {
  sourceid::Digest d{};
  d.fill(fill);
  return d;
}

// Returns the cause text of an internal error. Any other error yields a "not internal: " text, so
// a comparison fails with a readable message instead of dereferencing a missing application error.
std::string InternalCause(const Error& err) {
  auto app = apperr::From(err);
  if (!app || app->Code() != "internal.error") return "not internal: " + err.Text();
  return app->Cause().Text();
}

const time::Time kFetched = time::Date(2026, 2, 1, 12, 0, 0);

// Both members work on one repository, so a test can write raw payloads through cache_ and read
// them through snapshots_, or the other way round.
class Snapshots : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store from the base fixture both pointers stay null.
    if (!store_) return;
    cache_ = std::make_shared<foreigncache::Repository>(store_);
    snapshots_ = New(cache_);
  }

  // Stores payload as the cached copy of kind, past this layer's checks.
  void PutPayload(Key kind, const sourceid::Digest& src, std::string payload) {
    // Going through the repository skips storedRows, which is how payloads with null rows or a
    // wrong digest get stored at all. A failed ASSERT here returns from this helper only; the
    // calling test goes on.
    Error err =
        cache_->ReplaceSource(Context(), tenant_, kind, src, foreigncache::Snapshot{kFetched, std::move(payload)});
    ASSERT_FALSE(err) << err.Text();
  }

  std::shared_ptr<foreigncache::Repository> cache_;
  std::shared_ptr<Store> snapshots_;
};

// Follows one source from cold through an empty copy and a filled copy to deleted, then repeats
// the short form for the catalogue.
TEST_F(Snapshots, RowCopiesRoundTripUnderTheirSource) {
  const auto src = Source(0x11);
  auto none = snapshots_->LoadPrescriptions(Context(), tenant_, src);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Stored);
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_TRUE(none->FetchedAt.IsZero());

  // Writes no rows, with a fetch time carrying a two-hour offset. The checks below expect the same
  // instant back at offset 0, and Stored true, which is what tells an empty copy from a cold
  // cache.
  ASSERT_FALSE(snapshots_->ReplacePrescriptions(Context(), tenant_, src, {}, kFetched.WithOffset(2 * 3600)));
  auto raw = cache_->LoadSource(Context(), tenant_, Key::kPrescriptions, src);
  ASSERT_TRUE(raw);
  // Compares the exact stored text: the digest comes first, and an empty row list is written as []
  // because null would be refused on reading.
  EXPECT_EQ(raw->Payload, R"({"sourceDigest":")" + SourceDigest(src) + R"(","rows":[]})");
  auto empty = snapshots_->LoadPrescriptions(Context(), tenant_, src);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Stored);
  EXPECT_TRUE(empty->Rows.empty());
  EXPECT_EQ(empty->FetchedAt, kFetched);
  EXPECT_EQ(empty->FetchedAt.Offset(), 0);

  prescriptions::Prescription rx;
  rx.ID = "rx-1";
  rx.Name = "Rezept 1";
  rx.Products = std::vector<prescriptions::Item>{};
  ASSERT_FALSE(snapshots_->ReplacePrescriptions(Context(), tenant_, src, {rx}, kFetched));
  auto one = snapshots_->LoadPrescriptions(Context(), tenant_, src);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->Rows.size(), 1u);
  // Replacing overwrites the empty copy stored above, so exactly this one row comes back.
  EXPECT_EQ(one->Rows[0], rx);
  // Another source starts cold; the deletes succeed whether or not a copy is there.
  EXPECT_FALSE(snapshots_->LoadPrescriptions(Context(), tenant_, Source(0x12))->Stored);
  ASSERT_FALSE(snapshots_->DeletePrescriptions(Context(), tenant_, src));
  ASSERT_FALSE(snapshots_->DeletePrescriptions(Context(), tenant_, src));
  EXPECT_FALSE(snapshots_->LoadPrescriptions(Context(), tenant_, src)->Stored);

  prescriptions::CatalogProduct product;
  product.ID = "p-1";
  ASSERT_FALSE(snapshots_->ReplaceCatalogue(Context(), tenant_, src, {product}, kFetched));
  auto catalogue = snapshots_->LoadCatalogue(Context(), tenant_, src);
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  ASSERT_EQ(catalogue->Rows.size(), 1u);
  EXPECT_EQ(catalogue->Rows[0].ID, "p-1");
  ASSERT_FALSE(snapshots_->DeleteCatalogue(Context(), tenant_, src));
  EXPECT_FALSE(snapshots_->LoadCatalogue(Context(), tenant_, src)->Stored);
}

// Each payload is stored under the right key, so the refusals come from decoding and checking the
// content, not from the lookup.
TEST_F(Snapshots, RefusesCopiesThatAreNotOfTheSourceOrIncomplete) {
  const auto src = Source(0x21);
  const std::string digest = SourceDigest(src);
  struct Case {
    std::string label;
    std::string payload;
    std::string cause;  // empty: any reader error after the prefix
  };
  const std::string prefix = "app: decode local prescriptions snapshot: ";
  // The order of checks decides the cause. The literal null decodes to a record with neither
  // digest nor rows, and it reports the digest because requirePayloadSource runs before the test
  // for missing rows. Undeclared members fail earlier still, in the JSON reader.
  const Case cases[] = {
      {"rows null", R"({"sourceDigest":")" + digest + R"(","rows":null})", prefix + "missing rows"},
      {"rows missing", R"({"sourceDigest":")" + digest + R"("})", prefix + "missing rows"},
      {"other digest", R"({"sourceDigest":")" + SourceDigest(Source(0x22)) + R"(","rows":[]})",
       prefix + "source digest does not match document scope"},
      {"the literal null", "null", prefix + "source digest does not match document scope"},
      {"undeclared member", R"({"sourceDigest":")" + digest + R"(","rows":[],"extra":1})", ""},
      {"undeclared member in a row", R"({"sourceDigest":")" + digest + R"(","rows":[{"ID":"x","Unheard":1}]})", ""},
  };
  // All cases share one source, so each payload replaces the one before it.
  for (const auto& c : cases) {
    PutPayload(Key::kPrescriptions, src, c.payload);
    auto got = snapshots_->LoadPrescriptions(Context(), tenant_, src);
    ASSERT_FALSE(got) << c.label;
    const std::string cause = InternalCause(got.error());
    if (c.cause.empty()) {
      EXPECT_TRUE(cause.starts_with(prefix)) << c.label << ": " << cause;
      // The reader's own wording is left open, but something must follow the prefix.
      EXPECT_GT(cause.size(), prefix.size()) << c.label;
    } else {
      EXPECT_EQ(cause, c.cause) << c.label;
    }
  }

  // A second value cannot pass the cache's envelope, so the reader is asked directly.
  auto two = DecodePayload<storedRows<prescriptions::Prescription>>(Key::kPrescriptions, R"({"rows":[]} {})");
  ASSERT_FALSE(two);
  // The first value is complete and {} is a valid second one, which has a message of its own. The
  // x below is not JSON at all and must fail with a different text.
  EXPECT_EQ(InternalCause(two.error()), prefix + "trailing JSON value");
  auto junk = DecodePayload<storedRows<prescriptions::Prescription>>(Key::kPrescriptions, R"({"rows":[]} x)");
  ASSERT_FALSE(junk);
  EXPECT_NE(InternalCause(junk.error()), prefix + "trailing JSON value");
}

TEST_F(Snapshots, ShopOrderRowsReadTheirStoredForm) {
  // DecodePayload alone does not compare digests, so the placeholder "d" passes here; that check
  // belongs to decodeForeignRows.
  auto rows = DecodePayload<storedRows<shop::Order>>(
      Key::kOfficeCrawl,
      R"({"sourceDigest":"d","rows":[{"Number":"A1","CreatedAt":"2026-01-02T03:04:05.000000006Z"}]})");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_TRUE(rows->rows.has_value());
  ASSERT_EQ(rows->rows->size(), 1u);
  EXPECT_EQ((*rows->rows)[0].Number, "A1");
  // The fraction .000000006 is six nanoseconds, so a reader that rounded to microseconds would
  // fail here.
  EXPECT_EQ((*rows->rows)[0].CreatedAt, time::Date(2026, 1, 2, 3, 4, 5, 6));
  auto strict = DecodePayload<storedRows<shop::Order>>(Key::kOfficeCrawl, R"({"sourceDigest":"d","rows":[],"x":0})");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(InternalCause(strict.error()).starts_with("app: decode local office-crawl snapshot: "));
}

struct Unwritable {
  // NaN has no JSON form, which makes json::Marshal fail on this record.
  double value = std::numeric_limits<double>::quiet_NaN();
  static void JsonFields(json::Fields<Unwritable>& f) { f.Field("value", &Unwritable::value); }
};

TEST_F(Snapshots, WritesAndTheirRefusals) {
  const auto src = Source(0x31);
  // Replace encodes before it touches the repository, so this failure must leave nothing behind;
  // the load below confirms that the kind is still cold.
  Error err = snapshots_->Replace(Context(), tenant_, Key::kFillingLots, src, kFetched, Unwritable{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(InternalCause(err).starts_with("app: encode local filling-lots snapshot: ")) << InternalCause(err);
  auto loaded = snapshots_->Load(Context(), tenant_, Key::kFillingLots, src);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Stored);

  // The cache's refusals pass through unchanged.
  Error zero = snapshots_->Replace(Context(), tenant_, Key::kFillingLots, src, time::Time(), storedRows<int>{});
  // This record can be encoded, so Replace reaches the repository, and it is the empty fetch time
  // that is refused there.
  EXPECT_TRUE(errors::Is(zero, foreigncache::kErrInvalidSnapshot)) << zero.Text();
  auto noSource = snapshots_->Load(Context(), tenant_, Key::kFillingLots, Source(0));
  ASSERT_FALSE(noSource);
  // Compares with == rather than errors::Is, because Load must return the repository's error
  // itself without wrapping it.
  EXPECT_TRUE(noSource.error() == foreigncache::kErrInvalidSource);

  // EXPECT_THROW checks only the type. The second call below catches the panic to compare its
  // text, and would pass silently if nothing were thrown, so both are needed.
  EXPECT_THROW(New(nullptr), Panic);
  try {
    New(nullptr);
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "app: nil foreign snapshot repository");
  }
}

TEST(SourceDigestText, IsLowerCaseHexInByteOrder) {
  sourceid::Digest d{};
  // Byte i holds the value i, so the text shows order and padding at once: byte 0 gives "00", byte
  // 10 gives "0a" and byte 31 gives "1f".
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(SourceDigest(d), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

}  // namespace
}  // namespace veltrano::foreignsnapshots
